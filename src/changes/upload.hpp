#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace tarvelin::changes {

// POST /api/upload-media (multipart: target_dir, file). The HTTP layer has spooled the file
// part into request.file before this runs.
boost::asio::awaitable<http::Reply> upload_media(const library::MediaRoot& root,
                                                 const protection::PasswordStore& store,
                                                 http::Request& request);

}  // namespace tarvelin::changes

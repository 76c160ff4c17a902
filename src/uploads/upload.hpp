#pragma once

#include "access/gate.hpp"
#include "common/library_changes.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <string_view>

namespace tarvelin::uploads {

// POST /api/upload-media (multipart: target_dir, file). The HTTP layer has spooled the file
// part into request.file before this runs.
// Its blocking file work runs on `pool`.
boost::asio::awaitable<http::Reply> upload_media(boost::asio::thread_pool& pool, access::Gate& gate,
                                                 http::Request& request, std::size_t max_depth,
                                                 LibraryChanges& changes);

// Whether an upload will be refused whatever its content, decided from the fields before the
// file part ("target_dir" must be among them) and the file's client-side name, by the rules
// upload_media applies before it touches the file. Logs nothing; blocking (run it off the
// loop, as upload_media runs its own resolution).
bool upload_refused_early(access::Gate& gate, std::string_view client_name, std::size_t max_depth);

}  // namespace tarvelin::uploads

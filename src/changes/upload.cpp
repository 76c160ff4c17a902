/*
 * Answers an upload with a 501 error; co_return makes the function a coroutine, so the throw
 * surfaces when it is awaited.
 */
#include "changes/upload.hpp"

#include "http/http_error.hpp"

namespace tarvelin::changes {

boost::asio::awaitable<http::Reply> upload_media(const std::filesystem::path&,
                                                 const protection::PasswordStore&,
                                                 http::Request&) { throw http::HttpError(501, "Not implemented"); co_return http::Reply{}; }

}  // namespace tarvelin::changes

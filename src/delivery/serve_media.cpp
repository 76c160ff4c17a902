#include "delivery/serve_media.hpp"

#include "http/http_error.hpp"

namespace tarvelin::delivery {

http::Reply serve_media(const std::filesystem::path&, const protection::PasswordStore&,
                        const http::Request&) { throw http::HttpError(501, "Not implemented"); }

}  // namespace tarvelin::delivery

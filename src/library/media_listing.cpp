#include "library/media_listing.hpp"

#include "http/http_error.hpp"

namespace tarvelin::library {

http::Reply get_media(const std::filesystem::path&, const protection::PasswordStore&,
                      const http::Request&) { throw http::HttpError(501, "Not implemented"); }

}  // namespace tarvelin::library

#include "changes/create_directory.hpp"

#include "http/http_error.hpp"

namespace tarvelin::changes {

http::Reply create_directory(const std::filesystem::path&, const protection::PasswordStore&,
                             const http::Request&) { throw http::HttpError(501, "Not implemented"); }

}  // namespace tarvelin::changes

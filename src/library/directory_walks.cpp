#include "library/directory_walks.hpp"

#include "http/http_error.hpp"

namespace tarvelin::library {

http::Reply get_directories(const std::filesystem::path&, const protection::PasswordStore&) { throw http::HttpError(501, "Not implemented"); }
http::Reply get_all_directories(const std::filesystem::path&, const protection::PasswordStore&) { throw http::HttpError(501, "Not implemented"); }

}  // namespace tarvelin::library

#include "protection/endpoints.hpp"

#include "http/http_error.hpp"

namespace tarvelin::protection {

http::Reply verify_dir_password(const PasswordStore&, const http::Request&) { throw http::HttpError(501, "Not implemented"); }
http::Reply clear_dir_auth(const PasswordStore&, const http::Request&) { throw http::HttpError(501, "Not implemented"); }
http::Reply get_protected_dirs(const PasswordStore&) { throw http::HttpError(501, "Not implemented"); }

}  // namespace tarvelin::protection

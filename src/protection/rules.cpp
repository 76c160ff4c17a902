#include "protection/rules.hpp"

#include <stdexcept>

namespace tarvelin::protection {

std::string get_safe_cookie_key(std::string_view) { throw std::logic_error("not implemented yet"); }
bool is_protected_directory(const PasswordStore&, std::string_view) { throw std::logic_error("not implemented yet"); }
std::optional<std::string> get_top_protected_directory(const PasswordStore&, std::string_view) { throw std::logic_error("not implemented yet"); }
bool check_dir_access(const PasswordStore&, std::string_view, const http::Request&) { throw std::logic_error("not implemented yet"); }
bool verify_dir_access(const PasswordStore&, const http::Request&, std::string_view) { throw std::logic_error("not implemented yet"); }

}  // namespace tarvelin::protection

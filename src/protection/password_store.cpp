#include "protection/password_store.hpp"

#include <stdexcept>

namespace tarvelin::protection {

std::string hash_password(std::string_view) { throw std::logic_error("not implemented yet"); }

PasswordStore::PasswordStore(std::filesystem::path app_dir, std::filesystem::path password_file)
    : app_dir_(std::move(app_dir)), password_file_(std::move(password_file)) {}
void PasswordStore::init_password_file() const { throw std::logic_error("not implemented yet"); }
std::optional<std::string> PasswordStore::get_directory_password(std::string_view) const { throw std::logic_error("not implemented yet"); }
bool PasswordStore::check_directory_password(std::string_view, std::string_view) const { throw std::logic_error("not implemented yet"); }
void PasswordStore::save_directory_password(std::string_view, std::string_view) const { throw std::logic_error("not implemented yet"); }
std::vector<std::string> PasswordStore::get_protected_directories() const { throw std::logic_error("not implemented yet"); }

}  // namespace tarvelin::protection

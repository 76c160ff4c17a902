#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::protection {

// SHA-256 of the password's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string hash_password(std::string_view password);

// The "created_at" form: local time "YYYY-MM-DDTHH:MM:SS.ffffff", without the "." and the
// six digits when the microseconds are zero.
std::string format_created_at(std::chrono::system_clock::time_point time);

// The JSON file of directory passwords. Every operation reads the file anew; failures are
// thrown as exceptions whose what() is the text reported to clients and logs.
class PasswordStore {
  public:
    PasswordStore(std::filesystem::path app_dir, std::filesystem::path password_file);

    const std::filesystem::path& password_file() const { return password_file_; }

    // Creates the application directory and a valid password file ("{}") when missing.
    void init_password_file() const;
    // The stored "password_hash" of `key`, or none.
    std::optional<std::string> get_directory_password(std::string_view key) const;
    // True when `key` has no (or an empty) stored hash, or it equals hash_password(password).
    bool check_directory_password(std::string_view key, std::string_view password) const;
    // Sets key -> {"password_hash", "created_at"} and rewrites the file.
    void save_directory_password(std::string_view key, std::string_view password) const;
    // The file's keys, in file order.
    std::vector<std::string> get_protected_directories() const;

  private:
    std::filesystem::path app_dir_;
    std::filesystem::path password_file_;
};

}  // namespace tarvelin::protection

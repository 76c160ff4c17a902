#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

// The protection test of many paths against one read of the password file's keys. The walks
// mark thousands of directories per request; reading the file once per request instead of once
// per directory keeps them fast while still seeing every hand edit on the next request.
class ProtectionMarks {
  public:
    explicit ProtectionMarks(const std::vector<std::string>& keys);

    // The same decision as protection::is_protected_directory: false for "", otherwise true
    // when the path without trailing "/" equals a key without trailing "/", or begins with
    // such a key followed by "/".
    bool covers(std::string_view path) const;

  private:
    std::vector<std::string> normalized_keys_;
};

bool is_protected_by(const std::vector<std::string>& keys, std::string_view path);

}  // namespace tarvelin::library

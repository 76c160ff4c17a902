#pragma once

#include "common/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::protection {

struct RawMember;

// SHA-256 of the password's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string hash_password(std::string_view password);

// The "created_at" form: local time "YYYY-MM-DDTHH:MM:SS.ffffff", without the "." and the
// six digits when the microseconds are zero.
std::string format_created_at(std::chrono::system_clock::time_point time);

// How large the password file may grow through the service. A hand-written file may be larger;
// it is still read, but nothing more is added to it.
struct StoreLimits {
    std::size_t max_keys = 10'000;
    std::size_t max_bytes = 8 * 1024 * 1024;
};

// A save refused because the file would pass its limits; what() says which.
class StoreFull : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One reading of the password file: a request decides on one of these, so two looks at the
// store within one decision can't see two different files.
class StoreSnapshot {
  public:
    StoreSnapshot() = default;  // a store without keys
    // From the members of the file's object (see object_members) and the file's size.
    StoreSnapshot(const std::vector<RawMember>& members, std::size_t bytes);

    // The file's keys, in file order.
    const std::vector<std::string>& keys() const { return keys_; }
    // The stored "password_hash" of `key`, or none (no such key, no hash, or null). Throws when
    // the key's value is not an object or its hash is not a string.
    std::optional<std::string> password_hash(std::string_view key) const;
    // The file's size when it was read.
    std::size_t bytes() const { return bytes_; }

  private:
    enum class Kind { not_object, no_hash, not_string, hash };
    struct Entry {
        Kind kind = Kind::no_hash;
        std::string hash;
    };
    std::vector<std::string> keys_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t bytes_ = 0;
};

// The JSON file of directory passwords. Every operation looks at the file anew; a file that is
// unchanged since the last look (same device, inode, size, modification and change times) isn't
// parsed again. Failures are thrown as exceptions whose what() is the text reported to clients
// and logs.
class PasswordStore {
  public:
    PasswordStore(std::filesystem::path app_dir, std::filesystem::path password_file,
                  StoreLimits limits = {});
    PasswordStore(const PasswordStore&) = delete;
    PasswordStore& operator=(const PasswordStore&) = delete;

    const std::filesystem::path& password_file() const { return password_file_; }
    const StoreLimits& limits() const { return limits_; }

    // Creates the application directory and a valid password file ("{}") when missing.
    void init_password_file() const;
    // The file as it is now.
    std::shared_ptr<const StoreSnapshot> snapshot() const;
    // The file as last read, when one stat shows it is still the file on disk (as snapshot()
    // begins); null otherwise, and snapshot() answers. Never opens or reads the file.
    std::shared_ptr<const StoreSnapshot> snapshot_if_unchanged() const;
    // The same answer for many calls a second, at the price of one fstat: the file last read is
    // checked by a descriptor held on it, which sees at once any write to it, its replacement
    // (a rename over it) or its removal; its path is checked as snapshot_if_unchanged() does at
    // least every PATH_RECHECK, for what only the path shows (the folder above it moved or
    // replaced). A password file that is a link is checked by its path every time.
    std::shared_ptr<const StoreSnapshot> snapshot_if_still_held() const;
    static constexpr std::chrono::milliseconds PATH_RECHECK{100};
    // The stored "password_hash" of `key`, or none.
    std::optional<std::string> get_directory_password(std::string_view key) const;
    // True when `key` has no (or an empty) stored hash, or it equals hash_password(password).
    bool check_directory_password(std::string_view key, std::string_view password) const;
    // Sets key -> {"password_hash", "created_at"} and rewrites the file. Throws StoreFull when
    // the file would pass its limits.
    void save_directory_password(std::string_view key, std::string_view password) const;
    // The file's keys, in file order.
    std::vector<std::string> get_protected_directories() const;
    // Whether saving `key` now would stay within the limits (a save can still be refused when
    // the file changes in between).
    bool has_room_for(std::string_view key) const;

  private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    static Identity identity_of(const struct stat& status);

    std::filesystem::path app_dir_;
    std::filesystem::path password_file_;
    StoreLimits limits_;
    mutable std::mutex cache_mutex_;
    mutable std::shared_ptr<const StoreSnapshot> cached_;
    mutable Identity cached_identity_;
    // snapshot_if_still_held()'s own state.
    mutable std::mutex held_mutex_;
    mutable UniqueFd held_fd_;
    mutable Identity held_identity_;
    mutable std::chrono::steady_clock::time_point held_path_checked_;
};

}  // namespace tarvelin::protection

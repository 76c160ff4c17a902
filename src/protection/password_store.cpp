#include "protection/password_store.hpp"

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_ns.hpp"
#include "common/unique_fd.hpp"
#include "protection/json_pretty.hpp"
#include "protection/store_file.hpp"
#include "protection/store_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace tarvelin::protection {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view EMPTY_STORE = "{}";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

std::string format_created_at(std::chrono::system_clock::time_point time) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(micros.count() / 1'000'000);
    long fraction = static_cast<long>(micros.count() % 1'000'000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[48];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(text, length);
    if (fraction != 0) {
        std::snprintf(text, sizeof text, ".%06ld", fraction);
        out += text;
    }
    return out;
}

namespace {

// The file the operations work on: a symbolic link is followed, so that replacing the file
// keeps the link an admin set up.
fs::path target_of(const fs::path& password_file) {
    std::error_code ec;
    if (!fs::is_symlink(password_file, ec)) return password_file;
    fs::path target = fs::weakly_canonical(password_file, ec);
    return ec ? password_file : target;
}

// Creates the application directory and names the file the operation works on.
fs::path prepare(const fs::path& app_dir, const fs::path& password_file) {
    std::error_code ec;
    fs::create_directories(app_dir, ec);
    if (ec) {
        throw std::runtime_error("无法创建应用目录 " + app_dir.native() + ": " + ec.message());
    }
    return target_of(password_file);
}

// Brings the file into a readable state and returns its text. Runs under the StoreLock.
std::string load(const fs::path& file) {
    std::optional<std::string> bytes = read_file_bytes(file);
    if (!bytes || bytes->empty()) {
        replace_file_atomically(file, EMPTY_STORE);
        return std::string(EMPTY_STORE);
    }
    if (!is_valid_utf8(*bytes)) {
        throw std::runtime_error("密码文件 " + file.native() + " 不是有效的 UTF-8 文本");
    }
    // A byte-order mark is not JSON; the reader must not skip it silently.
    if (bytes->starts_with(UTF8_BOM) || !is_valid_store_json(*bytes)) {
        // No directory is protected while the file is unreadable; its entries are kept aside
        // for the admin before the file is reset, so nothing is lost.
        fs::path copy = keep_damaged_copy(file, *bytes);
        replace_file_atomically(file, EMPTY_STORE);
        logger().error("密码文件 {} 不是有效的 JSON，原内容已保存到 {}，密码文件已重置为 {{}}",
                       file.native(), copy.native());
        return std::string(EMPTY_STORE);
    }
    return std::move(*bytes);
}

[[noreturn]] void not_an_object(const fs::path& file) {
    throw std::runtime_error("密码文件 " + file.native() + " 的内容不是 JSON 对象");
}

// One operation: the store locked from its first read to its last write.
struct Session {
    Session(const fs::path& app_dir, const fs::path& password_file)
        : file(prepare(app_dir, password_file)), lock(file), text(load(file)) {}

    std::vector<RawMember> members() const {
        auto members = object_members(text);
        if (!members) not_an_object(file);
        return std::move(*members);
    }

    fs::path file;
    StoreLock lock;
    std::string text;
};

// The file's text if it can be used as it is (present, UTF-8 without a byte-order mark, JSON
// that is an object), or none when it needs the locked path, which repairs or reports.
std::optional<std::vector<RawMember>> usable_members(const std::string& text) {
    if (text.empty() || text.starts_with(UTF8_BOM) || !is_valid_utf8(text) ||
        !is_valid_store_json(text)) {
        return std::nullopt;
    }
    return object_members(text);
}

std::int64_t nanoseconds(const timespec& time) {
    return nanoseconds_of(time);
}

std::string entry_text(std::string_view hash) {
    std::string text = "{\"password_hash\":";
    append_ascii_json_string(text, hash);
    text += ",\"created_at\":";
    append_ascii_json_string(text, format_created_at(std::chrono::system_clock::now()));
    text += '}';
    return text;
}

}  // namespace

std::optional<std::string> StoreSnapshot::password_hash(std::string_view key) const {
    auto entry = entries_.find(key);
    if (entry == entries_.end()) return std::nullopt;
    switch (entry->second.kind) {
        case Kind::not_object:
            throw std::runtime_error("密码文件中 " + std::string(key) + " 的值不是 JSON 对象");
        case Kind::not_string:
            throw std::runtime_error("密码文件中 " + std::string(key) +
                                     " 的 password_hash 不是字符串");
        case Kind::no_hash:
            return std::nullopt;
        case Kind::hash:
            break;
    }
    return entry->second.hash;
}

StoreSnapshot::StoreSnapshot(const std::vector<RawMember>& members, std::size_t bytes)
    : bytes_(bytes) {
    keys_.reserve(members.size());
    for (const RawMember& member : members) {
        keys_.push_back(member.key);
        Entry entry;
        if (auto fields = object_members(member.value)) {
            entry.kind = Kind::no_hash;
            for (const RawMember& field : *fields) {
                if (field.key != "password_hash") continue;
                if (field.value.starts_with('"')) {
                    entry.kind = Kind::hash;
                    entry.hash = decode_json_string(field.value);
                } else if (field.value != "null") {
                    entry.kind = Kind::not_string;
                }
            }
        } else {
            entry.kind = Kind::not_object;
        }
        entries_.insert_or_assign(member.key, std::move(entry));
    }
}

std::string hash_password(std::string_view password) {
    return sha256_hex(password);
}

PasswordStore::PasswordStore(fs::path app_dir, fs::path password_file, StoreLimits limits)
    : app_dir_(std::move(app_dir)), password_file_(std::move(password_file)), limits_(limits) {}

void PasswordStore::init_password_file() const {
    Session session(app_dir_, password_file_);
}

PasswordStore::Identity PasswordStore::identity_of(const struct stat& status) {
    return Identity{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                    nanoseconds(status.st_ctim)};
}

std::shared_ptr<const StoreSnapshot> PasswordStore::snapshot_if_unchanged() const {
    struct stat now {};
    if (::stat(password_file_.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return nullptr;
    std::lock_guard lock(cache_mutex_);
    if (cached_ && cached_identity_ == identity_of(now)) return cached_;
    return nullptr;
}

std::shared_ptr<const StoreSnapshot> PasswordStore::snapshot_if_still_held() const {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock held_lock(held_mutex_);
    struct stat status {};
    // A file written, replaced (its link count falls to 0) or moved shows on its descriptor.
    const bool still_held = held_fd_ && now - held_path_checked_ < PATH_RECHECK &&
                            ::fstat(held_fd_.get(), &status) == 0 && status.st_nlink > 0 &&
                            identity_of(status) == held_identity_;
    if (!still_held) {
        held_fd_.reset();
        if (::lstat(password_file_.c_str(), &status) != 0) return nullptr;
        if (!S_ISREG(status.st_mode)) {
            held_lock.unlock();
            return S_ISLNK(status.st_mode) ? snapshot_if_unchanged() : nullptr;
        }
        UniqueFd fd(::open(password_file_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0 || identity_of(opened) != identity_of(status)) {
            return nullptr;
        }
        held_fd_ = std::move(fd);
        held_identity_ = identity_of(status);
        held_path_checked_ = now;
    }
    std::lock_guard lock(cache_mutex_);
    if (cached_ && cached_identity_ == held_identity_) return cached_;
    return nullptr;
}

std::shared_ptr<const StoreSnapshot> PasswordStore::snapshot() const {
    // Writers replace the file whole (write, sync, rename), so a reader without the lock sees the
    // old content or the new, never a mix. Reading follows a link to the file by itself.
    // Every request asks; nearly always the file is the one read last time, which one stat
    // tells without opening it.
    if (auto unchanged = snapshot_if_unchanged()) return unchanged;
    if (UniqueFd fd(::open(password_file_.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        struct stat before {};
        if (::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode)) {
            const Identity identity = identity_of(before);
            {
                std::lock_guard lock(cache_mutex_);
                if (cached_ && cached_identity_ == identity) return cached_;
            }
            std::string text = read_descriptor_bytes(fd.get(), password_file_);
            if (auto members = usable_members(text)) {
                auto fresh = std::make_shared<const StoreSnapshot>(*members, text.size());
                // Only a file that didn't change while it was read may stand for its identity.
                struct stat after {};
                if (::fstat(fd.get(), &after) == 0 &&
                    nanoseconds(after.st_mtim) == identity.modified_ns &&
                    nanoseconds(after.st_ctim) == identity.changed_ns &&
                    after.st_size == identity.size) {
                    std::lock_guard lock(cache_mutex_);
                    cached_ = fresh;
                    cached_identity_ = identity;
                }
                return fresh;
            }
        }
    }
    // Missing, empty, damaged or not an object: the locked path repairs the file or reports why
    // it can't be used.
    Session session(app_dir_, password_file_);
    return std::make_shared<const StoreSnapshot>(session.members(), session.text.size());
}

std::optional<std::string> PasswordStore::get_directory_password(std::string_view key) const {
    return snapshot()->password_hash(key);
}

bool PasswordStore::check_directory_password(std::string_view key,
                                             std::string_view password) const {
    std::optional<std::string> stored = get_directory_password(key);
    if (!stored || stored->empty()) return true;
    return *stored == hash_password(password);
}

namespace {

// What one member adds to the saved file at most, beside its key.
constexpr std::size_t ENTRY_BYTES = 160;

std::string full_by_keys(std::size_t max_keys) {
    return "密码文件已满：最多保存 " + std::to_string(max_keys) + " 个受保护目录";
}

std::string full_by_bytes(std::size_t max_bytes) {
    return "密码文件已满：超过 " + std::to_string(max_bytes) + " 字节的上限";
}

}  // namespace

void PasswordStore::save_directory_password(std::string_view key, std::string_view password) const {
    // JSON text holds only UTF-8: a key from a directory name in another encoding would be
    // written as some other key, and the directory would stay open while reported protected.
    if (!is_valid_utf8(key)) {
        throw std::runtime_error("目录路径不是有效的 UTF-8 文本，无法保存密码");
    }
    const std::string entry = entry_text(hash_password(password));
    Session session(app_dir_, password_file_);
    std::vector<RawMember> members = session.members();
    // An existing member keeps its place and is replaced whole; a new one goes last. The other
    // members are written from the text they were read from, so nothing in them changes.
    auto existing = std::find_if(members.begin(), members.end(),
                                 [&](const RawMember& member) { return member.key == key; });
    if (existing != members.end()) {
        existing->value = entry;
    } else {
        if (members.size() >= limits_.max_keys) throw StoreFull(full_by_keys(limits_.max_keys));
        members.push_back({std::string(key), entry});
    }
    std::string compact = "{";
    for (const RawMember& member : members) {
        if (compact.size() > 1) compact += ',';
        append_ascii_json_string(compact, member.key);
        compact += ':';
        compact += member.value;
    }
    compact += '}';
    const std::string saved = to_pretty_ascii_json(compact);
    if (saved.size() > limits_.max_bytes) throw StoreFull(full_by_bytes(limits_.max_bytes));
    replace_file_atomically(session.file, saved);
}

std::vector<std::string> PasswordStore::get_protected_directories() const {
    return snapshot()->keys();
}

bool PasswordStore::has_room_for(std::string_view key) const {
    const auto current = snapshot();
    const auto& keys = current->keys();
    const bool known = std::find(keys.begin(), keys.end(), key) != keys.end();
    if (!known && keys.size() >= limits_.max_keys) return false;
    std::string quoted;
    append_ascii_json_string(quoted, key);
    return current->bytes() + (known ? 0 : quoted.size() + ENTRY_BYTES) <= limits_.max_bytes;
}

}  // namespace tarvelin::protection

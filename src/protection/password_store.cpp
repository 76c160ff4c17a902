#include "protection/password_store.hpp"

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "protection/json_pretty.hpp"
#include "protection/store_file.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace tarvelin::protection {
namespace fs = std::filesystem;
namespace json = boost::json;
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

// Brings the file into a readable state and returns its content. Runs under the StoreLock.
json::value load(const fs::path& file) {
    std::optional<std::string> bytes = read_file_bytes(file);
    if (!bytes || bytes->empty()) {
        replace_file_atomically(file, EMPTY_STORE);
        return json::object();
    }
    if (!is_valid_utf8(*bytes)) {
        throw std::runtime_error("密码文件 " + file.native() + " 不是有效的 UTF-8 文本");
    }
    // A byte-order mark is not JSON; the reader must not skip it silently.
    const bool bom = bytes->starts_with(UTF8_BOM);
    json::value value;
    boost::system::error_code parse_error;
    if (!bom) value = json::parse(*bytes, parse_error);
    if (bom || parse_error) {
        // No directory is protected while the file is unreadable; its entries are kept aside
        // for the admin before the file is reset, so nothing is lost.
        fs::path copy = keep_damaged_copy(file, *bytes);
        replace_file_atomically(file, EMPTY_STORE);
        logger().error("密码文件 {} 不是有效的 JSON，原内容已保存到 {}，密码文件已重置为 {{}}",
                       file.native(), copy.native());
        return json::object();
    }
    return value;
}

// One operation: the store locked from its first read to its last write.
struct Session {
    Session(const fs::path& app_dir, const fs::path& password_file)
        : file(prepare(app_dir, password_file)), lock(file), value(load(file)) {}

    json::object& store() {
        if (!value.is_object()) {
            throw std::runtime_error("密码文件 " + file.native() + " 的内容不是 JSON 对象");
        }
        return value.get_object();
    }

    fs::path file;
    StoreLock lock;
    json::value value;
};

// The store as a read-only operation sees it. Writers replace the file whole (write, sync,
// rename), so a reader without the lock sees the old content or the new, never a mix; only a
// file that needs repair (missing, empty, damaged) is read again under the lock, which repairs it.
json::value read_current(const fs::path& app_dir, const fs::path& password_file) {
    // Reading follows a link to the file by itself; preparing the directory and naming the
    // link's target matter only to the locked path, which writes.
    if (std::optional<std::string> bytes = read_file_bytes(password_file);
        bytes && !bytes->empty() && is_valid_utf8(*bytes) && !bytes->starts_with(UTF8_BOM)) {
        boost::system::error_code parse_error;
        json::value value = json::parse(*bytes, parse_error);
        if (!parse_error && value.is_object()) return value;
    }
    Session session(app_dir, password_file);
    session.store();  // refuses a store that isn't an object, as every operation does
    return std::move(session.value);
}

}  // namespace

std::string hash_password(std::string_view password) {
    return sha256_hex(password);
}

PasswordStore::PasswordStore(fs::path app_dir, fs::path password_file)
    : app_dir_(std::move(app_dir)), password_file_(std::move(password_file)) {}

void PasswordStore::init_password_file() const {
    Session session(app_dir_, password_file_);
}

std::optional<std::string> PasswordStore::get_directory_password(std::string_view key) const {
    const json::value current = read_current(app_dir_, password_file_);
    const json::object& store = current.get_object();
    auto entry = store.find(key);
    if (entry == store.end()) return std::nullopt;
    if (!entry->value().is_object()) {
        throw std::runtime_error("密码文件中 " + std::string(key) + " 的值不是 JSON 对象");
    }
    const json::object& fields = entry->value().get_object();
    auto hash = fields.find("password_hash");
    if (hash == fields.end() || hash->value().is_null()) return std::nullopt;
    if (!hash->value().is_string()) {
        throw std::runtime_error("密码文件中 " + std::string(key) + " 的 password_hash 不是字符串");
    }
    return std::string(hash->value().get_string());
}

bool PasswordStore::check_directory_password(std::string_view key,
                                             std::string_view password) const {
    std::optional<std::string> stored = get_directory_password(key);
    if (!stored || stored->empty()) return true;
    return *stored == hash_password(password);
}

void PasswordStore::save_directory_password(std::string_view key, std::string_view password) const {
    // JSON text holds only UTF-8: a key from a directory name in another encoding would be
    // written as some other key, and the directory would stay open while reported protected.
    if (!is_valid_utf8(key)) {
        throw std::runtime_error("目录路径不是有效的 UTF-8 文本，无法保存密码");
    }
    std::string hash = hash_password(password);
    Session session(app_dir_, password_file_);
    json::object entry;
    entry["password_hash"] = hash;
    entry["created_at"] = format_created_at(std::chrono::system_clock::now());
    // insert_or_assign keeps an existing member in its place and appends a new one.
    session.store().insert_or_assign(key, std::move(entry));
    replace_file_atomically(session.file, to_pretty_ascii_json(session.value));
}

std::vector<std::string> PasswordStore::get_protected_directories() const {
    const json::value current = read_current(app_dir_, password_file_);
    std::vector<std::string> keys;
    for (const auto& member : current.get_object()) keys.emplace_back(member.key());
    return keys;
}

}  // namespace tarvelin::protection

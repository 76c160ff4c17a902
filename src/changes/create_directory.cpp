#include "changes/create_directory.hpp"

#include "changes/diagnostics.hpp"
#include "changes/os_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"
#include "search/notify.hpp"

#include <boost/json/object.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

namespace tarvelin::changes {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view ILLEGAL_NAME_CHARACTERS = "/\\:*?\"<>|";

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The new path as a path library that normalises "." components would build it: "." names the
// parent itself, ".." stays a component of its own.
fs::path join_new_path(const fs::path& parent, std::string_view name) {
    if (name == ".") return parent;
    return parent / std::string(name);
}

// A NUL would cut the name short in the system call, creating a directory under another name;
// it is refused like the characters that can't be part of a name.
bool has_illegal_character(std::string_view name) {
    return name.find_first_of(ILLEGAL_NAME_CHARACTERS) != std::string_view::npos ||
           name.find('\0') != std::string_view::npos;
}

void make_directory(const fs::path& path) {
    int result = ::mkdir(path.c_str(), 0777);
    if (result != 0 && errno == ENOENT) {
        // The parent was there when it was checked; recreate it the way it is asked for.
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        result = ::mkdir(path.c_str(), 0777);
    }
    if (result == 0) return;
    const int error = errno;
    if (error == EACCES || error == EPERM) {
        throw http::HttpError(403, "创建目录失败：权限不足（" + path.string() + "）");
    }
    throw http::HttpError(500, "创建目录失败：" + os_error_text(error, path.string()));
}

http::Reply create(const fs::path& video_root, const protection::PasswordStore& store,
                   const http::Request& request) {
    const std::string_view new_dir = request.form_field("new_dir").value_or("");
    const std::string_view name = trim_unicode(new_dir);
    if (name.empty()) throw http::HttpError(400, "目录名不能为空");

    const std::string_view target_path =
        trim_unicode(request.form_field("target_path").value_or(""));
    const bool root_by_default = target_path.empty();
    const fs::path parent =
        root_by_default ? video_root : library::safe_join(video_root, target_path);

    const std::string relative =
        root_by_default ? std::string() : library::path_relative_to(parent, video_root);
    if (protection::is_protected_directory(store, relative) &&
        !protection::verify_dir_access(store, request, relative)) {
        throw http::HttpError(403, "需要密码访问");
    }

    if (!path_exists(parent)) throw http::HttpError(404, "父目录不存在: " + parent.string());
    if (::access(parent.c_str(), W_OK) != 0) {
        throw http::HttpError(403, "父目录无写入权限: " + parent.string());
    }

    const fs::path new_path = join_new_path(parent, name);
    if (has_illegal_character(new_dir)) {
        throw http::HttpError(400, "目录名包含非法字符（/\\:*?\"<>|）");
    }
    if (path_exists(new_path)) {
        throw http::HttpError(409, "目录已存在: " + new_path.filename().string());
    }
    make_directory(new_path);
    search::note_added(video_root, new_path);

    const std::string key = library::path_relative_to(new_path, video_root);
    const std::string_view password = trim_unicode(request.form_field("dir_password").value_or(""));
    const bool protect = !password.empty();
    if (protect) {
        store.save_directory_password(key, password);
        logger().info("带密码保护的目录创建成功: {}", new_path.string());
    } else {
        logger().info("目录创建成功: {}", new_path.string());
    }

    json::object body;
    body["success"] = true;
    body["message"] =
        "目录创建成功: " + new_path.filename().string() + (protect ? "（已设置密码保护）" : "");
    body["path"] = key;
    body["protected"] = protect;
    return http::Reply::json(body);
}

}  // namespace

http::Reply create_directory(const fs::path& video_root, const protection::PasswordStore& store,
                             const http::Request& request) {
    try {
        return create(video_root, store, request);
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& error) {
        // The directory made before a failure (the password file can't be written) stays,
        // without protection; the reply says the request failed.
        logger().error("创建目录异常: {}\n{}", error.what(), diagnostic_detail(error));
        json::object body;
        body["success"] = false;
        body["message"] = std::string("创建失败: ") + error.what();
        return http::Reply::json(body);
    }
}

}  // namespace tarvelin::changes

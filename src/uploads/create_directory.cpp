#include "uploads/create_directory.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"
#include "library/media_access.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"
#include "uploads/diagnostics.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

namespace tarvelin::uploads {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view ILLEGAL_NAME_CHARACTERS = "/\\:*?\"<>|";

// Whether `name` exists in the held directory, a link counting as what it points to.
bool exists_in(int directory, const std::string& name) {
    struct stat st {};
    return ::fstatat(directory, name.c_str(), &st, 0) == 0;
}

// Whether the service's user may write into what the descriptor holds (O_PATH will do).
bool writable(int fd) {
    return ::access(descriptor_link(fd).path, W_OK) == 0;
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

void make_directory(int parent, const std::string& name, const fs::path& path) {
    if (::mkdirat(parent, name.c_str(), 0777) == 0) return;
    const int error = errno;
    if (error == EACCES || error == EPERM) {
        throw http::HttpError(403, "创建目录失败：权限不足（" + path.string() + "）");
    }
    throw http::HttpError(500, "创建目录失败：" + os_error_text(error, path.string()));
}

http::Reply create(access::Gate& gate, const protection::PasswordStore& store,
                   const http::Request& request, std::size_t max_depth, LibraryChanges& changes) {
    const library::MediaRoot& root = gate.root();
    const std::string_view new_dir = request.form_field("new_dir").value_or("");
    const std::string_view name = trim_unicode(new_dir);
    if (name.empty()) throw http::HttpError(400, "目录名不能为空");

    // Resolved once, beneath the held root: the checks and the creation below all use the held
    // parent, and protection is decided on its identity.
    const library::HeldDirectory held = gate.directory(access::Report::refuse);

    const fs::path& parent = held.place.resolved;
    const library::ResolvedPath& place = held.place;
    // The parent is a directory, or an existing file (then the creation fails on it below).
    // The file is pinned without following a link: a name that was missing when the path was
    // resolved may be a link by now, and must not lead anywhere.
    const bool parent_is_directory = place.is_directory();
    UniqueFd file_parent;
    if (!parent_is_directory && place.directory && place.rest.size() == 1) {
        file_parent = UniqueFd(::openat(place.directory.get(), place.rest.front().c_str(),
                                        O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (file_parent &&
            (::fstat(file_parent.get(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
            file_parent.reset();
        }
    }
    const bool parent_is_file = static_cast<bool>(file_parent);
    if (!parent_is_directory && !parent_is_file) {
        throw http::HttpError(404, "父目录不存在: " + parent.string());
    }
    const int parent_fd = parent_is_directory ? place.directory.get() : file_parent.get();
    if (parent_fd < 0 || !writable(parent_fd)) {
        throw http::HttpError(403, "父目录无写入权限: " + parent.string());
    }

    const fs::path new_path = join_new_path(parent, name);
    if (has_illegal_character(new_dir)) {
        throw http::HttpError(400, "目录名包含非法字符（/\\:*?\"<>|）");
    }
    const std::string name_text(name);
    if (parent_is_directory && exists_in(parent_fd, name_text)) {
        throw http::HttpError(409, "目录已存在: " + new_path.filename().string());
    }
    if (library::depth_below_root(library::path_relative_to(new_path, root.path())) > max_depth) {
        throw http::HttpError(400, library::too_deep_message(max_depth));
    }
    // A password the store has no room for refuses the folder before it exists: made first, it
    // would stand there open while the client is told the request failed.
    if (!trim_unicode(request.form_field("dir_password").value_or("")).empty() &&
        !store.has_room_for(library::path_relative_to(new_path, root.path()))) {
        throw http::HttpError(507, "密码文件已满，无法再设置目录密码");
    }
    make_directory(parent_fd, name_text, new_path);
    changes.added(new_path);

    const std::string key = library::path_relative_to(new_path, root.path());
    const std::string_view password = trim_unicode(request.form_field("dir_password").value_or(""));
    const bool protect = !password.empty();
    if (protect) {
        store.save_directory_password(key, password);
        logger().info("带密码保护的目录创建成功: {}", log_cut(new_path));
    } else {
        logger().info("目录创建成功: {}", log_cut(new_path));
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

http::Reply create_directory(access::Gate& gate, const protection::PasswordStore& store,
                             const http::Request& request, std::size_t max_depth,
                             LibraryChanges& changes) {
    try {
        return create(gate, store, request, max_depth, changes);
    } catch (const http::HttpError&) {
        throw;
    } catch (const library::PathRefusal&) {
        throw;  // goes to the client unchanged, answered by the route
    } catch (const std::exception& error) {
        // The directory made before a failure (the password file can't be written) stays,
        // without protection; the reply says the request failed.
        log_error_with_detail("创建目录异常: " + log_cut(error.what()), diagnostic_detail(error));
        json::object body;
        body["success"] = false;
        body["message"] = std::string("创建失败: ") + error.what();
        return http::Reply::json(body);
    }
}

}  // namespace tarvelin::uploads

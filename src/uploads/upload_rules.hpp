#pragma once

#include "library/held_directory.hpp"
#include "library/media_access.hpp"
#include "library/media_root.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvelin::uploads {

// The checks an upload passes before any of its bytes are stored, shared by the multipart
// upload and the resumable uploads so that both refuse the same files with the same words and
// log lines.

// The last component of a client's file name: browsers send a bare name, some a whole client
// path, with either separator.
std::string last_component(std::string_view client_name);

// "视频", "音频" or "图片" for a supported extension.
std::string_view kind_word(std::string_view extension);

// The file-name checks (none chosen, unsupported extension). On refusal it logs and returns the
// message for the client; otherwise `name` is the name to store under.
struct NameCheck {
    std::string name;
    std::string extension;
    std::optional<std::string> refusal;
};
NameCheck check_upload_name(std::string_view client_name);

// A file the upload rules refuse whatever its bytes. what() is the cause; `status` is the one a
// route answering with HTTP statuses gives it (the multipart route answers every refusal with
// {"success": false, ...}). Nothing is logged by the rule: the route writes "上传失败: {cause}".
struct UploadRefusal : std::runtime_error {
    UploadRefusal(unsigned status_code, const std::string& cause)
        : std::runtime_error(cause), status(status_code) {}
    unsigned status;
};

// The longest name a Linux file system takes, in bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// The bytes of the name to store under: no NUL (the system would cut the name short there and
// store the file under another name), valid UTF-8 (stored under raw bytes, no client could list
// or name it), and at most MAX_NAME_BYTES (longer names can't be created, so the upload would
// fail only once every byte had arrived). Throws UploadRefusal 400.
void check_name_bytes(std::string_view name);

// Writes "上传失败: {cause}" at ERROR. A refusal the client caused (a path refusal, whose own
// line comes first, or an UploadRefusal) is summed up per address when it repeats.
void log_upload_failure(const std::exception& error, std::string_view client);

// Only what would be created is limited: an existing deep folder takes uploads. Throws
// UploadRefusal 400 with library::too_deep_message when the folder would be created deeper
// than `max_depth` levels below the root.
void check_created_depth(const library::MediaRoot& root, const library::HeldDirectory& held,
                         std::size_t max_depth);

}  // namespace tarvelin::uploads

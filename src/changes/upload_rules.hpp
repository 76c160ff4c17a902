#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::changes {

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

}  // namespace tarvelin::changes

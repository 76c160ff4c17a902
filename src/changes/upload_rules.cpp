/*
 * Decides from the client's file name alone whether an upload is acceptable. check_upload_name
 * strips the path, then tests the extension, and a set refusal is the sign to stop.
 */
#include "changes/upload_rules.hpp"

#include "common/log.hpp"
#include "library/formats.hpp"

namespace tarvelin::changes {
namespace {

std::string supported_list() {
    std::string list;
    for (const auto extension : library::SUPPORTED_EXTENSIONS) {
        if (!list.empty()) list += ", ";
        list += extension;
    }
    return list;
}

}  // namespace

// Both separators count on any platform: "C:\clips/a.mp4" gives "a.mp4". A name ending in a
// separator gives an empty string, which check_upload_name treats as no file chosen.
std::string last_component(std::string_view client_name) {
    const auto separator = client_name.find_last_of("/\\");
    if (separator == std::string_view::npos) return std::string(client_name);
    return std::string(client_name.substr(separator + 1));
}

// The picture word is the fallback, so the extension must already have passed is_supported.
std::string_view kind_word(std::string_view extension) {
    if (library::is_video(extension)) return "视频";
    if (library::is_audio(extension)) return "音频";
    return "图片";
}

NameCheck check_upload_name(std::string_view client_name) {
    NameCheck check;
    check.name = last_component(client_name);
    if (check.name.empty()) {
        logger().warn("上传失败：未选择文件");
        check.refusal = "未选择文件";
        return check;
    }
    // From here on name and extension are filled even when refusal is set, so callers must test
    // refusal first.
    check.extension = library::extension_of(check.name);
    if (!library::is_supported(check.extension)) {
        logger().warn("上传失败：不支持的文件格式 {}", log_cut(check.extension));
        check.refusal =
            "不支持的文件格式: " + check.extension + "，支持的格式: " + supported_list();
    }
    return check;
}

}  // namespace tarvelin::changes

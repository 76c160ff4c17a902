/*
 * Decides whether an upload may be stored, from its name and target folder, and logs refusals.
 * check_upload_name logs for itself and hands back the message, so its caller must look at
 * `refusal`; the other two checks throw UploadRefusal and leave the logging to log_upload_failure.
 */
#include "uploads/upload_rules.hpp"

#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "common/text.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"

namespace tarvelin::uploads {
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

std::string last_component(std::string_view client_name) {
    // "C:\clips\a.mp4" gives "a.mp4". A name ending in a separator gives an empty one, which
    // check_upload_name refuses as no file chosen.
    const auto separator = client_name.find_last_of("/\\");
    if (separator == std::string_view::npos) return std::string(client_name);
    return std::string(client_name.substr(separator + 1));
}

// Whatever is neither video nor audio counts as an image, so the extension must already have
// passed is_supported.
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
    check.extension = library::extension_of(check.name);
    if (!library::is_supported(check.extension)) {
        logger().warn("上传失败：不支持的文件格式 {}", log_cut(check.extension));
        check.refusal =
            "不支持的文件格式: " + check.extension + "，支持的格式: " + supported_list();
    }
    return check;
}

void check_name_bytes(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) throw UploadRefusal(400, "文件名包含空字符");
    if (!is_valid_utf8(name)) throw UploadRefusal(400, "文件名不是有效的 UTF-8 文本");
    // Counts bytes, not characters: 85 three-byte characters make 255 and pass, 86 make 258 and
    // are refused.
    if (name.size() > MAX_NAME_BYTES) {
        throw UploadRefusal(400, "文件名过长（最多 " + std::to_string(MAX_NAME_BYTES) + " 字节）");
    }
}

void log_upload_failure(const std::exception& error, std::string_view client) {
    const bool path_refused = dynamic_cast<const library::PathRefusal*>(&error) != nullptr;
    if (path_refused) library::log_path_refusal(error, client);
    const std::string cause = log_cut(error.what());
    const bool refused = path_refused || dynamic_cast<const UploadRefusal*>(&error) != nullptr;
    // Only refusals go through admit_repeated, which can hold back the line below; other failures
    // are logged each time.
    if (refused &&
        !admit_repeated(
            client, "上传失败: {}", [&] { return "上传失败: " + cause; }, spdlog::level::err)) {
        return;
    }
    logger().error("上传失败: {}", cause);
}

void check_created_depth(const library::MediaRoot& root, const library::HeldDirectory& held,
                         std::size_t max_depth) {
    // An existing folder short-circuits the depth test. For one still to be created the limit is
    // inclusive: with a `max_depth` of 3, a folder three levels down passes and one four down is
    // refused.
    if (!held.place.is_directory() && library::depth_below_root(library::path_relative_to(
                                          held.place.resolved, root.path())) > max_depth) {
        throw UploadRefusal(400, library::too_deep_message(max_depth));
    }
}

}  // namespace tarvelin::uploads

#include "library/media_listing.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "library/media_listing_text.hpp"
#include "library/media_scan.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <string>

namespace tarvelin::library {
namespace {

namespace json = boost::json;

json::object reply_start(json::array media, const std::string& current_dir) {
    json::object reply;
    reply["media"] = std::move(media);
    reply["current_dir"] = current_dir;
    return reply;
}

bool names_directory(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

http::Reply get_media(const std::filesystem::path& video_root,
                      const protection::PasswordStore& store, const http::Request& request) {
    const std::string current_dir(request.query_param("subdir").value_or(""));
    try {
        const std::string_view subdir = trim_unicode(current_dir);
        const std::filesystem::path target =
            subdir.empty() ? video_root : safe_join(video_root, subdir);
        // Protection is decided on the resolved directory, so every spelling of a path
        // ("./movies", "movies/.", percent-encoded) reaches the same decision.
        const std::string protection_path =
            subdir.empty() ? std::string() : path_relative_to(target, video_root);

        // One look at the password file decides the whole reply; the root needs none.
        const auto snapshot = protection_path.empty()
                                  ? std::make_shared<const protection::StoreSnapshot>()
                                  : store.snapshot();
        if (!current_dir.empty() &&
            !protection::check_dir_access(*snapshot, protection_path, request)) {
            json::object reply = reply_start({}, current_dir);
            reply["protected"] = true;
            reply["top_protected_dir"] =
                optional_text(protection::get_top_protected_directory(*snapshot, protection_path));
            return http::Reply::json(std::move(reply));
        }

        if (!names_directory(target)) return http::Reply::json(reply_start({}, current_dir));

        const MediaScan scan = scan_media(target);
        logger().info("Found {} media files in {}", scan.items.size(), log_cut(target));

        const bool is_protected = protection::is_protected_directory(*snapshot, protection_path);
        const auto top_protected_dir =
            protection::get_top_protected_directory(*snapshot, protection_path);
        http::Reply reply;
        reply.set("Content-Type", "application/json");
        reply.body = media_listing_text(scan, current_dir, is_protected, top_protected_dir);
        return reply;
    } catch (const std::exception& error) {
        logger().error("Error getting media list: {}", log_cut(error.what()));
        json::object reply = reply_start({}, current_dir);
        reply["error"] = error.what();
        return http::Reply::json(std::move(reply));
    }
}

}  // namespace tarvelin::library

#include "library/media_listing.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "library/directory_reader.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace tarvelin::library {
namespace {

namespace json = boost::json;

struct MediaItem {
    std::size_t name_length;  // in code points, the first sort key
    std::string name;
    std::string extension;
    std::int64_t size;
    double modified;
    std::string path;
};

double seconds_since_epoch(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// The supported regular files of `target` (links count as what they point to). A file whose
// name or path isn't valid UTF-8 can't be carried in the JSON reply; it is left out with a
// warning rather than spoiling the listing of its neighbours. A file that can't be examined
// (it vanished after the directory was read, say) fails the whole listing.
std::vector<MediaItem> collect_media(const std::filesystem::path& target) {
    const std::string directory = target.string();
    std::vector<MediaItem> items;
    for (auto& entry : read_directory(directory).entries) {
        if (entry.type != DT_REG && entry.type != DT_LNK && entry.type != DT_UNKNOWN) continue;
        std::string extension = extension_of(entry.name);
        if (!is_supported(extension)) continue;
        std::string path = (target / entry.name).string();
        auto status = status_following_links(path);
        if (!status || !S_ISREG(status->st_mode)) continue;
        if (!is_valid_utf8(path)) {
            logger().warn("Skipping media file whose name is not valid UTF-8: {}",
                          printable_name(path));
            continue;
        }
        std::size_t name_length = utf8_length(entry.name);
        items.push_back({name_length, std::move(entry.name), std::move(extension),
                         static_cast<std::int64_t>(status->st_size),
                         seconds_since_epoch(status->st_mtim), std::move(path)});
    }
    // media_name_less's order, with each name's length counted once instead of per comparison.
    std::sort(items.begin(), items.end(), [](const MediaItem& a, const MediaItem& b) {
        if (a.name_length != b.name_length) return a.name_length < b.name_length;
        return a.name < b.name;
    });
    return items;
}

json::array to_json(const std::vector<MediaItem>& items) {
    json::array media;
    media.reserve(items.size());
    for (const auto& item : items) {
        json::object entry;
        entry["name"] = item.name;
        entry["type"] = media_kind(item.extension);
        entry["extension"] = item.extension;
        entry["size"] = item.size;
        entry["modified"] = item.modified;
        entry["path"] = item.path;
        media.push_back(std::move(entry));
    }
    return media;
}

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

        if (!current_dir.empty() &&
            !protection::check_dir_access(store, protection_path, request)) {
            json::object reply = reply_start({}, current_dir);
            reply["protected"] = true;
            reply["top_protected_dir"] =
                optional_text(protection::get_top_protected_directory(store, protection_path));
            return http::Reply::json(std::move(reply));
        }

        if (!names_directory(target)) return http::Reply::json(reply_start({}, current_dir));

        std::vector<MediaItem> items = collect_media(target);
        logger().info("Found {} media files in {}", items.size(), target.string());

        json::object reply = reply_start(to_json(items), current_dir);
        reply["protected"] = protection::is_protected_directory(store, protection_path);
        reply["top_protected_dir"] =
            optional_text(protection::get_top_protected_directory(store, protection_path));
        return http::Reply::json(std::move(reply));
    } catch (const std::exception& error) {
        logger().error("Error getting media list: {}", error.what());
        json::object reply = reply_start({}, current_dir);
        reply["error"] = error.what();
        return http::Reply::json(std::move(reply));
    }
}

}  // namespace tarvelin::library

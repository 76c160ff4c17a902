/*
 * Answers a listing request by resolving the requested directory, checking access, scanning it and
 * serialising the result. Resolution comes first because the access decision and the scan both use
 * the one held directory it yields. Refusals, non-directories and exceptions get small JSON trees
 * built on a shared start with an empty media array, while a successful scan is written directly
 * as text.
 */
#include "library/media_listing.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "library/media_access.hpp"
#include "library/media_listing_text.hpp"
#include "library/media_scan.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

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

json::value optional_text(const std::optional<std::string>& text) {
    // An absent key is sent as an explicit null, as media_listing_text does, so the field is
    // present either way.
    return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

http::Reply get_media(const std::function<HeldDirectory()>& resolve, const http::Request& request) {
    // Declared outside the try because the catch block echoes it too.
    const std::string current_dir(request.query_param("subdir").value_or(""));
    try {
        // Protection is decided on the resolved directory's identity, so every spelling of a
        // path ("./movies", "movies/.", percent-encoded, another letter case) reaches the same
        // decision.
        const HeldDirectory held = resolve();
        if (!current_dir.empty() && !held.allowed) {
            json::object reply = reply_start({}, current_dir);
            reply["protected"] = true;
            reply["top_protected_dir"] = optional_text(held.key);
            return http::Reply::json(std::move(reply));
        }

        // An open descriptor alone doesn't prove the place exists: for "movies/gone" with no such
        // entry, directory holds "movies" and rest holds "gone". Scanning without this check would
        // list the parent.
        if (!held.place.is_directory()) return http::Reply::json(reply_start({}, current_dir));

        const std::filesystem::path& target = held.place.resolved;
        const MediaScan scan = scan_media(held.place.directory.get(), target);
        logger().info("Found {} media files in {}", scan.items.size(), log_cut(target));

        http::Reply reply;
        reply.set("Content-Type", "application/json");
        // An allowed directory can still be reported as protected: the flag follows the presence
        // of a key, not the access decision.
        reply.body = media_listing_text(scan, current_dir, held.key.has_value(), held.key);
        return reply;
    } catch (const std::exception& error) {
        log_path_refusal(error, request.client_address);
        logger().error("Error getting media list: {}", log_cut(error.what()));
        json::object reply = reply_start({}, current_dir);
        reply["error"] = error.what();
        return http::Reply::json(std::move(reply));
    }
}

}  // namespace tarvelin::library

#include "library/media_access.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/openat2.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace tarvelin::library {

http::Reply MediaLookupError::reply() const {
    boost::json::object body;
    body["error"] = what();
    return http::Reply::json(body, status_);
}

std::vector<protection::KeyPlace> key_places(const MediaRoot& root, const HeldRoot* held,
                                             const std::vector<std::string>& keys) {
    std::vector<protection::KeyPlace> places;
    places.reserve(keys.size());
    for (const auto& key : keys) {
        std::optional<DirIdentity> identity;
        if (held != nullptr) identity = directory_identity_beneath(*held, root.path(), key);
        places.push_back({key, identity});
    }
    return places;
}

UniqueFd create_held_directory(const ResolvedPath& place) {
    const std::string target = place.resolved.string();
    auto fail = [&target](int error) {
        throw std::system_error(error, std::generic_category(), target);
    };
    if (!place.directory) fail(ENOENT);
    UniqueFd current(::openat(place.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) fail(errno);
    for (const auto& name : place.rest) {
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
        UniqueFd next(
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) fail(errno == ELOOP ? ENOTDIR : errno);
        current = std::move(next);
    }
    return current;
}

std::size_t depth_below_root(std::string_view relative) {
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") ++depth;
        start = end + 1;
    }
    return depth;
}

std::string too_deep_message(std::size_t max_depth) {
    return "目录层级过深（最多 " + std::to_string(max_depth) + " 层）";
}

}  // namespace tarvelin::library

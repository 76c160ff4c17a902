#include "library/media_access.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/openat2.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/directory_reader.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

namespace tarvelin::library {

http::Reply MediaLookupError::reply() const {
    boost::json::object body;
    body["error"] = what();
    return http::Reply::json(body, status_);
}

namespace {

std::optional<struct stat> status_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return status;
}

// `name` with the case of every letter turned over ("Movies" -> "mOVIES"); the same text when
// it holds no letter with another case.
std::string swapped_case(std::string_view name) {
    if (!is_valid_utf8(name)) return std::string(name);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        const UChar32 upper = u_toupper(c);
        out.append(upper != c ? upper : u_tolower(c));
        i += U16_LENGTH(c);
    }
    std::string swapped;
    out.toUTF8String(swapped);
    return swapped;
}

// The names a directory lists, or none when it can't be read.
std::optional<std::vector<std::string>> listed_names(int directory) {
    UniqueFd readable(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) return std::nullopt;
    std::vector<std::string> names;
    try {
        visit_entries(readable.get(), "", [&names](std::string_view name, unsigned char) {
            if (name != "." && name != "..") names.emplace_back(name);
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return names;
}

// Whether the file system holding a key's directory ignores letter case and gives each
// spelling its own inode. Asked of the deepest component of the key's path on that file system
// that has letters: looked up again in its parent with their case turned over, it names a
// directory of another inode, and the parent lists only one entry of that name compared
// case-blind. Where the other spelling doesn't resolve, the file system tells case apart; where
// it resolves to the same inode (a case-folding ext4 folder), identities decide alone; where
// the parent lists two such entries, they are two folders.
bool folds_with_own_inodes(const DirectoryBeneath& key) {
    const std::vector<std::string_view> names = path_names(key.relative);
    UniqueFd current(::openat(key.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    DirIdentity identity = key.identity;
    for (std::size_t i = names.size(); i-- > 0;) {
        if (!current) return false;
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        const auto parent_status = parent ? status_of(parent.get()) : std::nullopt;
        // Above its file system's top the names are another file system's.
        if (!parent_status || parent_status->st_dev != key.identity.device) return false;
        const std::string name(names[i]);
        const std::string other = swapped_case(name);
        if (other != name) {
            struct stat probe {};
            if (::fstatat(parent.get(), other.c_str(), &probe, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(probe.st_mode) || identity_of(probe) == identity) {
                return false;
            }
            // A file system that folds case lists one entry of each name compared case-blind;
            // one that tells case apart may list the other spelling beside the first.
            const auto listed = listed_names(parent.get());
            if (!listed) return false;
            const std::string folded = protection::fold_name_case(name);
            return std::count_if(listed->begin(), listed->end(), [&folded](const std::string& e) {
                       return protection::fold_name_case(e) == folded;
                   }) <= 1;
        }
        identity = identity_of(*parent_status);
        current = std::move(parent);
    }
    return false;
}

// The key's path below the root as the file systems hold it: on the case-folding file system
// (`device`) each component as its parent lists it (the one entry of that name compared
// case-blind; kept as written when the parent lists it so or lists none or several); elsewhere
// as written. None when a component can't be opened.
std::optional<std::string> spelled_on_disk(const HeldRoot& held, const std::string& relative,
                                           dev_t device) {
    UniqueFd current(::openat(held.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string on_disk;
    for (const std::string_view written : path_names(relative)) {
        if (!current) return std::nullopt;
        std::string name(written);
        const auto status = status_of(current.get());
        if (status && status->st_dev == device) {
            const auto listed = listed_names(current.get());
            if (listed && std::find(listed->begin(), listed->end(), name) == listed->end()) {
                const std::string folded = protection::fold_name_case(name);
                const std::string* match = nullptr;
                int matches = 0;
                for (const auto& entry : *listed) {
                    if (protection::fold_name_case(entry) == folded) {
                        match = &entry;
                        ++matches;
                    }
                }
                if (matches == 1) name = *match;
            }
        }
        UniqueFd next(
            ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::nullopt;
        if (!on_disk.empty()) on_disk += '/';
        on_disk += name;
        current = std::move(next);
    }
    return on_disk;
}

// The keys found on a file system that folds case, with their on-disk spellings, by the key's
// resolved path and the identity it led to: the lookups of a case-folding FUSE file system keep
// their inodes while the kernel holds them, so a library's keys cost their directories'
// listings once, not per request. A key found not to be on one is tested again next time (a
// case-folding disk may be mounted where a case-sensitive one was, and the test is a lookup
// that fails); a stale entry could only make a key decide by name where identity would do.
class OnDiskSpellings {
  public:
    std::optional<std::string> find(const std::string& relative, const DirIdentity& identity) {
        std::lock_guard lock(mutex_);
        const auto it = known_.find({relative, identity.device, identity.inode});
        if (it == known_.end()) return std::nullopt;
        return it->second;
    }
    void keep(const std::string& relative, const DirIdentity& identity, std::string on_disk) {
        std::lock_guard lock(mutex_);
        if (known_.size() >= LIMIT) known_.clear();
        known_[{relative, identity.device, identity.inode}] = std::move(on_disk);
    }

  private:
    static constexpr std::size_t LIMIT = 1024;
    std::mutex mutex_;
    std::map<std::tuple<std::string, dev_t, ino_t>, std::string> known_;
};

OnDiskSpellings& on_disk_spellings() {
    static OnDiskSpellings spellings;
    return spellings;
}

protection::KeyPlace key_place(const MediaRoot& root, const HeldRoot& held,
                               const std::string& key) {
    protection::KeyPlace place{key, std::nullopt, std::nullopt};
    auto found = directory_beneath(held, root.path(), key);
    if (!found) return place;
    place.directory = found->identity;
    auto on_disk = on_disk_spellings().find(found->relative, found->identity);
    if (!on_disk) {
        if (!folds_with_own_inodes(*found)) return place;
        on_disk = spelled_on_disk(held, found->relative, found->identity.device);
        if (!on_disk) on_disk = found->relative;
        on_disk_spellings().keep(found->relative, found->identity, *on_disk);
    }
    // The identity of the directory by the spelling the walks and the search index meet it by.
    if (*on_disk != found->relative) {
        if (auto identity = directory_identity_beneath(held, root.path(), *on_disk)) {
            place.directory = *identity;
        }
    }
    place.folded_name = protection::fold_name_case(*on_disk);
    return place;
}

}  // namespace

std::vector<protection::KeyPlace> key_places(const MediaRoot& root, const HeldRoot* held,
                                             const std::vector<std::string>& keys) {
    std::vector<protection::KeyPlace> places;
    places.reserve(keys.size());
    for (const auto& key : keys) {
        if (held == nullptr) {
            places.push_back({key, std::nullopt, std::nullopt});
        } else {
            places.push_back(key_place(root, *held, key));
        }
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

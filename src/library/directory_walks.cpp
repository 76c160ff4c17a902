#include "library/directory_walks.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "library/directory_reader.hpp"
#include "protection/rules.hpp"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::library {
namespace {

namespace json = boost::json;
using protection::ProtectionMarks;

bool names_existing(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string join_relative(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// The directories on the way from the root to the one being walked. A link back up the tree
// would make the walk endless; a directory already on the way is listed but not entered again.
class WalkPath {
  public:
    bool contains(const DirIdentity& identity) const {
        return std::find(on_path_.begin(), on_path_.end(), identity) != on_path_.end();
    }

    // Keeps `identity` on the path for the guard's lifetime, failures included.
    class Guard {
      public:
        Guard(WalkPath& path, const DirIdentity& identity) : path_(path) {
            path_.on_path_.push_back(identity);
        }
        ~Guard() { path_.on_path_.pop_back(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        WalkPath& path_;
    };

  private:
    std::vector<DirIdentity> on_path_;
};

// Whether an entry is a subdirectory the walks take: a directory (or a link to one) whose name
// doesn't begin with ".". A name that isn't valid UTF-8 can't be carried in the JSON reply nor
// named by a client, so its directory is left out with a warning.
bool is_walked_directory(const std::string& parent, const DirEntry& entry) {
    if (entry.name.starts_with('.')) return false;
    if (!is_directory_entry(parent, entry)) return false;
    if (!is_valid_utf8(entry.name)) {
        logger().warn("Skipping directory whose name is not valid UTF-8: {}/{}",
                      log_cut(printable_name(parent)), log_cut(printable_name(entry.name)));
        return false;
    }
    return true;
}

// ---- The tree ----

json::array walk_tree(const std::string& directory, const std::string& relative,
                      const ProtectionMarks& marks, WalkPath& path) {
    json::array nodes;
    try {
        DirListing listing = read_directory(directory);
        if (path.contains(listing.identity)) return nodes;
        WalkPath::Guard guard(path, listing.identity);
        for (const auto& entry : listing.entries) {
            if (!is_walked_directory(directory, entry)) continue;
            std::string child_relative = join_relative(relative, entry.name);
            bool is_protected = marks.covers(child_relative);
            json::object node;
            node["name"] = entry.name;
            node["path"] = child_relative;
            node["type"] = "directory";
            node["protected"] = is_protected;
            node["children"] = walk_tree(directory + "/" + entry.name, child_relative, marks, path);
            nodes.push_back(std::move(node));
        }
    } catch (const std::exception& error) {
        // What this directory gathered so far stays; its parent goes on with its own entries.
        logger().error("Directory traversal error: {}", log_cut(error.what()));
    }
    return nodes;
}

// ---- The flat list ----

// The password file's keys, read the first time a directory below the root needs its mark.
// A failed read is kept and raised again for every later mark, as each directory's own read
// of a broken file would fail the same way.
class LazyMarks {
  public:
    explicit LazyMarks(const protection::PasswordStore& store) : store_(store) {}

    bool is_protected(const std::string& relative) {
        if (relative.empty()) return false;  // the root is never protected; no read needed
        if (!marks_ && !failure_) {
            try {
                marks_.emplace(store_.get_protected_directories());
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
        if (failure_) std::rethrow_exception(failure_);
        return marks_->covers(relative);
    }

  private:
    const protection::PasswordStore& store_;
    std::optional<ProtectionMarks> marks_;
    std::exception_ptr failure_;
};

void visit_all(const std::string& directory, const std::string& relative, LazyMarks& marks,
               WalkPath& path, json::array& out) {
    try {
        bool is_protected = marks.is_protected(relative);
        json::object entry;
        entry["name"] = relative.empty() ? std::string("主目录") : relative;
        entry["path"] = relative;
        entry["protected"] = is_protected;
        out.push_back(std::move(entry));

        DirListing listing = read_directory(directory);
        if (path.contains(listing.identity)) return;
        WalkPath::Guard guard(path, listing.identity);
        for (const auto& child : listing.entries) {
            if (!is_walked_directory(directory, child)) continue;
            visit_all(directory + "/" + child.name, join_relative(relative, child.name), marks,
                      path, out);
        }
    } catch (const std::exception& error) {
        logger().error("Error traversing all directories: {}", log_cut(error.what()));
    }
}

}  // namespace

http::Reply get_directories(const std::filesystem::path& video_root,
                            const protection::PasswordStore& store) {
    // Read before anything else, root or no root; a store that can't be read fails the request.
    ProtectionMarks marks(store.get_protected_directories());
    json::object reply;
    if (!names_existing(video_root)) {
        reply["directories"] = json::array();
    } else {
        WalkPath path;
        reply["directories"] = walk_tree(video_root.string(), "", marks, path);
    }
    return http::Reply::json(reply);
}

http::Reply get_all_directories(const std::filesystem::path& video_root,
                                const protection::PasswordStore& store) {
    json::array directories;
    if (names_existing(video_root)) {
        LazyMarks marks(store);
        WalkPath path;
        visit_all(video_root.string(), "", marks, path, directories);
    }
    json::object reply;
    reply["directories"] = std::move(directories);
    return http::Reply::json(reply);
}

}  // namespace tarvelin::library

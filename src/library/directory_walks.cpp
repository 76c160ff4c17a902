#include "library/directory_walks.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/temp_file.hpp"
#include "common/text.hpp"
#include "http/json_spill.hpp"
#include "http/json_text.hpp"
#include "library/directory_reader.hpp"
#include "library/media_access.hpp"
#include "library/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::library {

WalkMarks::WalkMarks(const MediaRoot& root, const std::vector<std::string>& keys)
    : held_(root.held()), keys_(key_places(root, held_.get(), keys)), root_path_(root.path()) {}

bool WalkMarks::by_identity(int directory, const DirIdentity& identity, const DirIdentity& parent,
                            bool parent_protected) const {
    if (keys_.names(identity)) return true;
    // Entered from its own parent, it shares that parent's ancestors.
    struct stat up {};
    if (::fstatat(directory, "..", &up, 0) == 0 && identity_of(up) == parent) {
        return parent_protected;
    }
    // Entered another way (a link, a rename meanwhile): its own ancestors decide, as they do
    // when a client names it.
    if (!held_) return parent_protected;
    try {
        const std::vector<DirIdentity> ancestry = ancestry_below_root(directory, *held_);
        if (std::any_of(ancestry.begin(), ancestry.end(),
                        [this](const DirIdentity& above) { return keys_.names(above); })) {
            return true;
        }
    } catch (const std::exception&) {
        return parent_protected;  // outside the library: no client can name it there
    }
    // Where keys are decided by name, by the path the kernel knows the directory by (its
    // link's target, spelled as it was looked up).
    if (keys_.any_by_name()) {
        std::array<char, 4096> buffer{};
        const ssize_t n =
            ::readlink(descriptor_link(directory).path, buffer.data(), buffer.size() - 1);
        if (n > 0) {
            const std::string_view where(buffer.data(), static_cast<std::size_t>(n));
            const std::string& base = root_path_;
            if (where.size() > base.size() + 1 && where.starts_with(base) &&
                where[base.size()] == '/') {
                return keys_.covers_by_name(where.substr(base.size() + 1));
            }
        }
    }
    return false;
}

bool WalkMarks::by_text(std::string_view relative) const {
    return keys_.covers_by_text(relative) || keys_.covers_by_name(relative);
}

namespace {

namespace json = boost::json;

bool names_existing(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string join_relative(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// A directory read whole, its descriptor still open for the protection decision.
struct OpenedDirectory {
    UniqueFd fd;
    DirIdentity identity;
    // Only the entries that can be subdirectories the walks take: names not beginning with
    // "." of directories, links and entries of unknown type. A folder of many files costs the
    // walk nothing to hold.
    std::vector<DirEntry> entries;
};

OpenedDirectory open_directory(const std::string& path) {
    OpenedDirectory opened;
    opened.fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.fd) fail_on_path("cannot open directory", path, errno);
    struct stat status;
    if (::fstat(opened.fd.get(), &status) != 0) {
        fail_on_path("cannot examine directory", path, errno);
    }
    opened.identity = identity_of(status);
    visit_entries(opened.fd.get(), path, [&opened](std::string_view name, unsigned char type) {
        if (name.starts_with('.')) return;
        if (type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN) {
            opened.entries.push_back({std::string(name), type});
        }
    });
    return opened;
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

// Writes the nodes of an opened directory's subdirectories, each followed by its own subtree,
// as they are read. What was written stays when a directory fails partway: its parent goes
// on with its own entries, as the reply built whole would.
class TreeWalk {
  public:
    TreeWalk(const WalkMarks& marks, http::JsonSpill& out) : marks_(marks), out_(out) {}

    void children(const std::string& directory, const std::string& relative, OpenedDirectory self,
                  bool self_protected) {
        try {
            self.fd.reset();  // a deep walk holds no descriptors open
            if (path_.contains(self.identity)) return;
            WalkPath::Guard guard(path_, self.identity);
            bool first = true;
            for (const auto& entry : self.entries) {
                if (!is_walked_directory(directory, entry)) continue;
                const std::string child_path = directory + "/" + entry.name;
                const std::string child_relative = join_relative(relative, entry.name);
                std::optional<OpenedDirectory> child;
                std::optional<std::string> unreadable;
                try {
                    child = open_directory(child_path);
                } catch (const std::exception& error) {
                    unreadable = error.what();
                }
                const bool by_identity = child
                                             ? marks_.by_identity(child->fd.get(), child->identity,
                                                                  self.identity, self_protected)
                                             : self_protected;
                node_head(entry.name, child_relative, by_identity || marks_.by_text(child_relative),
                          first);
                first = false;
                if (child) {
                    children(child_path, child_relative, std::move(*child), by_identity);
                } else {
                    logger().error("Directory traversal error: {}", log_cut(*unreadable));
                }
                out_.text() += "]}";
                out_.written();
            }
        } catch (const std::exception& error) {
            logger().error("Directory traversal error: {}", log_cut(error.what()));
        }
    }

  private:
    void node_head(const std::string& name, const std::string& relative, bool is_protected,
                   bool first) {
        std::string& text = out_.text();
        if (!first) text += ',';
        text += "{\"name\":";
        http::append_json_string(text, name);
        text += ",\"path\":";
        http::append_json_string(text, relative);
        text += ",\"type\":\"directory\",\"protected\":";
        text += is_protected ? "true" : "false";
        text += ",\"children\":[";
        out_.written();
    }

    const WalkMarks& marks_;
    http::JsonSpill& out_;
    WalkPath path_;
};

// ---- The flat list ----

// The protection marks, made the first time a directory below the root needs one. A failed
// read of the password file is kept and raised again for every later mark, as each
// directory's own read of a broken file would fail the same way.
class LazyMarks {
  public:
    LazyMarks(const MediaRoot& root, const protection::PasswordStore& store)
        : root_(root), store_(store) {}

    const WalkMarks& get() {
        if (!marks_ && !failure_) {
            try {
                marks_.emplace(root_, store_.get_protected_directories());
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
        if (failure_) std::rethrow_exception(failure_);
        return *marks_;
    }

  private:
    const MediaRoot& root_;
    const protection::PasswordStore& store_;
    std::optional<WalkMarks> marks_;
    std::exception_ptr failure_;
};

class FlatWalk {
  public:
    FlatWalk(const MediaRoot& root, const protection::PasswordStore& store, http::JsonSpill& out)
        : marks_(root, store), out_(out) {}

    // `parent` is the identity of the directory this one was found in, and its mark.
    void visit(const std::string& directory, const std::string& relative, const DirIdentity& parent,
               bool parent_protected) {
        try {
            std::optional<OpenedDirectory> self;
            std::exception_ptr unreadable;
            try {
                self = open_directory(directory);
            } catch (const std::exception&) {
                unreadable = std::current_exception();
            }
            // The root is never protected; no read of the password file is needed for it.
            bool by_identity = false;
            bool is_protected = false;
            if (!relative.empty()) {
                const WalkMarks& marks = marks_.get();
                by_identity = self ? marks.by_identity(self->fd.get(), self->identity, parent,
                                                       parent_protected)
                                   : parent_protected;
                is_protected = by_identity || marks.by_text(relative);
            }
            entry(relative, is_protected);
            if (unreadable) std::rethrow_exception(unreadable);

            self->fd.reset();
            if (path_.contains(self->identity)) return;
            WalkPath::Guard guard(path_, self->identity);
            for (const auto& child : self->entries) {
                if (!is_walked_directory(directory, child)) continue;
                visit(directory + "/" + child.name, join_relative(relative, child.name),
                      self->identity, by_identity);
            }
        } catch (const std::exception& error) {
            logger().error("Error traversing all directories: {}", log_cut(error.what()));
        }
    }

  private:
    void entry(const std::string& relative, bool is_protected) {
        std::string& text = out_.text();
        if (!first_) text += ',';
        first_ = false;
        text += "{\"name\":";
        http::append_json_string(text, relative.empty() ? std::string("主目录") : relative);
        text += ",\"path\":";
        http::append_json_string(text, relative);
        text += ",\"protected\":";
        text += is_protected ? "true" : "false";
        text += '}';
        out_.written();
    }

    LazyMarks marks_;
    http::JsonSpill& out_;
    WalkPath path_;
    bool first_ = true;
};

}  // namespace

http::Reply get_directories(const MediaRoot& root, const protection::PasswordStore& store) {
    // Read before anything else, root or no root; a store that can't be read fails the request.
    const WalkMarks marks(root, store.get_protected_directories());
    const std::string root_path = root.path().string();
    http::JsonSpill out(system_temp_dir());
    out.text() += "{\"directories\":[";
    if (names_existing(root.path())) {
        std::optional<OpenedDirectory> top;
        try {
            top = open_directory(root_path);
        } catch (const std::exception& error) {
            logger().error("Directory traversal error: {}", log_cut(error.what()));
        }
        if (top) TreeWalk(marks, out).children(root_path, "", std::move(*top), false);
    }
    out.text() += "]}";
    return out.finish();
}

http::Reply get_all_directories(const MediaRoot& root, const protection::PasswordStore& store) {
    http::JsonSpill out(system_temp_dir());
    out.text() += "{\"directories\":[";
    if (names_existing(root.path())) {
        FlatWalk(root, store, out).visit(root.path().string(), "", DirIdentity{}, false);
    }
    out.text() += "]}";
    return out.finish();
}

}  // namespace tarvelin::library

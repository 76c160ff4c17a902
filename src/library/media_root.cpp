#include "library/media_root.hpp"

#include "common/log.hpp"
#include "common/openat2.hpp"
#include "http/percent.hpp"
#include "library/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace tarvelin::library {
namespace {

namespace fs = std::filesystem;

// Link expansions allowed while resolving one path; the kernel's own limit is of this order.
constexpr int MAX_LINK_EXPANSIONS = 40;
// A directory deeper than this below the root is not believed: the climb stops.
constexpr int MAX_CLIMB = 4096;

std::vector<std::string> split_components(std::string_view text) {
    const std::vector<std::string_view> names = path_names(text);
    return {names.begin(), names.end()};
}

bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

std::optional<struct stat> status_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return status;
}

// openat2 came with Linux 5.6; an older kernel answers ENOSYS once and the walk does the rest.
std::atomic<bool> openat2_missing{false};

// One directory beneath `dirfd` without following any link and without leaving it, or -1 with
// errno (ENOTDIR when it is something else).
int open_directory_beneath_without_links(int dirfd, const std::string& relative) {
    if (openat2_missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    const int fd = openat2_fd(dirfd, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                              RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS);
    if (fd < 0 && errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    return fd;
}

class Walk {
  public:
    Walk(const fs::path& base, const HeldRoot& root) : base_(base), root_(root) {}

    // Resolves decoded client text the way safe_join does.
    void run(const std::string& decoded) {
        if (!decoded.empty() && decoded.front() == '/') {
            restart_from_text(decoded, false);
        } else if (!fast_path(decoded)) {
            for (auto& part : split_components(decoded)) pending_.push_back(std::move(part));
        }
        while (!pending_.empty()) step();
    }

    fs::path resolved_text() const {
        std::string text = base_.native();
        for (const auto& [name, fd] : stack_) text += "/" + name;
        for (const auto& name : rest_) text += "/" + name;
        return fs::path(std::move(text));
    }

    UniqueFd take_directory() {
        if (!stack_.empty()) return std::move(stack_.back().second);
        UniqueFd fd(::openat(root_.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd) throw std::system_error(errno, std::generic_category(), base_.native());
        return fd;
    }

    std::vector<std::string> take_rest() { return std::move(rest_); }

    // The first component of the rest when it is the last one and names an existing entry
    // that is neither a directory nor a link: its O_PATH descriptor and status.
    std::optional<ResolvedPath::Leaf> take_leaf() {
        if (rest_.size() != 1 || !leaf_.fd) return std::nullopt;
        return std::move(leaf_);
    }

  private:
    int current() const { return stack_.empty() ? root_.fd.get() : stack_.back().second.get(); }

    std::string pending_text() const {
        std::string text;
        for (const auto& name : pending_) text += "/" + name;
        return text;
    }

    // The kernel resolves a plain path (no "..", no links) in one call. The last component is
    // then opened from its directory like any step of the walk, so that `directory` is always
    // the one that holds it. False when the walk must do it one component at a time.
    bool fast_path(const std::string& decoded) {
        std::vector<std::string> parts = split_components(decoded);
        for (const auto& part : parts) {
            if (part == "..") return false;
        }
        if (parts.size() > 1) {
            std::string parent;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                if (!parent.empty()) parent += '/';
                parent += parts[i];
            }
            UniqueFd fd(open_directory_beneath_without_links(root_.fd.get(), parent));
            if (!fd) return false;
            std::string name_text;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                if (!name_text.empty()) name_text += '/';
                name_text += parts[i];
            }
            stack_.emplace_back(std::move(name_text), std::move(fd));
        }
        if (!parts.empty()) pending_.push_back(std::move(parts.back()));
        return true;
    }

    void step() {
        std::string name = std::move(pending_.front());
        pending_.pop_front();
        if (name == "..") {
            if (!rest_.empty()) {
                rest_.pop_back();
                if (rest_.empty()) leaf_ = {};
            } else if (!stack_.empty()) {
                pop_directory();
            } else {
                // Above the root: the text decides where this leads, and the walk starts again
                // from the root if it comes back in.
                restart_from_text(base_.native() + "/.." + pending_text(), true);
            }
            return;
        }
        if (!rest_.empty()) {  // below something that isn't a directory: kept as written
            rest_.push_back(std::move(name));
            return;
        }
        leaf_ = {};
        UniqueFd fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (is_resource_shortage(errno)) {
                throw std::system_error(errno, std::generic_category(), "opening a directory");
            }
            rest_.push_back(std::move(name));
            return;
        }
        const auto status = status_of(fd.get());
        if (status && S_ISDIR(status->st_mode)) {
            stack_.emplace_back(std::move(name), std::move(fd));
            return;
        }
        if (status && !S_ISLNK(status->st_mode)) {
            // A file (or something else that isn't a directory): kept open, so the caller uses
            // what was examined here instead of looking the name up again.
            leaf_ = {std::move(fd), *status};
            rest_.push_back(std::move(name));
            return;
        }
        std::string target;
        if (!status || !read_link(fd.get(), target)) {
            rest_.push_back(std::move(name));
            return;
        }
        if (++expansions_ > MAX_LINK_EXPANSIONS) {
            throw fs::filesystem_error(
                "resolving a path", fs::path(resolved_text().native() + "/" + name),
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        if (!target.empty() && target.front() == '/') {
            restart_from_text(target + pending_text(), false);
            return;
        }
        auto parts = split_components(target);
        pending_.insert(pending_.begin(), parts.begin(), parts.end());
    }

    // A directory entry of the stack may hold several components (the fast path's parent).
    void pop_directory() {
        auto& [name, fd] = stack_.back();
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) {
            stack_.pop_back();
            return;
        }
        UniqueFd parent(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) throw std::system_error(errno, std::generic_category(), "climbing");
        name.erase(slash);
        fd = std::move(parent);
    }

    static bool read_link(int fd, std::string& target) {
        std::vector<char> buffer(256);
        for (;;) {
            const ssize_t n = ::readlinkat(fd, "", buffer.data(), buffer.size());
            if (n < 0) return false;
            if (static_cast<std::size_t>(n) < buffer.size()) {
                target.assign(buffer.data(), static_cast<std::size_t>(n));
                return true;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    // An absolute text: under the root it is walked from the held root; anywhere else (or when
    // the walk already climbed out of the root) the text is resolved as safe_join resolves it, and
    // if that lands under the root, the walk starts again from the root with the result.
    void restart_from_text(const std::string& text, bool climbed_out) {
        if (++restarts_ > MAX_LINK_EXPANSIONS) {
            throw fs::filesystem_error(
                "resolving a path", fs::path(text),
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        stack_.clear();
        rest_.clear();
        pending_.clear();
        leaf_ = {};
        fs::path target(text);
        if (climbed_out || !path_is_relative_to(target, base_)) {
            target = resolve_path(target);
            if (!path_is_relative_to(target, base_)) throw outside_root_refusal(target, base_);
        }
        const std::string relative = path_relative_to(target, base_);
        if (relative == ".") return;
        for (auto& part : split_components(relative)) pending_.push_back(std::move(part));
    }

    const fs::path& base_;
    const HeldRoot& root_;
    std::vector<std::pair<std::string, UniqueFd>> stack_;  // directories below the root
    std::vector<std::string> rest_;
    ResolvedPath::Leaf leaf_;  // valid while it is rest_'s only component
    std::deque<std::string> pending_;
    int expansions_ = 0;
    int restarts_ = 0;
};

}  // namespace

MediaRoot::MediaRoot(fs::path path) : path_(std::move(path)) {}

std::shared_ptr<const HeldRoot> MediaRoot::held() const {
    if (auto current = held_if_current()) return current;
    struct stat now {};
    const bool exists = ::stat(path_.c_str(), &now) == 0 && S_ISDIR(now.st_mode);
    std::lock_guard lock(mutex_);
    if (!exists) return nullptr;
    if (held_ && held_->identity == identity_of(now)) return held_;
    auto held = std::make_shared<HeldRoot>();
    held->fd = UniqueFd(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held->fd) return nullptr;
    const auto status = status_of(held->fd.get());
    if (!status) return nullptr;
    held->identity = identity_of(*status);
    held_ = std::move(held);
    return held_;
}

std::shared_ptr<const HeldRoot> MediaRoot::held_if_current() const {
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return nullptr;
    std::lock_guard lock(mutex_);
    if (held_ && held_->identity == identity_of(now)) return held_;
    return nullptr;
}

std::shared_ptr<const HeldRoot> MediaRoot::held_if_checked_lately() const {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (checked_ && checked_ == held_ && now - checked_at_ < PATH_RECHECK) return checked_;
    }
    auto current = held_if_current();
    std::lock_guard lock(mutex_);
    checked_ = current;
    checked_at_ = now;
    return current;
}

ResolvedPath resolve_beneath(const MediaRoot& media_root, std::string_view part, bool quiet) {
    const fs::path& base = media_root.path();
    ResolvedPath result;
    try {
        std::string decoded = http::percent_decode(part);
        if (decoded.find('\0') != std::string::npos) {
            throw std::invalid_argument("embedded null byte");
        }
        result.root = media_root.held();
        if (!result.root && quiet) throw std::invalid_argument("no media root");
        if (!result.root) {
            // No root to hold: the text alone decides, and nothing below the root exists.
            result.resolved = safe_join(base, part);
            const std::string relative = path_relative_to(result.resolved, base);
            if (relative != ".") result.rest = split_components(relative);
            return result;
        }
        Walk walk(base, *result.root);
        walk.run(decoded);
        result.resolved = walk.resolved_text();
        result.directory = walk.take_directory();
        result.leaf = walk.take_leaf();
        result.rest = walk.take_rest();
    } catch (const PathRefusal&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        throw unresolvable_refusal(e);
    } catch (const std::exception& e) {
        throw unresolvable_refusal(e);
    }
    return result;
}

std::optional<DirIdentity> directory_identity_beneath(const HeldRoot& root, const fs::path& base,
                                                      std::string_view relative) {
    auto found = directory_beneath(root, base, relative);
    if (!found) return std::nullopt;
    return found->identity;
}

std::optional<DirectoryBeneath> directory_beneath(const HeldRoot& root, const fs::path& base,
                                                  std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    try {
        Walk walk(base, root);
        walk.run(std::string(relative));
        if (!walk.take_rest().empty()) return std::nullopt;
        DirectoryBeneath found;
        found.relative = path_relative_to(walk.resolved_text(), base);
        found.fd = walk.take_directory();
        const auto status = status_of(found.fd.get());
        if (!status || !S_ISDIR(status->st_mode)) return std::nullopt;
        found.identity = identity_of(*status);
        if (found.identity == root.identity) return std::nullopt;
        return found;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<DirIdentity> ancestry_below_root(int directory, const HeldRoot& root) {
    std::vector<DirIdentity> chain;
    UniqueFd owned;
    int current = directory;
    for (int depth = 0; depth < MAX_CLIMB; ++depth) {
        const auto status = status_of(current);
        if (!status)
            throw std::system_error(errno, std::generic_category(), "examining a directory");
        const DirIdentity identity = identity_of(*status);
        if (identity == root.identity) return chain;
        if (!chain.empty() && chain.back() == identity) break;  // "/" is its own parent
        chain.push_back(identity);
        UniqueFd parent(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) throw std::system_error(errno, std::generic_category(), "climbing");
        owned = std::move(parent);
        current = owned.get();
    }
    throw std::runtime_error("目录已不在媒体目录中");
}

}  // namespace tarvelin::library

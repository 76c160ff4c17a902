/*
 * Runs the life of the search index: load or build it, keep it current, answer queries and save it
 * on the way out. One thread takes the snapshot if it can, otherwise walks the whole tree, and
 * then follows file system events until stopping_ is raised. Meanwhile callers on other threads
 * report their own changes and search. The tree's mutex guards the table they share, and ready_
 * tells searchers whether the first filling is over.
 */
#include "search/index.hpp"

#include "common/log.hpp"
#include "search/snapshot.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace tarvelin::search {
namespace {

// The path below `root`, or none when `path` doesn't lie under it.
std::optional<std::string> relative_to(const std::string& root, const std::string& path) {
    if (path == root) return std::string();
    // The separator check keeps "/media2/a" from counting as below "/media". The root itself gives
    // an empty string, which is different from none.
    if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(root.size() + 1);
}

}  // namespace

// Members are built in the order the class declares them, and the walker is handed the tree, the
// watches and stopping_, so these must stay declared before it. `options` has been moved from by
// then; read options_ instead.
Index::Index(IndexOptions options)
    : options_(std::move(options)),
      watches_(options_.watch_limit),
      tree_(options_.root.string(), watches_),
      walker_(tree_, watches_, stopping_) {}

// The thread uses the members, and destroying a joinable std::thread ends the program, so it is
// joined first.
Index::~Index() {
    stop();
}

void Index::start() {
    watches_.open();
    thread_ = std::thread([this] { run(); });
}

void Index::stop() {
    // A plain bool, so two threads must not call stop() at the same time.
    if (stopped_) return;
    stopped_ = true;
    // Raised before the wake, so that the woken thread finds it set.
    stopping_ = true;
    watches_.wake();
    if (thread_.joinable()) thread_.join();
    // Written only after the join, when the index thread can no longer alter the table. A first
    // walk cut short leaves ready_ false, so its partial table never replaces an earlier snapshot.
    if (ready_ && !options_.snapshot_file.empty()) {
        try {
            std::shared_lock lock(tree_.mutex);
            write_snapshot(options_.snapshot_file, tree_.root(), tree_.table(), now_ns());
        } catch (const std::exception& error) {
            logger().warn("搜索索引快照无法写入: {}", error.what());
        }
    }
    watches_.close();
}

void Index::run() {
    try {
        if (!load_snapshot()) {
            const auto started = std::chrono::steady_clock::now();
            walker_.walk({ROOT_ENTRY}, true);
            // Leaves without settling the tree or setting ready_, which stop() relies on.
            if (stopping_) return;
            {
                std::unique_lock lock(tree_.mutex);
                tree_.settle(true);
            }
            ready_ = true;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            logger().info("搜索索引已建立: {} 项，用时 {} 毫秒", indexed(), took.count());
        }
    } catch (const std::exception& error) {
        logger().error("搜索索引建立失败: {}", error.what());
        // Even after a failure the index counts as ready with whatever it holds, and goes on to
        // follow changes.
        ready_ = true;
    }
    // Stays here until stopped. After an overflow inotify has dropped events, and nothing tells
    // which, so everything is walked again from the root.
    watches_.follow(
        tree_.mutex,
        {.changed = [this](EntryId dir,
                           const std::string& name) { walker_.refresh_child(dir, name); },
         .replaced = [this](std::vector<EntryId> dirs) { walker_.walk(std::move(dirs), true); },
         .overflowed = [this] { walker_.walk({ROOT_ENTRY}, true); }},
        stopping_);
}

bool Index::load_snapshot() {
    if (options_.snapshot_file.empty()) return false;
    std::optional<Snapshot> snapshot;
    try {
        snapshot = read_snapshot(options_.snapshot_file, tree_.root());
    } catch (const std::exception& error) {
        logger().warn("搜索索引快照无法读取: {}", error.what());
        // An unreadable snapshot counts as none: run() then does the full walk.
        return false;
    }
    if (!snapshot) return false;
    {
        std::unique_lock lock(tree_.mutex);
        tree_.replace(std::move(snapshot->table));
    }
    // Set before verify, so searches are answered from the snapshot while it is still being
    // checked against the disk.
    ready_ = true;
    logger().info("搜索索引已从快照载入: {} 项", indexed());
    walker_.verify(snapshot->written_at_ns);
    return true;
}

void Index::note_change(const std::filesystem::path& path) noexcept {
    try {
        // Both sides are normalized as text only: "/media/a/../b" becomes "/media/b", but symbolic
        // links are not resolved. Paths outside the root are ignored.
        const std::string root = options_.root.lexically_normal().string();
        if (auto relative = relative_to(root, path.lexically_normal().string())) {
            walker_.refresh_path(*relative);
        }
    } catch (const std::exception& error) {
        // The index is a convenience: a failure here must not fail the change itself, and
        // inotify will bring the index up to date anyway.
        logger().warn("搜索索引未能更新: {}", log_cut(error.what()));
    }
}

void Index::added(const std::filesystem::path& path) noexcept {
    note_change(path);
}

void Index::removed(const std::filesystem::path& path) noexcept {
    note_change(path);
}

void Index::refresh_unwatched() {
    walker_.refresh_unwatched();
}

Answer Index::search(const std::vector<std::string>& words, std::optional<Kind> kind,
                     const Visibility& visibility, std::size_t limit) const {
    // Read before the query: if the first walk ends meanwhile, an answer drawn from a partly
    // filled tree must not be marked ready.
    const bool was_ready = ready_;
    Answer answer = run_query(tree_, words, kind, visibility, limit);
    answer.ready = was_ready;
    return answer;
}

std::size_t Index::watched() const {
    // The tree's mutex is taken for the count of watches as well.
    std::shared_lock lock(tree_.mutex);
    return watches_.count();
}

std::size_t Index::memory_bytes() const {
    std::shared_lock lock(tree_.mutex);
    return tree_.table().memory_bytes();
}

}  // namespace tarvelin::search

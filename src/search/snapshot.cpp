/*
 * Turns a name table into one flat binary image and back. The writer builds the whole image in
 * memory, writes it beside the target and renames it over. The reader loads the file, then parses
 * it front to back through `Reader`, so both sides must list the same fields in the same order and
 * width. Entries have no stored ids: each is known by its position, counted from 1, and names its
 * parent by that number, with 0 for the root. Content that doesn't fit gives no snapshot, while a
 * failed system call throws.
 */
#include "search/snapshot.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tarvelin::search {
namespace {

namespace fs = std::filesystem;

// A change to the order or width of the fields needs a new text here, or files in the old layout
// would be parsed as the new one.
constexpr std::string_view MAGIC = "tarvelin search index 1\n";
constexpr std::string_view END_MARK = "end\n";

// Copies the value's bytes as they lie in memory, so the file is in the byte order of the machine
// that wrote it.
template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void put_text(std::string& out, std::string_view text) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// A cursor over `data`, which must outlive it and the views `get_text` hands out. Each call checks
// what is left before consuming. A failed `get_text` may already have consumed the length, so the
// caller has to give up at the first false.
class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}
    template <class T>
    bool get(T& value) {
        if (data_.size() < sizeof(T)) return false;
        std::memcpy(&value, data_.data(), sizeof(T));
        data_.remove_prefix(sizeof(T));
        return true;
    }
    bool get_text(std::string_view& text) {
        std::uint32_t length = 0;
        if (!get(length) || data_.size() < length) return false;
        text = data_.substr(0, length);
        data_.remove_prefix(length);
        return true;
    }
    bool take(std::string_view expected) {
        if (!data_.starts_with(expected)) return false;
        data_.remove_prefix(expected.size());
        return true;
    }
    bool at_end() const { return data_.empty(); }

  private:
    std::string_view data_;
};

// Reads `errno`, so it must come before any call that could change it.
std::system_error os_error(const std::string& what, const fs::path& path) {
    return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

void write_snapshot(const fs::path& file, const std::string& root, const NameTable& table,
                    std::int64_t written_at_ns) {
    std::string out;
    // An entry takes 29 bytes besides its two texts (4 + 1 + 8 + 8, and two lengths of 4), which
    // leaves 35 for the texts on average; longer ones only make the string grow.
    out.reserve(table.size() * 64 + 64);
    out.append(MAGIC);
    put_text(out, root);
    put<std::int64_t>(out, written_at_ns);
    put<std::int64_t>(out, table.entry(ROOT_ENTRY).mtime_ns);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(table.size()));
    // Pre-order, so each entry's parent is written before it and named by its position.
    std::vector<std::uint32_t> position(table.capacity(), 0);
    std::uint32_t written = 0;
    // The stack is popped from its back, so children go in reversed to come out in the table's
    // order.
    std::vector<EntryId> pending(table.children(ROOT_ENTRY).rbegin(),
                                 table.children(ROOT_ENTRY).rend());
    while (!pending.empty()) {
        const EntryId id = pending.back();
        pending.pop_back();
        const Entry& entry = table.entry(id);
        const EntryId parent = entry.parent;
        // The parent's position is already set, as children are pushed only once their folder is
        // written. With folder A holding a.mp4, then folder B, the parents written are 0, 1, 0 and
        // the positions 1, 2, 3.
        put<std::uint32_t>(out, parent == ROOT_ENTRY ? 0 : position[parent]);
        position[id] = ++written;
        put<std::uint8_t>(out, static_cast<std::uint8_t>(entry.kind));
        put<std::uint64_t>(out, entry.size);
        put<std::int64_t>(out, entry.mtime_ns);
        put_text(out, table.name(id));
        put_text(out, table.folded(id));
        const auto& children = table.children(id);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    out.append(END_MARK);

    // A failure here isn't lost: if the folder is really missing, the open below fails and reports
    // it.
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    // In the same folder as the target, so that the rename stays within one filesystem.
    const fs::path temporary = file.string() + ".tmp";
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) throw os_error("cannot create", temporary);
        std::string_view rest = out;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            // A write of nothing counts as a failure too, or the loop could spin for ever.
            if (n <= 0) {
                // Built before the unlink, which may overwrite `errno`.
                auto error = os_error("cannot write", temporary);
                ::unlink(temporary.c_str());
                throw error;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        auto error = os_error("cannot rename into", file);
        ::unlink(temporary.c_str());
        throw error;
    }
}

std::optional<Snapshot> read_snapshot(const fs::path& file, const std::string& root) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw os_error("cannot open", file);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error("cannot examine", file);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error("cannot read", file);
        // The file became shorter after the fstat; the resize below drops the part of the buffer
        // left unfilled.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);

    Reader reader(data);
    std::string_view stored_root;
    std::uint32_t count = 0;
    Snapshot snapshot;
    if (!reader.take(MAGIC) || !reader.get_text(stored_root) || stored_root != root ||
        !reader.get(snapshot.written_at_ns) || !reader.get(snapshot.root_mtime_ns) ||
        !reader.get(count)) {
        return std::nullopt;
    }
    snapshot.root = root;
    std::vector<EntryId> ids;
    ids.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t parent = 0;
        std::uint8_t kind = 0;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
        std::string_view name, folded;
        if (!reader.get(parent) || !reader.get(kind) || !reader.get(size) || !reader.get(mtime) ||
            !reader.get_text(name) || !reader.get_text(folded)) {
            return std::nullopt;
        }
        // Entry `i` has position `i + 1` and may name only those before it: for the third entry
        // (`i` = 2) 0, 1 and 2 are valid, while 3 would be itself. A slash in a name would read as
        // two path components. A kind numbered after `image` is refused until this limit is moved.
        if (parent > i || kind > static_cast<std::uint8_t>(Kind::image) || name.empty() ||
            name.find('/') != std::string_view::npos ||
            folded.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        const EntryId parent_id = parent == 0 ? ROOT_ENTRY : ids[parent - 1];
        if (snapshot.table.entry(parent_id).kind != Kind::directory) return std::nullopt;
        ids.push_back(
            snapshot.table.add(parent_id, name, folded, static_cast<Kind>(kind), size, mtime));
    }
    // A count that disagrees with the entries leaves the reader somewhere other than at a final
    // mark, which is caught here.
    if (!reader.take(END_MARK) || !reader.at_end()) return std::nullopt;
    snapshot.table.update(ROOT_ENTRY, 0, snapshot.root_mtime_ns);
    return snapshot;
}

}  // namespace tarvelin::search

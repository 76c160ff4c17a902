#pragma once

#include "access/gate.hpp"
#include "common/library_changes.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"
#include "uploads/upload_area.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::uploads {

struct UploadSettings {
    // An unfinished upload untouched this long is removed, and so is a finished one's record.
    std::chrono::seconds expiry{24 * 3600};
    // The largest upload accepted; none for no limit but the free space.
    std::optional<std::uint64_t> max_size;
    // Space that uploads leave free on the media file system, beside the bytes still to come
    // of the unfinished uploads.
    std::uint64_t free_margin = 64ull * 1024 * 1024;
    // Unfinished uploads one client address may hold at once (429 beyond), and all clients
    // together (503 beyond).
    std::size_t max_open_per_address = 20;
    std::size_t max_open_total = 200;
    // How often expired uploads are looked for and removed.
    std::chrono::seconds sweep_interval{60};
};

// Resumable uploads (tus 1.0: core, creation, creation-with-upload, termination, expiration)
// under /api/uploads/. An upload is created with the multipart route's checks (target folder,
// protection, file name), its bytes wait in the hidden UploadArea, and once complete it is
// stored with the multipart route's naming rule, messages and log lines. The upload's id, 128
// random bits, is the right to continue it: a protected folder's cookie is needed to create an
// upload there, not to send its bytes; completion is refused if the folder's password changed.
// Unfinished uploads are capped per client address and in total, and the bytes they still
// announce are kept free: a creation or a PATCH that would eat into them or the margin is
// refused. Expired uploads are swept on a timer.
// Handlers run on the event loop; only the loop touches the tables of writers and open uploads.
// Held by a shared_ptr (the sweeping timer holds a weak one).
class TusUploads : public std::enable_shared_from_this<TusUploads> {
  public:
    // `max_created_depth`: the deepest folder below the root an upload may create.
    // Blocking file work runs on `pool`.
    TusUploads(boost::asio::thread_pool& pool, const library::MediaRoot& root,
               const protection::PasswordStore& store, UploadSettings settings,
               std::size_t max_created_depth, LibraryChanges& changes);

    boost::asio::awaitable<http::Reply> options(http::Request& request);
    // POST; the gate decides the target folder named in the upload's metadata.
    boost::asio::awaitable<http::Reply> create(http::Request& request, access::Gate& gate);
    // HEAD: the offset. GET: the finished upload's reply, as the multipart route gives it.
    boost::asio::awaitable<http::Reply> status(http::Request& request);
    boost::asio::awaitable<http::Reply> append(http::Request& request);     // PATCH
    boost::asio::awaitable<http::Reply> terminate(http::Request& request);  // DELETE

    // At start-up: finishes uploads whose last bytes were in when the service stopped (one
    // already linked into place is found there, never stored twice), then removes expired
    // uploads and what a crash left behind. Blocking.
    void sweep_at_start() const;

  private:
    // An unfinished upload as the caps and the free-space check count it.
    struct OpenUpload {
        std::string client;
        std::uint64_t length = 0;
        std::uint64_t received = 0;
    };

    // Reads the open uploads from the area on first use (after the start-up sweep), and starts
    // the sweeping timer.
    boost::asio::awaitable<void> ensure_ready();
    std::map<std::string, OpenUpload> read_open_uploads() const;
    static boost::asio::awaitable<void> sweep_on_timer(std::weak_ptr<TusUploads> weak,
                                                       std::chrono::seconds interval);
    boost::asio::awaitable<void> sweep_expired();
    // Bytes announced and not yet received by the open uploads other than `except`.
    std::uint64_t promised_bytes(const std::string& except) const;
    // Free space for new bytes: the file system's, less the margin and the promised bytes.
    std::uint64_t room(std::uint64_t free, const std::string& except) const;

    boost::asio::awaitable<http::Reply> write_body(http::Request& request, const std::string& id,
                                                   const UploadRecord& record, std::uint64_t offset,
                                                   unsigned success_status);
    // `client`: the address the path refusals of the folder are logged for.
    http::Reply complete(const std::string& id, UploadRecord record, std::string_view client) const;
    // A finished upload whose part was linked into place before its record said so.
    bool recover_linked(const std::string& id, UploadRecord record) const;
    std::string expires_at(const std::string& id) const;

    boost::asio::thread_pool& pool_;
    const library::MediaRoot& root_;
    UploadArea area_;
    const protection::PasswordStore& store_;
    UploadSettings settings_;
    std::size_t max_created_depth_;
    LibraryChanges& changes_;
    // Uploads with a request writing to them, and the offset they had when it began (what a
    // HEAD reports meanwhile: the bytes known to be on disk).
    std::map<std::string, std::uint64_t> writers_;
    std::map<std::string, OpenUpload> open_;
    enum class Table { unread, reading, read } table_ = Table::unread;
};

}  // namespace tarvelin::uploads

#pragma once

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
#include <optional>
#include <string>

namespace tarvelin::uploads {

struct UploadSettings {
    // An unfinished upload untouched this long is removed, and so is a finished one's record.
    std::chrono::seconds expiry{24 * 3600};
    // The largest upload accepted; none for no limit but the free space.
    std::optional<std::uint64_t> max_size;
    // Space that uploads leave free on the media file system.
    std::uint64_t free_margin = 64ull * 1024 * 1024;
};

// Resumable uploads (tus 1.0: core, creation, creation-with-upload, termination, expiration)
// under /api/uploads/. An upload is created with the multipart route's checks (target folder,
// protection, file name), its bytes wait in the hidden UploadArea, and once complete it is
// stored with the multipart route's naming rule, messages and log lines. The upload's id, 128
// random bits, is the right to continue it: a protected folder's cookie is needed to create an
// upload there, not to send its bytes; completion is refused if the folder's password changed.
// Handlers run on the event loop; only the loop touches the table of active writers.
class TusUploads {
  public:
    // `max_created_depth`: the deepest folder below the root an upload may create.
    // Blocking file work runs on `pool`.
    TusUploads(boost::asio::thread_pool& pool, const library::MediaRoot& root,
               const protection::PasswordStore& store, UploadSettings settings,
               std::size_t max_created_depth, LibraryChanges& changes);

    boost::asio::awaitable<http::Reply> options(http::Request& request);
    boost::asio::awaitable<http::Reply> create(http::Request& request);  // POST
    // HEAD: the offset. GET: the finished upload's reply, as the multipart route gives it.
    boost::asio::awaitable<http::Reply> status(http::Request& request);
    boost::asio::awaitable<http::Reply> append(http::Request& request);     // PATCH
    boost::asio::awaitable<http::Reply> terminate(http::Request& request);  // DELETE

    // At start-up: finishes uploads whose last bytes were in when the service stopped (one
    // already linked into place is found there, never stored twice), then removes expired
    // uploads and what a crash left behind. Blocking.
    void sweep_at_start() const;

  private:
    boost::asio::awaitable<http::Reply> write_body(http::Request& request, const std::string& id,
                                                   const UploadRecord& record, std::uint64_t offset,
                                                   unsigned success_status);
    http::Reply complete(const std::string& id, UploadRecord record) const;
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
};

}  // namespace tarvelin::uploads

/*
 * Serves resumable uploads: a request creates an upload, later ones append bytes at a known
 * offset, and the full part is then stored in its library folder. Blocking disk work runs on the
 * thread pool, while the coroutines alone touch open_ (lengths and received bytes of unfinished
 * uploads) and writers_ (uploads with a body in progress). These maps have no lock, so the
 * coroutines must not run in parallel with each other. Records and parts in area_ outlast a
 * restart: sweep_at_start finishes what was interrupted, and ensure_ready rebuilds open_ from
 * them. A body is synced before its offset is reported.
 */
#include "uploads/tus_uploads.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/repeated_warnings.hpp"
#include "common/text.hpp"
#include "delivery/http_date.hpp"
#include "http/raw_body.hpp"
#include "library/formats.hpp"
#include "library/media_access.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"
#include "uploads/body_to_file.hpp"
#include "uploads/store_upload.hpp"
#include "uploads/tus_headers.hpp"
#include "uploads/upload_rules.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>

namespace tarvelin::uploads {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using http::Reply;
using http::Request;

// The helpers below and the JSON replies go through here, so that errors carry the protocol
// version as well as successes.
Reply tus(Reply reply) {
    reply.set("Tus-Resumable", std::string(TUS_VERSION));
    return reply;
}

Reply empty(unsigned status) {
    Reply reply;
    reply.status = status;
    return tus(std::move(reply));
}

Reply detail(unsigned status, std::string_view text) {
    return tus(Reply::error(status, text));
}

// The multipart route's refusal body, with a status a resumable client understands.
Reply refusal(unsigned status, std::string message) {
    json::object body;
    body["success"] = false;
    body["message"] = std::move(message);
    return tus(Reply::json(std::move(body), status));
}

// Every request but OPTIONS names the protocol version it speaks.
std::optional<Reply> version_refusal(const Request& request) {
    const auto version = request.header("Tus-Resumable");
    // A missing header is refused like a wrong version. The 412 names the supported version in
    // Tus-Version, so that the client can adapt.
    if (version && trim_ows(*version) == TUS_VERSION) return std::nullopt;
    Reply reply = detail(412, "Tus-Resumable 1.0.0 required");
    reply.set("Tus-Version", std::string(TUS_VERSION));
    return reply;
}

double now_fraction() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The upload's folder, resolved beneath the held root with its protection decided by identity.
// A folder the upload would have to create deeper than `max_depth` is refused.
// The folder as failures name it to the client: below the media root, never the server's path.
std::string shown_target(const library::MediaRoot& root, const library::HeldDirectory& held) {
    return library::path_relative_to(held.place.resolved, root.path());
}

// The target directory, made if need be beneath the held root, opened for linking into.
UniqueFd open_target(const library::MediaRoot& root, const library::HeldDirectory& held) {
    // failure() sends what() to the client, so the error is reworded with the folder's path
    // relative to the media root.
    try {
        return library::create_held_directory(held.place);
    } catch (const std::system_error& error) {
        throw std::runtime_error(os_error_text(error.code().value(), shown_target(root, held)));
    }
}

// The refusal of a failed creation or completion, after its log lines.
Reply failure(const std::exception& error, std::string_view client) {
    log_upload_failure(error, client);
    // The status stays 500 unless the exception's dynamic type is one of the two refusals, which
    // bring their own.
    unsigned status = 500;
    if (const auto* path = dynamic_cast<const library::PathRefusal*>(&error)) status = path->status;
    if (const auto* rule = dynamic_cast<const UploadRefusal*>(&error)) status = rule->status;
    return refusal(status, std::string("上传失败: ") + error.what());
}

// The reply of a write that found no room: the disk-full reply, with the offset on disk.
Reply disk_full(std::uint64_t offset) {
    const std::string text = "保存文件失败: " + os_error_text(ENOSPC, "");
    Reply reply = detail(507, text);
    reply.set("Upload-Offset", std::to_string(offset));
    return reply;
}

// Plain unsigned subtraction would wrap: 5 minus 8 gives 0 here instead of a huge number, so a
// disk already below its margin counts as having no room.
std::uint64_t saturating_minus(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// The reply of a stored upload, as the multipart route words it.
json::object stored_reply(const UploadRecord& record, const std::string& stored_name,
                          std::uint64_t size) {
    // The kind follows from the requested name's extension, while filename is the name actually
    // used, such as "Clip_1.mp4" when "Clip.mp4" was taken.
    json::object body;
    body["success"] = true;
    body["message"] = std::string(kind_word(library::extension_of(record.name))) + "文件 " +
                      stored_name + " 上传成功";
    body["filename"] = stored_name;
    body["path"] = record.target_dir;
    body["size"] = size;
    return body;
}

// Compares the whole header value, so a type followed by parameters doesn't match.
bool content_type_is_offset_stream(const Request& request) {
    const auto type = request.header("Content-Type");
    return type && iequals_ascii(trim_ows(*type), OFFSET_CONTENT_TYPE);
}

// Takes the upload out of writers_ on every way out of write_body, exceptions included; an entry
// left behind would answer 423 to every later append. It holds a reference to the map, which must
// outlive the coroutine.
struct WriterGuard {
    std::map<std::string, std::uint64_t>& writers;
    std::string id;
    ~WriterGuard() { writers.erase(id); }
};

}  // namespace

TusUploads::TusUploads(asio::thread_pool& pool, const library::MediaRoot& root,
                       const protection::PasswordStore& store, UploadSettings settings,
                       std::size_t max_created_depth, LibraryChanges& changes)
    : pool_(pool),
      root_(root),
      area_(root.path()),
      store_(store),
      settings_(std::move(settings)),
      max_created_depth_(max_created_depth),
      changes_(changes) {}

// Blocking, and it touches parts without looking at writers_, so it must not run beside requests.
void TusUploads::sweep_at_start() const {
    // The service stopped after an upload's last bytes were synced but before its record said
    // it was stored: finish it now. Its part may already be linked into place (more than one
    // link): then the stored file is looked up, not stored a second time.
    for (const std::string& id : area_.ids()) {
        auto record = area_.load(id);
        const auto size = area_.part_size(id);
        // A stored upload whose part was removed has a record but no size. It is skipped here,
        // which leaves its reply in the record.
        if (!record || !size) continue;
        if (record->result) {  // stored: the part is only a second name of the file
            area_.remove_part(id);
            continue;
        }
        // A shorter part still lacks bytes and isn't stored. A zero-length upload passes this test
        // with an empty part and is completed like the others.
        if (*size != record->length) continue;
        // Caught per upload, so that one failure doesn't keep the rest from being finished.
        try {
            struct stat st {};
            const UniqueFd part = area_.open_part(id, O_RDONLY);
            if (::fstat(part.get(), &st) == 0 && st.st_nlink > 1) {
                recover_linked(id, *record);
            } else {
                complete(id, *record, {});
            }
        } catch (const std::exception& error) {
            logger().error("上传失败: {}", error.what());
        }
    }
    // The sweep comes after the loop, so that a fully received upload is first given its chance to
    // be stored.
    const std::size_t removed =
        area_.sweep(settings_.expiry, delivery::now_seconds(), true, std::set<std::string>{})
            .size();
    if (removed > 0) logger().info("清理过期或未完成的上传: {} 个", removed);
}

// Runs on the pool, so it fills a map of its own instead of open_, and ensure_ready merges the
// result back in the coroutine. Stored uploads are left out: they no longer count against the caps
// or promise bytes.
std::map<std::string, TusUploads::OpenUpload> TusUploads::read_open_uploads() const {
    std::map<std::string, OpenUpload> found;
    for (const std::string& id : area_.ids()) {
        const auto record = area_.load(id);
        const auto size = area_.part_size(id);
        if (!record || record->result || !size) continue;
        found.emplace(id, OpenUpload{record->client, record->length, *size});
    }
    return found;
}

// The first caller reads the table and later ones wait for it. No suspension lies between the
// tests of table_ and its change to reading, so only one caller can become the reader.
asio::awaitable<void> TusUploads::ensure_ready() {
    if (table_ == Table::read) co_return;
    if (table_ == Table::reading) {
        // Another request reads the table: wait for it (only the first requests ever do).
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (table_ != Table::read) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return;
    }
    table_ = Table::reading;
    try {
        auto found = co_await run_blocking(pool_, [this] { return read_open_uploads(); });
        for (auto& [id, upload] : found) open_.try_emplace(id, std::move(upload));
    } catch (const std::exception& error) {
        logger().error("读取未完成的上传失败: {}", log_cut(error.what()));
    }
    // Set even when reading failed, or the waiting requests would loop forever. The counts then
    // start without the uploads left from before.
    table_ = Table::read;
    // Reached once, by the request that read the table, so there is a single sweeper.
    // weak_from_this needs the object to be owned by a shared_ptr; otherwise the sweeper finds
    // nothing to lock at its first tick and ends.
    asio::co_spawn(co_await asio::this_coro::executor,
                   sweep_on_timer(weak_from_this(), settings_.sweep_interval), asio::detached);
}

asio::awaitable<void> TusUploads::sweep_on_timer(std::weak_ptr<TusUploads> weak,
                                                 std::chrono::seconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        // Only a weak pointer is held while the timer waits, so the sweeper doesn't keep the
        // object alive. The lock then keeps it alive through one sweep.
        const auto self = weak.lock();
        if (!self) co_return;
        co_await self->sweep_expired();
    }
}

asio::awaitable<void> TusUploads::sweep_expired() {
    // The ids are copied here because the pool thread must not read writers_ while coroutines
    // change it.
    std::set<std::string> busy;
    for (const auto& [writer, offset] : writers_) busy.insert(writer);
    try {
        const std::vector<std::string> removed = co_await run_blocking(pool_, [&] {
            return area_.sweep(settings_.expiry, delivery::now_seconds(), false, busy);
        });
        // Dropping the entries gives back their places under the caps and their promised bytes.
        for (const auto& id : removed) open_.erase(id);
    } catch (const std::exception& error) {
        logger().error("清理过期的上传失败: {}", log_cut(error.what()));
    }
}

// Bytes already received lower the free space by themselves, so only the rest is promised: an
// upload of 100 bytes with 40 received adds 60. The received count is updated when a request's
// body ends, so during a transfer the sum errs on the high side.
std::uint64_t TusUploads::promised_bytes(const std::string& except) const {
    std::uint64_t promised = 0;
    for (const auto& [id, upload] : open_) {
        if (id != except) promised += saturating_minus(upload.length, upload.received);
    }
    return promised;
}

// With 1000 bytes free, a margin of 200 and 300 promised, 500 are left. The excepted upload is the
// one being checked, whose own announced bytes would otherwise count against it.
std::uint64_t TusUploads::room(std::uint64_t free, const std::string& except) const {
    return saturating_minus(saturating_minus(free, settings_.free_margin), promised_bytes(except));
}

// Counted from the last activity, not from creation, so that the date moves on with the upload. An
// upload without recorded activity gets a full period from now.
std::string TusUploads::expires_at(const std::string& id) const {
    const auto activity = area_.last_activity(id).value_or(delivery::now_seconds());
    return delivery::format_http_date(activity + settings_.expiry.count());
}

asio::awaitable<Reply> TusUploads::options(Request&) {
    co_await ensure_ready();
    Reply reply = empty(204);
    reply.set("Tus-Version", std::string(TUS_VERSION));
    reply.set("Tus-Extension", std::string(TUS_EXTENSIONS));
    const std::uint64_t free = co_await run_blocking(pool_, [this] { return area_.free_bytes(); });
    // An estimate for this moment: nothing is reserved, and create works out the room again.
    std::uint64_t limit = room(free, {});
    if (settings_.max_size) limit = std::min(limit, *settings_.max_size);
    reply.set("Tus-Max-Size", std::to_string(limit));
    co_return reply;
}

// Checks come roughly in order of cost: the headers, then the counts, then the folder and the
// disk. Once a place is taken in open_, a refusal simply returns and the Reservation gives the
// place back.
asio::awaitable<Reply> TusUploads::create(Request& request, access::Gate& gate) {
    if (auto refused = version_refusal(request)) co_return std::move(*refused);
    if (!request.rest.empty()) co_return detail(404, "Not Found");
    if (request.header("Upload-Defer-Length")) {
        co_return detail(400, "Upload-Defer-Length is not supported: send Upload-Length");
    }
    const auto length_text = request.header("Upload-Length");
    const auto length = length_text ? parse_upload_number(*length_text) : std::nullopt;
    if (!length) co_return detail(400, "Upload-Length must be a non-negative integer");
    const auto metadata = parse_upload_metadata(request.header("Upload-Metadata").value_or(""));
    if (!metadata) co_return detail(400, "Upload-Metadata is malformed");
    auto field = [&](const char* key) {
        const auto found = metadata->find(key);
        return found == metadata->end() ? std::string() : found->second;
    };
    const std::string target_dir = field("target_dir");
    const std::string client_name = field("filename");
    // A body of another type is not taken as upload data, and the request is then handled as a
    // plain creation.
    const bool with_body = content_type_is_offset_stream(request) && request.raw_body != nullptr &&
                           request.raw_body->remaining() > 0;

    // The caps, before any work: a client that floods creations costs a count each.
    co_await ensure_ready();
    const std::string& client = request.client_address;
    // No suspension lies between this count and the emplace below, so two creations can't both
    // take the last place.
    const auto from_client =
        static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const auto& entry) {
            return entry.second.client == client;
        }));
    if (from_client >= settings_.max_open_per_address) {
        warn_from(client, "上传失败：此地址未完成的上传过多 ({} 个)", from_client);
        co_return detail(429, "此地址未完成的上传过多（最多 " +
                                  std::to_string(settings_.max_open_per_address) +
                                  " 个），请先完成或取消其中的上传");
    }
    if (open_.size() >= settings_.max_open_total) {
        warn_from(client, "上传失败：未完成的上传过多 ({} 个)", open_.size());
        co_return detail(503, "服务器上未完成的上传过多（最多 " +
                                  std::to_string(settings_.max_open_total) + " 个），请稍后再试");
    }
    // The upload holds its place in the counts from here; it is given back unless it is made.
    const std::string id = new_upload_id();
    // The whole length is promised from here on, so that creations running side by side see each
    // other's bytes before either has a record on disk.
    open_.emplace(id, OpenUpload{client, *length, 0});
    // The destructor runs on each co_return below and when an exception leaves create, and gives
    // the place back until kept is set.
    struct Reservation {
        std::map<std::string, OpenUpload>& open;
        const std::string& id;
        bool kept = false;
        ~Reservation() {
            if (!kept) open.erase(id);
        }
    } reservation{open_, id};

    logger().info("开始处理上传请求 - 目标目录: {}, 文件名: {}", log_cut(target_dir),
                  log_cut(client_name));
    UploadRecord record;
    try {
        // Resolving the folder can block, so it runs on the pool. The depth is checked here,
        // before anything is made, and again in complete.
        const library::HeldDirectory held = co_await run_blocking(pool_, [&] {
            library::HeldDirectory place = gate.directory_named(target_dir, access::Report::answer);
            check_created_depth(root_, place, max_created_depth_);
            return place;
        });
        const fs::path& target = held.place.resolved;
        record.relative = held.relative == "." ? std::string() : held.relative;
        if (!held.allowed) {
            warn_from(request.client_address, "加密目录上传权限拒绝: {}", log_cut(target_dir));
            co_return refusal(403, "无权访问该目录，请先验证密码");
        }
        const NameCheck checked = check_upload_name(client_name);
        if (checked.refusal) co_return refusal(400, *checked.refusal);
        check_name_bytes(checked.name);
        if (settings_.max_size && *length > *settings_.max_size) {
            logger().warn("上传失败：文件过大 {} bytes", *length);
            co_return detail(413, "文件过大：" + std::to_string(*length) + " 字节，上限 " +
                                      std::to_string(*settings_.max_size) + " 字节");
        }
        // The bytes other unfinished uploads still announce are spoken for.
        const std::uint64_t free =
            co_await run_blocking(pool_, [this] { return area_.free_bytes(); });
        // This upload's id is left out, as its full length already stands in open_. With room for
        // 600 bytes, a length of 700 is refused and one of 600 passes.
        const std::uint64_t available = room(free, id);
        if (*length > available) {
            logger().warn("上传失败：磁盘空间不足 - 需要: {}, 可用: {}", *length, available);
            co_return detail(413, "磁盘空间不足：需要 " + std::to_string(*length) + " 字节，可用 " +
                                      std::to_string(available) + " 字节");
        }

        record.target_dir = target_dir;
        // filename keeps what the client sent, while name is the checked one that the file is
        // stored under.
        record.filename = client_name;
        record.name = checked.name;
        record.length = *length;
        record.created = now_fraction();
        record.client = client;
        // The folder's key and password hash are kept so that complete can tell whether the
        // protection changed while the bytes came in.
        if (held.is_protected()) {
            record.protected_dir = *held.key;
            record.password_hash = held.passwords->password_hash(*held.key);
        }
        // The folder is made before the record, so that a folder that can't be made leaves no
        // upload behind. Its descriptor is dropped at once; complete opens the folder again.
        co_await run_blocking(pool_, [&] {
            open_target(root_, held);
            area_.create(id, record);
            return true;
        });
        // From here the entry in open_ stands for an upload on disk and must survive this scope.
        reservation.kept = true;
        logger().info("上传目录已确认: {}", log_cut(target));
    } catch (const std::exception& error) {
        co_return failure(error, client);
    }

    Reply created = empty(201);
    // write_body also completes an upload whose bytes all came with the creation, so a small file
    // needs just one request.
    if (with_body) {
        created = co_await write_body(request, id, record, 0, 201);
    } else if (record.length == 0) {
        // With a length of zero no bytes will follow, so the file is stored now instead of waiting
        // for an append. The 204 from complete becomes the 201 that a creation answers.
        created = co_await run_blocking(pool_, [&] { return complete(id, record, client); });
        open_.erase(id);
        if (created.status == 204) created = empty(201);
    }
    if (created.status == 201) {
        created.set("Location", "/api/uploads/" + id);
        created.set("Upload-Expires", expires_at(id));
    }
    co_return created;
}

// HEAD tells a resuming client its offset. Otherwise the reply kept at storing time is returned,
// which a client needs if its connection broke before that reply arrived; until the file is stored
// the answer is 409.
asio::awaitable<Reply> TusUploads::status(Request& request) {
    const bool head = request.method == "HEAD";
    if (head) {
        if (auto refused = version_refusal(request)) co_return std::move(*refused);
    }
    const std::string id = request.rest;
    if (!is_upload_id(id)) co_return detail(404, "Not Found");
    // A client asks for the offset right after its connection broke, often before this side
    // has noticed: wait a moment for that request to end, so the answer isn't already stale.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // At most 40 waits of 50 ms, so two seconds; after that the answer is given with the writer
    // still at work.
    for (int i = 0; i < 40 && writers_.contains(id); ++i) {
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
    }
    const auto writing = writers_.find(id);
    // writers_ holds the offset at which the running request began, not its progress, so the
    // client is told an offset that was reached before that request.
    const std::optional<std::uint64_t> busy_offset =
        writing == writers_.end() ? std::nullopt : std::optional(writing->second);
    struct Found {
        std::optional<UploadRecord> record;
        std::optional<std::uint64_t> size;
        std::string expires;
    };
    co_await ensure_ready();
    const Found found = co_await run_blocking(pool_, [&] {
        Found f;
        const auto activity = area_.last_activity(id);
        // Expiry is checked on access too, as the timer's sweep may not have come by yet. With an
        // expiry of 3600 seconds, 3600 idle seconds still pass and 3601 remove the upload. One
        // being written is left alone.
        if (!busy_offset && activity &&
            delivery::now_seconds() - *activity > settings_.expiry.count()) {
            area_.remove(id);
            return f;
        }
        f.record = area_.load(id);
        f.size = area_.part_size(id);
        f.expires = expires_at(id);
        return f;
    });
    if (!found.record) {
        if (!busy_offset) open_.erase(id);
        co_return detail(404, "Not Found");
    }
    const UploadRecord& record = *found.record;
    if (!head) {
        if (!record.result) co_return detail(409, "上传尚未完成");
        co_return tus(Reply::json(*record.result));
    }
    // A stored upload's part may be gone, so the record's length stands for its offset.
    std::uint64_t offset = record.result ? record.length : found.size.value_or(0);
    if (busy_offset) offset = *busy_offset;
    if (!record.result && !found.size) co_return detail(404, "Not Found");
    Reply reply = empty(200);
    reply.set("Upload-Offset", std::to_string(offset));
    reply.set("Upload-Length", std::to_string(record.length));
    reply.set("Upload-Expires", found.expires);
    // The offset changes as bytes are appended, and a cached one would send the client to the
    // wrong place.
    reply.set("Cache-Control", "no-store");
    co_return reply;
}

// Looks the upload up on the pool, compares it with the headers and leaves the writing to
// write_body. The refusals come before any of the body is written, and the 409 for a wrong offset
// and the 507 name the offset to go on from.
asio::awaitable<Reply> TusUploads::append(Request& request) {
    if (auto refused = version_refusal(request)) co_return std::move(*refused);
    const std::string id = request.rest;
    if (!is_upload_id(id)) co_return detail(404, "Not Found");
    if (!content_type_is_offset_stream(request)) {
        co_return detail(415, "Content-Type must be application/offset+octet-stream");
    }
    const auto offset_text = request.header("Upload-Offset");
    const auto offset = offset_text ? parse_upload_number(*offset_text) : std::nullopt;
    if (!offset) co_return detail(400, "Upload-Offset must be a non-negative integer");
    // The size must be known beforehand, since it is compared with the bytes still missing and
    // with the room on disk.
    if (request.raw_body == nullptr || request.raw_body->chunked()) {
        co_return detail(411, "Content-Length required");
    }
    // A cheap early answer. The test is repeated after the lookup, because another request can
    // start writing while this one is suspended.
    if (writers_.contains(id)) co_return detail(423, "上传正在进行中");
    co_await ensure_ready();

    struct Found {
        std::optional<UploadRecord> record;
        std::optional<std::uint64_t> size;
        std::uint64_t free = 0;
    };
    const Found found = co_await run_blocking(pool_, [&] {
        Found f;
        const auto activity = area_.last_activity(id);
        if (activity && delivery::now_seconds() - *activity > settings_.expiry.count()) {
            area_.remove(id);
            return f;
        }
        f.record = area_.load(id);
        f.size = area_.part_size(id);
        try {
            f.free = area_.free_bytes();
        } catch (const std::exception&) {
            f.free = std::numeric_limits<std::uint64_t>::max();  // the write tells what it finds
        }
        return f;
    });
    // Another request may have taken the upload while we looked.
    if (writers_.contains(id)) co_return detail(423, "上传正在进行中");
    if (!found.record) {
        open_.erase(id);
        co_return detail(404, "Not Found");
    }
    const UploadRecord& record = *found.record;
    const std::uint64_t current = record.result ? record.length : found.size.value_or(0);
    if (!record.result && !found.size) co_return detail(404, "Not Found");
    // A client that claims 500 when the part holds 400 is told 400. Writing at its offset would
    // leave a gap, and writing at a lower one would overwrite bytes already reported.
    if (*offset != current) {
        Reply reply =
            detail(409, "Upload-Offset mismatch: the upload is at " + std::to_string(current));
        reply.set("Upload-Offset", std::to_string(current));
        co_return reply;
    }
    // For a length of 1000 at offset 400, a body of up to 600 bytes is taken.
    if (request.raw_body->remaining() > record.length - current) {
        co_return detail(413, "The body runs past Upload-Length");
    }
    // The offset equals the length here, so the test above lets only an empty body get this far.
    // Such a repeated request gets a plain success and nothing is written.
    if (record.result) {  // finished already: nothing more to take
        Reply reply = empty(204);
        reply.set("Upload-Offset", std::to_string(current));
        co_return reply;
    }
    // The bytes would eat into the margin or into what other uploads announced: refused as a
    // full disk would refuse them, before any is written.
    const std::uint64_t body = request.raw_body->remaining();
    // Leaves this upload's own promise out, and compares just this body with the room, not all the
    // bytes still missing.
    if (const std::uint64_t available = room(found.free, id); body > available) {
        logger().warn("上传失败：磁盘空间不足 - 需要: {}, 可用: {}", body, available);
        co_return disk_full(current);
    }
    co_return co_await write_body(request, id, record, current, 204);
}

// Writes one body at the offset, syncs it and stores the file once all bytes are there. create
// passes 201 and append 204 for success. The caller must have made sure that no other request
// writes this id. An empty body at the final offset skips the transfer and goes on to completion,
// which lets a client retry a store that failed.
asio::awaitable<Reply> TusUploads::write_body(Request& request, const std::string& id,
                                              const UploadRecord& record, std::uint64_t offset,
                                              unsigned success_status) {
    // Entered before the first suspension, so that other requests see the upload as taken; append
    // relies on this after its second test of writers_.
    writers_.emplace(id, offset);
    WriterGuard guard{writers_, id};

    UniqueFd fd;
    try {
        fd = co_await run_blocking(pool_, [&] { return area_.open_part(id, O_WRONLY); });
    } catch (const std::exception&) {
        // The part may have been removed since the caller looked it up.
        co_return detail(404, "Not Found");
    }
    Transfer transfer;
    if (request.raw_body->remaining() > 0) {
        transfer = co_await body_to_file(*request.raw_body, fd.get(), offset, pool_);
    }

    // The offset a client is told is what is on the disk: synced before any reply that reports
    // it, and after a failed write, cut back to the last synced offset if the sync fails too.
    struct Synced {
        std::uint64_t offset = 0;
        int error = 0;
    };
    const Synced synced = co_await run_blocking(pool_, [&] {
        Synced s;
        if (::fdatasync(fd.get()) != 0) {
            s.error = errno;
            if (::ftruncate(fd.get(), static_cast<off_t>(offset)) == 0) ::fsync(fd.get());
        }
        struct stat st {};
        // The real size is reported, since a broken transfer may have stored part of the body:
        // starting at 400 with 250 bytes written, the client goes on from 650. If the size can't
        // be read, the starting offset is used.
        s.offset = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : offset;
        return s;
    });
    // Updated after partial and failed transfers as well, so that promised_bytes counts only what
    // is still to come.
    if (const auto open = open_.find(id); open != open_.end()) {
        open->second.received = synced.offset;
    }
    // A failed write is reported ahead of a failed sync, as it came first. The sync can succeed
    // after it, so looking at the sync alone would hide the failure.
    const int error =
        transfer.outcome == Transfer::Outcome::write_failed ? transfer.error : synced.error;
    if (error != 0) {
        const std::string text = "保存文件失败: " + os_error_text(error, "");
        logger().error("上传失败: {}", log_cut(text));
        // Exhausted space or quota gives 507 and other errors 500; both carry the offset to resume
        // from.
        const bool full = error == ENOSPC || error == EDQUOT;
        Reply reply = detail(full ? 507 : 500, text);
        reply.set("Upload-Offset", std::to_string(synced.offset));
        co_return reply;
    }
    if (transfer.outcome == Transfer::Outcome::client_gone) {
        // Nobody reads this; the connection closes.
        co_return detail(400, "The request body ended early");
    }
    if (synced.offset == record.length) {
        // Writing is over, so the descriptor is closed before the part becomes the library file,
        // which may be a link to the same inode.
        fd.reset();
        Reply done = co_await run_blocking(
            pool_, [&] { return complete(id, record, request.client_address); });
        // Stored, or refused and removed; a failure to store keeps the bytes, none to come.
        open_.erase(id);
        // A refusal or failure goes to the client as it is; a 204 is replaced by the success
        // status the caller asked for.
        if (done.status != 204) co_return done;
    }
    Reply reply = empty(success_status);
    reply.set("Upload-Offset", std::to_string(synced.offset));
    // For a creation, create adds the expiry itself, next to the Location.
    if (success_status == 204) reply.set("Upload-Expires", expires_at(id));
    co_return reply;
}

// Stores a finished upload where the multipart route would: same checks at the last moment,
// same naming rule, same log lines; the record keeps the reply for the client to fetch.
// 204 when stored. Blocking.
Reply TusUploads::complete(const std::string& id, UploadRecord record,
                           std::string_view client) const {
    try {
        // The folder is resolved again: it may have been renamed, removed or protected since.
        const library::HeldDirectory held =
            access::recorded_directory(root_, store_, record.target_dir);
        check_created_depth(root_, held, max_created_depth_);
        const auto& top = held.key;
        // Storing needs the same protected folder and the same hash as at creation. A password
        // changed meanwhile, or a folder that was open at creation and is protected now, ends in
        // 403 and the upload is removed. A folder that is no longer protected skips the test.
        if (top) {
            const auto hash = held.passwords->password_hash(*top);
            const bool unchanged = record.protected_dir == *top && record.password_hash && hash &&
                                   !hash->empty() && *hash == *record.password_hash;
            if (!unchanged) {
                logger().warn("加密目录上传权限拒绝: {}", log_cut(record.target_dir));
                area_.remove(id);
                return refusal(403, "无权访问该目录，请先验证密码");
            }
        }
        const fs::path& target = held.place.resolved;
        // Makes the folder again if it was removed after the creation.
        const UniqueFd dirfd = open_target(root_, held);
        const UniqueFd part = area_.open_part(id, O_RDONLY);
        // The true asks for linking first, so that the part itself becomes the file; store_upload
        // copies when linking isn't possible. For a linked file the record's length is taken as
        // the written count, which the size on disk is compared with below.
        const Spool spool{part.get(), true, record.length};
        StoredUpload stored;
        try {
            stored = store_upload(shown_target(root_, held), dirfd.get(), record.name, spool);
            changes_.added(target / stored.name);
        } catch (const StoreError& error) {
            // The outer handler puts its own prefix in front, so the client reads "上传失败: 保存文件失败: "
            // and then the cause. Neither handler removes the part, so the bytes stay for another
            // try.
            log_removed(error, target);
            throw std::runtime_error(std::string("保存文件失败: ") + error.what());
        }
        if (stored.written != stored.size_on_disk) {
            logger().warn("文件大小不一致 - 预期: {}, 实际: {}", stored.written,
                          stored.size_on_disk);
        }
        const std::string extension = library::extension_of(record.name);
        const std::string_view kind = kind_word(extension);
        logger().info("文件上传成功: {} ({}, {} bytes)", log_cut(target / stored.name), kind,
                      stored.size_on_disk);
        record.result = stored_reply(record, stored.name, stored.size_on_disk);
        // The result is saved before the part goes. Stopped in between, the service finds the
        // result at its next start and just removes the part; the other order could leave a record
        // with neither bytes nor result.
        area_.save(id, record);
        area_.remove_part(id);
        return empty(204);
    } catch (const std::exception& error) {
        return failure(error, client);
    }
}

// The part has another name: the service stopped between linking it into the target folder and
// saving the record. The name is found by the file's identity in that folder. Blocking.
bool TusUploads::recover_linked(const std::string& id, UploadRecord record) const {
    const UniqueFd part = area_.open_part(id, O_RDONLY);
    struct stat mine {};
    if (::fstat(part.get(), &mine) != 0) return false;
    const library::HeldDirectory held =
        access::recorded_directory(root_, store_, record.target_dir);
    const fs::path& target = held.place.resolved;
    UniqueFd dirfd;
    if (held.place.is_directory()) {
        // Opening "." gives a descriptor with a read position of its own, so the listing starts at
        // the first entry whatever was read through the held one.
        dirfd.reset(::openat(held.place.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // fdopendir takes over the descriptor it is given, so it gets a copy and dirfd stays usable
    // for fstatat. Without a folder the copy is -1 and the search ends with no match.
    const int copy = dirfd ? ::dup(dirfd.get()) : -1;
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    // A failed fdopendir hasn't taken the copy over, so it must be closed here.
    if (listing == nullptr && copy >= 0) ::close(copy);
    std::optional<std::string> found;
    if (listing != nullptr) {
        while (const dirent* entry = ::readdir(listing)) {
            // The inode number from the listing spares a system call for entries that don't match.
            // It is unique only within one device, so fstatat then confirms both numbers.
            if (entry->d_ino != mine.st_ino) continue;
            struct stat st {};
            if (::fstatat(dirfd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_dev == mine.st_dev && st.st_ino == mine.st_ino) {
                found = entry->d_name;
                break;
            }
        }
        ::closedir(listing);
    }
    if (!found) {
        // Moved or renamed since: it exists somewhere, so it is neither stored again nor lost.
        logger().warn("上传已保存但未在目标目录找到: {}", record.target_dir);
        return false;
    }
    const auto size = static_cast<std::uint64_t>(mine.st_size);
    logger().info("文件上传成功: {} ({}, {} bytes)", (target / *found).string(),
                  kind_word(library::extension_of(record.name)), size);
    changes_.added(target / *found);
    // The same order as in complete: the result is saved first and the part's name goes last. The
    // name in the folder keeps the file's data in place.
    record.result = stored_reply(record, *found, size);
    area_.save(id, record);
    area_.remove_part(id);
    return true;
}

asio::awaitable<Reply> TusUploads::terminate(Request& request) {
    if (auto refused = version_refusal(request)) co_return std::move(*refused);
    const std::string id = request.rest;
    if (!is_upload_id(id)) co_return detail(404, "Not Found");
    // Removing a part under a running writer would let it go on filling a file that no longer has
    // a name.
    if (writers_.contains(id)) co_return detail(423, "上传正在进行中");
    co_await ensure_ready();
    const bool existed = co_await run_blocking(pool_, [&] {
        // Looked up before the removal, as it can't be told afterwards; a second request for the
        // same id then gets 404.
        const bool there = area_.last_activity(id).has_value();
        area_.remove(id);
        return there;
    });
    open_.erase(id);
    co_return existed ? empty(204) : detail(404, "Not Found");
}

}  // namespace tarvelin::uploads

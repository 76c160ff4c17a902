/*
 * Serves a search request: checks its parameters, charges it against the rate limit, runs the
 * search on the blocking pool and writes the answer as JSON. The rate limit keeps a token bucket
 * for each client address and one shared by all of them, guarded by one mutex. What the request
 * may see is handed to the index as callbacks built from the access keys, so closed folders are
 * settled before matching.
 */
#include "search/route.hpp"

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"
#include "http/json_text.hpp"
#include "protection/rules.hpp"
#include "search/fold.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace tarvelin::search {

// At least one address is allowed, so that make_room() never looks for the oldest bucket in an
// empty map. The shared bucket starts full.
RateLimit::RateLimit(double per_second, double burst, std::size_t max_addresses)
    : per_second_(per_second),
      burst_(burst),
      max_addresses_(std::max<std::size_t>(max_addresses, 1)),
      total_{burst * CEILING_FACTOR, Clock::now()} {}

// Tokens are added on use, without a timer. At 2 per second with a burst of 5, a bucket holding 1
// token has 4 after 1.5 seconds, and 5 after ten. Moving `last` on each call keeps the same time
// from being credited twice.
void RateLimit::refill(Bucket& bucket, Clock::time_point now, double rate, double burst) {
    const std::chrono::duration<double> elapsed = now - bucket.last;
    bucket.last = now;
    bucket.tokens = std::min(burst, bucket.tokens + elapsed.count() * rate);
}

// Called with the mutex held. Buckets that would be full by now go first: with a burst of 5 at 1
// per second, one left at 3 tokens goes after 2 idle seconds. If that frees nothing, the one used
// longest ago goes.
void RateLimit::make_room(Clock::time_point now) {
    // A full allowance is what a new address gets anyway.
    std::erase_if(clients_, [&](const auto& item) {
        const std::chrono::duration<double> idle = now - item.second.last;
        return item.second.tokens + idle.count() * per_second_ >= burst_;
    });
    if (clients_.size() < max_addresses_) return;
    auto oldest = std::min_element(
        clients_.begin(), clients_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    clients_.erase(oldest);
}

bool RateLimit::take(std::string_view client) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto found = clients_.find(std::string(client));
    if (found == clients_.end()) {
        // Room is made before the insertion, since the new bucket is full and make_room() would
        // drop it at once.
        if (clients_.size() >= max_addresses_) make_room(now);
        found = clients_.emplace(std::string(client), Bucket{burst_, now}).first;
    }
    Bucket& own = found->second;
    refill(own, now, per_second_, burst_);
    refill(total_, now, per_second_ * CEILING_FACTOR, burst_ * CEILING_FACTOR);
    // Both buckets are tested before either is charged, so a refused request costs no token. It
    // has still moved `last`, so its address counts as recently used.
    if (own.tokens < 1.0 || total_.tokens < 1.0) return false;
    own.tokens -= 1.0;
    total_.tokens -= 1.0;
    return true;
}

// Counts the buckets held now; those refilled since stay until make_room() needs the space.
std::size_t RateLimit::addresses() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

namespace {

struct Query {
    std::vector<std::string> words;
    std::optional<Kind> kind;
};

// A missing `q` is treated as an empty one and ends in the 400 for empty words. The UTF-8 check
// comes before the text is counted and split into words.
Query parse(const http::Request& request) {
    const std::string_view text = trim_unicode(request.query_param("q").value_or(""));
    if (!is_valid_utf8(text)) throw http::HttpError(400, "搜索词不是有效的 UTF-8 文本");
    // Counted in characters after trimming, not in bytes: three Chinese characters count as 3,
    // though they take 9 bytes.
    if (utf8_length(text) > MAX_QUERY_CHARACTERS) {
        throw http::HttpError(
            400, "搜索词过长（最多 " + std::to_string(MAX_QUERY_CHARACTERS) + " 个字符）");
    }
    Query query;
    query.words = query_words(text);
    if (query.words.empty()) throw http::HttpError(400, "搜索词不能为空");
    const std::string_view kind = request.query_param("kind").value_or("");
    // A missing or empty `kind` means every kind; an unknown one is an error rather than being
    // ignored.
    if (!kind.empty()) {
        query.kind = kind_from_name(kind);
        if (!query.kind) {
            throw http::HttpError(
                400, "不支持的类型: " + std::string(kind) + "（可选 video、audio、image、dir）");
        }
    }
    return query;
}

// What this request may see, decided by the access phase on one reading of the password file:
// the index finds the folders the keys name and asks `decide` about them before it matches
// anything.
Visibility visibility_for(access::Keys locks, const http::Request& request) {
    Visibility visibility;
    visibility.any_protected = locks.any();
    // The callbacks stay empty here, which is fine because the query calls them only when
    // `any_protected` is set.
    if (!visibility.any_protected) return visibility;
    for (const auto& place : locks.places().places()) {
        if (place.directory) visibility.protected_folders.push_back(*place.directory);
        visibility.protected_paths.push_back(place.key);
    }
    if (locks.places().any_by_name()) {
        // These two callbacks hold their own copies of the places, taken before `locks` is moved
        // into `decide` below.
        visibility.may_be_named = [places = locks.places()](std::string_view name) {
            return places.may_name(name);
        };
        visibility.named_by_key = [places = locks.places()](const std::string& path) {
            return places.covers_by_name(path);
        };
    }
    // Holds `request` by reference, so the Visibility must not outlive the request.
    visibility.decide = [locks = std::move(locks), &request](
                            const std::string& path,
                            const std::optional<DirIdentity>& identity) -> std::optional<bool> {
        // Holds the folder's own identity at most; without one, the path alone is left to go by.
        std::vector<DirIdentity> ancestry;
        if (identity) ancestry.push_back(*identity);
        const auto top = locks.places().governing(ancestry, path);
        if (!top) return std::nullopt;
        return locks.opens(top, request);
    };
    return visibility;
}

Answer run_query(Index& index, access::Gate& gate, const http::Request& request,
                 const Query& query) {
    // Comes before the search so that anything it brings up to date can already be found by this
    // request.
    index.refresh_unwatched();
    return index.search(query.words, query.kind, visibility_for(gate.keys(), request), MAX_RESULTS);
}

std::string reply_text(const Answer& answer) {
    std::string out = R"({"results":[)";
    bool first = true;
    for (const Found& found : answer.results) {
        if (!first) out += ',';
        first = false;
        out += R"({"name":)";
        http::append_json_string(out, found.name);
        out += R"(,"path":)";
        http::append_json_string(out, found.path);
        out += R"(,"kind":")";
        // Written without escaping, as the kind names are fixed plain words.
        out += kind_name(found.kind);
        out += R"(","size":)";
        http::append_json_number(out, static_cast<std::int64_t>(found.size));
        out += R"(,"mtime":)";
        // Nanoseconds become fractional seconds: 1500000000 is written as 1.5.
        http::append_json_number(out, static_cast<double>(found.mtime_ns) / 1e9);
        out += '}';
    }
    out += R"(],"total":)";
    http::append_json_number(out, static_cast<std::int64_t>(answer.total));
    out += R"(,"indexing":)";
    out += answer.ready ? "false" : "true";
    out += R"(,"indexed":)";
    http::append_json_number(out, static_cast<std::int64_t>(answer.indexed));
    out += '}';
    return out;
}

}  // namespace

boost::asio::awaitable<http::Reply> search_library(Index& index, boost::asio::thread_pool& pool,
                                                   access::Gate& gate, RateLimit& rate,
                                                   http::Request& request) {
    const auto started = std::chrono::steady_clock::now();
    // Parsing comes before the rate limit, so a malformed query gets its 400 without using up a
    // token.
    const Query query = parse(request);
    if (!rate.take(request.client_address))
        throw http::HttpError(429, "搜索请求过于频繁，请稍后再试");
    http::Reply reply;
    double match_ms = 0;
    bool hid_something = false;
    // The job writes to locals by reference. They live in the coroutine's frame, which lasts while
    // it is suspended, and are read only after the job is done.
    reply.body = co_await run_blocking(pool, [&] {
        // Started inside the job, so time spent waiting for a pool thread shows in the total but
        // not in `match_ms`.
        const auto matching = std::chrono::steady_clock::now();
        Answer answer = run_query(index, gate, request, query);
        match_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - matching)
                .count();
        hid_something = answer.hidden_folders > 0;
        return reply_text(answer);
    });
    reply.set("Content-Type", "application/json");
    // The server's own time (W3C Server Timing): the whole request after its head was read,
    // and the part of it spent matching and ranking. Only when nothing was closed to this
    // request: the figures are then about what it may see alone.
    if (!hid_something) {
        const double total_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        char timing[96];
        std::snprintf(timing, sizeof timing, "search;dur=%.2f, match;dur=%.2f", total_ms, match_ms);
        reply.set("Server-Timing", timing);
    }
    co_return reply;
}

}  // namespace tarvelin::search

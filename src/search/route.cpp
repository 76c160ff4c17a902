#include "search/route.hpp"

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"
#include "http/json_text.hpp"
#include "library/media_access.hpp"
#include "protection/rules.hpp"
#include "search/fold.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace tarvelin::search {

RateLimit::RateLimit(double per_second, double burst)
    : per_second_(per_second),
      burst_(burst),
      tokens_(burst),
      last_(std::chrono::steady_clock::now()) {}

bool RateLimit::take() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * per_second_);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

namespace {

struct Query {
    std::vector<std::string> words;
    std::optional<Kind> kind;
};

Query parse(const http::Request& request) {
    const std::string_view text = trim_unicode(request.query_param("q").value_or(""));
    if (!is_valid_utf8(text)) throw http::HttpError(400, "搜索词不是有效的 UTF-8 文本");
    if (utf8_length(text) > MAX_QUERY_CHARACTERS) {
        throw http::HttpError(
            400, "搜索词过长（最多 " + std::to_string(MAX_QUERY_CHARACTERS) + " 个字符）");
    }
    Query query;
    query.words = query_words(text);
    if (query.words.empty()) throw http::HttpError(400, "搜索词不能为空");
    const std::string_view kind = request.query_param("kind").value_or("");
    if (!kind.empty()) {
        query.kind = kind_from_name(kind);
        if (!query.kind) {
            throw http::HttpError(
                400, "不支持的类型: " + std::string(kind) + "（可选 video、audio、image、dir）");
        }
    }
    return query;
}

Answer run_query(Index& index, access::Gate& gate, const http::Request& request,
                 const Query& query) {
    index.refresh_unwatched();
    // One reading of the password file for the whole query.
    const access::Keys locks = gate.keys();
    const std::vector<std::string>& keys = locks.passwords().keys();
    const std::vector<protection::KeyPlace>& places = locks.places().places();
    Access access;
    access.any_protected = !keys.empty();
    std::vector<std::string_view> text_keys;
    for (const auto& place : places) {
        if (place.directory) {
            access.protected_folders.push_back(*place.directory);
        } else {
            text_keys.push_back(place.key);
        }
    }
    access.may_be_protected = [&text_keys](std::string_view name) {
        return std::any_of(text_keys.begin(), text_keys.end(),
                           [name](std::string_view key) { return key.find(name) != key.npos; });
    };
    access.decide = [&](const std::string& path,
                        const std::optional<DirIdentity>& identity) -> std::optional<bool> {
        std::vector<DirIdentity> ancestry;
        if (identity) ancestry.push_back(*identity);
        const auto top = locks.places().governing(ancestry, path);
        if (!top) return std::nullopt;
        return locks.opens(top, request);
    };
    return index.search(query.words, query.kind, access, MAX_RESULTS);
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
        out += kind_name(found.kind);
        out += R"(","size":)";
        http::append_json_number(out, static_cast<std::int64_t>(found.size));
        out += R"(,"mtime":)";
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
    const Query query = parse(request);
    if (!rate.take()) throw http::HttpError(429, "搜索请求过于频繁，请稍后再试");
    http::Reply reply;
    double match_ms = 0;
    reply.body = co_await run_blocking(pool, [&] {
        const auto matching = std::chrono::steady_clock::now();
        Answer answer = run_query(index, gate, request, query);
        match_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - matching)
                .count();
        return reply_text(answer);
    });
    reply.set("Content-Type", "application/json");
    // The server's own time (W3C Server Timing): the whole request after its head was read,
    // and the part of it spent matching and ranking.
    const double total_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    char timing[96];
    std::snprintf(timing, sizeof timing, "search;dur=%.2f, match;dur=%.2f", total_ms, match_ms);
    reply.set("Server-Timing", timing);
    co_return reply;
}

}  // namespace tarvelin::search

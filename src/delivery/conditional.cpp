#include "delivery/conditional.hpp"

#include "common/text.hpp"
#include "delivery/http_date.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tarvelin::delivery {

bool entity_tag_list_matches(std::string_view list, std::string_view etag) {
    list = trim_ows(list);
    if (list == "*") return true;
    while (true) {
        while (!list.empty() &&
               (list.front() == ',' || list.front() == ' ' || list.front() == '\t')) {
            list.remove_prefix(1);
        }
        if (list.empty()) return false;
        if (list.starts_with("W/")) list.remove_prefix(2);
        if (!list.starts_with('"')) return false;
        const auto close = list.find('"', 1);
        if (close == std::string_view::npos) return false;
        if (list.substr(0, close + 1) == etag) return true;
        list = trim_ows(list.substr(close + 1));
        if (!list.empty() && list.front() != ',') return false;
    }
}

Validators make_validators(std::uint64_t size, std::int64_t mtime_ns, std::int64_t now) {
    // "<size>-<mtime ns>" in hexadecimal, quoted.
    char etag[48];
    char* at = etag;
    *at++ = '"';
    at = std::to_chars(at, etag + sizeof etag, size, 16).ptr;
    *at++ = '-';
    at = std::to_chars(at, etag + sizeof etag, static_cast<unsigned long long>(mtime_ns), 16).ptr;
    *at++ = '"';
    *at = '\0';
    std::int64_t seconds = mtime_ns / 1'000'000'000;
    if (mtime_ns % 1'000'000'000 < 0) --seconds;  // round down before the epoch too
    return Validators{etag, std::min(seconds, now)};
}

bool is_not_modified(std::optional<std::string_view> if_none_match,
                     std::optional<std::string_view> if_modified_since, const Validators& file,
                     std::int64_t now) {
    if (if_none_match) return entity_tag_list_matches(*if_none_match, file.etag);
    if (!if_modified_since) return false;
    const auto since = parse_http_date(trim_ows(*if_modified_since), now);
    return since && file.last_modified <= *since;
}

bool if_range_holds(std::optional<std::string_view> if_range, const Validators& file,
                    std::int64_t now) {
    if (!if_range) return true;
    const std::string_view value = trim_ows(*if_range);
    if (value.starts_with('"')) return value == file.etag;
    if (value.starts_with("W/")) return false;  // a weak tag never proves the bytes are the same
    const auto date = parse_http_date(value, now);
    return date && *date == file.last_modified;
}

}  // namespace tarvelin::delivery

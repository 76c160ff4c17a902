#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::delivery {

// Seconds since the Unix epoch as an HTTP date in its preferred form (IMF-fixdate),
// "Sun, 06 Nov 1994 08:49:37 GMT". Times before the epoch are written as the epoch.
std::string format_http_date(std::int64_t seconds);

// Reads the three forms of HTTP date recipients must accept: IMF-fixdate, the obsolete RFC 850
// form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994").
// A two-digit year lies no more than 50 years after `now_seconds`. None for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_seconds);

// The current time in seconds since the epoch.
std::int64_t now_seconds();

}  // namespace tarvelin::delivery

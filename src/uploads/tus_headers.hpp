#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::uploads {

inline constexpr std::string_view TUS_VERSION = "1.0.0";
inline constexpr std::string_view TUS_EXTENSIONS =
    "creation,creation-with-upload,termination,expiration";
inline constexpr std::string_view OFFSET_CONTENT_TYPE = "application/offset+octet-stream";

// A non-negative decimal integer as the protocol's Upload-Length and Upload-Offset carry it:
// digits only, no sign, no white space inside, at most what 63 bits hold. None otherwise.
std::optional<std::uint64_t> parse_upload_number(std::string_view text);

// Upload-Metadata: comma-separated pairs "key base64value" (the value may be absent). Keys are
// unique, non-empty and free of spaces and commas; values must be canonical base64. None when
// the header is malformed.
std::optional<std::map<std::string, std::string>> parse_upload_metadata(std::string_view text);

// Standard base64 with padding; none when `text` isn't canonical base64.
std::optional<std::string> decode_base64(std::string_view text);

// A random 128-bit upload id as 32 lower-case hexadecimal digits; and the test for one.
std::string new_upload_id();
bool is_upload_id(std::string_view text);

}  // namespace tarvelin::uploads

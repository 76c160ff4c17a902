#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::protection {

// How deep a password file may nest before it counts as damaged. Hand-written files may carry
// deep members of their own; the limit only keeps the reader's stack bounded.
inline constexpr std::size_t MAX_STORE_DEPTH = 5'000;

// Whether `text` is one complete JSON value, nested at most MAX_STORE_DEPTH deep. Reads without
// building a document.
bool is_valid_store_json(std::string_view text);

// A member of a JSON object: its key decoded, its value as the raw text it was read from.
struct RawMember {
    std::string key;
    std::string_view value;
};

// The members of the JSON object `text` (valid JSON) in order, or none when it isn't an object.
// A key given twice keeps its first place and its last value, as the JSON reader does.
std::optional<std::vector<RawMember>> object_members(std::string_view text);

// The decoded text of a JSON string value (raw text starting with its quote).
std::string decode_json_string(std::string_view raw);

}  // namespace tarvelin::protection

#pragma once

#include <string>
#include <string_view>

namespace tarvelin::protection {

// The password file's save form of a JSON text (which must already be valid JSON): one member
// or element per line, two spaces of indentation per level, ": " after keys, and pure ASCII
// (everything outside space..tilde escaped, lower-case "\u" digits, surrogate pairs beyond
// U+FFFF). Empty objects and arrays are "{}" and "[]". Numbers, true, false and null are copied
// as written, so that no number loses digits or range on the way. Works without recursion, so
// any depth the reader accepted can be written. No newline at the end.
std::string to_pretty_ascii_json(std::string_view json_text);

// Appends `text` (valid UTF-8) as a JSON string in the same escaped ASCII form.
void append_ascii_json_string(std::string& out, std::string_view text);

}  // namespace tarvelin::protection

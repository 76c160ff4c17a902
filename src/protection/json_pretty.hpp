#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace tarvelin::protection {

// The password file's save form: one member or element per line, two spaces of indentation per
// level, ": " after keys, and pure ASCII (everything outside space..tilde escaped, lower-case
// "\u" digits, surrogate pairs beyond U+FFFF). Empty objects and arrays are "{}" and "[]".
// Integers are written exactly; other numbers as the shortest text that reads back the same
// value, always with a "." or an exponent. No newline at the end.
std::string to_pretty_ascii_json(const boost::json::value& value);

}  // namespace tarvelin::protection

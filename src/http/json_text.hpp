#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace tarvelin::http {

// Compact JSON text, UTF-8 kept as it is. Doubles are written the way a person writes them,
// in plain decimal notation with the shortest digits that read back the same
// (1714558830.123456, never 1.714558830123456E9).
std::string to_json_text(const boost::json::value& value);

}  // namespace tarvelin::http

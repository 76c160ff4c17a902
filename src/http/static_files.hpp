#pragma once

#include "http/reply.hpp"

#include <filesystem>
#include <string_view>

namespace tarvelin::http {

// The Content-Type for a static file's name (text/html, text/javascript, text/css, ...),
// application/octet-stream when unknown.
std::string_view static_content_type(std::string_view name);

// A reply carrying the file `relative` (already percent-decoded, "/"-separated) from under
// `root`. Paths with "..", NUL or backslash components, names that resolve outside the root
// and anything but a regular file raise HttpError 404.
Reply static_file(const std::filesystem::path& root, std::string_view relative);

}  // namespace tarvelin::http

#pragma once

#include "common/unique_fd.hpp"
#include "http/reply.hpp"

#include <filesystem>
#include <string_view>

namespace tarvelin::http {

// The Content-Type for a static file's name (text/html, text/javascript, text/css, ...),
// application/octet-stream when unknown.
std::string_view static_content_type(std::string_view name);

// The web client's folder, held open so that a request resolves only its own name. A folder
// that is missing at first, or is removed and made again, is opened anew when a name isn't
// found in the one held.
class StaticRoot {
  public:
    explicit StaticRoot(std::filesystem::path root);

    // A reply carrying the file `relative` (already percent-decoded, "/"-separated). Paths with
    // "..", NUL or backslash components, names that resolve outside the root and anything but
    // a regular file raise HttpError 404. Called on the event loop only.
    Reply file(std::string_view relative);

  private:
    std::filesystem::path root_;
    UniqueFd directory_;
};

}  // namespace tarvelin::http

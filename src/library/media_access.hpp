#pragma once

// What the access phase (src/access/) builds on beneath the held root: each key's directory
// found, a held place's missing directories made, the depth rule, and the media route's own
// refusal form. Blocking: call them from a pool, never on the event loop.

#include "common/dir_identity.hpp"
#include "common/unique_fd.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

// A file the media route answers with a JSON {"error": ...} rather than an HTTP error:
// 404 "Media file not found" (logged at WARNING as "Media file not found: {full}" before this
// is thrown) and 400 "Unsupported format: {ext}" (not logged).
class MediaLookupError : public std::runtime_error {
  public:
    MediaLookupError(unsigned status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    unsigned status() const { return status_; }
    // The reply the media route sends: {"error": what()} with status().
    http::Reply reply() const;

  private:
    unsigned status_;
};

// Creates the directories of `place.rest` below its held directory, one at a time
// (mkdirat, then opened with O_NOFOLLOW so that nothing swapped in meanwhile is followed), and
// returns the target opened for reading (O_RDONLY | O_DIRECTORY). An existing directory is
// fine; an existing file among them fails with the system's error. Throws std::system_error
// naming the target path.
UniqueFd create_held_directory(const ResolvedPath& place);

// How many levels below the root a relative path lies ("" and "." are 0, "a/b" is 2).
std::size_t depth_below_root(std::string_view relative);

// The refusal of a directory that would lie deeper than `max_depth` levels below the root.
std::string too_deep_message(std::size_t max_depth);

// Each protected key with the identity of the directory it names beneath the held root (none
// when it names no existing directory, or when there is no held root).
std::vector<protection::KeyPlace> key_places(const MediaRoot& root, const HeldRoot* held,
                                             const std::vector<std::string>& keys);

}  // namespace tarvelin::library

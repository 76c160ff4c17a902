#pragma once

#include <filesystem>

namespace tarvelin {

// What the service's own changes to the media root tell the parts that keep a picture of it
// (the search index), so that a change shows at once rather than when the file system reports
// it. Handed to the parts that change the library when the service builds them.
class LibraryChanges {
  public:
    virtual ~LibraryChanges() = default;

    // `path` (absolute, at or under the media root) was just made by us: a file or a directory,
    // with any missing parents. Blocking (a few file-status calls; a whole read of a new
    // folder): call it where file work is done, off the event loop. Never throws: a failure
    // here must not fail the change itself.
    virtual void added(const std::filesystem::path& path) noexcept = 0;
    // The same for something we removed.
    virtual void removed(const std::filesystem::path& path) noexcept = 0;
};

// Nobody listens: for tools and tests that change a library without an index.
class NoLibraryChanges final : public LibraryChanges {
  public:
    void added(const std::filesystem::path&) noexcept override {}
    void removed(const std::filesystem::path&) noexcept override {}
};

}  // namespace tarvelin

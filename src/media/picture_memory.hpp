#pragma once

// Small pictures kept in memory by the identity of the file they were made from and their
// variant ("thumb-320"): a grid's thumbnails, asked for again and again, are answered without
// opening their cache files. An entry never goes stale (a changed file has a new identity); the
// bound is on bytes, the entries used least recently going first. Thread-safe.

#include "media/derived_cache.hpp"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvelin::media {

struct Picture {
    std::string content_type;
    std::string bytes;
    std::string etag;  // the reply's, so that a picture found needs no digest
};

class PictureMemory {
  public:
    explicit PictureMemory(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    std::shared_ptr<const Picture> find(const FileIdentity& file, std::string_view variant);
    // Keeps the picture (pictures over an eighth of the bound are not kept).
    void keep(const FileIdentity& file, std::string_view variant, Picture picture);

    std::size_t bytes() const;

  private:
    using Key = std::string;
    static Key key_of(const FileIdentity& file, std::string_view variant);

    std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::size_t bytes_ = 0;
    // Most recently used first.
    std::list<std::pair<Key, std::shared_ptr<const Picture>>> order_;
    std::unordered_map<Key, decltype(order_)::iterator> entries_;
};

}  // namespace tarvelin::media

#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tarvelin::http {

// Whether every page of the file's bytes [offset, offset + length) is in the page cache and
// read, so that sending them can't wait for the disk. False when it can't tell.
bool range_is_cached(int fd, off_t offset, std::uint64_t length);

}  // namespace tarvelin::http

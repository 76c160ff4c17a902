#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvelin {

// Writes all of `data`, looping over partial writes and EINTR; throws std::system_error
// (ENOSPC, EIO, ...).
void write_all(int fd, std::string_view data);
// The same for several pieces in order (writev); returns the number of bytes written.
std::uint64_t write_all(int fd, const std::vector<std::string_view>& pieces);

}  // namespace tarvelin

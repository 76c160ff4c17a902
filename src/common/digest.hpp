#pragma once

#include <string>
#include <string_view>

namespace tarvelin {

// Digests as lower-case hexadecimal digits. Throw std::runtime_error when the digest fails.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace tarvelin

#include "common/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarvelin {
namespace {

std::string hex_digest(std::string_view data, const EVP_MD* type, const char* failure) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr) != 1) {
        throw std::runtime_error(failure);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out += DIGITS[digest[i] >> 4];
        out += DIGITS[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string md5_hex(std::string_view data) {
    return hex_digest(data, EVP_md5(), "MD5 计算失败");
}

std::string sha256_hex(std::string_view data) {
    return hex_digest(data, EVP_sha256(), "SHA-256 计算失败");
}

}  // namespace tarvelin

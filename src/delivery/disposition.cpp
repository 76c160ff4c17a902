/*
 * Builds the Content-Disposition value for a file name: the name is either kept or percent-encoded
 * as a whole, and the same text then fills both filename parameters.
 */
#include "delivery/disposition.hpp"

#include <algorithm>

namespace tarvelin::delivery {
namespace {

bool stands_as_is(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
}

bool kept_when_encoding(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~' || c == '/';
}

}  // namespace

std::string encode_filename_for_header(std::string_view name) {
    // One unfit byte sends the whole name through the encoder, so a space survives in a plain name
    // but becomes "%20" next to a non-ASCII letter.
    if (std::all_of(name.begin(), name.end(), stands_as_is)) return std::string(name);
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(name.size() * 3);
    for (char c : name) {
        if (kept_when_encoding(c)) {
            encoded += c;
        } else {
            // Unsigned, so that 0xC3 splits into 12 and 3 ("%C3") and never gives a negative
            // index.
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0F];
        }
    }
    return encoded;
}

std::string content_disposition(std::string_view name) {
    const std::string enc = encode_filename_for_header(name);
    return "inline; filename=\"" + enc + "\"; filename*=UTF-8''" + enc;
}

}  // namespace tarvelin::delivery

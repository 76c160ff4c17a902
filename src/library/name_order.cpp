#include "library/name_order.hpp"

#include "common/text.hpp"

namespace tarvelin::library {

bool media_name_less(std::string_view a, std::string_view b) {
    std::size_t length_a = utf8_length(a);
    std::size_t length_b = utf8_length(b);
    if (length_a != length_b) return length_a < length_b;
    // UTF-8 keeps code-point order under an unsigned byte-wise comparison, which is what
    // string_view's comparison does.
    return a < b;
}

}  // namespace tarvelin::library

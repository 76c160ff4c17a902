#pragma once

#include <string>
#include <string_view>

namespace tarvelin::delivery {

// A file name fit to stand in a header parameter. A plain ASCII name stands as it is. A name
// with non-ASCII bytes, or with a byte that can't stand inside a quoted parameter (a double
// quote, a backslash, a control character), has its bytes percent-encoded: ASCII letters,
// digits and "_", ".", "-", "~", "/" stay, every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string encode_filename_for_header(std::string_view name);

// inline; filename="{enc}"; filename*=UTF-8''{enc}, with enc the encoded name in both places.
std::string content_disposition(std::string_view name);

}  // namespace tarvelin::delivery

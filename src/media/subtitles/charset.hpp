#pragma once

#include <string>
#include <string_view>

namespace tarvelin::media::subtitles {

// Subtitle text in whatever character set it was saved in, as UTF-8 without a byte-order
// mark: UTF-8 and UTF-16 (by their marks) are taken as they are; anything else that isn't
// valid UTF-8 is identified by uchardet and converted with iconv (GB2312 and GBK are read as
// GB18030, which contains both). Text nothing can identify is read as Windows-1252, so that
// a reply always comes, with the odd wrong letter rather than nothing (ISO-8859-1 for the
// few bytes Windows-1252 leaves undefined).
std::string to_utf8(std::string_view bytes);

// The charset uchardet names for the bytes ("" when it can't tell). Exposed for the tests.
std::string detect_charset(std::string_view bytes);

}  // namespace tarvelin::media::subtitles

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

// Loads the converters to_utf8 may need (every character set uchardet names, and the ones it
// falls back to). iconv loads each from a file when first asked: a process that will lose its
// file system (the media worker's sandbox) calls this before, and keeps them loaded for good.
// A character set whose converter can't be loaded then is read as one that can't be decoded.
void prepare_charsets();

// The charset uchardet names for the bytes ("" when it can't tell). Exposed for the tests.
std::string detect_charset(std::string_view bytes);

}  // namespace tarvelin::media::subtitles

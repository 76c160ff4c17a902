/*
 * Turns subtitle bytes of unknown encoding into UTF-8 by trying readings from the most certain to
 * the least. Byte-order marks come first, then a check for valid UTF-8, then the detector's guess,
 * then fixed fallbacks. Each conversion is all or nothing, so a refused reading simply leads to
 * the next. A separate preparation step opens converters ahead of time and holds them for the life
 * of the process.
 */
#include "media_shared/charset.hpp"

#include "common/text.hpp"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tarvelin::media::subtitles {
namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The whole of `bytes` converted from `charset` to UTF-8, or none if iconv refuses any of it.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Closes the descriptor on each way out, including an exception from growing the buffer.
    std::unique_ptr<void, int (*)(iconv_t)> closer(cd, ::iconv_close);
    std::string out;
    // A first guess that can fall short: 100 bytes of 0x80 in Windows-1252 are 100 euro signs, 300
    // bytes in UTF-8, against a buffer of 216. The loop then doubles it to 432.
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t done = 0;
    while (in_left > 0) {
        // Worked out anew each round because resizing may move the buffer. iconv advances `in` and
        // `in_left` itself, so a round after E2BIG carries on where the last one stopped.
        char* out_at = out.data() + done;
        std::size_t out_left = out.size() - done;
        const std::size_t result = ::iconv(cd, &in, &in_left, &out_at, &out_left);
        done = out.size() - out_left;
        if (result == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // Invalid sequences end here, and so does a character cut off at the end of the input;
            // the part already converted is dropped.
            return std::nullopt;
        }
    }
    out.resize(done);
    return out;
}

// What uchardet names, and what to_utf8 asks for itself.
constexpr const char* CHARSETS[] = {
    "UTF-16LE",
    "UTF-16BE",
    "UTF-32LE",
    "UTF-32BE",
    "GB18030",
    "BIG5",
    "EUC-TW",
    "EUC-KR",
    "UHC",
    "EUC-JP",
    "SHIFT_JIS",
    "ISO-2022-JP",
    "ISO-2022-KR",
    "ISO-2022-CN",
    "WINDOWS-1250",
    "WINDOWS-1251",
    "WINDOWS-1252",
    "WINDOWS-1253",
    "WINDOWS-1254",
    "WINDOWS-1255",
    "WINDOWS-1256",
    "WINDOWS-1257",
    "WINDOWS-1258",
    "ISO-8859-1",
    "ISO-8859-2",
    "ISO-8859-3",
    "ISO-8859-4",
    "ISO-8859-5",
    "ISO-8859-6",
    "ISO-8859-7",
    "ISO-8859-8",
    "ISO-8859-9",
    "ISO-8859-10",
    "ISO-8859-11",
    "ISO-8859-13",
    "ISO-8859-15",
    "ISO-8859-16",
    "IBM852",
    "IBM855",
    "IBM865",
    "IBM866",
    "KOI8-R",
    "MAC-CENTRALEUROPE",
    "MAC-CYRILLIC",
    "TIS-620",
    "VISCII",
    "GEORGIAN-ACADEMY",
    "GEORGIAN-PS",
};

}  // namespace

void prepare_charsets() {
    // A converter's module stays loaded while a descriptor that uses it is open; these never
    // close.
    static std::vector<iconv_t> held = [] {
        std::vector<iconv_t> opened;
        for (const char* charset : CHARSETS) {
            const iconv_t cd = ::iconv_open("UTF-8", charset);
            // Names this iconv has no converter for are skipped without an error.
            if (cd != reinterpret_cast<iconv_t>(-1)) opened.push_back(cd);
        }
        return opened;
    }();
    (void)held;
}

std::string detect_charset(std::string_view bytes) {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(
        uchardet_new(), uchardet_delete);
    if (!detector) throw std::bad_alloc();
    if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return "";
    // Tells the detector that the input is complete, so it settles on a result before the name is
    // read.
    uchardet_data_end(detector.get());
    return uchardet_get_charset(detector.get());
}

std::string to_utf8(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // The mark is cut off before converting, so it doesn't reach the output. If the rest is
    // refused, say for an odd number of bytes, the bytes go on to the steps below with their mark
    // still on.
    if (bytes.starts_with("\xFF\xFE")) {
        if (auto text = convert(bytes.substr(2), "UTF-16LE")) return *text;
    } else if (bytes.starts_with("\xFE\xFF")) {
        if (auto text = convert(bytes.substr(2), "UTF-16BE")) return *text;
    }
    // Asked before the detector, so that valid UTF-8 is never at the mercy of a statistical guess.
    if (is_valid_utf8(bytes)) return std::string(bytes);

    std::string charset = upper(detect_charset(bytes));
    if (charset == "GB2312" || charset == "GBK" || charset == "HZ-GB-2312") charset = "GB18030";
    // Bytes that reach this point have failed the UTF-8 check, so a guess of ASCII or UTF-8 is of
    // no use.
    if (!charset.empty() && charset != "ASCII" && charset != "UTF-8") {
        if (auto text = convert(bytes, charset)) return *text;
    }
    // Chinese text is what this server meets most; then the western default, which takes any
    // byte.
    if (auto text = convert(bytes, "GB18030")) return *text;
    if (auto text = convert(bytes, "WINDOWS-1252")) return *text;
    // ISO-8859-1 gives every byte a character, so the empty string is left for the case where
    // iconv can't provide that converter.
    return convert(bytes, "ISO-8859-1").value_or(std::string());
}

}  // namespace tarvelin::media::subtitles

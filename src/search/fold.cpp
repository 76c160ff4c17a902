/*
 * Brings names and queries into one comparable form, cuts queries into words and judges whether a
 * match stands alone. Plain ASCII is lowered in place, while other text goes through ICU's NFKC
 * case folding. query_words folds first and splits afterwards, so it meets only the separators
 * that folding leaves. The whole-word test decodes the characters on either side of a match, with
 * a negative code point standing for no character.
 */
#include "search/fold.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>

namespace tarvelin::search {
namespace {

const icu::Normalizer2& nfkc_casefold() {
    // Made once, on first use; if the lambda throws, the static stays unset and the next call
    // tries again. ICU owns the instance, so it must not be deleted.
    static const icu::Normalizer2* normalizer = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* instance = icu::Normalizer2::getNFKCCasefoldInstance(status);
        if (U_FAILURE(status) || instance == nullptr) {
            throw std::runtime_error(std::string("ICU NFKC case folding unavailable: ") +
                                     u_errorName(status));
        }
        return instance;
    }();
    return *normalizer;
}

bool is_plain_ascii(std::string_view text) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass the test without
    // the cast.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Gives -1 at the start of the text, and a negative value for malformed bytes too.
UChar32 code_point_before(std::string_view text, std::size_t pos) {
    if (pos == 0) return -1;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    return c;
}

UChar32 code_point_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return -1;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
    return c;
}

}  // namespace

void append_folded(std::string& out, std::string_view text) {
    // Printable ASCII is already in NFKC; folding it only lowers the letters. Most names take
    // this road, which spares the walk a call into ICU per name.
    if (is_plain_ascii(text)) {
        // `out` may already hold other text; only what is appended from here on is lowered.
        const std::size_t start = out.size();
        out.append(text);
        for (auto it = out.begin() + static_cast<std::ptrdiff_t>(start); it != out.end(); ++it) {
            if (*it >= 'A' && *it <= 'Z') *it = static_cast<char>(*it - 'A' + 'a');
        }
        return;
    }
    // Normalized in UTF-8 as it stands, without a round trip through UTF-16.
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out);
    nfkc_casefold().normalizeUTF8(
        0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
}

std::string fold_text(std::string_view text) {
    std::string folded;
    append_folded(folded, text);
    return folded;
}

std::vector<std::string> query_words(std::string_view query) {
    const std::string folded = fold_text(query);
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        // Skips the empty words that leading, trailing or doubled spaces would give, as well as
        // repeats: "Foo  bar FOO" yields "foo" and "bar".
        if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(word);
        }
        word.clear();
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded.data());
    const auto length = static_cast<int32_t>(folded.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // White space is tested before control characters because a tab is both, and must end the
        // word. Other control characters vanish without splitting: "ab", U+0001, "cd" becomes
        // "abcd". That drops NUL too, which separates the names in NameTable's arena, so no query
        // word can match across two names. Malformed bytes end a word.
        if (c < 0 || u_isUWhiteSpace(c)) {
            flush();
        } else if (!u_iscntrl(c)) {
            word.append(folded, static_cast<std::size_t>(start),
                        static_cast<std::size_t>(i - start));
        }
    }
    flush();
    return words;
}

namespace {

// A letter or digit (ICU's answer, with ASCII answered here: most names' neighbours are).
bool is_word_character(UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_isalnum(c) != 0;
}

}  // namespace

// `pos` and `length` must fall on character boundaries. In "abc 2020" the first three bytes are a
// whole word, having no character before them and a space after; in "abcd" the "d" rules them out.
bool is_whole_word(std::string_view text, std::size_t pos, std::size_t length) {
    return !is_word_character(code_point_before(text, pos)) &&
           !is_word_character(code_point_at(text, pos + length));
}

}  // namespace tarvelin::search

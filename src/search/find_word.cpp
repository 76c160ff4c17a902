/*
 * Finds a word in a byte range by testing 16 or 32 starting places per round. find_word turns away
 * ranges shorter than the word, sends one-byte words to memchr and picks the vector width the
 * processor offers. Each round makes a bit mask of the places where three chosen bytes agree and
 * confirms them from the lowest up, so the first match wins. What is too short for a full round
 * passes from the AVX2 search to the SSE2 one, and from there to memmem.
 */
#include "search/find_word.hpp"

#include <string.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvelin::search {

#if defined(__x86_64__)
namespace {

// The word's bytes past the two compared first, at a place whose first two and last bytes
// agree with it.
bool rest_agrees(const char* at, std::string_view word) {
    // For a five-byte word this compares bytes 2 and 3. With two bytes, size() - 3 would wrap
    // round, so the short words must be answered first.
    return word.size() <= 3 || std::memcmp(at + 2, word.data() + 2, word.size() - 3) == 0;
}

}  // namespace

const char* find_word_sse2(const char* first, const char* last, std::string_view word) {
    if (static_cast<std::size_t>(last - first) < word.size()) return nullptr;
    const std::size_t length = word.size();
    const __m128i first_byte = _mm_set1_epi8(word[0]);
    // Needs a word of at least two bytes, which is why find_word handles a single byte itself.
    const __m128i second_byte = _mm_set1_epi8(word[1]);
    const __m128i last_byte = _mm_set1_epi8(word.back());
    const auto load = [](const char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const char* at = first;
    // Each round tries the starts at .. at + 15, reading up to at + 14 + length.
    for (; static_cast<std::size_t>(last - at) >= 16 + length - 1; at += 16) {
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(at), first_byte),
                                        _mm_cmpeq_epi8(load(at + 1), second_byte)),
                          _mm_cmpeq_epi8(load(at + length - 1), last_byte))));
        // Clears the lowest set bit each time: a mask of 0b10100 tries start 2, then start 4.
        for (; mask != 0; mask &= mask - 1) {
            const char* start = at + __builtin_ctz(mask);
            if (rest_agrees(start, word)) return start;
        }
    }
    return static_cast<const char*>(
        ::memmem(at, static_cast<std::size_t>(last - at), word.data(), length));
}

bool has_avx2() {
    return __builtin_cpu_supports("avx2");
}

// Compiled with AVX2 instructions whatever the rest of the build targets, so a processor without
// them must never get here.
__attribute__((target("avx2"))) const char* find_word_avx2(const char* first, const char* last,
                                                           std::string_view word) {
    if (static_cast<std::size_t>(last - first) < word.size()) return nullptr;
    const std::size_t length = word.size();
    const __m256i first_byte = _mm256_set1_epi8(word[0]);
    const __m256i second_byte = _mm256_set1_epi8(word[1]);
    const __m256i last_byte = _mm256_set1_epi8(word.back());
    const char* at = first;
    for (; static_cast<std::size_t>(last - at) >= 32 + length - 1; at += 32) {
        const __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i seconds = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
        const __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + length - 1));
        // Bit 31 can be set here; unsigned keeps `mask - 1` from overflowing when it is the only
        // one.
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(starts, first_byte),
                                              _mm256_cmpeq_epi8(seconds, second_byte)),
                             _mm256_cmpeq_epi8(ends, last_byte))));
        for (; mask != 0; mask &= mask - 1) {
            const char* start = at + __builtin_ctz(mask);
            if (rest_agrees(start, word)) return start;
        }
    }
    // At most 30 + length bytes are left, enough for one 16-wide round at most.
    return find_word_sse2(at, last, word);
}
#endif

const char* find_word(const char* first, const char* last, std::string_view word) {
    const std::size_t length = word.size();
    if (static_cast<std::size_t>(last - first) < length) return nullptr;
    if (length == 1) {
        return static_cast<const char*>(
            std::memchr(first, word[0], static_cast<std::size_t>(last - first)));
    }
#if defined(__x86_64__)
    static const bool avx2 = has_avx2();
    return avx2 ? find_word_avx2(first, last, word) : find_word_sse2(first, last, word);
#else
    return static_cast<const char*>(
        ::memmem(first, static_cast<std::size_t>(last - first), word.data(), length));
#endif
}

}  // namespace tarvelin::search

#pragma once

#include <string_view>

namespace tarvelin::search {

// The first place in [first, last) where `word` (not empty) starts, or nullptr. Many starting
// places are tried at once by comparing the word's first two bytes and its last, and only
// where all agree are the bytes between compared: a Chinese character's first byte, or a
// common letter, is in most names, and fewer false starts mean fewer whole comparisons. Much
// faster over megabytes of names than memmem, which also pays a set-up on every call.
const char* find_word(const char* first, const char* last, std::string_view word);

#if defined(__x86_64__)
// The two ways find_word takes for words of two bytes or more, 16 and 32 places at a time; the
// second only where has_avx2().
bool has_avx2();
const char* find_word_sse2(const char* first, const char* last, std::string_view word);
const char* find_word_avx2(const char* first, const char* last, std::string_view word);
#endif

}  // namespace tarvelin::search

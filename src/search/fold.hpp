#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::search {

// A name or query in the form names are compared in: NFKC with case folding, so that "ＡＢＣ",
// "abc" and "ABC" are one, and "Straße" matches "STRASSE". Text must be valid UTF-8.
std::string fold_text(std::string_view text);
// The same, appended to `out`.
void append_folded(std::string& out, std::string_view text);

// The words of a query, folded, in order, without repeats. Words are separated by white space
// (after folding, the ideographic space is a plain one); control characters never take part.
std::vector<std::string> query_words(std::string_view query);

// Whether text[pos, pos + length) stands as a word of its own: neither the character before it
// nor the one after it is a letter or digit. Ideographs count as letters, so "电影" is a
// whole word in "电影 2020" but not in "老电影".
bool is_whole_word(std::string_view text, std::size_t pos, std::size_t length);

}  // namespace tarvelin::search

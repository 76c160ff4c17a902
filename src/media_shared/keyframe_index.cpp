/*
 * Writes a keyframe index as lines of text and reads it back. serialize puts the MAGIC line first,
 * then named fields in a fixed order, then one time per line. parse_keyframe_index takes the lines
 * in that same order through one LineReader and gives none at the first thing that doesn't fit,
 * never a partial index. The two must therefore change together, and a new layout needs a new
 * MAGIC.
 */
#include "media_shared/keyframe_index.hpp"

#include <charconv>

namespace tarvelin::media::hls {
namespace {

constexpr std::string_view MAGIC = "tarvelin-keyframes 1";

}  // namespace

std::string serialize(const KeyframeIndex& index) {
    std::string text(MAGIC);
    text += "\nstream " + std::to_string(index.stream);
    text += "\ntime_base " + std::to_string(index.time_base_num) + " " +
            std::to_string(index.time_base_den);
    text += "\nby_dts " + std::to_string(index.by_dts ? 1 : 0);
    text += "\noffset_us " + std::to_string(index.offset_us);
    text += "\nend " + std::to_string(index.end);
    text += "\nkeyframes " + std::to_string(index.keyframes.size()) + "\n";
    for (const std::int64_t key : index.keyframes) text += std::to_string(key) + "\n";
    return text;
}

namespace {

// Holds a view, not a copy: the text must outlive the reader and the lines it hands out.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    std::optional<std::string_view> line() {
        if (text_.empty()) return std::nullopt;
        const auto cut = text_.find('\n');
        // So a file cut off inside a number isn't read as a smaller number.
        if (cut == std::string_view::npos) return std::nullopt;  // every line ends with \n
        const std::string_view result = text_.substr(0, cut);
        text_.remove_prefix(cut + 1);
        return result;
    }
    bool done() const { return text_.empty(); }

  private:
    std::string_view text_;
};

// The whole text must be the number: "12x", " 12", an empty text and a value too large for Int all
// fail.
template <typename Int>
bool parse_int(std::string_view text, Int& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "name value" -> value, when the line has that name.
std::optional<std::string_view> field(std::optional<std::string_view> line, std::string_view name) {
    if (!line || line->size() <= name.size() || !line->starts_with(name) ||
        (*line)[name.size()] != ' ') {
        return std::nullopt;
    }
    return line->substr(name.size() + 1);
}

}  // namespace

std::optional<KeyframeIndex> parse_keyframe_index(std::string_view text) {
    LineReader lines(text);
    if (lines.line() != MAGIC) return std::nullopt;
    KeyframeIndex index;
    // Each call uses up a line even when its name is wrong, so the order here is the file's order.
    const auto stream = field(lines.line(), "stream");
    const auto time_base = field(lines.line(), "time_base");
    const auto by_dts = field(lines.line(), "by_dts");
    const auto offset = field(lines.line(), "offset_us");
    const auto end = field(lines.line(), "end");
    const auto count_text = field(lines.line(), "keyframes");
    if (!stream || !time_base || !by_dts || !offset || !end || !count_text) return std::nullopt;
    const auto space = time_base->find(' ');
    int flag = 0;
    std::size_t count = 0;
    if (space == std::string_view::npos || !parse_int(*stream, index.stream) ||
        !parse_int(time_base->substr(0, space), index.time_base_num) ||
        !parse_int(time_base->substr(space + 1), index.time_base_den) ||
        !parse_int(*by_dts, flag) || !parse_int(*offset, index.offset_us) ||
        !parse_int(*end, index.end) || !parse_int(*count_text, count)) {
        return std::nullopt;
    }
    // The count is checked before the reserve below, so a damaged one can't ask for a huge
    // allocation. A zero denominator would end up as a divisor in seconds().
    if (index.stream < 0 || index.time_base_num <= 0 || index.time_base_den <= 0 ||
        (flag != 0 && flag != 1) || count == 0 || count > MAX_KEYFRAMES) {
        return std::nullopt;
    }
    index.by_dts = flag == 1;
    index.keyframes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto line = lines.line();
        std::int64_t key = 0;
        if (!line || !parse_int(*line, key)) return std::nullopt;
        // Strictly ascending: a repeated time is refused too.
        if (!index.keyframes.empty() && key <= index.keyframes.back()) return std::nullopt;
        index.keyframes.push_back(key);
    }
    // Text left after the last keyframe means the count was wrong. The end may equal the last
    // keyframe.
    if (!lines.done() || index.end < index.keyframes.back()) return std::nullopt;
    return index;
}

}  // namespace tarvelin::media::hls

/*
 * Turns SubRip and ASS/SSA subtitles into WebVTT. subtitle_file_to_webvtt converts the bytes to
 * UTF-8 and picks a parser by extension; the parser cuts the text into lines, reads times with
 * parse_time and passes each cue's text through its own markup converter. Both converters end in
 * clean_cue_lines, which is what lets write_webvtt copy cue text out unchecked. Bad cues are
 * skipped rather than failing the file. The parsers work on views into a local normalised string,
 * so what goes into a Cue has to be a copy.
 */
#include "media_shared/webvtt.hpp"

#include "media_shared/charset.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace tarvelin::media::subtitles {
namespace {

// CRLF and a lone CR each become one "\n": "a\r\n\rb" gives "a\n\nb". The parsers look for "\n"
// alone.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The lines are views into the text, which must outlive them. Empty lines are kept, since they end
// SubRip cues, but a final "\n" adds none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto cut = text.find('\n');
        lines.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return lines;
}

std::string_view trim(std::string_view text) {
    // The cast matters: isspace is undefined for negative values, which UTF-8 bytes above 0x7f are
    // where char is signed.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// "01:02:03,456", "02:03.4", "1:02:03.45" -> milliseconds.
std::optional<std::int64_t> parse_time(std::string_view text) {
    text = trim(text);
    std::int64_t parts[3] = {0, 0, 0};
    int count = 0;
    std::int64_t fraction_ms = 0;
    std::size_t at = 0;
    while (true) {
        std::int64_t value = 0;
        const auto result = std::from_chars(text.data() + at, text.data() + text.size(), value);
        // Also ends the parse for an empty text, a trailing ":" and a fourth number.
        if (result.ec != std::errc() || count == 3) return std::nullopt;
        parts[count++] = value;
        at = static_cast<std::size_t>(result.ptr - text.data());
        if (at == text.size()) break;
        if (text[at] == ':') {
            ++at;
            continue;
        }
        if (text[at] == ',' || text[at] == '.') {
            const std::string_view digits = text.substr(at + 1);
            if (digits.empty() || digits.size() > 9 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return std::nullopt;
            }
            // Scale to milliseconds whatever the number of digits ("4" = 400, "45" = 450).
            std::int64_t scaled = 0;
            // Digits past the third are cut, not rounded: "1239" gives 123.
            for (std::size_t i = 0; i < 3; ++i) {
                scaled = scaled * 10 + (i < digits.size() ? digits[i] - '0' : 0);
            }
            fraction_ms = scaled;
            break;
        }
        return std::nullopt;
    }
    // At least minutes and seconds are needed; "12.5" alone is no time. The parts are counted from
    // the right, so "02:03.4" has minutes 2, seconds 3 and hours 0, which makes 123400.
    if (count < 2) return std::nullopt;
    const std::int64_t hours = count == 3 ? parts[0] : 0;
    const std::int64_t minutes = parts[count - 2];
    const std::int64_t seconds = parts[count - 1];
    // Minutes and seconds of 60 or more are refused, not carried over.
    if (minutes >= 60 || seconds >= 60 || hours > 1000) return std::nullopt;
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + fraction_ms;
}

// Hours are always written, and take more than two digits when they need them: 3723045 gives
// "01:02:03.045". Negative times become zero.
std::string format_time(std::int64_t ms) {
    ms = std::max<std::int64_t>(ms, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(ms / 3'600'000), static_cast<long long>(ms / 60'000 % 60),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return text;
}

// The whole tag has to match, so a "b" with attributes is not kept. Upper case counts as well.
bool is_kept_tag(std::string_view tag) {
    // tag is what stands between "<" and ">", e.g. "i", "/b", "font color=red".
    if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    std::string lower(tag);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "b" || lower == "i" || lower == "u";
}

// A cue's text may not hold an empty line or "-->" (they would end the cue or start another).
std::string clean_cue_lines(std::string_view text) {
    std::string out;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty()) continue;
        std::string kept(line);
        for (std::size_t at; (at = kept.find("-->")) != std::string::npos;) {
            kept.replace(at, 3, "→");
        }
        // The line break goes before each later line, so the text never ends in one. A text of
        // blank lines alone comes out empty, which the parsers take as no cue.
        if (!out.empty()) out += '\n';
        out += kept;
    }
    return out;
}

}  // namespace

// Escapes and drops in a single pass, so the entities written here are not escaped again: "<font
// color=red>a & b</font>" gives "a &amp; b".
std::string srt_text_to_cue_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            const auto close = text.find('>', i);
            // A "<" with no ">" in the next 200 characters is taken as text and escaped, as in "I
            // <3 you".
            if (close != std::string_view::npos && close - i < 200) {
                const std::string_view tag = text.substr(i + 1, close - i - 1);
                if (is_kept_tag(tag)) {
                    out += '<';
                    for (const char t : tag) {
                        // WebVTT's tag names are lower case, so "<I>" is written as "<i>".
                        out += static_cast<char>(std::tolower(static_cast<unsigned char>(t)));
                    }
                    out += '>';
                }
                // The loop's own ++i then steps over the ">".
                i = close;
                continue;
            }
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '{' && i + 1 < text.size() && text[i + 1] == '\\') {
            // Only a brace followed by a backslash opens a style block; other braces are text. A
            // block that never closes is kept as text too.
            const auto close = text.find('}', i);
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            i = close;
        } else {
            out += c;
        }
    }
    return clean_cue_lines(out);
}

// Unlike in SubRip, each closed {...} is dropped, with or without a backslash, and "<" is plain
// text to be escaped, so no tags come out: "{\i1}Hi\NYou" gives "Hi" and "You" on two lines.
std::string ass_text_to_cue_text(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            const auto close = text.find('}', i);
            // An unclosed brace falls through and is copied as a character.
            if (close != std::string_view::npos) {
                i = close;
                continue;
            }
        }
        // A backslash before any other character is copied as it stands.
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == 'N' || next == 'n') {
                plain += '\n';
                ++i;
                continue;
            }
            if (next == 'h') {
                plain += ' ';
                ++i;
                continue;
            }
        }
        if (c == '<') {
            plain += "&lt;";
        } else if (c == '>') {
            plain += "&gt;";
        } else if (c == '&') {
            plain += "&amp;";
        } else {
            plain += c;
        }
    }
    return clean_cue_lines(plain);
}

// Time lines, not numbers or blank lines, mark the cues: each line with "-->" opens one and the
// lines below it are its text. Lines outside a cue are passed over, which is how numbers get
// skipped.
std::vector<Cue> parse_srt(std::string_view input) {
    const std::string text = normalise_line_ends(input);
    const auto lines = split_lines(text);
    std::vector<Cue> cues;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto arrow = lines[i].find("-->");
        if (arrow == std::string_view::npos) continue;
        const auto start = parse_time(lines[i].substr(0, arrow));
        // Anything after the end time (SubRip's old "X1:..." positions) is ignored.
        std::string_view rest = trim(lines[i].substr(arrow + 3));
        // "00:00:02,500 X1:10" is cut to "00:00:02,500"; without a space the whole rest is kept.
        rest = rest.substr(0, rest.find(' '));
        const auto end = parse_time(rest);
        // Only this line is given up; the search goes on with the next one.
        if (!start || !end) continue;
        std::string body;
        std::size_t j = i + 1;
        for (; j < lines.size() && !trim(lines[j]).empty(); ++j) {
            // A cue that runs straight into the next one's number and times.
            if (lines[j].find("-->") != std::string_view::npos) break;
            if (!body.empty()) body += '\n';
            body += lines[j];
        }
        // A number line just before a following time line belongs to that cue.
        if (j < lines.size() && lines[j].find("-->") != std::string_view::npos && !body.empty()) {
            const auto last = body.rfind('\n');
            // For a body of one line, last is npos and last + 1 wraps to 0, so the tail is the
            // whole body. "Hello\n2" before a time line becomes "Hello"; a body of just "2"
            // becomes empty and its cue is dropped.
            const std::string_view tail = trim(std::string_view(body).substr(last + 1));
            if (!tail.empty() && std::all_of(tail.begin(), tail.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
                body.erase(last == std::string::npos ? 0 : last);
            }
        }
        std::string cue_text = srt_text_to_cue_text(body);
        if (!cue_text.empty() && *end > *start) cues.push_back({*start, *end, std::move(cue_text)});
        // The loop's ++i lands on line j, so a time line that ended this cue is read as the start
        // of the next. j is at least i + 1, so the loop always moves on.
        i = j - 1;
    }
    return cues;
}

std::vector<Cue> parse_ass(std::string_view input) {
    const std::string text = normalise_line_ends(input);
    std::vector<Cue> cues;
    bool in_events = false;
    // The usual order, for scripts without a Format line.
    std::vector<std::string> format = {"layer",   "start",   "end",     "style",  "name",
                                       "marginl", "marginr", "marginv", "effect", "text"};
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.starts_with('[')) {
            std::string section(line);
            std::transform(section.begin(), section.end(), section.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Other sections have Format lines of their own, which must not replace the one for
            // events.
            in_events = section == "[events]";
            continue;
        }
        if (!in_events) continue;
        if (line.starts_with("Format:")) {
            // The line replaces the default order entirely. Names are lower-cased to match the
            // comparisons below.
            format.clear();
            std::string_view fields = line.substr(7);
            while (!fields.empty()) {
                const auto comma = fields.find(',');
                std::string name(trim(fields.substr(0, comma)));
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                format.push_back(name);
                if (comma == std::string_view::npos) break;
                fields.remove_prefix(comma + 1);
            }
            continue;
        }
        if (!line.starts_with("Dialogue:")) continue;
        std::string_view fields = line.substr(9);
        std::optional<std::int64_t> start, end;
        std::string_view body;
        // Walks the values and the field names side by side. With the usual order,
        // "0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, you" gives 1000, 2500 and "Hello, you".
        for (std::size_t f = 0; f < format.size(); ++f) {
            // The text is the last field and may itself hold commas.
            const bool last = f + 1 == format.size();
            const auto comma = last ? std::string_view::npos : fields.find(',');
            const std::string_view value = fields.substr(0, comma);
            if (format[f] == "start") start = parse_time(value);
            if (format[f] == "end") end = parse_time(value);
            if (format[f] == "text") body = value;
            // A line with too few fields stops here; whatever is still unset makes the checks
            // below drop it.
            if (comma == std::string_view::npos) break;
            fields.remove_prefix(comma + 1);
        }
        if (!start || !end || *end <= *start) continue;
        std::string cue_text = ass_text_to_cue_text(body);
        if (!cue_text.empty()) cues.push_back({*start, *end, std::move(cue_text)});
    }
    return cues;
}

std::string write_webvtt(std::vector<Cue> cues) {
    // Stable, so cues that start together keep the order they had in the file.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const Cue& a, const Cue& b) { return a.start_ms < b.start_ms; });
    std::string out = "WEBVTT\n";
    for (const Cue& cue : cues) {
        // This empty line ends the header or the cue before. With no cues the document is the
        // header alone.
        out += '\n';
        out += format_time(cue.start_ms) + " --> " + format_time(cue.end_ms) + "\n";
        out += cue.text;
        out += '\n';
    }
    return out;
}

std::string subtitle_file_to_webvtt(std::string_view bytes, std::string_view extension) {
    const std::string text = to_utf8(bytes);
    if (extension == ".srt") return write_webvtt(parse_srt(text));
    if (extension == ".ass" || extension == ".ssa") return write_webvtt(parse_ass(text));
    if (extension == ".vtt") {
        std::string vtt = normalise_line_ends(text);
        // to_utf8 has already removed a byte-order mark, so the signature must be the very first
        // characters.
        if (!vtt.starts_with("WEBVTT")) throw std::invalid_argument("Not a WebVTT file");
        return vtt;
    }
    throw std::invalid_argument("Not a subtitle file");
}

}  // namespace tarvelin::media::subtitles

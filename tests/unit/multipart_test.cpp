/*
 * Runs the streaming multipart parser over the same bodies at many chunk sizes, so that a
 * delimiter, header or escape split at any byte must give the same result. parse_in_chunks takes a
 * parser from construction through feed to finish and gathers its callbacks into an Outcome, which
 * the table test and the random round trip compare with the parts they expect. Other tests pin
 * down how little is buffered, what the header limit counts, how the parser behaves after a
 * failure and which boundaries it takes. The last one reads boundaries out of Content-Type values.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tarvelin::http {
namespace {

using namespace std::string_literals;

struct Part {
    std::string name;
    // Absent and empty differ: a field sent without a filename parameter gives nullopt, while
    // filename="" gives an empty string.
    std::optional<std::string> filename;
    std::string content_type;
    std::string data;
    bool operator==(const Part&) const = default;
};

// Lets GoogleTest print a part when a comparison fails. The data's size stands beside it because
// CR, LF and NUL bytes are hard to see in the output.
std::ostream& operator<<(std::ostream& out, const Part& p) {
    return out << "{name=" << p.name << " filename=" << p.filename.value_or("<none>")
               << " type=" << p.content_type << " data(" << p.data.size() << ")=" << p.data << "}";
}

struct Outcome {
    // Set when the constructor, feed or finish threw MultipartError; parts then still holds
    // whatever had begun before the refusal.
    bool error = false;
    std::vector<Part> parts;
};

// Feeds `body` in chunks of `chunk` bytes, collecting the parts, and checks that the callbacks
// arrive in begin/data/end order.
Outcome parse_in_chunks(const std::string& body, std::size_t chunk, const std::string& boundary,
                        MultipartParser::Limits limits = {}) {
    Outcome out;
    // True between a part's begin and end callbacks, so that each callback can tell whether it
    // arrives in turn.
    bool open = false;
    MultipartParser::Callbacks callbacks{
        [&](const PartInfo& info) {
            EXPECT_FALSE(open);
            open = true;
            out.parts.push_back({info.name, info.filename, info.content_type, ""});
        },
        [&](std::string_view data) {
            EXPECT_TRUE(open);
            // A part without content must give begin and end with no data call between them, not a
            // call with an empty piece.
            EXPECT_FALSE(data.empty());
            out.parts.back().data += data;
        },
        [&] {
            EXPECT_TRUE(open);
            open = false;
        }};
    try {
        MultipartParser parser(boundary, callbacks, limits);
        // substr cuts the last piece short, so chunk need not divide the size: 10 bytes in chunks
        // of 4 go in as 4, 4 and 2. An empty body feeds nothing and leaves the verdict to finish.
        for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
            parser.feed(std::string_view(body).substr(pos, chunk));
        }
        // Only finish can report a body that stops early, since feed can't know that no more input
        // will come. The two checks after it are skipped on a refusal, where a part may rightly be
        // left open.
        parser.finish();
        EXPECT_TRUE(parser.done());
        EXPECT_FALSE(open);
    } catch (const MultipartError&) {
        // Other exception types aren't caught here, so they fail the test instead of passing for a
        // refusal.
        out.error = true;
    }
    return out;
}

// A std::string and not a literal, so that + can join it to the literals on either side in the
// bodies below.
const std::string CD = "Content-Disposition: form-data; ";

TEST(Multipart, BodiesAtEveryChunkSize) {
    struct Case {
        std::string label;
        std::string body;
        std::optional<std::vector<Part>> parts;  // none: the body is refused
        MultipartParser::Limits limits = {};
        std::string boundary = "bound";
    };
    // The s suffix keeps the leading NUL; without it the string would end there and be empty. The
    // final "--bound" follows a bare LF, so it is data and no delimiter.
    const std::string binary = "\x00\xff\r\n\r\r\n-\r\n--bo\n--bound"s;
    // Near misses of the delimiter, ending in a lone CR. The real delimiter's CRLF comes right
    // after it, so the parser must give up the first CR as data and start matching again at the
    // second.
    const std::string tricky = "\r\n--boun\r\r\n--bo--bound\n--bound x\r\n-\r\n--\r";
    // A plain filename keeps its percent escapes, while filename* is decoded to UTF-8 from its
    // charset: %E9 in ISO-8859-1 becomes the bytes C3 A9. A malformed filename* falls back to the
    // plain one. In quoted strings a backslash before a quote or another backslash is an escape,
    // but those in C:\videos\x.mp4 stay.
    const std::vector<Case> cases = {
        {"one text field",
         "--bound\r\n" + CD + "name=\"target_dir\"\r\n\r\nmovies/new\r\n--bound--\r\n",
         {{{"target_dir", std::nullopt, "", "movies/new"}}}},
        {"text and file, browser boundary",
         "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + CD +
             "name=\"target_dir\"\r\n\r\n\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + CD +
             "name=\"file\"; filename=\"clip.mp4\"\r\nContent-Type: video/mp4\r\n\r\n" + binary +
             "\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n",
         {{{"target_dir", std::nullopt, "", ""}, {"file", "clip.mp4", "video/mp4", binary}}},
         {},
         "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"file before text field",
         "--bound\r\n" + CD +
             "name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" + binary +
             "\r\n--bound\r\n" + CD + "name=\"target_dir\"\r\n\r\nx\r\n--bound--",
         {{{"file", "a.png", "image/png", binary}, {"target_dir", std::nullopt, "", "x"}}}},
        {"empty file and empty file name",
         "--bound\r\n" + CD + "name=\"file\"; filename=\"empty.mp4\"\r\n\r\n\r\n--bound\r\n" + CD +
             "name=\"other\"; filename=\"\"\r\nContent-Type: application/octet-stream\r\n\r\n"
             "\r\n--bound--\r\n",
         {{{"file", "empty.mp4", "", ""}, {"other", "", "application/octet-stream", ""}}}},
        {"file names kept raw",
         "--bound\r\n" + CD + "name=\"a\"; filename=\"../../x.mp4\"\r\n\r\n1\r\n--bound\r\n" + CD +
             "name=\"b\"; filename=\"C:\\videos\\x.mp4\"\r\n\r\n2\r\n--bound\r\n" + CD +
             "name=\"c\"; filename=\"\xE7\x94\xB5%22%0D%0A%E5.mp4\"\r\n\r\n3\r\n--bound--\r\n",
         {{{"a", "../../x.mp4", "", "1"},
           {"b", "C:\\videos\\x.mp4", "", "2"},
           {"c", "\xE7\x94\xB5%22%0D%0A%E5.mp4", "", "3"}}}},
        {"filename* wins, header names and values in any case",
         "--bound\r\nCONTENT-disposition: Form-Data; NAME=file; FileName=\"fallback.mp4\"; "
         "filename*=utf-8''%E7%94%B5%E5%BD%B1%20a+b.mp4\r\ncontent-TYPE: Video/MP4\r\n\r\nv\r\n"
         "--bound\r\n" +
             CD + "name=\"l\"; filename*=ISO-8859-1'en'caf%E9.mp4\r\n\r\nw\r\n--bound\r\n" + CD +
             "name=\"bad\"; filename*=nonsense; filename=\"plain.mp4\"\r\n\r\nx\r\n--bound--\r\n",
         {{{"file", "\xE7\x94\xB5\xE5\xBD\xB1 a+b.mp4", "Video/MP4", "v"},
           {"l", "caf\xC3\xA9.mp4", "", "w"},
           {"bad", "plain.mp4", "", "x"}}}},
        {"quoted strings with escapes and separators",
         "--bound\r\n" + CD +
             "name=\"a\\\"b\\\\c\"; filename=\"x;y=\\\"z\\\".mp4\" ;\r\n\r\nq\r\n--bound--\r\n",
         {{{"a\"b\\c", "x;y=\"z\".mp4", "", "q"}}}},
        {"preamble, padding, folded header and epilogue",
         "preamble --bound\r\nmore\r\n--bound \t\r\nContent-Disposition: form-data;\r\n "
         "name=\"a\"\r\nX-Other: ignored\r\n\r\ndata\r\n--bound--  junk\r\n--bound\r\nnot parsed",
         {{{"a", std::nullopt, "", "data"}}}},
        {"LF-only line endings", "--bound\n" + CD + "name=\"a\"\n\nx\n--bound--\n", std::nullopt},
        {"boundary-like text inside the data",
         "--bound\r\n" + CD + "name=\"a\"\r\n\r\n" + tricky + "\r\n--bound--",
         {{{"a", std::nullopt, "", tricky}}}},
        {"delimiter followed by other text",
         "--bound\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--boundary\r\n", std::nullopt},
        {"missing final boundary", "--bound\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n", std::nullopt},
        {"half a closing boundary", "--bound\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--bound-",
         std::nullopt},
        {"truncated in a part's headers", "--bound\r\n" + CD + "name=\"a\"\r\n", std::nullopt},
        {"truncated in a part's data", "--bound\r\n" + CD + "name=\"a\"\r\n\r\nabc\r\n--bou",
         std::nullopt},
        {"truncated after a boundary line",
         "--bound\r\n" + CD + "name=\"a\"\r\n\r\nx\r\n--bound\r\n", std::nullopt},
        {"no parts", "--bound--\r\n", std::vector<Part>{}},
        {"empty body", "", std::nullopt},
        {"preamble only", "hello\r\n--boun", std::nullopt},
        {"header block too large",
         "--bound\r\n" + CD + "name=\"a\"\r\nX-Filler: " + std::string(100, 'f') +
             "\r\n\r\nx\r\n--bound--",
         std::nullopt,
         {.max_header_bytes = 64}},
        {"too many parts",
         "--bound\r\n" + CD + "name=\"a\"\r\n\r\n1\r\n--bound\r\n" + CD +
             "name=\"b\"\r\n\r\n2\r\n" + "--bound\r\n" + CD + "name=\"c\"\r\n\r\n3\r\n--bound--",
         std::nullopt,
         {.max_parts = 2}},
        {"part without name", "--bound\r\n" + CD + "filename=\"a.mp4\"\r\n\r\nx\r\n--bound--",
         std::nullopt},
        {"part without headers", "--bound\r\n\r\nx\r\n--bound--", std::nullopt},
        {"disposition other than form-data",
         "--bound\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--bound--",
         std::nullopt},
        {"unclosed quoted name", "--bound\r\n" + CD + "name=\"a\r\n\r\nx\r\n--bound--",
         std::nullopt},
        {"header line without colon",
         "--bound\r\n" + CD + "name=\"a\"\r\nbogus\r\n\r\nx\r\n--bound--", std::nullopt},
    };
    for (const Case& c : cases) {
        // The last round feeds the body in one piece. The lower bound of 1 gives the empty body
        // its one round; with its size of 0 the loop would not run and the case would pass
        // untested.
        for (std::size_t chunk = 1; chunk <= std::max<std::size_t>(c.body.size(), 1); ++chunk) {
            SCOPED_TRACE(c.label + ", chunks of " + std::to_string(chunk));
            Outcome out = parse_in_chunks(c.body, chunk, c.boundary, c.limits);
            if (c.parts) {
                // ASSERT ends the test at the first failure; EXPECT would repeat the same one for
                // many chunk sizes.
                ASSERT_FALSE(out.error);
                ASSERT_EQ(out.parts, *c.parts);
            } else {
                ASSERT_TRUE(out.error);
            }
        }
    }
}

// Part data must flow out as it arrives: a large part never sits in the parser.
TEST(Multipart, StreamsDataWithoutHoldingIt) {
    std::size_t received = 0;
    // Begin and end are left null, which the parser has to put up with; only the amount of data
    // matters here.
    MultipartParser parser("bound",
                           {nullptr, [&](std::string_view d) { received += d.size(); }, nullptr});
    parser.feed("--bound\r\n" + CD + "name=\"file\"; filename=\"big.mp4\"\r\n\r\n");
    std::string piece(64 * 1024, 'x');
    // Puts a CR at 0, 97, 194 and so on, each followed by an x, so the parser keeps starting a
    // delimiter match and dropping it.
    for (std::size_t i = 0; i < piece.size(); i += 97) piece[i] = '\r';
    piece.back() = '\r';  // a possible delimiter start at every chunk's end
    std::size_t sent = 0;
    for (int i = 0; i < 64; ++i) {
        parser.feed(piece);
        sent += piece.size();
        // One byte may be held back: the piece's last CR, which can't be judged until the next
        // byte is known. After the first piece 65536 bytes are sent and at least 65535 must have
        // come out.
        EXPECT_GE(received + 1, sent);
    }
    // The held CR is followed by the delimiter's own CR, which proves it to be data, so the totals
    // end up equal.
    parser.feed("\r\n--bound--");
    parser.finish();
    EXPECT_EQ(received, sent);
}

// Random part contents made of delimiter fragments come back byte for byte at every chunk size.
TEST(Multipart, RandomContentsRoundTrip) {
    // The fixed seed gives the same bodies on every run, so a failure can be repeated. The numbers
    // are taken with % because the standard distributions may differ between libraries.
    std::mt19937 rng(20240501);
    for (const std::string boundary : {"bound", "----WebKitFormBoundary7MA4YWxkTrZu0gW"}) {
        const std::string delimiter = "\r\n--" + boundary;
        std::vector<std::string> pieces = {"\n", "-", "x", "\r\r", boundary, "--" + boundary};
        // Adds each proper prefix of the delimiter, from a lone CR to all but its last byte: 8
        // prefixes for the 9 bytes that "bound" gives.
        for (std::size_t k = 1; k < delimiter.size(); ++k) pieces.push_back(delimiter.substr(0, k));
        for (int round = 0; round < 100; ++round) {
            std::vector<Part> expected;
            // Even rounds have a preamble; odd rounds start right at the first delimiter, with no
            // CRLF before it.
            std::string body = round % 2 ? "" : "pre\r\n";
            // Zero to three parts. With none, the body is just the closing delimiter and must
            // parse to an empty list.
            for (int p = 0, n = static_cast<int>(rng() % 4); p < n; ++p) {
                std::string data;
                for (int k = 0, len = static_cast<int>(rng() % 12); k < len; ++k) {
                    // Pieces can join into a whole delimiter, such as "\r\n--" followed by the
                    // boundary, and that content is dropped below. The check puts a CRLF before
                    // the data because content starting with "--bound" would form a delimiter with
                    // the blank line's CRLF.
                    data += pieces[rng() % pieces.size()];
                }
                // Content may not hold the delimiter itself.
                if (("\r\n" + data).find(delimiter) != std::string::npos) continue;
                // A dropped part leaves a gap in the names, such as f0 and then f2, which expected
                // shares.
                std::string name = "f" + std::to_string(p);
                body +=
                    "--" + boundary + "\r\n" + CD + "name=\"" + name + "\"\r\n\r\n" + data + "\r\n";
                expected.push_back({name, std::nullopt, "", data});
            }
            body += "--" + boundary + "--";
            for (std::size_t chunk = 1; chunk <= body.size(); ++chunk) {
                SCOPED_TRACE(boundary + " round " + std::to_string(round) + ", chunks of " +
                             std::to_string(chunk));
                Outcome out = parse_in_chunks(body, chunk, boundary);
                ASSERT_FALSE(out.error);
                ASSERT_EQ(out.parts, expected);
            }
        }
    }
}

// The count takes in the line ends and the blank line: the block has 44 bytes, so a limit of 44
// passes and 43 is refused. The second parse feeds 3 bytes at a time, so the count must carry over
// from one feed to the next.
TEST(Multipart, HeaderLimitCountsTheWholeBlock) {
    const std::string block = CD + "name=\"a\"\r\n\r\n";
    const std::string body = "--bound\r\n" + block + "x\r\n--bound--";
    EXPECT_FALSE(
        parse_in_chunks(body, body.size(), "bound", {.max_header_bytes = block.size()}).error);
    EXPECT_TRUE(parse_in_chunks(body, 3, "bound", {.max_header_bytes = block.size() - 1}).error);
}

// An exception from a callback leaves feed unchanged, but the parser counts as failed from then
// on. Later calls throw MultipartError, and begun stays at 1 because the second part is never
// announced.
TEST(Multipart, RefusesInputAfterAFailure) {
    int begun = 0;
    MultipartParser parser("bound", {[&](const PartInfo& info) {
                                         ++begun;
                                         if (info.name == "big") throw std::length_error("cap");
                                     },
                                     nullptr, nullptr});
    EXPECT_THROW(parser.feed("--bound\r\n" + CD + "name=\"big\"\r\n\r\nx"), std::length_error);
    EXPECT_THROW(parser.feed("\r\n--bound\r\n" + CD + "name=\"b\"\r\n\r\n"), MultipartError);
    EXPECT_THROW(parser.finish(), MultipartError);
    EXPECT_EQ(begun, 1);
}

TEST(Multipart, RejectsUnusableBoundaries) {
    // Empty, one byte too long, holding a line break, and holding bytes outside ASCII. The check
    // after the loop shows that 70 characters are still accepted.
    for (const std::string& boundary : {""s, std::string(71, 'b'), "a\r\nb"s, "caf\xC3\xA9"s}) {
        EXPECT_THROW(MultipartParser(boundary, {}), MultipartError) << boundary;
    }
    EXPECT_NO_THROW(MultipartParser(std::string(70, 'b'), {}));
}

TEST(Multipart, BoundaryFromContentType) {
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    };
    // The media type and the parameter name match in any case, and quotes are taken off the value.
    // A missing, empty or unclosed value gives nullopt and never an empty string, as does another
    // media type that does carry a boundary.
    const Case cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryAbc", "----WebKitFormBoundaryAbc"},
        {"Multipart/Form-Data;BOUNDARY=\"a b:c\"", "a b:c"},
        {"multipart/form-data; charset=utf-8; boundary=xyz ; other=1", "xyz"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=xyz", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"multipart/form-data; boundary=\"unclosed", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
    }
}

}  // namespace
}  // namespace tarvelin::http

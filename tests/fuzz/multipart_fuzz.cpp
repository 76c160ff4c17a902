// Feeds arbitrary bodies to the multipart parser twice, whole and in chunks whose sizes come
// from the input, and requires the same outcome: the parts, their headers and data, or a
// refusal. Callbacks must arrive in begin/data/end order and no part may carry empty data.
#include "http/multipart.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using tarvelin::http::MultipartError;
using tarvelin::http::MultipartParser;
using tarvelin::http::PartInfo;

namespace {

// Short, so that the fuzzer meets it often; the seeds use it too.
constexpr std::string_view BOUNDARY = "XbX";

struct Outcome {
    bool refused = false;
    bool done = false;
    std::string events;  // every callback, in order, with its content

    bool operator==(const Outcome&) const = default;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

Outcome parse(std::string_view body, const std::vector<std::size_t>& chunks) {
    Outcome out;
    bool open = false;
    MultipartParser::Callbacks callbacks{
        [&](const PartInfo& info) {
            if (open) fail("a part began inside a part");
            open = true;
            out.events += "B[" + info.name + "|" + info.filename.value_or("<none>") + "|" +
                          (info.filename ? "f" : "t") + "|" + info.content_type + "]";
        },
        [&](std::string_view data) {
            if (!open) fail("data outside a part");
            if (data.empty()) fail("an empty data callback");
            out.events += data;  // coalesced: chunking may split data anywhere
        },
        [&] {
            if (!open) fail("a part ended that never began");
            open = false;
            out.events += "E";
        }};
    MultipartParser::Limits limits;
    limits.max_header_bytes = 512;
    limits.max_parts = 8;
    MultipartParser parser{std::string(BOUNDARY), callbacks, limits};
    try {
        std::size_t pos = 0, next = 0;
        while (pos < body.size()) {
            std::size_t size = chunks.empty() ? body.size() : chunks[next++ % chunks.size()];
            parser.feed(body.substr(pos, size));
            pos += size;
        }
        parser.finish();
        if (open) fail("finished with a part still open");
        out.done = parser.done();
    } catch (const MultipartError&) {
        out.refused = true;
        // After a refusal the parser takes nothing more.
        try {
            parser.feed("--");
            fail("the parser accepted input after a refusal");
        } catch (const MultipartError&) {
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first bytes pick the chunk sizes (1 to 16); the rest is the body.
    std::size_t n = size > 0 ? 1 + data[0] % 8 : 0;
    if (n > size) n = size;
    std::vector<std::size_t> chunks;
    for (std::size_t i = 1; i < n; ++i) chunks.push_back(1 + data[i] % 16);
    if (chunks.empty()) chunks.push_back(1);
    std::string_view body(reinterpret_cast<const char*>(data) + n, size - n);

    Outcome whole = parse(body, {});
    Outcome chunked = parse(body, chunks);
    if (whole.refused != chunked.refused) fail("chunking changed whether the body was refused");
    if (!whole.refused && !(whole == chunked)) fail("chunking changed the parts");
    if (!whole.refused && !whole.done) fail("finish() passed without the closing delimiter");
    return 0;
}

// Feeds arbitrary client text to the path confinement: whatever it decodes to, safe_join either
// returns a resolved place under the root or refuses it with one of its two 403 details.
#include "http/percent.hpp"
#include "library/paths.hpp"

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using tarvelin::library::path_is_relative_to;
using tarvelin::library::resolve_path;
using tarvelin::library::safe_join;

namespace {

[[noreturn]] void fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "%s for input of %zu bytes\n", what, input.size());
    std::abort();
}

// A root with a link out of it, a link inside it, a loop and a sibling that shares its prefix.
const fs::path& root() {
    static const fs::path instance = [] {
        std::string pattern = (fs::temp_directory_path() / "tarvelin-fuzz-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        static const fs::path top = fs::canonical(pattern);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(top, ec);
        });
        fs::path media = top / "media";
        fs::create_directories(media / "a" / "b");
        fs::create_directories(top / "media2");
        fs::create_directories(top / "outside");
        fs::create_symlink(top / "outside", media / "out");
        fs::create_symlink("../media2", media / "up");
        fs::create_symlink("a/b", media / "in");
        fs::create_symlink("loop", media / "loop");
        return media;
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The decoder never grows its input: an escape is three bytes, U+FFFD three as well.
    if (tarvelin::http::percent_decode(input).size() > input.size()) {
        fail("percent_decode grew its input", input);
    }
    try {
        fs::path joined = safe_join(root(), input);
        if (!path_is_relative_to(joined, root())) fail("escaped the root", input);
        if (resolve_path(joined) != joined) fail("returned an unresolved path", input);
    } catch (const tarvelin::library::PathRefusal& e) {
        const std::string detail = e.what();
        if (e.status != 403 || (detail != "无效路径（越权访问）" && detail != "Invalid path")) {
            fail("unexpected refusal", input);
        }
    }
    return 0;
}

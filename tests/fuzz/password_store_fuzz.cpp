// Writes arbitrary bytes as the password file, then reads, saves one entry and reads again.
// A file that isn't UTF-8 or holds JSON other than an object must make every operation fail
// and stay byte for byte as it was; any other file must end up as pure ASCII JSON holding every
// entry it held before, unchanged and in order, plus the saved one.
#include "protection/password_store.hpp"

#include "common/text.hpp"

#include <stdlib.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using tarvelin::protection::hash_password;
using tarvelin::protection::PasswordStore;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// On a memory file system where there is one: every save syncs to disk.
const fs::path& top() {
    static const fs::path instance = [] {
        fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tarvelin-store-fuzz-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        static const fs::path path = pattern;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(path, ec);
        });
        return path;
    }();
    return instance;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An entry's stored hash as seen through the store, or its refusal.
std::string lookup(const PasswordStore& store, const std::string& key) {
    try {
        return store.get_directory_password(key).value_or("<none>");
    } catch (const std::exception& error) {
        return std::string("<error> ") + error.what();
    }
}

std::optional<std::vector<std::string>> keys_of(const PasswordStore& store) {
    try {
        return store.get_protected_directories();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The file's bytes, then after a NUL the key to save (a directory's relative path).
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string_view bytes = input.substr(0, nul);
    std::string key = nul == std::string_view::npos ? "new" : std::string(input.substr(nul + 1));
    if (key.empty()) key = "new";

    const fs::path app = top() / "app";
    std::error_code ec;
    fs::remove_all(app, ec);
    fs::create_directories(app);
    const fs::path file = app / "dir_passwords.json";
    write_bytes(file, bytes);
    PasswordStore store(app, file);

    std::optional<std::vector<std::string>> before = keys_of(store);
    if (!before || !tarvelin::is_valid_utf8(key)) {
        // Bad UTF-8, or JSON that is not an object, or a key that JSON text can't hold (it
        // would be stored as another key): the save refuses and nothing changes.
        bool refused = false;
        try {
            store.save_directory_password(key, "pw");
        } catch (const std::exception&) {
            refused = true;
        }
        if (!refused) fail("a save went through on a file that could not be read");
        if (!before && read_bytes(file) != bytes) fail("an unreadable file was changed");
        if (before && keys_of(store) != before) fail("a refused save changed the keys");
        return 0;
    }
    std::vector<std::string> old_hashes;
    for (const auto& k : *before) old_hashes.push_back(lookup(store, k));

    store.save_directory_password(key, "pw");
    const std::string saved = read_bytes(file);
    for (unsigned char c : saved) {
        if (c < 0x20 ? c != '\n' : c > 0x7e) fail("the saved file is not printable ASCII");
    }
    boost::system::error_code parse_error;
    if (!boost::json::parse(saved, parse_error).is_object() || parse_error) {
        fail("the saved file is not a JSON object");
    }

    std::optional<std::vector<std::string>> after = keys_of(store);
    if (!after) fail("the saved file could not be read back");
    std::vector<std::string> expected = *before;
    bool present = false;
    for (const auto& k : expected) present = present || k == key;
    if (!present) expected.push_back(key);
    if (*after != expected) fail("keys were lost, added or reordered by a save");
    for (std::size_t i = 0; i < before->size(); ++i) {
        if ((*before)[i] == key) continue;
        if (lookup(store, (*before)[i]) != old_hashes[i]) fail("another entry changed");
    }
    if (lookup(store, key) != hash_password("pw")) fail("the saved hash did not read back");
    return 0;
}

/*
 * Finds a folder's cover picture and lists a film's subtitle files, working from a folder
 * descriptor the caller keeps. Both read all the names first and then match them without regard to
 * the extension's letter case. The cover search goes on to open its match and returns the
 * descriptor, while the subtitle listing returns names, formats and guessed languages as JSON. A
 * negative descriptor or an unreadable folder gives an empty result, not an error.
 */
#include "media/sidecars.hpp"

#include <boost/json/object.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace tarvelin::media {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The names in the folder, read from a fresh descriptor of it (the caller's stays at its place).
std::vector<std::string> names_in(int directory) {
    std::vector<std::string> names;
    // Opening "." gives a separate read position; a dup of the caller's descriptor would share its
    // position.
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    // On success the stream owns fd and closedir closes it, so fd is closed by hand just when this
    // call fails.
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        // The entry's memory may be reused by the next readdir, so the name is copied into the
        // vector.
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// A language tag as files carry it: "zh", "eng", "zh-Hans", "pt-BR".
bool looks_like_language(std::string_view tag) {
    const auto dash = tag.find('-');
    // With no dash the whole tag is the primary part. "zh-Hans" splits into "zh" and "Hans" and
    // passes; "forced" fails on its six letters.
    const std::string_view primary = tag.substr(0, dash);
    if (primary.size() < 2 || primary.size() > 3) return false;
    if (!std::all_of(primary.begin(), primary.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        return false;
    if (dash == std::string_view::npos) return true;
    const std::string_view region = tag.substr(dash + 1);
    return region.size() >= 2 && region.size() <= 8 &&
           std::all_of(region.begin(), region.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<SidecarFile> open_folder_cover(int directory) {
    if (directory < 0) return std::nullopt;
    static constexpr std::array<std::string_view, 3> STEMS{"cover", "folder", "front"};
    static constexpr std::array<std::string_view, 3> EXTENSIONS{".jpg", ".jpeg", ".png"};
    const std::vector<std::string> names = names_in(directory);
    // The stem outranks the extension: "cover.png" is taken before "folder.jpg", and "cover.jpg"
    // before both.
    for (std::string_view stem : STEMS) {
        for (std::string_view extension : EXTENSIONS) {
            const std::string wanted = std::string(stem) + std::string(extension);
            for (const std::string& name : names) {
                if (lower(name) != wanted) continue;
                // Opened by the spelling found in the folder, since "Cover.JPG" and "cover.jpg"
                // are different names on a case-sensitive file system.
                UniqueFd fd(::openat(directory, name.c_str(),
                                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
                struct stat status {};
                // A match that can't be opened or isn't a regular file is passed over, and the
                // search goes on to the next candidate.
                if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
                return SidecarFile{std::move(fd), FileIdentity::of(status), name};
            }
        }
    }
    return std::nullopt;
}

boost::json::array list_sidecar_subtitles(int directory, std::string_view media_name) {
    boost::json::array out;
    if (directory < 0) return out;
    const auto dot = media_name.rfind('.');
    const std::string stem(
        media_name.substr(0, dot == std::string_view::npos ? media_name.size() : dot));
    std::vector<std::string> names = names_in(directory);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The length test guards the index after it and demands at least one character beyond the
        // dot.
        if (name.size() <= stem.size() + 1 || !name.starts_with(stem) || name[stem.size()] != '.')
            continue;
        // A dot is certain to be found, because the one after the stem was just checked; so `last`
        // is at least the stem's length.
        const auto last = name.rfind('.');
        const std::string format = lower(std::string_view(name).substr(last + 1));
        if (format != "srt" && format != "ass" && format != "ssa" && format != "vtt") continue;
        boost::json::object entry;
        entry["name"] = name;
        entry["format"] = format;
        // In "film.zh.srt" the stem has 4 characters and the last dot is at 7, so the middle is 2
        // characters from position 5: "zh". In "film.srt" the last dot is at 4; without the guard
        // the length 4 - 4 - 1 would wrap round and "srt" itself would be taken for a language.
        const std::string_view middle =
            last > stem.size()
                ? std::string_view(name).substr(stem.size() + 1, last - stem.size() - 1)
                : std::string_view();
        // "film.zh.forced.srt": the first tag that looks like a language.
        boost::json::value language = nullptr;
        std::string_view rest = middle;
        // For "forced.en" the first round refuses "forced" and drops it with its dot, and the
        // second accepts "en". If no tag fits, the language stays null.
        while (!rest.empty()) {
            const auto next = rest.find('.');
            const std::string_view tag = rest.substr(0, next);
            if (looks_like_language(tag)) {
                language = boost::json::string(tag);
                break;
            }
            // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
            // would not end.
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
        }
        entry["language"] = std::move(language);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tarvelin::media

#pragma once

#include "search/name_table.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvelin::search {

// The index as it stood when the service stopped, so the next start needn't walk the disks.
struct Snapshot {
    std::string root;                // the media root it describes
    std::int64_t written_at_ns = 0;  // wall-clock time of writing
    std::int64_t root_mtime_ns = 0;
    NameTable table;
};

// Writes the table atomically (a temporary file renamed into place). Throws on failure.
void write_snapshot(const std::filesystem::path& file, const std::string& root,
                    const NameTable& table, std::int64_t written_at_ns);

// The snapshot in `file`, or none when it is missing, of another format, truncated or for
// another root. Throws only when the file exists but can't be read.
std::optional<Snapshot> read_snapshot(const std::filesystem::path& file, const std::string& root);

}  // namespace tarvelin::search

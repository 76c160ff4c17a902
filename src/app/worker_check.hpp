#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvelin::app {

// Starts the media worker once with --self-check (its libraries load and its sandbox closes,
// then it exits) and waits for it. None when it started and passed; otherwise why not, naming
// the program: missing, not executable, or failing (with what it wrote on standard error).
std::optional<std::string> check_media_worker(const std::filesystem::path& program);

}  // namespace tarvelin::app

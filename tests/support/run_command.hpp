#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tarvelin::testing {

// What a shell command writes to its standard output; a command that can't start or exits
// with a failure throws, so a judge (ffprobe, iconv) that fails never passes for an answer.
inline std::string run_command(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[65536];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, got);
    }
    if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return output;
}

}  // namespace tarvelin::testing

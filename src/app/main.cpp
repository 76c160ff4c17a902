#include "app/service.hpp"

#include <csignal>
#include <cstring>
#include <iostream>

namespace {

constexpr const char* HELP = R"(Usage: tarvelin

Tarvelin serves a directory tree of video, audio and image files to web browsers on the home
network. It takes no options: it is configured by these environment variables.

  TARVELIN_VIDEO_DIR  the media directory served             default /mnt
  TARVELIN_PORT       the TCP port (IPv4 and IPv6)           default 8800
  TARVELIN_APP_DIR    web client (static/), password file    default /opt/tarvelin
  TARVELIN_LOG_FILE   the log file                           default $TARVELIN_APP_DIR/tarvelin.log

  --help     print this text
  --version  print the version
)";

}  // namespace

int main(int argc, char** argv) {
    // sendfile(2) has no MSG_NOSIGNAL: a client that leaves mid-stream would otherwise kill the
    // process with SIGPIPE instead of failing that one write with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1) {
        if (std::strcmp(argv[1], "--version") == 0) {
            std::cout << "tarvelin " << TARVELIN_VERSION << "\n";
            return 0;
        }
        if (std::strcmp(argv[1], "--help") == 0) {
            std::cout << HELP;
            return 0;
        }
        std::cerr << "tarvelin: unknown argument \"" << argv[1] << "\"\n" << HELP;
        return 2;
    }
    return tarvelin::app::run_main();
}

#include "common/log.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarvelin {
namespace {

// Never destroyed: code that runs at exit (a service stopped from an atexit handler, which may
// have been registered before the first log line) still finds a logger.
std::shared_ptr<spdlog::logger>& current() {
    static auto* instance =
        new std::shared_ptr<spdlog::logger>(std::make_shared<spdlog::logger>(LOGGER_NAME));
    return *instance;
}

}  // namespace

spdlog::logger& logger() {
    return *std::atomic_load(&current());
}

void set_logger(std::shared_ptr<spdlog::logger> logger) {
    // logger() hands out a plain reference, and another thread may be writing through the
    // logger being replaced: the old one is kept for the life of the process rather than
    // destroyed under it. Loggers are set once per start (a few times in a test process).
    static std::mutex mutex;
    static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>;
    auto old = std::atomic_exchange(&current(), std::move(logger));
    std::lock_guard lock(mutex);
    retired->push_back(std::move(old));
}

}  // namespace tarvelin

#include "common/log.hpp"

#include <atomic>

namespace tarvelin {
namespace {

std::shared_ptr<spdlog::logger>& current() {
    static std::shared_ptr<spdlog::logger> instance = std::make_shared<spdlog::logger>(LOGGER_NAME);
    return instance;
}

}  // namespace

spdlog::logger& logger() {
    return *std::atomic_load(&current());
}

void set_logger(std::shared_ptr<spdlog::logger> logger) {
    std::atomic_store(&current(), std::move(logger));
}

}  // namespace tarvelin

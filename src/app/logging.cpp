/*
 * Builds the service's logger and fixes the look of its lines. setup_logging() creates a file sink
 * and a standard error sink, gives both the same layout through apply_log_format(), and installs
 * the finished logger with set_logger(). The layout relies on two custom pattern flags, one of
 * them LevelFlag.
 */
#include "app/logging.hpp"

#include "common/log.hpp"
#include "common/log_text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>

namespace tarvelin::app {
namespace {

// Level names as the log shows them: INFO, WARNING, ERROR.
class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& message, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (message.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                name = "NOTSET";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies a formatter's custom flags through clone(); this one has no state, so a new
    // object is an equal copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

}  // namespace

void apply_log_format(spdlog::sinks::sink& sink) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flags are added first because set_pattern() looks them up while parsing. Registering 'v'
    // overrides spdlog's own %v, so messages come out escaped.
    formatter->add_flag<EscapedMessageFlag>('v').add_flag<LevelFlag>('*').set_pattern(
        "%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    sink.set_formatter(std::move(formatter));
}

void setup_logging(const std::string& log_file, LogRotation rotation) {
    std::filesystem::path path(log_file);
    // A bare name such as "tarvelin.log" has no parent, so there is no directory to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        log_file, rotation.max_bytes, rotation.backups, false);
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::vector<spdlog::sink_ptr> sinks{file_sink, stderr_sink};
    for (auto& sink : sinks) apply_log_format(*sink);
    auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    // INFO is also the lowest level logged, so each line is flushed at once instead of waiting in
    // a buffer.
    logger->flush_on(spdlog::level::info);
    set_logger(std::move(logger));
}

}  // namespace tarvelin::app

#include "common/repeated_warnings.hpp"

#include "common/log_text.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace tarvelin {
namespace {

using Clock = std::chrono::steady_clock;

// Beyond this many (client, kind) pairs in one window, new clients share one count per kind.
constexpr std::size_t MAX_TRACKED = 10'000;

struct Tally {
    Clock::time_point window_end;
    unsigned written = 0;
    unsigned long long suppressed = 0;
    std::string client;
    std::string last_message;
    spdlog::level::level_enum level = spdlog::level::warn;
};

struct State {
    std::mutex mutex;
    unsigned burst = 5;
    Clock::duration window = std::chrono::seconds(60);
    std::map<std::string, Tally, std::less<>> tallies;
};

// Never destroyed, like the logger: a service stopped at exit flushes its summaries here.
State& state() {
    static auto* instance = new State;
    return *instance;
}

void write_summary(const Tally& tally) {
    logger().log(tally.level, "{} … repeated {} times from {}", tally.last_message,
                 tally.suppressed, tally.client);
}

// Ends the windows that are over (every window when `everything`). Runs under the mutex.
void sweep(State& s, Clock::time_point now, bool everything) {
    for (auto it = s.tallies.begin(); it != s.tallies.end();) {
        if (everything || it->second.window_end <= now) {
            if (it->second.suppressed > 0) write_summary(it->second);
            it = s.tallies.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void configure_repeated_warnings(unsigned burst, std::chrono::milliseconds window) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.burst = burst;
    s.window = window;
    s.tallies.clear();
}

bool admit_warning(std::string_view client, std::string_view kind,
                   const std::function<std::string()>& message) {
    return admit_repeated(client, kind, message, spdlog::level::warn);
}

bool admit_repeated(std::string_view client, std::string_view kind,
                    const std::function<std::string()>& message, spdlog::level::level_enum level) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const Clock::time_point now = Clock::now();
    std::string key;
    key.reserve(client.size() + 2 + kind.size());
    key.append(client).append(1, '\0').append(1, static_cast<char>('0' + level)).append(kind);
    auto it = s.tallies.find(key);
    if (it != s.tallies.end() && it->second.window_end <= now) {
        if (it->second.suppressed > 0) write_summary(it->second);
        s.tallies.erase(it);
        it = s.tallies.end();
    }
    if (it == s.tallies.end()) {
        if (s.tallies.size() >= MAX_TRACKED) sweep(s, now, false);
        std::string who(client);
        if (s.tallies.size() >= MAX_TRACKED) {
            who = "many clients";
            key = std::string(1, '\0') + static_cast<char>('0' + level) + std::string(kind);
        }
        it = s.tallies.try_emplace(std::move(key), Tally{now + s.window, 0, 0, who, {}, level})
                 .first;
    }
    Tally& tally = it->second;
    if (tally.written < s.burst) {
        ++tally.written;
        return true;
    }
    ++tally.suppressed;
    tally.last_message = log_cut(message());
    return false;
}

void flush_repeated_warnings(bool everything) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    sweep(s, Clock::now(), everything);
}

}  // namespace tarvelin

#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvelin::protection {

// Slows password guessing: per client address and protected folder, the first `free_failures`
// failed unlocks go unhindered; after that every attempt at that folder from that address waits
// `base`, doubled per further failure up to `max`, before its password is even checked. Attempts
// sent side by side queue behind one another, so parallel requests gain nothing. A success, or
// `memory` without a failure, forgets the address's failures for that folder. Other addresses
// and other folders are never slowed.
class UnlockThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    struct Policy {
        unsigned free_failures = 5;
        std::chrono::milliseconds base{1'000};
        std::chrono::milliseconds max{30'000};
        std::chrono::milliseconds memory{15 * 60'000};
    };

    explicit UnlockThrottle(Policy policy) : policy_(policy) {}

    // When this attempt may be checked (now, or later for an address that kept failing); the
    // attempt's place in the queue is taken by asking.
    Clock::time_point admit(std::string_view client, std::string_view folder);
    void record_failure(std::string_view client, std::string_view folder);
    void record_success(std::string_view client, std::string_view folder);

  private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point next_slot{};     // when the next waiting attempt may be checked
        Clock::time_point last_failure{};  // for forgetting
    };
    static std::string key_of(std::string_view client, std::string_view folder);
    void forget_old(Clock::time_point now);

    Policy policy_;
    std::mutex mutex_;
    std::map<std::string, Record, std::less<>> records_;
};

}  // namespace tarvelin::protection

#include "protection/unlock_throttle.hpp"

#include <algorithm>

namespace tarvelin::protection {
namespace {

// Records are small; past this many, the ones no longer remembered are dropped first.
constexpr std::size_t SWEEP_ABOVE = 4'096;
// A bound on memory when many addresses fail at once: past it, addresses that are not slowed
// yet are forgotten, and beyond that a new address is not tracked (it gets its free failures,
// which it would get anyway as a new address).
constexpr std::size_t MAX_RECORDS = 100'000;

}  // namespace

std::string UnlockThrottle::key_of(std::string_view client, std::string_view folder) {
    std::string key(client);
    key += '\0';
    key += folder;
    return key;
}

void UnlockThrottle::forget_old(Clock::time_point now) {
    std::erase_if(records_, [&](const auto& item) {
        return now - item.second.last_failure >= policy_.memory && item.second.next_slot <= now;
    });
}

UnlockThrottle::Clock::time_point UnlockThrottle::admit(std::string_view client,
                                                        std::string_view folder) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    auto it = records_.find(key_of(client, folder));
    if (it == records_.end()) return now;
    Record& record = it->second;
    if (now - record.last_failure >= policy_.memory && record.next_slot <= now) {
        records_.erase(it);
        return now;
    }
    if (record.failures < policy_.free_failures) return now;
    const unsigned doublings = std::min(record.failures - policy_.free_failures, 16u);
    const auto delay =
        std::min<std::chrono::milliseconds>(policy_.base * (1u << doublings), policy_.max);
    const Clock::time_point slot = std::max(now, record.next_slot) + delay;
    record.next_slot = slot;
    return slot;
}

void UnlockThrottle::record_failure(std::string_view client, std::string_view folder) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (records_.size() > SWEEP_ABOVE) forget_old(now);
    std::string key = key_of(client, folder);
    if (records_.size() >= MAX_RECORDS && !records_.contains(key)) {
        std::erase_if(records_, [&](const auto& item) {
            return item.second.failures < policy_.free_failures;
        });
        if (records_.size() >= MAX_RECORDS) return;
    }
    Record& record = records_[key];
    ++record.failures;
    record.last_failure = now;
}

void UnlockThrottle::record_success(std::string_view client, std::string_view folder) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key_of(client, folder));
    if (it != records_.end()) records_.erase(it);
}

}  // namespace tarvelin::protection

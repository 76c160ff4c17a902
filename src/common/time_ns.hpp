#pragma once

#include <cstdint>
#include <ctime>

namespace tarvelin {

// Nanoseconds since the epoch. A file can carry a time (year 2263 and later, or before 1678) that
// doesn't fit in 64-bit nanoseconds: such times are held at +-2^62 ns (about 146 years either
// side), far enough to keep their order and near enough that a difference with now still fits.
inline std::int64_t nanoseconds_of(const struct timespec& time) {
    std::int64_t ns = 0;
    constexpr std::int64_t LIMIT = std::int64_t{1} << 62;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), std::int64_t{1'000'000'000},
                               &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(time.tv_nsec), &ns) || ns > LIMIT ||
        ns < -LIMIT) {
        return time.tv_sec < 0 ? -LIMIT : LIMIT;
    }
    return ns;
}

}  // namespace tarvelin

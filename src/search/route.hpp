#pragma once

#include "access/gate.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "search/index.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvelin::search {

constexpr std::size_t MAX_QUERY_CHARACTERS = 100;
constexpr std::size_t MAX_RESULTS = 200;

// Searches allowed per second, with room for a burst, to each client address: a typing person
// makes a few; a loop hammering the index is told to slow down, and only its own address is.
// Behind that, a ceiling for the whole service, `CEILING_FACTOR` times one address's allowance
// (far above what a household's few devices send), bounds what many addresses together can
// take. At most `max_addresses` are remembered: an address whose allowance has refilled is
// forgotten first (nothing is lost), then the one seen longest ago.
class RateLimit {
  public:
    static constexpr double CEILING_FACTOR = 10;
    static constexpr std::size_t MAX_ADDRESSES = 4096;

    RateLimit(double per_second, double burst, std::size_t max_addresses = MAX_ADDRESSES);
    bool take(std::string_view client);
    std::size_t addresses() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Bucket {
        double tokens = 0;
        Clock::time_point last{};
    };
    // Refills `bucket` to now at `rate` up to `burst`.
    static void refill(Bucket& bucket, Clock::time_point now, double rate, double burst);
    void make_room(Clock::time_point now);

    mutable std::mutex mutex_;
    double per_second_;
    double burst_;
    std::size_t max_addresses_;
    Bucket total_;
    std::unordered_map<std::string, Bucket> clients_;
};

// GET /api/search?q=...&kind=video|audio|image|dir
boost::asio::awaitable<http::Reply> search_library(Index& index, boost::asio::thread_pool& pool,
                                                   access::Gate& gate, RateLimit& rate,
                                                   http::Request& request);

}  // namespace tarvelin::search

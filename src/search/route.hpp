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

namespace tarvelin::search {

constexpr std::size_t MAX_QUERY_CHARACTERS = 100;
constexpr std::size_t MAX_RESULTS = 200;

// Searches the whole service allows per second, with room for a burst: a typing person makes a
// few; a loop hammering the index is told to slow down.
class RateLimit {
  public:
    RateLimit(double per_second, double burst);
    bool take();

  private:
    std::mutex mutex_;
    double per_second_;
    double burst_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

// GET /api/search?q=...&kind=video|audio|image|dir
boost::asio::awaitable<http::Reply> search_library(Index& index, boost::asio::thread_pool& pool,
                                                   access::Gate& gate, RateLimit& rate,
                                                   http::Request& request);

}  // namespace tarvelin::search

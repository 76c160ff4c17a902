#include "http/async_semaphore.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace tarvelin::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Permit = AsyncSemaphore::Permit;

// Starts a coroutine that takes a permit and keeps it in `held` (in the order they came).
void take(
    asio::io_context& io, AsyncSemaphore& semaphore, std::vector<Permit>& held,
    std::vector<int>& order, int id,
    std::chrono::steady_clock::duration patience = std::chrono::steady_clock::duration::max()) {
    asio::co_spawn(
        io,
        [&, id, patience]() -> asio::awaitable<void> {
            Permit permit = co_await semaphore.acquire(patience);
            order.push_back(permit ? id : -id);
            held.push_back(std::move(permit));
        },
        asio::detached);
}

TEST(AsyncSemaphore, AtMostThePermitsAtOnceAndWaitersInArrivalOrder) {
    asio::io_context io;
    AsyncSemaphore semaphore(2);
    std::vector<Permit> held;
    std::vector<int> order;
    for (int id = 1; id <= 5; ++id) take(io, semaphore, held, order, id);
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(semaphore.waiting(), 3u);

    held[1].release();
    held[1].release();  // a second release gives back nothing more
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // A unit given back goes to the longest waiter even when a newcomer asks first.
    Permit moved = std::move(held[0]);
    moved = Permit();
    take(io, semaphore, held, order, 6);
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

    held.clear();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    held.clear();
    EXPECT_EQ(semaphore.available(), 2u);
    EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(AsyncSemaphore, OutOfPatienceGoesAheadWithoutAPermit) {
    asio::io_context io;
    AsyncSemaphore semaphore(1);
    std::vector<Permit> held;
    std::vector<int> order;
    take(io, semaphore, held, order, 1);
    take(io, semaphore, held, order, 2, 20ms);
    io.run_for(2s);  // returns once the second has given up
    EXPECT_EQ(order, (std::vector<int>{1, -2}));
    EXPECT_EQ(semaphore.waiting(), 0u);
    held.clear();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, WaitersEndedWithTheirLoopLoseNoUnit) {
    AsyncSemaphore semaphore(1);
    std::vector<Permit> held;
    std::vector<int> order;
    {
        asio::io_context io;
        take(io, semaphore, held, order, 1);
        take(io, semaphore, held, order, 2);  // still waiting when the loop goes
        io.poll();
        EXPECT_EQ(semaphore.waiting(), 1u);
    }
    EXPECT_EQ(semaphore.waiting(), 0u);
    {
        asio::io_context io;
        take(io, semaphore, held, order, 3);
        io.poll();
        held.clear();  // hands the unit to 3, whose loop never runs again to take it
    }
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(semaphore.waiting(), 0u);
    EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace tarvelin::http

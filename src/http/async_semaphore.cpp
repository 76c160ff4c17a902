#include "http/async_semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace tarvelin::http {

namespace asio = boost::asio;

// A coroutine waiting for a unit: it sleeps on its timer until give_back() hands it one and
// cancels the timer, or the timer runs out.
struct AsyncSemaphore::Waiter {
    asio::steady_timer timer;
    bool granted = false;  // a unit was handed over
    bool claimed = false;  // ... and wrapped in the Permit the coroutine returns
};

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
}

void AsyncSemaphore::Permit::release() {
    if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->give_back();
}

void AsyncSemaphore::give_back() {
    if (waiters_.empty()) {
        ++available_;
        return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // Wakes it through the loop, never inside the caller that gave the unit back.
    next->timer.cancel();
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(
    std::chrono::steady_clock::duration patience) {
    if (available_ > 0 && waiters_.empty()) {
        --available_;
        co_return Permit(this);
    }
    auto deadline = std::chrono::steady_clock::now();
    deadline = patience >= std::chrono::steady_clock::time_point::max() - deadline
                   ? std::chrono::steady_clock::time_point::max()
                   : deadline + patience;
    Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor, deadline)};
    waiters_.push_back(&waiter);
    // Whatever ends the wait (a unit, the deadline, the coroutine destroyed with its loop),
    // the waiter leaves the queue, and a unit handed to it that it never took is passed on.
    struct Leave {
        AsyncSemaphore& semaphore;
        Waiter& waiter;
        ~Leave() {
            if (!waiter.granted) {
                semaphore.waiters_.remove(&waiter);
            } else if (!waiter.claimed) {
                semaphore.give_back();
            }
        }
    } leave{*this, waiter};

    (void)co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter.granted) co_return Permit();  // out of patience
    waiter.claimed = true;
    co_return Permit(this);
}

}  // namespace tarvelin::http

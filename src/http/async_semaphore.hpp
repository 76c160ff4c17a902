#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <list>

namespace tarvelin::http {

// A counting semaphore for coroutines on one event loop: at most `permits` holders at a time,
// the rest wait their turn in arrival order without blocking the loop. Used to bound the
// memory of large replies in flight, each of which is held whole until its client has read it.
// Not thread-safe: acquire, and destroy permits, on the loop's thread only.
class AsyncSemaphore {
  public:
    // One unit of the semaphore, given back when the permit is destroyed or released.
    class Permit {
      public:
        Permit() = default;  // holds nothing
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        explicit operator bool() const { return semaphore_ != nullptr; }
        void release();

      private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
        AsyncSemaphore* semaphore_ = nullptr;
    };

    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // A permit as soon as one is free, first come first served. After waiting `patience`
    // without one, an empty permit: the caller goes ahead unbounded rather than wait on
    // clients that read slowly (or not at all) for longer than that.
    boost::asio::awaitable<Permit> acquire(
        std::chrono::steady_clock::duration patience = std::chrono::steady_clock::duration::max());

    std::size_t available() const { return available_; }
    std::size_t waiting() const { return waiters_.size(); }

  private:
    struct Waiter;
    // Hands a returned unit to the longest waiter, or keeps it.
    void give_back();

    std::size_t available_;
    std::list<Waiter*> waiters_;
};

}  // namespace tarvelin::http

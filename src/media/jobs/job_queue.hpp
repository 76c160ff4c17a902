#pragma once

// Which media workers are free, and the jobs waiting for one. At most `max_queue` jobs wait (a
// newcomer to a full queue turns the longest waiter away as busy), none longer than `max_wait`,
// and a job whose client has left is dropped when its turn comes. Runs on the event loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

namespace tarvelin::media {

class JobQueue {
  public:
    JobQueue(boost::asio::any_io_executor executor, std::size_t slots, std::size_t max_queue,
             std::chrono::milliseconds max_wait);
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // A free slot's number, at once or after waiting its turn. Fails with JobFailure(busy):
    // turned away, waited too long, its client left (CLIENT_LEFT), or the queue closed.
    boost::asio::awaitable<std::size_t> acquire(const std::function<bool()>& still_wanted);
    // Hands the slot to the first waiter still wanted, or marks it free.
    void release(std::size_t slot);
    // Turns every waiter away, and every later job.
    void close();
    bool closed() const { return closed_; }

  private:
    struct Waiter;

    boost::asio::any_io_executor executor_;
    std::vector<bool> busy_;
    std::size_t max_queue_;
    std::chrono::milliseconds max_wait_;
    std::deque<Waiter*> waiting_;
    bool closed_ = false;
};

}  // namespace tarvelin::media

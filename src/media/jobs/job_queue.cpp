/*
 * Lends out worker slots by number: acquire() takes a free one or suspends its caller on a timer,
 * and release() passes the slot straight to a waiter. `waiting_` points at Waiters that live
 * inside the suspended acquire() calls. Whoever pops one records a grant or a refusal in it, then
 * cancels its timer to wake it. There are no locks, so every call must run on the one event loop.
 */
#include "media/jobs/job_queue.hpp"

#include "media/media_jobs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace tarvelin::media {

namespace asio = boost::asio;

struct JobQueue::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::optional<std::size_t> granted;
    std::function<bool()> still_wanted;
    const char* refusal = nullptr;
};

JobQueue::JobQueue(asio::any_io_executor executor, std::size_t slots, std::size_t max_queue,
                   std::chrono::milliseconds max_wait)
    : executor_(std::move(executor)),
      busy_(std::max<std::size_t>(1, slots), false),
      max_queue_(max_queue),
      max_wait_(max_wait) {}

asio::awaitable<std::size_t> JobQueue::acquire(const std::function<bool()>& still_wanted) {
    if (closed_) throw JobFailure(JobFailureCode::busy, "the media workers are stopped");
    for (std::size_t slot = 0; slot < busy_.size(); ++slot) {
        if (!busy_[slot]) {
            busy_[slot] = true;
            co_return slot;
        }
    }
    Waiter me(executor_);
    me.still_wanted = still_wanted;
    if (waiting_.size() >= max_queue_ && !waiting_.empty()) {
        Waiter* oldest = waiting_.front();
        waiting_.pop_front();
        oldest->refusal = "the media workers are busy";
        oldest->timer.cancel();
    }
    waiting_.push_back(&me);
    // Removes the pointer on every way out, a timeout or a destroyed coroutine included, before
    // `me` itself goes. If it was popped already, this finds nothing.
    struct Leave {
        std::deque<Waiter*>& waiting;
        Waiter* me;
        ~Leave() { std::erase(waiting, me); }
    } leave{waiting_, &me};
    me.timer.expires_after(max_wait_);
    co_await me.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Looked at before anything else: a grant may come just as the time runs out, and a slot
    // refused here would stay busy with no one to release it.
    if (me.granted) co_return *me.granted;
    throw JobFailure(JobFailureCode::busy, me.refusal ? me.refusal : "the media workers are busy");
}

void JobQueue::release(std::size_t slot) {
    busy_[slot] = false;
    while (!waiting_.empty()) {
        Waiter* next = waiting_.front();
        waiting_.pop_front();
        if (next->still_wanted && !next->still_wanted()) {
            next->refusal = CLIENT_LEFT;
            next->timer.cancel();
            continue;
        }
        // Busy again before the waiter resumes, so a newcomer to acquire() can't take the slot in
        // between.
        busy_[slot] = true;
        next->granted = slot;
        next->timer.cancel();
        return;
    }
}

// Slots in use stay marked busy until their holders release them.
void JobQueue::close() {
    closed_ = true;
    while (!waiting_.empty()) {
        Waiter* waiter = waiting_.front();
        waiting_.pop_front();
        waiter->refusal = "the media workers are stopped";
        waiter->timer.cancel();
    }
}

}  // namespace tarvelin::media

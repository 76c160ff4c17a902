/*
 * Idle connections wait in one shared list, with one timer for all of them. Expiry and forced
 * closing only mark an entry and end its wait. The wait's handler in park() then takes the entry
 * out and, going by the mark and the error, closes the socket or resumes the session.
 */
#include "http/parked_connections.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace tarvelin::http {

using tcp = boost::asio::ip::tcp;

namespace {

// Arms the parked list's timer for the oldest connection still waiting.
void arm_parked_timer(const std::shared_ptr<SessionShared>& shared) {
    // A newcomer is due after the entries before it, so a wait already set is early enough. If its
    // entry leaves first, the timer still fires, expires nothing and is set again: with a 60 s
    // timeout, A parked at 0 s and resumed at 10 s, and B parked at 20 s, it fires at 60 s and
    // then at 80 s.
    if (shared->parked_timer_armed) return;
    auto oldest = std::find_if(shared->parked.begin(), shared->parked.end(),
                               [](const SessionShared::Parked& entry) { return !entry.expired; });
    if (oldest == shared->parked.end()) return;
    if (!shared->parked_timer) shared->parked_timer.emplace(oldest->socket.get_executor());
    shared->parked_timer_armed = true;
    shared->parked_timer->expires_at(oldest->deadline);
    shared->parked_timer->async_wait([shared](boost::system::error_code error) {
        shared->parked_timer_armed = false;
        if (error) return;
        const auto now = std::chrono::steady_clock::now();
        for (auto& entry : shared->parked) {
            if (entry.deadline > now) break;
            if (entry.expired) continue;
            // Its wait ends with an error now; that handler closes and forgets it.
            entry.expired = true;
            boost::system::error_code ignored;
            entry.socket.cancel(ignored);
        }
        arm_parked_timer(shared);
    });
}

// An entry whose wait is still pending: its handler alone erases it.
void close_entry(SessionShared::Parked& entry) {
    entry.expired = true;
    // The slot goes back now, not when the handler runs later, since close_oldest_idle() compares
    // the connection total again before each further entry.
    entry.slot.release();
    boost::system::error_code ignored;
    entry.socket.shutdown(tcp::socket::shutdown_send, ignored);
    entry.socket.close(ignored);
}

}  // namespace

std::size_t close_oldest_idle(SessionShared& shared, std::size_t keep_total) {
    std::size_t closed = 0;
    for (auto& entry : shared.parked) {
        if (shared.connections.total <= keep_total) break;
        if (entry.expired) continue;
        close_entry(entry);
        ++closed;
    }
    return closed;
}

void park(tcp::socket socket, ConnectionSlot slot, std::shared_ptr<SessionShared> shared,
          ResumeSession resume) {
    auto& parked = shared->parked;
    parked.push_back({std::move(socket), std::move(slot),
                      std::chrono::steady_clock::now() + shared->options.keep_alive_timeout});
    auto entry = std::prev(parked.end());
    // This wait's handler is the one place that takes an entry out of the list.
    entry->socket.async_wait(tcp::socket::wait_read,
                             [shared, entry, resume](boost::system::error_code error) {
                                 // Socket and slot are moved out first because the erase destroys
                                 // the entry.
                                 tcp::socket socket = std::move(entry->socket);
                                 ConnectionSlot slot = std::move(entry->slot);
                                 bool expired = entry->expired;
                                 shared->parked.erase(entry);
                                 boost::system::error_code ignored;
                                 // The wait may have succeeded with its handler still queued when
                                 // the entry was marked; cancelling can't change that result, so
                                 // the mark counts as well as the error.
                                 if (error || expired) {
                                     socket.shutdown(tcp::socket::shutdown_send, ignored);
                                     socket.close(ignored);
                                     return;
                                 }
                                 resume(std::move(socket), std::move(slot), shared);
                             });
    arm_parked_timer(shared);
}

}  // namespace tarvelin::http

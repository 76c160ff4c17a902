#include "http/parked_connections.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace tarvelin::http {

using tcp = boost::asio::ip::tcp;

namespace {

// Arms the parked list's timer for the oldest connection still waiting.
void arm_parked_timer(const std::shared_ptr<SessionShared>& shared) {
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

}  // namespace

void park(tcp::socket socket, std::shared_ptr<SessionShared> shared, ResumeSession resume) {
    auto& parked = shared->parked;
    parked.push_back(
        {std::move(socket), std::chrono::steady_clock::now() + shared->options.keep_alive_timeout});
    ++shared->connections;
    auto entry = std::prev(parked.end());
    // This wait's handler is the one place that takes an entry out of the list.
    entry->socket.async_wait(tcp::socket::wait_read,
                             [shared, entry, resume](boost::system::error_code error) {
                                 tcp::socket socket = std::move(entry->socket);
                                 bool expired = entry->expired;
                                 shared->parked.erase(entry);
                                 --shared->connections;
                                 boost::system::error_code ignored;
                                 if (error || expired) {
                                     socket.shutdown(tcp::socket::shutdown_send, ignored);
                                     socket.close(ignored);
                                     return;
                                 }
                                 resume(std::move(socket), shared);
                             });
    arm_parked_timer(shared);
}

}  // namespace tarvelin::http

/*
 * Keeps the shared counts in step with the slots that point at them: building a slot adds one to
 * both the total and its address's entry, a move hands that share on, and release() takes it back.
 */
#include "http/connection_slot.hpp"

#include <utility>

namespace tarvelin::http {

ConnectionSlot::ConnectionSlot(ConnectionCounts& counts, boost::asio::ip::address client)
    : counts_(&counts), client_(client) {
    ++counts_->total;
    ++counts_->per_client[client_];
}

// The source is left with null counts, so its destructor subtracts nothing.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), client_(other.client_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The place held so far is given up first, or its count would never go down.
        release();
        counts_ = std::exchange(other.counts_, nullptr);
        client_ = other.client_;
    }
    return *this;
}

void ConnectionSlot::release() {
    if (counts_ == nullptr) return;
    --counts_->total;
    auto entry = counts_->per_client.find(client_);
    // An address going from 1 to 0 loses its entry, so the map doesn't grow with every client ever
    // seen.
    if (entry != counts_->per_client.end() && --entry->second == 0) {
        counts_->per_client.erase(entry);
    }
    counts_ = nullptr;
}

std::size_t ConnectionSlot::client_connections() const {
    if (counts_ == nullptr) return 0;
    auto entry = counts_->per_client.find(client_);
    return entry == counts_->per_client.end() ? 0 : entry->second;
}

}  // namespace tarvelin::http

#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <unordered_map>

namespace tarvelin::http {

// Open connections, in total and per client address; touched only on the event loop.
struct ConnectionCounts {
    std::size_t total = 0;
    std::unordered_map<boost::asio::ip::address, std::size_t> per_client = {};
};

// One open connection's place in the counts, from accept to close. It moves with the socket
// (into a parked entry and back), so a connection is counted exactly once wherever it is.
class ConnectionSlot {
  public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionCounts& counts, boost::asio::ip::address client);
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

    // Leaves the counts now; later calls do nothing.
    void release();
    bool held() const { return counts_ != nullptr; }
    const boost::asio::ip::address& client() const { return client_; }
    // Open connections from this slot's client address, this one included.
    std::size_t client_connections() const;

  private:
    ConnectionCounts* counts_ = nullptr;
    boost::asio::ip::address client_;
};

}  // namespace tarvelin::http

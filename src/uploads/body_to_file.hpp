#pragma once

#include "http/raw_body.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>

namespace tarvelin::uploads {

struct Transfer {
    enum class Outcome {
        complete,     // the whole body is in the file
        client_gone,  // the client closed, reset or fell silent: what arrived is in the file
        write_failed  // the file refused a write (`error`: ENOSPC, EIO, ...)
    };
    Outcome outcome = Outcome::complete;
    int error = 0;
    std::uint64_t written = 0;  // bytes that reached the file, from `offset` on
};

// Moves a raw request body into `fd` starting at `offset`: received into a buffer on the event
// loop, written to the file on the worker pool, so that the loop never waits for the disk.
// (splice through a pipe spares the copy through our memory, but costs more CPU than it saves
// once the disk's write-back runs beside it.) The file is not synced here.
boost::asio::awaitable<Transfer> body_to_file(http::RawBody& body, int fd, std::uint64_t offset,
                                              boost::asio::thread_pool& workers);

}  // namespace tarvelin::uploads

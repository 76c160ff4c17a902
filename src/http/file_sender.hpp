#pragma once

#include "http/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tarvelin::http {

// Sends `head` and then `body.length` bytes of the file from `body.offset` with sendfile(2).
// Bytes already in the page cache go out from the event loop, as much as the socket takes;
// anything that may need the disk is sent from a worker, at most 1 MiB a step, so a cold
// cache stalls only its own transfer. The head's write is bounded by the stream's deadline,
// which the caller arms for the write step; a full socket is then awaited at most
// `idle_timeout` at a time. A file named by path is opened only now and closed on return.
// False when the connection must close: the client left or stalled, the file couldn't be
// opened or ended early, or it lies outside its confining root.
boost::asio::awaitable<bool> send_file(boost::beast::tcp_stream& stream,
                                       boost::asio::thread_pool& workers, std::string_view head,
                                       const FileBody& body,
                                       std::chrono::milliseconds idle_timeout);

// True when the open descriptor `fd` names a file at or below `root` (a resolved absolute
// directory), compared by whole components: the kernel's own record of the file's path
// (/proc/self/fd) after every link was followed, not the path the caller opened.
bool descriptor_lies_under(int fd, std::string_view root);

}  // namespace tarvelin::http

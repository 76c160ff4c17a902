/*
 * Carries frames over the worker's blocking socket: receive_job takes in one job with its
 * descriptors, send_frame writes one frame of the answer. A stream socket may split a frame
 * anywhere, so both carry on after partial transfers. The ends differ when the server goes away:
 * receive_job returns none between frames and throws inside one, while send_frame ends the
 * process.
 */
#include "media_worker/channel.hpp"

#include <boost/json/parse.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvelin::media_worker {
namespace {

namespace json = boost::json;

// Reads exactly `size` bytes; false on a clean end before the first byte.
bool read_exact(int socket, char* data, std::size_t size) {
    // A size of 0 returns true without reading, so an empty payload doesn't count as a closed
    // socket.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(socket, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        if (n == 0) {
            if (done == 0) return false;
            throw std::runtime_error("the server closed the socket mid-frame");
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<Job> receive_job(int socket) {
    media::FrameHeader header;
    iovec vector{&header, sizeof header};
    // Room for MAX_JOB_FDS descriptors, aligned because the kernel writes cmsghdr structures into
    // it. If more are sent than fit, MSG_CTRUNC is set.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * media::MAX_JOB_FDS)] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t n = -1;
    do {
        // The descriptors arrive with the first byte, so the first receive has to be recvmsg; a
        // plain read would lose them. The flag keeps them from passing to a program started by
        // exec.
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(std::string("recvmsg: ") + std::strerror(errno));
    if (n == 0) return std::nullopt;

    Job job;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg; cmsg = CMSG_NXTHDR(&message, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts its own header too: with 8 bytes left after taking that off, there are
        // two descriptors.
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(cmsg));
        for (std::size_t i = 0; i < count; ++i) job.fds.emplace_back(fds[i]);
    }
    if (message.msg_flags & MSG_CTRUNC) throw std::runtime_error("descriptors were lost");
    // If only 5 of the 12 header bytes came, the other 7 are read in behind them. A close at this
    // point is mid-frame, though read_exact sees it as a clean end.
    if (static_cast<std::size_t>(n) < sizeof header &&
        !read_exact(socket, reinterpret_cast<char*>(&header) + n, sizeof header - n)) {
        throw std::runtime_error("the server closed the socket mid-frame");
    }
    // The length is checked before a buffer of that size is allocated.
    if (header.magic != media::FRAME_MAGIC || header.kind != media::FrameKind::job ||
        header.length > media::MAX_JOB_PAYLOAD) {
        throw std::runtime_error("malformed job frame");
    }
    std::string payload(header.length, '\0');
    if (!read_exact(socket, payload.data(), payload.size())) {
        throw std::runtime_error("the server closed the socket mid-frame");
    }
    json::value value = json::parse(payload);
    json::object& object = value.as_object();
    // "kind" is required, and at() throws without it; "params" may be missing or not an object,
    // and is then left out.
    job.kind = std::string(object.at("kind").as_string());
    if (auto* params = object.if_contains("params"); params && params->is_object()) {
        job.params = std::move(params->as_object());
    }
    return job;
}

void send_frame(int socket, media::FrameKind kind, std::string_view payload) {
    media::FrameHeader header{media::FRAME_MAGIC, kind, static_cast<std::uint32_t>(payload.size())};
    // Header and payload go out in one call without being joined in a copy. sendmsg only reads the
    // buffers, so the const_cast changes nothing.
    iovec vectors[2] = {{&header, sizeof header},
                        {const_cast<char*>(payload.data()), payload.size()}};
    std::size_t total = sizeof header + payload.size();
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = 2;
    while (total > 0) {
        // Without MSG_NOSIGNAL a closed socket would raise SIGPIPE instead of returning an error.
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);  // the server is gone: nobody wants the rest
        total -= static_cast<std::size_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        // Moves the vectors past what was sent: after 20 bytes the 12 of the header are used up
        // and the payload starts 8 bytes further on.
        while (left > 0 && message.msg_iovlen > 0) {
            iovec& first = message.msg_iov[0];
            const std::size_t step = std::min(left, first.iov_len);
            first.iov_base = static_cast<char*>(first.iov_base) + step;
            first.iov_len -= step;
            left -= step;
            if (first.iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
}

}  // namespace tarvelin::media_worker

#include "http/connection.hpp"

#include "common/log.hpp"
#include "http/async_semaphore.hpp"
#include "http/deadline.hpp"
#include "http/dispatch.hpp"
#include "http/reply_head.hpp"
#include "http/reply_writer.hpp"
#include "http/spawn.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

// A connection's life, as states and the steps between them:
//
//   accepted ──(over a cap: 503)──────────────────────────────────────────────┐
//      │                                                                       │
//      v                                                                       v
//   reading ──> responding ──> writing ──(keep-alive)──> between ──(bytes)──> reading
//      ^            │             │                        │                   │
//      │            │             │           (nothing yet)│                   │
//      │            └─────────────┴──(close, error)────────┼────────────> closing
//      │                                                   v                   ^
//      └────────────(the next request's bytes)──────── parked ──(timeout, cap)─┘
//
// `reading` reads a header; `responding` is dispatch (router, body, handler); `writing` keeps the
// reply's body within the reply budget and writes it; `between` lets the other connections have
// their turn and looks for a next request already arriving; `parked` holds only the socket, its
// slot and one wait for readability, and a new coroutine takes the connection up again at
// `reading`; `closing` shuts the sending side, drains after a refusal, and closes.

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Open connections, in total and per client address; touched only on the event loop.
struct ConnectionCounts {
    std::size_t total = 0;
    std::unordered_map<asio::ip::address, std::size_t> per_client = {};
};

// One open connection's place in the counts, from accept to close. It moves with the socket
// (into a parked entry and back), so a connection is counted exactly once wherever it is.
class ConnectionSlot {
  public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionCounts& counts, asio::ip::address client)
        : counts_(&counts), client_(client) {
        ++counts_->total;
        ++counts_->per_client[client_];
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : counts_(std::exchange(other.counts_, nullptr)), client_(other.client_) {}
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            release();
            counts_ = std::exchange(other.counts_, nullptr);
            client_ = other.client_;
        }
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

    // Leaves the counts now; later calls do nothing.
    void release() {
        if (counts_ == nullptr) return;
        --counts_->total;
        auto entry = counts_->per_client.find(client_);
        if (entry != counts_->per_client.end() && --entry->second == 0) {
            counts_->per_client.erase(entry);
        }
        counts_ = nullptr;
    }
    const asio::ip::address& client() const { return client_; }
    // Open connections from this slot's client address, this one included.
    std::size_t client_connections() const {
        if (counts_ == nullptr) return 0;
        auto entry = counts_->per_client.find(client_);
        return entry == counts_->per_client.end() ? 0 : entry->second;
    }

  private:
    ConnectionCounts* counts_ = nullptr;
    asio::ip::address client_;
};

// The peer's address, found once per connection; an IPv4 client reaching an IPv6 socket is
// named by its IPv4 form, so it is counted and throttled as one client whichever way it came.
// Unspecified when the peer is already gone.
asio::ip::address peer_address(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto address = socket.remote_endpoint(ec).address();
    if (ec) return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

// What every connection of one server shares.
struct Connections::Shared : std::enable_shared_from_this<Shared> {
    Shared(const Router& router_, asio::thread_pool& workers_, asio::thread_pool& spill_writer_,
           ServerOptions options_)
        : router(router_),
          workers(workers_),
          spill_writer(spill_writer_),
          options(std::move(options_)),
          reply_budget(options.reply_memory_limit, options.reply_spill_limit,
                       options.reply_spill_dir) {}

    const Router& router;
    asio::thread_pool& workers;
    asio::thread_pool& spill_writer;  // see Connections::spill_writer_
    const ServerOptions options;
    ConnectionCounts counts;
    // Large replies being produced or sent; see Route::large_reply.
    AsyncSemaphore large_replies{LARGE_REPLIES};
    // In-memory reply bodies until they are sent.
    ReplyBudget reply_budget;

    // Keep-alive connections between requests, oldest first: they share one timeout, so one
    // timer, set for the oldest, serves them all. An entry leaves the list only in its own
    // wait's handler.
    struct Parked {
        tcp::socket socket;
        ConnectionSlot slot;
        std::chrono::steady_clock::time_point deadline;
        bool expired = false;
    };
    std::list<Parked> parked = {};
    std::optional<asio::steady_timer> parked_timer = {};
    bool parked_timer_armed = false;

    void run(tcp::socket socket, ConnectionSlot slot, bool accepted);
    void park(tcp::socket socket, ConnectionSlot slot);
    void arm_parked_timer();
    std::size_t close_oldest_parked(std::size_t keep_total);
};

namespace {

class Connection {
  public:
    enum class State { accepted, reading, between, parked, closing, done };

    Connection(tcp::socket socket, ConnectionSlot slot, std::shared_ptr<Connections::Shared> shared)
        : stream_(std::move(socket)),
          shared_(std::move(shared)),
          slot_(std::move(slot)),
          client_address_(slot_.client().is_unspecified() ? "unknown"
                                                          : slot_.client().to_string()) {}

    // Runs the state machine from `state` until the connection closes or is parked.
    asio::awaitable<void> run(State state) {
        while (state != State::done) {
            switch (state) {
                case State::accepted:
                    state = co_await admit();
                    break;
                case State::reading:
                    state = co_await serve_request();
                    break;
                case State::between:
                    state = co_await between_requests();
                    break;
                case State::parked:
                    shared_->park(stream_.release_socket(), std::move(slot_));
                    state = State::done;
                    break;
                case State::closing:
                    co_await close();
                    state = State::done;
                    break;
                case State::done:
                    break;
            }
        }
    }

  private:
    asio::awaitable<State> admit();
    asio::awaitable<State> serve_request();
    asio::awaitable<State> between_requests();
    asio::awaitable<bool> write(Reply reply, const Request& request, bool keep_alive, bool http10);
    asio::awaitable<void> close();

    beast::tcp_stream stream_;
    std::shared_ptr<Connections::Shared> shared_;
    ConnectionSlot slot_;
    std::string client_address_;
    beast::flat_buffer buffer_;
    bool linger_ = false;  // drain what the client still sends before closing
};

// A new connection is refused when its address or the server is over its cap. Idle
// keep-alive connections make room first when the server nears its cap, oldest first: a
// waiting browser reconnects at no cost, while a refused one sees an error.
asio::awaitable<Connection::State> Connection::admit() {
    const ServerOptions& options = shared_->options;
    std::optional<std::string_view> refusal;
    if (slot_.client_connections() > options.max_connections_per_client) {
        refusal = "Too many connections from this address";
    } else {
        const std::size_t high_water =
            options.max_connections - options.max_connections / IDLE_CLOSE_SHARE;
        if (shared_->counts.total > high_water) shared_->close_oldest_parked(high_water);
        if (shared_->counts.total > options.max_connections) refusal = "Too many connections";
    }
    if (refusal) {
        const Request none;
        co_await write(Reply::error(503, *refusal), none, false, false);
        co_return State::closing;
    }
    // A reply's head waits for its body (MSG_MORE) and sendfile groups its own segments; the
    // last, short segment of a reply should leave at once, not wait for an ACK.
    boost::system::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    co_return State::reading;
}

// Reads one request, answers it and writes the reply: `between` when the connection stays
// open for the next, else `closing`.
asio::awaitable<Connection::State> Connection::serve_request() {
    const ServerOptions& options = shared_->options;
    HeaderParser header_parser;
    header_parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Beast refuses a Content-Length above its default 1 MB limit while reading the header;
    // each body reader sets the limit of its route once the route is known.
    header_parser.body_limit(boost::none);
    // The time between requests is spent parked; a request that has begun must arrive whole.
    arm_deadline(stream_, options, Step::read);
    auto [read_error, header_bytes] = co_await bhttp::async_read_header(
        stream_, buffer_, header_parser, asio::as_tuple(asio::use_awaitable));
    (void)header_bytes;

    Request request;  // stays empty when the header didn't arrive
    // Not a conditional expression: GCC 12 destroys temporaries twice around a co_await in one.
    Outcome outcome;
    if (read_error) {
        outcome = header_failure(read_error, header_parser, buffer_);
    } else {
        const DispatchContext context{stream_,          buffer_,         options,
                                      shared_->workers, shared_->router, shared_->large_replies,
                                      client_address_};
        outcome = co_await dispatch(context, header_parser, request);
    }
    if (!outcome.reply) co_return State::closing;
    const bool http10 = !read_error && header_parser.get().version() < 11;
    const bool stays_open =
        co_await write(std::move(*outcome.reply), request, outcome.keep_alive, http10);
    co_return stays_open ? State::between : State::closing;
}

// The one place a reply leaves; true when the connection stays open for the next request.
asio::awaitable<bool> Connection::write(Reply reply, const Request& request, bool keep_alive,
                                        bool http10) {
    const bool head_only = request.method == "HEAD";
    // Returned once the reply is written or the connection is given up.
    ReplyBudget::Lease held;
    if (!head_only && !has_no_body(reply.status)) {
        held = co_await hold_body(shared_->reply_budget, shared_->spill_writer, reply, request,
                                  client_address_);
    }
    // A refusal that ends the connection may leave the client's request partly unread.
    if (!keep_alive && reply.status >= 400) linger_ = true;
    co_return co_await write_reply(stream_, shared_->workers, shared_->options, reply,
                                   Framing{keep_alive, http10, head_only});
}

// Parking a connection between requests costs a socket wait and, on resuming, a new coroutine
// and stream. A busy client (a browser fetching a page's files, a player asking for the next
// range) sends its next request right after reading a reply: let the other connections have
// their turn first, and if the request has begun to arrive meanwhile, serve it here.
asio::awaitable<Connection::State> Connection::between_requests() {
    if (buffer_.size() > 0) co_return State::reading;  // pipelined
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    const auto space = buffer_.prepare(4096);
    ssize_t got;
    do {
        got = ::recv(stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        buffer_.commit(static_cast<std::size_t>(got));
        co_return State::reading;
    }
    // A peer that closed or failed is closed by the next read; nothing yet: park.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return State::reading;
    co_return State::parked;
}

// Every connection ends here: the sending side is shut first, so that the client reads what
// was sent before the close. Closing a socket with unread bytes makes the kernel reset the
// connection, and a reset can discard the refusal just sent before the client reads it (a
// browser still sending a large body, a pipeline after a bad request). So after a refusal what
// still arrives is read and dropped, for a short while, before the socket closes.
asio::awaitable<void> Connection::close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger_) {
        arm_deadline(stream_, shared_->options, Step::drain);
        std::size_t drained = 0;
        while (drained < DRAIN_LIMIT) {
            auto [error, got] = co_await stream_.async_read_some(
                buffer_.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
            if (error) break;
            drained += got;
        }
    }
    stream_.close();
}

}  // namespace

// A connection's coroutine: a new one from `accepted`, a parked one taken up again at
// `reading`. An error that escapes a step ends the connection with a log line.
void Connections::Shared::run(tcp::socket socket, ConnectionSlot slot, bool accepted) {
    auto executor = socket.get_executor();
    auto body = [](tcp::socket socket, ConnectionSlot slot, std::shared_ptr<Shared> shared,
                   bool accepted) -> asio::awaitable<void> {
        Connection connection(std::move(socket), std::move(slot), std::move(shared));
        try {
            co_await connection.run(accepted ? Connection::State::accepted
                                             : Connection::State::reading);
        } catch (const std::exception& error) {
            logger().error("Connection error: {}", log_cut(error.what()));
        }
    };
    asio::co_spawn(executor, body(std::move(socket), std::move(slot), shared_from_this(), accepted),
                   log_escape("connection"));
}

// Keeps a keep-alive connection between requests with only its socket, a place in the parked
// list and one wait for readability, so that thousands of idle browsers cost little. The next
// request's first bytes take it up again; the keep-alive timeout, a cap under pressure or the
// peer's close ends it. Its slot keeps it counted meanwhile.
void Connections::Shared::park(tcp::socket socket, ConnectionSlot slot) {
    parked.push_back({std::move(socket), std::move(slot),
                      std::chrono::steady_clock::now() + options.keep_alive_timeout});
    auto entry = std::prev(parked.end());
    entry->socket.async_wait(tcp::socket::wait_read,
                             [self = shared_from_this(), entry](boost::system::error_code error) {
                                 tcp::socket socket = std::move(entry->socket);
                                 ConnectionSlot slot = std::move(entry->slot);
                                 const bool expired = entry->expired;
                                 self->parked.erase(entry);
                                 if (error || expired) {
                                     close_socket(socket);
                                     return;
                                 }
                                 self->run(std::move(socket), std::move(slot), false);
                             });
    arm_parked_timer();
}

// Arms the parked list's timer for the oldest connection still waiting; when it fires, every
// entry past its deadline has its wait cancelled (its handler then closes it).
void Connections::Shared::arm_parked_timer() {
    if (parked_timer_armed) return;
    auto oldest = std::find_if(parked.begin(), parked.end(),
                               [](const Parked& entry) { return !entry.expired; });
    if (oldest == parked.end()) return;
    if (!parked_timer) parked_timer.emplace(oldest->socket.get_executor());
    parked_timer_armed = true;
    parked_timer->expires_at(oldest->deadline);
    parked_timer->async_wait([self = shared_from_this()](boost::system::error_code error) {
        self->parked_timer_armed = false;
        if (error) return;
        const auto now = std::chrono::steady_clock::now();
        for (auto& entry : self->parked) {
            if (entry.deadline > now) break;
            if (entry.expired) continue;
            entry.expired = true;
            boost::system::error_code ignored;
            entry.socket.cancel(ignored);
        }
        self->arm_parked_timer();
    });
}

// Closes parked connections, oldest first, until at most `keep_total` connections are open or
// none is parked; their waits, still pending, take them out of the list.
std::size_t Connections::Shared::close_oldest_parked(std::size_t keep_total) {
    std::size_t closed = 0;
    for (auto& entry : parked) {
        if (counts.total <= keep_total) break;
        if (entry.expired) continue;
        entry.expired = true;
        entry.slot.release();
        close_socket(entry.socket);
        ++closed;
    }
    return closed;
}

Connections::Connections(const Router& router, asio::thread_pool& workers, ServerOptions options)
    : shared_(std::make_shared<Shared>(router, workers, spill_writer_, std::move(options))) {}

// A body being written into a file is finished first: its coroutine, and the body, go only
// with the event loop.
Connections::~Connections() {
    spill_writer_.join();
}

void Connections::start(tcp::socket socket) {
    ConnectionSlot slot(shared_->counts, peer_address(socket));
    shared_->run(std::move(socket), std::move(slot), true);
}

const ReplyBudget& Connections::reply_budget() const {
    return shared_->reply_budget;
}

}  // namespace tarvelin::http

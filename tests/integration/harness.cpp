/*
 * Runs the service inside the test process, on a thread of its own, and supplies the clients and
 * file helpers that exercise it. Constructing a TestServer lays out a temporary folder, loads
 * settings, lets the test adjust them, opens a loopback port and starts the service; destroying it
 * stops and joins that thread. Requests travel over TCP, either through request(), which the GET
 * and form helpers build on, or through raw_exchange() for bytes an HTTP library would not
 * produce. Settings belong in the tweak callback, which runs before the service exists.
 */
#include "harness.hpp"

#include "app/logging.hpp"
#include "app/service.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvelin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order, so temp, declared first, outlives the service that works
// in its folder.
struct TestServer::Impl {
    TempDir temp;
    app::Settings settings;
    std::unique_ptr<app::Service> service;
    std::thread thread;
    unsigned short port = 0;
    fs::path app_dir;
};

namespace {

// A listening socket on 127.0.0.1 with a port the kernel picks.
int listen_loopback(unsigned short& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // sin_port stays 0 from the initialiser, which asks the kernel for a free port, so servers
    // running side by side don't collide.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 2048) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    // bind doesn't write the chosen port back; getsockname fetches it, in network byte order.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

TestServer::TestServer(std::function<void(app::Settings&)> tweak)
    : impl_(std::make_unique<Impl>()) {
    // As main() does: a client that leaves mid-stream fails that one write with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The temporary path may run through a symlink; resolving it first keeps paths built from it
    // comparable with resolved ones.
    fs::path base = fs::canonical(impl_->temp.path());
    fs::create_directories(base / "media");
    fs::create_directories(base / "app");
    std::string media = (base / "media").string(), app = (base / "app").string();
    // Takes the place of an environment lookup: a name not listed here counts as unset, whatever
    // the machine running the tests defines.
    impl_->settings = app::load_settings([&](const char* name) -> std::optional<std::string> {
        std::string_view n = name;
        if (n == "TARVELIN_VIDEO_DIR") return media;
        if (n == "TARVELIN_APP_DIR") return app;
        if (n == "TARVELIN_PORT") return "0";
        return std::nullopt;
    });
    impl_->settings.worker_threads = 2;
    impl_->settings.media_worker = TARVELIN_MEDIA_WORKER;
    impl_->settings.media_workers = 1;
    impl_->settings.media_test_jobs = true;
    impl_->app_dir = app;
    // Runs after the harness's own values, so a test can override them, and before logging and the
    // service, which are set up from the result.
    if (tweak) tweak(impl_->settings);
    app::setup_logging(impl_->settings.log_file,
                       {impl_->settings.log_max_bytes, impl_->settings.log_backups});
    impl_->service = std::make_unique<app::Service>(impl_->settings);
    impl_->service->run_start_up_actions();
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the kernel queues it until it is accepted.
    int fd = listen_loopback(impl_->port);
    impl_->thread = std::thread([this, fd] { impl_->service->run({fd}); });
}

TestServer::~TestServer() {
    // The order matters: stop() lets run() return, join() waits for that, and only then may the
    // service be destroyed. Destroying a thread that is still joinable would terminate the
    // process.
    impl_->service->stop();
    impl_->thread.join();
    impl_->service.reset();
}

const app::Settings& TestServer::settings() const {
    return impl_->settings;
}
const http::ReplyBudget& TestServer::reply_budget() const {
    return impl_->service->reply_budget();
}
const fs::path& TestServer::media_root() const {
    return impl_->settings.video_root;
}
const fs::path& TestServer::app_dir() const {
    return impl_->app_dir;
}
unsigned short TestServer::port() const {
    return impl_->port;
}
// Reads the current log file only; lines already rotated into a backup are not included.
std::string TestServer::log() const {
    return read_file(impl_->settings.log_file);
}

// Gives the first match, ignoring case as HTTP header names require. nullopt means absent, which
// differs from present with an empty value.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The sizes are compared first because this form of std::equal would read past the end of
        // a shorter name.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

// Wraps each pair in a one-header Response to reuse the matching in header(). Duplicates are kept
// in order, which repeated Set-Cookie headers need.
std::vector<std::string> Response::headers_named(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        Response single;
        single.headers = {{key, value}};
        if (single.header(name)) values.push_back(value);
    }
    return values;
}

// Throws when the body isn't valid JSON, so a test expecting JSON fails on any other reply.
boost::json::value Response::json() const {
    return boost::json::parse(body);
}

// Opens a new blocking connection for each call; a failed connect, write or read throws.
Response request(unsigned short port, std::string_view method, std::string_view target,
                 const Headers& headers, std::string_view body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::connection, "close");
    // insert() adds and doesn't replace, so a name given twice is sent twice.
    for (const auto& [name, value] : headers) req.insert(name, value);
    // A POST without a body still has to state Content-Length: 0, which prepare_payload() adds.
    if (!body.empty() || method == "POST") {
        req.body() = std::string(body);
        req.prepare_payload();
    }
    bhttp::write(socket, req);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts the parser's default size cap, which would make a large download fail.
    parser.body_limit(boost::none);
    // A HEAD reply announces a length but carries no body; without this the read would wait for
    // bytes that never come.
    parser.skip(method == "HEAD");
    bhttp::read(socket, buffer, parser);
    Response response;
    response.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(parser.get().body());
    return response;
}

Response get(unsigned short port, std::string_view target, const Headers& headers) {
    return request(port, "GET", target, headers);
}

namespace {

// Works byte by byte, so UTF-8 text becomes one escape per byte: "a b&" gives "a+b%26". The
// unsigned type keeps c >> 4 within 0 to 15 for bytes above 127.
std::string form_encode(std::string_view text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

Response post_form(unsigned short port, std::string_view target, const Headers& fields,
                   const Headers& headers) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += form_encode(name) + "=" + form_encode(value);
    }
    Headers all = headers;
    all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return request(port, "POST", target, all, body);
}

Response post_multipart(unsigned short port, std::string_view target, const Headers& fields,
                        const std::optional<FilePart>& file, const Headers& headers) {
    // The header carries this string as it is, each part puts "--" before it, and the closing line
    // adds "--" after it too. File content must not contain it.
    const std::string boundary = "----tarvelin-test-boundary-7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\n\r\n" + value + "\r\n";
    }
    // With nullopt the form goes out without a file part, which is how a test provokes the
    // missing-field error.
    if (file) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file->field +
                "\"; filename=\"" + file->filename + "\"\r\nContent-Type: " + file->content_type +
                "\r\n\r\n" + file->content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    Headers all = headers;
    all.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    return request(port, "POST", target, all, body);
}

// Returns whatever arrived until the server closed, a read timed out or the deadline passed. These
// ends look alike in the result, so callers measure the time to tell them apart.
std::string raw_exchange(unsigned short port, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // The server may refuse and close before taking all the bytes; its reply can still be read
        // below.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only between reads, and one read may itself wait for the full
    // timeout, so a call can last almost twice as long.
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Turns a reply's cookies into a Cookie header value: "a=1; Path=/" and "b=2" give "a=1; b=2".
// Without a ';' the whole value is kept.
std::string cookies_from(const Response& response) {
    std::string out;
    for (const auto& value : response.headers_named("Set-Cookie")) {
        std::string pair = value.substr(0, value.find(';'));
        if (!out.empty()) out += "; ";
        out += pair;
    }
    return out;
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Catches a failed open as well, since writing to an unopened stream leaves it in a failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The reference points into the service, so it must not be used after the server is destroyed.
const std::vector<http::Route>& TestServer::routes() const {
    return impl_->service->router().routes();
}

// Runs the script only if its output is missing or older than the script itself, and returns the
// folder, or an empty path on failure.
fs::path generated_fixtures(const std::string& script, const std::string& folder) {
    const std::string maker =
        std::string(TARVELIN_SOURCE_DIR) + "/tests/integration/media_fixtures/" + script;
    const std::string dir = std::string(TARVELIN_BUILD_DIR) + "/" + folder;
    // The lock makes parallel test processes take turns, and lies beside the folder so that it can
    // be taken before the folder exists. The stamp is touched only after success, so a failed run
    // is tried again.
    const std::string command = "flock " + dir + ".lock sh -c '[ " + dir + "/.stamp -nt " + maker +
                                " ] || { " + maker + " " + dir + " && touch " + dir + "/.stamp; }'";
    if (std::system(command.c_str()) != 0) return {};
    return dir;
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for those that have no
// input: "M" (0x4D) gives 19, 16 and two pads, "TQ==".
std::string base64(std::string_view in) {
    static constexpr char TABLE[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += TABLE[(v >> 18) & 63];
        out += TABLE[(v >> 12) & 63];
        out += i + 1 < in.size() ? TABLE[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? TABLE[v & 63] : '=';
    }
    return out;
}

// A file that is missing or can't be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tarvelin::testing

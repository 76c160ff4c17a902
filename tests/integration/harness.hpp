#pragma once

// Test helpers: an in-process server on 127.0.0.1 with its own temporary media and application
// directories, and a small synchronous HTTP client.

#include "app/settings.hpp"
#include "http/reply_budget.hpp"
#include "http/router.hpp"

#include "../support/temp_dir.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin::testing {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

class TestServer {
  public:
    // Starts a server on a free port with media root <tmp>/media and app dir <tmp>/app
    // (both created). `tweak` may change the settings before start (timeouts, limits).
    explicit TestServer(std::function<void(app::Settings&)> tweak = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const app::Settings& settings() const;
    const fs::path& media_root() const;  // VIDEO_ROOT, resolved
    const fs::path& app_dir() const;
    unsigned short port() const;
    std::string log() const;                         // the log file's text so far
    const std::vector<http::Route>& routes() const;  // the server's route table
    // In-memory reply bodies waiting for their clients, and their spilled copies.
    const http::ReplyBudget& reply_budget() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Response {
    unsigned status = 0;
    Headers headers;  // in the order received
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    std::vector<std::string> headers_named(std::string_view name) const;
    boost::json::value json() const;  // throws when the body isn't JSON
};

Response request(unsigned short port, std::string_view method, std::string_view target,
                 const Headers& headers = {}, std::string_view body = {});
Response get(unsigned short port, std::string_view target, const Headers& headers = {});
// application/x-www-form-urlencoded
Response post_form(unsigned short port, std::string_view target, const Headers& fields,
                   const Headers& headers = {});

struct FilePart {
    std::string field = "file";
    std::string filename;
    std::string content;
    std::string content_type = "application/octet-stream";
};
// multipart/form-data: the text fields first, then the file part when given.
Response post_multipart(unsigned short port, std::string_view target, const Headers& fields,
                        const std::optional<FilePart>& file, const Headers& headers = {});

// Sends raw bytes and returns everything read until the server closes or `timeout` passes.
std::string raw_exchange(unsigned short port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// "name=value; ..." for a Cookie header, from a response's Set-Cookie headers.
std::string cookies_from(const Response& response);

// Writes a file, creating its parent directories.
void write_file(const fs::path& path, std::string_view content);
// Reads a whole file.
std::string read_file(const fs::path& path);

// Standard base64 with padding (tus metadata values).
std::string base64(std::string_view in);

// The media fixtures that tests/integration/media_fixtures/<script> makes, in the build tree's
// folder `folder`: made once and shared by the test processes (ctest runs each case in its
// own; a lock keeps them from making it twice at once), and again whenever the script changes.
// Empty when the script fails.
fs::path generated_fixtures(const std::string& script, const std::string& folder);

}  // namespace tarvelin::testing

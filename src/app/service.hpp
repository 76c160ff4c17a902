#pragma once

#include "app/settings.hpp"
#include "http/reply_budget.hpp"
#include "http/router.hpp"

#include <memory>
#include <vector>

namespace tarvelin::app {

// The running service: the event loop, the worker pool, the routes and the HTTP server on the
// listening sockets handed to it.
class Service {
  public:
    explicit Service(Settings settings);
    ~Service();

    // The route table, as built from the settings.
    const http::Router& router() const;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // What must happen before anything listens: the password file's initialisation.
    void run_start_up_actions();
    // From now on SIGINT and SIGTERM stop the service (once it runs) instead of killing the
    // process; called before anything listens, so no signal finds the default action.
    void stop_on_signals();
    // Serves on the sockets (taking ownership) until stop() or a signal.
    void run(const std::vector<int>& listen_fds);
    // Stops accepting and ends the loop; safe from any thread.
    void stop();
    // In-memory reply bodies waiting for their clients (read by tests).
    const http::ReplyBudget& reply_budget() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Start-up in order: settings, logging, the password file, the listeners, then serving.
// Returns the process exit status.
int run_main();

}  // namespace tarvelin::app

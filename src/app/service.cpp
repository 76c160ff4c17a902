/*
 * Builds the running service from its settings and takes it from start-up to shutdown. run_main()
 * loads the settings, raises the descriptor limit, sets up logging, checks the media worker, then
 * constructs a Service, prepares it and opens the sockets before it enters run(). One thread runs
 * the event loop, while blocking work goes to a thread pool; both use the parts held in Impl.
 * stop(), called directly or by a signal, ends the loop, and the destructor then winds the parts
 * down in a fixed order.
 */
#include "app/service.hpp"

#include "http/spool.hpp"

#include "app/listeners.hpp"
#include "app/logging.hpp"
#include "app/routes.hpp"
#include "app/worker_check.hpp"
#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "http/event_loop.hpp"
#include "http/server.hpp"
#include "http/spool.hpp"
#include "protection/password_store.hpp"
#include "search/index.hpp"
#include "search/route.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <optional>

namespace tarvelin::app {

namespace asio = boost::asio;

// Owns the parts of the service. They hold references to one another, and some callbacks hold
// `this`, so an Impl must stay at one address; Service keeps it behind a unique_ptr.
struct Service::Impl {
    explicit Impl(Settings s)
        : settings(std::move(s)),
          store(settings.app_dir.empty() ? fs::path(".") : fs::path(settings.app_dir),
                settings.password_file, {settings.password_max_keys, settings.password_max_bytes}),
          media_root(settings.video_root),
          workers(settings.worker_threads),
          media{media::MediaJobs(io.get_executor(), media_options()),
                media::DerivedCache(settings.cache_dir, settings.cache_max_bytes), workers},
          search(search_options()),
          search_rate(settings.search_rate_per_second, settings.search_burst),
          router(make_router({.settings = settings,
                              .store = store,
                              .workers = workers,
                              .media = media,
                              .search = search,
                              .search_rate = search_rate,
                              .media_root = media_root,
                              .library_changes = search})),
          server(io, workers, router, server_options()) {
        configure_repeated_warnings(settings.repeated_warning_burst,
                                    settings.repeated_warning_window);
    }

    // Sums up repeated warnings soon after their window ends, even when nothing else is logged.
    void flush_warnings_later() {
        // Each run arms the timer for the next second, so the chain goes on until the wait is
        // cancelled or the loop stops.
        warnings_timer.expires_after(std::chrono::seconds(1));
        warnings_timer.async_wait([this](const boost::system::error_code& error) {
            if (error) return;
            flush_repeated_warnings();
            flush_warnings_later();
        });
    }

    http::ServerOptions server_options() const {
        http::ServerOptions options;
        options.keep_alive_timeout = settings.keep_alive_timeout;
        options.request_timeout = settings.request_timeout;
        options.max_connections = settings.max_connections;
        options.max_connections_per_client = settings.max_connections_per_client;
        // Uploads are spooled beneath the media root, the same directory run_start_up_actions()
        // sweeps, so the two must change together.
        options.spool_dir = settings.video_root;
        options.reply_memory_limit = settings.reply_memory_bytes;
        // Spilled replies take their limit and directory from the settings that also configure the
        // derived cache; changing either affects both.
        options.reply_spill_limit = settings.cache_max_bytes;
        options.reply_spill_dir = settings.cache_dir;
        return options;
    }

    media::MediaWorkerOptions media_options() const {
        media::MediaWorkerOptions options;
        options.program = settings.media_worker;
        options.workers = settings.media_workers;
        options.test_jobs = settings.media_test_jobs;
        return options;
    }

    search::IndexOptions search_options() const {
        search::IndexOptions options;
        options.root = settings.video_root;
        // Without a cache directory no snapshot path is set; joining the name to an empty path
        // would put the file in the working directory.
        if (!settings.cache_dir.empty()) {
            options.snapshot_file = fs::path(settings.cache_dir) / "search-index.bin";
        }
        options.watch_limit = settings.search_watch_limit;
        return options;
    }

    // Members are constructed in this order and destroyed in reverse. Settings come first because
    // the rest read them, io and workers precede media, which uses both, and the router follows
    // the parts its handlers refer to.
    Settings settings;
    protection::PasswordStore store;
    library::MediaRoot media_root;
    // The hint 1 tells Asio that a single thread runs this context, so run() must not be called
    // from several threads.
    asio::io_context io{1};
    asio::thread_pool workers;
    media::MediaEngine media;
    search::Index search;
    search::RateLimit search_rate;
    http::Router router;
    http::Server server;
    std::optional<asio::signal_set> signals;
    asio::steady_timer warnings_timer{io};
};

Service::Service(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

// The order matters: join() waits for tasks already in the pool, which may still report library
// changes to the search index, so the index stops after it. The last warnings are flushed once
// those parts are quiet, and only then are the members destroyed.
Service::~Service() {
    impl_->media.jobs.shutdown();
    impl_->workers.join();
    impl_->search.stop();
    flush_repeated_warnings(true);
}

const http::Router& Service::router() const {
    return impl_->router;
}

// Call this before any socket accepts clients: the sweeps take leftover upload files for abandoned
// ones. Exceptions reach run_main(), which ends the start-up.
void Service::run_start_up_actions() {
    impl_->store.init_password_file();
    impl_->search.start();
    // A crash while an upload arrived leaves its named spool file behind (where the media
    // file system has no unnamed files); nothing is being received yet.
    if (const std::size_t removed = http::sweep_spool(impl_->settings.video_root); removed > 0) {
        logger().info("清理未完成上传的暂存文件: {} 个", removed);
    }
    // A temporary object just for the sweep; the router's handlers share another instance, created
    // in make_router().
    uploads::TusUploads(impl_->workers, impl_->media_root, impl_->store, impl_->settings.uploads,
                        impl_->settings.max_created_depth, impl_->search)
        .sweep_at_start();
}

// The handler runs only inside run(). A signal that arrives during start-up is therefore held, and
// stops the service as soon as the loop begins.
void Service::stop_on_signals() {
    impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
    impl_->signals->async_wait([this](const boost::system::error_code& error, int) {
        if (!error) stop();
    });
}

// Blocks the calling thread until stop() takes effect or a handler throws. The pending warnings
// timer alone keeps the loop from running out of work.
void Service::run(const std::vector<int>& listen_fds) {
    for (int fd : listen_fds) impl_->server.listen(fd);
    impl_->flush_warnings_later();
    http::mark_event_loop(true);
    impl_->io.run();
    http::mark_event_loop(false);
}

const http::ReplyBudget& Service::reply_budget() const {
    return impl_->server.reply_budget();
}

void Service::stop() {
    // Posting makes stop() callable from other threads, since the server is then touched on the
    // loop's thread. io.stop() makes run() return without waiting for open connections to finish.
    asio::post(impl_->io, [this] {
        impl_->server.close_listeners();
        impl_->io.stop();
    });
}

namespace {

// Each connection holds one descriptor, and a streamed reply or an upload one more: raise the
// soft descriptor limit as far as the hard one allows and size the connection cap from it,
// keeping room for files, spools, the log and the listeners.
struct OpenFiles {
    // Used for the log line only; the defaults here stand when the limit can't be read.
    std::string limit = "unknown";  // the soft limit the service runs with
    std::size_t connection_cap = 1024;
};

OpenFiles raise_open_files() {
    OpenFiles out;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return out;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If raising fails, `limit` keeps the old soft value, so the cap is computed from what is
        // really in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // RLIM_INFINITY is a marker and not a count, so it gets a fixed cap instead of being halved.
    if (limit.rlim_cur == RLIM_INFINITY) {
        out.limit = "unlimited";
        out.connection_cap = 65536;
        return out;
    }
    out.limit = std::to_string(limit.rlim_cur);
    // Half, because a connection may need two descriptors: a limit of 1024 gives 512 connections.
    // The floor is 64, so a limit of 100 gives 64 and not 50.
    out.connection_cap = static_cast<std::size_t>(std::max<rlim_t>(limit.rlim_cur / 2, 64));
    return out;
}

}  // namespace

// Returns 0 after a requested stop and 1 after a failure. Errors before setup_logging() finishes
// go to standard error alone, as there is no configured logger yet.
int run_main() {
    Settings settings;
    OpenFiles open_files;
    try {
        settings = load_settings(process_environment());
        open_files = raise_open_files();
        // Must be set before the Service is built, because server_options() reads it during
        // construction.
        settings.max_connections = open_files.connection_cap;
        setup_logging(settings.log_file, {settings.log_max_bytes, settings.log_backups});
    } catch (const std::exception& error) {
        std::cerr << "tarvelin: start-up failed: " << error.what() << std::endl;
        return 1;
    }
    logger().info("打开文件数上限: {}（连接上限 {}，每个客户端 {}）", open_files.limit,
                  settings.max_connections, settings.max_connections_per_client);
    // Without its media worker the service would answer every thumbnail, probe and playlist
    // with an error: it doesn't start at all, and says which file is missing or broken.
    if (const auto failure = check_media_worker(settings.media_worker)) {
        logger().error("启动失败: {}", *failure);
        std::cerr << "tarvelin: start-up failed: " << *failure << std::endl;
        return 1;
    }
    std::unique_ptr<Service> service;
    std::vector<int> sockets;
    try {
        service = std::make_unique<Service>(settings);
        service->stop_on_signals();
        service->run_start_up_actions();
        // Opened last, so no client can connect before the start-up actions are done.
        sockets = create_listen_sockets(settings.port);
    } catch (const std::exception& error) {
        logger().error("启动失败: {}", error.what());
        std::cerr << "tarvelin: start-up failed: " << error.what() << std::endl;
        return 1;
    }
    try {
        service->run(sockets);
    } catch (const std::exception& error) {
        logger().error("服务运行失败: {}", error.what());
        std::cerr << "tarvelin: stopped by a failure: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace tarvelin::app

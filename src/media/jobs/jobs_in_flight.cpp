/*
 * The first caller for a key runs the job, while later ones sleep on its timer and then copy its
 * outcome. `runs_` holds a key only while its job is under way; the shared pointer keeps the Run
 * alive for waiters that wake after it has left the map.
 */
#include "media/jobs/jobs_in_flight.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>

namespace tarvelin::media {

namespace asio = boost::asio;

struct JobsInFlight::Run {
    explicit Run(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the run ends, waking every waiter
    std::optional<JobOutcome> outcome;
};

asio::awaitable<JobOutcome> JobsInFlight::share(std::string key,
                                                std::function<asio::awaitable<JobOutcome>()> make) {
    for (;;) {
        // Looked up afresh after each wake: if the run left no usable outcome, the first waiter to
        // resume registers a run of its own and the others wait for that.
        const auto found = runs_.find(key);
        if (found == runs_.end()) break;
        const std::shared_ptr<Run> run = found->second;
        co_await run->done.async_wait(asio::as_tuple(asio::use_awaitable));
        if (run->outcome &&
            !(run->outcome->failure && run->outcome->failure->code() == JobFailureCode::busy &&
              std::string_view(run->outcome->failure->what()) == CLIENT_LEFT)) {
            co_return *run->outcome;
        }
    }
    auto run = std::make_shared<Run>(co_await asio::this_coro::executor);
    runs_.emplace(key, run);
    // Runs once the outcome is stored, or without one when make() throws. The entry goes before
    // the waiters wake, as a retry that found the finished run would wait on a timer nobody
    // cancels again.
    struct End {
        JobsInFlight& self;
        const std::string& key;
        const std::shared_ptr<Run>& run;
        ~End() {
            if (auto it = self.runs_.find(key); it != self.runs_.end() && it->second == run) {
                self.runs_.erase(it);
            }
            run->done.cancel();
        }
    } end{*this, key, run};
    run->outcome = co_await make();
    co_return *run->outcome;
}

}  // namespace tarvelin::media

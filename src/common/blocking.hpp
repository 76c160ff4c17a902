#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvelin {

namespace asio = boost::asio;

// Runs blocking work (disk reads and writes) on the worker pool and resumes the awaiting
// coroutine on its own executor, so that the event loop never waits for a disk.
// Exceptions thrown by `work` are rethrown in the coroutine.
template <class Work>
auto run_blocking(asio::thread_pool& pool, Work work)
    -> asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    constexpr bool NO_VALUE = std::is_void_v<Result>;
    std::optional<std::conditional_t<NO_VALUE, std::monostate, Result>> result;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, &work, &result](auto handler) {
            asio::post(pool, [&work, &result, handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                try {
                    if constexpr (NO_VALUE) {
                        work();
                        result.emplace();
                    } else {
                        result.emplace(work());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::dispatch(executor, [handler = std::move(handler), error]() mutable {
                    std::move(handler)(error);
                });
            });
        },
        asio::use_awaitable);
    if constexpr (!NO_VALUE) co_return std::move(*result);
}

}  // namespace tarvelin

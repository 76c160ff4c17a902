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

namespace tarvelin {

namespace asio = boost::asio;

// Runs blocking work (disk reads and writes) on the worker pool and resumes the awaiting
// coroutine on its own executor, so that the event loop never waits for a disk.
// Exceptions thrown by `work` are rethrown in the coroutine.
template <class Work>
auto run_blocking(asio::thread_pool& pool, Work work)
    -> asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&pool, &work](auto handler) {
                asio::post(pool, [&work, handler = std::move(handler)]() mutable {
                    std::exception_ptr error;
                    try {
                        work();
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
    } else {
        std::optional<Result> result;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&pool, &work, &result](auto handler) {
                asio::post(pool, [&work, &result, handler = std::move(handler)]() mutable {
                    std::exception_ptr error;
                    try {
                        result.emplace(work());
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
        co_return std::move(*result);
    }
}

}  // namespace tarvelin

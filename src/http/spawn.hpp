#pragma once

#include <exception>
#include <string_view>

namespace tarvelin::http {

// The completion of a spawned coroutine that nobody awaits: an exception that escapes it is
// logged at ERROR with what the coroutine was, instead of vanishing (asio::detached drops it).
struct LogEscape {
    std::string_view what;
    void operator()(std::exception_ptr error) const;
};

inline LogEscape log_escape(std::string_view what) {
    return LogEscape{what};
}

}  // namespace tarvelin::http

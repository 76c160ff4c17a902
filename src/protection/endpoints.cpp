#include "protection/endpoints.hpp"

#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "protection/rules.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <string>

namespace tarvelin::protection {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

http::Reply outcome(bool success, std::string_view message) {
    json::object reply;
    reply["success"] = success;
    reply["message"] = message;
    return http::Reply::json(reply);
}

// The access cookie lives for one hour and is sent for the whole site; scripts can't read it.
// It isn't Secure: the service speaks plain HTTP on a home network.
std::string access_cookie(const std::string& name, const std::string& value) {
    return name + "=" + value + "; HttpOnly; Max-Age=3600; Path=/; SameSite=Lax";
}

// Deletes the cookie in every browser: an empty value, a date in the past and a zero max age,
// on the same path the cookie was set for.
std::string expired_cookie(const std::string& name) {
    return name + "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; SameSite=Lax";
}

}  // namespace

asio::awaitable<http::Reply> verify_dir_password(const PasswordStore& store,
                                                 UnlockThrottle& throttle,
                                                 const http::Request& request) {
    std::string failure;
    try {
        // Both fields are required by the route; the HTTP layer refuses a request without them.
        const std::string dir_path(request.form_field("dir_path").value_or(""));
        const std::string password(request.form_field("password").value_or(""));

        // The path is looked up as sent: only trailing "/" are forgiven by the rules.
        auto top = get_top_protected_directory(store, dir_path);
        if (!top) co_return outcome(true, "目录不受保护");

        // Waiting on a timer holds neither the loop nor other clients.
        const auto when = throttle.admit(request.client_address, *top);
        if (when > UnlockThrottle::Clock::now()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, when);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }

        if (!store.check_directory_password(*top, password)) {
            throttle.record_failure(request.client_address, *top);
            warn_from(request.client_address, "目录密码验证失败: {}", log_cut(*top));
            co_return outcome(false, "密码错误");
        }
        throttle.record_success(request.client_address, *top);
        http::Reply reply = outcome(true, "密码正确");
        reply.set("Set-Cookie", access_cookie(get_safe_cookie_key(*top), hash_password(password)));
        logger().info("目录密码验证成功: {}", log_cut(*top));
        co_return reply;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    logger().error("Password verification error: {}", log_cut(failure));
    co_return outcome(false, "验证失败: " + failure);
}

http::Reply clear_dir_auth(const PasswordStore& store, const http::Request& request) {
    try {
        const std::string dir_path(request.form_field("dir_path").value_or(""));
        auto top = get_top_protected_directory(store, dir_path);
        if (!top) return outcome(true, "目录不受保护");

        http::Reply reply = outcome(true, "已清除访问权限");
        reply.set("Set-Cookie", expired_cookie(get_safe_cookie_key(*top)));
        return reply;
    } catch (const std::exception& error) {
        logger().error("Clear auth error: {}", log_cut(error.what()));
        return outcome(false, std::string("清除失败: ") + error.what());
    }
}

http::Reply get_protected_dirs(const PasswordStore& store) {
    json::array keys;
    for (auto& key : store.get_protected_directories()) keys.emplace_back(std::move(key));
    json::object reply;
    reply["protected_dirs"] = std::move(keys);
    return http::Reply::json(reply);
}

}  // namespace tarvelin::protection

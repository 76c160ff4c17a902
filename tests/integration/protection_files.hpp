#pragma once

// Helpers for tests that need protected directories: the password file written as the service
// writes it, and the access cookie a browser would send back.

#include "harness.hpp"
#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tarvelin::testing {

// Writes the password file with these keys and passwords, in this order.
inline void write_passwords(const TestServer& server,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
    boost::json::object file;
    for (const auto& [key, password] : entries) {
        boost::json::object entry;
        entry["password_hash"] = protection::hash_password(password);
        entry["created_at"] = "2024-05-01T10:20:30.123456";
        file[key] = std::move(entry);
    }
    write_file(server.settings().password_file, boost::json::serialize(file));
}

// The Cookie header value that opens `key` with `password`.
inline std::string access_cookie(const std::string& key, const std::string& password) {
    return protection::get_safe_cookie_key(key) + "=" + protection::hash_password(password);
}

// How many times `needle` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace tarvelin::testing

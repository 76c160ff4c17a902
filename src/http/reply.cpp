/*
 * Builds JSON replies and looks up their headers; error() goes through json(), so both get the
 * same content type and encoding.
 */
#include "http/reply.hpp"

#include "common/text.hpp"
#include "http/json_text.hpp"

#include <boost/json/object.hpp>

namespace tarvelin::http {

std::optional<std::string_view> Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The first match wins, and the view points into this reply, so it lasts only while that
        // header is left alone.
        if (iequals_ascii(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

Reply Reply::json(boost::json::value value, unsigned status) {
    Reply reply;
    reply.status = status;
    reply.set("Content-Type", "application/json");
    reply.body = to_json_text(value);
    return reply;
}

Reply Reply::error(unsigned status, std::string_view detail) {
    boost::json::object body;
    body["detail"] = detail;
    return json(std::move(body), status);
}

}  // namespace tarvelin::http

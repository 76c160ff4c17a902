#include "http/json_text.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>

namespace tarvelin::http {
namespace {

void write(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ',';
                first = false;
                out += boost::json::serialize(boost::json::string_view(member.key()));
                out += ':';
                write(out, member.value());
            }
            out += '}';
            break;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                write(out, element);
            }
            out += ']';
            break;
        }
        case boost::json::kind::double_: {
            double d = value.get_double();
            if (!std::isfinite(d)) {
                out += "null";
                break;
            }
            char buffer[400];
            auto result =
                std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
            out.append(buffer, result.ptr);
            break;
        }
        default:
            out += boost::json::serialize(value);
    }
}

}  // namespace

std::string to_json_text(const boost::json::value& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace tarvelin::http

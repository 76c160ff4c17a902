#include "http/json_text.hpp"

#include "common/text.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>

namespace tarvelin::http {
namespace {

// Strings reach replies from file names and client text; JSON text must stay valid UTF-8.
void write_string(std::string& out, std::string_view text) {
    if (is_valid_utf8(text)) {
        out += boost::json::serialize(boost::json::string_view(text.data(), text.size()));
        return;
    }
    std::string repaired;
    append_utf8_replacing(repaired, text);
    out += boost::json::serialize(boost::json::string_view(repaired));
}

void write(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ',';
                first = false;
                write_string(out, member.key());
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
        case boost::json::kind::string: {
            const auto& text = value.get_string();
            write_string(out, std::string_view(text.data(), text.size()));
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

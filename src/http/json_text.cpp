#include "http/json_text.hpp"

#include "common/text.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>

namespace tarvelin::http {
namespace {

void write_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 15];
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

// Strings reach replies from file names and client text; JSON text must stay valid UTF-8.
void write_string(std::string& out, std::string_view text) {
    if (is_valid_utf8(text)) {
        write_escaped(out, text);
        return;
    }
    std::string repaired;
    append_utf8_replacing(repaired, text);
    write_escaped(out, repaired);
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
    out.reserve(256);
    write(out, value);
    return out;
}

}  // namespace tarvelin::http

/*
 * Turns an upload's record into JSON text and back. Writing can't be refused, but reading checks
 * the fields and gives none for the whole record when a required one is missing or has the wrong
 * type, so callers never get a half-filled record. The two directions must agree on key names and
 * on which fields may be null or absent.
 */
#include "uploads/upload_record.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace tarvelin::uploads {
namespace {

namespace json = boost::json;

// Absent text is written as null rather than left out, because reading back requires the key to be
// there.
json::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::value(*text);
}

}  // namespace

std::string record_to_json(const UploadRecord& record) {
    json::object object;
    object["target_dir"] = record.target_dir;
    object["relative"] = record.relative;
    object["filename"] = record.filename;
    object["name"] = record.name;
    object["length"] = record.length;
    object["created"] = record.created;
    object["protected_dir"] = optional_text(record.protected_dir);
    object["password_hash"] = optional_text(record.password_hash);
    object["client"] = record.client;
    // Left out until the upload completes. UploadArea::sweep takes a record without a result for
    // an unfinished upload.
    if (record.result) object["result"] = *record.result;
    return json::serialize(object);
}

std::optional<UploadRecord> record_from_json(std::string_view text) {
    boost::system::error_code error;
    // With an error code, malformed text such as a truncated record is reported here instead of
    // thrown.
    json::value value = json::parse(text, error);
    if (error || !value.is_object()) return std::nullopt;
    const json::object& object = value.get_object();
    // A missing key and a value of another type both give none; an empty string is a value and
    // passes.
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const auto* member = object.if_contains(key);
        if (member == nullptr || !member->is_string()) return std::nullopt;
        return std::string(member->get_string());
    };
    // The return value says whether the field is well formed, not whether it holds text: null
    // returns true and leaves `out` unset, while a missing key returns false.
    auto nullable_text = [&](std::string_view key, std::optional<std::string>& out) {
        const auto* member = object.if_contains(key);
        if (member == nullptr) return false;
        if (member->is_null()) return true;
        if (!member->is_string()) return false;
        out = std::string(member->get_string());
        return true;
    };
    UploadRecord record;
    auto target_dir = text_of("target_dir");
    auto relative = text_of("relative");
    auto filename = text_of("filename");
    auto name = text_of("name");
    const auto* length = object.if_contains("length");
    const auto* created = object.if_contains("created");
    if (!target_dir || !relative || !filename || !name || length == nullptr || created == nullptr ||
        !created->is_number()) {
        return std::nullopt;
    }
    // The parser yields a signed integer whenever the number fits one, so a length of 5000 comes
    // back as int64 and only lengths from 2^63 up as uint64. Negative and fractional lengths are
    // refused.
    if (length->is_uint64()) {
        record.length = length->get_uint64();
    } else if (length->is_int64() && length->get_int64() >= 0) {
        record.length = static_cast<std::uint64_t>(length->get_int64());
    } else {
        return std::nullopt;
    }
    record.target_dir = std::move(*target_dir);
    record.relative = std::move(*relative);
    record.filename = std::move(*filename);
    record.name = std::move(*name);
    // is_number also admits integers, hence the conversion instead of get_double, which wants a
    // stored double.
    record.created = created->to_number<double>();
    if (!nullable_text("protected_dir", record.protected_dir) ||
        !nullable_text("password_hash", record.password_hash)) {
        return std::nullopt;
    }
    // Written by every version that caps uploads per address; absent from older records.
    if (auto client = text_of("client")) record.client = std::move(*client);
    // May be absent, but if present must be an object; even null is refused, unlike the nullable
    // fields.
    if (const auto* result = object.if_contains("result")) {
        if (!result->is_object()) return std::nullopt;
        record.result = result->get_object();
    }
    return record;
}

}  // namespace tarvelin::uploads

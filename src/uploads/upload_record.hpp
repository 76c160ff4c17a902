#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::uploads {

// What the server remembers of one resumable upload, beside its bytes.
struct UploadRecord {
    std::string target_dir;  // as the client sent it (reported back in "path")
    std::string relative;    // the resolved target's path relative to the media root ("" root)
    std::string filename;    // the client's file name as sent
    std::string name;        // the name it is stored under, before numbering
    std::uint64_t length = 0;
    double created = 0;  // seconds since the epoch
    // The protected directory governing the target when the upload was created, and that
    // directory's password hash then: completion is refused if either has changed.
    std::optional<std::string> protected_dir;
    std::optional<std::string> password_hash;
    // The address of the client that created it (caps count unfinished uploads per address).
    std::string client;
    // The reply of the completed upload, kept until the record expires.
    std::optional<boost::json::object> result;
};

std::string record_to_json(const UploadRecord& record);
// None when the text isn't a record this server wrote.
std::optional<UploadRecord> record_from_json(std::string_view text);

}  // namespace tarvelin::uploads

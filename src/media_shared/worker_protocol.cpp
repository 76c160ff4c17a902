/*
 * Translates failure codes to and from the names used in error frames, both ways through one
 * table.
 */
#include "media_shared/worker_protocol.hpp"

#include <array>
#include <utility>

namespace tarvelin::media {
namespace {

// A new code needs a row here and a larger array size; without the row its name comes out as
// "failed".
constexpr std::array<std::pair<JobFailureCode, std::string_view>, 7> CODE_NAMES{{
    {JobFailureCode::no_result, "no_result"},
    {JobFailureCode::bad_input, "bad_input"},
    {JobFailureCode::unsupported, "unsupported"},
    {JobFailureCode::failed, "failed"},
    {JobFailureCode::crashed, "crashed"},
    {JobFailureCode::timed_out, "timed_out"},
    {JobFailureCode::busy, "busy"},
}};

}  // namespace

std::string_view failure_code_name(JobFailureCode code) {
    for (const auto& [value, name] : CODE_NAMES) {
        if (value == code) return name;
    }
    return "failed";
}

std::optional<JobFailureCode> failure_code_from_name(std::string_view name) {
    for (const auto& [value, text] : CODE_NAMES) {
        if (text == name) return value;
    }
    // Unlike the other direction, an unknown name has no fallback.
    return std::nullopt;
}

}  // namespace tarvelin::media

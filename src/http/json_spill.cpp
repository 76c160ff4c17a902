/*
 * Collects reply text in a string and moves it to a temporary file, created at the first flush,
 * whenever it reaches the memory limit. Callers alternate text() and written(), then call finish()
 * once, as it moves the result out. A write error waits in error_ until then.
 */
#include "http/json_spill.hpp"

#include "common/temp_file.hpp"
#include "common/write_all.hpp"

#include <memory>
#include <system_error>

namespace tarvelin::http {

JsonSpill::JsonSpill(std::filesystem::path temp_dir, std::size_t memory_limit)
    : temp_dir_(std::move(temp_dir)), memory_limit_(memory_limit) {
    // The extra 64 KiB lets a piece overshoot the limit before written() runs without
    // reallocating.
    pending_.reserve(memory_limit_ + 64 * 1024);
}

void JsonSpill::written() {
    if (pending_.size() < memory_limit_) return;
    flush();
}

void JsonSpill::flush() {
    if (error_ != 0) {
        pending_.clear();
        return;
    }
    try {
        if (!file_) file_ = open_unnamed_temp_file(temp_dir_);
        write_all(file_.get(), pending_);
        length_ += pending_.size();
    } catch (const std::system_error& error) {
        error_ = error.code().value();
        failed_ = error.what();
    }
    pending_.clear();
}

Reply JsonSpill::finish() {
    Reply reply;
    reply.set("Content-Type", "application/json");
    if (!file_ && error_ == 0) {
        reply.body = std::move(pending_);
        return reply;
    }
    // Text below the limit must join the file before length_ is read.
    if (!pending_.empty()) flush();
    if (error_ != 0) throw std::system_error(error_, std::generic_category(), failed_);
    FileBody body;
    body.length = length_;
    body.source = FileBody::Opened(std::make_shared<const UniqueFd>(std::move(file_)));
    reply.file = std::move(body);
    return reply;
}

}  // namespace tarvelin::http

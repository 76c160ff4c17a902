/*
 * Counts bytes in and out of a limited pool through leases, and writes a body to an unnamed file
 * so that it needn't stay in memory.
 */
#include "http/reply_budget.hpp"

#include "common/temp_file.hpp"
#include "common/write_all.hpp"

#include <cerrno>
#include <system_error>

namespace tarvelin::http {

void ReplyBudget::Lease::release() {
    if (pool_ == nullptr) return;
    pool_->in_use.fetch_sub(bytes_, std::memory_order_relaxed);
    // Cleared so that a second release, or the destructor after one, gives nothing back twice.
    pool_ = nullptr;
}

ReplyBudget::Lease ReplyBudget::take(Pool& pool, std::uint64_t bytes) {
    const std::uint64_t used = pool.in_use.load(std::memory_order_relaxed);
    // Comparing with the space left avoids a sum that could overflow: with a limit of 100 and 70
    // in use, 30 fits and 31 doesn't. The separate load and store need all changes to happen on
    // one thread.
    if (bytes > pool.limit || used > pool.limit - bytes) return {};
    pool.in_use.store(used + bytes, std::memory_order_relaxed);
    return Lease(&pool, bytes);
}

UniqueFd spill_to_file(const std::filesystem::path& dir, std::string_view body) {
    if (dir.empty()) {
        throw std::system_error(ENOENT, std::generic_category(),
                                "no directory for spilled replies");
    }
    // The cache directory is made when something is first kept there; it may not exist yet.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    UniqueFd file = open_unnamed_temp_file(dir);
    write_all(file.get(), body);
    return file;
}

}  // namespace tarvelin::http

#pragma once

#include "common/unique_fd.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace tarvelin::http {

// What reply bodies waiting for their clients may take: `memory_limit` bytes of bodies held in
// memory, and `spill_limit` bytes of bodies moved into unnamed files in `spill_dir` once the
// memory is taken (a client that never reads then costs disk, not memory). Taken and returned
// on the event loop; the counts may be read from anywhere.
class ReplyBudget {
  public:
    ReplyBudget(std::uint64_t memory_limit, std::uint64_t spill_limit,
                std::filesystem::path spill_dir)
        : memory_{memory_limit}, spill_{spill_limit}, spill_dir_(std::move(spill_dir)) {}
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    struct Pool {
        std::uint64_t limit;
        std::atomic<std::uint64_t> in_use = 0;
    };

    // Bytes taken from one of the pools, returned when the lease ends. An empty lease (nothing
    // taken, or the pool had no room) converts to false.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)), bytes_(other.bytes_) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                pool_ = std::exchange(other.pool_, nullptr);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        ~Lease() { release(); }
        explicit operator bool() const { return pool_ != nullptr; }
        void release();

      private:
        friend class ReplyBudget;
        Lease(Pool* pool, std::uint64_t bytes) : pool_(pool), bytes_(bytes) {}
        Pool* pool_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // `bytes` of memory for a body, if they fit.
    Lease hold_memory(std::uint64_t bytes) { return take(memory_, bytes); }
    // `bytes` of spill space for a body moved into a file, if they fit.
    Lease hold_spill(std::uint64_t bytes) { return take(spill_, bytes); }

    std::uint64_t memory_in_use() const { return memory_.in_use.load(std::memory_order_relaxed); }
    std::uint64_t spill_in_use() const { return spill_.in_use.load(std::memory_order_relaxed); }
    const std::filesystem::path& spill_dir() const { return spill_dir_; }

  private:
    static Lease take(Pool& pool, std::uint64_t bytes);

    Pool memory_;
    Pool spill_;
    std::filesystem::path spill_dir_;
};

// Writes `body` into a new unnamed file in `dir` (made if missing) and returns it, or throws
// std::system_error (no directory, a full disk). Blocking: run it on the pool.
UniqueFd spill_to_file(const std::filesystem::path& dir, std::string_view body);

}  // namespace tarvelin::http

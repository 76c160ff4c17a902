/*
 * Checks a budget that counts memory and spill space separately and hands out leases, which test
 * false when the amount doesn't fit and give their bytes back when they end. It also checks
 * spill_to_file, which puts a body into a file without a directory entry and reports failure by
 * throwing.
 */
#include "http/reply_budget.hpp"

#include "temp_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tarvelin::http {
namespace {

TEST(ReplyBudget, TakesWhatFitsAndGetsItBackWhenALeaseEnds) {
    ReplyBudget budget(100, 1000, "");
    auto first = budget.hold_memory(60);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.hold_memory(41)) << "past the limit";
    auto second = budget.hold_memory(40);  // exactly to the limit
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.memory_in_use(), 100U);
    EXPECT_FALSE(budget.hold_memory(1));

    // Beyond the memory, the spill space is counted apart.
    auto spilled = budget.hold_spill(700);
    ASSERT_TRUE(spilled);
    EXPECT_EQ(budget.spill_in_use(), 700U);
    EXPECT_EQ(budget.memory_in_use(), 100U);

    {
        // The new lease takes over the 60 bytes and returns them at the end of this block, taking
        // the count from 100 to 40.
        auto moved = std::move(first);  // a lease that moves is returned once
        EXPECT_FALSE(first);
        EXPECT_EQ(budget.memory_in_use(), 100U);
    }
    EXPECT_EQ(budget.memory_in_use(), 40U);
    EXPECT_TRUE(budget.hold_memory(60)) << "the returned bytes are there again";
    EXPECT_EQ(budget.memory_in_use(), 40U) << "and that temporary lease gave them back";

    // The old lease's 40 bytes go back when the empty one replaces it.
    second = budget.hold_memory(0);
    EXPECT_EQ(budget.memory_in_use(), 0U) << "assigning over a lease returns it";
    spilled.release();
    // A second release must change nothing, or the bytes would be subtracted twice.
    spilled.release();
    EXPECT_EQ(budget.spill_in_use(), 0U);
}

TEST(ReplyBudget, OneBodyLargerThanTheWholeBudgetNeverFits) {
    ReplyBudget budget(100, 100, "");
    // Refused although nothing is held, so waiting for other leases to end wouldn't help.
    EXPECT_FALSE(budget.hold_memory(101));
    EXPECT_FALSE(budget.hold_memory(UINT64_MAX)) << "no wrap-around";
    EXPECT_FALSE(budget.hold_spill(UINT64_MAX));
    EXPECT_EQ(budget.memory_in_use(), 0U);
}

TEST(ReplyBudget, SpillWritesTheBodyIntoAnUnnamedFile) {
    tarvelin::testing::TempDir dir;
    const std::string body(300'000, 'v');
    UniqueFd file = spill_to_file(dir.path(), body);
    ASSERT_TRUE(file);
    // One byte longer than the body, so that a file with surplus data would show up in the count
    // pread returns.
    std::string back(body.size() + 1, '\0');
    EXPECT_EQ(::pread(file.get(), back.data(), back.size(), 0), static_cast<ssize_t>(body.size()));
    back.resize(body.size());
    EXPECT_EQ(back, body);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the file has no name";
    EXPECT_TRUE(spill_to_file(dir.path() / "cache", body)) << "a missing directory is made";
    std::ofstream(dir.path() / "film.srt") << "a file, not a directory";

    EXPECT_THROW(spill_to_file("", body), std::system_error);
    // No directory can be made beneath a regular file, so the error reaches the caller.
    EXPECT_THROW(spill_to_file(dir.path() / "film.srt" / "cache", body), std::system_error);
}

}  // namespace
}  // namespace tarvelin::http

// The search rate limit: each address has its own allowance, the service a ceiling above them,
// and the table of addresses stays bounded.
#include "search/route.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvelin::search {
namespace {

// Takes from `client` until refused (at most `most` times): how many were allowed.
int allowed(RateLimit& rate, const std::string& client, int most = 100) {
    int taken = 0;
    while (taken < most && rate.take(client)) ++taken;
    return taken;
}

TEST(SearchRate, EachAddressHasItsOwnAllowanceUnderACeiling) {
    RateLimit rate(0, 3);  // nothing refills during the test
    EXPECT_EQ(allowed(rate, "192.0.2.1"), 3);
    EXPECT_FALSE(rate.take("192.0.2.1"));
    EXPECT_EQ(allowed(rate, "192.0.2.2"), 3);
    EXPECT_EQ(allowed(rate, "2001:db8::1"), 3);
    // The whole service stops at ten addresses' worth.
    for (int i = 3; i < 12; ++i) allowed(rate, "192.0.2." + std::to_string(i));
    EXPECT_EQ(allowed(rate, "192.0.2.200"), 0);
}

TEST(SearchRate, TheTableOfAddressesStaysBounded) {
    RateLimit rate(0, 1, 2);
    EXPECT_TRUE(rate.take("a"));
    EXPECT_TRUE(rate.take("b"));
    EXPECT_TRUE(rate.take("c"));  // "a", seen longest ago, makes room
    EXPECT_EQ(rate.addresses(), 2u);
    EXPECT_FALSE(rate.take("c"));
    EXPECT_FALSE(rate.take("b"));  // still remembered
    EXPECT_TRUE(rate.take("a"));   // forgotten: a new address again
    EXPECT_EQ(rate.addresses(), 2u);
}

}  // namespace
}  // namespace tarvelin::search

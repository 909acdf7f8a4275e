/*
 * Checks that PeriodPattern::Parse turns a constant, a comma-separated list or a seeded random
 * text into a repeatable run of values, and refuses malformed text.
 */
#include <gtest/gtest.h>

#include "PeriodPattern.h"

namespace {

TEST(PeriodPattern, ParsesConstantListedAndRandomPatterns) {
    auto constant = PeriodPattern::Parse("480");
    ASSERT_TRUE(constant);
    EXPECT_EQ(constant->Maximum(), 480u);
    EXPECT_EQ(constant->Next(), 480u);
    EXPECT_EQ(constant->Next(), 480u);

    auto listed = PeriodPattern::Parse("100,0,512");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->Maximum(), 512u);
    // The fourth value, 100 again, shows the list starting over after its end.
    for (std::uint32_t expected : {100u, 0u, 512u, 100u}) EXPECT_EQ(listed->Next(), expected);

    auto random = PeriodPattern::Parse("random:64", 3);
    auto again = PeriodPattern::Parse("random:64", 3);
    ASSERT_TRUE(random && again);
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t n = random->Next();
        EXPECT_LE(n, 64u);
        EXPECT_EQ(n, again->Next());
    }
    // A lone 0 is refused, though 0 inside a list is accepted above.
    for (const char* bad : {"", "0", "48x", "1,,2", "random:", "random:0", "-5"})
        EXPECT_FALSE(PeriodPattern::Parse(bad)) << bad;
}

}  // namespace

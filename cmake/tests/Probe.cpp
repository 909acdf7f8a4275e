/*
 * Empty test bodies, one plain and one parameterised over 1 and 2.
 */
#include <gtest/gtest.h>

TEST(KIV_PROBE, First) {}

class ProbeCases : public testing::TestWithParam<int> {};
TEST_P(ProbeCases, Each) {}
INSTANTIATE_TEST_SUITE_P(KIV_PROBE, ProbeCases, testing::Values(1, 2));

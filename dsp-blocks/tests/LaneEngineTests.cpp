// The lane engine's dispatch: the form it runs follows the processor and the
// switch the forced-baseline test runs set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kiv/dsp/LaneEngine.h"

namespace {

TEST(LaneEngine, DispatchRunsTheFormTheProcessorAndTheSwitchAllow) {
    const char* form = std::getenv("KIV_DISPATCH");
    const bool forced = form != nullptr && std::strcmp(form, "baseline") == 0;
    __builtin_cpu_init();
    const bool avx2 = !forced && __builtin_cpu_supports("avx2") != 0;
    EXPECT_EQ(KivLanes::UsesAvx2(), avx2);
    // The wide form only where AVX2 runs, the other one otherwise.
    const int ran = KivLanes::Dispatch([] { return 8; }, [] { return 4; });
    EXPECT_EQ(ran, avx2 ? 8 : 4);
}

}  // namespace

/*
 * Checks that ScopedSseControl installs the engine's control word for its scope, flushes denormal
 * results there, can be nested, and puts back the previous word when each scope ends.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kiv/ox7u/SseControl.h"

namespace {

using namespace Kiv::Ox7u;

// The control bits; bits 0..5 are sticky exception flags that arithmetic sets.
constexpr uint32_t kControlBits = ~0x3Fu;

uint32_t Control() { return ReadSseControl() & kControlBits; }

float Product(float a, float b) {
    volatile float x = a, y = b;  // computed at run time, under the current register
    return x * y;
}

TEST(SseControl, ScopeSetsTheEngineModeAndRestoresTheCallers) {
    const uint32_t entry = Control();
    const float tiny = std::numeric_limits<float>::min();
    EXPECT_NE(Product(tiny, 0.5f), 0.0f) << "the caller's mode keeps denormals";
    {
        ScopedSseControl mode;
        EXPECT_EQ(Control() & 0xFFFFu, kEngineSseControl);
        // The scope replaces only the low 16 bits.
        EXPECT_EQ(Control() & ~0xFFFFu, entry & ~0xFFFFu);
        EXPECT_EQ(Product(tiny, 0.5f), 0.0f) << "denormal results are flushed";
        {
            // Rounding control sits in bits 13 and 14: 2 << 13 is 0x4000, which makes 0x5F80.
            ScopedSseControl roundUp(0x1F80u | (2u << 13));
            EXPECT_EQ(Control() & 0xFFFFu, 0x5F80u);
        }
        EXPECT_EQ(Control() & 0xFFFFu, kEngineSseControl);
    }
    EXPECT_EQ(Control(), entry);
}

}  // namespace

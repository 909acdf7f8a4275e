/*
 * Tests the plug-in host's allocate and free pair: blocks must be aligned as asked and usable over
 * their full size, and impossible requests must give null.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "kiv/app-utils/HubPluginHost.h"

namespace {

using Kiv::Service::PluginCoreAllocate;
using Kiv::Service::PluginCoreFree;

TEST(HubAllocator, AlignsToEveryPowerOfTwo) {
    // Doubling from 1 to 4096 gives 13 alignments, each tried with three sizes; 4097 is one byte
    // more than the largest alignment.
    for (std::uint32_t alignment = 1; alignment <= 4096; alignment *= 2) {
        for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4097}}) {
            void* block = PluginCoreAllocate(size, alignment);
            ASSERT_NE(block, nullptr) << size << "/" << alignment;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << size << "/" << alignment;
            std::memset(block, 0xA5, size);  // the whole block is usable (ASan checks the bounds)
            PluginCoreFree(block);
        }
    }
}

TEST(HubAllocator, RefusesBadRequests) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint32_t alignment;
    };
    // The last two sizes sit at the edge of std::size_t. SIZE_MAX - 16 plus 16 is exactly
    // SIZE_MAX, so one more byte wraps; SIZE_MAX - 4096 - 7 plus 4096 is SIZE_MAX - 7, so eight
    // more wrap.
    const Case cases[] = {
        {"zero size", 0, 16},
        {"zero alignment", 100, 0},
        {"alignment 24", 100, 24},
        {"alignment 3", 100, 3},
        {"SIZE_MAX", std::numeric_limits<std::size_t>::max(), 16},
        {"overflows with the alignment", std::numeric_limits<std::size_t>::max() - 16, 16},
        {"overflows with the slot", std::numeric_limits<std::size_t>::max() - 4096 - 7, 4096},
    };
    for (const auto& c : cases) EXPECT_EQ(PluginCoreAllocate(c.size, c.alignment), nullptr) << c.name;
    PluginCoreFree(nullptr);
}

}  // namespace

// Tests whose objects allocate through the counting allocator: every test
// must end with nothing outstanding and no foreign or double free.
#pragma once

#include <gtest/gtest.h>

#include "kiv/testing/CountingAllocator.h"

namespace Kiv::PluginCore::Testing {

using Kiv::Testing::CountingAllocator;

class AllocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_before = CountingAllocator::Outstanding();
        CountingAllocator::Reset();
    }
    void TearDown() override {
        EXPECT_EQ(CountingAllocator::Outstanding(), m_before) << "blocks left outstanding";
        EXPECT_EQ(CountingAllocator::ForeignFrees(), 0u) << "a block was freed twice or never allocated";
        EXPECT_EQ(CountingAllocator::BadAlignmentRequests(), 0u);
    }

    std::size_t OutstandingSinceSetUp() const { return CountingAllocator::Outstanding() - m_before; }

    static constexpr auto Allocate = &CountingAllocator::Allocate;
    static constexpr auto Free = &CountingAllocator::Free;

private:
    std::size_t m_before = 0;
};

}  // namespace Kiv::PluginCore::Testing

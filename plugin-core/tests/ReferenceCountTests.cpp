/*
 * Checks the reference count shared by the plug-in objects, first as a bare counter and then
 * through Release on a DataBlob. The single-threaded Release tests place the blob in a static
 * arena whose free function just counts, so the count and the block can be examined after the last
 * reference. The threaded test uses the fixture's callbacks instead.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/Object.h"

namespace {

using namespace Kiv::PluginCore;

TEST(PluginCoreCommon, CountsFromOneAndNeverBelowZero) {
    PluginCoreCommon common(nullptr, nullptr);
    EXPECT_EQ(common.GetReferenceCount(), 1u);
    EXPECT_EQ(common.IncrementReference(), 2u);
    // Set to the opposite of the expected result before each call, so a decrement that failed to
    // write it would be noticed.
    bool last = true;
    EXPECT_EQ(common.DecrementReference(last), 1u);
    EXPECT_FALSE(last);
    EXPECT_EQ(common.DecrementReference(last), 0u);
    EXPECT_TRUE(last);
    // A surplus decrement stays at 0 and is not the last reference again.
    EXPECT_EQ(common.DecrementReference(last), 0u);
    EXPECT_FALSE(last);
    EXPECT_EQ(common.GetReferenceCount(), 0u);
}

// Memory that survives its "free", so a surplus Release can be observed
// without touching freed memory.
alignas(16) unsigned char Arena[sizeof(DataBlob)];
// Shared by the arena tests, each of which sets it to 0 first.
int ArenaFrees = 0;
// Hands out the same block on each call, so one arena object may exist at a time.
void* ArenaAllocate(std::size_t size, std::uint32_t) { return size <= sizeof(Arena) ? Arena : nullptr; }
void ArenaFree(void* block) {
    if (block == Arena) ++ArenaFrees;
}

TEST(PluginCoreCommon, ReleaseFreesOnlyOnTheLastReference) {
    ArenaFrees = 0;
    DataBlob* blob = NewObject<DataBlob>(&ArenaAllocate, &ArenaFree);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->AddRef(), 2u);
    EXPECT_EQ(blob->Release(), 1u);
    EXPECT_EQ(ArenaFrees, 0);
    EXPECT_EQ(blob->Release(), 0u);
    EXPECT_EQ(ArenaFrees, 1);
}

TEST(PluginCoreCommon, ReleaseAtCountZeroFreesNothing) {
    ArenaFrees = 0;
    DataBlob* blob = NewObject<DataBlob>(&ArenaAllocate, &ArenaFree);
    ASSERT_NE(blob, nullptr);
    // Lowers the count without the freeing that Release does at the last reference.
    blob->DecrementReference();  // the count is 0, the object still alive
    EXPECT_EQ(blob->Release(), 0u);
    EXPECT_EQ(blob->Release(), 0u);
    EXPECT_EQ(ArenaFrees, 0);
    // No Release ran the destructor, so it is called by hand; the static arena needs no freeing.
    blob->~DataBlob();
}

using ReferenceCount = Kiv::PluginCore::Testing::AllocatorTest;

TEST_F(ReferenceCount, ConcurrentAddRefAndReleaseFreeExactlyOnce) {
    DataBlob* blob = NewObject<DataBlob>(Allocate, Free);
    ASSERT_NE(blob, nullptr);
    constexpr int Threads = 4;
    constexpr int Rounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([blob] {
            for (int i = 0; i < Rounds; ++i) {
                // The test's own reference keeps the count at 1 or more, so none of the 80000
                // pairs reaches 0.
                blob->AddRef();
                blob->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(blob->GetReferenceCount(), 1u);
    EXPECT_EQ(blob->Release(), 0u);
}

}  // namespace

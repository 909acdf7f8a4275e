/*
 * Exercises the hand-over of compiled parameters from a writer to a reader, then the helpers that
 * measure and copy a compiled image. The writer fills entries in its own slot, found by mode and
 * SDK descriptor, and Commit publishes the whole slot under a generation number. The reader's
 * calls move on to the newest committed set. Reset must come before the first write or commit, and
 * a recycled slot must be cleared or culled before it is filled again. Both sides run on one
 * thread here, so the tests cover the order of calls and not races.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "KivTripleBuffer.h"
#include "kiv/platform/Guid.h"
#include "kiv/plugin-core/BinaryImage.h"

namespace {
namespace TripleBufferTests {

constexpr GUID kNil{};
constexpr GUID kMovie = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000A");
constexpr GUID kMusic = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000B");
constexpr GUID kSdk = Kiv::Platform::MakeGuid("5D5D5D5D-1111-4222-8333-444455556666");

// Sets just the three fields that take part in the lookup, so two calls with equal arguments name
// the same entry.
SdkInstanceDescriptor Instance(std::int32_t version = 1, std::int32_t index = 0) {
    SdkInstanceDescriptor d;
    d.sdkUuid = kSdk;
    d.uncompiledParameterVersion = version;
    d.sdkIndex = index;
    return d;
}

class TripleBuffer : public ::testing::Test {
protected:
    // Without this, GetWriteBuffer returns null and Commit refuses.
    void SetUp() override { buffer->Reset(); }

    // Writes one entry whose first byte is `mark`.
    void Put(const GUID& mode, const SdkInstanceDescriptor& d, std::uint8_t mark, std::uint64_t size = 8) {
        // The assertion returns from Put only, so the calling test carries on after a failure. The
        // stale flag is cleared by hand because GetWriteBuffer keeps it on a reused entry, and
        // RemoveStaleEntries would then drop what was just written.
        CompiledParameterEntry* entry = buffer->GetWriteBuffer(mode, d, size);
        ASSERT_NE(entry, nullptr);
        entry->bytes[0] = mark;
        entry->stale = false;
    }
    // Returns -1 for a missing entry, which no byte from 0 to 255 can equal. The lookup itself
    // picks up a newer commit, so Mark works without a call to GetReadGeneration first.
    int Mark(const GUID& mode, const SdkInstanceDescriptor& d) {
        const CompiledParameterEntry* entry = buffer->GetReadBuffer(mode, d);
        return entry == nullptr ? -1 : entry->bytes[0];
    }

    std::unique_ptr<IKivInterThreadCommunicator> buffer = CreateKivTripleBuffer();
};

TEST(TripleBufferUnset, CommitBeforeResetIsRefused) {
    auto buffer = CreateKivTripleBuffer();
    EXPECT_FALSE(buffer->Commit(1));
    EXPECT_EQ(buffer->GetWriteBuffer(kNil, Instance(), 8), nullptr);
}

TEST_F(TripleBuffer, ReaderSeesOnlyTheNewestCommittedSet) {
    EXPECT_EQ(buffer->GetReadGeneration(), std::nullopt);
    EXPECT_EQ(Mark(kNil, Instance()), -1);

    Put(kNil, Instance(), 7);
    ASSERT_TRUE(buffer->Commit(7));
    EXPECT_EQ(buffer->GetReadGeneration(), 7u);
    EXPECT_EQ(Mark(kNil, Instance()), 7);
    EXPECT_EQ(buffer->GetReadGeneration(), 7u);  // nothing new: the read slot stays

    // Two commits without a reader call between: generation 8 is never seen.
    buffer->ClearWriteBuffer();
    // Each commit is a complete set, not an addition to the last. Set 9 holds only kMovie, so the
    // kNil entry of set 8 must be gone once the reader moves on.
    Put(kNil, Instance(), 8);
    ASSERT_TRUE(buffer->Commit(8));
    buffer->ClearWriteBuffer();
    Put(kMovie, Instance(), 9);
    ASSERT_TRUE(buffer->Commit(9));
    EXPECT_EQ(Mark(kNil, Instance()), -1);
    EXPECT_EQ(Mark(kMovie, Instance()), 9);
    EXPECT_EQ(buffer->GetReadGeneration(), 9u);

    // Lookups are exact: no fall-back to the common scope here.
    EXPECT_EQ(Mark(kMusic, Instance()), -1);
    // The same mode and SDK with version 2 instead of 1 is another key, so it misses.
    EXPECT_EQ(Mark(kMovie, Instance(2)), -1);

    // Reset also takes away the set the reader already holds, not just the writer's slot.
    buffer->Reset();
    EXPECT_EQ(buffer->GetReadGeneration(), std::nullopt);
    EXPECT_EQ(Mark(kMovie, Instance()), -1);
}

TEST_F(TripleBuffer, WriteBufferIsReusedUnlessTooSmall) {
    CompiledParameterEntry* entry = buffer->GetWriteBuffer(kNil, Instance(), 16);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->bytes, std::vector<std::uint8_t>(16, 0));
    // A recognisable fill and a set flag, so that the cases below can tell an untouched entry from
    // a renewed one.
    entry->bytes.assign(16, 0xAB);
    entry->stale = true;

    struct Case {
        std::uint64_t minimum;
        std::size_t size;
        std::uint8_t byte;
        bool stale;
    } cases[] = {
        {8, 16, 0xAB, true},   // smaller request: untouched, stale flag kept
        {16, 16, 0xAB, true},  // equal: untouched
        {17, 17, 0x00, false}, // larger: a new zero-filled buffer of exactly that size
    };
    // The cases share one entry and run in order: requests for 8 and 16 bytes fit the 16 already
    // there, then 17 replaces them. The growing case must stay last, as it wipes the fill the
    // others look for.
    for (const Case& c : cases) {
        CompiledParameterEntry* again = buffer->GetWriteBuffer(kNil, Instance(), c.minimum);
        // The entry keeps its address even when its bytes are replaced, but a pointer into the old
        // bytes does not survive the growth.
        ASSERT_EQ(again, entry) << c.minimum;
        EXPECT_EQ(again->bytes, std::vector<std::uint8_t>(c.size, c.byte)) << c.minimum;
        EXPECT_EQ(again->stale, c.stale) << c.minimum;
    }
}

TEST_F(TripleBuffer, KeyIsVersionUuidAndIndexOnly) {
    SdkInstanceDescriptor other = Instance();
    other.sdkInstanceId = 42;
    other.maximumOutputChannels = 8;
    other.systemConfiguration.input.sampleRate = 44100;
    other.bypassProcessingModes = {1, 2};
    Put(kNil, Instance(), 5);
    // Comparing addresses shows that both descriptors reach one entry, although instance id,
    // channels, sample rate and bypass modes differ.
    EXPECT_EQ(buffer->GetWriteBuffer(kNil, other, 8), buffer->GetWriteBuffer(kNil, Instance(), 8));
    EXPECT_NE(buffer->GetWriteBuffer(kNil, Instance(1, 1), 8), buffer->GetWriteBuffer(kNil, Instance(), 8));
    ASSERT_TRUE(buffer->Commit(1));
    // The reader's lookup has to ignore the same fields as the writer's, or it would miss entries
    // the writer had merged.
    EXPECT_EQ(Mark(kNil, other), 5);
}

TEST_F(TripleBuffer, StaleEntriesAreCulledAndTheirModesKept) {
    Put(kNil, Instance(), 1);
    Put(kMovie, Instance(), 2);
    Put(kMovie, Instance(2), 3);
    buffer->MarkAllEntriesStale();
    // One rewritten entry survives the cull.
    CompiledParameterEntry* kept = buffer->GetWriteBuffer(kMovie, Instance(2), 8);
    ASSERT_NE(kept, nullptr);
    // Fetching an entry does not mark it fresh. The writer has to clear the flag after rewriting,
    // or the cull removes the entry.
    EXPECT_TRUE(kept->stale);
    kept->stale = false;
    buffer->RemoveStaleEntries();
    ASSERT_TRUE(buffer->Commit(4));
    EXPECT_EQ(Mark(kNil, Instance()), -1);
    EXPECT_EQ(Mark(kMovie, Instance()), -1);
    // Culling works entry by entry: kMovie loses its version 1 entry and keeps version 2, with the
    // byte written before the marking.
    EXPECT_EQ(Mark(kMovie, Instance(2)), 3);
}

TEST_F(TripleBuffer, SlotsCirculateWithoutLosingSets) {
    // The writer reuses the slot the reader handed back; every commit that the
    // reader takes shows exactly the set written for it.
    for (std::uint8_t generation = 1; generation < 20; ++generation) {
        // A slot that comes back may still hold entries of an older set. Marking, rewriting and
        // culling leaves just the new one: generation 4 writes kMusic, and any kMovie entry left
        // from an odd generation is dropped.
        buffer->MarkAllEntriesStale();
        Put(generation % 2 ? kMovie : kMusic, Instance(), generation);
        buffer->RemoveStaleEntries();
        ASSERT_TRUE(buffer->Commit(generation));
        // Generations 3, 6, 9 and so on are committed but not read, so the next commit has to
        // replace a set nobody took.
        if (generation % 3 == 0) continue;  // the reader skips some
        EXPECT_EQ(buffer->GetReadGeneration(), generation);
        EXPECT_EQ(Mark(generation % 2 ? kMovie : kMusic, Instance()), generation);
        // A hit here would be a leftover from an earlier use of the slot.
        EXPECT_EQ(Mark(generation % 2 ? kMusic : kMovie, Instance()), -1);
    }
}

// A compiled image of `payload` bytes written by the container's own writer,
// at the start of a buffer of `buffer` bytes filled with 0xEE behind it.
std::vector<std::uint8_t> ContainerImage(std::uint32_t payload, std::size_t buffer) {
    const std::uint32_t total = KivImageMinimumSize + payload;
    // Room for the whole image even when the requested buffer is smaller, because the header and
    // trailer are written in full before the cut.
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(buffer, total), 0xEE);
    std::uint8_t* body = kivImageWriteHeader(bytes.data(), total, kSdk, KivImageTagCompiled, 1);
    std::iota(body, body + payload, std::uint8_t{1});
    // Written after the payload is filled, since it is given the body as well as the end position.
    kivImageWriteTrailer(body + payload, body, total);
    // Cuts the image when the buffer is too small: ContainerImage(60, 80) keeps the first 80
    // bytes, while its header still states the full length.
    bytes.resize(buffer);
    return bytes;
}

TEST(CompiledImage, SizeIsTheContainersWhenItsHeaderIsPlausible) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t expected;
    };
    auto otherVersion = ContainerImage(8, 100);
    // Changing the first byte is enough to make the header unrecognised, so the size falls back to
    // the whole buffer of 100 bytes.
    otherVersion[0] ^= 0x01;
    const Case cases[] = {
        {"image in a larger buffer", ContainerImage(8, 100), KivImageMinimumSize + 8},
        {"image filling its buffer", ContainerImage(60, KivImageMinimumSize + 60), KivImageMinimumSize + 60},
        {"image cut short by its buffer", ContainerImage(60, 80), 80},
        {"another container version", otherVersion, 100},
        {"a buffer shorter than any image", std::vector<std::uint8_t>(KivImageMinimumSize - 1, 3),
         KivImageMinimumSize - 1},
        {"no image at all", std::vector<std::uint8_t>(64, 0), 64},
    };
    for (const Case& c : cases) EXPECT_EQ(CompiledImageSize(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
    EXPECT_EQ(CompiledImageSize(nullptr, 0), 0u);
}

TEST(CompiledImage, CopyTakesTheImageAndLeavesTheRestOfTheTarget) {
    CompiledParameterEntry source{ContainerImage(16, 128), true};
    CompiledParameterEntry target{std::vector<std::uint8_t>(200, 0x55), false};
    // Remembered to show that the copy writes into the existing storage.
    const std::uint8_t* kept = target.bytes.data();
    CopyCompiledImage(target, source);
    const std::size_t image = KivImageMinimumSize + 16;
    ASSERT_EQ(target.bytes.size(), 200u);
    EXPECT_EQ(target.bytes.data(), kept) << "a large enough target is not reallocated";
    EXPECT_TRUE(std::equal(source.bytes.begin(), source.bytes.begin() + image, target.bytes.begin()));
    EXPECT_TRUE(std::all_of(target.bytes.begin() + image, target.bytes.end(), [](std::uint8_t b) { return b == 0x55; }));
    // The stale flag travels with the image: the target began as false and the source is true.
    EXPECT_TRUE(target.stale);
    // A smaller target grows to the source's buffer, so that the next image
    // of the set fits without a reallocation.
    CompiledParameterEntry small;
    CopyCompiledImage(small, source);
    ASSERT_EQ(small.bytes.size(), source.bytes.size());
    EXPECT_TRUE(std::equal(source.bytes.begin(), source.bytes.begin() + image, small.bytes.begin()));
    // Bytes that are no image are copied whole.
    CompiledParameterEntry raw{std::vector<std::uint8_t>{9, 8, 7, 6, 5}, false};
    // Five bytes are shorter than any image, so their whole length is copied. The target is
    // already large enough, and only its first five bytes are compared.
    CopyCompiledImage(small, raw);
    EXPECT_TRUE(std::equal(raw.bytes.begin(), raw.bytes.end(), small.bytes.begin()));
}

}  // namespace TripleBufferTests
}  // namespace

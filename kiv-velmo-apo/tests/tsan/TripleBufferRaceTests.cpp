// Built with ThreadSanitizer: a writer and a reader on their own threads, as
// the configuration side and the audio thread use the buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KivTripleBuffer.h"
#include "kiv/platform/Guid.h"

namespace {

constexpr std::uint64_t kCommits = 1000000;
constexpr std::size_t kEntryBytes = 24;
constexpr GUID kModes[] = {GUID{}, Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000A"),
                           Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000B")};

SdkInstanceDescriptor Instance(std::int32_t index) {
    SdkInstanceDescriptor d;
    d.sdkUuid = Kiv::Platform::MakeGuid("5D5D5D5D-1111-4222-8333-444455556666");
    d.uncompiledParameterVersion = 1;
    d.sdkIndex = index;
    return d;
}

// Which content modes the set of a generation holds: the last one comes and
// goes (culled as stale), so a set mixed from two commits shows in its
// entries' bytes and in its keys.
bool Holds(std::uint64_t generation, std::size_t mode) { return mode + 1 < std::size(kModes) || (generation & 64) != 0; }

std::uint8_t Byte(std::uint64_t generation, std::size_t mode, std::size_t at) {
    return static_cast<std::uint8_t>(generation * 31 + mode * 7 + at);
}

TEST(TripleBufferRace, ReaderNeverSeesAnOlderOrTornSet) {
    auto buffer = CreateKivTripleBuffer();
    buffer->Reset();
    const SdkInstanceDescriptor instance = Instance(0);
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};

    const auto write = [&] {
        for (std::uint64_t generation = 1; generation <= kCommits && !stop.load(); ++generation) {
            buffer->MarkAllEntriesStale();
            for (std::size_t mode = 0; mode < std::size(kModes); ++mode) {
                if (!Holds(generation, mode)) continue;
                CompiledParameterEntry* entry = buffer->GetWriteBuffer(kModes[mode], instance, kEntryBytes);
                ASSERT_NE(entry, nullptr);
                for (std::size_t at = 0; at < kEntryBytes; ++at) entry->bytes[at] = Byte(generation, mode, at);
                entry->stale = false;
            }
            buffer->RemoveStaleEntries();
            ASSERT_TRUE(buffer->Commit(generation));
        }
    };
    std::thread writer([&] {
        write();
        done.store(true);
    });
    // A failed assertion of the reader still ends the writer.
    struct Join {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Join() {
            stop.store(true);
            thread.join();
        }
    } join{writer, stop};

    std::uint64_t last = 0;
    std::uint64_t checkedSets = 0;
    std::uint64_t takeOvers = 0;
    bool finalRound = false;
    while (!finalRound) {
        finalRound = done.load();
        const std::optional<std::uint64_t> before = buffer->GetReadGeneration();
        if (!before) continue;
        ASSERT_GE(*before, last);
        if (*before != last) ++takeOvers;
        last = *before;
        const CompiledParameterEntry* entries[std::size(kModes)];
        for (std::size_t mode = 0; mode < std::size(kModes); ++mode)
            entries[mode] = buffer->GetReadBuffer(kModes[mode], instance);
        const std::optional<std::uint64_t> after = buffer->GetReadGeneration();
        ASSERT_TRUE(after.has_value());
        ASSERT_GE(*after, *before);
        last = *after;
        if (*after != *before) continue;  // taken over while looking: only the monotony holds
        // One slot answered every lookup: it must be exactly the set of that generation.
        for (std::size_t mode = 0; mode < std::size(kModes); ++mode) {
            ASSERT_EQ(entries[mode] != nullptr, Holds(*before, mode)) << "generation " << *before << " mode " << mode;
            if (entries[mode] == nullptr) continue;
            ASSERT_EQ(entries[mode]->bytes.size(), kEntryBytes);
            for (std::size_t at = 0; at < kEntryBytes; ++at)
                ASSERT_EQ(entries[mode]->bytes[at], Byte(*before, mode, at)) << "generation " << *before;
        }
        ++checkedSets;
    }
    EXPECT_EQ(buffer->GetReadGeneration(), kCommits);
    EXPECT_GT(checkedSets, 0u);
    EXPECT_GT(takeOvers, 1u);
}

}  // namespace

// The module shell's own rules, on a small module: the order of Init's
// checks, the marker word's stray value, a failing start and Release's stop.
#include <gtest/gtest.h>

#include <cstring>

#include "kiv/dsp/KivModuleShell.h"

namespace {

constexpr KivModuleResult kStopResult = -1006003;

struct ToyInstance {
    KivModuleConfig config;
    std::uint64_t marker;
    float* samples;
    std::uint8_t* flags;
    int stops;
};

KivModuleResult ToyConfiguration(const KivModuleConfig* config) noexcept {
    if (config == nullptr) return KivResult::NullArgument;
    return config->inputSampleRate == 48000 ? KivResult::Success : KivResult::SampleRateUnsupported;
}

KivModuleResult ToyCompiled(const KivModuleConfig*, const int* compiled) noexcept {
    return *compiled == 1 ? KivResult::Success : -1003005;
}

template <bool MemoryFirst, KivModuleResult StartResult>
struct ToyShell : KivModuleRecords<ToyInstance, float, int, ToyConfiguration, ToyCompiled> {
    static constexpr bool MemoryChecksFirst = MemoryFirst;
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, ToyInstance& head) noexcept {
        layout.Place(head.samples, std::uint64_t{config.inputFrameCount} * sizeof(float));
        layout.Place(head.flags, 1);
    }
    static KivModuleResult Start(ToyInstance& head, const int&, bool) noexcept {
        EXPECT_EQ(head.marker, KivModuleInitialisedMarker) << "Start runs with the marker set";
        return StartResult;
    }
    static KivModuleResult Stop(ToyInstance& head) noexcept {
        ++head.stops;
        return kStopResult;
    }
};

using Toy = KivModuleShell<ToyShell<false, KivResult::Success>>;

constexpr KivModuleConfig kConfig{48000, 10, 2, 48000, 10, 2};
constexpr std::uint64_t kHead = KivModuleAlignUp(sizeof(ToyInstance));

struct ToyMemory {
    alignas(32) std::uint8_t bytes[512] = {};
    KivModuleInst* at(std::size_t offset = 0) { return reinterpret_cast<KivModuleInst*>(bytes + offset); }
    ToyInstance& head() { return *reinterpret_cast<ToyInstance*>(bytes); }
};

TEST(ModuleShell, InstanceSizeIsTheHeadAndEveryPieceOnA32ByteBoundary) {
    std::uint64_t size = 0;
    ASSERT_EQ(Toy::InstanceSize(&kConfig, &size), 0);
    EXPECT_EQ(size, kHead + 64 + 32);  // 40 bytes of samples, 1 of flags
    EXPECT_EQ(Toy::InstanceSize(nullptr, &size), KivResult::NullArgument);
    EXPECT_EQ(Toy::InstanceSize(&kConfig, nullptr), KivResult::NullArgument);

    ToyMemory memory;
    const int compiled = 1;
    ASSERT_EQ(Toy::Init(memory.at(), &kConfig, &compiled, true), 0);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(memory.head().samples), memory.bytes + kHead);
    EXPECT_EQ(memory.head().flags, memory.bytes + kHead + 64);
    EXPECT_EQ(std::memcmp(&memory.head().config, &kConfig, sizeof(kConfig)), 0);
}

// A misaligned instance with a configuration the module refuses: which
// fault is answered depends on the order the module keeps.
TEST(ModuleShell, InitChecksTheRecordsOrTheMemoryFirstAsTheModuleSays) {
    const KivModuleConfig otherRate{44100, 10, 2, 44100, 10, 2};
    const int compiled = 1;
    ToyMemory recordsFirst, memoryFirst;
    EXPECT_EQ(Toy::Init(recordsFirst.at(16), &otherRate, &compiled, true), KivResult::SampleRateUnsupported);
    EXPECT_EQ((KivModuleShell<ToyShell<true, 0>>::Init(memoryFirst.at(16), &otherRate, &compiled, true)),
              KivResult::NotAligned);
    const int otherRecord = 2;
    ToyMemory refused;
    EXPECT_EQ(Toy::Init(refused.at(), &kConfig, &otherRecord, true), -1003005);
    EXPECT_EQ(Toy::Init(refused.at(), &kConfig, nullptr, true), KivResult::NullArgument);
    EXPECT_EQ(Toy::Initialised(refused.at()), KivResult::NotInitialised);
}

TEST(ModuleShell, AStrayValueInTheMarkerWordIsClearedButAnyOtherByteRefusesInit) {
    const int compiled = 1;
    ToyMemory stray;
    stray.head().marker = 0x1234;
    EXPECT_EQ(Toy::Init(stray.at(), &kConfig, &compiled, true), 0);

    ToyMemory dirty;
    dirty.bytes[kHead + 70] = 1;
    EXPECT_EQ(Toy::Init(dirty.at(), &kConfig, &compiled, true), KivResult::InvalidArgument);
    EXPECT_EQ(dirty.head().marker, 0u);

    ToyMemory twice;
    ASSERT_EQ(Toy::Init(twice.at(), &kConfig, &compiled, true), 0);
    EXPECT_EQ(Toy::Init(twice.at(), &kConfig, &compiled, true), KivResult::AlreadyInitialised);
    EXPECT_EQ(Toy::Initialised(twice.at()), 0) << "the first Init still holds";
}

TEST(ModuleShell, AFailedStartLeavesNoMarkerAndReleaseStopsOnce) {
    const int compiled = 1;
    ToyMemory failed;
    EXPECT_EQ((KivModuleShell<ToyShell<false, KivResult::InnerFailure>>::Init(failed.at(), &kConfig, &compiled, true)),
              KivResult::InnerFailure);
    EXPECT_EQ(failed.head().marker, 0u);
    EXPECT_EQ(Toy::Release(failed.at()), KivResult::NotInitialised);
    EXPECT_EQ(failed.head().stops, 0);

    ToyMemory memory;
    ASSERT_EQ(Toy::Init(memory.at(), &kConfig, &compiled, true), 0);
    EXPECT_EQ(Toy::Release(memory.at()), kStopResult) << "Release answers what the module's stop answers";
    EXPECT_EQ(memory.head().stops, 1);
    EXPECT_EQ(memory.head().marker, 0u);
    EXPECT_EQ(Toy::Release(memory.at()), KivResult::NotInitialised);
    EXPECT_EQ(memory.head().stops, 1);
    EXPECT_EQ(Toy::Release(nullptr), KivResult::NullArgument);
}

TEST(ModuleShell, CompiledRecordMustMatchTheConfigurationItIsUsedWith) {
    struct Case {
        KivModuleConfig made;
        std::uint32_t reserved;
        KivModuleCompiledMatch match;
        KivModuleResult expected;
    };
    const Case cases[] = {
        {kConfig, 0, KivModuleCompiledMatch::FramesToo, KivResult::Success},
        {{48000, 10, 2, 48000, 10, 6}, 0, KivModuleCompiledMatch::FramesToo, -1003006},
        {{48000, 12, 2, 48000, 12, 2}, 0, KivModuleCompiledMatch::FramesToo, -1003007},
        {{48000, 12, 2, 48000, 12, 2}, 0, KivModuleCompiledMatch::ChannelsAndRates, KivResult::Success},
        {{44100, 12, 2, 44100, 12, 2}, 0, KivModuleCompiledMatch::FramesToo, -1003007},
        {{44100, 10, 2, 44100, 10, 2}, 0, KivModuleCompiledMatch::ChannelsAndRates, -1003005},
        {kConfig, 1, KivModuleCompiledMatch::ChannelsAndRates, -1003008},
        {{48000, 10, 2, 44100, 10, 2}, 1, KivModuleCompiledMatch::FramesToo, -1003005},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KivModuleCheckCompiledFor(kConfig, c.made, c.reserved, c.match), c.expected)
            << c.made.inputSampleRate << " Hz, " << c.made.inputFrameCount << " frames, reserved " << c.reserved;
    }
}

}  // namespace

// The module shell's own rules, on a small module: the order of Init's
// checks, the marker word's stray value, a failing start and Release's stop.
#include <gtest/gtest.h>

#include <cstring>

#include "kiv/dsp/KivModuleShell.h"

namespace {

// A failure code the toy gives nowhere else, so seeing it from Release shows that it came from
// Stop.
constexpr KivModuleResult kStopResult = -1006003;

// The head lies at the start of the caller's memory, and samples and flags point further into the
// same block.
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

// The record is dereferenced without a null test, so the shell has to refuse a null one before
// calling this.
KivModuleResult ToyCompiled(const KivModuleConfig*, const int* compiled) noexcept {
    return *compiled == 1 ? KivResult::Success : -1003005;
}

// The parameters choose the order of Init's checks and the result of Start, so each test can build
// the variant it needs from the same toy.
template <bool MemoryFirst, KivModuleResult StartResult>
struct ToyShell : KivModuleRecords<ToyInstance, float, int, ToyConfiguration, ToyCompiled> {
    static constexpr KivModuleShellOptions Options{.memoryChecksFirst = MemoryFirst};
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, ToyInstance& head) noexcept {
        // The count is widened before the multiplication so that the product is formed in 64 bits.
        layout.Place(head.samples, std::uint64_t{config.inputFrameCount} * sizeof(float));
        layout.Place(head.flags, 1);
    }
    static KivModuleResult Start(ToyInstance& head, const int&, bool) noexcept {
        EXPECT_EQ(head.marker, KivModuleInitialisedMarker) << "Start runs with the marker set";
        return StartResult;
    }
    static KivModuleResult Stop(ToyInstance& head) noexcept {
        // The counter lives in the instance memory, so a test can still read it after Release.
        ++head.stops;
        return kStopResult;
    }
};

using Toy = KivModuleShell<ToyShell<false, KivResult::Success>>;

// The fields are rate, frames and channels, for the input and then the output. Ten frames make the
// 40 bytes of samples that the size test counts on.
constexpr KivModuleConfig kConfig{48000, 10, 2, 48000, 10, 2};
constexpr std::uint64_t kHead = KivModuleAlignUp(sizeof(ToyInstance));

// The bytes start at zero because Init refuses memory that is not zero filled. The 32-byte
// alignment makes at() a valid instance and at(16) a misaligned one.
struct ToyMemory {
    alignas(32) std::uint8_t bytes[512] = {};
    KivModuleInst* at(std::size_t offset = 0) { return reinterpret_cast<KivModuleInst*>(bytes + offset); }
    ToyInstance& head() { return *reinterpret_cast<ToyInstance*>(bytes); }
};

TEST(ModuleShell, InstanceSizeIsTheHeadAndEveryPieceOnA32ByteBoundary) {
    std::uint64_t size = 0;
    ASSERT_EQ(Toy::InstanceSize(&kConfig, &size), 0);
    // Each piece is rounded up to 32 bytes: 40 becomes 64 and 1 becomes 32, so the total is the
    // head plus 96.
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
    // The toy accepts only 48000, so this configuration is refused with SampleRateUnsupported.
    const KivModuleConfig otherRate{44100, 10, 2, 44100, 10, 2};
    const int compiled = 1;
    ToyMemory recordsFirst, memoryFirst;
    EXPECT_EQ(Toy::Init(recordsFirst.at(16), &otherRate, &compiled, true), KivResult::SampleRateUnsupported);
    // The extra parentheses keep the comma between the template arguments from being taken as a
    // separator of macro arguments.
    EXPECT_EQ((KivModuleShell<ToyShell<true, 0>>::Init(memoryFirst.at(16), &otherRate, &compiled, true)),
              KivResult::NotAligned);
    const int otherRecord = 2;
    ToyMemory refused;
    // The same memory is used for both refused calls. The second reaches its own fault, and the
    // marker is still unset at the end, so a refusal leaves nothing behind that blocks a later
    // Init.
    EXPECT_EQ(Toy::Init(refused.at(), &kConfig, &otherRecord, true), -1003005);
    EXPECT_EQ(Toy::Init(refused.at(), &kConfig, nullptr, true), KivResult::NullArgument);
    EXPECT_EQ(Toy::Initialised(refused.at()), KivResult::NotInitialised);
}

TEST(ModuleShell, AStrayValueInTheMarkerWordIsClearedButAnyOtherByteRefusesInit) {
    const int compiled = 1;
    ToyMemory stray;
    // The value is not the initialised marker, so it does not count as an earlier Init. It has to
    // be cleared before the zero-fill check, which would otherwise refuse it.
    stray.head().marker = 0x1234;
    EXPECT_EQ(Toy::Init(stray.at(), &kConfig, &compiled, true), 0);

    ToyMemory dirty;
    // The flag takes the single byte at kHead + 64, so kHead + 70 is in the padding behind it. The
    // zero-fill check therefore covers the whole instance size, not just the bytes in use.
    dirty.bytes[kHead + 70] = 1;
    EXPECT_EQ(Toy::Init(dirty.at(), &kConfig, &compiled, true), KivResult::InvalidArgument);
    EXPECT_EQ(dirty.head().marker, 0u);

    ToyMemory twice;
    ASSERT_EQ(Toy::Init(twice.at(), &kConfig, &compiled, true), 0);
    // The memory is no longer all zero here, so the marker must be looked at before the zero-fill
    // check for this answer to come out instead of InvalidArgument.
    EXPECT_EQ(Toy::Init(twice.at(), &kConfig, &compiled, true), KivResult::AlreadyInitialised);
    EXPECT_EQ(Toy::Initialised(twice.at()), 0) << "the first Init still holds";
}

TEST(ModuleShell, AFailedStartLeavesNoMarkerAndReleaseStopsOnce) {
    const int compiled = 1;
    ToyMemory failed;
    EXPECT_EQ((KivModuleShell<ToyShell<false, KivResult::InnerFailure>>::Init(failed.at(), &kConfig, &compiled, true)),
              KivResult::InnerFailure);
    // Start has seen the marker set, so Init must take it back when Start fails. Release then
    // refuses the instance and Stop is not called.
    EXPECT_EQ(failed.head().marker, 0u);
    EXPECT_EQ(Toy::Release(failed.at()), KivResult::NotInitialised);
    EXPECT_EQ(failed.head().stops, 0);

    ToyMemory memory;
    ASSERT_EQ(Toy::Init(memory.at(), &kConfig, &compiled, true), 0);
    EXPECT_EQ(Toy::Release(memory.at()), kStopResult) << "Release answers what the module's stop answers";
    EXPECT_EQ(memory.head().stops, 1);
    // The marker is cleared although Stop answered a failure. That makes the second Release answer
    // NotInitialised, and the stop count stays at 1.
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
    // Where two things differ, the row fixes the order. 44100 Hz with 12 frames answers the frame
    // code, so frames come before rates under FramesToo. The last row has a wrong output rate and
    // a set reserved word and answers the rate code, so rates come before the reserved word. Under
    // ChannelsAndRates the 12 frames are ignored.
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

// Process's checks, in order, over both ways of looking at the buffers.
TEST(ModuleRuntime, ProcessChecksPointersAlignmentBuffersThenTheMarker) {
    // A head with only a configuration and a marker is enough for the runtime's checks, without
    // the rest of a module.
    struct RuntimeHead {
        KivModuleConfig config;
        std::uint64_t marker;
    };
    using Runtime = KivModuleRuntime<RuntimeHead>;
    alignas(32) std::uint8_t memory[96] = {};
    alignas(32) float left[4] = {}, right[4] = {};
    auto* head = reinterpret_cast<RuntimeHead*>(memory);
    auto* inst = reinterpret_cast<KivModuleInst*>(memory);
    auto* shifted = reinterpret_cast<KivModuleInst*>(memory + 4);
    float* good[2] = {left, right};
    float* missing[2] = {left, nullptr};
    // One float further on is 4 bytes off the 32-byte boundary, and only in the second channel, so
    // the check has to look past the first buffer.
    float* skewed[2] = {left, right + 1};
    constexpr auto Once = KivModuleChannelCheck::OnceInitialised;
    constexpr auto Always = KivModuleChannelCheck::Always;
    struct Case {
        const char* what;
        KivModuleInst* inst;
        float* const* channels;
        bool initialised;
        KivModuleChannelCheck which;
        KivModuleResult missingCode;
        KivModuleResult expected;
    };
    // missingCode is the answer for a null buffer only; a skewed one gives NotAligned either way.
    // The rows without a marker separate the two modes: OnceInitialised reports the marker before
    // looking at the buffers, Always reports the missing buffer first.
    const Case cases[] = {
        {"no instance", nullptr, good, true, Once, KivResult::NullArgument, KivResult::NullArgument},
        {"no channel list", inst, nullptr, true, Once, KivResult::NullArgument, KivResult::NullArgument},
        {"instance off 32", shifted, good, true, Once, KivResult::NullArgument, KivResult::NotAligned},
        {"missing buffer", inst, missing, true, Once, KivResult::NullArgument, KivResult::NullArgument},
        {"missing buffer, its own code", inst, missing, true, Always, KivResult::NotAligned, KivResult::NotAligned},
        {"buffer off 32", inst, skewed, true, Once, KivResult::NullArgument, KivResult::NotAligned},
        {"buffers unseen without marker", inst, missing, false, Once, KivResult::NullArgument, KivResult::NotInitialised},
        {"buffers seen without marker", inst, missing, false, Always, KivResult::NullArgument, KivResult::NullArgument},
        {"good, no marker", inst, good, false, Always, KivResult::NullArgument, KivResult::NotInitialised},
        {"good", inst, good, true, Always, KivResult::NullArgument, KivResult::Success},
    };
    // The head is rewritten for every row, so no row depends on the marker left by the one before.
    for (const Case& c : cases) {
        *head = RuntimeHead{kConfig, c.initialised ? KivModuleInitialisedMarker : 0};
        EXPECT_EQ(Runtime::CheckProcess(c.inst, c.channels, c.which, c.missingCode), c.expected) << c.what;
    }
}

TEST(ModuleRuntime, SharedConfigurationChecksInOrder) {
    struct Case {
        KivModuleConfig config;
        KivModuleResult rates, channels;
    };
    // The two expectations are independent, as one row can fail both checks. 128 frames pass and
    // 16 do not. Two input channels pass beside two outputs but are refused beside six, and with
    // nine outputs the output's code is the one answered.
    const Case cases[] = {
        {{48000, 64, 2, 48000, 64, 2}, KivResult::Success, KivResult::Success},
        {{48001, 64, 2, 48000, 64, 2}, KivResult::SampleRateUnsupported, KivResult::Success},
        {{48000, 64, 2, 44100, 64, 2}, KivResult::SampleRateUnsupported, KivResult::Success},
        {{48000, 16, 9, 48000, 16, 2}, KivResult::FrameCountUnsupported, KivResult::InputChannelsUnsupported},
        {{48000, 64, 2, 48000, 128, 9}, KivResult::FrameCountUnsupported, KivResult::OutputChannelsUnsupported},
        {{48000, 128, 2, 48000, 128, 6}, KivResult::Success, KivResult::InputChannelsUnsupported},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KivModuleCheckRatesAndFrames(&c.config, 32, 128), c.rates) << c.config.inputFrameCount;
        EXPECT_EQ(KivModuleCheckChannelCounts(c.config, 2, 8), c.channels) << c.config.inputChannelCount;
    }
    // Only this check takes a pointer; the channel check takes a reference and has no null case.
    EXPECT_EQ(KivModuleCheckRatesAndFrames(nullptr, 32, 128), KivResult::NullArgument);
}

}  // namespace

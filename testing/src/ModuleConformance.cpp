// The conformance suite's tests, compiled once: every test executable that
// instantiates the suite links kiv-module-conformance.
#include "kiv/testing/ModuleConformance.h"

namespace Kiv::Testing {

std::string ModuleName(const ::testing::TestParamInfo<ModuleUnderTest>& info) { return info.param.name; }

TEST_P(ModuleConformance, InstanceSizeIsAMultipleOf32AndNeedsItsArguments) {
    for (const auto& config : {M().config, M().otherRateConfig}) {
        const std::uint64_t size = InstanceSize(config);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size % 32, 0u);
    }
    std::uint64_t size = 0;
    EXPECT_EQ(M().getInstanceSize(nullptr, &size), -1003000);
    EXPECT_EQ(M().getInstanceSize(&M().config, nullptr), -1003000);
}

TEST_P(ModuleConformance, MarkerIsHeldExactlyWhileInitialised) {
    AlignedMemory memory(InstanceSize(M().config));
    EXPECT_TRUE(MarkerOffsets(memory).empty());
    const auto compiled = Compiled(M().config);
    ASSERT_EQ(M().init(memory.inst(), &M().config, compiled.data(), true), 0);
    EXPECT_EQ(MarkerOffsets(memory).size(), 1u);
    ASSERT_EQ(M().release(memory.inst()), 0);
    EXPECT_TRUE(MarkerOffsets(memory).empty());
}

TEST_P(ModuleConformance, InstanceOffAThirtyTwoByteBoundaryIsRefused) {
    const auto compiled = Compiled(M().config);
    AlignedMemory misaligned(InstanceSize(M().config), 16);
    EXPECT_EQ(M().init(misaligned.inst(), &M().config, compiled.data(), true), -1001000);
    EXPECT_TRUE(MarkerOffsets(misaligned).empty());
    ChannelBlock block(M().config);
    const auto before = block.Samples();
    EXPECT_EQ(M().process(misaligned.inst(), block.channels()), -1001000);
    EXPECT_EQ(block.Samples(), before);
}

TEST_P(ModuleConformance, ChannelBufferOffAThirtyTwoByteBoundaryIsRefused) {
    auto memory = Initialised();
    ChannelBlock block(M().config);
    std::vector<float*> channels(block.channels(), block.channels() + M().config.inputChannelCount);
    AlignedMemory shifted((M().config.inputFrameCount + 4) * sizeof(float), 0);
    channels.back() = reinterpret_cast<float*>(shifted.bytes() + 16);
    const auto before = block.Samples();
    EXPECT_EQ(M().process(memory->inst(), channels.data()), -1001000);
    EXPECT_EQ(block.Samples(), before) << "a refused block is left untouched";
}

TEST_P(ModuleConformance, SecondInitIsRefusedAndTheFirstKeepsWorking) {
    auto memory = Initialised();
    auto twin = Initialised();
    const std::vector<std::uint8_t> before(memory->bytes(), memory->bytes() + memory->size());
    const auto compiled = Compiled(M().config);
    EXPECT_EQ(M().init(memory->inst(), &M().config, compiled.data(), false), -1002001);
    EXPECT_EQ(std::vector<std::uint8_t>(memory->bytes(), memory->bytes() + memory->size()), before);
    EXPECT_EQ(ProcessBlock(memory->inst(), 5), ProcessBlock(twin->inst(), 5));
    bool enabled = false;
    EXPECT_EQ(M().getEnabled(memory->inst(), &enabled), 0);
    EXPECT_TRUE(enabled);
}

TEST_P(ModuleConformance, InitOnMemoryThatIsNotZeroIsRefused) {
    const std::uint64_t size = InstanceSize(M().config);
    const auto compiled = Compiled(M().config);
    // Where the marker lives: a stray byte there is cleared with the marker.
    std::vector<std::size_t> marker;
    {
        AlignedMemory probe(size);
        ASSERT_EQ(M().init(probe.inst(), &M().config, compiled.data(), true), 0);
        marker = MarkerOffsets(probe);
        ASSERT_EQ(marker.size(), 1u);
    }
    auto inMarker = [&](std::size_t at) { return at >= marker[0] && at < marker[0] + 8; };
    for (std::size_t at : {std::size_t{0}, std::size_t(size / 2), std::size_t(size - 1)}) {
        if (inMarker(at)) at += 8;
        AlignedMemory memory(size);
        memory.bytes()[at] = 0x01;
        EXPECT_EQ(M().init(memory.inst(), &M().config, compiled.data(), true), -1001003) << "byte " << at;
        EXPECT_TRUE(MarkerOffsets(memory).empty());
        bool enabled;
        EXPECT_EQ(M().getEnabled(memory.inst(), &enabled), -1002000);
    }
}

TEST_P(ModuleConformance, ReleasedInstanceAnswersNotInitialisedUntilZeroedAndInitialisedAgain) {
    auto memory = Initialised();
    const auto compiled = Compiled(M().config);
    ASSERT_EQ(M().release(memory->inst()), 0);

    ChannelBlock block(M().config);
    const auto before = block.Samples();
    bool enabled;
    std::uint32_t latency;
    EXPECT_EQ(M().process(memory->inst(), block.channels()), -1002000);
    EXPECT_EQ(block.Samples(), before);
    EXPECT_EQ(M().reset(memory->inst()), -1002000);
    EXPECT_EQ(M().getEnabled(memory->inst(), &enabled), -1002000);
    EXPECT_EQ(M().getCurrentLatency(memory->inst(), &latency), -1002000);
    EXPECT_EQ(M().setCompiledParameters(memory->inst(), compiled.data()), -1002000);
    EXPECT_EQ(M().release(memory->inst()), -1002000);

    EXPECT_EQ(M().init(memory->inst(), &M().config, compiled.data(), true), -1001003) << "memory is no longer zero";
    memory->Zero();
    EXPECT_EQ(M().init(memory->inst(), &M().config, compiled.data(), true), 0);
}

TEST_P(ModuleConformance, FreshZeroedMemoryIsNotInitialised) {
    AlignedMemory memory(InstanceSize(M().config));
    ChannelBlock block(M().config);
    const auto before = block.Samples();
    EXPECT_EQ(M().process(memory.inst(), block.channels()), -1002000);
    EXPECT_EQ(block.Samples(), before);
    EXPECT_EQ(M().release(memory.inst()), -1002000);
}

TEST_P(ModuleConformance, CompiledRecordForAnotherRateIsRefusedAndTheOldOneStays) {
    auto memory = Initialised();
    auto twin = Initialised();
    const auto other = Compiled(M().otherRateConfig);
    EXPECT_EQ(M().setCompiledParameters(memory->inst(), other.data()), M().rateMismatch);
    EXPECT_EQ(ProcessBlock(memory->inst(), 9), ProcessBlock(twin->inst(), 9));

    AlignedMemory fresh(InstanceSize(M().config));
    EXPECT_EQ(M().init(fresh.inst(), &M().config, other.data(), true), M().rateMismatch);
    EXPECT_TRUE(MarkerOffsets(fresh).empty());
}

TEST_P(ModuleConformance, NullArgumentsAreRefused) {
    auto memory = Initialised();
    const auto compiled = Compiled(M().config);
    ChannelBlock block(M().config);
    bool enabled;
    std::uint32_t latency;
    AlignedMemory fresh(InstanceSize(M().config));
    EXPECT_EQ(M().init(nullptr, &M().config, compiled.data(), true), -1003000);
    EXPECT_EQ(M().init(fresh.inst(), nullptr, compiled.data(), true), -1003000);
    EXPECT_EQ(M().init(fresh.inst(), &M().config, nullptr, true), -1003000);
    EXPECT_EQ(M().process(nullptr, block.channels()), -1003000);
    EXPECT_EQ(M().process(memory->inst(), nullptr), -1003000);
    EXPECT_EQ(M().reset(nullptr), -1003000);
    EXPECT_EQ(M().release(nullptr), -1003000);
    EXPECT_EQ(M().getEnabled(nullptr, &enabled), -1003000);
    EXPECT_EQ(M().getEnabled(memory->inst(), nullptr), -1003000);
    EXPECT_EQ(M().getCurrentLatency(nullptr, &latency), -1003000);
    EXPECT_EQ(M().getCurrentLatency(memory->inst(), nullptr), -1003000);
    EXPECT_EQ(M().setCompiledParameters(nullptr, compiled.data()), -1003000);
    EXPECT_EQ(M().setCompiledParameters(memory->inst(), nullptr), -1003000);
    // The instance is unharmed by all of this.
    EXPECT_EQ(M().getEnabled(memory->inst(), &enabled), 0);
}

}  // namespace Kiv::Testing

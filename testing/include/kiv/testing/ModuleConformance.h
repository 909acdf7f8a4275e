// The rules every effect module shares, as one value-parameterised suite.
//
// A module joins with a ModuleUnderTest that binds its verbs (feature record
// and all) and one line in its tests:
//
//   INSTANTIATE_TEST_SUITE_P(Gain, ModuleConformance, ::testing::Values(GainModuleUnderTest()),
//                            Kiv::Testing::ModuleName);
//
// The tests are defined in testing/src/ModuleConformance.cpp, compiled once:
// the test executable links kiv-module-conformance.
//
// The suite checks the instance size query, 32-byte alignment, the
// initialised marker, Init on an initialised instance, Init on memory that is
// not zero, Release, a compiled record for another sample rate, and null
// arguments; where the module binds them, the non-finite input, the burst
// and the stream-format cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kiv/dsp/KivModule.h"
#include "kiv/testing/AlignedBuffers.h"

namespace Kiv::Testing {

// One module, its records bound into the closures. Compiled records are
// passed as raw memory of the size the module reports.
struct ModuleUnderTest {
    std::string name;
    KivModuleConfig config;           // a configuration the module accepts
    KivModuleConfig otherRateConfig;  // the same with another accepted sample rate
    KivModuleResult rateMismatch;     // the module's code for a compiled record of another rate

    // Compiles the module's default parameters for `config` into `compiled`
    // (resized to the reported size).
    std::function<KivModuleResult(const KivModuleConfig&, AlignedBytes& compiled)> compile;
    std::function<KivModuleResult(const KivModuleConfig*, std::uint64_t*)> getInstanceSize;
    std::function<KivModuleResult(KivModuleInst*, const KivModuleConfig*, const void* compiled, bool enabled)> init;
    std::function<KivModuleResult(KivModuleInst*, float* const*)> process;
    std::function<KivModuleResult(KivModuleInst*)> reset;
    std::function<KivModuleResult(KivModuleInst*)> release;
    std::function<KivModuleResult(KivModuleInst*, bool*)> getEnabled;
    std::function<KivModuleResult(KivModuleInst*, std::uint32_t*)> getCurrentLatency;
    std::function<KivModuleResult(KivModuleInst*, const void* compiled)> setCompiledParameters;

    // Blocks of `config` after which the output no longer depends on what the
    // instance was fed before (its memory). Set, it runs the non-finite input
    // case: one NaN or infinite sample leaves later blocks finite and, once the
    // memory has passed, equal to a fresh instance's within settledTolerance.
    std::uint32_t memoryBlocks = 0;
    float settledTolerance = 1e-4f;
    // Blocks within which the same samples at full scale (+-1 in place of a
    // burst far above it: 1e6, 1e15, 32768) are no longer heard in the
    // output's level. Set (for a module with level or gain state), the burst
    // case runs: after each burst the output is finite and back within 1 dB
    // of a fresh instance's no later than after its full-scale twin.
    std::uint32_t burstBlocks = 0;

    // The stream formats the module takes: each rate with each channel count,
    // `format(rate, channels)` giving the configuration (by default `config`
    // with both rates and both channel counts replaced). The formats case
    // probes channel counts 1 to 8 at each rate: those listed compile,
    // initialise and process, the others are refused by the compile or Init.
    std::vector<std::uint32_t> sampleRates;
    std::vector<std::uint32_t> channelCounts;
    std::function<KivModuleConfig(std::uint32_t rate, std::uint32_t channels)> format;
    // What the module does to input channel `channel` of a `channels`-channel
    // block (by default every channel is processed).
    enum class Channel { Processed, Untouched, Silenced };
    std::function<Channel(std::uint32_t channels, std::uint32_t channel)> channelRole;
};

inline void PrintTo(const ModuleUnderTest& m, std::ostream* os) { *os << m.name; }
// The instance name generator; defined beside the tests, so an executable that
// instantiates the suite without linking kiv-module-conformance fails to link
// instead of running no conformance test.
std::string ModuleName(const ::testing::TestParamInfo<ModuleUnderTest>& info);

class ModuleConformance : public ::testing::TestWithParam<ModuleUnderTest> {
protected:
    const ModuleUnderTest& M() const { return GetParam(); }

    std::uint64_t InstanceSize(const KivModuleConfig& config) const {
        std::uint64_t size = 0;
        EXPECT_EQ(M().getInstanceSize(&config, &size), 0);
        return size;
    }
    AlignedBytes Compiled(const KivModuleConfig& config) const {
        AlignedBytes compiled;
        EXPECT_EQ(M().compile(config, compiled), 0);
        return compiled;
    }
    // A freshly initialised instance of the module's configuration.
    std::unique_ptr<AlignedMemory> Initialised(bool enabled = true) const {
        auto memory = std::make_unique<AlignedMemory>(InstanceSize(M().config));
        const auto compiled = Compiled(M().config);
        EXPECT_EQ(M().init(memory->inst(), &M().config, compiled.data(), enabled), 0);
        return memory;
    }
    // Offsets of 64-bit words holding the initialised marker.
    static std::vector<std::size_t> MarkerOffsets(AlignedMemory& memory) {
        std::vector<std::size_t> offsets;
        for (std::size_t at = 0; at + 8 <= memory.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, memory.bytes() + at, 8);
            if (word == KivModuleInitialisedMarker) offsets.push_back(at);
        }
        return offsets;
    }
    // Output of one block processed by `inst`.
    std::vector<float> ProcessBlock(KivModuleInst* inst, unsigned seed) const {
        ChannelBlock block(M().config, seed);
        EXPECT_EQ(M().process(inst, block.channels()), 0);
        return block.Samples();
    }

    // Samples put into one block (kPoisoned unless said) of a stream of noise
    // blocks: `count` samples from `frame` on, in `channel` or in every channel.
    static constexpr std::uint32_t kPoisoned = 3;
    static constexpr std::uint32_t kEveryChannel = ~0u;
    struct Hit {
        float sample;
        std::uint32_t channel;
        std::uint32_t frame;
        std::uint32_t count = 1;
    };
    // Output of block `b` of that stream through `inst`, the hit samples (in
    // block `at`) set to `value`.
    std::vector<float> HitBlock(KivModuleInst* inst, std::uint32_t b, const Hit& hit, float value,
                                std::uint32_t at = kPoisoned) const {
        ChannelBlock block(M().config, 100 + b);
        for (std::uint32_t ch = 0; b == at && ch < M().config.inputChannelCount; ++ch) {
            if (hit.channel != ch && hit.channel != kEveryChannel) continue;
            for (std::uint32_t t = hit.frame; t < hit.frame + hit.count; ++t) block.channels()[ch][t] = value;
        }
        EXPECT_EQ(M().process(inst, block.channels()), 0) << "block " << b;
        return block.Samples();
    }
};

}  // namespace Kiv::Testing

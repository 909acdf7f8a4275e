// Records and instances of the graphic equalizer for its tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "GeqOracle.h"
#include "kiv/geq/GraphicEqModule.h"
#include "kiv/testing/AlignedBuffers.h"

namespace GeqTest {

// Builds everything a test needs to run the equalizer from one GeqOracle::Case, so that module and
// oracle work from the same settings. A Case becomes a feature configuration, then a parameter
// record, then a compiled record, and Instance initialises module memory from that last one. Run
// then feeds a signal through the instance, whose state carries on from one call to the next.
// Failures on the way are reported with EXPECT and do not stop the helper.
inline KivModuleConfig Config(std::uint32_t rate = 48000, std::uint32_t frames = 256, std::uint32_t channels = 2)
{
    return {rate, frames, channels, rate, frames, channels};
}

inline KivGraphicEqualizerFeatureConfig Feature(const GeqOracle::Case& k)
{
    return {static_cast<std::uint32_t>(k.gains.size()), k.minCentre, k.maxCentre};
}

// A record with its gains behind it, in 8-byte aligned storage.
template <class Record>
struct Block {
    // 64-bit words give the alignment. The record's gains pointer leads into this same storage:
    // moving a Block keeps it valid, while a copied Block would still point at the original's
    // gains.
    std::vector<std::uint64_t> storage;
    // Rounds up to whole words, so 52 bytes take 7 words and bytes() then says 56.
    explicit Block(std::uint64_t size) : storage((size + 7) / 8, 0) {}
    Record* get() { return reinterpret_cast<Record*>(storage.data()); }
    std::uint64_t bytes() const { return storage.size() * 8; }
};
using Parameters = Block<KivGraphicEqualizerParameters>;
using Compiled = Block<KivGraphicEqualizerCompiledParameters>;

inline Parameters MakeParameters(const GeqOracle::Case& k, float crossFadeMs = 10.0f)
{
    const auto feature = Feature(k);
    std::uint64_t size = 0;
    EXPECT_EQ(kivGraphicEqualizerGetParametersSize(&feature, &size), 0);
    Parameters p(size);
    // Must come before the gains are written below, since it sets up the bandGains pointer they go
    // through.
    EXPECT_EQ(kivGraphicEqualizerInitialiseParameters(&feature, p.get()), 0);
    p.get()->inputGain = k.inputGainDb;
    p.get()->crossFadeSmoothing = crossFadeMs;
    p.get()->enableHSF = k.highShelf ? 1 : 0;
    p.get()->enableLSF = k.lowShelf ? 1 : 0;
    for (std::size_t i = 0; i < k.gains.size(); ++i) p.get()->bandGains[i] = k.gains[i];
    return p;
}

inline Compiled Compile(const GeqOracle::Case& k, const KivModuleConfig& config, float crossFadeMs = 10.0f)
{
    const auto feature = Feature(k);
    // These parameters are gone once the function returns; callers go on with the compiled block
    // alone.
    auto params = MakeParameters(k, crossFadeMs);
    std::uint64_t size = 0;
    EXPECT_EQ(kivGraphicEqualizerGetCompiledParametersSize(&config, &feature, &size), 0);
    Compiled c(size);
    EXPECT_EQ(kivGraphicEqualizerCompileParameters(&config, &feature, params.get(), c.get()), 0);
    return c;
}

// An initialised instance for one case.
struct Instance {
    KivModuleConfig config;
    KivGraphicEqualizerFeatureConfig feature;
    std::unique_ptr<Kiv::Testing::AlignedMemory> memory;
    // Kept for the test to judge and not checked here, so a test can also build an instance that
    // Init refuses.
    KivModuleResult initResult = -1;

    Instance(const GeqOracle::Case& k, const KivModuleConfig& c, bool enabled = true)
        : config(c), feature(Feature(k))
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivGraphicEqualizerGetInstanceSize(&config, &feature, &size), 0);
        memory = std::make_unique<Kiv::Testing::AlignedMemory>(size);
        // This record dies with the constructor, while the instance is used long after it.
        auto compiled = Compile(k, config);
        initResult = kivGraphicEqualizerInit(inst(), &config, &feature, compiled.get(), enabled);
    }
    KivModuleInst* inst() { return memory->inst(); }
};

// Planar aligned channels of one block.
struct Channels {
    std::vector<Kiv::Testing::AlignedMemory> buffers;
    std::vector<float*> pointers;
    Channels(std::uint32_t count, std::uint32_t frames)
    {
        // Without the reserve, a growing vector would move buffers whose addresses are already in
        // pointers.
        buffers.reserve(count);
        for (std::uint32_t c = 0; c < count; ++c) {
            buffers.emplace_back(frames * sizeof(float));
            pointers.push_back(reinterpret_cast<float*>(buffers.back().bytes()));
        }
    }
    float* const* get() { return pointers.data(); }
};

// Runs `input` (mono, copied to every channel) through the instance block by
// block; returns channel 0's output.
inline std::vector<float> Run(Instance& instance, const std::vector<float>& input)
{
    const std::uint32_t frames = instance.config.inputFrameCount;
    Channels channels(instance.config.inputChannelCount, frames);
    std::vector<float> out;
    for (std::size_t start = 0; start < input.size(); start += frames) {
        for (float* ch : channels.pointers) {
            // Every channel is refilled for each block because processing is in place and has
            // overwritten it. A last partial block is filled up with zeros: 12000 samples at 256
            // frames make 47 blocks, the last with 224 samples and 32 zeros.
            for (std::uint32_t i = 0; i < frames; ++i) ch[i] = start + i < input.size() ? input[start + i] : 0.0f;
        }
        EXPECT_EQ(kivGraphicEqualizerProcess(instance.inst(), channels.get()), 0);
        out.insert(out.end(), channels.pointers[0], channels.pointers[0] + frames);
    }
    // Drops the output of the zero padding, though the instance has processed it.
    out.resize(input.size());
    return out;
}

}  // namespace GeqTest

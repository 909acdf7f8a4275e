// Records, compiled records and instances of the multi-band compressor for
// the module's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "kiv/mbc/MultiBandCompressorModule.h"

namespace MbcTest {

// Builds the chain the tests start from: Params fills a parameter record for three bands, Compiled
// compiles it, and Instance sizes, zeroes and initialises an instance from the result. Each type
// owns its memory and exposes a raw pointer into it, so the pointer is good as long as the object
// lives. The band count of 3 is written into all three and has to stay the same in each.
constexpr KivModuleConfig kConfig{48000, 256, 2, 48000, 256, 2};

// Memory from aligned_alloc goes back through free; the default deleter would call delete.
struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, AlignedFree>;

// Rounds up because aligned_alloc takes a multiple of the alignment: 44 bytes become 64. The zeros
// matter too, as Init refuses a block that is not zero-filled.
inline Block Zeroed(std::uint64_t size) {
    const std::uint64_t rounded = (size + 31) / 32 * 32;
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(32, rounded));
    std::memset(p, 0, rounded);
    return Block(p);
}

struct Params {
    std::vector<unsigned char> memory;
    KivMultiBandCompressorParameters* p;
    // 188 bytes for three bands. p points into memory, so a copied Params would still point at the
    // buffer of the one it came from.
    explicit Params(std::uint32_t mode, float threshold, float ratio) : memory(52 * 3 + 32) {
        p = reinterpret_cast<KivMultiBandCompressorParameters*>(memory.data());
        const KivMultiBandCompressorFeatureConfig f{3};
        EXPECT_EQ(kivMultiBandCompressorInitialiseParameters(&f, p), 0);
        p->compressorMode = mode;
        p->crossFadeSmoothing = 0.0f;
        // Neighbouring bands share an edge, as in 0 to 200 and 200 to 2000, which leaves no gap
        // between them.
        const float edges[] = {0.0f, 200.0f, 2000.0f, 20000.0f};
        for (int i = 0; i < 3; ++i) {
            p->bands[i] = {1, edges[i], edges[i + 1], threshold, ratio, 5, 250, 0, 0, 100.0f, -100.0f, 0, 0};
        }
    }
};

struct Compiled {
    Block memory;
    KivMultiBandCompressorCompiledParameters* c = nullptr;
    KivModuleResult result;
    explicit Compiled(const Params& params, const KivModuleConfig& config = kConfig) {
        const KivMultiBandCompressorFeatureConfig f{3};
        std::uint64_t size = 0;
        EXPECT_EQ(kivMultiBandCompressorGetCompiledParametersSize(&config, &f, &size), 0);
        memory = Zeroed(size);
        c = reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(memory.get());
        // Kept rather than expected to be 0, so a test can also compile a record that is meant to
        // fail.
        result = kivMultiBandCompressorCompileParameters(&config, &f, params.p, c);
    }
};

struct Instance {
    Block memory;
    KivModuleInst* inst = nullptr;
    std::uint32_t frames;
    explicit Instance(const KivMultiBandCompressorCompiledParameters* c, KivModuleResult expected = 0,
                      const KivModuleConfig& config = kConfig)
        : frames(config.inputFrameCount) {
        const KivMultiBandCompressorFeatureConfig f{3};
        std::uint64_t size = 0;
        EXPECT_EQ(kivMultiBandCompressorGetInstanceSize(&config, &f, &size), 0);
        memory = Zeroed(size);
        inst = reinterpret_cast<KivModuleInst*>(memory.get());
        EXPECT_EQ(kivMultiBandCompressorInit(inst, &config, &f, c, 1), expected);
    }
    // Runs a stereo signal through in blocks; returns the output.
    // `beforeBlock(frame)` runs before the block that starts at `frame`.
    std::vector<std::vector<float>> Run(const std::vector<std::vector<float>>& in,
                                        const std::function<void(std::size_t)>& beforeBlock = {}) {
        // Starts as a copy of the input, so a tail shorter than a block comes back unprocessed: of
        // 1000 samples in blocks of 256, the last 232.
        auto out = in;
        Block buffers = Zeroed(2 * sizeof(float) * frames);
        float* ch[] = {reinterpret_cast<float*>(buffers.get()), reinterpret_cast<float*>(buffers.get()) + frames};
        for (std::size_t s = 0; s + frames <= in[0].size(); s += frames) {
            if (beforeBlock) beforeBlock(s);
            for (int c = 0; c < 2; ++c) std::memcpy(ch[c], in[c].data() + s, sizeof(float) * frames);
            EXPECT_EQ(kivMultiBandCompressorProcess(inst, ch), 0);
            for (int c = 0; c < 2; ++c) std::memcpy(out[c].data() + s, ch[c], sizeof(float) * frames);
        }
        return out;
    }
};

}  // namespace MbcTest

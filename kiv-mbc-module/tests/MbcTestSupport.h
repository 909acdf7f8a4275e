// Records, compiled records and instances of the multi-band compressor for
// the module's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kiv/mbc/MultiBandCompressorModule.h"

namespace MbcTest {

constexpr KivModuleConfig kConfig{48000, 256, 2, 48000, 256, 2};

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, AlignedFree>;

inline Block Zeroed(std::uint64_t size) {
    const std::uint64_t rounded = (size + 31) / 32 * 32;
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(32, rounded));
    std::memset(p, 0, rounded);
    return Block(p);
}

struct Params {
    std::vector<unsigned char> memory;
    KivMultiBandCompressorParameters* p;
    explicit Params(std::uint32_t mode, float threshold, float ratio) : memory(52 * 3 + 32) {
        p = reinterpret_cast<KivMultiBandCompressorParameters*>(memory.data());
        const KivMultiBandCompressorFeatureConfig f{3};
        EXPECT_EQ(kivMultiBandCompressorInitialiseParameters(&f, p), 0);
        p->compressorMode = mode;
        p->crossFadeSmoothing = 0.0f;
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
    explicit Compiled(const Params& params) {
        const KivMultiBandCompressorFeatureConfig f{3};
        std::uint64_t size = 0;
        EXPECT_EQ(kivMultiBandCompressorGetCompiledParametersSize(&kConfig, &f, &size), 0);
        memory = Zeroed(size);
        c = reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(memory.get());
        result = kivMultiBandCompressorCompileParameters(&kConfig, &f, params.p, c);
    }
};

struct Instance {
    Block memory;
    KivModuleInst* inst = nullptr;
    explicit Instance(const KivMultiBandCompressorCompiledParameters* c, KivModuleResult expected = 0) {
        const KivMultiBandCompressorFeatureConfig f{3};
        std::uint64_t size = 0;
        EXPECT_EQ(kivMultiBandCompressorGetInstanceSize(&kConfig, &f, &size), 0);
        memory = Zeroed(size);
        inst = reinterpret_cast<KivModuleInst*>(memory.get());
        EXPECT_EQ(kivMultiBandCompressorInit(inst, &kConfig, &f, c, 1), expected);
    }
    // Runs a stereo signal through in blocks; returns the output.
    std::vector<std::vector<float>> Run(const std::vector<std::vector<float>>& in) {
        auto out = in;
        alignas(32) static float buffers[2][256];
        for (std::size_t s = 0; s + 256 <= in[0].size(); s += 256) {
            for (int c = 0; c < 2; ++c) std::memcpy(buffers[c], in[c].data() + s, sizeof(buffers[c]));
            float* ch[] = {buffers[0], buffers[1]};
            EXPECT_EQ(kivMultiBandCompressorProcess(inst, ch), 0);
            for (int c = 0; c < 2; ++c) std::memcpy(out[c].data() + s, buffers[c], sizeof(buffers[c]));
        }
        return out;
    }
};

}  // namespace MbcTest

// Records and instances of the hard limiter for the module's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "kiv/hard-limiter/HardLimiterModule.h"

namespace LimiterTest {

// The parameter group's defaults.
inline KivHardLimiterParameters Defaults() {
    // Values are matched to fields by position, so they must follow the record's field order, and
    // they repeat the defaults of kTree by hand. The 16 is delaySubframeCount; the two integer
    // zeros are the anti-clip and centre protection flags.
    return {0.0f, 0.0f, 0.0f, 16, 5.0f, 50.0f, 500.0f, 500.0f, 0, 0.54004f, 0, 24.0f, 50.0f};
}

// Memory from std::aligned_alloc must go back through std::free; the default deleter of unique_ptr
// would use delete.
struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

struct Limiter {
    KivModuleConfig config;
    KivHardLimiterCompiledParameters compiled{};
    std::unique_ptr<unsigned char, AlignedFree> memory;
    KivModuleInst* inst = nullptr;

    explicit Limiter(const KivHardLimiterParameters& p, KivModuleConfig c = {48000, 256, 2, 48000, 256, 2}) : config(c) {
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(kivHardLimiterCompileParameters(&config, &p, &compiled), 0);
        std::uint64_t size = 0;
        EXPECT_EQ(kivHardLimiterGetInstanceSize(&config, &size), 0);
        memory.reset(static_cast<unsigned char*>(std::aligned_alloc(32, size)));
        std::memset(memory.get(), 0, size);
        // The instance lives inside the buffer, so memory owns it and inst must not be freed
        // separately.
        inst = reinterpret_cast<KivModuleInst*>(memory.get());
        EXPECT_EQ(kivHardLimiterInit(inst, &config, &compiled, 1), 0);
    }
    std::uint32_t Latency() {
        std::uint32_t latency = 0;
        EXPECT_EQ(kivHardLimiterGetCurrentLatency(inst, &latency), 0);
        return latency;
    }
    // Runs planar channels through in blocks; returns the output.
    // `beforeBlock(frame)` runs before the block that starts at `frame`.
    std::vector<std::vector<float>> Run(const std::vector<std::vector<float>>& in,
                                        const std::function<void(std::size_t)>& beforeBlock = {}) {
        const std::uint32_t frames = config.inputFrameCount, ch = config.inputChannelCount;
        // Starting from a copy leaves a tail shorter than one block as unprocessed input: with 600
        // samples and 256 frames, the last 88 stay as they were.
        auto out = in;
        std::vector<float*> pointers(ch);
        // At 256 frames a channel takes 1024 bytes, a multiple of 32, so every channel pointer
        // keeps the 32-byte alignment.
        std::unique_ptr<float, AlignedFree> block(static_cast<float*>(std::aligned_alloc(32, 4 * frames * ch)));
        for (std::uint32_t c = 0; c < ch; ++c) pointers[c] = block.get() + c * frames;
        for (std::size_t s = 0; s + frames <= in[0].size(); s += frames) {
            if (beforeBlock) beforeBlock(s);
            for (std::uint32_t c = 0; c < ch; ++c) std::memcpy(pointers[c], in[c].data() + s, 4 * frames);
            EXPECT_EQ(kivHardLimiterProcess(inst, pointers.data()), 0);
            for (std::uint32_t c = 0; c < ch; ++c) std::memcpy(out[c].data() + s, pointers[c], 4 * frames);
        }
        return out;
    }
};

}  // namespace LimiterTest

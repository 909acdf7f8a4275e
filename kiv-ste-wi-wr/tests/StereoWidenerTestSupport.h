// Test-side helpers for the stereo widener: compiled records in aligned
// memory, an initialised wrapper instance and a block stream through it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kiv/stereo-widener/StereoWidenerWrapper.h"
#include "kiv/testing/AlignedBuffers.h"

namespace StereoWidenerTest {

using Kiv::Testing::AlignedMemory;

// Builds configurations, compiles records and streams generated input through a wrapper instance
// for the widener tests. Config fills both halves of a module configuration with the same rate,
// frame count and channel count. Compile turns a configuration and parameters into a record that
// owns its memory; Widener keeps such a record, initialises an instance from it and processes one
// block per call. Its sample position runs on from block to block, so Sine yields a continuous
// signal.
inline KivModuleConfig Config(std::uint32_t rate, std::uint32_t frames = 256, std::uint32_t channels = 2)
{
    return {rate, frames, channels, rate, frames, channels};
}

// A compiled outer record of `params` for `config` (its inner record inside).
struct Compiled {
    // Stays null when a size query fails, so record() may be called only after both have
    // succeeded. The heap block doesn't move when a Compiled is moved, which keeps the record's
    // pointers into itself valid.
    std::unique_ptr<AlignedMemory> memory;
    KivModuleResult result = 0;
    KivStereoWidenerWrapperCompiledParameters* record() const
    {
        return reinterpret_cast<KivStereoWidenerWrapperCompiledParameters*>(memory->bytes());
    }
};

inline Compiled Compile(const KivModuleConfig& config, KivStereoWidenerWrapperParameters params)
{
    Compiled c;
    std::uint64_t size = 0, scratchSize = 0;
    c.result = kivStereoWidenerWrapperGetCompiledParametersSize(&config, &size);
    if (c.result != 0) return c;
    c.result = kivStereoWidenerWrapperGetCompileScratchSize(&config, &scratchSize);
    if (c.result != 0) return c;
    c.memory = std::make_unique<AlignedMemory>(size);
    // Needed only during compilation and freed on return.
    AlignedMemory scratch(scratchSize);
    c.result = kivStereoWidenerWrapperCompile(&config, &params, c.record(), scratch.bytes());
    return c;
}

inline std::vector<std::uint8_t> WriteImage(const KivStereoWidenerWrapperCompiledParameters* record)
{
    std::uint64_t size = 0;
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(kivStereoWidenerWrapperGetCompiledImageSize(record, &size), 0);
    std::vector<std::uint8_t> image(size);
    EXPECT_EQ(kivStereoWidenerWrapperWriteCompiledImage(image.data(), record), 0);
    return image;
}

inline std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at)
{
    std::uint32_t v;
    // Copied bytewise because `at` need not be aligned; four bytes must remain from there.
    std::memcpy(&v, &b[at], 4);
    return v;
}
inline float Float(const std::vector<std::uint8_t>& b, std::size_t at)
{
    float v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// A wrapper instance over its own memory, and channel buffers of one block.
class Widener {
public:
    Widener(const KivModuleConfig& config, KivStereoWidenerWrapperParameters params, bool enabled = true)
        : m_config(config), m_compiled(Compile(config, params))
    {
        EXPECT_EQ(m_compiled.result, 0);
        std::uint64_t size = 0;
        EXPECT_EQ(kivStereoWidenerWrapperGetInstanceSize(&config, &size), 0);
        m_memory = std::make_unique<AlignedMemory>(size);
        // Stored and not checked here, so that each test can stop on a failed init with a fatal
        // assertion.
        initResult = kivStereoWidenerWrapperInit(inst(), &config, m_compiled.record(), enabled);
        // Rounds the frames up to a multiple of 8 floats, so each channel starts a multiple of 32
        // bytes into the buffer: 36 frames take 40 floats, 256 stay 256.
        const std::size_t stride = (config.inputFrameCount + 7) / 8 * 8;
        m_buffers = std::make_unique<AlignedMemory>(stride * 4 * config.inputChannelCount);
        for (std::uint32_t c = 0; c < config.inputChannelCount; ++c) {
            m_channels.push_back(reinterpret_cast<float*>(m_buffers->bytes()) + c * stride);
        }
    }
    KivModuleInst* inst() { return m_memory->inst(); }
    const KivModuleConfig& config() const { return m_config; }
    float* const* channels() { return m_channels.data(); }
    std::uint32_t frames() const { return m_config.inputFrameCount; }

    // One block of `input(channel, sample index in the stream)`, processed;
    // appends every channel's output to `out`.
    template <class Input>
    KivModuleResult Block(Input&& input, std::vector<std::vector<float>>& out)
    {
        // Keeps what earlier blocks appended; new streams start empty on the first call.
        out.resize(m_config.inputChannelCount);
        for (std::uint32_t c = 0; c < m_config.inputChannelCount; ++c) {
            // Written anew for each block, because processing overwrites the channel buffers with
            // the output.
            for (std::uint32_t i = 0; i < frames(); ++i) m_channels[c][i] = input(c, m_position + i);
        }
        const KivModuleResult r = kivStereoWidenerWrapperProcess(inst(), channels());
        for (std::uint32_t c = 0; c < m_config.inputChannelCount; ++c) {
            out[c].insert(out[c].end(), m_channels[c], m_channels[c] + frames());
        }
        // Advances even when processing failed, in step with the samples appended to `out`.
        m_position += frames();
        return r;
    }

    KivModuleResult initResult = 0;

private:
    KivModuleConfig m_config;
    // Kept as long as the instance, so the record given to init stays readable.
    Compiled m_compiled;
    std::unique_ptr<AlignedMemory> m_memory;
    std::unique_ptr<AlignedMemory> m_buffers;
    std::vector<float*> m_channels;
    std::uint64_t m_position = 0;
};

// Channel c a sine of its own frequency; 0 and 1 differ so that a mix-up shows.
inline float Sine(std::uint32_t rate, std::uint32_t c, std::uint64_t n)
{
    // 440 Hz for channel 0, 602.8 Hz for channel 1, 765.6 Hz for channel 2.
    const double f = 440.0 * (1.0 + 0.37 * c);
    // Computed from the absolute index and not by accumulating phase, so a test can recompute any
    // sample and compare it exactly.
    return static_cast<float>(0.5 * std::sin(2.0 * M_PI * f * static_cast<double>(n) / rate));
}

}  // namespace StereoWidenerTest

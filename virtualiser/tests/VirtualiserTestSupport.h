// Test-side builders for the virtualiser: CHAN chunks of delta filters,
// compiled records around them, and a module instance streamed block by block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kiv/ox7u/FilterChunk.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/virtualiser/VirtualiserModule.h"

namespace VirtualiserTest {

namespace C = Kiv::Ox7u::FilterChunk;
using Kiv::Testing::AlignedMemory;

// A CHAN chunk with section 1 only: C channels of L taps per ear, no
// reverberator, no sends. taps[2i] feeds the left ear from channel i.
struct ChanSpec {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 10;
    std::uint32_t length = 64;
    // At 48000 Hz this is 40 frames, the same delay the tests give their delta filters, so
    // reported latency and impulse position can be compared directly.
    float latencyMs = 0.8333333f;
    bool upmix = false;  // stereo path weights x = 0.3, a = 0.7
    std::vector<std::vector<float>> taps;  // 2C filters of L taps (zero when short)
};

inline std::vector<std::uint8_t> BuildChan(const ChanSpec& spec)
{
    const std::uint32_t c = spec.channels, l = spec.length;
    const std::uint32_t section = static_cast<std::uint32_t>(C::SectionBytes(c, l));
    // Zero-filling matters: fields not written below, such as the reverberator flag, and taps
    // missing from the spec stay 0.
    std::vector<std::uint8_t> b(C::kHeadBytes + section, 0);
    // The size counts the head as well as the section, so it equals the length of the vector
    // returned.
    C::WriteU32(&b[C::kSize], static_cast<std::uint32_t>(b.size()));
    std::memcpy(&b[C::kTag], "CHAN", 4);
    C::WriteU32(&b[C::kVersion], 1);
    C::WriteU32(&b[C::kSampleRate], spec.rate);
    C::WriteU32(&b[C::kChannels], c);
    C::WriteU32(&b[C::kFlags], 2);
    std::uint8_t* s = &b[C::kHeadBytes];
    C::WriteU32(s + C::kSectionSize, section);
    C::WriteU32(s + C::kSectionLength, l);
    C::WriteU32(s + C::kSectionChannels, c);
    C::WriteF32(s + C::kSectionLatencyMs, spec.latencyMs);
    if (spec.upmix) {
        C::WriteF32(s + C::kSectionUpmixCentre, 0.3f);
        C::WriteF32(s + C::kSectionUpmixMid, 0.7f);
        C::WriteU32(s + C::kSectionUpmixAvailable, 1);
    }
    // Both bounds are checked on each side, so surplus filters or taps are dropped and short ones
    // are padded with zeros. Filters lie one after another: with 64 taps, tap 40 of filter 5 is at
    // 4 x (5 x 64 + 40) = 1440 bytes past the section header.
    for (std::uint32_t f = 0; f < spec.taps.size() && f < 2 * c; ++f) {
        for (std::uint32_t t = 0; t < spec.taps[f].size() && t < l; ++t) {
            C::WriteF32(s + C::kSectionHeaderBytes + 4 * (std::size_t{f} * l + t), spec.taps[f][t]);
        }
    }
    return b;
}

// Filters that are deltas: filter f has `gain[f]` at tap `delay`.
inline ChanSpec DeltaSet(std::uint32_t channels, std::uint32_t delay, const std::vector<float>& gains)
{
    ChanSpec spec;
    spec.channels = channels;
    // `delay` indexes a filter of the default 64 taps without a check, so it must stay below 64.
    spec.taps.assign(2 * channels, std::vector<float>(spec.length, 0.0f));
    // Gains come in left, right pairs per channel: {1, 0, 0, 1} sends channel 0 to the left ear
    // and channel 1 to the right. Filters without a gain stay silent.
    for (std::size_t f = 0; f < gains.size() && f < spec.taps.size(); ++f) spec.taps[f][delay] = gains[f];
    return spec;
}

// A compiled record in 32-byte aligned memory of the size the module reports.
class Record {
public:
    // Builds a record by hand, past the compile step, so tests can choose the map, mode, gain and
    // coefficient freely. The map must fit the record's channel map and the chunk its filter data,
    // since neither is checked here.
    Record(const KivModuleConfig& config, const std::vector<std::uint8_t>& chan, std::uint32_t mode,
           std::vector<std::uint32_t> map, float gain = 1.0f, float coefficient = 1.0f)
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivVirtualiserGetCompiledParametersSize(&config, &size), 0);
        m_memory = std::make_unique<AlignedMemory>(size);
        auto* r = Get();
        // Runs before the assignments below, so that the test's values are the ones that remain.
        EXPECT_EQ(kivVirtualiserInitCompiledRecord(&config, r), 0);
        r->crossFadeCoefficient = coefficient;
        r->outputGain = gain;
        r->renderingMode = mode;
        r->header.filterChannelCount = static_cast<std::uint32_t>(map.size());
        for (std::size_t i = 0; i < map.size(); ++i) r->header.channelMap[i] = map[i];
        r->header.filterDataSize = static_cast<std::uint32_t>(chan.size());
        // An empty vector may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (!chan.empty()) std::memcpy(r->header.filterData, chan.data(), chan.size());
    }
    // A compile of `params` for `config`.
    Record(const KivModuleConfig& config, const KivVirtualiserParameters& params, KivModuleResult* result = nullptr)
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivVirtualiserGetCompiledParametersSize(&config, &size), 0);
        m_memory = std::make_unique<AlignedMemory>(size);
        std::uint64_t scratchSize = 0;
        EXPECT_EQ(kivVirtualiserGetCompileScratchSize(&config, &scratchSize), 0);
        // The scratch memory lives just for this constructor, so the compiled record must not
        // refer to it later.
        AlignedMemory scratch(scratchSize);
        const KivModuleResult r = kivVirtualiserCompile(&config, &params, Get(), scratch.bytes());
        // Passing `result` hands the check to the caller, which is how a test compiles parameters
        // it expects to be refused.
        if (result != nullptr) {
            *result = r;
        } else {
            EXPECT_EQ(r, 0);
        }
    }
    KivVirtualiserCompiledParameters* Get() const
    {
        return reinterpret_cast<KivVirtualiserCompiledParameters*>(m_memory->bytes());
    }
    KivVirtualiserCompiledParameters* operator->() const { return Get(); }

private:
    // Held on the heap so the record keeps its address when a Record is moved; its `filter`
    // pointer refers to the header inside the same record.
    std::unique_ptr<AlignedMemory> m_memory;
};

// Per-channel signals, streamed through a module instance in blocks.
using Signals = std::vector<std::vector<float>>;

class Instance {
public:
    // Does not stop on a failed init: the code is kept for InitResult(), and tests of refused
    // records read it there.
    Instance(const KivModuleConfig& config, const KivVirtualiserCompiledParameters* compiled, bool enabled)
        : m_config(config)
    {
        std::uint64_t size = 0;
        EXPECT_EQ(kivVirtualiserGetInstanceSize(&config, &size), 0);
        m_memory = std::make_unique<AlignedMemory>(size);
        m_init = kivVirtualiserInit(inst(), &config, compiled, enabled);
        // Rounds the bytes per channel up to a multiple of 32 so that each channel starts aligned:
        // 256 frames take 1024 bytes, 33 frames would take 132 rounded up to 160.
        const std::size_t stride = (config.inputFrameCount * 4 + 31) / 32 * 32;
        m_block = std::make_unique<AlignedMemory>(stride * config.inputChannelCount);
        for (std::uint32_t ch = 0; ch < config.inputChannelCount; ++ch) {
            m_channels.push_back(reinterpret_cast<float*>(m_block->bytes() + ch * stride));
        }
    }
    ~Instance()
    {
        // Release is called just for an instance that was initialised. This body runs before the
        // members are destroyed, so the memory is still there.
        if (m_init == 0) kivVirtualiserRelease(inst());
    }
    KivModuleResult InitResult() const { return m_init; }
    KivModuleInst* inst() { return m_memory->inst(); }

    // Runs whole blocks of `input` (one vector per input channel); returns
    // the two output channels. Every block must succeed.
    Signals Run(const Signals& input)
    {
        const std::uint32_t frames = m_config.inputFrameCount;
        const std::size_t total = input[0].size();
        Signals out(2, std::vector<float>(total, 0.0f));
        // A trailing partial block is not processed and stays 0 in the output: of 600 samples at
        // 256 frames, 512 are run. The instance keeps its state between calls, so successive Runs
        // continue one stream.
        for (std::size_t at = 0; at + frames <= total; at += frames) {
            for (std::uint32_t ch = 0; ch < m_config.inputChannelCount; ++ch) {
                std::memcpy(m_channels[ch], input[ch].data() + at, frames * 4);
            }
            // Processing is in place: the first two channel buffers hold the output afterwards,
            // which is why the input is copied in again for the next block.
            EXPECT_EQ(kivVirtualiserProcess(inst(), m_channels.data()), 0) << "block at " << at;
            for (std::uint32_t ch = 0; ch < 2; ++ch) std::memcpy(out[ch].data() + at, m_channels[ch], frames * 4);
        }
        return out;
    }

private:
    KivModuleConfig m_config;
    std::unique_ptr<AlignedMemory> m_memory;
    std::unique_ptr<AlignedMemory> m_block;
    std::vector<float*> m_channels;
    // Counts as failed until Init has run.
    KivModuleResult m_init = -1;
};

// Repeatable noise: the same seed gives the same samples, and the channels differ because one
// generator runs on through them.
inline Signals Noise(std::uint32_t channels, std::size_t length, unsigned seed)
{
    Signals s(channels, std::vector<float>(length));
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& ch : s) {
        for (float& x : ch) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly, so the samples run from -1 up to just below 1.
            x = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        }
    }
    return s;
}

}  // namespace VirtualiserTest

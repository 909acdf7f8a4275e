// Helpers of the parametric equalizer tests: aligned records, a compile in
// one call, and the magnitude response of compiled sections.
#pragma once

#include <cmath>
#include <complex>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kiv/peq/ParametricEqModule.h"

namespace PeqTest {

// Memory from std::aligned_alloc must go back through std::free; the default deleter of unique_ptr
// would call delete on it.
struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t, AlignedFree>;

// Zero-filled, 32-byte aligned memory.
inline AlignedBuffer AllocateAligned(std::uint64_t size)
{
    // std::aligned_alloc is given a size that is a multiple of the alignment, so 33 bytes become
    // 64. A size of 0 stays 0 here, and the calls below then use 32, so the buffer is never empty.
    const std::uint64_t rounded = (size + 31) / 32 * 32;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(32, rounded == 0 ? 32 : rounded));
    std::memset(p, 0, rounded == 0 ? 32 : rounded);
    return AlignedBuffer(p);
}

inline KivModuleConfig Config(std::uint32_t rate = 48000, std::uint32_t frames = 256, std::uint32_t channels = 2)
{
    // The same rate, frame count and channel count are given twice, so input and output formats
    // match.
    return {rate, frames, channels, rate, frames, channels};
}

inline KivParametricEqualizerFilter Filter(std::uint32_t type, float frequencyHz, float qFactor, float gainDb,
                                           std::uint32_t order = 2, std::uint32_t channel = 0,
                                           std::uint32_t topology = KivEqTopologyButterworth)
{
    // The record is filled by position and its order differs from the argument order: topology
    // comes first and the order follows the type.
    return {topology, type, order, frequencyHz, qFactor, gainDb, channel};
}

// An uncompiled record of the given filters.
struct Parameters {
    // The feature record must be complete before the constructor body runs, because its filter
    // count decides how large the parameter record is.
    KivParametricEqualizerFeatureConfig feature{};
    AlignedBuffer memory;
    KivParametricEqualizerParameters* record = nullptr;

    Parameters(const std::vector<KivParametricEqualizerFilter>& filters, std::uint32_t smoothing = 4800,
               float crossFadeMs = 50.0f)
        : feature{static_cast<std::uint32_t>(filters.size()), smoothing}
    {
        std::uint64_t size = 0;
        kivParametricEqualizerGetParametersSize(&feature, &size);
        memory = AllocateAligned(size);
        record = reinterpret_cast<KivParametricEqualizerParameters*>(memory.get());
        kivParametricEqualizerInitialiseParameters(&feature, record);
        // The cross-fade time and the filters are written after the initialise call, so nothing it
        // writes can replace them.
        record->crossFadeSmoothing = crossFadeMs;
        for (std::size_t i = 0; i < filters.size(); ++i) record->filters[i] = filters[i];
    }
};

// A compiled record; `result` holds the compile's answer.
struct Compiled {
    AlignedBuffer memory;
    KivParametricEqualizerCompiledParameters* record = nullptr;
    KivModuleResult result = -1;

    Compiled(const KivModuleConfig& config, const Parameters& params)
    {
        std::uint64_t size = 0;
        std::uint64_t scratchSize = 0;
        result = kivParametricEqualizerGetCompiledParametersSize(&config, &params.feature, &size);
        // A refused size leaves `memory` empty and `record` null, so a test must look at `result`
        // before it touches `record`.
        if (result != 0) return;
        kivParametricEqualizerGetCompileScratchSize(&config, &params.feature, &scratchSize);
        memory = AllocateAligned(size);
        // The scratch memory is freed when the constructor returns; only `memory` lives on with
        // the struct.
        AlignedBuffer scratch = AllocateAligned(scratchSize);
        record = reinterpret_cast<KivParametricEqualizerCompiledParameters*>(memory.get());
        result = kivParametricEqualizerCompileParameters(&config, &params.feature, params.record, record,
                                                         scratch.get());
    }
};

// |H(e^jw)| of one section, evaluated in double precision.
inline double SectionMagnitude(const KivBiquadCoefficients& s, double frequency, double rate)
{
    // z1 is one sample of delay at this frequency. At 12000 Hz and a 48000 Hz rate the angle is
    // -pi/2, so z1 is -j and z2 is -1.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * frequency / rate);
    const std::complex<double> z2 = z1 * z1;
    // The denominator starts at 1, so the section is taken as normalised, with a1 and a2 added
    // rather than subtracted.
    return std::abs((double{s.b0} + double{s.b1} * z1 + double{s.b2} * z2) /
                    (1.0 + double{s.a1} * z1 + double{s.a2} * z2));
}

// Magnitude in dB of every compiled filter on `channel`.
inline double ChannelResponseDb(const KivParametricEqualizerCompiledParameters& compiled, std::uint32_t channel,
                                double frequency)
{
    // Sections in series multiply, so the product starts at 1 and a channel without filters gives
    // 0 dB.
    double magnitude = 1.0;
    for (std::uint32_t i = 0; i < compiled.numFilters; ++i) {
        if (compiled.filters[i].channelIndex != channel) continue;
        for (const auto& s : compiled.filters[i].sections) {
            magnitude *= SectionMagnitude(s, frequency, compiled.config.outputSampleRate);
        }
    }
    return 20.0 * std::log10(magnitude);
}

inline bool IsUnity(const KivBiquadCoefficients& s)
{
    // The comparison is exact: only a section that passes its input through unchanged qualifies,
    // not one that merely comes close.
    return s.b0 == 1.0f && s.b1 == 0.0f && s.b2 == 0.0f && s.a1 == 0.0f && s.a2 == 0.0f;
}

}  // namespace PeqTest

namespace PeqTest {

// A running module instance over zero-filled aligned memory.
struct Instance {
    AlignedBuffer memory;
    KivModuleInst* inst = nullptr;
    KivModuleResult result = -1;

    Instance(const KivModuleConfig& config, const KivParametricEqualizerFeatureConfig& feature,
             const KivParametricEqualizerCompiledParameters* compiled, bool enabled)
    {
        std::uint64_t size = 0;
        result = kivParametricEqualizerGetInstanceSize(&config, &feature, &size);
        if (result != 0) return;
        memory = AllocateAligned(size);
        // `inst` is set before the initialise call, so it is non-null even when that call refuses;
        // `result` tells whether it can be used.
        inst = reinterpret_cast<KivModuleInst*>(memory.get());
        result = kivParametricEqualizerInit(inst, &config, &feature, compiled, enabled);
    }
};

// Planar audio in 32-byte aligned blocks.
struct Block {
    std::uint32_t channels;
    std::uint32_t frames;
    AlignedBuffer memory;
    std::vector<float*> pointers;

    Block(std::uint32_t channelCount, std::uint32_t frameCount)
        : channels(channelCount), frames(frameCount), memory(AllocateAligned(4ull * channelCount * frameCount))
    {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Channels lie one after another in a single buffer. With 256 frames channel 1 starts
            // at byte 1024; every channel keeps the 32-byte alignment as long as the frame count
            // is a multiple of 8.
            pointers.push_back(reinterpret_cast<float*>(memory.get()) + std::size_t{c} * frames);
        }
    }
    float* const* data() { return pointers.data(); }
};

inline std::vector<float> Sine(double frequency, double rate, std::size_t count, double amplitude = 0.5)
{
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n) {
        // The phase comes from the sample index rather than a running sum, so rounding errors
        // don't build up over long signals.
        s[n] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(n) / rate));
    }
    return s;
}

// Runs `input` (the same signal on every channel) through the instance block
// by block and returns each channel's output.
inline std::vector<std::vector<float>> RunBlocks(KivModuleInst* inst, const std::vector<float>& input,
                                           std::uint32_t channels, std::uint32_t frames)
{
    Block block(channels, frames);
    std::vector<std::vector<float>> out(channels);
    // Only whole blocks run: 1000 samples in blocks of 256 give 768 output samples, and the
    // remaining 232 are dropped.
    for (std::size_t start = 0; start + frames <= input.size(); start += frames) {
        // The input is copied in afresh for each block because processing works in place and the
        // output is read from the same buffers.
        for (std::uint32_t c = 0; c < channels; ++c) std::memcpy(block.pointers[c], &input[start], 4ull * frames);
        kivParametricEqualizerProcess(inst, block.data());
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[c].insert(out[c].end(), block.pointers[c], block.pointers[c] + frames);
        }
    }
    return out;
}

inline double RmsDb(const std::vector<float>& x, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t n = from; n < x.size(); ++n) sum += double{x[n]} * x[n];
    // The mean square is already a power, hence the factor 10. A full-period sine of amplitude 0.5
    // has a mean square of 0.125, about -9.03 dB; silence gives minus infinity. `from` must be
    // below the size of `x`.
    return 10.0 * std::log10(sum / static_cast<double>(x.size() - from));
}

inline float MaxStep(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    float step = 0.0f;
    // Starting at from + 1 keeps both samples of each pair inside [from, to), and `to` may not
    // exceed the size of `x`. The samples 0, 0.5, -0.25 give 0.75; a range of fewer than two
    // samples gives 0.
    for (std::size_t n = from + 1; n < to; ++n) step = std::max(step, std::fabs(x[n] - x[n - 1]));
    return step;
}

}  // namespace PeqTest

// Checks, instance lifetime and the real-time verbs of the dynamic crosstalk
// cancellation module. Process, Reset, SetCompiledParameters and the flag
// verbs allocate nothing, take no lock and make no system call.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kiv/dsp/FloatArrays.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/dynamic-ctc/DynamicCtcModule.h"

namespace {

constexpr KivModuleResult kCompiledFieldOutside = -1003009;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kLowDelay = 2;
// Sizes the crosstalk line's tail and bounds the delay in the compiled record check, so the two
// cannot drift apart.
constexpr std::uint32_t kMaxCrosstalkDelay = 9;
constexpr float kSettled = 1e-5f;

// A delay of up to Capacity samples across blocks of at least that length.
template <std::uint32_t Capacity>
struct FixedDelay {
    // Samples in use. The first `length` entries of `tail` are the last inputs of the previous
    // block, oldest first.
    std::uint32_t length;
    float tail[Capacity];

    void Clear() { std::fill(std::begin(tail), std::end(tail), 0.0f); }
    // The history is dropped only when the length changes, so a new record with the same delay
    // continues without a gap. A length beyond Capacity is refused and changes nothing.
    bool SetLength(std::uint32_t n)
    {
        if (n > Capacity) return false;
        if (n != length) Clear();
        length = n;
        return true;
    }
    // Shifts the block in place and fills the front from the previous block. With length 2, tail
    // {a, b} and input 1 2 3 4, the block becomes a b 1 2 and the tail 3 4.
    bool Process(float* x, std::uint32_t n)
    {
        // A shorter block could not fill the tail by itself, and n - length would wrap around.
        if (n < length) return false;
        float saved[Capacity];
        // The end of the block has to be saved first, because the move overwrites it.
        std::copy(x + n - length, x + n, saved);
        std::memmove(x + length, x, (n - length) * sizeof(float));
        std::copy(tail, tail + length, x);
        std::copy(saved, saved + length, tail);
        return true;
    }
};

// A ring that takes in each block before reading it back, with a fade between two read positions
// when the delay changes.
struct ListenerDelay {
    std::uint32_t position;  // write position; reads start here
    std::uint32_t current;   // samples
    float* ring;

    void Reset()
    {
        // The ring is all zeros, so the start position has no effect on the sound. With `current`
        // at 0, a non-zero delay in the next block is faded in from the undelayed signal.
        position = KivDynamicCtcListenerDelaySize / 2;
        current = 0;
        std::fill(ring, ring + KivDynamicCtcListenerDelaySize, 0.0f);
    }
    void Process(float* x, std::uint32_t n, std::uint32_t delay)
    {
        constexpr std::uint32_t size = KivDynamicCtcListenerDelaySize;
        const std::uint32_t start = position;
        // n is below the ring's size: at most two runs each way.
        const std::uint32_t run = std::min(n, size - start);
        // The whole block is stored before anything is read, so `x` can be overwritten in place
        // and delays shorter than a block find their samples. From position 1000 with n = 64, 24
        // samples go to the end of the ring and 40 to its start.
        std::copy(x, x + run, ring + start);
        std::copy(x + run, x + n, ring);
        position = (start + n) % size;
        // Adding the size before subtracting keeps the unsigned value from wrapping. With start
        // 1000 and delay 10 the read begins at 990. The delay may be at most size - n, or the read
        // would meet samples this block has just overwritten.
        std::uint32_t to = (start + size - delay) % size;
        if (delay == current) {
            // Without delay the line gives back what it just took.
            if (delay == 0) return;
            const std::uint32_t first = std::min(n, size - to);
            std::copy(ring + to, ring + to + first, x);
            std::copy(ring, ring + (n - first), x + first);
            return;
        }
        // The old and new positions are blended across the block with a weight running from 1/n to
        // 1: for n = 4 it is 0.25, 0.5, 0.75, 1. The last sample is wholly at the new delay, so
        // the next block can take the plain copy without a jump.
        std::uint32_t from = (start + size - current) % size;
        const float step = 1.0f / static_cast<float>(n);
        for (std::uint32_t k = 0; k < n; ++k) {
            const float w = static_cast<float>(k + 1) * step;
            x[k] = (1.0f - w) * ring[from] + w * ring[to];
            from = (from + 1) % size;
            to = (to + 1) % size;
        }
        current = delay;
    }
};

// State of one instance. The buffer, cascade and record pointers are set by DynamicCtcShell::Lay,
// and Start fills what they point to.
struct Instance {
    KivModuleConfig config;
    std::uint64_t marker;
    // The instance's own copy, so the caller's record is not needed once Init or
    // SetCompiledParameters has returned.
    KivDynamicCtcCompiledParameters* compiled;
    float mix;
    float* dry;
    std::uint32_t enabled;
    float listenerGain[kChannels];
    float listenerDelay[kChannels];
    ListenerDelay delays[kChannels];
    // Memory of the level and delay smoothing. It advances once per applied record, not per block,
    // and a reset leaves it alone.
    float levelState;
    float delayState;
    // The gain the last block ramped towards, from which the next ramp starts.
    float outputGainNow;
    std::uint32_t rampLength;
    KivRampedBiquadCascade* highPass[kChannels];
    KivRampedBiquadCascade* lowPass[kChannels];
    KivRampedBiquadCascade* shaping[kChannels];
    KivRampedBiquadCascade* crosstalkFilter[kChannels];
    FixedDelay<kLowDelay> lowDelay[kChannels];
    FixedDelay<kMaxCrosstalkDelay> crosstalkDelay[kChannels];
    float* low[kChannels];
    float* crosstalk[kChannels];
};

std::uint64_t Ramped(std::uint32_t sections)
{
    std::uint64_t size = 0;
    RampedBiquadCascadeGetInstanceSize(sections, &size);
    return KivModuleAlignUp(size);
}

std::uint64_t BlockBytes(const KivModuleConfig& c) { return std::uint64_t{c.inputFrameCount} * sizeof(float); }

// Turns the two distances into a gain and a delay per channel: the farther speaker is raised and
// the nearer one lowered and delayed. Both values are smoothed over successive records, nine
// tenths new and one tenth previous.
void UpdateListenerCompensation(Instance& head)
{
    const float dL = head.compiled->distanceLeft;
    const float dR = head.compiled->distanceRight;
    const float fs = static_cast<float>(head.config.inputSampleRate);
    // The floor keeps the logarithm finite, since the compiled record check asks only that the
    // distances are finite numbers.
    const float ratioDb = 20.0f * std::log10(std::max(0.1f, dL) / std::max(0.1f, dR));
    // Half the ratio goes up on one channel and half down on the other. For 2 m and 1 m the ratio
    // is 6.02 dB, so the first record gives 2.71 dB and gains of about 1.366 and 0.732; repeated
    // records approach 3.01 dB.
    const float level = ratioDb * 0.5f * 0.9f + head.levelState * 0.100000024f;
    head.levelState = level;
    head.listenerGain[0] = std::pow(10.0f, level / 20.0f);
    head.listenerGain[1] = std::pow(10.0f, -level / 20.0f);
    // Path difference in samples at 343 m/s. For 2 m and 1 m at 48000 Hz the first record gives
    // 125.9, and repeated records approach 139.9.
    const float delta = (dL - dR) / 343.0f * fs * 0.9f + head.delayState * 0.100000024f;
    head.delayState = delta;
    // The line reads at most one block behind a full ring.
    const float limit = static_cast<float>(KivDynamicCtcListenerDelaySize - head.config.inputFrameCount);
    // These values are later cast to unsigned integers, so a NaN, an infinity or a negative number
    // must not get through.
    const auto clamp = [limit](float d) { return std::isfinite(d) ? std::clamp(d, 0.0f, limit) : 0.0f; };
    if (delta > 0.0f) {
        head.listenerDelay[0] = 0.0f;
        // The added half makes the later truncating cast round to the nearest sample: 125.9
        // becomes 126.4 and is read as 126.
        head.listenerDelay[1] = clamp(delta + 0.5f);
    } else {
        head.listenerDelay[0] = clamp(0.5f - delta);
        head.listenerDelay[1] = 0.0f;
    }
}

// The coefficient ramps, delay lengths and listener update of a new record
// already copied into the instance.
KivModuleResult ApplyCompiled(Instance& head)
{
    const KivDynamicCtcCompiledParameters& p = *head.compiled;
    // Both channels take the same coefficients and delays. A failure part way returns with the
    // earlier cascades already changed.
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        if (RampedBiquadCascadeSetCoefficients(head.highPass[c], p.highPass) != 0 ||
            RampedBiquadCascadeSetCoefficients(head.lowPass[c], p.lowPass) != 0 ||
            RampedBiquadCascadeSetCoefficients(head.shaping[c], p.shaping) != 0 ||
            RampedBiquadCascadeSetCoefficients(head.crosstalkFilter[c], &p.crosstalkFilter) != 0 ||
            !head.lowDelay[c].SetLength(kLowDelay) ||
            !head.crosstalkDelay[c].SetLength(static_cast<std::uint32_t>(p.crosstalkDelay))) {
            return KivResult::InnerFailure;
        }
    }
    // This advances the smoothing state, so applying the same record twice does not give the same
    // gains and delays twice.
    UpdateListenerCompensation(head);
    return KivResult::Success;
}

// Clears the audio history of the lines and resets the cascades. The compiled record, the listener
// gains and delays, their smoothing state and the running output gain are kept.
void ResetSignalState(Instance& head)
{
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        head.delays[c].Reset();
        RampedBiquadCascadeReset(head.highPass[c]);
        RampedBiquadCascadeReset(head.lowPass[c]);
        RampedBiquadCascadeReset(head.shaping[c]);
        RampedBiquadCascadeReset(head.crosstalkFilter[c]);
        head.lowDelay[c].Clear();
        head.crosstalkDelay[c].Clear();
    }
}

// Runs one block in place: split, gain and shape the high band, derive the crosstalk copy from it,
// recombine, then apply the listener gains and delays. The order matters, because the crosstalk
// copy must already carry the gain and the shaping.
bool ProcessBlock(Instance& head, float* const* x)
{
    const KivDynamicCtcCompiledParameters& p = *head.compiled;
    const std::uint32_t n = head.config.inputFrameCount;
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        // Tested before any buffer is touched, so a refused block leaves the samples and the
        // filter state as they were.
        if (n < head.crosstalkDelay[c].length || n < head.lowDelay[c].length) return false;
    }
    const float g0 = head.outputGainNow;
    // Linear ramp from the previous gain to the record's. From 1 to 2 over 512 frames the step is
    // about 0.00195, and the target is reached on the first sample of the next block. Steps under
    // 1e-6 hold the old gain for this block.
    float step = (p.outputGain - g0) / static_cast<float>(n);
    if (std::fabs(step) < 1e-6f) step = 0.0f;
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        // A glitch far beyond full scale enters the filters as full scale.
        BoundGlitchFloats(x[c], n);
        // The low band is filtered in this copy while the high band is filtered in the channel
        // buffer itself, so the copy must come before the split.
        CopyFloats(x[c], head.low[c], n);
    }
    // The cascades of both channels run side by side, stage by stage: each
    // buffer still sees its sections in order.
    KivRampedBiquadCascade* split[] = {head.lowPass[0], head.highPass[0], head.lowPass[1], head.highPass[1]};
    // Entry i here belongs to cascade i in `split`; the two lists must be changed together.
    float* splitBuffers[] = {head.low[0], x[0], head.low[1], x[1]};
    RampedBiquadCascadeProcessBuffers(split, splitBuffers, 4, n);
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        float g = g0;
        for (std::uint32_t k = 0; k < n; ++k) {
            // Only the high band is scaled, since the low band already sits in its own buffer.
            x[c][k] *= g;
            g += step;
        }
    }
    RampedBiquadCascadeProcessBuffers(head.shaping, x, kChannels, n);
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        CopyFloats(x[c], head.crosstalk[c], n);
        // The line returns false without delaying when the block is too short, which the test at
        // the top has already ruled out.
        head.crosstalkDelay[c].Process(head.crosstalk[c], n);
        head.lowDelay[c].Process(head.low[c], n);
    }
    RampedBiquadCascadeProcessBuffers(head.crosstalkFilter, head.crosstalk, kChannels, n);
    head.outputGainNow = p.outputGain;
    const float gain0 = head.listenerGain[0], gain1 = head.listenerGain[1];
    for (std::uint32_t k = 0; k < n; ++k) {
        // Each channel adds its own low band and subtracts the copy taken from the opposite
        // channel.
        const float x0 = (x[0][k] + head.low[0][k]) - head.crosstalk[1][k];
        const float x1 = (x[1][k] + head.low[1][k]) - head.crosstalk[0][k];
        x[0][k] = x0 * gain0;
        x[1][k] = x1 * gain1;
    }
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        // Last, so the delay acts on the finished mix of each channel, crosstalk term included.
        head.delays[c].Process(x[c], n, static_cast<std::uint32_t>(head.listenerDelay[c]));
    }
    return true;
}

// Init's check of a record: it fits the configuration, and every block holds
// its crosstalk delay.
KivModuleResult CheckCompiledFits(const KivModuleConfig* config, const KivDynamicCtcCompiledParameters* compiled) noexcept
{
    if (const KivModuleResult r = kivDynamicCtcCheckCompiledParametersConfiguration(config, compiled);
        r != KivResult::Success) {
        return r;
    }
    // The check above has already limited the delay to 1..9, so the cast cannot turn a negative
    // number into a large one. A 4-frame block with a delay of 6 is refused here.
    if (config->inputFrameCount < static_cast<std::uint32_t>(compiled->crosstalkDelay)) {
        return KivResult::FrameCountUnsupported;
    }
    return KivResult::Success;
}

struct DynamicCtcShell : KivModuleRecords<Instance, KivDynamicCtcParameters, KivDynamicCtcCompiledParameters,
                                          kivDynamicCtcCheckConfiguration, CheckCompiledFits> {
    static constexpr KivModuleShellOptions Options{};
    // Lay also runs when nothing is being placed, so it must not touch the memory behind the
    // pointers, and its requests may depend only on the configuration.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, Instance& head) noexcept
    {
        layout.Place(head.dry, BlockBytes(config) * kChannels);
        layout.Place(head.compiled, sizeof(Compiled));
        auto* rings = layout.Take<float>(kChannels * KivDynamicCtcListenerDelaySize * sizeof(float));
        if (layout.Placing()) {
            // One request covers both rings, 8192 bytes, with the second channel starting 1024
            // floats in. The pointers are formed only when there is real memory behind them.
            for (std::uint32_t c = 0; c < kChannels; ++c) head.delays[c].ring = rings + c * KivDynamicCtcListenerDelaySize;
        }
        // The section counts 2, 2, 3 and 1 must match those given to the cascade inits in Start,
        // or a cascade would outgrow its space.
        for (auto& p : head.lowPass) layout.Place(p, Ramped(2));
        for (auto& p : head.highPass) layout.Place(p, Ramped(2));
        for (auto& p : head.shaping) layout.Place(p, Ramped(3));
        for (auto& p : head.crosstalkFilter) layout.Place(p, Ramped(1));
        for (auto& p : head.low) layout.Place(p, BlockBytes(config));
        for (auto& p : head.crosstalk) layout.Place(p, BlockBytes(config));
    }

    static KivModuleResult Start(Instance& head, const Compiled& compiled, bool enabled) noexcept
    {
        for (ListenerDelay& delay : head.delays) delay.Reset();
        head.enabled = enabled ? 1 : 0;
        // Starts at the end point of the enable fade, so a new instance does not fade in or out.
        head.mix = enabled ? 1.0f : 0.0f;
        // 100 ms in samples, with the division first: 48000 Hz gives 4800, 44100 Hz gives 4400.
        const std::uint32_t ramp = (head.config.inputSampleRate / 1000) * 100;
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            // The cascades have to be initialised before ApplyCompiled below hands them
            // coefficients.
            if (RampedBiquadCascadeInit(head.highPass[c], 2, ramp, compiled.highPass) != 0 ||
                RampedBiquadCascadeInit(head.lowPass[c], 2, ramp, compiled.lowPass) != 0 ||
                RampedBiquadCascadeInit(head.shaping[c], 3, ramp, compiled.shaping) != 0 ||
                RampedBiquadCascadeInit(head.crosstalkFilter[c], 1, ramp, &compiled.crosstalkFilter) != 0) {
                return KivResult::InnerFailure;
            }
        }
        // Starting at the record's own gain means the first block has no gain ramp.
        head.outputGainNow = compiled.outputGain;
        // ApplyCompiled reads the instance's copy, so the record must be stored first.
        std::memcpy(head.compiled, &compiled, sizeof(Compiled));
        if (ApplyCompiled(head) != KivResult::Success) return KivResult::InnerFailure;
        ResetSignalState(head);
        return KivResult::Success;
    }
};
using Shell = KivModuleShell<DynamicCtcShell>;

}  // namespace

KivModuleResult kivDynamicCtcCheckConfiguration(const KivModuleConfig* config) noexcept
{
    return KivModuleCheckStreamConfiguration(config, 2u, 512u, kChannels, kChannels);
}

KivModuleResult kivDynamicCtcCheckParameters(const KivDynamicCtcParameters* params) noexcept
{
    if (params == nullptr) return KivResult::NullArgument;
    // Reads the record as consecutive floats, which holds because it consists of 22 floats in 88
    // bytes. Adding or moving a field shifts the indices in the table below.
    const auto* f = reinterpret_cast<const float*>(params);
    struct Range {
        std::uint32_t first;
        std::uint32_t last;
        float min;
        float max;
    };
    // gainDb and crossoverFrequency are left to the compile step.
    constexpr Range ranges[] = {
        {0, 0, 0.0f, 100.0f}, {1, 12, -1.0f, 1.0f}, {13, 13, 0.0f, 180.0f}, {14, 19, -10.0f, 10.0f}};
    // Index 0 is the smoothing time, 1 to 12 the camera and speaker vectors, 13 the hinge angle,
    // 14 to 19 the head vectors. The index also selects the error code: speakerRight.y out of
    // range reports field 11.
    for (const Range& r : ranges) {
        for (std::uint32_t i = r.first; i <= r.last; ++i) {
            if (!KivModuleInRange(f[i], r.min, r.max)) return KivResult::ParameterOutOfRange(i);
        }
    }
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                                  const KivDynamicCtcCompiledParameters* compiled) noexcept
{
    // Fields a hostile image could carry: the delay indexes its line, the
    // coefficient drives the cross-fade.
    return KivModuleCheckCompiledRecord(
        config, compiled, KivModuleCompiledMatch::ChannelsAndRates, kCompiledFieldOutside,
        [](const KivDynamicCtcCompiledParameters& c) {
            // The lower bound also rules out negative delays, which the users of this field cast
            // to unsigned.
            return c.crosstalkDelay >= 1 && c.crosstalkDelay <= static_cast<std::int32_t>(kMaxCrosstalkDelay) &&
                   KivModuleInRange(c.crossFadeCoefficient, 0.0f, 1.0f) && std::isfinite(c.distanceLeft) &&
                   std::isfinite(c.distanceRight) && std::isfinite(c.outputGain);
        });
}

KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, kivDynamicCtcGetParametersSize)
KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, kivDynamicCtcInitialiseParameters)
KIV_MODULE_SHELL_COMPILED_SIZE(Shell, kivDynamicCtcGetCompiledParametersSize)
KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, kivDynamicCtcGetInstanceSize)

KivModuleResult kivDynamicCtcGetCompileScratchSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    // The size is 0 for every accepted configuration, but the configuration is still checked.
    return KivModuleConfiguredSize(kivDynamicCtcCheckConfiguration, config, size,
                                   [](const KivModuleConfig&) -> std::uint64_t { return 0; });
}

KivModuleResult kivDynamicCtcSetCompiledParameters(KivModuleInst* inst,
                                                   const KivDynamicCtcCompiledParameters* compiled) noexcept
{
    return Shell::SetCompiled(inst, compiled, kivDynamicCtcCheckCompiledParametersConfiguration,
                              [](Instance& head, const KivDynamicCtcCompiledParameters& c) {
                                  // The same frame count rule as at Init, applied here to the
                                  // instance's own configuration. It comes before the copy, so a
                                  // refused record leaves the current one in force.
                                  if (head.config.inputFrameCount < static_cast<std::uint32_t>(c.crosstalkDelay)) {
                                      return KivResult::FrameCountUnsupported;
                                  }
                                  std::memcpy(head.compiled, &c, sizeof(c));
                                  return ApplyCompiled(head);
                              });
}

KIV_MODULE_SHELL_INIT(Shell, kivDynamicCtcInit)

KivModuleResult kivDynamicCtcProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (const KivModuleResult r = Shell::CheckProcess(inst, channels); r != KivResult::Success) return r;
    Instance& head = Shell::Head(inst);
    // The callback returns nothing, so the result of ProcessBlock is carried out through this
    // flag. It stays true when the block is not run at all.
    bool processed = true;
    KivModuleProcessWithEnableCrossFade(
        &head.mix, head.enabled != 0, head.compiled->crossFadeCoefficient, channels, kChannels,
        head.config.inputFrameCount, head.dry, [&](float* const* ch) { processed = ProcessBlock(head, ch); },
        [&] { ResetSignalState(head); }, kSettled);
    return processed ? KivResult::Success : KivResult::InnerFailure;
}

KivModuleResult kivDynamicCtcReset(KivModuleInst* inst) noexcept
{
    // Clears only the signal history; the enable flag and the mix are not touched by the function
    // passed here.
    return Shell::Reset(inst, ResetSignalState);
}

KivModuleResult kivDynamicCtcGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    return Shell::CurrentLatency(inst, latency, [](const Instance&) { return 0u; });
}

KIV_MODULE_RUNTIME_GET_ENABLED(Shell, bool, kivDynamicCtcGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Shell, bool, kivDynamicCtcSetEnabled)
KIV_MODULE_SHELL_RELEASE(Shell, kivDynamicCtcRelease)

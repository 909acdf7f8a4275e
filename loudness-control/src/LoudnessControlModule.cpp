// Checks, instance lifetime and the real-time verbs of the loudness control
// module. Process, Reset, SetCompiledParameters and the flag verbs allocate
// nothing, take no lock and make no system call.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/FloatArrays.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/loudness-control/LoudnessControlModule.h"

namespace {

// Evens out loudness block by block: each block is measured with K-weighting, smoothed trackers
// turn the measurement into a gain, and that gain, followed by a limiter per channel, is applied
// to a block delayed through the look-ahead history. Lay places the buffers and filters that
// Instance points to, Start initialises them, and ProcessBlock needs both to have run.
// ProcessBlock and ResetSignalState work on the same Instance, and the gain found for one block
// sets the shaping shelves of the next. A new compiled record is copied in while the signal state
// carries on.
constexpr KivModuleResult kCompiledFieldOutside = -1003009;
constexpr KivModuleResult kShelfInitFailed = -1006000;
constexpr std::uint32_t kMaxChannels = 8;
// ProcessBlock indexes the ring with the same slot as the look-ahead history, so
// KivLoudnessControlHistoryBlocks must not exceed this.
constexpr std::uint32_t kRingSize = 10;
// A loudness this low keeps the compressor idle until a slot has been filled: with a target ratio
// of 1 the excess comes out hugely negative, with 0 it comes out as 0, and neither passes a
// threshold of 0 or more.
constexpr float kRingStart = -8.799083e24f;  // the byte pattern 0xE8 repeated
constexpr float kSettled = 1e-5f;
// The limiter's fixed ceiling, -2 dB; enableLimiter and limiterCeiling are
// carried and checked but not read.
constexpr float kLimiterCeilingDb = -2.0f;

// Limiter state of one channel. The gain drops at once to what a peak needs and climbs back by
// releaseStep per sample; it starts at 1 and does not go above it.
struct Limiter {
    float gain;
    float ceiling;  // linear
    float releaseStep;
};

// Lay sets the pointers in here. In the pointer arrays just the first inputChannelCount entries
// are placed, so loops over them must stop there.
struct Instance {
    KivModuleConfig config;
    std::uint64_t marker;
    KivLoudnessControlCompiledParameters* compiled;
    float mix;
    std::uint32_t taken;  // frames the processed path took in since it was last at rest
    float* dry;
    std::uint32_t enabled;
    // The shelf gain last designed for; a block that arrives at the same value skips the redesign.
    float shapingDb;
    KivBiquadCoefficients highShelf;
    KivBiquadCoefficients lowShelf;
    KivRampedBiquadCascade* highShelves[kMaxChannels];
    KivRampedBiquadCascade* lowShelves[kMaxChannels];
    KivBiquadCascade* preFilters[kMaxChannels];
    KivBiquadCascade* highPasses[kMaxChannels];
    float* work[kMaxChannels];
    float* history[kMaxChannels];
    // Gain of the latest block in dB, before compression; the next block's shaping reads it.
    float gainDb;
    float weights[kMaxChannels];
    // The level the gain is computed from. It follows the slow and fast values only once they
    // leave the freeze window.
    float trackedLoudness;
    float floorLoudness;
    float slowLoudness;
    float fastLoudness;
    // Linear gain at the end of the last block, where the next block's ramp begins.
    float outputGain;
    // Counts blocks, not seconds, since the loudness was last above the floor.
    float floorHold;
    std::uint32_t historyIndex;
    float ring[kRingSize];
    float* gains;
    Limiter limiters[kMaxChannels];
    // The most a full-scale input can give as block loudness: without and
    // with the loudness shaping.
    float loudnessCeiling[2];
};

struct Sizes {
    std::uint64_t ramped;
    std::uint64_t cascade;
};

// The sizes are for one section, the same count Start passes to the Init calls; the two must
// change together.
Sizes ObjectSizes()
{
    Sizes s{};
    RampedBiquadCascadeGetInstanceSize(1, &s.ramped);
    BiquadCascadeGetInstanceSize(1, &s.cascade);
    s.ramped = KivModuleAlignUp(s.ramped);
    s.cascade = KivModuleAlignUp(s.cascade);
    return s;
}

std::uint64_t BlockBytes(const KivModuleConfig& c) { return std::uint64_t{c.inputFrameCount} * sizeof(float); }

// These are the counts LoudnessControlChannelWeights has a table for, so a new count needs a
// weight table as well.
bool ChannelCountSupported(std::uint32_t channels)
{
    return channels == 1 || channels == 2 || channels == 6 || channels == 8;
}

// The row is the index KivModuleFindSharedSampleRate returns, so this table and kHighPasses must
// both keep that function's order of rates.
constexpr KivBiquadCoefficients kPreFilters[6] = {
    {1.5308745f, -2.650835f, 1.1689286f, -1.6635282f, 0.71249616f},
    {1.5351249f, -2.6916962f, 1.1983929f, -1.6906593f, 0.73248076f},
    {1.5574492f, -2.9046407f, 1.3605134f, -1.8302464f, 0.84356827f},
    {1.5596386f, -2.9260151f, 1.3776762f, -1.8441389f, 0.8554386f},
    {1.5710837f, -3.0359497f, 1.4683411f, -1.9149137f, 0.91838866f},
    {1.5721792f, -3.0468202f, 1.4775784f, -1.9219066f, 0.92484385f},
};
constexpr KivBiquadCoefficients kHighPasses[6] = {
    {0.99955666f, -1.9991133f, 0.99955666f, -1.9891627f, 0.989192f},
    {1.0f, -2.0f, 1.0f, -1.9900475f, 0.99007225f},
    {1.0022702f, -2.0045404f, 1.0022702f, -1.9945741f, 0.99458134f},
    {1.0024927f, -2.0049853f, 1.0024927f, -1.9950175f, 0.9950237f},
    {1.0036312f, -2.0072625f, 1.0036312f, -1.9972851f, 0.997287f},
    {1.0037425f, -2.007485f, 1.0037425f, -1.9975072f, 0.99750876f},
};

// Both shelves for a linear gain g at the output rate.
KivModuleResult DesignShelves(float g, float rate, KivBiquadCoefficients* high, KivBiquadCoefficients* low)
{
    const KivFilterDesignSpec highSpec{4000.0f, 0.70710677f, g, rate};
    const KivFilterDesignSpec lowSpec{500.0f, 0.70710677f, g, rate};
    // The checks stop at the first failure, so on InnerFailure one or both outputs may be unusable
    // and must not be loaded into a running filter.
    if (DesignHighShelfSection(&highSpec, high) != 0 || BiquadCascadeCheckStability(high, 1) != 0 ||
        DesignLowShelfSection(&lowSpec, low) != 0 || BiquadCascadeCheckStability(low, 1) != 0) {
        return KivResult::InnerFailure;
    }
    return KivResult::Success;
}

// The block loudness of the loudest full-scale input, after the weighting
// alone and after the shaping shelves too (at either end of their range),
// with 1 dB to spare for patterns the search misses (searches from many
// starts find none more than 0.8 dB louder).
void SetLoudnessCeilings(Instance& head, const KivBiquadCoefficients& pre, const KivBiquadCoefficients& highPass)
{
    const std::uint32_t n = head.config.inputFrameCount;
    const float fs = static_cast<float>(head.config.outputSampleRate);
    double weights = 0.0;
    // The channel weights must already be in the head, which is why Start fills them before
    // calling this.
    for (std::uint32_t c = 0; c < head.config.inputChannelCount; ++c) weights += head.weights[c];
    const KivBiquadCoefficients weighting[2] = {pre, highPass};
    // The subtraction is unsigned: it stays positive because the configuration check limits a
    // block to 4096 frames.
    const double plain = BiquadLoudestFullScaleBlock(weighting, 2, n, 8192 - n);
    double shaped = plain;
    // The two ends of the range ProcessBlock can ask for, since it computes -6 times a value held
    // within -1 to 1. The shelves come first in the chain, as they do there. If a design fails,
    // that end is left out of the maximum.
    for (const float db : {6.0f, -6.0f}) {
        KivBiquadCoefficients chain[4] = {{}, {}, pre, highPass};
        if (DesignShelves(std::pow(10.0f, db / 20.0f), fs, &chain[0], &chain[1]) == 0) {
            shaped = std::max(shaped, BiquadLoudestFullScaleBlock(chain, 4, n, 8192 - n));
        }
    }
    const double loudest[2] = {plain, shaped};
    for (int i = 0; i < 2; ++i) {
        // Uses the same -0.691 offset as LoudnessControlBlockLoudness, so the two can be compared
        // directly. Stereo weights sum to 2 and so lift the ceiling about 3 dB above mono.
        head.loudnessCeiling[i] = static_cast<float>(10.0 * std::log10(weights * loudest[i]) - 0.691 + 1.0);
    }
}

// Ceiling and release of the limiters; the gains carry on.
void ApplyLimiterSettings(Instance& head)
{
    const float ceiling = std::pow(10.0f, kLimiterCeilingDb / 20.0f);
    // Works out to a rise of 0.5 per second at any rate: at 48000 Hz the step is about 0.0000104
    // per sample, so a gain of 0.5 needs 48000 samples to return to 1.
    const float step = 500.0f / (static_cast<float>(head.config.outputSampleRate) * 1000.0f);
    for (Limiter& l : head.limiters) {
        l.ceiling = ceiling;
        l.releaseStep = step;
    }
}

// Clears the signal state: the look-ahead history, every filter and the
// measurement and gain state.
void ResetSignalState(Instance& head)
{
    const std::uint32_t channels = head.config.inputChannelCount;
    const std::uint32_t frames = head.config.inputFrameCount;
    // Needs the buffers placed and the cascades initialised, so Start calls this last.
    for (std::uint32_t c = 0; c < channels; ++c) {
        ZeroFloats(head.history[c], frames * KivLoudnessControlHistoryBlocks);
        BiquadCascadeReset(head.preFilters[c]);
        BiquadCascadeReset(head.highPasses[c]);
        RampedBiquadCascadeReset(head.highShelves[c]);
        RampedBiquadCascadeReset(head.lowShelves[c]);
    }
    // The trackers start together, so there is no difference to follow until a block is measured.
    // With a target of -24 the gain then starts out from 0 dB.
    head.trackedLoudness = -24.0f;
    // The same value ProcessBlock uses as its lower bound for a block's loudness.
    head.floorLoudness = -70.0f;
    head.slowLoudness = -24.0f;
    head.fastLoudness = -24.0f;
    // Starting at 0 makes the first block after a reset ramp up from silence.
    head.outputGain = 0.0f;
    head.floorHold = 0.0f;
    head.gainDb = 0.0f;
    head.historyIndex = 0;
    head.shapingDb = 0.0f;
    for (Limiter& l : head.limiters) l.gain = 1.0f;
    for (float& entry : head.ring) entry = kRingStart;
}

float Clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

// Works in place: x holds the incoming block on entry and the delayed, gained and limited block on
// return. The shaping has to use the previous gain because this block's loudness is measured after
// the shelves.
void ProcessBlock(Instance& head, float* const* x)
{
    const KivLoudnessControlCompiledParameters& p = *head.compiled;
    const std::uint32_t channels = head.config.inputChannelCount;
    const std::uint32_t n = head.config.inputFrameCount;
    const float fs = static_cast<float>(head.config.outputSampleRate);
    const bool low = p.latencyMode == KivLoudnessControlLatencyLow;
    // ProcessedLatency reports this same number of blocks as the delay, so the two must agree.
    const std::uint32_t blocks = low ? 1 : KivLoudnessControlHistoryBlocks;

    // A glitch far beyond full scale enters as full scale.
    for (std::uint32_t c = 0; c < channels; ++c) BoundGlitchFloats(x[c], n);

    // Spectral shaping by the previous block's gain.
    const float s = p.loudnessShaping;
    if (s > 0.0f) {
        // The divisor runs from 80 dB near s = 0 down to 20 dB at s = 1, so more shaping reaches
        // the full shelf at a smaller gain. A gain of 10 dB at s = 1 gives v = 0.5 and shelves of
        // -3 dB; at s = 0.5 it gives v = 0.2 and -1.2 dB.
        float v = head.gainDb / ((1.0f - s) * 60.0f + 20.0f);
        // std::clamp passes NaN through, and NaN compares unequal to everything, so without this
        // test the shelves would be redesigned from NaN on each block.
        v = std::isnan(v) ? -1.0f : std::clamp(v, -1.0f, 1.0f);
        const float sh = -6.0f * v;
        // An exact comparison is enough: once v sits at either limit the value repeats and the
        // design work is skipped.
        if (sh != head.shapingDb) {
            head.shapingDb = sh;
            // If the design fails, the running filters keep the coefficients they have.
            if (DesignShelves(std::pow(10.0f, sh / 20.0f), fs, &head.highShelf, &head.lowShelf) == 0) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    RampedBiquadCascadeSetCoefficients(head.highShelves[c], &head.highShelf);
                    RampedBiquadCascadeSetCoefficients(head.lowShelves[c], &head.lowShelf);
                }
            }
        }
        for (std::uint32_t c = 0; c < channels; ++c) {
            RampedBiquadCascadeProcess(head.highShelves[c], x[c], x[c], n);
            RampedBiquadCascadeProcess(head.lowShelves[c], x[c], x[c], n);
        }
    }

    // K-weighting: per channel its pre-filter, then its high-pass.
    KivBiquadCascade* weighting[2 * kMaxChannels];
    // Two consecutive entries per channel: channel 1 uses entries 2 and 3.
    for (std::uint32_t c = 0; c < channels; ++c) {
        weighting[2 * c] = head.preFilters[c];
        weighting[2 * c + 1] = head.highPasses[c];
    }
    // The weighted signal goes to the work rows and x stays unweighted, because x is what gets
    // stored and later heard.
    BiquadCascadeProcessChannels(weighting, 2, channels, x, head.work, n);
    const float L = LoudnessControlBlockLoudness(head.work, head.weights, channels, n);
    // A silent block measures -100.691 and enters as -70. The upper bound is the ceiling with
    // shaping when the shelves ran, and the plain one otherwise.
    const float d = std::min(std::max(L, -70.0f), head.loudnessCeiling[s > 0.0f ? 1 : 0]);

    // Look-ahead: the block leaving is the one stored `blocks` blocks ago. A
    // mode change can leave the index past the shorter ring.
    if (head.historyIndex >= blocks) head.historyIndex = 0;
    const std::uint32_t slot = head.historyIndex;
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* stored = head.history[c] + std::size_t{slot} * n;
        // The old block must be copied out before the new one overwrites its slot. The weighted
        // samples in the work row are no longer needed once the loudness is known, so the row now
        // carries the delayed block.
        CopyFloats(stored, head.work[c], n);
        CopyFloats(x[c], stored, n);
    }
    // The loudness of the block now leaving, read before the slot is reused. The compressor judges
    // this block, while the trackers below already follow the incoming one.
    const float item = head.ring[slot];
    head.ring[slot] = d;
    head.historyIndex = slot + 1 >= blocks ? 0 : slot + 1;

    // Measures a sudden onset: how far the block lies more than 4 dB above the tracked loudness,
    // with quiet blocks ignored. Being 3 dB over gives 9 in low latency mode and 6 in high. Both
    // forms give 4 at 2 dB over, so the curve has no jump there.
    float e1 = 0.0f;
    if (!(d < p.quietThreshold) && d - head.trackedLoudness > 4.0f) {
        const float over = d - head.trackedLoudness - 4.0f;
        e1 = (low || over <= 2.0f) ? over * over : 2.0f * over;
    }
    // Grows with the distance above the floor beyond 8 dB: a block at -30 over a floor of -50
    // gives 12 squared, 144.
    const float aboveFloor = d - head.floorLoudness - 8.0f;
    const float e2 = d - head.floorLoudness > 8.0f ? aboveFloor * aboveFloor : 0.0f;

    // Time constant in seconds. The floor follows a louder block quickly, at 0.048 s. When the
    // loudness falls it barely moves at first, at 40 s, and after about three seconds it drops at
    // 4 s. At 48000 Hz and 256 frames those three seconds are 562.5 blocks.
    float floorTime = 4.0f;
    if (d > head.floorLoudness) {
        head.floorHold = 0.0f;
        floorTime = 0.048f;
    } else if (head.floorHold < 3.0f * fs / static_cast<float>(n)) {
        floorTime = 40.0f;
        head.floorHold += 1.0f;
    }
    // One smoothing step covers the whole block, so the block length is part of the exponent: 256
    // frames at 48000 Hz with 4 s give about 0.9987.
    const float t = Clamp01(std::exp(-static_cast<float>(n) / (fs * floorTime)));
    head.floorLoudness = (1.0f - t) * d + t * head.floorLoudness;

    // An onset shortens both times: a release of 1500 gives 3000 ms at rest and 300 ms when e1 is
    // 9.
    float releaseMs = 2.0f * p.release / (e1 + 1.0f);
    // An attack of 70 gives 1980 ms at rest and about 14 ms when e2 is 144. The lowest accepted
    // attack, 30, keeps the first factor positive.
    float attackMs = (p.attack - 10.0f) * 33.0f / (0.125f * e1 + 1.0f + e2);
    if (p.latencyMode == KivLoudnessControlLatencyHigh) {
        releaseMs += 10.0f;
        attackMs += 10.0f;
    }
    const float k = fs * 0.001f;
    const float cR = Clamp01(std::exp(-static_cast<float>(n) / (k * releaseMs)));
    // The bound of 1 ms matters for loud blocks far above the floor, where the division can push
    // the attack time well below that.
    const float cA = Clamp01(std::exp(-static_cast<float>(n) / (k * std::max(1.0f, attackMs))));
    // A block under the quiet threshold feeds the tracked loudness back in, so pauses and
    // background noise do not pull the gain up.
    const float y = d < p.quietThreshold ? head.trackedLoudness : d;
    head.slowLoudness = (1.0f - cR) * y + cR * head.slowLoudness;
    head.fastLoudness = (1.0f - cA) * y + cA * head.fastLoudness;
    // Taking the larger value lets rises follow whichever tracker climbs faster and falls follow
    // whichever drops more slowly.
    float delta = std::max(head.slowLoudness, head.fastLoudness) - head.trackedLoudness;
    // Half the window is taken off on each side so that movement starts from zero at the edge.
    // With a window of 3, a difference of 2 moves the level by 0.5 and a difference of -1 does not
    // move it.
    const float halfWindow = p.freezeWindow * 0.5f;
    if (delta > 0.0f) {
        delta = std::max(0.0f, delta - halfWindow);
    } else if (delta < 0.0f) {
        delta = std::min(0.0f, delta + halfWindow);
    }
    // This bound is what enforces maxGain: a target of -24 and a maximum of 30 hold the tracked
    // level at -54 or above, so the gain cannot pass 30 dB.
    head.trackedLoudness = std::max(head.trackedLoudness + delta, p.targetLoudness - p.maxGain);

    // Positive asks for gain, negative for attenuation. The lower threshold is zero or negative
    // and the upper zero or positive, so each shrinks the distance towards zero: 5 dB with a lower
    // threshold of -3 leaves 2 dB.
    float v = p.targetLoudness - head.trackedLoudness;
    if (v > 0.0f) {
        v = std::max(0.0f, v + p.lowerLoudnessThreshold);
    } else if (v < 0.0f) {
        v = std::min(0.0f, v + p.upperLoudnessThreshold);
    }
    head.gainDb = v * p.targetRatio;

    // The level this block would have if the gain had followed it at once. With a target of -24,
    // ratio 1 and no upper threshold, a block at -14 should land at -24. If the gain has only
    // reached -4 dB it lands at -18, an excess of 6 dB; a threshold of 4 and a compressor ratio of
    // 0.5 then take off 1 dB.
    const float ref = item - p.targetRatio * (item - (p.targetLoudness + p.upperLoudnessThreshold));
    const float excess = (head.gainDb + item) - ref;
    const float r = excess > p.compressorThreshold ? -(excess - p.compressorThreshold) * p.compressorRatio : 0.0f;

    const float target = std::pow(10.0f, head.gainDb * 0.05f) * std::pow(10.0f, r * 0.05f);
    // A straight ramp from the last block's final gain to the new target avoids a jump at the
    // block border.
    const float step = (target - head.outputGain) / static_cast<float>(n);
    float outputGain = head.outputGain;  // in a register across the block
    for (std::uint32_t i = 0; i < n; ++i) {
        outputGain += step;
        head.gains[i] = outputGain;
    }
    // Keeps the summed value rather than the target, so rounding in the ramp does not cause a step
    // at the next block.
    head.outputGain = outputGain;

    // Per channel the gain, then the limiter. What does not carry from
    // sample to sample, each sample's bound ceiling / level, is worked out
    // over the block first, in vectors, into the work row the block has left.
    for (std::uint32_t c = 0; c < channels; ++c) {
        Limiter& l = head.limiters[c];
        // The restrict qualifiers promise that the channel, its work row and the gains do not
        // overlap.
        float* __restrict out = x[c];
        float* __restrict bound = head.work[c];
        const float* __restrict gains = head.gains;
        const float ceiling = l.ceiling, release = l.releaseStep;
        for (std::uint32_t i = 0; i < n; ++i) {
            const float v = gains[i] * bound[i];
            out[i] = v;
            // With the ceiling in the maximum, the bound is exactly 1 for samples at or below it.
            // A sample at twice the ceiling gets 0.5.
            bound[i] = ceiling / std::max({ceiling, 1e-9f, std::fabs(v)});
        }
        float gain = l.gain;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Falls at once and rises by one release step. Each gain depends on the one before it,
            // which is why this loop stands apart from the first.
            gain = std::min(bound[i], gain + release);
            out[i] *= std::min(gain, 1.0f);
        }
        l.gain = gain;
    }
}

}  // namespace

// An unknown rate or a null pointer returns false and leaves both outputs untouched.
bool LoudnessControlKWeighting(std::uint32_t rate, KivBiquadCoefficients* preFilter,
                               KivBiquadCoefficients* highPass) noexcept
{
    const int index = KivModuleFindSharedSampleRate(rate);
    if (index < 0 || preFilter == nullptr || highPass == nullptr) return false;
    *preFilter = kPreFilters[index];
    *highPass = kHighPasses[index];
    return true;
}

// Writes exactly `channels` values, so the caller's array must hold that many; on false nothing is
// written. Mono takes the first stereo weight.
bool LoudnessControlChannelWeights(std::uint32_t channels, float* weights) noexcept
{
    static constexpr float kStereo[2] = {1.0f, 1.0f};
    // The fourth channel has weight 0 here and in the eight-channel table: it does not affect the
    // measured loudness, yet ProcessBlock still applies gain and limiter to it.
    static constexpr float kSix[6] = {1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f};
    static constexpr float kEight[8] = {1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.41f, 1.41f};
    if (weights == nullptr || !ChannelCountSupported(channels)) return false;
    const float* source = channels == 6 ? kSix : channels == 8 ? kEight : kStereo;
    std::copy(source, source + channels, weights);
    return true;
}

// Sums the weighted channel energies and divides by the frame count, which must not be zero.
// Channels add up rather than average, so the same signal in two channels reads about 3 dB above
// one.
float LoudnessControlBlockLoudness(const float* const* weighted, const float* weights, std::uint32_t channels,
                                   std::uint32_t frames) noexcept
{
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) {
        float energy = 0.0f;
        for (std::uint32_t i = 0; i < frames; ++i) energy += weighted[c][i] * weighted[c][i];
        sum += weights[c] * energy;
    }
    const float m = sum / static_cast<float>(frames);
    // Avoids the logarithm of zero. At 1e-10 the formula gives -100 - 0.691, the same as the
    // constant, so there is no jump.
    return m < 1e-10f ? -100.691f : 10.0f * std::log10(m) - 0.691f;
}

KivModuleResult kivLoudnessControlCheckConfiguration(const KivModuleConfig* config) noexcept
{
    // Init takes only the counts with channel weights (1, 2, 6, 8).
    return KivModuleCheckStreamConfiguration(config, 32u, 4096u, 1u, 8u);
}

KivModuleResult kivLoudnessControlCheckParameters(const KivLoudnessControlParameters* params) noexcept
{
    if (params == nullptr) return KivResult::NullArgument;
    struct Range {
        float value;
        float min;
        float max;
    };
    // The position in this table is the index in the error result, so the order of the rows is
    // part of what callers see. The ranges equal those in the parameter tree and must change
    // together with them.
    const Range ranges[13] = {
        {params->crossFadeSmoothing, 0.0f, 100.0f},     {params->targetRatio, 0.0f, 1.0f},
        {params->maxGain, 0.0f, 40.0f},                 {params->upperLoudnessThreshold, 0.0f, 20.0f},
        {params->lowerLoudnessThreshold, -20.0f, 0.0f}, {params->freezeWindow, 0.0f, 10.0f},
        {params->quietThreshold, -80.0f, -20.0f},       {params->attack, 30.0f, 120.0f},
        {params->release, 100.0f, 6000.0f},             {params->compressorThreshold, 0.0f, 16.0f},
        {params->compressorRatio, 0.0f, 1.0f},          {params->loudnessShaping, 0.0f, 1.0f},
        {params->targetLoudness, -40.0f, 0.0f},
    };
    // Stops at the first field outside its range: an attack of 20 is the eighth row and reports
    // index 7.
    for (std::uint32_t i = 0; i < 13; ++i) {
        if (!KivModuleInRange(ranges[i].value, ranges[i].min, ranges[i].max)) return KivResult::ParameterOutOfRange(i);
    }
    if (params->latencyMode > KivLoudnessControlLatencyHigh) return KivResult::ParameterOutOfRange(13);
    if (!KivModuleInRange(params->limiterCeiling, -20.0f, 0.0f)) return KivResult::ParameterOutOfRange(14);
    return KivResult::Success;
}

KivModuleResult kivLoudnessControlCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivLoudnessControlCompiledParameters* compiled) noexcept
{
    // A record from an image is not range-checked otherwise: the mode picks
    // the look-ahead ring and the coefficient drives the cross-fade.
    return KivModuleCheckCompiledRecord(config, compiled, KivModuleCompiledMatch::ChannelsAndRates,
                                        kCompiledFieldOutside, [](const KivLoudnessControlCompiledParameters& c) {
                                            return c.latencyMode <= KivLoudnessControlLatencyHigh &&
                                                   KivModuleInRange(c.crossFadeCoefficient, 0.0f, 1.0f) &&
                                                   KivModuleInRange(c.limiterCeiling, -20.0f, 0.0f);
                                        });
}

namespace {

struct LoudnessControlShell
    : KivModuleRecords<Instance, KivLoudnessControlParameters, KivLoudnessControlCompiledParameters,
                       kivLoudnessControlCheckConfiguration, kivLoudnessControlCheckCompiledParametersConfiguration> {
    static constexpr KivModuleShellOptions Options{};
    // The layout depends on the configuration and not on the parameters, so a later compiled
    // record needs no new placement.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, Instance& head) noexcept
    {
        const std::uint32_t channels = config.inputChannelCount;
        const std::uint64_t block = BlockBytes(config);
        const Sizes sizes = ObjectSizes();
        layout.Place(head.dry, block * channels);
        layout.Place(head.compiled, sizeof(Compiled));
        for (std::uint32_t c = 0; c < channels; ++c) {
            layout.Place(head.preFilters[c], sizes.cascade);
            layout.Place(head.highPasses[c], sizes.cascade);
        }
        for (std::uint32_t c = 0; c < channels; ++c) layout.Place(head.highShelves[c], sizes.ramped);
        for (std::uint32_t c = 0; c < channels; ++c) layout.Place(head.lowShelves[c], sizes.ramped);
        for (std::uint32_t c = 0; c < channels; ++c) layout.Place(head.work[c], block);
        // Room for the full history is kept even in low latency mode, so the mode can change on a
        // running instance.
        for (std::uint32_t c = 0; c < channels; ++c) layout.Place(head.history[c], block * KivLoudnessControlHistoryBlocks);
        layout.Place(head.gains, block * channels);
    }

    static KivModuleResult Start(Instance& head, const Compiled& compiled, bool enabled) noexcept
    {
        const std::uint32_t channels = head.config.inputChannelCount;
        const std::uint32_t frames = head.config.inputFrameCount;
        // A gain of 1 is 0 dB, matching the shapingDb of 0 that the reset below stores.
        DesignShelves(1.0f, static_cast<float>(head.config.outputSampleRate), &head.highShelf, &head.lowShelf);
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (RampedBiquadCascadeInit(head.highShelves[c], 1, frames, &head.highShelf) != 0 ||
                RampedBiquadCascadeInit(head.lowShelves[c], 1, frames, &head.lowShelf) != 0) {
                return kShelfInitFailed;
            }
        }
        KivBiquadCoefficients pre{};
        KivBiquadCoefficients highPass{};
        if (!LoudnessControlKWeighting(head.config.outputSampleRate, &pre, &highPass)) return KivResult::InnerFailure;
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (BiquadCascadeInit(head.preFilters[c], 1, &pre) != 0 ||
                BiquadCascadeInit(head.highPasses[c], 1, &highPass) != 0) {
                return KivResult::InnerFailure;
            }
        }
        if (!LoudnessControlChannelWeights(channels, head.weights)) return KivResult::InnerFailure;
        // Needs the weights from the step above and the same coefficients the filters were given.
        SetLoudnessCeilings(head, pre, highPass);
        head.enabled = enabled ? 1 : 0;
        // The mix starts at its end value for the chosen flag, with no fade at the start.
        head.mix = enabled ? 1.0f : 0.0f;
        head.taken = 0;
        // The instance keeps its own copy, so ProcessBlock does not depend on the caller's record.
        std::memcpy(head.compiled, &compiled, sizeof(Compiled));
        ApplyLimiterSettings(head);
        ResetSignalState(head);
        return KivResult::Success;
    }
};
using Shell = KivModuleShell<LoudnessControlShell>;

}  // namespace

KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, kivLoudnessControlGetParametersSize)
KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, kivLoudnessControlInitialiseParameters)
KIV_MODULE_SHELL_COMPILED_SIZE(Shell, kivLoudnessControlGetCompiledParametersSize)
KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, kivLoudnessControlGetInstanceSize)

KivModuleResult kivLoudnessControlSetCompiledParameters(KivModuleInst* inst,
                                                        const KivLoudnessControlCompiledParameters* compiled) noexcept
{
    return Shell::SetCompiled(inst, compiled, kivLoudnessControlCheckCompiledParametersConfiguration,
                              [](Instance& head, const KivLoudnessControlCompiledParameters& c) {
                                  // Trackers, history and gains are left as they are, so the sound
                                  // continues across a parameter change. A changed mode is picked
                                  // up by the index check in the next ProcessBlock.
                                  std::memcpy(head.compiled, &c, sizeof(c));
                                  ApplyLimiterSettings(head);
                              });
}

KIV_MODULE_SHELL_INIT(Shell, kivLoudnessControlInit)

namespace {

// The processed path's delay in frames, whatever the flag says.
std::uint32_t ProcessedLatency(const Instance& head) noexcept
{
    // Low latency at 256 frames gives 256; high gives that times the number of history blocks.
    const std::uint32_t mode = head.compiled->latencyMode;
    const std::uint32_t blocks = mode == KivLoudnessControlLatencyLow    ? 1
                                 : mode == KivLoudnessControlLatencyHigh ? KivLoudnessControlHistoryBlocks
                                                                         : 0;
    return blocks * head.config.inputFrameCount;
}

}  // namespace

KivModuleResult kivLoudnessControlProcess(KivModuleInst* inst, float* const* channels) noexcept
{
    if (const KivModuleResult r = Shell::CheckProcess(inst, channels); r != KivResult::Success) return r;
    Instance& head = Shell::Head(inst);
    // The enabled flag is not tested here: the shell receives the processing and the reset as
    // callbacks, along with the delay of the processed path.
    Shell::LatencyFade(
        head, channels, ProcessedLatency(head), [&](float* const* ch) { ProcessBlock(head, ch); },
        [&] { ResetSignalState(head); }, kSettled);
    return KivResult::Success;
}

KivModuleResult kivLoudnessControlReset(KivModuleInst* inst) noexcept
{
    return Shell::Reset(inst, ResetSignalState);
}

KivModuleResult kivLoudnessControlGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept
{
    // While disabled the reported latency is 0, although the processed path keeps its own delay.
    return Shell::CurrentLatency(inst, latency,
                                 [](const Instance& head) { return head.enabled != 0 ? ProcessedLatency(head) : 0; });
}

KIV_MODULE_RUNTIME_GET_ENABLED(Shell, bool, kivLoudnessControlGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Shell, bool, kivLoudnessControlSetEnabled)
KIV_MODULE_SHELL_RELEASE(Shell, kivLoudnessControlRelease)

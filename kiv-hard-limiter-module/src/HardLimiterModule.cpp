// Hard limiter: checks, instance layout and the run-time half. Process,
// Reset and the getters allocate nothing, take no lock, make no system call.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/FloatArrays.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/hard-limiter/HardLimiterModule.h"

// Limits a block of audio by looking ahead: peaks are measured on the incoming samples while the
// gain is applied to samples delayed in a ring. kivHardLimiterProcess hands the block to
// HardLimiterProcessBlock, which runs either one gain for all channels or separate mid and side
// gains, then the output stage. Gains are worked out once a sub-frame and ramped across its
// samples. The instance holds the smoother states, detectors and ring that carry over between
// blocks, and its own copy of the compiled record. Start must have run before processing, since it
// sets the sub-frame length and clears the delay lines.
struct KivModuleInst {
    std::uint8_t enabled;
    float mix;
    std::uint32_t taken;  // frames the limited path took in since it was last at rest
    float* dry;
    KivModuleConfig config;
    KivHardLimiterState state;
    std::uint64_t marker;
    KivHardLimiterCompiledParameters* compiled;
};

namespace {

// A rate must match one of these exactly; 16000 and 32000, for instance, are refused.
constexpr std::uint32_t kRates[] = {8000, 22050, 24000, 44100, 48000, 88200, 96000, 176400, 192000};
// Keep and pull add up to 1. Keep is exp(-1/60), so the boost covers about 63 % of a change in 60
// sub-frames.
constexpr float kBoostKeep = 0.98347145f;
constexpr float kBoostPull = 0.016528547f;
// Lower bound of the divisor in Need, about 1/32767, so that silence gives a large but finite
// gain.
constexpr float kFloor = 3.0518509e-5f;

// The range test is negated so that a value that is not a number counts as outside; both limits
// are allowed.
bool Outside(float v, float lo, float hi) noexcept { return !(v >= lo && v <= hi); }

// HardLimiterStateInit and DesignLimiterBallistics make the same call with the same 16. All must
// agree, or the frame checks, gain ramps and smoother times no longer fit each other.
std::int32_t SubFrame(std::uint32_t rate) noexcept { return GetRateFactor(static_cast<std::int32_t>(rate), 16); }

// The state comes in by value, so the caller has to store the result for the smoother to move on.
float Step(const KivGainSmoother& smoother, float target, float state) noexcept {
    GainSmootherStep(&smoother, &target, &state, 1);
    return state;
}

// Forgets the measured peaks but keeps the window length and the write index.
void ClearDetector(KivLevelDetector& d) noexcept {
    std::memset(d.history, 0, sizeof(d.history));
    d.shortWindow = 0;
}

// The side path is idle while centre protection is off.
void ClearSidePath(KivHardLimiterState& s) noexcept {
    // detectorA, the main gains and the delay lines are left alone because the linked path uses
    // them too.
    ClearDetector(s.detectorB);
    ClearDetector(s.detectorC);
    ClearDetector(s.detectorD);
    s.sideClipState = s.sideFastState = s.sideSlowState = s.sideLastGain = 1.0f;
}

void AdvanceRing(KivHardLimiterState& s, std::uint32_t delay) noexcept {
    // With a delay of 4 the positions run 0, 1, 2, 3, 0. A delay of 0 or 1 stays on slot 0, and a
    // position beyond a shortened delay returns to 0 at the next step.
    s.ringPosition = static_cast<std::uint32_t>(s.ringPosition + 1) < delay ? s.ringPosition + 1 : 0;
}

// One sub-frame of one channel through its delay slot under a gain ramp.
void DelayWithGain(float* slot, float* io, std::int32_t L, float G, float increment) noexcept {
    // The old sample is read out before the new one takes its place, so the gain, worked out from
    // newer input, meets the older sample.
    for (std::int32_t j = 0; j < L; ++j) {
        const float x = io[j];
        io[j] = G * slot[j];
        slot[j] = x;
        G += increment;
    }
}

// DelayWithGain's gains of one sub-frame, G stepped by `increment`.
void RampGains(float G, float increment, std::int32_t L, float* gains) noexcept {
    // The ramp is built by repeated addition, as in DelayWithGain, so both give the same gains.
    for (std::int32_t j = 0; j < L; ++j) {
        gains[j] = G;
        G += increment;
    }
}

// DelayWithGain with the gains worked out before: the ramp is the same for
// every channel, and without it the loop vectorises.
void DelayWithGains(float* slot, float* io, std::int32_t L, const float* gains) noexcept {
    for (std::int32_t j = 0; j < L; ++j) {
        const float x = io[j];
        io[j] = gains[j] * slot[j];
        slot[j] = x;
    }
}

// Slots lie 64 floats apart whatever the sub-frame length, so that length must not exceed 64. All
// channels share one ring position.
float* Slot(const KivHardLimiterState& s, std::int32_t channel) noexcept {
    return s.delayLines + channel * KivHardLimiterChannelFloats + s.ringPosition * 64;
}

float Need(float threshold, float peak, float boost) noexcept { return threshold / std::max(peak * boost, kFloor); }

void OutputStage(KivHardLimiterState& s, const KivHardLimiterCompiledParameters& k, float* const* io, std::int32_t N,
                 std::int32_t K) noexcept {
    if (k.antiClipEnable != 0) {
        // The peak has to be taken before shaping, which overwrites the samples.
        const float before = SubFramePeak(io, 0, N, K);
        for (std::int32_t c = 0; c < K; ++c) AntiClip(io[c], N, k.antiClipDrive);
        const float after = SubFramePeak(io, 0, N, K);
        // Peak gain of the shaper alone, with the drive divided out. The small terms make silence
        // give 1 instead of 0/0. The clip smoother rests in this mode and carries on from this
        // value if anti-clip is switched off.
        s.clipState = (after + 1e-15f) / (before * k.antiClipDrive + 1e-15f);
        return;
    }
    // std::clamp's comparisons one after the other, which vectorise.
    for (std::int32_t c = 0; c < K; ++c) {
        // Catches what the smoothed gains let through: 1.3 becomes 1 and -1.3 becomes -1.
        for (std::int32_t t = 0; t < N; ++t) {
            const float v = io[c][t] < -1.0f ? -1.0f : io[c][t];
            io[c][t] = 1.0f < v ? 1.0f : v;
        }
    }
}

// Derives one gain per sub-frame from all channels together, which keeps their balance. The lower
// of the fast and slow smoothers wins, and without anti-clip the clip smoother may pull it down
// further.
void ProcessLinked(KivHardLimiterState& s, const KivHardLimiterCompiledParameters& k, float* const* io, std::int32_t N,
                   std::int32_t K) noexcept {
    const std::int32_t L = s.subFrameLength;
    // N must be a multiple of L, which HardLimiterProcessBlock checks; otherwise the last step
    // would run past the block.
    for (std::int32_t o = 0; o < N; o += L) {
        const float b = s.boostState * kBoostKeep + k.boost * kBoostPull;
        // Measures the sub-frame now arriving, before DelayWithGains replaces it with delayed
        // samples.
        const float P = LevelDetectorUpdate(&s.detectorA, io, o, L, K);
        const float fastTarget = std::min(Need(k.threshold, P, b), 1.0f);
        // The offset is applied before the cap. A need of 0.8 with an offset of 0.5 aims at 0.4,
        // while quiet input with a need of 4 still aims at 1.
        const float slowTarget = std::min(Need(k.threshold, P, b) * k.slowOffset, 1.0f);
        s.fastState = Step(k.fastSmoother, fastTarget, s.fastState);
        s.slowState = Step(k.slowSmoother, slowTarget, s.slowState);
        float gain = std::min(s.fastState, s.slowState);
        if (k.antiClipEnable == 0) {
            // Covers the newest delay + 1 entries, so a peak still waiting in the ring keeps
            // holding the gain down.
            const float R = LevelDetectorRecentPeak(&s.detectorA, static_cast<std::int32_t>(k.delaySubframeCount) + 1);
            // Aims at full scale, not at the threshold: a boosted peak of 2 asks for 0.5, and one
            // below 1 asks for no reduction.
            s.clipState = Step(k.clipSmoother, 1.0f / std::max(R * b, 1.0f), s.clipState);
            gain = std::min(s.clipState, gain);
        }
        const float G = s.lastGain * b;
        // With a settled boost of 1, a last gain of 1, a new gain of 0.5 and L = 16, each sample
        // steps by -0.03125. The last sample gets 0.53125 and the next sub-frame starts at 0.5.
        const float increment = (gain * b - s.lastGain * s.boostState) * s.rampStep;
        float gains[64];
        RampGains(G, increment, L, gains);
        // Every channel uses the same ring position, so the ring may advance only after this loop.
        for (std::int32_t c = 0; c < K; ++c) DelayWithGains(Slot(s, c), io[c] + o, L, gains);
        AdvanceRing(s, k.delaySubframeCount);
        // Stored after the ramp, which still needs the previous gain and boost.
        s.lastGain = gain;
        s.boostState = b;
    }
}

// A left/right pair from scaled mid and side sub-frames: left = S + M, right = M - S.
void Pair(const float* mid, const float* side, float m, float sd, std::int32_t L, float* left, float* right) noexcept {
    for (std::int32_t j = 0; j < L; ++j) {
        left[j] = sd * side[j] + m * mid[j];
        right[j] = m * mid[j] - sd * side[j];
    }
}

// Limits mid and side separately so that a loud side pulls the mid down less than itself. Each
// sub-frame first finds the two gains, then corrects both by the level that left and right would
// reach together. The caller must have made sure of two channels.
void ProcessCentreProtected(KivHardLimiterState& s, const KivHardLimiterCompiledParameters& k, float* const* io,
                            std::int32_t N) noexcept {
    const std::int32_t L = s.subFrameLength;
    float* mid = io[0];
    float* side = io[1];
    // The channel buffers themselves become mid and side, so both samples are read before either
    // is written. Left 0.8 and right 0.4 give mid 0.6 and side 0.2.
    for (std::int32_t t = 0; t < N; ++t) {
        const float left = io[0][t], right = io[1][t];
        mid[t] = (right + left) * 0.5f;
        side[t] = (left - right) * 0.5f;
    }
    // Trial left and right signals, used only for measuring; the output comes from the delay
    // slots.
    float left[64], right[64];
    float* pair[] = {left, right};
    const float level = k.centerProtectionLevel;
    for (std::int32_t o = 0; o < N; o += L) {
        const float b = s.boostState * kBoostKeep + k.boost * kBoostPull;
        const float* m = mid + o;
        const float* sd = side + o;
        const float Pm = LevelDetectorUpdate(&s.detectorB, &m, 0, L, 1);
        const float Ps = LevelDetectorUpdate(&s.detectorC, &sd, 0, L, 1);
        const float sideNeed = Need(k.threshold, Ps, b), midNeed = Need(k.threshold, Pm, b);
        // The level, at least 1 for checked parameters, is how much of the side's reduction the
        // mid is spared.
        const float v = std::min(sideNeed * level, 1.0f);
        // With sideNeed 0.5, midNeed 2 and level 1.5, v is 0.75, the side gets 0.5 and the mid
        // 0.75. A loud mid lowers both in full.
        const float sideGain0 = std::min(sideNeed, midNeed);
        const float midGain0 = std::min(midNeed, v);
        Pair(m, sd, std::min(midGain0, 1.0f), std::min(sideGain0, 1.0f), L, left, right);
        // Mid and side may each fit under the threshold and still exceed it when added, so the
        // recombined pair is measured too. Its correction q0 scales both gains alike.
        const float Pc = LevelDetectorUpdate(&s.detectorA, pair, 0, L, 2);
        const float q0 = std::min(Need(k.threshold, Pc, b), 1.0f);
        s.fastState = Step(k.fastSmoother, std::min(midGain0 * q0, 1.0f), s.fastState);
        s.slowState = Step(k.slowSmoother, std::min(k.slowOffset * midGain0 * q0, 1.0f), s.slowState);
        s.sideFastState = Step(k.fastSmoother, std::min(sideGain0 * q0, 1.0f), s.sideFastState);
        s.sideSlowState = Step(k.slowSmoother, std::min(k.slowOffset * sideGain0 * q0, 1.0f), s.sideSlowState);
        float midGain = std::min(s.fastState, s.slowState);
        float sideGain = std::min(s.sideFastState, s.sideSlowState);
        if (k.antiClipEnable == 0) {
            // As in ProcessLinked, the window is the delay plus the current sub-frame.
            const auto n = static_cast<std::int32_t>(k.delaySubframeCount) + 1;
            const float Rm = LevelDetectorRecentPeak(&s.detectorB, n), Rs = LevelDetectorRecentPeak(&s.detectorC, n);
            float I = 1.0f / std::max(Rm * b, 1.0f);
            float J = 1.0f / std::max(Rs * b, 1.0f);
            const float cap = std::min(J * level, 1.0f);
            // Has to come before the next line, because the side follows the mid's gain as it was
            // before the cap. Boosted peaks of 0.8 for mid and 2 for side at level 1.5 give J =
            // 0.5 and I = 0.75.
            J = std::min(J, I);
            I = std::min(I, cap);
            Pair(m, sd, std::min(I, 1.0f), std::min(J, 1.0f), L, left, right);
            // Set before the update and on each sub-frame, since new parameters can change the
            // delay.
            s.detectorD.windowLength = n;
            const float q = 1.0f / std::max(LevelDetectorUpdate(&s.detectorD, pair, 0, L, 2) * b, 1.0f);
            s.clipState = Step(k.clipSmoother, I * q, s.clipState);
            s.sideClipState = Step(k.clipSmoother, J * q, s.sideClipState);
            midGain = std::min(s.clipState, midGain);
            sideGain = std::min(s.sideClipState, sideGain);
        }
        // The mid runs through channel 1's delay slots, the side through channel 0's.
        DelayWithGain(Slot(s, 1), mid + o, L, s.lastGain * b, (midGain * b - s.lastGain * s.boostState) * s.rampStep);
        // Same ramp as for the mid, with the side's own gains but the shared boost.
        DelayWithGain(Slot(s, 0), side + o, L, s.sideLastGain * b,
                      (sideGain * b - s.sideLastGain * s.boostState) * s.rampStep);
        // Once per sub-frame, after both channels have used the slot.
        AdvanceRing(s, k.delaySubframeCount);
        s.lastGain = midGain;
        s.sideLastGain = sideGain;
        s.boostState = b;
    }
    // Undoes the mid/side split in place, so both values are again read before either is written:
    // 0.6 and 0.2 return to 0.8 and 0.4.
    for (std::int32_t t = 0; t < N; ++t) {
        const float M = mid[t], S = side[t];
        io[0][t] = S + M;
        io[1][t] = M - S;
    }
}

// Entry i is the share AntiClip takes off a driven sample of magnitude i/32, so the table spans
// magnitudes 0 to 4.
constexpr float kAntiClipTable[129] = {
    0.05772803f, 0.05789601f, 0.05839973f, 0.05923852f, 0.0604113f,  0.06191653f, 0.06375224f, 0.06591605f, 0.06840511f,
    0.0712162f,  0.07434565f, 0.07778937f, 0.08154291f, 0.08560137f, 0.08995951f, 0.09461166f, 0.09955181f, 0.1047736f,
    0.1102703f,  0.1160348f,  0.1220597f,  0.1283373f,  0.1348595f,  0.1416182f,  0.1486046f,  0.15581f,    0.1632251f,
    0.1708407f,  0.1786472f,  0.186635f,   0.1947939f,  0.2031139f,  0.2115848f,  0.2201962f,  0.2289375f,  0.2377982f,
    0.2467675f,  0.2558348f,  0.2649891f,  0.2742198f,  0.283516f,   0.292867f,   0.3022619f,  0.31169f,    0.3211408f,
    0.3306037f,  0.3400683f,  0.3495242f,  0.3589614f,  0.36837f,    0.3777401f,  0.3870621f,  0.3963269f,  0.4055252f,
    0.4146482f,  0.4236875f,  0.4326348f,  0.4414822f,  0.4502221f,  0.4588472f,  0.4673507f,  0.4757261f,  0.4839672f,
    0.4920685f,  0.5000246f,  0.5078305f,  0.515482f,   0.5229751f,  0.5303062f,  0.5374722f,  0.5444707f,  0.5512995f,
    0.5579569f,  0.5644419f,  0.5707537f,  0.5768922f,  0.5828577f,  0.588651f,   0.5942733f,  0.5997264f,  0.6050125f,
    0.6101342f,  0.6150947f,  0.6198973f,  0.6245461f,  0.6290454f,  0.6333998f,  0.6376146f,  0.641695f,   0.6456468f,
    0.6494759f,  0.6531886f,  0.6567914f,  0.6602908f,  0.6636938f,  0.6670071f,  0.6702378f,  0.6733928f,  0.676479f,
    0.6795033f,  0.6824725f,  0.6853929f,  0.688271f,   0.6911126f,  0.6939233f,  0.6967082f,  0.6994718f,  0.702218f,
    0.7049501f,  0.7076706f,  0.710381f,   0.7130819f,  0.7157729f,  0.7184523f,  0.7211174f,  0.7237638f,  0.7263857f,
    0.7289757f,  0.7315248f,  0.7340218f,  0.736454f,   0.7388061f,  0.7410606f,  0.7431977f,  0.745195f,   0.7470274f,
    0.7486667f,  0.7500817f,  0.7512381f};

// A delay of 0 counts as 1 because a sample passes through one ring slot in any case. Sub-frames
// of 16 with a delay of 6 give 96 frames.
std::uint32_t LatencyFrames(const KivModuleInst* inst) noexcept {
    const std::uint32_t d = inst->compiled->delaySubframeCount;
    return static_cast<std::uint32_t>(inst->state.subFrameLength) * (d == 0 ? 1 : d);
}

// The channel count sets how much of the delay memory is cleared, so it must be the one the lines
// were laid out for.
void ResetAll(KivModuleInst* inst) noexcept {
    HardLimiterStateReset(&inst->state, static_cast<std::int32_t>(inst->config.inputChannelCount));
}

}  // namespace

// Checks -----------------------------------------------------------------------

KivModuleResult kivHardLimiterCheckConfiguration(const KivModuleConfig* c) noexcept {
    if (c == nullptr) return KivResult::NullArgument;
    // The rate is settled first, as the sub-frame length used below is derived from it.
    if (std::find(std::begin(kRates), std::end(kRates), c->inputSampleRate) == std::end(kRates) ||
        c->outputSampleRate != c->inputSampleRate)
        return KivResult::SampleRateUnsupported;
    const auto L = static_cast<std::uint32_t>(SubFrame(c->inputSampleRate));
    if (c->inputFrameCount < 16 || c->inputFrameCount > 4096 || c->outputFrameCount < 16 || c->outputFrameCount > 4096)
        return KivResult::FrameCountUnsupported;
    // Whether the count is a whole number of sub-frames is left to
    // kivHardLimiterCheckFrameGranularity, so a record can be compiled for a configuration that
    // cannot run.
    if (c->inputFrameCount < L || c->outputFrameCount < L || c->inputFrameCount != c->outputFrameCount)
        return KivResult::FrameCountUnsupported;
    if (c->inputChannelCount != c->outputChannelCount) return KivResult::InputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivHardLimiterCheckFrameGranularity(const KivModuleConfig* c) noexcept {
    if (c == nullptr) return KivResult::NullArgument;
    const auto L = static_cast<std::uint32_t>(SubFrame(c->inputSampleRate));
    // With sub-frames of 16, 480 frames pass and 100 are refused, as 4 would be left over.
    if (c->inputFrameCount < L || c->outputFrameCount < L || c->inputFrameCount % L != 0)
        return KivResult::FrameCountUnsupported;
    return KivResult::Success;
}

// Each field has its own code, and the first one out of range decides the result. Limits are
// inclusive, and values that are not numbers are refused by Outside.
KivModuleResult kivHardLimiterCheckParameters(const KivHardLimiterParameters* p) noexcept {
    if (p == nullptr) return KivResult::NullArgument;
    if (Outside(p->boost, -60.0f, 60.0f)) return -1004000;
    if (Outside(p->threshold, -24.0f, 0.0f)) return -1004001;
    if (Outside(p->slowOffset, -10.0f, 10.0f)) return -1004002;
    // The ring has room for this many slots per channel, so a larger delay would run out of it.
    if (p->delaySubframeCount > KivHardLimiterMaxDelaySubframes) return -1004003;
    if (Outside(p->fastAttack, 0.0f, 100.0f)) return -1004004;
    if (Outside(p->fastRelease, 0.0f, 250.0f)) return -1004005;
    if (Outside(p->slowAttack, 0.0f, 1000.0f)) return -1004006;
    if (Outside(p->slowRelease, 0.0f, 1000.0f)) return -1004007;
    if (Outside(p->antiClipLevel, 0.0f, 12.0f)) return -1004008;
    if (Outside(p->centerProtectionLevel, 0.0f, 24.0f)) return -1004009;
    if (Outside(p->crossFadeSmoothing, 0.0f, 250.0f)) return -1004010;
    return KivResult::Success;
}

KivModuleResult kivHardLimiterCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                                   const KivHardLimiterCompiledParameters* k) noexcept {
    if (config == nullptr || k == nullptr) return KivResult::NullArgument;
    // Frame counts are not compared: apart from the config copy, nothing compiled depends on them,
    // so one record serves several block sizes.
    if (k->config.inputSampleRate != config->inputSampleRate || k->config.outputSampleRate != config->outputSampleRate)
        return -1003005;
    if (k->config.inputChannelCount != config->inputChannelCount ||
        k->config.outputChannelCount != config->outputChannelCount)
        return -1003006;
    if (k->reserved != 0) return -1003008;
    if (k->delaySubframeCount > KivHardLimiterMaxDelaySubframes) return -1003009;
    return KivResult::Success;
}

KivModuleResult kivHardLimiterGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    // A null config is caught in this check, and the size is left unwritten on failure.
    const KivModuleResult r = kivHardLimiterCheckConfiguration(config);
    if (r != KivResult::Success) return r;
    *size = sizeof(KivHardLimiterCompiledParameters);
    return KivResult::Success;
}

// Blocks -------------------------------------------------------------------------

float LevelDetectorRecentPeak(const KivLevelDetector* d, std::int32_t n) noexcept {
    if (d == nullptr || n <= 0) return 0.0f;
    const std::int32_t w = d->windowLength;
    n = std::min(n, w);
    // A write index outside the window, as after the window was shortened, starts again from 0.
    std::int32_t index = d->writeIndex < w ? d->writeIndex : 0;
    float peak = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        // Steps back before reading, so the newest entry comes first: window 20 and write index 0
        // read 19, 18, 17.
        index = index == 0 ? w - 1 : index - 1;
        peak = std::max(peak, d->history[index]);
    }
    return peak;
}

void AntiClip(float* buffer, std::int32_t count, float drive) noexcept {
    for (std::int32_t k = 0; k < count; ++k) {
        // The drive is part of the result. With drive 1, a sample of 0.5 gives p = 16 and t =
        // 0.0996, so it leaves as about 0.450.
        const float v = drive * buffer[k];
        const auto p = static_cast<float>(std::fabs(static_cast<double>(v)) * 32.0);
        // p beyond the table (or not a number) takes its last entry.
        std::int32_t i = p < 128.0f ? static_cast<std::int32_t>(p) : 128;
        std::int32_t j = i + 1;
        // Both ends are put on the last entry so that the interpolation never reads past the
        // table.
        if (i >= 128) i = j = 128;
        const float t = kAntiClipTable[i] + (kAntiClipTable[j] - kAntiClipTable[i]) * (p - static_cast<float>(i));
        buffer[k] = (1.0f - t) * v;
    }
}

// Sets lengths and starting values but does not touch the delay lines; Start calls ResetAll
// afterwards to clear them.
KivModuleResult HardLimiterStateInit(KivHardLimiterState* s, std::int32_t rate) noexcept {
    if (s == nullptr || rate <= 0) return KivCompressorBandError;
    const std::int32_t L = GetRateFactor(rate, 16);
    s->subFrameLength = L;
    s->rampStep = 1.0f / static_cast<float>(L);
    s->previousActive = 1;
    s->clipState = s->fastState = s->slowState = s->lastGain = s->boostState = 1.0f;
    s->sideClipState = s->sideFastState = s->sideSlowState = s->sideLastGain = 1.0f;
    s->ringPosition = 0;
    for (KivLevelDetector* d : {&s->detectorA, &s->detectorB, &s->detectorC, &s->detectorD})
        if (LevelDetectorInit(d, rate, L, 20) != 0) return KivCompressorBandError;
    return KivResult::Success;
}

// The delay lines must already be laid out. The ring position stays, since every slot is silent
// afterwards and any position will do.
KivModuleResult HardLimiterStateReset(KivHardLimiterState* s, std::int32_t channels) noexcept {
    if (s == nullptr || channels <= 0) return KivCompressorBandError;
    s->clipState = s->fastState = s->slowState = s->lastGain = s->boostState = 1.0f;
    s->sideClipState = s->sideFastState = s->sideSlowState = s->sideLastGain = 1.0f;
    for (KivLevelDetector* d : {&s->detectorA, &s->detectorB, &s->detectorC, &s->detectorD})
        std::memset(d->history, 0, sizeof(d->history));
    std::memset(s->delayLines, 0, sizeof(float) * static_cast<std::size_t>(channels) * KivHardLimiterChannelFloats);
    return KivResult::Success;
}

KivModuleResult HardLimiterProcessBlock(KivHardLimiterState* s, const KivHardLimiterCompiledParameters* k,
                                        float* const* inputs, float* const* outputs, std::int32_t N,
                                        std::int32_t K) noexcept {
    if (s == nullptr || k == nullptr || inputs == nullptr || outputs == nullptr) return KivCompressorBandError;
    const std::int32_t L = s->subFrameLength;
    if (N <= 0 || N % L != 0 || (k->centerProtectionEnable != 0 && K != 2)) return KivCompressorBandError;
    // Everything below works in place on the outputs. Comparing the pointer arrays only saves a
    // copy; memmove also copes with overlapping buffers.
    if (inputs != outputs)
        for (std::int32_t c = 0; c < K; ++c) std::memmove(outputs[c], inputs[c], sizeof(float) * N);
    if (k->limiterActive == 0) {
        // The first block after limiting starts at unity gain; later ones go on from the stored
        // boost.
        float b = s->previousActive == 1 ? k->unityGain : s->boostState;
        s->previousActive = 0;
        for (std::int32_t o = 0; o < N; o += L) {
            const float c = k->unityGain * kBoostPull + b * kBoostKeep;
            const float increment = (c - b) / static_cast<float>(L);
            for (std::int32_t ch = 0; ch < K; ++ch) {
                // Each channel starts the ramp again from b, so all get the same gain at the same
                // sample.
                float g = b;
                for (std::int32_t j = 0; j < L; ++j) {
                    outputs[ch][o + j] *= g;
                    g += increment;
                }
            }
            b = c;
        }
        s->boostState = b;
        return KivResult::Success;
    }
    s->previousActive = static_cast<std::int32_t>(k->limiterActive);
    if (k->centerProtectionEnable != 0) ProcessCentreProtected(*s, *k, outputs, N);
    else ProcessLinked(*s, *k, outputs, N, K);
    // Runs after the whole block is limited and back in left/right form, so the clip works on the
    // real output channels.
    OutputStage(*s, *k, outputs, N, K);
    return KivResult::Success;
}

// Module verbs -------------------------------------------------------------------

namespace {

// Adds the whole-sub-frame rule that processing depends on. The configuration goes first so that
// the sub-frame length comes from an accepted rate.
KivModuleResult CheckRunnable(const KivModuleConfig* config) noexcept {
    const KivModuleResult r = kivHardLimiterCheckConfiguration(config);
    return r == KivResult::Success ? kivHardLimiterCheckFrameGranularity(config) : r;
}

struct HardLimiterShell : KivModuleRecords<KivModuleInst, KivHardLimiterParameters, KivHardLimiterCompiledParameters,
                                           CheckRunnable, kivHardLimiterCheckCompiledParametersConfiguration> {
    static constexpr KivModuleShellOptions Options{.memoryChecksFirst = true};

    // Dry, compiled copy, delay lines.
    static void Lay(KivModuleLayout& layout, const KivModuleConfig& c, KivModuleInst& inst) noexcept {
        // Held in 64 bits so that the byte sizes below are worked out in 64 bits.
        const std::uint64_t ch = c.inputChannelCount;
        layout.Place(inst.dry, sizeof(float) * ch * c.inputFrameCount);
        layout.Place(inst.compiled, sizeof(Compiled));
        // Must match the amount HardLimiterStateReset clears and the channel stride in Slot.
        layout.Place(inst.state.delayLines, sizeof(float) * ch * KivHardLimiterChannelFloats);
    }

    static KivModuleResult Start(KivModuleInst& inst, const Compiled& compiled, std::uint8_t enabled) noexcept {
        inst.enabled = enabled;
        inst.mix = 0.0f;
        inst.taken = 0;
        // Comes before the two clearing steps, which rely on detectors already set up.
        if (HardLimiterStateInit(&inst.state, static_cast<std::int32_t>(inst.config.inputSampleRate)) != 0)
            return KivResult::InnerFailure;
        *inst.compiled = compiled;
        if (compiled.centerProtectionEnable == 0) ClearSidePath(inst.state);
        ResetAll(&inst);
        return KivResult::Success;
    }
};
using Shell = KivModuleShell<HardLimiterShell>;

}  // namespace

KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, kivHardLimiterGetParametersSize)
KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, kivHardLimiterInitialiseParameters)

KivModuleResult kivHardLimiterGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept {
    return Shell::InstanceSize(config, size);
}

KivModuleResult kivHardLimiterInit(KivModuleInst* inst, const KivModuleConfig* config,
                                   const KivHardLimiterCompiledParameters* compiled, std::uint8_t enabled) noexcept {
    return Shell::Init(inst, config, compiled, enabled);
}

KivModuleResult kivHardLimiterSetCompiledParameters(KivModuleInst* inst,
                                                    const KivHardLimiterCompiledParameters* compiled) noexcept {
    return Shell::SetCompiled(inst, compiled, kivHardLimiterCheckCompiledParametersConfiguration,
                              [](KivModuleInst& head, const KivHardLimiterCompiledParameters& c) {
                                  *head.compiled = c;
                                  // Drops old side peaks and gains, so that centre protection
                                  // starts fresh when it is switched on again. The main path keeps
                                  // its state across the change.
                                  if (c.centerProtectionEnable == 0) ClearSidePath(head.state);
                              });
}

KivModuleResult kivHardLimiterProcess(KivModuleInst* inst, float** channels) noexcept {
    if (const KivModuleResult r = Shell::CheckProcessEveryBuffer(inst, channels); r != KivResult::Success) return r;
    const std::uint32_t ch = inst->config.inputChannelCount, frames = inst->config.inputFrameCount;
    const KivHardLimiterCompiledParameters* k = inst->compiled;
    // Refused before anything is touched (the instance's frame count is a multiple of L).
    if (k->centerProtectionEnable != 0 && ch != 2) return KivResult::InnerFailure;
    const auto N = static_cast<std::int32_t>(frames);
    const auto K = static_cast<std::int32_t>(ch);
    // The callback returns nothing, so a refusal is carried out through this captured flag.
    bool refused = false;
    Shell::LatencyFade(
        *inst, channels, k->limiterActive != 0 ? LatencyFrames(inst) : 0,
        [&](float* const* io) {
            // A glitch far beyond full scale reaches the detectors as full scale.
            if (k->limiterActive != 0) {
                // Only the limiting mode needs this; the pass-through mode leaves the detectors
                // alone.
                for (std::uint32_t c = 0; c < ch; ++c) BoundGlitchFloats(io[c], frames);
            }
            refused = HardLimiterProcessBlock(&inst->state, k, io, io, N, K) != 0;
        },
        [&] { ResetAll(inst); });
    return refused ? KivResult::InnerFailure : KivResult::Success;
}

KivModuleResult kivHardLimiterReset(KivModuleInst* inst) noexcept {
    // Clears the signal state only; the compiled record stays in force.
    return Shell::Reset(inst, [](KivModuleInst& head) { ResetAll(&head); });
}

KivModuleResult kivHardLimiterGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept {
    // The pass-through mode has no delay, nor has the limiter while off.
    return Shell::CurrentLatency(inst, latency, [](const KivModuleInst& head) {
        // Uses the same LatencyFrames as kivHardLimiterProcess, so the reported delay matches the
        // one handed to the fade.
        return head.enabled != 0 && head.compiled->limiterActive != 0 ? LatencyFrames(&head) : 0;
    });
}

KIV_MODULE_RUNTIME_GET_ENABLED(Shell, std::uint8_t, kivHardLimiterGetEnabled)
KIV_MODULE_RUNTIME_SET_ENABLED(Shell, std::uint8_t, kivHardLimiterSetEnabled)

KivModuleResult kivHardLimiterRelease(KivModuleInst* inst) noexcept { return Shell::Release(inst); }

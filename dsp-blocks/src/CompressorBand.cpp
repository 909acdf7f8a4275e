// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/CompressorBand.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kiv/dsp/LaneEngine.h"

namespace {

using Quad = KivLanes::Float4;
using QuadBits = KivLanes::Bits4;

Quad LoadQuad(const float* p) noexcept {
    Quad v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void StoreQuad(float* p, Quad v) noexcept { std::memcpy(p, &v, sizeof(v)); }

// std::max(a, b) in every lane: b only where a < b (a NaN in b never taken).
Quad Max(Quad a, Quad b) noexcept {
#if defined(__SSE__)
    // MAXPS(b, a) is b > a ? b : a.
    return __builtin_ia32_maxps(b, a);
#else
    return a < b ? b : a;
#endif
}

Quad Magnitude(Quad v) noexcept {
    return reinterpret_cast<Quad>(reinterpret_cast<QuadBits>(v) & QuadBits{0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu});
}

// The largest lane of maxima that are never NaN: exact in any order.
float LargestLane(Quad v) noexcept {
    const Quad high = __builtin_shufflevector(v, v, 2, 3, 2, 3);
    const Quad two = Max(v, high);
    const Quad second = __builtin_shufflevector(two, two, 1, 1, 1, 1);
    return Max(two, second)[0];
}

constexpr float kSilentLevel = -1000.0f;

float LevelDb(float peak) noexcept { return peak > 0.0f ? 20.0f * std::log10(peak) : kSilentLevel; }

// A peak below which a linked band's gain is the silent level's: where the
// level x and the silent one are both below the threshold and the
// headroom, the gain does not depend on x. 0.05 dB short of the nearer
// limit, far beyond the rounding of log10, pow and the sums; 0 for none.
float QuietPeak(const KivCompressorBandCoefficients& c) noexcept {
    const float x = kSilentLevel + c.preGain;
    const float g = std::min(c.threshold - x, 0.0f) * c.slope + (c.preGain + c.postGain);
    if (!(c.threshold - x > 0.0f) || !(g + x - c.headroom < 0.0f)) return 0.0f;
    const float limit = std::min(c.threshold, c.headroom - g) - c.preGain - 0.05f;
    if (!(limit > -600.0f && limit < 600.0f)) return 0.0f;
    return std::pow(10.0f, limit * 0.05f);
}

float Step(const KivGainSmoother& s, float x, float state) noexcept {
    const float k = state * s.hysteresis > x ? s.attackCoefficient : s.releaseCoefficient;
    return (1.0f - k) * state + k * x;
}

bool FramesValid(const KivCompressorBand* band, std::int32_t frames) noexcept {
    return frames > 0 && band->subFrameLength > 0 && frames % band->subFrameLength == 0;
}

// The sub-frame length: N where N > 0 (known when built), else the band's.
template <std::int32_t N>
std::int32_t Length(std::int32_t L) noexcept {
    return N > 0 ? N : L;
}

// The gains of one sub-frame's linear ramp, shared by its channels.
template <std::int32_t N = 0>
void RampGains(const KivCompressorBand* band, float from, float to, float* gains) noexcept {
    float g = from;
    const float step = (to - from) * band->rampStep;
    const std::int32_t L = Length<N>(band->subFrameLength);
#pragma GCC unroll 8
    for (std::int32_t j = 0; j < L; ++j) {
        gains[j] = g;
        g += step;
    }
}

// L samples through a delay slot: out = gains * slot, slot = in; in may be
// out, the slot is neither. Without gains a plain delay.
template <bool Scaled, std::int32_t N = 0>
void PassSlot(float* slot, const float* in, float* out, const float* gains, std::int32_t length) noexcept {
    const std::int32_t L = Length<N>(length);
    std::int32_t j = 0;
    for (; j + 4 <= L; j += 4) {
        const Quad held = LoadQuad(slot + j);
        StoreQuad(slot + j, LoadQuad(in + j));
        StoreQuad(out + j, Scaled ? LoadQuad(gains + j) * held : held);
    }
    for (; j < L; ++j) {
        const float y = Scaled ? gains[j] * slot[j] : slot[j];
        slot[j] = in[j];
        out[j] = y;
    }
}

float* Slot(KivCompressorBand* band, std::int32_t channel) noexcept {
    return band->delayLines + channel * KivCompressorBandChannelFloats + band->ringPosition * KivCompressorBandSlotSize;
}

// One sub-frame of one channel through its delay slot, scaled by the ramp.
void RampSlot(KivCompressorBand* band, std::int32_t channel, const float* in, float* out, const float* gains) noexcept {
    PassSlot<true>(Slot(band, channel), in, out, gains, band->subFrameLength);
}

void AdvanceRing(KivCompressorBand* band) noexcept {
    band->ringPosition = (band->ringPosition + 1) % KivCompressorBandSlots;
}

// The largest of +0 and the history entries [from, to), four at a time:
// entries are never NaN nor -0, so any order gives the same bits.
float LargestIn(const float* h, std::int32_t from, std::int32_t to) noexcept {
    Quad most = {};
    std::int32_t j = from;
    for (; j + 4 <= to; j += 4) most = Max(most, LoadQuad(h + j));
    float largest = LargestLane(most);
    for (; j < to; ++j) largest = std::max(largest, h[j]);
    return largest;
}

// SubFramePeak and LevelDetectorUpdate over N samples where N > 0, else `length`.
template <std::int32_t N>
float PeakOf(const float* const* channels, std::int32_t start, std::int32_t length, std::int32_t channelCount) noexcept {
    const std::int32_t count = Length<N>(length);
    // Maxima side by side; the maximum of magnitudes (never -0, a NaN
    // never taken) is the same in any order.
    Quad low = {}, high = {};
    float peak = 0.0f;
    for (std::int32_t c = 0; c < channelCount; ++c) {
        const float* x = channels[c] + start;
        std::int32_t i = 0;
        for (; i + 8 <= count; i += 8) {
            low = Max(low, Magnitude(LoadQuad(x + i)));
            high = Max(high, Magnitude(LoadQuad(x + i + 4)));
        }
        if (i + 4 <= count) {
            low = Max(low, Magnitude(LoadQuad(x + i)));
            i += 4;
        }
        for (; i < count; ++i) peak = std::max(peak, std::fabs(x[i]));
    }
    return std::max(peak, LargestLane(Max(low, high)));
}

template <std::int32_t N>
float DetectorUpdate(KivLevelDetector* d, const float* const* channels, std::int32_t start, std::int32_t count,
                     std::int32_t channelCount) noexcept {
    const float p = PeakOf<N>(channels, start, count, channelCount);
    const std::int32_t w = d->windowLength;
    // The window may have shrunk under the index since the last update.
    if (d->writeIndex >= w) d->writeIndex = 0;
    d->history[d->writeIndex] = p;
    d->writeIndex += 1;
    if (d->writeIndex >= w) d->writeIndex = 0;

    // Eight partial maxima and sums side by side (lane k takes every eighth
    // entry from k), so the loop is not one long chain of dependent
    // additions. The maximum is exact in any order (a sub-frame peak is
    // never NaN); the sum is rounded per lane. A last part-filled eight adds
    // +0 in the lanes past the window: exact, as no lane sum is -0.
    constexpr std::int32_t kLanes = 8;
    Quad peaksLow = {p, p, p, p}, peaksHigh = peaksLow;
    Quad sumsLow = {}, sumsHigh = {};
    const float* h = d->history;
    std::int32_t i = 0;
    for (; i + kLanes <= w; i += kLanes) {
        const Quad low = LoadQuad(h + i), high = LoadQuad(h + i + 4);
        peaksLow = Max(peaksLow, low);
        peaksHigh = Max(peaksHigh, high);
        sumsLow += low;
        sumsHigh += high;
    }
    if (i < w && i + kLanes <= KivLevelDetectorMaxWindow) {
        const std::int32_t left = w - i;
        const QuadBits lanes = {0, 1, 2, 3};
        const QuadBits keepLow = lanes < static_cast<std::uint32_t>(left);
        const QuadBits keepHigh = lanes + 4u < static_cast<std::uint32_t>(left);
        const Quad low = reinterpret_cast<Quad>(reinterpret_cast<QuadBits>(LoadQuad(h + i)) & keepLow);
        const Quad high = reinterpret_cast<Quad>(reinterpret_cast<QuadBits>(LoadQuad(h + i + 4)) & keepHigh);
        peaksLow = Max(peaksLow, low);
        peaksHigh = Max(peaksHigh, high);
        sumsLow += low;
        sumsHigh += high;
        i = w;
    }
    for (std::int32_t k = 0; i < w; ++i, ++k) {
        if (k < 4) {
            peaksLow[k] = std::max(peaksLow[k], h[i]);
            sumsLow[k] += h[i];
        } else {
            peaksHigh[k - 4] = std::max(peaksHigh[k - 4], h[i]);
            sumsHigh[k - 4] += h[i];
        }
    }
    const float peak = LargestLane(Max(peaksLow, peaksHigh));
    // ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)), pairs side by side.
    const Quad pairs = __builtin_shufflevector(sumsLow, sumsHigh, 0, 2, 4, 6) +
                       __builtin_shufflevector(sumsLow, sumsHigh, 1, 3, 5, 7);
    const Quad quads = __builtin_shufflevector(pairs, pairs, 0, 2, 0, 2) + __builtin_shufflevector(pairs, pairs, 1, 3, 1, 3);
    const float sum = quads[0] + quads[1];
    const float W = static_cast<float>(w);
    if (W * peak > 3.0f * sum) {
        d->shortWindow = 4;
    } else if (W * peak > 2.75f * sum) {
        d->shortWindow = 8;
    } else if (W * peak > 2.5f * sum) {
        d->shortWindow = 16;
    }
    if (d->shortWindow < 1) return peak;

    // The n entries before the write index, the ring in at most two runs.
    const std::int32_t n = std::min(d->shortWindow, w);
    const std::int32_t end = d->writeIndex;
    const std::int32_t wrapped = n > end ? n - end : 0;
    const float recent = std::max(LargestIn(h, end - (n - wrapped), end), LargestIn(h, w - wrapped, w));
    d->shortWindow = n + 1 < w ? n + 1 : 0;
    return recent;
}

// CompressorBandDelay, N as in PeakOf.
template <std::int32_t N>
void DelayBlock(KivCompressorBand* band, const float* const* inputs, float* const* outputs, std::int32_t frames,
                std::int32_t channelCount) noexcept {
    const std::int32_t L = Length<N>(band->subFrameLength);
    for (std::int32_t s = 0; s < frames; s += L) {
        for (std::int32_t c = 0; c < channelCount; ++c)
            PassSlot<false, N>(Slot(band, c), inputs[c] + s, outputs[c] + s, nullptr, L);
        AdvanceRing(band);
    }
}

// CompressorBandProcess without centre protection, N as in PeakOf; the
// detector inlined.
template <std::int32_t N>
__attribute__((flatten)) void RunLinked(KivCompressorBand* band, const KivCompressorBandCoefficients c,
                                        const float* const* inputs, float* const* outputs, std::int32_t frames,
                                        std::int32_t channelCount) noexcept {
    // The band's state in locals over the block, back at the end.
    const std::int32_t L = Length<N>(band->subFrameLength);
    float* const lines = band->delayLines;
    std::int32_t ring = band->ringPosition;
    float fast = band->fastState, slow = band->slowState, last = band->lastGain;
    // The detector's peak often repeats, and with it the gain: log10 and pow
    // are worked out again only for a new input (a NaN never matches).
    std::uint32_t remembered = band->remembered;
    float lastPeak = band->rememberedPeak, lastLevel = band->rememberedLevel;
    float lastG = band->rememberedGain, lastTarget = band->rememberedTarget;
    const float quiet = QuietPeak(c);
    float gains[KivCompressorBandSlotSize];
    for (std::int32_t s = 0; s < frames; s += L) {
        const float peak = DetectorUpdate<N>(&band->detector, inputs, s, L, channelCount);
        if (peak < quiet) {
            // The silent level's gain.
        } else if ((remembered & 1u) == 0 || !(peak == lastPeak)) {
            lastPeak = peak;
            lastLevel = LevelDb(peak);
            remembered |= 1u;
        }
        const float x = (peak < quiet ? kSilentLevel : lastLevel) + c.preGain;
        float g = std::min(c.threshold - x, 0.0f) * c.slope + (c.preGain + c.postGain);
        g = g - std::max(g + x - c.headroom, 0.0f);
        g = std::max(g, c.maxAttenuation);
        if ((remembered & 2u) == 0 || !(g == lastG)) {
            lastG = g;
            lastTarget = std::pow(10.0f, g * 0.05f);
            remembered |= 2u;
        }
        const float target = lastTarget;
        fast = Step(c.fastSmoother, target, fast);
        slow = Step(c.slowSmoother, fast, slow);
        const float newGain = std::min(fast, slow);
        RampGains<N>(band, last, newGain, gains);
        for (std::int32_t ch = 0; ch < channelCount; ++ch)
            PassSlot<true, N>(lines + ch * KivCompressorBandChannelFloats + ring * KivCompressorBandSlotSize,
                              inputs[ch] + s, outputs[ch] + s, gains, L);
        ring = (ring + 1) % KivCompressorBandSlots;
        last = newGain;
    }
    band->remembered = remembered;
    band->rememberedPeak = lastPeak;
    band->rememberedLevel = lastLevel;
    band->rememberedGain = lastG;
    band->rememberedTarget = lastTarget;
    band->ringPosition = ring;
    band->fastState = fast;
    band->slowState = slow;
    band->lastGain = last;
}

// RunLinked<N> in the widest instructions the dispatch runs: built for AVX2
// the same arithmetic in the same order, without fused multiply-adds, in
// three-operand instructions.
template <std::int32_t N>
void RunLinkedOn(KivCompressorBand* band, const KivCompressorBandCoefficients& c, const float* const* inputs,
                 float* const* outputs, std::int32_t frames, std::int32_t channelCount) noexcept {
    KivLanes::Dispatch([&] { RunLinked<N>(band, c, inputs, outputs, frames, channelCount); });
}

}  // namespace

std::int32_t GetRateFactor(std::int32_t rate, std::int32_t base) noexcept {
    if (rate == 88200 || rate == 96000) return base * 2;
    if (rate == 176400 || rate == 192000) return base * 4;
    return base;
}

float BallisticsCoefficient(float controlRate, float ms) noexcept {
    if (!(ms > 0.0f)) return 1.0f;
    const float samples = controlRate * ms / 1000.0f;
    return 1.0f - std::exp(-1.0f / samples);
}

KivModuleResult LevelDetectorInit(KivLevelDetector* detector, std::int32_t rate, std::int32_t L,
                                  std::int32_t frequency) noexcept {
    if (detector == nullptr) return KivCompressorBandError;
    std::memset(detector, 0, sizeof(*detector));
    return LevelDetectorSetWindow(detector, rate, L, frequency);
}

KivModuleResult LevelDetectorSetWindow(KivLevelDetector* detector, std::int32_t rate, std::int32_t L,
                                       std::int32_t frequency) noexcept {
    if (detector == nullptr || L <= 0 || frequency <= 0) return KivCompressorBandError;
    std::int32_t w = rate / L / 2 / frequency;
    if (w > KivLevelDetectorMaxWindow) w = KivLevelDetectorMaxWindow;
    if (w < 1) w = 1;
    detector->windowLength = w;
    return 0;
}

float SubFramePeak(const float* const* channels, std::int32_t start, std::int32_t count,
                   std::int32_t channelCount) noexcept {
    switch (count) {
        case 16: return PeakOf<16>(channels, start, count, channelCount);
        case 32: return PeakOf<32>(channels, start, count, channelCount);
        case 64: return PeakOf<64>(channels, start, count, channelCount);
        default: return PeakOf<0>(channels, start, count, channelCount);
    }
}

float LevelDetectorUpdate(KivLevelDetector* d, const float* const* channels, std::int32_t start, std::int32_t count,
                          std::int32_t channelCount) noexcept {
    switch (count) {
        case 16: return DetectorUpdate<16>(d, channels, start, count, channelCount);
        case 32: return DetectorUpdate<32>(d, channels, start, count, channelCount);
        case 64: return DetectorUpdate<64>(d, channels, start, count, channelCount);
        default: return DetectorUpdate<0>(d, channels, start, count, channelCount);
    }
}

KivModuleResult GainSmootherStep(const KivGainSmoother* smoother, const float* inputs, float* outputs,
                                 std::int32_t n) noexcept {
    if (smoother == nullptr || inputs == nullptr || outputs == nullptr || n <= 0) return KivCompressorBandError;
    float state = outputs[n - 1];
    for (std::int32_t i = 0; i < n; ++i) {
        state = Step(*smoother, inputs[i], state);
        outputs[i] = state;
    }
    return 0;
}

KivModuleResult DesignGainSmoother(KivGainSmoother* smoother, float controlRate, float hysteresisDb, float attackMs,
                                   float releaseMs) noexcept {
    if (smoother == nullptr) return KivCompressorBandError;
    smoother->hysteresis = std::pow(10.0f, -std::fabs(hysteresisDb) * 0.05f);
    smoother->attackCoefficient = BallisticsCoefficient(controlRate, attackMs);
    smoother->releaseCoefficient = BallisticsCoefficient(controlRate, releaseMs);
    return 0;
}

KivModuleResult CompressorBandInit(KivCompressorBand* band, std::int32_t rate) noexcept {
    if (band == nullptr) return KivCompressorBandError;
    const std::int32_t L = GetRateFactor(rate, 16);
    band->subFrameLength = L;
    band->rampStep = 1.0f / static_cast<float>(L);
    band->fastState = band->slowState = band->lastGain = 1.0f;
    band->sideFastState = band->sideSlowState = band->sideLastGain = 1.0f;
    band->ringPosition = 0;
    band->remembered = 0;
    LevelDetectorInit(&band->detector, rate, L, 20);
    LevelDetectorInit(&band->sideDetector, rate, L, 20);
    return 0;
}

KivModuleResult CompressorBandReset(KivCompressorBand* band, std::int32_t channelCount) noexcept {
    if (band == nullptr) return KivCompressorBandError;
    band->fastState = band->slowState = band->lastGain = 1.0f;
    band->sideFastState = band->sideSlowState = band->sideLastGain = 1.0f;
    std::memset(band->detector.history, 0, sizeof(band->detector.history));
    std::memset(band->sideDetector.history, 0, sizeof(band->sideDetector.history));
    if (band->delayLines != nullptr && channelCount > 0) {
        std::memset(band->delayLines, 0, sizeof(float) * KivCompressorBandChannelFloats * channelCount);
    }
    return 0;
}

KivModuleResult CompressorBandDelay(KivCompressorBand* band, const float* const* inputs, float* const* outputs,
                                    std::int32_t frames, std::int32_t channelCount) noexcept {
    if (band == nullptr) return KivCompressorBandError;
    if (!FramesValid(band, frames)) return KivCompressorBandError;
    switch (band->subFrameLength) {
        case 16: DelayBlock<16>(band, inputs, outputs, frames, channelCount); break;
        case 32: DelayBlock<32>(band, inputs, outputs, frames, channelCount); break;
        case 64: DelayBlock<64>(band, inputs, outputs, frames, channelCount); break;
        default: DelayBlock<0>(band, inputs, outputs, frames, channelCount); break;
    }
    return 0;
}

KivModuleResult CompressorBandProcess(KivCompressorBand* band, const KivCompressorBandCoefficients* k,
                                      const float* const* inputs, float* const* outputs, std::int32_t frames,
                                      std::int32_t channelCount, float* const* scratch) noexcept {
    if (band == nullptr || k == nullptr) return KivCompressorBandError;
    if (k->centerProtectionEnable != 0) {
        return CompressorBandProcessCentreProtected(band, k, inputs, outputs, frames, channelCount, scratch);
    }
    if (!FramesValid(band, frames)) return KivCompressorBandError;
    switch (band->subFrameLength) {
        case 16: RunLinkedOn<16>(band, *k, inputs, outputs, frames, channelCount); break;
        case 32: RunLinkedOn<32>(band, *k, inputs, outputs, frames, channelCount); break;
        case 64: RunLinkedOn<64>(band, *k, inputs, outputs, frames, channelCount); break;
        default: RunLinkedOn<0>(band, *k, inputs, outputs, frames, channelCount); break;
    }
    return 0;
}

KivModuleResult CompressorBandProcessCentreProtected(KivCompressorBand* band, const KivCompressorBandCoefficients* k,
                                                     const float* const* inputs, float* const* outputs,
                                                     std::int32_t frames, std::int32_t channelCount,
                                                     float* const*) noexcept {
    if (band == nullptr || k == nullptr || channelCount != 2) return KivCompressorBandError;
    if (!FramesValid(band, frames)) return KivCompressorBandError;
    float* mid = outputs[0];
    float* side = outputs[1];
    for (std::int32_t t = 0; t < frames; ++t) {
        const float l = inputs[0][t];
        const float r = inputs[1][t];
        mid[t] = (r + l) * 0.5f;
        side[t] = (l - r) * 0.5f;
    }
    const std::int32_t L = band->subFrameLength;
    const float* midIn[1] = {mid};
    const float* sideIn[1] = {side};
    float gains[KivCompressorBandSlotSize];
    for (std::int32_t s = 0; s < frames; s += L) {
        const float lm = LevelDb(LevelDetectorUpdate(&band->detector, midIn, s, L, 1));
        const float ls = LevelDb(LevelDetectorUpdate(&band->sideDetector, sideIn, s, L, 1));
        const float mo = std::min(k->threshold - lm, 0.0f);
        const float so = std::min(k->threshold - ls, 0.0f);
        float gm = std::min(mo, std::min(so + k->centerProtectionLevel, 0.0f)) * k->slope + k->postGain;
        gm = gm - std::max(gm + lm, 0.0f);
        float gs = std::min(so, mo) * k->slope + k->postGain;
        gs = gs - std::max(gs + ls, 0.0f);
        const float tm = std::pow(10.0f, gm * 0.05f);
        const float ts = std::pow(10.0f, gs * 0.05f);
        band->fastState = Step(k->fastSmoother, tm, band->fastState);
        band->slowState = Step(k->slowSmoother, band->fastState, band->slowState);
        band->sideFastState = Step(k->fastSmoother, ts, band->sideFastState);
        band->sideSlowState = Step(k->slowSmoother, band->sideFastState, band->sideSlowState);
        const float midGain = std::min(band->fastState, band->slowState);
        const float sideGain = std::min(band->sideFastState, band->sideSlowState);
        RampGains(band, band->lastGain, midGain, gains);
        RampSlot(band, 0, mid + s, mid + s, gains);
        RampGains(band, band->sideLastGain, sideGain, gains);
        RampSlot(band, 1, side + s, side + s, gains);
        AdvanceRing(band);
        band->lastGain = midGain;
        band->sideLastGain = sideGain;
    }
    for (std::int32_t t = 0; t < frames; ++t) {
        const float m = mid[t];
        const float sd = side[t];
        outputs[0][t] = m + sd;
        outputs[1][t] = m - sd;
    }
    return 0;
}

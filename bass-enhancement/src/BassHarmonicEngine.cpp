// The bass harmonic engine. Process and the setters allocate nothing, take
// no lock and make no system call.
#include "kiv/bass-enhancement/BassHarmonicEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "kiv/dsp/FloatArrays.h"
#include "kiv/dsp/LaneEngine.h"
#include "BassBlocks.h"
#include "BassSections.h"

namespace {

using BassBlocks::ApplyGains;
using BassBlocks::BlockPeak;
using BassBlocks::FirstOrder;
using BassBlocks::FirstOrderPair;
using BassBlocks::GainLaw;
using BassBlocks::LocalMaxima;
using BassSections::Cascade;
using BassSections::CascadePair;
using BassSections::Flush;

constexpr KivModuleResult kRefused = BassSetRefused;
// Equal to the default input gain of 23167/32767, about -3 dB.
constexpr float kDisabledGain = 0.7070223f;
// About 1.178 radians. The chains weight the dry signal by its sine, 0.924, and the harmonics by
// its cosine, 0.383.
constexpr float kTheta = 0.75f * 3.14159f * 0.5f;
constexpr float kSqrt2 = 1.4142135f;
constexpr double kQ31 = 1.0 / 2147483648.0;

// x delayed by the line's D samples in place; the line keeps the last D inputs.
template <std::uint32_t D>
void Delay(float* x, std::int32_t n, float* line)
{
    // The last D inputs must be saved before the move overwrites them, and the old line copied out
    // before the new one goes in. With D = 3, block abcde and line uvw, the block becomes uvwab
    // and the line cde.
    if (n >= static_cast<std::int32_t>(D)) {
        float tail[D];
        std::memcpy(tail, x + n - D, sizeof(tail));
        std::memmove(x + D, x, sizeof(float) * static_cast<std::size_t>(n - D));
        std::memcpy(x, line, sizeof(tail));
        std::memcpy(line, tail, sizeof(tail));
        return;
    }
    // A block shorter than the line goes sample by sample: block ab with line uvw gives uv and
    // leaves wab.
    for (std::int32_t i = 0; i < n; ++i) {
        const float out = line[0];
        std::memmove(line, line + 1, sizeof(float) * (D - 1));
        line[D - 1] = x[i];
        x[i] = out;
    }
}

// Divides by all n slots, so slots still zero after a reset pull the mean down: one peak of 1.0 in
// a ring of 20 gives 0.05.
float Mean(const float* ring, std::uint32_t n)
{
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) sum += ring[i];
    return sum / static_cast<float>(n);
}

float SpeakerSize(const BassHarmonicEngine& e)
{
    // Preset sizes come from the table. The custom size comes from the loaded custom set or,
    // before one is loaded, from the set in use.
    if (e.speakerIndex < BassPresetSizeCount) return BassSpeakerSizes[e.speakerIndex];
    return std::trunc(e.customLoaded ? e.custom[BassSetWord::Design] : e.set[BassSetWord::Design]);
}

bool BassActive(const BassHarmonicEngine& e) { return e.bassGain > 1.0f; }

// Start's snapshot holds most of these values, so a reset through ResetEngine returns to them.
void SetDefaults(BassHarmonicEngine& e)
{
    e.limit1 = 1.0f;
    e.gain1 = 3.0f;
    e.target2 = 1.0f;
    e.gain2 = 3.0f;
    e.exponent = 1.0f;
    e.clipLevel = 0.0f;
    e.smoothed1 = 1.0f;
    e.smoothed2 = 1.0f;
}

// Does the work the setters only flag, so several changes between two blocks cost one pass. The
// order is fixed: gains first, then the set and its bases, then the filters, which are built from
// both.
void UpdateCoefficients(BassHarmonicEngine& e)
{
    const float S = SpeakerSize(e);
    const float G = e.bassGain;
    if (e.recomputeGains) {
        const float E = (6.063393e-6f * S * S - 0.005235102f * S + 1.9452411f) * 1.1f;
        float F = 1.0f / (1.1f * G);
        if (S > 100.0f) F /= 1.3395635f;
        F *= 0.707f;
        // The negative weight adds the harmonics with inverted sign. For S = 100, E is about 1.63,
        // so the weights are about -0.571 F for the harmonics and 0.429 F for the dry signal.
        e.harmonicWeight = -0.35f * E * F;
        e.dryWeight = (1.0f - 0.35f * E) * F;
        const float Q = S <= 60.0f ? 1.377f : S <= 100.0f ? 1.262f : S <= 200.0f ? 1.187f : S <= 300.0f ? 1.04f
                        : S <= 400.0f ? 0.972f : S <= 500.0f ? 0.9826f : 1.07f;
        e.shelfGain = (0.22138274f * G * G - 0.0067901528f * G + 1.1869731f) * Q * G;
        // GainStage1 multiplies by this inverse ahead of the shelf filter, which is built with
        // shelfGain.
        e.inverseShelfGain = 1.0f / e.shelfGain;
        e.recomputeGains = 0;
    }
    if (e.reload) {
        // Stays false when the custom set is not loaded yet or no rate is known; the previous set
        // and bases then remain in use.
        bool loaded = false;
        if (e.speakerIndex == BassCustomSizeIndex) {
            if (e.customLoaded) {
                std::memcpy(e.set, e.custom, sizeof(e.set));
                loaded = true;
                const float x = e.custom[BassSetWord::Design + 3];
                if (x >= 0.0f && x <= 1.0f) {
                    // Compared in Q31 form, as the setter does. The limit is needed because 1.0
                    // scales to 2147483648, which does not fit an int32.
                    const auto q = static_cast<std::int32_t>(std::min(std::round(double(x) / kQ31), 2147483647.0));
                    if (q != e.lastExtendedQ31) {
                        e.lastExtendedQ31 = q;
                        e.extendedBass = x;
                        e.recomputeGains = e.recomputeFilters = 1;
                    }
                }
            }
        } else if (e.rateIndex >= 0) {
            loaded = BassPresetCoefficientSet(static_cast<std::uint32_t>(e.rateIndex), e.speakerIndex, e.set) == 0;
        }
        if (loaded) {
            // Recovers the values from which a section can be rebuilt at another gain. In b[0] +
            // b[2] the gain terms cancel and leave 2B; b[3] is 2CB and b[4] is (a - 1)B, the same
            // forms used to build the section further down.
            for (int p = 0; p < 2; ++p) {
                const float* b = e.set + (p == 0 ? BassSetWord::Peak1 : BassSetWord::Peak2);
                const float B = (b[0] + b[2]) / 2.0f;
                e.peakBase[p][1] = B;
                e.peakBase[p][2] = b[3] / (b[0] + b[2]);
                e.peakBase[p][0] = b[4] / B + 1.0f;
            }
            // The same recovery for the shelf: its gain cancels in s[0] + s[1].
            const float* s = e.set + BassSetWord::Shelf;
            e.shelfBase[1] = (s[0] + s[1]) / 2.0f;
            e.shelfBase[0] = s[2] / e.shelfBase[1] + 1.0f;
        }
        e.reload = 0;
        e.recomputeFilters = 1;
    }
    // Goes one level deep at most, since reload is already cleared and the inner call clears
    // recomputeGains. That call also finishes the filters, so this one returns at the next test.
    if (e.recomputeGains) UpdateCoefficients(e);  // a custom set changed the extended bass
    if (!e.recomputeFilters) return;
    e.recomputeFilters = 0;
    // Without a bass boost the sections become b0 = 1 and the rest 0, which passes the signal
    // unchanged.
    if (G <= 1.0f) {
        for (auto& p : e.peak) {
            p[0] = 1.0f;
            p[1] = p[2] = p[3] = p[4] = 0.0f;
        }
    } else {
        // Maps the bass gain to a peak gain through steps that depend on speaker size. For S = 80
        // and G = 1.6, d is 2.060, then 2.205 after the 1.07 factor, and the knee at 1.984 brings
        // it down to 2.110.
        float d = G;
        if (S <= 100.0f) {
            d = G * 1.2877009f;
            if (S <= 75.0f) {
                d = d <= 1.32f ? d * 1.005f : (d < 1.5f ? d * 1.04f : d * 1.09f);
                if (d > 1.6f) d *= 1.04f;
            } else {
                if (d >= 1.5f) d *= 1.07f;
                if (d > 1.984f) d = 1.984f + (d - 1.984f) * 0.08700013f / 0.15199995f;
            }
        } else {
            d = G * 1.2624519f;
            if (d > 1.818f) d = 1.818f + (d - 1.818f) * 0.04100001f / 0.14780009f;
        }
        float f = 1.5f;
        // Joins the constant 1.5 without a jump: d = 1.33 gives 1.5, while d = 1.0 gives 1.5 /
        // 3.5, about 0.43.
        if (d < 1.33f) f = 1.5f / ((1.5f + 1.0f) * (1.33f - d) / 0.33f + 1.0f);
        d *= f;
        // Adds 0.5 dB for each 200 of size above 300, so S = 500 multiplies d by about 1.059.
        if (S > 300.0f) d *= static_cast<float>(std::pow(10.0, double((S - 300.0f) * 0.5f / 200.0f / 20.0f)));
        float L = BassHarmonicGainDb(G - 1.0f, S, e.harmonicAmount, e.harmonicShape);
        // Takes off 0.15 dB for each 0.01 the linear bass level lies below 0.1; a level of 0.05
        // loses 0.75 dB.
        if (e.bassPlus1 - 1.0f < 0.1f) L -= (0.1f - (e.bassPlus1 - 1.0f)) / 0.01f * 0.15f;
        const float K = static_cast<float>(std::pow(10.0, double(L) / 20.0)) * d;
        for (int p = 0; p < 2; ++p) {
            const float a = e.peakBase[p][0], B = e.peakBase[p][1], C = e.peakBase[p][2];
            // K enters only the first and third terms, so a change of gain leaves the two feedback
            // terms as the design made them.
            const float section[5] = {(1.0f + K * a) * B, -2.0f * C * B, (1.0f - K * a) * B, 2.0f * C * B, (a - 1.0f) * B};
            std::memcpy(e.peak[p], section, sizeof(section));
        }
    }
    const float H = e.shelfGain, a = e.shelfBase[0], B = e.shelfBase[1];
    // A gain of 1 or less turns the shelf into a pass-through.
    if (H > 1.0f) {
        e.shelf[0] = (a * H + 1.0f) * B;
        e.shelf[1] = (1.0f - a * H) * B;
        e.shelf[2] = (a - 1.0f) * B;
    } else {
        e.shelf[0] = 1.0f;
        e.shelf[1] = e.shelf[2] = 0.0f;
    }
}

// Clip level of a ring mean for the mono generator.
float ClipFromMean(float c) { return c == 0.0f ? 1.0f / 10000.0f : 1.0f / std::min(10000.0f, 1.3f / c); }

// Dropping the negative half and cutting the tops is what creates the harmonics. At level 0.5,
// -0.3 becomes 0 and 0.7 becomes 0.5.
void RectifyAndClip(float* x, std::int32_t n, float level)
{
    for (std::int32_t i = 0; i < n; ++i) x[i] = std::min(std::max(x[i], 0.0f), level);
}

// The look-ahead delay of a stage on one or two signals, with the detector
// values d[0..n+14] of the delayed block and of the samples left in the line.
void LookAhead(float* a, float* b, std::int32_t n, float (*lines)[BassLookAhead], float* d)
{
    // After the delay, the lines hold the newest inputs, which leave only in the next block.
    // Appending them to d lets the gain react before a peak comes out. For two signals d takes the
    // larger one, so both get the same gain and the stereo balance holds.
    Delay<BassLookAhead>(a, n, lines[0]);
    if (b != nullptr) Delay<BassLookAhead>(b, n, lines[1]);
    for (std::int32_t i = 0; i < n; ++i) d[i] = b != nullptr ? std::max(std::fabs(a[i]), std::fabs(b[i])) : std::fabs(a[i]);
    for (std::uint32_t i = 0; i < BassLookAhead; ++i) {
        const float v = std::fabs(lines[0][i]);
        d[n + i] = b != nullptr ? std::max(v, std::fabs(lines[1][i])) : v;
    }
}

// The gain law of a stage over its detector values d, then a (and b) times
// every sample's gain and `factor`; `gains` holds n floats.
void RunGains(float* a, float* b, std::int32_t n, const float* d, float step, float& g, float& smoothed, float& held,
              std::int32_t& k, float factor, float* gains)
{
    // g, smoothed, held and k are references to the stage's state in the engine, so the gain runs
    // on smoothly across block borders.
    GainLaw(d, n, step, g, smoothed, held, k, gains);
    ApplyGains(gains, factor, a, n);
    if (b != nullptr) ApplyGains(gains, factor, b, n);
}

// Moves limit1, the gain this stage aims for, once per block, then glides gain1 toward it sample
// by sample. The rings count blocks and not time, so their span in seconds grows with the block
// length.
void GainStage1(BassHarmonicEngine& e, float* a, float* b, std::int32_t n, float* d, float* gains)
{
    LookAhead(a, b, n, e.lookAhead1, d);
    e.blockPeaks1[e.ring1Index] = BlockPeak(d, n);
    e.ring1Index = (e.ring1Index + 1) % 20;
    const float mean = Mean(e.blockPeaks1, 20);
    std::int32_t count = LocalMaxima(a, n);
    if (b != nullptr) count = std::max(count, LocalMaxima(b, n));
    e.maximaCounts[e.countIndex] = count;
    e.countIndex = (e.countIndex + 1) % 40;
    // Local maxima of the last 40 blocks. A high count, from a signal with many fast swings, makes
    // limit1 fall below.
    std::int32_t N = 0;
    for (std::int32_t c : e.maximaCounts) N += c;

    const float c = BassBlocks::DecayLevels(e.levelHistory, BassDecayWindow.data(), e.clipLevel);
    // With no decay level, lim equals limit1, and the cap below usually has nothing to do.
    const float lim = c == 0.0f ? e.limit1 : 1.0f / c;

    const bool active = BassActive(e);
    // The highest limit allowed: dynamics of 0.3 gives 2.5, and full dynamics gives 6.
    const float M = active ? 5.0f * e.dynamics + 1.0f : 1.0f;
    // The first active block after a reset jumps to the upper value instead of climbing there by
    // 0.5% per block. The latch holds until the next reset.
    if (active && !e.gainLatch) {
        e.limit1 = std::max(M, e.shelfGain);
        e.gainLatch = 1;
    }
    // limit1 rises by at most 0.5% per block and otherwise sinks by 0.1% toward 1. The test on the
    // mean also keeps 1 / mean from dividing by zero in silence.
    if (N < 3501 && mean > 1e-8f) {
        e.limit1 = std::min({M, 1.0f / mean, 1.005f * e.limit1});
    } else {
        e.limit1 = std::max(1.0f, 0.999f * e.limit1);
    }
    if (lim < e.limit1) e.limit1 = 0.9999f * lim;
    // A step per sample: over a block of 480 frames the gain covers about 7% of the distance to
    // the limit.
    const float step = (e.limit1 - e.gain1) * 0.00015f;
    RunGains(a, b, n, d, step, e.gain1, e.smoothed1, e.held1, e.countdown1, active ? e.inverseShelfGain : 1.0f, gains);
}

// Brings the level back up after the shelf, aiming at a power of shelfGain that shrinks as the
// signal gets louder, and holds back when a peak would exceed full scale.
void GainStage2(BassHarmonicEngine& e, float* a, float* b, std::int32_t n, float* d, float* gains)
{
    LookAhead(a, b, n, e.lookAhead2, d);
    const float P2 = BlockPeak(d, n);
    e.blockPeaks2[e.ring2Index] = P2;
    e.ring2Index = (e.ring2Index + 1) % 50;
    // A mean peak of 0.5 gives 0.45. A mean above about 0.91 makes A negative, which sets the
    // exponent back to 1 before the move below.
    float A = 1.0f - 1.1f * Mean(e.blockPeaks2, 50);
    if (A < 0.0f) {
        A = 0.0f;
        e.exponent = 1.0f;
    }
    // The exponent follows A by at most 0.1% per block in either direction and stays at 0.4 or
    // above.
    const float moved = A > 1.001f * e.exponent ? 1.001f * e.exponent : std::max(0.999f * e.exponent, A);
    e.exponent = std::max(0.4f, moved);
    // With a shelfGain of 2, an exponent of 1 aims at 2 and an exponent of 0.4 at about 1.32.
    e.target2 = BassActive(e) ? static_cast<float>(std::pow(double(e.shelfGain), double(e.exponent))) : 1.0f;
    float step = (e.target2 - e.gain2) * 0.00015f;
    // If the gain at the end of the block would lift the peak, with 5% margin, above 1, the step
    // is replaced by one that ends exactly there. A peak of 0.8 allows a gain of 1 / 0.84, about
    // 1.19.
    if (P2 != 0.0f && (e.gain2 + static_cast<float>(n) * step) * 1.05f * P2 > 1.0f) {
        step = (1.0f / (1.05f * P2) - e.gain2) / static_cast<float>(n);
    }
    RunGains(a, b, n, d, step, e.gain2, e.smoothed2, e.held2, e.countdown2, 1.0f, gains);
}

// The rate shelf's (b0, b1, f1).
void RateShelfCoefficients(const BassHarmonicEngine& e, float* k)
{
    // Falls back to entry 1 while no rate is set, as an index of -1 would read outside the table.
    const BassRateShelf& r = BassRateShelves[e.rateIndex >= 0 ? e.rateIndex : 1];
    // Runs from the rate's floor at an extended bass of 0 up to 1 at full extended bass. It scales
    // both feed-forward terms, so the feedback term is unaffected.
    const float a = (1.0f - r.floor) * e.extendedBass + r.floor;
    k[0] = a * r.b0;
    k[1] = a * r.b1;
    k[2] = r.f1;
}

// The coefficients are shared and only the state is kept per signal; the mono chain uses signal 0.
void Peaks(BassHarmonicEngine& e, float* x, std::int32_t n, int signal)
{
    const float* k[2] = {e.peak[0], e.peak[1]};
    float* s[2] = {e.peakState[signal][0], e.peakState[signal][1]};
    BassSections::SecondOrders<2>(k, x, n, s);
}

// Peaks on both channels in one pass.
void PeaksPair(BassHarmonicEngine& e, float* L, float* R, std::int32_t n)
{
    const float* k[2] = {e.peak[0], e.peak[1]};
    float* sL[2] = {e.peakState[0][0], e.peakState[0][1]};
    float* sR[2] = {e.peakState[1][0], e.peakState[1][1]};
    BassSections::SecondOrdersPair<2>(k, L, R, n, sL, sR);
}

// Builds one processed signal from the average of both channels and puts it in the place of their
// middle signal, keeping the difference between them. The scratch is split into n floats for the
// signal, n + BassLookAhead for the detector and n for the gains.
void MonoChain(BassHarmonicEngine& e, float* L, float* R, std::int32_t n, float* scratch)
{
    float* p = scratch;
    float* d = scratch + n;
    float* gains = d + n + BassLookAhead;
    for (std::int32_t i = 0; i < n; ++i) p[i] = 0.5f * L[i] + 0.5f * R[i];
    Cascade<8>(e.set + BassSetWord::SetC, p, n, e.preLowPass[0]);
    e.peakRing[0][e.peakRingIndex] = BlockPeak(p, n);
    e.peakRingIndex = (e.peakRingIndex + 1) % 10;
    const float level = ClipFromMean(Mean(e.peakRing[0], 10));
    // Moves 2% toward the new level per block. GainStage1 reads this smoothed value, while the
    // clipper below uses the current one.
    e.clipLevel = 0.02f * level + 0.98f * e.clipLevel;
    RectifyAndClip(p, n, level);
    Cascade<4>(e.set + BassSetWord::SetA, p, n, e.harmonicLowPass[0]);
    float shelf[3];
    RateShelfCoefficients(e, shelf);
    FirstOrder(shelf, p, n, e.rateShelf[0]);
    // The factor 0.5 turns the sum L + R in the mix below into an average.
    const float dry = 0.5f * std::sin(kTheta) * e.dryWeight, wet = std::cos(kTheta) * e.harmonicWeight;
    for (std::int32_t i = 0; i < n; ++i) p[i] = kSqrt2 * (dry * (L[i] + R[i]) + wet * p[i]);
    Peaks(e, p, n, 0);
    GainStage1(e, p, nullptr, n, d, gains);
    if (BassActive(e)) FirstOrder(e.shelf, p, n, e.shelfState[0]);
    GainStage2(e, p, nullptr, n, d, gains);
    // Delayed only now, because the mix above needed the undelayed input. The processed signal has
    // been held back by the two look-ahead stages, and the channels must line up with it.
    Delay<BassEngineLatency>(L, n, e.delay[0]);
    Delay<BassEngineLatency>(R, n, e.delay[1]);
    for (std::int32_t i = 0; i < n; ++i) {
        // With L = 0.6, R = 0.2 and p = 0.5, mid is 0.4, giving 0.7 and 0.3: the difference of 0.4
        // is kept.
        const float mid = (L[i] + R[i]) / 2.0f;
        L[i] = L[i] + p[i] - mid;
        R[i] = R[i] + p[i] - mid;
    }
    CascadePair<4>(e.set + BassSetWord::SetB, L, R, n, e.output[0], e.output[1]);
}

// Makes harmonics for each channel separately, but the gain stages treat both channels together.
// The channels themselves are processed in place, so the look-ahead delays act on them directly
// and no separate dry delay is needed.
void StereoChain(BassHarmonicEngine& e, float* L, float* R, std::int32_t n, float* scratch)
{
    float* p[2] = {scratch, scratch + n};
    float* d = scratch + 2 * n;
    float* gains = d + n + BassLookAhead;
    float* ch[2] = {L, R};
    float T[2];
    // Both channels' cascades of one set run in one pass.
    for (int c = 0; c < 2; ++c) std::memcpy(p[c], ch[c], sizeof(float) * static_cast<std::size_t>(n));
    CascadePair<8>(e.set + BassSetWord::SetC, p[0], p[1], n, e.preLowPass[0], e.preLowPass[1]);
    // Both channels write the same slot, so the index may advance only after this loop.
    for (int c = 0; c < 2; ++c) e.peakRing[c][e.peakRingIndex] = BlockPeak(p[c], n);
    e.peakRingIndex = (e.peakRingIndex + 1) % 10;
    for (int c = 0; c < 2; ++c) {
        const float mean = Mean(e.peakRing[c], 10);
        // A mean peak of 0.65 clips at 0.5. The lower bound keeps the level above zero when the
        // ring is empty.
        T[c] = std::max(mean == 0.0f ? 1e-4f : mean / 1.3f, 1.000001e-4f);
        if (e.harmonicShape == 0) {
            RectifyAndClip(p[c], n, T[c]);
        } else {
            for (std::int32_t i = 0; i < n; ++i) {
                // The shape works relative to the mean peak, so a zero mean gives silence instead
                // of being passed on.
                p[c][i] = mean > 0.0f ? BassShapeSample(e.harmonicShape, p[c][i], mean) : 0.0f;
            }
        }
    }
    // The louder channel sets the shared clip level that GainStage1 reads.
    e.clipLevel = 0.98f * e.clipLevel + 0.02f * std::max(T[0], T[1]);
    const float wet = std::cos(kTheta) * e.harmonicWeight * e.harmonicAmount, dry = std::sin(kTheta) * e.dryWeight;
    CascadePair<4>(e.set + BassSetWord::SetA, p[0], p[1], n, e.harmonicLowPass[0], e.harmonicLowPass[1]);
    float shelf[3];
    RateShelfCoefficients(e, shelf);
    FirstOrderPair(shelf, p[0], p[1], n, e.rateShelf[0], e.rateShelf[1]);
    for (int c = 0; c < 2; ++c) {
        for (std::int32_t i = 0; i < n; ++i) ch[c][i] = kSqrt2 * (wet * p[c][i] + dry * ch[c][i]);
    }
    PeaksPair(e, L, R, n);
    GainStage1(e, L, R, n, d, gains);
    if (BassActive(e)) FirstOrderPair(e.shelf, L, R, n, e.shelfState[0], e.shelfState[1]);
    GainStage2(e, L, R, n, d, gains);
    CascadePair<4>(e.set + BassSetWord::SetB, L, R, n, e.output[0], e.output[1]);
}

bool InUnit(std::int32_t q31) { return q31 >= 0; }

}  // namespace

// Builds the engine inside the caller's memory, which must hold BassHarmonicEngineBytes. Nothing
// is allocated, and a null pointer is passed back as null.
BassHarmonicEngine* BassEngineCreate(void* memory) noexcept
{
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, BassHarmonicEngineBytes);
    auto* e = new (memory) BassHarmonicEngine{};
    e->enabled = 1;
    e->stereo = 1;
    // Marks the rate as unknown, so that no preset set loads before BassEngineLoadRateConstants.
    e->rateIndex = -1;
    e->inputGain = 23167.0f / 32767.0f;
    e->bassLevelLinear = 0.33352143f;
    e->bassPlus1 = 1.0f + e->bassLevelLinear;
    e->bassGain = BassGainForLevel(e->bassLevelLinear);
    // Stored in the form the setter compares, so setting the default level again counts as no
    // change.
    e->lastBassQ31 = static_cast<std::int32_t>(std::round(double(e->bassLevelLinear) / kQ31));
    e->dynamics = 0.3f;
    e->harmonicAmount = 1.0f;
    e->extendedBass = 0.8f;
    e->lastExtendedQ31 = static_cast<std::int32_t>(std::round(0.8 / kQ31));
    e->speakerIndex = 2;
    SetDefaults(*e);
    // Makes the first enabled block compute all gains and filters.
    e->recomputeGains = e->recomputeFilters = e->reload = 1;
    return e;
}

KivModuleResult BassEngineLoadRateConstants(BassHarmonicEngine* e, std::uint32_t sampleRate) noexcept
{
    const int index = BassFindRate(sampleRate);
    if (e == nullptr || index < 0) return kRefused;
    e->rateIndex = index;
    // The preset sets are chosen by rate as well as by speaker size, so the set has to be loaded
    // again.
    e->reload = 1;
    return KivResult::Success;
}

KivModuleResult BassEngineSetEnabled(BassHarmonicEngine* e, std::uint32_t enabled) noexcept
{
    if (e == nullptr || enabled > 1) return kRefused;
    e->enabled = enabled;
    return KivResult::Success;
}

KivModuleResult BassEngineSetStereo(BassHarmonicEngine* e, std::uint32_t stereo) noexcept
{
    if (e == nullptr || stereo > 1) return kRefused;
    e->stereo = stereo;
    return KivResult::Success;
}

KivModuleResult BassEngineSetBassLevel(BassHarmonicEngine* e, std::int32_t q31) noexcept
{
    // Checked before anything is stored, so a refused value changes nothing.
    if (e == nullptr || !InUnit(q31)) return kRefused;
    // Scaled in double, which holds a 31-bit value exactly, so only the cast to float rounds.
    const float b = static_cast<float>(q31 * kQ31);
    e->bassLevelLinear = b;
    e->bassPlus1 = 1.0f + b;
    // Comparing the integers avoids a recompute when the same level is sent again.
    if (q31 != e->lastBassQ31) {
        e->lastBassQ31 = q31;
        e->bassGain = BassGainForLevel(b);
        e->recomputeGains = e->recomputeFilters = 1;
    }
    return KivResult::Success;
}

KivModuleResult BassEngineSetSpeakerIndex(BassHarmonicEngine* e, std::uint32_t index) noexcept
{
    if (e == nullptr || index > BassCustomSizeIndex) return kRefused;
    if (index != e->speakerIndex) e->recomputeGains = 1;
    e->speakerIndex = index;
    // Reloads even for an unchanged index, while the gains are recomputed only when the index
    // changes.
    e->reload = 1;
    return KivResult::Success;
}

KivModuleResult BassEngineSetDynamics(BassHarmonicEngine* e, std::int32_t q31) noexcept
{
    if (e == nullptr || !InUnit(q31)) return kRefused;
    // Needs no flag because GainStage1 reads the value in every block.
    e->dynamics = static_cast<float>(q31 * kQ31);
    return KivResult::Success;
}

KivModuleResult BassEngineSetHarmonicAmount(BassHarmonicEngine* e, std::int32_t q31) noexcept
{
    if (e == nullptr || !InUnit(q31)) return kRefused;
    e->harmonicAmount = static_cast<float>(q31 * kQ31);
    // The amount enters the peak gain through BassHarmonicGainDb, so the filters must be rebuilt.
    e->recomputeFilters = 1;
    return KivResult::Success;
}

KivModuleResult BassEngineSetHarmonicShape(BassHarmonicEngine* e, std::uint32_t shape) noexcept
{
    if (e == nullptr || shape >= BassHarmonicShapeCount) return kRefused;
    e->harmonicShape = shape;
    e->recomputeFilters = 1;
    return KivResult::Success;
}

KivModuleResult BassEngineSetInputGain(BassHarmonicEngine* e, std::int16_t q15) noexcept
{
    if (e == nullptr || q15 < 0) return kRefused;
    // Divides by 32767, so the largest q15 gives exactly 1.0.
    e->inputGain = static_cast<float>(q15) / 32767.0f;
    return KivResult::Success;
}

KivModuleResult BassEngineSetExtendedBass(BassHarmonicEngine* e, std::int32_t q31) noexcept
{
    if (e == nullptr || !InUnit(q31)) return kRefused;
    e->extendedBass = static_cast<float>(q31 * kQ31);
    if (q31 != e->lastExtendedQ31) {
        e->lastExtendedQ31 = q31;
        e->recomputeGains = e->recomputeFilters = 1;
    }
    return KivResult::Success;
}

KivModuleResult BassEngineLoadCustomSet(BassHarmonicEngine* e, const std::int32_t* block) noexcept
{
    if (e == nullptr || block == nullptr) return kRefused;
    // Decoded into a local array first, so a refused block leaves the stored custom set as it was.
    float decoded[BassSetWord::Count];
    if (BassUnpackCustomBlock(block, decoded) != KivResult::Success) return kRefused;
    std::memcpy(e->custom, decoded, sizeof(decoded));
    e->customLoaded = 1;
    // The reload uses this set only while the custom speaker index is selected.
    e->reload = 1;
    return KivResult::Success;
}

KivModuleResult BassEngineProcess(BassHarmonicEngine* e, float* L, float* R, std::int32_t n, float* scratch) noexcept
{
    if (e == nullptr || L == nullptr || R == nullptr || scratch == nullptr || n <= 0) return kRefused;
    // The bypass keeps the engine's delay, so its output stays in time with the processed path. It
    // returns before UpdateCoefficients, so flagged settings wait for the next enabled block.
    if (!e->enabled) {
        Delay<BassEngineLatency>(L, n, e->delay[0]);
        Delay<BassEngineLatency>(R, n, e->delay[1]);
        for (std::int32_t i = 0; i < n; ++i) {
            L[i] *= kDisabledGain;
            R[i] *= kDisabledGain;
        }
        return KivResult::Success;
    }
    bool silent = true;
    for (std::int32_t i = 0; i < n && silent; ++i) silent = L[i] == 0.0f && R[i] == 0.0f;
    if (silent) {
        // A filler stands in for exact zeros, as recursive filters decaying on pure zeros can sink
        // into denormal numbers, which are slow to compute. The output is cleared again below.
        for (std::int32_t i = 0; i < n; ++i) L[i] = R[i] = BassAntiDenormal[static_cast<std::uint32_t>(i) % 256];
    } else {
        // A glitch far beyond full scale enters as full scale, so the peak
        // rings, held peaks, clip level and gains are left where a full-scale
        // sample leaves them; every signal below it passes as it is.
        BoundGlitchFloats(L, static_cast<std::uint32_t>(n));
        BoundGlitchFloats(R, static_cast<std::uint32_t>(n));
        for (std::int32_t i = 0; i < n; ++i) {
            L[i] *= e->inputGain;
            R[i] *= e->inputGain;
        }
    }
    // Must come before the chains, which read the filters and weights it prepares.
    UpdateCoefficients(*e);
    if (e->stereo) {
        // Built for AVX2 where it runs: the same arithmetic in the same
        // order, without fused multiply-adds, in three-operand instructions.
        KivLanes::Dispatch([&] { StereoChain(*e, L, R, n, scratch); });
    } else {
        MonoChain(*e, L, R, n, scratch);
    }
    // A silent input block gives exactly zero output. The chain has still run, so filters, rings
    // and gains have moved on by one block.
    if (silent) {
        std::memset(L, 0, sizeof(float) * static_cast<std::size_t>(n));
        std::memset(R, 0, sizeof(float) * static_cast<std::size_t>(n));
    }
    return KivResult::Success;
}

namespace {

// The engine's fields a snapshot holds, each with its snapshot field:
// `pair(engine field, snapshot field)`.
template <class Engine, class Snapshot, class Pair>
void EachSnapshotField(Engine& e, Snapshot& s, Pair&& pair)
{
    // One list serves both taking and restoring, so the two directions cannot drift apart. A field
    // added here must exist in the snapshot with the same type.
    pair(e.levelHistory, s.levelHistory);
    pair(e.limit1, s.stage1Limit);
    pair(e.gain1, s.stage1Gain);
    pair(e.target2, s.stage2Target);
    pair(e.gain2, s.stage2Gain);
    pair(e.clipLevel, s.clipLevel);
    pair(e.smoothed1, s.stage1Smoothed);
    pair(e.smoothed2, s.stage2Smoothed);
}

template <class T>
void CopyField(T& to, const T& from)
{
    // A byte copy also handles array members such as levelHistory. The single T makes the build
    // fail if the two fields differ in type.
    std::memcpy(&to, &from, sizeof(T));
}

}  // namespace

void BassEngineTakeSnapshot(const BassHarmonicEngine* e, BassEngineSnapshot* s) noexcept
{
    EachSnapshotField(*e, *s, [](const auto& engine, auto& snapshot) { CopyField(snapshot, engine); });
}

void BassEngineRestoreSnapshot(BassHarmonicEngine* e, const BassEngineSnapshot* s) noexcept
{
    EachSnapshotField(*e, *s, [](auto& engine, const auto& snapshot) { CopyField(engine, snapshot); });
}

// Clears the signal history but keeps settings, coefficients and the loaded set, so no recompute
// is needed. The limits and gains of both stages stay as they are; restoring a snapshot afterwards
// brings those back too.
void BassEngineReset(BassHarmonicEngine* e) noexcept
{
    auto zero = [](auto& a) { std::memset(&a, 0, sizeof(a)); };
    zero(e->preLowPass), zero(e->harmonicLowPass), zero(e->rateShelf), zero(e->peakState), zero(e->shelfState);
    zero(e->output), zero(e->peakRing), zero(e->lookAhead1), zero(e->blockPeaks1), zero(e->maximaCounts);
    zero(e->levelHistory), zero(e->lookAhead2), zero(e->blockPeaks2), zero(e->delay);
    e->peakRingIndex = e->ring1Index = e->countIndex = e->ring2Index = 0;
    e->held1 = e->held2 = 0.0f;
    e->countdown1 = e->countdown2 = 0;
    e->exponent = 1.0f;
    e->clipLevel = 0.0f;
    e->smoothed1 = e->smoothed2 = 1.0f;
    // Lets the first active block after a reset set limit1 directly again.
    e->gainLatch = 0;
}

// Offers the engine's own delay to callers, whose line must hold BassEngineLatency floats and be
// kept between calls.
void BassEngineDelay(float* x, std::int32_t n, float* line) noexcept
{
    Delay<BassEngineLatency>(x, n, line);
}

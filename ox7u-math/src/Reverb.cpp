// Room reverberator. Set-up code sizes and designs; kivReverbProcess and
// kivReverbClear are real-time: no allocation, no lock, no system call.
#include "kiv/ox7u/Reverb.h"

#include <math.h>
#include <string.h>

#include "kiv/dsp/LaneEngine.h"
#include "kiv/ox7u/SseControl.h"
#include "kiv/ox7u/VectorMath.h"

namespace {

constexpr uint32_t kBase4[4] = {1499, 2039, 2767, 3739};
constexpr uint32_t kBase8[8] = {1499, 1709, 1949, 2221, 2531, 2887, 3299, 3739};
constexpr uint32_t kBase16[16] = {1499, 1597, 1693, 1801, 1913, 2039, 2161, 2297,
                                  2447, 2593, 2767, 2939, 3121, 3319, 3527, 3739};
// Gain vector signs (+1 / -1), scaled by 1/sqrt(R) at set-up.
constexpr int8_t kSignsL4[4] = {1, 1, -1, 1};
constexpr int8_t kSignsR4[4] = {1, -1, 1, 1};
constexpr int8_t kSignsL8[8] = {1, 1, -1, 1, 1, 1, 1, -1};
constexpr int8_t kSignsR8[8] = {1, -1, 1, 1, -1, 1, 1, 1};
constexpr int8_t kSignsL16[16] = {1, 1, -1, 1, 1, 1, 1, -1, 1, 1, -1, 1, 1, 1, 1, -1};
constexpr int8_t kSignsR16[16] = {1, 1, 1, -1, -1, 1, 1, 1, 1, -1, 1, 1, -1, 1, 1, 1};
constexpr uint32_t kDiffuserLengths[4] = {7, 11, 19, 37};
constexpr float kDiffuserCoefficient = -0.62f;
constexpr float kPi = 3.1415927f;
// Designs stay strictly below the Nyquist frequency: a design at or above it
// would leave zero coefficients and silence the reverberator.
constexpr float kMaxDesignFraction = 0.49f;

// The first 1000 primes, built once on first use (set-up code only).
struct PrimeTable {
    uint32_t p[1000];
    PrimeTable() {
        uint32_t n = 0;
        for (uint32_t c = 2; n < 1000; ++c) {
            bool prime = true;
            for (uint32_t d = 2; d * d <= c; ++d)
                if (c % d == 0) {
                    prime = false;
                    break;
                }
            if (prime) p[n++] = c;
        }
    }
};
const PrimeTable& Primes() {
    static const PrimeTable table;
    return table;
}

const uint32_t* BaseDelays(uint32_t lines) {
    return lines == 4 ? kBase4 : lines == 8 ? kBase8 : kBase16;
}

bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

float ClampDesignFrequency(float f, float rate) {
    const float limit = rate * kMaxDesignFraction;
    return f < limit ? f : limit;
}

uint64_t Round8(uint64_t n) { return (n + 7) / 8 * 8; }  // floats: 32 bytes

float LargestRt60(const KivReverbParameters* p, bool sizing) {
    float a = p->rt60LowMs, b = p->rt60MidMs, c = p->rt60HighMs;
    if (sizing) {
        a = truncf(a);
        b = truncf(b);
        c = truncf(c);
    }
    float t = a > b ? a : b;
    return t > c ? t : c;
}

uint32_t AutomaticLineCount(float t) { return t >= 2000.0f ? 16 : t >= 1000.0f ? 8 : 4; }

void ResetBiquad(KivReverbBiquad& q) {
    q = KivReverbBiquad{};
    q.type = -1;
}

int32_t InitLine(KivReverbDelayLine& l, float* buffer, uint32_t capacity, uint32_t length) {
    l = KivReverbDelayLine{};
    l.buffer = buffer;
    l.capacity = capacity;
    l.gain = 1.0f;
    ResetBiquad(l.decay);
    l.decayParameters = KivReverbDecayParameters{48000.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    if (length > capacity) return KivReverbErrorLength;
    l.length = length;
    return 0;
}

void ClearLine(KivReverbDelayLine& l) {
    if (l.buffer != nullptr && l.capacity != 0) memset(l.buffer, 0, sizeof(float) * l.capacity);
    l.position = 0;
    l.decay.s1 = l.decay.s2 = 0.0f;
}

float BiquadTick(KivReverbBiquad& q, float x) { return BiquadSectionTick(q.k, x, q.s1, q.s2); }

// Delay line step: decay on the way in, then the ring.
inline float LineStep(KivReverbDelayLine& l, float x) {
    if (l.decayOn) x = l.threeBand ? BiquadTick(l.decay, x) : x * l.gain;
    if (l.length == 0) return x;
    const float y = l.buffer[l.position];
    l.buffer[l.position] = x;
    if (++l.position == l.length) l.position = 0;
    return y;
}

inline float LinePeek(const KivReverbDelayLine& l) { return l.length == 0 ? 0.0f : l.buffer[l.position]; }

// A line's ring over a block in place: each sample goes in and the one of
// `length` samples before comes out, as LineStep's ring does, in runs that
// end where the ring wraps.
void RunRing(KivReverbDelayLine& l, float* x, uint32_t frames) {
    if (l.length == 0) return;
    for (uint32_t n = 0; n < frames;) {
        const uint32_t left = l.length - l.position;
        const uint32_t run = frames - n < left ? frames - n : left;
        float* ring = l.buffer + l.position;
        float* v = x + n;
        for (uint32_t t = 0; t < run; ++t) {
            const float y = ring[t];
            ring[t] = v[t];
            v[t] = y;
        }
        l.position += run;
        if (l.position == l.length) l.position = 0;
        n += run;
    }
}

// A line's decay on the way in (LineStep's) over a block in place.
void RunDecay(KivReverbDelayLine& l, float* x, uint32_t frames) {
    if (!l.decayOn) return;
    if (!l.threeBand) {
        const float gain = l.gain;
        for (uint32_t n = 0; n < frames; ++n) x[n] = x[n] * gain;
        return;
    }
    KivDspDetail::FixedSection section{l.decay.k, l.decay.s1, l.decay.s2};
    for (uint32_t n = 0; n < frames; ++n) x[n] = section.Tick(x[n], n);
    l.decay.s1 = section.s1;
    l.decay.s2 = section.s2;
}

// Four floats to a vector register. Lanes work side by side with the scalar
// code's arithmetic, each in the same order, so the result is the same bits.
using Lanes = KivLanes::Float4;

inline Lanes LoadLanes(const float* p) {
    Lanes v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreLanes(float* p, Lanes v) { memcpy(p, &v, sizeof v); }

// Up to four sections, one to a lane; lanes past `count` hold zeros.
struct LaneSections {
    Lanes b0{}, b1{}, b2{}, na1{}, na2{}, s1{}, s2{};
    void Load(KivReverbBiquad* const* q, int count) {
        for (int m = 0; m < count; ++m) {
            b0[m] = q[m]->k.b0;
            b1[m] = q[m]->k.b1;
            b2[m] = q[m]->k.b2;
            na1[m] = -q[m]->k.a1;
            na2[m] = -q[m]->k.a2;
            s1[m] = q[m]->s1;
            s2[m] = q[m]->s2;
        }
    }
    void Keep(KivReverbBiquad* const* q, int count) const {
        for (int m = 0; m < count; ++m) {
            q[m]->s1 = s1[m];
            q[m]->s2 = s2[m];
        }
    }
    // BiquadSectionTick in every lane.
    Lanes Tick(Lanes x) {
        const Lanes y = b0 * x + s1;
        s1 = b1 * x + na1 * y + s2;
        s2 = b2 * x + na2 * y;
        return y;
    }
};

// Each channel's high then low shelf over a block in place, in the lanes
// {high left, high right, low left, low right}: in step t the high shelves
// take sample t and the low shelves the high shelves' sample t - 1.
void RunShelves(KivReverb& r, float* left, float* right, uint32_t frames) {
    if (frames == 0) return;
    KivReverbBiquad* q[4] = {&r.highShelf[0], &r.highShelf[1], &r.lowShelf[0], &r.lowShelf[1]};
    float highL = BiquadTick(r.highShelf[0], left[0]);
    float highR = BiquadTick(r.highShelf[1], right[0]);
    LaneSections lanes;
    lanes.Load(q, 4);
    for (uint32_t t = 1; t < frames; ++t) {
        const Lanes y = lanes.Tick(Lanes{left[t], right[t], highL, highR});
        left[t - 1] = y[2];
        right[t - 1] = y[3];
        highL = y[0];
        highR = y[1];
    }
    lanes.Keep(q, 4);
    left[frames - 1] = BiquadTick(r.lowShelf[0], highL);
    right[frames - 1] = BiquadTick(r.lowShelf[1], highR);
}

// Both output delay lines over a block of the network's taps, in place:
// each line's decay and then its ring, as LineStep does sample by sample;
// two three-band decays run side by side.
void RunOutputLines(KivReverb& r, float* left, float* right, uint32_t frames) {
    KivReverbDelayLine& a = r.outputLeft;
    KivReverbDelayLine& b = r.outputRight;
    if (a.decayOn && a.threeBand && b.decayOn && b.threeBand) {
        KivReverbBiquad* q[2] = {&a.decay, &b.decay};
        LaneSections lanes;
        lanes.Load(q, 2);
        for (uint32_t n = 0; n < frames; ++n) {
            const Lanes y = lanes.Tick(Lanes{left[n], right[n], 0.0f, 0.0f});
            left[n] = y[0];
            right[n] = y[1];
        }
        lanes.Keep(q, 2);
    } else {
        RunDecay(a, left, frames);
        RunDecay(b, right, frames);
    }
    RunRing(a, left, frames);
    RunRing(b, right, frames);
}

// The feedback network for R lines, one sample at a time.
template <uint32_t R>
void RunNetwork(KivReverb& r, float* left, float* right, uint32_t frames) {
    const float g = r.diffuserCoefficient;
    float u[R];
    for (uint32_t n = 0; n < frames; ++n) {
        const float xL = left[n], xR = right[n];
        for (uint32_t i = 0; i < R; ++i) {
            float sum = xL * r.gL[i] + xR * r.gR[i];
            const float* row = r.matrix[i];
            for (uint32_t j = 0; j < R; ++j) sum += row[j] * r.y[j];
            u[i] = sum;
        }
        // Diffuser on the first four line inputs: a = (H4 / 2) d.
        const float d0 = LinePeek(r.diffuser[0]), d1 = LinePeek(r.diffuser[1]);
        const float d2 = LinePeek(r.diffuser[2]), d3 = LinePeek(r.diffuser[3]);
        const float a[4] = {0.5f * (d0 + d1 + d2 + d3), 0.5f * (d0 - d1 + d2 - d3), 0.5f * (d0 + d1 - d2 - d3),
                            0.5f * (d0 - d1 - d2 + d3)};
        for (int k = 0; k < 4; ++k) {
            const float c = u[k] - g * a[k];
            u[k] = a[k] + g * c;
            LineStep(r.diffuser[k], c);
        }
        for (uint32_t i = 0; i < R; ++i) r.y[i] = LineStep(r.lines[i], u[i]);
        const float* taps = r.tapLineOutputs ? r.y : u;
        float tL = 0.0f, tR = 0.0f;
        for (uint32_t i = 0; i < R; ++i) {
            tL += r.gL[i] * taps[i];
            tR += r.gR[i] * taps[i];
        }
        left[n] = tL;
        right[n] = tR;
    }
    RunOutputLines(r, left, right, frames);
}

// The diffuser's four rings, read and written in place.
struct DiffuserRings {
    float* buffer[4];
    uint32_t position[4], length[4];
    Lanes gain;  // each ring's single-band decay
};

// Each line's decay on the way in, a line to a lane: none (Kind 0), a gain
// (1) or the three-band section (2).
template <uint32_t Q>
struct LineDecays {
    Lanes b0[Q], b1[Q], b2[Q], na1[Q], na2[Q], gain[Q], s1[Q], s2[Q];
};

// Sample by sample over a run, what feeds back within it: the
// diffuser on the first four line inputs (sums[t][0], which it leaves as the
// lines' inputs), then every line's decay; outs[t] gets what goes into the
// lines at t. The kind of decay is fixed for the run, and the rings and
// states are locals, so that they stay in registers.
template <uint32_t Q, int Kind>
[[gnu::always_inline]] inline void DiffusedDecays(Lanes (*sums)[Q], Lanes (*outs)[Q], uint32_t run,
                                                  DiffuserRings& rings, LineDecays<Q>& decays, float g) {
    const LineDecays<Q> k = decays;
    float* buffer[4];
    uint32_t position[4], length[4];
    for (int j = 0; j < 4; ++j) {
        buffer[j] = rings.buffer[j];
        position[j] = rings.position[j];
        length[j] = rings.length[j];
    }
    const Lanes gain = rings.gain;
    Lanes s1[Q], s2[Q];
    for (uint32_t q = 0; q < Q; ++q) {
        s1[q] = k.s1[q];
        s2[q] = k.s2[q];
    }
    // In stretches that end where a ring wraps, so that within one every
    // ring reads and writes on in a straight line.
    for (uint32_t t = 0; t < run;) {
        uint32_t stretch = run - t;
        for (int j = 0; j < 4; ++j) {
            const uint32_t left = length[j] - position[j];
            stretch = left < stretch ? left : stretch;
        }
        float* const r0 = buffer[0] + position[0];
        float* const r1 = buffer[1] + position[1];
        float* const r2 = buffer[2] + position[2];
        float* const r3 = buffer[3] + position[3];
        Lanes* const in = sums[t];
        Lanes* const out = outs[t];
        for (uint32_t i = 0; i < stretch; ++i) {
            const float d0 = r0[i], d1 = r1[i], d2 = r2[i], d3 = r3[i];
            const Lanes a = {0.5f * (d0 + d1 + d2 + d3), 0.5f * (d0 - d1 + d2 - d3), 0.5f * (d0 + d1 - d2 - d3),
                             0.5f * (d0 - d1 - d2 + d3)};
            const Lanes c = in[i * Q] - g * a;
            in[i * Q] = a + g * c;
            const Lanes into = c * gain;
            r0[i] = into[0];
            r1[i] = into[1];
            r2[i] = into[2];
            r3[i] = into[3];
            for (uint32_t q = 0; q < Q; ++q) {
                const Lanes v = in[i * Q + q];
                if constexpr (Kind == 2) {
                    const Lanes y = k.b0[q] * v + s1[q];
                    s1[q] = k.b1[q] * v + k.na1[q] * y + s2[q];
                    s2[q] = k.b2[q] * v + k.na2[q] * y;
                    out[i * Q + q] = y;
                } else if constexpr (Kind == 1) {
                    out[i * Q + q] = v * k.gain[q];
                } else {
                    out[i * Q + q] = v;
                }
            }
        }
        for (int j = 0; j < 4; ++j) {
            position[j] += stretch;
            if (position[j] == length[j]) position[j] = 0;
        }
        t += stretch;
    }
    for (int j = 0; j < 4; ++j) rings.position[j] = position[j];
    for (uint32_t q = 0; q < Q; ++q) {
        decays.s1[q] = s1[q];
        decays.s2[q] = s2[q];
    }
}

// DiffusedDecays on its own, so that its values stay in registers: built for
// the baseline, and for AVX2 (only where the processor has it).
template <uint32_t Q, int Kind>
[[gnu::noinline]] void RunDiffusedDecays(Lanes (*sums)[Q], Lanes (*outs)[Q], uint32_t run, DiffuserRings& rings,
                                         LineDecays<Q>& decays, float g) {
    DiffusedDecays<Q, Kind>(sums, outs, run, rings, decays, g);
}

// RunDiffusedDecays in the instructions the caller is built for.
template <uint32_t Q, int Kind, bool Avx2>
void RunDiffusedDecaysFor(Lanes (*sums)[Q], Lanes (*outs)[Q], uint32_t run, DiffuserRings& rings,
                          LineDecays<Q>& decays, float g) {
    if constexpr (Avx2) {
        auto apart = [&] { DiffusedDecays<Q, Kind>(sums, outs, run, rings, decays, g); };
        KivLanes::RunAvx2Apart(apart);
    } else {
        RunDiffusedDecays<Q, Kind>(sums, outs, run, rings, decays, g);
    }
}

// outs[t][q] (lines 4q ... 4q + 3 in the lanes) into each line's ring at
// at[i][t], four samples a step through a 4x4 transpose.
template <uint32_t Q>
void StoreLineInputs(const Lanes (*outs)[Q], uint32_t run, float* const* at) {
    uint32_t t = 0;
    for (; t + 4 <= run; t += 4) {
        for (uint32_t q = 0; q < Q; ++q) {
            const Lanes w0 = outs[t][q], w1 = outs[t + 1][q], w2 = outs[t + 2][q], w3 = outs[t + 3][q];
            const Lanes a = __builtin_shufflevector(w0, w1, 0, 4, 1, 5);
            const Lanes b = __builtin_shufflevector(w2, w3, 0, 4, 1, 5);
            const Lanes c = __builtin_shufflevector(w0, w1, 2, 6, 3, 7);
            const Lanes d = __builtin_shufflevector(w2, w3, 2, 6, 3, 7);
            StoreLanes(at[4 * q] + t, __builtin_shufflevector(a, b, 0, 1, 4, 5));
            StoreLanes(at[4 * q + 1] + t, __builtin_shufflevector(a, b, 2, 3, 6, 7));
            StoreLanes(at[4 * q + 2] + t, __builtin_shufflevector(c, d, 0, 1, 4, 5));
            StoreLanes(at[4 * q + 3] + t, __builtin_shufflevector(c, d, 2, 3, 6, 7));
        }
    }
    for (; t < run; ++t) {
        for (uint32_t q = 0; q < Q; ++q) {
            for (uint32_t m = 0; m < 4; ++m) at[4 * q + m][t] = outs[t][q][m];
        }
    }
}

// RunNetwork four lines to a register, for the usual case of every line
// longer than 0 with a decay of one kind and a diffuser of single-band
// decays; false (and nothing done) otherwise. The block goes in runs that
// end where the first line's ring wraps: within a run every line reads and
// writes on from where it stands, and what it reads was written before the
// run. So the work that does not feed back within the run is done for the
// whole run at once: first the lines' input sums (from the line outputs of
// the sample before) and, when the outputs are tapped from the lines, the
// taps; then sample by sample the diffuser and the decays, which write the
// lines; last the taps of the line inputs. The Hadamard matrix is
// symmetric, so its row j holds what column j adds to every line.
template <uint32_t R, bool Avx2>
bool RunNetworkLanes(KivReverb& r, float* left, float* right, uint32_t frames) {
    static_assert(R % 4 == 0);
    constexpr uint32_t Q = R / 4;
    // Samples a run takes; where runs end does not change a sample's
    // arithmetic. Sixteen lines take half as many, so that the frame,
    // the AVX2 form's included, stays under 16 KiB.
    constexpr uint32_t kRun = R == 16 ? 32 : 64;
    const KivReverbDelayLine& first = r.lines[0];
    for (uint32_t i = 0; i < R; ++i) {
        const KivReverbDelayLine& l = r.lines[i];
        if (l.length == 0 || l.decayOn != first.decayOn || l.threeBand != first.threeBand) return false;
    }
    for (const KivReverbDelayLine& l : r.diffuser) {
        if (l.length == 0 || !l.decayOn || l.threeBand) return false;
    }
    const int kind = !first.decayOn ? 0 : first.threeBand ? 2 : 1;
    // What the runs read, in locals: the stores to the lines and the block
    // cannot reach them, so they stay in registers.
    Lanes gl[Q], gr[Q], matrix[R][Q];
    LineDecays<Q> decays;
    float gL[R], gR[R], y[R];
    float* buffer[R];
    uint32_t position[R], length[R];
    for (uint32_t i = 0; i < R; ++i) {
        const KivReverbDelayLine& l = r.lines[i];
        const uint32_t q = i / 4, m = i % 4;
        decays.b0[q][m] = l.decay.k.b0;
        decays.b1[q][m] = l.decay.k.b1;
        decays.b2[q][m] = l.decay.k.b2;
        decays.na1[q][m] = -l.decay.k.a1;
        decays.na2[q][m] = -l.decay.k.a2;
        decays.s1[q][m] = l.decay.s1;
        decays.s2[q][m] = l.decay.s2;
        decays.gain[q][m] = l.gain;
        gl[q][m] = gL[i] = r.gL[i];
        gr[q][m] = gR[i] = r.gR[i];
        for (uint32_t j = 0; j < R; ++j) matrix[j][q][m] = r.matrix[j][i];
        buffer[i] = l.buffer;
        position[i] = l.position;
        length[i] = l.length;
        y[i] = r.y[i];
    }
    DiffuserRings rings;
    for (int k = 0; k < 4; ++k) {
        rings.buffer[k] = r.diffuser[k].buffer;
        rings.position[k] = r.diffuser[k].position;
        rings.length[k] = r.diffuser[k].length;
        rings.gain[k] = r.diffuser[k].gain;
    }
    const float g = r.diffuserCoefficient;
    const bool tapLines = r.tapLineOutputs != 0;
    // The gains and the matrix, each value in every lane.
    Lanes splatL[R], splatR[R], splatMatrix[R][R];
    for (uint32_t i = 0; i < R; ++i) {
        splatL[i] = Lanes{gL[i], gL[i], gL[i], gL[i]};
        splatR[i] = Lanes{gR[i], gR[i], gR[i], gR[i]};
        for (uint32_t j = 0; j < R; ++j) {
            const float m = r.matrix[j][i];
            splatMatrix[j][i] = Lanes{m, m, m, m};
        }
    }
    Lanes sums[kRun][Q];  // each sample's line inputs, the first four after the diffuser
    Lanes outs[kRun][Q];  // what goes into the lines, after their decays
    for (uint32_t start = 0; start < frames;) {
        uint32_t run = frames - start < kRun ? frames - start : kRun;
        for (uint32_t i = 0; i < R; ++i) run = run < length[i] - position[i] ? run : length[i] - position[i];
        float* at[R];
        for (uint32_t i = 0; i < R; ++i) at[i] = buffer[i] + position[i];
        float* outL = left + start;
        float* outR = right + start;
        const auto sumOne = [&](uint32_t t) {
            const float xL = outL[t], xR = outR[t];
            Lanes u[Q];
            for (uint32_t q = 0; q < Q; ++q) u[q] = xL * gl[q] + xR * gr[q];
            for (uint32_t j = 0; j < R; ++j) {
                const float yj = t == 0 ? y[j] : at[j][t - 1];
                for (uint32_t q = 0; q < Q; ++q) u[q] = u[q] + matrix[j][q] * yj;
            }
            for (uint32_t q = 0; q < Q; ++q) sums[t][q] = u[q];
        };
        sumOne(0);
        // Then four samples at a time: each line's sums in a register, the
        // same terms in the same order, turned to a line to a lane.
        uint32_t t = 1;
        for (; t + 4 <= run; t += 4) {
            const Lanes xl = LoadLanes(outL + t), xr = LoadLanes(outR + t);
            Lanes v[R];
            for (uint32_t j = 0; j < R; ++j) v[j] = LoadLanes(at[j] + t - 1);
            for (uint32_t q = 0; q < Q; ++q) {
                Lanes w[4];
                for (uint32_t m = 0; m < 4; ++m) {
                    const uint32_t i = 4 * q + m;
                    Lanes u = xl * splatL[i] + xr * splatR[i];
                    for (uint32_t j = 0; j < R; ++j) u = u + splatMatrix[j][i] * v[j];
                    w[m] = u;
                }
                const Lanes a = __builtin_shufflevector(w[0], w[1], 0, 4, 1, 5);
                const Lanes b = __builtin_shufflevector(w[2], w[3], 0, 4, 1, 5);
                const Lanes c = __builtin_shufflevector(w[0], w[1], 2, 6, 3, 7);
                const Lanes d = __builtin_shufflevector(w[2], w[3], 2, 6, 3, 7);
                sums[t][q] = __builtin_shufflevector(a, b, 0, 1, 4, 5);
                sums[t + 1][q] = __builtin_shufflevector(a, b, 2, 3, 6, 7);
                sums[t + 2][q] = __builtin_shufflevector(c, d, 0, 1, 4, 5);
                sums[t + 3][q] = __builtin_shufflevector(c, d, 2, 3, 6, 7);
            }
        }
        for (; t < run; ++t) sumOne(t);
        for (uint32_t i = 0; i < R; ++i) y[i] = at[i][run - 1];
        if (tapLines) {
            // Four samples to a register.
            uint32_t t = 0;
            for (; t + 4 <= run; t += 4) {
                Lanes tL = {0.0f, 0.0f, 0.0f, 0.0f}, tR = tL;
                for (uint32_t i = 0; i < R; ++i) {
                    const Lanes v = LoadLanes(at[i] + t);
                    tL = tL + gL[i] * v;
                    tR = tR + gR[i] * v;
                }
                StoreLanes(outL + t, tL);
                StoreLanes(outR + t, tR);
            }
            for (; t < run; ++t) {
                float tL = 0.0f, tR = 0.0f;
                for (uint32_t i = 0; i < R; ++i) {
                    tL += gL[i] * at[i][t];
                    tR += gR[i] * at[i][t];
                }
                outL[t] = tL;
                outR[t] = tR;
            }
        }
        if (kind == 2) {
            RunDiffusedDecaysFor<Q, 2, Avx2>(sums, outs, run, rings, decays, g);
        } else if (kind == 1) {
            RunDiffusedDecaysFor<Q, 1, Avx2>(sums, outs, run, rings, decays, g);
        } else {
            RunDiffusedDecaysFor<Q, 0, Avx2>(sums, outs, run, rings, decays, g);
        }
        StoreLineInputs<Q>(outs, run, at);
        if (!tapLines) {
            for (uint32_t t = 0; t < run; ++t) {
                float tL = 0.0f, tR = 0.0f;
                for (uint32_t i = 0; i < R; ++i) {
                    const float u = sums[t][i / 4][i % 4];
                    tL += gL[i] * u;
                    tR += gR[i] * u;
                }
                outL[t] = tL;
                outR[t] = tR;
            }
        }
        for (uint32_t i = 0; i < R; ++i) {
            position[i] += run;
            if (position[i] == length[i]) position[i] = 0;
        }
        start += run;
    }
    RunOutputLines(r, left, right, frames);
    for (int k = 0; k < 4; ++k) r.diffuser[k].position = rings.position[k];
    for (uint32_t i = 0; i < R; ++i) {
        KivReverbDelayLine& l = r.lines[i];
        if (kind == 2) {
            l.decay.s1 = decays.s1[i / 4][i % 4];
            l.decay.s2 = decays.s2[i / 4][i % 4];
        }
        l.position = position[i];
        r.y[i] = y[i];
    }
    return true;
}

// One block in place on the two send buffers, under the engine's SSE control
// word; Avx2 when the caller is built for AVX2.
template <bool Avx2>
void ReverbRun(KivReverb& r, float* left, float* right, uint32_t frames) noexcept {
    float* io[2] = {left, right};
    const float factor = r.broadbandFactor;
    for (int c = 0; c < 2; ++c)
        for (uint32_t n = 0; n < frames; ++n) io[c][n] *= factor;
    RunShelves(r, left, right, frames);
    switch (r.lineCount) {
    case 4:
        if (!RunNetworkLanes<4, Avx2>(r, left, right, frames)) RunNetwork<4>(r, left, right, frames);
        break;
    case 8:
        if (!RunNetworkLanes<8, Avx2>(r, left, right, frames)) RunNetwork<8>(r, left, right, frames);
        break;
    default:
        if (!RunNetworkLanes<16, Avx2>(r, left, right, frames)) RunNetwork<16>(r, left, right, frames);
        break;
    }
    if (r.sideHighPassOn) {
        // In chunks: the sum and difference, the filter over the
        // difference, then the pair; the first and last steps vectorise.
        KivDspDetail::FixedSection side{r.sideHighPass.k, r.sideHighPass.s1, r.sideHighPass.s2};
        constexpr uint32_t kChunk = 64;
        float sum[kChunk], difference[kChunk];
        for (uint32_t start = 0; start < frames; start += kChunk) {
            const uint32_t n = frames - start < kChunk ? frames - start : kChunk;
            float* l = left + start;
            float* rr = right + start;
            for (uint32_t i = 0; i < n; ++i) {
                sum[i] = l[i] + rr[i];
                difference[i] = l[i] - rr[i];
            }
            for (uint32_t i = 0; i < n; ++i) difference[i] = side.Tick(difference[i], i);
            for (uint32_t i = 0; i < n; ++i) {
                l[i] = (sum[i] + difference[i]) * 0.5f;
                rr[i] = (sum[i] - difference[i]) * 0.5f;
            }
        }
        r.sideHighPass.s1 = side.s1;
        r.sideHighPass.s2 = side.s2;
    }
}

}  // namespace

extern "C" {

int32_t kivReverbCheckParameters(const KivReverbParameters* p) {
    if (p == nullptr) return KivReverbErrorNull;
    if (!InRange(p->lowGainDb, -50, 50) || !InRange(p->broadbandGainDb, -50, 50) || !InRange(p->highGainDb, -50, 50))
        return KivReverbErrorParameter;
    if (!InRange(p->lowShelfHz, 20, 20000) || !InRange(p->highShelfHz, 20, 20000) ||
        !InRange(p->lowCrossoverHz, 20, 20000) || !InRange(p->highCrossoverHz, 20, 20000) ||
        !InRange(p->sideHighPassHz, 20, 20000))
        return KivReverbErrorParameter;
    if (!InRange(p->rt60LowMs, 0, 10000) || !InRange(p->rt60MidMs, 0, 10000) || !InRange(p->rt60HighMs, 0, 10000) ||
        !InRange(p->preDelayMs, 0, 10000))
        return KivReverbErrorParameter;
    if (!InRange(p->delayScale, 0, 1)) return KivReverbErrorParameter;
    if (p->lineCount != 0 && p->lineCount != 4 && p->lineCount != 8 && p->lineCount != 16)
        return KivReverbErrorLineCount;
    return 0;
}

uint32_t kivReverbNearestPrime(uint32_t n) {
    const PrimeTable& t = Primes();
    uint32_t best = t.p[0];
    uint32_t bestDistance = n > best ? n - best : best - n;
    for (uint32_t i = 1; i < 1000; ++i) {
        const uint32_t d = n > t.p[i] ? n - t.p[i] : t.p[i] - n;
        if (d < bestDistance) {
            best = t.p[i];
            bestDistance = d;
        }
    }
    return best;
}

float kivReverbDefaultDelayScale(uint32_t lineCount, float rate, float largestRt60Ms) {
    if (!(rate > 0.0f)) return 1.0f;
    const uint32_t* base = BaseDelays(lineCount);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < lineCount; ++i) sum += base[i];
    const float t = largestRt60Ms < 4000.0f ? largestRt60Ms : 4000.0f;
    return 2.5e-4f / (static_cast<float>(sum) / rate) * t;
}

int32_t kivReverbGetLayout(const KivReverbParameters* p, float rate, int sizing, KivReverbLayout* out) {
    if (p == nullptr || out == nullptr) return KivReverbErrorNull;
    *out = KivReverbLayout{};
    if (!(p->rt60LowMs > 0.0f) || !(p->rt60MidMs > 0.0f) || !(p->rt60HighMs > 0.0f) || !(p->delayScale >= 0.0f))
        return KivReverbErrorParameter;
    if (p->lineCount != 0 && p->lineCount != 4 && p->lineCount != 8 && p->lineCount != 16)
        return KivReverbErrorLineCount;
    const float t = LargestRt60(p, sizing != 0);
    const uint32_t lines = p->lineCount != 0 ? p->lineCount : AutomaticLineCount(t);
    const float scale = p->delayScale != 0.0f ? p->delayScale : kivReverbDefaultDelayScale(lines, rate, t);
    const uint32_t* base = BaseDelays(lines);
    out->lineCount = lines;
    out->delayScale = scale;
    uint32_t shortest = 0xFFFFFFFFu;
    uint64_t floats = 0;
    for (uint32_t k = 0; k < lines; ++k) {
        const float product = static_cast<float>(base[k]) * scale;
        const uint32_t length = kivReverbNearestPrime(static_cast<uint32_t>(product));
        out->lineLengths[k] = length;
        if (length < shortest) shortest = length;
        floats += Round8(length);
    }
    const float delay = (p->preDelayMs * 0.001f) * rate;
    const uint32_t d = delay > 0.0f ? static_cast<uint32_t>(delay) : 0;
    out->tapLineOutputs = d >= shortest ? 1 : 0;
    out->outputDelay = out->tapLineOutputs ? d - shortest : d;
    floats += 2 * Round8(out->outputDelay) + KivReverbDiffuserLines * Round8(KivReverbDiffuserCapacity);
    out->memoryBytes = floats * sizeof(float);
    return 0;
}

int32_t kivReverbGetMemorySize(const KivReverbParameters* p, float rate, uint64_t* bytes) {
    if (bytes == nullptr) return KivReverbErrorNull;
    KivReverbLayout sizing, setup;
    int32_t r = kivReverbGetLayout(p, rate, 1, &sizing);
    if (r == 0) r = kivReverbGetLayout(p, rate, 0, &setup);
    if (r != 0) return r;
    *bytes = sizing.memoryBytes > setup.memoryBytes ? sizing.memoryBytes : setup.memoryBytes;
    return 0;
}

int32_t kivReverbGetBoundMemorySize(uint32_t lineCount, float delayScale, float preDelayMs, float rate,
                                    uint64_t* bytes) {
    if (bytes == nullptr) return KivReverbErrorNull;
    if (lineCount != 4 && lineCount != 8 && lineCount != 16) return KivReverbErrorLineCount;
    const uint32_t* base = BaseDelays(lineCount);
    uint64_t floats = 0;
    for (uint32_t k = 0; k < lineCount; ++k)
        floats += Round8(kivReverbNearestPrime(static_cast<uint32_t>(static_cast<float>(base[k]) * delayScale)));
    const float delay = (preDelayMs * 0.001f) * rate;
    const uint32_t d = delay > 0.0f ? static_cast<uint32_t>(delay) : 0;
    floats += 2 * Round8(d) + KivReverbDiffuserLines * Round8(KivReverbDiffuserCapacity);
    *bytes = floats * sizeof(float);
    return 0;
}

void kivReverbDesignDecayFilter(float fs, float gLow, float fLow, float gMid, float fHigh, float gHigh,
                                KivBiquadCoefficients* out) {
    auto clamp = [](float v) { return fminf(fmaxf(v, 1e-5f), 1e4f); };
    fLow = ClampDesignFrequency(fLow, fs);
    fHigh = ClampDesignFrequency(fHigh, fs);
    const float l = clamp(powf(10.0f, gMid * 0.05f));
    const float t = clamp(powf(10.0f, (gLow - gMid) * 0.05f));
    const float c = clamp(powf(10.0f, (gHigh - gMid) * 0.05f));
    const float r = tanf(fLow * kPi / fs) / sqrtf(t);
    const float u = (r - 1.0f) / (r + 1.0f);
    const float v = (t + 1.0f) * 0.5f - u * 0.5f * (1.0f - t);
    const float w = (t + 1.0f) * u * 0.5f - (1.0f - t) * 0.5f;
    float b = tanf(fHigh * kPi / fs) * sqrtf(c);
    b = (b - 1.0f) / (b + 1.0f);
    const float d = (c + 1.0f) * b * 0.5f + (1.0f - c) * 0.5f;
    const float e = b * 0.5f * (1.0f - c) + c * 0.5f + 0.5f;
    out->a1 = u + b;
    out->a2 = u * b;
    out->b0 = e * v * l;
    out->b1 = (e * w + d * v) * l;
    out->b2 = d * w * l;
}

void kivReverbDesignBiquad(KivReverbBiquad* q, int32_t type, float rate, float frequency, float gainDb, float slope) {
    if (q->type == type && q->rate == rate && q->frequency == frequency && q->gainDb == gainDb && q->slope == slope)
        return;
    q->type = type;
    q->rate = rate;
    q->frequency = frequency;
    q->gainDb = gainDb;
    q->slope = slope;
    if (!(rate > 0.0f)) return;
    const float f = ClampDesignFrequency(frequency, rate);
    const float w0 = 2.0f * kPi * f / rate;
    const float cs = cosf(w0), sn = sinf(w0);
    float b0, b1, b2, a0, a1, a2;
    if (type == KivReverbHighPass) {
        const float alpha = sn * 0.70710677f;
        b0 = (1.0f + cs) / 2.0f;
        b1 = -(1.0f + cs);
        b2 = (1.0f + cs) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
    } else {
        const float a = powf(10.0f, gainDb * 0.025f);
        const float s = a + 1.0f / a;
        const float beta = sn * sqrtf((s / slope - s + 2.0f) * a);  // 2 sqrt(A) alpha
        if (type == KivReverbLowShelf) {
            b0 = a * ((a + 1.0f) - (a - 1.0f) * cs + beta);
            b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * cs);
            b2 = a * ((a + 1.0f) - (a - 1.0f) * cs - beta);
            a0 = (a + 1.0f) + (a - 1.0f) * cs + beta;
            a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * cs);
            a2 = (a + 1.0f) + (a - 1.0f) * cs - beta;
        } else {
            b0 = a * ((a + 1.0f) + (a - 1.0f) * cs + beta);
            b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cs);
            b2 = a * ((a + 1.0f) + (a - 1.0f) * cs - beta);
            a0 = (a + 1.0f) - (a - 1.0f) * cs + beta;
            a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cs);
            a2 = (a + 1.0f) - (a - 1.0f) * cs - beta;
        }
    }
    q->k = KivBiquadCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

int32_t kivReverbSetDecay(KivReverbDelayLine* line, const KivReverbDecayParameters* d) {
    line->decayParameters = *d;
    line->decayOn = 0;
    line->threeBand = 0;
    const bool allUnset = d->rt60Low == -1.0f && d->rt60Mid == -1.0f && d->rt60High == -1.0f;
    if (d->sampleRate < 0.0f || allUnset) return 0;
    const float o = static_cast<float>(line->length) / d->sampleRate;
    if (d->lowCrossover != -1.0f && d->highCrossover != -1.0f) {
        const float high = d->highCrossover < d->lowCrossover ? d->lowCrossover : d->highCrossover;
        auto band = [o](float rt60) { return o * (rt60 > 0.0f ? -60000.0f / rt60 : -200.0f); };
        kivReverbDesignDecayFilter(d->sampleRate, band(d->rt60Low), d->lowCrossover, band(d->rt60Mid), high,
                                   band(d->rt60High), &line->decay.k);
        line->decay.s1 = line->decay.s2 = 0.0f;
        line->threeBand = 1;
        line->decayOn = 1;
        return 0;
    }
    float t = d->rt60Low > d->rt60Mid ? d->rt60Low : d->rt60Mid;
    t = t > d->rt60High ? t : d->rt60High;
    if (t <= 0.0f) return KivReverbErrorLength;
    line->gain = powf(10.0f, (-3000.0f / t) * o);
    line->decayOn = 1;
    return 0;
}

int32_t kivReverbSetup(KivReverb* r, const KivReverbParameters* p, float rate, float* memory, uint64_t bytes) {
    if (r == nullptr || p == nullptr || memory == nullptr) return KivReverbErrorNull;
    Kiv::Ox7u::ScopedSseControl mode;
    int32_t result = kivReverbCheckParameters(p);
    if (result != 0) return result;
    KivReverbLayout layout;
    result = kivReverbGetLayout(p, rate, 0, &layout);
    if (result != 0) return result;
    if (layout.memoryBytes > bytes) return KivReverbErrorCapacity;
    memset(r, 0, sizeof(*r));
    r->parameters = *p;

    // Input equaliser.
    float fLow = p->lowShelfHz, fHigh = p->highShelfHz;
    if (fLow > fHigh) {
        const float f = fLow;
        fLow = fHigh;
        fHigh = f;
    }
    const float g = p->broadbandGainDb;
    const float lowGain = fminf(fmaxf(p->lowGainDb, g - 30.0f), g + 30.0f);
    const float highGain = fminf(fmaxf(p->highGainDb, g - 30.0f), g + 30.0f);
    r->broadbandFactor = powf(10.0f, g / 20.0f);
    for (int c = 0; c < 2; ++c) {
        ResetBiquad(r->lowShelf[c]);
        ResetBiquad(r->highShelf[c]);
        kivReverbDesignBiquad(&r->lowShelf[c], KivReverbLowShelf, rate, fLow, lowGain - g, 1.0f);
        kivReverbDesignBiquad(&r->highShelf[c], KivReverbHighShelf, rate, fHigh, highGain - g, 1.0f);
    }

    // Lines, matrix, gain vectors.
    const KivReverbDecayParameters decay{rate, p->rt60LowMs, p->lowCrossoverHz, p->rt60MidMs, p->highCrossoverHz,
                                         p->rt60HighMs};
    float* at = memory;
    const uint32_t lines = layout.lineCount;
    r->lineCount = lines;
    for (uint32_t i = 0; i < lines; ++i) {
        const uint32_t capacity = static_cast<uint32_t>(Round8(layout.lineLengths[i]));
        if (InitLine(r->lines[i], at, capacity, layout.lineLengths[i]) != 0) return KivReverbErrorCapacity;
        kivReverbSetDecay(&r->lines[i], &decay);
        r->lineLengths[i] = layout.lineLengths[i];
        at += capacity;
    }
    const float norm = 1.0f / sqrtf(static_cast<float>(lines));
    for (uint32_t i = 0; i < lines; ++i)
        for (uint32_t j = 0; j < lines; ++j)
            r->matrix[i][j] = (__builtin_popcount(i & j) & 1) ? -norm : norm;
    const int8_t* sl = lines == 4 ? kSignsL4 : lines == 8 ? kSignsL8 : kSignsL16;
    const int8_t* sr = lines == 4 ? kSignsR4 : lines == 8 ? kSignsR8 : kSignsR16;
    for (uint32_t i = 0; i < lines; ++i) {
        r->gL[i] = sl[i] * norm;
        r->gR[i] = sr[i] * norm;
    }

    // Output delays.
    const uint32_t outCapacity = static_cast<uint32_t>(Round8(layout.outputDelay));
    KivReverbDelayLine* outputs[2] = {&r->outputLeft, &r->outputRight};
    for (KivReverbDelayLine* line : outputs) {
        if (InitLine(*line, at, outCapacity, layout.outputDelay) != 0) return KivReverbErrorCapacity;
        kivReverbSetDecay(line, &decay);
        at += outCapacity;
    }
    r->tapLineOutputs = layout.tapLineOutputs;

    // Diffuser: single-band decay from the largest RT60.
    const float t = LargestRt60(p, false);
    const KivReverbDecayParameters single{rate, t, -1.0f, -1.0f, -1.0f, -1.0f};
    for (uint32_t k = 0; k < KivReverbDiffuserLines; ++k) {
        InitLine(r->diffuser[k], at, KivReverbDiffuserCapacity, kDiffuserLengths[k]);
        kivReverbSetDecay(&r->diffuser[k], &single);
        at += Round8(KivReverbDiffuserCapacity);
    }
    r->diffuserCoefficient = kDiffuserCoefficient;

    // Side high-pass.
    ResetBiquad(r->sideHighPass);
    r->sideHighPassOn = p->sideHighPassHz > 0.0f && p->sideHighPassHz <= rate / 2.0f;
    if (r->sideHighPassOn) kivReverbDesignBiquad(&r->sideHighPass, KivReverbHighPass, rate, p->sideHighPassHz, 0, 1);

    r->sampleRate = rate;
    kivReverbClear(r);
    return 0;
}

int32_t kivReverbClear(KivReverb* r) {
    if (r == nullptr) return KivReverbErrorNull;
    for (uint32_t i = 0; i < r->lineCount; ++i) ClearLine(r->lines[i]);
    ClearLine(r->outputLeft);
    ClearLine(r->outputRight);
    for (auto& line : r->diffuser) ClearLine(line);
    for (int c = 0; c < 2; ++c) {
        r->lowShelf[c].s1 = r->lowShelf[c].s2 = 0.0f;
        r->highShelf[c].s1 = r->highShelf[c].s2 = 0.0f;
    }
    r->sideHighPass.s1 = r->sideHighPass.s2 = 0.0f;
    memset(r->y, 0, sizeof(r->y));
    return 0;
}

void kivReverbRunBaseline(KivReverb* r, float* left, float* right, uint32_t frames) {
    ReverbRun<false>(*r, left, right, frames);
}

// ReverbRun built for AVX2: the same arithmetic in the same order, without
// fused multiply-adds, in three-operand instructions.
void kivReverbRunAvx2(KivReverb* r, float* left, float* right, uint32_t frames) {
    auto run = [&] { ReverbRun<true>(*r, left, right, frames); };
    KivLanes::RunAvx2(run);
}

int32_t kivReverbProcess(KivReverb* r, float* left, float* right, uint32_t frames) {
    if (r == nullptr || left == nullptr || right == nullptr) return KivReverbErrorNull;
    if (!(r->sampleRate > 0.0f)) return KivReverbErrorParameter;
    Kiv::Ox7u::ScopedSseControl mode;
    // The lane engine's dispatch, so that a forced baseline reaches it too.
    if (KivLanes::UsesAvx2()) {
        kivReverbRunAvx2(r, left, right, frames);
    } else {
        kivReverbRunBaseline(r, left, right, frames);
    }
    return 0;
}

}  // extern "C"

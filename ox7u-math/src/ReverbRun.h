// The reverberator's block run, built once for the baseline instruction set
// (Reverb.cpp) and once for AVX2 (ReverbAvx2.cpp); the processor picks one.
// Internal linkage: the including files are compiled for different
// instruction sets, and no one of them may lend its copy to another.
// Real-time: no allocation, no lock, no system call.
#pragma once

#include <string.h>

#include "kiv/dsp/SkewedSections.h"
#include "kiv/ox7u/Reverb.h"

namespace {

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
typedef float Lanes __attribute__((vector_size(16)));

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

// Sample by sample over a run, the part that feeds back within it: the
// diffuser on the first four line inputs (sums[t][0], which it leaves as the
// lines' inputs), then every line's decay; outs[t] gets what goes into the
// lines at t. The kind of decay is fixed for the run, and the rings and
// states are locals, so that they stay in registers.
template <uint32_t Q, int Kind>
[[gnu::noinline]] void RunDiffusedDecays(Lanes (*sums)[Q], Lanes (*outs)[Q], uint32_t run, DiffuserRings& rings,
                                         LineDecays<Q>& decays, float g) {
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
template <uint32_t R>
bool RunNetworkLanes(KivReverb& r, float* left, float* right, uint32_t frames) {
    static_assert(R % 4 == 0);
    constexpr uint32_t Q = R / 4;
    constexpr uint32_t kRun = 64;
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
            RunDiffusedDecays<Q, 2>(sums, outs, run, rings, decays, g);
        } else if (kind == 1) {
            RunDiffusedDecays<Q, 1>(sums, outs, run, rings, decays, g);
        } else {
            RunDiffusedDecays<Q, 0>(sums, outs, run, rings, decays, g);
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
// word.
inline void ReverbRun(KivReverb& r, float* left, float* right, uint32_t frames) noexcept {
    float* io[2] = {left, right};
    const float factor = r.broadbandFactor;
    for (int c = 0; c < 2; ++c)
        for (uint32_t n = 0; n < frames; ++n) io[c][n] *= factor;
    RunShelves(r, left, right, frames);
    switch (r.lineCount) {
    case 4:
        if (!RunNetworkLanes<4>(r, left, right, frames)) RunNetwork<4>(r, left, right, frames);
        break;
    case 8:
        if (!RunNetworkLanes<8>(r, left, right, frames)) RunNetwork<8>(r, left, right, frames);
        break;
    default:
        if (!RunNetworkLanes<16>(r, left, right, frames)) RunNetwork<16>(r, left, right, frames);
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

// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/RampedBiquadCascade.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/LaneEngine.h"

namespace {

constexpr std::uint64_t kHeadSize = sizeof(KivRampedBiquadCascade);

KivBiquadCoefficients Blend(const KivBiquadCoefficients& target, const KivBiquadCoefficients& from, float c) {
    const float rest = 1.0f - c;
    return {target.b0 * c + from.b0 * rest, target.b1 * c + from.b1 * rest, target.b2 * c + from.b2 * rest,
            target.a1 * c + from.a1 * rest, target.a2 * c + from.a2 * rest};
}

void Add(KivBiquadCoefficients& k, const KivBiquadCoefficients& d) {
    k.b0 = k.b0 + d.b0;
    k.b1 = k.b1 + d.b1;
    k.b2 = k.b2 + d.b2;
    k.a1 = k.a1 + d.a1;
    k.a2 = k.a2 + d.a2;
}

void CopySets(KivBiquadCoefficients* dst, const KivBiquadCoefficients* src, std::uint32_t n) {
    if (dst != src) std::memmove(dst, src, sizeof(KivBiquadCoefficients) * n);
}

float AdvanceRampFactor(float c, float step) {
    c = c + step;
    return c <= 1.0f ? c : 1.0f;
}

// One cascade's plan for a block: where its ramp ends and the ramp factor
// it stores afterwards.
struct CascadePlan {
    std::uint32_t rampEnd;
    float rampFactor;
    std::uint32_t id;  // cascades with one id share the plan
    bool known = true; // false: rampFactor comes from the lanes that run the block
};

CascadePlan Plan(const KivRampedBiquadCascade* block, std::uint32_t frames) {
    const std::uint32_t ramped = frames < block->remaining ? frames : block->remaining;
    if (block->mode == KivRampModeIncrement) return {ramped, block->rampFactor, 0};
    // The ramp factor of every sample, as each section will compute it.
    float c = block->rampFactor;
    std::uint32_t settledFrom = 0;
    for (; settledFrom < frames; ++settledFrom) {
        c = AdvanceRampFactor(c, block->step);
        if (c == 1.0f) break;
    }
    return {settledFrom, c, 0};
}

// As Plan, without walking a blend-mode ramp that goes on past the first
// sample: its end is then only known to lie past sample 0, and its factor
// is the one its lanes reach.
CascadePlan QuickPlan(const KivRampedBiquadCascade* block, std::uint32_t frames) {
    if (block->mode == KivRampModeIncrement) return Plan(block, frames);
    if (AdvanceRampFactor(block->rampFactor, block->step) == 1.0f) return {0, 1.0f, 0};
    return {frames, block->rampFactor, 0, false};
}

// Four floats in vector lanes; compares give all ones where true.
using Lanes = KivLanes::Float4;
using LaneInts = KivLanes::Int4;

// All ones in every lane where b0 == `b0` and the other four are zero (as
// floats), from two overlapping loads: b0 .. a1 and b1 .. a2.
LaneInts SetIs(const KivBiquadCoefficients& k, float b0) {
    static_assert(offsetof(KivBiquadCoefficients, a2) == 4 * sizeof(float));
    Lanes head, tail;
    std::memcpy(&head, &k.b0, sizeof head);
    std::memcpy(&tail, &k.b1, sizeof tail);
    const Lanes first = {b0, 0.0f, 0.0f, 0.0f};
    return (head == first) & (tail == Lanes{});
}

bool AllLanes(LaneInts mask) {
#if defined(__SSE__)
    return _mm_movemask_ps(reinterpret_cast<__m128>(mask)) == 0xF;
#else
    return (mask[0] & mask[1] & mask[2] & mask[3]) != 0;
#endif
}

// A section that filters with exactly b0 = 1 and zero elsewhere at every
// sample of the block and has zero states passes finite input through: y =
// x + 0 and both states stay zero, up to the sign of zero. That holds while
// ramping too: a blend of two unity sets is c + (1 - c), which is exactly 1
// in binary floating point for every c in [0, 1], and an increment of zero
// keeps the running set.
bool PassesThrough(const KivRampedBiquadCascade* block, std::uint32_t s) {
    const float* states = block->states + 2 * s;
    if (states[0] != 0.0f || states[1] != 0.0f) return false;
    LaneInts unity = SetIs(block->running[s], 1.0f) & SetIs(block->target[s], 1.0f) & SetIs(block->from[s], 1.0f);
    if (block->mode != KivRampModeBlend) unity &= SetIs(block->increments[s], 0.0f);
    return AllLanes(unity);
}

constexpr std::uint32_t kChainCascades = 32;
constexpr std::uint32_t kChainSections = 64;

KivBiquadCoefficients SettledSet(const KivRampedBiquadCascade* block, std::uint32_t s) {
    return block->mode == KivRampModeIncrement ? block->target[s] : Blend(block->target[s], block->from[s], 1.0f);
}

// While an increment-mode ramp is on, the sections run chunk by chunk: the
// coefficient set of every sample of a chunk is worked out first, into a
// table, and the skewed pass then only loads it. That keeps the pass's
// states in registers and lets the blend run as plain array arithmetic. Per
// sample the sets are those of the ramp's arithmetic:
//  - Blend mode: every section advances its own copy of c from the cascade's
//    stored value, so all sections see the same c at the same sample. From
//    the sample where c reaches 1 it stays 1, and the blended set,
//    target*1 + from*0, is `settled` for every later sample.
//  - Increment mode: the ramped samples add `delta` to the running set
//    first; the others use the target set (`settled`).
constexpr std::uint32_t kChunk = 64;

struct CoefficientTable {
    float b0[kChunk];
    float b1[kChunk];
    float b2[kChunk];
    float a1[kChunk];
    float a2[kChunk];
};

struct TableSection {
    const CoefficientTable* k;
    float s1;
    float s2;
    float Tick(float x, std::uint32_t i) {
        const float y = k->b0[i] * x + s1;
        s1 = DotProduct2Plus(k->b1[i], x, -k->a1[i], y, s2);
        s2 = DotProduct2(k->b2[i], x, -k->a2[i], y);
        return y;
    }
};

struct GlidingSection {
    KivBiquadCoefficients settled;
    KivBiquadCoefficients running;
    KivBiquadCoefficients target;
    KivBiquadCoefficients from;
    KivBiquadCoefficients delta;
    float c;
    float step;
    std::uint32_t rampEnd;
    std::uint32_t mode;
    std::uint32_t plan;  // sections of one plan share their ramp factors
};

void Put(CoefficientTable& t, std::uint32_t i, const KivBiquadCoefficients& k) {
    t.b0[i] = k.b0;
    t.b1[i] = k.b1;
    t.b2[i] = k.b2;
    t.a1[i] = k.a1;
    t.a2[i] = k.a2;
}

// The ramp factors of samples start .. start + n of a blend-mode section
// that has not reached rampEnd before start; c is advanced.
std::uint32_t RampFactors(float& c, float step, std::uint32_t start, std::uint32_t n, std::uint32_t rampEnd,
                          float* out) {
    std::uint32_t ramped = 0;
    for (; ramped < n && start + ramped < rampEnd; ++ramped) {
        c = c + step;
        if (!(c <= 1.0f)) c = 1.0f;
        out[ramped] = c;
    }
    return ramped;
}

// Fills the table for samples start .. start + n. `factors` holds the ramp
// factors when `ramped` of them were worked out for this section's plan.
void Fill(GlidingSection& g, CoefficientTable& t, std::uint32_t start, std::uint32_t n, const float* factors,
          std::uint32_t ramped) {
    std::uint32_t i = 0;
    if (g.mode == KivRampModeBlend) {
        const KivBiquadCoefficients& tg = g.target;
        const KivBiquadCoefficients& f = g.from;
        for (; i < ramped; ++i) {
            const float c = factors[i];
            const float rest = 1.0f - c;
            t.b0[i] = tg.b0 * c + f.b0 * rest;
            t.b1[i] = tg.b1 * c + f.b1 * rest;
            t.b2[i] = tg.b2 * c + f.b2 * rest;
            t.a1[i] = tg.a1 * c + f.a1 * rest;
            t.a2[i] = tg.a2 * c + f.a2 * rest;
        }
        if (ramped != 0) {
            g.c = factors[ramped - 1];
            g.running = Blend(tg, f, g.c);
        }
    } else {
        for (; i < n && start + i < g.rampEnd; ++i) {
            Add(g.running, g.delta);
            Put(t, i, g.running);
        }
    }
    for (; i < n; ++i) Put(t, i, g.settled);
}

// Sections in vector lanes. The sections of one buffer form a chain that
// runs skewed across consecutive lanes: in step t the section at position k
// of its chain filters sample t - k, so each step hands every lane's output
// to the next lane (the next section) and takes a new input sample into the
// lane where a chain starts. The chains of all buffers sit side by side, up
// to kPassVectors vectors of four lanes a pass; a chain that does not fit
// goes on in the next pass, which runs after this one over the whole block.
// Every lane does BiquadSectionTick's arithmetic (and, gliding, the blend
// of its ramp) on its own samples in order, so the bits are those of one
// section after another. Lanes before a chain's first sample or after its
// last keep their states (a mask in the first and last steps); lanes after
// the last chain hold zero sets and are never read.
constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kPassVectors = 4;
constexpr std::uint32_t kPassLanes = kLanes * kPassVectors;
constexpr std::uint32_t kStepChunk = 64;
constexpr std::int32_t kNoPosition = 0x3FFFFFFF;

Lanes Select(LaneInts mask, Lanes yes, Lanes no) {
    return reinterpret_cast<Lanes>((mask & reinterpret_cast<LaneInts>(yes)) | (~mask & reinterpret_cast<LaneInts>(no)));
}

// AdvanceRampFactor in every lane: c + step when below 1, else 1 (also for
// a sum that is not a number); minps does exactly that in one instruction.
Lanes AdvanceRampFactors(Lanes c, Lanes step) {
    const Lanes one = {1.0f, 1.0f, 1.0f, 1.0f};
#if defined(__SSE__)
    return _mm_min_ps(c + step, one);
#else
    const Lanes next = c + step;
    return Select(next < one, next, one);
#endif
}

// What one pass holds, lane by lane.
template <std::uint32_t V>
struct LaneBank {
    Lanes b0[V], b1[V], b2[V], na1[V], na2[V];
    Lanes s1[V], s2[V], y[V];
    // Gliding: each lane's blend runs as KivRampModeBlend does.
    Lanes targetSet[5][V], fromSet[5][V], c[V], step[V];
    LaneInts shifts[V];    // all ones where a lane takes the previous lane's output
    LaneInts position[V];  // the lane's place in its chain, kNoPosition after the last chain
};

// The step's state of the lanes, in registers while a run of steps lasts.
template <std::uint32_t V>
struct LaneRegisters {
    Lanes s1[V], s2[V], y[V], c[V];
    explicit LaneRegisters(const LaneBank<V>& bank) {
#pragma GCC unroll 8
        for (std::uint32_t v = 0; v < V; ++v) {
            s1[v] = bank.s1[v];
            s2[v] = bank.s2[v];
            y[v] = bank.y[v];
            c[v] = bank.c[v];
        }
    }
    void Keep(LaneBank<V>& bank) const {
#pragma GCC unroll 8
        for (std::uint32_t v = 0; v < V; ++v) {
            bank.s1[v] = s1[v];
            bank.s2[v] = s2[v];
            bank.y[v] = y[v];
            bank.c[v] = c[v];
        }
    }
};

// One step of every lane: `input(v)` gives vector v's new samples (zero
// where no chain starts), `output(v, y)` takes its outputs. `step` is the
// step's index, used only when Masked.
template <std::uint32_t V, bool Glide, bool Masked, bool Shift, class Input, class Output>
inline void LaneStep(const LaneBank<V>& bank, LaneRegisters<V>& r, std::int32_t step, std::int32_t frames,
                     Input&& input, Output&& output) {
    const Lanes one = {1.0f, 1.0f, 1.0f, 1.0f};
    [[maybe_unused]] Lanes previous = r.y[V - 1];
#pragma GCC unroll 8
    for (std::uint32_t v = 0; v < V; ++v) {
        Lanes x = input(v);
        if constexpr (Shift) {
            // {previous[3], y[0], y[1], y[2]} in two single shuffles.
            const Lanes high = __builtin_shufflevector(previous, r.y[v], 3, 3, 4, 4);
            const Lanes shifted = __builtin_shufflevector(high, r.y[v], 0, 2, 5, 6);
            previous = r.y[v];
            x = reinterpret_cast<Lanes>(reinterpret_cast<LaneInts>(x) |
                                        (reinterpret_cast<LaneInts>(shifted) & bank.shifts[v]));
        }
        Lanes b0 = bank.b0[v], b1 = bank.b1[v], b2 = bank.b2[v], na1 = bank.na1[v], na2 = bank.na2[v];
        Lanes c = r.c[v];
        if constexpr (Glide) {
            c = AdvanceRampFactors(c, bank.step[v]);
            const Lanes rest = one - c;
            b0 = bank.targetSet[0][v] * c + bank.fromSet[0][v] * rest;
            b1 = bank.targetSet[1][v] * c + bank.fromSet[1][v] * rest;
            b2 = bank.targetSet[2][v] * c + bank.fromSet[2][v] * rest;
            na1 = -(bank.targetSet[3][v] * c + bank.fromSet[3][v] * rest);
            na2 = -(bank.targetSet[4][v] * c + bank.fromSet[4][v] * rest);
        }
        // BiquadSectionTick.
        const Lanes y = b0 * x + r.s1[v];
        const Lanes s1 = b1 * x + na1 * y + r.s2[v];
        const Lanes s2 = b2 * x + na2 * y;
        if constexpr (Masked) {
            const LaneInts now = {step, step, step, step};
            const LaneInts count = {frames, frames, frames, frames};
            const LaneInts active = (bank.position[v] <= now) & ((now - bank.position[v]) < count);
            r.s1[v] = Select(active, s1, r.s1[v]);
            r.s2[v] = Select(active, s2, r.s2[v]);
            if constexpr (Glide) r.c[v] = Select(active, c, r.c[v]);
        } else {
            r.s1[v] = s1;
            r.s2[v] = s2;
            if constexpr (Glide) r.c[v] = c;
        }
        r.y[v] = y;
        output(v, y);
    }
}

// One chain's run of sections in a pass.
struct LaneSegment {
    float* buffer;
    std::uint32_t first;   // its first lane
    std::uint32_t length;  // sections
};

// Steps [from, to) through staging tables, a chunk at a time: the inputs
// are spread into vectors first, the chains' outputs taken out afterwards.
template <std::uint32_t V, bool Glide, bool Masked, bool Shift>
void StagedSteps(LaneBank<V>& bank, const LaneSegment* segments, std::uint32_t segmentCount, std::uint32_t from,
                 std::uint32_t to, std::uint32_t frames) {
    if (from >= to) return;
    alignas(16) Lanes in[V][kStepChunk];
    alignas(16) Lanes out[V][kStepChunk];
    std::memset(static_cast<void*>(in), 0, sizeof in);
    for (std::uint32_t t0 = from; t0 < to; t0 += kStepChunk) {
        const std::uint32_t n = to - t0 < kStepChunk ? to - t0 : kStepChunk;
        // Steps past the block's end take no input: their lanes are masked.
        const std::uint32_t fed = t0 < frames ? (frames - t0 < n ? frames - t0 : n) : 0;
        for (std::uint32_t g = 0; g < segmentCount; ++g) {
            const LaneSegment& segment = segments[g];
            float* lane = reinterpret_cast<float*>(in[segment.first / kLanes]) + segment.first % kLanes;
            const float* source = segment.buffer + t0;
            for (std::uint32_t t = 0; t < fed; ++t) lane[kLanes * t] = source[t];
        }
        LaneRegisters<V> r(bank);
        for (std::uint32_t t = 0; t < n; ++t) {
            LaneStep<V, Glide, Masked, Shift>(
                bank, r, static_cast<std::int32_t>(t0 + t), static_cast<std::int32_t>(frames),
                [&](std::uint32_t v) { return in[v][t]; }, [&](std::uint32_t v, Lanes y) { out[v][t] = y; });
        }
        r.Keep(bank);
        // The chain's last lane gives sample t - lag in step t.
        for (std::uint32_t g = 0; g < segmentCount; ++g) {
            const LaneSegment& segment = segments[g];
            const std::uint32_t last = segment.first + segment.length - 1;
            const float* lane = reinterpret_cast<const float*>(out[last / kLanes]) + last % kLanes;
            const std::uint32_t lag = segment.length - 1;
            const std::uint32_t first = lag > t0 ? lag - t0 : 0;
            const std::uint32_t end = frames + lag - t0 < n ? frames + lag - t0 : n;
            if (first >= end) continue;
            float* target = segment.buffer + (t0 + first - lag);
            for (std::uint32_t step = first; step < end; ++step) target[step - first] = lane[kLanes * step];
        }
    }
}

// Steps [from, to) of one vector of U lanes in use straight from and to the
// buffers, for a pass whose few lanes wait on their recursions: the loads
// and stores then cost no time. The steps lie where every chain has begun
// and none has ended, so every lane may read and write its chain's buffer:
// a lane that takes the previous lane's output masks its read away, and a
// chain's lanes store in order, its last lane last.
template <std::uint32_t U, bool Glide, bool Shift>
void DirectSteps(LaneBank<1>& bank, const LaneSegment* segments, std::uint32_t segmentCount, std::uint32_t from,
                 std::uint32_t to) {
    const float* source[kLanes] = {};
    float* target[kLanes] = {};
    for (std::uint32_t g = 0; g < segmentCount; ++g) {
        const LaneSegment& segment = segments[g];
        for (std::uint32_t k = 0; k < segment.length; ++k) {
            source[segment.first + k] = segment.buffer + from;
            target[segment.first + k] = segment.buffer + (from - (segment.length - 1));
        }
    }
    const LaneInts fresh = ~bank.shifts[0];
    LaneRegisters<1> r(bank);
    for (std::uint32_t i = 0; i < to - from; ++i) {
        LaneStep<1, Glide, false, Shift>(
            bank, r, 0, 0,
            [&](std::uint32_t) {
                Lanes x = {};
#pragma GCC unroll 4
                for (std::uint32_t l = 0; l < U; ++l) x[l] = source[l][i];
                if constexpr (Shift) x = reinterpret_cast<Lanes>(reinterpret_cast<LaneInts>(x) & fresh);
                return x;
            },
            [&](std::uint32_t, Lanes y) {
#pragma GCC unroll 4
                for (std::uint32_t l = 0; l < U; ++l) target[l][i] = y[l];
            });
    }
    r.Keep(bank);
}

template <std::uint32_t V, bool Glide, bool Shift>
void RunLaneSteps(LaneBank<V>& bank, const LaneSegment* segments, std::uint32_t segmentCount, std::uint32_t longest,
                  std::uint32_t frames) {
    const std::uint32_t steps = frames + longest - 1;
    // Every lane runs from step longest - 1 until step frames.
    const std::uint32_t begun = longest - 1, ended = frames;
    if (begun >= ended) {
        StagedSteps<V, Glide, true, Shift>(bank, segments, segmentCount, 0, steps, frames);
        return;
    }
    StagedSteps<V, Glide, true, Shift>(bank, segments, segmentCount, 0, begun, frames);
    if constexpr (V == 1) {
        std::uint32_t used = 0;
        for (std::uint32_t g = 0; g < segmentCount; ++g) used += segments[g].length;
        switch (used) {
            case 1: DirectSteps<1, Glide, Shift>(bank, segments, segmentCount, begun, ended); break;
            case 2: DirectSteps<2, Glide, Shift>(bank, segments, segmentCount, begun, ended); break;
            case 3: DirectSteps<3, Glide, Shift>(bank, segments, segmentCount, begun, ended); break;
            default: DirectSteps<4, Glide, Shift>(bank, segments, segmentCount, begun, ended); break;
        }
    } else {
        StagedSteps<V, Glide, false, Shift>(bank, segments, segmentCount, begun, ended, frames);
    }
    StagedSteps<V, Glide, true, Shift>(bank, segments, segmentCount, ended, steps, frames);
}

template <std::uint32_t V, bool Glide>
void RunLanePass(LaneBank<V>& bank, const LaneSegment* segments, std::uint32_t segmentCount, std::uint32_t longest,
                 std::uint32_t frames) {
    if (longest == 1) {
        RunLaneSteps<V, Glide, false>(bank, segments, segmentCount, longest, frames);
    } else {
        RunLaneSteps<V, Glide, true>(bank, segments, segmentCount, longest, frames);
    }
}

// Settled sections of two buffers with chains of one length, the buffers
// side by side: pair k is the section at place k of both chains, and vector
// v holds pairs 2v and 2v + 1 as {a's 2v, b's 2v, a's 2v + 1, b's 2v + 1}.
// In step t pair k filters sample t - k, taking pair k - 1's output of step
// t - 1, so a step moves every vector's outputs up two lanes. Each lane does
// BiquadSectionTick's arithmetic on its samples in order: the same bits.
// Odd: 2V - 1 pairs, the high half of the last vector unused.
template <std::uint32_t V>
struct PairBank {
    Lanes b0[V], b1[V], b2[V], na1[V], na2[V];
    Lanes s1[V], s2[V];
    LaneInts position[V];  // the lane's pair, kNoPosition where unused
};

// One step; lanes 0 and 1 of `input` are the new samples of a and b. With
// Masked, lanes whose pair has not begun or has ended keep their states.
// Gives the last vector.
template <std::uint32_t V, bool Masked>
[[gnu::always_inline]] inline Lanes PairStep(const PairBank<V>& bank, Lanes* s1, Lanes* s2, Lanes* y, Lanes input,
                                             std::int32_t step, std::int32_t frames) {
    Lanes x[V];
    x[0] = __builtin_shufflevector(input, y[0], 0, 1, 4, 5);
#pragma GCC unroll 8
    for (std::uint32_t v = 1; v < V; ++v) x[v] = __builtin_shufflevector(y[v - 1], y[v], 2, 3, 4, 5);
#pragma GCC unroll 8
    for (std::uint32_t v = 0; v < V; ++v) {
        const Lanes out = bank.b0[v] * x[v] + s1[v];
        const Lanes n1 = bank.b1[v] * x[v] + bank.na1[v] * out + s2[v];
        const Lanes n2 = bank.b2[v] * x[v] + bank.na2[v] * out;
        if constexpr (Masked) {
            const LaneInts now = {step, step, step, step};
            const LaneInts count = {frames, frames, frames, frames};
            const LaneInts active = (bank.position[v] <= now) & ((now - bank.position[v]) < count);
            s1[v] = Select(active, n1, s1[v]);
            s2[v] = Select(active, n2, s2[v]);
        } else {
            s1[v] = n1;
            s2[v] = n2;
        }
        y[v] = out;
    }
    return y[V - 1];
}

template <std::uint32_t V, bool Odd>
void RunPairSteps(PairBank<V>& bank, float* a, float* b, std::uint32_t frames) {
    constexpr std::uint32_t lag = 2 * V - (Odd ? 2 : 1);
    constexpr int h = Odd ? 0 : 2;  // the last pair's lanes
    Lanes s1[V], s2[V], y[V];
#pragma GCC unroll 8
    for (std::uint32_t v = 0; v < V; ++v) {
        s1[v] = bank.s1[v];
        s2[v] = bank.s2[v];
        y[v] = Lanes{};
    }
    const std::int32_t count = static_cast<std::int32_t>(frames);
    auto masked = [&](std::uint32_t t) {
        Lanes in = {};
        if (t < frames) in = Lanes{a[t], b[t], 0.0f, 0.0f};
        const Lanes out = PairStep<V, true>(bank, s1, s2, y, in, static_cast<std::int32_t>(t), count);
        if (t >= lag && t - lag < frames) {
            a[t - lag] = out[h];
            b[t - lag] = out[h + 1];
        }
    };
    std::uint32_t t = 0;
    for (; t < lag; ++t) masked(t);
    // Every pair runs from step lag until step frames.
    for (; t + 4 <= frames; t += 4) {
        Lanes la, lb;
        std::memcpy(&la, a + t, sizeof la);
        std::memcpy(&lb, b + t, sizeof lb);
        const Lanes lo = __builtin_shufflevector(la, lb, 0, 4, 1, 5);
        const Lanes hi = __builtin_shufflevector(la, lb, 2, 6, 3, 7);
        const Lanes o0 = PairStep<V, false>(bank, s1, s2, y, lo, 0, 0);
        const Lanes o1 = PairStep<V, false>(bank, s1, s2, y, __builtin_shufflevector(lo, lo, 2, 3, 2, 3), 0, 0);
        const Lanes o2 = PairStep<V, false>(bank, s1, s2, y, hi, 0, 0);
        const Lanes o3 = PairStep<V, false>(bank, s1, s2, y, __builtin_shufflevector(hi, hi, 2, 3, 2, 3), 0, 0);
        const Lanes o01 = __builtin_shufflevector(o0, o1, h, h + 1, h + 4, h + 5);
        const Lanes o23 = __builtin_shufflevector(o2, o3, h, h + 1, h + 4, h + 5);
        const Lanes oa = __builtin_shufflevector(o01, o23, 0, 2, 4, 6);
        const Lanes ob = __builtin_shufflevector(o01, o23, 1, 3, 5, 7);
        std::memcpy(a + (t - lag), &oa, sizeof oa);
        std::memcpy(b + (t - lag), &ob, sizeof ob);
    }
    for (; t < frames; ++t) {
        const Lanes out = PairStep<V, false>(bank, s1, s2, y, Lanes{a[t], b[t], 0.0f, 0.0f}, 0, 0);
        a[t - lag] = out[h];
        b[t - lag] = out[h + 1];
    }
    for (; t < frames + lag; ++t) masked(t);
#pragma GCC unroll 8
    for (std::uint32_t v = 0; v < V; ++v) {
        bank.s1[v] = s1[v];
        bank.s2[v] = s2[v];
    }
}

// Lane w of vector v of a lane or pair bank takes section s of `block` as
// it stands settled, its feedback coefficients negated.
template <class Bank>
void PutSettledSet(Bank& bank, std::uint32_t v, std::uint32_t w, const KivRampedBiquadCascade* block, std::uint32_t s) {
    const KivBiquadCoefficients k = SettledSet(block, s);
    bank.b0[v][w] = k.b0;
    bank.b1[v][w] = k.b1;
    bank.b2[v][w] = k.b2;
    bank.na1[v][w] = -k.a1;
    bank.na2[v][w] = -k.a2;
}

// Sections of several cascades, in order, run in one skewed pass, each in
// place on its cascade's buffer.
class SectionChain {
public:
    SectionChain(KivRampedBiquadCascade* const* cascades, float* const* buffers, CascadePlan* plans,
                 std::uint32_t frames)
        : cascades_(cascades), buffers_(buffers), plans_(plans), frames_(frames) {}

    void Add(std::uint32_t cascade, std::uint32_t s) {
        if (count_ == kChainSections) Run();
        owner_[count_] = cascade;
        section_[count_] = s;
        ++count_;
        ramping_ = ramping_ || plans_[cascade].rampEnd != 0;
        incrementRamping_ = incrementRamping_ ||
                            (plans_[cascade].rampEnd != 0 && cascades_[cascade]->mode == KivRampModeIncrement);
    }

    // Settled sections of two buffers, as many on each, in pairs; else in
    // lanes; a few settled sections, whose recursions bound the time, as
    // plain skewed groups; while an increment-mode ramp is on, group
    // after group over per-chunk coefficient tables.
    void Run() {
        if (incrementRamping_) {
            RunGliding();
        } else if (!ramping_ && RunPairs()) {
            // Ran in pairs.
        } else if (count_ <= kLanes && !ramping_) {
            KivDspDetail::RunRoutedCascade<KivDspDetail::FixedSection>(
                count_, frames_,
                [&](std::uint32_t i) {
                    const KivRampedBiquadCascade* block = cascades_[owner_[i]];
                    const std::uint32_t s = section_[i];
                    return KivDspDetail::FixedSection{SettledSet(block, s), block->states[2 * s],
                                                      block->states[2 * s + 1]};
                },
                [&](std::uint32_t i, const KivDspDetail::FixedSection& ran) {
                    Store(i, ran.k, ran.k, ran.s1, ran.s2);
                },
                [&](std::uint32_t i, const float*& in, float*& out) { in = out = buffers_[owner_[i]]; });
        } else {
            RunLanes();
        }
        count_ = 0;
        ramping_ = false;
        incrementRamping_ = false;
    }

private:
    // Settled sections of two buffers, as many on each, in pairs side by
    // side, passes of at most kPassLanes / 2 pairs as even as can be; false
    // when the sections are not so.
    bool RunPairs() {
        std::uint32_t first[kChainSections], second[kChainSections];
        std::uint32_t inFirst = 0, inSecond = 0;
        float* a = count_ != 0 ? buffers_[owner_[0]] : nullptr;
        float* b = nullptr;
        for (std::uint32_t i = 0; i < count_; ++i) {
            float* buffer = buffers_[owner_[i]];
            if (buffer == a) {
                first[inFirst++] = i;
            } else if (b == nullptr || buffer == b) {
                b = buffer;
                second[inSecond++] = i;
            } else {
                return false;
            }
        }
        if (b == nullptr || inFirst != inSecond) return false;
        constexpr std::uint32_t most = kPassLanes / 2;
        const std::uint32_t passes = (inFirst + most - 1) / most;
        const std::uint32_t perPass = (inFirst + passes - 1) / passes;
        for (std::uint32_t done = 0; done < inFirst; done += perPass) {
            const std::uint32_t pairs = inFirst - done < perPass ? inFirst - done : perPass;
            const std::uint32_t* p = first + done;
            const std::uint32_t* q = second + done;
            switch (pairs) {
                case 1: RunPairPass<1, true>(p, q, a, b); break;
                case 2: RunPairPass<1, false>(p, q, a, b); break;
                case 3: RunPairPass<2, true>(p, q, a, b); break;
                case 4: RunPairPass<2, false>(p, q, a, b); break;
                case 5: RunPairPass<3, true>(p, q, a, b); break;
                case 6: RunPairPass<3, false>(p, q, a, b); break;
                case 7: RunPairPass<4, true>(p, q, a, b); break;
                default: RunPairPass<4, false>(p, q, a, b); break;
            }
        }
        return true;
    }

    // `first` and `second` name the gathered sections of a and b, pair by pair.
    template <std::uint32_t V, bool Odd>
    void RunPairPass(const std::uint32_t* first, const std::uint32_t* second, float* a, float* b) {
        constexpr std::uint32_t pairs = 2 * V - (Odd ? 1 : 0);
        PairBank<V> bank{};
        for (std::uint32_t l = 0; l < V * kLanes; ++l) bank.position[l / kLanes][l % kLanes] = kNoPosition;
        for (std::uint32_t p = 0; p < pairs; ++p) {
            for (std::uint32_t side = 0; side < 2; ++side) {
                const std::uint32_t i = side == 0 ? first[p] : second[p];
                const std::uint32_t v = p / 2, w = 2 * (p % 2) + side;
                const KivRampedBiquadCascade* block = cascades_[owner_[i]];
                const std::uint32_t s = section_[i];
                PutSettledSet(bank, v, w, block, s);
                bank.s1[v][w] = block->states[2 * s];
                bank.s2[v][w] = block->states[2 * s + 1];
                bank.position[v][w] = static_cast<std::int32_t>(p);
            }
        }
        // Built for AVX2 where it runs: the same arithmetic in the same
        // order, without fused multiply-adds, in three-operand instructions.
        KivLanes::Dispatch([&] { RunPairSteps<V, Odd>(bank, a, b, frames_); });
        for (std::uint32_t p = 0; p < pairs; ++p) {
            for (std::uint32_t side = 0; side < 2; ++side) {
                const std::uint32_t i = side == 0 ? first[p] : second[p];
                const std::uint32_t v = p / 2, w = 2 * (p % 2) + side;
                const KivBiquadCoefficients k = SettledSet(cascades_[owner_[i]], section_[i]);
                Store(i, k, k, bank.s1[v][w], bank.s2[v][w]);
            }
        }
    }

    // The gathered sections in lanes: the chains of each buffer in order,
    // passes of at most kPassLanes lanes as even as can be.
    void RunLanes() {
        if (count_ == 0) return;
        std::uint32_t order[kChainSections];
        float* chainBuffer[kChainSections];
        std::uint32_t chainLength[kChainSections];
        std::uint32_t chains = 0;
        // Sections grouped by buffer, each buffer's in the order given.
        for (std::uint32_t i = 0; i < count_; ++i) {
            float* buffer = buffers_[owner_[i]];
            std::uint32_t c = 0;
            while (c < chains && chainBuffer[c] != buffer) ++c;
            if (c == chains) {
                chainBuffer[chains] = buffer;
                chainLength[chains++] = 0;
            }
            ++chainLength[c];
        }
        {
            std::uint32_t at[kChainSections];
            std::uint32_t next = 0;
            for (std::uint32_t c = 0; c < chains; ++c) {
                at[c] = next;
                next += chainLength[c];
            }
            for (std::uint32_t i = 0; i < count_; ++i) {
                std::uint32_t c = 0;
                while (chainBuffer[c] != buffers_[owner_[i]]) ++c;
                order[at[c]++] = i;
            }
        }
        const std::uint32_t passes = (count_ + kPassLanes - 1) / kPassLanes;
        const std::uint32_t perPass = (count_ + passes - 1) / passes;
        std::uint32_t chain = 0, inChain = 0, placed = 0;
        while (placed < count_) {
            const std::uint32_t lanes = count_ - placed < perPass ? count_ - placed : perPass;
            LaneSegment segments[kPassLanes];
            std::uint32_t segmentCount = 0, longest = 0, filled = 0;
            while (filled < lanes) {
                const std::uint32_t left = chainLength[chain] - inChain;
                const std::uint32_t take = left < lanes - filled ? left : lanes - filled;
                segments[segmentCount++] = {chainBuffer[chain], filled, take};
                longest = take > longest ? take : longest;
                filled += take;
                inChain += take;
                if (inChain == chainLength[chain]) {
                    ++chain;
                    inChain = 0;
                }
            }
            const std::uint32_t* sections = order + placed;
            switch ((lanes + kLanes - 1) / kLanes) {
                case 1: RunPass<1>(sections, lanes, segments, segmentCount, longest); break;
                case 2: RunPass<2>(sections, lanes, segments, segmentCount, longest); break;
                case 3: RunPass<3>(sections, lanes, segments, segmentCount, longest); break;
                default: RunPass<4>(sections, lanes, segments, segmentCount, longest); break;
            }
            placed += lanes;
        }
    }

    // `sections` name the gathered sections lane by lane.
    template <std::uint32_t V>
    void RunPass(const std::uint32_t* sections, std::uint32_t lanes, const LaneSegment* segments,
                 std::uint32_t segmentCount, std::uint32_t longest) {
        LaneBank<V> bank;
        std::memset(static_cast<void*>(&bank), 0, sizeof bank);
        bool glide = false;
        for (std::uint32_t l = 0; l < lanes; ++l) glide = glide || plans_[owner_[sections[l]]].rampEnd != 0;
        for (std::uint32_t l = 0; l < V * kLanes; ++l) {
            const std::uint32_t v = l / kLanes, w = l % kLanes;
            bank.position[v][w] = kNoPosition;
            bank.c[v][w] = 1.0f;
        }
        for (std::uint32_t g = 0; g < segmentCount; ++g) {
            for (std::uint32_t k = 0; k < segments[g].length; ++k) {
                const std::uint32_t l = segments[g].first + k;
                bank.position[l / kLanes][l % kLanes] = static_cast<std::int32_t>(k);
            }
            for (std::uint32_t k = 1; k < segments[g].length; ++k) {
                const std::uint32_t l = segments[g].first + k;
                bank.shifts[l / kLanes][l % kLanes] = -1;
            }
        }
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const std::uint32_t v = l / kLanes, w = l % kLanes;
            const KivRampedBiquadCascade* block = cascades_[owner_[sections[l]]];
            const std::uint32_t s = section_[sections[l]];
            PutSettledSet(bank, v, w, block, s);
            // Increment mode comes here settled only: its target set throughout.
            const bool blend = block->mode == KivRampModeBlend;
            const KivBiquadCoefficients& to = block->target[s];
            const KivBiquadCoefficients& from = blend ? block->from[s] : block->target[s];
            const float t[5] = {to.b0, to.b1, to.b2, to.a1, to.a2};
            const float f[5] = {from.b0, from.b1, from.b2, from.a1, from.a2};
            for (std::uint32_t q = 0; q < 5; ++q) {
                bank.targetSet[q][v][w] = t[q];
                bank.fromSet[q][v][w] = f[q];
            }
            bank.c[v][w] = blend ? block->rampFactor : 1.0f;
            bank.step[v][w] = blend ? block->step : 0.0f;
            bank.s1[v][w] = block->states[2 * s];
            bank.s2[v][w] = block->states[2 * s + 1];
        }
        if (glide) {
            RunLanePass<V, true>(bank, segments, segmentCount, longest, frames_);
        } else {
            RunLanePass<V, false>(bank, segments, segmentCount, longest, frames_);
        }
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const std::uint32_t v = l / kLanes, w = l % kLanes;
            const std::uint32_t i = sections[l];
            const KivRampedBiquadCascade* block = cascades_[owner_[i]];
            const std::uint32_t s = section_[i];
            KivRampedBiquadCascade* out = cascades_[owner_[i]];
            // Blend mode: the last blended set, the settled one once c is 1.
            const bool blend = glide && block->mode == KivRampModeBlend;
            out->running[s] = blend ? Blend(block->target[s], block->from[s], bank.c[v][w]) : SettledSet(block, s);
            out->states[2 * s] = bank.s1[v][w];
            out->states[2 * s + 1] = bank.s2[v][w];
            CascadePlan& plan = plans_[owner_[i]];
            if (!plan.known) {
                plan.rampFactor = bank.c[v][w];
                plan.known = true;
            }
        }
    }

    // Runs the gathered sections chunk by chunk; within a chunk group after
    // group, each over its table. A plan's ramp factors are advanced once per
    // chunk; each of its blend-mode sections works them out again from the
    // chunk's first value, the same arithmetic, so the same bits.
    void RunGliding() {
        GlidingSection g[kChainSections];
        float s1[kChainSections];
        float s2[kChainSections];
        for (std::uint32_t i = 0; i < count_; ++i) {
            const std::uint32_t owner = owner_[i];
            const KivRampedBiquadCascade* block = cascades_[owner];
            const std::uint32_t s = section_[i];
            g[i] = {SettledSet(block, s), block->running[s], block->target[s], block->from[s], block->increments[s],
                    block->rampFactor,    block->step,       plans_[owner].rampEnd, block->mode, plans_[owner].id};
            s1[i] = block->states[2 * s];
            s2[i] = block->states[2 * s + 1];
        }
        PlanRamps ramps;
        bool known[kChainCascades] = {};
        for (std::uint32_t start = 0; start < frames_; start += kChunk) {
            const std::uint32_t n = frames_ - start < kChunk ? frames_ - start : kChunk;
            bool done[kChainCascades] = {};
            for (std::uint32_t i = 0; i < count_; ++i) {
                const std::uint32_t plan = g[i].plan;
                if (g[i].mode != KivRampModeBlend || done[plan]) continue;
                if (!known[plan]) {
                    ramps.c[plan] = g[i].c;
                    known[plan] = true;
                }
                ramps.first[plan] = ramps.c[plan];
                ramps.step[plan] = g[i].step;
                ramps.end[plan] = g[i].rampEnd;
                float factors[kChunk];
                RampFactors(ramps.c[plan], g[i].step, start, n, g[i].rampEnd, factors);
                done[plan] = true;
            }
            KivDspDetail::ForEachGroup(count_, [&]<std::uint32_t N>(std::uint32_t first) {
                RunGlidingGroup<N>(g + first, s1 + first, s2 + first, first, start, n, ramps);
            });
        }
        for (std::uint32_t i = 0; i < count_; ++i) Store(i, g[i].settled, g[i].running, s1[i], s2[i]);
    }

    // Where the blend-mode plans' ramps stand in a chunk.
    struct PlanRamps {
        float c[kChainCascades];      // after the chunk
        float first[kChainCascades];  // before it
        float step[kChainCascades];
        std::uint32_t end[kChainCascades];
    };

    // Gathered sections first .. first + N - 1 over samples start .. start + n.
    template <std::uint32_t N>
    [[gnu::noinline]] void RunGlidingGroup(GlidingSection* g, float* s1, float* s2, std::uint32_t first,
                                           std::uint32_t start, std::uint32_t n, const PlanRamps& ramps) {
        CoefficientTable tables[N];
        TableSection run[N];
        const float* in[N];
        float* out[N];
        for (std::uint32_t j = 0; j < N; ++j) {
            in[j] = out[j] = buffers_[owner_[first + j]] + start;
            GlidingSection& section = g[j];
            const bool blend = section.mode == KivRampModeBlend;
            float factors[kChunk];
            std::uint32_t ramped = 0;
            if (blend) {
                const std::uint32_t plan = section.plan;
                float c = ramps.first[plan];
                ramped = RampFactors(c, ramps.step[plan], start, n, ramps.end[plan], factors);
            }
            Fill(section, tables[j], start, n, blend ? factors : nullptr, ramped);
            run[j] = {&tables[j], s1[j], s2[j]};
        }
        KivDspDetail::RunSkewedRouted<N>(run, in, out, n);
        for (std::uint32_t j = 0; j < N; ++j) {
            s1[j] = run[j].s1;
            s2[j] = run[j].s2;
        }
    }

    void Store(std::uint32_t i, const KivBiquadCoefficients& settled, const KivBiquadCoefficients& running, float s1,
               float s2) {
        KivRampedBiquadCascade* block = cascades_[owner_[i]];
        const std::uint32_t s = section_[i];
        // With samples after the ramp the settled set was in use last.
        block->running[s] = plans_[owner_[i]].rampEnd < frames_ ? settled : running;
        block->states[2 * s] = s1;
        block->states[2 * s + 1] = s2;
    }

    KivRampedBiquadCascade* const* cascades_;
    float* const* buffers_;
    CascadePlan* plans_;
    std::uint32_t frames_;
    std::uint32_t count_ = 0;
    bool ramping_ = false;
    bool incrementRamping_ = false;
    std::uint32_t owner_[kChainSections];
    std::uint32_t section_[kChainSections];
};

// Runs up to kChainCascades cascades of valid mode, each in place on its
// buffer, those of one buffer in order, and advances their ramps. With
// `skipUnity`, sections that pass the signal through are left out.
void RunChain(KivRampedBiquadCascade* const* cascades, float* const* buffers, std::uint32_t count,
              std::uint32_t frames, bool skipUnity) {
    if (frames == 0) return;
    // The sections run in lanes unless an increment-mode ramp is on; those
    // take the sections' own passes, which need every plan in full.
    bool lanes = true;
    for (std::uint32_t j = 0; j < count; ++j)
        lanes = lanes && !(cascades[j]->mode == KivRampModeIncrement && cascades[j]->remaining != 0);
    CascadePlan plans[kChainCascades];
    for (std::uint32_t j = 0; j < count; ++j) {
        // Cascades that glide together share one plan.
        const KivRampedBiquadCascade* a = cascades[j];
        const KivRampedBiquadCascade* b = j > 0 ? cascades[j - 1] : nullptr;
        const bool same = b != nullptr && a->mode == b->mode && a->rampFactor == b->rampFactor &&
                          a->step == b->step && a->remaining == b->remaining;
        if (same) {
            plans[j] = plans[j - 1];
        } else {
            plans[j] = lanes ? QuickPlan(a, frames) : Plan(a, frames);
            plans[j].id = j;
        }
    }
    SectionChain chain(cascades, buffers, plans, frames);
    for (std::uint32_t j = 0; j < count; ++j) {
        for (std::uint32_t s = 0; s < cascades[j]->sectionCount; ++s) {
            if (!skipUnity || !PassesThrough(cascades[j], s)) chain.Add(j, s);
        }
    }
    chain.Run();
    for (std::uint32_t j = 0; j < count; ++j) {
        KivRampedBiquadCascade* block = cascades[j];
        const std::uint32_t ramped = frames < block->remaining ? frames : block->remaining;
        // A cascade none of whose sections ran takes the factor of its plan's
        // first cascade, walked here once when none of those ran either.
        if (!plans[j].known) {
            CascadePlan& shared = plans[plans[j].id];
            if (!shared.known) {
                shared.rampFactor = Plan(cascades[shared.id], frames).rampFactor;
                shared.known = true;
            }
            plans[j].rampFactor = shared.rampFactor;
        }
        block->rampFactor = plans[j].rampFactor;
        block->remaining -= ramped;
    }
}

// The chain verbs: cascade j on buffers[j], or on x for all when buffers
// is null.
KivModuleResult ProcessRouted(KivRampedBiquadCascade* const* cascades, float* const* buffers, float* x,
                              std::uint32_t count, std::uint32_t frames) noexcept {
    if (cascades == nullptr && count != 0) return KivResult::NullPointer;
    KivModuleResult result = KivResult::Success;
    KivRampedBiquadCascade* batch[kChainCascades];
    float* batchBuffers[kChainCascades];
    std::uint32_t batched = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
        KivRampedBiquadCascade* block = cascades[j];
        float* buffer = buffers != nullptr ? buffers[j] : x;
        if (block == nullptr || buffer == nullptr) {
            result = KivResult::NullPointer;
            continue;
        }
        if (block->mode != KivRampModeBlend && block->mode != KivRampModeIncrement) {
            result = KivResult::InvalidMode;
            continue;
        }
        batch[batched] = block;
        batchBuffers[batched++] = buffer;
        if (batched == kChainCascades) {
            RunChain(batch, batchBuffers, batched, frames, true);
            batched = 0;
        }
    }
    RunChain(batch, batchBuffers, batched, frames, true);
    return result;
}

}  // namespace

KivModuleResult RampedBiquadCascadeGetInstanceSize(std::uint32_t n, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullPointer;
    if (n == 0) return KivResult::InvalidArgument;
    *size = 88ull * n + kHeadSize;
    return KivResult::Success;
}

KivModuleResult RampedBiquadCascadeInit(KivRampedBiquadCascade* block, std::uint32_t n, std::uint32_t rampLength,
                                        const KivBiquadCoefficients* coefficients) noexcept {
    if (block == nullptr || coefficients == nullptr) return KivResult::NullPointer;
    if (n == 0 || rampLength == 0) return KivResult::InvalidArgument;
    auto* sets = reinterpret_cast<KivBiquadCoefficients*>(reinterpret_cast<unsigned char*>(block) + kHeadSize);
    // The coefficients may live in the block already (re-initialising in place).
    KivBiquadCoefficients* target = sets + n;
    CopySets(target, coefficients, n);
    block->sectionCount = n;
    block->step = 1.0f / static_cast<float>(rampLength);
    block->rampFactor = 1.0f;
    block->mode = KivRampModeBlend;
    block->remaining = 0;
    block->rampLength = rampLength;
    block->from = sets;
    block->target = target;
    block->running = sets + 2 * n;
    block->increments = sets + 3 * n;
    block->states = reinterpret_cast<float*>(sets + 4 * n);
    CopySets(block->from, target, n);
    CopySets(block->running, target, n);
    std::memset(block->increments, 0, sizeof(KivBiquadCoefficients) * n);
    std::memset(block->states, 0, sizeof(float) * 2 * n);
    return KivResult::Success;
}

KivModuleResult RampedBiquadCascadeSetCoefficients(KivRampedBiquadCascade* block,
                                                   const KivBiquadCoefficients* coefficients) noexcept {
    if (block == nullptr || coefficients == nullptr) return KivResult::NullPointer;
    const std::uint32_t n = block->sectionCount;
    CopySets(block->from, block->running, n);
    CopySets(block->target, coefficients, n);
    const float step = block->step;
    for (std::uint32_t s = 0; s < n; ++s) {
        const KivBiquadCoefficients& t = block->target[s];
        const KivBiquadCoefficients& f = block->from[s];
        block->increments[s] = {(t.b0 - f.b0) * step, (t.b1 - f.b1) * step, (t.b2 - f.b2) * step,
                                (t.a1 - f.a1) * step, (t.a2 - f.a2) * step};
    }
    block->rampFactor = 0.0f;
    block->remaining = block->rampLength;
    return KivResult::Success;
}

KivModuleResult RampedBiquadCascadeReset(KivRampedBiquadCascade* block) noexcept {
    if (block == nullptr) return KivResult::NullPointer;
    const std::uint32_t n = block->sectionCount;
    block->rampFactor = 1.0f;
    block->remaining = 0;
    CopySets(block->running, block->target, n);
    CopySets(block->from, block->target, n);
    std::memset(block->increments, 0, sizeof(KivBiquadCoefficients) * n);
    std::memset(block->states, 0, sizeof(float) * 2 * n);
    return KivResult::Success;
}

KivModuleResult RampedBiquadCascadeProcess(KivRampedBiquadCascade* block, const float* in, float* out,
                                           std::uint32_t frames) noexcept {
    if (block == nullptr || in == nullptr || out == nullptr) return KivResult::NullPointer;
    if (in != out) std::memmove(out, in, sizeof(float) * frames);
    if (block->mode != KivRampModeBlend && block->mode != KivRampModeIncrement) return KivResult::InvalidMode;
    RunChain(&block, &out, 1, frames, false);
    return KivResult::Success;
}

KivModuleResult RampedBiquadCascadeProcessChain(KivRampedBiquadCascade* const* cascades, std::uint32_t count,
                                                float* x, std::uint32_t frames) noexcept {
    if (x == nullptr) return KivResult::NullPointer;
    return ProcessRouted(cascades, nullptr, x, count, frames);
}

KivModuleResult RampedBiquadCascadeProcessBuffers(KivRampedBiquadCascade* const* cascades, float* const* buffers,
                                                  std::uint32_t count, std::uint32_t frames) noexcept {
    if (buffers == nullptr && count != 0) return KivResult::NullPointer;
    return ProcessRouted(cascades, buffers, nullptr, count, frames);
}

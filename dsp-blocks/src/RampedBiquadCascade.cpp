// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/RampedBiquadCascade.h"

#include <cstring>

#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/SkewedSections.h"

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

bool IsUnity(const KivBiquadCoefficients& k) {
    return k.b0 == 1.0f && k.b1 == 0.0f && k.b2 == 0.0f && k.a1 == 0.0f && k.a2 == 0.0f;
}

bool IsZero(const KivBiquadCoefficients& k) {
    return k.b0 == 0.0f && k.b1 == 0.0f && k.b2 == 0.0f && k.a1 == 0.0f && k.a2 == 0.0f;
}

// A section that filters with exactly b0 = 1 and zero elsewhere at every
// sample of the block and has zero states passes finite input through: y =
// x + 0 and both states stay zero, up to the sign of zero. That holds while
// ramping too: a blend of two unity sets is c + (1 - c), which is exactly 1
// in binary floating point for every c in [0, 1], and an increment of zero
// keeps the running set.
bool PassesThrough(const KivRampedBiquadCascade* block, std::uint32_t s) {
    const float* states = block->states + 2 * s;
    return states[0] == 0.0f && states[1] == 0.0f && IsUnity(block->running[s]) && IsUnity(block->target[s]) &&
           IsUnity(block->from[s]) && (block->mode == KivRampModeBlend || IsZero(block->increments[s]));
}

constexpr std::uint32_t kChainCascades = 32;
constexpr std::uint32_t kChainSections = 64;

KivBiquadCoefficients SettledSet(const KivRampedBiquadCascade* block, std::uint32_t s) {
    return block->mode == KivRampModeIncrement ? block->target[s] : Blend(block->target[s], block->from[s], 1.0f);
}

// Gliding sections run chunk by chunk: the coefficient set of every sample
// of a chunk is worked out first, into a table, and the skewed pass then
// only loads it. That keeps the pass's states in registers and lets the
// blend run as plain array arithmetic. Per sample the sets are those of the
// ramp's arithmetic:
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

// Sections of several cascades, in order, run in one skewed pass, each in
// place on its cascade's buffer.
class SectionChain {
public:
    SectionChain(KivRampedBiquadCascade* const* cascades, float* const* buffers, const CascadePlan* plans,
                 std::uint32_t frames)
        : cascades_(cascades), buffers_(buffers), plans_(plans), frames_(frames) {}

    void Add(std::uint32_t cascade, std::uint32_t s) {
        if (count_ == kChainSections) Run();
        owner_[count_] = cascade;
        section_[count_] = s;
        ++count_;
        ramping_ = ramping_ || plans_[cascade].rampEnd != 0;
    }

    void Run() {
        if (ramping_) {
            RunGliding();
        } else {
            KivDspDetail::RunRoutedCascade<KivDspDetail::FixedSection>(
                count_, frames_,
                [&](std::uint32_t i) {
                    const KivRampedBiquadCascade* block = cascades_[owner_[i]];
                    const std::uint32_t s = section_[i];
                    return KivDspDetail::FixedSection{SettledSet(block, s), block->states[2 * s],
                                                      block->states[2 * s + 1]};
                },
                [&](std::uint32_t i, const KivDspDetail::FixedSection& ran) {
                    Store(i, ran.k, cascades_[owner_[i]]->running[section_[i]], ran.s1, ran.s2);
                },
                [&](std::uint32_t i, const float*& in, float*& out) { in = out = buffers_[owner_[i]]; });
        }
        count_ = 0;
        ramping_ = false;
    }

private:
    // Runs the gathered sections chunk by chunk; within a chunk group after
    // group, each over its table. The ramp factors are worked out once per
    // plan and chunk.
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
        float factors[kChainCascades][kChunk];
        std::uint32_t ramped[kChainCascades];
        float c[kChainCascades];
        bool known[kChainCascades] = {};
        for (std::uint32_t start = 0; start < frames_; start += kChunk) {
            const std::uint32_t n = frames_ - start < kChunk ? frames_ - start : kChunk;
            bool done[kChainCascades] = {};
            for (std::uint32_t i = 0; i < count_; ++i) {
                const std::uint32_t plan = g[i].plan;
                if (g[i].mode != KivRampModeBlend || done[plan]) continue;
                if (!known[plan]) {
                    c[plan] = g[i].c;
                    known[plan] = true;
                }
                ramped[plan] = RampFactors(c[plan], g[i].step, start, n, g[i].rampEnd, factors[plan]);
                done[plan] = true;
            }
            KivDspDetail::ForEachGroup(count_, [&]<std::uint32_t N>(std::uint32_t first) {
                CoefficientTable tables[N];
                TableSection run[N];
                const float* in[N];
                float* out[N];
                for (std::uint32_t j = 0; j < N; ++j) {
                    in[j] = out[j] = buffers_[owner_[first + j]] + start;
                    GlidingSection& section = g[first + j];
                    const bool blend = section.mode == KivRampModeBlend;
                    Fill(section, tables[j], start, n, blend ? factors[section.plan] : nullptr,
                         blend ? ramped[section.plan] : 0);
                    run[j] = {&tables[j], s1[first + j], s2[first + j]};
                }
                KivDspDetail::RunSkewedRouted<N>(run, in, out, n);
                for (std::uint32_t j = 0; j < N; ++j) {
                    s1[first + j] = run[j].s1;
                    s2[first + j] = run[j].s2;
                }
            });
        }
        for (std::uint32_t i = 0; i < count_; ++i) Store(i, g[i].settled, g[i].running, s1[i], s2[i]);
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
    const CascadePlan* plans_;
    std::uint32_t frames_;
    std::uint32_t count_ = 0;
    bool ramping_ = false;
    std::uint32_t owner_[kChainSections];
    std::uint32_t section_[kChainSections];
};

// Runs up to kChainCascades cascades of valid mode, each in place on its
// buffer, those of one buffer in order, and advances their ramps. With
// `skipUnity`, sections that pass the signal through are left out.
void RunChain(KivRampedBiquadCascade* const* cascades, float* const* buffers, std::uint32_t count,
              std::uint32_t frames, bool skipUnity) {
    if (frames == 0) return;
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
            plans[j] = Plan(a, frames);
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

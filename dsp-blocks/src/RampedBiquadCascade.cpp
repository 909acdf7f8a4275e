// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/RampedBiquadCascade.h"

#include <cstring>

#include "SkewedSections.h"
#include "kiv/dsp/KivModule.h"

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

// Blend mode: every section advances its own copy of c from the same stored
// value, so all sections see the same c at the same sample. From the sample
// where c reaches 1 it stays 1, and the blended set, target*1 + from*0, is
// the same for every later sample: `settled`, computed once.
struct BlendSection {
    KivBiquadCoefficients target;
    KivBiquadCoefficients from;
    KivBiquadCoefficients running;
    KivBiquadCoefficients settled;
    float c;
    float step;
    std::uint32_t settledFrom;  // first sample with c = 1
    float s1;
    float s2;
    float Tick(float x, std::uint32_t sample) {
        if (sample >= settledFrom) return BiquadSectionTick(settled, x, s1, s2);
        c = c + step;
        if (!(c <= 1.0f)) c = 1.0f;
        running = Blend(target, from, c);
        return BiquadSectionTick(running, x, s1, s2);
    }
};

float AdvanceRampFactor(float c, float step) {
    c = c + step;
    return c <= 1.0f ? c : 1.0f;
}

// Runs the sections with one set each (`sets`), keeping their states.
void RunFixed(KivRampedBiquadCascade* block, const KivBiquadCoefficients* sets, float* x, std::uint32_t frames) {
    float* states = block->states;
    KivDspDetail::RunCascade<KivDspDetail::FixedSection>(
        block->sectionCount, x, frames,
        [&](std::uint32_t s) { return KivDspDetail::FixedSection{sets[s], states[2 * s], states[2 * s + 1]}; },
        [&](std::uint32_t s, const KivDspDetail::FixedSection& section) {
            states[2 * s] = section.s1;
            states[2 * s + 1] = section.s2;
        });
}

// Increment mode: the first `ramped` samples add the increments first, the
// others use the target set.
struct IncrementSection {
    KivBiquadCoefficients running;
    KivBiquadCoefficients increments;
    KivBiquadCoefficients target;
    std::uint32_t ramped;
    float s1;
    float s2;
    float Tick(float x, std::uint32_t sample) {
        if (sample < ramped) {
            Add(running, increments);
            return BiquadSectionTick(running, x, s1, s2);
        }
        return BiquadSectionTick(target, x, s1, s2);
    }
};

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
    const std::uint32_t mode = block->mode;
    if (mode != KivRampModeBlend && mode != KivRampModeIncrement) return KivResult::InvalidMode;

    const std::uint32_t ramped = frames < block->remaining ? frames : block->remaining;
    const std::uint32_t n = block->sectionCount;
    float* states = block->states;
    if (mode == KivRampModeIncrement) {
        if (ramped == 0) {
            RunFixed(block, block->target, out, frames);
            if (frames != 0) CopySets(block->running, block->target, n);
        } else {
            KivDspDetail::RunCascade<IncrementSection>(
                n, out, frames,
                [&](std::uint32_t s) {
                    return IncrementSection{block->running[s], block->increments[s], block->target[s], ramped,
                                            states[2 * s], states[2 * s + 1]};
                },
                [&](std::uint32_t s, const IncrementSection& section) {
                    // With samples left after the ramp the target set was in use last.
                    block->running[s] = ramped < frames ? section.target : section.running;
                    states[2 * s] = section.s1;
                    states[2 * s + 1] = section.s2;
                });
        }
    } else {
        // The ramp factor of every sample, as each section will compute it.
        float c = block->rampFactor;
        std::uint32_t settledFrom = 0;
        for (; settledFrom < frames; ++settledFrom) {
            c = AdvanceRampFactor(c, block->step);
            if (c == 1.0f) break;
        }
        if (settledFrom == 0 && frames != 0) {
            for (std::uint32_t s = 0; s < n; ++s) block->running[s] = Blend(block->target[s], block->from[s], 1.0f);
            RunFixed(block, block->running, out, frames);
        } else {
            KivDspDetail::RunCascade<BlendSection>(
                n, out, frames,
                [&](std::uint32_t s) {
                    return BlendSection{block->target[s],
                                        block->from[s],
                                        block->running[s],
                                        Blend(block->target[s], block->from[s], 1.0f),
                                        block->rampFactor,
                                        block->step,
                                        settledFrom,
                                        states[2 * s],
                                        states[2 * s + 1]};
                },
                [&](std::uint32_t s, const BlendSection& section) {
                    block->running[s] = settledFrom < frames ? section.settled : section.running;
                    states[2 * s] = section.s1;
                    states[2 * s + 1] = section.s2;
                });
        }
        block->rampFactor = c;
    }
    block->remaining -= ramped;
    return KivResult::Success;
}

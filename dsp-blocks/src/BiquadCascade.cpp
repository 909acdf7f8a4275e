// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/BiquadCascade.h"

#include <algorithm>
#include <cstring>

#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/LaneEngine.h"

namespace {

// One section in direct form I with its state in double.
struct DoubleSection {
    const KivBiquadCoefficients* k;
    double x1, x2, y1, y2;
    // Gets y from the histories as they stood before v, and only then shifts them. Within the
    // shift x2 takes the old x1 before v replaces it, and likewise for y; the other order would
    // lose the older sample.
    double Tick(double v) noexcept {
        const double y = k->b0 * v + k->b1 * x1 + k->b2 * x2 - k->a1 * y1 - k->a2 * y2;
        x2 = x1, x1 = v, y2 = y1, y1 = y;
        return y;
    }
};

// The mean square over the last `n` of `length` samples of x through
// `count` sections from rest, in place (x becomes the output); `reversed`
// runs from the end (the adjoint of the forward run).
double RunSections(const KivBiquadCoefficients* sections, std::uint32_t count, float* x, std::uint32_t length,
                   std::uint32_t n, bool reversed) noexcept {
    // Zeroed histories are the rest state. The array holds four sections, so count must not exceed
    // 4; the caller checks that before it gets here.
    DoubleSection run[4] = {};
    for (std::uint32_t j = 0; j < count; ++j) run[j].k = sections + j;
    double energy = 0.0;
    for (std::uint32_t t = 0; t < length; ++t) {
        // With length 5 the reversed run visits samples 4, 3, 2, 1, 0, so each section's history
        // then holds later samples instead of earlier ones.
        const std::uint32_t i = reversed ? length - 1 - t : t;
        double v = x[i];
        for (std::uint32_t j = 0; j < count; ++j) v = run[j].Tick(v);
        x[i] = static_cast<float>(v);
        // The window is chosen by buffer index, not by time step, so it is the last n samples in
        // either direction. The sum takes v in double, before the rounding to float that the
        // stored sample gets.
        if (i >= length - n) energy += v * v;
    }
    return energy / static_cast<double>(n);
}

constexpr std::uint64_t kHeadSize = sizeof(KivBiquadCascade);
constexpr float kStabilityMargin = 1e-7f;

// UnstableSection for the first section whose (a1, a2) is not inside.
template <class Inside>
KivModuleResult CheckSections(const KivBiquadCoefficients* sections, std::uint32_t n, Inside inside) noexcept {
    // A null array is an error even for n = 0, while a non-null array with n = 0 passes as
    // Success.
    if (sections == nullptr) return KivResult::NullPointer;
    for (std::uint32_t s = 0; s < n; ++s) {
        if (!inside(sections[s].a1, sections[s].a2)) return KivResult::UnstableSection;
    }
    return KivResult::Success;
}

// One section's coefficients and state where the cascade keeps them.
struct SectionRef {
    const KivBiquadCoefficients* k;
    float* state;
};

using Lanes = KivLanes::Float4;

// Up to two channels of two sections each in place, in the lanes {first of
// channel 0, first of channel 1, second of channel 0, second of channel 1}:
// in step t the first sections take sample t and the second ones the first
// ones' sample t - 1. Each lane does BiquadSectionTick's arithmetic on its
// samples in order, so the bits are those of one section after another.
// sections[2 * c + j] is section j of channel c; frames > 0.
void RunTwoSectionPairs(const SectionRef* sections, std::uint32_t channels, float* const* x, std::uint32_t frames) {
    // Lanes not filled below keep zero coefficients and states. With one channel, lanes 1 and 3
    // thus read and write only zeros.
    Lanes b0{}, b1{}, b2{}, na1{}, na2{}, s1{}, s2{};
    float head[2] = {};
    float spare = 0.0f;
    // With one channel, channel 1 becomes a single spare float with step 0, so the loop can index
    // it for any t without a branch and without leaving it.
    float* io[2] = {x[0], channels > 1 ? x[1] : &spare};
    const std::uint32_t step[2] = {1, channels > 1 ? 1u : 0u};
    for (std::uint32_t c = 0; c < channels; ++c) {
        const SectionRef& first = sections[2 * c];
        // Primes the one-sample lag: the first section filters sample 0 alone, and head carries
        // its output to the second section in step 1. This must come before the states are copied
        // into lanes, because the tick advances them in memory.
        head[c] = BiquadSectionTick(*first.k, io[c][0], first.state[0], first.state[1]);
        for (std::uint32_t j = 0; j < 2; ++j) {
            const SectionRef& r = sections[2 * c + j];
            const std::uint32_t m = 2 * j + c;
            b0[m] = r.k->b0;
            b1[m] = r.k->b1;
            b2[m] = r.k->b2;
            // The feedback coefficients are negated once here, so that the loop only multiplies
            // and adds.
            na1[m] = -r.k->a1;
            na2[m] = -r.k->a2;
            s1[m] = r.state[0];
            s2[m] = r.state[1];
        }
    }
    // For 3 frames, step 1 filters sample 1 in the first sections and finishes sample 0 in the
    // second; step 2 does the same for samples 2 and 1. Sample 2 is then left for the tail after
    // the loop. With 1 frame the loop does not run, and the tail finishes sample 0.
    for (std::uint32_t t = 1; t < frames; ++t) {
        const Lanes v = {io[0][t], io[1][t * step[1]], head[0], head[1]};
        const Lanes y = b0 * v + s1;
        // Needs the old s2, so it has to come before the line that replaces it.
        s1 = b1 * v + na1 * y + s2;
        s2 = b2 * v + na2 * y;
        // Writing in place at t - 1 is possible because the first section has already read that
        // sample, and its output went through head.
        io[0][t - 1] = y[2];
        io[1][(t - 1) * step[1]] = y[3];
        head[0] = y[0];
        head[1] = y[1];
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t j = 0; j < 2; ++j) {
            const std::uint32_t m = 2 * j + c;
            // The lanes go back to memory before the closing tick, which advances the second
            // section's state there. Stored afterwards, they would undo that last step.
            sections[2 * c + j].state[0] = s1[m];
            sections[2 * c + j].state[1] = s2[m];
        }
        const SectionRef& second = sections[2 * c + 1];
        io[c][frames - 1] = BiquadSectionTick(*second.k, head[c], second.state[0], second.state[1]);
    }
}

// The sections of each channel in order, when every channel has two and
// there are at most two channels with their own buffers; false otherwise.
bool GatherTwoSectionPairs(KivBiquadCascade* const* cascades, std::uint32_t perChannel, std::uint32_t channels,
                           float* const* out, SectionRef* sections) {
    // Two channels on one buffer must run one after the other, the second on the first's output.
    // The lanes would run them side by side, so that case is refused.
    if (channels == 0 || channels > 2 || (channels == 2 && out[0] == out[1])) return false;
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::uint32_t count = 0;
        for (std::uint32_t k = 0; k < perChannel; ++k) {
            KivBiquadCascade* q = cascades[c * perChannel + k];
            for (std::uint32_t s = 0; s < q->sectionCount; ++s) {
                // Leaves before a third section could be written into the next channel's slots.
                // The two sections may come from one cascade of two or from two cascades of one;
                // cascades without sections add nothing.
                if (count == 2) return false;
                sections[2 * c + count++] = {q->coefficients + s, q->states + 2 * s};
            }
        }
        if (count != 2) return false;
    }
    return true;
}

}  // namespace

// Each section takes 28 bytes: five float coefficients (20) and two float states (8). Two sections
// need 56 bytes on top of the head. The product is formed in 64 bits, so a large n does not wrap.
KivModuleResult BiquadCascadeGetInstanceSize(std::uint32_t n, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullPointer;
    if (n == 0) return KivResult::InvalidArgument;
    *size = 28ull * n + kHeadSize;
    return KivResult::Success;
}

// Lays out the caller's block as head, n coefficient sets, then 2n states, and starts from
// silence. The head keeps absolute pointers into its own block, so a bytewise copy elsewhere would
// still use the arrays of the original.
KivModuleResult BiquadCascadeInit(KivBiquadCascade* cascade, std::uint32_t n,
                                  const KivBiquadCoefficients* coefficients) noexcept {
    if (cascade == nullptr || coefficients == nullptr) return KivResult::NullPointer;
    if (n == 0) return KivResult::InvalidArgument;
    auto* base = reinterpret_cast<unsigned char*>(cascade);
    cascade->sectionCount = n;
    cascade->coefficients = reinterpret_cast<KivBiquadCoefficients*>(base + kHeadSize);
    cascade->states = reinterpret_cast<float*>(base + kHeadSize + sizeof(KivBiquadCoefficients) * n);
    // memmove allows the source to overlap the block's own coefficient array, as when a cascade is
    // initialised again from the set it holds.
    std::memmove(cascade->coefficients, coefficients, sizeof(KivBiquadCoefficients) * n);
    std::memset(cascade->states, 0, sizeof(float) * 2 * n);
    return KivResult::Success;
}

// Filters in place on out, after a copy when in is another buffer. Sections are loaded by value in
// groups, each group runs over the whole block, and only the two states are written back;
// coefficients stay untouched.
KivModuleResult BiquadCascadeProcess(KivBiquadCascade* cascade, const float* in, float* out,
                                     std::uint32_t frames) noexcept {
    if (cascade == nullptr || in == nullptr || out == nullptr) return KivResult::NullPointer;
    if (in != out) std::memmove(out, in, sizeof(float) * frames);
    KivDspDetail::RunCascade<KivDspDetail::FixedSection>(
        cascade->sectionCount, out, frames,
        [cascade](std::uint32_t s) {
            return KivDspDetail::FixedSection{cascade->coefficients[s], cascade->states[2 * s], cascade->states[2 * s + 1]};
        },
        [cascade](std::uint32_t s, const KivDspDetail::FixedSection& section) {
            cascade->states[2 * s] = section.s1;
            cascade->states[2 * s + 1] = section.s2;
        });
    return KivResult::Success;
}

KivModuleResult BiquadCascadeProcessChannels(KivBiquadCascade* const* cascades, std::uint32_t perChannel,
                                             std::uint32_t channels, const float* const* in, float* const* out,
                                             std::uint32_t frames) noexcept {
    // The pointer checks and the section count are done for all channels before the first sample
    // is copied, so a null argument leaves buffers and states as they were.
    if (cascades == nullptr || in == nullptr || out == nullptr) return KivResult::NullPointer;
    std::uint32_t count = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (in[c] == nullptr || out[c] == nullptr) return KivResult::NullPointer;
        for (std::uint32_t k = 0; k < perChannel; ++k) {
            if (cascades[c * perChannel + k] == nullptr) return KivResult::NullPointer;
            count += cascades[c * perChannel + k]->sectionCount;
        }
    }
    for (std::uint32_t c = 0; c < channels; ++c)
        if (in[c] != out[c]) std::memmove(out[c], in[c], sizeof(float) * frames);
    // The four-lane path reads sample 0 up front and therefore needs frames > 0. Layouts that the
    // gathering refuses go through the skewed groups below.
    if (SectionRef pairs[4]; frames > 0 && GatherTwoSectionPairs(cascades, perChannel, channels, out, pairs)) {
        RunTwoSectionPairs(pairs, channels, out, frames);
        return KivResult::Success;
    }
    // Walks the sections in order: channel, its cascades, their sections.
    struct Cursor {
        KivBiquadCascade* const* cascades;
        std::uint32_t cascade = 0, section = 0;
        KivBiquadCascade* Next(std::uint32_t& s) {
            // Steps past used-up or empty cascades. There is no end test: it relies on being
            // called at most count times, the total of the same section counts.
            for (;;) {
                KivBiquadCascade* q = cascades[cascade];
                if (section < q->sectionCount) {
                    s = section++;
                    return q;
                }
                section = 0;
                ++cascade;
            }
        }
    };
    // Three cursors, because the callbacks advance at different times: a whole group is loaded and
    // routed before its first section is stored. One shared cursor would write states to the wrong
    // sections.
    Cursor loads{cascades}, stores{cascades}, routes{cascades};
    KivDspDetail::RunRoutedCascade<KivDspDetail::FixedSection>(
        count, frames,
        [&](std::uint32_t) {
            std::uint32_t s = 0;
            const KivBiquadCascade* q = loads.Next(s);
            return KivDspDetail::FixedSection{q->coefficients[s], q->states[2 * s], q->states[2 * s + 1]};
        },
        [&](std::uint32_t, const KivDspDetail::FixedSection& section) {
            std::uint32_t s = 0;
            KivBiquadCascade* q = stores.Next(s);
            q->states[2 * s] = section.s1;
            q->states[2 * s + 1] = section.s2;
        },
        [&](std::uint32_t, const float*& from, float*& to) {
            std::uint32_t s = 0;
            routes.Next(s);
            // Next moves to another cascade only on the following call, so routes.cascade still
            // names the owner of this section. With perChannel = 2, cascade 3 belongs to channel
            // 1.
            const std::uint32_t c = routes.cascade / (perChannel == 0 ? 1 : perChannel);
            from = to = out[c];
        });
    return KivResult::Success;
}

// Clears the states only and keeps the coefficients. The state pointer and section count must
// already have been set by Init.
KivModuleResult BiquadCascadeReset(KivBiquadCascade* cascade) noexcept {
    if (cascade == nullptr) return KivResult::NullPointer;
    std::memset(cascade->states, 0, sizeof(float) * 2 * cascade->sectionCount);
    return KivResult::Success;
}

KivModuleResult BiquadCascadeCheckStability(const KivBiquadCoefficients* sections, std::uint32_t n) noexcept {
    // Each distance must reach the margin; NaN fails.
    return CheckSections(sections, n, [](float a1, float a2) {
        // The three distances to the edges of the stability triangle. For a1 = -1.9, a2 = 0.95
        // they are 0.05, 3.85 and 0.05, so the section passes; a2 = 1 gives a first distance of 0
        // and fails.
        return (1.0f - a2) >= kStabilityMargin && (1.0f - a1 + a2) >= kStabilityMargin &&
               (1.0f + a1 + a2) >= kStabilityMargin;
    });
}

// Accepts the edges of the triangle as well: a1 = -2, a2 = 1 passes here but fails the check with
// a margin. NaN fails here too, since its comparisons are false.
KivModuleResult BiquadCheckStabilityClosed(const KivBiquadCoefficients* sections, std::uint32_t n) noexcept {
    return CheckSections(sections, n,
                         [](float a1, float a2) { return a2 <= 1.0f && a2 >= a1 - 1.0f && a2 >= -a1 - 1.0f; });
}

// Searches for an input of +1 and -1 samples that gives the highest mean square over the last n
// outputs, after history samples of lead-in. The result is the best level found in eight rounds,
// so a louder input may exist. Arguments that fail the check give 0.
double BiquadLoudestFullScaleBlock(const KivBiquadCoefficients* sections, std::uint32_t count, std::uint32_t n,
                                   std::uint32_t history) noexcept {
    constexpr std::uint32_t kLength = 8192;
    if (sections == nullptr || count == 0 || count > 4 || n == 0 || n > kLength - history) return 0.0;
    const std::uint32_t length = history + n;
    float x[kLength];
    for (std::uint32_t i = 0; i < length; ++i) x[i] = i % 2 == 0 ? 1.0f : -1.0f;
    double loudest = 0.0;
    for (int step = 0; step < 8; ++step) {
        loudest = std::max(loudest, RunSections(sections, count, x, length, n, false));
        // Outputs in the lead-in do not count towards the energy, so they are cleared before the
        // reversed run. That run then yields, up to a positive factor, the gradient of the
        // windowed energy with respect to each input sample.
        for (std::uint32_t i = 0; i < history; ++i) x[i] = 0.0f;
        RunSections(sections, count, x, length, n, true);
        // Taking the sign of the gradient gives the full-scale input for the next round; zero
        // counts as +1.
        for (std::uint32_t i = 0; i < length; ++i) x[i] = x[i] >= 0.0f ? 1.0f : -1.0f;
    }
    return loudest;
}

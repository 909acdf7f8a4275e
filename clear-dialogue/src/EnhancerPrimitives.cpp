// Biquad sections, vector operations, byte copy/fill and the arena allocator.
// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/clear-dialogue/EnhancerPrimitives.h"

#include <cmath>
#include <cstring>

#include "kiv/dsp/LaneEngine.h"

namespace {

// The low three address bits are zero just when the address is a multiple of 8, so 0x1008 passes
// and 0x100C does not. BiquadInit refuses a section that fails this.
bool Aligned8(const void* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & 7u) == 0; }

// Recursive filters fed with silence decay towards subnormal floats, which are slow on many CPUs,
// so the kernels pass the output history through here when they store it. The test runs once per
// call, not per sample. A NaN compares false and is returned unchanged.
float FlushTiny(float v) noexcept { return std::fabs(v) < 1e-15f ? 0.0f : v; }

// Direct form I over count samples; the state lives in locals during the loop.
void RunSection(BiquadStage* s, const float* in, float* out, std::int32_t count) noexcept {
    const BiquadCoefficients& k = *s->coefficients;
    float x1 = s->x1, x2 = s->x2, y1 = s->y1, y2 = s->y2;
    for (std::int32_t i = 0; i < count; ++i) {
        const float x = in[i];
        const float y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
        // The older value moves first; assigning x1 before x2 would lose the sample from two steps
        // back.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out[i] = y;
    }
    s->x1 = x1;
    s->x2 = x2;
    s->y1 = FlushTiny(y1);
    s->y2 = FlushTiny(y2);
}

}  // namespace

// Keeps the pointer rather than a copy, so the coefficient set must outlive its use by the
// section. A null set is accepted here, but the process functions then return BadArgument until
// BiquadSetCoefficients supplies one.
std::int32_t BiquadInit(BiquadStage* section, const BiquadCoefficients* coefficients) noexcept {
    if (section == nullptr) return KivEnhancerStatus::MissingObject;
    if (!Aligned8(section)) return KivEnhancerStatus::Misaligned;
    section->coefficients = coefficients;
    section->x1 = section->x2 = section->y1 = section->y2 = 0.0f;
    return KivEnhancerStatus::Ok;
}

// Swaps the set and keeps the history, so a stream can go on across the change. That works because
// the state holds plain past inputs and outputs, not values scaled by the old coefficients.
std::int32_t BiquadSetCoefficients(BiquadStage* section, const BiquadCoefficients* coefficients) noexcept {
    if (section == nullptr) return KivEnhancerStatus::BadArgument;
    section->coefficients = coefficients;
    return KivEnhancerStatus::Ok;
}

// Forgets the past samples but keeps the coefficients, so the next block starts as if silence came
// before it.
std::int32_t BiquadClearState(BiquadStage* section) noexcept {
    if (section == nullptr) return KivEnhancerStatus::BadArgument;
    section->x1 = section->x2 = section->y1 = section->y2 = 0.0f;
    return KivEnhancerStatus::Ok;
}

// Only the link to the coefficients is dropped. The history stays, and processing is refused until
// a set is attached again.
std::int32_t BiquadDetach(BiquadStage* section) noexcept {
    if (section == nullptr) return KivEnhancerStatus::BadArgument;
    section->coefficients = nullptr;
    return KivEnhancerStatus::Ok;
}

std::int32_t BiquadStateSize() noexcept { return static_cast<std::int32_t>(sizeof(BiquadStage)); }

// Checks pointers only. A count of zero or less filters nothing and still returns Ok.
std::int32_t BiquadProcess(BiquadStage* section, const float* input, float* output, std::int32_t count) noexcept {
    if (section == nullptr || input == nullptr || output == nullptr || section->coefficients == nullptr) {
        return KivEnhancerStatus::BadArgument;
    }
    RunSection(section, input, output, count);
    return KivEnhancerStatus::Ok;
}

// Gives the same result as two BiquadProcess calls on separate buffers, with both recursions
// advanced in one loop. The sections must be different objects: each state is loaded up front and
// stored at the end, so a shared one would keep only B's history.
std::int32_t BiquadProcessPair(BiquadStage* sectionA, BiquadStage* sectionB, const float* inputA,
                               const float* inputB, float* outputA, float* outputB, std::int32_t count) noexcept {
    if (sectionA == nullptr || sectionB == nullptr || inputA == nullptr || inputB == nullptr ||
        outputA == nullptr || outputB == nullptr || sectionA->coefficients == nullptr ||
        sectionB->coefficients == nullptr) {
        return KivEnhancerStatus::BadArgument;
    }
    const BiquadCoefficients& ka = *sectionA->coefficients;
    const BiquadCoefficients& kb = *sectionB->coefficients;
    float ax1 = sectionA->x1, ax2 = sectionA->x2, ay1 = sectionA->y1, ay2 = sectionA->y2;
    float bx1 = sectionB->x1, bx2 = sectionB->x2, by1 = sectionB->y1, by2 = sectionB->y2;
    for (std::int32_t i = 0; i < count; ++i) {
        // Both inputs are read before either output is written, so each filter may run in place.
        const float xa = inputA[i];
        const float xb = inputB[i];
        const float ya = ka.b0 * xa + ka.b1 * ax1 + ka.b2 * ax2 - ka.a1 * ay1 - ka.a2 * ay2;
        const float yb = kb.b0 * xb + kb.b1 * bx1 + kb.b2 * bx2 - kb.a1 * by1 - kb.a2 * by2;
        ax2 = ax1;
        ax1 = xa;
        ay2 = ay1;
        ay1 = ya;
        bx2 = bx1;
        bx1 = xb;
        by2 = by1;
        by1 = yb;
        outputA[i] = ya;
        outputB[i] = yb;
    }
    sectionA->x1 = ax1;
    sectionA->x2 = ax2;
    sectionA->y1 = FlushTiny(ay1);
    sectionA->y2 = FlushTiny(ay2);
    sectionB->x1 = bx1;
    sectionB->x2 = bx2;
    sectionB->y1 = FlushTiny(by1);
    sectionB->y2 = FlushTiny(by2);
    return KivEnhancerStatus::Ok;
}

namespace {

using Lanes = KivLanes::Float4;
constexpr int kLanes = 4;

// S sections, section k in vector k, chain c in lane c; unused lanes run zeros.
template <int S>
struct LaneChains {
    Lanes a1[S], a2[S], b0[S], b1[S], b2[S];
    Lanes x1[S], x2[S], y1[S], y2[S], out[S];

    void Tick(int k, Lanes x) {
        const Lanes y = b0[k] * x + b1[k] * x1[k] + b2[k] * x2[k] - a1[k] * y1[k] - a2[k] * y2[k];
        x2[k] = x1[k];
        x1[k] = x;
        y2[k] = y1[k];
        y1[k] = y;
        out[k] = y;
    }
    // Step t: section k filters sample t - k, taking what section k - 1 gave
    // in step t - 1 (sections from the last down, so that it is still there).
    template <bool Edge>
    void Step(std::int32_t t, std::int32_t count, const float* const* in) {
        // With S = 3 and t = 5, section 2 filters sample 3, section 1 sample 4 and section 0
        // sample 5. Going upwards would overwrite out[k - 1] before section k had used it. With
        // Edge set, a section whose sample lies outside 0 to count - 1 is skipped and its state
        // stays as it was.
        for (int k = S - 1; k > 0; --k) {
            if (!Edge || (t - k >= 0 && t - k < count)) Tick(k, out[k - 1]);
        }
        if (!Edge || t < count) Tick(0, Lanes{in[0][t], in[1][t], in[2][t], in[3][t]});
    }
};

// Loads the states into lanes, runs the skewed steps, then stores them back. As states are copied
// once at the start, a stage may appear only once in the table.
template <int S>
void RunLaneChains(BiquadStage* const* stages, const float* const* inputs, float* const* outputs, std::int32_t chains,
                   std::int32_t count) noexcept {
    LaneChains<S> r;
    for (int k = 0; k < S; ++k) {
        for (int c = 0; c < kLanes; ++c) {
            const bool used = c < chains;
            // An unused lane looks at chain 0's stage just to have a valid pointer; the values it
            // takes are replaced by zeros.
            const BiquadStage& st = *stages[(used ? c : 0) * S + k];
            const BiquadCoefficients& q = *st.coefficients;
            r.a1[k][c] = used ? q.a1 : 0.0f;
            r.a2[k][c] = used ? q.a2 : 0.0f;
            r.b0[k][c] = used ? q.b0 : 0.0f;
            r.b1[k][c] = used ? q.b1 : 0.0f;
            r.b2[k][c] = used ? q.b2 : 0.0f;
            r.x1[k][c] = used ? st.x1 : 0.0f;
            r.x2[k][c] = used ? st.x2 : 0.0f;
            r.y1[k][c] = used ? st.y1 : 0.0f;
            r.y2[k][c] = used ? st.y2 : 0.0f;
            r.out[k][c] = 0.0f;
        }
    }
    const float* in[kLanes];
    // Step reads four inputs each time, so spare lanes borrow chain 0's buffer. Their coefficients
    // are zero and their results are not stored.
    for (int c = 0; c < kLanes; ++c) in[c] = inputs[c < chains ? c : 0];
    constexpr std::int32_t last = S - 1;
    auto emit = [&](std::int32_t t) {
        // The last section lags by S - 1 steps, so step t finishes sample t - last. With S = 4,
        // step 3 yields output 0. This write comes after the read of sample t, which lets a chain
        // work in place.
        if (t >= last) {
            for (std::int32_t c = 0; c < chains; ++c) outputs[c][t - last] = r.out[last][c];
        }
    };
    // The extra steps drain the skew. For S = 4 and count = 1024 there are 1027 steps: 0 to 2
    // fill, 3 to 1023 have all sections busy, and 1024 to 1026 drain. If count is below S, the
    // middle loop does not run and the guarded loops do the whole job.
    const std::int32_t steps = count + last;
    std::int32_t t = 0;
    for (; t < last && t < steps; ++t) {
        r.template Step<true>(t, count, in);
        emit(t);
    }
    for (; t < count; ++t) {  // every section has a sample
        r.template Step<false>(t, count, in);
        emit(t);
    }
    for (; t < steps; ++t) {
        r.template Step<true>(t, count, in);
        emit(t);
    }
    // Only chains in use are stored, since the spare lanes have no stage of their own.
    for (std::int32_t c = 0; c < chains; ++c) {
        for (int k = 0; k < S; ++k) {
            BiquadStage& st = *stages[c * S + k];
            st.x1 = r.x1[k][c];
            st.x2 = r.x2[k][c];
            st.y1 = FlushTiny(r.y1[k][c]);
            st.y2 = FlushTiny(r.y2[k][c]);
        }
    }
}

using LaneInts = KivLanes::Int4;

// V vectors of 4 / S chains each, chain j of a vector in lanes j S to
// j S + S - 1 and section k in lane j S + k; the sections skewed in time as
// above, a section's input the lane below's output of the step before. Unused
// lanes run zeros; at the edges the lanes without a sample keep their state.
template <int S, int V>
void RunSkewedLanes(BiquadStage* const* stages, const float* const* inputs, float* const* outputs, std::int32_t chains,
                    std::int32_t count) noexcept {
    // Two chains fit in a vector for S = 2, one for S = 3 or 4. With S = 3, lane 3 stays idle on
    // zero coefficients.
    constexpr int kPer = kLanes / S;
    Lanes a1[V], a2[V], b0[V], b1[V], b2[V], x1[V], x2[V], y1[V], y2[V];
    const float* in[V * kPer] = {};
    for (int v = 0; v < V; ++v) {
        a1[v] = a2[v] = b0[v] = b1[v] = b2[v] = x1[v] = x2[v] = y1[v] = y2[v] = Lanes{};
        for (int j = 0; j < kPer; ++j) {
            const std::int32_t c = v * kPer + j;
            if (c >= chains) continue;
            in[c] = inputs[c];
            for (int k = 0; k < S; ++k) {
                const BiquadStage& st = *stages[c * S + k];
                const BiquadCoefficients& q = *st.coefficients;
                // For S = 2, chain 1 has v = 0 and j = 1, so its sections sit in lanes 2 and 3.
                const int l = j * S + k;
                a1[v][l] = q.a1;
                a2[v][l] = q.a2;
                b0[v][l] = q.b0;
                b1[v][l] = q.b1;
                b2[v][l] = q.b2;
                x1[v][l] = st.x1;
                x2[v][l] = st.x2;
                y1[v][l] = st.y1;
                y2[v][l] = st.y2;
            }
        }
    }
    // Holds the section number of each lane, which is also how many samples that lane runs behind.
    constexpr LaneInts kSection = S == 4 ? LaneInts{0, 1, 2, 3} : S == 3 ? LaneInts{0, 1, 2, 3} : LaneInts{0, 1, 0, 1};
    auto step = [&](std::int32_t t, bool edge) {
        // A lane is active when its sample t - k lies in 0 to count - 1. With count = 1024 and t =
        // 1024, section 0 is done while sections 1 to 3 still have samples to filter.
        const LaneInts active = (kSection <= t) & (kSection > t - count);
        for (int v = 0; v < V; ++v) {
            Lanes fresh{};
            for (int j = 0; j < kPer; ++j) {
                const std::int32_t c = v * kPer + j;
                // Past the end of the input the lane stays zero, so no sample beyond count is read
                // while draining.
                if (c < chains && t < count) fresh[j * S] = in[c][t];
            }
            // Lane l takes a fresh sample where l % S is 0, else lane l - 1's output.
            Lanes x;
            if constexpr (S == 4) {
                // Indices 0 to 3 pick from y1 and 4 to 7 from fresh, giving {fresh 0, y1 0, y1 1,
                // y1 2}. Before its update, y1 holds the previous step's output, which is just
                // what the next section needs, so no separate out array is kept.
                x = __builtin_shufflevector(y1[v], fresh, 4, 0, 1, 2);
            } else if constexpr (S == 3) {
                x = __builtin_shufflevector(y1[v], fresh, 4, 0, 1, 3);
            } else {
                // Lanes 0 and 2 start a chain and take fresh samples; lanes 1 and 3 take the
                // outputs of lanes 0 and 2.
                x = __builtin_shufflevector(y1[v], fresh, 4, 0, 6, 2);
            }
            const Lanes y = b0[v] * x + b1[v] * x1[v] + b2[v] * x2[v] - a1[v] * y1[v] - a2[v] * y2[v];
            if (edge) {
                // The mask selects per lane, so a section that has not started or has finished
                // keeps its history while its neighbours move on.
                x2[v] = active ? x1[v] : x2[v];
                x1[v] = active ? x : x1[v];
                y2[v] = active ? y1[v] : y2[v];
                y1[v] = active ? y : y1[v];
            } else {
                x2[v] = x1[v];
                x1[v] = x;
                y2[v] = y1[v];
                y1[v] = y;
            }
            if (t >= S - 1) {
                for (int j = 0; j < kPer; ++j) {
                    const std::int32_t c = v * kPer + j;
                    // The last section's lane has just filtered sample t - (S - 1), and its y1 is
                    // the finished output of the chain.
                    if (c < chains) outputs[c][t - (S - 1)] = y1[v][j * S + S - 1];
                }
            }
        }
    };
    const std::int32_t steps = count + S - 1;
    std::int32_t t = 0;
    for (; t < S - 1 && t < steps; ++t) step(t, true);
    for (; t < count; ++t) step(t, false);
    for (; t < steps; ++t) step(t, true);
    for (std::int32_t c = 0; c < chains; ++c) {
        const int v = c / kPer, j = c % kPer;
        for (int k = 0; k < S; ++k) {
            BiquadStage& st = *stages[c * S + k];
            const int l = j * S + k;
            st.x1 = x1[v][l];
            st.x2 = x2[v][l];
            st.y1 = FlushTiny(y1[v][l]);
            st.y2 = FlushTiny(y2[v][l]);
        }
    }
}

}  // namespace

// Stages are laid out chain by chain: section k of chain c is stages[c * sections + k]. Chains run
// side by side, so one chain must not depend on another's output from the same call. Every pointer
// is checked before any filtering, so a rejected call leaves states and buffers untouched.
std::int32_t BiquadProcessChains(BiquadStage* const* stages, std::int32_t sections, const float* const* inputs,
                                float* const* outputs, std::int32_t chains, std::int32_t count) noexcept {
    if (stages == nullptr || inputs == nullptr || outputs == nullptr || sections < 1 || sections > kLanes ||
        chains < 1 || chains > kLanes) {
        return KivEnhancerStatus::BadArgument;
    }
    for (std::int32_t c = 0; c < chains; ++c) {
        if (inputs[c] == nullptr || outputs[c] == nullptr) return KivEnhancerStatus::BadArgument;
        for (std::int32_t k = 0; k < sections; ++k) {
            const BiquadStage* st = stages[c * sections + k];
            if (st == nullptr || st->coefficients == nullptr) return KivEnhancerStatus::BadArgument;
        }
    }
    // Fewer chains than lanes: the sections of a chain share a vector, where
    // that takes fewer vectors than one per section.
    switch (sections * 8 + chains) {
        case 2 * 8 + 1:
        case 2 * 8 + 2: RunSkewedLanes<2, 1>(stages, inputs, outputs, chains, count); return KivEnhancerStatus::Ok;
        case 3 * 8 + 1: RunSkewedLanes<3, 1>(stages, inputs, outputs, chains, count); return KivEnhancerStatus::Ok;
        case 3 * 8 + 2: RunSkewedLanes<3, 2>(stages, inputs, outputs, chains, count); return KivEnhancerStatus::Ok;
        case 4 * 8 + 1: RunSkewedLanes<4, 1>(stages, inputs, outputs, chains, count); return KivEnhancerStatus::Ok;
        case 4 * 8 + 2: RunSkewedLanes<4, 2>(stages, inputs, outputs, chains, count); return KivEnhancerStatus::Ok;
        case 4 * 8 + 3: RunSkewedLanes<4, 3>(stages, inputs, outputs, chains, count); return KivEnhancerStatus::Ok;
        default: break;
    }
    switch (sections) {
        case 1: RunLaneChains<1>(stages, inputs, outputs, chains, count); break;
        case 2: RunLaneChains<2>(stages, inputs, outputs, chains, count); break;
        case 3: RunLaneChains<3>(stages, inputs, outputs, chains, count); break;
        // The range check above leaves only 4 sections for this case.
        default: RunLaneChains<4>(stages, inputs, outputs, chains, count); break;
    }
    return KivEnhancerStatus::Ok;
}

// Works element by element, so out may be a or b itself; the frame step adds dialogue into its
// output that way.
void VectorAdd(const float* a, const float* b, float* out, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void VectorSubtract(const float* a, const float* b, float* out, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

void VectorMultiply(const float* a, const float* b, float* out, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void VectorScale(const float* in, float* out, float x, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) out[i] = in[i] * x;
}

void VectorScaleInPlace(float* buffer, float x, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) buffer[i] *= x;
}

void VectorFill(float* buffer, float value, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) buffer[i] = value;
}

void* CopyBuffer(void* destination, const void* source, std::size_t bytes) noexcept {
    // memmove allows overlapping ranges. The zero test avoids passing it pointers that may be
    // invalid when there is nothing to copy.
    if (bytes != 0) std::memmove(destination, source, bytes);
    return destination;
}

void* FillBuffer(void* destination, std::uint8_t value, std::size_t bytes) noexcept {
    if (bytes != 0) std::memset(destination, value, bytes);
    return destination;
}

// Moves next forward past padding and block, and returns null without changing the arena when the
// request cannot be met. From address 0x1003, 20 bytes aligned to 8 start at 0x1008, cost 5 + 20 =
// 25 bytes and leave next at 0x101C.
void* ArenaAllocate(std::uint32_t size, std::uint32_t alignment, std::uint32_t /*tag*/, void* context) noexcept {
    auto* arena = static_cast<MemoryArena*>(context);
    if (arena == nullptr || arena->next == nullptr || arena->remaining < 0) return nullptr;
    // Only the low byte counts as the alignment, and 0 means 1. The mask arithmetic below needs a
    // power of two, hence the rejection of other values.
    std::uint32_t a = alignment & 0xFFu;
    if (a == 0) a = 1;
    if ((a & (a - 1)) != 0) return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(arena->next);
    const std::uintptr_t aligned = (address + (a - 1)) & ~static_cast<std::uintptr_t>(a - 1);
    // The 64-bit sum cannot wrap for a size near the 32-bit limit. Once it is known to fit in
    // remaining, the narrowing cast below loses nothing.
    const std::uint64_t cost = std::uint64_t{size} + (aligned - address);
    if (cost > static_cast<std::uint64_t>(arena->remaining)) return nullptr;
    arena->remaining -= static_cast<std::int32_t>(cost);
    arena->next = reinterpret_cast<std::uint8_t*>(aligned) + size;
    return reinterpret_cast<void*>(aligned);
}

// Single blocks are not given back; space taken from the arena stays taken.
void ArenaRelease(void* /*pointer*/, void* /*arena*/) noexcept {}

// The arena is held by pointer, so it must outlive the allocator and whatever was allocated
// through it.
RuntimeAllocator ArenaAllocator(MemoryArena* arena) noexcept { return {&ArenaAllocate, &ArenaRelease, arena}; }

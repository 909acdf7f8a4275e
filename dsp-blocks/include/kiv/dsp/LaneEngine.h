// The lane engine every filter that runs in vector lanes shares: the vector
// types, the processor dispatch between the baseline form and the AVX2 form,
// and the skewed-section kernel over any section type with Tick. Each user
// keeps its own section form and lays out its lanes at Init; this file only
// runs what it is given.
// Real-time safe: no allocation, no locks, no system calls.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"

namespace KivLanes {

// The GCC vector types of four and eight lanes.
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef std::uint32_t Bits4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef std::int32_t Int8 __attribute__((vector_size(32)));
typedef std::uint32_t Bits8 __attribute__((vector_size(32)));

// The float and mask types of W lanes.
template <std::uint32_t W>
struct Vector;
template <>
struct Vector<4> {
    typedef Float4 Float;
    typedef Int4 Mask;
};
template <>
struct Vector<8> {
    typedef Float8 Float;
    typedef Int8 Mask;
};

// Whether the dispatch runs the AVX2 form: the processor has AVX2 and the
// environment variable KIV_DISPATCH, read once when the library loads, is not
// "baseline". [any thread, after load; from another file's static
// initialiser it may still read false]
bool UsesAvx2() noexcept;

// run() built for AVX2: every call in it is inlined, so all of it is. Run is
// a lambda of the calling source, so that each instance is local to it and
// no object offers another one an AVX2 copy of a shared symbol.
template <class Run>
[[gnu::target("avx2"), gnu::flatten]] inline auto RunAvx2(Run& run) noexcept {
    return run();
}

// run() built for AVX2 in a function of its own, which a caller's flatten
// leaves out of line (so that its values keep the registers to themselves).
template <class Run>
[[gnu::noinline, gnu::target("avx2"), gnu::flatten]] void RunAvx2Apart(Run& run) noexcept {
    run();
}

// wide() built for AVX2 where the dispatch runs that form, else base().
template <class Wide, class Base>
auto Dispatch(Wide&& wide, Base&& base) noexcept {
    if (UsesAvx2()) return RunAvx2(wide);
    return base();
}

// run() built for AVX2 where the dispatch runs that form, else as built.
template <class Run>
auto Dispatch(Run&& run) noexcept {
    return Dispatch(run, run);
}

}  // namespace KivLanes

namespace KivDspDetail {

inline constexpr std::uint32_t kSkewWidth = 6;

// Runs a cascade of sections over a block with the sections skewed by one
// sample each: in one step section j filters sample i - j, so up to six
// independent recursions are in flight instead of one. Every section still
// sees its samples in order with the same per-sample arithmetic, so the
// result is bit-identical to running the sections one after another.
// `Section` holds one section's coefficients and state:
// float Tick(float x, std::uint32_t sampleIndex).
template <std::uint32_t N, class Section>
void RunSkewed(Section* s, float* x, std::uint32_t frames) {
    constexpr std::uint32_t lead = N - 1;
    if (frames <= lead) {
        for (std::uint32_t j = 0; j < N; ++j)
            for (std::uint32_t i = 0; i < frames; ++i) x[i] = s[j].Tick(x[i], i);
        return;
    }
    for (std::uint32_t i = 0; i < lead; ++i)
        for (std::uint32_t j = 0; j <= i; ++j) x[i - j] = s[j].Tick(x[i - j], i - j);
    // Work on copies: with the section loop unrolled the compiler keeps
    // every section's state in registers across samples.
    Section local[N];
    for (std::uint32_t j = 0; j < N; ++j) local[j] = s[j];
    for (std::uint32_t i = lead; i < frames; ++i) {
#pragma GCC unroll 8
        for (std::uint32_t j = 0; j < N; ++j) x[i - j] = local[j].Tick(x[i - j], i - j);
    }
    for (std::uint32_t j = 0; j < N; ++j) s[j] = local[j];
    for (std::uint32_t i = frames; i < frames + lead; ++i)
        for (std::uint32_t j = i - frames + 1; j < N; ++j) x[i - j] = s[j].Tick(x[i - j], i - j);
}

// As RunSkewed, for sections that each read in[j] and write out[j]: a
// section may work in place or read what an earlier one of the group wrote.
// Each sample still reaches section j after sections 0..j-1 handled it, so
// the result is bit-identical to running the sections one after another.
// The buffers hold T, a float or a vector of lanes the section runs side by side.
template <std::uint32_t N, class Section, class T = float>
void RunSkewedRouted(Section* s, const T* const* in, T* const* out, std::uint32_t frames) {
    constexpr std::uint32_t lead = N - 1;
    if (frames <= lead) {
        for (std::uint32_t j = 0; j < N; ++j)
            for (std::uint32_t i = 0; i < frames; ++i) out[j][i] = s[j].Tick(in[j][i], i);
        return;
    }
    for (std::uint32_t i = 0; i < lead; ++i)
        for (std::uint32_t j = 0; j <= i; ++j) out[j][i - j] = s[j].Tick(in[j][i - j], i - j);
    Section local[N];
    const T* src[N];
    T* dst[N];
    for (std::uint32_t j = 0; j < N; ++j) {
        local[j] = s[j];
        src[j] = in[j];
        dst[j] = out[j];
    }
    for (std::uint32_t i = lead; i < frames; ++i) {
#pragma GCC unroll 8
        for (std::uint32_t j = 0; j < N; ++j) dst[j][i - j] = local[j].Tick(src[j][i - j], i - j);
    }
    for (std::uint32_t j = 0; j < N; ++j) s[j] = local[j];
    for (std::uint32_t i = frames; i < frames + lead; ++i)
        for (std::uint32_t j = i - frames + 1; j < N; ++j) out[j][i - j] = s[j].Tick(in[j][i - j], i - j);
}

// Group sizes for `count` sections: as few groups of at most kSkewWidth as
// will do, their sizes as even as can be (10 sections: 4, 3, 3), so that no
// group is left with one or two sections in flight.
inline std::uint32_t NextGroupSize(std::uint32_t remaining) {
    const std::uint32_t groups = (remaining + kSkewWidth - 1) / kSkewWidth;
    return (remaining + groups - 1) / groups;
}

// Calls run.template operator()<N>(first) for every group in order.
template <class Run>
void ForEachGroup(std::uint32_t count, Run&& run) {
    std::uint32_t first = 0;
    while (first < count) {
        const std::uint32_t n = NextGroupSize(count - first);
        switch (n) {
            case 6: run.template operator()<6>(first); break;
            case 5: run.template operator()<5>(first); break;
            case 4: run.template operator()<4>(first); break;
            case 3: run.template operator()<3>(first); break;
            case 2: run.template operator()<2>(first); break;
            default: run.template operator()<1>(first); break;
        }
        first += n;
    }
}

// Runs `count` sections made by load(index) in groups and hands each back to
// store(index, section).
template <class Section, class Load, class Store>
void RunCascade(std::uint32_t count, float* x, std::uint32_t frames, Load&& load, Store&& store) {
    ForEachGroup(count, [&]<std::uint32_t N>(std::uint32_t first) {
        Section s[N];
        for (std::uint32_t j = 0; j < N; ++j) s[j] = load(first + j);
        RunSkewed<N>(s, x, frames);
        for (std::uint32_t j = 0; j < N; ++j) store(first + j, s[j]);
    });
}

// As RunCascade, with route(index, in, out) naming each section's buffers;
// indices come in order.
template <class Section, class T = float, class Load, class Store, class Route>
void RunRoutedCascade(std::uint32_t count, std::uint32_t frames, Load&& load, Store&& store, Route&& route) {
    ForEachGroup(count, [&]<std::uint32_t N>(std::uint32_t first) {
        Section s[N];
        const T* in[N];
        T* out[N];
        for (std::uint32_t j = 0; j < N; ++j) {
            s[j] = load(first + j);
            route(first + j, in[j], out[j]);
        }
        RunSkewedRouted<N, Section, T>(s, in, out, frames);
        for (std::uint32_t j = 0; j < N; ++j) store(first + j, s[j]);
    });
}

// A section with one coefficient set for the whole block.
struct FixedSection {
    KivBiquadCoefficients k;
    float s1;
    float s2;
    float Tick(float x, std::uint32_t) { return BiquadSectionTick(k, x, s1, s2); }
};

}  // namespace KivDspDetail

// Building blocks of the enhancer, its stages and the network runtime: biquad
// sections, the real FFT, float vector operations, byte copy and fill, and the
// arena allocator that carves objects out of one caller-given block.
// Plain functions over caller-owned records; nothing allocates, locks or makes
// a system call. Every operation is real-time safe except the Init functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/ox7u/Fft.h"

namespace KivEnhancerStatus {
inline constexpr std::int32_t Ok = 0;
inline constexpr std::int32_t Unsupported = -10001;
inline constexpr std::int32_t NoArena = -10002;
inline constexpr std::int32_t Misaligned = -10003;
inline constexpr std::int32_t MissingObject = -10004;
inline constexpr std::int32_t BadArgument = -10006;
inline constexpr std::int32_t OtherFailure = -10012;
}  // namespace KivEnhancerStatus

// Shared, read-only coefficient set of a direct-form-I section:
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct BiquadCoefficients {
    float a1;
    float a2;
    float b0;
    float b1;
    float b2;
};
static_assert(sizeof(BiquadCoefficients) == 20);

struct alignas(8) BiquadStage {
    float x1;
    float x2;
    float y1;
    float y2;
    const BiquadCoefficients* coefficients;
};
static_assert(sizeof(BiquadStage) == 24);

// -10004 null section, -10003 section not 8-aligned.
std::int32_t BiquadInit(BiquadStage* section, const BiquadCoefficients* coefficients) noexcept;
// Keeps the state. -10006 null section.
std::int32_t BiquadSetCoefficients(BiquadStage* section, const BiquadCoefficients* coefficients) noexcept;
std::int32_t BiquadClearState(BiquadStage* section) noexcept;
std::int32_t BiquadDetach(BiquadStage* section) noexcept;
std::int32_t BiquadStateSize() noexcept;
// input may equal output. After the call y1, y2 below 1e-15 in magnitude are
// stored as 0. [audio-thread]
std::int32_t BiquadProcess(BiquadStage* section, const float* input, float* output, std::int32_t count) noexcept;
std::int32_t BiquadProcessPair(BiquadStage* sectionA, BiquadStage* sectionB, const float* inputA,
                               const float* inputB, float* outputA, float* outputB, std::int32_t count) noexcept;
// `chains` (1 to 4) cascades of `sections` (1 to 4) sections each, chain c
// of stages[c * sections] to stages[c * sections + sections - 1], from
// inputs[c] to outputs[c] (which may be inputs[c]; the chains' buffers
// otherwise distinct): the same bits and states as BiquadProcess section
// after section, the chains side by side in vector lanes and the sections
// skewed in time. -10006 null or a count out of range. [audio-thread]
std::int32_t BiquadProcessChains(BiquadStage* const* stages, std::int32_t sections, const float* const* inputs,
                                float* const* outputs, std::int32_t chains, std::int32_t count) noexcept;

// Real FFT of N = 2^k points, N >= 8. The spectrum is N/2 + 1 interleaved
// (re, im) bins; bins 0 and N/2 have im = 0. The state record heads a block of
// RealFftStateSize(N) bytes that also holds the transform's tables.
struct RealFft {
    std::int32_t size;
    std::int32_t reserved;
    KivOx7uFftPlan* plan;  // N >= 64: the ox7u plan inside the block
    float* twiddles;       // N < 64: cos, sin of 2 pi k / N, k < N
};

// Bytes of the state block for N (0 when N is not a power of two >= 8).
std::uint64_t RealFftStateSize(std::int32_t n) noexcept;
// state heads RealFftStateSize(n) bytes. -10006 null, -10003 not 8-aligned,
// -10012 N below 8 or not a power of two. [any thread]
std::int32_t RealFftInit(RealFft* state, std::int32_t n) noexcept;
// Unscaled forward transform; scratch holds 2N floats. [audio-thread]
std::int32_t RealFftForward(const RealFft* state, const float* input, float* spectrum, float* scratch) noexcept;
// Inverse scaled by 1/N; scratch holds 2N floats. [audio-thread]
std::int32_t RealFftInverse(const RealFft* state, const float* spectrum, float* output, float* scratch) noexcept;
std::int32_t RealFftRelease(RealFft* state) noexcept;

// Element-wise, single precision. [audio-thread]
void VectorAdd(const float* a, const float* b, float* out, std::int32_t n) noexcept;
void VectorSubtract(const float* a, const float* b, float* out, std::int32_t n) noexcept;
void VectorMultiply(const float* a, const float* b, float* out, std::int32_t n) noexcept;
void VectorScale(const float* in, float* out, float x, std::int32_t n) noexcept;
void VectorScaleInPlace(float* buffer, float x, std::int32_t n) noexcept;
void VectorFill(float* buffer, float value, std::int32_t n) noexcept;

void* CopyBuffer(void* destination, const void* source, std::size_t bytes) noexcept;
void* FillBuffer(void* destination, std::uint8_t value, std::size_t bytes) noexcept;

// Bump allocator over one caller block; memory is never given back.
struct MemoryArena {
    std::uint8_t* next;
    std::int32_t remaining;
};

// Allocation callbacks of the runtime's allocator record.
using RuntimeAllocateFn = void* (*)(std::uint32_t size, std::uint32_t alignment, std::uint32_t tag, void* context);
using RuntimeReleaseFn = void (*)(void* pointer, void* context);
struct RuntimeAllocator {
    RuntimeAllocateFn alloc;
    RuntimeReleaseFn free;
    void* context;
};

// The low 8 bits of alignment are the alignment in bytes (a power of two; 0
// counts as 1). Null, with the arena unchanged, when the bytes do not fit.
void* ArenaAllocate(std::uint32_t size, std::uint32_t alignment, std::uint32_t tag, void* arena) noexcept;
void ArenaRelease(void* pointer, void* arena) noexcept;
// An allocator record whose callbacks are ArenaAllocate and ArenaRelease.
RuntimeAllocator ArenaAllocator(MemoryArena* arena) noexcept;

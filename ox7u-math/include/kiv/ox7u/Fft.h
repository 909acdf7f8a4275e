// Real FFT of power-of-two length N = 2^order, order 6..16 (N = 64..65536).
//
// The forward transform takes N real samples to the packed split spectrum
// (N floats: position 0 X[0], position N/2 X[N/2], positions k and N/2 + k the
// real and imaginary parts of X[k]), unscaled; the inverse takes it back,
// scaled by 1/N. All constant data lives in a plan the caller places in its
// own memory; nothing is allocated. Each length has its own kernels in two
// families, 4-lane SSE and 8-lane AVX, which give bit-identical results; the
// plan records which one runs.
//
// Calling order: KivOx7uFftGetPlanSize, reserve that many bytes (32-byte
// aligned), KivOx7uFftInitPlan once, then any number of transforms.
// `in`, `out` and the inverse's `scratch` are distinct buffers of N floats.
// Nothing checks pointers; every operation returns KivOx7uErrorBadOrder for an
// order outside 6..16.
#pragma once

#include <stdint.h>

#include "kiv/ox7u/Types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The first 32 bytes of a plan; the 7N bytes of tables follow at offset 32.
typedef struct KivOx7uFftPlan {
    uint32_t order;
    uint8_t wide;  // 1: the AVX family runs; 0: the SSE family
    uint8_t reserved[27];  // never written
} KivOx7uFftPlan;

enum {
    KivOx7uFftMinOrder = 6,
    KivOx7uFftMaxOrder = 16,
};

// [thread-safe] Writes 32 + 7 * 2^order to *bytes.
KivOx7uResult KivOx7uFftGetPlanSize(uint32_t order, uint64_t* bytes);

// [any thread, once per plan] Stores order and wide (AVX usable), then builds
// the tables. A refused order leaves only those two fields written.
KivOx7uResult KivOx7uFftInitPlan(uint32_t order, KivOx7uFftPlan* plan);

// [thread-safe, real-time] N samples to the packed split spectrum. Works in
// `out` only.
KivOx7uResult KivOx7uFftForwardReal(const KivOx7uFftPlan* plan, const float* in, float* out);

// [thread-safe, real-time] Packed split spectrum to N samples, scaled by 1/N.
// `scratch` (N floats, private to the call) holds the intermediate points, so
// the transform needs no stack beyond a small frame.
KivOx7uResult KivOx7uFftInverseReal(const KivOx7uFftPlan* plan, const float* in, float* out, float* scratch);

// The AVX family's entry points, with the same contracts; the two above call
// them when the plan's `wide` is set. Only for processors with usable AVX.
KivOx7uResult KivOx7uFftForwardRealWide(const KivOx7uFftPlan* plan, const float* in, float* out);
KivOx7uResult KivOx7uFftInverseRealWide(const KivOx7uFftPlan* plan, const float* in, float* out,
                                        float* scratch);

#ifdef __cplusplus
}
#endif

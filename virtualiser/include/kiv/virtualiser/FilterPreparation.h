// Filter-set preparation: validates a built-in "SPAC" filter set and converts
// its "RCHN" chunk into a "CHAN" chunk at a target sample rate, resampling the
// ear filters with a Kaiser-windowed sinc interpolator.
//
// Compiler side only: runs once per compilation, in caller memory (the state
// is scratch of FilterPreparationGetScratchSize bytes, 32-byte aligned), and
// allocates nothing. Every set is read within the byte count the caller gives,
// checked against the set's own size words.
//
// Results: 0, or a renderer-family code (-1, -8, -9, -10, -11, -15, -16, -25,
// -26, -31, -35, -37, -38, -43; see ConvolutionRenderer.h). Compilers map
// them into their own module codes.
//
// Calling order: GetScratchSize -> allocate -> Setup -> GetChanSize -> make
// room -> Convert. One state serves any number of sets at its target rate.
// [thread-safe] every function: the caller's arguments only; one state is
// used by one thread at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FilterPreparationZeroCrossings = 10,
    FilterPreparationPointsPerZeroCrossing = 512,
    FilterPreparationMinRate = 1000,
    FilterPreparationMaxRate = 1000000,
};

// The interpolation kernel: E points per side of a Kaiser-windowed sinc.
typedef struct SincInterpolationTable {
    uint32_t zeroCrossings;
    uint32_t pointsPerZeroCrossing;
    double beta;
    uint32_t length;  // E
    double* window;   // w[j], the right half of the Kaiser window
    double* sinc;     // windowed sinc
    double* diff;     // sinc[g + 1] - sinc[g]; the last entry falls to 0
} SincInterpolationTable;

typedef struct FilterResampler {
    uint32_t targetRate;
    SincInterpolationTable table;
} FilterResampler;

// The head of the scratch state; the tables follow at offset 96.
typedef struct FilterPreparationState {
    FilterResampler* resampler;
    FilterResampler storage;
} FilterPreparationState;

typedef struct FilterSetInfo {
    uint32_t sampleRate;
    uint32_t channels;          // C
    uint32_t sectionFlags;      // bits 0 and 1
    const uint8_t* speakerIds;  // C little-endian u32, null when the RPAN counts are all 0
    uint32_t setBytes;
} FilterSetInfo;

// Scratch bytes for a target rate in 1000..1000000 (-9 otherwise, -8 null).
int32_t FilterPreparationGetScratchSize(const uint32_t* targetRate, uint64_t* bytes);
// Builds the interpolation table in `state` and makes the vector-math table
// ready. -8 null, -9 rate out of range, -16 state not 32-byte aligned.
int32_t FilterPreparationSetup(FilterPreparationState* state, const uint32_t* targetRate);
// Validates the set and gives the bytes of its CHAN chunk at the state's rate.
int32_t FilterPreparationGetChanSize(const FilterPreparationState* state, const uint8_t* set, uint64_t setBytes,
                                     uint64_t* bytes);
// Validates the set and writes its CHAN chunk (GetChanSize bytes, which the
// caller gives as `capacity`; -25 when it is smaller) into `out`, 32-byte
// aligned. Nothing is written before the validation passes.
int32_t FilterPreparationConvert(const FilterPreparationState* state, const uint8_t* set, uint64_t setBytes,
                                 uint8_t* out, uint64_t capacity);
// Rate, channel count, flags, speaker ids and size of a set that validates.
int32_t FilterPreparationDescribeSet(const uint8_t* set, uint64_t setBytes, FilterSetInfo* info);
// The set checks, first failure wins.
int32_t FilterPreparationValidateSet(const uint8_t* set, uint64_t setBytes);

// The interpolation kernel K(x) of a set-up state at x zero crossings.
double FilterPreparationKernel(const FilterPreparationState* state, double x);
// Resamples `length` taps at `sourceRate` into `resampledLength` taps at the
// state's rate: resampledLength must be ceil(length / sourceRate * rate).
// No gain correction (the CHAN conversion scales by sourceRate / rate).
int32_t FilterPreparationResampleTaps(const FilterPreparationState* state, const float* source, uint32_t length,
                                      double sourceRate, float* destination, uint32_t resampledLength);

#ifdef __cplusplus
}
#endif

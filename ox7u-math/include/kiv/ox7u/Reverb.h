// The room reverberator of the convolution renderer: a feedback delay network
// of 4, 8 or 16 prime-length lines coupled by a Hadamard matrix, with a
// three-band decay filter per line, a four-line allpass diffuser, shelving
// equalisation of its input, a pre-delay on its two outputs and a high-pass on
// the side (left minus right) part of its output. It lives in caller memory:
// the renderer sizes it at load (kivReverbGetMemorySize), sets it up
// (kivReverbSetup) and then runs it in place on its two send buffers.
//
// Real-time: kivReverbProcess and kivReverbClear allocate nothing, take no
// lock and make no system call; they run under the engine's SSE control word.
#pragma once

#include <stdint.h>

#include "kiv/dsp/BiquadCascade.h"

// The reverberator parameters exactly as stored at section offsets +20..+75.
struct KivReverbParameters {
    float lowGainDb;        // -50..50
    float lowShelfHz;       // 20..20000
    float broadbandGainDb;  // -50..50
    float highShelfHz;      // 20..20000
    float highGainDb;       // -50..50
    float rt60LowMs;        // 0..10000
    float lowCrossoverHz;   // 20..20000
    float rt60MidMs;        // 0..10000
    float highCrossoverHz;  // 20..20000
    float rt60HighMs;       // 0..10000
    uint32_t lineCount;     // 0 (automatic), 4, 8 or 16
    float preDelayMs;       // 0..10000
    float delayScale;       // 0 (automatic)..1
    float sideHighPassHz;   // 20..20000
};
static_assert(sizeof(KivReverbParameters) == 56);

enum {
    KivReverbMaxLines = 16,
    KivReverbDiffuserLines = 4,
    KivReverbDiffuserCapacity = 74,
};

// Result codes (shared with the renderer).
enum {
    KivReverbErrorParameter = -1,    // a parameter out of range, an RT60 not above 0
    KivReverbErrorLineCount = -11,   // line count not 0, 4, 8 or 16
    KivReverbErrorLength = -31,      // a line longer than its capacity
    KivReverbErrorCapacity = -32,    // set-up: a line would exceed its capacity
    KivReverbErrorNull = -8,
};

// Biquad types of kivReverbDesignBiquad.
enum {
    KivReverbHighPass = 0,
    KivReverbHighShelf = 4,
    KivReverbLowShelf = 5,
};

struct KivReverbBiquad {
    KivBiquadCoefficients k;
    float s1, s2;
    // The inputs of the last design (type -1: none yet).
    int32_t type;
    float rate, frequency, gainDb, slope;
};

struct KivReverbDecayParameters {
    float sampleRate;  // 48000 until set
    float rt60Low, lowCrossover, rt60Mid, highCrossover, rt60High;  // -1 = unset
};

struct KivReverbDelayLine {
    float* buffer;
    uint32_t capacity;
    uint32_t length;
    uint32_t position;
    uint8_t decayOn;
    uint8_t threeBand;
    float gain;  // single-band decay per pass
    KivReverbBiquad decay;
    KivReverbDecayParameters decayParameters;
};

// Line lengths and memory of a parameter set at a rate.
struct KivReverbLayout {
    uint32_t lineCount;
    uint32_t lineLengths[KivReverbMaxLines];
    uint32_t outputDelay;    // samples of each output delay line
    uint8_t tapLineOutputs;  // 1: outputs tapped from the line outputs, 0: from the line inputs
    float delayScale;        // the scale used
    uint64_t memoryBytes;    // delay memory, a multiple of 32
};

struct KivReverb {
    float y[KivReverbMaxLines];
    float matrix[KivReverbMaxLines][KivReverbMaxLines];
    float gL[KivReverbMaxLines];
    float gR[KivReverbMaxLines];
    KivReverbDelayLine outputLeft, outputRight;
    uint32_t lineCount;
    KivReverbDelayLine lines[KivReverbMaxLines];
    uint32_t lineLengths[KivReverbMaxLines];
    KivReverbDelayLine diffuser[KivReverbDiffuserLines];
    float diffuserCoefficient;
    KivReverbParameters parameters;
    float sampleRate;  // 0: not loaded
    KivReverbBiquad lowShelf[2], highShelf[2];  // left, right
    float broadbandFactor;
    KivReverbBiquad sideHighPass;
    uint8_t sideHighPassOn;
    uint8_t tapLineOutputs;
};

#ifdef __cplusplus
extern "C" {
#endif

// [thread-safe] Range check of the stored parameters: -1 or -11.
int32_t kivReverbCheckParameters(const KivReverbParameters* p);

// [thread-safe] The prime among the first 1000 (2..7919) nearest to n; on a
// tie the smaller.
uint32_t kivReverbNearestPrime(uint32_t n);

// [thread-safe] 2.5e-4 / (sum of the base delays / rate) * min(T, 4000); 1
// when the rate is not positive.
float kivReverbDefaultDelayScale(uint32_t lineCount, float rate, float largestRt60Ms);

// [thread-safe] Line count, lengths, output delay and memory for parameters at
// a rate. `sizing` truncates the RT60 values to whole ms, as sizing does.
int32_t kivReverbGetLayout(const KivReverbParameters* p, float rate, int sizing, KivReverbLayout* out);

// [thread-safe] Delay memory kivReverbSetup needs: the larger of the sizing
// layout (whole-ms RT60 values) and the set-up layout, which can differ when
// the delay scale is automatic.
int32_t kivReverbGetMemorySize(const KivReverbParameters* p, float rate, uint64_t* bytes);

// [thread-safe] Memory bound for any parameter set of at most `lineCount`
// lines, delay scale `delayScale` and pre-delay `preDelayMs` at `rate`.
int32_t kivReverbGetBoundMemorySize(uint32_t lineCount, float delayScale, float preDelayMs, float rate,
                                    uint64_t* bytes);

// [any thread, at load] Builds the reverberator in `memory` (32-byte aligned,
// `bytes` long, at least the layout's memoryBytes). -1, -11, -32.
int32_t kivReverbSetup(KivReverb* r, const KivReverbParameters* p, float rate, float* memory, uint64_t bytes);

// [audio-thread] One block in place on the two send buffers.
int32_t kivReverbProcess(KivReverb* r, float* left, float* right, uint32_t frames);

// [audio-thread] Clears delay memory, positions, filter states and line outputs.
int32_t kivReverbClear(KivReverb* r);

// [audio-thread] kivReverbProcess's block run without its checks and SSE
// control word, built for one instruction set: the baseline, or AVX2 (only
// where the processor has it). Both give the same bits; exposed for their
// tests.
void kivReverbRunBaseline(KivReverb* r, float* left, float* right, uint32_t frames);
void kivReverbRunAvx2(KivReverb* r, float* left, float* right, uint32_t frames);

// Designs, exposed for their tests. kivReverbDesignBiquad keeps the section
// unchanged when the inputs equal the previous design.
void kivReverbDesignDecayFilter(float rate, float gLow, float fLow, float gMid, float fHigh, float gHigh,
                                KivBiquadCoefficients* out);
void kivReverbDesignBiquad(KivReverbBiquad* q, int32_t type, float rate, float frequency, float gainDb,
                           float slope);
// Decay of a line of `length` samples from the decay parameters.
int32_t kivReverbSetDecay(KivReverbDelayLine* line, const KivReverbDecayParameters* d);

#ifdef __cplusplus
}
#endif

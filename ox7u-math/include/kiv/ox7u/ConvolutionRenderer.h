// The convolution renderer: N input channels to two ear signals by uniformly
// partitioned frequency-domain convolution (overlap-add, partition = block,
// no added latency), plus a room reverberator fed by per-channel send gains
// and a stereo path that turns a two-channel input into centre, left and
// right. Filters and room come from one "CHAN" filter chunk.
//
// Everything lives in caller memory (32-byte aligned, zero before Init);
// nothing allocates. The filter spectra are transformed as the convolution
// first reaches them (partition p in the p-th block after load), so loading a
// set costs a chunk copy and a plan, and no call transforms more than one
// partition of every filter.
//
// Entry points that compute set the low 16 bits of the SSE control register
// to 0x9FC0 for the call and restore them. Threads: one renderer, one thread
// ([audio-thread] for the block calls, Reset, SelectSection).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ConvolutionRendererResult;

enum {
    ConvolutionRendererOk = 0,
    ConvolutionRendererErrorRange = -1,            // reverberator or header value out of range
    ConvolutionRendererErrorLayout = -2,           // memory laid out larger than computed
    ConvolutionRendererErrorNull = -8,
    ConvolutionRendererErrorRate = -9,
    ConvolutionRendererErrorBlock = -10,
    ConvolutionRendererErrorLineCount = -11,
    ConvolutionRendererErrorNoSectionSizing = -12,
    ConvolutionRendererErrorSameTable = -15,
    ConvolutionRendererErrorAlignment = -16,
    ConvolutionRendererErrorNoSection = -17,
    ConvolutionRendererErrorNotActive = -19,
    ConvolutionRendererErrorLoaded = -24,
    ConvolutionRendererErrorZeroLength = -26,
    ConvolutionRendererErrorValue = -31,
    ConvolutionRendererErrorChannels = -34,
    ConvolutionRendererErrorTag = -37,
    ConvolutionRendererErrorVersion = -38,
    ConvolutionRendererErrorNotLoaded = -41,
    ConvolutionRendererErrorNotFinite = -43,
    ConvolutionRendererErrorReverb = -1000,
};

enum { ConvolutionRendererLoadedMarker = 0xDECAFC0Fu };

typedef struct ConvolutionRendererConfig {
    uint32_t sampleRate;  // 24000..192000
    uint32_t blockSize;   // frames per call, a power of two, 32..32768
} ConvolutionRendererConfig;

// Maxima over the filter sets a renderer must hold (sizing only).
typedef struct VirtualiserFilterRequirements {
    uint32_t maxChannels;
    uint32_t maxFilterLength;  // taps at minRate
    float maxLatencyMs;
    float maxPreDelayMs;
    uint32_t maxDelayLines;
    float maxDelayScale;
    uint32_t blockFrames;
    uint32_t minRate;
    uint32_t maxRate;
} VirtualiserFilterRequirements;

struct ConvolutionRendererState;
struct ConvolutionRendererStereoPath;

// The head of the renderer memory.
typedef struct ConvolutionRendererInst {
    struct ConvolutionRendererState* state;
    struct ConvolutionRendererStereoPath* stereo;
    float outputGainCurrent;  // 1.0 after Init
    float outputGainTarget;   // 1.0 after Init
    ConvolutionRendererConfig config;
    uint32_t marker;  // ConvolutionRendererLoadedMarker while loaded
} ConvolutionRendererInst;

// [thread-safe] Upper bound of the renderer memory for any set within the
// requirements at this configuration.
ConvolutionRendererResult ConvolutionRendererGetInstanceSize(const ConvolutionRendererConfig* config,
                                                             const VirtualiserFilterRequirements* requirements,
                                                             uint64_t* bytes);
// [thread-safe] Memory this chunk needs at this configuration (validates it).
ConvolutionRendererResult ConvolutionRendererGetFilterMemorySize(const ConvolutionRendererConfig* config,
                                                                 const uint8_t* chunk, uint64_t* bytes);
// [audio-thread or set-up] Loads the chunk (copied; the caller's bytes may change afterwards).
ConvolutionRendererResult ConvolutionRendererInit(ConvolutionRendererInst* renderer,
                                                  const ConvolutionRendererConfig* config, const uint8_t* chunk,
                                                  uint32_t reserved);
// [audio-thread] selector 1: section 0, 2: section 1.
ConvolutionRendererResult ConvolutionRendererSelectSection(ConvolutionRendererInst* renderer, uint32_t selector);
// [audio-thread] Stereo path: centre, left and right for the next multichannel call.
ConvolutionRendererResult ConvolutionRendererProcessStereo(ConvolutionRendererInst* renderer, const float* left,
                                                           const float* right);
// [audio-thread] One block: `inputs` (count entries, null entries silent) or
// none (null, 0), to outputs[0] (left ear) and outputs[1] (right ear).
ConvolutionRendererResult ConvolutionRendererProcessMultichannel(ConvolutionRendererInst* renderer,
                                                                 const float* const* inputs, uint32_t count,
                                                                 float* const* outputs);
// [audio-thread] Clears the active section's history, overlap and reverberator.
ConvolutionRendererResult ConvolutionRendererReset(ConvolutionRendererInst* renderer);
// [thread-safe] Section latency in frames: trunc(rate * ms * 0.001) in single precision.
ConvolutionRendererResult ConvolutionRendererGetLatency(const ConvolutionRendererConfig* config,
                                                        const uint8_t* chunk, uint32_t selector, uint32_t* frames);
// [audio-thread] Unloads.
ConvolutionRendererResult ConvolutionRendererRelease(ConvolutionRendererInst* renderer);
// [thread-safe] ceil(to / from * length) in double precision.
ConvolutionRendererResult ConvolutionRendererScaleLength(double from, uint32_t length, double to, uint32_t* out);
// [thread-safe] Checks one section (96-byte header, taps, send gains): -31,
// -1, -11 or -43, as the chunk validation does. The caller has checked that
// the section lies inside its buffer.
ConvolutionRendererResult ConvolutionRendererCheckSectionHeader(const uint8_t* section);

#ifdef __cplusplus
}
#endif

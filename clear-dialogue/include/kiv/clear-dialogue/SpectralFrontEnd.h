// The enhancer's spectral front end: analysis of one hop per network channel
// into log-band features (channels, mid and side), and synthesis of dialogue
// and residual from the network's band masks by windowed overlap-add.
//
// Every size and constant comes from the model container's head (window,
// band weights, band table, header values). Creation checks all of them
// against the container's real length and the front end's own sizes before
// any is used; a model that does not fit is refused with 4. The handle and
// everything the front end keeps live in the caller's memory block.
// Analysis, synthesis and reset allocate nothing, lock nothing and make no
// system call. Status words are the model loader's (KivModelStatus).
#pragma once

#include <cstdint>

#include "kiv/clear-dialogue/ModelContainer.h"

struct SpectralFrontEnd;

// At the start of the front end's memory.
struct SpectralFrontEndHandle {
    const std::uint8_t* head;  // plain copy of the container's head
    SpectralFrontEnd* object;
    std::int32_t bandCount;
    std::int32_t latency;  // hop x (history frames - 1) + fft size
    std::int32_t hop;
    std::int32_t channels;
    std::int32_t sampleRate;
    std::int32_t featureBytes;
    std::int32_t maskBytes;
    std::uint8_t leadIn[kModelLeadInBytes];
};

// Sizes for a container of containerSize bytes. resolution must be 64 or 128
// and extraHistoryHops 0..256 (else 2). bytes: the memory Create needs;
// scratch: what Analyse and Synthesise need; feature and mask bytes: bands x
// streams x 4. Any output may be null. 0, 2, 4, or 9. [any thread]
std::int32_t SpectralFrontEndGetSizes(const std::uint8_t* container, std::uint32_t containerSize,
                                      std::int32_t resolution, std::int32_t extraHistoryHops, std::uint32_t* bytes,
                                      std::uint32_t* scratch, std::uint32_t* featureBytes,
                                      std::uint32_t* maskBytes) noexcept;

// Builds the front end in memory (8-byte aligned, memorySize bytes); the
// handle sits at its start. 0; 1 no memory; 2 bad argument; 4 malformed or
// unusable model; 6 memory too small; 9 header kind not 2. [any thread]
std::int32_t SpectralFrontEndCreate(SpectralFrontEndHandle** handle, void* memory, std::uint32_t memorySize,
                                    const std::uint8_t* container, std::uint32_t containerSize,
                                    std::int32_t resolution, std::int32_t extraHistoryHops) noexcept;

// Copies the handle's values; every output is optional. 0 or 2.
std::int32_t SpectralFrontEndQuery(const SpectralFrontEndHandle* handle, std::uint8_t* leadIn, std::int32_t* hop,
                                   std::int32_t* channels, std::int32_t* latency, std::int32_t* sampleRate) noexcept;

// One hop of channelCount channels (the model's count, or 2 for a
// three-channel model; a null channel is silence) into the feature block
// (streams x bands floats, stream-major). frames must be the hop. scratch
// holds the scratch bytes of GetSizes. 0; 2 null argument or frames; 6
// channel count. Nothing changes on failure. [audio-thread]
std::int32_t SpectralFrontEndAnalyse(SpectralFrontEndHandle* handle, const float* const* channels,
                                     float* features, std::int32_t frames, std::int32_t channelCount,
                                     void* scratch) noexcept;

// Applies the mask block (same layout, log domain) to the spectra analysed
// history-frames calls ago and writes, per channel, the dialogue and the
// residual (input delayed by the latency minus the dialogue), each limited to
// [-1, 1]. A null list or channel pointer is skipped; third is unused.
// Codes as Analyse. [audio-thread]
std::int32_t SpectralFrontEndSynthesise(SpectralFrontEndHandle* handle, const float* masks, float* const* dialogue,
                                        float* const* background, float* const* third, std::int32_t frames,
                                        std::int32_t channelCount, void* scratch) noexcept;

// Clears all signal state. 0 or 2. [audio-thread]
std::int32_t SpectralFrontEndReset(SpectralFrontEndHandle* handle) noexcept;
// Forgets the per-channel buffers and the transform. 0 or 2.
std::int32_t SpectralFrontEndRelease(SpectralFrontEndHandle* handle) noexcept;

// The front end keeps no dialogue remix of its own: the values are stored and
// remixEnable must be 0 (else 2). [any thread, between frames]
std::int32_t SpectralFrontEndSetParameters(SpectralFrontEndHandle* handle, float floorDb, float level,
                                           std::int32_t curveType, std::int32_t testFlag,
                                           std::int32_t remixEnable) noexcept;

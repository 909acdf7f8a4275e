// The enhancer's loudness control stage: K-weighted loudness of 64-frame
// blocks, two adaptive smoothers and a fast tracker, a gain towards the
// target (limited by a maximum boost, eased by a preset's compressor term)
// ramped over a look-ahead-delayed copy of the signal, and a peak limiter per
// channel. A noise manager recognises steady noise from the spectrum and
// holds the loudness estimate while it lasts.
//
// All memory is taken at creation; Process, Reset and the setters allocate
// nothing, lock nothing and make no system call.
#pragma once

#include <cstdint>

#include "kiv/clear-dialogue/EnhancerPrimitives.h"

struct EnhancerLoudnessStage;

namespace EnhancerLoudnessStatus {
inline constexpr std::int32_t BadEnable = -200;
inline constexpr std::int32_t BadLatencyMode = -201;
inline constexpr std::int32_t BadTarget = -202;
inline constexpr std::int32_t BadPreset = -203;
inline constexpr std::int32_t BadDiscard = -204;
inline constexpr std::int32_t BadChannelMask = -206;
inline constexpr std::int32_t BadNoiseManagerEnable = -208;
inline constexpr std::int32_t BadFlatness = -209;
inline constexpr std::int32_t BadThreshold = -210;
}  // namespace EnhancerLoudnessStatus

// For channelCount channels (null: 12); 0 for a count outside 1..12.
std::uint32_t EnhancerLoudnessGetPersistentSize(const std::int32_t* channelCount) noexcept;
std::uint32_t EnhancerLoudnessGetScratchSize(const std::int32_t* channelCount) noexcept;

// With an allocator every record comes from it (memory is ignored), else from
// memory (8-byte aligned, at least the persistent size). Then the stage's
// defaults. -10006 bad arguments; -10003 memory or an allocation misaligned;
// -10004 an allocation null. [any thread]
std::int32_t EnhancerLoudnessCreate(EnhancerLoudnessStage** stage, void* memory, const RuntimeAllocator* allocator,
                                    const std::int32_t* channelCount, std::uint32_t memorySize) noexcept;
// Frees every record in reverse order through the release callback (null: nothing).
std::int32_t EnhancerLoudnessRelease(EnhancerLoudnessStage* stage, const RuntimeAllocator* allocator) noexcept;
// Clears the signal state; the settings stay. [audio-thread]
std::int32_t EnhancerLoudnessReset(EnhancerLoudnessStage* stage) noexcept;
// 0 when discarding, else 2304 (high) or 256 (low latency).
std::int32_t EnhancerLoudnessGetLatency(const EnhancerLoudnessStage* stage, std::int32_t* latency) noexcept;

// Setters [between blocks]; a refused value changes nothing; -10006 null stage.
std::int32_t EnhancerLoudnessSetSampleRate(EnhancerLoudnessStage* stage, std::int32_t rate) noexcept;  // -10012
std::int32_t EnhancerLoudnessSetChannelMask(EnhancerLoudnessStage* stage, std::int32_t mask) noexcept;  // -206, -10006
std::int32_t EnhancerLoudnessSetEnable(EnhancerLoudnessStage* stage, std::int32_t value) noexcept;
std::int32_t EnhancerLoudnessSetTargetLoudness(EnhancerLoudnessStage* stage, std::int32_t db) noexcept;
std::int32_t EnhancerLoudnessSetPreset(EnhancerLoudnessStage* stage, std::int32_t preset) noexcept;
std::int32_t EnhancerLoudnessSetDiscard(EnhancerLoudnessStage* stage, std::int32_t value) noexcept;
// A change cross-fades from the old look-ahead to the new one over about 50 ms.
std::int32_t EnhancerLoudnessSetLatencyMode(EnhancerLoudnessStage* stage, std::int32_t mode) noexcept;
std::int32_t EnhancerLoudnessSetMaxGain(EnhancerLoudnessStage* stage, std::int32_t db) noexcept;  // -10012
std::int32_t EnhancerLoudnessSetNoiseManagerEnable(EnhancerLoudnessStage* stage, std::int32_t value) noexcept;
std::int32_t EnhancerLoudnessSetSpectralFlatness(EnhancerLoudnessStage* stage, std::int32_t value) noexcept;
std::int32_t EnhancerLoudnessSetSumThreshold(EnhancerLoudnessStage* stage, std::int32_t value) noexcept;
std::int32_t EnhancerLoudnessSetSpreadThreshold(EnhancerLoudnessStage* stage, std::int32_t value) noexcept;

// frames 1..256 as blocks of 64; output frames past the last whole block are
// zeroed. Input and output may be the same buffers. 0 or -10006. [audio-thread]
std::int32_t EnhancerLoudnessProcess(EnhancerLoudnessStage* stage, const float* const* input, float* const* output,
                                     std::int32_t frames, void* scratch) noexcept;

// What the last block measured and decided.
struct EnhancerLoudnessMeter {
    float blockLoudness;  // dB
    float estimate;       // dB
    float gain;           // linear, applied at the block's end
    std::int32_t noise;   // the noise manager's decision
};
std::int32_t EnhancerLoudnessGetMeter(const EnhancerLoudnessStage* stage, EnhancerLoudnessMeter* meter) noexcept;

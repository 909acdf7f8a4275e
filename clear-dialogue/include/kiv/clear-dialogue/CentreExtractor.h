// Centre extractor: rebuilds a centre channel from a left/right pair. Every
// 128 samples it measures how common and how unbalanced the pair is and
// derives three ramped gains: how much of the opposite side each channel
// loses and how much of the sum goes to the centre.
// Process and Reset allocate nothing, lock nothing and make no system call.
#pragma once

#include <cstdint>

#include "kiv/clear-dialogue/EnhancerPrimitives.h"

// Q22 words (0x400000 = 1.0).
struct CentreExtractorParameters {
    std::int32_t enable;      // 0, 1
    std::int32_t inputGain;   // 0x40000..0x400000
    std::int32_t centreInLR;  // 0..0x400000: fraction of the centre left in left and right
    std::int32_t limit;       // 0..0x400000: cap of the adaptive smoothing
};

struct CentreExtractorState;

struct CentreExtractor {
    CentreExtractorParameters words;
    std::int32_t enable;
    float inputGain;
    float centreInLR;
    float limit;
    CentreExtractorState* state;
};

namespace CentreExtractorStatus {
inline constexpr std::int32_t BadEnable = -1501;
inline constexpr std::int32_t BadInputGain = -1502;
inline constexpr std::int32_t BadCentreInLR = -1503;
inline constexpr std::int32_t BadLimit = -1504;
}  // namespace CentreExtractorStatus

// Bytes of the handle and its state together (what Create takes from memory).
std::uint32_t CentreExtractorGetSize() noexcept;
// 48 x ceil(4 x min(frames, 128) / 8) bytes (3072 for 1024 frames).
std::uint32_t CentreExtractorGetScratchSize(std::int32_t frames) noexcept;

// With an allocator, the handle (tag 0x40000000) and the state (0x40000001)
// come from it; else from memory (8-byte aligned, GetSize bytes). Then reset
// and defaults. -10006 no handle-out or neither source; -10004 / -10003 an
// allocation null / misaligned. [any thread]
std::int32_t CentreExtractorCreate(CentreExtractor** handle, void* memory, const RuntimeAllocator* allocator) noexcept;
// Frees the state, then the handle, through the release callback (null: nothing).
std::int32_t CentreExtractorRelease(CentreExtractor* handle, const RuntimeAllocator* allocator) noexcept;
// Gains, steps, counter and every section state to 0. [audio-thread]
std::int32_t CentreExtractorReset(CentreExtractor* handle) noexcept;
std::int32_t CentreExtractorGetParameters(const CentreExtractor* handle, CentreExtractorParameters* parameters) noexcept;
// -1501..-1504 for a word out of range; nothing changes then. [between blocks]
std::int32_t CentreExtractorSetParameters(CentreExtractor* handle, const CentreExtractorParameters* parameters) noexcept;

// Writes the centre and adjusts left and right in place over frames samples,
// in max(1, frames / 128) blocks of min(frames, 128); centre samples past the
// last block are zeroed (left and right there are only scaled). scratch holds
// GetScratchSize(frames) bytes. 0, or -10006 for a null pointer or frames <= 0.
// [audio-thread]
std::int32_t CentreExtractorProcess(CentreExtractor* handle, float* centre, float* left, float* right,
                                    std::int32_t frames, void* scratch) noexcept;

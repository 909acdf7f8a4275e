// A stand-in for the enhancer with its interface: every channel of the mask
// comes out delayed by a fixed number of frames, unchanged otherwise. Linked
// instead of the enhancer, it lets the module's stream bookkeeping (converters,
// FIFOs, stages, latency) be checked sample for sample and run for long.
#include <bit>
#include <cstring>

#include "kiv/clear-dialogue/ClearDialogueEnhancer.h"
#include "PassThroughEnhancer.h"

// All state sits in one block that the caller supplies to Create. position is the next write slot
// and is shared by all channels, so a Process call must move each of them by the same number of
// frames.
struct ClearDialogueEnhancer {
    std::int32_t channels;
    std::int32_t position;
    float ring[kEnhancerMaxChannels][PassThroughEnhancerRing];
};

std::int32_t ClearDialogueEnhancerGetMemorySizes(const EnhancerCreateConfig* config, std::uint32_t* persistentBytes,
                                                 std::uint32_t* scratchBytes) noexcept
{
    if (config == nullptr || persistentBytes == nullptr || scratchBytes == nullptr) return -10006;
    *persistentBytes = sizeof(ClearDialogueEnhancer);
    *scratchBytes = 64;
    return 0;
}

std::int32_t ClearDialogueEnhancerCreate(ClearDialogueEnhancer** handle, void* memory, std::uint32_t memorySize,
                                         const RuntimeAllocator*, const EnhancerCreateConfig*) noexcept
{
    if (handle == nullptr || memory == nullptr || memorySize < sizeof(ClearDialogueEnhancer)) return -10006;
    // The handle is the caller's block itself: nothing is allocated, and Release has nothing to
    // free. The memset also zeroes channels, so until SetProperty has taken a channel mask,
    // Process succeeds but writes no output.
    auto* e = static_cast<ClearDialogueEnhancer*>(memory);
    std::memset(e, 0, sizeof *e);
    *handle = e;
    return 0;
}

std::int32_t ClearDialogueEnhancerRelease(ClearDialogueEnhancer* handle, const RuntimeAllocator*) noexcept
{
    return handle == nullptr ? -10004 : 0;
}

std::int32_t ClearDialogueEnhancerReset(ClearDialogueEnhancer* handle) noexcept
{
    if (handle == nullptr) return -10004;
    // channels is kept, so a stream can go on after a reset without setting its mask again.
    std::memset(handle->ring, 0, sizeof handle->ring);
    handle->position = 0;
    return 0;
}

std::int32_t ClearDialogueEnhancerSetDefaults(ClearDialogueEnhancer* handle) noexcept
{
    return handle == nullptr ? -10004 : 0;
}

std::int32_t ClearDialogueEnhancerSetLoudnessParameters(ClearDialogueEnhancer* handle,
                                                        const EnhancerLoudnessSettings* settings) noexcept
{
    return handle == nullptr || settings == nullptr ? -10004 : 0;
}

std::int32_t ClearDialogueEnhancerGetProperty(ClearDialogueEnhancer* handle, std::uint32_t id, void* value,
                                              std::uint32_t* size) noexcept
{
    if (handle == nullptr || value == nullptr || size == nullptr || *size < 4) return -10006;
    std::int32_t v = 0;
    // An id other than the latency reads as 0 and still succeeds.
    if (id == EnhancerProperty::Latency) v = PassThroughEnhancerDelay;
    std::memcpy(value, &v, 4);
    *size = 4;
    return 0;
}

std::int32_t ClearDialogueEnhancerSetProperty(ClearDialogueEnhancer* handle, std::uint32_t id, const void* value,
                                              std::uint32_t size) noexcept
{
    if (handle == nullptr || value == nullptr || size != 4) return -10006;
    if (id == EnhancerProperty::ChannelMask) {
        std::uint32_t mask = 0;
        std::memcpy(&mask, value, 4);
        // Only the number of set bits counts: a mask of binary 101 gives two channels, which
        // Process takes as input[0] and input[1], without a gap for the clear bit.
        handle->channels = std::popcount(mask);
    }
    return 0;
}

std::int32_t ClearDialogueEnhancerProcess(ClearDialogueEnhancer* handle, const float* const* input,
                                          float* const* output, std::int32_t frames, void* scratch) noexcept
{
    if (handle == nullptr || input == nullptr || output == nullptr || scratch == nullptr || frames != kEnhancerFrames) {
        return -10006;
    }
    // Wrapping with & needs a ring length that is a power of two.
    constexpr std::int32_t mask = PassThroughEnhancerRing - 1;
    for (std::int32_t c = 0; c < handle->channels; ++c) {
        float* ring = handle->ring[c];
        std::int32_t p = handle->position;
        for (std::int32_t i = 0; i < frames; ++i) {
            ring[p] = input[c][i];
            // At p = 0 the read slot is -1536 & 4095 = 2560, which is 1536 slots back around the
            // ring. The input sample is stored before the output is written, so output[c] may be
            // the same buffer as input[c].
            output[c][i] = ring[(p - PassThroughEnhancerDelay) & mask];
            p = (p + 1) & mask;
        }
    }
    // Moved once, after the channel loop, because each channel starts from the same slot.
    handle->position = (handle->position + frames) & mask;
    return 0;
}

/*
 * Converts blocks of float samples between interleaved and per-channel layouts, and clears, copies
 * or remaps interleaved blocks. The routines keep no state and work on the caller's buffers, which
 * must hold frames times channels samples. Stereo takes a path of its own, while other channel
 * counts go through one channel at a time. MapChannels hands equal channel counts to CopySamples
 * and otherwise rebuilds each frame.
 */
#include "KivSampleRoutines.h"

#include <cstddef>
#include <cstring>

#include "KivRtSections.h"

KIV_RT_CODE void DeinterleaveFrames(const float* source, float* const* destinations, std::uint32_t frames,
                                    std::uint32_t channels) noexcept {
    if (channels == 2) {  // one pass over the frames, which the compiler vectorises
        // The restrict qualifiers promise that neither output overlaps the other or the source; a
        // caller that breaks this gets undefined behaviour.
        float* __restrict left = destinations[0];
        float* __restrict right = destinations[1];
        // A 64-bit index: a 32-bit 2 f + 1 could wrap, which keeps the loop scalar.
        for (std::size_t f = 0; f < frames; ++f) {
            left[f] = source[2 * f];
            right[f] = source[2 * f + 1];
        }
        return;
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* destination = destinations[c];
        for (std::uint32_t f = 0; f < frames; ++f) destination[f] = source[f * channels + c];
    }
}

KIV_RT_CODE void InterleaveFrames(const float* const* sources, float* destination, std::uint32_t frames,
                                  std::uint32_t channels) noexcept {
    if (channels == 2) {
        // Here the promise is that the destination overlaps neither channel, as it is written
        // while both are being read.
        const float* __restrict left = sources[0];
        const float* __restrict right = sources[1];
        for (std::size_t f = 0; f < frames; ++f) {
            destination[2 * f] = left[f];
            destination[2 * f + 1] = right[f];
        }
        return;
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* source = sources[c];
        for (std::uint32_t f = 0; f < frames; ++f) destination[f * channels + c] = source[f];
    }
}

KIV_RT_CODE void ZeroSamples(float* buffer, std::uint32_t count) noexcept {
    if (count > 0) std::memset(buffer, 0, std::size_t{count} * sizeof(float));
}

KIV_RT_CODE void ZeroFrames(float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept {
    ZeroSamples(buffer, frames * channels);
}

KIV_RT_CODE void CopySamples(float* destination, const float* source, std::uint32_t frames,
                             std::uint32_t channels) noexcept {
    // Copying a buffer onto itself costs nothing, and memmove keeps partly overlapping ranges
    // correct.
    if (destination != source && frames * channels > 0)
        std::memmove(destination, source, std::size_t{frames} * channels * sizeof(float));
}

KIV_RT_CODE void MapChannels(float* destination, std::uint32_t outChannels, const float* source,
                             std::uint32_t inChannels, std::uint32_t frames) noexcept {
    if (outChannels == inChannels) {
        CopySamples(destination, source, frames, outChannels);
        return;
    }
    const std::uint32_t common = outChannels < inChannels ? outChannels : inChannels;
    auto mapFrame = [&](std::uint32_t f) {
        for (std::uint32_t c = 0; c < common; ++c) destination[f * outChannels + c] = source[f * inChannels + c];
        for (std::uint32_t c = common; c < outChannels; ++c) destination[f * outChannels + c] = 0.0f;
    };
    // In place, narrower frames move forward and wider ones backward, so no
    // sample is overwritten before it is read.
    if (outChannels < inChannels) {
        for (std::uint32_t f = 0; f < frames; ++f) mapFrame(f);
    } else {
        // Going from 2 to 4 channels in place, frame 1 reads samples 2 and 3 and writes 4 to 7.
        // Frame 0 must follow it, because it zeroes samples 2 and 3.
        for (std::uint32_t f = frames; f-- > 0;) mapFrame(f);
    }
}

// Sample routines of the real-time path: no allocation, no locks.
#pragma once

#include <cstdint>

void DeinterleaveFrames(const float* source, float* const* destinations, std::uint32_t frames,
                        std::uint32_t channels) noexcept;
void InterleaveFrames(const float* const* sources, float* destination, std::uint32_t frames,
                      std::uint32_t channels) noexcept;
void ZeroSamples(float* buffer, std::uint32_t count) noexcept;
void ZeroFrames(float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept;
// Copies frames x channels samples.
void CopySamples(float* destination, const float* source, std::uint32_t frames, std::uint32_t channels) noexcept;
// Carries the first min(in, out) channels of every frame from an interleaved
// source of inChannels to a destination of outChannels, zeroing the others.
// Destination and source may be the same buffer.
void MapChannels(float* destination, std::uint32_t outChannels, const float* source, std::uint32_t inChannels,
                 std::uint32_t frames) noexcept;

// Dry/processed cross-fade and the one-pole smoothing coefficient.
// Real-time safe: no allocation, no locks, no system calls.
#pragma once

#include <cstdint>

using KivModuleResult = std::int32_t;

// For k in 0..count-1: out[k] = (1 - m)*dry[k] + m*wet[k], then
// m = (1 - coefficient)*m + coefficient*target, with m starting at *mix;
// *mix holds the value reached. out may be wet or dry. A count of 0 or below
// writes nothing. Returns 0, or -1001002 for a null pointer. [audio-thread]
KivModuleResult CrossFade(const float* wet, const float* dry, float* out, float* mix, float target,
                          float coefficient, std::int32_t count) noexcept;

// One-pole coefficient that brings a follower x += c*(target - x) within
// levelDb dB of its target after timeMs milliseconds at sampleRate:
// c = 1 - 10^(levelDb*50 / (sampleRate*timeMs)); 1 (no smoothing) when
// timeMs or sampleRate is 0. Returns 0, or -10006 for a null output.
KivModuleResult ComputeSmoothingCoefficient(std::uint32_t sampleRate, float timeMs, float levelDb,
                                            float* coefficient) noexcept;

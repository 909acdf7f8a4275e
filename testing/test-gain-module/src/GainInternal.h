// Limits, codes and the instance head of the gain module.
#pragma once

#include <cstdint>

#include "kiv/test-gain/KivGainModule.h"

namespace KivGainInternal {

inline constexpr std::uint32_t kMaxFrames = 4096;
inline constexpr std::uint32_t kMaxChannels = 32;
inline constexpr std::uint32_t kMaxRampLength = 8192;
inline constexpr float kMinGainDb = -96.0f;
inline constexpr float kMaxGainDb = 24.0f;
inline constexpr float kMaxCrossFadeMs = 1000.0f;
inline constexpr float kMaxLinearGain = 16.0f;
inline constexpr float kCrossFadeLevelDb = -100.0f;

// Compiled-record checks, in order.
inline constexpr KivModuleResult kCompiledRates = -1003005;
inline constexpr KivModuleResult kCompiledChannels = -1003006;
inline constexpr KivModuleResult kCompiledFrames = -1003007;
inline constexpr KivModuleResult kCompiledRampLength = -1003008;
inline constexpr KivModuleResult kCompiledReserved = -1003009;
inline constexpr KivModuleResult kCompiledGain = -1003010;
inline constexpr KivModuleResult kCompiledCoefficient = -1003011;

// The instance head; the dry buffers and the compiled-record copy follow it.
struct Instance {
    KivModuleConfig config;
    KivGainFeatureConfig feature;
    std::uint32_t unused;
    std::uint64_t marker;
    KivGainCompiledParameters* compiled;
    float mix;                    // 0 dry .. 1 processed
    float gain;                   // gain in use at the current sample
    float* dry;                   // input channel count blocks of frame count floats
    float gainStep;               // per-sample increment while gliding
    std::uint32_t glideRemaining; // samples left in the glide
    std::uint8_t enabled;
};
inline constexpr std::uint64_t kHeadSize = 96;
static_assert(sizeof(Instance) <= kHeadSize);

// Range checks of a record's own values (no configuration comparison).
KivModuleResult CheckParameterValues(const KivGainParameters* params) noexcept;
KivModuleResult CheckCompiledValues(const KivGainCompiledParameters* compiled) noexcept;

}  // namespace KivGainInternal

// The downmix module: folds 6 or 8 input channels into the first two and
// silences the rest; a stereo block passes unchanged. Enabling and disabling
// cross-fade between the untouched block and the fold. The compiled record
// also carries a channel-position map built from a speaker mask, which the
// processing does not read.
//
// Plain functions in caller memory, following kiv/dsp/KivModule.h; the
// module takes no feature record. Process, Reset, SetCompiledParameters,
// GetEnabled and GetCurrentLatency are [audio-thread]; Init and Release
// [main-thread, outside processing]; every other function touches only its
// arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Guid.h"

KIV_MODULE_IMAGE_IDENTITY(KivDownmix, "9F76D64F-280A-4D53-BCCA-E7F2359D48A0", 1, 1);
inline constexpr std::uint32_t KivDownmixChannelMapSize = 12;

// Speaker masks the parameters accept: front right and centre, 5.1, 7.1.
inline constexpr std::uint32_t KivDownmixMaskFrontRightCentre = 6;
inline constexpr std::uint32_t KivDownmixMask51 = 63;
inline constexpr std::uint32_t KivDownmixMask71 = 1599;

struct KivDownmixParameters {
    float crossFadeSmoothing;  // ms, 0..100
    std::uint32_t channelMask;  // 6, 63 or 1599
};
static_assert(sizeof(KivDownmixParameters) == 8);

struct KivDownmixCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;          // 0
    std::uint32_t channelPositions;  // OR of the map entries
    std::uint32_t channelMap[KivDownmixChannelMapSize];
    float crossFadeCoefficient;
    std::uint8_t unused[12];
};
static_assert(sizeof(KivDownmixCompiledParameters) == 96);

// The verb set. WriteEnabledFlag is the processor adapter's SetEnabled: it
// writes the flag after the instance and marker checks. Images: UNCO (48
// bytes) and COMP (124 bytes); readers take the real byte count.
KIV_MODULE_VERB_SET(kivDownmix, KivDownmixParameters, KivDownmixCompiledParameters, WriteEnabledFlag);
KIV_MODULE_COMPILE_VERB(kivDownmix, KivDownmixParameters, KivDownmixCompiledParameters);

// Channel-position codes of the input channels for a speaker mask; `map`
// holds 12 entries and is zeroed first.
void DownmixBuildChannelMap(std::uint32_t* map, std::uint32_t channelMask, std::uint32_t channels) noexcept;
// Writes `count` consecutive little-endian words; returns one past them.
std::uint8_t* kivWriteUInt32Array(std::uint8_t* position, const std::uint32_t* values, std::size_t count) noexcept;

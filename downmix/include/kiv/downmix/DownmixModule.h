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

inline constexpr GUID KivDownmixUuid = Kiv::Platform::MakeGuid("9F76D64F-280A-4D53-BCCA-E7F2359D48A0");
inline constexpr std::uint32_t KivDownmixParametersImageVersion = 1;
inline constexpr std::uint32_t KivDownmixCompiledImageVersion = 1;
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
// [any thread] Checks a configuration.
KivModuleResult kivDownmixCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivDownmixCheckParameters(const KivDownmixParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivDownmixCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                               const KivDownmixCompiledParameters* compiled) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivDownmixGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivDownmixInitialiseParameters(KivDownmixParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivDownmixGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivDownmixGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivDownmixInit(KivModuleInst* inst, const KivModuleConfig* config,
                               const KivDownmixCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivDownmixSetCompiledParameters(KivModuleInst* inst,
                                                const KivDownmixCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivDownmixProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivDownmixReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivDownmixGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivDownmixGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivDownmixWriteEnabledFlag(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivDownmixRelease(KivModuleInst* inst) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivDownmixGetParametersImageSize(const KivDownmixParameters* record, std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivDownmixWriteParametersImage(std::uint8_t* buffer, const KivDownmixParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivDownmixGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                     std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivDownmixReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                              KivDownmixParameters* record, std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivDownmixGetCompiledParametersImageSize(const KivDownmixCompiledParameters* record,
                                                         std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivDownmixWriteCompiledParametersImage(std::uint8_t* buffer,
                                                       const KivDownmixCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivDownmixGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivDownmixReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                      KivDownmixCompiledParameters* record,
                                                      std::uint64_t size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivDownmixCompileParameters(const KivModuleConfig* config, const KivDownmixParameters* params,
                                            KivDownmixCompiledParameters* compiled) noexcept;

// Channel-position codes of the input channels for a speaker mask; `map`
// holds 12 entries and is zeroed first.
void DownmixBuildChannelMap(std::uint32_t* map, std::uint32_t channelMask, std::uint32_t channels) noexcept;
// [any thread] Writes `count` consecutive little-endian words; returns one past them.
std::uint8_t* kivWriteUInt32Array(std::uint8_t* position, const std::uint32_t* values, std::size_t count) noexcept;

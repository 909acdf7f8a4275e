// The bass enhancement module: the bass harmonic engine on two channels,
// 30 samples late while enabled, with the enable cross-fade.
//
// Plain functions in caller memory, following the module conventions of
// kiv/dsp/KivModule.h. Runtime verbs are [audio-thread] (Process, Reset,
// SetEnabled, SetCompiledParameters, GetEnabled, GetCurrentLatency) or
// [main-thread, outside processing] (Init, Release); the others touch only
// their arguments and may run on any thread.
#pragma once

#include <cstdint>

#include "kiv/bass-enhancement/BassCoefficientSet.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

struct KivBassEnhancementParameters {
    float crossFadeSmoothing;  // ms, 0..250
    std::uint32_t mode;        // 0 mono, 1 stereo
    float bassLevel;           // dB, -100..0
    std::uint32_t speakerSize; // index 0..12 (12: custom)
    float dynamics;            // dB, -100..0
    float harmonicAmount;      // dB, -100..0
    std::uint32_t harmonicShape;  // 0..4
    float inputGain;           // dB, -100..0
    std::int32_t customSpeakerSize;  // Hz, 40..600
    float extendedBassLevel;   // dB, -100..0
    float highPassRatio;       // 0..1
    float preLowPassCutoff;    // Hz, 20..8000
    float harmonicHighPassCutoff;  // Hz, 20..24000
    float harmonicClipLevel;   // -2..2
};
static_assert(sizeof(KivBassEnhancementParameters) == 56);

struct KivBassEnhancementCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    float crossFadeCoefficient;
    std::uint32_t mode;
    std::int32_t bassLevelQ31;
    std::uint32_t speakerSize;
    std::int32_t dynamicsQ31;
    std::int32_t harmonicAmountQ31;
    std::uint32_t harmonicShape;
    std::int32_t inputGainQ15;
    std::int32_t customSpeakerSize;
    std::int32_t extendedBassLevelQ31;
    float highPassRatio;
    float preLowPassCutoff;
    float harmonicHighPassCutoff;
    float harmonicClipLevel;
    std::int32_t* customBlock;  // this record's own block
    std::uint32_t customBlockSize;  // 256
    std::int32_t block[BassCustomBlockWords];
    std::uint8_t padding[28];
};
static_assert(sizeof(KivBassEnhancementCompiledParameters) == 384);

inline constexpr std::uint32_t KivBassEnhancementLatency = 30;

// {762F6D93-0A57-4EFE-9941-81CC7B8103D2}: the effect uuid stamped on every image.
inline constexpr GUID KivBassEnhancementUuid{
    0x762F6D93, 0x0A57, 0x4EFE, {0x99, 0x41, 0x81, 0xCC, 0x7B, 0x81, 0x03, 0xD2}};
inline constexpr std::uint32_t KivBassEnhancementImageVersion = 1;  // UNCO and COMP

// The verb set. CheckCompiledParametersConfiguration: channel counts differ
// -1003006, frame counts -1003007, rates -1003005, reserved not 0 -1003008.
// GetCurrentLatency is 30 while enabled, else 0. Every image reader takes the
// image's real byte count `length` and reads nothing beyond it; a COMP image
// whose custom block is not 256 bytes does not fit the record and is refused
// (-1005006).
// [any thread] Checks a configuration.
KivModuleResult kivBassEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivBassEnhancementCheckParameters(const KivBassEnhancementParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivBassEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivBassEnhancementCompiledParameters* compiled) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivBassEnhancementGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivBassEnhancementInitialiseParameters(KivBassEnhancementParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivBassEnhancementGetCompiledParametersSize(const KivModuleConfig* config,
                                                            std::uint64_t* size) noexcept;
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivBassEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivBassEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                       const KivBassEnhancementCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivBassEnhancementSetCompiledParameters(KivModuleInst* inst,
                                                        const KivBassEnhancementCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivBassEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivBassEnhancementReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivBassEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivBassEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivBassEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivBassEnhancementRelease(KivModuleInst* inst) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivBassEnhancementGetParametersImageSize(const KivBassEnhancementParameters* record,
                                                         std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivBassEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                       const KivBassEnhancementParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivBassEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivBassEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                      KivBassEnhancementParameters* record,
                                                      std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivBassEnhancementGetCompiledParametersImageSize(const KivBassEnhancementCompiledParameters* record,
                                                                 std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivBassEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivBassEnhancementCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivBassEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                     std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivBassEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                              KivBassEnhancementCompiledParameters* record,
                                                              std::uint64_t size) noexcept;
// [any thread] The compiled record size a bare COMP payload of `length` bytes asks for.
KivModuleResult kivBassEnhancementGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                       std::uint64_t length,
                                                                       std::uint64_t* size) noexcept;

// Compile (any thread): levels to fixed point, the custom coefficient set
// designed for customSpeakerSize and packed into the record's block.
// [any thread] The scratch bytes the compile step takes.
KivModuleResult kivBassEnhancementGetCompileScratchSize(std::uint64_t* size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record, using `scratch`.
KivModuleResult kivBassEnhancementCompileParameters(const KivModuleConfig* config,
                                                    const KivBassEnhancementParameters* params,
                                                    KivBassEnhancementCompiledParameters* compiled,
                                                    void* scratch) noexcept;

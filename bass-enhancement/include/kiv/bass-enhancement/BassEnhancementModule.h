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
KIV_MODULE_VERB_SET(kivBassEnhancement, KivBassEnhancementParameters, KivBassEnhancementCompiledParameters,
                    SetEnabled);
KIV_MODULE_PAYLOAD_SIZE_VERB(kivBassEnhancement);

// Compile (any thread): levels to fixed point, the custom coefficient set
// designed for customSpeakerSize and packed into the record's block.
KivModuleResult kivBassEnhancementGetCompileScratchSize(std::uint64_t* size) noexcept;
KivModuleResult kivBassEnhancementCompileParameters(const KivModuleConfig* config,
                                                    const KivBassEnhancementParameters* params,
                                                    KivBassEnhancementCompiledParameters* compiled,
                                                    void* scratch) noexcept;

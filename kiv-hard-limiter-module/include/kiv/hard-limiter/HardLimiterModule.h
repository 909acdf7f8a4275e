// Hard limiter module: a look-ahead peak limiter with boost, fast, slow and
// clip-protection gain smoothers, an optional anti-clip saturator in place of
// the final clamp and an optional mid/side (centre protection) mode. No
// feature record.
#pragma once

#include <cstdint>

#include "kiv/dsp/CompressorBand.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

// {81290D4D-DFE4-41B1-96F3-6FBCE7BBE39F}: the effect uuid stamped on every image.
inline constexpr GUID KivHardLimiterUuid{
    0x81290D4D, 0xDFE4, 0x41B1, {0x96, 0xF3, 0x6F, 0xBC, 0xE7, 0xBB, 0xE3, 0x9F}};
inline constexpr std::uint32_t KivHardLimiterImageVersion = 1;  // UNCO and COMP

inline constexpr std::uint32_t KivHardLimiterMaxDelaySubframes = 32;
inline constexpr std::int32_t KivHardLimiterChannelFloats = 2048;  // 32 slots of 64

struct KivHardLimiterParameters {
    float boost;      // dB
    float threshold;  // dB
    float slowOffset; // dB
    std::uint32_t delaySubframeCount;
    float fastAttack;   // ms
    float fastRelease;  // ms
    float slowAttack;   // ms
    float slowRelease;  // ms
    std::uint32_t antiClipEnable;
    float antiClipLevel;  // dB
    std::uint32_t centerProtectionEnable;
    float centerProtectionLevel;  // dB
    float crossFadeSmoothing;     // ms
};
static_assert(sizeof(KivHardLimiterParameters) == 52);

struct KivHardLimiterCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;
    float crossFadeCoefficient;
    std::uint32_t limiterActive;  // 0: a gain ramp toward unityGain, no delay
    float boost;                  // linear
    float unityGain;
    float threshold;   // linear
    float slowOffset;  // linear
    std::uint32_t delaySubframeCount;
    KivGainSmoother clipSmoother;
    KivGainSmoother fastSmoother;
    KivGainSmoother slowSmoother;
    std::uint32_t antiClipEnable;
    float antiClipDrive;  // linear
    std::uint32_t centerProtectionEnable;
    float centerProtectionLevel;  // linear
};
static_assert(sizeof(KivHardLimiterCompiledParameters) == 108);

struct KivHardLimiterState {
    KivLevelDetector detectorA;  // linked input, or the reconstructed pair under centre protection
    KivLevelDetector detectorB;  // mid
    KivLevelDetector detectorC;  // side
    KivLevelDetector detectorD;  // the pair after the clip gains
    std::int32_t previousActive;
    float clipState, fastState, slowState, lastGain, boostState;
    float sideClipState, sideFastState, sideSlowState, sideLastGain;
    float rampStep;
    std::int32_t subFrameLength;
    std::int32_t ringPosition;
    float* delayLines;  // channels x 2048
};

KIV_MODULE_CHECK_VERBS(kivHardLimiter, KivHardLimiterParameters, KivHardLimiterCompiledParameters);
KivModuleResult kivHardLimiterCheckFrameGranularity(const KivModuleConfig* config) noexcept;
KIV_MODULE_RECORD_VERBS(kivHardLimiter, KivHardLimiterParameters);

// Runtime: the flag is a byte and the channels are float**. Init
// [main-thread] takes caller instance memory, 32-byte aligned and zero;
// SetCompiledParameters runs between blocks and keeps the previous record on
// failure; Process [audio-thread] runs one block in place.
KivModuleResult kivHardLimiterGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
KivModuleResult kivHardLimiterInit(KivModuleInst* inst, const KivModuleConfig* config,
                                   const KivHardLimiterCompiledParameters* compiled, std::uint8_t enabled) noexcept;
KIV_MODULE_LIVE_VERBS_OF(kivHardLimiter, KivHardLimiterCompiledParameters, float**, std::uint8_t, GetCurrentLatency,
                         SetEnabled);

// Images (any thread). Readers take the image's real byte count `length`
// and read nothing beyond it.
KIV_MODULE_PARAMETERS_IMAGE_VERBS(kivHardLimiter, KivHardLimiterParameters);
KIV_MODULE_COMPILED_IMAGE_VERBS(kivHardLimiter, KivHardLimiterCompiledParameters);

// Compile step; any thread, no allocation.
KIV_MODULE_COMPILE_VERB(kivHardLimiter, KivHardLimiterParameters, KivHardLimiterCompiledParameters);
// The clip, fast and slow smoothers at the control rate; the clip attack is
// sized by the record's look-ahead.
KivModuleResult DesignLimiterBallistics(KivHardLimiterCompiledParameters* compiled, float fastAttack, float fastRelease,
                                        float slowAttack, float slowRelease, std::int32_t rate) noexcept;

// Blocks of the run-time half. [audio-thread]
KivModuleResult HardLimiterStateInit(KivHardLimiterState* state, std::int32_t rate) noexcept;
KivModuleResult HardLimiterStateReset(KivHardLimiterState* state, std::int32_t channels) noexcept;
KivModuleResult HardLimiterProcessBlock(KivHardLimiterState* state, const KivHardLimiterCompiledParameters* compiled,
                                        float* const* inputs, float* const* outputs, std::int32_t frames,
                                        std::int32_t channels) noexcept;
// The largest of the last n history entries; 0 for n <= 0.
float LevelDetectorRecentPeak(const KivLevelDetector* detector, std::int32_t n) noexcept;
// Soft saturation of drive * x through the anti-clip table, in place.
void AntiClip(float* buffer, std::int32_t count, float drive) noexcept;

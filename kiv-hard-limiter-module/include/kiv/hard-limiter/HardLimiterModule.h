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

// [any thread] Checks a configuration.
KivModuleResult kivHardLimiterCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivHardLimiterCheckParameters(const KivHardLimiterParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivHardLimiterCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivHardLimiterCompiledParameters* compiled) noexcept;
// [any thread] Checks that the frame count is a whole number of the limiter's sub-frames.
KivModuleResult kivHardLimiterCheckFrameGranularity(const KivModuleConfig* config) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivHardLimiterGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivHardLimiterInitialiseParameters(KivHardLimiterParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivHardLimiterGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;

// Runtime: the flag is a byte and the channels are float**. Init takes
// caller instance memory, 32-byte aligned and zero; SetCompiledParameters
// runs between blocks and keeps the previous record on failure; Process runs
// one block in place.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivHardLimiterGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivHardLimiterInit(KivModuleInst* inst, const KivModuleConfig* config,
                                   const KivHardLimiterCompiledParameters* compiled, std::uint8_t enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivHardLimiterSetCompiledParameters(KivModuleInst* inst,
                                                    const KivHardLimiterCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivHardLimiterProcess(KivModuleInst* inst, float** channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivHardLimiterReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivHardLimiterGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivHardLimiterGetEnabled(KivModuleInst* inst, std::uint8_t* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivHardLimiterSetEnabled(KivModuleInst* inst, std::uint8_t enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivHardLimiterRelease(KivModuleInst* inst) noexcept;

// Images (any thread). Readers take the image's real byte count `length`
// and read nothing beyond it.
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivHardLimiterGetParametersImageSize(const KivHardLimiterParameters* record,
                                                     std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivHardLimiterWriteParametersImage(std::uint8_t* buffer,
                                                   const KivHardLimiterParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivHardLimiterGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                         std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivHardLimiterReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivHardLimiterParameters* record, std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivHardLimiterGetCompiledParametersImageSize(const KivHardLimiterCompiledParameters* record,
                                                             std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivHardLimiterWriteCompiledParametersImage(std::uint8_t* buffer,
                                                           const KivHardLimiterCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivHardLimiterGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivHardLimiterReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivHardLimiterCompiledParameters* record,
                                                          std::uint64_t size) noexcept;

// Compile step; any thread, no allocation.
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivHardLimiterCompileParameters(const KivModuleConfig* config, const KivHardLimiterParameters* params,
                                                KivHardLimiterCompiledParameters* compiled) noexcept;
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

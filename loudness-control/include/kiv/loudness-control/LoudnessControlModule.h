// The loudness control module: measures the K-weighted block loudness,
// tracks it with attack/release smoothing, a freeze window and a quiet hold,
// applies a correction gain towards a target to the audio delayed by one
// block (nine in high-latency mode), optionally shapes the spectrum by the
// gain, and ends in a per-channel peak limiter.
//
// Plain functions in caller memory, following kiv/dsp/KivModule.h; the
// module takes no feature record. Process, Reset, SetCompiledParameters,
// SetEnabled, GetEnabled and GetCurrentLatency are [audio-thread]; Init and
// Release [main-thread, outside processing]; every other function touches
// only its arguments.
#pragma once

#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Guid.h"

inline constexpr GUID KivLoudnessControlUuid = Kiv::Platform::MakeGuid("B892F0FF-AF3D-4695-BF54-D3DBDD7EB742");
inline constexpr std::uint32_t KivLoudnessControlParametersImageVersion = 1;
inline constexpr std::uint32_t KivLoudnessControlCompiledImageVersion = 1;
inline constexpr std::uint32_t KivLoudnessControlLatencyLow = 0;
inline constexpr std::uint32_t KivLoudnessControlLatencyHigh = 1;
// Blocks of look-ahead the instance holds per channel, whatever the mode.
inline constexpr std::uint32_t KivLoudnessControlHistoryBlocks = 9;

struct KivLoudnessControlParameters {
    float crossFadeSmoothing;      // ms, 0..100
    float targetRatio;             // 0..1
    float maxGain;                 // dB, 0..40
    float upperLoudnessThreshold;  // dB, 0..20
    float lowerLoudnessThreshold;  // dB, -20..0
    float freezeWindow;            // dB, 0..10
    float quietThreshold;          // dB, -80..-20
    float attack;                  // ms, 30..120
    float release;                 // ms, 100..6000
    float compressorThreshold;     // dB, 0..16
    float compressorRatio;         // 0..1
    float loudnessShaping;         // 0..1
    float targetLoudness;          // dB, -40..0
    std::uint32_t latencyMode;     // 0 low, 1 high
    std::uint32_t enableLimiter;   // 0 or 1
    float limiterCeiling;          // dB, -20..0
};
static_assert(sizeof(KivLoudnessControlParameters) == 64);

struct KivLoudnessControlCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    float crossFadeCoefficient;
    float targetRatio;
    float maxGain;
    float upperLoudnessThreshold;
    float lowerLoudnessThreshold;
    float freezeWindow;
    float quietThreshold;
    float attack;
    float release;
    float compressorThreshold;
    float compressorRatio;
    float loudnessShaping;
    float targetLoudness;
    std::uint32_t latencyMode;
    std::uint32_t enableLimiter;
    float limiterCeiling;
    std::uint8_t unused[4];
};
static_assert(sizeof(KivLoudnessControlCompiledParameters) == 96);

// The verb set. Images: UNCO (104 bytes) and COMP (132 bytes); readers take
// the real byte count.
// [any thread] Checks a configuration.
KivModuleResult kivLoudnessControlCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivLoudnessControlCheckParameters(const KivLoudnessControlParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivLoudnessControlCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivLoudnessControlCompiledParameters* compiled) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivLoudnessControlGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivLoudnessControlInitialiseParameters(KivLoudnessControlParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivLoudnessControlGetCompiledParametersSize(const KivModuleConfig* config,
                                                            std::uint64_t* size) noexcept;
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivLoudnessControlGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivLoudnessControlInit(KivModuleInst* inst, const KivModuleConfig* config,
                                       const KivLoudnessControlCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivLoudnessControlSetCompiledParameters(KivModuleInst* inst,
                                                        const KivLoudnessControlCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivLoudnessControlProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivLoudnessControlReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivLoudnessControlGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivLoudnessControlGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivLoudnessControlSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivLoudnessControlRelease(KivModuleInst* inst) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivLoudnessControlGetParametersImageSize(const KivLoudnessControlParameters* record,
                                                         std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivLoudnessControlWriteParametersImage(std::uint8_t* buffer,
                                                       const KivLoudnessControlParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivLoudnessControlGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivLoudnessControlReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                      KivLoudnessControlParameters* record,
                                                      std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivLoudnessControlGetCompiledParametersImageSize(const KivLoudnessControlCompiledParameters* record,
                                                                 std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivLoudnessControlWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivLoudnessControlCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivLoudnessControlGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                     std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivLoudnessControlReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                              KivLoudnessControlCompiledParameters* record,
                                                              std::uint64_t size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivLoudnessControlCompileParameters(const KivModuleConfig* config,
                                                    const KivLoudnessControlParameters* params,
                                                    KivLoudnessControlCompiledParameters* compiled) noexcept;

// Measurement pieces the processing uses. The pre-filter and high-pass of
// the K-weighting at `rate` (false for a rate without a table entry); the
// channel weights for a channel count (false for counts other than 1, 2, 6, 8);
// the loudness of one K-weighted block: 10 log10(sum_c weight_c * sum w^2 / n)
// - 0.691, -100.691 below a mean square of 1e-10.
bool LoudnessControlKWeighting(std::uint32_t rate, KivBiquadCoefficients* preFilter,
                               KivBiquadCoefficients* highPass) noexcept;
bool LoudnessControlChannelWeights(std::uint32_t channels, float* weights) noexcept;
float LoudnessControlBlockLoudness(const float* const* weighted, const float* weights, std::uint32_t channels,
                                   std::uint32_t frames) noexcept;

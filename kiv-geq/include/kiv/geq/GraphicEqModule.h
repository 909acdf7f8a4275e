// The graphic equalizer module: one peaking section per band between a low
// and a high shelf, on every channel. Section gains come from an inverted
// interaction matrix so that the cascade as a whole meets the band gains at
// the centre frequencies; the median band gain is applied as a broadband
// gain. Coefficient and gain changes glide over RampLength samples; enable
// and disable cross-fade with the dry signal.
//
// Plain functions in caller memory, following the module conventions of
// kiv/dsp/KivModule.h. Runtime verbs are [audio-thread] (Process, Reset,
// SetCompiledParameters, GetEnabled, GetCurrentLatency) or [main-thread,
// outside processing] (Init, Release); every other function touches only its
// arguments and may run on any thread.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

// {7859129E-2137-45F5-A8E1-CCB305C8CB26}: the effect uuid stamped on every image.
inline constexpr GUID KivGraphicEqualizerUuid{
    0x7859129E, 0x2137, 0x45F5, {0xA8, 0xE1, 0xCC, 0xB3, 0x05, 0xC8, 0xCB, 0x26}};
inline constexpr std::uint32_t KivGraphicEqualizerFeatureImageVersion = 3;
inline constexpr std::uint32_t KivGraphicEqualizerParametersImageVersion = 3;
inline constexpr std::uint32_t KivGraphicEqualizerCompiledImageVersion = 4;

inline constexpr std::uint32_t KivGraphicEqualizerMaxBands = 50;
inline constexpr std::uint32_t KivGraphicEqualizerRampLength = 4096;  // samples
inline constexpr float KivGraphicEqualizerMaxBandGain = 15.0f;        // dB, either sign

struct KivGraphicEqualizerFeatureConfig {
    std::uint32_t numCentreFrequencies;  // 1..50
    float minCentreFrequency;            // Hz, 20..19999, not above the maximum
    float maxCentreFrequency;            // Hz, 21..20000
};
static_assert(sizeof(KivGraphicEqualizerFeatureConfig) == 12);

// Uncompiled record: this 40-byte head, then numCentreFrequencies band gains
// (dB, lowest centre first) in the same block, where bandGains points.
struct KivGraphicEqualizerParameters {
    KivGraphicEqualizerFeatureConfig feature;
    float inputGain;           // dB, -100..0
    float crossFadeSmoothing;  // ms, 0..100
    float* bandGains;
    std::uint8_t enableHSF;
    std::uint8_t enableLSF;
};
static_assert(sizeof(KivGraphicEqualizerParameters) == 40);

// Compiled record: this 64-byte head, then the band gains (dB) where bandGains points.
struct KivGraphicEqualizerCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    KivGraphicEqualizerFeatureConfig feature;
    float crossFadeCoefficient;
    float inputGainLinear;  // 0..1
    float* bandGains;
    std::uint32_t enableHSF;
    std::uint32_t enableLSF;
};
static_assert(sizeof(KivGraphicEqualizerCompiledParameters) == 64);

// Checks ----------------------------------------------------------------------
// CheckParameters: the record's feature copy must equal `feature`.
// CheckCompiledParametersConfiguration: rates differ -1003017, reserved not 0
// -1003020, a cross-fade coefficient outside 0..1 or a band gain outside
// -15..15 dB -1003021, inputGainLinear outside 0..1 -1003022, feature copy
// differs -1003023..-1003025.
// [any thread] Checks a configuration.
KivModuleResult kivGraphicEqualizerCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a feature record.
KivModuleResult kivGraphicEqualizerCheckFeatureConfiguration(const KivGraphicEqualizerFeatureConfig* feature) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivGraphicEqualizerCheckParameters(const KivGraphicEqualizerFeatureConfig* feature,
                                                   const KivGraphicEqualizerParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivGraphicEqualizerCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivGraphicEqualizerFeatureConfig* feature,
    const KivGraphicEqualizerCompiledParameters* compiled) noexcept;

// Sizes and records ------------------------------------------------------------
// InitialiseParameters copies the feature into the record and points bandGains
// at its gains. The payload form's `length` is the payload's byte count; the
// fields it needs are read only when it holds them.
// [any thread] The parameter record's size in bytes.
KivModuleResult kivGraphicEqualizerGetParametersSize(const KivGraphicEqualizerFeatureConfig* feature,
                                                     std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivGraphicEqualizerInitialiseParameters(const KivGraphicEqualizerFeatureConfig* feature,
                                                        KivGraphicEqualizerParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivGraphicEqualizerGetCompiledParametersSize(const KivModuleConfig* config,
                                                             const KivGraphicEqualizerFeatureConfig* feature,
                                                             std::uint64_t* size) noexcept;
// [any thread] The compiled record size a bare COMP payload of `length` bytes asks for.
KivModuleResult kivGraphicEqualizerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                        std::uint64_t length,
                                                                        std::uint64_t* size) noexcept;

// The centre frequencies of a checked feature record, lowest first.
// [any thread] Writes numCentreFrequencies floats into `centres`.
void kivGraphicEqualizerCentreFrequencies(const KivGraphicEqualizerFeatureConfig* feature, float* centres) noexcept;

// Compile (any thread; the compiled record comes from the caller) ---------------
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivGraphicEqualizerCompileParameters(const KivModuleConfig* config,
                                                     const KivGraphicEqualizerFeatureConfig* feature,
                                                     const KivGraphicEqualizerParameters* params,
                                                     KivGraphicEqualizerCompiledParameters* compiled) noexcept;

// Runtime ----------------------------------------------------------------------
// Init [main-thread] initialises zero-filled, 32-byte aligned instance memory
// of GetInstanceSize bytes: the band design, then the first coefficients
// without a ramp. Process [audio-thread] runs one block in place, one 32-byte
// aligned buffer per input channel. The module has no SetEnabled of its own;
// the processor writes the flag through WriteEnabledFlag after the same null
// and marker checks. SetCompiledParameters takes effect at once: new ramps
// start from where the coefficients and gains are now.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivGraphicEqualizerGetInstanceSize(const KivModuleConfig* config,
                                                   const KivGraphicEqualizerFeatureConfig* feature,
                                                   std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivGraphicEqualizerInit(KivModuleInst* inst, const KivModuleConfig* config,
                                        const KivGraphicEqualizerFeatureConfig* feature,
                                        const KivGraphicEqualizerCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivGraphicEqualizerSetCompiledParameters(
    KivModuleInst* inst, const KivGraphicEqualizerCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivGraphicEqualizerProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivGraphicEqualizerReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivGraphicEqualizerGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivGraphicEqualizerGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivGraphicEqualizerWriteEnabledFlag(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivGraphicEqualizerRelease(KivModuleInst* inst) noexcept;

// Images (any thread) ------------------------------------------------------------
// Every reader takes the image's real byte count `length` (the blob's size)
// and reads nothing beyond it, whatever the header states. The FEAT reader
// reads the three fields; the caller checks their ranges.
// [any thread] The byte count of the FEAT image of a record.
KivModuleResult kivGraphicEqualizerGetFeatureConfigurationImageSize(const KivGraphicEqualizerFeatureConfig* record,
                                                                    std::uint64_t* size) noexcept;
// [any thread] Writes the FEAT image of a record into `buffer`.
KivModuleResult kivGraphicEqualizerWriteFeatureConfigurationImage(
    std::uint8_t* buffer, const KivGraphicEqualizerFeatureConfig* record) noexcept;
// [any thread] The record size the FEAT image of `length` bytes asks for.
KivModuleResult kivGraphicEqualizerGetFeatureConfigurationSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                        std::uint64_t* size) noexcept;
// [any thread] Reads the FEAT image of `length` bytes into a record sized from it.
KivModuleResult kivGraphicEqualizerReadFeatureConfigurationImage(const std::uint8_t* image, std::uint64_t length,
                                                                 KivGraphicEqualizerFeatureConfig* record) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivGraphicEqualizerGetParametersImageSize(const KivGraphicEqualizerParameters* record,
                                                          std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivGraphicEqualizerWriteParametersImage(std::uint8_t* buffer,
                                                        const KivGraphicEqualizerParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivGraphicEqualizerGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                              std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivGraphicEqualizerReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                       KivGraphicEqualizerParameters* record,
                                                       std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivGraphicEqualizerGetCompiledParametersImageSize(const KivGraphicEqualizerCompiledParameters* record,
                                                                  std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivGraphicEqualizerWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivGraphicEqualizerCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivGraphicEqualizerGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                      std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivGraphicEqualizerReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                               KivGraphicEqualizerCompiledParameters* record,
                                                               std::uint64_t size) noexcept;

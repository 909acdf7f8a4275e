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
KIV_MODULE_FEATURE_CHECK_VERBS(kivGraphicEqualizer, KivGraphicEqualizerFeatureConfig, KivGraphicEqualizerParameters,
                               KivGraphicEqualizerCompiledParameters);

// Sizes and records ------------------------------------------------------------
// InitialiseParameters copies the feature into the record and points bandGains
// at its gains. The payload form's `length` is the payload's byte count; the
// fields it needs are read only when it holds them.
KIV_MODULE_FEATURE_RECORD_VERBS(kivGraphicEqualizer, KivGraphicEqualizerFeatureConfig, KivGraphicEqualizerParameters);
KIV_MODULE_PAYLOAD_SIZE_VERB(kivGraphicEqualizer);

// The centre frequencies of a checked feature record, lowest first, into
// `centres` (numCentreFrequencies floats). [any thread]
void kivGraphicEqualizerCentreFrequencies(const KivGraphicEqualizerFeatureConfig* feature, float* centres) noexcept;

// Compile (any thread; the compiled record comes from the caller) ---------------
KIV_MODULE_FEATURE_COMPILE_VERB(kivGraphicEqualizer, KivGraphicEqualizerFeatureConfig, KivGraphicEqualizerParameters,
                                KivGraphicEqualizerCompiledParameters);

// Runtime ----------------------------------------------------------------------
// Init [main-thread] initialises zero-filled, 32-byte aligned instance memory
// of GetInstanceSize bytes: the band design, then the first coefficients
// without a ramp. Process [audio-thread] runs one block in place, one 32-byte
// aligned buffer per input channel. The module has no SetEnabled of its own;
// the processor writes the flag through WriteEnabledFlag after the same null
// and marker checks. SetCompiledParameters takes effect at once: new ramps
// start from where the coefficients and gains are now.
KIV_MODULE_FEATURE_RUNTIME_VERBS(kivGraphicEqualizer, KivGraphicEqualizerFeatureConfig,
                                 KivGraphicEqualizerCompiledParameters, WriteEnabledFlag);

// Images (any thread) ------------------------------------------------------------
// Every reader takes the image's real byte count `length` (the blob's size)
// and reads nothing beyond it, whatever the header states. The FEAT reader
// reads the three fields; the caller checks their ranges.
KIV_MODULE_FEATURE_IMAGE_VERBS(kivGraphicEqualizer, KivGraphicEqualizerFeatureConfig);
KIV_MODULE_PARAMETERS_IMAGE_VERBS(kivGraphicEqualizer, KivGraphicEqualizerParameters);
KIV_MODULE_COMPILED_IMAGE_VERBS(kivGraphicEqualizer, KivGraphicEqualizerCompiledParameters);

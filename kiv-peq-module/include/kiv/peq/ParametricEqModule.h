// The parametric equalizer module: up to 50 filters of up to fourth order,
// each on one channel, with coefficient changes gliding over a fixed number
// of samples and a dry/processed cross-fade on enable and disable.
//
// Plain functions in caller memory, following the module conventions of
// kiv/dsp/KivModule.h. Runtime verbs are [audio-thread] (Process, Reset,
// SetCompiledParameters, GetEnabled, GetCurrentLatency) or [main-thread,
// outside processing] (Init, Release); every other function touches only its
// arguments and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

// {AB941249-1569-48D2-B111-4DF3DFBAB75B}: the effect uuid stamped on every image.
inline constexpr GUID KivParametricEqualizerUuid{
    0xAB941249, 0x1569, 0x48D2, {0xB1, 0x11, 0x4D, 0xF3, 0xDF, 0xBA, 0xB7, 0x5B}};
inline constexpr std::uint32_t KivParametricEqualizerImageVersion = 3;  // FEAT, UNCO and COMP

inline constexpr std::uint32_t KivParametricEqualizerMaxFilters = 50;
inline constexpr std::uint32_t KivParametricEqualizerMaxSmoothingSamples = 10000;
inline constexpr std::uint32_t KivParametricEqualizerMaxChannelIndex = 32;

// Filter topologies and types (parameter values).
enum : std::uint32_t {
    KivEqTopologyButterworth = 0,
    KivEqTopologyChebyshevType1 = 1,
    KivEqTopologyChebyshevType2 = 2,
    KivEqTopologyElliptic = 3,
};
enum : std::uint32_t {
    KivEqTypeBypass = 0,
    KivEqTypeLowPass = 1,
    KivEqTypeHighPass = 2,
    KivEqTypeBandPass = 3,
    KivEqTypeAllPass = 4,
    KivEqTypeLowShelf = 5,
    KivEqTypeHighShelf = 6,
    KivEqTypePeaking = 7,
    KivEqTypeNotch = 8,
};

struct KivParametricEqualizerFeatureConfig {
    std::uint32_t numFilters;           // 1..50
    std::uint32_t smoothingNumSamples;  // 1..10000, ramp length of a coefficient change
};
static_assert(sizeof(KivParametricEqualizerFeatureConfig) == 8);

struct KivParametricEqualizerFilter {
    std::uint32_t topology;      // KivEqTopology*
    std::uint32_t type;          // KivEqType*
    std::uint32_t order;         // 1..4
    float frequencyHz;           // 1..24000
    float qFactor;               // 0.1..10
    float gainDb;                // -15..15
    std::uint32_t channelIndex;  // 0..32
};
static_assert(sizeof(KivParametricEqualizerFilter) == 28);

// Uncompiled record: this 24-byte head, then numFilters filters in the same block.
struct KivParametricEqualizerParameters {
    std::uint32_t numFilters;
    std::uint32_t smoothingNumSamples;
    float crossFadeSmoothing;  // ms, 0..100
    KivParametricEqualizerFilter* filters;
};
static_assert(sizeof(KivParametricEqualizerParameters) == 24);

struct KivParametricEqualizerCompiledFilter {
    KivBiquadCoefficients sections[2];  // a one-section filter has a unity second section
    std::uint32_t channelIndex;
};
static_assert(sizeof(KivParametricEqualizerCompiledFilter) == 44);

// Compiled record: this 64-byte head, then the filters grouped by channel in
// ascending channel order.
struct KivParametricEqualizerCompiledParameters {
    KivModuleConfig config;
    std::uint32_t numFilters;
    std::uint32_t smoothingNumSamples;
    std::uint32_t reserved;  // 0
    float crossFadeCoefficient;
    KivParametricEqualizerCompiledFilter* filters;
    std::uint8_t padding[16];
};
static_assert(sizeof(KivParametricEqualizerCompiledParameters) == 64);

// Checks ----------------------------------------------------------------------
// [any thread] Checks a configuration.
KivModuleResult kivParametricEqualizerCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a feature record.
KivModuleResult kivParametricEqualizerCheckFeatureConfiguration(
    const KivParametricEqualizerFeatureConfig* feature) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivParametricEqualizerCheckParameters(const KivParametricEqualizerFeatureConfig* feature,
                                                      const KivParametricEqualizerParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivParametricEqualizerCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivParametricEqualizerFeatureConfig* feature,
    const KivParametricEqualizerCompiledParameters* compiled) noexcept;

// Sizes and records ------------------------------------------------------------
// The payload form's `length` is the payload's byte count; the fields it
// needs are read only when it holds them.
// [any thread] The parameter record's size in bytes.
KivModuleResult kivParametricEqualizerGetParametersSize(const KivParametricEqualizerFeatureConfig* feature,
                                                        std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivParametricEqualizerInitialiseParameters(const KivParametricEqualizerFeatureConfig* feature,
                                                           KivParametricEqualizerParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivParametricEqualizerGetCompiledParametersSize(const KivModuleConfig* config,
                                                                const KivParametricEqualizerFeatureConfig* feature,
                                                                std::uint64_t* size) noexcept;
// [any thread] The compiled record size a bare COMP payload of `length` bytes asks for.
KivModuleResult kivParametricEqualizerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                           std::uint64_t length,
                                                                           std::uint64_t* size) noexcept;

// Compile (any thread; the record and scratch come from the caller) ------------
// [any thread] The scratch bytes the compile step takes.
KivModuleResult kivParametricEqualizerGetCompileScratchSize(const KivModuleConfig* config,
                                                            const KivParametricEqualizerFeatureConfig* feature,
                                                            std::uint64_t* size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record, using `scratch`.
KivModuleResult kivParametricEqualizerCompileParameters(const KivModuleConfig* config,
                                                        const KivParametricEqualizerFeatureConfig* feature,
                                                        const KivParametricEqualizerParameters* params,
                                                        KivParametricEqualizerCompiledParameters* compiled,
                                                        void* scratch) noexcept;

// Runtime ----------------------------------------------------------------------
// Init [main-thread] initialises zero-filled, 32-byte aligned instance memory
// of GetInstanceSize bytes; the module copies what it needs from `compiled`.
// Process [audio-thread] runs one block in place, one 32-byte aligned buffer
// per input channel. The module has no SetEnabled of its own; the processor
// writes the flag through WriteEnabledFlag after the same null and marker
// checks. SetCompiledParameters stages a new record; it glides in at the next
// Process.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivParametricEqualizerGetInstanceSize(const KivModuleConfig* config,
                                                      const KivParametricEqualizerFeatureConfig* feature,
                                                      std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivParametricEqualizerInit(KivModuleInst* inst, const KivModuleConfig* config,
                                           const KivParametricEqualizerFeatureConfig* feature,
                                           const KivParametricEqualizerCompiledParameters* compiled,
                                           bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivParametricEqualizerSetCompiledParameters(
    KivModuleInst* inst, const KivParametricEqualizerCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivParametricEqualizerProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivParametricEqualizerReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivParametricEqualizerGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivParametricEqualizerGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivParametricEqualizerWriteEnabledFlag(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivParametricEqualizerRelease(KivModuleInst* inst) noexcept;

// Images (any thread) ------------------------------------------------------------
// Every reader takes the image's real byte count `length` (the blob's size)
// and reads nothing beyond it, whatever the header states. The parameter
// record's head serves as its feature record.
// [any thread] The byte count of the FEAT image of a record.
KivModuleResult kivParametricEqualizerGetFeatureConfigurationImageSize(
    const KivParametricEqualizerFeatureConfig* record, std::uint64_t* size) noexcept;
// [any thread] Writes the FEAT image of a record into `buffer`.
KivModuleResult kivParametricEqualizerWriteFeatureConfigurationImage(
    std::uint8_t* buffer, const KivParametricEqualizerFeatureConfig* record) noexcept;
// [any thread] The record size the FEAT image of `length` bytes asks for.
KivModuleResult kivParametricEqualizerGetFeatureConfigurationSizeFromImage(const std::uint8_t* image,
                                                                           std::uint64_t length,
                                                                           std::uint64_t* size) noexcept;
// [any thread] Reads the FEAT image of `length` bytes into a record sized from it.
KivModuleResult kivParametricEqualizerReadFeatureConfigurationImage(
    const std::uint8_t* image, std::uint64_t length, KivParametricEqualizerFeatureConfig* record) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivParametricEqualizerGetParametersImageSize(const KivParametricEqualizerParameters* record,
                                                             std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivParametricEqualizerWriteParametersImage(std::uint8_t* buffer,
                                                           const KivParametricEqualizerParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivParametricEqualizerGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                 std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivParametricEqualizerReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                          KivParametricEqualizerParameters* record,
                                                          std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivParametricEqualizerGetCompiledParametersImageSize(
    const KivParametricEqualizerCompiledParameters* record, std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivParametricEqualizerWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivParametricEqualizerCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivParametricEqualizerGetCompiledParametersSizeFromImage(const std::uint8_t* image,
                                                                         std::uint64_t length,
                                                                         std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivParametricEqualizerReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                  KivParametricEqualizerCompiledParameters* record,
                                                                  std::uint64_t size) noexcept;

// The stereo widener core: renders the first two channels of a block through
// the convolution renderer (one "CHAN" filter chunk at the stream rate),
// cross-fades between the input and the rendering when the enabled state
// changes, and swaps filter sets through silence (the whole output ramps down,
// the new set is loaded, the output ramps up again). Further channels pass
// through.
//
// Plain functions in caller memory, following kiv/dsp/KivModule.h. Process,
// Reset, SetCompiledParameters, SetEnabled, GetEnabled and GetLatency are
// [audio-thread]; Init and Release [main-thread, outside processing]; every
// other function touches only its arguments and may run on any thread.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

// {C3ADEC6D-C276-42E9-A0A4-439919054A96}: the uuid of the core's image.
inline constexpr GUID KivStereoWidenerUuid{0xC3ADEC6D, 0xC276, 0x42E9, {0xA0, 0xA4, 0x43, 0x99, 0x19, 0x05, 0x4A, 0x96}};
inline constexpr std::uint32_t KivStereoWidenerCompiledImageVersion = 5;

// Core codes beyond the shared families.
namespace KivStereoWidenerResult {
inline constexpr KivModuleResult SetDoesNotFit = -1001005;      // renderer memory or CHAN area too small
inline constexpr KivModuleResult ReloadMissing = -1002006;      // reload pending without memory or bytes
inline constexpr KivModuleResult RendererBlock = -1003009;      // renderer: frame count mismatch (-10)
inline constexpr KivModuleResult RendererRate = -1003010;       // renderer: sample rate mismatch (-9)
inline constexpr KivModuleResult CoefficientOutside = -1003011;  // cross-fade coefficient not in (0, 1]
inline constexpr KivModuleResult SetBytesOutside = -1004000;
inline constexpr KivModuleResult MinRateOutside = -1004001;
inline constexpr KivModuleResult MaxRateOutside = -1004002;
inline constexpr KivModuleResult SourceCrossFadeOutside = -1004003;
inline constexpr KivModuleResult SourceSetBytesDiffer = -1004007;
inline constexpr KivModuleResult ChannelsOutside = -1006001;
inline constexpr KivModuleResult FilterLengthOutside = -1006002;
inline constexpr KivModuleResult DelayScaleOutside = -1006003;
inline constexpr KivModuleResult DelayLinesOutside = -1006004;
inline constexpr KivModuleResult DelayTimeOutside = -1006005;
}  // namespace KivStereoWidenerResult

// The maxima an instance's renderer memory is sized for.
struct KivStereoWidenerRequirements {
    std::uint32_t maxChannels;      // 1..1000
    std::uint32_t maxFilterLength;  // 1..1048576 taps at minSampleRate
    float maxDelayMs;               // 1..1000, a whole number
    std::uint32_t maxDelayLines;    // 1..16
    float maxDelayScale;            // 0.001..1000
    std::uint32_t maxSetBytes;      // at most 1048576
    std::uint32_t minSampleRate;    // 16000..192000
    std::uint32_t maxSampleRate;    // 16000..192000
};
static_assert(sizeof(KivStereoWidenerRequirements) == 32);

struct KivStereoWidenerFilter {
    std::int32_t filterBytes;  // bytes of the CHAN chunk, 0 for none
    std::uint8_t* data;        // the CHAN chunk
};

// The compiled record: this head (128 bytes), then the CHAN area of
// round32(F) bytes. `filter` and `header.data` point into the record itself,
// so a record is written only by the module's own functions and never moved.
struct KivStereoWidenerCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    KivStereoWidenerRequirements requirements;
    float crossFadeCoefficient;  // 0 < c <= 1
    KivStereoWidenerFilter* filter;
    KivStereoWidenerFilter header;
};
inline constexpr std::uint64_t KivStereoWidenerCompiledHeadSize = 128;
static_assert(sizeof(KivStereoWidenerCompiledParameters) <= KivStereoWidenerCompiledHeadSize);

// What the compile step takes besides the configuration: the requirements the
// record is sized for, the cross-fade time and the built-in set to convert.
struct KivStereoWidenerCompileSource {
    KivStereoWidenerRequirements requirements;
    float crossFadeSmoothing;  // ms, 0..100
    const std::uint8_t* set;   // a "SPAC" container, null for none
    std::uint32_t setBytes;    // 0 for none
};

// Checks.
// [any thread] Checks a configuration.
KivModuleResult kivStereoWidenerCheckConfig(const KivModuleConfig* config) noexcept;
// [any thread] Checks a requirements record.
KivModuleResult kivStereoWidenerCheckRequirements(const KivStereoWidenerRequirements* requirements) noexcept;
// The record's configuration against `config` (channels, frames, rates, in
// that order), the reserved word and the cross-fade coefficient.
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivStereoWidenerCheckCompiledParameters(const KivModuleConfig* config,
                                                        const KivStereoWidenerRequirements* requirements,
                                                        const KivStereoWidenerCompiledParameters* compiled) noexcept;

// Requirements.
// [any thread] Writes the default requirements into the caller's record.
KivModuleResult kivStereoWidenerInitialiseRequirements(KivStereoWidenerRequirements* requirements) noexcept;
// [any thread] Raises the maxima over one "SPAC" set of `bytes` bytes, then checks them.
KivModuleResult kivStereoWidenerAddFilterSetRequirements(const std::uint8_t* set, std::uint32_t bytes,
                                                         KivStereoWidenerRequirements* requirements) noexcept;

// Sizes.
// [any thread] The filter area's size in bytes for a configuration and requirements.
KivModuleResult kivStereoWidenerGetFilterMemorySize(const KivModuleConfig* config,
                                                    const KivStereoWidenerRequirements* requirements,
                                                    std::uint64_t* size) noexcept;
// [any thread] The compiled record's size in bytes for a configuration and requirements.
KivModuleResult kivStereoWidenerGetCompiledParametersSize(const KivModuleConfig* config,
                                                          const KivStereoWidenerRequirements* requirements,
                                                          std::uint64_t* size) noexcept;
// [any thread] Writes an empty record (no filter set) of GetCompiledParametersSize bytes.
KivModuleResult kivStereoWidenerPrepareCompiledParameters(const KivModuleConfig* config,
                                                          const KivStereoWidenerRequirements* requirements,
                                                          KivStereoWidenerCompiledParameters* compiled) noexcept;
// [any thread] The convolution renderer's size in bytes for a configuration and requirements.
KivModuleResult kivStereoWidenerGetRendererSize(const KivModuleConfig* config,
                                                const KivStereoWidenerRequirements* requirements,
                                                std::uint64_t* size) noexcept;
// [any thread] Renderer results as module codes.
KivModuleResult kivStereoWidenerMapRendererResult(std::int32_t rendererResult) noexcept;

// Runtime. A refused record changes nothing; GetLatency is the first
// section's latency of the set in use, 0 while disabled or without a set.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivStereoWidenerGetInstanceSize(const KivModuleConfig* config,
                                                const KivStereoWidenerRequirements* feature,
                                                std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivStereoWidenerInit(KivModuleInst* inst, const KivModuleConfig* config,
                                     const KivStereoWidenerRequirements* feature,
                                     const KivStereoWidenerCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivStereoWidenerSetCompiledParameters(KivModuleInst* inst,
                                                      const KivStereoWidenerCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivStereoWidenerProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivStereoWidenerReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivStereoWidenerGetLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivStereoWidenerGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivStereoWidenerSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivStereoWidenerRelease(KivModuleInst* inst) noexcept;
// [any thread] Samples of the filter-swap ramp, each way: 0.15 s rounded to whole blocks, at least one block.
std::uint32_t kivStereoWidenerGetRampLength(std::uint32_t sampleRate, std::uint32_t frames) noexcept;

// The inner COMP image (108 + filterBytes bytes). Readers take the real byte
// count of what they were given.
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivStereoWidenerGetCompiledImageSize(const KivStereoWidenerCompiledParameters* record,
                                                     std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivStereoWidenerWriteCompiledImage(std::uint8_t* buffer,
                                                   const KivStereoWidenerCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivStereoWidenerGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivStereoWidenerReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivStereoWidenerCompiledParameters* record,
                                                  std::uint64_t size) noexcept;
// [any thread] The compiled record size a bare COMP payload of `length` bytes asks for.
KivModuleResult kivStereoWidenerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                                     std::uint64_t* size) noexcept;

// Compile step. `scratch` is GetCompileScratchSize bytes, 32-byte aligned.
// [any thread] Checks a compile source against the requirements.
KivModuleResult kivStereoWidenerCheckCompileSource(const KivStereoWidenerRequirements* requirements,
                                                   const KivStereoWidenerCompileSource* source) noexcept;
// [any thread] The scratch bytes the compile step takes.
KivModuleResult kivStereoWidenerGetCompileScratchSize(const KivModuleConfig* config,
                                                      const KivStereoWidenerRequirements* requirements,
                                                      std::uint64_t* size) noexcept;
// [any thread] Compiles a source into the caller's compiled record, using `scratch`.
KivModuleResult kivStereoWidenerCompile(const KivModuleConfig* config, const KivStereoWidenerRequirements* requirements,
                                        const KivStereoWidenerCompileSource* source, void* scratch,
                                        KivStereoWidenerCompiledParameters* compiled) noexcept;

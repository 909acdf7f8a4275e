// The stereo widener wrapper module: the stereo widener effect as its plug-ins
// see it. It holds one stereo widener core (StereoWidenerCore.h), sized for
// both built-in filter sets, adds its configuration check, the 8-byte
// parameter record with its UNCO image, the outer compiled record that
// carries the core's record (and the outer COMP image that carries the
// core's), the compile step and the translation of the core's codes.
//
// Plain functions in caller memory, following kiv/dsp/KivModule.h. Process,
// Reset, SetCompiledParameters, SetEnabled, GetEnabled and GetLatency are
// [audio-thread]; Init and Release [main-thread, outside processing]; every
// other function touches only its arguments and may run on any thread.
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/stereo-widener/StereoWidenerCore.h"

inline constexpr GUID KivStereoWidenerWrapperUuid = Kiv::Platform::MakeGuid("94BD17FA-F212-4A3D-879B-53B9A2D56195");
inline constexpr std::uint32_t KivStereoWidenerWrapperParametersImageVersion = 1;
inline constexpr std::uint32_t KivStereoWidenerWrapperCompiledImageVersion = 2;
inline constexpr std::uint32_t KivStereoWidenerWrapperModeCount = 2;

// The uncompiled record (UNCO payload).
struct KivStereoWidenerWrapperParameters {
    float crossFadeSmoothing;  // ms, 0..100
    std::uint32_t mode;        // 0 or 1: the built-in filter set
};
static_assert(sizeof(KivStereoWidenerWrapperParameters) == 8);

// The outer compiled record; the core's record starts 64 bytes in.
struct KivStereoWidenerWrapperCompiledParameters {
    KivModuleConfig config;
    std::uint32_t reserved;  // 0
    KivStereoWidenerCompiledParameters* inner;  // null when there is none
};
inline constexpr std::uint64_t KivStereoWidenerWrapperInnerOffset = 64;
static_assert(sizeof(KivStereoWidenerWrapperCompiledParameters) <= KivStereoWidenerWrapperInnerOffset);

// Checks and records.
// [any thread] Checks a configuration.
KivModuleResult kivStereoWidenerWrapperCheckConfig(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivStereoWidenerWrapperCheckParameters(const KivStereoWidenerWrapperParameters* params) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivStereoWidenerWrapperGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivStereoWidenerWrapperInitialiseParameters(KivStereoWidenerWrapperParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivStereoWidenerWrapperGetCompiledParametersSize(const KivModuleConfig* config,
                                                                 std::uint64_t* size) noexcept;
// [any thread] The core's defaults raised by built-in set 0, then by set 1.
KivModuleResult kivStereoWidenerWrapperGetRequirements(KivStereoWidenerRequirements* requirements) noexcept;
// [any thread] The core's code as the wrapper reports it.
KivModuleResult kivStereoWidenerWrapperMapWidenerResult(KivModuleResult widenerResult) noexcept;

// Runtime. Disabling fades the rendering out as enabling fades it in; a
// filter swap under way completes. A refused record changes nothing: neither
// the wrapper's copy nor the core.
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivStereoWidenerWrapperGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivStereoWidenerWrapperInit(KivModuleInst* inst, const KivModuleConfig* config,
                                            const KivStereoWidenerWrapperCompiledParameters* compiled,
                                            bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivStereoWidenerWrapperSetCompiledParameters(
    KivModuleInst* inst, const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivStereoWidenerWrapperProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivStereoWidenerWrapperReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivStereoWidenerWrapperGetLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivStereoWidenerWrapperGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivStereoWidenerWrapperSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivStereoWidenerWrapperRelease(KivModuleInst* inst) noexcept;

// Images: UNCO (48 bytes) and the outer COMP (72 + inner image bytes).
// Readers take the real byte count of what they were given; an inner image
// that its own reader refuses refuses the whole image.
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivStereoWidenerWrapperGetParametersImageSize(const KivStereoWidenerWrapperParameters* record,
                                                              std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivStereoWidenerWrapperWriteParametersImage(std::uint8_t* buffer,
                                                            const KivStereoWidenerWrapperParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivStereoWidenerWrapperGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                  std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivStereoWidenerWrapperReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                           KivStereoWidenerWrapperParameters* record,
                                                           std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivStereoWidenerWrapperGetCompiledImageSize(const KivStereoWidenerWrapperCompiledParameters* record,
                                                            std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivStereoWidenerWrapperWriteCompiledImage(
    std::uint8_t* buffer, const KivStereoWidenerWrapperCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivStereoWidenerWrapperGetCompiledParametersSizeFromImage(const std::uint8_t* image,
                                                                          std::uint64_t length,
                                                                          std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivStereoWidenerWrapperReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                         KivStereoWidenerWrapperCompiledParameters* record,
                                                         std::uint64_t size) noexcept;
// [any thread] The compiled record size a bare COMP payload of `length` bytes asks for.
KivModuleResult kivStereoWidenerWrapperGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                            std::uint64_t length,
                                                                            std::uint64_t* size) noexcept;

// Compile step: the built-in set of `mode` at the stream rate. `scratch` is
// GetCompileScratchSize bytes, 32-byte aligned.
// [any thread] The built-in set of `mode` and its byte count.
KivModuleResult kivStereoWidenerWrapperSelectFilterSet(std::uint32_t mode, const std::uint8_t** set,
                                                       std::uint32_t* bytes) noexcept;
// [any thread] The scratch bytes the compile step takes.
KivModuleResult kivStereoWidenerWrapperGetCompileScratchSize(const KivModuleConfig* config,
                                                             std::uint64_t* size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record, using `scratch`.
KivModuleResult kivStereoWidenerWrapperCompile(const KivModuleConfig* config,
                                               const KivStereoWidenerWrapperParameters* params,
                                               KivStereoWidenerWrapperCompiledParameters* compiled,
                                               void* scratch) noexcept;

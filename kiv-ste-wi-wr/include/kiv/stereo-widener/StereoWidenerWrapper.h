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

KIV_MODULE_IMAGE_IDENTITY(KivStereoWidenerWrapper, "94BD17FA-F212-4A3D-879B-53B9A2D56195", 1, 2);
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
KivModuleResult kivStereoWidenerWrapperCheckConfig(const KivModuleConfig* config) noexcept;
KivModuleResult kivStereoWidenerWrapperCheckParameters(const KivStereoWidenerWrapperParameters* params) noexcept;
KIV_MODULE_RECORD_VERBS(kivStereoWidenerWrapper, KivStereoWidenerWrapperParameters);
// The core's defaults raised by built-in set 0, then by set 1.
KivModuleResult kivStereoWidenerWrapperGetRequirements(KivStereoWidenerRequirements* requirements) noexcept;
// The core's code as the wrapper reports it.
KivModuleResult kivStereoWidenerWrapperMapWidenerResult(KivModuleResult widenerResult) noexcept;

// Runtime. Disabling fades the rendering out as enabling fades it in; a
// filter swap under way completes. A refused record changes nothing: neither
// the wrapper's copy nor the core.
KIV_MODULE_NAMED_RUNTIME_VERBS(kivStereoWidenerWrapper, KivStereoWidenerWrapperCompiledParameters, GetLatency,
                               SetEnabled);

// Images: UNCO (48 bytes) and the outer COMP (72 + inner image bytes).
// Readers take the real byte count of what they were given; an inner image
// that its own reader refuses refuses the whole image.
KIV_MODULE_PARAMETERS_IMAGE_VERBS(kivStereoWidenerWrapper, KivStereoWidenerWrapperParameters);
KIV_MODULE_SHORT_COMPILED_IMAGE_VERBS(kivStereoWidenerWrapper, KivStereoWidenerWrapperCompiledParameters);
KIV_MODULE_PAYLOAD_SIZE_VERB(kivStereoWidenerWrapper);

// Compile step: the built-in set of `mode` at the stream rate. `scratch` is
// GetCompileScratchSize bytes, 32-byte aligned.
KivModuleResult kivStereoWidenerWrapperSelectFilterSet(std::uint32_t mode, const std::uint8_t** set,
                                                       std::uint32_t* bytes) noexcept;
KivModuleResult kivStereoWidenerWrapperGetCompileScratchSize(const KivModuleConfig* config,
                                                             std::uint64_t* size) noexcept;
KivModuleResult kivStereoWidenerWrapperCompile(const KivModuleConfig* config,
                                               const KivStereoWidenerWrapperParameters* params,
                                               KivStereoWidenerWrapperCompiledParameters* compiled,
                                               void* scratch) noexcept;

// The dialog enhancement module: one 450 Hz high-shelf section on the part of
// the signal that carries dialogue (the mono channel, the stereo mid, the
// centre channel), with the enable cross-fade. A new compiled record glides
// in and keeps the filter state.
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

inline constexpr GUID KivDialogEnhancementUuid = Kiv::Platform::MakeGuid("23E45462-42A5-42E1-965B-8499592DFC10");
inline constexpr std::uint32_t KivDialogEnhancementImageVersion = KivShelfEnhancement::ImageVersion;

// crossFadeSmoothing 0..100 ms, level 0..1.
using KivDialogEnhancementParameters = KivShelfEnhancementParameters;
using KivDialogEnhancementCompiledParameters = KivShelfEnhancementCompiledParameters;

// Six rates, output rate = input rate (-1003001), frames equal (-1003002),
// 1..16 input channels (-1003003), 1..16 output channels (-1003004), channel
// counts equal (-1003003).
KivModuleResult kivDialogEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept;
KivModuleResult kivDialogEnhancementCheckParameters(const KivDialogEnhancementParameters* params) noexcept;
KivModuleResult kivDialogEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivDialogEnhancementCompiledParameters* compiled) noexcept;
KivModuleResult kivDialogEnhancementGetParametersSize(std::uint64_t* size) noexcept;
KivModuleResult kivDialogEnhancementInitialiseParameters(KivDialogEnhancementParameters* params) noexcept;
KivModuleResult kivDialogEnhancementGetCompiledParametersSize(const KivModuleConfig* config,
                                                              std::uint64_t* size) noexcept;
KivModuleResult kivDialogEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
KivModuleResult kivDialogEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                         const KivDialogEnhancementCompiledParameters* compiled, bool enabled) noexcept;
KivModuleResult kivDialogEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept;
KivModuleResult kivDialogEnhancementReset(KivModuleInst* inst) noexcept;
KivModuleResult kivDialogEnhancementRelease(KivModuleInst* inst) noexcept;
KivModuleResult kivDialogEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
KivModuleResult kivDialogEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
KivModuleResult kivDialogEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
KivModuleResult kivDialogEnhancementSetCompiledParameters(
    KivModuleInst* inst, const KivDialogEnhancementCompiledParameters* compiled) noexcept;

KivModuleResult kivDialogEnhancementGetParametersImageSize(const KivDialogEnhancementParameters* params,
                                                           std::uint64_t* size) noexcept;
KivModuleResult kivDialogEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                         const KivDialogEnhancementParameters* params) noexcept;
KivModuleResult kivDialogEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept;
KivModuleResult kivDialogEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivDialogEnhancementParameters* params,
                                                        std::uint64_t size) noexcept;
KivModuleResult kivDialogEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image,
                                                                       std::uint64_t length,
                                                                       std::uint64_t* size) noexcept;
KivModuleResult kivDialogEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                KivDialogEnhancementCompiledParameters* compiled,
                                                                std::uint64_t size) noexcept;

// Compile step (compiler library).
KivModuleResult kivDialogEnhancementCompileParameters(const KivModuleConfig* config,
                                                      const KivDialogEnhancementParameters* params,
                                                      KivDialogEnhancementCompiledParameters* compiled) noexcept;
KivModuleResult kivDialogEnhancementGetCompiledParametersImageSize(
    const KivDialogEnhancementCompiledParameters* compiled, std::uint64_t* size) noexcept;
KivModuleResult kivDialogEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivDialogEnhancementCompiledParameters* compiled) noexcept;

// The treble enhancement module: one 5 kHz high-shelf section per channel of
// a stereo stream, with the enable cross-fade. A new compiled record glides
// in and keeps the filter state.
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

inline constexpr GUID KivTrebleEnhancementUuid = Kiv::Platform::MakeGuid("C26F1452-E475-4015-B0B0-24FA6A90D2AD");
inline constexpr std::uint32_t KivTrebleEnhancementImageVersion = KivShelfEnhancement::ImageVersion;

// crossFadeSmoothing 0..100 ms, level -60..60 dB.
using KivTrebleEnhancementParameters = KivShelfEnhancementParameters;
using KivTrebleEnhancementCompiledParameters = KivShelfEnhancementCompiledParameters;

// Six rates, output rate = input rate (-1003001), frames equal (-1003002),
// 2 input channels (-1003003), 2 output channels (-1003004).
KivModuleResult kivTrebleEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept;
KivModuleResult kivTrebleEnhancementCheckParameters(const KivTrebleEnhancementParameters* params) noexcept;
KivModuleResult kivTrebleEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivTrebleEnhancementCompiledParameters* compiled) noexcept;
KivModuleResult kivTrebleEnhancementGetParametersSize(std::uint64_t* size) noexcept;
KivModuleResult kivTrebleEnhancementInitialiseParameters(KivTrebleEnhancementParameters* params) noexcept;
KivModuleResult kivTrebleEnhancementGetCompiledParametersSize(const KivModuleConfig* config,
                                                              std::uint64_t* size) noexcept;
KivModuleResult kivTrebleEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
KivModuleResult kivTrebleEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                         const KivTrebleEnhancementCompiledParameters* compiled, bool enabled) noexcept;
KivModuleResult kivTrebleEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept;
KivModuleResult kivTrebleEnhancementReset(KivModuleInst* inst) noexcept;
KivModuleResult kivTrebleEnhancementRelease(KivModuleInst* inst) noexcept;
KivModuleResult kivTrebleEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
KivModuleResult kivTrebleEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
KivModuleResult kivTrebleEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
KivModuleResult kivTrebleEnhancementSetCompiledParameters(
    KivModuleInst* inst, const KivTrebleEnhancementCompiledParameters* compiled) noexcept;

KivModuleResult kivTrebleEnhancementGetParametersImageSize(const KivTrebleEnhancementParameters* params,
                                                           std::uint64_t* size) noexcept;
KivModuleResult kivTrebleEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                         const KivTrebleEnhancementParameters* params) noexcept;
KivModuleResult kivTrebleEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept;
KivModuleResult kivTrebleEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivTrebleEnhancementParameters* params,
                                                        std::uint64_t size) noexcept;
KivModuleResult kivTrebleEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image,
                                                                       std::uint64_t length,
                                                                       std::uint64_t* size) noexcept;
KivModuleResult kivTrebleEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                KivTrebleEnhancementCompiledParameters* compiled,
                                                                std::uint64_t size) noexcept;

// Compile step (compiler library).
KivModuleResult kivTrebleEnhancementCompileParameters(const KivModuleConfig* config,
                                                      const KivTrebleEnhancementParameters* params,
                                                      KivTrebleEnhancementCompiledParameters* compiled) noexcept;
KivModuleResult kivTrebleEnhancementGetCompiledParametersImageSize(
    const KivTrebleEnhancementCompiledParameters* compiled, std::uint64_t* size) noexcept;
KivModuleResult kivTrebleEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivTrebleEnhancementCompiledParameters* compiled) noexcept;

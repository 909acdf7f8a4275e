// The treble enhancement module: one 5 kHz high-shelf section per channel of
// a stereo stream, with the enable cross-fade. A new compiled record glides
// in and keeps the filter state.
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/shelf-enhancement/ShelfEnhancementModule.h"

inline constexpr GUID KivTrebleEnhancementUuid = Kiv::Platform::MakeGuid("C26F1452-E475-4015-B0B0-24FA6A90D2AD");
inline constexpr std::uint32_t KivTrebleEnhancementImageVersion = KivShelfEnhancement::ImageVersion;

// crossFadeSmoothing 0..100 ms, level -60..60 dB.
using KivTrebleEnhancementParameters = KivShelfEnhancementParameters;
using KivTrebleEnhancementCompiledParameters = KivShelfEnhancementCompiledParameters;

// Six rates, output rate = input rate (-1003001), frames equal (-1003002),
// 2 input channels (-1003003), 2 output channels (-1003004).
// [any thread] Checks a configuration.
KivModuleResult kivTrebleEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivTrebleEnhancementCheckParameters(const KivShelfEnhancementParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivTrebleEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivShelfEnhancementCompiledParameters* compiled) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivTrebleEnhancementGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivTrebleEnhancementInitialiseParameters(KivShelfEnhancementParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivTrebleEnhancementGetCompiledParametersSize(const KivModuleConfig* config,
                                                              std::uint64_t* size) noexcept;
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivTrebleEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivTrebleEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                         const KivShelfEnhancementCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivTrebleEnhancementSetCompiledParameters(
    KivModuleInst* inst, const KivShelfEnhancementCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivTrebleEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivTrebleEnhancementReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivTrebleEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivTrebleEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivTrebleEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivTrebleEnhancementRelease(KivModuleInst* inst) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivTrebleEnhancementGetParametersImageSize(const KivShelfEnhancementParameters* record,
                                                           std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivTrebleEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                         const KivShelfEnhancementParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivTrebleEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivTrebleEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivShelfEnhancementParameters* record,
                                                        std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivTrebleEnhancementGetCompiledParametersImageSize(const KivShelfEnhancementCompiledParameters* record,
                                                                   std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivTrebleEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivShelfEnhancementCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivTrebleEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                       std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivTrebleEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                KivShelfEnhancementCompiledParameters* record,
                                                                std::uint64_t size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivTrebleEnhancementCompileParameters(const KivModuleConfig* config,
                                                      const KivShelfEnhancementParameters* params,
                                                      KivShelfEnhancementCompiledParameters* compiled) noexcept;

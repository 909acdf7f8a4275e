// The dialog enhancement module: one 450 Hz high-shelf section on the part of
// the signal that carries dialogue (the mono channel, the stereo mid, the
// centre channel), with the enable cross-fade. A new compiled record glides
// in and keeps the filter state.
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/shelf-enhancement/ShelfEnhancementModule.h"

inline constexpr GUID KivDialogEnhancementUuid = Kiv::Platform::MakeGuid("23E45462-42A5-42E1-965B-8499592DFC10");
inline constexpr std::uint32_t KivDialogEnhancementImageVersion = KivShelfEnhancement::ImageVersion;

// crossFadeSmoothing 0..100 ms, level 0..1.
using KivDialogEnhancementParameters = KivShelfEnhancementParameters;
using KivDialogEnhancementCompiledParameters = KivShelfEnhancementCompiledParameters;

// Six rates, output rate = input rate (-1003001), frames equal (-1003002),
// 1..16 input channels (-1003003), 1..16 output channels (-1003004), channel
// counts equal (-1003003).
// [any thread] Checks a configuration.
KivModuleResult kivDialogEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept;
// [any thread] Checks a parameter record.
KivModuleResult kivDialogEnhancementCheckParameters(const KivShelfEnhancementParameters* params) noexcept;
// [any thread] Checks a compiled record against a configuration.
KivModuleResult kivDialogEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivShelfEnhancementCompiledParameters* compiled) noexcept;
// [any thread] The parameter record's size in bytes.
KivModuleResult kivDialogEnhancementGetParametersSize(std::uint64_t* size) noexcept;
// [any thread] Writes the default parameters into the caller's record.
KivModuleResult kivDialogEnhancementInitialiseParameters(KivShelfEnhancementParameters* params) noexcept;
// [any thread] The compiled record's size in bytes for a configuration.
KivModuleResult kivDialogEnhancementGetCompiledParametersSize(const KivModuleConfig* config,
                                                              std::uint64_t* size) noexcept;
// [any thread] The instance's size in bytes for a configuration.
KivModuleResult kivDialogEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;
// [main-thread, outside processing] Makes zeroed caller memory an instance; the caller owns the memory.
KivModuleResult kivDialogEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                         const KivShelfEnhancementCompiledParameters* compiled, bool enabled) noexcept;
// [audio-thread] Takes a new compiled record checked against the configuration.
KivModuleResult kivDialogEnhancementSetCompiledParameters(
    KivModuleInst* inst, const KivShelfEnhancementCompiledParameters* compiled) noexcept;
// [audio-thread] Processes one block of the configured channels.
KivModuleResult kivDialogEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept;
// [audio-thread] Clears the processing state.
KivModuleResult kivDialogEnhancementReset(KivModuleInst* inst) noexcept;
// [audio-thread] The current latency in frames.
KivModuleResult kivDialogEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept;
// [audio-thread] The enable flag.
KivModuleResult kivDialogEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept;
// [audio-thread] Sets the enable flag.
KivModuleResult kivDialogEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept;
// [main-thread, outside processing] Ends the instance; the caller frees its memory.
KivModuleResult kivDialogEnhancementRelease(KivModuleInst* inst) noexcept;
// [any thread] The byte count of the UNCO image of a record.
KivModuleResult kivDialogEnhancementGetParametersImageSize(const KivShelfEnhancementParameters* record,
                                                           std::uint64_t* size) noexcept;
// [any thread] Writes the UNCO image of a record into `buffer`.
KivModuleResult kivDialogEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                         const KivShelfEnhancementParameters* record) noexcept;
// [any thread] The record size the UNCO image of `length` bytes asks for.
KivModuleResult kivDialogEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept;
// [any thread] Reads the UNCO image of `length` bytes into a record of `size` bytes.
KivModuleResult kivDialogEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivShelfEnhancementParameters* record,
                                                        std::uint64_t size) noexcept;
// [any thread] The byte count of the COMP image of a record.
KivModuleResult kivDialogEnhancementGetCompiledParametersImageSize(const KivShelfEnhancementCompiledParameters* record,
                                                                   std::uint64_t* size) noexcept;
// [any thread] Writes the COMP image of a record into `buffer`.
KivModuleResult kivDialogEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivShelfEnhancementCompiledParameters* record) noexcept;
// [any thread] The record size the COMP image of `length` bytes asks for.
KivModuleResult kivDialogEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                       std::uint64_t* size) noexcept;
// [any thread] Reads the COMP image of `length` bytes into a record of `size` bytes.
KivModuleResult kivDialogEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                KivShelfEnhancementCompiledParameters* record,
                                                                std::uint64_t size) noexcept;
// [any thread] Compiles a parameter record into the caller's compiled record.
KivModuleResult kivDialogEnhancementCompileParameters(const KivModuleConfig* config,
                                                      const KivShelfEnhancementParameters* params,
                                                      KivShelfEnhancementCompiledParameters* compiled) noexcept;

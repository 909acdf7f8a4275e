// The treble enhancement module on the shared one-shelf instance: its
// configuration rules, its shelf design and per-channel routing.
#include "kiv/treble-enhance/TrebleEnhancementModule.h"

#include <cmath>

#include "kiv/dsp/FilterDesign.h"

namespace Shelf = KivShelfEnhancement;

namespace {

constexpr Shelf::Layout kLayout{2, false};
constexpr float kMinLevelDb = -60.0f;
constexpr float kMaxLevelDb = 60.0f;
constexpr float kDefaultCrossFadeMs = 50.0f;
constexpr float kDefaultLevelDb = 6.0f;

void FilterEachChannel(Shelf::Instance& head, float* const* channels) noexcept {
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        RampedBiquadCascadeProcess(head.cascades[ch], channels[ch], channels[ch], head.config.inputFrameCount);
    }
}

}  // namespace

KivModuleResult kivTrebleEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept {
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (config->inputFrameCount != config->outputFrameCount) return KivResult::FrameCountUnsupported;
    if (config->inputChannelCount != 2) return KivResult::InputChannelsUnsupported;
    if (config->outputChannelCount != 2) return KivResult::OutputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivTrebleEnhancementCheckParameters(const KivTrebleEnhancementParameters* params) noexcept {
    return Shelf::CheckParameters(params, kMinLevelDb, kMaxLevelDb);
}

KivModuleResult kivTrebleEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivTrebleEnhancementCompiledParameters* compiled) noexcept {
    return Shelf::CheckCompiledAgainst(config, compiled);
}

KivModuleResult kivTrebleEnhancementGetParametersSize(std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    *size = sizeof(KivTrebleEnhancementParameters);
    return KivResult::Success;
}

KivModuleResult kivTrebleEnhancementInitialiseParameters(KivTrebleEnhancementParameters* params) noexcept {
    if (params == nullptr) return KivResult::NullArgument;
    *params = {kDefaultCrossFadeMs, kDefaultLevelDb};
    return KivResult::Success;
}

KivModuleResult kivTrebleEnhancementGetCompiledParametersSize(const KivModuleConfig* config,
                                                              std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivTrebleEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    *size = sizeof(KivTrebleEnhancementCompiledParameters);
    return KivResult::Success;
}

KivModuleResult kivTrebleEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivTrebleEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    *size = Shelf::InstanceSize(*config, kLayout);
    return KivResult::Success;
}

KivModuleResult kivTrebleEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                         const KivTrebleEnhancementCompiledParameters* compiled,
                                         bool enabled) noexcept {
    if (inst == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivTrebleEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    return Shelf::Init(inst, *config, compiled, enabled, kLayout);
}

KivModuleResult kivTrebleEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept {
    return Shelf::Process(inst, channels, FilterEachChannel);
}

KivModuleResult kivTrebleEnhancementReset(KivModuleInst* inst) noexcept { return Shelf::Reset(inst); }
KivModuleResult kivTrebleEnhancementRelease(KivModuleInst* inst) noexcept { return Shelf::Release(inst); }
KivModuleResult kivTrebleEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept {
    return Shelf::GetCurrentLatency(inst, latency);
}
KivModuleResult kivTrebleEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept {
    return Shelf::GetEnabled(inst, enabled);
}
KivModuleResult kivTrebleEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept {
    return Shelf::SetEnabled(inst, enabled);
}
KivModuleResult kivTrebleEnhancementSetCompiledParameters(
    KivModuleInst* inst, const KivTrebleEnhancementCompiledParameters* compiled) noexcept {
    return Shelf::SetCompiledParameters(inst, compiled);
}

KivModuleResult kivTrebleEnhancementGetParametersImageSize(const KivTrebleEnhancementParameters* params,
                                                           std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivTrebleEnhancementCheckParameters(params); r != KivResult::Success) return r;
    *size = Shelf::ParametersImageSize;
    return KivResult::Success;
}

KivModuleResult kivTrebleEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                         const KivTrebleEnhancementParameters* params) noexcept {
    if (buffer == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivTrebleEnhancementCheckParameters(params); r != KivResult::Success) return r;
    return Shelf::WriteParametersImage(buffer, params, KivTrebleEnhancementUuid);
}

KivModuleResult kivTrebleEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept {
    return Shelf::GetParametersSizeFromImage(image, length, size, KivTrebleEnhancementUuid);
}

KivModuleResult kivTrebleEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivTrebleEnhancementParameters* params,
                                                        std::uint64_t size) noexcept {
    return Shelf::ReadParametersImage(image, length, params, size, KivTrebleEnhancementUuid);
}

KivModuleResult kivTrebleEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image,
                                                                       std::uint64_t length,
                                                                       std::uint64_t* size) noexcept {
    return Shelf::GetCompiledParametersSizeFromImage(image, length, size, KivTrebleEnhancementUuid);
}

KivModuleResult kivTrebleEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                KivTrebleEnhancementCompiledParameters* compiled,
                                                                std::uint64_t size) noexcept {
    return Shelf::ReadCompiledParametersImage(image, length, compiled, size, KivTrebleEnhancementUuid);
}

KivModuleResult kivTrebleEnhancementCompileParameters(const KivModuleConfig* config,
                                                      const KivTrebleEnhancementParameters* params,
                                                      KivTrebleEnhancementCompiledParameters* compiled) noexcept {
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivTrebleEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivTrebleEnhancementCheckParameters(params); r != KivResult::Success) return r;
    const KivFilterDesignSpec target{5000.0f, 0.707f, std::pow(10.0f, params->level * 0.05f),
                                   static_cast<float>(config->inputSampleRate)};
    KivBiquadCoefficients shelf{};
    DesignHighShelfSection(&target, &shelf);
    Shelf::FillCompiled(*config, *params, shelf, compiled);
    return KivResult::Success;
}

KivModuleResult kivTrebleEnhancementGetCompiledParametersImageSize(
    const KivTrebleEnhancementCompiledParameters* compiled, std::uint64_t* size) noexcept {
    return Shelf::GetCompiledParametersImageSize(compiled, size);
}

KivModuleResult kivTrebleEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivTrebleEnhancementCompiledParameters* compiled) noexcept {
    return Shelf::WriteCompiledParametersImage(buffer, compiled, KivTrebleEnhancementUuid);
}

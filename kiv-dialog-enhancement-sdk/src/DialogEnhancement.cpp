// The dialog enhancement module on the shared one-shelf instance: its
// configuration rules, its shelf design and the routing of the dialogue
// through its one cascade.
#include "kiv/dialog-enhancement/DialogEnhancementModule.h"

#include <cmath>

#include "kiv/dsp/FilterDesign.h"

namespace Shelf = KivShelfEnhancement;

namespace {

constexpr Shelf::Layout kLayout{1, true};
constexpr float kMinLevel = 0.0f;
constexpr float kMaxLevel = 1.0f;
constexpr float kDefaultCrossFadeMs = 50.0f;
constexpr float kDefaultLevel = 0.4f;

// Mono: the channel; stereo: the mid, rebuilt with the side; three or more:
// the centre (channel 2). The stereo weights (mid -6 dB, side -3 dB) change a
// stereo block even when the shelf is flat, and tunings are made with them.
constexpr float kMidWeight = 0.5011872f;
constexpr float kSideWeight = 0.70794576f;

void FilterDialogue(Shelf::Instance& head, float* const* channels) noexcept {
    const std::uint32_t n = head.config.inputFrameCount;
    KivRampedBiquadCascade* cascade = head.cascades[0];
    if (head.config.inputChannelCount == 1) {
        RampedBiquadCascadeProcess(cascade, channels[0], channels[0], n);
    } else if (head.config.inputChannelCount == 2) {
        float* left = channels[0];
        float* right = channels[1];
        for (std::uint32_t i = 0; i < n; ++i) head.mid[i] = (right[i] + left[i]) * kMidWeight;
        RampedBiquadCascadeProcess(cascade, head.mid, head.mid, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const float side = (left[i] - right[i]) * kSideWeight;
            left[i] = side + head.mid[i];
            right[i] = head.mid[i] - side;
        }
    } else {
        RampedBiquadCascadeProcess(cascade, channels[2], channels[2], n);
    }
}

}  // namespace

KivModuleResult kivDialogEnhancementCheckConfiguration(const KivModuleConfig* config) noexcept {
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (config->inputFrameCount != config->outputFrameCount) return KivResult::FrameCountUnsupported;
    if (config->inputChannelCount < 1 || config->inputChannelCount > 16) return KivResult::InputChannelsUnsupported;
    if (config->outputChannelCount < 1 || config->outputChannelCount > 16) return KivResult::OutputChannelsUnsupported;
    if (config->inputChannelCount != config->outputChannelCount) return KivResult::InputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivDialogEnhancementCheckParameters(const KivDialogEnhancementParameters* params) noexcept {
    return Shelf::CheckParameters(params, kMinLevel, kMaxLevel);
}

KivModuleResult kivDialogEnhancementCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivDialogEnhancementCompiledParameters* compiled) noexcept {
    return Shelf::CheckCompiledAgainst(config, compiled);
}

KivModuleResult kivDialogEnhancementGetParametersSize(std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    *size = sizeof(KivDialogEnhancementParameters);
    return KivResult::Success;
}

KivModuleResult kivDialogEnhancementInitialiseParameters(KivDialogEnhancementParameters* params) noexcept {
    if (params == nullptr) return KivResult::NullArgument;
    *params = {kDefaultCrossFadeMs, kDefaultLevel};
    return KivResult::Success;
}

KivModuleResult kivDialogEnhancementGetCompiledParametersSize(const KivModuleConfig* config,
                                                              std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDialogEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    *size = sizeof(KivDialogEnhancementCompiledParameters);
    return KivResult::Success;
}

KivModuleResult kivDialogEnhancementGetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDialogEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    *size = Shelf::InstanceSize(*config, kLayout);
    return KivResult::Success;
}

KivModuleResult kivDialogEnhancementInit(KivModuleInst* inst, const KivModuleConfig* config,
                                         const KivDialogEnhancementCompiledParameters* compiled,
                                         bool enabled) noexcept {
    if (inst == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDialogEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    return Shelf::Init(inst, *config, compiled, enabled, kLayout);
}

KivModuleResult kivDialogEnhancementProcess(KivModuleInst* inst, float* const* channels) noexcept {
    return Shelf::Process(inst, channels, FilterDialogue);
}

KivModuleResult kivDialogEnhancementReset(KivModuleInst* inst) noexcept { return Shelf::Reset(inst); }
KivModuleResult kivDialogEnhancementRelease(KivModuleInst* inst) noexcept { return Shelf::Release(inst); }
KivModuleResult kivDialogEnhancementGetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept {
    return Shelf::GetCurrentLatency(inst, latency);
}
KivModuleResult kivDialogEnhancementGetEnabled(KivModuleInst* inst, bool* enabled) noexcept {
    return Shelf::GetEnabled(inst, enabled);
}
KivModuleResult kivDialogEnhancementSetEnabled(KivModuleInst* inst, bool enabled) noexcept {
    return Shelf::SetEnabled(inst, enabled);
}
KivModuleResult kivDialogEnhancementSetCompiledParameters(
    KivModuleInst* inst, const KivDialogEnhancementCompiledParameters* compiled) noexcept {
    return Shelf::SetCompiledParameters(inst, compiled);
}

KivModuleResult kivDialogEnhancementGetParametersImageSize(const KivDialogEnhancementParameters* params,
                                                           std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDialogEnhancementCheckParameters(params); r != KivResult::Success) return r;
    *size = Shelf::ParametersImageSize;
    return KivResult::Success;
}

KivModuleResult kivDialogEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                         const KivDialogEnhancementParameters* params) noexcept {
    if (buffer == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDialogEnhancementCheckParameters(params); r != KivResult::Success) return r;
    return Shelf::WriteParametersImage(buffer, params, KivDialogEnhancementUuid);
}

KivModuleResult kivDialogEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                               std::uint64_t* size) noexcept {
    return Shelf::GetParametersSizeFromImage(image, length, size, KivDialogEnhancementUuid);
}

KivModuleResult kivDialogEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                        KivDialogEnhancementParameters* params,
                                                        std::uint64_t size) noexcept {
    return Shelf::ReadParametersImage(image, length, params, size, KivDialogEnhancementUuid);
}

KivModuleResult kivDialogEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image,
                                                                       std::uint64_t length,
                                                                       std::uint64_t* size) noexcept {
    return Shelf::GetCompiledParametersSizeFromImage(image, length, size, KivDialogEnhancementUuid);
}

KivModuleResult kivDialogEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                                KivDialogEnhancementCompiledParameters* compiled,
                                                                std::uint64_t size) noexcept {
    return Shelf::ReadCompiledParametersImage(image, length, compiled, size, KivDialogEnhancementUuid);
}

KivModuleResult kivDialogEnhancementCompileParameters(const KivModuleConfig* config,
                                                      const KivDialogEnhancementParameters* params,
                                                      KivDialogEnhancementCompiledParameters* compiled) noexcept {
    if (compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDialogEnhancementCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivDialogEnhancementCheckParameters(params); r != KivResult::Success) return r;
    const KivFilterDesignSpec target{450.0f, 0.48f, std::pow(10.0f, params->level * 9.7f * 0.05f),
                                   static_cast<float>(config->inputSampleRate)};
    KivBiquadCoefficients shelf{};
    DesignHighShelfSection(&target, &shelf);
    Shelf::FillCompiled(*config, *params, shelf, compiled);
    return KivResult::Success;
}

KivModuleResult kivDialogEnhancementGetCompiledParametersImageSize(
    const KivDialogEnhancementCompiledParameters* compiled, std::uint64_t* size) noexcept {
    return Shelf::GetCompiledParametersImageSize(compiled, size);
}

KivModuleResult kivDialogEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivDialogEnhancementCompiledParameters* compiled) noexcept {
    return Shelf::WriteCompiledParametersImage(buffer, compiled, KivDialogEnhancementUuid);
}

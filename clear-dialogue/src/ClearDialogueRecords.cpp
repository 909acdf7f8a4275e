// Checks, sizes and the compile step of the clear dialogue records. Any
// thread; touches only its arguments.
#include <cmath>
#include <cstring>

#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/dsp/CrossFade.h"

namespace {

constexpr std::uint64_t kCompiledSize = sizeof(KivClearDialogueCompiledParameters);

bool InRange(std::int32_t x, std::int32_t min, std::int32_t max) { return x >= min && x <= max; }

double Linear(float db) { return std::pow(10.0, static_cast<double>(db) / 20.0); }

double Clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

}  // namespace

KivModuleResult kivClearDialogueCheckConfig(const KivModuleConfig* config) noexcept
{
    return KivModuleCheckStreamConfiguration(config, 32u, 4096u, 1u, 12u);
}

KivModuleResult kivClearDialogueCheckParameters(const KivClearDialogueParameters* p) noexcept
{
    if (p == nullptr) return KivResult::NullArgument;
    const KivClearDialogueLoudnessControl& l = p->loudness;
    if (!InRange(l.targetLoudness, -40, 0)) return -1004003;
    if (!InRange(l.preset, 1, 10)) return -1004004;
    if (!InRange(l.discard, 0, 1)) return -1004005;
    if (!InRange(l.maxGain, 0, 40)) return -1004007;
    if (!InRange(l.noiseManagerSpectralFlatness, 0, 100)) return -1004008;
    if (!InRange(l.noiseManagerSumThreshold, 0, 100)) return -1004009;
    if (!InRange(p->level, -24, 24)) return -1004002;
    if (!KivModuleInRange(p->inputGain, -18.0f, 0.0f)) return -1004010;
    if (!InRange(p->presenceFilterGain, 1, 10)) return -1004014;
    if (!KivModuleInRange(p->centreInLRGain, -60.0f, 0.0f)) return -1004012;
    if (!KivModuleInRange(p->centreOutGain, 0.0f, 6.0f)) return -1004013;
    if (!KivModuleInRange(p->crossFadeSmoothing, 0.0f, 100.0f)) return -1004000;
    return KivResult::Success;
}

KivModuleResult kivClearDialogueCheckCompiledParameters(const KivModuleConfig* config,
                                                        const KivClearDialogueCompiledParameters* compiled) noexcept
{
    if (config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    const KivModuleConfig& c = compiled->config;
    if (c.inputChannelCount != config->inputChannelCount || c.outputChannelCount != config->outputChannelCount) {
        return -1003006;
    }
    if (c.inputFrameCount != config->inputFrameCount || c.outputFrameCount != config->outputFrameCount) return -1003007;
    if (c.inputSampleRate != config->inputSampleRate || c.outputSampleRate != config->outputSampleRate) return -1003005;
    if (compiled->reserved != 0) return -1003008;
    return KivResult::Success;
}

KivModuleResult kivClearDialogueGetParametersSize(std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    *size = sizeof(KivClearDialogueParameters);
    return KivResult::Success;
}

KivModuleResult kivClearDialogueInitialiseParameters(KivClearDialogueParameters* params) noexcept
{
    return params == nullptr ? KivResult::NullArgument : KivResult::Success;
}

KivModuleResult kivClearDialogueGetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept
{
    return KivModuleConfiguredSize(kivClearDialogueCheckConfig, config, size,
                                   [](const KivModuleConfig&) { return kCompiledSize; });
}

KivModuleResult kivClearDialogueCompile(const KivModuleConfig* config, const KivClearDialogueParameters* p,
                                        KivClearDialogueCompiledParameters* compiled) noexcept
{
    if (config == nullptr || p == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivClearDialogueCheckConfig(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivClearDialogueCheckParameters(p); r != KivResult::Success) return r;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivClearDialogueGetCompiledParametersSize(config, &size); r != KivResult::Success) {
        return r;
    }
    if (size != kCompiledSize) return KivResult::LayoutMismatch;
    std::memset(compiled, 0, kCompiledSize);
    compiled->config = *config;
    compiled->reserved = 0;
    if (ComputeSmoothingCoefficient(config->inputSampleRate, p->crossFadeSmoothing, -100.0f,
                                    &compiled->crossFadeCoefficient) != KivResult::Success) {
        return KivResult::InnerFailure;
    }
    compiled->level = p->level;
    compiled->dialogueMode = p->dialogueMode;

    // Input gain: 0.125..1 onto 2^27..2^30.
    const double input = Clamp01((Linear(p->inputGain) - 0.125) / 0.875);
    compiled->inputGain = static_cast<std::int32_t>(input * 939524096.0 + 134217728.0);
    // Centre in the front pair: 0..1 onto 0..2^22; exactly -60 dB is none.
    compiled->centreInLRGain =
        p->centreInLRGain == -60.0f ? 0 : static_cast<std::int32_t>(Clamp01(Linear(p->centreInLRGain)) * 4194304.0);
    // Centre out: 1..2 onto 2^29..2^30.
    compiled->centreOutGain =
        static_cast<std::int32_t>(Clamp01(Linear(p->centreOutGain) - 1.0) * 536870912.0 + 536870912.0);

    compiled->levelCurve = p->levelCurve;
    compiled->presenceFilterEnable = p->presenceFilterEnable ? 1u : 0u;
    compiled->presenceFilterGain = p->presenceFilterGain;
    std::memcpy(&compiled->loudness, &p->loudness, sizeof(KivClearDialogueLoudnessControl));
    return KivResult::Success;
}

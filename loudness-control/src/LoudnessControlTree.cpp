// The loudness control parameter group and its record.
#include "kiv/loudness-control/generic-sdk/LoudnessControlEffect.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivLoudnessControlEffect;

namespace {

struct FloatSpec {
    const char* displayName;
    const char* name;
    const char* description;
    float minimum;
    float maximum;
    float defaultValue;
};

// Parameters 1..13, in record order.
constexpr FloatSpec kControls[13] = {
    {"CrossFade Smoothing", "crossFadeSmoothing",
     "CrossFade Smoothing is used for creating a smooth transition from enable to disable and vice versa ", 0.0f, 100.0f,
     50.0f},
    {"Target ratio", "targetRatio",
     "Ratio controlling the amount of gain/attenuation applied when loudness differences are measured", 0.0f, 1.0f, 1.0f},
    {"Max Gain", "maxGain", "Maximum amount of gain correction the module will apply", 0.0f, 40.0f, 30.0f},
    {"Upper loudness threshold", "upperLoudnessThreshold",
     "Allowable distance above target loudness before attenuation is applied", 0.0f, 20.0f, 0.0f},
    {"Lower loudness threshold", "lowerLoudnessThreshold",
     "Allowable distance below target loudness before gain is applied", -20.0f, 0.0f, 0.0f},
    {"Freeze window", "freezeWindow",
     "Sets the size of the window in dB where small loudness differences are deemed allowable if they fall within the "
     "window",
     0.0f, 10.0f, 3.0f},
    {"Quiet Threshold", "quietThreshold", "Noise floor of the signal", -80.0f, -20.0f, -50.0f},
    {"Attack", "attack",
     "Time it takes for the module to react after the signal reaches the threshold for short-term onsets", 30.0f, 120.0f,
     70.0f},
    {"Release", "release", "Time it takes for the module to return signal to normal once below the threshold", 100.0f,
     6000.0f, 1500.0f},
    {"Compressor Threshold", "compressorThreshold", "Threshold at which the compressor is applied for short-term peaks",
     0.0f, 16.0f, 4.0f},
    {"Compressor Ratio", "compressorRatio",
     "The ratio at which gain reduction is applied to the signal once above the threshold", 0.0f, 1.0f, 0.5f},
    {"Loudness Shaping", "loudnessShaping",
     "Applies spectral shaping to compensate for perceived loudness differences at different listening levels. A lower "
     "value will apply a flatter spectral shape.",
     0.0f, 1.0f, 0.0f},
    {"Target loudness level", "targetLoudness", "Loudness level which the module will attempt to target", -40.0f, 0.0f,
     -24.0f},
};

constexpr std::uint32_t kLatency = 13;
constexpr std::uint32_t kLimiter = 14;
constexpr std::uint32_t kCeiling = 15;

EnumParameter* LatencyMode(const PluginCoreCommon& creator)
{
    Ref<EnumOptionEnumerable> options(creator.CreateObject<EnumOptionEnumerable>());
    Ref<EnumOption> lowLatency(creator.CreateEnumOption("Low latency", "KivLoudnessControlLatencyModeLow",
                                                        "Low latency mode (lower accuracy, lower latency)", 0));
    Ref<EnumOption> highLatency(creator.CreateEnumOption("High latency", "KivLoudnessControlLatencyModeHigh",
                                                         "High latency mode (better accuracy, higher latency)", 1));
    if (!options || !lowLatency || !highLatency) return nullptr;
    options->Add(lowLatency.Get());
    options->Add(highLatency.Get());
    return creator.CreateEnumParameter(kLatency + 1, "Latency Mode", "latencyMode",
                                       "Latency mode: running in high (more accurate) latency or low latency",
                                       options.Get(), lowLatency.Get());
}

}  // namespace

void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list)
{
    for (std::uint32_t i = 0; i < 13; ++i) {
        const FloatSpec& s = kControls[i];
        Ref<FloatParameter> p(creator.CreateFloatParameter(i + 1, s.displayName, s.name, s.description, s.minimum,
                                                           s.maximum, s.defaultValue, s.defaultValue));
        list.Add(p.Get());
    }
    Ref<EnumParameter> latency(LatencyMode(creator));
    Ref<BooleanParameter> limiter(creator.CreateBooleanParameter(
        kLimiter + 1, "Enable limiter", "enableLimiter", "Whether the limiter is enabled or disabled", true, true));
    Ref<FloatParameter> ceiling(creator.CreateFloatParameter(kCeiling + 1, "Limiter Ceiling", "limiterCeiling",
                                                             "Ceiling of the final limiter", -20.0f, 0.0f, -2.0f,
                                                             -2.0f));
    list.Add(latency.Get());
    list.Add(limiter.Get());
    list.Add(ceiling.Get());
}

bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params)
{
    if (params == nullptr) return false;
    float* fields[13] = {&params->crossFadeSmoothing,
                         &params->targetRatio,
                         &params->maxGain,
                         &params->upperLoudnessThreshold,
                         &params->lowerLoudnessThreshold,
                         &params->freezeWindow,
                         &params->quietThreshold,
                         &params->attack,
                         &params->release,
                         &params->compressorThreshold,
                         &params->compressorRatio,
                         &params->loudnessShaping,
                         &params->targetLoudness};
    for (std::uint32_t i = 0; i < 13; ++i) {
        auto* p = FloatAt(list, i);
        if (p == nullptr) return false;
        *fields[i] = p->GetValue();
    }
    auto* latency = EnumerationAt(list, kLatency);
    auto* limiter = BooleanAt(list, kLimiter);
    auto* ceiling = FloatAt(list, kCeiling);
    if (latency == nullptr || limiter == nullptr || ceiling == nullptr) return false;
    Ref<IEnumOption> option(latency->GetValue());
    if (!option) return false;
    params->latencyMode = static_cast<std::uint32_t>(option->GetValue());
    params->enableLimiter = limiter->GetValue() ? 1u : 0u;
    params->limiterCeiling = ceiling->GetValue();
    return true;
}

bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    if (params == nullptr) return false;
    const float fields[13] = {params->crossFadeSmoothing,     params->targetRatio,
                              params->maxGain,                params->upperLoudnessThreshold,
                              params->lowerLoudnessThreshold, params->freezeWindow,
                              params->quietThreshold,         params->attack,
                              params->release,                params->compressorThreshold,
                              params->compressorRatio,        params->loudnessShaping,
                              params->targetLoudness};
    for (std::uint32_t i = 0; i < 13; ++i) {
        if (!set.Float(list.At(i), fields[i])) return false;
    }
    return set.Enumeration(list.At(kLatency), static_cast<std::int32_t>(params->latencyMode)) &&
           set.Boolean(list.At(kLimiter), params->enableLimiter == 1) &&
           set.Float(list.At(kCeiling), params->limiterCeiling);
}

}  // namespace Kiv::GenericSdk

// The virtualiser parameter group and its record.
#include "kiv/plugin-core/effect/EffectTrees.h"
#include "kiv/virtualiser/generic-sdk/VirtualiserEffect.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivVirtualiserEffect;

namespace {

constexpr OptionText kMultiChannelModes[] = {
    {"Entertainment", "KivVirtualiserEntertainment", "Set room model to Entertainment"},
    {"Gaming", "KivVirtualiserGaming", "Set room model to Gaming"},
    {"Sports", "KivVirtualiserSports", "Set room model to Sports"},
    {"Entertainment 2022", "KivVirtualiserEntertainment2022", "Set room model to Entertainment 2022"},
    {"Gaming Neutral", "KivVirtualiserGamingNeutral", "Set room model to Gaming Neutral"},
    {"Gaming Balanced", "KivVirtualiserGamingBalanced", "Set room model to Gaming Balanced"},
    {"Gaming Spacious", "KivVirtualiserGamingSpacious", "Set room model to Gaming Spacious"},
    {"Gaming Spacious 2", "KivVirtualiserGamingSpacious2", "Set room model to Gaming Spacious 2"},
    {"Movie Balanced", "KivVirtualiserMovieBalanced", "Set room model to Movie Balanced"},
    {"Movie Spacious", "KivVirtualiserMovieSpacious", "Set room model to Movie Spacious"},
    {"Downmix", "KivVirtualiserDownMixer", "Set to downmixing"},
};

constexpr OptionText kStereoModes[] = {
    {"Entertainment", "KivVirtualiserStereoEntertainment", "Set mode to 'KIV Entertainment'."},
    {"Front", "KivVirtualiserStereoFront", "Set mode to 'KIV Vastra Front'."},
    {"Wide", "KivVirtualiserStereoWide", "Set mode to 'KIV Vastra Wide'."},
    {"Passthrough", "KivVirtualiserStereoPassthrough", "Set mode to passthrough."},
};

bool SelectedValue(IEnumParameter* parameter, std::uint32_t* value)
{
    if (parameter == nullptr) return false;
    Ref<IEnumOption> option(parameter->GetValue());
    if (!option) return false;
    *value = static_cast<std::uint32_t>(option->GetValue());
    return true;
}

}  // namespace

void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list)
{
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        1, "CrossFade Smoothing", "crossFadeSmoothing",
        "CrossFade Smoothing is used for creating a smooth transition from enable to disable and vice versa ", 0.0f,
        100.0f, 50.0f, 50.0f));
    Ref<FloatParameter> gain(creator.CreateFloatParameter(2, "Output Gain", "OutputGain",
                                                          "Gain in dB to the output data will apply", -60.0f, 0.0f,
                                                          0.0f, 0.0f));
    Ref<EnumParameter> multiChannel(CreateEnumeration(creator, 3, "Multi-channel Mode", "MultiChannelMode",
                                                      "Set Multi-channel Mode", kMultiChannelModes));
    Ref<EnumParameter> stereo(
        CreateEnumeration(creator, 4, "Stereo Mode", "StereoMode", "Set Stereo Mode", kStereoModes));
    list.Add(crossFade.Get());
    list.Add(gain.Get());
    list.Add(multiChannel.Get());
    list.Add(stereo.Get());
}

bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params)
{
    auto* crossFade = FloatAt(list, 0);
    auto* gain = FloatAt(list, 1);
    if (params == nullptr || crossFade == nullptr || gain == nullptr) return false;
    params->crossFadeSmoothing = crossFade->GetValue();
    params->OutputGain = gain->GetValue();
    return SelectedValue(EnumerationAt(list, 2), &params->MultiChannelMode) &&
           SelectedValue(EnumerationAt(list, 3), &params->StereoMode);
}

bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    return params != nullptr && set.Float(list.At(0), params->crossFadeSmoothing) &&
           set.Float(list.At(1), params->OutputGain) &&
           set.Enumeration(list.At(2), static_cast<std::int32_t>(params->MultiChannelMode)) &&
           set.Enumeration(list.At(3), static_cast<std::int32_t>(params->StereoMode));
}

}  // namespace Kiv::GenericSdk

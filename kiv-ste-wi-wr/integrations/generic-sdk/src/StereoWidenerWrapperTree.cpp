// The stereo widener wrapper's parameter group and its record.
#include "kiv/plugin-core/effect/EffectTrees.h"
#include "kiv/stereo-widener/generic-sdk/StereoWidenerWrapperEffect.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivStereoWidenerWrapperEffect;

namespace {

// In the order of their values 0, 1, ...
constexpr OptionText kModes[KivStereoWidenerWrapperModeCount] = {
    {"KIV Entertainment Mode", "KivStereoWidenerModeEntertainment", "Set mode to 'KIV Entertainment Mode'."},
    {"KIV Vastra Wide", "KivStereoWidenerModeVastraWide", "Set mode to 'KIV Vastra Wide'."},
};

}  // namespace

void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list)
{
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        1, "Crossfade Smoothing", "crossFadeSmoothing",
        "The cross-fade time (in milliseconds) between turning the processing on or off, to ensure smooth "
        "transitioning.",
        0.0f, 100.0f, 50.0f, 50.0f));
    Ref<EnumParameter> mode(
        CreateEnumeration(creator, 2, "Stereo widening mode", "mode", "Select the stereo widening mode.", kModes));
    list.Add(crossFade.Get());
    list.Add(mode.Get());
}

bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params)
{
    auto* crossFade = FloatAt(list, 0);
    IEnumParameter* mode = EnumerationAt(list, 1);
    if (params == nullptr || crossFade == nullptr || mode == nullptr) return false;
    Ref<IEnumOption> option(mode->GetValue());
    if (!option) return false;
    params->crossFadeSmoothing = crossFade->GetValue();
    params->mode = static_cast<std::uint32_t>(option->GetValue());
    return true;
}

bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    return params != nullptr && set.Float(list.At(0), params->crossFadeSmoothing) &&
           set.Enumeration(list.At(1), static_cast<std::int32_t>(params->mode));
}

}  // namespace Kiv::GenericSdk

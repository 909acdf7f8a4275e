// The downmix parameter group and its record.
#include "kiv/downmix/generic-sdk/DownmixEffect.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivDownmixEffect;

void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list)
{
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        1, "CrossFade Smoothing", "crossFadeSmoothing",
        "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa", 0.0f,
        100.0f, 50.0f, 50.0f));
    Ref<IntegerParameter> mask(creator.CreateIntegerParameter(
        2, "Input Channel Mask", "channelMask", "Input channel mask is used to adjust the channel order", 1, 131072, 6, 6));
    list.Add(crossFade.Get());
    list.Add(mask.Get());
}

bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params)
{
    auto* crossFade = FloatAt(list, 0);
    auto* mask = IntegerAt(list, 1);
    if (params == nullptr || crossFade == nullptr || mask == nullptr) return false;
    params->crossFadeSmoothing = crossFade->GetValue();
    params->channelMask = static_cast<std::uint32_t>(mask->GetValue());
    return true;
}

bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    return params != nullptr && set.Float(list.At(0), params->crossFadeSmoothing) &&
           set.Integer(list.At(1), static_cast<std::int32_t>(params->channelMask));
}

}  // namespace Kiv::GenericSdk

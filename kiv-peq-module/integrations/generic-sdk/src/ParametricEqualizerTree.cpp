// The parametric equalizer's feature and parameter trees and their records.
#include "kiv/peq/generic-sdk/EqTreeSupport.h"
#include "kiv/peq/generic-sdk/ParametricEqualizerEffect.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivParametricEqualizerEffect;

namespace {

constexpr EqTree::OptionText kTopologies[] = {
    {"Butterworth", "KivParametricEqualizerFilterTopologyButterworth", "Butterworth filter topology"},
    {"Chebyshev type 1", "KivParametricEqualizerFilterTopologyChebyshevType1", "Chebyshev type 1 filter topology"},
    {"Chebyshev type 2", "KivParametricEqualizerFilterTopologyChebyshevType2", "Chebyshev type 2 filter topology"},
    {"Elliptic", "KivParametricEqualizerFilterTopologyElliptic", "Elliptic filter topology"},
};

constexpr EqTree::OptionText kTypes[] = {
    {"Bypass", "KivParametricEqualizerFilterTypeBypass", "Bypass filter type"},
    {"Low Pass", "KivParametricEqualizerFilterTypeLowPass", "Low pass filter type"},
    {"High Pass", "KivParametricEqualizerFilterTypeHighPass", "High pass filter type"},
    {"Band Pass", "KivParametricEqualizerFilterTypeBandPass", "Band pass filter type"},
    {"All Pass", "KivParametricEqualizerFilterTypeAllPass", "All pass filter type"},
    {"Low Shelf", "KivParametricEqualizerFilterTypeLowShelf", "Low shelf filter type"},
    {"High Shelf", "KivParametricEqualizerFilterTypeHighShelf", "High shelf filter type"},
    {"Peaking", "KivParametricEqualizerFilterTypePeaking", "Peaking filter type"},
    {"Notch", "KivParametricEqualizerFilterTypeNotch", "Notch filter type"},
};

constexpr const char* kFilterDescription = "Pointer to filter design parameters";

// Element `index` of the filter array, with its seven members in id order.
IParameter* CreateFilter(ArrayParameter* array, std::int32_t index)
{
    const auto i = static_cast<std::uint32_t>(index);
    const EqTree::NumberedName displayName("Filter Parameters", i + 1);
    const EqTree::NumberedName name("PFilterParameters", i);
    auto* filter = array->CreateObject<KivParametricEqualizerGenericSdkPFilterParameter>(
        i, displayName.Get(), name.Get(), kFilterDescription);
    if (filter == nullptr) return nullptr;
    Ref<IParameter> members[] = {
        Ref<IParameter>(EqTree::CreateEnumeration(*array, 1, "KivParametricEqualizerFilterTopology", "topology",
                                                  "Filter topology.", kTopologies, KivEqTopologyButterworth)),
        Ref<IParameter>(EqTree::CreateEnumeration(*array, 2, "Filter Type", "type", "Type of filter.", kTypes,
                                                  KivEqTypeBypass)),
        Ref<IParameter>(array->CreateIntegerParameter(3, "Order", "order", "Order of filter.", 1, 4, 4, 4)),
        Ref<IParameter>(array->CreateFloatParameter(4, "Frequency", "frequencyHz", "Frequency of filter.", 1.0f,
                                                    24000.0f, 100.0f, 100.0f)),
        Ref<IParameter>(array->CreateFloatParameter(5, "QFactor", "qFactor", "Q factor of filter.", 0.1f, 10.0f,
                                                    0.707f, 0.707f)),
        Ref<IParameter>(array->CreateFloatParameter(6, "Gain", "gainDb", "Gain of filter.", -15.0f, 15.0f, 0.0f, 0.0f)),
        Ref<IParameter>(array->CreateIntegerParameter(7, "ChannelIndex", "channelIndex", "Channel index.", 0, 32, 0, 0)),
    };
    for (const auto& member : members) {
        if (!member) {
            filter->Release();
            return nullptr;
        }
        filter->AddMember(member.Get());
    }
    return filter;
}

}  // namespace

void Effect::BuildFeatureParameters(const Common& creator, List& list)
{
    Ref<IntegerParameter> count(creator.CreateIntegerParameter(1, "NumFilters", "numFilters", "Number of Filters", 1,
                                                               50, 20, 20));
    Ref<IntegerParameter> smoothing(creator.CreateIntegerParameter(
        2, "SmoothingNumSamples", "smoothingNumSamples", "Transition time when changing IIR filter parameters", 1,
        10000, 4800, 4800));
    list.Add(count.Get());
    list.Add(smoothing.Get());
}

bool Effect::FillFeatureRecord(const List& list, FeatureRecord& feature)
{
    auto* count = IntegerAt(list, 0);
    auto* smoothing = IntegerAt(list, 1);
    if (count == nullptr || smoothing == nullptr) return false;
    feature.numFilters = static_cast<std::uint32_t>(count->GetValue());
    feature.smoothingNumSamples = static_cast<std::uint32_t>(smoothing->GetValue());
    return true;
}

bool Effect::ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set)
{
    return set.Integer(list.At(0), static_cast<std::int32_t>(feature.numFilters)) &&
           set.Integer(list.At(1), static_cast<std::int32_t>(feature.smoothingNumSamples));
}

void Effect::BuildParameters(const Common& creator, const FeatureRecord& feature, List& list)
{
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        1, "CrossFade Smoothing", "crossFadeSmoothing",
        "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa ", 0.0f,
        100.0f, 50.0f, 50.0f));
    Ref<ArrayParameter> filters(creator.CreateObject<ArrayParameter>(2u, "Filter Parameters", "PFilterParameters",
                                                                     kFilterDescription, IID_IStructureParameter,
                                                                     feature.numFilters, &CreateFilter));
    list.Add(crossFade.Get());
    list.Add(filters.Get());
}

bool Effect::FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params)
{
    auto* crossFade = FloatAt(list, 0);
    ArrayParameter* filters = EqTree::ArrayAt(list, 1);
    if (crossFade == nullptr || filters == nullptr) return false;
    // The record has room for the feature's count; a group reshaped by an
    // image of fewer filters writes only those.
    const std::uint32_t count = filters->GetCount();
    if (count == 0 || count > feature.numFilters) return false;
    params->numFilters = count;
    params->crossFadeSmoothing = crossFade->GetValue();
    for (std::uint32_t i = 0; i < count; ++i) {
        IParameter* element = EqTree::ElementAt(filters, i);
        KivParametricEqualizerFilter& f = params->filters[i];
        if (!EqTree::ReadEnumeration(EqTree::MemberAt(element, 0), &f.topology) ||
            !EqTree::ReadEnumeration(EqTree::MemberAt(element, 1), &f.type) ||
            !EqTree::ReadInteger(EqTree::MemberAt(element, 2), &f.order) ||
            !EqTree::ReadFloat(EqTree::MemberAt(element, 3), &f.frequencyHz) ||
            !EqTree::ReadFloat(EqTree::MemberAt(element, 4), &f.qFactor) ||
            !EqTree::ReadFloat(EqTree::MemberAt(element, 5), &f.gainDb) ||
            !EqTree::ReadInteger(EqTree::MemberAt(element, 6), &f.channelIndex)) {
            return false;
        }
    }
    return true;
}

bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    ArrayParameter* filters = EqTree::ArrayAt(list, 1);
    if (params == nullptr || filters == nullptr || !set.Float(list.At(0), params->crossFadeSmoothing)) return false;
    // The record passed the module's check, so the apply pass follows: the
    // array takes the record's count here.
    if (filters->GetCount() != params->numFilters) filters->Resize(params->numFilters);
    if (filters->GetCount() != params->numFilters) return false;
    for (std::uint32_t i = 0; i < params->numFilters; ++i) {
        IParameter* element = EqTree::ElementAt(filters, i);
        const KivParametricEqualizerFilter& f = params->filters[i];
        if (!set.Enumeration(EqTree::MemberAt(element, 0), static_cast<std::int32_t>(f.topology)) ||
            !set.Enumeration(EqTree::MemberAt(element, 1), static_cast<std::int32_t>(f.type)) ||
            !set.Integer(EqTree::MemberAt(element, 2), static_cast<std::int32_t>(f.order)) ||
            !set.Float(EqTree::MemberAt(element, 3), f.frequencyHz) ||
            !set.Float(EqTree::MemberAt(element, 4), f.qFactor) ||
            !set.Float(EqTree::MemberAt(element, 5), f.gainDb) ||
            !set.Integer(EqTree::MemberAt(element, 6), static_cast<std::int32_t>(f.channelIndex))) {
            return false;
        }
    }
    return true;
}

}  // namespace Kiv::GenericSdk

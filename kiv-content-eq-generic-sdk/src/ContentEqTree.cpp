// The content equalizer's feature and parameter trees and their records.
#include "kiv/content-eq/generic-sdk/ContentEqEffect.h"
#include "kiv/peq/generic-sdk/EqTreeSupport.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivContentEqEffect;

namespace {

constexpr EqTree::OptionText kTopologies[] = {
    {"Butterworth", "KivContentEqButterworth", "Produces a filter with a Butterworth topology."},
    {"Chebyshev Type 1", "KivContentEqChebyshevType1", "Produces a filter with a Chebyshev Type 1 topology."},
    {"Chebyshev Type 2", "KivContentEqChebyshevType2", "Produces a filter with a Chebyshev Type 2 topology."},
    {"Elliptic", "KivContentEqElliptic", "Produces a filter with an Elliptic topology."},
};

constexpr EqTree::OptionText kTypes[] = {
    {"Bypass", "KivContentEqBypass", "Produces a bypass filter."},
    {"Low Pass", "KivContentEqLowPass", "Produces a low pass filter."},
    {"High Pass", "KivContentEqHighPass", "Produces a high pass filter."},
    {"Band Pass", "KivContentEqBandPass", "Produces a band pass filter."},
    {"All Pass", "KivContentEqAllPass", "Produces an all pass filter."},
    {"Low Shelf", "KivContentEqLowShelf", "Produces a low shelf filter."},
    {"High Shelf", "KivContentEqHighShelf", "Produces a high shelf filter."},
    {"Peaking", "KivContentEqPeaking", "Produces a peaking filter."},
    {"Notch", "KivContentEqNotch", "Produces a notch filter."},
};

constexpr const char* kFilterDescription = "The filter parameters";

IParameter* CreateFilter(ArrayParameter* array, std::int32_t index)
{
    const auto i = static_cast<std::uint32_t>(index);
    const EqTree::NumberedName displayName("Filter Parameters", i + 1);
    const EqTree::NumberedName name("PFilterParameters", i);
    auto* filter = array->CreateObject<KivContentEqGenericSdkPFilterParametersParameter>(
        i, displayName.Get(), name.Get(), kFilterDescription);
    if (filter == nullptr) return nullptr;
    Ref<IParameter> members[] = {
        Ref<IParameter>(EqTree::CreateEnumeration(*array, 1, "Topology", "topology",
                                                  "The topology to use when designing the filter.", kTopologies,
                                                  KivEqTopologyButterworth)),
        Ref<IParameter>(EqTree::CreateEnumeration(*array, 2, "Type", "type", "The type of filter to design.", kTypes,
                                                  KivEqTypeBypass)),
        Ref<IParameter>(array->CreateIntegerParameter(3, "Order", "order", "The order of the filter.", 1, 4, 4, 4)),
        Ref<IParameter>(array->CreateFloatParameter(4, "Frequency", "frequencyHz", "The frequency of the filter.",
                                                    20.0f, 20000.0f, 500.0f, 500.0f)),
        Ref<IParameter>(array->CreateFloatParameter(5, "Q", "qFactor", "The Q factor of the filter.", 0.001f, 10.0f,
                                                    0.707f, 0.707f)),
        Ref<IParameter>(array->CreateFloatParameter(6, "Gain", "gainDb", "The gain of the filter.", -15.0f, 15.0f,
                                                    0.0f, 0.0f)),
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
    Ref<IntegerParameter> count(creator.CreateIntegerParameter(
        1, "Maximum Number of Content Tuning Filters", "maxNumTuningFilters",
        "The maximum number of content tuning filters to allow.", 1, 20, 10, 10));
    list.Add(count.Get());
}

bool Effect::FillFeatureRecord(const List& list, FeatureRecord& feature)
{
    auto* count = IntegerAt(list, 0);
    if (count == nullptr) return false;
    feature.maxNumTuningFilters = static_cast<std::uint32_t>(count->GetValue());
    return true;
}

bool Effect::ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set)
{
    return set.Integer(list.At(0), static_cast<std::int32_t>(feature.maxNumTuningFilters));
}

void Effect::BuildParameters(const Common& creator, const FeatureRecord& feature, List& list)
{
    Ref<ArrayParameter> filters(creator.CreateObject<ArrayParameter>(1u, "Filter Parameters", "PFilterParameters",
                                                                     kFilterDescription, IID_IStructureParameter,
                                                                     feature.maxNumTuningFilters, &CreateFilter));
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        2, "Cross-fade Smoothing", "crossFadeSmoothing",
        "The cross-fade time (in milliseconds) between turning the processing on or off, to ensure smooth "
        "transitioning.",
        0.0f, 250.0f, 50.0f, 50.0f));
    list.Add(filters.Get());
    list.Add(crossFade.Get());
}

bool Effect::FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params)
{
    ArrayParameter* filters = EqTree::ArrayAt(list, 0);
    auto* crossFade = FloatAt(list, 1);
    if (crossFade == nullptr || filters == nullptr) return false;
    // The record has room for the feature's count.
    const std::uint32_t count = filters->GetCount();
    if (count == 0 || count > feature.maxNumTuningFilters) return false;
    params->filterCount = count;
    params->crossFadeSmoothing = crossFade->GetValue();
    for (std::uint32_t i = 0; i < count; ++i) {
        IParameter* element = EqTree::ElementAt(filters, i);
        KivContentEqFilter& f = params->filters[i];
        if (!EqTree::ReadEnumeration(EqTree::MemberAt(element, 0), &f.topology) ||
            !EqTree::ReadEnumeration(EqTree::MemberAt(element, 1), &f.type) ||
            !EqTree::ReadInteger(EqTree::MemberAt(element, 2), &f.order) ||
            !EqTree::ReadFloat(EqTree::MemberAt(element, 3), &f.frequencyHz) ||
            !EqTree::ReadFloat(EqTree::MemberAt(element, 4), &f.qFactor) ||
            !EqTree::ReadFloat(EqTree::MemberAt(element, 5), &f.gainDb)) {
            return false;
        }
    }
    return true;
}

bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    ArrayParameter* filters = EqTree::ArrayAt(list, 0);
    if (params == nullptr || filters == nullptr || !set.Float(list.At(1), params->crossFadeSmoothing)) return false;
    // The record passed the module's check, so the apply pass follows.
    if (filters->GetCount() != params->filterCount) filters->Resize(params->filterCount);
    if (filters->GetCount() != params->filterCount) return false;
    for (std::uint32_t i = 0; i < params->filterCount; ++i) {
        IParameter* element = EqTree::ElementAt(filters, i);
        const KivContentEqFilter& f = params->filters[i];
        if (!set.Enumeration(EqTree::MemberAt(element, 0), static_cast<std::int32_t>(f.topology)) ||
            !set.Enumeration(EqTree::MemberAt(element, 1), static_cast<std::int32_t>(f.type)) ||
            !set.Integer(EqTree::MemberAt(element, 2), static_cast<std::int32_t>(f.order)) ||
            !set.Float(EqTree::MemberAt(element, 3), f.frequencyHz) ||
            !set.Float(EqTree::MemberAt(element, 4), f.qFactor) ||
            !set.Float(EqTree::MemberAt(element, 5), f.gainDb)) {
            return false;
        }
    }
    return true;
}

}  // namespace Kiv::GenericSdk

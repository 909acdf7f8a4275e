// The content equalizer's feature and parameter trees and their records.
#include "kiv/content-eq/generic-sdk/ContentEqEffect.h"
#include "kiv/peq/generic-sdk/EqTreeSupport.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivContentEqEffect;
using FilterElement = KivContentEqGenericSdkPFilterParametersParameter;

namespace {

// Butterworth comes first, in line with topology 0 in the record. Keep the order when editing the
// texts.
constexpr EqTree::OptionText kTopologies[] = {
    {"Butterworth", "KivContentEqButterworth", "Produces a filter with a Butterworth topology."},
    {"Chebyshev Type 1", "KivContentEqChebyshevType1", "Produces a filter with a Chebyshev Type 1 topology."},
    {"Chebyshev Type 2", "KivContentEqChebyshevType2", "Produces a filter with a Chebyshev Type 2 topology."},
    {"Elliptic", "KivContentEqElliptic", "Produces a filter with an Elliptic topology."},
};

// Bypass comes first, in line with type 0, which is also the type kivContentEqGetDefaultParameters
// writes.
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

// The frequency limits and the Q minimum repeat those in kivContentEqCheckParameters and the
// default frequency that of kivContentEqGetDefaultParameters, so they have to change together. The
// channel index has no text because a content filter runs on all input channels. It must stay a
// compile-time constant, as it is a template argument of EqTree::CreateFilter.
constexpr EqTree::FilterElement kFilter = {
    .description = "The filter parameters",
    .topology = {"Topology", "The topology to use when designing the filter."},
    .topologies = kTopologies,
    .type = {"Type", "The type of filter to design."},
    .types = kTypes,
    .orderDescription = "The order of the filter.",
    .frequencyDescription = "The frequency of the filter.",
    .frequencyMinimum = 20.0f,
    .frequencyMaximum = 20000.0f,
    .frequencyDefault = 500.0f,
    .q = {"Q", "The Q factor of the filter."},
    .qMinimum = 0.001f,
    .gainDescription = "The gain of the filter.",
    .channelIndexDescription = nullptr,
};

}  // namespace

// The limits 1 and 20 agree with kivContentEqCheckFeatureConfiguration. The channel count is
// unknown here, so 20 can be chosen and still be refused later for three channels.
constexpr FlatTree kFeatureTree{
    IntegerLeaf{&KivContentEqFeatureConfig::maxNumTuningFilters,
                {1, "Maximum Number of Content Tuning Filters", "maxNumTuningFilters",
                 "The maximum number of content tuning filters to allow."},
                1, 20, 10},
};

KIV_FLAT_FEATURE_TREE(Effect, kFeatureTree)

void Effect::BuildParameters(const Common& creator, const FeatureRecord& feature, List& list)
{
    // The array has as many elements as the feature allows, which is the count the parameter check
    // later demands.
    Ref<ArrayParameter> filters(creator.CreateObject<ArrayParameter>(1u, "Filter Parameters", "PFilterParameters",
                                                                     kFilter.description, IID_IStructureParameter,
                                                                     feature.maxNumTuningFilters,
                                                                     &EqTree::CreateFilter<FilterElement, kFilter>));
    // Range and default repeat those of the parameter check and the default record. The parameter
    // id is 2, but its position in the list is 1.
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        2, "Cross-fade Smoothing", "crossFadeSmoothing",
        "The cross-fade time (in milliseconds) between turning the processing on or off, to ensure smooth "
        "transitioning.",
        0.0f, 250.0f, 50.0f, 50.0f));
    // Order matters: FillParameterRecord and ApplyParameterRecord fetch the filters at position 0
    // and the cross-fade at position 1.
    list.Add(filters.Get());
    list.Add(crossFade.Get());
}

// Copies tree values into a record whose filters pointer must already be set, as the last step
// writes through it. A wrong or absent list entry returns false before anything is written.
bool Effect::FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params)
{
    ArrayParameter* filters = EqTree::ArrayAt(list, 0);
    auto* crossFade = FloatAt(list, 1);
    if (crossFade == nullptr || filters == nullptr) return false;
    // The record has room for the feature's count.
    const std::uint32_t count = filters->GetCount();
    // Keeps ReadFilters within the array. A smaller count is stored as it is, though
    // kivContentEqCheckParameters accepts just the feature's exact count: 2 of 3 passes here and
    // is refused there.
    if (count == 0 || count > feature.maxNumTuningFilters) return false;
    params->filterCount = count;
    params->crossFadeSmoothing = crossFade->GetValue();
    return EqTree::ReadFilters(filters, count, params->filters);
}

// The way back from record to tree, with the same two list positions as FillParameterRecord.
bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    ArrayParameter* filters = EqTree::ArrayAt(list, 0);
    // The order of the tests counts: params is known to be non-null before its cross-fade is read,
    // and a cross-fade that cannot be set leaves the filters alone.
    if (params == nullptr || filters == nullptr || !set.Float(list.At(1), params->crossFadeSmoothing)) return false;
    // The record passed the module's check, so the apply pass follows.
    return EqTree::ApplyFilters(filters, params->filterCount, params->filters, set);
}

}  // namespace Kiv::GenericSdk

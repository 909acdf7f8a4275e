// The parametric equalizer's feature and parameter trees and their records.
#include "kiv/peq/generic-sdk/EqTreeSupport.h"
#include "kiv/peq/generic-sdk/ParametricEqualizerEffect.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivParametricEqualizerEffect;
using FilterElement = KivParametricEqualizerGenericSdkPFilterParameter;

namespace {

// The entries carry no numbers, so their order ties them to the values in the record: 0 is
// Butterworth and 3 is Elliptic. Inserting or moving an entry would change what stored values
// mean.
constexpr EqTree::OptionText kTopologies[] = {
    {"Butterworth", "KivParametricEqualizerFilterTopologyButterworth", "Butterworth filter topology"},
    {"Chebyshev type 1", "KivParametricEqualizerFilterTopologyChebyshevType1", "Chebyshev type 1 filter topology"},
    {"Chebyshev type 2", "KivParametricEqualizerFilterTopologyChebyshevType2", "Chebyshev type 2 filter topology"},
    {"Elliptic", "KivParametricEqualizerFilterTopologyElliptic", "Elliptic filter topology"},
};

// As with the topologies, position is the value: 0 is Bypass, the default, and 7 is Peaking.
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

// CreateFilter takes this object by reference as a template argument, which needs static storage.
// EqTree::FilterElement is the description type, while plain FilterElement in this file is the
// structure class of an element. A channel index description is given, so elements have seven
// members.
constexpr EqTree::FilterElement kFilter = {
    .description = "Pointer to filter design parameters",
    .topology = {"KivParametricEqualizerFilterTopology", "Filter topology."},
    .topologies = kTopologies,
    .type = {"Filter Type", "Type of filter."},
    .types = kTypes,
    .orderDescription = "Order of filter.",
    .frequencyDescription = "Frequency of filter.",
    .frequencyMinimum = 1.0f,
    .frequencyMaximum = 24000.0f,
    .frequencyDefault = 100.0f,
    .q = {"QFactor", "Q factor of filter."},
    .qMinimum = 0.1f,
    .gainDescription = "Gain of filter.",
    .channelIndexDescription = "Channel index.",
};

}  // namespace

// The numbers of a leaf are its minimum, maximum and default: 1 to 50 filters with 20 at first,
// and 1 to 10000 smoothing samples with 4800 at first.
constexpr FlatTree kFeatureTree{
    IntegerLeaf{&KivParametricEqualizerFeatureConfig::numFilters, {1, "NumFilters", "numFilters", "Number of Filters"},
                1, 50, 20},
    IntegerLeaf{&KivParametricEqualizerFeatureConfig::smoothingNumSamples,
                {2, "SmoothingNumSamples", "smoothingNumSamples",
                 "Transition time when changing IIR filter parameters"},
                1, 10000, 4800},
};

KIV_FLAT_FEATURE_TREE(Effect, kFeatureTree)

void Effect::BuildParameters(const Common& creator, const FeatureRecord& feature, List& list)
{
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        1, "CrossFade Smoothing", "crossFadeSmoothing",
        "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa ", 0.0f,
        100.0f, 50.0f, 50.0f));
    // The array starts with the feature's filter count and makes its elements through the
    // CreateFilter instance for kFilter, so later growth by Resize can use the same factory.
    Ref<ArrayParameter> filters(creator.CreateObject<ArrayParameter>(2u, "Filter Parameters", "PFilterParameters",
                                                                     kFilter.description, IID_IStructureParameter,
                                                                     feature.numFilters,
                                                                     &EqTree::CreateFilter<FilterElement, kFilter>));
    // The order of these two calls fixes the positions that the record functions below rely on:
    // the cross-fade at 0 and the filter array at 1.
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
    // This bound keeps ReadFilters inside the record. With a feature of 20, an array reshaped to 5
    // passes and writes 5 filters, while 0 or 21 is refused before the record is touched.
    if (count == 0 || count > feature.numFilters) return false;
    // The count comes from the array and not from the feature, so the record states how many
    // filters it really holds.
    params->numFilters = count;
    params->crossFadeSmoothing = crossFade->GetValue();
    // A false from here can leave the record partly filled, because the count, the cross-fade and
    // any earlier filters are already written.
    return EqTree::ReadFilters(filters, count, params->filters);
}

// The feature argument is unnamed because the record's own count decides the array size. That is
// how a record of 5 filters shrinks a group made for 20.
bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    ArrayParameter* filters = EqTree::ArrayAt(list, 1);
    // The tests run left to right, so the setter is not called when the record or the array is
    // missing. The cross-fade is set before the filters.
    if (params == nullptr || filters == nullptr || !set.Float(list.At(0), params->crossFadeSmoothing)) return false;
    // The record passed the module's check, so the apply pass follows: the
    // array takes the record's count here.
    return EqTree::ApplyFilters(filters, params->numFilters, params->filters, set);
}

}  // namespace Kiv::GenericSdk

// The graphic equalizer's feature and parameter trees and their records.
#include <cmath>
#include <cstdio>

#include "kiv/geq/generic-sdk/GraphicEqualizerEffect.h"
#include "kiv/peq/generic-sdk/EqTreeSupport.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivGraphicEqualizerEffect;

namespace {

constexpr const char* kBandGainsDescription =
    "The number of band gains is the number of user bands and there respective gains";
// These are positions in the parameter list, one below the ids 1 to 5 that BuildParameters gives
// the same parameters. They must follow the order of its Add calls, because both record functions
// fetch by position.
constexpr std::uint32_t kInputGain = 0, kCrossFade = 1, kBandGains = 2, kEnableHSF = 3, kEnableLSF = 4;

// Element `index` of the band gain array.
IParameter* CreateBandGain(ArrayParameter* array, std::int32_t index)
{
    const auto i = static_cast<std::uint32_t>(index);
    // The display number is one-based, while the id and the internal name are zero-based: index 0
    // is numbered 1 for the user and 0 in the name.
    const EqTree::NumberedName displayName("Band gains", i + 1);
    const EqTree::NumberedName name("pBandGains", i);
    return array->CreateFloatParameter(i, displayName.Get(), name.Get(), kBandGainsDescription,
                                       -KivGraphicEqualizerMaxBandGain, KivGraphicEqualizerMaxBandGain, 0.0f, 0.0f);
}

// Each band's display name carries its centre frequency once the tree is complete.
void NameBandsAfterCentres(ArrayParameter* array, const Effect::FeatureRecord& feature)
{
    // The centre function needs a checked record, and the limit of 50 bands keeps its writes
    // inside `centres`. A refused feature leaves the names as they were created.
    if (array == nullptr || kivGraphicEqualizerCheckFeatureConfiguration(&feature) != 0) return;
    float centres[KivGraphicEqualizerMaxBands];
    kivGraphicEqualizerCentreFrequencies(&feature, centres);
    for (std::uint32_t i = 0; i < array->GetCount() && i < feature.numCentreFrequencies; ++i) {
        IParameter* element = array->ElementAt(i);
        if (element == nullptr) continue;
        char text[64];
        // The fraction is dropped, not rounded, so a centre of 31.25 Hz reads "Band Gain (db) - 31
        // Hz".
        std::snprintf(text, sizeof(text), "Band Gain (db) - %ld Hz", static_cast<long>(std::trunc(centres[i])));
        Ref<IString> displayName(element->GetDisplayName());
        if (displayName) displayName->SetText(text);
    }
}

bool ReadBoolean(const ParameterEnumerable& list, std::uint32_t index, std::uint8_t* value)
{
    auto* p = BooleanAt(list, index);
    // On failure `*value` keeps what it held; on success it becomes exactly 0 or 1.
    if (p == nullptr) return false;
    *value = p->GetValue() ? 1 : 0;
    return true;
}

}  // namespace

// Each leaf holds its id and names, then minimum, maximum and default. The default range spans
// 16000 / 31.25 = 512 = 2^9, which is nine octaves for ten bands. The two frequency ranges
// overlap, so the leaf limits alone do not keep the minimum below the maximum.
constexpr FlatTree kFeatureTree{
    IntegerLeaf{&KivGraphicEqualizerFeatureConfig::numCentreFrequencies,
                {1, "numCentreFrequencies", "numCentreFrequencies",
                 "Number of centre frequencies to configure the GEQ with. This translates to one centre frequency per "
                 "EQ band "},
                1, static_cast<std::int32_t>(KivGraphicEqualizerMaxBands), 10},
    FloatLeaf{&KivGraphicEqualizerFeatureConfig::minCentreFrequency,
              {2, "minCentreFrequency", "minCentreFrequency",
               "The minimum centre frequency to configure the GEQ with. This will equal the lowest band"},
              20.0f, 19999.0f, 31.25f},
    FloatLeaf{&KivGraphicEqualizerFeatureConfig::maxCentreFrequency,
              {3, "maxCentreFrequency", "maxCentreFrequency",
               "The maximum centre frequency to configure the GEQ with. This will equal the higest band"},
              21.0f, 20000.0f, 16000.0f},
};

KIV_FLAT_FEATURE_TREE(Effect, kFeatureTree)

void Effect::BuildParameters(const Common& creator, const FeatureRecord& feature, List& list)
{
    Ref<FloatParameter> inputGain(creator.CreateFloatParameter(
        1, "InputGain", "inputGain", "Input Gain (Scale factor) is to applied in dB. ", -100.0f, 0.0f, 0.0f, 0.0f));
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        2, "CrossFade Smoothing", "crossFadeSmoothing",
        "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa ", 0.0f,
        100.0f, 50.0f, 50.0f));
    // The array takes its length from the feature record and gets its elements from
    // CreateBandGain, so another band count needs another tree.
    Ref<ArrayParameter> bands(creator.CreateObject<ArrayParameter>(3u, "Band gains", "pBandGains",
                                                                   kBandGainsDescription, IID_IFloatParameter,
                                                                   feature.numCentreFrequencies, &CreateBandGain));
    Ref<BooleanParameter> highShelf(creator.CreateBooleanParameter(
        4, "Graphic Equalizer High Shelf Filter Enable", "enableHSF",
        "Whether the high shelf should be enabled (true) or bypassed (false).", true, true));
    Ref<BooleanParameter> lowShelf(creator.CreateBooleanParameter(
        5, "Graphic Equalizer Low Shelf Filter Enable", "enableLSF",
        "Whether the low shelf should be enabled (true) or bypassed (false).", true, true));
    // Reordering these calls would make the record functions read the wrong parameters unless the
    // position constants change with them.
    list.Add(inputGain.Get());
    list.Add(crossFade.Get());
    list.Add(bands.Get());
    list.Add(highShelf.Get());
    list.Add(lowShelf.Get());
    // Naming runs last and replaces the numbered display names from CreateBandGain.
    NameBandsAfterCentres(bands.Get(), feature);
}

// Copies current tree values into a record whose `bandGains` must already point at room for one
// float per band of `feature`. The record's own feature copy is not written here. A false return
// can leave the record partly filled.
bool Effect::FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params)
{
    auto* inputGain = FloatAt(list, kInputGain);
    auto* crossFade = FloatAt(list, kCrossFade);
    ArrayParameter* bands = EqTree::ArrayAt(list, kBandGains);
    if (params == nullptr || inputGain == nullptr || crossFade == nullptr || bands == nullptr) return false;
    params->inputGain = inputGain->GetValue();
    params->crossFadeSmoothing = crossFade->GetValue();
    for (std::uint32_t i = 0; i < feature.numCentreFrequencies; ++i) {
        float gain = 0.0f;
        // A band beyond the end of the array gets 0 dB, but an existing element that cannot be
        // read fails the call. With ten bands and eight elements, gains 8 and 9 become 0.
        if (i < bands->GetCount() && !EqTree::ReadFloat(EqTree::ElementAt(bands, i), &gain)) return false;
        params->bandGains[i] = gain;
    }
    return ReadBoolean(list, kEnableHSF, &params->enableHSF) && ReadBoolean(list, kEnableLSF, &params->enableLSF);
}

// The reverse of FillParameterRecord, but stricter: the array length must equal the feature's band
// count, so no gain is dropped or made up. The first refused value ends the call, and nothing here
// undoes the values set before it.
bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,
                                  ParameterSetter& set)
{
    ArrayParameter* bands = EqTree::ArrayAt(list, kBandGains);
    if (params == nullptr || bands == nullptr || bands->GetCount() != feature.numCentreFrequencies) return false;
    if (!set.Float(list.At(kInputGain), params->inputGain) ||
        !set.Float(list.At(kCrossFade), params->crossFadeSmoothing) ||
        !set.Boolean(list.At(kEnableHSF), params->enableHSF != 0) ||
        !set.Boolean(list.At(kEnableLSF), params->enableLSF != 0)) {
        return false;
    }
    for (std::uint32_t i = 0; i < feature.numCentreFrequencies; ++i) {
        // Gains go in by band index, lowest centre first, the same order in which
        // FillParameterRecord reads them.
        if (!set.Float(EqTree::ElementAt(bands, i), params->bandGains[i])) return false;
    }
    return true;
}

}  // namespace Kiv::GenericSdk

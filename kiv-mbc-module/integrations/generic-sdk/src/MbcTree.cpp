// The feature and parameter trees of the multi-band compressor effects and
// their records.
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "kiv/mbc/generic-sdk/MbcEffect.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;

namespace {

// Shared by the band array and each of its elements: BuildParameters passes it for the array, and
// CreateBand for every band.
constexpr const char* kBandDescription = "The current set of compressors";

// The entries stand in the order of the record's compressorMode, 0 contiguous and 1 floating.
// FillParameterRecord copies the chosen option's value into the record without translating it, so
// the two numberings have to stay in step.
constexpr OptionText kModes[] = {
    {"Contiguous mode", "KivMultiBandCompressorCompressorModeContiguous",
     "In this mode, the bands' frequencies should be contiguous, i.e. high cross-over frequency of band N should be "
     "equal to the low cross-over frequency of band (N + 1)."},
    {"Floating band mode", "KivMultiBandCompressorCompressorModeFloating",
     "In this mode, there is no requirement on the bands' frequencies, as every band will be handled separately."},
};
// Floating, by the record's numbering. The default band edges also meet end to end, so a fresh
// tree switched to contiguous mode already meets that mode's rule on frequencies.
constexpr std::int32_t kDefaultMode = 1;

IParameter* CreateMode(const PluginCoreCommon& creator)
{
    return CreateEnumeration(
        creator, 1, "Compressor mode", "compressorMode",
        "The compressor mode can be either the floating implementation, in which there is no requirement on how the "
        "bands are defined in terms of frequency. In the (legacy) Contiguous mode, the bands are required to be "
        "contiguous.",
        kModes, kDefaultMode);
}

// Band `index` of an array created for `count` bands.
IParameter* CreateBand(ArrayParameter* array, std::int32_t index, std::uint32_t count)
{
    // The display name counts from one and the internal name from zero: index 0 gives
    // "Compressors1" and "PCompressors0". Even a ten-digit number fits the 32-byte buffers, the
    // longer name then taking 23 bytes with its terminator.
    const auto i = static_cast<std::uint32_t>(index);
    char displayName[32];
    char name[32];
    std::snprintf(displayName, sizeof(displayName), "Compressors%u", i + 1);
    std::snprintf(name, sizeof(name), "PCompressors%u", i);
    auto* band = array->CreateObject<MbcBandParameter>(i, displayName, name, kBandDescription);
    if (band == nullptr) return nullptr;
    // A band missing any member must not reach the tree, because Fill reads all its members
    // without null checks. The half-built band is released here, so the caller gets either a
    // complete band or null and has nothing to clean up.
    if (!band->AttachMembers(*array, i, count)) {
        band->Release();
        return nullptr;
    }
    return band;
}

// The array's element factory carries no state, so each band count has its own.
template <std::uint32_t Count>
IParameter* CreateBandOf(ArrayParameter* array, std::int32_t index)
{
    // Count matters because a band's default edges depend on how many bands share the range: index
    // 1 runs from 200 Hz to 2 kHz with Count 3, but from about 112 Hz to 632 Hz with Count 4.
    // Count stays that of the instantiation; a nonzero index at or past it gets 20 kHz for both
    // default edges.
    return CreateBand(array, index, Count);
}

template <std::size_t... I>
constexpr std::array<ArrayElementFactory, sizeof...(I)> BandFactories(std::index_sequence<I...>)
{
    return {&CreateBandOf<static_cast<std::uint32_t>(I)>...};
}

// Holds 21 entries, for counts 0 to 20, so that a band count indexes it directly. Entry 0 is
// needed because BuildParameters falls back to zero bands for a count out of range.
constexpr auto kBandFactories = BandFactories(std::make_index_sequence<KivMbcMaxBands + 1>());

ArrayParameter* BandsAt(const ParameterEnumerable& list)
{
    // Positions count from zero while parameter ids count from one, so the array with id 4 sits at
    // position 3. That position follows from the order of the Add calls in BuildParameters.
    IParameter* parameter = list.At(3);
    if (parameter == nullptr || !IsSameId(*parameter->GetTypeId(), IID_IArrayParameter)) return nullptr;
    // Our trees hold only ArrayParameter objects under this type id.
    return static_cast<ArrayParameter*>(static_cast<IArrayParameter*>(parameter));
}

// Our arrays hold only MbcBandParameter elements.
MbcBandParameter* BandAt(ArrayParameter* bands, std::uint32_t index)
{
    // The type id is compared before the downcast because static_cast checks nothing at run time.
    // A missing or foreign element comes back as null, which both record functions turn into a
    // failure.
    IParameter* element = bands->ElementAt(index);
    if (element == nullptr || !IsSameId(*element->GetTypeId(), IID_IStructureParameter)) return nullptr;
    return static_cast<MbcBandParameter*>(static_cast<IStructureParameter*>(element));
}

}  // namespace

// Interpolates evenly in log2, so the inner edges have a constant ratio: three bands give 0, 200,
// 2000 and 20000 Hz. Band i takes edges i and i + 1, and neighbours compute their common edge from
// the same k and n, so the two values are identical and leave no gap.
float MbcDefaultBandEdge(std::uint32_t k, std::uint32_t n)
{
    // The lowest band starts at 0 rather than at the 20 Hz the spacing is based on, so nothing
    // below 20 Hz is left out.
    if (k == 0) return 0.0f;
    // Returns the top edge exactly instead of through exp2 and its rounding. It also catches n ==
    // 0 before the division below.
    if (k >= n) return 20000.0f;
    const double low = std::log2(20.0), high = std::log2(20000.0);
    return static_cast<float>(std::exp2(low + (high - low) * static_cast<double>(k) / static_cast<double>(n)));
}

// Creates the members with ids 1 to 13, in the field order of the band record. No single creation
// is checked on the way; the outcome is decided once, by AdoptMembers at the end. The fields keep
// plain pointers, valid as long as the member list owns the objects.
bool MbcBandParameter::AttachMembers(const PluginCoreCommon& c, std::uint32_t i, std::uint32_t n)
{
    m_enable = c.CreateBooleanParameter(1, "Band Enable", "enable", "Whether or not to enable this channel of compression",
                                        true, true);
    // With the default three bands, band 0 gets 0 to 200 Hz, band 1 gets 200 to 2000 Hz and band 2
    // gets 2000 to 20000 Hz.
    const float lower = MbcDefaultBandEdge(i, n), upper = MbcDefaultBandEdge(i + 1, n);
    m_lowerCutoffFrequency = c.CreateFloatParameter(2, "Lower Cutoff Frequency", "lowerCutoffFrequency",
                                                    "The lower cutoff frequency of this compression band", 0.0f,
                                                    20000.0f, lower, lower);
    m_upperCutoffFrequency = c.CreateFloatParameter(3, "Upper Cutoff Frequency", "upperCutoffFrequency",
                                                    "The upper cutoff frequency of this compression band", 0.0f,
                                                    20000.0f, upper, upper);
    m_threshold = c.CreateFloatParameter(
        4, "Threshold", "threshold",
        "The threshold at which the compressor channel begins to apply gain reduction to the signal", -100.0f, 12.0f,
        0.0f, 0.0f);
    m_ratio = c.CreateFloatParameter(
        5, "Ratio", "ratio",
        "The compression ratio determines how much gain reduction is applied to the signal when it exceeds the threshold",
        1.0f, 16.0f, 4.0f, 4.0f);
    m_attack = c.CreateIntegerParameter(
        6, "Attack", "attack",
        "The rate at which the compressor ramps up to the required attenuation as the signal rises above the threshold",
        0, 100, 5, 5);
    m_release = c.CreateIntegerParameter(
        7, "Release", "release",
        "The rate at which the compressor stops applying attenuation as the signal falls below the threshold", 50, 2000,
        250, 250);
    m_preGain = c.CreateFloatParameter(8, "Pre Gain", "preGain", "The amount of gain applied to the signal prior to compression",
                                       -100.0f, 24.0f, 0.0f, 0.0f);
    m_postGain = c.CreateFloatParameter(9, "Post Gain", "postGain",
                                        "The amount of gain applied to the signal once it's been compressed", -100.0f,
                                        24.0f, 0.0f, 0.0f);
    m_headroom = c.CreateFloatParameter(
        10, "Headroom", "headroom",
        "Specify the amount of headroom required. This will limit the amount of gain applied to the signal if the gain "
        "would result in the signal level exceeding the headroom level.",
        -100.0f, 100.0f, 0.0f, 0.0f);
    // The range ends at 0, so the limit is given as a zero or negative number; -100 is the far
    // end, not +100.
    m_maxAttenuation = c.CreateFloatParameter(11, "Maximum Attenuation", "maxAttenuation",
                                              "The maximum attenuation that the compressor should apply to the signal",
                                              -100.0f, 0.0f, 0.0f, 0.0f);
    m_centerProtectionEnable = c.CreateBooleanParameter(
        12, "Center Protection Enable", "centerProtectionEnable",
        "Whether the processing of center protection should be enabled (true) or bypassed (false). NOTE that center "
        "protection can only be enabled when the Hard Limiter is running in stereo mode. If the channel count is not "
        "stereo, then an error is returned.",
        false, false);
    m_centerProtectionLevel = c.CreateFloatParameter(
        13, "Center Protection Level", "centerProtectionLevel",
        "When Center Protection is enabled, the side (L-R) component can be independently limited from the center (L+R) "
        "component. This control limits the side component gain reduction difference relative to the center component "
        "gain reduction.",
        0.0f, 24.0f, 0.0f, 0.0f);
    // Listed in id order. A new member has to be added here as well as created above, or the
    // member list would not own it.
    IParameter* members[] = {m_enable,  m_lowerCutoffFrequency, m_upperCutoffFrequency, m_threshold, m_ratio,
                             m_attack,  m_release,              m_preGain,              m_postGain,  m_headroom,
                             m_maxAttenuation, m_centerProtectionEnable, m_centerProtectionLevel};
    return AdoptMembers(*this, members);
}

// Requires that AttachMembers succeeded, since every member is dereferenced unchecked. CreateBand
// hands out no band for which it failed.
void MbcBandParameter::Fill(KivMultiBandCompressorBandParameters& b) const
{
    b.enable = m_enable->GetValue() ? 1 : 0;
    b.lowerCutoffFrequency = m_lowerCutoffFrequency->GetValue();
    b.upperCutoffFrequency = m_upperCutoffFrequency->GetValue();
    b.threshold = m_threshold->GetValue();
    b.ratio = m_ratio->GetValue();
    // The ranges set in AttachMembers start at 0 for attack and 50 for release, so a value within
    // them does not wrap when made unsigned.
    b.attack = static_cast<std::uint32_t>(m_attack->GetValue());
    b.release = static_cast<std::uint32_t>(m_release->GetValue());
    b.preGain = m_preGain->GetValue();
    b.postGain = m_postGain->GetValue();
    b.headroom = m_headroom->GetValue();
    b.maxAttenuation = m_maxAttenuation->GetValue();
    b.centerProtectionEnable = m_centerProtectionEnable->GetValue() ? 1 : 0;
    b.centerProtectionLevel = m_centerProtectionLevel->GetValue();
}

// The chain stops at the first value the setter refuses, by which time the earlier members have
// already been passed to it. Any nonzero flag counts as true, so an enable of 2 comes back from
// Fill as 1.
bool MbcBandParameter::Apply(const KivMultiBandCompressorBandParameters& b, ParameterSetter& set) const
{
    // Attack and release passed the module's range check, so they fit an int32.
    return set.Boolean(m_enable, b.enable != 0) && set.Float(m_lowerCutoffFrequency, b.lowerCutoffFrequency) &&
           set.Float(m_upperCutoffFrequency, b.upperCutoffFrequency) && set.Float(m_threshold, b.threshold) &&
           set.Float(m_ratio, b.ratio) && set.Integer(m_attack, static_cast<std::int32_t>(b.attack)) &&
           set.Integer(m_release, static_cast<std::int32_t>(b.release)) && set.Float(m_preGain, b.preGain) &&
           set.Float(m_postGain, b.postGain) && set.Float(m_headroom, b.headroom) &&
           set.Float(m_maxAttenuation, b.maxAttenuation) &&
           set.Boolean(m_centerProtectionEnable, b.centerProtectionEnable != 0) &&
           set.Float(m_centerProtectionLevel, b.centerProtectionLevel);
}

// Offers 1 to 20 bands with 3 as the default. The upper bound is the constant that also sizes
// kBandFactories, so each offered count has a factory.
constexpr FlatTree kFeatureTree{
    IntegerLeaf{&KivMultiBandCompressorFeatureConfig::numCompressorBands,
                {1, "Num Compressor Bands", "numCompressorBands", "The number of compressor bands in this module"}, 1,
                static_cast<std::int32_t>(KivMbcMaxBands), 3},
};

KIV_FLAT_FEATURE_TREE(MbcTrees, kFeatureTree)

void MbcTrees::BuildParameters(const Common& creator, const FeatureRecord& feature, List& list)
{
    // Keeps the index into kBandFactories within the table: a count of 21 becomes 0 and builds an
    // empty band array, which FillParameterRecord then refuses.
    const std::uint32_t n = feature.numCompressorBands <= KivMbcMaxBands ? feature.numCompressorBands : 0;
    Ref<IParameter> mode(CreateMode(creator));
    Ref<FloatParameter> preGain(creator.CreateFloatParameter(
        2, "Pre Gain", "preGain", "The amount of gain applied to the signal prior to multi band compression", -60.0f,
        60.0f, 0.0f, 0.0f));
    Ref<FloatParameter> postGain(creator.CreateFloatParameter(
        3, "Post Gain", "postGain", "The amount of gain applied to the signal once it's been multi band compressed",
        -60.0f, 60.0f, 0.0f, 0.0f));
    // The factory is picked by the same n that sizes the array, so the default edges of the bands
    // divide the whole range among exactly n bands.
    Ref<ArrayParameter> bands(creator.CreateObject<ArrayParameter>(4u, "Compressors", "PCompressors", kBandDescription,
                                                                   IID_IStructureParameter, n, kBandFactories[n]));
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        5, "Enable/Disable cross fade smoothing", "crossFadeSmoothing",
        "The cross-fade time (in milliseconds) between turning the processing on or off, to ensure smooth "
        "transitioning.",
        0.0f, 250.0f, 50.0f, 50.0f));
    // This order sets the positions 0 to 4 by which BandsAt, FillParameterRecord and
    // ApplyParameterRecord find the parameters. Inserting or moving one means changing those
    // indices too.
    list.Add(mode.Get());
    list.Add(preGain.Get());
    list.Add(postGain.Get());
    list.Add(bands.Get());
    list.Add(crossFade.Get());
}

bool MbcTrees::FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params)
{
    // Everything outside the bands is looked up and checked before the first write, so a failure
    // up to the option check leaves the record untouched. The caller must already have pointed
    // params->bands at room for the feature's band count; it is not set here.
    auto* mode = EnumerationAt(list, 0);
    auto* preGain = FloatAt(list, 1);
    auto* postGain = FloatAt(list, 2);
    ArrayParameter* bands = BandsAt(list);
    auto* crossFade = FloatAt(list, 4);
    if (mode == nullptr || preGain == nullptr || postGain == nullptr || bands == nullptr || crossFade == nullptr)
        return false;
    // The record has room for the feature's band count; a group reshaped by
    // an image of fewer bands writes only those, one of more bands none.
    const std::uint32_t count = bands->GetCount();
    // With a feature of 3 bands, a group of 2 is written with bandCount 2, while a group of 4 or
    // an empty one fails.
    if (count == 0 || count > feature.numCompressorBands) return false;
    Ref<IEnumOption> option(mode->GetValue());
    if (!option) return false;
    params->bandCount = count;
    params->compressorMode = static_cast<std::uint32_t>(option->GetValue());
    params->preGain = preGain->GetValue();
    params->postGain = postGain->GetValue();
    for (std::uint32_t i = 0; i < count; ++i) {
        const MbcBandParameter* band = BandAt(bands, i);
        // By now the head of the record and the bands before i have been written, so after a false
        // return the record must not be used.
        if (band == nullptr) return false;
        band->Fill(params->bands[i]);
    }
    params->crossFadeSmoothing = crossFade->GetValue();
    return true;
}

bool MbcTrees::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                           ParameterSetter& set)
{
    // The feature argument is left unnamed because the record's own bandCount decides the size,
    // which lets a record with another band count reshape the group.
    ArrayParameter* bands = BandsAt(list);
    if (params == nullptr || bands == nullptr) return false;
    if (!set.Enumeration(list.At(0), static_cast<std::int32_t>(params->compressorMode)) ||
        !set.Float(list.At(1), params->preGain) || !set.Float(list.At(2), params->postGain)) {
        return false;
    }
    // The record passed the module's check, so the apply pass follows: the
    // array takes the record's band count here.
    if (bands->GetCount() != params->bandCount) bands->Resize(params->bandCount);
    // The count is read again because the result of Resize is judged only by it. The loop below
    // relies on one element per record band; mode and gains have already gone to the setter when
    // this fails.
    if (bands->GetCount() != params->bandCount) return false;
    for (std::uint32_t i = 0; i < params->bandCount; ++i) {
        const MbcBandParameter* band = BandAt(bands, i);
        if (band == nullptr || !band->Apply(params->bands[i], set)) return false;
    }
    return set.Float(list.At(4), params->crossFadeSmoothing);
}

}  // namespace Kiv::GenericSdk

// The clear dialogue parameter group and its record: the loudness-control
// structure first, then the nine parameters of the remix, in record order.
#include "kiv/clear-dialogue/generic-sdk/ClearDialogueEffect.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivClearDialogueEffect;
using LoudnessParameter = KivClearDialogueGenericSdkLoudnessControlParametersParameter;

namespace {

// The selected option's value, or false when none is selected.
bool OptionValue(IEnumParameter* parameter, std::int32_t& value)
{
    // A null pointer arrives here when a tree position or member holds no enumeration, so callers
    // can pass a lookup result straight in. On either false return, value keeps what the caller
    // put there.
    if (parameter == nullptr) return false;
    Ref<IEnumOption> option(parameter->GetValue());
    if (!option) return false;
    value = option->GetValue();
    return true;
}

// The first two strings of an entry are the short and the long name of the option and the third is
// its description. The record carries the selected option's number, never these strings.
constexpr OptionText kLatencyModes[] = {
    {"Low", "KivClearDialogueLoudnessControlLatencyModeLow", "Low latency mode, short look-ahead delay."},
    {"High", "KivClearDialogueLoudnessControlLatencyModeHigh", "High latency mode, long look-ahead delay."},
};
// With one entry there is a single mode to select, yet the record's dialogueMode is still read
// from and applied to this enumeration like the others.
constexpr OptionText kModes[] = {
    {"Standard", "KivClearDialogueModeStandard", "Standard mode (Uses standard weights for model)"},
};
// The order matches the range text given to the level curve parameter in BuildParameters, where 0
// is the default curve and 1 the mild one. Keep the two in step when adding a curve.
constexpr OptionText kLevelCurves[] = {
    {"LevelCurveDefault", "KivClearDialogueLevelCurveDefault", "Default level curve"},
    {"LevelCurveMild", "KivClearDialogueLevelCurveMild", "Mild level curve"},
};

// Tree positions of the group.
enum : std::uint32_t { kLoudness, kMode, kLevelCurve, kLevel, kInputGain, kPresenceEnable, kPresenceGain, kCentreIn,
                       // These are positions, not parameter ids: the mode sits at position 1 but
                       // has id 5, and the presence enable sits at 5 but has id 6. kCount comes
                       // out as 10, so kCount - 1 is the cross-fade, the last position. A new
                       // parameter goes before kCount.
                       kCentreOut, kCrossFade, kCount };

// Finds the structure by position and returns null when the position is empty or its parameter
// does not offer the structure interface. The result is a plain pointer that hands no ownership to
// the caller; it is good only while the list keeps the parameter.
LoudnessParameter* LoudnessAt(const ParameterEnumerable& list)
{
    IParameter* p = list.At(kLoudness);
    if (p == nullptr) return nullptr;
    // The interface query comes before the downcast, so a parameter of another kind at this
    // position gives null instead of a wrongly typed pointer.
    Ref<IStructureParameter> s(QueryAs<IStructureParameter>(p, IID_IStructureParameter));
    // Only this tree builds the structure, so the member is of that class.
    return s ? static_cast<LoudnessParameter*>(s.Get()) : nullptr;
}

}  // namespace

// Creates the members with ids 1 to 9, stores each in its field for Fill and Apply, then hands
// them over together. The creation results are not tested one by one; the outcome of AdoptMembers
// is the outcome of the call. It has to run before Fill, which refuses while a field is still
// null.
bool LoudnessParameter::AttachMembers(const PluginCoreCommon& c)
{
    m_enable = c.CreateBooleanParameter(1, "Enable loudness Control", "enable",
                                        "Whether the clear dialogue loudness control is enabled or disabled.", false,
                                        false);
    // The numbers are the lower bound, the upper bound and two starting values, so the range is
    // -40 to 0 with a start of -18. The other integer members follow the same pattern.
    m_targetLoudness = c.CreateIntegerParameter(2, "Loudness control target loudness", "targetLoudness",
                                                "Target loudness for loudness control in dBs.", -40, 0, -18, -18);
    m_preset = c.CreateIntegerParameter(
        3, "Loudness control preset", "preset",
        "A collection of settings to achieve a loudness leveling objective. 1, 2 - Light (Legacy), 3 - Medium "
        "(Legacy), 4 - Aggressive (Legacy), 5, 6, 7, 8, 9, 10",
        1, 10, 3, 3);
    // An integer limited to 0 and 1, not a boolean, so Fill and Apply treat it with the integer
    // calls.
    m_discard = c.CreateIntegerParameter(
        4, "Loudness control discard", "discard",
        "Control to bypass loudness control processing completely including delay compensation. 0 - No discard, 1 - "
        "Bypassed.",
        0, 1, 0, 0);
    m_latencyMode = CreateEnumeration(c, 5, "Latency Mode", "latencyMode",
                                      "Latency mode: running in high (more accurate) latency or low latency.",
                                      kLatencyModes);
    m_maxGain = c.CreateIntegerParameter(6, "Loudness control max gain", "maxGain",
                                         "Maximum amount of gain correction that can be applied.", 0, 40, 3, 3);
    m_noiseManagerEnable = c.CreateBooleanParameter(
        7, "Noise manager enable", "noiseManagerEnable",
        "Control to enable/disable Noise Manager in Loudness Control.", false, false);
    m_spectralFlatness = c.CreateIntegerParameter(8, "Spectral flatness", "noiseManagerSpectralFlatness",
                                                  " Spectral Flatness Threshold for Noise Manager in Loudness Control.",
                                                  0, 100, 60, 60);
    m_sumThreshold = c.CreateIntegerParameter(
        9, "Spectral difference sum threshold", "noiseManagerSumThreshold",
        " Set Moving Spectral Difference Sum Threshold for Noise Manager in Loudness Control.", 0, 100, 60, 60);
    // The array brings the different member types down to their common interface, in id order 1 to
    // 9. A member left out here would be created but never join the structure.
    IParameter* members[] = {m_enable,  m_targetLoudness,     m_preset,           m_discard,     m_latencyMode,
                             m_maxGain, m_noiseManagerEnable, m_spectralFlatness, m_sumThreshold};
    return AdoptMembers(*this, members);
}

// All nine members are checked before the first assignment, so a false return leaves l exactly as
// it was.
bool LoudnessParameter::Fill(KivClearDialogueLoudnessControl& l) const
{
    // The option is read into a local because its lookup can fail; writing straight into l could
    // change the record on a refused call.
    std::int32_t latencyMode = 0;
    if (m_enable == nullptr || m_targetLoudness == nullptr || m_preset == nullptr || m_discard == nullptr ||
        m_maxGain == nullptr || m_noiseManagerEnable == nullptr || m_spectralFlatness == nullptr ||
        m_sumThreshold == nullptr || !OptionValue(m_latencyMode, latencyMode)) {
        return false;
    }
    l.enable = m_enable->GetValue();
    l.targetLoudness = m_targetLoudness->GetValue();
    l.preset = m_preset->GetValue();
    l.discard = m_discard->GetValue();
    l.latencyMode = latencyMode;
    l.maxGain = m_maxGain->GetValue();
    l.noiseManagerEnable = m_noiseManagerEnable->GetValue();
    l.noiseManagerSpectralFlatness = m_spectralFlatness->GetValue();
    l.noiseManagerSumThreshold = m_sumThreshold->GetValue();
    return true;
}

// The mirror of Fill. The chain stops at the first setter that returns false: if the preset is
// refused, enable and target loudness have already been passed to set, while discard and the rest
// are not tried.
bool LoudnessParameter::Apply(const KivClearDialogueLoudnessControl& l, ParameterSetter& set) const
{
    return set.Boolean(m_enable, l.enable) && set.Integer(m_targetLoudness, l.targetLoudness) &&
           set.Integer(m_preset, l.preset) && set.Integer(m_discard, l.discard) &&
           set.Enumeration(m_latencyMode, l.latencyMode) && set.Integer(m_maxGain, l.maxGain) &&
           set.Boolean(m_noiseManagerEnable, l.noiseManagerEnable) &&
           set.Integer(m_spectralFlatness, l.noiseManagerSpectralFlatness) &&
           set.Integer(m_sumThreshold, l.noiseManagerSumThreshold);
}

// Creates every parameter first and adds them to the list only at the end. Nothing is returned, so
// a failure shows as a list to which nothing was added; the list gets all ten or none.
void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list)
{
    // -12.0412: the single-precision 20 log10(0.25).
    constexpr float kQuarter = -12.0411997f;
    Ref<LoudnessParameter> loudness(creator.CreateObject<LoudnessParameter>(
        1u, "KivClearDialogueLoudnessControlParameters", "LoudnessControlParameters",
        "Structure containing loudness control parameters."));
    // The members are attached before anything else is built, since a structure without them could
    // not fill or apply its part of the record.
    if (!loudness || !loudness->AttachMembers(creator)) return;
    Ref<EnumParameter> mode(CreateEnumeration(creator, 5, "Clear Dialog Mode", "clearDialogueMode",
                                              "Clear Dialogue mode: Corresponds to weights file used.", kModes));
    Ref<EnumParameter> curve(CreateEnumeration(creator, 2, "Level Curve", "clearDialogueLevelCurve",
                                               "Predefined level curves. Range: 0 - Default, 1 - Mild", kLevelCurves));
    Ref<IntegerParameter> level(creator.CreateIntegerParameter(
        3, "Level", "level", "Intensity level of Clear Dialogue, -24 -low, 24 - intense.", -24, 24, 0, 0));
    // The start of about -12.04 dB corresponds to an amplitude factor of 0.25 and lies inside the
    // range of -18 to 0. The centre-in-LR gain below starts from the same constant.
    Ref<FloatParameter> inputGain(creator.CreateFloatParameter(
        4, "Input Gain", "inputGain", "headroom gain to be applied to the dialogue enhancement input.", -18.0f, 0.0f,
        kQuarter, kQuarter));
    Ref<BooleanParameter> presenceEnable(creator.CreateBooleanParameter(
        6, "Presence Filter Enable", "presenceFilterEnable",
        "Control to enable/disable Clear Dialogue Presence filter. A DSP filter designed to increase voice "
        "intelligibility.",
        true, true));
    Ref<IntegerParameter> presenceGain(creator.CreateIntegerParameter(
        7, "Presence Filter Gain", "presenceFilterGain",
        "Clear Dialogue Presence filter gain. This is a frequency-dependent gain, with the peak level approximately "
        "0.5dB lower than the specified value.",
        1, 10, 6, 6));
    Ref<FloatParameter> centreIn(creator.CreateFloatParameter(
        8, "2 to 3 Centre in LR Gain", "twoToThreeCentreInLRGain",
        "The amount of extracted center signal to be mixed back to the Left and the Right channels.", -60.0f, 0.0f,
        kQuarter, kQuarter));
    Ref<FloatParameter> centreOut(creator.CreateFloatParameter(
        9, "2 to 3 Centre Out Gain", "twoToThreeCentreOutGain",
        "When there's no 2to3 centre in LR gain, it should be 3dB but since 2to3 centre in LR gain will add center "
        "component energy, it should be adjusted based on 2to3 centre in LR gain.",
        0.0f, 6.0f, 2.0f, 2.0f));
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        10, "CrossFade Smoothing", "crossFadeSmoothing",
        "CrossFade Smoothing is used for creating a smooth transition from enable to disable and vice versa ", 0.0f,
        100.0f, 50.0f, 50.0f));
    // The order here decides the tree positions and must match the enumeration at the top: level
    // is the fourth entry and kLevel is 3. Reordering one without the other would make the record
    // functions look up the wrong parameter.
    IParameter* parameters[] = {loudness.Get(), mode.Get(),     curve.Get(),    level.Get(),     inputGain.Get(),
                                presenceEnable.Get(), presenceGain.Get(), centreIn.Get(), centreOut.Get(),
                                crossFade.Get()};
    // A separate pass before the adding loop, so that one missing parameter cannot leave a partly
    // filled list with shifted positions.
    for (IParameter* p : parameters) {
        if (p == nullptr) return;
    }
    for (IParameter* p : parameters) list.Add(p);
}

// Looks each parameter up by position and copies the values into *p. A false return leaves *p
// unchanged, the loudness part included.
bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* p)
{
    LoudnessParameter* loudness = LoudnessAt(list);
    auto* level = IntegerAt(list, kLevel);
    auto* inputGain = FloatAt(list, kInputGain);
    auto* presenceEnable = BooleanAt(list, kPresenceEnable);
    auto* presenceGain = IntegerAt(list, kPresenceGain);
    auto* centreIn = FloatAt(list, kCentreIn);
    auto* centreOut = FloatAt(list, kCentreOut);
    auto* crossFade = FloatAt(list, kCrossFade);
    std::int32_t curve = 0, mode = 0;
    // The order of the tests matters. p and loudness are tested before they are used, and
    // loudness->Fill, the only test that writes to the record, comes last, when nothing after it
    // can fail.
    if (p == nullptr || loudness == nullptr || level == nullptr || inputGain == nullptr || presenceEnable == nullptr ||
        presenceGain == nullptr || centreIn == nullptr || centreOut == nullptr || crossFade == nullptr ||
        !OptionValue(EnumerationAt(list, kLevelCurve), curve) || !OptionValue(EnumerationAt(list, kMode), mode) ||
        !loudness->Fill(p->loudness)) {
        return false;
    }
    p->level = level->GetValue();
    p->inputGain = inputGain->GetValue();
    p->levelCurve = curve;
    p->dialogueMode = mode;
    p->presenceFilterEnable = presenceEnable->GetValue();
    p->presenceFilterGain = presenceGain->GetValue();
    p->centreInLRGain = centreIn->GetValue();
    p->centreOutGain = centreOut->GetValue();
    p->crossFadeSmoothing = crossFade->GetValue();
    return true;
}

// Sends the record's values to the parameters through set, the loudness structure first. As in the
// structure's Apply, the first refusal ends the chain and the values already passed on are not
// taken back here.
bool Effect::ApplyParameterRecord(const ParameterRecord* p, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    LoudnessParameter* loudness = LoudnessAt(list);
    // Looking at position 9 alone is enough to tell a complete tree: BuildParameters adds ten
    // parameters or none, so when the last is there, positions 0 to 8 are too.
    if (p == nullptr || loudness == nullptr || list.At(kCount - 1) == nullptr) return false;
    return loudness->Apply(p->loudness, set) && set.Integer(list.At(kLevel), p->level) &&
           set.Float(list.At(kInputGain), p->inputGain) && set.Enumeration(list.At(kLevelCurve), p->levelCurve) &&
           set.Enumeration(list.At(kMode), p->dialogueMode) &&
           set.Boolean(list.At(kPresenceEnable), p->presenceFilterEnable) &&
           set.Integer(list.At(kPresenceGain), p->presenceFilterGain) &&
           set.Float(list.At(kCentreIn), p->centreInLRGain) && set.Float(list.At(kCentreOut), p->centreOutGain) &&
           set.Float(list.At(kCrossFade), p->crossFadeSmoothing);
}

}  // namespace Kiv::GenericSdk

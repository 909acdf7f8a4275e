// The bass enhancement's parameter tree and its record.
#include <cstring>
#include <span>

#include "kiv/bass-enhancement/generic-sdk/BassEnhancementEffect.h"
#include "kiv/peq/generic-sdk/EqTreeSupport.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivBassEnhancementEffect;

namespace {

// Keeps fourteen parameter descriptions in one table and drives both the parameter tree and the
// flat record from it. A row's index i is at once the parameter's position in the list, its word
// in the record and, plus one, its id. BuildParameters fills the list in table order;
// FillParameterRecord and ApplyParameterRecord then walk the same indices to copy values out of a
// list or through a setter. Both therefore rely on a list in that order, and moving a row changes
// ids and record layout together.
constexpr EqTree::OptionText kModes[] = {
    {"Mono processing mode", "KivBassEnhancementModeMono", "Set processing mode to mono."},
    {"Stereo processing mode", "KivBassEnhancementModeStereo", "Set processing mode to stereo."},
};

// F is both stringised and joined to its neighbours, so KIV_SIZE_OPTION(40) gives "40Hz Low Cutoff
// Frequency" and "KivBassEnhancementSpeakerSize40HZ". F has to be a bare number for the texts to
// read correctly.
#define KIV_SIZE_OPTION(F) \
    {#F "Hz Low Cutoff Frequency", "KivBassEnhancementSpeakerSize" #F "HZ", "Sets the low frequency cutoff to " #F "Hz."}
// The twelve numeric entries follow the order of BassSpeakerSizes in BassEngineTables.cpp, so an
// entry's position matches its preset there. Custom comes after them and has no size in that
// table.
constexpr EqTree::OptionText kSizes[] = {
    KIV_SIZE_OPTION(40),  KIV_SIZE_OPTION(60),  KIV_SIZE_OPTION(80),  KIV_SIZE_OPTION(100), KIV_SIZE_OPTION(120),
    KIV_SIZE_OPTION(150), KIV_SIZE_OPTION(200), KIV_SIZE_OPTION(250), KIV_SIZE_OPTION(300), KIV_SIZE_OPTION(400),
    KIV_SIZE_OPTION(500), KIV_SIZE_OPTION(600),
    {"Custom", "KivBassEnhancementSpeakerSizeCustom", "Use custom low frequency cutoff and custom filter coefficients."},
};
#undef KIV_SIZE_OPTION

constexpr EqTree::OptionText kShapes[] = {
    {"Harmonic Shape 0 dB", "KivBassEnhancementHarmonicShape0db", "Set the harmonic shape to 0 dB."},
    {"Harmonic Shape -5 dB", "KivBassEnhancementHarmonicShapeNeg5db", "Set the harmonic shape to -5 dB."},
    {"Harmonic Shape -10 dB", "KivBassEnhancementHarmonicShapeNeg10db", "Set the harmonic shape to -10 dB."},
    {"Harmonic Shape -15 dB", "KivBassEnhancementHarmonicShapeNeg15db", "Set the harmonic shape to -15 dB."},
    {"Harmonic Shape -20 dB", "KivBassEnhancementHarmonicShapeNeg20db", "Set the harmonic shape to -20 dB."},
};

// Selects the create, read and set call of a row. The three switches have no default: a kind
// without a case would add an empty parameter when building, and make filling and applying return
// false.
enum class Kind { Float, Integer, Enumeration };

struct Row {
    const char* name;
    const char* displayName;
    const char* description;
    Kind kind;
    // Held as floats for all kinds. Enumeration rows leave the limits at zero, as only value, the
    // default option's index, is used for them.
    float minimum, maximum, value;
    // A view, not a copy, so it must point at arrays that live as long as the table, as the three
    // above do. Empty for number rows.
    std::span<const EqTree::OptionText> options;
};

// Order is part of the contract, because ids and record words come from the index. A new row also
// means raising the 14 here and in the three loops below, and a matching field in the record.
const Row kRows[14] = {
    {"crossFadeSmoothing", "Crossfade Smoothing",
     "The cross-fade time (in milliseconds) between turning the processing on or off, to ensure smooth transitioning.",
     Kind::Float, 0, 250, 50, {}},
    {"mode", "Processing mode (mono / stereo)",
     "Determines which of two internal processing modes Quorin operates in. Mono mode is used to reduce MIPS on mono "
     "devices or very closely spaced stereo loudspeakers.",
     Kind::Enumeration, 0, 0, 1, kModes},
    {"bassLevel", "Bass Level", "The level of bass enhancement that is added to the audio signal.", Kind::Float, -100, 0,
     -9.5f, {}},
    {"speakerSize", "Speaker size (low frequency cut-off)",
     "Index to determine what preset coefficients (or to use custom coefficients) for processing, based on the speaker "
     "low frequency cut-off.",
     Kind::Enumeration, 0, 0, 2, kSizes},
    {"dynamics", "Dynamics",
     "The amount of dynamics processing applied to the signal. The compressor range is dynamically adjusted as the "
     "incoming signal is monitored.",
     Kind::Float, -100, 0, -10.5f, {}},
    {"harmonicAmount", "Harmonic Amount",
     "Vary the amount of harmonic content relative to the amount of original content in the Quorin effect. The "
     "compressor range is dynamically adjusted as the incoming signal is monitored.",
     Kind::Float, -100, 0, 0, {}},
    {"harmonicShape", "Harmonic Shape", "Index to selectable harmonic slopes for separately-tuned non-linearities.",
     Kind::Enumeration, 0, 0, 0, kShapes},
    {"inputGain", "Input Gain", "Adjust the broadband gain of input signal.", Kind::Float, -100, 0, -6, {}},
    {"customSpeakerSize", "Custom Speaker Size (low frequency cut-off)",
     "Cut-off frequency of the speaker used (for generating custom filter coefficients).", Kind::Integer, 40, 600, 80,
     {}},
    {"extendedBassLevel", "Extended Bass Level",
     "Amount of bass enhancement in the frequency region below the custom speaker size cut-off (for generating custom "
     "filter coefficients). Less bass is added in the sub-cut-off region when this control is reduced. This control may "
     "be used to address any distortion in the low frequency area that may occur.",
     Kind::Float, -100, 0, -1.9f, {}},
    {"highPassRatio", "High Pass Ratio",
     "Ratio of post-harmonic high-pass cut-off frequency to custom speaker size cut-off frequency (for generating "
     "custom filter coefficients).",
     Kind::Float, 0, 1, 0.5f, {}},
    {"preLowPassCutoff", "Pre low-pass cut-off",
     "Pre low-pass filter cut-off frequency (for generating custom filter coefficients).", Kind::Float, 20, 8000, 500,
     {}},
    {"harmonicHighPassCutoff", "Harmonic high-pass cut-off",
     "Harmonic high-pass filter cut-off frequency (for generating custom filter coefficients).", Kind::Float, 20, 24000,
     175, {}},
    {"harmonicClipLevel", "Harmonic Clip Level",
     "Clipping level and polarity of the harmonic generator (for generating custom filter coefficients).", Kind::Float,
     -2, 2, 0, {}},
};

// The record's 14 fields as 32-bit words, in id order.
std::uint32_t* Words(KivBassEnhancementParameters* p) { return reinterpret_cast<std::uint32_t*>(p); }
// Relies on the record being fourteen four-byte fields without padding; a wider field would shift
// the words after it.
const std::uint32_t* Words(const KivBassEnhancementParameters* p) { return reinterpret_cast<const std::uint32_t*>(p); }

}  // namespace

// Adds one parameter per row, in table order, without consulting the feature record, so the tree
// is the same for any features.
void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list)
{
    for (std::uint32_t i = 0; i < 14; ++i) {
        const Row& r = kRows[i];
        Ref<IParameter> parameter;
        switch (r.kind) {
            case Kind::Float:
                // The display name goes before the short name here, the reverse of their order in
                // Row. The row's value is passed for both of the last two arguments.
                parameter.Reset(creator.CreateFloatParameter(i + 1, r.displayName, r.name, r.description, r.minimum,
                                                             r.maximum, r.value, r.value));
                break;
            case Kind::Integer:
                // The casts drop any fraction, so limits and default of an integer row should be
                // whole numbers, as 40, 600 and 80 are.
                parameter.Reset(creator.CreateIntegerParameter(i + 1, r.displayName, r.name, r.description,
                                                               std::int32_t(r.minimum), std::int32_t(r.maximum),
                                                               std::int32_t(r.value), std::int32_t(r.value)));
                break;
            case Kind::Enumeration:
                parameter.Reset(EqTree::CreateEnumeration(creator, i + 1, r.displayName, r.name, r.description,
                                                          r.options, std::int32_t(r.value)));
                break;
        }
        list.Add(parameter.Get());
    }
}

// Stops at the first parameter that cannot be read. Words filled before that keep their new
// values, so after false the record may hold a mix of old and new.
bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params)
{
    if (params == nullptr) return false;
    std::uint32_t* words = Words(params);
    for (std::uint32_t i = 0; i < 14; ++i) {
        IParameter* p = list.At(i);
        bool read = false;
        switch (kRows[i].kind) {
            case Kind::Float: {
                float v = 0.0f;
                read = EqTree::ReadFloat(p, &v);
                // Stores the float's bit pattern: 0.5 becomes 0x3F000000, where a plain assignment
                // would convert it to 0. The copy runs before the result is checked, so a failed
                // read can still change this word.
                std::memcpy(&words[i], &v, 4);
                break;
            }
            case Kind::Integer: read = EqTree::ReadInteger(p, &words[i]); break;
            case Kind::Enumeration: read = EqTree::ReadEnumeration(p, &words[i]); break;
        }
        if (!read) return false;
    }
    return true;
}

// The inverse of FillParameterRecord, going through the setter. It ends at the first value the
// setter refuses, and does not undo the values already set.
bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    if (params == nullptr) return false;
    const std::uint32_t* words = Words(params);
    for (std::uint32_t i = 0; i < 14; ++i) {
        bool applied = false;
        switch (kRows[i].kind) {
            case Kind::Float: {
                float v;
                // Takes the bits back unchanged; converting the word instead would turn a stored
                // 0.5 into 1056964608.
                std::memcpy(&v, &words[i], 4);
                applied = set.Float(list.At(i), v);
                break;
            }
            // The cast restores the sign of a value kept in an unsigned word.
            case Kind::Integer: applied = set.Integer(list.At(i), std::int32_t(words[i])); break;
            case Kind::Enumeration: applied = set.Enumeration(list.At(i), std::int32_t(words[i])); break;
        }
        if (!applied) return false;
    }
    return true;
}

}  // namespace Kiv::GenericSdk

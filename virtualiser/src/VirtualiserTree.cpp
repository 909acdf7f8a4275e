// The virtualiser parameter group and its record.
#include "kiv/plugin-core/effect/EffectTrees.h"
#include "kiv/virtualiser/generic-sdk/VirtualiserEffect.h"

namespace Kiv::GenericSdk {

namespace {

using Record = KivVirtualiserParameters;

// Describes the four virtualiser parameters to the plug-in layer, tying each field of the
// parameter record to its id, names, help text and either a numeric range or a list of options.
// The option tables carry no explicit values, so the order of their entries matters. Their 11 and
// 4 entries match the highest modes that kivVirtualiserCheckParameters accepts, 10 and 3.
constexpr OptionText kMultiChannelModes[] = {
    {"Entertainment", "KivVirtualiserEntertainment", "Set room model to Entertainment"},
    {"Gaming", "KivVirtualiserGaming", "Set room model to Gaming"},
    {"Sports", "KivVirtualiserSports", "Set room model to Sports"},
    {"Entertainment 2022", "KivVirtualiserEntertainment2022", "Set room model to Entertainment 2022"},
    {"Gaming Neutral", "KivVirtualiserGamingNeutral", "Set room model to Gaming Neutral"},
    {"Gaming Balanced", "KivVirtualiserGamingBalanced", "Set room model to Gaming Balanced"},
    {"Gaming Spacious", "KivVirtualiserGamingSpacious", "Set room model to Gaming Spacious"},
    {"Gaming Spacious 2", "KivVirtualiserGamingSpacious2", "Set room model to Gaming Spacious 2"},
    {"Movie Balanced", "KivVirtualiserMovieBalanced", "Set room model to Movie Balanced"},
    {"Movie Spacious", "KivVirtualiserMovieSpacious", "Set room model to Movie Spacious"},
    {"Downmix", "KivVirtualiserDownMixer", "Set to downmixing"},
};

// Passthrough, at position 3, is the mode for which no filter set is selected, as is Downmix at
// position 10 above.
constexpr OptionText kStereoModes[] = {
    {"Entertainment", "KivVirtualiserStereoEntertainment", "Set mode to 'KIV Entertainment'."},
    {"Front", "KivVirtualiserStereoFront", "Set mode to 'KIV Vastra Front'."},
    {"Wide", "KivVirtualiserStereoWide", "Set mode to 'KIV Vastra Wide'."},
    {"Passthrough", "KivVirtualiserStereoPassthrough", "Set mode to passthrough."},
};

// The ranges 0 to 100 and -60 to 0 also stand in kivVirtualiserCheckParameters. A range widened
// only here would offer values that the check refuses.
constexpr FlatTree kTree{
    FloatLeaf{&Record::crossFadeSmoothing,
              {1, "CrossFade Smoothing", "crossFadeSmoothing",
               "CrossFade Smoothing is used for creating a smooth transition from enable to disable and vice versa "},
              0.0f, 100.0f, 50.0f},
    FloatLeaf{&Record::OutputGain, {2, "Output Gain", "OutputGain", "Gain in dB to the output data will apply"}, -60.0f,
              0.0f, 0.0f},
    EnumerationLeaf{&Record::MultiChannelMode,
                    {3, "Multi-channel Mode", "MultiChannelMode", "Set Multi-channel Mode"}, kMultiChannelModes},
    EnumerationLeaf{&Record::StereoMode, {4, "Stereo Mode", "StereoMode", "Set Stereo Mode"}, kStereoModes},
};

}  // namespace

KIV_FLAT_PARAMETER_TREE(KivVirtualiserEffect, kTree)

}  // namespace Kiv::GenericSdk

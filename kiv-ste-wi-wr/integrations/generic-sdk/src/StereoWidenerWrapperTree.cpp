// The stereo widener wrapper's parameter group and its record.
#include "kiv/plugin-core/effect/EffectTrees.h"
#include "kiv/stereo-widener/generic-sdk/StereoWidenerWrapperEffect.h"

namespace Kiv::GenericSdk {

namespace {

using Record = KivStereoWidenerWrapperParameters;

// In the order of their values 0, 1, ...
constexpr OptionText kModes[KivStereoWidenerWrapperModeCount] = {
    {"KIV Entertainment Mode", "KivStereoWidenerModeEntertainment", "Set mode to 'KIV Entertainment Mode'."},
    {"KIV Vastra Wide", "KivStereoWidenerModeVastraWide", "Set mode to 'KIV Vastra Wide'."},
};

// Each leaf binds one record member by pointer, so reading and writing a parameter goes straight
// to that field. The numbers 1 and 2 are the ids a host sees, and the leaf order is the order of
// the parameter list. The three floats are minimum, maximum and default: 0, 100 and 50 ms.
constexpr FlatTree kTree{
    FloatLeaf{&Record::crossFadeSmoothing,
              {1, "Crossfade Smoothing", "crossFadeSmoothing",
               "The cross-fade time (in milliseconds) between turning the processing on or off, to ensure smooth "
               "transitioning."},
              0.0f, 100.0f, 50.0f},
    EnumerationLeaf{&Record::mode, {2, "Stereo widening mode", "mode", "Select the stereo widening mode."}, kModes},
};

}  // namespace

KIV_FLAT_PARAMETER_TREE(KivStereoWidenerWrapperEffect, kTree)

}  // namespace Kiv::GenericSdk

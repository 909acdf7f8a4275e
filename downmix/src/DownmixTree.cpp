// The downmix parameter group and its record.
#include "kiv/downmix/generic-sdk/DownmixEffect.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

namespace {

using Record = KivDownmixParameters;

// Binds the two fields of the parameter record to parameters 1 and 2, with their ranges and
// defaults. The mask's range is wider than what kivDownmixCheckParameters accepts (6, 63 or 1599),
// so a value inside it can still be refused there.
constexpr FlatTree kTree{
    FloatLeaf{&Record::crossFadeSmoothing,
              {1, "CrossFade Smoothing", "crossFadeSmoothing",
               "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa"},
              0.0f, 100.0f, 50.0f},
    IntegerLeaf{&Record::channelMask,
                {2, "Input Channel Mask", "channelMask", "Input channel mask is used to adjust the channel order"}, 1,
                131072, 6},
};

}  // namespace

KIV_FLAT_PARAMETER_TREE(KivDownmixEffect, kTree)

}  // namespace Kiv::GenericSdk

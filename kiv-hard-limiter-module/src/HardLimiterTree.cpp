// The hard limiter parameter group and its record.
#include "kiv/hard-limiter/generic-sdk/HardLimiterEffect.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

namespace {

using Record = KivHardLimiterParameters;

// Describes each field of the record in one table row and binds the table to the effect class. A
// row ties a member pointer to an id, a display name, a name and a description. Numeric rows then
// give minimum, maximum and default, while flag rows give the default alone. Row order and ids run
// together: the plug-in test expects the parameter at index i to have id i + 1. The ranges matter
// beyond display, since the compile tests expect a threshold of -30 (minimum -24) and a delay of
// 33 (maximum 32) to be refused.
const char* const kThresholdText =
    "The limiter threshold controls the level at which the limiter will begin to apply its dynamic processing. "
    "Because the limiter is controlled based on ballistics, larger output levels than the threshold setting might be "
    "observable. The clip protection processing within the limiter will prevent the signal from distortion but its "
    "ceiling level is fixed to 0 dBFS.";
// Neighbouring literals are joined without a separator, so each piece that is followed by another
// must end in its own space, or two words would run together in the description. The boost row
// pairs this text with the range -60 to 60 and the default 0, which the compile test expects to
// become a linear gain of 1.
const char* const kBoostText =
    "Adjusts the amount of boost that is applied by the limiter. The algorithm attempts to increase all incoming "
    "signals by the boost level; however, if a signal is already above threshold it will not attempt to increase it. "
    "This can be used to make up gain removed by compressors in the multi-band HL mode. Protected gain safely "
    "increases the level without risk of creating an intermediate value over 1.0 that would be clipped in fixed point "
    "processing. It adjusts the boost amount for the HL for all modes of operation.";

// The record's fields in tree order; delaySubframeCount passed the module's
// check, so it fits an int32.
constexpr FlatTree kTree{
    FloatLeaf{&Record::boost, {1, "Boost", "boost", kBoostText}, -60.0f, 60.0f, 0.0f},
    FloatLeaf{&Record::threshold, {2, "Threshold", "threshold", kThresholdText}, -24.0f, 0.0f, 0.0f},
    FloatLeaf{&Record::slowOffset,
              {3, "Slow Offset", "slowOffset",
               "This control allows the threshold of the slow gain smoother to be offset relative to that of the fast "
               "smoother adjusted using the threshold control. Therefore, the peak and average output levels can be "
               "independently adjusted."},
              -10.0f, 10.0f, 0.0f},
    IntegerLeaf{&Record::delaySubframeCount,
                {4, "Delay Subframe Count", "delaySubframeCount",
                 "Set the number of samples to lookahead when processing"},
                0, 32, 16},
    FloatLeaf{&Record::fastAttack,
              {5, "Fast Attack", "fastAttack",
               "The fast attack ballistic of the limiter determining the rate at which the dynamic gain will be "
               "reduced. When this ballistic is not fast enough to prevent signal distortion, a clip protection "
               "ballistic is employed. The time constant of the clip protection processing is determined based on the "
               "amount of look-ahead time provided by the Delay setting."},
              0.0f, 100.0f, 5.0f},
    FloatLeaf{&Record::fastRelease,
              {6, "Fast Release", "fastRelease",
               "The fast release ballistic of the limiter for quick recovery from short-term transient events."},
              0.0f, 250.0f, 50.0f},
    FloatLeaf{&Record::slowAttack, {7, "Slow Attack", "slowAttack", "The slow attack ballistic of the limiter."}, 0.0f,
              1000.0f, 500.0f},
    FloatLeaf{&Record::slowRelease, {8, "Slow Release", "slowRelease", "The slow release ballistic of the limiter."},
              0.0f, 1000.0f, 500.0f},
    BooleanLeaf{&Record::antiClipEnable,
                {9, "Anti-clip Enable", "antiClipEnable",
                 "Whether the processing of Anti-clip should be enabled (true) or bypassed (false)."},
                false},
    FloatLeaf{&Record::antiClipLevel,
              {10, "Anti-clip Level", "antiClipLevel",
               "Anti-clip Level creates harmonics of the signal that in turn allow for increase in RMS level of the "
               "signal without hard clipping."},
              0.0f, 12.0f, 0.54004f},
    BooleanLeaf{&Record::centerProtectionEnable,
                {11, "Center Protection Enable", "centerProtectionEnable",
                 "Whether the processing of center protection should be enabled (true) or bypassed (false). NOTE that "
                 "center protection can only be enabled when the Hard Limiter is running in stereo mode. If the "
                 "channel count is not stereo, then an error is returned."},
                false},
    FloatLeaf{&Record::centerProtectionLevel,
              {12, "Center Protection Level", "centerProtectionLevel",
               "When Center Protection is enabled, the side (L-R) component can be independently limited from the "
               "center (L+R) component. This control limits the side component gain reduction difference relative to "
               "the center component gain reduction."},
              0.0f, 24.0f, 24.0f},
    FloatLeaf{&Record::crossFadeSmoothing,
              {13, "Crossfade Smoothing", "crossFadeSmoothing",
               "The crossfade time (in milliseconds) between turning the processing on or off, to ensure smooth "
               "transitioning."},
              0.0f, 250.0f, 50.0f},
};

}  // namespace

// Must stay in the same file as kTree, which has internal linkage and cannot be named elsewhere.
// The tests pin the image layout: 36 header bytes, 13 four-byte values and a 4-byte checksum make
// 92 bytes. antiClipEnable is the ninth row, so its word lies at 36 + 8 * 4 = 68;
// centerProtectionEnable, the eleventh, lies at 76. Moving, adding or removing a row also means
// changing the test defaults and the expected name list.
KIV_FLAT_PARAMETER_TREE(KivHardLimiterEffect, kTree)

}  // namespace Kiv::GenericSdk

// The loudness control parameter group and its record.
#include "kiv/loudness-control/generic-sdk/LoudnessControlEffect.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk {

namespace {

using Record = KivLoudnessControlParameters;

// Describes the loudness control's parameters to the plug-in framework as one flat, constant tree.
// Each leaf ties a member of KivLoudnessControlParameters to an id, its texts and, for numbers, a
// minimum, a maximum and a default. The latency mode leaf draws its choices from the option table,
// and the closing macro joins the tree to the effect class. Nothing here touches audio: the values
// take effect once they are compiled into the record that ProcessBlock reads.
constexpr OptionText kLatencyModes[] = {
    {"Low latency", "KivLoudnessControlLatencyModeLow", "Low latency mode (lower accuracy, lower latency)"},
    {"High latency", "KivLoudnessControlLatencyModeHigh", "High latency mode (better accuracy, higher latency)"},
};

// The three numbers of a float leaf are minimum, maximum and default. The ranges repeat those in
// kivLoudnessControlCheckParameters, so a limit widened here alone would let a user pick a value
// the module rejects. With these defaults both loudness thresholds are 0 and the ratio is 1, so
// the freeze window of 3 is the only dead zone, 1.5 dB to each side. A target of -24 and a maximum
// gain of 30 keep the tracked loudness at -54 or above, and shaping at 0 skips the shelves
// entirely.
constexpr FlatTree kTree{
    FloatLeaf{&Record::crossFadeSmoothing,
              {1, "CrossFade Smoothing", "crossFadeSmoothing",
               "CrossFade Smoothing is used for creating a smooth transition from enable to disable and vice versa "},
              0.0f, 100.0f, 50.0f},
    FloatLeaf{&Record::targetRatio,
              {2, "Target ratio", "targetRatio",
               "Ratio controlling the amount of gain/attenuation applied when loudness differences are measured"},
              0.0f, 1.0f, 1.0f},
    FloatLeaf{&Record::maxGain,
              {3, "Max Gain", "maxGain",
               "Maximum amount of gain correction the module will apply"},
              0.0f, 40.0f, 30.0f},
    FloatLeaf{&Record::upperLoudnessThreshold,
              {4, "Upper loudness threshold", "upperLoudnessThreshold",
               "Allowable distance above target loudness before attenuation is applied"},
              0.0f, 20.0f, 0.0f},
    FloatLeaf{&Record::lowerLoudnessThreshold,
              {5, "Lower loudness threshold", "lowerLoudnessThreshold",
               "Allowable distance below target loudness before gain is applied"},
              -20.0f, 0.0f, 0.0f},
    FloatLeaf{&Record::freezeWindow,
              {6, "Freeze window", "freezeWindow",
               "Sets the size of the window in dB where small loudness differences are deemed allowable if they fall "
               "within the window"},
              0.0f, 10.0f, 3.0f},
    FloatLeaf{&Record::quietThreshold,
              {7, "Quiet Threshold", "quietThreshold",
               "Noise floor of the signal"},
              -80.0f, -20.0f, -50.0f},
    FloatLeaf{&Record::attack,
              {8, "Attack", "attack",
               "Time it takes for the module to react after the signal reaches the threshold for short-term onsets"},
              30.0f, 120.0f, 70.0f},
    FloatLeaf{&Record::release,
              {9, "Release", "release",
               "Time it takes for the module to return signal to normal once below the threshold"},
              100.0f, 6000.0f, 1500.0f},
    FloatLeaf{&Record::compressorThreshold,
              {10, "Compressor Threshold", "compressorThreshold",
               "Threshold at which the compressor is applied for short-term peaks"},
              0.0f, 16.0f, 4.0f},
    FloatLeaf{&Record::compressorRatio,
              {11, "Compressor Ratio", "compressorRatio",
               "The ratio at which gain reduction is applied to the signal once above the threshold"},
              0.0f, 1.0f, 0.5f},
    FloatLeaf{&Record::loudnessShaping,
              {12, "Loudness Shaping", "loudnessShaping",
               "Applies spectral shaping to compensate for perceived loudness differences at different listening "
               "levels. A lower value will apply a flatter spectral shape."},
              0.0f, 1.0f, 0.0f},
    FloatLeaf{&Record::targetLoudness,
              {13, "Target loudness level", "targetLoudness",
               "Loudness level which the module will attempt to target"},
              -40.0f, 0.0f, -24.0f},
    EnumerationLeaf{&Record::latencyMode,
                    {14, "Latency Mode", "latencyMode",
                     "Latency mode: running in high (more accurate) latency or low latency"},
                    kLatencyModes},
    // The module treats any value but 1 as off.
    BooleanLeaf{&Record::enableLimiter,
                {15, "Enable limiter", "enableLimiter", "Whether the limiter is enabled or disabled"}, true,
                FlagOn::One},
    FloatLeaf{&Record::limiterCeiling, {16, "Limiter Ceiling", "limiterCeiling", "Ceiling of the final limiter"},
              -20.0f, 0.0f, -2.0f},
};

}  // namespace

// The tree is built from pointers to members of Record, so a field renamed or removed there stops
// this from compiling instead of shifting values silently.
KIV_FLAT_PARAMETER_TREE(KivLoudnessControlEffect, kTree)

}  // namespace Kiv::GenericSdk

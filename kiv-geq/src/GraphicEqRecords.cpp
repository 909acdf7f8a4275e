// Checks, record sizes and the compile step of the graphic equalizer. Any
// thread; touches only its arguments.
#include <cmath>
#include <cstring>

#include "GraphicEqChecks.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/geq/GraphicEqModule.h"
#include "kiv/plugin-core/BinaryImage.h"

namespace {

// Decides which graphic equalizer records are acceptable, how large they are and how parameters
// become a compiled record. The checks build on each other: a feature is tested for range first,
// and its band count then bounds the walks over the band gains. Both variable records are one
// block, the struct followed by one float per band, and the size functions and the pointer setup
// rely on that. Compiling runs the checks, clears the block and fills it; the compiled check tests
// such a record again before an instance uses it.
constexpr float kMinFrequency = 20.0f;
// The two ranges are offset by 1 Hz, but minimum and maximum may still be equal: 1000 and 1000
// passes, since only a minimum above the maximum is refused.
constexpr float kMaxMinFrequency = 19999.0f;
constexpr float kMinMaxFrequency = 21.0f;
constexpr float kMaxFrequency = 20000.0f;
constexpr float kMinInputGain = -100.0f;
constexpr float kMaxCrossFadeMs = 100.0f;
constexpr float kCrossFadeLevelDb = -100.0f;

// The count, minimum and maximum codes are returned both for a value out of range and for a copy
// that differs from the expected feature.
constexpr KivModuleResult kCountRefused = -1003023;
constexpr KivModuleResult kMinimumRefused = -1003024;
constexpr KivModuleResult kMaximumRefused = -1003025;
constexpr KivModuleResult kCompiledRates = -1003017;
constexpr KivModuleResult kCompiledReserved = -1003020;
constexpr KivModuleResult kCompiledValue = -1003021;
constexpr KivModuleResult kCompiledInputGain = -1003022;

constexpr std::uint64_t kParametersHead = sizeof(KivGraphicEqualizerParameters);
constexpr std::uint64_t kCompiledHead = sizeof(KivGraphicEqualizerCompiledParameters);
// The feature's 12 bytes are one 32-bit count and two floats, which makes 40 bytes in total.
constexpr std::uint64_t kPayloadConfigAndFeature = 24 + 4 + 12;  // configuration section, reserved, feature

KivModuleResult CompareFeature(const KivGraphicEqualizerFeatureConfig& expected,
                               const KivGraphicEqualizerFeatureConfig& copy)
{
    if (copy.numCentreFrequencies != expected.numCentreFrequencies) return kCountRefused;
    // Exact equality is intended, as the copy should hold the very same floats. Written as a
    // negated comparison, a NaN counts as different.
    if (!(copy.minCentreFrequency == expected.minCentreFrequency)) return kMinimumRefused;
    if (!(copy.maxCentreFrequency == expected.maxCentreFrequency)) return kMaximumRefused;
    return KivResult::Success;
}

// The caller must have ruled out a null pointer and checked n, because the loop reads n floats
// without further tests.
bool GainsInRange(const float* gains, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!KivModuleInRange(gains[i], -KivGraphicEqualizerMaxBandGain, KivGraphicEqualizerMaxBandGain)) return false;
    }
    return true;
}

}  // namespace

KivModuleResult kivGraphicEqualizerCheckConfiguration(const KivModuleConfig* config) noexcept
{
    if (config == nullptr) return KivResult::NullArgument;
    // The equalizer does not resample, so the output rate has to equal the input rate as well as
    // be a supported one.
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (config->outputFrameCount != config->inputFrameCount) return KivResult::FrameCountUnsupported;
    if (config->inputChannelCount == 0) return KivResult::InputChannelsUnsupported;
    if (config->outputChannelCount == 0) return KivResult::OutputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerCheckFeatureConfiguration(const KivGraphicEqualizerFeatureConfig* feature) noexcept
{
    if (feature == nullptr) return KivResult::NullArgument;
    if (!KivModuleInRange(feature->numCentreFrequencies, 1u, KivGraphicEqualizerMaxBands)) return kCountRefused;
    // A reversed pair is reported as a bad minimum: 500 and 100 are each within their range, yet
    // the result is the minimum's code.
    if (feature->minCentreFrequency > feature->maxCentreFrequency ||
        !KivModuleInRange(feature->minCentreFrequency, kMinFrequency, kMaxMinFrequency)) {
        return kMinimumRefused;
    }
    if (!KivModuleInRange(feature->maxCentreFrequency, kMinMaxFrequency, kMaxFrequency)) return kMaximumRefused;
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerCheckParameters(const KivGraphicEqualizerFeatureConfig* feature,
                                                   const KivGraphicEqualizerParameters* params) noexcept
{
    // The feature is checked first because its band count limits the gain loop at the end.
    if (const KivModuleResult r =
            KivModuleCheckFeatureFor(kivGraphicEqualizerCheckFeatureConfiguration, feature, params);
        r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = CompareFeature(*feature, params->feature); r != KivResult::Success) return r;
    if (!KivModuleInRange(params->inputGain, kMinInputGain, 0.0f)) return KivResult::ParameterOutOfRange(0);
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, kMaxCrossFadeMs)) return KivResult::ParameterOutOfRange(1);
    // A missing gain array has its own index, 2, apart from 3 for a gain out of range, and must be
    // caught before the loop reads it.
    if (params->bandGains == nullptr) return KivResult::ParameterOutOfRange(2);
    if (!GainsInRange(params->bandGains, feature->numCentreFrequencies)) return KivResult::ParameterOutOfRange(3);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerCheckCompiledParametersConfiguration(
    const KivModuleConfig* config, const KivGraphicEqualizerFeatureConfig* feature,
    const KivGraphicEqualizerCompiledParameters* compiled) noexcept
{
    if (config == nullptr || feature == nullptr || compiled == nullptr) return KivResult::NullArgument;
    // Only the rates are compared, since the smoothing coefficient is the one compiled value that
    // depends on the configuration. Frame and channel counts may differ from those the record was
    // compiled with.
    if (compiled->config.inputSampleRate != config->inputSampleRate ||
        compiled->config.outputSampleRate != config->outputSampleRate) {
        return kCompiledRates;
    }
    if (compiled->reserved != 0) return kCompiledReserved;
    if (!KivModuleInRange(compiled->inputGainLinear, 0.0f, 1.0f)) return kCompiledInputGain;
    // This proves the record's band count equal to the expected one, so the gain loop below runs
    // over the right length. The expected feature's own range must already have been checked by
    // the caller.
    if (const KivModuleResult r = CompareFeature(*feature, compiled->feature); r != KivResult::Success) return r;
    // A corrupted record must not reach the filters as NaN or runaway gains.
    if (!KivModuleInRange(compiled->crossFadeCoefficient, 0.0f, 1.0f) || compiled->bandGains == nullptr ||
        !GainsInRange(compiled->bandGains, compiled->feature.numCentreFrequencies)) {
        return kCompiledValue;
    }
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerGetParametersSize(const KivGraphicEqualizerFeatureConfig* feature,
                                                     std::uint64_t* size) noexcept
{
    const auto bytes = [](const KivGraphicEqualizerFeatureConfig& f) {
        // The count is widened to 64 bits before the multiplication, so the product cannot wrap.
        return kParametersHead + 4 * std::uint64_t{f.numCentreFrequencies};
    };
    return KivModuleCheckedSize(size, kivGraphicEqualizerCheckFeatureConfiguration, bytes, feature);
}

KivModuleResult kivGraphicEqualizerInitialiseParameters(const KivGraphicEqualizerFeatureConfig* feature,
                                                        KivGraphicEqualizerParameters* params) noexcept
{
    if (const KivModuleResult r =
            KivModuleCheckFeatureFor(kivGraphicEqualizerCheckFeatureConfiguration, feature, params);
        r != KivResult::Success) {
        return r;
    }
    // Only the feature and the gain pointer are set; the gains, switches and other values are left
    // for the caller to fill. The memory must be as large as kivGraphicEqualizerGetParametersSize
    // reports, because the gains start right behind the struct.
    params->feature = *feature;
    params->bandGains = reinterpret_cast<float*>(params + 1);
    return KivResult::Success;
}

KivModuleResult kivGraphicEqualizerGetCompiledParametersSize(const KivModuleConfig* config,
                                                             const KivGraphicEqualizerFeatureConfig* feature,
                                                             std::uint64_t* size) noexcept
{
    const auto bytes = [](const KivModuleConfig&, const KivGraphicEqualizerFeatureConfig& f) {
        return kCompiledHead + 4 * std::uint64_t{f.numCentreFrequencies};
    };
    return KivModuleCheckedSize(size, KivGraphicEqCheckRecords, bytes, config, feature);
}

KivModuleResult kivGraphicEqualizerGetCompiledParametersSizeFromPayload(const std::uint8_t* payload,
                                                                        std::uint64_t length,
                                                                        std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
    // Only the fixed front part is required here. Whether the gains behind it have the right
    // length is for the caller to test, as CompiledPayloadSize does.
    if (length < kPayloadConfigAndFeature) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    KivGraphicEqualizerFeatureConfig feature{};
    const std::uint8_t* p = kivReadModuleConfig(payload, &config);
    // The reserved word is only stepped over here; its value is tested with the finished record.
    p = kivReadUInt32(p, nullptr);
    p = kivReadUInt32(p, &feature.numCentreFrequencies);
    p = kivReadFloat(p, &feature.minCentreFrequency);
    kivReadFloat(p, &feature.maxCentreFrequency);
    // The values just read are unchecked until this call, which tests both records before it uses
    // the count.
    return kivGraphicEqualizerGetCompiledParametersSize(&config, &feature, size);
}

void kivGraphicEqualizerCentreFrequencies(const KivGraphicEqualizerFeatureConfig* feature, float* centres) noexcept
{
    const std::uint32_t n = feature->numCentreFrequencies;
    // A single band sits at the maximum, and the minimum has no effect. The feature must have been
    // checked, since a count of 0 would make n - 1 wrap round.
    if (n == 1) {
        centres[0] = feature->maxCentreFrequency;
        return;
    }
    const double low = std::log2(static_cast<double>(feature->minCentreFrequency));
    const double high = std::log2(static_cast<double>(feature->maxCentreFrequency));
    centres[0] = feature->minCentreFrequency;
    for (std::uint32_t i = 1; i + 1 < n; ++i) {
        // The centres are evenly spaced in octaves. Five bands from 100 to 1600 Hz span four
        // octaves, so the steps give 200, 400 and 800 Hz between the ends. The ends are copied,
        // not computed, so rounding cannot move them.
        centres[i] = static_cast<float>(std::exp2(low + static_cast<double>(i) / (n - 1) * (high - low)));
    }
    centres[n - 1] = feature->maxCentreFrequency;
}

KivModuleResult kivGraphicEqualizerCompileParameters(const KivModuleConfig* config,
                                                     const KivGraphicEqualizerFeatureConfig* feature,
                                                     const KivGraphicEqualizerParameters* params,
                                                     KivGraphicEqualizerCompiledParameters* compiled) noexcept
{
    if (config == nullptr || feature == nullptr || params == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    if (const KivModuleResult r = KivGraphicEqCheckRecords(config, feature); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivGraphicEqualizerCheckParameters(feature, params); r != KivResult::Success) {
        return r;
    }
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivGraphicEqualizerGetCompiledParametersSize(config, feature, &size);
        r != KivResult::Success) {
        return r;
    }
    // This clears the struct and the gains behind it, so compiled must have room for the whole
    // size. It also sets the reserved word to the 0 that the compiled check demands, and so must
    // come before any field is filled.
    std::memset(compiled, 0, static_cast<std::size_t>(size));
    compiled->config = *config;
    compiled->feature = *feature;
    compiled->bandGains = reinterpret_cast<float*>(compiled + 1);
    ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing, kCrossFadeLevelDb,
                                &compiled->crossFadeCoefficient);
    // Decibels become a linear factor: 0 dB gives 1, -20 dB gives 0.1 and -100 dB gives 0.00001,
    // which keeps the allowed range within the 0 to 1 that the compiled check accepts.
    compiled->inputGainLinear = std::pow(10.0f, params->inputGain / 20.0f);
    compiled->enableHSF = params->enableHSF;
    compiled->enableLSF = params->enableLSF;
    // The band gains stay in decibels, unlike the input gain, because the section gains are worked
    // out from them in dB.
    std::memcpy(compiled->bandGains, params->bandGains, 4 * std::size_t{feature->numCentreFrequencies});
    return KivResult::Success;
}

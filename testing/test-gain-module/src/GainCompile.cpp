// Checks, sizes and the compile step of the gain module. No allocation.
#include <cstring>

#include "GainInternal.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/FloatArrays.h"
#include "kiv/plugin-core/BinaryImage.h"

using namespace KivGainInternal;

KivModuleResult kivGainCheckConfiguration(const KivModuleConfig* config) noexcept {
    if (config == nullptr) return KivResult::NullArgument;
    // A negative index means the rate is not in the shared table. Input and output rates that
    // differ get the same code.
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->inputSampleRate != config->outputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (!KivModuleInRange(config->inputFrameCount, 1u, kMaxFrames) ||
        config->inputFrameCount != config->outputFrameCount) {
        return KivResult::FrameCountUnsupported;
    }
    if (!KivModuleInRange(config->inputChannelCount, 1u, kMaxChannels)) return KivResult::InputChannelsUnsupported;
    if (!KivModuleInRange(config->outputChannelCount, 1u, kMaxChannels)) return KivResult::OutputChannelsUnsupported;
    // Both counts are in range here, so a mismatch such as 2 in and 4 out is reported against the
    // input.
    if (config->inputChannelCount != config->outputChannelCount) return KivResult::InputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult kivGainCheckFeatureConfiguration(const KivGainFeatureConfig* feature) noexcept {
    if (feature == nullptr) return KivResult::NullArgument;
    // The index passed on is the field's place in the record, so a length of 0 gives -1004000.
    if (!KivModuleInRange(feature->rampLength, 1u, kMaxRampLength)) return KivResult::ParameterOutOfRange(0);
    return KivResult::Success;
}

// The feature record is only tested for null, as no parameter range depends on it.
// kivGainCompileParameters gets rampLength checked through kivGainGetCompiledParametersSize
// instead.
KivModuleResult kivGainCheckParameters(const KivGainFeatureConfig* feature, const KivGainParameters* params) noexcept {
    if (feature == nullptr) return KivResult::NullArgument;
    return CheckParameterValues(params);
}

// Needs no feature record, so the parameter image functions can apply the same ranges. The first
// value out of range decides the code: gainDb gives index 0, crossFadeSmoothing index 1.
KivModuleResult KivGainInternal::CheckParameterValues(const KivGainParameters* params) noexcept {
    if (params == nullptr) return KivResult::NullArgument;
    if (!KivModuleInRange(params->gainDb, kMinGainDb, kMaxGainDb)) return KivResult::ParameterOutOfRange(0);
    if (!KivModuleInRange(params->crossFadeSmoothing, 0.0f, kMaxCrossFadeMs)) return KivResult::ParameterOutOfRange(1);
    return KivResult::Success;
}

// Reads the record without a null test, so callers must check the pointer first. rampLength is
// left to them too: kivGainCheckCompiledParametersConfiguration compares it with the feature
// record, CheckCompiledRecord checks its range.
KivModuleResult KivGainInternal::CheckCompiledValues(const KivGainCompiledParameters* compiled) noexcept {
    if (compiled->reserved != 0) return kCompiledReserved;
    // The largest gain parameter, 24 dB, compiles to 10^(24/20), about 15.85, which fits the
    // documented limit of 16.
    if (!KivModuleInRange(compiled->linearGain, 0.0f, kMaxLinearGain)) return kCompiledGain;
    const float c = compiled->crossFadeCoefficient;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(c > 0.0f && c <= 1.0f)) return kCompiledCoefficient;
    return KivResult::Success;
}

// Tests for equality with the given configuration, not whether that configuration is supported.
// The order decides the code when several fields differ: channels come before frames here, while
// kivGainCheckConfiguration tests frames first.
KivModuleResult kivGainCheckCompiledParametersConfiguration(const KivModuleConfig* config,
                                                            const KivGainFeatureConfig* feature,
                                                            const KivGainCompiledParameters* compiled) noexcept {
    if (config == nullptr || feature == nullptr || compiled == nullptr) return KivResult::NullArgument;
    const KivModuleConfig& c = compiled->config;
    if (c.inputSampleRate != config->inputSampleRate || c.outputSampleRate != config->outputSampleRate) {
        return kCompiledRates;
    }
    if (c.inputChannelCount != config->inputChannelCount || c.outputChannelCount != config->outputChannelCount) {
        return kCompiledChannels;
    }
    if (c.inputFrameCount != config->inputFrameCount || c.outputFrameCount != config->outputFrameCount) {
        return kCompiledFrames;
    }
    if (compiled->rampLength != feature->rampLength) return kCompiledRampLength;
    return CheckCompiledValues(compiled);
}

// On failure *size keeps its old value; the other size functions here do the same.
KivModuleResult kivGainGetParametersSize(const KivGainFeatureConfig* feature, std::uint64_t* size) noexcept {
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivGainCheckFeatureConfiguration(feature); r != KivResult::Success) return r;
    *size = sizeof(KivGainParameters);
    return KivResult::Success;
}

KivModuleResult kivGainInitialiseParameters(const KivGainFeatureConfig* feature, KivGainParameters* params) noexcept {
    if (params == nullptr) return KivResult::NullArgument;
    return kivGainCheckFeatureConfiguration(feature);
}

// The size is the same for each valid configuration, but callers also rely on the checks: the
// compile step has its configuration and rampLength validated only by this call.
KivModuleResult kivGainGetCompiledParametersSize(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                                 std::uint64_t* size) noexcept {
    if (config == nullptr || feature == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivGainCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivGainCheckFeatureConfiguration(feature); r != KivResult::Success) return r;
    *size = sizeof(KivGainCompiledParameters);
    return KivResult::Success;
}

KivModuleResult kivGainGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                            std::uint64_t* size) noexcept {
    if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
    // The extra 8 bytes are reserved and rampLength. By the documented sizes the configuration
    // section takes 24 bytes, so a payload under 32 bytes is refused before anything is read.
    if (length < KivModuleConfigImageSize + 8) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    KivGainFeatureConfig feature{};
    const std::uint8_t* p = kivReadModuleConfig(payload, &config);
    // reserved comes before rampLength in the payload, so it has to be passed over; its value is
    // not judged here.
    p = kivReadUInt32(p, nullptr);  // reserved
    kivReadUInt32(p, &feature.rampLength);
    return kivGainGetCompiledParametersSize(&config, &feature, size);
}

// Compiling needs no scratch memory, yet the arguments are still checked, so an unsupported
// configuration fails here as well.
KivModuleResult kivGainGetCompileScratchSize(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                             std::uint64_t* size) noexcept {
    std::uint64_t ignored = 0;
    if (const KivModuleResult r = kivGainGetCompiledParametersSize(config, feature, &ignored); r != KivResult::Success) {
        return r;
    }
    *size = 0;
    return KivResult::Success;
}

KivModuleResult kivGainCompileParameters(const KivModuleConfig* config, const KivGainFeatureConfig* feature,
                                         const KivGainParameters* params,
                                         KivGainCompiledParameters* compiled) noexcept {
    if (config == nullptr || feature == nullptr || params == nullptr || compiled == nullptr) {
        return KivResult::NullArgument;
    }
    // This call covers the parameters, the next one the configuration and rampLength. Both come
    // before the first write, so input they refuse leaves *compiled untouched.
    if (const KivModuleResult r = kivGainCheckParameters(feature, params); r != KivResult::Success) return r;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivGainGetCompiledParametersSize(config, feature, &size); r != KivResult::Success) {
        return r;
    }
    std::memset(compiled, 0, size);
    compiled->config = *config;
    compiled->rampLength = feature->rampLength;
    compiled->reserved = 0;
    if (size != sizeof(KivGainCompiledParameters)) return KivResult::LayoutMismatch;
    // A gain of 0 dB becomes 1.0 and -20 dB becomes 0.1. If either step fails the record is
    // already partly filled, so its contents count only when Success is returned.
    if (DbToLinear(&params->gainDb, &compiled->linearGain, 1) != KivResult::Success ||
        ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing, kCrossFadeLevelDb,
                                    &compiled->crossFadeCoefficient) != KivResult::Success) {
        return KivResult::InnerFailure;
    }
    return KivResult::Success;
}

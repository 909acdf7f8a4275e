// UNCO and COMP images of the loudness control records and the compile step.
// Any thread; touches only its arguments.
#include <cstddef>
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/loudness-control/LoudnessControlModule.h"

namespace {

// The twelve controls targetRatio .. targetLoudness, alike in both records.
template <class Fields, class Record>
void Controls(Fields& f, Record& r)
{
    for (auto* v : {&r.targetRatio, &r.maxGain, &r.upperLoudnessThreshold, &r.lowerLoudnessThreshold, &r.freezeWindow,
                    &r.quietThreshold, &r.attack, &r.release, &r.compressorThreshold, &r.compressorRatio,
                    &r.loudnessShaping, &r.targetLoudness}) {
        f.Float(*v);
    }
}

constexpr KivImageLayout kParameters{KivLoudnessControlUuid, KivImageTagParameters,
                                     KivLoudnessControlParametersImageVersion, [](auto& f, auto& r) {
                                         f.Float(r.crossFadeSmoothing);
                                         Controls(f, r);
                                         f.Word(r.latencyMode);
                                         f.ExactFlag(r.enableLimiter);
                                         f.Float(r.limiterCeiling);
                                     }};

constexpr KivImageLayout kCompiled{KivLoudnessControlUuid, KivImageTagCompiled, KivLoudnessControlCompiledImageVersion,
                                   [](auto& f, auto& r) {
                                       f.Config(r.config);
                                       f.Word(r.reserved);
                                       f.Float(r.crossFadeCoefficient);
                                       Controls(f, r);
                                       f.Word(r.latencyMode);
                                       f.Word(r.enableLimiter);
                                       f.Float(r.limiterCeiling);
                                   }};

}  // namespace

// UNCO -----------------------------------------------------------------------

KivModuleResult kivLoudnessControlGetParametersImageSize(const KivLoudnessControlParameters* params,
                                                         std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivLoudnessControlCheckParameters(params); r != KivResult::Success) return r;
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivLoudnessControlWriteParametersImage(std::uint8_t* buffer,
                                                       const KivLoudnessControlParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivLoudnessControlGetParametersImageSize(params, &size); r != 0) return r;
    return kParameters.Write(buffer, size, *params);
}

KivModuleResult kivLoudnessControlGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivLoudnessControlParameters>(image, length, &payload); r != 0) {
        return r;
    }
    *size = sizeof(KivLoudnessControlParameters);
    return KivResult::Success;
}

KivModuleResult kivLoudnessControlReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                      KivLoudnessControlParameters* params,
                                                      std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    if (size != sizeof(KivLoudnessControlParameters)) return KivResult::ImageSizeDiffers;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivLoudnessControlParameters>(image, length, &payload); r != 0) {
        return r;
    }
    kParameters.Read(payload.data, params);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivLoudnessControlGetCompiledParametersImageSize(const KivLoudnessControlCompiledParameters* compiled,
                                                                 std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (compiled->reserved != 0) return -1003008;
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivLoudnessControlWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivLoudnessControlCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivLoudnessControlGetCompiledParametersImageSize(compiled, &size); r != 0) return r;
    return kCompiled.Write(buffer, size, *compiled);
}

KivModuleResult kivLoudnessControlGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                     std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return kCompiled.ConfiguredPayload<KivLoudnessControlCompiledParameters>(
        image, length, &payload, kivLoudnessControlGetCompiledParametersSize, size);
}

KivModuleResult kivLoudnessControlReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                              KivLoudnessControlCompiledParameters* compiled,
                                                              std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    std::uint64_t expected = 0;
    if (const KivModuleResult r = kCompiled.ConfiguredPayload<KivLoudnessControlCompiledParameters>(
            image, length, &payload, kivLoudnessControlGetCompiledParametersSize, &expected);
        r != KivResult::Success) {
        return r;
    }
    if (size != expected) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, sizeof(KivLoudnessControlCompiledParameters));
    kCompiled.Read(payload.data, compiled);
    return KivResult::Success;
}

// Compile ----------------------------------------------------------------------

KivModuleResult kivLoudnessControlCompileParameters(const KivModuleConfig* config,
                                                    const KivLoudnessControlParameters* params,
                                                    KivLoudnessControlCompiledParameters* compiled) noexcept
{
    if (config == nullptr || params == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivLoudnessControlCheckConfiguration(config); r != KivResult::Success) return r;
    if (const KivModuleResult r = kivLoudnessControlCheckParameters(params); r != KivResult::Success) return r;
    std::memset(compiled, 0, sizeof(KivLoudnessControlCompiledParameters));
    compiled->config = *config;
    if (const KivModuleResult r = ComputeSmoothingCoefficient(config->inputSampleRate, params->crossFadeSmoothing,
                                                              -100.0f, &compiled->crossFadeCoefficient);
        r != KivResult::Success) {
        return r;
    }
    static_assert(offsetof(KivLoudnessControlParameters, targetLoudness) -
                      offsetof(KivLoudnessControlParameters, targetRatio) == 11 * sizeof(float));
    static_assert(offsetof(KivLoudnessControlCompiledParameters, targetLoudness) -
                      offsetof(KivLoudnessControlCompiledParameters, targetRatio) == 11 * sizeof(float));
    std::memcpy(&compiled->targetRatio, &params->targetRatio, 12 * sizeof(float));
    compiled->latencyMode = params->latencyMode;
    compiled->enableLimiter = params->enableLimiter;
    compiled->limiterCeiling = params->limiterCeiling;
    return KivResult::Success;
}

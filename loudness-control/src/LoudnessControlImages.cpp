// UNCO and COMP images of the loudness control records and the compile step.
// Any thread; touches only its arguments.
#include <cstddef>
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/loudness-control/LoudnessControlModule.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
constexpr std::uint64_t kParametersPayload = 64;
constexpr std::uint64_t kConfigSection = 24;
constexpr std::uint64_t kCompiledPayload = kConfigSection + 68;

KivModuleResult ReadPayload(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                            std::uint32_t version, std::uint64_t expected, KivModuleImagePayload* payload)
{
    const KivModuleResult read = KivModuleReadImageHeader(image, length, KivLoudnessControlUuid, tag, version, payload);
    if (read != KivResult::Success) return read;
    return payload->size == expected ? KivResult::Success : KivResult::ImageSizeDiffers;
}

// The twelve floats targetRatio .. targetLoudness, shared by both records.
template <class Record>
float* ControlFields(Record* r)
{
    return &r->targetRatio;
}
static_assert(offsetof(KivLoudnessControlParameters, targetLoudness) -
                  offsetof(KivLoudnessControlParameters, targetRatio) == 11 * sizeof(float));
static_assert(offsetof(KivLoudnessControlCompiledParameters, targetLoudness) -
                  offsetof(KivLoudnessControlCompiledParameters, targetRatio) == 11 * sizeof(float));

}  // namespace

// UNCO -----------------------------------------------------------------------

KivModuleResult kivLoudnessControlGetParametersImageSize(const KivLoudnessControlParameters* params,
                                                         std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivLoudnessControlCheckParameters(params); r != KivResult::Success) return r;
    *size = kFramingSize + kParametersPayload;
    return KivResult::Success;
}

KivModuleResult kivLoudnessControlWriteParametersImage(std::uint8_t* buffer,
                                                       const KivLoudnessControlParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivLoudnessControlGetParametersImageSize(params, &size); r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivLoudnessControlUuid, KivImageTagParameters,
                                          KivLoudnessControlParametersImageVersion);
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    const float* fields = &params->targetRatio;
    for (int i = 0; i < 12; ++i) p = kivWriteFloat(p, fields[i]);
    p = kivWriteUInt32(p, params->latencyMode);
    p = kivWriteUInt32(p, params->enableLimiter == 1 ? 1u : 0u);
    p = kivWriteFloat(p, params->limiterCeiling);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivLoudnessControlGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagParameters,
                                              KivLoudnessControlParametersImageVersion, kParametersPayload, &payload);
        r != KivResult::Success) {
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
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagParameters,
                                              KivLoudnessControlParametersImageVersion, kParametersPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    const std::uint8_t* p = kivReadFloat(payload.data, &params->crossFadeSmoothing);
    float* fields = ControlFields(params);
    for (int i = 0; i < 12; ++i) p = kivReadFloat(p, &fields[i]);
    p = kivReadUInt32(p, &params->latencyMode);
    std::uint32_t limiter = 0;
    p = kivReadUInt32(p, &limiter);
    params->enableLimiter = limiter == 1 ? 1u : 0u;
    kivReadFloat(p, &params->limiterCeiling);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivLoudnessControlGetCompiledParametersImageSize(const KivLoudnessControlCompiledParameters* compiled,
                                                                 std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (compiled->reserved != 0) return -1003008;
    *size = kFramingSize + kCompiledPayload;
    return KivResult::Success;
}

KivModuleResult kivLoudnessControlWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivLoudnessControlCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivLoudnessControlGetCompiledParametersImageSize(compiled, &size);
        r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivLoudnessControlUuid, KivImageTagCompiled,
                                          KivLoudnessControlCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = kivWriteFloat(p, compiled->crossFadeCoefficient);
    const float* fields = &compiled->targetRatio;
    for (int i = 0; i < 12; ++i) p = kivWriteFloat(p, fields[i]);
    p = kivWriteUInt32(p, compiled->latencyMode);
    p = kivWriteUInt32(p, compiled->enableLimiter);
    p = kivWriteFloat(p, compiled->limiterCeiling);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivLoudnessControlGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                     std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagCompiled,
                                              KivLoudnessControlCompiledImageVersion, kCompiledPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    return kivLoudnessControlGetCompiledParametersSize(&config, size);
}

KivModuleResult kivLoudnessControlReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                              KivLoudnessControlCompiledParameters* compiled,
                                                              std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagCompiled,
                                              KivLoudnessControlCompiledImageVersion, kCompiledPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    std::uint64_t expected = 0;
    if (const KivModuleResult r = kivLoudnessControlGetCompiledParametersSize(&config, &expected);
        r != KivResult::Success) {
        return r;
    }
    if (size != expected) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, sizeof(KivLoudnessControlCompiledParameters));
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &compiled->config);
    p = kivReadUInt32(p, &compiled->reserved);
    p = kivReadFloat(p, &compiled->crossFadeCoefficient);
    float* fields = ControlFields(compiled);
    for (int i = 0; i < 12; ++i) p = kivReadFloat(p, &fields[i]);
    p = kivReadUInt32(p, &compiled->latencyMode);
    p = kivReadUInt32(p, &compiled->enableLimiter);
    kivReadFloat(p, &compiled->limiterCeiling);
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
    std::memcpy(ControlFields(compiled), &params->targetRatio, 12 * sizeof(float));
    compiled->latencyMode = params->latencyMode;
    compiled->enableLimiter = params->enableLimiter;
    compiled->limiterCeiling = params->limiterCeiling;
    return KivResult::Success;
}

// UNCO and COMP images of the dynamic crosstalk cancellation records. Any
// thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivModuleImages.h"
#include "kiv/dynamic-ctc/DynamicCtcModule.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
constexpr std::uint64_t kParametersPayload = 88;
constexpr std::uint64_t kCompiledPayload = 24 + 188;
constexpr std::uint32_t kFloats = 22;

KivModuleResult ReadPayload(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                            std::uint32_t version, std::uint64_t expected, KivModuleImagePayload* payload)
{
    const KivModuleResult read = KivModuleReadImageHeader(image, length, KivDynamicCtcUuid, tag, version, payload);
    if (read != KivResult::Success) return read;
    return payload->size == expected ? KivResult::Success : KivResult::ImageSizeDiffers;
}

std::uint8_t* WriteSection(std::uint8_t* p, const KivBiquadCoefficients& s)
{
    for (const float v : {s.b0, s.b1, s.b2, s.a1, s.a2}) p = kivWriteFloat(p, v);
    return p;
}

const std::uint8_t* ReadSection(const std::uint8_t* p, KivBiquadCoefficients& s)
{
    for (float* v : {&s.b0, &s.b1, &s.b2, &s.a1, &s.a2}) p = kivReadFloat(p, v);
    return p;
}

}  // namespace

KivModuleResult kivDynamicCtcGetParametersImageSize(const KivDynamicCtcParameters* params, std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDynamicCtcCheckParameters(params); r != KivResult::Success) return r;
    *size = kFramingSize + kParametersPayload;
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcWriteParametersImage(std::uint8_t* buffer, const KivDynamicCtcParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivDynamicCtcGetParametersImageSize(params, &size); r != KivResult::Success) return r;
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivDynamicCtcUuid, KivImageTagParameters,
                                          KivDynamicCtcParametersImageVersion);
    const auto* f = reinterpret_cast<const float*>(params);
    for (std::uint32_t i = 0; i < kFloats; ++i) p = kivWriteFloat(p, f[i]);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivDynamicCtcGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                        std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagParameters,
                                              KivDynamicCtcParametersImageVersion, kParametersPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    *size = sizeof(KivDynamicCtcParameters);
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                 KivDynamicCtcParameters* params, std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    if (size != sizeof(KivDynamicCtcParameters)) return KivResult::ImageSizeDiffers;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagParameters,
                                              KivDynamicCtcParametersImageVersion, kParametersPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    auto* f = reinterpret_cast<float*>(params);
    const std::uint8_t* p = payload.data;
    for (std::uint32_t i = 0; i < kFloats; ++i) p = kivReadFloat(p, &f[i]);
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcGetCompiledParametersImageSize(const KivDynamicCtcCompiledParameters* compiled,
                                                            std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (compiled->reserved != 0) return -1003008;
    *size = kFramingSize + kCompiledPayload;
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcWriteCompiledParametersImage(std::uint8_t* buffer,
                                                          const KivDynamicCtcCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivDynamicCtcGetCompiledParametersImageSize(compiled, &size);
        r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p =
        KivModuleBeginImage(buffer, size, KivDynamicCtcUuid, KivImageTagCompiled, KivDynamicCtcCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    for (const float v : {compiled->crossFadeCoefficient, compiled->distanceLeft, compiled->distanceRight,
                          compiled->speakerAngle}) {
        p = kivWriteFloat(p, v);
    }
    for (int j = 0; j < 2; ++j) {
        p = WriteSection(p, compiled->highPass[j]);
        p = WriteSection(p, compiled->lowPass[j]);
    }
    for (const KivBiquadCoefficients& s : compiled->shaping) p = WriteSection(p, s);
    p = WriteSection(p, compiled->crosstalkFilter);
    p = kivWriteUInt32(p, static_cast<std::uint32_t>(compiled->crosstalkDelay));
    p = kivWriteFloat(p, compiled->outputGain);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivDynamicCtcGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagCompiled, KivDynamicCtcCompiledImageVersion,
                                              kCompiledPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    return kivDynamicCtcGetCompiledParametersSize(&config, size);
}

KivModuleResult kivDynamicCtcReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                         KivDynamicCtcCompiledParameters* compiled,
                                                         std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagCompiled, KivDynamicCtcCompiledImageVersion,
                                              kCompiledPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    std::uint64_t expected = 0;
    if (const KivModuleResult r = kivDynamicCtcGetCompiledParametersSize(&config, &expected); r != KivResult::Success) {
        return r;
    }
    if (size != expected) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, sizeof(KivDynamicCtcCompiledParameters));
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &compiled->config);
    p = kivReadUInt32(p, &compiled->reserved);
    for (float* v : {&compiled->crossFadeCoefficient, &compiled->distanceLeft, &compiled->distanceRight,
                     &compiled->speakerAngle}) {
        p = kivReadFloat(p, v);
    }
    for (int j = 0; j < 2; ++j) {
        p = ReadSection(p, compiled->highPass[j]);
        p = ReadSection(p, compiled->lowPass[j]);
    }
    for (KivBiquadCoefficients& s : compiled->shaping) p = ReadSection(p, s);
    p = ReadSection(p, compiled->crosstalkFilter);
    std::uint32_t delay = 0;
    p = kivReadUInt32(p, &delay);
    compiled->crosstalkDelay = static_cast<std::int32_t>(delay);
    kivReadFloat(p, &compiled->outputGain);
    return KivResult::Success;
}

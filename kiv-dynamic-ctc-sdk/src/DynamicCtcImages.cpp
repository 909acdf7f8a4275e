// UNCO and COMP images of the dynamic crosstalk cancellation records. Any
// thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/dynamic-ctc/DynamicCtcModule.h"

namespace {

constexpr KivImageLayout kParameters{
    KivDynamicCtcUuid, KivImageTagParameters, KivDynamicCtcParametersImageVersion, [](auto& f, auto& r) {
        const auto point = [&f](auto& v) {
            f.Float(v.x);
            f.Float(v.y);
            f.Float(v.z);
        };
        f.Float(r.crossFadeSmoothing);
        point(r.cameraPosition);
        point(r.cameraLookAt);
        point(r.speakerLeft);
        point(r.speakerRight);
        f.Float(r.hingeAngle);
        point(r.headPosition);
        point(r.headLookAt);
        f.Float(r.gainDb);
        f.Float(r.crossoverFrequency);
    }};

constexpr KivImageLayout kCompiled{
    KivDynamicCtcUuid, KivImageTagCompiled, KivDynamicCtcCompiledImageVersion, [](auto& f, auto& r) {
        f.Config(r.config);
        f.Word(r.reserved);
        f.Float(r.crossFadeCoefficient);
        f.Float(r.distanceLeft);
        f.Float(r.distanceRight);
        f.Float(r.speakerAngle);
        for (int side = 0; side < 2; ++side) {
            f.Section(r.highPass[side]);
            f.Section(r.lowPass[side]);
        }
        for (auto& s : r.shaping) f.Section(s);
        f.Section(r.crosstalkFilter);
        f.Word(r.crosstalkDelay);
        f.Float(r.outputGain);
    }};

}  // namespace

KivModuleResult kivDynamicCtcGetParametersImageSize(const KivDynamicCtcParameters* params, std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivDynamicCtcCheckParameters(params); r != KivResult::Success) return r;
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcWriteParametersImage(std::uint8_t* buffer, const KivDynamicCtcParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivDynamicCtcGetParametersImageSize(params, &size); r != KivResult::Success) return r;
    return kParameters.Write(buffer, size, *params);
}

KivModuleResult kivDynamicCtcGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                        std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivDynamicCtcParameters>(image, length, &payload); r != 0) {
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
    if (const KivModuleResult r = kParameters.Payload<KivDynamicCtcParameters>(image, length, &payload); r != 0) {
        return r;
    }
    kParameters.Read(payload.data, params);
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcGetCompiledParametersImageSize(const KivDynamicCtcCompiledParameters* compiled,
                                                            std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (compiled->reserved != 0) return -1003008;
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivDynamicCtcWriteCompiledParametersImage(std::uint8_t* buffer,
                                                          const KivDynamicCtcCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivDynamicCtcGetCompiledParametersImageSize(compiled, &size); r != 0) return r;
    return kCompiled.Write(buffer, size, *compiled);
}

KivModuleResult kivDynamicCtcGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return kCompiled.ConfiguredPayload<KivDynamicCtcCompiledParameters>(image, length, &payload,
                                                                        kivDynamicCtcGetCompiledParametersSize, size);
}

KivModuleResult kivDynamicCtcReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                         KivDynamicCtcCompiledParameters* compiled,
                                                         std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    std::uint64_t expected = 0;
    if (const KivModuleResult r = kCompiled.ConfiguredPayload<KivDynamicCtcCompiledParameters>(
            image, length, &payload, kivDynamicCtcGetCompiledParametersSize, &expected);
        r != KivResult::Success) {
        return r;
    }
    if (size != expected) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, sizeof(KivDynamicCtcCompiledParameters));
    kCompiled.Read(payload.data, compiled);
    return KivResult::Success;
}

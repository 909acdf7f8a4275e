// UNCO and COMP images of the bass enhancement records. Any thread; touches
// only its arguments.
#include <cstring>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/dsp/KivImageRecord.h"

namespace {

constexpr KivImageLayout kParameters{
    KivBassEnhancementUuid, KivImageTagParameters, KivBassEnhancementImageVersion, [](auto& f, auto& r) {
        f.Float(r.crossFadeSmoothing);
        f.Word(r.mode);
        f.Float(r.bassLevel);
        f.Word(r.speakerSize);
        for (auto* v : {&r.dynamics, &r.harmonicAmount}) f.Float(*v);
        f.Word(r.harmonicShape);
        f.Float(r.inputGain);
        f.Word(r.customSpeakerSize);
        for (auto* v : {&r.extendedBassLevel, &r.highPassRatio, &r.preLowPassCutoff, &r.harmonicHighPassCutoff,
                        &r.harmonicClipLevel}) {
            f.Float(*v);
        }
    }};

constexpr KivImageLayout kCompiled{
    KivBassEnhancementUuid, KivImageTagCompiled, KivBassEnhancementImageVersion, [](auto& f, auto& r) {
        f.Config(r.config);
        f.Word(r.reserved);
        f.Float(r.crossFadeCoefficient);
        f.Word(r.mode);
        f.Word(r.bassLevelQ31);
        f.Word(r.speakerSize);
        for (auto* v : {&r.dynamicsQ31, &r.harmonicAmountQ31}) f.Word(*v);
        f.Word(r.harmonicShape);
        for (auto* v : {&r.inputGainQ15, &r.customSpeakerSize, &r.extendedBassLevelQ31}) f.Word(*v);
        for (auto* v : {&r.highPassRatio, &r.preLowPassCutoff, &r.harmonicHighPassCutoff, &r.harmonicClipLevel}) {
            f.Float(*v);
        }
        f.Word(r.customBlockSize);
        f.Table(r.block);
    }};

// The COMP payload with a block of exactly the record's 256 bytes.
KivModuleResult ReadCompiledPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                    std::uint64_t* recordSize)
{
    if (const KivModuleResult r = kCompiled.Header(image, length, payload); r != KivResult::Success) return r;
    if (const KivModuleResult r =
            kivBassEnhancementGetCompiledParametersSizeFromPayload(payload->data, payload->size, recordSize);
        r != KivResult::Success) {
        return r;
    }
    if (payload->size != kCompiled.PayloadSize(KivBassEnhancementCompiledParameters{})) {
        return KivResult::ImageSizeDiffers;
    }
    KivBassEnhancementCompiledParameters head{};
    kCompiled.ReadHead(payload->data, &head);
    return head.customBlockSize == BassCustomBlockBytes ? KivResult::Success : KivResult::ImageSizeDiffers;
}

KivModuleResult CheckCompiledRecord(const KivBassEnhancementCompiledParameters* compiled)
{
    if (const KivModuleResult r = kivBassEnhancementCheckConfiguration(&compiled->config); r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r = kivBassEnhancementCheckCompiledParametersConfiguration(&compiled->config, compiled);
        r != KivResult::Success) {
        return r;
    }
    return compiled->customBlockSize == BassCustomBlockBytes ? KivResult::Success : KivResult::ImageSizeDiffers;
}

}  // namespace

KivModuleResult kivBassEnhancementGetParametersImageSize(const KivBassEnhancementParameters* params,
                                                         std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivBassEnhancementCheckParameters(params); r != KivResult::Success) return r;
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                       const KivBassEnhancementParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivBassEnhancementGetParametersImageSize(params, &size); r != 0) return r;
    return kParameters.Write(buffer, size, *params);
}

KivModuleResult kivBassEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivBassEnhancementParameters>(image, length, &payload);
        r != KivResult::Success) {
        return r;
    }
    *size = sizeof(KivBassEnhancementParameters);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                      KivBassEnhancementParameters* params, std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivBassEnhancementParameters>(image, length, &payload);
        r != KivResult::Success) {
        return r;
    }
    if (size != sizeof(KivBassEnhancementParameters)) return KivResult::ImageSizeDiffers;
    kParameters.Read(payload.data, params);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementGetCompiledParametersImageSize(const KivBassEnhancementCompiledParameters* compiled,
                                                                 std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = CheckCompiledRecord(compiled); r != KivResult::Success) return r;
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivBassEnhancementCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivBassEnhancementGetCompiledParametersImageSize(compiled, &size); r != 0) return r;
    return kCompiled.Write(buffer, size, *compiled);
}

KivModuleResult kivBassEnhancementGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                                       std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
    if (length < KivModuleConfigImageSize) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    kivReadModuleConfig(payload, &config);
    return kivBassEnhancementGetCompiledParametersSize(&config, size);
}

KivModuleResult kivBassEnhancementGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                     std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return ReadCompiledPayload(image, length, &payload, size);
}

KivModuleResult kivBassEnhancementReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                              KivBassEnhancementCompiledParameters* compiled,
                                                              std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    std::uint64_t needed = 0;
    if (const KivModuleResult r = ReadCompiledPayload(image, length, &payload, &needed); r != KivResult::Success) {
        return r;
    }
    if (needed != size) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, sizeof(*compiled));
    kCompiled.Read(payload.data, compiled);
    compiled->customBlock = compiled->block;
    return KivResult::Success;
}

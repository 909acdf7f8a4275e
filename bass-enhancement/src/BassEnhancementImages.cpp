// UNCO and COMP images of the bass enhancement records. Any thread; touches
// only its arguments.
#include <cstring>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/dsp/KivModuleImages.h"

namespace {

constexpr std::uint64_t kParametersPayload = 56;
constexpr std::uint64_t kParametersImage = KivImageMinimumSize + kParametersPayload;
constexpr std::uint64_t kCompiledFixed = 24 + 4 + 4 + 36 + 16 + 4;  // everything before the block

KivModuleResult ReadHeader(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                           KivModuleImagePayload* payload)
{
    return KivModuleReadImageHeader(image, length, KivBassEnhancementUuid, tag, KivBassEnhancementImageVersion, payload);
}

KivModuleResult ReadParametersPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload)
{
    if (const KivModuleResult r = ReadHeader(image, length, KivImageTagParameters, payload); r != KivResult::Success) {
        return r;
    }
    return payload->size == kParametersPayload ? KivResult::Success : KivResult::ImageSizeDiffers;
}

// The COMP payload with a block of exactly the record's 256 bytes.
KivModuleResult ReadCompiledPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                    std::uint64_t* recordSize)
{
    if (const KivModuleResult r = ReadHeader(image, length, KivImageTagCompiled, payload); r != KivResult::Success) {
        return r;
    }
    if (const KivModuleResult r =
            kivBassEnhancementGetCompiledParametersSizeFromPayload(payload->data, payload->size, recordSize);
        r != KivResult::Success) {
        return r;
    }
    if (payload->size != kCompiledFixed + BassCustomBlockBytes) return KivResult::ImageSizeDiffers;
    std::uint32_t blockSize = 0;
    kivReadUInt32(payload->data + kCompiledFixed - 4, &blockSize);
    return blockSize == BassCustomBlockBytes ? KivResult::Success : KivResult::ImageSizeDiffers;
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
    *size = kParametersImage;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementWriteParametersImage(std::uint8_t* buffer,
                                                       const KivBassEnhancementParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivBassEnhancementGetParametersImageSize(params, &size); r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivBassEnhancementUuid, KivImageTagParameters,
                                          KivBassEnhancementImageVersion);
    std::uint32_t words[14];
    std::memcpy(words, params, sizeof(words));
    for (std::uint32_t w : words) p = kivWriteUInt32(p, w);
    return KivModuleFinishImage(buffer, p, size);
}

KivModuleResult kivBassEnhancementGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                             std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadParametersPayload(image, length, &payload); r != KivResult::Success) return r;
    *size = sizeof(KivBassEnhancementParameters);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                      KivBassEnhancementParameters* params, std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadParametersPayload(image, length, &payload); r != KivResult::Success) return r;
    if (size != sizeof(KivBassEnhancementParameters)) return KivResult::ImageSizeDiffers;
    kivReadWordArray(payload.data, params, 14);
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementGetCompiledParametersImageSize(const KivBassEnhancementCompiledParameters* compiled,
                                                                 std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = CheckCompiledRecord(compiled); r != KivResult::Success) return r;
    *size = KivImageMinimumSize + kCompiledFixed + compiled->customBlockSize;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementWriteCompiledParametersImage(
    std::uint8_t* buffer, const KivBassEnhancementCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivBassEnhancementGetCompiledParametersImageSize(compiled, &size);
        r != KivResult::Success) {
        return r;
    }
    const KivBassEnhancementCompiledParameters& c = *compiled;
    std::uint8_t* p = KivModuleBeginImage(buffer, size, KivBassEnhancementUuid, KivImageTagCompiled,
                                          KivBassEnhancementImageVersion);
    p = kivWriteModuleConfig(p, &c.config);
    p = kivWriteUInt32(p, c.reserved);
    p = kivWriteFloat(p, c.crossFadeCoefficient);
    for (std::uint32_t w : {c.mode, std::uint32_t(c.bassLevelQ31), c.speakerSize, std::uint32_t(c.dynamicsQ31),
                            std::uint32_t(c.harmonicAmountQ31), c.harmonicShape, std::uint32_t(c.inputGainQ15),
                            std::uint32_t(c.customSpeakerSize), std::uint32_t(c.extendedBassLevelQ31)}) {
        p = kivWriteUInt32(p, w);
    }
    for (float f : {c.highPassRatio, c.preLowPassCutoff, c.harmonicHighPassCutoff, c.harmonicClipLevel}) {
        p = kivWriteFloat(p, f);
    }
    p = kivWriteUInt32(p, c.customBlockSize);
    for (std::int32_t w : c.block) p = kivWriteUInt32(p, static_cast<std::uint32_t>(w));
    return KivModuleFinishImage(buffer, p, size);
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
    KivBassEnhancementCompiledParameters& c = *compiled;
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &c.config);
    p = kivReadUInt32(p, &c.reserved);
    p = kivReadFloat(p, &c.crossFadeCoefficient);
    for (void* w : {static_cast<void*>(&c.mode), static_cast<void*>(&c.bassLevelQ31), static_cast<void*>(&c.speakerSize),
                    static_cast<void*>(&c.dynamicsQ31), static_cast<void*>(&c.harmonicAmountQ31),
                    static_cast<void*>(&c.harmonicShape), static_cast<void*>(&c.inputGainQ15),
                    static_cast<void*>(&c.customSpeakerSize), static_cast<void*>(&c.extendedBassLevelQ31)}) {
        p = kivReadWord(p, w);
    }
    for (float* f : {&c.highPassRatio, &c.preLowPassCutoff, &c.harmonicHighPassCutoff, &c.harmonicClipLevel}) {
        p = kivReadFloat(p, f);
    }
    p = kivReadUInt32(p, &c.customBlockSize);
    kivReadWordArray(p, c.block, BassCustomBlockWords);
    c.customBlock = c.block;
    return KivResult::Success;
}

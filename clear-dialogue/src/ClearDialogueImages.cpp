// UNCO and COMP images of the clear dialogue records. Any thread; touches
// only its arguments.
#include <cstring>

#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/dsp/KivModuleImages.h"

namespace {

constexpr std::uint64_t kFramingSize = 40;  // header and payload CRC
constexpr std::uint64_t kParametersPayload = 18 * 4;
constexpr std::uint64_t kCompiledPayload = 24 + 19 * 4;  // configuration, words 6..24
constexpr std::uint32_t kFirstStoredWord = 6;
constexpr std::uint32_t kStoredWords = 19;

KivModuleResult ReadPayload(const std::uint8_t* image, std::uint64_t length, const char (&tag)[4],
                            std::uint32_t version, std::uint64_t expected, KivModuleImagePayload* payload)
{
    const KivModuleResult read = KivModuleReadImageHeader(image, length, KivClearDialogueUuid, tag, version, payload);
    if (read != KivResult::Success) return read;
    return payload->size == expected ? KivResult::Success : KivResult::ImageSizeDiffers;
}

std::uint32_t Bits(float v)
{
    std::uint32_t w;
    std::memcpy(&w, &v, 4);
    return w;
}

std::uint32_t Bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// The 18 fields of the record as the image stores them.
void FieldWords(const KivClearDialogueParameters& p, std::uint32_t (&w)[18])
{
    const KivClearDialogueLoudnessControl& l = p.loudness;
    const std::uint32_t words[18] = {
        l.enable ? 1u : 0u, Bits(l.targetLoudness), Bits(l.preset), Bits(l.discard), Bits(l.latencyMode),
        Bits(l.maxGain), l.noiseManagerEnable ? 1u : 0u, Bits(l.noiseManagerSpectralFlatness),
        Bits(l.noiseManagerSumThreshold), Bits(p.level), Bits(p.inputGain), Bits(p.levelCurve), Bits(p.dialogueMode),
        p.presenceFilterEnable ? 1u : 0u, Bits(p.presenceFilterGain), Bits(p.centreInLRGain), Bits(p.centreOutGain),
        Bits(p.crossFadeSmoothing)};
    std::memcpy(w, words, sizeof(words));
}

// Word `index` of the compiled record.
std::uint32_t* CompiledWord(KivClearDialogueCompiledParameters* c, std::uint32_t index)
{
    return reinterpret_cast<std::uint32_t*>(c) + index;
}
const std::uint32_t* CompiledWord(const KivClearDialogueCompiledParameters* c, std::uint32_t index)
{
    return reinterpret_cast<const std::uint32_t*>(c) + index;
}

}  // namespace

KivModuleResult kivClearDialogueGetParametersImageSize(const KivClearDialogueParameters* params,
                                                       std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivClearDialogueCheckParameters(params); r != KivResult::Success) return r;
    *size = kFramingSize + kParametersPayload;
    return KivResult::Success;
}

KivModuleResult kivClearDialogueWriteParametersImage(std::uint8_t* image,
                                                     const KivClearDialogueParameters* params) noexcept
{
    if (image == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivClearDialogueGetParametersImageSize(params, &size); r != KivResult::Success) {
        return r;
    }
    std::uint32_t words[18];
    FieldWords(*params, words);
    std::uint8_t* p = KivModuleBeginImage(image, size, KivClearDialogueUuid, KivImageTagParameters,
                                          KivClearDialogueParametersImageVersion);
    for (const std::uint32_t w : words) p = kivWriteUInt32(p, w);
    return KivModuleFinishImage(image, p, size);
}

KivModuleResult kivClearDialogueGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                           std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagParameters,
                                              KivClearDialogueParametersImageVersion, kParametersPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    *size = sizeof(KivClearDialogueParameters);
    return KivResult::Success;
}

KivModuleResult kivClearDialogueReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                                    KivClearDialogueParameters* params, std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagParameters,
                                              KivClearDialogueParametersImageVersion, kParametersPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    if (size != sizeof(KivClearDialogueParameters)) return KivResult::ImageSizeDiffers;
    KivClearDialogueParameters read{};
    KivClearDialogueLoudnessControl& l = read.loudness;
    auto i32 = [](const std::uint8_t* at, std::int32_t* out) {
        std::uint32_t w = 0;
        at = kivReadUInt32(at, &w);
        *out = static_cast<std::int32_t>(w);
        return at;
    };
    const std::uint8_t* p = payload.data;
    p = kivReadBool(p, &l.enable);
    p = i32(p, &l.targetLoudness);
    p = i32(p, &l.preset);
    p = i32(p, &l.discard);
    p = i32(p, &l.latencyMode);
    p = i32(p, &l.maxGain);
    p = kivReadBool(p, &l.noiseManagerEnable);
    p = i32(p, &l.noiseManagerSpectralFlatness);
    p = i32(p, &l.noiseManagerSumThreshold);
    p = i32(p, &read.level);
    p = kivReadFloat(p, &read.inputGain);
    p = i32(p, &read.levelCurve);
    p = i32(p, &read.dialogueMode);
    p = kivReadBool(p, &read.presenceFilterEnable);
    p = i32(p, &read.presenceFilterGain);
    p = kivReadFloat(p, &read.centreInLRGain);
    p = kivReadFloat(p, &read.centreOutGain);
    kivReadFloat(p, &read.crossFadeSmoothing);
    *params = read;
    return KivResult::Success;
}

KivModuleResult kivClearDialogueGetCompiledImageSize(const KivClearDialogueCompiledParameters* compiled,
                                                     std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivClearDialogueCheckCompiledParameters(&compiled->config, compiled);
        r != KivResult::Success) {
        return r;
    }
    *size = kFramingSize + kCompiledPayload;
    return KivResult::Success;
}

KivModuleResult kivClearDialogueWriteCompiledImage(std::uint8_t* image,
                                                   const KivClearDialogueCompiledParameters* compiled) noexcept
{
    if (image == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivClearDialogueGetCompiledImageSize(compiled, &size); r != KivResult::Success) {
        return r;
    }
    std::uint8_t* p =
        KivModuleBeginImage(image, size, KivClearDialogueUuid, KivImageTagCompiled, KivClearDialogueCompiledImageVersion);
    p = kivWriteModuleConfig(p, &compiled->config);
    for (std::uint32_t i = 0; i < kStoredWords; ++i) {
        const std::uint32_t index = kFirstStoredWord + i;
        std::uint32_t w = *CompiledWord(compiled, index);
        // The two loudness-control flags are bools in the first byte of their word.
        if (index == 10 || index == 16) w &= 0xFFu;
        p = kivWriteUInt32(p, w);
    }
    return KivModuleFinishImage(image, p, size);
}

KivModuleResult kivClearDialogueGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagCompiled, KivClearDialogueCompiledImageVersion,
                                              kCompiledPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    return kivClearDialogueGetCompiledParametersSize(&config, size);
}

KivModuleResult kivClearDialogueReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivClearDialogueCompiledParameters* compiled,
                                                  std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = ReadPayload(image, length, KivImageTagCompiled, KivClearDialogueCompiledImageVersion,
                                              kCompiledPayload, &payload);
        r != KivResult::Success) {
        return r;
    }
    KivModuleConfig config{};
    const std::uint8_t* p = kivReadModuleConfig(payload.data, &config);
    if (const KivModuleResult r = kivClearDialogueCheckConfig(&config); r != KivResult::Success) return r;
    if (size != sizeof(KivClearDialogueCompiledParameters)) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, sizeof(KivClearDialogueCompiledParameters));
    compiled->config = config;
    for (std::uint32_t i = 0; i < kStoredWords; ++i) p = kivReadWord(p, CompiledWord(compiled, kFirstStoredWord + i));
    // Only the first byte of the two flag words is a value (the writer stores no more).
    *CompiledWord(compiled, 10) &= 0xFFu;
    *CompiledWord(compiled, 16) &= 0xFFu;
    return KivResult::Success;
}

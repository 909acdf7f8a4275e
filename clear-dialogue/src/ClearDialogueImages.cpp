// UNCO and COMP images of the clear dialogue records. Any thread; touches
// only its arguments.
#include <cstring>

#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/dsp/KivImageRecord.h"

namespace {

constexpr KivImageLayout kParameters{
    KivClearDialogueUuid, KivImageTagParameters, KivClearDialogueParametersImageVersion, [](auto& f, auto& r) {
        auto& l = r.loudness;
        f.Flag(l.enable);
        for (auto* v : {&l.targetLoudness, &l.preset, &l.discard, &l.latencyMode, &l.maxGain}) f.Word(*v);
        f.Flag(l.noiseManagerEnable);
        f.Word(l.noiseManagerSpectralFlatness);
        f.Word(l.noiseManagerSumThreshold);
        f.Word(r.level);
        f.Float(r.inputGain);
        f.Word(r.levelCurve);
        f.Word(r.dialogueMode);
        f.Flag(r.presenceFilterEnable);
        f.Word(r.presenceFilterGain);
        f.Float(r.centreInLRGain);
        f.Float(r.centreOutGain);
        f.Float(r.crossFadeSmoothing);
    }};

// The configuration, then words 6..24 of the record as they stand; of the two
// loudness-control flags only their byte is stored.
constexpr KivImageLayout kCompiled{
    KivClearDialogueUuid, KivImageTagCompiled, KivClearDialogueCompiledImageVersion, [](auto& f, auto& r) {
        auto& l = r.loudness;
        f.Config(r.config);
        f.Word(r.reserved);
        f.Float(r.crossFadeCoefficient);
        f.Word(r.dialogueMode);
        f.Word(r.level);
        f.Byte(l.enable);
        for (auto* v : {&l.targetLoudness, &l.preset, &l.discard, &l.latencyMode, &l.maxGain}) f.Word(*v);
        f.Byte(l.noiseManagerEnable);
        f.Word(l.noiseManagerSpectralFlatness);
        f.Word(l.noiseManagerSumThreshold);
        for (auto* v : {&r.inputGain, &r.levelCurve}) f.Word(*v);
        f.Word(r.presenceFilterEnable);
        for (auto* v : {&r.presenceFilterGain, &r.centreInLRGain, &r.centreOutGain}) f.Word(*v);
    }};

}  // namespace

KivModuleResult kivClearDialogueGetParametersImageSize(const KivClearDialogueParameters* params,
                                                       std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = kivClearDialogueCheckParameters(params); r != KivResult::Success) return r;
    *size = kParameters.ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivClearDialogueWriteParametersImage(std::uint8_t* image,
                                                     const KivClearDialogueParameters* params) noexcept
{
    if (image == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivClearDialogueGetParametersImageSize(params, &size); r != 0) return r;
    return kParameters.Write(image, size, *params);
}

KivModuleResult kivClearDialogueGetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                           std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kParameters.Payload<KivClearDialogueParameters>(image, length, &payload); r != 0) {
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
    if (const KivModuleResult r = kParameters.Payload<KivClearDialogueParameters>(image, length, &payload); r != 0) {
        return r;
    }
    if (size != sizeof(KivClearDialogueParameters)) return KivResult::ImageSizeDiffers;
    // Read whole, so that the padding of the flags is zero.
    KivClearDialogueParameters read{};
    kParameters.Read(payload.data, &read);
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
    *size = kCompiled.ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivClearDialogueWriteCompiledImage(std::uint8_t* image,
                                                   const KivClearDialogueCompiledParameters* compiled) noexcept
{
    if (image == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    if (const KivModuleResult r = kivClearDialogueGetCompiledImageSize(compiled, &size); r != 0) return r;
    return kCompiled.Write(image, size, *compiled);
}

KivModuleResult kivClearDialogueGetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                                   std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    return kCompiled.ConfiguredPayload<KivClearDialogueCompiledParameters>(
        image, length, &payload, kivClearDialogueGetCompiledParametersSize, size);
}

KivModuleResult kivClearDialogueReadCompiledImage(const std::uint8_t* image, std::uint64_t length,
                                                  KivClearDialogueCompiledParameters* compiled,
                                                  std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    if (const KivModuleResult r = kCompiled.Payload<KivClearDialogueCompiledParameters>(image, length, &payload);
        r != KivResult::Success) {
        return r;
    }
    KivModuleConfig config{};
    kivReadModuleConfig(payload.data, &config);
    if (const KivModuleResult r = kivClearDialogueCheckConfig(&config); r != KivResult::Success) return r;
    if (size != sizeof(KivClearDialogueCompiledParameters)) return KivResult::ImageSizeDiffers;
    std::memset(compiled, 0, sizeof(KivClearDialogueCompiledParameters));
    kCompiled.Read(payload.data, compiled);
    return KivResult::Success;
}

// UNCO and COMP images of the bass enhancement records. Any thread; touches
// only its arguments.
#include <cstring>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/dsp/KivImageVerbs.h"

namespace {

// Fields are handed over by name, so padding stays out of the walk. Their positions match the
// field numbers that kivBassEnhancementCheckParameters reports, from crossFadeSmoothing at 0 to
// harmonicClipLevel at 13.
constexpr KivImageLayout kParameters{
    KivBassEnhancementUuid, KivImageTagParameters, KivBassEnhancementImageVersion, [](auto& f, auto& r) {
        f(r.crossFadeSmoothing, r.mode, r.bassLevel, r.speakerSize, r.dynamics, r.harmonicAmount, r.harmonicShape);
        f(r.inputGain, r.customSpeakerSize, r.extendedBassLevel, r.highPassRatio, r.preLowPassCutoff);
        f(r.harmonicHighPassCutoff, r.harmonicClipLevel);
    }};

// The customBlock pointer is left out because an address means nothing in an image; reading a
// record sets it again.
constexpr KivImageLayout kCompiled{
    KivBassEnhancementUuid, KivImageTagCompiled, KivBassEnhancementImageVersion, [](auto& f, auto& r) {
        f(r.config, r.reserved, r.crossFadeCoefficient, r.mode, r.bassLevelQ31, r.speakerSize, r.dynamicsQ31);
        f(r.harmonicAmountQ31, r.harmonicShape, r.inputGainQ15, r.customSpeakerSize, r.extendedBassLevelQ31);
        f(r.highPassRatio, r.preLowPassCutoff, r.harmonicHighPassCutoff, r.harmonicClipLevel, r.customBlockSize);
        f.Table(r.block);
    }};

// The record size of a COMP payload whose block is exactly the record's 256
// bytes.
KivModuleResult CompiledPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* recordSize)
{
    // Runs first because it turns away a null payload, and one too short for a configuration,
    // before ReadHead touches the bytes.
    if (const KivModuleResult r =
            kivBassEnhancementGetCompiledParametersSizeFromPayload(payload.data, payload.size, recordSize);
        r != KivResult::Success) {
        return r;
    }
    // The expected size comes from an empty record through the same layout, so it follows the
    // field list above.
    if (payload.size != kCompiled.PayloadSize(KivBassEnhancementCompiledParameters{})) {
        return KivResult::ImageSizeDiffers;
    }
    // The total length does not prove what the record says about its block, so the stored
    // customBlockSize is compared as well.
    KivBassEnhancementCompiledParameters head{};
    kCompiled.ReadHead(payload.data, &head);
    return head.customBlockSize == BassCustomBlockBytes ? KivResult::Success : KivResult::ImageSizeDiffers;
}

// The record carries its own configuration, which is checked first and then serves as the
// reference for checking the rest of the record.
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

constexpr auto kParametersImage =
    KivImage::Kind<KivBassEnhancementParameters>(kParameters, kivBassEnhancementCheckParameters);

// A record read points its custom block at its own.
constexpr auto kCompiledImage = KivImage::Kind<KivBassEnhancementCompiledParameters>(
    kCompiled, CheckCompiledRecord, CompiledPayloadSize,
    [](KivBassEnhancementCompiledParameters* compiled, std::uint64_t size, const std::uint8_t*) {
        // Clears the whole record, the pointer included, so the pointer can only be set
        // afterwards.
        std::memset(compiled, 0, size);
        compiled->customBlock = compiled->block;
    });

}  // namespace

KivModuleResult kivBassEnhancementGetCompiledParametersSizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                                                       std::uint64_t* size) noexcept
{
    if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
    // The configuration is read from the start of the payload, so a payload shorter than its image
    // has to be refused before the read.
    if (length < KivModuleConfigImageSize) return KivResult::ImageSizeDiffers;
    KivModuleConfig config{};
    kivReadModuleConfig(payload, &config);
    return kivBassEnhancementGetCompiledParametersSize(&config, size);
}

// Each line binds one public verb to one of the two image kinds, which bring the layout and the
// checks with them.
KIV_IMAGE_SIZE_VERB(kParametersImage, kivBassEnhancementGetParametersImageSize)
KIV_IMAGE_WRITE_VERB(kParametersImage, kivBassEnhancementWriteParametersImage)
KIV_IMAGE_SIZE_QUERY(kParametersImage, kivBassEnhancementGetParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kParametersImage, kivBassEnhancementReadParametersImage)
KIV_IMAGE_SIZE_VERB(kCompiledImage, kivBassEnhancementGetCompiledParametersImageSize)
KIV_IMAGE_WRITE_VERB(kCompiledImage, kivBassEnhancementWriteCompiledParametersImage)
KIV_IMAGE_SIZE_QUERY(kCompiledImage, kivBassEnhancementGetCompiledParametersSizeFromImage)
KIV_IMAGE_READ_VERB(kCompiledImage, kivBassEnhancementReadCompiledParametersImage)

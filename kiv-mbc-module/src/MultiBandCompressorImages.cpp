// FEAT, UNCO and COMP images of the multi-band compressor records, stamped
// with the writing effect's uuid. Any thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

namespace {

constexpr std::uint64_t kCoefficientWords = sizeof(KivCompressorBandCoefficients) / 4;

// The layouts; the images carry the uuid of the effect that writes them.
constexpr auto kFeatureFields = [](auto& f, auto& r) { f.Word(r.numCompressorBands); };

constexpr auto kParametersFields = [](auto& f, auto& r) {
    f.Word(r.bandCount);
    f.Word(r.compressorMode);
    f.Float(r.preGain);
    f.Float(r.postGain);
    f.Each(r.bands, r.bandCount, [](auto& g, auto& b) {
        g.Flag(b.enable);
        for (auto* v : {&b.lowerCutoffFrequency, &b.upperCutoffFrequency, &b.threshold, &b.ratio}) g.Float(*v);
        g.Word(b.attack);
        g.Word(b.release);
        for (auto* v : {&b.preGain, &b.postGain, &b.headroom, &b.maxAttenuation}) g.Float(*v);
        g.Flag(b.centerProtectionEnable);
        g.Float(b.centerProtectionLevel);
    });
    f.Float(r.crossFadeSmoothing);
};

constexpr auto kCompiledFields = [](auto& f, auto& r) {
    const std::uint32_t n = r.bandCount;
    f.Config(r.config);
    f.Word(r.reserved);
    f.Word(r.bandCount);
    for (auto* v : {&r.crossFadeCoefficient, &r.preGainLinear, &r.postGainLinear}) f.Float(*v);
    f.Word(r.compressorMode);
    f.Floats(r.crossoverFrequencies, n + 1);
    f.Words(r.sections, MbcCrossoverCoefficientBytes(n) / 4);
    f.Word(r.outputCount);
    f.Words(r.outputFlags, n + 2);
    f.Words(r.bands, kCoefficientWords * n);
};

auto FeatureLayout(const GUID& uuid) { return KivImageLayout{uuid, KivImageTagFeature, KivMbcFeatureImageVersion, kFeatureFields}; }
auto ParametersLayout(const GUID& uuid)
{
    return KivImageLayout{uuid, KivImageTagParameters, KivMbcParametersImageVersion, kParametersFields};
}
auto CompiledLayout(const GUID& uuid)
{
    return KivImageLayout{uuid, KivImageTagCompiled, KivMbcCompiledImageVersion, kCompiledFields};
}

}  // namespace

// FEAT -----------------------------------------------------------------------

KivModuleResult kivMultiBandCompressorGetFeatureConfigurationImageSize(const KivMultiBandCompressorFeatureConfig* feature,
                                                                       std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    const KivModuleResult check = kivMultiBandCompressorCheckFeatureConfiguration(feature);
    if (check != KivResult::Success) return check;
    *size = FeatureLayout(KivMultiBandCompressorUuid).ImageSize(*feature);
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorWriteFeatureConfigurationImage(const GUID& uuid, std::uint8_t* buffer,
                                                                     const KivMultiBandCompressorFeatureConfig* feature) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivMultiBandCompressorGetFeatureConfigurationImageSize(feature, &size);
    return check != KivResult::Success ? check : FeatureLayout(uuid).Write(buffer, size, *feature);
}

KivModuleResult kivMultiBandCompressorGetFeatureConfigurationSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                           std::uint64_t length, std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const KivModuleResult read =
        FeatureLayout(uuid).Payload<KivMultiBandCompressorFeatureConfig>(image, length, &payload);
    if (read == KivResult::Success) *size = sizeof(KivMultiBandCompressorFeatureConfig);
    return read;
}

KivModuleResult kivMultiBandCompressorReadFeatureConfigurationImage(const GUID& uuid, const std::uint8_t* image,
                                                                    std::uint64_t length,
                                                                    KivMultiBandCompressorFeatureConfig* feature) noexcept
{
    if (image == nullptr || feature == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    const auto layout = FeatureLayout(uuid);
    const KivModuleResult read = layout.Payload<KivMultiBandCompressorFeatureConfig>(image, length, &payload);
    if (read == KivResult::Success) layout.Read(payload.data, feature);
    return read;
}

// UNCO -----------------------------------------------------------------------

KivModuleResult kivMultiBandCompressorGetParametersImageSize(const KivMultiBandCompressorParameters* params,
                                                             std::uint64_t* size) noexcept
{
    if (params == nullptr || size == nullptr) return KivResult::NullArgument;
    const KivMultiBandCompressorFeatureConfig feature{params->bandCount};
    const KivModuleResult check = kivMultiBandCompressorCheckParameters(&feature, params);
    if (check != KivResult::Success) return check;
    *size = ParametersLayout(KivMultiBandCompressorUuid).ImageSize(*params);
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorWriteParametersImage(const GUID& uuid, std::uint8_t* buffer,
                                                           const KivMultiBandCompressorParameters* params) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivMultiBandCompressorGetParametersImageSize(params, &size);
    return check != KivResult::Success ? check : ParametersLayout(uuid).Write(buffer, size, *params);
}

namespace {

// Validates an UNCO image and reads its head; its band count (1 to 20) must
// be one the module has, and the payload exactly as long as it needs.
KivModuleResult ReadParametersHead(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,
                                   KivModuleImagePayload* payload, KivMultiBandCompressorParameters* head)
{
    const auto layout = ParametersLayout(uuid);
    if (const KivModuleResult r = layout.Head(image, length, payload, head); r != KivResult::Success) return r;
    if (head->bandCount < 1 || head->bandCount > KivMbcMaxBands) return KivResult::ImageFieldOutOfRange;
    return layout.PayloadFits(*payload, *head);
}

std::uint64_t ParametersRecordSize(std::uint32_t bands)
{
    return sizeof(KivMultiBandCompressorParameters) + sizeof(KivMultiBandCompressorBandParameters) * bands;
}

}  // namespace

KivModuleResult kivMultiBandCompressorGetParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                 std::uint64_t length, std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    KivMultiBandCompressorParameters head{};
    const KivModuleResult read = ReadParametersHead(uuid, image, length, &payload, &head);
    if (read == KivResult::Success) *size = ParametersRecordSize(head.bandCount);
    return read;
}

KivModuleResult kivMultiBandCompressorReadParametersImage(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,
                                                          KivMultiBandCompressorParameters* params,
                                                          std::uint64_t size) noexcept
{
    if (image == nullptr || params == nullptr) return KivResult::NullArgument;
    KivModuleImagePayload payload;
    KivMultiBandCompressorParameters head{};
    const KivModuleResult read = ReadParametersHead(uuid, image, length, &payload, &head);
    if (read != KivResult::Success) return read;
    if (size != ParametersRecordSize(head.bandCount)) return KivResult::ImageSizeDiffers;
    // A mode no processor runs would read as success while changing nothing.
    if (head.compressorMode > 1) return KivResult::ImageFieldOutOfRange;
    params->bands = reinterpret_cast<KivMultiBandCompressorBandParameters*>(params + 1);
    ParametersLayout(uuid).Read(payload.data, params);
    return KivResult::Success;
}

// COMP -----------------------------------------------------------------------

KivModuleResult kivMultiBandCompressorGetCompiledParametersImageSize(
    const KivMultiBandCompressorCompiledParameters* compiled, std::uint64_t* size) noexcept
{
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    const KivMultiBandCompressorFeatureConfig feature{compiled->bandCount};
    KivModuleResult check = MbcCheckConfigurationAndFeature(&compiled->config, &feature);
    if (check == KivResult::Success)
        check = kivMultiBandCompressorCheckCompiledParametersConfiguration(&compiled->config, &feature, compiled);
    if (check != KivResult::Success) return check;
    *size = CompiledLayout(KivMultiBandCompressorUuid).ImageSize(*compiled);
    return KivResult::Success;
}

KivModuleResult kivMultiBandCompressorWriteCompiledParametersImage(
    const GUID& uuid, std::uint8_t* buffer, const KivMultiBandCompressorCompiledParameters* compiled) noexcept
{
    if (buffer == nullptr) return KivResult::NullArgument;
    std::uint64_t size = 0;
    const KivModuleResult check = kivMultiBandCompressorGetCompiledParametersImageSize(compiled, &size);
    return check != KivResult::Success ? check : CompiledLayout(uuid).Write(buffer, size, *compiled);
}

KivModuleResult kivMultiBandCompressorGetCompiledParametersSizeFromImage(const GUID& uuid, const std::uint8_t* image,
                                                                         std::uint64_t length, std::uint64_t* size) noexcept
{
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    const auto layout = CompiledLayout(uuid);
    KivModuleImagePayload payload;
    KivMultiBandCompressorCompiledParameters head{};
    const KivModuleResult read = layout.Head(image, length, &payload, &head);
    if (read != KivResult::Success) return read;
    const KivMultiBandCompressorFeatureConfig feature{head.bandCount};
    const KivModuleResult sized = kivMultiBandCompressorGetCompiledParametersSize(&head.config, &feature, size);
    return sized != KivResult::Success ? sized : layout.PayloadFits(payload, head);
}

KivModuleResult kivMultiBandCompressorReadCompiledParametersImage(const GUID& uuid, const std::uint8_t* image,
                                                                  std::uint64_t length,
                                                                  KivMultiBandCompressorCompiledParameters* compiled,
                                                                  std::uint64_t size) noexcept
{
    if (image == nullptr || compiled == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    const KivModuleResult sized = kivMultiBandCompressorGetCompiledParametersSizeFromImage(uuid, image, length, &needed);
    if (sized != KivResult::Success) return sized;
    if (needed != size) return KivResult::ImageSizeDiffers;
    std::memset(static_cast<void*>(compiled), 0, size);
    const auto layout = CompiledLayout(uuid);
    const std::uint8_t* payload = image + kivImageGetHeaderSize();
    layout.ReadHead(payload, compiled);
    if (!MbcPointCompiledArrays(compiled, compiled->bandCount, size)) return KivResult::LayoutMismatch;
    layout.Read(payload, compiled);
    return KivResult::Success;
}

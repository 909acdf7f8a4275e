// FEAT, UNCO and COMP images of the multi-band compressor records, stamped
// with the writing effect's uuid. Any thread; touches only its arguments.
#include <cstring>

#include "kiv/dsp/KivImageVerbs.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

namespace {

// Bands are stored in the COMP image as raw 32-bit words, so the memory layout of this struct is
// part of the image format.
constexpr std::uint64_t kCoefficientWords = sizeof(KivCompressorBandCoefficients) / 4;

// The layouts; the images carry the uuid of the effect that writes them.
constexpr auto kFeatureFields = [](auto& f, auto& r) { f(r.numCompressorBands); };

// The order of the calls is the order of the fields in the image. bandCount comes first because
// the band loop needs it, and crossFadeSmoothing sits behind the bands, so its position depends on
// the count.
constexpr auto kParametersFields = [](auto& f, auto& r) {
    f(r.bandCount, r.compressorMode, r.preGain, r.postGain);
    f.Each(r.bands, r.bandCount, [](auto& g, auto& b) {
        g.Flag(b.enable);
        g(b.lowerCutoffFrequency, b.upperCutoffFrequency, b.threshold, b.ratio, b.attack, b.release);
        g(b.preGain, b.postGain, b.headroom, b.maxAttenuation);
        g.Flag(b.centerProtectionEnable);
        g(b.centerProtectionLevel);
    });
    f(r.crossFadeSmoothing);
};

// Only what the arrays hold is listed, never the pointers themselves, so a record being read must
// have its arrays placed first. The counts match the in-memory layout: n + 1 edges, n + 2 flags
// and one coefficient block per band.
constexpr auto kCompiledFields = [](auto& f, auto& r) {
    f(r.config, r.reserved, r.bandCount, r.crossFadeCoefficient, r.preGainLinear, r.postGainLinear, r.compressorMode);
    const std::uint32_t n = r.bandCount;  // as just read
    f.Floats(r.crossoverFrequencies, n + 1);
    // The helper counts bytes while Words takes 32-bit units, hence the division by 4.
    f.Words(r.sections, MbcCrossoverCoefficientBytes(n) / 4);
    f(r.outputCount);
    f.Words(r.outputFlags, n + 2);
    f.Words(r.bands, kCoefficientWords * n);
};

// Keeps the uuid, tag, version and field list of an image kind together, so that sizing, writing
// and reading share one definition.
auto FeatureLayout(const GUID& uuid) { return KivImageLayout{uuid, KivImageTagFeature, KivMbcFeatureImageVersion, kFeatureFields}; }
auto ParametersLayout(const GUID& uuid)
{
    return KivImageLayout{uuid, KivImageTagParameters, KivMbcParametersImageVersion, kParametersFields};
}
auto CompiledLayout(const GUID& uuid)
{
    return KivImageLayout{uuid, KivImageTagCompiled, KivMbcCompiledImageVersion, kCompiledFields};
}

// This is the size of the record in memory, not of the image. It uses nothing but bandCount, so a
// head without its bands is enough.
std::uint64_t ParametersRecordSize(const KivMultiBandCompressorParameters& head)
{
    return sizeof(KivMultiBandCompressorParameters) + sizeof(KivMultiBandCompressorBandParameters) * head.bandCount;
}

// The record size of a COMP payload for its configuration and band count;
// the payload must be as long as they ask.
KivModuleResult CompiledPayloadSize(const KivModuleImagePayload& payload, std::uint64_t* size)
{
    const auto layout = CompiledLayout(KivMultiBandCompressorUuid);
    KivMultiBandCompressorCompiledParameters head{};
    // The head is read into a local first, because its configuration and band count are what
    // determine the size of the full record.
    if (const KivModuleResult r = layout.HeadOf(payload, &head); r != KivResult::Success) return r;
    const KivMultiBandCompressorFeatureConfig feature{head.bandCount};
    // The size function receives the same configuration and feature checks as the compile step, so
    // a band count outside the allowed range gives an error and not a size.
    const KivModuleResult sized = kivMultiBandCompressorGetCompiledParametersSize(&head.config, &feature, size);
    return sized != KivResult::Success ? sized : layout.PayloadFits(payload, head);
}

// The image kinds, stamped with `uuid`.
auto FeatureImage(const GUID& uuid)
{
    // This record has a fixed size, so it needs neither a sizing function nor a step that places
    // arrays.
    return KivImage::Kind<KivMultiBandCompressorFeatureConfig>(
        FeatureLayout(uuid),
        kivMultiBandCompressorCheckFeatureConfiguration);
}

// The band count (1 to 20) must be one the module has; a mode no processor
// runs would read as success while changing nothing. The bands follow the
// record.
auto ParametersImage(const GUID& uuid)
{
    return KivImage::Kind<KivMultiBandCompressorParameters>(
        ParametersLayout(uuid),
        [](const KivMultiBandCompressorParameters* params) {
            // The feature is built from the record's own count, so the count comparison inside the
            // check holds by construction and the field ranges are what is really tested.
            const KivMultiBandCompressorFeatureConfig feature{params->bandCount};
            return kivMultiBandCompressorCheckParameters(&feature, params);
        },
        KivImage::Counted{[](const KivMultiBandCompressorParameters& head) {
                              // Bounds the count taken from the image before ParametersRecordSize
                              // multiplies by it.
                              return head.bandCount < 1 || head.bandCount > KivMbcMaxBands ? KivResult::ImageFieldOutOfRange
                                                                                           : KivResult::Success;
                          },
                          ParametersRecordSize},
        [](KivMultiBandCompressorParameters* params, std::uint64_t, const std::uint8_t* payload) {
            // A separate head is used so that a refused mode returns before the caller's record
            // has been touched.
            KivMultiBandCompressorParameters head{};
            ParametersLayout(KivMultiBandCompressorUuid).ReadHead(payload, &head);
            if (head.compressorMode > 1) return KivResult::ImageFieldOutOfRange;
            // The bands go directly behind the record, in the space ParametersRecordSize adds for
            // them. The pointer comes from the new address, as an image cannot carry one.
            params->bands = reinterpret_cast<KivMultiBandCompressorBandParameters*>(params + 1);
            return KivResult::Success;
        });
}

// The arrays follow the record where the band count places them.
auto CompiledImage(const GUID& uuid)
{
    return KivImage::Kind<KivMultiBandCompressorCompiledParameters>(
        CompiledLayout(uuid),
        [](const KivMultiBandCompressorCompiledParameters* compiled) {
            // The record is checked against its own configuration and count, so the rate and count
            // comparisons hold by construction. What remains is the validity of that
            // configuration, the reserved field, the mode and the output count.
            const KivMultiBandCompressorFeatureConfig feature{compiled->bandCount};
            KivModuleResult check = MbcCheckConfigurationAndFeature(&compiled->config, &feature);
            if (check == KivResult::Success)
                check = kivMultiBandCompressorCheckCompiledParametersConfiguration(&compiled->config, &feature, compiled);
            return check;
        },
        CompiledPayloadSize,
        [](KivMultiBandCompressorCompiledParameters* compiled, std::uint64_t size, const std::uint8_t* payload) {
            // The order matters: clearing later would erase the head, and the arrays cannot be
            // placed until ReadHead has filled in bandCount. The cast to void pointer marks the
            // raw byte clear as intended.
            std::memset(static_cast<void*>(compiled), 0, size);
            CompiledLayout(KivMultiBandCompressorUuid).ReadHead(payload, compiled);
            // The placement must end exactly at the size derived from the payload, otherwise the
            // read stops with LayoutMismatch.
            return MbcPointCompiledArrays(compiled, compiled->bandCount, size) ? KivResult::Success
                                                                                : KivResult::LayoutMismatch;
        });
}

}  // namespace

// Each record kind gets four entry points: image size, write, record size from an image, and read.
// For parameters and compiled records, a caller asks for the record size first, provides a block
// that large and then reads into it. The feature record has a fixed size and uses the unsized
// read.
KIV_UUID_IMAGE_SIZE_VERB(FeatureImage, KivMultiBandCompressorUuid, kivMultiBandCompressorGetFeatureConfigurationImageSize)
KIV_UUID_IMAGE_WRITE_VERB(FeatureImage, KivMultiBandCompressorUuid, kivMultiBandCompressorWriteFeatureConfigurationImage)
KIV_UUID_IMAGE_SIZE_QUERY(FeatureImage, KivMultiBandCompressorUuid, kivMultiBandCompressorGetFeatureConfigurationSizeFromImage)
KIV_UUID_IMAGE_READ_VERB_UNSIZED(FeatureImage, KivMultiBandCompressorUuid, kivMultiBandCompressorReadFeatureConfigurationImage)
KIV_UUID_IMAGE_SIZE_VERB(ParametersImage, KivMultiBandCompressorUuid, kivMultiBandCompressorGetParametersImageSize)
KIV_UUID_IMAGE_WRITE_VERB(ParametersImage, KivMultiBandCompressorUuid, kivMultiBandCompressorWriteParametersImage)
KIV_UUID_IMAGE_SIZE_QUERY(ParametersImage, KivMultiBandCompressorUuid, kivMultiBandCompressorGetParametersSizeFromImage)
KIV_UUID_IMAGE_READ_VERB(ParametersImage, KivMultiBandCompressorUuid, kivMultiBandCompressorReadParametersImage)
KIV_UUID_IMAGE_SIZE_VERB(CompiledImage, KivMultiBandCompressorUuid, kivMultiBandCompressorGetCompiledParametersImageSize)
KIV_UUID_IMAGE_WRITE_VERB(CompiledImage, KivMultiBandCompressorUuid, kivMultiBandCompressorWriteCompiledParametersImage)
KIV_UUID_IMAGE_SIZE_QUERY(CompiledImage, KivMultiBandCompressorUuid, kivMultiBandCompressorGetCompiledParametersSizeFromImage)
KIV_UUID_IMAGE_READ_VERB(CompiledImage, KivMultiBandCompressorUuid, kivMultiBandCompressorReadCompiledParametersImage)

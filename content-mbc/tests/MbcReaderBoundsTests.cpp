// The image readers of both multi-band compressor effects against hostile
// images, through their plug-in libraries.
#include "kiv/mbc/MultiBandCompressorModule.h"
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;
using Kiv::Testing::ImageReaderBounds;

// Registers the shared ImageReaderBounds suite for two effects, ContentMbc and
// MultiBandCompressor. Both go through the same four module verbs and differ in their plug-in
// libraries and in the UUID given to HeadReaders, which wraps each verb so that a caller passes
// just an image and its length. Both also share kBandCounts, since the images have the same heads:
// the count sits at byte 0 of the parameters and at byte 28 of the compiled record, after 24 bytes
// of configuration and 4 reserved.
const std::vector<Kiv::Testing::CountWord> kBandCounts = {{ImageKind::Parameters, 0, "bandCount"},
                                                          {ImageKind::Compiled, 28, "bandCount"}};

// The module verbs for the images an effect stamps with `Uuid`. Heads:
// bandCount, compressorMode, preGain, postGain; the configuration, reserved,
// bandCount, crossFadeCoefficient, both linear gains and compressorMode.
template <const GUID& Uuid>
std::vector<Kiv::Testing::HeadReader> HeadReaders()
{
    using Kiv::Testing::kHeadReaderRecordBytes;
    const auto size = [](auto verb) {
        return [verb](const std::uint8_t* image, std::uint64_t length) {
            // The size the verb reports is dropped; the caller sees the result code alone.
            std::uint64_t bytes = 0;
            return verb(Uuid, image, length, &bytes);
        };
    };
    // `record` carries a type and no data: decltype names it without evaluating it, so the null
    // pointers passed below are neither captured nor dereferenced.
    const auto read = [](auto verb, auto* record) {
        return [verb](const std::uint8_t* image, std::uint64_t length) {
            // Elements of max_align_t give the storage an alignment that suits the record type it
            // is cast to. Each call gets fresh, zeroed storage.
            std::vector<std::max_align_t> storage(kHeadReaderRecordBytes / sizeof(std::max_align_t));
            return verb(Uuid, image, length, reinterpret_cast<decltype(record)>(storage.data()), kHeadReaderRecordBytes);
        };
    };
    // The head lengths follow from the fields: 16 is four 4-byte values, and 48 is 24 + 4 + 4 + 4
    // + 8 + 4.
    return {
        {"GetParametersSizeFromImage", ImageKind::Parameters, 0, 16, false, KivResult::ImageSizeDiffers,
         size(kivMultiBandCompressorGetParametersSizeFromImage)},
        {"ReadParametersImage", ImageKind::Parameters, 0, 16, false, KivResult::ImageSizeDiffers,
         read(kivMultiBandCompressorReadParametersImage, static_cast<KivMultiBandCompressorParameters*>(nullptr))},
        {"GetCompiledParametersSizeFromImage", ImageKind::Compiled, 0, 48, false, KivResult::ImageSizeDiffers,
         size(kivMultiBandCompressorGetCompiledParametersSizeFromImage)},
        {"ReadCompiledParametersImage", ImageKind::Compiled, 0, 48, false, KivResult::ImageSizeDiffers,
         read(kivMultiBandCompressorReadCompiledParametersImage,
              static_cast<KivMultiBandCompressorCompiledParameters*>(nullptr))},
    };
}

INSTANTIATE_TEST_SUITE_P(ContentMbc, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"ContentMbc", KIV_CONTENT_MBC_DEFINITION_LIBRARY,
                                                         KIV_CONTENT_MBC_COMPILER_LIBRARY,
                                                         KIV_CONTENT_MBC_PROCESSOR_LIBRARY, kBandCounts, {},
                                                         HeadReaders<KivContentMbcUuid>()}),
                         Kiv::Testing::EffectName);
INSTANTIATE_TEST_SUITE_P(MultiBandCompressor, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"MultiBandCompressor", KIV_MBC_DEFINITION_LIBRARY,
                                                         KIV_MBC_COMPILER_LIBRARY, KIV_MBC_PROCESSOR_LIBRARY,
                                                         kBandCounts, {}, HeadReaders<KivMultiBandCompressorUuid>()}),
                         Kiv::Testing::EffectName);

}  // namespace

// libFuzzer entry: the content equalizer's FEAT, UNCO and COMP readers (the
// COMP one with its embedded parametric image) on one image each, bounded by
// the bytes of the input.
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/testing/ImageReaderFuzzing.h"

// Splits the input into one selector byte and the raw image after it, so a seed file is an
// ordinary image with one byte put in front.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Kiv::Testing::FuzzReaderFamily;
    // Without a selector byte, data[0] would read past the input and size - 1 would wrap to a huge
    // length.
    if (size == 0) return 0;
    const std::uint8_t* image = data + 1;
    const std::size_t length = size - 1;
    // A first byte of 7 gives 7 % 3 = 1, the UNCO readers; default takes remainder 2.
    switch (data[0] % 3) {
        case 0:
            FuzzReaderFamily<KivContentEqFeatureConfig>(
                image, length, kivContentEqGetFeatureConfigurationSizeFromImage,
                [](const std::uint8_t* i, std::uint64_t n, KivContentEqFeatureConfig* r, std::uint64_t) {
                    // The callback's fourth argument is dropped because this reader has no
                    // parameter for it.
                    return kivContentEqReadFeatureConfigurationImage(i, n, r);
                },
                kivContentEqCheckFeatureConfiguration, kivContentEqGetFeatureConfigurationImageSize,
                kivContentEqWriteFeatureConfigurationImage);
            break;
        case 1:
            FuzzReaderFamily<KivContentEqParameters>(
                image, length, kivContentEqGetParametersSizeFromImage,
                [](const std::uint8_t* i, std::uint64_t n, KivContentEqParameters* r, std::uint64_t) {
                    return kivContentEqReadParametersImage(i, n, r);
                },
                [](const KivContentEqParameters* r) {
                    // The check needs a feature record, which the image doesn't carry, so the
                    // record's own count stands in: 5 filters are checked against a maximum of 5.
                    const KivContentEqFeatureConfig own{r->filterCount};
                    return kivContentEqCheckParameters(&own, r);
                },
                kivContentEqGetParametersImageSize, kivContentEqWriteParametersImage);
            break;
        default:
            FuzzReaderFamily<KivContentEqCompiledParameters>(
                image, length, kivContentEqGetCompiledParametersSizeFromImage,
                [](const std::uint8_t* i, std::uint64_t n, KivContentEqCompiledParameters* r, std::uint64_t) {
                    return kivContentEqReadCompiledParametersImage(i, n, r);
                },
                [](const KivContentEqCompiledParameters* r) {
                    // The size query serves as the check here, since it needs no configuration;
                    // only its result code matters, not the size.
                    std::uint64_t ignored = 0;
                    return kivContentEqGetCompiledParametersImageSize(r, &ignored);
                },
                kivContentEqGetCompiledParametersImageSize, kivContentEqWriteCompiledParametersImage);
            break;
    }
    // Zero lets libFuzzer keep the input in its corpus, even when a reader rejected the image.
    return 0;
}

// libFuzzer entry: the parametric equalizer's FEAT, UNCO and COMP readers on
// one image each, bounded by the bytes of the input.
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/testing/ImageReaderFuzzing.h"

// Runs one fuzz input through the image functions of one record kind. The first byte modulo 3
// picks the kind, so 7 selects the parameter record, and the remaining bytes are the image. Each
// case hands the shared harness the size, read, check, image-size and write functions of that
// kind, with lambdas adapting signatures that differ.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Kiv::Testing::FuzzReaderFamily;
    // An empty input has no selector byte, and size - 1 would wrap to a huge length.
    if (size == 0) return 0;
    // A one-byte input gives length 0 here, with the pointer one past the end.
    const std::uint8_t* image = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 3) {
        case 0:
            FuzzReaderFamily<KivParametricEqualizerFeatureConfig>(
                image, length, kivParametricEqualizerGetFeatureConfigurationSizeFromImage,
                [](const std::uint8_t* i, std::uint64_t n, KivParametricEqualizerFeatureConfig* r, std::uint64_t) {
                    // This reader takes no record size, as its record is a fixed 8 bytes, so the
                    // fourth argument is dropped.
                    return kivParametricEqualizerReadFeatureConfigurationImage(i, n, r);
                },
                kivParametricEqualizerCheckFeatureConfiguration, kivParametricEqualizerGetFeatureConfigurationImageSize,
                kivParametricEqualizerWriteFeatureConfigurationImage);
            break;
        case 1:
            FuzzReaderFamily<KivParametricEqualizerParameters>(
                image, length, kivParametricEqualizerGetParametersSizeFromImage,
                kivParametricEqualizerReadParametersImage,
                [](const KivParametricEqualizerParameters* r) {
                    // The feature record is built from the record's own head, so the two agree by
                    // construction.
                    const KivParametricEqualizerFeatureConfig head{r->numFilters, r->smoothingNumSamples};
                    return kivParametricEqualizerCheckParameters(&head, r);
                },
                kivParametricEqualizerGetParametersImageSize, kivParametricEqualizerWriteParametersImage);
            break;
        default:
            FuzzReaderFamily<KivParametricEqualizerCompiledParameters>(
                image, length, kivParametricEqualizerGetCompiledParametersSizeFromImage,
                kivParametricEqualizerReadCompiledParametersImage,
                [](const KivParametricEqualizerCompiledParameters* r) {
                    // The configuration also comes from the record, which is thus checked against
                    // itself.
                    const KivParametricEqualizerFeatureConfig feature{r->numFilters, r->smoothingNumSamples};
                    return kivParametricEqualizerCheckCompiledParametersConfiguration(&r->config, &feature, r);
                },
                kivParametricEqualizerGetCompiledParametersImageSize, kivParametricEqualizerWriteCompiledParametersImage);
            break;
    }
    return 0;
}

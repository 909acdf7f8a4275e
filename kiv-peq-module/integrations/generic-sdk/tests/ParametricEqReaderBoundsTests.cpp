// The parametric equalizer's image readers against hostile images, through
// its three plug-in libraries.
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::ImageReaderBounds;
using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;
using Kiv::Testing::SizeQuery;
using Kiv::Testing::SizedRead;

// Heads: numFilters, smoothingNumSamples, crossFadeSmoothing; the
// configuration, reserved, numFilters, smoothingNumSamples and
// crossFadeCoefficient (the bare payload's size query reads up to
// smoothingNumSamples).
const std::vector<Kiv::Testing::HeadReader> kHeadReaders = {
    {"GetParametersSizeFromImage", ImageKind::Parameters, 0, 12, false, KivResult::ImageSizeDiffers,
     SizeQuery<kivParametricEqualizerGetParametersSizeFromImage>},
    {"ReadParametersImage", ImageKind::Parameters, 0, 12, false, KivResult::ImageSizeDiffers,
     SizedRead<KivParametricEqualizerParameters, kivParametricEqualizerReadParametersImage>},
    {"GetCompiledParametersSizeFromImage", ImageKind::Compiled, 0, 40, false, KivResult::ImageSizeDiffers,
     SizeQuery<kivParametricEqualizerGetCompiledParametersSizeFromImage>},
    {"ReadCompiledParametersImage", ImageKind::Compiled, 0, 40, false, KivResult::ImageSizeDiffers,
     SizedRead<KivParametricEqualizerCompiledParameters, kivParametricEqualizerReadCompiledParametersImage>},
    {"GetCompiledParametersSizeFromPayload", ImageKind::Compiled, 0, 36, true, KivResult::ImageSizeDiffers,
     SizeQuery<kivParametricEqualizerGetCompiledParametersSizeFromPayload>},
};

// The suite runs with one parameter set: three libraries and the five rows of kHeadReaders, with
// EffectName giving the test name suffix. The offsets have to follow the image layout. numFilters
// opens the parameters image at 0 and sits at 28 in the compiled one, behind the configuration and
// the reserved part. The head sizes above agree with 4-byte fields: 28 + 4 + 4 = 36 ends after
// smoothingNumSamples, where the bare payload's query stops, and crossFadeCoefficient brings it to
// 40. A field added ahead of numFilters shifts these offsets and the heads together.
INSTANTIATE_TEST_SUITE_P(ParametricEq, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"ParametricEq",
                                                         KIV_PEQ_DEFINITION_LIBRARY,
                                                         KIV_PEQ_COMPILER_LIBRARY,
                                                         KIV_PEQ_PROCESSOR_LIBRARY,
                                                         {{ImageKind::Parameters, 0, "numFilters"},
                                                          {ImageKind::Compiled, 28, "numFilters"}},
                                                         {},
                                                         kHeadReaders}),
                         Kiv::Testing::EffectName);

}  // namespace

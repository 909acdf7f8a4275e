// The content equalizer's image readers against hostile images, through its
// three plug-in libraries. Its COMP payload embeds a parametric COMP image
// 32 bytes in, whose payload carries numFilters twice.
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::ImageReaderBounds;
using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;
using Kiv::Testing::SizeQuery;
using Kiv::Testing::UnsizedRead;

// Heads: the filter count twice; the configuration, reserved and
// maxNumTuningFilters before the embedded image.
const std::vector<Kiv::Testing::HeadReader> kHeadReaders = {
    {"GetParametersSizeFromImage", ImageKind::Parameters, 0, 8, false, KivResult::ImageSizeDiffers,
     SizeQuery<kivContentEqGetParametersSizeFromImage>},
    {"ReadParametersImage", ImageKind::Parameters, 0, 8, false, KivResult::ImageSizeDiffers,
     UnsizedRead<KivContentEqParameters, kivContentEqReadParametersImage>},
    {"GetCompiledParametersSizeFromImage", ImageKind::Compiled, 0, 32, false, KivResult::ImageSizeDiffers,
     SizeQuery<kivContentEqGetCompiledParametersSizeFromImage>},
    {"ReadCompiledParametersImage", ImageKind::Compiled, 0, 32, false, KivResult::ImageSizeDiffers,
     UnsizedRead<KivContentEqCompiledParameters, kivContentEqReadCompiledParametersImage>},
};

// Runs the shared ImageReaderBounds tests once for this effect, with libraries listed as
// definition, compiler, processor. Each entry in the braces gives an image kind, the payload
// offset of a count field and a label for it. The inner offsets add up the 32 bytes before the
// embedded image, its 36-byte header and the field's place in its own payload: 32 + 36 + 28 = 96
// and 32 + 36 + 40 = 108. The count at 28 ends at 32, right where the embedded image starts. If
// the compiled layout moves, these offsets and the head lengths in kHeadReaders must move
// together.
INSTANTIATE_TEST_SUITE_P(ContentEq, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"ContentEq",
                                                         KIV_CONTENT_EQ_DEFINITION_LIBRARY,
                                                         KIV_CONTENT_EQ_COMPILER_LIBRARY,
                                                         KIV_CONTENT_EQ_PROCESSOR_LIBRARY,
                                                         {{ImageKind::Parameters, 0, "filter count"},
                                                          {ImageKind::Parameters, 4, "second filter count"},
                                                          {ImageKind::Compiled, 28, "maxNumTuningFilters"},
                                                          {ImageKind::Compiled, 32 + 36 + 28, "inner numFilters"},
                                                          {ImageKind::Compiled, 32 + 36 + 40, "inner numFilters again"}},
                                                         {},
                                                         kHeadReaders}),
                         Kiv::Testing::EffectName);

}  // namespace

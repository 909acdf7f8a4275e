// The content equalizer's image readers against hostile images, through its
// three plug-in libraries. Its COMP payload embeds a parametric COMP image
// 32 bytes in, whose payload carries numFilters twice.
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::ImageReaderBounds;
using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;

INSTANTIATE_TEST_SUITE_P(ContentEq, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"ContentEq",
                                                         KIV_CONTENT_EQ_DEFINITION_LIBRARY,
                                                         KIV_CONTENT_EQ_COMPILER_LIBRARY,
                                                         KIV_CONTENT_EQ_PROCESSOR_LIBRARY,
                                                         {{ImageKind::Parameters, 0, "filter count"},
                                                          {ImageKind::Parameters, 4, "second filter count"},
                                                          {ImageKind::Compiled, 28, "maxNumTuningFilters"},
                                                          {ImageKind::Compiled, 32 + 36 + 28, "inner numFilters"},
                                                          {ImageKind::Compiled, 32 + 36 + 40, "inner numFilters again"}}}),
                         Kiv::Testing::EffectName);

}  // namespace

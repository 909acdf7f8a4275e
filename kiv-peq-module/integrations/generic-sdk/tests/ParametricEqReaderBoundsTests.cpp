// The parametric equalizer's image readers against hostile images, through
// its three plug-in libraries.
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::ImageReaderBounds;
using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;

INSTANTIATE_TEST_SUITE_P(ParametricEq, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"ParametricEq",
                                                         KIV_PEQ_DEFINITION_LIBRARY,
                                                         KIV_PEQ_COMPILER_LIBRARY,
                                                         KIV_PEQ_PROCESSOR_LIBRARY,
                                                         {{ImageKind::Parameters, 0, "numFilters"},
                                                          {ImageKind::Compiled, 28, "numFilters"}}}),
                         Kiv::Testing::EffectName);

}  // namespace

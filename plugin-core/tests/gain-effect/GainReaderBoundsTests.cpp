// The test gain effect's image readers against hostile images, through its
// three plug-in libraries.
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::ImageReaderBounds;

INSTANTIATE_TEST_SUITE_P(Gain, ImageReaderBounds,
                         ::testing::Values(Kiv::Testing::EffectPlugins{"Gain", KIV_GAIN_DEFINITION, KIV_GAIN_COMPILER,
                                                                       KIV_GAIN_PROCESSOR, {}}),
                         Kiv::Testing::EffectName);

}  // namespace

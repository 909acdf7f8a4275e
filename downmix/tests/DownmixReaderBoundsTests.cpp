// The downmix image readers against hostile images, through its three
// plug-in libraries.
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageReaderBounds;

INSTANTIATE_TEST_SUITE_P(Downmix, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"Downmix", KIV_DOWNMIX_DEFINITION_LIBRARY,
                                                         KIV_DOWNMIX_COMPILER_LIBRARY, KIV_DOWNMIX_PROCESSOR_LIBRARY,
                                                         {}}),
                         Kiv::Testing::EffectName);

}  // namespace

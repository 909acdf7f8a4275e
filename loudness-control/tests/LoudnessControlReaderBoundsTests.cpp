// The loudness control image readers against hostile images, through its three
// plug-in libraries.
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageReaderBounds;

INSTANTIATE_TEST_SUITE_P(LoudnessControl, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"LoudnessControl", KIV_LOUDNESS_CONTROL_DEFINITION_LIBRARY,
                                                         KIV_LOUDNESS_CONTROL_COMPILER_LIBRARY, KIV_LOUDNESS_CONTROL_PROCESSOR_LIBRARY,
                                                         {}}),
                         Kiv::Testing::EffectName);

}  // namespace

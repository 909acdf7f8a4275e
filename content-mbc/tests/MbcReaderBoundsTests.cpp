// The image readers of both multi-band compressor effects against hostile
// images, through their plug-in libraries.
#include "kiv/testing/ImageReaderBounds.h"

namespace {

using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageKind;
using Kiv::Testing::ImageReaderBounds;

const std::vector<Kiv::Testing::CountWord> kBandCounts = {{ImageKind::Parameters, 0, "bandCount"},
                                                          {ImageKind::Compiled, 28, "bandCount"}};

INSTANTIATE_TEST_SUITE_P(ContentMbc, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"ContentMbc", KIV_CONTENT_MBC_DEFINITION_LIBRARY,
                                                         KIV_CONTENT_MBC_COMPILER_LIBRARY,
                                                         KIV_CONTENT_MBC_PROCESSOR_LIBRARY, kBandCounts}),
                         Kiv::Testing::EffectName);
INSTANTIATE_TEST_SUITE_P(MultiBandCompressor, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"MultiBandCompressor", KIV_MBC_DEFINITION_LIBRARY,
                                                         KIV_MBC_COMPILER_LIBRARY, KIV_MBC_PROCESSOR_LIBRARY,
                                                         kBandCounts}),
                         Kiv::Testing::EffectName);

}  // namespace

// The image-reader bounds suite's tests, compiled once: every test executable that
// instantiates the suite links kiv-image-reader-bounds.
#include "kiv/testing/ImageReaderBounds.h"

namespace Kiv::Testing {

std::string EffectName(const ::testing::TestParamInfo<EffectPlugins>& info) { return info.param.name; }

TEST_P(ImageReaderBounds, HostileFeatureImagesAreRefusedByEveryReader) {
    RefuseEveryHostileImage(ImageKind::Feature);
}

TEST_P(ImageReaderBounds, HostileParameterImagesAreRefusedByEveryReader) {
    RefuseEveryHostileImage(ImageKind::Parameters);
}

TEST_P(ImageReaderBounds, HostileCompiledImagesAreRefusedByEveryReader) {
    RefuseEveryHostileImage(ImageKind::Compiled);
    // The running processor still takes the valid image.
    EXPECT_TRUE(m_running->InstanceUpdateCompiledParameters(m_compiled.Get()));
}

TEST_P(ImageReaderBounds, PayloadsShorterThanTheHeadAreRefusedUnread) {
    if (GetParam().headReaders.empty()) GTEST_SKIP() << "the effect has no counted image";
    for (const HeadReader& reader : GetParam().headReaders) ExpectShortPayloadsRefused(reader);
}

// A quarter of each image's payload words a test, so that a large image's
// sweeps run side by side.
TEST_P(ImageReaderBounds, ExtremeValuesInTheFirstQuarterOfThePayloadLeaveNothingBehind) { SweepPayloadWords(0, 4); }

TEST_P(ImageReaderBounds, ExtremeValuesInTheSecondQuarterOfThePayloadLeaveNothingBehind) { SweepPayloadWords(1, 4); }

TEST_P(ImageReaderBounds, ExtremeValuesInTheThirdQuarterOfThePayloadLeaveNothingBehind) { SweepPayloadWords(2, 4); }

TEST_P(ImageReaderBounds, ExtremeValuesInTheLastQuarterOfThePayloadLeaveNothingBehind) { SweepPayloadWords(3, 4); }

}  // namespace Kiv::Testing

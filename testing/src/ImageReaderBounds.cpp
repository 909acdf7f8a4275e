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

TEST_P(ImageReaderBounds, ExtremeValuesInEveryPayloadWordLeaveNothingBehind) {
    for (ImageKind kind : {ImageKind::Feature, ImageKind::Parameters, ImageKind::Compiled}) SweepPayloadWords(kind);
}

}  // namespace Kiv::Testing

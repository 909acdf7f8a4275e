// FEAT, UNCO and COMP images: sizes, round trips under both effect uuids,
// refusals, flag words, and compiled images whose words are not what a
// compile writes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "MbcTestSupport.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/ImageReaderFuzzing.h"

namespace {

using namespace MbcTest;

// Writes records of the compressor to images, reads them back and compares sizes, result codes,
// bytes and processed audio. The helpers follow the two steps of the interface, asking for the
// size first and then writing or reading. Records come from the support types, all with three
// bands to match this configuration. Some tests alter the bytes of an image and renew its
// checksums, while others alter the record after it was read.
const KivMultiBandCompressorFeatureConfig kFeature{3};

// Failures are reported with EXPECT, so the image is returned in any case and the test that called
// goes on.
std::vector<std::uint8_t> ParametersImage(const GUID& uuid, const KivMultiBandCompressorParameters* p) {
    std::uint64_t size = 0;
    EXPECT_EQ(kivMultiBandCompressorGetParametersImageSize(p, &size), 0);
    std::vector<std::uint8_t> image(size);
    EXPECT_EQ(kivMultiBandCompressorWriteParametersImage(uuid, image.data(), p), 0);
    return image;
}

std::vector<std::uint8_t> CompiledImage(const GUID& uuid, const KivMultiBandCompressorCompiledParameters* c) {
    std::uint64_t size = 0;
    EXPECT_EQ(kivMultiBandCompressorGetCompiledParametersImageSize(c, &size), 0);
    std::vector<std::uint8_t> image(size);
    EXPECT_EQ(kivMultiBandCompressorWriteCompiledParametersImage(uuid, image.data(), c), 0);
    return image;
}

// Reads a COMP image into fresh aligned memory.
Block ReadCompiled(const GUID& uuid, const std::vector<std::uint8_t>& image, KivModuleResult expected = 0) {
    std::uint64_t size = 0;
    const KivModuleResult sized =
        kivMultiBandCompressorGetCompiledParametersSizeFromImage(uuid, image.data(), image.size(), &size);
    EXPECT_EQ(sized, expected);
    // A refusal shows at the size query already, so there is no memory to read into and the caller
    // gets a null block.
    if (sized != 0) return nullptr;
    Block memory = Zeroed(size);
    EXPECT_EQ(kivMultiBandCompressorReadCompiledParametersImage(
                  uuid, image.data(), image.size(),
                  reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(memory.get()), size),
              0);
    return memory;
}

TEST(MultiBandCompressorImages, SizesFollowTheBandCount) {
    std::uint64_t size = 0;
    EXPECT_EQ(kivMultiBandCompressorGetFeatureConfigurationImageSize(&kFeature, &size), 0);
    EXPECT_EQ(size, 44u);
    Params params(1, -20.0f, 4.0f);
    // 60 fixed bytes and 52 per band, 216 for three.
    EXPECT_EQ(ParametersImage(KivContentMbcUuid, params.p).size(), 60u + 52u * 3u);
    Compiled compiled(params);
    // The sum is 760. The record is a floating one, yet its image has room for all 22 sections of
    // the five-output network, though that mode uses two per band.
    ASSERT_EQ(compiled.result, 0);
    // 36 + 52 + 4(n + 1) + 20 S(n + 2) + 4(n + 2) + 64n + 4 for n = 3.
    EXPECT_EQ(CompiledImage(KivContentMbcUuid, compiled.c).size(), 36u + 52u + 16u + 20u * 22u + 20u + 192u + 4u);
    // 21 bands are beyond the limit, and the size query itself refuses them.
    const KivMultiBandCompressorFeatureConfig tooMany{21};
    EXPECT_EQ(kivMultiBandCompressorGetFeatureConfigurationImageSize(&tooMany, &size), -1004000);
}

TEST(MultiBandCompressorImages, EachEffectReadsOnlyItsOwnImages) {
    Params params(0, -20.0f, 4.0f);
    // Values set apart from those Params gives, so a reader that left fields at their defaults
    // would be noticed.
    params.p->preGain = 3.0f;
    params.p->bands[1].attack = 17;
    params.p->crossFadeSmoothing = 80.0f;
    const auto content = ParametersImage(KivContentMbcUuid, params.p);
    const auto plain = ParametersImage(KivMultiBandCompressorUuid, params.p);
    ASSERT_NE(content, plain) << "the uuids differ, so do the images";
    std::uint64_t size = 0;
    EXPECT_EQ(kivMultiBandCompressorGetParametersSizeFromImage(KivMultiBandCompressorUuid, content.data(), content.size(),
                                                               &size),
              -1005002);
    ASSERT_EQ(kivMultiBandCompressorGetParametersSizeFromImage(KivContentMbcUuid, content.data(), content.size(), &size), 0);
    // The record in memory takes 188 bytes and its image 216.
    EXPECT_EQ(size, 32u + 3u * 52u);
    // Eight-byte elements give the record suitable alignment; 188 / 8 + 1 is 24 of them, or 192
    // bytes.
    std::vector<std::uint64_t> memory(size / 8 + 1);
    auto* read = reinterpret_cast<KivMultiBandCompressorParameters*>(memory.data());
    // Four bytes short of the size just reported, which must be refused instead of filling the
    // record in part.
    EXPECT_EQ(kivMultiBandCompressorReadParametersImage(KivContentMbcUuid, content.data(), content.size(), read, size - 4),
              -1005006);
    ASSERT_EQ(kivMultiBandCompressorReadParametersImage(KivContentMbcUuid, content.data(), content.size(), read, size), 0);
    EXPECT_EQ(read->bandCount, 3u);
    EXPECT_EQ(read->compressorMode, 0u);
    EXPECT_EQ(read->preGain, 3.0f);
    EXPECT_EQ(read->crossFadeSmoothing, 80.0f);
    EXPECT_EQ(std::memcmp(read->bands, params.p->bands, 3 * 52), 0);
    // Writing the record that was read must give the same bytes, which also covers the fields not
    // compared one by one.
    EXPECT_EQ(ParametersImage(KivContentMbcUuid, read), content);

    std::vector<std::uint8_t> feature(44);
    ASSERT_EQ(kivMultiBandCompressorWriteFeatureConfigurationImage(KivMultiBandCompressorUuid, feature.data(), &kFeature), 0);
    KivMultiBandCompressorFeatureConfig f{};
    // The feature image carries the uuid as well, so the other effect gets the same refusal code
    // as for parameters.
    EXPECT_EQ(kivMultiBandCompressorReadFeatureConfigurationImage(KivContentMbcUuid, feature.data(), 44, &f), -1005002);
    ASSERT_EQ(kivMultiBandCompressorReadFeatureConfigurationImage(KivMultiBandCompressorUuid, feature.data(), 44, &f), 0);
    EXPECT_EQ(f.numCompressorBands, 3u);
}

// An image whose mode no processor runs is refused rather than read.
TEST(MultiBandCompressorImages, UnknownCompressorModeIsRefused) {
    Params params(2, -20.0f, 4.0f);
    const auto image = ParametersImage(KivContentMbcUuid, params.p);  // the parameter check lets mode 2 pass
    std::uint64_t size = 0;
    // The size query still succeeds for mode 2; the refusal comes with the read.
    ASSERT_EQ(kivMultiBandCompressorGetParametersSizeFromImage(KivContentMbcUuid, image.data(), image.size(), &size), 0);
    std::vector<std::uint64_t> memory(size / 8 + 1);
    auto* read = reinterpret_cast<KivMultiBandCompressorParameters*>(memory.data());
    EXPECT_EQ(kivMultiBandCompressorReadParametersImage(KivContentMbcUuid, image.data(), image.size(), read, size), -1005000);
    // Nor does such a record compile into an image.
    Compiled compiled(params);
    std::uint64_t imageSize = 0;
    // The result of the compile is not checked here. What counts is that the record it leaves
    // behind is refused when an image size is asked for.
    EXPECT_EQ(kivMultiBandCompressorGetCompiledParametersImageSize(compiled.c, &imageSize), -1003015);
}

// Only the word 1 turns a band or its centre protection on: any other flag
// word reads as off, and the image written again from that record reads back
// to the same record, bands pointer included, as the image fuzzer requires.
TEST(MultiBandCompressorImages, BandFlagsAreOnOnlyForTheWordOne) {
    Params params(1, -20.0f, 4.0f);
    const auto unco = ParametersImage(KivContentMbcUuid, params.p);
    // Bands start at byte 52, after 36 bytes of header with its checksum and 16 more. Band 1 is
    // then at 104, and the centre flag of band 2 at 52 + 104 + 44 = 200.
    constexpr std::size_t bandAt = 36 + 16, bandBytes = 52, centreOffset = 44;
    struct FlagCase {
        std::uint32_t enableWord, centreWord;
        std::uint32_t enable, centre;
    };
    // A reader that took any nonzero word as on would fail for 2, 0xAEC7, 0x100 and 0xFFFFFFFF.
    // The two flags vary independently, so a mix-up between them shows too.
    const FlagCase cases[] = {{1, 1, 1, 1}, {0, 1, 0, 1}, {2, 1, 0, 1}, {1, 0xAEC7, 1, 0}, {0xFFFFFFFFu, 0x100, 0, 0}};
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.enableWord << " " << c.centreWord);
        std::vector<std::uint8_t> image = unco;
        std::memcpy(&image[bandAt + bandBytes], &c.enableWord, 4);                     // band 1
        std::memcpy(&image[bandAt + 2 * bandBytes + centreOffset], &c.centreWord, 4);  // band 2
        // The header checksum covers bytes 0 to 31 and sits at 32. The payload checksum covers
        // everything from 36 up to the last four bytes, 176 bytes in an image of 216, and sits in
        // those four. Without new checksums the altered image would no longer match them.
        const std::uint32_t header = kivCrc32(image.data(), 32), payload = kivCrc32(&image[36], image.size() - 40);
        std::memcpy(&image[32], &header, 4);
        std::memcpy(&image[image.size() - 4], &payload, 4);
        std::uint64_t size = 0;
        ASSERT_EQ(kivMultiBandCompressorGetParametersSizeFromImage(KivContentMbcUuid, image.data(), image.size(), &size), 0);
        std::vector<std::uint64_t> memory(size / 8 + 1);
        auto* read = reinterpret_cast<KivMultiBandCompressorParameters*>(memory.data());
        ASSERT_EQ(kivMultiBandCompressorReadParametersImage(KivContentMbcUuid, image.data(), image.size(), read, size), 0);
        EXPECT_EQ(read->bands[1].enable, c.enable);
        EXPECT_EQ(read->bands[2].centerProtectionEnable, c.centre);
        // Fields near the altered words must keep their values, which shows that the patches hit
        // the intended flags and nothing else.
        EXPECT_EQ(read->bands[0].enable, 1u);
        EXPECT_EQ(read->bands[2].centerProtectionLevel, params.p->bands[2].centerProtectionLevel);

        const GUID& uuid = KivContentMbcUuid;
        // Passes the reader, check, size and writer functions to the shared checker as one family,
        // bound to this uuid, for the image with the altered flags.
        EXPECT_TRUE(Kiv::Testing::ReaderFamilyHolds<KivMultiBandCompressorParameters>(
            image.data(), image.size(),
            [&](const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) {
                return kivMultiBandCompressorGetParametersSizeFromImage(uuid, i, n, s);
            },
            [&](const std::uint8_t* i, std::uint64_t n, KivMultiBandCompressorParameters* r, std::uint64_t s) {
                return kivMultiBandCompressorReadParametersImage(uuid, i, n, r, s);
            },
            [](const KivMultiBandCompressorParameters* r) {
                const KivMultiBandCompressorFeatureConfig feature{r->bandCount};
                return kivMultiBandCompressorCheckParameters(&feature, r);
            },
            kivMultiBandCompressorGetParametersImageSize,
            [&](std::uint8_t* b, const KivMultiBandCompressorParameters* r) {
                return kivMultiBandCompressorWriteParametersImage(uuid, b, r);
            }));
    }
}

TEST(MultiBandCompressorImages, CompiledRoundTripProcessesLikeTheRecord) {
    for (std::uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        Params params(mode, -30.0f, 3.0f);
        // Band 0 now starts above 0 Hz, so there is signal below the bands that the contiguous
        // mode has to pass on.
        params.p->bands[0].lowerCutoffFrequency = 50.0f;
        // At 48 kHz sampling this edge is above half the rate, and the floating mode is expected
        // to compile it all the same.
        if (mode == 1) params.p->bands[2].upperCutoffFrequency = 48000.0f;
        Compiled compiled(params);
        ASSERT_EQ(compiled.result, 0);
        const auto image = CompiledImage(KivMultiBandCompressorUuid, compiled.c);
        // The other effect's uuid is expected to be refused at the size query; the null block it
        // returns is dropped.
        ReadCompiled(KivContentMbcUuid, image, -1005002);
        Block read = ReadCompiled(KivMultiBandCompressorUuid, image);
        ASSERT_TRUE(read);
        const auto* c = reinterpret_cast<const KivMultiBandCompressorCompiledParameters*>(read.get());
        EXPECT_EQ(CompiledImage(KivMultiBandCompressorUuid, c), image);
        Instance direct(compiled.c), fromImage(c);
        // Twelve whole blocks, so Run leaves no unprocessed tail that would match by itself.
        std::vector<std::vector<float>> in(2, std::vector<float>(256 * 12));
        for (std::size_t t = 0; t < in[0].size(); ++t) {
            // About 382 Hz on the left and 2368 Hz on the right, which fall in different bands,
            // and both well above the threshold of -30, so the comparison covers bands at work.
            in[0][t] = 0.6f * float(std::sin(0.05 * double(t)));
            in[1][t] = 0.3f * float(std::sin(0.31 * double(t)));
        }
        // Compared exactly, without a tolerance: any difference in a value the processing uses
        // could show in the output.
        EXPECT_EQ(direct.Run(in), fromImage.Run(in));
    }
}

// Flags and edges from an image need not be 0/1 or in range: the instance
// indexes only its own buffers and the detector windows stay valid.
TEST(MultiBandCompressorImages, CompiledWordsOutsideWhatACompileWritesStayInBounds) {
    Params params(0, -30.0f, 3.0f);
    // A lower edge above 0 Hz, so the record is compiled with signal below band 0 before its flags
    // are overwritten.
    params.p->bands[0].lowerCutoffFrequency = 50.0f;
    Compiled compiled(params);
    ASSERT_EQ(compiled.result, 0);
    const std::uint32_t n = 3;
    // As floats these are a NaN, negative zero and a tiny denormal, and DetectorFrequency turns
    // all three into 20. As flags they are nonzero, so every output counts as on. Taken directly
    // as the buffer offset b, they would index far outside the tables.
    for (std::uint32_t word : {0xFFFFFFFFu, 0x80000000u, 7u}) {
        SCOPED_TRACE(word);
        const auto image = CompiledImage(KivMultiBandCompressorUuid, compiled.c);
        Block read = ReadCompiled(KivMultiBandCompressorUuid, image);
        auto* c = reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(read.get());
        // All n + 2 flags, including those for the outputs below and above the bands.
        for (std::uint32_t i = 0; i < n + 2; ++i) c->outputFlags[i] = word;
        std::uint32_t bits = word;
        // Copied as bits, since an assignment would convert the integer to a float value and lose
        // the pattern.
        for (std::uint32_t i = 0; i <= n; ++i) std::memcpy(&c->crossoverFrequencies[i], &bits, 4);
        // Expected to initialise: the sections are unchanged, so the stability check sees the
        // coefficients the compile wrote.
        Instance instance(c);
        std::vector<std::vector<float>> in(2, std::vector<float>(256 * 4, 0.25f));
        const auto out = instance.Run(in);
        for (const auto& ch : out)
            for (float x : ch) ASSERT_TRUE(std::isfinite(x));
    }
}

}  // namespace

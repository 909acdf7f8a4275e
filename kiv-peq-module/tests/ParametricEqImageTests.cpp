// FEAT, UNCO and COMP images of the parametric equalizer: layout, round
// trips and the refusal of damaged or foreign images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "PeqTestSupport.h"
#include "kiv/plugin-core/BinaryImage.h"

using namespace PeqTest;

namespace {

// Asks for the size first, then writes into a buffer of exactly that size. The 0xAA fill makes a
// skipped byte visible: the layout test expects the reserved word to be 0, which holds only if the
// writer stores it. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::vector<std::uint8_t> WriteCompiled(const KivParametricEqualizerCompiledParameters* record)
{
    std::uint64_t size = 0;
    EXPECT_EQ(kivParametricEqualizerGetCompiledParametersImageSize(record, &size), 0);
    std::vector<std::uint8_t> image(size, 0xAA);
    EXPECT_EQ(kivParametricEqualizerWriteCompiledParametersImage(image.data(), record), 0);
    return image;
}

// Rewrites both CRCs so that only the field under test is wrong.
void Reseal(std::vector<std::uint8_t>& image)
{
    // The header CRC at byte 32 covers bytes 0 to 31. The payload starts at 36 and its CRC takes
    // the last four bytes, so the payload is size - 40 bytes long. The image must hold at least 40
    // bytes, or that unsigned subtraction wraps; at exactly 40 the payload is empty and its CRC
    // sits at 36.
    kivWriteUInt32(image.data() + 32, kivCrc32(image.data(), 32));
    kivWriteUInt32(image.data() + image.size() - 4, kivCrc32(image.data() + 36, image.size() - 40));
}

// Uses channels 1 and 0, so it compiles only for configurations with two or more channels.
Parameters ThreeFilters()
{
    return Parameters({Filter(KivEqTypePeaking, 1000.0f, 1.5f, 6.0f, 2, 1),
                       Filter(KivEqTypeLowPass, 9000.0f, 0.7f, -1.0f, 3, 0, KivEqTopologyElliptic),
                       Filter(KivEqTypeHighShelf, 5000.0f, 0.9f, 2.5f, 2, 0)},
                      2400, 35.0f);
}

TEST(ParametricEqImages, FeatureImageRoundTrip)
{
    const KivParametricEqualizerFeatureConfig feature{17, 1234};
    std::uint64_t size = 0;
    ASSERT_EQ(kivParametricEqualizerGetFeatureConfigurationImageSize(&feature, &size), 0);
    // 36 bytes of header, two 32-bit payload words and a 4-byte CRC: 36 + 8 + 4 = 48.
    ASSERT_EQ(size, 48u);
    std::vector<std::uint8_t> image(size);
    ASSERT_EQ(kivParametricEqualizerWriteFeatureConfigurationImage(image.data(), &feature), 0);
    EXPECT_EQ(std::memcmp(image.data() + 8, "FEAT", 4), 0);
    std::uint32_t words[2];
    kivReadWordArray(image.data() + 36, words, 2);
    EXPECT_EQ(words[0], 17u);
    EXPECT_EQ(words[1], 1234u);

    ASSERT_EQ(kivParametricEqualizerGetFeatureConfigurationSizeFromImage(image.data(), image.size(), &size), 0);
    EXPECT_EQ(size, 8u);
    KivParametricEqualizerFeatureConfig read{};
    ASSERT_EQ(kivParametricEqualizerReadFeatureConfigurationImage(image.data(), image.size(), &read), 0);
    EXPECT_EQ(read.numFilters, 17u);
    EXPECT_EQ(read.smoothingNumSamples, 1234u);

    // A count of 0 lies below the allowed 1 to 50, so the writer refuses it.
    const KivParametricEqualizerFeatureConfig bad{0, 1234};
    EXPECT_EQ(kivParametricEqualizerWriteFeatureConfigurationImage(image.data(), &bad), -1004000);
}

TEST(ParametricEqImages, ParametersImageRoundTrip)
{
    Parameters params = ThreeFilters();
    std::uint64_t size = 0;
    ASSERT_EQ(kivParametricEqualizerGetParametersImageSize(params.record, &size), 0);
    // 40 bytes of header and CRCs, 12 of fixed fields and 28 per filter: 40 + 12 + 84 = 136. In
    // memory the fixed part takes 24 bytes instead, which gives 108.
    ASSERT_EQ(size, 28u * 3 + 52);
    std::vector<std::uint8_t> image(size);
    ASSERT_EQ(kivParametricEqualizerWriteParametersImage(image.data(), params.record), 0);

    std::uint64_t recordSize = 0;
    ASSERT_EQ(kivParametricEqualizerGetParametersSizeFromImage(image.data(), image.size(), &recordSize), 0);
    ASSERT_EQ(recordSize, 28u * 3 + 24);
    // One byte short: refused, nothing written.
    std::vector<std::uint8_t> memory(recordSize, 0x5C);
    EXPECT_EQ(kivParametricEqualizerReadParametersImage(image.data(), image.size(), reinterpret_cast<KivParametricEqualizerParameters*>(memory.data()), recordSize - 1),
              -1005006);
    EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](std::uint8_t b) { return b == 0x5C; }));

    AlignedBuffer copy = AllocateAligned(recordSize);
    auto* read = reinterpret_cast<KivParametricEqualizerParameters*>(copy.get());
    ASSERT_EQ(kivParametricEqualizerReadParametersImage(image.data(), image.size(), read, recordSize), 0);
    EXPECT_EQ(read->numFilters, 3u);
    EXPECT_EQ(read->smoothingNumSamples, 2400u);
    EXPECT_EQ(read->crossFadeSmoothing, 35.0f);
    // The reader points filters at the bytes right behind the 24-byte fixed part, inside the
    // caller's block. A plain byte copy of the record would therefore still point into the old
    // block.
    EXPECT_EQ(read->filters, reinterpret_cast<KivParametricEqualizerFilter*>(copy.get() + 24));
    EXPECT_EQ(std::memcmp(read->filters, params.record->filters, 3 * 28), 0);

    // 16 dB is above the gain limit. The size query validates the values too, so no size is given
    // for a record that may not be written.
    params.record->filters[2].gainDb = 16.0f;
    EXPECT_EQ(kivParametricEqualizerGetParametersImageSize(params.record, &size), -1004009);
}

TEST(ParametricEqImages, CompiledImageLayoutAndRoundTrip)
{
    Parameters params = ThreeFilters();
    Compiled compiled(Config(44100, 128, 2), params);
    ASSERT_EQ(compiled.result, 0);
    const auto image = WriteCompiled(compiled.record);
    // 40 bytes of header and CRCs, 40 of fixed payload and 44 per filter: 40 + 40 + 132 = 212.
    ASSERT_EQ(image.size(), 44u * 3 + 80);
    std::uint32_t words[8];
    kivReadWordArray(image.data() + 36, words, 8);
    // Configuration section: frames, channels, rate per direction.
    EXPECT_EQ(words[0], 128u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 44100u);
    EXPECT_EQ(words[6], 0u);  // reserved
    // Word 7 lies at byte 36 + 28 = 64, the offset the damage cases below overwrite.
    EXPECT_EQ(words[7], 3u);  // numFilters

    std::uint64_t size = 0;
    ASSERT_EQ(kivParametricEqualizerGetCompiledParametersSizeFromImage(image.data(), image.size(), &size), 0);
    ASSERT_EQ(size, 160u + 64);
    AlignedBuffer memory = AllocateAligned(size);
    auto* read = reinterpret_cast<KivParametricEqualizerCompiledParameters*>(memory.get());
    // Too large a size is refused as well: the caller has to pass exactly the size the query
    // returned.
    EXPECT_EQ(kivParametricEqualizerReadCompiledParametersImage(image.data(), image.size(), read, size + 32), -1005006);
    ASSERT_EQ(kivParametricEqualizerReadCompiledParametersImage(image.data(), image.size(), read, size), 0);
    EXPECT_EQ(std::memcmp(&read->config, &compiled.record->config, 40), 0);
    EXPECT_EQ(std::memcmp(read->filters, compiled.record->filters, 3 * 44), 0);
    // Writing the read record again must give the same bytes, which ties reader and writer
    // together beyond the fields compared above.
    EXPECT_EQ(WriteCompiled(read), image);
}

TEST(ParametricEqImages, DamagedOrForeignImagesAreRefused)
{
    Parameters params = ThreeFilters();
    Compiled compiled(Config(), params);
    ASSERT_EQ(compiled.result, 0);
    const auto good = WriteCompiled(compiled.record);
    struct Case {
        const char* name;
        void (*damage)(std::vector<std::uint8_t>&);
        KivModuleResult expected;
    };
    // The first two cases leave the CRC stale on purpose; the tag, version and count cases reseal,
    // so the check behind the CRCs has to answer. Four filters would need 4 * 44 + 80 = 256 bytes
    // where the image has 212, while 51 is refused by range before its size matters. At 72 bytes
    // the payload ends right after the count word. The last case drops 8 bytes but keeps the
    // stated total, and the length error wins over the broken payload CRC.
    const Case cases[] = {
        {"payload byte", [](std::vector<std::uint8_t>& i) { i[60] ^= 1; }, -1005005},
        {"payload CRC", [](std::vector<std::uint8_t>& i) { i.back() ^= 0x80; }, -1005005},
        {"tag", [](std::vector<std::uint8_t>& i) { std::memcpy(&i[8], "UNCO", 4); Reseal(i); }, -1005001},
        {"uuid", [](std::vector<std::uint8_t>& i) { i[12] ^= 0xFF; Reseal(i); }, -1005002},
        {"image version", [](std::vector<std::uint8_t>& i) { kivWriteUInt32(&i[28], 2); Reseal(i); }, -1005003},
        {"container version", [](std::vector<std::uint8_t>& i) { kivWriteUInt32(&i[0], 2); Reseal(i); }, -1005004},
        {"filter count beyond the image",
         [](std::vector<std::uint8_t>& i) { kivWriteUInt32(&i[36 + 28], 4); Reseal(i); }, -1005006},
        {"filter count outside 1..50",
         [](std::vector<std::uint8_t>& i) { kivWriteUInt32(&i[36 + 28], 51); Reseal(i); }, -1004000},
        // The header's total is the whole blob, CRCs valid: nothing past it may be read.
        {"empty payload, 40 bytes",
         [](std::vector<std::uint8_t>& i) { i.resize(40); kivWriteUInt32(&i[4], 40); Reseal(i); }, -1005006},
        {"payload ending inside the counts",
         [](std::vector<std::uint8_t>& i) { i.resize(72); kivWriteUInt32(&i[4], 72); Reseal(i); }, -1005006},
        {"header states more than the blob holds",
         [](std::vector<std::uint8_t>& i) { i.resize(i.size() - 8); }, -1005006},
    };
    for (const auto& c : cases) {
        // Each case damages its own copy, so damage does not add up.
        auto image = good;
        c.damage(image);
        std::uint64_t size = 0;
        EXPECT_EQ(kivParametricEqualizerGetCompiledParametersSizeFromImage(image.data(), image.size(), &size), c.expected) << c.name;
    }

    // A record that would not run is not written either.
    compiled.record->filters[0].channelIndex = 2;
    std::vector<std::uint8_t> image(good.size());
    EXPECT_EQ(kivParametricEqualizerWriteCompiledParametersImage(image.data(), compiled.record), -1003010);
}

}  // namespace

// The compile step and the images of the stereo widener: what a compiled
// image carries for each mode and rate, the refused parameters and
// configurations, and the image readers' answers to damaged images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kiv/ox7u/FilterChunk.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "StereoWidenerTestSupport.h"

namespace {

using namespace StereoWidenerTest;
namespace C = Kiv::Ox7u::FilterChunk;

// The sum of 36 header bytes, 24 of configuration, 4 of the reserved word and 4 of the inner
// length.
constexpr std::size_t kInner = 68;  // the inner image's offset in the outer image

// Integer division drops the remainder, so 941 to a multiple of 16 gives 956 / 16 = 59, then 944.
// A multiple stays as it is.
std::uint32_t RoundUp(std::uint32_t x, std::uint32_t to) { return (x + to - 1) / to * to; }

// The CHAN chunk of a built-in set at `rate`: 24 bytes of head, then per
// section 96 + (L' rounded up to 16, + 2) x C x 8, L' = ceil(len x rate / 48000).
std::uint32_t ExpectedChanBytes(std::uint32_t mode, std::uint32_t rate)
{
    std::uint32_t bytes = 0;
    const std::uint8_t* set = kivStereoWidenerGetBuiltinFilterSet(mode, &bytes);
    KivFilterSetView view;
    EXPECT_EQ(kivFilterSetRead(set, bytes, &view), 0);
    std::uint32_t total = C::kHeadBytes;
    for (std::uint32_t s = 0; s < 2; ++s) {
        const std::uint32_t len = C::ReadU32(view.rchn + view.sectionOffset[s] + C::kSectionLength);
        // Computed in floating point so that the fraction survives until ceil: a length of 1024 at
        // 44100 Hz gives 940.8 and so 941, which the next line rounds to 944.
        const auto resampled = static_cast<std::uint32_t>(std::ceil(static_cast<double>(len) * rate / 48000.0));
        // At 48000 Hz the set is taken as it is, without resampling and so without rounding.
        const std::uint32_t n = rate == 48000 ? len : RoundUp(resampled, 16);
        // Two sections of length 1024 with three channels give 24 + 2 x (96 + 1026 x 3 x 8) =
        // 49464 bytes, the first row of the table below.
        total += 96 + (n + 2) * view.channels * 8;
    }
    return total;
}

TEST(StereoWidenerCompile, ImagesCarryTheSetAtTheStreamRateAndTheRequirementsOfBothSets)
{
    // The outer size is the filter's plus 180: 68 bytes before the inner image, 108 that the inner
    // image adds around the chunk and 4 for the outer CRC. For the first row that is 49464 + 180 =
    // 49644.
    const struct {
        std::uint32_t rate, mode, filterBytes, outerBytes;
    } cases[] = {
        {48000, 0, 49464, 49644},
        {48000, 1, 27960, 28140},
        {44100, 0, 45624, 45804},
        {96000, 0, 98616, 98796},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, mode " << c.mode);
        // The sizes must be the same for both channel counts, since the stream's channels do not
        // change the stored filter.
        for (const std::uint32_t channels : {2u, 6u}) {
            const KivModuleConfig config = Config(c.rate, 256, channels);
            const Compiled compiled = Compile(config, {50.0f, c.mode});
            ASSERT_EQ(compiled.result, 0);
            const std::vector<std::uint8_t> image = WriteImage(compiled.record());
            ASSERT_EQ(image.size(), c.outerBytes);
            // Ties the helper's formula to the fixed numbers of the table, so an error in either
            // one shows.
            EXPECT_EQ(c.filterBytes, ExpectedChanBytes(c.mode, c.rate));
            // The inner image's length stands twice, in the outer payload and in the inner header,
            // and the two must agree. The 108 bytes are 104 before the chunk and 4 of CRC.
            EXPECT_EQ(Word(image, 64), c.filterBytes + 108) << "inner image length";
            EXPECT_EQ(Word(image, kInner + 4), c.filterBytes + 108);
            // Configuration sections: frame count, channel count, rate per direction.
            for (const std::size_t at : {std::size_t{36}, kInner + 36}) {
                // The inner image has the same 36-byte header as the outer one, so its
                // configuration starts at the same distance from its beginning.
                EXPECT_EQ(Word(image, at), 256u);
                EXPECT_EQ(Word(image, at + 4), channels);
                EXPECT_EQ(Word(image, at + 8), c.rate);
            }
            // The requirement words, the maxima over both built-in sets.
            EXPECT_EQ(Word(image, kInner + 64), 49548u);
            // These values are the same in every row, although the mode changes. This shows that
            // the requirements come from both sets and not from the selected one.
            EXPECT_EQ(Word(image, kInner + 68), 48000u);
            EXPECT_EQ(Word(image, kInner + 72), 48000u);
            EXPECT_EQ(Word(image, kInner + 76), 3u);
            EXPECT_EQ(Word(image, kInner + 80), 1024u);
            EXPECT_EQ(Float(image, kInner + 84), 21.0f);
            EXPECT_EQ(Word(image, kInner + 88), 4u);
            EXPECT_EQ(Float(image, kInner + 92), 0.44f);
            // The length appears in the core's fields and again as the first word of the chunk,
            // directly in front of the CHAN tag.
            EXPECT_EQ(Word(image, kInner + 100), c.filterBytes);
            // The CHAN chunk itself.
            EXPECT_EQ(Word(image, kInner + 104), c.filterBytes);
            EXPECT_EQ(std::memcmp(&image[kInner + 108], "CHAN", 4), 0);
            // The chunk carries the stream's rate, which shows that the set was converted and not
            // merely copied.
            EXPECT_EQ(Word(image, kInner + 104 + 12), c.rate);
        }
    }
}

TEST(StereoWidenerCompile, CrossFadeTimeBecomesTheOnePoleCoefficient)
{
    // The rows include both ends of the permitted time, 0 and 100 ms. At 0 ms the formula would
    // divide by zero, so the expected coefficient is set to 1, a change at once.
    const struct {
        std::uint32_t rate;
        float ms;
    } cases[] = {{48000, 50.0f}, {44100, 100.0f}, {192000, 1.0f}, {48000, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ms << " ms at " << c.rate << " Hz");
        const Compiled compiled = Compile(Config(c.rate), {c.ms, 0});
        ASSERT_EQ(compiled.result, 0);
        // Reaches -100 dB after the time: (1 - c)^(rate x ms / 1000) = 1e-5.
        const double expected = c.ms == 0.0f ? 1.0 : 1.0 - std::pow(10.0, -5000.0 / (c.rate * double{c.ms}));
        // For 50 ms at 48000 Hz there are 2400 samples, and 1 - 10^(-5 / 2400) is about 0.00479.
        // The small absolute part of the tolerance allows for float rounding.
        EXPECT_NEAR(compiled.record()->inner->crossFadeCoefficient, expected, 1e-5 * expected + 1e-7);
    }
}

TEST(StereoWidenerCompile, RefusesParametersAndConfigurationsOutOfRange)
{
    // Every ordered comparison with NaN is false, so a range check written as two refusals would
    // let it through. The row guards against that.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        KivModuleConfig config;
        KivStereoWidenerWrapperParameters params;
        KivModuleResult expected;
        // False for rows with bad parameters, because the size functions see the configuration
        // only and must still succeed there.
        bool sizesRefuse;  // the size functions refuse the configuration as well
    } cases[] = {
        {"mode 2", Config(48000), {50.0f, 2}, -1004001, false},
        {"cross-fade below 0", Config(48000), {-0.5f, 0}, -1004000, false},
        {"cross-fade above 100", Config(48000), {100.5f, 0}, -1004000, false},
        {"cross-fade NaN", Config(48000), {nan, 0}, -1004000, false},
        {"48 frames, not a power of two", Config(48000, 48), {50.0f, 0}, -1003002, true},
        {"16 frames", Config(48000, 16), {50.0f, 0}, -1003002, true},
        {"32000 Hz", Config(32000), {50.0f, 0}, -1003001, true},
        {"one channel", Config(48000, 256, 1), {50.0f, 0}, -1003003, true},
        {"nine channels", Config(48000, 256, 9), {50.0f, 0}, -1003003, true},
        {"2 in, 4 out", {48000, 256, 2, 48000, 256, 4}, {50.0f, 0}, -1003003, true},
        {"output rate differs", {48000, 256, 2, 44100, 256, 2}, {50.0f, 0}, -1003001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row has a single fault, so the expected code does not depend on the order of the
        // checks.
        EXPECT_EQ(Compile(c.config, c.params).result, c.expected);
        std::uint64_t size = 0;
        const KivModuleResult sizes = c.sizesRefuse ? c.expected : 0;
        EXPECT_EQ(kivStereoWidenerWrapperGetCompiledParametersSize(&c.config, &size), sizes);
        EXPECT_EQ(kivStereoWidenerWrapperGetInstanceSize(&c.config, &size), sizes);
        // In the other rows the parameters are valid, so these two calls would have nothing to
        // refuse.
        if (!c.sizesRefuse) {
            EXPECT_EQ(kivStereoWidenerWrapperCheckParameters(&c.params), c.expected);
            EXPECT_EQ(kivStereoWidenerWrapperGetParametersImageSize(&c.params, &size), c.expected);
        }
    }
    const std::uint8_t* set = nullptr;
    // Starts at a value other than 0, so the check below proves that a refusal clears the output.
    std::uint32_t bytes = 7;
    EXPECT_EQ(kivStereoWidenerWrapperSelectFilterSet(2, &set, &bytes), -1004001);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(bytes, 0u);
}

TEST(StereoWidenerCompile, CompiledRecordsOfAnySizeFitTheirCapacity)
{
    // The CHAN area of a record holds the converted set of either mode at every rate.
    for (const std::uint32_t rate : KivModuleSharedSampleRates) {
        for (std::uint32_t mode = 0; mode < 2; ++mode) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, mode " << mode);
            // A success together with the exact predicted length shows that no filter was cut to
            // fit its area.
            const Compiled compiled = Compile(Config(rate, 1024, 2), {10.0f, mode});
            ASSERT_EQ(compiled.result, 0);
            EXPECT_EQ(static_cast<std::uint32_t>(compiled.record()->inner->header.filterBytes),
                      ExpectedChanBytes(mode, rate));
        }
    }
}

// Header fields of an image, changed and the header CRC sealed again.
std::vector<std::uint8_t> WithHeaderWord(std::vector<std::uint8_t> image, std::size_t at, std::uint32_t value)
{
    // The image is taken by value, so the caller's valid image stays intact for the next case.
    std::memcpy(&image[at], &value, 4);
    // The header CRC covers the first 32 bytes and is stored right behind them. Without the new
    // seal a reader could report the CRC and not the changed field.
    const std::uint32_t crc = kivCrc32(image.data(), 32);
    std::memcpy(&image[32], &crc, 4);
    return image;
}

TEST(StereoWidenerImages, DamagedHeadersAreRefusedWithTheirCodes)
{
    const KivModuleConfig config = Config(48000);
    const Compiled compiled = Compile(config, {50.0f, 0});
    ASSERT_EQ(compiled.result, 0);
    const std::vector<std::uint8_t> comp = WriteImage(compiled.record());
    const KivStereoWidenerWrapperParameters params{25.0f, 1};
    // 36 bytes of header, 8 of payload and 4 of CRC.
    std::vector<std::uint8_t> unco(48);

    ASSERT_EQ(kivStereoWidenerWrapperWriteParametersImage(unco.data(), &params), 0);

    // The cast gives both list entries the same pointer type. Without it the list mixes const and
    // non-const pointers and its type cannot be deduced.
    for (const std::vector<std::uint8_t>* valid : {&comp, static_cast<const std::vector<std::uint8_t>*>(&unco)}) {
        const bool isComp = valid == &comp;
        SCOPED_TRACE(isComp ? "COMP" : "UNCO");
        std::vector<std::uint8_t> crc = *valid;
        // The payload starts at byte 36. Its CRC is left as it was, so it no longer matches.
        crc[40] ^= 0x01;  // a payload byte
        const struct {
            const char* what;
            std::vector<std::uint8_t> image;
            KivModuleResult expected;
        } cases[] = {
            {"tag", WithHeaderWord(*valid, 8, isComp ? 0x4F434E55u : 0x504D4F43u), -1005001},
            {"uuid", WithHeaderWord(*valid, 12, 0x12345678u), -1005002},
            {"image version", WithHeaderWord(*valid, 28, 9), -1005003},
            {"container version", WithHeaderWord(*valid, 0, 2), -1005004},
            {"payload CRC", crc, -1005005},
        };
        // The size query and the reader must answer the same damage with the same code.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::uint64_t size = 0;
            if (isComp) {
                EXPECT_EQ(kivStereoWidenerWrapperGetCompiledParametersSizeFromImage(c.image.data(), c.image.size(), &size),
                          c.expected);
                // Has exactly the size that the valid image needs, so the damage is the only
                // reason left for a refusal.
                AlignedMemory record(compiled.memory->size());
                EXPECT_EQ(kivStereoWidenerWrapperReadCompiledImage(
                              c.image.data(), c.image.size(),
                              reinterpret_cast<KivStereoWidenerWrapperCompiledParameters*>(record.bytes()),
                              record.size()),
                          c.expected);
            } else {
                EXPECT_EQ(kivStereoWidenerWrapperGetParametersSizeFromImage(c.image.data(), c.image.size(), &size),
                          c.expected);
                KivStereoWidenerWrapperParameters read{};
                EXPECT_EQ(kivStereoWidenerWrapperReadParametersImage(c.image.data(), c.image.size(), &read, 8),
                          c.expected);
            }
        }
    }

    // A size argument that does not fit the image's configuration.
    AlignedMemory record(compiled.memory->size() + 32);
    // The memory is 32 bytes larger than needed, and the first read states that larger size. The
    // size must match exactly, not merely suffice.
    auto* r = reinterpret_cast<KivStereoWidenerWrapperCompiledParameters*>(record.bytes());
    EXPECT_EQ(kivStereoWidenerWrapperReadCompiledImage(comp.data(), comp.size(), r, record.size()), -1005006);
    KivStereoWidenerWrapperParameters read{};
    EXPECT_EQ(kivStereoWidenerWrapperReadParametersImage(unco.data(), unco.size(), &read, 16), -1005006);

    // The valid images read back to their records.
    ASSERT_EQ(kivStereoWidenerWrapperReadParametersImage(unco.data(), unco.size(), &read, 8), 0);
    EXPECT_EQ(read.crossFadeSmoothing, 25.0f);
    EXPECT_EQ(read.mode, 1u);
    // The same memory, now with the exact size stated, is accepted.
    ASSERT_EQ(kivStereoWidenerWrapperReadCompiledImage(comp.data(), comp.size(), r, compiled.memory->size()), 0);
    ASSERT_NE(r->inner, nullptr);
    // Writing the record again must give the same bytes, which covers every stored field without
    // naming each one.
    EXPECT_EQ(WriteImage(r), comp);
}

TEST(StereoWidenerImages, DamagedInnerImageRefusesTheOuterImage)
{
    const Compiled compiled = Compile(Config(48000), {50.0f, 0});
    ASSERT_EQ(compiled.result, 0);
    const std::vector<std::uint8_t> valid = WriteImage(compiled.record());
    // Byte 4 of an image header holds the total size, here that of the inner image.
    const std::size_t innerTotal = Word(valid, kInner + 4);
    // Reseals the outer payload CRC only: the inner image stays damaged.
    auto sealOuter = [](std::vector<std::uint8_t>& b) {
        // The payload runs from byte 36 to the last 4 bytes, which hold the CRC, so 40 bytes are
        // left out of the count.
        const std::uint32_t crc = kivCrc32(&b[36], b.size() - 40);
        std::memcpy(&b[b.size() - 4], &crc, 4);
    };
    std::vector<std::uint8_t> tap = valid;
    // The inner filter data starts at byte 108 or soon after, so byte 2000 lies well inside it and
    // no header field changes.
    tap[kInner + 2000] ^= 0x40;  // a filter tap: the inner payload CRC no longer holds
    sealOuter(tap);
    // The inner header claims 4 bytes fewer and is sealed again, so its own CRC holds and only the
    // length is wrong.
    std::vector<std::uint8_t> shortClaim = WithHeaderWord(
        std::vector<std::uint8_t>(valid.begin() + kInner, valid.begin() + kInner + innerTotal), 4,
        static_cast<std::uint32_t>(innerTotal - 4));
    std::vector<std::uint8_t> shorter = valid;
    // Only the 36 header bytes go back, and the inner payload stays as it was.
    std::copy(shortClaim.begin(), shortClaim.begin() + 36, shorter.begin() + kInner);
    sealOuter(shorter);
    const struct {
        const char* what;
        std::vector<std::uint8_t> image;
        KivModuleResult expected;
    } cases[] = {
        {"inner payload CRC", tap, -1005005},
        {"inner image states 4 bytes fewer than it is given", shorter, -1005006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AlignedMemory record(compiled.memory->size());
        auto* r = reinterpret_cast<KivStereoWidenerWrapperCompiledParameters*>(record.bytes());
        // The outer image is sound in both cases, so the refusal has to come from the inner one:
        // from its CRC in the first, and from the comparison with the length in the outer payload
        // in the second.
        EXPECT_EQ(kivStereoWidenerWrapperReadCompiledImage(c.image.data(), c.image.size(), r, record.size()),
                  c.expected);
    }
}

}  // namespace

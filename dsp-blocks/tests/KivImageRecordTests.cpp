// The image record's reader of an image that embeds another: each image's
// repeated count is checked, the embedded one's included.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/testing/ImageReaderBounds.h"

namespace {

constexpr GUID kRecordTestInnerUuid{0x1u, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr GUID kRecordTestOuterUuid{0x11u, 0x12, 0x13, {14, 15, 16, 17, 18, 19, 20, 21}};

// The record does not own its array: the caller points values at storage before writing or
// reading, and count says how many elements belong to it.
struct RecordTestInner {
    std::uint32_t count = 0;
    float* values = nullptr;
};
struct RecordTestOuter {
    std::uint32_t count = 0;
    std::uint32_t* words = nullptr;
    RecordTestInner* inner = nullptr;
};

// The one field list serves the size, the writer and the reader, so its order is the byte order.
// The count has to come first, because when reading it must be filled in before it is used as the
// length of the values.
constexpr KivImageLayout kRecordTestInner{kRecordTestInnerUuid, KivImageTagCompiled, 1, [](auto& f, auto& r) {
                                              f(r.count);
                                              // Repeat stores the count a second time, and a
                                              // reader refuses the image if the two differ.
                                              f.Repeat(r.count);
                                              f.Floats(r.values, r.count);
                                          }};
constexpr KivImageLayout kRecordTestOuter{kRecordTestOuterUuid, KivImageTagCompiled, 1, [](auto& f, auto& r) {
                                              f(r.count);
                                              f.Repeat(r.count);
                                              f.Words(r.words, r.count);
                                              f.Embedded(kRecordTestInner, r.inner);
                                          }};

// Byte offsets in the whole outer image: its payload is its count, the
// repeat, its words and then the embedded image.
constexpr std::size_t kOuterWords = 2;
// The inner count differs from the outer one, so a reader that mixed the two up would be noticed.
constexpr std::size_t kInnerValues = 3;
constexpr std::size_t kOuterRepeatAt = KivImageHeaderSize + 4;
// The 8 bytes are the count and its repeat. With two words of 4 bytes the embedded image starts 16
// bytes after the outer header.
constexpr std::size_t kInnerAt = KivImageHeaderSize + 8 + 4 * kOuterWords;
// The embedded image has a header of its own, and its repeat likewise follows a 4-byte count.
constexpr std::size_t kInnerRepeatAt = kInnerAt + KivImageHeaderSize + 4;

TEST(KivImageRecord, EveryRepeatedCountIsCheckedTheEmbeddedOneToo)
{
    float values[kInnerValues] = {0.25f, -1.5f, 3.0f};
    std::uint32_t words[kOuterWords] = {7, 0xFFFFFFFFu};
    RecordTestInner inner{kInnerValues, values};
    const RecordTestOuter written{kOuterWords, words, &inner};
    std::vector<std::uint8_t> image(kRecordTestOuter.ImageSize(written));
    ASSERT_EQ(kRecordTestOuter.Write(image.data(), image.size(), written), KivResult::Success);
    // These checks prove the offsets worked out above against the written image, before the cases
    // change bytes there.
    ASSERT_EQ(Kiv::Testing::ImageBytes::EmbeddedImages(image), std::vector<std::size_t>{kInnerAt});
    ASSERT_EQ(Kiv::Testing::ImageBytes::Word(image, kOuterRepeatAt), kOuterWords);
    ASSERT_EQ(Kiv::Testing::ImageBytes::Word(image, kInnerRepeatAt), kInnerValues);

    struct Case {
        const char* name;
        std::size_t at;  // the repeat changed (0: none)
        std::uint32_t value;
        bool reads;
    };
    const Case cases[] = {
        {"as written", 0, 0, true},
        {"the outer repeat differs", kOuterRepeatAt, kOuterWords + 1, false},
        {"the embedded repeat differs", kInnerRepeatAt, kInnerValues - 1, false},
        {"the embedded repeat is 0", kInnerRepeatAt, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> b = image;
        if (c.at != 0) {
            Kiv::Testing::ImageBytes::SetWord(b, c.at, c.value);
            // The checksums are renewed after the change, for the embedded image too. Without that
            // the image would be refused for its CRC and the count comparison would not be
            // reached.
            Kiv::Testing::ImageBytes::SealAll(b, {kInnerAt});
        }
        // As a reader takes it: the header with its CRCs, the head, the sizes.
        KivModuleImagePayload payload;
        RecordTestOuter head{};
        ASSERT_EQ(kRecordTestOuter.Header(b.data(), b.size(), &payload), KivResult::Success) << c.name;
        // The head covers only the outer record, so a wrong embedded repeat still succeeds here
        // and is caught by Read below.
        ASSERT_EQ(kRecordTestOuter.HeadOf(payload, &head), c.at == kOuterRepeatAt ? KivResult::ImageSizeDiffers
                                                                                  : KivResult::Success)
            << c.name;

        float readValues[kInnerValues] = {};
        std::uint32_t readWords[kOuterWords] = {};
        // The counts start at 0 and the arrays are exactly as long as the image needs, so the
        // counts checked below must come from the image.
        RecordTestInner readInner{0, readValues};
        RecordTestOuter read{0, readWords, &readInner};
        EXPECT_EQ(kRecordTestOuter.Read(payload.data, &read), c.reads) << c.name;
        if (c.reads) {
            EXPECT_EQ(readInner.count, kInnerValues);
            for (std::size_t i = 0; i < kInnerValues; ++i) EXPECT_EQ(readValues[i], values[i]) << i;
            for (std::size_t i = 0; i < kOuterWords; ++i) EXPECT_EQ(readWords[i], words[i]) << i;
        }
    }
}

}  // namespace

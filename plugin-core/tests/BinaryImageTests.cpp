/*
 * Tests the binary image container and its CRC against zlib, fixed byte offsets and deliberately
 * damaged input. MakeImage builds a valid image by writing the header, the payload words and then
 * the trailer, and Read runs the header reader on it while checking where the position ends up.
 * Most container tests start from such an image, change one thing and expect a particular result
 * code. The last tests cover the field readers and writers and the module configuration section.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv/plugin-core/BinaryImage.h"

namespace {

using Kiv::PluginCore::InterfaceId;
using Bytes = std::vector<std::uint8_t>;

const InterfaceId EffectId = Kiv::Platform::MakeGuid("324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8");
// Differs from EffectId in the last digit only, so a comparison that stops early would take them
// for equal.
const InterfaceId OtherEffectId = Kiv::Platform::MakeGuid("324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B9");
constexpr std::uint32_t Version = 7;

TEST(Crc32, MatchesZlibOnRandomBuffers) {
    // The fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 random(20261215);
    // The lengths sit on and around word and block sizes, such as 3 and 4, 31 and 32, 255 and 256.
    for (std::size_t length : {0u, 1u, 3u, 4u, 31u, 32u, 255u, 256u, 1000u, 65537u}) {
        Bytes data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        const auto expected = static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
        EXPECT_EQ(kivCrc32(data.data(), data.size()), expected) << "length " << length;
        if (length < 2) continue;
        // From an odd address: words are read byte by byte.
        const auto tail = static_cast<std::uint32_t>(crc32(0L, data.data() + 1, static_cast<uInt>(length - 1)));
        EXPECT_EQ(kivCrc32(data.data() + 1, length - 1), tail) << "length " << length - 1 << " from offset 1";
    }
}

TEST(Crc32, PublishedCheckValue) {
    const char* digits = "123456789";
    // Nine bytes, without the terminating zero: the standard check value of CRC-32 is defined over
    // the digits alone.
    EXPECT_EQ(kivCrc32(reinterpret_cast<const std::uint8_t*>(digits), 9), 0xCBF43926u);
    EXPECT_EQ(kivCrc32(nullptr, 0), 0u);
}

// An image with three payload words, in a buffer of exactly its size (so that
// ASan sees any read past the end).
Bytes MakeImage(const char tag[4] = KivImageTagParameters, const InterfaceId& uuid = EffectId,
                std::uint32_t payloadWords = 3) {
    // With three payload words this is 40 + 12 = 52 bytes: a 36-byte header, 12 bytes of payload
    // and a 4-byte trailer.
    const std::uint32_t total = KivImageMinimumSize + 4 * payloadWords;
    Bytes image(total, 0);
    std::uint8_t* p = kivImageWriteHeader(image.data(), total, uuid, tag, Version);
    EXPECT_EQ(p, image.data() + 36);
    std::uint8_t* payload = p;
    for (std::uint32_t i = 0; i < payloadWords; ++i) p = kivWriteUInt32(p, 0x11111111u * (i + 1));
    // The trailer holds the CRC of the payload, so it has to be written after the last payload
    // word.
    p = kivImageWriteTrailer(p, payload, total);
    EXPECT_EQ(p, image.data() + total);
    return image;
}

std::int32_t Read(const Bytes& image, std::size_t length, const char tag[4] = KivImageTagParameters,
                  const InterfaceId& uuid = EffectId, std::uint32_t version = Version) {
    // The reader moves this pointer past the 36-byte header on success and leaves it alone on
    // failure, so a caller can still use it after an error. Both halves are checked here for each
    // test that calls Read.
    const std::uint8_t* position = image.data();
    const std::int32_t result = kivImageReadHeader(&position, length, uuid, tag, version);
    if (result == 0) {
        EXPECT_EQ(position, image.data() + 36);
    } else {
        EXPECT_EQ(position, image.data()) << "position moved on failure";
    }
    return result;
}

TEST(BinaryImage, HeaderLayout) {
    const Bytes image = MakeImage();
    std::uint32_t word;
    std::memcpy(&word, image.data(), 4);
    EXPECT_EQ(word, 3u);
    std::memcpy(&word, image.data() + 4, 4);
    EXPECT_EQ(word, 52u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 8), 4), "UNCO");
    EXPECT_EQ(0, std::memcmp(image.data() + 12, &EffectId, 16));
    std::memcpy(&word, image.data() + 28, 4);
    EXPECT_EQ(word, Version);
    std::memcpy(&word, image.data() + 32, 4);
    // The header CRC covers the 32 bytes before it, so it takes in the size, tag, id and version
    // but not itself.
    EXPECT_EQ(word, static_cast<std::uint32_t>(crc32(0L, image.data(), 32)));
    std::memcpy(&word, image.data() + 48, 4);
    // The trailer CRC covers just the 12 payload bytes from offset 36; the header is not part of
    // it.
    EXPECT_EQ(word, static_cast<std::uint32_t>(crc32(0L, image.data() + 36, 12)));
    EXPECT_EQ(Read(image, image.size()), 0);
    EXPECT_EQ(kivImageGetHeaderSize(), 36u);
    EXPECT_EQ(kivImageGetTotalSize(image.data()), 52u);
}

TEST(BinaryImage, EmptyPayloadIsFortyBytes) {
    const Bytes image = MakeImage(KivImageTagFeature, EffectId, 0);
    ASSERT_EQ(image.size(), 40u);
    std::uint32_t trailer;
    std::memcpy(&trailer, image.data() + 36, 4);
    // The CRC-32 of no bytes is 0.
    EXPECT_EQ(trailer, 0u);
    EXPECT_EQ(Read(image, 40, KivImageTagFeature), 0);
}

TEST(BinaryImage, EveryChangedByteIsReported) {
    const Bytes clean = MakeImage();
    struct Region {
        const char* field;
        std::size_t begin, end;
        std::int32_t result;
    };
    // A changed tag or id also breaks the header CRC, yet its own code is expected, so the field
    // checks must come before the CRC check. Bytes 4 to 7, the total size, are absent from the
    // table: flipping the low bit there gives 53, which is beyond the 52-byte blob and a size
    // error.
    const Region regions[] = {
        {"container version", 0, 4, ImageReadContainerVersion},
        {"tag", 8, 12, ImageReadTagMismatch},
        {"uuid", 12, 28, ImageReadUuidMismatch},
        {"image version", 28, 32, ImageReadVersionMismatch},
        {"header CRC", 32, 36, ImageReadCrcMismatch},
        {"payload", 36, 48, ImageReadCrcMismatch},
        {"trailer", 48, 52, ImageReadCrcMismatch},
    };
    for (const Region& r : regions) {
        for (std::size_t offset = r.begin; offset < r.end; ++offset) {
            Bytes image = clean;
            image[offset] ^= 0x01;
            EXPECT_EQ(Read(image, image.size()), r.result) << r.field << " byte " << offset;
        }
    }
    // A total size that still lies inside the blob: the header CRC catches it.
    Bytes image = clean;
    // Lowers the stored size from 52 to 48, which passes the size check because it lies between 40
    // and the blob's 52 bytes.
    image[4] = 48;
    EXPECT_EQ(Read(image, image.size()), ImageReadCrcMismatch);
}

TEST(BinaryImage, SizesOutsideTheBlobAreRefusedBeforeAnyCrc) {
    struct Case {
        const char* name;
        std::uint32_t totalSize;  // written into the header, header CRC kept valid
        std::size_t blobSize;
    };
    const Case cases[] = {
        {"total size 0", 0, 52},
        {"total size 39 (underflows the payload size)", 39, 52},
        {"total size one beyond the blob", 53, 52},
        {"total size far beyond the blob", 0xFFFFFFF0u, 52},
        {"blob shorter than the stated size", 52, 51},
        {"blob shorter than a header", 52, 20},
        {"blob of no bytes", 52, 0},
    };
    for (const Case& c : cases) {
        Bytes full = MakeImage();
        std::memcpy(full.data() + 4, &c.totalSize, 4);
        // Recomputed after the size is changed, so that a wrong CRC can't be what refuses the
        // image.
        const std::uint32_t headerCrc = kivCrc32(full.data(), 32);
        std::memcpy(full.data() + 32, &headerCrc, 4);
        // A heap copy of exactly blobSize bytes: ASan reports any read beyond it.
        Bytes blob(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(std::min(c.blobSize, full.size())));
        blob.shrink_to_fit();
        // data() of an empty vector may be null, so the empty case points at the full image and
        // passes length 0.
        const std::uint8_t* position = blob.empty() ? full.data() : blob.data();
        const std::uint8_t* start = position;
        EXPECT_EQ(kivImageReadHeader(&position, c.blobSize, EffectId, KivImageTagParameters, Version),
                  ImageReadSizeInvalid)
            << c.name;
        EXPECT_EQ(position, start) << c.name;
    }
}

TEST(BinaryImage, WrongKindOrEffect) {
    const Bytes feature = MakeImage(KivImageTagFeature);
    EXPECT_EQ(Read(feature, feature.size(), KivImageTagParameters), ImageReadTagMismatch);
    const Bytes other = MakeImage(KivImageTagParameters, OtherEffectId);
    EXPECT_EQ(Read(other, other.size()), ImageReadUuidMismatch);
    const Bytes image = MakeImage();
    // The image holds version 7 and the reader asks for 8; the versions must be equal.
    EXPECT_EQ(Read(image, image.size(), KivImageTagParameters, EffectId, Version + 1), ImageReadVersionMismatch);
    // Several faults: the first in check order wins.
    Bytes both = MakeImage(KivImageTagCompiled, OtherEffectId);
    // The container version, tag and id are now all wrong, and the header CRC no longer fits
    // either.
    both[0] = 2;
    EXPECT_EQ(Read(both, both.size()), ImageReadContainerVersion);
}

TEST(BinaryImage, FieldWritersAndReaders) {
    std::uint8_t buffer[64 + 1] = {};
    std::uint8_t* start = buffer + 1;  // deliberately unaligned
    std::uint8_t* p = start;
    p = kivWriteUInt32(p, 0xA1B2C3D4u);
    p = kivWriteFloat(p, -1.5f);
    p = kivWriteBool(p, true);
    p = kivWriteBool(p, false);
    // Negative zero compares equal to zero and NaN is unequal to itself, so these values show
    // whether the bits survive.
    const float values[3] = {0.25f, -0.0f, std::nanf("")};
    p = kivWriteFloatArray(p, values, 3);
    // Four single fields of 4 bytes and three floats: 16 + 12 = 28. A bool takes a whole word.
    ASSERT_EQ(p - start, 28);
    // Words are stored low byte first: 0xA1B2C3D4 begins with D4, and -1.5f, which is 0xBFC00000,
    // ends with C0 BF.
    const std::uint8_t expectedStart[] = {0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x00, 0xC0, 0xBF,
                                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(start, expectedStart, sizeof(expectedStart)));

    const std::uint8_t* q = start;
    std::uint32_t u = 0;
    float f = 0;
    // Both start as the opposite of the expected value, so a read that stores nothing fails.
    bool t = false, z = true;
    float read[3] = {};
    q = kivReadUInt32(q, &u);
    q = kivReadFloat(q, &f);
    q = kivReadBool(q, &t);
    q = kivReadBool(q, &z);
    q = kivReadFloatArray(q, read, 3);
    EXPECT_EQ(q, p);
    EXPECT_EQ(u, 0xA1B2C3D4u);
    EXPECT_EQ(f, -1.5f);
    EXPECT_TRUE(t);
    EXPECT_FALSE(z);
    EXPECT_EQ(0, std::memcmp(read, values, sizeof(values)));  // bit patterns, NaN included

    // A null destination stores nothing and still advances.
    EXPECT_EQ(kivReadUInt32(start, nullptr), start + 4);
    EXPECT_EQ(kivReadWordArray(start, nullptr, 3), start + 12);
    EXPECT_EQ(kivReadBool(start, nullptr), start + 4);
    std::int32_t word = 0;
    EXPECT_EQ(kivReadWord(start, &word), start + 4);
    EXPECT_EQ(static_cast<std::uint32_t>(word), 0xA1B2C3D4u);
}

TEST(BinaryImage, BoolIsTrueOnlyForOne) {
    struct Case {
        std::uint32_t word;
        bool value;
    };
    // The values 2, 0x100 and 0xFFFFFFFF are non-zero but still read as false; only the exact word
    // 1 is true.
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {0x100, false}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        std::uint8_t buffer[4];
        kivWriteUInt32(buffer, c.word);
        bool value = !c.value;
        kivReadBool(buffer, &value);
        EXPECT_EQ(value, c.value) << c.word;
    }
}

// Six u32 in record order, as the modules' configuration record.
struct ModuleConfig {
    std::uint32_t inRate, inFrames, inChannels, outRate, outFrames, outChannels;
};

TEST(BinaryImage, ModuleConfigSectionOrder) {
    const ModuleConfig config{48000, 256, 2, 44100, 128, 6};
    std::uint8_t section[24];
    // The section puts the rate last on each side, while the record has it first: 48000, 256, 2
    // becomes 256, 2, 48000. Copying the record as it stands would therefore give a wrong section.
    EXPECT_EQ(kivWriteModuleConfig(section, reinterpret_cast<const KivModuleConfig*>(&config)), section + 24);
    std::uint32_t words[6];
    std::memcpy(words, section, 24);
    const std::uint32_t expected[6] = {256, 2, 48000, 128, 6, 44100};
    EXPECT_EQ(0, std::memcmp(words, expected, 24));
    ModuleConfig back{};
    // Reading must undo the reordering, so the record comes back byte for byte.
    EXPECT_EQ(kivReadModuleConfig(section, reinterpret_cast<KivModuleConfig*>(&back)), section + 24);
    EXPECT_EQ(0, std::memcmp(&back, &config, 24));
    EXPECT_EQ(kivGetModuleConfigImageSize(), 24u);
}

}  // namespace

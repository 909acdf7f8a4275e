/*
 * Checks the conversions behind state topics: version prefixes, splitting at a separator, and
 * KivUuid to and from text and byte arrays. The UUID tests share one sample held as a struct, as
 * text and as 16 bytes, and these three must be changed together. Refused input has to raise
 * KivAppException with an exact message, so rewording a message breaks these tests.
 */
#include "kiv/hub-core/StateTopic.h"

#include "kiv/hub-core/KivAppException.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace {

const KivUuid kSample{0x12FB5B40, 0xAEF8, 0x44CF, {0xB0, 0x07, 0x69, 0x88, 0xE0, 0x58, 0xAC, 0x12}};
const char* const kSampleText = "12FB5B40-AEF8-44CF-B007-6988E058AC12";
// The bytes follow the order of the text, most significant first: 0x12FB5B40 is 12 FB 5B 40 here,
// while a little-endian machine stores that field as 40 5B FB 12.
const std::uint8_t kSampleBytes[16] = {0x12, 0xFB, 0x5B, 0x40, 0xAE, 0xF8, 0x44, 0xCF,
                                       0xB0, 0x07, 0x69, 0x88, 0xE0, 0x58, 0xAC, 0x12};

TEST(StateTopic, VersionPrefix)
{
    const std::pair<std::int32_t, const char*> cases[] = {{0, "v0"}, {1, "v1"}, {2, "v2"}, {10, "v10"}, {-1, "v-1"}};
    for (const auto& [version, expected] : cases) {
        EXPECT_EQ(GetTopicVersionPrefix(version), expected);
    }
}

TEST(StateTopic, SplitStringKeepsEmptyPieces)
{
    using Pieces = std::vector<std::string_view>;
    // There is one more piece than there are separators: "v0/tuning/" has two slashes and gives
    // three pieces, the last one empty. Empty text therefore gives one empty piece, not an empty
    // list.
    const std::pair<const char*, Pieces> cases[] = {
        {"v0/tuning/", {"v0", "tuning", ""}},
        {"", {""}},
        {"a//b", {"a", "", "b"}},
        {"/", {"", ""}},
        {"abc", {"abc"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(SplitString(text, '/'), expected) << text;
    }
}

TEST(StateTopic, UuidTextIsUpperCaseWithoutBraces)
{
    EXPECT_EQ(KivAppUtils::GetTextStringForUuid(kSample), kSampleText);
    EXPECT_EQ(KivAppUtils::GetTextStringForUuid(KivUuid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(StateTopic, StreamOutputLeavesFlagsAndFill)
{
    std::ostringstream stream;
    // Each setting could spoil the UUID text or be lost by printing it. Afterwards 10 must still
    // come out as hexadecimal "a", left-aligned in width 4 and filled to "a***".
    stream << std::setfill('*') << std::hex << std::left;
    const auto flags = stream.flags();
    stream << kSample << ' ' << std::setw(4) << 10;
    EXPECT_EQ(stream.str(), std::string(kSampleText) + " a***");
    EXPECT_EQ(stream.flags(), flags);
    EXPECT_EQ(stream.fill(), '*');
}

TEST(StateTopic, UuidTextParsing)
{
    EXPECT_EQ(KivAppUtils::GetUuidForTextString(kSampleText), kSample);
    EXPECT_EQ(KivAppUtils::GetUuidForTextString("12fb5b40-aef8-44cf-b007-6988e058ac12"), kSample);
    // Some entries fail on a single point: "B0076-988E058AC12" keeps the total length of 36 but
    // moves a hyphen, and the leading '+' and blank are characters that the usual number parsers
    // would accept.
    const char* const refused[] = {
        "{12FB5B40-AEF8-44CF-B007-6988E058AC12}",
        "12FB5B40AEF844CFB0076988E058AC12",
        "12FB5B40-AEF8-44CF-B007-6988E058AC1G",
        "12FB5B40-AEF8-44CF-B0076-988E058AC12",
        "12FB5B40-AEF8-44CF-B007-6988E058AC12-",
        "+2FB5B40-AEF8-44CF-B007-6988E058AC12",
        " 2FB5B40-AEF8-44CF-B007-6988E058AC12",
        "",
    };
    for (const char* text : refused) {
        // Caught by hand so that the message can be compared too. ADD_FAILURE does not end the
        // test, so the remaining texts are still tried.
        try {
            KivAppUtils::GetUuidForTextString(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const KivAppException& e) {
            EXPECT_STREQ(e.what(), "KivAppUtils::GetUuidForTextString UUID is not in the correct format");
        }
    }
}

TEST(StateTopic, UuidByteForms)
{
    EXPECT_EQ(KivAppUtils::GetKivUuidForByteArray(kSampleBytes, 16), kSample);
    const auto swapped = SwapUuidByteOrder(kSample);
    EXPECT_TRUE(std::equal(swapped.begin(), swapped.end(), kSampleBytes));
    // Zero and the two neighbours of 16. The array holds only 16 bytes, so a length of 17 has to
    // be refused before anything is read.
    for (std::size_t length : {0u, 15u, 17u}) {
        try {
            KivAppUtils::GetKivUuidForByteArray(kSampleBytes, length);
            ADD_FAILURE() << "accepted " << length << " bytes";
        } catch (const KivAppException& e) {
            EXPECT_STREQ(e.what(), "KivAppUtils::GetKivUuidForByteArray pByteArray should be 16 bytes long");
        }
    }
}

TEST(StateTopic, UuidEqualityLooksAtEveryByte)
{
    for (int byte = 0; byte < 16; ++byte) {
        std::uint8_t bytes[16];
        std::copy(std::begin(kSampleBytes), std::end(kSampleBytes), bytes);
        // Flips the lowest bit of one byte, for example 0x12 to 0x13 at index 0. A comparison that
        // skipped part of the UUID would fail at that index, which the message shows.
        bytes[byte] ^= 0x01;
        const KivUuid other = KivAppUtils::GetKivUuidForByteArray(bytes, 16);
        EXPECT_TRUE(other != kSample) << byte;
        EXPECT_FALSE(other == kSample) << byte;
    }
}

}  // namespace

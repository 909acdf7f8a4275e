/*
 * Pins the stored form of the settings table in both directions: entries are encoded and compared
 * with bytes written by hand, and those bytes are decoded back. The hand-made bytes keep an
 * encoder and a decoder that share a mistake from agreeing with each other. Malformed tables start
 * from an encoded empty one, so just the version, count or length under test differs from a valid
 * table.
 */
#include "kiv/device-manager/EndpointSettingsTableOfContents.h"

#include <gtest/gtest.h>

#include "StoreFixture.h"

using namespace StoreFixture;
using Toc = EndpointSettingsTableOfContents;

namespace {

// Two entries, laid out by hand from the table format.
const std::vector<std::uint8_t> kTwoEntries = {
    // header: 2022, 4, 0, 0, count 2
    0xE6, 0x07, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00,
    // entry 0: parameters version 0x01020304, nil content mode, SDK index 0, pid 3
    0x04, 0x03, 0x02, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
    // entry 1: version 7, content mode {C0C0C0C0-0000-4000-8000-00000000000A}, SDK index 1, pid 0x104
    0x07, 0x00, 0x00, 0x00,
    0xC0, 0xC0, 0xC0, 0xC0, 0x00, 0x00, 0x00, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A,
    0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00,
};
const std::vector<TocEntry> kEntries = {{0x01020304, kNil, 0, 3}, {7, kMovie, 1, 0x104}};

TEST(EndpointSettingsTableOfContentsTests, TwoEntriesMatchTheHandLaidBytesAndReadBack) {
    EXPECT_EQ(Toc::Encode(kEntries), kTwoEntries);
    const auto parsed = Toc::Decode(kTwoEntries.data(), kTwoEntries.size());
    ASSERT_EQ(parsed.layout, Toc::Layout::Entries);
    EXPECT_EQ(parsed.entries, kEntries);
    // An empty table is still a full header of five 32-bit numbers, 20 bytes. An entry adds 4 + 16
    // + 4 + 4 = 28.
    EXPECT_EQ(Toc::Encode({}).size(), 20u);
}

// The count is not tied to the size, so the two can contradict each other. Resizing cuts or
// zero-fills: 19 drops the last header byte, 48 leaves room for one zeroed entry.
std::vector<std::uint8_t> Table(std::uint32_t v4, std::uint32_t count, std::size_t size) {
    std::vector<std::uint8_t> bytes = Toc::Encode({});
    bytes[12] = static_cast<std::uint8_t>(v4);
    // Little-endian, lowest byte first: 0x40000001 becomes 01 00 00 40 at bytes 16 to 19.
    for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    bytes.resize(size, 0);
    return bytes;
}

TEST(EndpointSettingsTableOfContentsTests, SizeAndVersionRules) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Toc::Layout layout;
        std::size_t entries;
        std::uint64_t expectedSize;
    } cases[] = {
        {"20 bytes, count 0", Table(0, 0, 20), Toc::Layout::Entries, 0, 20},
        {"48 bytes, count 1", Table(0, 1, 48), Toc::Layout::Entries, 1, 48},
        {"48 bytes, count 2", Table(0, 2, 48), Toc::Layout::SizeMismatch, 0, 76},
        {"47 bytes, count 1", Table(0, 1, 47), Toc::Layout::SizeMismatch, 0, 48},
        {"bytes after the entries", Table(0, 0, 21), Toc::Layout::SizeMismatch, 0, 20},
        {"version 2022.4.0.1", Table(1, 1, 48), Toc::Layout::OtherVersion, 0, 0},
        {"shorter than a header", Table(0, 0, 19), Toc::Layout::OtherVersion, 0, 0},
        // 20 + 28 * n wraps to 48 in 32 bits: only 64-bit arithmetic rejects it.
        {"count that wraps 32 bits", Table(0, 0x40000001u, 48), Toc::Layout::SizeMismatch, 0, 30064771120ull},
        {"largest count", Table(0, 0xFFFFFFFFu, 48), Toc::Layout::SizeMismatch, 0, 120259084280ull},
    };
    for (const auto& c : cases) {
        const auto parsed = Toc::Decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(parsed.layout, c.layout) << c.name;
        EXPECT_EQ(parsed.entries.size(), c.entries) << c.name;
        // The expected size is 20 + 28 * count, which means something only once the version is
        // recognised.
        if (c.layout != Toc::Layout::OtherVersion) {
            EXPECT_EQ(parsed.expectedSize, c.expectedSize) << c.name;
        }
    }
    EXPECT_EQ(Toc::Decode(nullptr, 0).layout, Toc::Layout::OtherVersion);
}

}  // namespace

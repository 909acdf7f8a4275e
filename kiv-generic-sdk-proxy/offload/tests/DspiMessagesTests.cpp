// The DSPI container, module records and transport chunks. Checksums are
// checked against zlib's CRC-32, an implementation of its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "kiv/offload/DspiMessages.h"
#include "kiv/platform/Guid.h"

namespace Kiv::Offload {
namespace {

// The word is little-endian: bytes 58 B0 8B A8 read as 0xA88BB058. The top byte is widened to an
// unsigned 32-bit value before its shift, because a plain byte promotes to signed int and one of
// 0x80 or more would be pushed into the sign bit. There is no bounds check, so the caller must
// make sure that at + 3 is inside the buffer.
std::uint32_t WordAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
// Mirror of WordAt: the lowest byte goes to the lowest address. It overwrites in place and never
// grows the vector.
void SetWordAt(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t ZlibCrc(const std::uint8_t* data, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(n)));
}
// Recomputes both checksums after a deliberate edit.
void Reseal(std::vector<std::uint8_t>& b) {
    // The header checksum covers bytes 0 to 19 and sits in the word right after them, so an edit
    // to the version, size, tag, kind or kind version has to come before this line.
    SetWordAt(b, 20, ZlibCrc(b.data(), 20));
    const std::uint32_t total = WordAt(b, 4);
    // The payload checksum is found through the total size stored in the message, not through the
    // vector's size. For a list of two records the total is 192, so it covers the 164 bytes from
    // 24 to 187 and is stored at 188. A stored total below 28 would make the length wrap, and one
    // above the buffer would write outside it, so size edits must not go through Reseal.
    SetWordAt(b, total - 4, ZlibCrc(b.data() + 24, total - 28));
}

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> bytes(n);
    // i * 131 alone repeats every 256 bytes; adding i >> 8 shifts each following block by one.
    // With seed 3, byte 0 is 21 and byte 256 is 22, so data copied to a wrong offset shows up in
    // the comparison.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

// Nearly every field depends on the seed, and the fields of one record differ from each other, so
// a swapped field or a record read from the wrong slot changes the result. The seed also replaces
// the last byte of the GUID, which keeps the module ids of different records apart.
ModuleRecord Record(std::uint32_t seed) {
    ModuleRecord r{};
    r.entryFlag = 0x100 + seed;
    r.moduleId = Kiv::Platform::MakeGuid("A88BB058-30B1-40F1-B65F-BE050C8E8B82");
    r.moduleId.Data4[7] = static_cast<std::uint8_t>(seed);
    for (std::uint32_t i = 0; i < 4; ++i) r.version[i] = 100 * (i + 1) + seed;
    r.featureImageVersion = 1 + seed;
    r.compiledParametersVersion = 2 + seed;
    r.formats = {48000 + seed, 32 + seed, 2, 44100, 64, 6 + seed};
    r.available = 10 + seed;
    r.enabled = seed & 1;
    r.index = seed;
    return r;
}

TEST(DspiChunks, SplitGivesTheStatesPositionsAndSizesOfEachMessageLength) {
    struct Case {
        std::size_t length;
        std::uint32_t limit;
        std::vector<std::uint32_t> states, positions, sizes;
    };
    // States are 0 for a whole message, 1 for the first chunk, 3 for a middle one and 2 for the
    // last. A first or whole chunk carries the total length as its position; later chunks carry
    // their byte offset. For 10000 bytes at limit 3084 the offsets are 3084, 6168 and 9252, which
    // leaves 748 bytes for the last chunk. The 6168 row checks that an exact multiple gives no
    // empty chunk at the end.
    const Case cases[] = {
        {10000, 3084, {1, 3, 3, 2}, {10000, 3084, 6168, 9252}, {3084, 3084, 3084, 748}},
        {6168, 3084, {1, 2}, {6168, 3084}, {3084, 3084}},
        {3084, 3084, {0}, {3084}, {3084}},
        {1, 2044, {0}, {1}, {1}},
        {2045, 2044, {1, 2}, {2045, 2044}, {2044, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes at limit " << c.limit);
        const auto data = Pattern(c.length, 3);
        std::vector<TransportChunk> chunks;
        ASSERT_TRUE(SplitIntoChunks(1, c.limit, data.data(), data.size(), chunks));
        ASSERT_EQ(chunks.size(), c.states.size());
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].state, c.states[i]);
            EXPECT_EQ(chunks[i].position, c.positions[i]);
            EXPECT_EQ(chunks[i].payload.size(), c.sizes[i]);
            // A whole message keeps its channel; a cut one always goes on channel 0.
            EXPECT_EQ(chunks[i].channel, chunks.size() == 1 ? 1u : 0u);
            joined.insert(joined.end(), chunks[i].payload.begin(), chunks[i].payload.end());
        }
        EXPECT_EQ(joined, data);
        // Five spare bytes filled with 0xEE follow the message. The capacity passed below is the
        // message length alone, so a write into the spare bytes would be an overrun.
        std::vector<std::uint8_t> back(c.length + 5, 0xEE);
        ASSERT_TRUE(ReassembleChunks(back.data(), chunks, c.length));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        EXPECT_EQ(back[c.length], 0xEE) << "nothing written past the message";
    }
}

TEST(DspiChunks, NothingToSplitWithoutLengthOrLimit) {
    const auto data = Pattern(10, 1);
    // The list starts with one leftover chunk, so finding it empty shows that a refused split also
    // clears its output.
    std::vector<TransportChunk> chunks{TransportChunk{}};
    EXPECT_FALSE(SplitIntoChunks(0, 0, data.data(), data.size(), chunks));
    EXPECT_TRUE(chunks.empty());
    EXPECT_FALSE(SplitIntoChunks(0, 3084, data.data(), 0, chunks));
    EXPECT_TRUE(chunks.empty());
}

TEST(DspiChunks, ReassemblyRefusesListsThatDoNotFormTheMessage) {
    const auto data = Pattern(10000, 2);
    std::vector<TransportChunk> good;
    ASSERT_TRUE(SplitIntoChunks(0, 3084, data.data(), data.size(), good));
    struct Case {
        const char* name;
        std::function<void(std::vector<TransportChunk>&)> edit;
        std::size_t capacity;
    };
    // Each edit is applied to a valid four-chunk split of 10000 bytes. The row with the overlong
    // last chunk has a capacity of 20000, so it must be refused because 9252 + 2000 = 11252
    // exceeds the announced total, not because the buffer is too small. The last row leaves the
    // chunks intact and lowers only the capacity.
    const Case cases[] = {
        {"no chunk", [](auto& c) { c.clear(); }, 10000},
        {"single chunk in state first", [](auto& c) { c.resize(1); }, 10000},
        {"middle chunks out of order", [](auto& c) { std::swap(c[1], c[2]); }, 10000},
        {"a middle chunk missing", [](auto& c) { c.erase(c.begin() + 1); }, 10000},
        {"last chunk missing", [](auto& c) { c.pop_back(); }, 10000},
        {"a chunk repeated", [](auto& c) { c.insert(c.begin() + 2, c[1]); }, 10000},
        {"last chunk runs past the total", [](auto& c) { c.back().payload.resize(2000); }, 20000},
        {"middle chunk placed past the buffer", [](auto& c) { c[2].position = 0x7FFFFFF0u; }, 10000},
        {"first chunk longer than the total", [](auto& c) { c[0].position = 100; }, 10000},
        {"a middle chunk in state first", [](auto& c) { c[1].state = ChunkFirst; }, 10000},
        {"capacity below the total", [](auto&) {}, 9999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The edit works on a copy, so one row's damage does not reach the next.
        auto chunks = good;
        c.edit(chunks);
        std::vector<std::uint8_t> out(std::max<std::size_t>(c.capacity, 1));
        EXPECT_FALSE(ReassembleChunks(out.data(), chunks, c.capacity));
    }
    // A whole chunk that claims more bytes than it carries.
    std::vector<TransportChunk> whole{{1, ChunkWhole, 64, std::vector<std::uint8_t>(10)}};
    std::vector<std::uint8_t> out(64);
    EXPECT_FALSE(ReassembleChunks(out.data(), whole, out.size()));
    // Now the claimed total equals the 10 bytes carried, which leaves capacity as the only reason
    // to refuse: 9 is one too few, and 10 is an exact fit that must be accepted.
    whole[0].position = 10;
    EXPECT_FALSE(ReassembleChunks(out.data(), whole, 9));
    EXPECT_TRUE(ReassembleChunks(out.data(), whole, 10));
}

TEST(DspiEnableCommand, BytesOfTheEnableAndDisableCommand) {
    const GUID module = Kiv::Platform::MakeGuid("A88BB058-30B1-40F1-B65F-BE050C8E8B82");
    // In memory the first three GUID fields are little-endian, so A88BB058 becomes 58 B0 8B A8,
    // while the last eight bytes keep their written order.
    const std::uint8_t uuidBytes[16] = {0x58, 0xB0, 0x8B, 0xA8, 0xB1, 0x30, 0xF1, 0x40,
                                        0xB6, 0x5F, 0xBE, 0x05, 0x0C, 0x8E, 0x8B, 0x82};
    for (const std::uint32_t flag : {1u, 0u}) {
        SCOPED_TRACE(flag);
        // The 0xCC fill makes a byte that the builder forgot to write differ from the expected
        // zeros.
        std::vector<std::uint8_t> b(kModuleEnableCommandSize, 0xCC);
        ASSERT_EQ(BuildModuleEnableCommand(b.data(), &module, flag), DspiOk);
        EXPECT_EQ(WordAt(b, 0), 3u);
        EXPECT_EQ(WordAt(b, 4), 48u);
        EXPECT_EQ(std::memcmp(&b[8], "DSPI", 4), 0);
        EXPECT_EQ(WordAt(b, 12), 1u);
        EXPECT_EQ(WordAt(b, 16), 2u);
        EXPECT_EQ(WordAt(b, 20), ZlibCrc(b.data(), 20));
        EXPECT_EQ(std::memcmp(&b[24], uuidBytes, 16), 0);
        EXPECT_EQ(WordAt(b, 40), flag);
        // The 48 bytes are a 24-byte header, the 16-byte module id, the 4-byte flag and this
        // checksum, which covers the 20 bytes of id and flag.
        EXPECT_EQ(WordAt(b, 44), ZlibCrc(b.data() + 24, 20));
        // ReadDspiHeader moves the pointer it is given, so a separate copy is passed; on success
        // it stands at the first payload byte.
        const std::uint8_t* at = b.data();
        EXPECT_EQ(ReadDspiHeader(&at, b.size(), kDspiTag, DspiKindEnableCommand, kEnableCommandKindVersion), DspiOk);
        EXPECT_EQ(at, b.data() + 24);
    }
    std::uint8_t buffer[48];
    EXPECT_EQ(BuildModuleEnableCommand(nullptr, &module, 1), DspiNullArgument);
    EXPECT_EQ(BuildModuleEnableCommand(buffer, nullptr, 1), DspiNullArgument);
}

TEST(DspiModuleList, RecordsSurviveTheWireWithFormatsInSectionOrder) {
    const std::vector<ModuleRecord> records{Record(0), Record(1), Record(2)};
    const auto bytes = BuildModuleList(records);
    // The fixed 32 bytes are the 24-byte header, the record count and the closing checksum; each
    // record adds 80.
    ASSERT_EQ(bytes.size(), 32u + 80u * 3u);
    // Second record's input format on the wire: frames, channels, rate.
    const std::size_t second = 28 + 80;
    // The second record starts at 108, so its input frame count is at 152. The six format words
    // fill offsets 44 to 67 of a record, which puts the available field at 68.
    EXPECT_EQ(WordAt(bytes, second + 44), records[1].formats.inputFrameCount);
    EXPECT_EQ(WordAt(bytes, second + 48), records[1].formats.inputChannelCount);
    EXPECT_EQ(WordAt(bytes, second + 52), records[1].formats.inputSampleRate);
    EXPECT_EQ(WordAt(bytes, second + 68), records[1].available);
    EXPECT_EQ(WordAt(bytes, bytes.size() - 4), ZlibCrc(bytes.data() + 24, bytes.size() - 28));

    std::uint32_t count = 0;
    ASSERT_EQ(ReadModuleCount(bytes.data(), bytes.size(), &count), DspiOk);
    EXPECT_EQ(count, 3u);
    std::vector<ModuleRecord> back(3);
    ASSERT_EQ(ReadModuleRecords(back.data(), 3, bytes.data(), bytes.size()), DspiOk);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&back[i], &records[i], sizeof(ModuleRecord)), 0) << i;

    // A list without records is still a valid message, with a count of zero and both checksums,
    // and reading it is no error.
    const auto empty = BuildModuleList({});
    ASSERT_EQ(empty.size(), 32u);
    ASSERT_EQ(ReadModuleCount(empty.data(), empty.size(), &count), DspiOk);
    EXPECT_EQ(count, 0u);
}

TEST(DspiModuleList, ReadersAnswerEachFaultWithItsCode) {
    const auto good = BuildModuleList({Record(0), Record(1)});
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        std::size_t received;  // 0: the whole buffer
        DspiResult expected;
    };
    // Resealed rows have matching checksums, so only the field they edit can cause the refusal;
    // the rows left unsealed show that a checksum fault is reported ahead of a wrong tag. Size
    // edits renew the header checksum alone, since Reseal would follow the false size. The count
    // 0x08000000 times 80 does not fit in 32 bits, so a wrapped product must not pass as a
    // plausible size.
    const Case cases[] = {
        {"container version", [](auto& b) { SetWordAt(b, 0, 2); Reseal(b); }, 0, DspiContainerVersion},
        {"header byte corrupted before the tag is looked at", [](auto& b) { b[8] = 'X'; }, 0, DspiChecksumMismatch},
        {"payload byte corrupted", [](auto& b) { b[40] ^= 1; }, 0, DspiChecksumMismatch},
        {"tag differs, checksums match", [](auto& b) { b[8] = 'X'; Reseal(b); }, 0, DspiTagMismatch},
        {"enable command kind", [](auto& b) { SetWordAt(b, 12, 1); Reseal(b); }, 0, DspiKindMismatch},
        {"kind version", [](auto& b) { SetWordAt(b, 16, 2); Reseal(b); }, 0, DspiKindVersionMismatch},
        {"truncated: fewer bytes received than the total", [](auto&) {}, 100, DspiSizeInvalid},
        {"too short for a header", [](auto&) {}, 20, DspiSizeInvalid},
        {"total size beyond the bytes received", [](auto& b) { SetWordAt(b, 4, 0x10000); SetWordAt(b, 20, ZlibCrc(b.data(), 20)); }, 0, DspiSizeInvalid},
        {"total size below a container", [](auto& b) { SetWordAt(b, 4, 12); SetWordAt(b, 20, ZlibCrc(b.data(), 20)); }, 0, DspiSizeInvalid},
        {"count larger than the records received", [](auto& b) { SetWordAt(b, 24, 0x08000000); Reseal(b); }, 0, DspiSizeInvalid},
        {"count smaller than the records held", [](auto& b) { SetWordAt(b, 24, 1); Reseal(b); }, 0, DspiSizeInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = good;
        c.edit(b);
        const std::size_t received = c.received != 0 ? c.received : b.size();
        // A marker that no list here contains, so a count written before the checks have finished
        // would be noticed.
        std::uint32_t count = 0xDEAD;
        EXPECT_EQ(ReadModuleCount(b.data(), received, &count), c.expected);
        EXPECT_EQ(count, 0xDEADu) << "no count on failure";
        std::vector<ModuleRecord> records(2);
        EXPECT_EQ(ReadModuleRecords(records.data(), 2, b.data(), received), c.expected);
    }
    // Three slots are offered for a list of two, and the slot count must match exactly. The slots
    // start out identical, so the first still equalling the third shows that nothing was copied
    // before the refusal.
    std::vector<ModuleRecord> records(3, Record(9));
    EXPECT_EQ(ReadModuleRecords(records.data(), 3, good.data(), good.size()), DspiCountMismatch);
    EXPECT_EQ(std::memcmp(&records[0], &records[2], sizeof(ModuleRecord)), 0) << "no record read";
    std::uint32_t count = 0;
    // Both the pointer and the length are bad here; the null pointer is the fault that gets
    // reported.
    EXPECT_EQ(ReadModuleCount(nullptr, 0, &count), DspiNullArgument);
    EXPECT_EQ(ReadModuleRecords(nullptr, 2, good.data(), good.size()), DspiNullArgument);
}

}  // namespace
}  // namespace Kiv::Offload

/*
 * Packs a list of TocEntry into one block of bytes and reads it back. The block starts with four
 * version words and the entry count, followed by entries of fixed size. Encode and Decode spell
 * out the same offsets separately, so a change to one needs the same change in the other. Integers
 * are stored byte by byte in little-endian order, which keeps the layout independent of struct
 * padding and the host's byte order.
 */
#include "kiv/device-manager/EndpointSettingsTableOfContents.h"

#include <cstring>

namespace {

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::vector<std::uint8_t> EndpointSettingsTableOfContents::Encode(const std::vector<TocEntry>& entries) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(SizeFor(static_cast<std::uint32_t>(entries.size()))));
    for (int i = 0; i < 4; ++i) PutU32(bytes.data() + 4 * i, kStorageFormatVersion[i]);
    PutU32(bytes.data() + 16, static_cast<std::uint32_t>(entries.size()));
    std::uint8_t* p = bytes.data() + kHeaderSize;
    for (const auto& e : entries) {
        // The fields fill 28 bytes: version at 0, the GUID at 4 to 19, index at 20 and pid at 24.
        PutU32(p, e.parametersVersion);
        PutU32(p + 4, e.contentMode.Data1);
        PutU16(p + 8, e.contentMode.Data2);
        PutU16(p + 10, e.contentMode.Data3);
        std::memcpy(p + 12, e.contentMode.Data4, 8);
        PutU32(p + 20, e.sdkIndex);
        PutU32(p + 24, e.pid);
        p += kEntrySize;
    }
    return bytes;
}

EndpointSettingsTableOfContents::Parsed EndpointSettingsTableOfContents::Decode(const std::uint8_t* bytes,
                                                                                std::uint64_t size) {
    Parsed parsed;
    if (bytes == nullptr || size < kHeaderSize) return parsed;  // no header: like another version
    for (int i = 0; i < 4; ++i)
        if (GetU32(bytes + 4 * i) != kStorageFormatVersion[i]) return parsed;
    parsed.expectedSize = SizeFor(GetU32(bytes + 16));
    // The count comes from the bytes themselves. It is used for reserve and for the loop only once
    // the size it implies equals the real size, so a damaged count does not lead to reads past the
    // end.
    if (size != parsed.expectedSize) {
        parsed.layout = Layout::SizeMismatch;
        return parsed;
    }
    parsed.layout = Layout::Entries;
    const std::uint32_t count = GetU32(bytes + 16);
    parsed.entries.reserve(count);
    const std::uint8_t* p = bytes + kHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i, p += kEntrySize) {
        TocEntry e;
        e.parametersVersion = GetU32(p);
        e.contentMode.Data1 = GetU32(p + 4);
        e.contentMode.Data2 = GetU16(p + 8);
        e.contentMode.Data3 = GetU16(p + 10);
        std::memcpy(e.contentMode.Data4, p + 12, 8);
        e.sdkIndex = GetU32(p + 20);
        e.pid = GetU32(p + 24);
        parsed.entries.push_back(e);
    }
    return parsed;
}

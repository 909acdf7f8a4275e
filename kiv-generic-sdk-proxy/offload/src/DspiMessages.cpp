/*
 * Packs and verifies DSPI messages, and cuts long messages into transport chunks and joins them
 * again. A message is a 24-byte header ending in its own checksum, a payload, and a 4-byte payload
 * checksum. Builders write the header first, then the payload, then the trailer, because the
 * trailer sums payload bytes already in place. Readers go through ReadDspiHeader before they touch
 * a payload field. The chunk functions treat a message as plain bytes and know nothing of its
 * header.
 */
#include "kiv/offload/DspiMessages.h"

#include <algorithm>
#include <cstring>

#include "kiv/plugin-core/BinaryImage.h"

namespace Kiv::Offload {
namespace {

std::uint32_t Load(const std::uint8_t* at) noexcept {
    std::uint32_t value;
    kivReadUInt32(at, &value);
    return value;
}

const std::uint8_t* ReadGuid(const std::uint8_t* at, GUID* out) noexcept {
    at = kivReadUInt32(at, &out->Data1);
    out->Data2 = static_cast<std::uint16_t>(at[0] | (at[1] << 8));
    out->Data3 = static_cast<std::uint16_t>(at[2] | (at[3] << 8));
    std::memcpy(out->Data4, at + 4, 8);
    return at + 12;
}

// Data2 and Data3 go out low byte first whatever the host order, so 0x1234 is stored as 34 12;
// ReadGuid undoes exactly this. Both return the position 16 bytes on, which lets callers chain
// fields.
std::uint8_t* WriteGuid(std::uint8_t* at, const GUID& id) noexcept {
    at = kivWriteUInt32(at, id.Data1);
    at[0] = static_cast<std::uint8_t>(id.Data2);
    at[1] = static_cast<std::uint8_t>(id.Data2 >> 8);
    at[2] = static_cast<std::uint8_t>(id.Data3);
    at[3] = static_cast<std::uint8_t>(id.Data3 >> 8);
    std::memcpy(at + 4, id.Data4, 8);
    return at + 12;
}


}  // namespace

std::uint8_t* WriteDspiHeader(std::uint8_t* buffer, std::uint32_t totalSize, const char tag[4], std::uint32_t kind,
                              std::uint32_t kindVersion) noexcept {
    std::uint8_t* at = kivWriteUInt32(buffer, kDspiContainerVersion);
    at = kivWriteUInt32(at, totalSize);
    std::memcpy(at, tag, 4);
    at = kivWriteUInt32(at + 4, kind);
    at = kivWriteUInt32(at, kindVersion);
    // The checksum comes last because it covers the five 4-byte fields written above, bytes 0 to
    // 19.
    return kivWriteUInt32(at, kivCrc32(buffer, 20));
}

// Call this once the payload is complete. The summed length is derived from totalSize, not from
// position, so position must be payloadStart plus that length: with a total of 48, 20 payload
// bytes are summed.
std::uint8_t* WriteDspiTrailer(std::uint8_t* position, const std::uint8_t* payloadStart,
                               std::uint32_t totalSize) noexcept {
    return kivWriteUInt32(position, kivCrc32(payloadStart, totalSize - kDspiHeaderSize - kDspiTrailerSize));
}

// On success *position moves to the payload; on failure it keeps its value. Tag, kind and version
// are compared after both checksums, so a mismatch there means an intact message of another sort,
// not a damaged one.
DspiResult ReadDspiHeader(const std::uint8_t** position, std::size_t length, const char tag[4], std::uint32_t kind,
                          std::uint32_t kindVersion) noexcept {
    if (position == nullptr || *position == nullptr || tag == nullptr) return DspiNullArgument;
    const std::uint8_t* buffer = *position;
    if (length < kDspiHeaderSize + kDspiTrailerSize) return DspiSizeInvalid;
    if (Load(buffer) != kDspiContainerVersion) return DspiContainerVersion;
    // Checked before the total is used, so a damaged size word cannot steer the payload checksum.
    if (kivCrc32(buffer, 20) != Load(buffer + 20)) return DspiChecksumMismatch;
    const std::uint32_t total = Load(buffer + 4);
    // The lower bound keeps the payload length below from wrapping; the upper bound keeps the
    // trailer inside the buffer. A buffer longer than the message is accepted and its extra bytes
    // are ignored.
    if (total < kDspiHeaderSize + kDspiTrailerSize || total > length) return DspiSizeInvalid;
    if (kivCrc32(buffer + kDspiHeaderSize, total - kDspiHeaderSize - kDspiTrailerSize) != Load(buffer + total - 4))
        return DspiChecksumMismatch;
    if (std::memcmp(buffer + 8, tag, 4) != 0) return DspiTagMismatch;
    if (Load(buffer + 12) != kind) return DspiKindMismatch;
    if (Load(buffer + 16) != kindVersion) return DspiKindVersionMismatch;
    *position = buffer + kDspiHeaderSize;
    return DspiOk;
}

DspiResult ReadModuleCount(const std::uint8_t* buffer, std::size_t length, std::uint32_t* count) noexcept {
    if (buffer == nullptr || count == nullptr) return DspiNullArgument;
    const std::uint8_t* at = buffer;
    const DspiResult result = ReadDspiHeader(&at, length, kDspiTag, DspiKindModuleList, kModuleListKindVersion);
    if (result != DspiOk) return result;
    // The payload holds at least the count word: the checked total is >= 28
    // and the list's own size is checked against it here.
    if (Load(buffer + 4) < 32) return DspiSizeInvalid;
    const std::uint32_t stored = Load(at);
    // Requiring the exact size for the stored count is what lets ReadModuleRecords walk the
    // records without bounds checks of its own.
    if (ModuleListSize(stored) != Load(buffer + 4)) return DspiSizeInvalid;
    *count = stored;
    return DspiOk;
}

// The caller sizes records for expectedCount, usually learned from ReadModuleCount, so a different
// stored count is refused before anything is written to the array.
DspiResult ReadModuleRecords(ModuleRecord* records, std::uint32_t expectedCount, const std::uint8_t* buffer,
                             std::size_t length) noexcept {
    if (records == nullptr || buffer == nullptr) return DspiNullArgument;
    std::uint32_t count = 0;
    const DspiResult result = ReadModuleCount(buffer, length, &count);
    if (result != DspiOk) return result;
    if (count != expectedCount) return DspiCountMismatch;
    const std::uint8_t* at = buffer + kDspiHeaderSize + 4;
    // Fields are read one by one in wire order, which must stay the same as in BuildModuleList;
    // the record struct is never copied whole, so its padding does not matter.
    for (std::uint32_t i = 0; i < count; ++i) {
        ModuleRecord& r = records[i];
        at = kivReadUInt32(at, &r.entryFlag);
        at = ReadGuid(at, &r.moduleId);
        for (auto& word : r.version) at = kivReadUInt32(at, &word);
        at = kivReadUInt32(at, &r.featureImageVersion);
        at = kivReadUInt32(at, &r.compiledParametersVersion);
        at = kivReadModuleConfig(at, &r.formats);
        at = kivReadUInt32(at, &r.available);
        at = kivReadUInt32(at, &r.enabled);
        at = kivReadUInt32(at, &r.index);
    }
    return DspiOk;
}

std::vector<std::uint8_t> BuildModuleList(const std::vector<ModuleRecord>& records) {
    const auto total = static_cast<std::uint32_t>(ModuleListSize(records.size()));
    std::vector<std::uint8_t> bytes(total);
    std::uint8_t* payload = WriteDspiHeader(bytes.data(), total, kDspiTag, DspiKindModuleList, kModuleListKindVersion);
    std::uint8_t* at = kivWriteUInt32(payload, static_cast<std::uint32_t>(records.size()));
    for (const ModuleRecord& r : records) {
        at = kivWriteUInt32(at, r.entryFlag);
        at = WriteGuid(at, r.moduleId);
        for (const auto word : r.version) at = kivWriteUInt32(at, word);
        at = kivWriteUInt32(at, r.featureImageVersion);
        at = kivWriteUInt32(at, r.compiledParametersVersion);
        at = kivWriteModuleConfig(at, &r.formats);
        at = kivWriteUInt32(at, r.available);
        at = kivWriteUInt32(at, r.enabled);
        at = kivWriteUInt32(at, r.index);
    }
    // The position reached must be total - 4 here, so a field added to the loop also has to be
    // counted in ModuleListSize.
    WriteDspiTrailer(at, payload, total);
    return bytes;
}

// The buffer must hold kModuleEnableCommandSize bytes; it is cleared before writing. The closing
// comparison ties the fields written to that constant.
DspiResult BuildModuleEnableCommand(std::uint8_t* buffer, const GUID* moduleUuid, std::uint32_t flag) noexcept {
    if (buffer == nullptr || moduleUuid == nullptr) return DspiNullArgument;
    std::memset(buffer, 0, kModuleEnableCommandSize);
    std::uint8_t* payload =
        WriteDspiHeader(buffer, kModuleEnableCommandSize, kDspiTag, DspiKindEnableCommand, kEnableCommandKindVersion);
    std::uint8_t* at = WriteGuid(payload, *moduleUuid);
    at = kivWriteUInt32(at, flag);
    at = WriteDspiTrailer(at, payload, kModuleEnableCommandSize);
    return at - buffer == kModuleEnableCommandSize ? DspiOk : DspiWrittenLength;
}

// A message within the limit becomes one whole chunk on the given channel. Otherwise the first
// chunk carries the total length as its position and later ones their offset: 10 bytes with a
// limit of 4 give sizes 4, 4, 2 and positions 10, 4, 8. The count is rounded up in 64 bits, since
// total + limit - 1 could wrap in 32.
bool SplitIntoChunks(std::uint32_t channel, std::uint32_t chunkLimit, const std::uint8_t* data, std::size_t length,
                     std::vector<TransportChunk>& chunks) {
    chunks.clear();
    if (chunkLimit == 0 || length == 0 || data == nullptr || length > 0xFFFFFFFFu) return false;
    const auto total = static_cast<std::uint32_t>(length);
    if (total <= chunkLimit) {
        chunks.push_back({channel, ChunkWhole, total, std::vector<std::uint8_t>(data, data + total)});
        return true;
    }
    // Multi-chunk messages always travel on channel 0.
    const std::uint32_t n = static_cast<std::uint32_t>((std::uint64_t{total} + chunkLimit - 1) / chunkLimit);
    chunks.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t offset = i * chunkLimit;
        const std::uint32_t size = std::min(chunkLimit, total - offset);
        const std::uint32_t state = i == 0 ? ChunkFirst : i + 1 == n ? ChunkLast : ChunkMiddle;
        chunks.push_back({0, state, i == 0 ? total : offset,
                          std::vector<std::uint8_t>(data + offset, data + offset + size)});
    }
    return true;
}

// Expects the chunks in sending order. On false, out may already hold the leading part of the
// message.
bool ReassembleChunks(std::uint8_t* out, const std::vector<TransportChunk>& chunks, std::size_t capacity) noexcept {
    if (out == nullptr || chunks.empty()) return false;
    if (chunks.size() == 1) {
        const TransportChunk& whole = chunks.front();
        // For a whole chunk the position is the message length, so payload bytes beyond it are
        // dropped.
        if (whole.state != ChunkWhole || whole.position > capacity || whole.position > whole.payload.size())
            return false;
        if (whole.position != 0) std::memcpy(out, whole.payload.data(), whole.position);
        return true;
    }
    const TransportChunk& first = chunks.front();
    if (first.state != ChunkFirst || chunks.back().state != ChunkLast) return false;
    const std::size_t total = first.position;
    if (total > capacity || first.payload.size() > total) return false;
    if (!first.payload.empty()) std::memcpy(out, first.payload.data(), first.payload.size());
    std::size_t filled = first.payload.size();
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const TransportChunk& chunk = chunks[i];
        const bool last = i + 1 == chunks.size();
        if (chunk.state != (last ? ChunkLast : ChunkMiddle)) return false;
        // Each chunk must continue exactly where the previous one ended.
        if (chunk.position != filled || chunk.payload.size() > total - filled) return false;
        if (!chunk.payload.empty()) std::memcpy(out + filled, chunk.payload.data(), chunk.payload.size());
        filled += chunk.payload.size();
    }
    // Chunks that join without gaps can still fall short of the length the first one announced.
    return filled == total;
}

}  // namespace Kiv::Offload

// The bytes the proxy and the audio DSP exchange: the DSPI container (module
// list, module enable command), the 80-byte module record and the transport
// chunk every message is cut into. All fields little-endian; uuids in GUID
// layout; checksums are the image container's CRC-32.
//
// Readers never trust a size or count of the message: every one is checked
// against the bytes received before anything behind it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiv/dsp/KivModule.h"
#include "kiv/platform/Types.h"

namespace Kiv::Offload {

using DspiResult = std::int32_t;
inline constexpr DspiResult DspiOk = 0;
inline constexpr DspiResult DspiTagMismatch = -1;
inline constexpr DspiResult DspiContainerVersion = -4;
inline constexpr DspiResult DspiChecksumMismatch = -5;
inline constexpr DspiResult DspiNullArgument = -6;
inline constexpr DspiResult DspiKindMismatch = -8;
inline constexpr DspiResult DspiWrittenLength = -9;
inline constexpr DspiResult DspiKindVersionMismatch = -10;
inline constexpr DspiResult DspiCountMismatch = -11;
// A total size or record count that runs past the bytes received, or a total
// size that does not match the count.
inline constexpr DspiResult DspiSizeInvalid = -12;

inline constexpr std::uint32_t kDspiContainerVersion = 3;
inline constexpr std::uint32_t kDspiHeaderSize = 24;
inline constexpr std::uint32_t kDspiTrailerSize = 4;
inline constexpr std::uint32_t kModuleRecordSize = 80;
inline constexpr std::uint32_t kModuleEnableCommandSize = 48;
inline constexpr char kDspiTag[4] = {'D', 'S', 'P', 'I'};

enum DspiKind : std::uint32_t { DspiKindModuleList = 0, DspiKindEnableCommand = 1 };
inline constexpr std::uint32_t kModuleListKindVersion = 1;
inline constexpr std::uint32_t kEnableCommandKindVersion = 2;

constexpr std::uint64_t ModuleListSize(std::uint64_t count) noexcept { return 32 + kModuleRecordSize * count; }

// A module record in memory: the wire order, except that each format is held
// as (sample rate, frame count, channel count), input first.
struct ModuleRecord {
    std::uint32_t entryFlag;
    GUID moduleId;
    std::uint32_t version[4];  // major, minor, patch, build
    std::uint32_t featureImageVersion;
    std::uint32_t compiledParametersVersion;
    KivModuleConfig formats;
    std::uint32_t available;
    std::uint32_t enabled;
    std::uint32_t index;
};
static_assert(sizeof(ModuleRecord) == kModuleRecordSize);

// Writes version 3, the total size, the tag, kind, kind version and the header
// checksum; answers the payload position.
std::uint8_t* WriteDspiHeader(std::uint8_t* buffer, std::uint32_t totalSize, const char tag[4], std::uint32_t kind,
                              std::uint32_t kindVersion) noexcept;
// Writes the CRC-32 of totalSize - 28 bytes from payloadStart; answers position + 4.
std::uint8_t* WriteDspiTrailer(std::uint8_t* position, const std::uint8_t* payloadStart,
                               std::uint32_t totalSize) noexcept;

// Checks the container of `length` received bytes at *position (version,
// header checksum, size, payload checksum, tag, kind, kind version); on
// DspiOk *position moves to the payload.
DspiResult ReadDspiHeader(const std::uint8_t** position, std::size_t length, const char tag[4], std::uint32_t kind,
                          std::uint32_t kindVersion) noexcept;
// The record count of a module list of `length` received bytes.
DspiResult ReadModuleCount(const std::uint8_t* buffer, std::size_t length, std::uint32_t* count) noexcept;
// Reads expectedCount records into `records` (room for that many).
DspiResult ReadModuleRecords(ModuleRecord* records, std::uint32_t expectedCount, const std::uint8_t* buffer,
                             std::size_t length) noexcept;
// The whole module list of `records` (the DSP side; also for tests).
std::vector<std::uint8_t> BuildModuleList(const std::vector<ModuleRecord>& records);
// 48 bytes: enable (flag 1) or disable (flag 0) the module.
DspiResult BuildModuleEnableCommand(std::uint8_t* buffer, const GUID* moduleUuid, std::uint32_t flag) noexcept;

enum ChunkState : std::uint32_t { ChunkWhole = 0, ChunkFirst = 1, ChunkLast = 2, ChunkMiddle = 3 };
inline constexpr std::uint32_t kChunkHeaderSize = 12;

struct TransportChunk {
    std::uint32_t channel = 0;
    std::uint32_t state = ChunkWhole;
    // Whole and first: the message length; middle and last: the payload's offset.
    std::uint32_t position = 0;
    std::vector<std::uint8_t> payload;
};

// Cuts `length` bytes into chunks of at most `chunkLimit` payload bytes.
// False (no chunks) for a limit or length of 0.
bool SplitIntoChunks(std::uint32_t channel, std::uint32_t chunkLimit, const std::uint8_t* data, std::size_t length,
                     std::vector<TransportChunk>& chunks);
// Puts the chunks back together into `out` (capacity bytes). False for a list
// that is not one whole chunk or first..last, for a message longer than the
// capacity, and for a chunk that lies outside the message, overlaps what came
// before it or leaves a gap (chunks out of order).
bool ReassembleChunks(std::uint8_t* out, const std::vector<TransportChunk>& chunks, std::size_t capacity) noexcept;

}  // namespace Kiv::Offload

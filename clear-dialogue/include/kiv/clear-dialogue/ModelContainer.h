// The network model container: a 96-byte header (its first 16 bytes are the
// lead-in), the spectral front end's data (window, band weights, band table)
// and the network's layer table and tensors; stored plain, or enciphered as a
// whole with a trailing MD5 digest of the plain bytes before it.
//
// Every offset, count and size read from a model is checked against the bytes
// the caller says are there; a model that does not fit is refused with 4.
// Nothing allocates. [any thread, one loader step per context]
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/clear-dialogue/ModelCipher.h"

// Loader status words.
namespace KivModelStatus {
inline constexpr std::int32_t Ok = 0;
inline constexpr std::int32_t NoMemory = 1;
inline constexpr std::int32_t BadArgument = 2;
inline constexpr std::int32_t Malformed = 4;
inline constexpr std::int32_t OtherFailure = 5;
inline constexpr std::int32_t TooSmall = 6;
inline constexpr std::int32_t WrongKind = 9;
}  // namespace KivModelStatus

inline constexpr std::uint32_t kModelHeaderBytes = 96;
inline constexpr std::uint32_t kModelLeadInBytes = 16;
inline constexpr std::uint32_t kModelDigestBytes = 16;
inline constexpr std::int32_t kModelDefaultBandWeightCount = 1872;

// Byte offsets of the header fields.
namespace ModelHeaderField {
inline constexpr std::uint32_t Kind = 0;
inline constexpr std::uint32_t Version = 2;
inline constexpr std::uint32_t Layout = 3;
inline constexpr std::uint32_t Format = 4;
inline constexpr std::uint32_t FftSize = 16;
inline constexpr std::uint32_t HopSize = 20;
inline constexpr std::uint32_t WindowOffset = 24;
inline constexpr std::uint32_t WindowGain = 28;
inline constexpr std::uint32_t HistoryFrames = 32;
inline constexpr std::uint32_t BandCount = 36;
inline constexpr std::uint32_t BandWeightsOffset = 40;
inline constexpr std::uint32_t BandTableOffset = 44;
inline constexpr std::uint32_t FeatureScale = 48;
inline constexpr std::uint32_t FeatureOffset = 52;
inline constexpr std::uint32_t MaskScale = 56;
inline constexpr std::uint32_t MaskOffset = 60;
inline constexpr std::uint32_t StreamCount = 64;
inline constexpr std::uint32_t ThreeChannels = 65;
// Read by the network builder.
inline constexpr std::uint32_t HasAttention = 66;
inline constexpr std::uint32_t BlockCount = 68;
inline constexpr std::uint32_t HasBlockOffsetTable = 80;
}  // namespace ModelHeaderField

struct ModelDescriptor {
    std::int32_t channelCount;
    std::int32_t streamCount;
    std::int32_t preFilter;
    std::int32_t fftSize;
    std::int32_t hopSize;
    float windowGain;
    std::int32_t historyFrames;
    std::int32_t bandCount;
    std::int32_t featureNormalise;
    float featureScale;
    float featureOffset;
    float maskScale;
    float maskOffset;
    std::int32_t reserved;
    std::int32_t residualOutput;
    std::int32_t sampleRate;
    std::int32_t bandWeightCount;
};

// Eleven slots; the front end's three sections sit in slots 0, 2 and 10.
struct ModelSections {
    const void* slots[11];
    const float* BandWeights() const noexcept { return static_cast<const float*>(slots[0]); }
    const std::uint8_t* BandTable() const noexcept { return static_cast<const std::uint8_t*>(slots[2]); }
    const float* Window() const noexcept { return static_cast<const float*>(slots[10]); }
};

struct TensorShape {
    std::int32_t dims[4];
};

// Where the next section starts and where the container ends.
struct ModelCursor {
    const std::uint8_t* position;
    const std::uint8_t* end;
};

// Classifies the lead-in as stored, then deciphered with the built-in key.
// 0, or 4 when neither classifies or the container is shorter than 16 bytes.
std::int32_t IdentifyModelHeader(const std::uint8_t* container, std::uint32_t containerSize, std::int32_t* kind,
                                 std::int32_t* version, std::int32_t* layout, std::int32_t* enciphered) noexcept;

// Fills the descriptor from a plain header (plainHeader holds plainSize
// readable plain bytes, at least 96). With a container, bandWeightCount is the
// band table's sum; else 1872. With sections, the three front-end sections are
// located in plainHeader and must lie inside its plainSize bytes.
// 0; 2 null arguments; 9 kind byte not 2; 4 malformed.
std::int32_t ReadModelHeader(ModelDescriptor* descriptor, ModelSections* sections, const std::uint8_t* container,
                             std::uint32_t containerSize, std::int32_t enciphered, const std::uint8_t* plainHeader,
                             std::uint32_t plainSize) noexcept;

// Sum of the band table's bin counts. Each band must lie inside the fftSize/2 + 1
// bins and the table inside the container. 0, 2, or 4.
std::int32_t SumModelBandTable(const std::uint8_t* container, std::uint32_t containerSize, std::int32_t* sum,
                               const std::uint8_t* plainHeader, std::int32_t enciphered) noexcept;

// The front end's head: align16(8 x bandCount + bandTableOffset) bytes, which
// must fit into limit bytes (the capped model size). 0 or 4.
std::int32_t ModelHeadBytes(const std::uint8_t* plainHeader, std::uint32_t limit, std::uint32_t* bytes) noexcept;

// Copies the head of the container into destination (capacity bytes) and
// deciphers it there when enciphered; *bytes receives its length. 0, 2 or 4.
std::int32_t CopyModelHead(std::uint8_t* destination, std::uint32_t capacity, const std::uint8_t* container,
                           std::uint32_t containerSize, std::int32_t enciphered, std::uint32_t* bytes) noexcept;

std::int32_t ModelCipherInit(ModelCipherContext* context, const ModelKey& key) noexcept;
// 4 when length is not a multiple of 16.
std::int32_t ModelCipherDecrypt(ModelCipherContext* context, std::uint8_t* buffer, std::uint32_t length) noexcept;
// Init, decipher in place, check the trailing digest. 0, or 4 (length, digest).
std::int32_t ModelCipherDecryptAndVerify(ModelCipherContext* context, std::uint8_t* buffer, std::uint32_t length,
                                         const ModelKey& key) noexcept;

// The length bytes right after the header (cursor->position = container start
// on entry), then the next length bytes at the cursor. Enciphered: copied into
// buffer (bufferSize bytes), deciphered there continuing the context's chain,
// and the buffer is returned; length must be a multiple of 16. Null when the
// layout byte is not 2 or 3, the bytes run past cursor->end, or the buffer is
// too small; the cursor then stays.
const std::uint8_t* TakeFirstModelSection(const std::uint8_t* plainHeader, std::uint8_t* buffer,
                                          std::uint32_t bufferSize, ModelCipherContext* context, ModelCursor* cursor,
                                          std::uint32_t length, std::int32_t enciphered) noexcept;
const std::uint8_t* TakeModelSection(ModelCipherContext* context, std::uint8_t* buffer, std::uint32_t bufferSize,
                                     ModelCursor* cursor, std::uint32_t length, std::int32_t enciphered) noexcept;

void SetTensorShape(TensorShape* shape, std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) noexcept;

// 0 -> 0, -10006 -> 2, -10004 -> 6, -10002 -> 1, -10001 -> 9, other -> 5.
std::int32_t MapRuntimeStatusToLoaderStatus(std::int32_t runtimeStatus) noexcept;

// Model container: lead-in classification, header reading, band-table sum,
// the front end's head copy, whole-container check and section taking.
#include "kiv/clear-dialogue/ModelContainer.h"

#include <cstring>

namespace {

// Assembles the value byte by byte, so it is little-endian whatever the host's order, and p needs
// no alignment.
std::uint32_t U32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
std::int32_t I32(const std::uint8_t* p) noexcept { return static_cast<std::int32_t>(U32(p)); }
float F32(const std::uint8_t* p) noexcept {
    const std::uint32_t bits = U32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Bytes 5 to 15 must be zero, and byte 0 fixes the range of byte 2: 10 to 11 when it is 1, 3 to 8
// when it is 2. Bytes 1, 3 and 4 are not looked at.
bool LeadInClassifies(const std::uint8_t* lead) noexcept {
    for (int i = 5; i < 16; ++i) {
        if (lead[i] != 0) return false;
    }
    return (lead[0] == 1 && lead[2] >= 10 && lead[2] <= 11) || (lead[0] == 2 && lead[2] >= 3 && lead[2] <= 8);
}

// Restarts the chain at the IV, so it fits deciphering that begins at byte 0 of the container.
// Code that goes back to the start has to call it again.
void StartCipher(AesContext* aes) noexcept {
    const ModelKey& key = BuiltInModelKey();
    AesInitContextWithIv(aes, key.key, key.iv);
}

// Limits that keep every size the clients derive from the header in range.
constexpr std::int32_t kMaxFftSize = 65536;
constexpr std::int32_t kMaxHistoryFrames = 256;
constexpr std::int32_t kMaxStreams = 5;

bool HeaderValuesUsable(const ModelDescriptor& d) noexcept {
    const std::int32_t n = d.fftSize;
    // The mask test accepts powers of two: 1024 & 1023 is 0, while 1000 & 999 is 992. It stands
    // first because n is the bound for hopSize and bandCount below.
    if (n < 8 || n > kMaxFftSize || (n & (n - 1)) != 0) return false;
    if (d.hopSize < 1 || d.hopSize > n) return false;
    if (d.historyFrames < 1 || d.historyFrames > kMaxHistoryFrames) return false;
    if (d.bandCount < 1 || d.bandCount > n / 2 + 1) return false;
    if (d.streamCount < 1 || d.streamCount > kMaxStreams) return false;
    return true;
}

// offset + bytes inside [0, size], with offset a multiple of align.
bool RangeInside(std::int64_t offset, std::uint64_t bytes, std::uint64_t size, std::int64_t align) noexcept {
    if (offset < 0 || offset % align != 0) return false;
    // Compares by subtraction so that no sum can wrap: with size 128 and offset 96, 32 bytes pass
    // and 36 fail. The first test keeps the subtraction from going below zero.
    return static_cast<std::uint64_t>(offset) <= size && bytes <= size - static_cast<std::uint64_t>(offset);
}

}  // namespace

// Tries the lead-in as plain bytes first and, if that fails, deciphers a local copy of the first
// block and tests again. One block is enough because CBC needs just the IV for it. The four
// outputs are written on success alone, and the container is not changed.
std::int32_t IdentifyModelHeader(const std::uint8_t* container, std::uint32_t containerSize, std::int32_t* kind,
                                 std::int32_t* version, std::int32_t* layout, std::int32_t* enciphered) noexcept {
    if (kind == nullptr || version == nullptr || layout == nullptr || enciphered == nullptr) {
        return KivModelStatus::BadArgument;
    }
    if (container == nullptr || containerSize < kModelLeadInBytes) return KivModelStatus::Malformed;
    std::uint8_t lead[16];
    std::memcpy(lead, container, sizeof lead);
    std::int32_t isEnciphered = 0;
    if (!LeadInClassifies(lead)) {
        isEnciphered = 1;
        AesContext aes;
        StartCipher(&aes);
        AesCbcDecryptBuffer(&aes, lead, sizeof lead);
        if (!LeadInClassifies(lead)) return KivModelStatus::Malformed;
    }
    *kind = lead[0];
    *version = lead[2];
    *layout = lead[3];
    *enciphered = isEnciphered;
    return KivModelStatus::Ok;
}

// Adds up the count field of the band entries, reading the table from the container but its place
// and length from plainHeader, which must already be deciphered. The enciphered flag describes the
// container, not that header. *sum is written on success alone.
std::int32_t SumModelBandTable(const std::uint8_t* container, std::uint32_t containerSize, std::int32_t* sum,
                               const std::uint8_t* plainHeader, std::int32_t enciphered) noexcept {
    if (container == nullptr || sum == nullptr || plainHeader == nullptr) return KivModelStatus::BadArgument;
    const std::int64_t n = I32(plainHeader + ModelHeaderField::BandCount);
    const std::int64_t o = I32(plainHeader + ModelHeaderField::BandTableOffset);
    const std::int64_t bins = std::int64_t{I32(plainHeader + ModelHeaderField::FftSize)} / 2 + 1;
    if (n < 1 || n > bins) return KivModelStatus::Malformed;
    std::int64_t total = 0;
    const auto addEntry = [&](const std::uint8_t* entry) noexcept {
        const std::int64_t start = U32(entry);
        const std::int64_t count = U32(entry + 4);
        // An entry is a start bin and a count, and must end within the spectrum: an FFT size of
        // 1024 has 513 bins, so start 500 with count 13 passes and count 14 fails.
        if (start + count > bins) return false;
        total += count;
        return true;
    };
    if (enciphered == 0) {
        if (!RangeInside(o, static_cast<std::uint64_t>(8 * n), containerSize, 4)) return KivModelStatus::Malformed;
        for (std::int64_t k = 0; k < n; ++k) {
            if (!addEntry(container + o + 8 * k)) return KivModelStatus::Malformed;
        }
    } else {
        // Two 8-byte entries share a cipher block, so 5 bands take 3 blocks. The offset must be a
        // multiple of 16 here, where the plain branch asks for 4, because the table is deciphered
        // from a block boundary.
        const std::uint64_t tableBlocks = static_cast<std::uint64_t>((n + 1) / 2);
        if (!RangeInside(o, 16 * tableBlocks, containerSize, 16)) return KivModelStatus::Malformed;
        AesContext aes;
        StartCipher(&aes);
        std::uint8_t block[16];
        // Moves the chain forward to the block before the table; the deciphered bytes are dropped.
        // Without this the first table block would be XORed with the IV instead of the ciphertext
        // before it.
        for (std::int64_t at = 0; at < o; at += 16) {
            std::memcpy(block, container + at, 16);
            AesCbcDecryptBuffer(&aes, block, 16);
        }
        for (std::int64_t k = 0; k < n; k += 2) {
            std::memcpy(block, container + o + 8 * k, 16);
            AesCbcDecryptBuffer(&aes, block, 16);
            if (!addEntry(block)) return KivModelStatus::Malformed;
            // With an odd band count the second half of the last block is not an entry and is
            // skipped.
            if (k + 1 < n && !addEntry(block + 8)) return KivModelStatus::Malformed;
        }
    }
    if (total > 0x7FFFFFFF) return KivModelStatus::Malformed;
    *sum = static_cast<std::int32_t>(total);
    return KivModelStatus::Ok;
}

// Fills a local descriptor and copies it out at the end, so a failure leaves *descriptor as it
// was, while *sections is zeroed once plainSize has passed. Container and sections are both
// optional: without a container, bandWeightCount keeps its default, and without sections no table
// or window range is checked against plainSize.
std::int32_t ReadModelHeader(ModelDescriptor* descriptor, ModelSections* sections, const std::uint8_t* container,
                             std::uint32_t containerSize, std::int32_t enciphered, const std::uint8_t* plainHeader,
                             std::uint32_t plainSize) noexcept {
    if (descriptor == nullptr || plainHeader == nullptr) return KivModelStatus::BadArgument;
    if (plainSize < kModelHeaderBytes) return KivModelStatus::Malformed;
    if (sections != nullptr) std::memset(sections, 0, sizeof *sections);
    const std::uint8_t* h = plainHeader;
    if (h[ModelHeaderField::Kind] != 2) return KivModelStatus::WrongKind;

    ModelDescriptor d{};
    d.channelCount = 2;
    d.streamCount = 4;
    if (h[ModelHeaderField::Version] >= 4 && h[ModelHeaderField::Layout] >= 1) {
        d.channelCount = 2 + (h[ModelHeaderField::ThreeChannels] != 0 ? 1 : 0);
        d.streamCount = static_cast<std::int8_t>(h[ModelHeaderField::StreamCount]);
    }
    const std::uint8_t format = h[ModelHeaderField::Format];
    // Bits 3 and 4 must read binary 10. A format of 0x12 sets preFilter and, since its low three
    // bits are 2, also selects 44100 below; 0x18 leaves preFilter at 0.
    d.preFilter = (format & 0x18) == 0x10 ? 1 : 0;
    d.fftSize = I32(h + ModelHeaderField::FftSize);
    d.hopSize = I32(h + ModelHeaderField::HopSize);
    d.windowGain = F32(h + ModelHeaderField::WindowGain);
    d.historyFrames = I32(h + ModelHeaderField::HistoryFrames);
    d.bandCount = I32(h + ModelHeaderField::BandCount);
    d.featureNormalise = 1;
    d.featureScale = F32(h + ModelHeaderField::FeatureScale);
    d.featureOffset = F32(h + ModelHeaderField::FeatureOffset);
    d.maskScale = F32(h + ModelHeaderField::MaskScale);
    d.maskOffset = F32(h + ModelHeaderField::MaskOffset);
    d.reserved = 0;
    d.residualOutput = 2;
    d.sampleRate = (format & 7) == 2 ? 44100 : 48000;
    d.bandWeightCount = kModelDefaultBandWeightCount;
    // Has to precede the range checks below, which turn fftSize into an unsigned byte count.
    if (!HeaderValuesUsable(d)) return KivModelStatus::Malformed;

    if (container != nullptr) {
        const std::int32_t status = SumModelBandTable(container, containerSize, &d.bandWeightCount, h, enciphered);
        if (status != KivModelStatus::Ok) return status;
    }
    if (sections != nullptr) {
        // The sections are read from the plain bytes given, so they must lie there.
        std::int32_t weights = 0;
        // Checks the table again, now as plain bytes within plainSize, to get the weight count for
        // the range check below. The result stays local and does not replace bandWeightCount.
        const std::int32_t status = SumModelBandTable(h, plainSize, &weights, h, 0);
        if (status != KivModelStatus::Ok) return status;
        const std::int64_t windowOffset = I32(h + ModelHeaderField::WindowOffset);
        const std::int64_t weightsOffset = I32(h + ModelHeaderField::BandWeightsOffset);
        const std::int64_t tableOffset = I32(h + ModelHeaderField::BandTableOffset);
        if (!RangeInside(windowOffset, 4ull * static_cast<std::uint64_t>(d.fftSize), plainSize, 4) ||
            !RangeInside(weightsOffset, 4ull * static_cast<std::uint64_t>(weights), plainSize, 4)) {
            return KivModelStatus::Malformed;
        }
        // These point into plainHeader and are not copies, so they last no longer than the
        // caller's buffer.
        sections->slots[0] = h + weightsOffset;
        sections->slots[2] = h + tableOffset;
        sections->slots[10] = h + windowOffset;
    }
    *descriptor = d;
    return KivModelStatus::Ok;
}

// Gives the length from the container's start to the end of the band table, rounded up to a whole
// cipher block: 33 bands at offset 400 end at 664, which becomes 672. The limit applies to the
// rounded value.
std::int32_t ModelHeadBytes(const std::uint8_t* plainHeader, std::uint32_t limit, std::uint32_t* bytes) noexcept {
    if (plainHeader == nullptr || bytes == nullptr) return KivModelStatus::BadArgument;
    const std::int64_t n = I32(plainHeader + ModelHeaderField::BandCount);
    const std::int64_t o = I32(plainHeader + ModelHeaderField::BandTableOffset);
    if (n < 1 || n > kMaxFftSize / 2 + 1 || o < 0) return KivModelStatus::Malformed;
    const std::int64_t head = (8 * n + o + 15) / 16 * 16;
    if (head < kModelHeaderBytes || head > std::int64_t{limit}) return KivModelStatus::Malformed;
    *bytes = static_cast<std::uint32_t>(head);
    return KivModelStatus::Ok;
}

std::int32_t CopyModelHead(std::uint8_t* destination, std::uint32_t capacity, const std::uint8_t* container,
                           std::uint32_t containerSize, std::int32_t enciphered, std::uint32_t* bytes) noexcept {
    if (destination == nullptr || container == nullptr || bytes == nullptr) return KivModelStatus::BadArgument;
    if (containerSize < kModelHeaderBytes) return KivModelStatus::Malformed;
    // The header is deciphered in a scratch copy first, because its band count and table offset
    // decide how much has to be copied.
    std::uint8_t header[kModelHeaderBytes];
    std::memcpy(header, container, sizeof header);
    AesContext aes;
    if (enciphered != 0) {
        StartCipher(&aes);
        AesCbcDecryptBuffer(&aes, header, sizeof header);
    }
    std::uint32_t head = 0;
    const std::int32_t status = ModelHeadBytes(header, containerSize, &head);
    if (status != KivModelStatus::Ok) return status;
    if (head > capacity) return KivModelStatus::TooSmall;
    std::memcpy(destination, container, head);
    if (enciphered != 0) {
        // The first pass moved the chain on through the header, and this one begins again at byte
        // 0.
        StartCipher(&aes);
        AesCbcDecryptBuffer(&aes, destination, head);
    }
    *bytes = head;
    return KivModelStatus::Ok;
}

std::int32_t ModelCipherInit(ModelCipherContext* context, const ModelKey& key) noexcept {
    if (context == nullptr) return KivModelStatus::BadArgument;
    AesInitContextWithIv(&context->aes, key.key, key.iv);
    Md5Init(&context->md5);
    return KivModelStatus::Ok;
}

// Continues from the chain left by the previous call, so pieces must come in ciphertext order
// after ModelCipherInit. The MD5 state is not fed here.
std::int32_t ModelCipherDecrypt(ModelCipherContext* context, std::uint8_t* buffer, std::uint32_t length) noexcept {
    if (context == nullptr || (buffer == nullptr && length != 0)) return KivModelStatus::BadArgument;
    if (length % 16 != 0) return KivModelStatus::Malformed;
    AesCbcDecryptBuffer(&context->aes, buffer, length);
    return KivModelStatus::Ok;
}

// Deciphers the whole container in place, then compares the MD5 of the body with the digest that
// follows it. The context is restarted, so any earlier progress in it is lost. On a mismatch the
// buffer stays deciphered, and passing it in a second time would not work.
std::int32_t ModelCipherDecryptAndVerify(ModelCipherContext* context, std::uint8_t* buffer, std::uint32_t length,
                                         const ModelKey& key) noexcept {
    if (context == nullptr || buffer == nullptr) return KivModelStatus::BadArgument;
    if (length % 16 != 0 || length < kModelDigestBytes) return KivModelStatus::Malformed;
    ModelCipherInit(context, key);
    AesCbcDecryptBuffer(&context->aes, buffer, length);
    const std::uint32_t body = length - kModelDigestBytes;
    Md5Update(&context->md5, buffer, body);
    std::uint8_t digest[16];
    Md5Final(&context->md5, digest);
    if (std::memcmp(digest, buffer + body, 8) != 0 || std::memcmp(digest + 8, buffer + body + 8, 8) != 0) {
        return KivModelStatus::Malformed;
    }
    return KivModelStatus::Ok;
}

// A plain section is returned where it lies; an enciphered one is copied to buffer and deciphered
// there, so it lasts until that buffer is used again. The chain runs on from section to section,
// which means enciphered sections must be taken in container order. A null result leaves both
// cursor and chain unmoved.
const std::uint8_t* TakeModelSection(ModelCipherContext* context, std::uint8_t* buffer, std::uint32_t bufferSize,
                                     ModelCursor* cursor, std::uint32_t length, std::int32_t enciphered) noexcept {
    if (cursor == nullptr || cursor->position == nullptr || cursor->end < cursor->position) return nullptr;
    if (std::uint64_t{length} > static_cast<std::uint64_t>(cursor->end - cursor->position)) return nullptr;
    const std::uint8_t* at = cursor->position;
    if (enciphered != 0) {
        if (context == nullptr || buffer == nullptr || length % 16 != 0 || length > bufferSize) return nullptr;
        std::memcpy(buffer, at, length);
        AesCbcDecryptBuffer(&context->aes, buffer, length);
        at = buffer;
    }
    cursor->position += length;
    return at;
}

// Steps over the header without deciphering it, so for an enciphered container the context's chain
// must already hold the header's last ciphertext block. The work is done on a copy of the cursor,
// and the caller's cursor moves on success alone.
const std::uint8_t* TakeFirstModelSection(const std::uint8_t* plainHeader, std::uint8_t* buffer,
                                          std::uint32_t bufferSize, ModelCipherContext* context, ModelCursor* cursor,
                                          std::uint32_t length, std::int32_t enciphered) noexcept {
    if (plainHeader == nullptr || cursor == nullptr || cursor->position == nullptr) return nullptr;
    const std::uint8_t layout = plainHeader[ModelHeaderField::Layout];
    if (layout != 2 && layout != 3) return nullptr;
    if (cursor->end < cursor->position ||
        static_cast<std::uint64_t>(cursor->end - cursor->position) < kModelHeaderBytes) {
        return nullptr;
    }
    ModelCursor next{cursor->position + kModelHeaderBytes, cursor->end};
    const std::uint8_t* section = TakeModelSection(context, buffer, bufferSize, &next, length, enciphered);
    if (section != nullptr) *cursor = next;
    return section;
}

void SetTensorShape(TensorShape* shape, std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) noexcept {
    shape->dims[0] = n;
    shape->dims[1] = c;
    shape->dims[2] = h;
    shape->dims[3] = w;
}

std::int32_t MapRuntimeStatusToLoaderStatus(std::int32_t runtimeStatus) noexcept {
    switch (runtimeStatus) {
        case 0: return KivModelStatus::Ok;
        case -10006: return KivModelStatus::BadArgument;
        case -10004: return KivModelStatus::TooSmall;
        case -10002: return KivModelStatus::NoMemory;
        case -10001: return KivModelStatus::WrongKind;
        default: return KivModelStatus::OtherFailure;
    }
}

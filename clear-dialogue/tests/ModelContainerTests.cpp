/*
 * Checks how a stored model is recognised, deciphered, verified and split into its header,
 * front-end sections and layer records. Generated models are read from KIV_MODEL_DIR in plain and
 * enciphered form, and the results are compared with OpenSSL where it is available and with a
 * separate Python reader. Other tests change single bytes or fields and expect a refusal status.
 * Because the cipher is chained, reading follows a fixed order: identify the container, decipher
 * the 96-byte header, then take the layer records from front to back with the same context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ModelWriter.h"
#include "kiv/clear-dialogue/ModelContainer.h"
#include "kiv/testing/Python.h"

#ifdef KIV_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each name stands for two files in KIV_MODEL_DIR, the name with .bin and with .plain.bin, so a
// name added here needs both.
const char* const kModels[] = {"unity",          "zero",           "gate",          "default",
                               "random-float-1", "random-float-2", "random-float-3", "random-8bit-1",
                               "random-8bit-2",  "random-8bit-3"};

// A file that cannot be opened gives an empty buffer and no error, so it is up to the tests to
// notice by size or content. The stream-buffer iterators copy raw bytes; formatted reading would
// skip those that look like white space.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appended in place: GCC 12 at -O2 takes the inlined copies of a chain of
// string + for out-of-bounds writes (-Warray-bounds).
Bytes ModelFile(const std::string& name, const char* suffix) {
    std::string path(KIV_MODEL_DIR);
    path.append("/").append(name).append(suffix);
    return ReadFile(path);
}
Bytes Plain(const std::string& name) { return ModelFile(name, ".plain.bin"); }
Bytes Enciphered(const std::string& name) { return ModelFile(name, ".bin"); }

// Writes the high half of each byte first, in lower case, so 0x0A becomes "0a". Digests from the
// different sources are compared as such strings.
std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Md5Hex(const std::uint8_t* p, std::size_t n) {
    Md5State md5;
    Md5Init(&md5);
    Md5Update(&md5, p, n);
    std::uint8_t digest[16];
    Md5Final(&md5, digest);
    return Hex(digest, 16);
}

// Copies the bits instead of casting a pointer, which the aliasing rules would not allow.
std::uint32_t Bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Overwrites four bytes in the host's byte order. The position may be unaligned, but the caller
// has to keep at + 4 within the buffer, as nothing is checked here.
void PutI32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }

#ifdef KIV_HAVE_OPENSSL
// Runs AES-128 in CBC mode over the whole buffer with the built-in key, as a second opinion on the
// container's own cipher. The input length must be a multiple of 16, because padding is switched
// off.
Bytes OpenSslCbc(const Bytes& in, bool encrypt) {
    const ModelKey& key = BuiltInModelKey();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.key, key.iv, encrypt ? 1 : 0), 1);
    // Stored models are as long as their plain form. With padding left on, enciphering would
    // append a block and deciphering would try to strip one.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // OpenSSL asks for room for one block beyond the input. The buffer is cut to the bytes really
    // written at the end.
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

std::string OpenSslMd5(const std::uint8_t* p, std::size_t n) {
    std::uint8_t digest[16];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(p, n, digest, &length, EVP_md5(), nullptr), 1);
    return Hex(digest, length);
}
#endif

TEST(ModelCipher, DeciphersLikeOpenSslAndTheGeneratorEnciphersLikeIt) {
#ifndef KIV_HAVE_OPENSSL
    GTEST_SKIP() << "OpenSSL not found";
#else
    const Bytes plain = Plain("unity");
    const Bytes stored = Enciphered("unity");
    // Equal lengths show that the whole file, digest included, is enciphered without padding; the
    // next check makes sure the two files are not simply the same.
    ASSERT_EQ(plain.size(), stored.size());
    ASSERT_NE(plain, stored);
    EXPECT_EQ(OpenSslCbc(stored, false), plain);
    EXPECT_EQ(OpenSslCbc(plain, true), stored);

    Bytes copy = stored;
    ModelCipherContext context;
    EXPECT_EQ(ModelCipherDecryptAndVerify(&context, copy.data(), static_cast<std::uint32_t>(copy.size()),
                                          BuiltInModelKey()),
              0);
    // Verification works in place, so on success the buffer holds the plain model with its digest
    // still at the end.
    EXPECT_EQ(copy, plain);

    // Deciphering in pieces continues the chain.
    copy = stored;
    // A fresh start is needed, since the context has already run through the whole file. The
    // pieces of 96 and 48 bytes are multiples of 16, and each continues from the last enciphered
    // block of the piece before it.
    ModelCipherInit(&context, BuiltInModelKey());
    ASSERT_EQ(ModelCipherDecrypt(&context, copy.data(), 96), 0);
    ASSERT_EQ(ModelCipherDecrypt(&context, copy.data() + 96, 48), 0);
    ASSERT_EQ(ModelCipherDecrypt(&context, copy.data() + 144, static_cast<std::uint32_t>(copy.size() - 144)), 0);
    EXPECT_EQ(copy, plain);
    // 20 bytes are not a whole number of 16-byte blocks.
    EXPECT_EQ(ModelCipherDecrypt(&context, copy.data(), 20), 4);
#endif
}

TEST(ModelCipher, EveryDigestIsTheMd5OfItsBody) {
    for (const char* name : kModels) {
        SCOPED_TRACE(name);
        const Bytes plain = Plain(name);
        // 112 bytes are the 96-byte header plus the 16-byte digest. The check also stops an empty
        // read from underflowing the subtraction below.
        ASSERT_GE(plain.size(), 112u);
        ASSERT_EQ(plain.size() % 16, 0u);
        // The last 16 bytes hold the digest of everything before them, header included.
        const std::size_t body = plain.size() - 16;
        EXPECT_EQ(Md5Hex(plain.data(), body), Hex(plain.data() + body, 16));
#ifdef KIV_HAVE_OPENSSL
        EXPECT_EQ(OpenSslMd5(plain.data(), body), Hex(plain.data() + body, 16));
#endif
    }
    EXPECT_EQ(Plain("default").size(), 194464u);
    // "abc" is a well-known MD5 test vector, so this checks the hash without relying on the model
    // files.
    EXPECT_EQ(Md5Hex(reinterpret_cast<const std::uint8_t*>("abc"), 3), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ModelCipher, OneFlippedByteInAnyRegionIsRefused) {
    const Bytes stored = Enciphered("unity");
    const Bytes plain = Plain("unity");
    std::int32_t windowOffset = 0;
    // The offset is read from the plain file because the header in the stored one is enciphered.
    // Plain and stored bytes share the same positions, so it can be used on both.
    std::memcpy(&windowOffset, plain.data() + ModelHeaderField::WindowOffset, 4);
    struct Case {
        const char* region;
        std::size_t at;
    };
    // One position for each kind of content. The layer table follows the 96-byte header, so 96 +
    // 64 + 10 is byte 170, inside that table.
    const Case cases[] = {
        {"lead-in", 3},
        {"header", 40},
        {"layer table", 96 + 64 + 10},
        {"window", static_cast<std::size_t>(windowOffset) + 100},
        {"weights", stored.size() - 400},
        {"digest", stored.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        Bytes copy = stored;
        // In CBC mode a changed enciphered bit garbles its own 16-byte block and flips one bit in
        // the next. The digest comparison notices this wherever it happens, and damage to the last
        // block spoils the stored digest itself.
        copy[c.at] ^= 0x01;
        ModelCipherContext context;
        EXPECT_EQ(ModelCipherDecryptAndVerify(&context, copy.data(), static_cast<std::uint32_t>(copy.size()),
                                              BuiltInModelKey()),
                  4);
    }
    Bytes copy = stored;
    // Byte 3 belongs to the first block, so all 16 bytes of the lead-in decipher to something else
    // and the header is not recognised, even before a digest is looked at.
    copy[3] ^= 0x01;
    std::int32_t kind, version, layout, enciphered;
    EXPECT_EQ(IdentifyModelHeader(copy.data(), static_cast<std::uint32_t>(copy.size()), &kind, &version, &layout,
                                  &enciphered),
              4);
    ModelCipherContext context;
    // 100 is not a multiple of 16, and an empty container has no room for a digest.
    EXPECT_EQ(ModelCipherDecryptAndVerify(&context, copy.data(), 100, BuiltInModelKey()), 4);
    EXPECT_EQ(ModelCipherDecryptAndVerify(&context, copy.data(), 0, BuiltInModelKey()), 4);
}

// Builds a header with the given first bytes and zeros after them. The bytes are, in order, the
// kind, one that is not classified, the version, the layout and the format.
Bytes LeadIn(std::initializer_list<std::uint8_t> first) {
    Bytes b(kModelHeaderBytes, 0);
    std::size_t i = 0;
    for (auto v : first) b[i++] = v;
    return b;
}

TEST(ModelHeader, ClassifiesLeadIns) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t status, kind, version, layout, enciphered;
    };
    // Byte 9 must be zero in a plain lead-in. Once it is set, the bytes neither pass as plain nor
    // decipher to a known lead-in, so the status is 4.
    Bytes byte9 = LeadIn({2, 0, 4, 2});
    byte9[9] = 1;
    Bytes kindThree = LeadIn({3, 0, 4, 2});
    const Bytes stored = Enciphered("gate");
    const Case cases[] = {
        {"plain kind 2", LeadIn({2, 0, 4, 2}), 0, 2, 4, 2, 0},
        {"bytes 1, 3, 4 not classified", LeadIn({2, 0xFF, 8, 0xEE, 0xDD}), 0, 2, 8, 0xEE, 0},
        {"kind 1 version 10", LeadIn({1, 0, 10, 0}), 0, 1, 10, 0, 0},
        {"byte 9 set", byte9, 4, 0, 0, 0, 0},
        {"kind 2 version 9", LeadIn({2, 0, 9, 2}), 4, 0, 0, 0, 0},
        {"kind 3", kindThree, 4, 0, 0, 0, 0},
        {"enciphered", Bytes(stored.begin(), stored.begin() + 96), 0, 2, 4, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from -1, a value that the call failed to write cannot pass for an expected one.
        std::int32_t kind = -1, version = -1, layout = -1, enciphered = -1;
        EXPECT_EQ(IdentifyModelHeader(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), &kind, &version,
                                      &layout, &enciphered),
                  c.status);
        // The outputs are compared only after success, so the zeros in the refused cases are
        // placeholders.
        if (c.status == 0) {
            EXPECT_EQ(kind, c.kind);
            EXPECT_EQ(version, c.version);
            EXPECT_EQ(layout, c.layout);
            EXPECT_EQ(enciphered, c.enciphered);
        }
    }
    std::int32_t k, v, l, e;
    // A single byte short of the 16-byte block that recognition needs.
    EXPECT_EQ(IdentifyModelHeader(stored.data(), 15, &k, &v, &l, &e), 4);
}

// A header that passes the value checks, with the given bytes 0..4, 64, 65.
Bytes Header(std::uint8_t kind, std::uint8_t version, std::uint8_t layout, std::uint8_t format) {
    Bytes h = LeadIn({kind, 0, version, layout, format});
    PutI32(h, ModelHeaderField::FftSize, 2048);
    PutI32(h, ModelHeaderField::HopSize, 1024);
    PutI32(h, ModelHeaderField::HistoryFrames, 2);
    PutI32(h, ModelHeaderField::BandCount, 32);
    // The stream count of 5 and the three-channel flag differ from the defaults of 4 and 2, so the
    // descriptor shows whether these two bytes were used or ignored.
    h[ModelHeaderField::StreamCount] = 5;
    h[ModelHeaderField::ThreeChannels] = 1;
    return h;
}

TEST(ModelHeader, DescriptorFollowsKindVersionLayoutAndFormat) {
    struct Case {
        const char* what;
        Bytes header;
        std::int32_t status, channels, streams, preFilter, sampleRate;
    };
    // Formats 0x12 and 0x0A both have 2 in their low three bits and give 44100, while 0x08 and
    // 0x18 have 0 there and give 48000. Bit 0x10 alone does not switch the pre-filter on: it is
    // set in 0x12, which gives 1, and in 0x18, which gives 0. Kind 1 is recognised by
    // IdentifyModelHeader but refused here with 9.
    const Case cases[] = {
        {"version 4 layout 2 reads bytes 64 and 65", Header(2, 4, 2, 0), 0, 3, 5, 0, 48000},
        {"version 3 layout 1 keeps 2 and 4", Header(2, 3, 1, 0), 0, 2, 4, 0, 48000},
        {"version 4 layout 0 keeps 2 and 4", Header(2, 4, 0, 0), 0, 2, 4, 0, 48000},
        {"format 0x12", Header(2, 4, 2, 0x12), 0, 3, 5, 1, 44100},
        {"format 0x0A: rate code 2", Header(2, 4, 2, 0x0A), 0, 3, 5, 0, 44100},
        {"format 0x08", Header(2, 4, 2, 0x08), 0, 3, 5, 0, 48000},
        {"format 0x18", Header(2, 4, 2, 0x18), 0, 3, 5, 0, 48000},
        {"kind 1", Header(1, 10, 0, 0), 9, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelDescriptor d{};
        // No container and no sections are passed, so the descriptor comes from the 96 header
        // bytes alone and no band table is read. bandWeightCount is then 1872 for each accepted
        // header.
        EXPECT_EQ(ReadModelHeader(&d, nullptr, nullptr, 0, 0, c.header.data(), 96), c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(d.channelCount, c.channels);
        EXPECT_EQ(d.streamCount, c.streams);
        EXPECT_EQ(d.preFilter, c.preFilter);
        EXPECT_EQ(d.sampleRate, c.sampleRate);
        EXPECT_EQ(d.bandWeightCount, 1872);
        EXPECT_EQ(d.featureNormalise, 1);
        EXPECT_EQ(d.residualOutput, 2);
    }
}

// Offsets, counts and sizes that do not fit are refused, never read.
TEST(ModelHeader, RefusesOffsetsCountsAndSizesThatDoNotFit) {
    const Bytes plain = Plain("unity");
    const auto size = static_cast<std::uint32_t>(plain.size());
    std::int32_t tableOffset;
    std::memcpy(&tableOffset, plain.data() + ModelHeaderField::BandTableOffset, 4);
    struct Case {
        const char* what;
        std::uint32_t at;
        std::int32_t value;
    };
    // Each case spoils one value of a valid model. A band table entry is a first bin and a bin
    // count of 4 bytes each, so 8 * 31 reaches the first bin of entry 31 and + 4 the count of
    // entry 0. With an FFT size of 2048 there are 1025 bins, which makes 1026 bands one too many.
    // The offset 0x7FFFFFF0 is still positive, but adding the table's length would pass the
    // largest signed 32-bit value.
    const Case cases[] = {
        {"negative band table offset", ModelHeaderField::BandTableOffset, -16},
        {"band table past the end", ModelHeaderField::BandTableOffset, static_cast<std::int32_t>(size) - 16},
        {"band table offset near the limit", ModelHeaderField::BandTableOffset, 0x7FFFFFF0},
        {"band count above the bins", ModelHeaderField::BandCount, 1026},
        {"band count zero", ModelHeaderField::BandCount, 0},
        {"negative band count", ModelHeaderField::BandCount, -1},
        {"band beyond the bins", static_cast<std::uint32_t>(tableOffset) + 8 * 31, 1024},
        {"huge bin count", static_cast<std::uint32_t>(tableOffset) + 4, 0x7FFFFFFF},
        {"fft size not a power of two", ModelHeaderField::FftSize, 2000},
        {"negative fft size", ModelHeaderField::FftSize, -2048},
        {"hop above the fft size", ModelHeaderField::HopSize, 4096},
        {"history frames zero", ModelHeaderField::HistoryFrames, 0},
        {"negative window offset", ModelHeaderField::WindowOffset, -4},
        {"window past the head", ModelHeaderField::WindowOffset, static_cast<std::int32_t>(size) - 100},
        {"misaligned window", ModelHeaderField::WindowOffset, 97},
        {"negative band weights offset", ModelHeaderField::BandWeightsOffset, -8},
        {"band weights past the end", ModelHeaderField::BandWeightsOffset, static_cast<std::int32_t>(size)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the earlier damage from causing the refusal.
        Bytes bad = plain;
        PutI32(bad, c.at, c.value);
        ModelDescriptor d{};
        ModelSections s{};
        EXPECT_EQ(ReadModelHeader(&d, &s, bad.data(), size, 0, bad.data(), size), 4);
    }
    Bytes negativeStreams = plain;
    negativeStreams[ModelHeaderField::StreamCount] = 0xFF;
    ModelDescriptor d{};
    EXPECT_EQ(ReadModelHeader(&d, nullptr, nullptr, 0, 0, negativeStreams.data(), size), 4);

    // Enciphered band sums need the table on a 16-byte boundary, inside the container.
    Bytes header(plain.begin(), plain.begin() + 96);
    std::int32_t sum = 0;
    const Bytes stored = Enciphered("unity");
    // The header is passed in plain form while the table is still enciphered. CBC can start at any
    // block using the enciphered block before it, which is why the table has to begin on a 16-byte
    // boundary.
    EXPECT_EQ(SumModelBandTable(stored.data(), size, &sum, header.data(), 1), 0);
    // The unity model's bands cover 1025 bins in total, the same number as 2048 / 2 + 1.
    EXPECT_EQ(sum, 1025);
    PutI32(header, ModelHeaderField::BandTableOffset, tableOffset + 8);
    EXPECT_EQ(SumModelBandTable(stored.data(), size, &sum, header.data(), 1), 4);
    PutI32(header, ModelHeaderField::BandTableOffset, static_cast<std::int32_t>(size) - 16);
    EXPECT_EQ(SumModelBandTable(stored.data(), size, &sum, header.data(), 1), 4);

    // The front end's head must fit its cap.
    std::uint32_t head = 0;
    EXPECT_EQ(ModelHeadBytes(plain.data(), 20480, &head), 0);
    EXPECT_LE(head, 20480u);
    // The first call yields the size the head really needs, and a cap 16 bytes below it must be
    // refused.
    EXPECT_EQ(ModelHeadBytes(plain.data(), head - 16, &head), 4);
    Bytes farTable = plain;
    // A table that starts right at the cap cannot fit below it, whatever its length.
    PutI32(farTable, ModelHeaderField::BandTableOffset, 20480);
    EXPECT_EQ(ModelHeadBytes(farTable.data(), 20480, &head), 4);
    std::vector<std::uint8_t> small(64);
    // A destination that is too small gives 6, unlike the 4 used for a malformed model.
    EXPECT_EQ(CopyModelHead(small.data(), 64, stored.data(), size, 1, &head), 6);
}

// The band count may reach the bin count N/2 + 1 and not pass it: a table of
// one-bin bands covering every bin is read, one more (empty) band is refused.
TEST(ModelHeader, BandCountBoundIsTheBinCount) {
    for (const std::uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        ModelGen::ModelDesign d;
        d.fftSize = 256;
        d.hopSize = 128;
        d.window.assign(256, 1.0f);
        // With an FFT size of 256 there are 129 bins, and each gets a band of its own.
        for (std::uint32_t k = 0; k < 129; ++k) {
            d.bands.push_back({k, 1});
            d.bandWeights.push_back(1.0f);
        }
        // The empty band adds nothing to the sum of bin counts, which stays at 129, so only the
        // number of bands can cause the refusal.
        if (extra != 0) d.bands.push_back({0, 0});
        const Bytes model = ModelGen::WriteModel(d, 1, 0);
        const auto size = static_cast<std::uint32_t>(model.size());
        ModelDescriptor descriptor{};
        ModelSections sections{};
        const std::int32_t status = ReadModelHeader(&descriptor, &sections, model.data(), size, 0, model.data(), size);
        EXPECT_EQ(status, extra == 0 ? 0 : 4);
        if (status == 0) {
            EXPECT_EQ(descriptor.bandCount, 129);
            EXPECT_EQ(descriptor.bandWeightCount, 129);
        }
        // Each of the two checks on its own: the header values, the table sum.
        EXPECT_EQ(ReadModelHeader(&descriptor, nullptr, nullptr, 0, 0, model.data(), 96), extra == 0 ? 0 : 4);
        std::int32_t sum = 0;
        EXPECT_EQ(SumModelBandTable(model.data(), size, &sum, model.data(), 0), extra == 0 ? 0 : 4);
    }
    // The head's own bound: the bins of the largest transform, 32769.
    Bytes header = Plain("unity");
    std::uint32_t head = 0;
    PutI32(header, ModelHeaderField::BandTableOffset, 96);
    PutI32(header, ModelHeaderField::BandCount, 32769);
    // The cap is set to the largest possible value so that the band count alone decides.
    EXPECT_EQ(ModelHeadBytes(header.data(), 0xFFFFFFFFu, &head), 0);
    // The table ends at 96 + 8 * 32769 = 262248, and the last 8 bytes round that up to 262256, a
    // multiple of 16.
    EXPECT_EQ(head, 96u + 8u * 32769u + 8u);
    PutI32(header, ModelHeaderField::BandCount, 32770);
    EXPECT_EQ(ModelHeadBytes(header.data(), 0xFFFFFFFFu, &head), 4);
}

TEST(ModelSections, TakingStopsAtTheEndAndAtBadLengths) {
    const Bytes stored = Enciphered("gate");
    const Bytes plain = Plain("gate");
    ModelCipherContext context;
    ModelCipherInit(&context, BuiltInModelKey());
    std::uint8_t header[96];
    std::memcpy(header, stored.data(), 96);
    // Deciphering the header moves the chain on to byte 96, where the first section begins.
    // Without this step the first section would not decipher correctly.
    ModelCipherDecrypt(&context, header, 96);
    std::uint8_t buffer[112];
    ModelCursor cursor{stored.data(), stored.data() + stored.size()};
    // 40 is not a multiple of 16, and in the next call 48 bytes do not fit a buffer of 32. Neither
    // refusal may move the cursor or the cipher chain, because the same context and cursor go on
    // to take the section successfully.
    EXPECT_EQ(TakeFirstModelSection(header, buffer, sizeof buffer, &context, &cursor, 40, 1), nullptr);
    EXPECT_EQ(TakeFirstModelSection(header, buffer, 32, &context, &cursor, 48, 1), nullptr);
    EXPECT_EQ(cursor.position, stored.data());
    const std::uint8_t* first = TakeFirstModelSection(header, buffer, sizeof buffer, &context, &cursor, 48, 1);
    ASSERT_EQ(first, buffer);
    EXPECT_EQ(std::memcmp(first, plain.data() + 96, 48), 0);
    // The cursor starts at the beginning of the container, and the first take also steps over the
    // header: 96 + 48 = 144.
    EXPECT_EQ(cursor.position, stored.data() + 144);
    // Only 32 bytes are left here, so 48 are refused and 32 succeed. The chain still stands at
    // byte 144, so what was deciphered means nothing and only the returned pointer is checked.
    ModelCursor nearEnd{stored.data() + stored.size() - 32, stored.data() + stored.size()};
    EXPECT_EQ(TakeModelSection(&context, buffer, sizeof buffer, &nearEnd, 48, 1), nullptr);
    EXPECT_EQ(nearEnd.position, stored.data() + stored.size() - 32);
    EXPECT_NE(TakeModelSection(&context, buffer, sizeof buffer, &nearEnd, 32, 1), nullptr);
    EXPECT_EQ(TakeModelSection(&context, buffer, sizeof buffer, &nearEnd, 1, 1), nullptr);

    std::uint8_t otherLayout[96];
    std::memcpy(otherLayout, plain.data(), 96);
    otherLayout[ModelHeaderField::Layout] = 1;
    ModelCursor plainCursor{plain.data(), plain.data() + plain.size()};
    // Layout 1 is refused by the first take, while layout 3 is accepted below.
    EXPECT_EQ(TakeFirstModelSection(otherLayout, nullptr, 0, nullptr, &plainCursor, 48, 0), nullptr);
    otherLayout[ModelHeaderField::Layout] = 3;
    // A plain container needs neither a context nor a buffer, since the result points straight
    // into the container. The multiple-of-16 rule does not apply either: 40 bytes end at 96 + 40 =
    // 136, and 7 more at 143.
    EXPECT_EQ(TakeFirstModelSection(otherLayout, nullptr, 0, nullptr, &plainCursor, 40, 0), plain.data() + 96);
    EXPECT_EQ(TakeModelSection(nullptr, nullptr, 0, &plainCursor, 7, 0), plain.data() + 136);
    EXPECT_EQ(plainCursor.position, plain.data() + 143);
}

TEST(ModelStatus, MapsRuntimeResultsAndSetsShapes) {
    // Several runtime codes share one loader status: -10003, -10012 and the unrelated value 7 all
    // become 5.
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 0}, {-10006, 2}, {-10004, 6}, {-10002, 1}, {-10001, 9}, {-10003, 5}, {-10012, 5}, {7, 5}};
    for (auto [runtime, loader] : cases) EXPECT_EQ(MapRuntimeStatusToLoaderStatus(runtime), loader) << runtime;
    TensorShape shape{};
    SetTensorShape(&shape, 1, 4, 32, 5);
    EXPECT_EQ(shape.dims[0], 1);
    EXPECT_EQ(shape.dims[1], 4);
    EXPECT_EQ(shape.dims[2], 32);
    EXPECT_EQ(shape.dims[3], 5);
}

// What the Python reader printed about a model. Field values stay as text and are compared as
// text, with floats given as the hexadecimal digits of their bits.
struct PythonView {
    std::map<std::string, std::string> fields;
    struct Section {
        std::string name;
        std::uint32_t offset, length;
        std::string md5;
    };
    std::vector<Section> sections;  // front-end sections first, then the layer table
    std::string digest;
};

// Runs the Python reader on a plain model and parses its output. The path goes in through standard
// input and is then placed in sys.argv, where the reader's main function expects it.
PythonView ReadWithPython(const std::string& path) {
    const auto result = Kiv::Testing::RunPython(
        "import os, sys\n"
        "sys.argv = ['model_reader', sys.stdin.read().strip()]\n"
        "sys.path.insert(0, os.path.dirname('" KIV_MODEL_READER "'))\n"
        "import model_reader\n"
        "sys.exit(model_reader.main())\n",
        path);
    // ASSERT cannot be used in a function that returns a value, so a failure is only recorded
    // here. The caller stops later, when the digest is not "ok".
    EXPECT_EQ(result.exitCode, 0) << result.output;
    PythonView view;
    std::istringstream in(result.output);
    std::string line;
    // Each line starts with a word that gives its form: a field with name and value, a section
    // with name, offset, length and MD5, or the digest's result. Other lines are skipped.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "field") {
            std::string name, value;
            words >> name >> value;
            view.fields[name] = value;
        } else if (what == "section") {
            PythonView::Section s;
            words >> s.name >> s.offset >> s.length >> s.md5;
            view.sections.push_back(s);
        } else if (what == "digest") {
            words >> view.digest;
        }
    }
    return view;
}

// Gives the float's bits as eight hexadecimal digits, so 1.0 becomes "3f800000" and the comparison
// is exact, with no decimal rounding.
std::string FloatField(float v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", Bits(v));
    return text;
}

// Reads a stored model the way the loaders do and compares every header
// field, descriptor value and section with the Python reader's view of the
// plain model.
void CompareWithPython(const std::string& name, bool enciphered) {
    SCOPED_TRACE(name + (enciphered ? " enciphered" : " plain"));
    // Python reads the plain file in both cases, so an enciphered model has to yield the same
    // values as its plain form.
    const PythonView view = ReadWithPython(std::string(KIV_MODEL_DIR) + "/" + name + ".plain.bin");
    ASSERT_EQ(view.digest, "ok");
    const Bytes stored = enciphered ? Enciphered(name) : Plain(name);
    const auto size = static_cast<std::uint32_t>(stored.size());

    std::int32_t kind, version, layout, isEnciphered;
    ASSERT_EQ(IdentifyModelHeader(stored.data(), size, &kind, &version, &layout, &isEnciphered), 0);
    EXPECT_EQ(isEnciphered, enciphered ? 1 : 0);
    EXPECT_EQ(std::to_string(kind), view.fields.at("kind"));
    EXPECT_EQ(std::to_string(version), view.fields.at("version"));
    EXPECT_EQ(std::to_string(layout), view.fields.at("layout"));

    ModelCipherContext context;
    ModelCipherInit(&context, BuiltInModelKey());
    std::uint8_t header[96];
    // The header is deciphered in a copy, leaving the stored bytes as they were. The context is
    // kept for the layer table, which continues the chain from byte 96.
    std::memcpy(header, stored.data(), 96);
    if (enciphered) ModelCipherDecrypt(&context, header, 96);
    ModelDescriptor d{};
    // The header passed is already plain, but the container may not be. The flag says how to read
    // the band table that the weight count is summed from.
    ASSERT_EQ(ReadModelHeader(&d, nullptr, stored.data(), size, isEnciphered, header, 96), 0);
    // at() throws when the reader did not print a field, so a missing name cannot pass as an empty
    // value.
    const auto field = [&](const char* n) { return view.fields.at(n); };
    const auto i32 = [&](std::uint32_t at) {
        std::int32_t v;
        std::memcpy(&v, header + at, 4);
        return std::to_string(v);
    };
    EXPECT_EQ(std::to_string(header[ModelHeaderField::Format]), field("format"));
    EXPECT_EQ(std::to_string(d.fftSize), field("fftSize"));
    EXPECT_EQ(std::to_string(d.hopSize), field("hopSize"));
    EXPECT_EQ(FloatField(d.windowGain), field("windowGain"));
    EXPECT_EQ(std::to_string(d.historyFrames), field("historyFrames"));
    EXPECT_EQ(std::to_string(d.bandCount), field("bandCount"));
    EXPECT_EQ(FloatField(d.featureScale), field("featureScale"));
    EXPECT_EQ(FloatField(d.featureOffset), field("featureOffset"));
    EXPECT_EQ(FloatField(d.maskScale), field("maskScale"));
    EXPECT_EQ(FloatField(d.maskOffset), field("maskOffset"));
    EXPECT_EQ(std::to_string(d.streamCount), field("streamCount"));
    EXPECT_EQ(std::to_string(d.channelCount), field("channelCount"));
    EXPECT_EQ(std::to_string(d.preFilter), field("preFilter"));
    EXPECT_EQ(std::to_string(d.sampleRate), field("sampleRate"));
    EXPECT_EQ(std::to_string(d.bandWeightCount), field("bandWeightCount"));
    EXPECT_EQ(i32(ModelHeaderField::WindowOffset), field("windowOffset"));
    EXPECT_EQ(i32(ModelHeaderField::BandWeightsOffset), field("bandWeightsOffset"));
    EXPECT_EQ(i32(ModelHeaderField::BandTableOffset), field("bandTableOffset"));
    EXPECT_EQ(std::to_string(header[ModelHeaderField::ThreeChannels]), field("threeChannels"));
    EXPECT_EQ(std::to_string(header[ModelHeaderField::HasAttention]), field("hasAttention"));
    EXPECT_EQ(i32(ModelHeaderField::BlockCount), field("blocks"));
    EXPECT_EQ(std::to_string(header[ModelHeaderField::HasBlockOffsetTable]), field("hasBlockOffsetTable"));

    // The front end's head copy and its three sections.
    std::vector<std::uint8_t> head(20480);
    std::uint32_t headBytes = 0;
    ASSERT_EQ(CopyModelHead(head.data(), static_cast<std::uint32_t>(head.size()), stored.data(), size, isEnciphered,
                            &headBytes),
              0);
    EXPECT_EQ(std::to_string(headBytes), field("headBytes"));
    ModelSections sections{};
    ModelDescriptor fromHead{};
    // The head is a plain copy whatever the container was, so it is read with the enciphered flag
    // at 0 and serves as both container and header.
    ASSERT_EQ(ReadModelHeader(&fromHead, &sections, head.data(), headBytes, 0, head.data(), headBytes), 0);
    EXPECT_EQ(fromHead.bandWeightCount, d.bandWeightCount);
    // The sections are looked up by name, so the order in which Python lists these three does not
    // matter.
    const std::map<std::string, const void*> located{
        {"window", sections.Window()}, {"bandWeights", sections.BandWeights()}, {"bandTable", sections.BandTable()}};
    std::size_t index = 0;
    for (; index < 3; ++index) {
        const auto& s = view.sections[index];
        const auto* at = static_cast<const std::uint8_t*>(located.at(s.name));
        // The head starts at the container's first byte, so distances within it can be compared
        // with Python's offsets.
        EXPECT_EQ(static_cast<std::uint32_t>(at - head.data()), s.offset) << s.name;
        EXPECT_EQ(Md5Hex(at, s.length), s.md5) << s.name;
    }

    // The layer table, one record at a time, continuing the header's chain.
    std::uint8_t buffer[112];
    ModelCursor cursor{stored.data(), stored.data() + size};
    for (; index < view.sections.size(); ++index) {
        const auto& s = view.sections[index];
        SCOPED_TRACE(s.name);
        const std::uint8_t* before = cursor.position;
        // Section 3 is the first layer record and needs the call that steps over the header. The
        // later records follow directly from the cursor.
        const std::uint8_t* record =
            index == 3 ? TakeFirstModelSection(header, buffer, sizeof buffer, &context, &cursor, s.length, isEnciphered)
                       : TakeModelSection(&context, buffer, sizeof buffer, &cursor, s.length, isEnciphered);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(static_cast<std::uint32_t>(cursor.position - stored.data()), s.offset + s.length);
        // The first record starts with the cursor still at 0. For the others the cursor must
        // already be at the record's offset, which shows that the records follow one another
        // without gaps.
        EXPECT_EQ(static_cast<std::uint32_t>(before - stored.data()), index == 3 ? 0u : s.offset);
        EXPECT_EQ(Md5Hex(record, s.length), s.md5);
    }
    // More than four sections means at least two layer records after the three front-end sections,
    // so the loop above cannot have passed on an almost empty list.
    EXPECT_GT(view.sections.size(), 4u);
}

TEST(ModelReaders, PythonAndDescriptorAgreeOnEveryGeneratedModel) {
    for (const char* name : kModels) {
        CompareWithPython(name, true);
        CompareWithPython(name, false);
    }
}

}  // namespace

namespace {

// What the fixed-mask models promise, read back from their bytes: unity's
// masks are exactly 1 on every bin, zero's 1e-4, and the gate passes a band
// whose mid dominates its side while lowering one where they are alike.
TEST(GeneratedModels, MasksAreWhatTheDesignsPromise) {
    // The script rebuilds the masks with numpy. bin_masks adds up, over each band's bins, the
    // band's mask times its weights. For unity and zero all output weights are asserted to be 0,
    // so the band mask is 10^(scale * bias + offset) whatever the input. For the gate, h is the
    // logistic function of the weighted features and the mask is 10^(w * h + b). The two probes
    // differ only in the fourth feature, -3 against 1.
    const auto result = Kiv::Testing::RunPython(
        "import os, sys, struct\n"
        "import numpy as np\n"
        "sys.path.insert(0, os.path.dirname('" KIV_MODEL_READER "'))\n"
        "import model_reader as mr\n"
        "folder = sys.stdin.read().strip()\n"
        "def load(name):\n"
        "    m, ok = mr.read_model(open(os.path.join(folder, name + '.plain.bin'), 'rb').read())\n"
        "    assert ok\n"
        "    return m\n"
        "def record(m, name):\n"
        "    at = [s for s in m.sections if s[0] == name][0][1]\n"
        "    return mr.conv_record(m, at)\n"
        "def floats(m, offset, n):\n"
        "    return np.frombuffer(m.data, dtype='<f4', count=n, offset=offset).astype(np.float64)\n"
        "def bin_masks(m, band_masks):\n"
        "    n, bands = m.i32(16), m.i32(36)\n"
        "    table = np.frombuffer(m.data, dtype='<u4', count=2 * bands, offset=m.i32(44))\n"
        "    weights = floats(m, m.i32(40), int(table[1::2].sum()))\n"
        "    out = np.zeros(n // 2 + 1)\n"
        "    w = 0\n"
        "    for k in range(bands):\n"
        "        start, count = table[2 * k], table[2 * k + 1]\n"
        "        out[start:start + count] += band_masks[k] * weights[w:w + count]\n"
        "        w += count\n"
        "    return out\n"
        "for name, expected in (('unity', 1.0), ('zero', 1e-4)):\n"
        "    m = load(name)\n"
        "    r = record(m, 'out')\n"
        "    assert r['act'] == 255\n"
        "    w = floats(m, r['weights'], r['outC'] * r['inC'])\n"
        "    b = floats(m, r['bias'], r['outC'])\n"
        "    assert not w.any(), name\n"
        "    scale, offset = m.f32(56), m.f32(60)\n"
        "    for s in range(r['outC']):\n"
        "        mask = bin_masks(m, np.full(m.i32(36), 10.0 ** (scale * b[s] + offset)))\n"
        "        print(name, s, float(np.max(np.abs(mask - expected))))\n"
        "m = load('gate')\n"
        "r_in, r_out = record(m, 'in'), record(m, 'out')\n"
        "w_in = floats(m, r_in['weights'], r_in['outC'] * r_in['inC'] * r_in['kh'] * r_in['kw'])\n"
        "b_in = floats(m, r_in['bias'], 1)\n"
        "w_out = floats(m, r_out['weights'], r_out['outC'])\n"
        "b_out = floats(m, r_out['bias'], r_out['outC'])\n"
        "def gate(features):\n"
        "    x = np.zeros((4, 3)); x[:, 2] = features\n"
        "    h = 1.0 / (1.0 + np.exp(-(np.sum(w_in.reshape(4, 3) * x) + b_in[0])))\n"
        "    return 10.0 ** (w_out * h + b_out)\n"
        "print('centre', float(gate([1.0, 1.0, 1.0, -3.0]).min()))\n"
        "print('wide', float(gate([1.0, 1.0, 1.0, 1.0]).max()))\n",
        KIV_MODEL_DIR);
    // The script's own assertions, such as a valid digest, also end it with a non-zero exit code.
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream in(result.output);
    std::string name;
    int lines = 0;
    while (in >> name) {
        ++lines;
        if (name == "centre" || name == "wide") {
            double mask;
            in >> mask;
            // The script prints the lowest mask for the centre probe and the highest for the wide
            // one, so these limits hold for every output stream.
            if (name == "centre") {
                EXPECT_GT(mask, 0.9);
            } else {
                EXPECT_LT(mask, 0.02);
            }
            continue;
        }
        int stream;
        double error;
        in >> stream >> error;
        if (name == "unity") {
            // The masks of 1 come out exactly. 1e-4 has no exact binary form, so the other model
            // is given a small tolerance.
            EXPECT_EQ(error, 0.0) << "stream " << stream;
        } else {
            EXPECT_LT(error, 1e-12) << name << " stream " << stream;
        }
    }
    // Eight lines for the streams of unity and zero together, plus one each for centre and wide.
    // The count catches output that ended early or could not be parsed.
    EXPECT_EQ(lines, 10);
}

}  // namespace

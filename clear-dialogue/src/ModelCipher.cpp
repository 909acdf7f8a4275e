// AES-128 inverse cipher with CBC chaining, and MD5. Deciphering only.
#include "kiv/clear-dialogue/ModelCipher.h"

#include <cstring>

namespace {

// AesKeyExpansion reads this table as it stands, while deciphering goes through kInverseSbox,
// which is built from it, so a changed entry alters both.
constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Inverts kSbox at compile time by swapping index and value: kSbox[0] is 0x63, so table[0x63]
// becomes 0. Because kSbox is a permutation, the loop fills each of the 256 slots once.
struct InverseSbox {
    std::uint8_t table[256];
    constexpr InverseSbox() : table() {
        for (int i = 0; i < 256; ++i) table[kSbox[i]] = static_cast<std::uint8_t>(i);
    }
};
constexpr InverseSbox kInverseSbox;

constexpr std::uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Multiplies by two in the AES field: a bit shifted out at the top is folded back in as 0x1b. For
// 0xae the shift gives 0x15c, and the XOR and the cast leave 0x47.
std::uint8_t Times2(std::uint8_t x) noexcept {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

void AddRoundKey(std::uint8_t state[16], const std::uint8_t* roundKey) noexcept {
    for (int i = 0; i < 16; ++i) state[i] ^= roundKey[i];
}

// State bytes are column-major: byte 4c + r is row r of column c.
void InvShiftRows(std::uint8_t s[16]) noexcept {
    // Row r moves r columns to the right, wrapping, so byte 1 goes to 5 and byte 13 goes to 1. The
    // scratch array keeps source bytes from being overwritten before they are moved.
    std::uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = s[4 * c + r];
    }
    std::memcpy(s, t, 16);
}

void InvSubBytes(std::uint8_t s[16]) noexcept {
    for (int i = 0; i < 16; ++i) s[i] = kInverseSbox.table[s[i]];
}

// Runs the AES rounds backwards, from the round key at 160 down to the one at 0. The key is added
// before AesInvMixColumns, which lets the schedule from AesKeyExpansion be used unchanged;
// swapping those two steps would need transformed round keys. The last round has no column mixing.
void InverseCipher(const std::uint8_t roundKeys[176], std::uint8_t state[16]) noexcept {
    AddRoundKey(state, roundKeys + 160);
    for (int round = 9; round >= 1; --round) {
        InvShiftRows(state);
        InvSubBytes(state);
        AddRoundKey(state, roundKeys + 16 * round);
        AesInvMixColumns(state);
    }
    InvShiftRows(state);
    InvSubBytes(state);
    AddRoundKey(state, roundKeys);
}

// n must lie between 1 and 31, since a shift by 32 is undefined; kMd5Shifts stays within 4 to 23.
std::uint32_t RotateLeft(std::uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

constexpr std::uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kMd5Shifts[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

}  // namespace

void AesKeyExpansion(std::uint8_t roundKeys[176], const std::uint8_t key[16]) noexcept {
    std::memcpy(roundKeys, key, 16);
    // Words 0 to 3 are the key itself. Each later word is the word four places back XORed with the
    // previous one, which is first rotated, substituted and mixed with a round constant when i is
    // a multiple of 4.
    for (int i = 4; i < 44; ++i) {
        std::uint8_t t[4];
        std::memcpy(t, roundKeys + 4 * (i - 1), 4);
        if (i % 4 == 0) {
            // Saved because t[0] is overwritten before t[3] needs its old value.
            const std::uint8_t first = t[0];
            t[0] = static_cast<std::uint8_t>(kSbox[t[1]] ^ kRcon[i / 4 - 1]);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[first];
        }
        for (int j = 0; j < 4; ++j) roundKeys[4 * i + j] = roundKeys[4 * (i - 4) + j] ^ t[j];
    }
}

void AesInitContextWithIv(AesContext* context, const std::uint8_t key[16], const std::uint8_t iv[16]) noexcept {
    AesKeyExpansion(context->roundKeys, key);
    std::memcpy(context->chain, iv, 16);
}

// Deciphers in place and leaves the last ciphertext block in chain, so data may be handed over in
// successive calls, in order, with the same result as one call. A tail shorter than 16 bytes stays
// untouched: length 40 deciphers 32 bytes.
void AesCbcDecryptBuffer(AesContext* context, std::uint8_t* buffer, std::size_t length) noexcept {
    for (std::size_t at = 0; at + 16 <= length; at += 16) {
        std::uint8_t saved[16];
        // The next block is XORed with this ciphertext, which the in-place deciphering is about to
        // destroy.
        std::memcpy(saved, buffer + at, 16);
        InverseCipher(context->roundKeys, buffer + at);
        for (int i = 0; i < 16; ++i) buffer[at + i] ^= context->chain[i];
        std::memcpy(context->chain, saved, 16);
    }
}

void AesInvMixColumns(std::uint8_t state[16]) noexcept {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t* col = state + 4 * c;
        std::uint8_t a[4], m9[4], m11[4], m13[4], m14[4];
        for (int r = 0; r < 4; ++r) {
            a[r] = col[r];
            // Three doublings give 2, 4 and 8 times the byte, and the factors are XORs of them: 9
            // is 8+1, 11 is 8+2+1, 13 is 8+4+1 and 14 is 8+4+2.
            const std::uint8_t x2 = Times2(a[r]), x4 = Times2(x2), x8 = Times2(x4);
            m9[r] = x8 ^ a[r];
            m11[r] = x8 ^ x2 ^ a[r];
            m13[r] = x8 ^ x4 ^ a[r];
            m14[r] = x8 ^ x4 ^ x2;
        }
        col[0] = m14[0] ^ m11[1] ^ m13[2] ^ m9[3];
        col[1] = m9[0] ^ m14[1] ^ m11[2] ^ m13[3];
        col[2] = m13[0] ^ m9[1] ^ m14[2] ^ m11[3];
        col[3] = m11[0] ^ m13[1] ^ m9[2] ^ m14[3];
    }
}

void Md5Init(Md5State* state) noexcept {
    state->words[0] = 0x67452301;
    state->words[1] = 0xefcdab89;
    state->words[2] = 0x98badcfe;
    state->words[3] = 0x10325476;
    state->bitCount = 0;
    std::memset(state->block, 0, sizeof state->block);
}

void Md5Transform(std::uint32_t words[4], const std::uint8_t block[64]) noexcept {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Message words are little-endian. Each byte is widened before the shift, so a top byte of
        // 0x80 or more does not overflow a signed int.
        m[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
    }
    std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The shift table holds four rotations for each group of 16 steps: step 17 uses
        // kMd5Shifts[1 * 4 + 1], a rotation by 9.
        const std::uint32_t next = b + RotateLeft(a + f + kMd5Sines[i] + m[g], kMd5Shifts[(i / 16) * 4 + i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
}

void Md5Update(Md5State* state, const std::uint8_t* data, std::size_t length) noexcept {
    // Taken before bitCount grows, as it is the number of bytes already waiting in block. With 60
    // bytes held, 10 new ones are split into 4 and 6, with a transform in between.
    std::size_t filled = static_cast<std::size_t>((state->bitCount / 8) % 64);
    state->bitCount += static_cast<std::uint64_t>(length) * 8;
    while (length > 0) {
        const std::size_t take = (64 - filled < length) ? 64 - filled : length;
        std::memcpy(state->block + filled, data, take);
        filled += take;
        data += take;
        length -= take;
        if (filled == 64) {
            Md5Transform(state->words, state->block);
            filled = 0;
        }
    }
}

void Md5Final(Md5State* state, std::uint8_t digest[16]) noexcept {
    // Read first, because the padding passes through Md5Update and raises bitCount.
    const std::uint64_t bits = state->bitCount;
    std::uint8_t padding[72] = {0x80};
    const std::size_t filled = static_cast<std::size_t>((bits / 8) % 64);
    // Pads so that 8 bytes remain for the length. With 3 bytes held it adds 53; with 60 held there
    // is no room left, so it adds 60 and the length ends a further block.
    const std::size_t padLength = (filled < 56) ? 56 - filled : 120 - filled;
    Md5Update(state, padding, padLength);
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Md5Update(state, length, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state->words[i] >> (8 * j));
    }
}

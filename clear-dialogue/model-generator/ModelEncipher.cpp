// AES-128 forward cipher in CBC mode, used only to store generated models
// enciphered. The S-box is derived from GF(2^8) inverses and the affine map.
#include <array>
#include <cstring>
#include <stdexcept>

#include "ModelWriter.h"

namespace ModelGen {
namespace {

// Turns a buffer of whole 16-byte blocks into an enciphered copy. EncipherModel expands the key
// once per call, uses a substitution table that MakeSbox builds on the first call, and runs
// EncipherBlock over the blocks in order, since each depends on the one before. The field
// arithmetic rests on Times2, which reduces modulo 0x11b: 0x80 doubled gives 0x1b.
std::uint8_t Times2(std::uint8_t x) { return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

std::uint8_t Multiply(std::uint8_t x, std::uint8_t y) {
    std::uint8_t r = 0;
    for (; y != 0; y >>= 1, x = Times2(x)) {
        if (y & 1) r ^= x;
    }
    return r;
}

// Finds each inverse by trying products until one equals 1. Zero has none and keeps 0, so box[0]
// is 0x63. For x = 1 the inverse is 1, the rotations fold to 0x1f, and box[1] is 0x7c.
std::array<std::uint8_t, 256> MakeSbox() {
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inverse = 0;
        for (int y = 1; y < 256 && x != 0; ++y) {
            if (Multiply(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
                inverse = static_cast<std::uint8_t>(y);
                break;
            }
        }
        std::uint8_t s = inverse;
        for (int i = 1; i <= 4; ++i) s ^= static_cast<std::uint8_t>((inverse << i) | (inverse >> (8 - i)));
        box[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(s ^ 0x63);
    }
    return box;
}

void EncipherBlock(const std::uint8_t roundKeys[176], const std::array<std::uint8_t, 256>& sbox,
                   std::uint8_t state[16]) {
    auto addKey = [&](int round) {
        for (int i = 0; i < 16; ++i) state[i] ^= roundKeys[16 * round + i];
    };
    addKey(0);
    for (int round = 1; round <= 10; ++round) {
        std::uint8_t t[16];
        for (int c = 0; c < 4; ++c) {
            // Columns lie one after another, so row r is shifted by reading column c + r. The
            // result needs its own array because state is still being read.
            for (int r = 0; r < 4; ++r) t[4 * c + r] = sbox[state[4 * ((c + r) % 4) + r]];
        }
        if (round != 10) {
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t* a = t + 4 * c;
                state[4 * c + 0] = Multiply(a[0], 2) ^ Multiply(a[1], 3) ^ a[2] ^ a[3];
                state[4 * c + 1] = a[0] ^ Multiply(a[1], 2) ^ Multiply(a[2], 3) ^ a[3];
                state[4 * c + 2] = a[0] ^ a[1] ^ Multiply(a[2], 2) ^ Multiply(a[3], 3);
                state[4 * c + 3] = Multiply(a[0], 3) ^ a[1] ^ a[2] ^ Multiply(a[3], 2);
            }
        } else {
            std::memcpy(state, t, 16);
        }
        addKey(round);
    }
}

}  // namespace

std::vector<std::uint8_t> EncipherModel(const std::vector<std::uint8_t>& plain, const ModelKey& key) {
    // No padding is added here; an empty input passes and gives an empty result.
    if (plain.size() % 16 != 0) throw std::runtime_error("length not a multiple of 16");
    static const auto sbox = MakeSbox();
    std::uint8_t roundKeys[176];
    AesKeyExpansion(roundKeys, key.key);
    std::vector<std::uint8_t> out(plain);
    std::uint8_t chain[16];
    std::memcpy(chain, key.iv, 16);
    for (std::size_t at = 0; at < out.size(); at += 16) {
        for (int i = 0; i < 16; ++i) out[at + i] ^= chain[i];
        EncipherBlock(roundKeys, sbox, out.data() + at);
        // The next block is mixed with this ciphertext, so the copy has to follow EncipherBlock.
        std::memcpy(chain, out.data() + at, 16);
    }
    return out;
}

}  // namespace ModelGen

// Deciphering and digest primitives of the network model container:
// AES-128 (FIPS-197 inverse cipher) in CBC mode (SP 800-38A) and MD5 (RFC 1321).
// Real-time safe; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// The 16-byte key and 16-byte initial chaining value of enciphered models.
struct ModelKey {
    std::uint8_t key[16];
    std::uint8_t iv[16];
};

// The key the build was configured with (KIV_MODEL_KEY / KIV_MODEL_IV).
// Never print or log it.
const ModelKey& BuiltInModelKey() noexcept;

struct Md5State {
    std::uint32_t words[4];
    std::uint64_t bitCount;
    std::uint8_t block[64];
};

struct AesContext {
    std::uint8_t roundKeys[176];
    std::uint8_t chain[16];
};

struct ModelCipherContext {
    Md5State md5;
    AesContext aes;
};

void AesKeyExpansion(std::uint8_t roundKeys[176], const std::uint8_t key[16]) noexcept;
void AesInitContextWithIv(AesContext* context, const std::uint8_t key[16], const std::uint8_t iv[16]) noexcept;
// Deciphers length bytes in place (length a multiple of 16), continuing the chain.
void AesCbcDecryptBuffer(AesContext* context, std::uint8_t* buffer, std::size_t length) noexcept;
void AesInvMixColumns(std::uint8_t state[16]) noexcept;

void Md5Init(Md5State* state) noexcept;
void Md5Update(Md5State* state, const std::uint8_t* data, std::size_t length) noexcept;
void Md5Transform(std::uint32_t words[4], const std::uint8_t block[64]) noexcept;
void Md5Final(Md5State* state, std::uint8_t digest[16]) noexcept;

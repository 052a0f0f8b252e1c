// The processor-specific block and digest kernels behind the ciphers and
// digests (KdCipherRijndael.cpp, KdCipher.cpp, KdHash.cpp). Callers check
// CryptoCpuFeatures() first; a kernel runs only where its extension exists.
//
// AES round keys are (rounds + 1) blocks of 16 bytes in the byte order of the
// state (FIPS 197 words stored big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnell::kernels {

// ---- AES with the AES instructions ----
void AesNiEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks);
// `inverseKeys` from AesNiInverseKeys: the round keys in reverse order, the inner ones through InvMixColumns.
void AesNiDecrypt(const uint8_t* inverseKeys, int rounds, uint8_t* data, size_t blocks);
void AesNiInverseKeys(const uint8_t* keys, int rounds, uint8_t* inverseKeys);
// CBC encryption of whole blocks in place; `chain` (16 bytes) is the chaining block, updated.
void AesNiCbcEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks, uint8_t* chain);
// GCM's counter mode over `size` bytes in place: before each block the last four bytes of
// `counter` count up by one (inc32); `counter` is left at the last value used.
void AesNiGcmCtr(const uint8_t* keys, int rounds, uint8_t* counter, uint8_t* data, size_t size);

// ---- constant-time AES on SSSE3 byte shuffles (no table indexed by secret data) ----
void AesCtEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks);
void AesCtDecrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks);
// The S-box applied to each byte of a word, for the key schedule.
uint32_t AesCtSubWord(uint32_t word);

// ---- GHASH with carry-less multiplication ----
// Fills `powers` (8 blocks) with H, H^2, ... H^8 in the kernel's own form; `h` is E(K, 0^128).
void GhashClmulInit(const uint8_t* h, uint8_t* powers);
// x := (...((x ^ d1) H ^ d2) H ...) H over `blocks` whole blocks of `data`.
void GhashClmul(uint8_t* x, const uint8_t* data, size_t blocks, const uint8_t* powers);

// ---- SHA-1 and SHA-256 with the SHA instructions ----
// The 64 round constants of SHA-224/256 (FIPS 180-4), shared with the portable code.
extern const uint32_t kSha256RoundConstants[64];
// `state` holds the five (eight) chaining words in their natural order.
void Sha1Ni(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256Ni(uint32_t* state, const uint8_t* data, size_t blocks);

}  // namespace tarnell::kernels

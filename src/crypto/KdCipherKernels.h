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
// CBC encryption (decryption) of whole blocks in place; `chain` (16 bytes) is the chaining block, updated.
void AesNiCbcEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks, uint8_t* chain);
void AesNiCbcDecrypt(const uint8_t* inverseKeys, int rounds, uint8_t* data, size_t blocks, uint8_t* chain);
// GCM's counter mode over `size` bytes in place: before each block the last four bytes of
// `counter` count up by one (inc32); `counter` is left at the last value used.
void AesNiGcmCtr(const uint8_t* keys, int rounds, uint8_t* counter, uint8_t* data, size_t size);

// ---- AES with VAES on 512-bit registers (the same contracts as the AES-NI kernels) ----
void VaesCbcDecrypt(const uint8_t* inverseKeys, int rounds, uint8_t* data, size_t blocks, uint8_t* chain);
void VaesGcmCtr(const uint8_t* keys, int rounds, uint8_t* counter, uint8_t* data, size_t size);

// ---- constant-time AES on SSSE3 byte shuffles (no table indexed by secret data) ----
void AesCtEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks);
void AesCtDecrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks);
// The S-box applied to each byte of a word, for the key schedule.
uint32_t AesCtSubWord(uint32_t word);

// ---- GHASH with carry-less multiplication ----
constexpr size_t kGhashPowers = 16;
// Fills `powers` (kGhashPowers blocks) with H, H^2, ... in the kernels' own form; `h` is E(K, 0^128).
void GhashClmulInit(const uint8_t* h, uint8_t* powers);
// x := (...((x ^ d1) H ^ d2) H ...) H over `blocks` whole blocks of `data`.
void GhashClmul(uint8_t* x, const uint8_t* data, size_t blocks, const uint8_t* powers);
// The same with VPCLMULQDQ on 512-bit registers, sixteen blocks per reduction.
void GhashVpclmul(uint8_t* x, const uint8_t* data, size_t blocks, const uint8_t* powers);

// ---- SHA-1 and SHA-256 with the SHA instructions, SHA-384/512 with AVX2 (and AVX-512VL) ----
// The round constants of SHA-224/256 and SHA-384/512 (FIPS 180-4), shared with the portable code.
extern const uint32_t kSha256RoundConstants[64];
extern const uint64_t kSha512RoundConstants[80];
// `state` holds the five (eight) chaining words in their natural order.
void Sha1Ni(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256Ni(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha512Avx2(uint64_t* state, const uint8_t* data, size_t blocks);
void Sha512Avx512(uint64_t* state, const uint8_t* data, size_t blocks);

}  // namespace tarnell::kernels

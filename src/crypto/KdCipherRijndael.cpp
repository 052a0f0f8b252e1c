// AES: FIPS 197 key expansion and four ways to run the rounds, chosen when
// the key is set:
// - the AES instructions on 512-bit registers (VAES, KdAesVaesKernels.cpp) for
//   CBC decryption and GCM's counter mode, four blocks per instruction, and
//   AES-NI for the rest;
// - the AES instructions (AES-NI), eight blocks at a time where the mode allows;
// - a constant-time form on SSSE3 byte shuffles: the S-box is read through
//   pshufb from all sixteen 16-byte rows every time, so no memory address
//   depends on the key or the data (the fallback on processors without AES-NI,
//   and what the portable switch selects);
// - four combined 32-bit tables per direction with the equivalent inverse
//   cipher, kept only for processors without SSSE3 (their lookups are indexed
//   by secret bytes, so their timing can leak through the cache).
// The tables are built by the compiler from the field arithmetic, so there is
// nothing to set up at start-up.
#include <array>
#include <cstring>

#include "crypto/KdCipherKernels.h"
#include "crypto/KdCiphers.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdDECUtil.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KD_AES_KERNELS 1
#endif

namespace tarnell {
namespace {

constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

struct AesTables {
  std::array<uint8_t, 256> S{}, InvS{};
  std::array<uint32_t, 256> Te[4]{}, Td[4]{};
};

constexpr AesTables BuildTables() {
  AesTables t;
  // S-box: multiplicative inverse in GF(2^8) followed by the affine map.
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; ++y) {
      if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inv = static_cast<uint8_t>(y);
        break;
      }
    }
    uint8_t s = inv;
    for (int k = 1; k <= 4; ++k) s ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
    s ^= 0x63;
    t.S[x] = s;
    t.InvS[s] = static_cast<uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = t.S[x];
    const uint32_t te = (uint32_t{Mul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | Mul(s, 3);
    const uint8_t i = t.InvS[x];
    const uint32_t td =
        (uint32_t{Mul(i, 14)} << 24) | (uint32_t{Mul(i, 9)} << 16) | (uint32_t{Mul(i, 13)} << 8) | Mul(i, 11);
    for (int k = 0; k < 4; ++k) {
      t.Te[k][x] = (te >> (8 * k)) | (k == 0 ? 0 : te << (32 - 8 * k));
      t.Td[k][x] = (td >> (8 * k)) | (k == 0 ? 0 : td << (32 - 8 * k));
    }
  }
  return t;
}

constexpr AesTables kAes = BuildTables();
constexpr auto& S = kAes.S;
constexpr auto& InvS = kAes.InvS;
constexpr auto& Te0 = kAes.Te[0];
constexpr auto& Te1 = kAes.Te[1];
constexpr auto& Te2 = kAes.Te[2];
constexpr auto& Te3 = kAes.Te[3];
constexpr auto& Td0 = kAes.Td[0];
constexpr auto& Td1 = kAes.Td[1];
constexpr auto& Td2 = kAes.Td[2];
constexpr auto& Td3 = kAes.Td[3];

constexpr size_t kScheduleWords = 60;  // encryption keys, then as many decryption keys

inline uint32_t SubWord(uint32_t w, bool constantTime) {
#ifdef KD_AES_KERNELS
  if (constantTime) return kernels::AesCtSubWord(w);
#endif
  return (uint32_t{S[w >> 24]} << 24) | (uint32_t{S[(w >> 16) & 0xFF]} << 16) |
         (uint32_t{S[(w >> 8) & 0xFF]} << 8) | S[w & 0xFF];
}

inline uint32_t InvMixColumn(uint32_t w) {
  // Td applies InvSubBytes too; S cancels it.
  return Td0[S[w >> 24]] ^ Td1[S[(w >> 16) & 0xFF]] ^ Td2[S[(w >> 8) & 0xFF]] ^ Td3[S[w & 0xFF]];
}

}  // namespace

const TCipherInfo& TCipher_Rijndael::Info() {
  static constexpr TCipherInfo info{"TCipher_Rijndael", 16, 480, {256, 128, 64}, 16};
  return info;
}

TCipher_Rijndael::TCipher_Rijndael() : TSymmetricAlgorithm(Info()) {}

void TCipher_Rijndael::SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) {
  BeginKeySetup(length);
  const TCpuFeatures& cpu = CryptoCpuFeatures();
  FImpl = cpu.Vaes ? Impl::Vaes : cpu.AesNi ? Impl::AesNi : cpu.Ssse3 ? Impl::ConstantTime : Impl::Tables;
  const bool constantTime = FImpl != Impl::Tables;
  FRounds = length <= 16 ? 10 : length <= 24 ? 12 : 14;
  uint32_t* rk = User();
  const size_t nk = length / 4;
  const size_t total = 4 * (static_cast<size_t>(FRounds) + 1);
  for (size_t i = 0; i < nk; ++i) rk[i] = LoadBE32(key + 4 * i);
  uint8_t rcon = 1;
  for (size_t i = nk; i < total; ++i) {
    uint32_t temp = rk[i - 1];
    if (i % nk == 0) {
      temp = SubWord(std::rotl(temp, 8), constantTime) ^ (uint32_t{rcon} << 24);
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp, constantTime);
    }
    rk[i] = rk[i - nk] ^ temp;
  }
  if (constantTime) {
    // The kernels take the round keys in the state's byte order.
    for (size_t i = 0; i < total; ++i) StoreBE32(UserBytes() + 4 * i, rk[i]);
#ifdef KD_AES_KERNELS
    if (HasAesNi()) kernels::AesNiInverseKeys(UserBytes(), FRounds, UserBytes() + 4 * kScheduleWords);
#endif
    EndKeySetup(ivBlock);
    return;
  }
  // Decryption keys: the same order with InvMixColumns on every round key but the first and last.
  uint32_t* dk = rk + kScheduleWords;
  for (size_t i = 0; i < total; ++i) {
    const bool outer = i < 4 || i >= total - 4;
    dk[i] = outer ? rk[i] : InvMixColumn(rk[i]);
  }
  EndKeySetup(ivBlock);
}

void TCipher_Rijndael::EncodeBlocks(uint8_t* data, size_t blocks) {
#ifdef KD_AES_KERNELS
  if (HasAesNi()) return kernels::AesNiEncrypt(UserBytes(), FRounds, data, blocks);
  if (FImpl == Impl::ConstantTime) return kernels::AesCtEncrypt(UserBytes(), FRounds, data, blocks);
#endif
  for (size_t i = 0; i < blocks; ++i) EncodeTables(data + 16 * i);
}

void TCipher_Rijndael::DecodeBlocks(uint8_t* data, size_t blocks) {
#ifdef KD_AES_KERNELS
  if (HasAesNi()) return kernels::AesNiDecrypt(UserBytes() + 4 * kScheduleWords, FRounds, data, blocks);
  if (FImpl == Impl::ConstantTime) return kernels::AesCtDecrypt(UserBytes(), FRounds, data, blocks);
#endif
  for (size_t i = 0; i < blocks; ++i) DecodeTables(data + 16 * i);
}

void TCipher_Rijndael::EncodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain) {
#ifdef KD_AES_KERNELS
  if (HasAesNi()) return kernels::AesNiCbcEncrypt(UserBytes(), FRounds, data, blocks, chain);
#endif
  TSymmetricAlgorithm::EncodeCbcBlocks(data, blocks, chain);
}

void TCipher_Rijndael::DecodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain) {
#ifdef KD_AES_KERNELS
  uint8_t* inverseKeys = UserBytes() + 4 * kScheduleWords;
  if (FImpl == Impl::Vaes) return kernels::VaesCbcDecrypt(inverseKeys, FRounds, data, blocks, chain);
  if (FImpl == Impl::AesNi) return kernels::AesNiCbcDecrypt(inverseKeys, FRounds, data, blocks, chain);
#endif
  TSymmetricAlgorithm::DecodeCbcBlocks(data, blocks, chain);
}

bool TCipher_Rijndael::XorGcmKeystream(uint8_t* data, size_t size, uint8_t* counter) {
#ifdef KD_AES_KERNELS
  if (FImpl == Impl::Vaes) {
    kernels::VaesGcmCtr(UserBytes(), FRounds, counter, data, size);
    return true;
  }
  if (FImpl == Impl::AesNi) {
    kernels::AesNiGcmCtr(UserBytes(), FRounds, counter, data, size);
    return true;
  }
#endif
  return false;
}

const char* TCipher_Rijndael::ImplementationName(Impl impl) {
  switch (impl) {
    case Impl::Tables: return "tables";
    case Impl::ConstantTime: return "constant-time SSSE3";
    case Impl::AesNi: return "AES-NI";
    case Impl::Vaes: return "VAES-512";
  }
  return "?";
}

void TCipher_Rijndael::EncodeBlock(uint8_t* data, size_t) { EncodeBlocks(data, 1); }

void TCipher_Rijndael::DecodeBlock(uint8_t* data, size_t) { DecodeBlocks(data, 1); }

void TCipher_Rijndael::EncodeTables(uint8_t* data) const {
  const uint32_t* rk = User();
  uint32_t s0 = LoadBE32(data) ^ rk[0];
  uint32_t s1 = LoadBE32(data + 4) ^ rk[1];
  uint32_t s2 = LoadBE32(data + 8) ^ rk[2];
  uint32_t s3 = LoadBE32(data + 12) ^ rk[3];
  for (int r = 1; r < FRounds; ++r) {
    rk += 4;
    const uint32_t t0 = Te0[s0 >> 24] ^ Te1[(s1 >> 16) & 0xFF] ^ Te2[(s2 >> 8) & 0xFF] ^ Te3[s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = Te0[s1 >> 24] ^ Te1[(s2 >> 16) & 0xFF] ^ Te2[(s3 >> 8) & 0xFF] ^ Te3[s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = Te0[s2 >> 24] ^ Te1[(s3 >> 16) & 0xFF] ^ Te2[(s0 >> 8) & 0xFF] ^ Te3[s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = Te0[s3 >> 24] ^ Te1[(s0 >> 16) & 0xFF] ^ Te2[(s1 >> 8) & 0xFF] ^ Te3[s2 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (uint32_t{S[a >> 24]} << 24) | (uint32_t{S[(b >> 16) & 0xFF]} << 16) |
           (uint32_t{S[(c >> 8) & 0xFF]} << 8) | S[d & 0xFF];
  };
  StoreBE32(data, last(s0, s1, s2, s3) ^ rk[0]);
  StoreBE32(data + 4, last(s1, s2, s3, s0) ^ rk[1]);
  StoreBE32(data + 8, last(s2, s3, s0, s1) ^ rk[2]);
  StoreBE32(data + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void TCipher_Rijndael::DecodeTables(uint8_t* data) const {
  // The decryption schedule is walked from the last round key to the first.
  const uint32_t* rk = User() + kScheduleWords + 4 * static_cast<size_t>(FRounds);
  uint32_t s0 = LoadBE32(data) ^ rk[0];
  uint32_t s1 = LoadBE32(data + 4) ^ rk[1];
  uint32_t s2 = LoadBE32(data + 8) ^ rk[2];
  uint32_t s3 = LoadBE32(data + 12) ^ rk[3];
  for (int r = 1; r < FRounds; ++r) {
    rk -= 4;
    const uint32_t t0 = Td0[s0 >> 24] ^ Td1[(s3 >> 16) & 0xFF] ^ Td2[(s2 >> 8) & 0xFF] ^ Td3[s1 & 0xFF] ^ rk[0];
    const uint32_t t1 = Td0[s1 >> 24] ^ Td1[(s0 >> 16) & 0xFF] ^ Td2[(s3 >> 8) & 0xFF] ^ Td3[s2 & 0xFF] ^ rk[1];
    const uint32_t t2 = Td0[s2 >> 24] ^ Td1[(s1 >> 16) & 0xFF] ^ Td2[(s0 >> 8) & 0xFF] ^ Td3[s3 & 0xFF] ^ rk[2];
    const uint32_t t3 = Td0[s3 >> 24] ^ Td1[(s2 >> 16) & 0xFF] ^ Td2[(s1 >> 8) & 0xFF] ^ Td3[s0 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk -= 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (uint32_t{InvS[a >> 24]} << 24) | (uint32_t{InvS[(b >> 16) & 0xFF]} << 16) |
           (uint32_t{InvS[(c >> 8) & 0xFF]} << 8) | InvS[d & 0xFF];
  };
  StoreBE32(data, last(s0, s3, s2, s1) ^ rk[0]);
  StoreBE32(data + 4, last(s1, s0, s3, s2) ^ rk[1]);
  StoreBE32(data + 8, last(s2, s1, s0, s3) ^ rk[2]);
  StoreBE32(data + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

}  // namespace tarnell

#ifdef KD_AES_KERNELS
namespace tarnell::kernels {
namespace {

#define KD_SSSE3 __attribute__((target("ssse3")))
#define KD_AESNI __attribute__((target("aes,sse4.1")))

// Shuffle masks over the state (byte r + 4c is row r of column c).
struct StateMasks {
  uint8_t Shift[16], InvShift[16], Rot1[16], Rot2[16], Rot3[16];
};

constexpr StateMasks BuildMasks() {
  StateMasks m{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      const int i = r + 4 * c;
      m.Shift[i] = static_cast<uint8_t>(r + 4 * ((c + r) & 3));
      m.InvShift[i] = static_cast<uint8_t>(r + 4 * ((c - r) & 3));
      m.Rot1[i] = static_cast<uint8_t>(((r + 1) & 3) + 4 * c);
      m.Rot2[i] = static_cast<uint8_t>(((r + 2) & 3) + 4 * c);
      m.Rot3[i] = static_cast<uint8_t>(((r + 3) & 3) + 4 * c);
    }
  }
  return m;
}

constexpr StateMasks kMasks = BuildMasks();

KD_SSSE3 inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KD_SSSE3 inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Each byte of x through a 256-byte table: all sixteen rows are read, and pshufb picks
// within a row. x ^ (h << 4) has a zero high nibble exactly in the lanes whose entry is
// in row h; adding 0x70 with saturation sets bit 7 in all other lanes, which pshufb zeroes.
KD_SSSE3 inline __m128i Lookup(__m128i x, const uint8_t* table) {
  const __m128i bias = _mm_set1_epi8(0x70);
  __m128i r = _mm_setzero_si128();
  for (int h = 0; h < 16; ++h) {
    const __m128i index = _mm_adds_epu8(_mm_xor_si128(x, _mm_set1_epi8(static_cast<char>(h << 4))), bias);
    r = _mm_or_si128(r, _mm_shuffle_epi8(Load(table + 16 * h), index));
  }
  return r;
}

KD_SSSE3 inline __m128i Permute(__m128i x, const uint8_t* mask) { return _mm_shuffle_epi8(x, Load(mask)); }

// Multiplication by x in GF(2^8) of every byte, without a branch.
KD_SSSE3 inline __m128i XTimes(__m128i x) {
  const __m128i high = _mm_cmpgt_epi8(_mm_setzero_si128(), x);
  return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(high, _mm_set1_epi8(0x1B)));
}

// b_r = 2a_r + 3a_{r+1} + a_{r+2} + a_{r+3} = 2(a_r + a_{r+1}) + a_{r+1} + a_{r+2} + a_{r+3}.
KD_SSSE3 inline __m128i MixColumns(__m128i a) {
  const __m128i a1 = Permute(a, kMasks.Rot1), a2 = Permute(a, kMasks.Rot2), a3 = Permute(a, kMasks.Rot3);
  return _mm_xor_si128(_mm_xor_si128(XTimes(_mm_xor_si128(a, a1)), a1), _mm_xor_si128(a2, a3));
}

// InvMixColumns is MixColumns after adding 4(a_r + a_{r+2}) to every byte.
KD_SSSE3 inline __m128i InvMixColumns(__m128i a) {
  const __m128i u = XTimes(XTimes(_mm_xor_si128(a, Permute(a, kMasks.Rot2))));
  return MixColumns(_mm_xor_si128(a, u));
}

KD_SSSE3 __m128i CtEncryptBlock(__m128i s, const uint8_t* keys, int rounds) {
  s = _mm_xor_si128(s, Load(keys));
  for (int r = 1; r < rounds; ++r)
    s = _mm_xor_si128(MixColumns(Permute(Lookup(s, S.data()), kMasks.Shift)), Load(keys + 16 * r));
  return _mm_xor_si128(Permute(Lookup(s, S.data()), kMasks.Shift), Load(keys + 16 * rounds));
}

KD_SSSE3 __m128i CtDecryptBlock(__m128i s, const uint8_t* keys, int rounds) {
  s = _mm_xor_si128(s, Load(keys + 16 * rounds));
  for (int r = rounds - 1; r > 0; --r)
    s = InvMixColumns(_mm_xor_si128(Lookup(Permute(s, kMasks.InvShift), InvS.data()), Load(keys + 16 * r)));
  return _mm_xor_si128(Lookup(Permute(s, kMasks.InvShift), InvS.data()), Load(keys));
}

}  // namespace

KD_SSSE3 void AesCtEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i, data += 16) Store(data, CtEncryptBlock(Load(data), keys, rounds));
}

KD_SSSE3 void AesCtDecrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i, data += 16) Store(data, CtDecryptBlock(Load(data), keys, rounds));
}

KD_SSSE3 uint32_t AesCtSubWord(uint32_t word) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(Lookup(_mm_cvtsi32_si128(static_cast<int>(word)), S.data())));
}

// ---- AES-NI ----

KD_AESNI void AesNiInverseKeys(const uint8_t* keys, int rounds, uint8_t* inverseKeys) {
  Store(inverseKeys, Load(keys + 16 * rounds));
  for (int i = 1; i < rounds; ++i) Store(inverseKeys + 16 * i, _mm_aesimc_si128(Load(keys + 16 * (rounds - i))));
  Store(inverseKeys + 16 * rounds, Load(keys));
}

namespace {

// Eight independent blocks keep the AES unit's pipeline full; the rest go one at a time.
template <__m128i (*Round)(__m128i, __m128i), __m128i (*Last)(__m128i, __m128i)>
KD_AESNI inline void AesNiBlocks(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks) {
  __m128i k[15];
  for (int i = 0; i <= rounds; ++i) k[i] = Load(keys + 16 * i);
  for (; blocks >= 8; blocks -= 8, data += 128) {
    __m128i b[8];
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(Load(data + 16 * j), k[0]);
    for (int r = 1; r < rounds; ++r)
      for (int j = 0; j < 8; ++j) b[j] = Round(b[j], k[r]);
    for (int j = 0; j < 8; ++j) Store(data + 16 * j, Last(b[j], k[rounds]));
  }
  for (; blocks > 0; --blocks, data += 16) {
    __m128i b = _mm_xor_si128(Load(data), k[0]);
    for (int r = 1; r < rounds; ++r) b = Round(b, k[r]);
    Store(data, Last(b, k[rounds]));
  }
}

KD_AESNI __m128i Enc(__m128i b, __m128i k) { return _mm_aesenc_si128(b, k); }
KD_AESNI __m128i EncLast(__m128i b, __m128i k) { return _mm_aesenclast_si128(b, k); }
KD_AESNI __m128i Dec(__m128i b, __m128i k) { return _mm_aesdec_si128(b, k); }
KD_AESNI __m128i DecLast(__m128i b, __m128i k) { return _mm_aesdeclast_si128(b, k); }

}  // namespace

KD_AESNI void AesNiEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks) {
  AesNiBlocks<Enc, EncLast>(keys, rounds, data, blocks);
}

KD_AESNI void AesNiDecrypt(const uint8_t* inverseKeys, int rounds, uint8_t* data, size_t blocks) {
  AesNiBlocks<Dec, DecLast>(inverseKeys, rounds, data, blocks);
}

// The blocks of a run are decrypted together, then each is XORed with the ciphertext before it.
KD_AESNI void AesNiCbcDecrypt(const uint8_t* inverseKeys, int rounds, uint8_t* data, size_t blocks, uint8_t* chain) {
  __m128i k[15];
  for (int i = 0; i <= rounds; ++i) k[i] = Load(inverseKeys + 16 * i);
  __m128i previous = Load(chain);
  for (; blocks >= 8; blocks -= 8, data += 128) {
    __m128i c[8], b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      c[j] = Load(data + 16 * j);
      b[j] = _mm_xor_si128(c[j], k[0]);
    }
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesdec_si128(b[j], k[r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
      Store(data + 16 * j, _mm_aesdeclast_si128(b[j], _mm_xor_si128(k[rounds], j > 0 ? c[j - 1] : previous)));
    previous = c[7];
  }
  for (; blocks > 0; --blocks, data += 16) {
    const __m128i c = Load(data);
    __m128i b = _mm_xor_si128(c, k[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, k[r]);
    Store(data, _mm_aesdeclast_si128(b, _mm_xor_si128(k[rounds], previous)));
    previous = c;
  }
  Store(chain, previous);
}

KD_AESNI void AesNiCbcEncrypt(const uint8_t* keys, int rounds, uint8_t* data, size_t blocks, uint8_t* chain) {
  __m128i k[15];
  for (int i = 0; i <= rounds; ++i) k[i] = Load(keys + 16 * i);
  __m128i c = Load(chain);
  for (; blocks > 0; --blocks, data += 16) {
    c = _mm_xor_si128(_mm_xor_si128(Load(data), c), k[0]);
    for (int r = 1; r < rounds; ++r) c = _mm_aesenc_si128(c, k[r]);
    c = _mm_aesenclast_si128(c, k[rounds]);
    Store(data, c);
  }
  Store(chain, c);
}

// The counter block is kept byte-reversed, so inc32 is a 32-bit add in the lowest lane.
KD_AESNI void AesNiGcmCtr(const uint8_t* keys, int rounds, uint8_t* counter, uint8_t* data, size_t size) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i k[15];
  for (int i = 0; i <= rounds; ++i) k[i] = Load(keys + 16 * i);
  __m128i ctr = _mm_shuffle_epi8(Load(counter), reverse);
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  for (; size >= 128; size -= 128, data += 128) {
    __m128i b[8];
    for (int j = 0; j < 8; ++j) {
      ctr = _mm_add_epi32(ctr, one);
      b[j] = _mm_xor_si128(_mm_shuffle_epi8(ctr, reverse), k[0]);
    }
    for (int r = 1; r < rounds; ++r)
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
    for (int j = 0; j < 8; ++j)
      Store(data + 16 * j, _mm_xor_si128(Load(data + 16 * j), _mm_aesenclast_si128(b[j], k[rounds])));
  }
  while (size > 0) {
    ctr = _mm_add_epi32(ctr, one);
    __m128i b = _mm_xor_si128(_mm_shuffle_epi8(ctr, reverse), k[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
    b = _mm_aesenclast_si128(b, k[rounds]);
    if (size >= 16) {
      Store(data, _mm_xor_si128(Load(data), b));
      data += 16;
      size -= 16;
    } else {
      alignas(16) uint8_t stream[16];
      Store(stream, b);
      for (size_t i = 0; i < size; ++i) data[i] ^= stream[i];
      SecureZero(stream, sizeof stream);
      size = 0;
    }
  }
  Store(counter, _mm_shuffle_epi8(ctr, reverse));
}

}  // namespace tarnell::kernels
#endif

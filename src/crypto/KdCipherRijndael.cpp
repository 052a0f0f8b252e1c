// AES: FIPS 197 key expansion, four combined 32-bit tables per direction, and
// the equivalent inverse cipher for decryption. The tables are built by the
// compiler from the field arithmetic, so there is nothing to set up at start-up.
#include <array>

#include "crypto/KdCiphers.h"
#include "crypto/KdDECUtil.h"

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

inline uint32_t SubWord(uint32_t w) {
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
  FRounds = length <= 16 ? 10 : length <= 24 ? 12 : 14;
  uint32_t* rk = User();
  const size_t nk = length / 4;
  const size_t total = 4 * (static_cast<size_t>(FRounds) + 1);
  for (size_t i = 0; i < nk; ++i) rk[i] = LoadBE32(key + 4 * i);
  uint8_t rcon = 1;
  for (size_t i = nk; i < total; ++i) {
    uint32_t temp = rk[i - 1];
    if (i % nk == 0) {
      temp = SubWord(std::rotl(temp, 8)) ^ (uint32_t{rcon} << 24);
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    rk[i] = rk[i - nk] ^ temp;
  }
  // Decryption keys: the same order with InvMixColumns on every round key but the first and last.
  uint32_t* dk = rk + kScheduleWords;
  for (size_t i = 0; i < total; ++i) {
    const bool outer = i < 4 || i >= total - 4;
    dk[i] = outer ? rk[i] : InvMixColumn(rk[i]);
  }
  EndKeySetup(ivBlock);
}

void TCipher_Rijndael::EncodeBlock(uint8_t* data, size_t) {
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

void TCipher_Rijndael::DecodeBlock(uint8_t* data, size_t) {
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

// The processor-specific code paths (VAES/VPCLMULQDQ on 512-bit registers,
// AVX-512VL and AVX2 SHA-512, AES-NI, PCLMULQDQ GHASH, SHA instructions) and the portable ones
// (constant-time AES on SSSE3 shuffles, table GHASH, plain digests) must agree
// byte for byte. The whole crypto suite also runs under TARNELL_CRYPTO_PORTABLE=1
// and TARNELL_CRYPTO_NARROW=1 (ctest's *_portable and *_narrow entries).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "CryptoTestUtil.h"
#include "crypto/KdCiphers.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdHash.h"

namespace tarnell {
namespace {

using test::RandomBytes;

// Which kernels a run may use: the portable ones, the 128-bit ones, or all the processor has.
enum class Level { Portable, Narrow, Full };
constexpr Level kLevels[] = {Level::Portable, Level::Narrow, Level::Full};

// Sets the switches for a level; restores them as they were when the scope ends.
class LevelScope {
 public:
  explicit LevelScope(Level level)
      : portable_(SetCryptoPortable(level == Level::Portable)), narrow_(SetCryptoNarrow(level == Level::Narrow)) {}
  ~LevelScope() {
    SetCryptoPortable(portable_);
    SetCryptoNarrow(narrow_);
  }

 private:
  bool portable_, narrow_;
};

TEST(CipherPaths, TheSwitchesChooseTheAesAndGhashCode) {
  using Impl = TCipher_Rijndael::Impl;
  const auto& cpu = ProcessorCpuFeatures();
  const Impl below = cpu.Ssse3 ? Impl::ConstantTime : Impl::Tables;
  struct Case {
    Level level;
    Impl aes;
    TGhashImpl ghash;
  } cases[] = {
      {Level::Full, cpu.Vaes ? Impl::Vaes : cpu.AesNi ? Impl::AesNi : below,
       cpu.Vaes ? TGhashImpl::Vpclmul : cpu.Pclmul ? TGhashImpl::Clmul : TGhashImpl::Table},
      {Level::Narrow, cpu.AesNi ? Impl::AesNi : below, cpu.Pclmul ? TGhashImpl::Clmul : TGhashImpl::Table},
      {Level::Portable, below, TGhashImpl::Table},
  };
  for (const auto& c : cases) {
    LevelScope scope(c.level);
    TCipher_Rijndael aes;
    aes.SetMode(TCipherMode::cmGCM);
    aes.SetKey(Bytes(16, 1));
    EXPECT_EQ(aes.Implementation(), c.aes) << static_cast<int>(c.level);
    EXPECT_EQ(aes.GhashImplementation(), c.ghash) << static_cast<int>(c.level);
    EXPECT_FALSE(CryptoCpuFeatures().Vaes && c.level != Level::Full);
    EXPECT_FALSE(CryptoCpuFeatures().Avx512 && c.level != Level::Full);
    if (c.level == Level::Portable) {
      EXPECT_FALSE(CryptoCpuFeatures().Avx2);
      EXPECT_FALSE(CryptoCpuFeatures().AesNi);
      EXPECT_FALSE(CryptoCpuFeatures().Pclmul);
      EXPECT_FALSE(CryptoCpuFeatures().Sha);
    }
  }
}

// Encrypts (and decrypts back) one message in a mode with the switches set for a level.
Bytes RunAes(Level level, TCipherMode mode, const Bytes& key, const Bytes& iv, const Bytes& aad,
             const Bytes& plain, Bytes* tag) {
  LevelScope scope(level);
  TCipher_Rijndael aes;
  aes.SetMode(mode);
  aes.SetKey(key);
  aes.SetIV(iv);
  aes.SetAAD(aad);
  Bytes out(plain.size());
  aes.EncodeBuffer(plain.data(), out.data(), plain.size());
  if (mode == TCipherMode::cmGCM) *tag = aes.Tag();

  TCipher_Rijndael back;
  back.SetMode(mode);
  back.SetKey(key);
  back.SetIV(iv);
  back.SetAAD(aad);
  if (mode == TCipherMode::cmGCM) back.SetReceivedTag(*tag);
  Bytes again(out.size());
  back.DecodeBuffer(out.data(), again.data(), out.size());
  EXPECT_EQ(again, plain);
  return out;
}

TEST(CipherPaths, AesModesAgreeOnEveryPath) {
  std::mt19937 rng(39);
  const TCipherMode modes[] = {TCipherMode::cmECB, TCipherMode::cmCBC, TCipherMode::cmCTR, TCipherMode::cmGCM};
  for (int round = 0; round < 80; ++round) {
    const TCipherMode mode = modes[round % 4];
    const Bytes key = RandomBytes(rng, 16 + 8 * (rng() % 3));
    const Bytes iv = RandomBytes(rng, mode == TCipherMode::cmGCM && round % 8 != 3 ? 12 : 16);
    const Bytes aad = RandomBytes(rng, rng() % 40);
    // Lengths around the eight-block runs of the 128-bit kernels and the 4- and 32-block runs
    // of the 512-bit ones (every fifth round up to 150 blocks); whole blocks where the mode needs them.
    size_t length = 16 * (rng() % (round % 5 == 4 ? 150 : 40));
    if (mode == TCipherMode::cmCTR || mode == TCipherMode::cmGCM) length += rng() % 16;
    const Bytes plain = RandomBytes(rng, length);
    Bytes tags[3];
    Bytes outs[3];
    for (int i = 0; i < 3; ++i) outs[i] = RunAes(kLevels[i], mode, key, iv, aad, plain, &tags[i]);
    for (int i = 1; i < 3; ++i) {
      ASSERT_EQ(outs[i], outs[0]) << "level " << i << " mode " << static_cast<int>(mode) << " length " << length;
      ASSERT_EQ(tags[i], tags[0]);
    }
  }
}

TEST(CipherPaths, DigestsAgreeOnEveryPath) {
  std::mt19937 rng(3939);
  const std::function<std::unique_ptr<THashAlgorithm>()> makers[] = {
      [] { return std::make_unique<THash_SHA1>(); },     [] { return std::make_unique<THash_SHA2_256>(); },
      [] { return std::make_unique<THash_SHA2_224>(); }, [] { return std::make_unique<THash_SHA2_384>(); },
      [] { return std::make_unique<THash_SHA2_512>(); }};
  for (const auto& make : makers) {
    for (int round = 0; round < 30; ++round) {
      // Up to a few blocks, and now and then many (the multi-block kernels carry state between blocks).
      const Bytes message = RandomBytes(rng, rng() % (round % 3 == 2 ? 5000 : 1000));
      Bytes digests[3];
      for (int i = 0; i < 3; ++i) {
        LevelScope scope(kLevels[i]);
        digests[i] = make()->ComputeHash(message);
      }
      ASSERT_EQ(digests[1], digests[0]) << "length " << message.size();
      ASSERT_EQ(digests[2], digests[0]) << "length " << message.size();
    }
  }
}

}  // namespace
}  // namespace tarnell

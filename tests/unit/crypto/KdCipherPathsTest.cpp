// The processor-specific code paths (AES-NI, PCLMULQDQ GHASH, SHA instructions)
// and the portable ones (constant-time AES on SSSE3 shuffles, table GHASH, plain
// digests) must agree byte for byte. The whole crypto suite also runs a second
// time under TARNELL_CRYPTO_PORTABLE=1 (ctest's *_portable entries).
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

// Restores the switch as it was when the scope ends.
class PortableScope {
 public:
  explicit PortableScope(bool portable) : previous_(SetCryptoPortable(portable)) {}
  ~PortableScope() { SetCryptoPortable(previous_); }

 private:
  bool previous_;
};

TEST(CipherPaths, TheSwitchChoosesTheAesCode) {
  const auto& cpu = ProcessorCpuFeatures();
  {
    PortableScope scope(false);
    TCipher_Rijndael aes;
    aes.SetKey(Bytes(16, 1));
    const auto expected = cpu.AesNi ? TCipher_Rijndael::Impl::AesNi
                          : cpu.Ssse3 ? TCipher_Rijndael::Impl::ConstantTime
                                      : TCipher_Rijndael::Impl::Tables;
    EXPECT_EQ(aes.Implementation(), expected);
  }
  {
    PortableScope scope(true);
    TCipher_Rijndael aes;
    aes.SetKey(Bytes(16, 1));
    EXPECT_EQ(aes.Implementation(),
              cpu.Ssse3 ? TCipher_Rijndael::Impl::ConstantTime : TCipher_Rijndael::Impl::Tables);
    EXPECT_FALSE(CryptoCpuFeatures().AesNi);
    EXPECT_FALSE(CryptoCpuFeatures().Pclmul);
    EXPECT_FALSE(CryptoCpuFeatures().Sha);
  }
}

// Encrypts (and decrypts back) one message in a mode with the switch set as given.
Bytes RunAes(bool portable, TCipherMode mode, const Bytes& key, const Bytes& iv, const Bytes& aad,
             const Bytes& plain, Bytes* tag) {
  PortableScope scope(portable);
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

TEST(CipherPaths, AesModesAgreeOnBothPaths) {
  std::mt19937 rng(39);
  const TCipherMode modes[] = {TCipherMode::cmECB, TCipherMode::cmCBC, TCipherMode::cmCTR, TCipherMode::cmGCM};
  for (int round = 0; round < 60; ++round) {
    const TCipherMode mode = modes[round % 4];
    const Bytes key = RandomBytes(rng, 16 + 8 * (rng() % 3));
    const Bytes iv = RandomBytes(rng, mode == TCipherMode::cmGCM && round % 8 != 3 ? 12 : 16);
    const Bytes aad = RandomBytes(rng, rng() % 40);
    // Lengths around the eight-block runs of the fast paths; whole blocks where the mode needs them.
    size_t length = 16 * (rng() % 40);
    if (mode == TCipherMode::cmCTR || mode == TCipherMode::cmGCM) length += rng() % 16;
    const Bytes plain = RandomBytes(rng, length);
    Bytes fastTag, portableTag;
    const Bytes fast = RunAes(false, mode, key, iv, aad, plain, &fastTag);
    const Bytes slow = RunAes(true, mode, key, iv, aad, plain, &portableTag);
    ASSERT_EQ(fast, slow) << "mode " << static_cast<int>(mode) << " length " << length;
    ASSERT_EQ(fastTag, portableTag);
  }
}

TEST(CipherPaths, DigestsAgreeOnBothPaths) {
  std::mt19937 rng(3939);
  const std::function<std::unique_ptr<THashAlgorithm>()> makers[] = {
      [] { return std::make_unique<THash_SHA1>(); }, [] { return std::make_unique<THash_SHA2_256>(); },
      [] { return std::make_unique<THash_SHA2_224>(); }};
  for (const auto& make : makers) {
    for (int round = 0; round < 30; ++round) {
      const Bytes message = RandomBytes(rng, rng() % 1000);
      Bytes digests[2];
      for (int portable = 0; portable < 2; ++portable) {
        PortableScope scope(portable != 0);
        digests[portable] = make()->ComputeHash(message);
      }
      ASSERT_EQ(digests[0], digests[1]) << "length " << message.size();
    }
  }
}

}  // namespace
}  // namespace tarnell

// The same agreement through the openssl command line (dgst, mac, enc -nopad), the
// way an operator would check a value by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "peers/openssl/OpenSslCli.h"
#include "unit/crypto/CryptoTestUtil.h"
#include "crypto/CipherFactory.h"
#include "crypto/KdCiphers.h"
#include "crypto/KdHMAC.h"

namespace tarnell {
namespace {

// Writes one pseudo-random message to a scratch directory, lets the openssl program process it,
// and compares the raw bytes it prints with what our classes compute from the same message in
// memory. The fixture prepares the message and its files before each test, and each test walks a
// table that pairs a command-line option with our algorithm. File and member must hold the same
// bytes for a comparison to mean anything. The provider options below start with a blank because
// they are appended straight after another option; default is named beside legacy because naming
// one provider stops the automatic loading of the default one.
const char* kLegacy = " -provider legacy -provider default";

class OpenSslCli : public ::testing::Test {
 protected:
  // The fixed seed makes a mismatch repeatable. The message must be filled before `Whole()` copies
  // from it. If the directory check fails, the test body does not run.
  void SetUp() override {
    ASSERT_TRUE(dir_.Valid());
    std::mt19937 rng(7);
    message_ = test::RandomBytes(rng, 96 * 3 + 5);  // a multiple of 16 and 8 in `Whole()`
    dir_.Write("message.bin", message_);
    dir_.Write("whole.bin", Whole());
  }

  // The first 288 of the 293 bytes, which is 18 blocks of 16 or 36 blocks of 8, so -nopad meets no
  // partial block.
  Bytes Whole() const { return Bytes(message_.begin(), message_.begin() + 96 * 3); }
  std::string File(const char* name) const { return dir_.File(name); }
  static Bytes Run(const std::string& command) { return test::RunCommand(command); }

  test::ScratchDir dir_;
  Bytes message_;
};

TEST_F(OpenSslCli, Dgst) {
  struct Case {
    const char* option;
    THvHashAlgorithm ours;
  } cases[] = {{"-md4", THvHashAlgorithm::haMD4},       {"-md5", THvHashAlgorithm::haMD5},
               {"-sha1", THvHashAlgorithm::haSHA1},     {"-sha224", THvHashAlgorithm::haSHA2_224},
               {"-sha256", THvHashAlgorithm::haSHA2_256}, {"-sha384", THvHashAlgorithm::haSHA2_384},
               {"-sha512", THvHashAlgorithm::haSHA2_512}};
  for (const auto& c : cases) {
    // -binary asks for the raw digest instead of hex text, so the output compares directly with
    // our bytes.
    const Bytes expected = Run(std::string("openssl dgst ") + c.option + kLegacy + " -binary " + File("message.bin"));
    EXPECT_EQ(CipherFactory::CreateHash(c.ours)->ComputeHash(message_), expected) << c.option;
  }
}

TEST_F(OpenSslCli, Mac) {
  // 34 bytes, shorter than the 64-byte and 128-byte blocks of these digests, so HMAC pads the key
  // with zeros and does not hash it first.
  const Bytes key = test::FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
  struct Case {
    const char* digest;
    THvHMACAlgorithm ours;
  } cases[] = {{"MD5", THvHMACAlgorithm::hmacMD5},          {"SHA1", THvHMACAlgorithm::hmacSHA1},
               {"SHA224", THvHMACAlgorithm::hmacSHA2_224},  {"SHA256", THvHMACAlgorithm::hmacSHA2_256},
               {"SHA384", THvHMACAlgorithm::hmacSHA2_384},  {"SHA512", THvHMACAlgorithm::hmacSHA2_512}};
  for (const auto& c : cases) {
    const Bytes expected = Run(std::string("openssl mac -digest ") + c.digest + " -macopt hexkey:" + test::ToHex(key) +
                               " -binary -in " + File("message.bin") + " HMAC");
    EXPECT_EQ(CipherFactory::CreateHMAC(c.ours, key)->ComputeHash(message_), expected) << c.digest;
  }
}

TEST_F(OpenSslCli, EncNoPad) {
  struct Case {
    const char* option;
    std::function<std::unique_ptr<TSymmetricAlgorithm>()> make;
    TCipherMode mode;
    const char* key;
    const char* iv;
  } cases[] = {
      {"-aes-128-cbc", [] { return std::make_unique<TCipher_Rijndael>(); }, TCipherMode::cmCBC,
       "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f"},
      {"-aes-256-ctr", [] { return std::make_unique<TCipher_Rijndael>(); }, TCipherMode::cmCTR,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
      {"-des-cbc", [] { return std::make_unique<TCipher_1DES>(); }, TCipherMode::cmCBC, "0123456789abcdef",
       "1234567890abcdef"},
      {"-des-ede3-cbc", [] { return std::make_unique<TCipher_3DES>(); }, TCipherMode::cmCBC,
       "0123456789abcdef23456789abcdef01456789abcdef0123", "1234567890abcdef"},
      {"-bf-cbc", [] { return std::make_unique<TCipher_Blowfish>(); }, TCipherMode::cmCBC,
       "00112233445566778899aabbccddeeff", "0001020304050607"},
      {"-cast5-cbc", [] { return std::make_unique<TCipher_Cast128>(); }, TCipherMode::cmCBC,
       "00112233445566778899aabbccddeeff", "0001020304050607"},
      {"-rc4", [] { return std::make_unique<TCipher_RC4>(); }, TCipherMode::cmECB, "00112233445566778899aabbccddeeff",
       ""},
  };
  for (const auto& c : cases) {
    std::string command = std::string("openssl enc ") + c.option + kLegacy + " -nopad -K " + c.key;
    // An empty IV string stands for a cipher without an IV: the option is left out here and
    // `SetIV` is skipped below.
    if (*c.iv) command += std::string(" -iv ") + c.iv;
    const Bytes expected = Run(command + " -in " + File("whole.bin"));
    auto ours = c.make();
    ours->SetMode(c.mode);
    ours->SetKey(test::FromHex(c.key));
    if (*c.iv) ours->SetIV(test::FromHex(c.iv));
    // A fresh copy for each case, because the encryption overwrites its input.
    Bytes data = Whole();
    ours->EncodeBuffer(data.data(), data.data(), data.size());
    EXPECT_EQ(data, expected) << c.option;
  }
}

}  // namespace
}  // namespace tarnell

/*
 * Compares the ciphers with known answers, then tests the rules they share: key and IV checks,
 * chaining across calls, partial blocks and the transform interface. The usual path is Keyed, then
 * Encrypt or Decrypt into a new buffer of the same length, then a comparison as hex text. Cipher
 * objects keep state between calls, so a test that needs the starting state either calls Reset or
 * builds another object with the same key and IV. Errors are compared by their message, through
 * ErrorOf.
 */
#include "crypto/KdCiphers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "CryptoTestUtil.h"
#include "core/KdExceptions.h"

namespace tarnell {
namespace {

using test::FromHex;
using test::ToHex;

// Builds a ready cipher. The IV comes last because setting a key puts it back to zeros. An empty
// ivHex skips SetIV: CBC then starts from zeros, while GCM refuses to encrypt until an IV is
// given.
template <typename T>
std::unique_ptr<T> Keyed(TCipherMode mode, const std::string& keyHex, const std::string& ivHex = "") {
  auto c = std::make_unique<T>();
  c->SetMode(mode);
  c->SetKey(FromHex(keyHex));
  if (!ivHex.empty()) c->SetIV(FromHex(ivHex));
  return c;
}

// Encrypts in one call, into as many bytes as came in, since no padding is added. It doesn't reset
// c, so a second call goes on with the chain, counter or key stream where the first left it.
Bytes Encrypt(TSymmetricAlgorithm& c, const Bytes& plain) {
  Bytes out(plain.size());
  c.EncodeBuffer(plain.data(), 0, plain.size(), out.data(), 0);
  return out;
}

// Starts from whatever state c is in. After an encryption with a chain, counter or key stream, c
// must be reset or another object used; ECB needs neither.
Bytes Decrypt(TSymmetricAlgorithm& c, const Bytes& cipher) {
  Bytes out(cipher.size());
  c.DecodeBuffer(cipher.data(), 0, cipher.size(), out.data(), 0);
  return out;
}

// Returns the message of an Exception thrown by f, or a marker text that the tests compare with to
// mean success. Exceptions of other types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- known answers ----

struct BlockVector {
  // The fields hold hex text, and the key's length chooses the key size: 48 digits make a 24-byte
  // AES key. Digits must be lower case, because results are compared as the text ToHex gives.
  const char* key;
  const char* plain;
  const char* cipher;
};

// Runs each vector in both directions on one object, which works without a reset because ECB
// carries nothing from block to block. Each vector gets its own object, so no key schedule is left
// over from the one before.
template <typename T>
void CheckEcb(const BlockVector* vectors, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    const auto& v = vectors[i];
    auto c = Keyed<T>(TCipherMode::cmECB, v.key);
    EXPECT_EQ(ToHex(Encrypt(*c, FromHex(v.plain))), v.cipher) << name << " key " << v.key;
    EXPECT_EQ(ToHex(Decrypt(*c, FromHex(v.cipher))), v.plain) << name << " key " << v.key;
  }
}

TEST(Ciphers, AesFips197AppendixC) {
  const BlockVector v[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  CheckEcb<TCipher_Rijndael>(v, std::size(v), "AES");
  // AES has six rounds more than the key has 32-bit words: 4, 6 and 8 words give 10, 12 and 14.
  EXPECT_EQ(Keyed<TCipher_Rijndael>(TCipherMode::cmECB, v[0].key)->Rounds(), 10);
  EXPECT_EQ(Keyed<TCipher_Rijndael>(TCipherMode::cmECB, v[1].key)->Rounds(), 12);
  EXPECT_EQ(Keyed<TCipher_Rijndael>(TCipherMode::cmECB, v[2].key)->Rounds(), 14);
}

// SP 800-38A, F.1 to F.5 (AES-128).
const char* kSp80038aKey = "2b7e151628aed2a6abf7158809cf4f3c";
// Four AES blocks, so that the steps between blocks are tested and not just the first block.
const char* kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b"
    "417be66c3710";

TEST(Ciphers, AesModesSp80038a) {
  struct Case {
    TCipherMode mode;
    const char* iv;
    const char* cipher;
  } cases[] = {
      {TCipherMode::cmECB, "",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f82"
       "23207104725dd4"},
      {TCipherMode::cmCBC, "000102030405060708090a0b0c0d0e0f",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
       "120eca307586e1a7"},
      {TCipherMode::cmCTR, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d179"
       "2170a0f3009cee"},
  };
  for (const auto& c : cases) {
    auto enc = Keyed<TCipher_Rijndael>(c.mode, kSp80038aKey, c.iv);
    EXPECT_EQ(ToHex(Encrypt(*enc, FromHex(kSp80038aPlain))), c.cipher) << static_cast<int>(c.mode);
    // Decryption needs another object, because the chain or counter of enc has moved on by four
    // blocks.
    auto dec = Keyed<TCipher_Rijndael>(c.mode, kSp80038aKey, c.iv);
    EXPECT_EQ(ToHex(Decrypt(*dec, FromHex(c.cipher))), kSp80038aPlain) << static_cast<int>(c.mode);
  }
}

TEST(Ciphers, DesAndTripleDes) {
  const BlockVector des[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},  // variable-plaintext known answer
      {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // variable-key known answer
  };
  CheckEcb<TCipher_1DES>(des, std::size(des), "DES");
  // With K1 = K2 = K3 triple DES is single DES.
  const BlockVector tdes[] = {
      {"133457799bbcdff1133457799bbcdff1133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef23456789abcdef01456789abcdef0123", "5468652071756663", "a826fd8ce53b855f"},
  };
  // The second vector has three different keys, so it can show a wrong key order, which equal keys
  // would hide.
  CheckEcb<TCipher_3DES>(tdes, std::size(tdes), "3DES");
}

TEST(Ciphers, TripleDesSixteenByteKeyRepeatsK1) {
  // K1 is the first 8 bytes and K2 the last 8. The 24-byte key below writes K1 out again as its
  // third part, so equal output shows that the short key works as K1, K2, K1.
  const std::string k16 = "0123456789abcdef23456789abcdef01";
  auto two = Keyed<TCipher_3DES>(TCipherMode::cmCBC, k16, "0011223344556677");
  auto three = Keyed<TCipher_3DES>(TCipherMode::cmCBC, k16 + "0123456789abcdef", "0011223344556677");
  // Three blocks, so the comparison covers the CBC chain as well.
  const Bytes plain = FromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
  EXPECT_EQ(Encrypt(*two, plain), Encrypt(*three, plain));
}

// These vectors all have 8-byte keys; the next test covers other lengths.
TEST(Ciphers, BlowfishPublishedVectors) {
  const BlockVector v[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  CheckEcb<TCipher_Blowfish>(v, std::size(v), "Blowfish");
}

TEST(Ciphers, BlowfishVariableKeyLength) {
  // The set-key test: prefixes of one key, plaintext fedcba9876543210. Our keys start at 4 bytes.
  const Bytes key = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677");
  const char* expected[] = {"be1e639408640f05", "b39e44481bdb1e6e", "9457aa83b1928c0d", "8bb77032f960629d",
                            "e87a244e2cc85e82", "15750e7a4f4ec577", "122ba70b3ab64ae0", "3a833c9affc537f6",
                            "9409da87a90f6bf2", "884f80625060b8b4", "1f85031c19e11968", "79d9373a714ca34f",
                            "93142887ee3be15c", "03429e838ce2d14b", "a4299e27469ff67b", "afd5aed1c1bc96a8",
                            "10851c0e3858da9f", "e6f51ed79b9db21f", "64a6e14afd36b46f", "80c7d7d45a5479ad",
                            "05044b62fa52d080"};
  // Length 4 takes f0e1d2c3 and expected[0]; length 24 takes the whole key and expected[20], the
  // last entry. A new length at either end needs an entry in the table, and at the upper end a
  // longer key too.
  for (size_t length = 4; length <= 24; ++length) {
    TCipher_Blowfish c;
    c.SetMode(TCipherMode::cmECB);
    c.SetKey(Bytes(key.begin(), key.begin() + static_cast<ptrdiff_t>(length)));
    EXPECT_EQ(ToHex(Encrypt(c, FromHex("fedcba9876543210"))), expected[length - 4]) << length;
  }
}

// The keys have 16, 10 and 5 bytes. CAST-128 uses 12 rounds for keys of up to 80 bits and 16 above
// that, so both round counts are covered.
TEST(Ciphers, Cast128Rfc2144) {
  const BlockVector v[] = {
      {"0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
      {"01234567123456782345", "0123456789abcdef", "eb6a711a2c02271b"},
      {"0123456712", "0123456789abcdef", "7ac816d16e9b302e"},
  };
  CheckEcb<TCipher_Cast128>(v, std::size(v), "CAST-128");
}

TEST(Ciphers, Cast128RoundsFollowKeyLength) {
  // Ten bytes, or 80 bits, is the longest key with 12 rounds; the 11 bytes on the next line are
  // the shortest with 16.
  EXPECT_EQ(Keyed<TCipher_Cast128>(TCipherMode::cmECB, "01234567123456782345")->Rounds(), 12);
  EXPECT_EQ(Keyed<TCipher_Cast128>(TCipherMode::cmECB, "0123456712345678234567")->Rounds(), 16);
}

TEST(Ciphers, Rc4Rfc6229) {
  struct Case {
    const char* key;
    // The first 32 bytes of the key stream; the next field holds the 32 bytes from position 4096
    // on.
    const char* offset0;
    const char* offset4096;
  } cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919",
       "ff25b58995996707e51fbdf08b34d8750cb0e19bb6e8dc59e759f42fbbd9e59f"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c",
       "a36a4c301ae8ac13610ccbc12256caccf207faeaf518c6fa2900a17b03757c8f"},
  };
  for (const auto& c : cases) {
    auto rc4 = Keyed<TCipher_RC4>(TCipherMode::cmECB, c.key);
    // RC4 XORs its key stream with the data, so zeros come out as the key stream itself. 4128
    // bytes reach just to the end of the 32 bytes at 4096.
    const Bytes stream = Encrypt(*rc4, Bytes(4128, 0));
    EXPECT_EQ(ToHex(stream.data(), 32), c.offset0) << c.key;
    EXPECT_EQ(ToHex(stream.data() + 4096, 32), c.offset4096) << c.key;
  }
}

TEST(Ciphers, Rc4StreamContinuesAcrossCallsUntilReset) {
  auto rc4 = Keyed<TCipher_RC4>(TCipherMode::cmECB, "0102030405");
  Bytes data(100, 0x5A);
  const Bytes whole = Encrypt(*rc4, data);
  // The first encryption used up 100 bytes of key stream. Without this the pieces would be coded
  // with the bytes after those and could not match whole.
  rc4->Reset();
  Bytes pieces(100);
  rc4->EncodeBuffer(data.data(), 0, 40, pieces.data(), 0);
  // This call must use key-stream bytes 40 to 99, right after those the first piece took.
  rc4->EncodeBuffer(data.data(), 40, 60, pieces.data(), 40);
  EXPECT_EQ(pieces, whole);
  rc4->Reset();
  EXPECT_EQ(Encrypt(*rc4, data), whole);
  rc4->Reset();
  // Decryption is the same XOR, so it too has to begin at the start of the key stream.
  EXPECT_EQ(Decrypt(*rc4, whole), data);
}

// ---- GCM ----

struct GcmCase {
  // Hex text again, where empty text means zero bytes: the first case has neither plaintext nor
  // aad and still yields a tag. cipher is as long as plain, and tag is 16 bytes.
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;
  const char* tag;
};

const char* kGcmKey3 = "feffe9928665731c6d6a8f9467308308";
const char* kGcmPlain3 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
    "637b391aafd255";
// The first 60 bytes of kGcmPlain3, so that the last block holds only 12 bytes.
const char* kGcmPlain4 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
    "637b39";
// Twenty bytes, one full block and 4 more, so the hash has to fill up a partial block of aad too.
const char* kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// The published GCM test cases of McGrew and Viega (AES-128), with 12-, 8- and 60-byte IVs.
const GcmCase kGcmCases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {kGcmKey3, "cafebabefacedbaddecaf888", kGcmPlain3, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {kGcmKey3, "cafebabefacedbaddecaf888", kGcmPlain4, kGcmAad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {kGcmKey3, "cafebabefacedbad", kGcmPlain4, kGcmAad,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07"
     "c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {kGcmKey3,
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57"
     "a637b39b",
     kGcmPlain4, kGcmAad,
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca41703"
     "4c34aee5",
     "619cc5aefffe0bfa462af43c1699d050"},
};

TEST(Gcm, PublishedTestCases) {
  for (const auto& c : kGcmCases) {
    // A 12-byte IV goes straight into the first counter block, followed by a 32-bit 1. The 8- and
    // 60-byte IVs are hashed into that block instead, so the cases cover both ways.
    auto enc = Keyed<TCipher_Rijndael>(TCipherMode::cmGCM, c.key, c.iv);
    enc->SetAAD(FromHex(c.aad));
    EXPECT_EQ(ToHex(Encrypt(*enc, FromHex(c.plain))), c.cipher) << c.iv;
    // The tag is read after the encryption because it covers the ciphertext as well as the aad.
    EXPECT_EQ(ToHex(enc->Tag()), c.tag) << c.iv;

    auto dec = Keyed<TCipher_Rijndael>(TCipherMode::cmGCM, c.key, c.iv);
    dec->SetAAD(FromHex(c.aad));
    // The received tag must be in place before decoding, since DecodeBuffer checks it and refuses
    // the data on a mismatch.
    dec->SetReceivedTag(FromHex(c.tag));
    EXPECT_EQ(ToHex(Decrypt(*dec, FromHex(c.cipher))), c.plain) << c.iv;
  }
}

TEST(Gcm, TamperedTagIsRefusedAndNothingIsDecrypted) {
  // This case has aad and a partial last block.
  const auto& c = kGcmCases[3];
  const Bytes cipher = FromHex(c.cipher);
  const Bytes goodTag = FromHex(c.tag);
  // Decrypts in place and returns the message with the buffer, so the test can see whether a
  // refused call changed any byte. Each attempt has its own object, so one failure can't influence
  // the next.
  auto attempt = [&](const Bytes& tag, const Bytes& data) {
    auto dec = Keyed<TCipher_Rijndael>(TCipherMode::cmGCM, c.key, c.iv);
    dec->SetAAD(FromHex(c.aad));
    dec->SetReceivedTag(tag);
    Bytes buffer = data;
    const std::string error = ErrorOf([&] { dec->DecodeBuffer(buffer.data(), buffer.data(), buffer.size()); });
    return std::make_pair(error, buffer);
  };
  Bytes flipped = goodTag;
  // One bit in the last byte, which a comparison of fewer than 16 bytes would miss.
  flipped[15] ^= 0x01;
  auto [error, buffer] = attempt(flipped, cipher);
  EXPECT_EQ(error, "Encrypted data is corrupt");
  EXPECT_EQ(buffer, cipher);  // the ciphertext stays as it came
  // Fifteen correct bytes are not enough: a short tag is refused, not compared over the part that
  // came. The empty tag on the next line is refused too.
  EXPECT_EQ(attempt(Bytes(goodTag.begin(), goodTag.end() - 1), cipher).first, "Encrypted data is corrupt");
  EXPECT_EQ(attempt(Bytes(), cipher).first, "Encrypted data is corrupt");
  Bytes tamperedData = cipher;
  tamperedData[0] ^= 0x80;
  EXPECT_EQ(attempt(goodTag, tamperedData).first, "Encrypted data is corrupt");
  // The unchanged pair must pass, which shows that the refusals above come from the changes and
  // not from the setup.
  EXPECT_EQ(attempt(goodTag, cipher).first, "(no error)");
}

TEST(Gcm, EachEncryptionNeedsAFreshIV) {
  auto enc = Keyed<TCipher_Rijndael>(TCipherMode::cmGCM, kGcmKey3);
  Bytes data(20, 1);
  // No IV was given, and GCM refuses to start from zeros as CBC would.
  EXPECT_EQ(ErrorOf([&] { enc->EncodeBuffer(data.data(), data.data(), data.size()); }),
            "Invalid Initialization Vector");
  enc->SetIV(FromHex("cafebabefacedbaddecaf888"));
  EXPECT_EQ(ErrorOf([&] { enc->EncodeBuffer(data.data(), data.data(), data.size()); }), "(no error)");
  // The encryption before used the IV up. A second message under the same key and IV would repeat
  // the key stream and reveal the XOR of the two plaintexts, so each one needs its own SetIV
  // first.
  EXPECT_EQ(ErrorOf([&] { enc->EncodeBuffer(data.data(), data.data(), data.size()); }),
            "Invalid Initialization Vector");
}

TEST(Gcm, ModeAndIVRules) {
  TCipher_Rijndael early;
  early.SetMode(TCipherMode::cmGCM);  // before a key: accepted, the table comes with the key
  early.SetKey(FromHex(kGcmKey3));
  early.SetIV(FromHex("cafebabefacedbaddecaf888"));
  EXPECT_EQ(ToHex(Encrypt(early, FromHex(kGcmPlain3))), kGcmCases[2].cipher);

  TCipher_1DES des;
  EXPECT_EQ(ErrorOf([&] { des.SetMode(TCipherMode::cmGCM); }),
            "GCM supports only symmetric block ciphers whose block size is 128 bits");
  // A refused mode leaves the earlier one in force, here the default, as nothing else was set.
  EXPECT_EQ(des.Mode(), TCipherMode::cmCBC);
  TCipher_Blowfish bf;
  // Blowfish has 64-bit blocks like DES, so GCM is refused here as well.
  EXPECT_NE(ErrorOf([&] { bf.SetMode(TCipherMode::cmGCM); }), "(no error)");

  auto gcm = Keyed<TCipher_Rijndael>(TCipherMode::cmGCM, kGcmKey3);
  // GCM takes IVs of many lengths, but not an empty one.
  EXPECT_EQ(ErrorOf([&] { gcm->SetIV(nullptr, 0, 0); }), "Invalid Initialization Vector");
  auto cbc = Keyed<TCipher_Rijndael>(TCipherMode::cmCBC, kGcmKey3);
  EXPECT_EQ(ErrorOf([&] { cbc->Tag(); }), "GCM mode must be used");
}

// ---- framework ----

TEST(CipherFramework, CtrCarryAndPartialCalls) {
  // A counter ending in FF bytes carries into the bytes before it.
  auto a = Keyed<TCipher_Rijndael>(TCipherMode::cmCTR, kSp80038aKey, "000000000000000000000000ffffffff");
  // In CTR mode zeros encrypt to the key stream, which is the counter blocks encrypted one by one.
  // ECB on the same key gives that directly from counters written out by hand.
  auto b = Keyed<TCipher_Rijndael>(TCipherMode::cmECB, kSp80038aKey);
  const Bytes stream = Encrypt(*a, Bytes(32, 0));
  // The second block is the first plus 1, taken as one 16-byte big-endian number: ffffffff turns
  // to 00000000 and the byte before it from 00 to 01. A counter confined to the last four bytes
  // would leave that byte at 00.
  const Bytes counters = FromHex("000000000000000000000000ffffffff00000000000000000000000100000000");
  EXPECT_EQ(stream, Encrypt(*b, counters));

  const Bytes plain = FromHex(kSp80038aPlain);
  auto whole = Keyed<TCipher_Rijndael>(TCipherMode::cmCTR, kSp80038aKey, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto halves = Keyed<TCipher_Rijndael>(TCipherMode::cmCTR, kSp80038aKey, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes one(32), two(32);
  whole->EncodeBuffer(plain.data(), 0, 32, one.data(), 0);
  // Split at a block boundary, 16 and 16 bytes, the calls match a single one of 32, because the
  // counter goes on between them.
  halves->EncodeBuffer(plain.data(), 0, 16, two.data(), 0);
  halves->EncodeBuffer(plain.data(), 16, 16, two.data(), 16);
  EXPECT_EQ(one, two);

  auto once = Keyed<TCipher_Rijndael>(TCipherMode::cmCTR, kSp80038aKey, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto twice = Keyed<TCipher_Rijndael>(TCipherMode::cmCTR, kSp80038aKey, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes x(20), y(20);
  once->EncodeBuffer(plain.data(), 0, 20, x.data(), 0);
  // In x, bytes 10 to 15 still use the first counter block; in y the second call starts at byte 0
  // of the next one. Both sides of a connection must therefore split such data at the same places.
  twice->EncodeBuffer(plain.data(), 0, 10, y.data(), 0);
  twice->EncodeBuffer(plain.data(), 10, 10, y.data(), 10);
  EXPECT_NE(x, y);  // each partial call drops the rest of its key-stream block
}

TEST(CipherFramework, CbcResidualBlockRoundTrips) {
  auto enc = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "1234567890abcdef");
  // Two DES blocks and 5 bytes more. The 5 must come out as 5 and not as a padded block.
  const Bytes plain = FromHex("000102030405060708090a0b0c0d0e0f1011121314");
  const Bytes cipher = Encrypt(*enc, plain);
  EXPECT_EQ(cipher.size(), plain.size());
  // Whole blocks are the standard CBC.
  auto standard = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "1234567890abcdef");
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 16), Encrypt(*standard, Bytes(plain.begin(), plain.begin() + 16)));
  auto dec = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "1234567890abcdef");
  // The last 5 bytes have no outside reference, so this round trip on another object is their
  // check.
  EXPECT_EQ(Decrypt(*dec, cipher), plain);
}

TEST(CipherFramework, CbcChainsAcrossCallsUntilReset) {
  const Bytes plain = FromHex(kSp80038aPlain);
  auto c = Keyed<TCipher_Rijndael>(TCipherMode::cmCBC, kSp80038aKey, "000102030405060708090a0b0c0d0e0f");
  Bytes out(64);
  c->EncodeBuffer(plain.data(), 0, 32, out.data(), 0);
  // This call chains from the last ciphertext block of the first, so 32 and 32 bytes equal one
  // call of 64.
  c->EncodeBuffer(plain.data(), 32, 32, out.data(), 32);
  EXPECT_EQ(ToHex(out), ToHex(Encrypt(*Keyed<TCipher_Rijndael>(TCipherMode::cmCBC, kSp80038aKey,
                                                                "000102030405060708090a0b0c0d0e0f"),
                                       plain)));
  // Reset goes back to the IV that was set, not to zeros, or the next comparison would fail.
  c->Reset();
  EXPECT_EQ(Encrypt(*c, plain), out);
  // With a length of 0 nothing but the reset can be seen: the chain had moved on by 64 bytes, and
  // the encryption below starts from the IV again.
  c->CodeBuffer(out.data(), 0);  // CodeBuffer resets after itself
  EXPECT_EQ(Encrypt(*c, plain), out);
}

TEST(CipherFramework, KeyAndIVRules) {
  TCipher_Rijndael aes;
  // Twenty bytes lie between the limits and are still no AES key size. The message gives only the
  // smallest and largest size, so it can name a range that contains the refused length.
  EXPECT_EQ(ErrorOf([&] { aes.SetKey(Bytes(20, 1)); }),
            "Length from Encryption key is invalid: Keysize for TCipher_Rijndael must be 16-32 bytes");
  EXPECT_FALSE(aes.Initialized());
  for (size_t n : {16, 24, 32}) EXPECT_EQ(ErrorOf([&] { aes.SetKey(Bytes(n, 1)); }), "(no error)") << n;
  TCipher_Blowfish bf;
  // Blowfish takes each length from 4 to 56 bytes; 3 and 57, just outside, are refused below.
  for (size_t n = 4; n <= 56; ++n) EXPECT_EQ(ErrorOf([&] { bf.SetKey(Bytes(n, 1)); }), "(no error)") << n;
  EXPECT_NE(ErrorOf([&] { bf.SetKey(Bytes(3, 1)); }), "(no error)");
  EXPECT_NE(ErrorOf([&] { bf.SetKey(Bytes(57, 1)); }), "(no error)");
  TCipher_1DES des;
  // Where only one size is legal, both ends of the range in the message are the same.
  EXPECT_EQ(ErrorOf([&] { des.SetKey(Bytes(7, 1)); }),
            "Length from Encryption key is invalid: Keysize for TCipher_1DES must be 8-8 bytes");
  TCipher_3DES tdes;
  // Triple DES takes 16 or 24 bytes, and a length between them is not rounded to either.
  EXPECT_NE(ErrorOf([&] { tdes.SetKey(Bytes(20, 1)); }), "(no error)");
  TCipher_RC4 rc4;
  EXPECT_NE(ErrorOf([&] { rc4.SetKey(Bytes(3, 1)); }), "(no error)");

  // The default key sizes are the largest legal ones.
  EXPECT_EQ(TCipher_Blowfish().KeySize(), 56u);
  EXPECT_EQ(TCipher_Rijndael().KeySize(), 32u);
  EXPECT_EQ(TCipher_1DES().KeySize(), 8u);
  EXPECT_EQ(TCipher_3DES().KeySize(), 24u);
  EXPECT_EQ(TCipher_Cast128().KeySize(), 16u);
  EXPECT_EQ(TCipher_RC4().KeySize(), 256u);
  // ValidKeySize counts bits, while KeySize and SetKey count bytes: 192 is the 24-byte key, and
  // 160 is the 20-byte one refused above.
  EXPECT_TRUE(aes.ValidKeySize(192));
  EXPECT_FALSE(aes.ValidKeySize(160));
  EXPECT_TRUE(des.ValidKeySize(64));
  EXPECT_FALSE(des.ValidKeySize(128));

  TCipher_1DES noKey;
  Bytes block(8);
  EXPECT_EQ(ErrorOf([&] { noKey.EncodeBuffer(block.data(), block.data(), 8); }),
            "TCipher_1DES is not initialized. Set Key first");
}

TEST(CipherFramework, IVSettingDetails) {
  // Setting the key after the IV resets the IV to zeros.
  auto a = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "1111111111111111");
  // The same key is set again, so a difference in the output could come from the IV alone.
  a->SetKey(FromHex("0123456789abcdef"));
  auto zero = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "0000000000000000");
  const Bytes plain(16, 7);
  EXPECT_EQ(Encrypt(*a, plain), Encrypt(*zero, plain));

  // A 4-byte IV changes only the first four IV bytes.
  auto part = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef");
  // The other four bytes keep the zeros that SetKey left, hence aabbccdd00000000 in the
  // comparison.
  part->SetIV(FromHex("aabbccdd"));
  auto full = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "aabbccdd00000000");
  EXPECT_EQ(Encrypt(*part, plain), Encrypt(*full, plain));

  TCipher_1DES des;
  EXPECT_EQ(ErrorOf([&] { des.SetIV(Bytes()); }), "Invalid Initialization Vector");
  // One byte more than the 8-byte block; a short IV is accepted, a long one is not cut.
  EXPECT_EQ(ErrorOf([&] { des.SetIV(Bytes(9, 0)); }), "Invalid Initialization Vector");
  auto rc4 = Keyed<TCipher_RC4>(TCipherMode::cmECB, "0102030405");
  // RC4 works without an IV, so an empty one passes where DES refuses it.
  EXPECT_EQ(ErrorOf([&] { rc4->SetIV(Bytes()); }), "(no error)");

  // ClearIV keeps the key.
  auto cleared = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "1111111111111111");
  cleared->ClearIV();
  // The other object never had an IV, so equal output shows both that the IV is zeros again and
  // that the key is still there.
  EXPECT_EQ(Encrypt(*cleared, plain), Encrypt(*Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef"), plain));
}

TEST(CipherFramework, TransformInterfaceAddsNoPadding) {
  auto des = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "1234567890abcdef");
  // The transform comes back as a reference, so nothing here owns it; des stays alive for as long
  // as it is used.
  ICryptoTransform& encryptor = des->CreateEncryptor();
  Bytes data = FromHex("00010203040506");
  // Seven bytes are less than a DES block. The call works in place on the vector, and its size
  // must stay 7, where padding would have made it 8.
  encryptor.TransformFinalBlock(data, 0, 7);
  EXPECT_EQ(data.size(), 7u);
  EXPECT_EQ(encryptor.GetCodeBlockSize(), 8u);

  auto back = Keyed<TCipher_1DES>(TCipherMode::cmCBC, "0123456789abcdef", "1234567890abcdef");
  ICryptoTransform& decryptor = back->CreateDecryptor();
  Bytes out(7);
  // The result is the number of bytes written, 7 for 7, although the code block size is 8.
  EXPECT_EQ(decryptor.TransformBlock(data.data(), 0, 7, out.data(), 0), 7u);
  EXPECT_EQ(out, FromHex("00010203040506"));
  // A stream cipher works byte by byte, so it reports a block of 1.
  EXPECT_EQ(TCipher_RC4().GetCodeBlockSize(), 1u);
}

TEST(CipherFramework, GeneratedKeysAndIVsDiffer) {
  TCipher_Rijndael a, b;
  a.GenerateKey();
  b.GenerateKey();
  a.GenerateIV();
  b.GenerateIV();
  EXPECT_TRUE(a.Initialized());
  const Bytes plain(32, 0);
  // Both encrypt the same zeros, so a difference can come only from the generated key or IV. It
  // shows that at least one of the two differs, not that both do.
  EXPECT_NE(Encrypt(a, plain), Encrypt(b, plain));
}

}  // namespace
}  // namespace tarnell

// The concrete ciphers over the framework of KdCipher.h: AES, DES, triple DES,
// Blowfish, CAST-128 and the stream cipher RC4. Each supplies its constants, key
// schedule and one-block routines; modes, IVs and GCM come from the framework.
#pragma once

#include "crypto/KdCipher.h"

namespace tarnell {

// Blowfish: 8-byte block, keys of 4 to 56 bytes, 16 rounds.
class TCipher_Blowfish : public TSymmetricAlgorithm {
 public:
  TCipher_Blowfish();
  static const TCipherInfo& Info();

 protected:
  void EncodeBlock(uint8_t* data, size_t count) override;
  void DecodeBlock(uint8_t* data, size_t count) override;
  void SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) override;

 private:
  void EncryptHalves(uint32_t& left, uint32_t& right) const;
};

// AES (Rijndael with a 16-byte block): keys of 16, 24 or 32 bytes.
class TCipher_Rijndael : public TSymmetricAlgorithm {
 public:
  TCipher_Rijndael();
  static const TCipherInfo& Info();
  int Rounds() const { return FRounds; }
  // Which round code the current key runs on (chosen from the processor when the key is set).
  enum class Impl : uint8_t { Tables, ConstantTime, AesNi, Vaes };
  Impl Implementation() const { return FImpl; }
  static const char* ImplementationName(Impl impl);

 protected:
  void EncodeBlock(uint8_t* data, size_t count) override;
  void DecodeBlock(uint8_t* data, size_t count) override;
  void EncodeBlocks(uint8_t* data, size_t blocks) override;
  void DecodeBlocks(uint8_t* data, size_t blocks) override;
  void EncodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain) override;
  void DecodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain) override;
  bool XorGcmKeystream(uint8_t* data, size_t size, uint8_t* counter) override;
  void SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) override;

 private:
  void EncodeTables(uint8_t* data) const;
  void DecodeTables(uint8_t* data) const;
  // VAES keys run the AES-NI kernels wherever they have no wider one.
  bool HasAesNi() const { return FImpl == Impl::AesNi || FImpl == Impl::Vaes; }

  int FRounds = 14;
  Impl FImpl = Impl::Tables;
};

// DES: 8-byte key (parity bits ignored).
class TCipher_1DES : public TSymmetricAlgorithm {
 public:
  TCipher_1DES();
  static const TCipherInfo& Info();

 protected:
  explicit TCipher_1DES(const TCipherInfo& info) : TSymmetricAlgorithm(info) {}
  void EncodeBlock(uint8_t* data, size_t count) override;
  void DecodeBlock(uint8_t* data, size_t count) override;
  void SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) override;

  // Builds the encryption subkeys of one key at `encrypt` and the reversed set at `decrypt` (32 words each).
  static void MakeSubkeys(const uint8_t* key, uint32_t* encrypt, uint32_t* decrypt);
  // One DES operation on a 64-bit block with one subkey set.
  static uint64_t Crypt(uint64_t block, const uint32_t* subkeys);
};

// Triple DES EDE: a 24-byte key (K1, K2, K3) or a 16-byte key (K3 = K1).
class TCipher_3DES : public TCipher_1DES {
 public:
  TCipher_3DES();
  static const TCipherInfo& Info();

 protected:
  void EncodeBlock(uint8_t* data, size_t count) override;
  void DecodeBlock(uint8_t* data, size_t count) override;
  void SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) override;
};

// CAST-128 (RFC 2144): keys of 5 to 16 bytes; 12 rounds up to 10 bytes, else 16.
class TCipher_Cast128 : public TSymmetricAlgorithm {
 public:
  TCipher_Cast128();
  static const TCipherInfo& Info();
  int Rounds() const { return FRounds; }

 protected:
  void EncodeBlock(uint8_t* data, size_t count) override;
  void DecodeBlock(uint8_t* data, size_t count) override;
  void SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) override;

 private:
  uint8_t FRounds = 16;
};

// RC4: keys of 5 to 256 bytes; works in 32-byte pieces of one continuous key stream.
class TCipher_RC4 : public TSymmetricAlgorithm {
 public:
  TCipher_RC4();
  static const TCipherInfo& Info();
  // Starts the key stream again from its beginning.
  void Reset() override;

 protected:
  void EncodeBlock(uint8_t* data, size_t count) override;
  void DecodeBlock(uint8_t* data, size_t count) override;
  void SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) override;
  void WipeState() override;

 private:
  uint8_t FI = 0, FJ = 0;
  uint8_t FSI = 0, FSJ = 0;
};

}  // namespace tarnell

// The SSL 3.0 recipes: the MD5/SHA-1 derivation stream, the record MAC, the
// handshake MAC, and the MD5+SHA-1 digest pair that SSL 3.0 to TLS 1.1 use for
// their handshake transcripts.
#pragma once

#include <functional>
#include <memory>

#include "core/KdStrings.h"
#include "crypto/CipherFactory.h"
#include "crypto/KdHMAC.h"
#include "crypto/KdHash.h"
#include "tls/TdsSSLTypes.h"

namespace tarnell {

// The next cb bytes of a stream made block by block: `block` is the current block, of
// which `readCount` bytes were handed out; `next()` replaces it with the following one.
// A negative count is seInvalidInputArgs.
Bytes DrawStreamBytes(int cb, Bytes& block, size_t& readCount, const std::function<void()>& next);

// Block i is MD5(secret + SHA-1(L_i + secret + random)), L_i being 'A' + i - 1
// repeated i times; 26 blocks (416 bytes) at most.
class TSsl3DeriveBytes {
 public:
  // `random` (64 bytes) is client + server random; with clientServer false its halves are swapped.
  TSsl3DeriveBytes(const Bytes& secret, const Bytes& random, bool clientServer);
  TSsl3DeriveBytes(const TSsl3DeriveBytes&) = delete;
  TSsl3DeriveBytes& operator=(const TSsl3DeriveBytes&) = delete;
  ~TSsl3DeriveBytes();

  // The next cb bytes of the stream; past 416 bytes seSsl3PsepdoRandomError.
  Bytes GetBytes(int cb);
  void Reset();

 private:
  void NextBlock();

  Bytes FSecret;
  Bytes FNextBytes;
  size_t FReadCount = 0;
  Bytes FRandom;
  THash_MD5 FMD5;
  THash_SHA1 FSHA1;
  int FIteration = 0;
};

// The key + pad blocks of the SSL 3.0 MACs: pads of 48 bytes over MD5, 40 over SHA-1
// (any other digest is an internal assertion failure); an empty key is seInvalidInputArgs.
class TSsl3MacPads : public TKeyedHashAlgorithm {
 public:
  ~TSsl3MacPads() override;

 protected:
  TSsl3MacPads(THvHashAlgorithm hashAlg, const Bytes& key);
  Bytes FPadding_36;
  Bytes FPadding_5C;
};

// H(key + pad2 + H(key + pad1 + data)).
class TSsl3RecordMAC : public TSsl3MacPads {
 public:
  TSsl3RecordMAC(THvHashAlgorithm hashAlg, const Bytes& key);

  void Initialize() override;
  size_t GetHashSize() const override { return FHashAlgorithm->HashSize(); }

 protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  Bytes FinishHash() override;

 private:
  std::unique_ptr<THashAlgorithm> FHashAlgorithm;
  bool FIsHashing = false;
};

// Finishes a digest that already holds the transcript (and sender) the SSL 3.0 way:
// inner = H(... + key + pad1), result = H(key + pad2 + inner). The digest is not owned.
class TSsl3HandshakeMac : public TSsl3MacPads {
 public:
  TSsl3HandshakeMac(THvHashAlgorithm hashAlg, THashAlgorithm* hash, const Bytes& key);

  void Initialize() override {}
  size_t GetHashSize() const override { return FHashAlgorithm->HashSize(); }

 protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  Bytes FinishHash() override;

 private:
  THashAlgorithm* FHashAlgorithm;
};

// MD5 result + SHA-1 result (36 bytes) of the same input; with Protocol spSsl3
// each is finished through a TSsl3HandshakeMac keyed with MasterKey.
class TMD5SHA1CryptoServiceProvider : public THashAlgorithm {
 public:
  TMD5SHA1CryptoServiceProvider() = default;
  ~TMD5SHA1CryptoServiceProvider() override;

  void Initialize() override;
  size_t GetHashSize() const override { return 36; }

  THvSSLProtocol Protocol() const { return FProtocol; }
  void SetProtocol(THvSSLProtocol protocol) { FProtocol = protocol; }
  void SetMasterKey(const Bytes& key);

 protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  Bytes FinishHash() override;

 private:
  THash_MD5 FMD5;
  THash_SHA1 FSHA1;
  THvSSLProtocol FProtocol = THvSSLProtocol::spTls1;
  Bytes FMasterKey;
};

}  // namespace tarnell

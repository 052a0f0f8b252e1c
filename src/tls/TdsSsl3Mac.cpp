/*
 * Implements the SSL 3.0 key stream and MACs on top of the MD5 and SHA-1 digests. Derived bytes
 * are drawn from a current block that is replaced when used up, so successive requests continue
 * one stream. Both MACs prepare key-and-pad blocks at construction and share one outer step, but
 * the record MAC hashes its key before the data, while the handshake MAC adds it after a
 * transcript already in a borrowed digest. The paired MD5/SHA-1 digest feeds both hashes the same
 * input and picks the handshake MAC or plain finishing by protocol.
 */
#include "tls/TdsSsl3Mac.h"

#include <algorithm>

#include "core/KdExceptions.h"
#include "crypto/KdDECUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

constexpr int kMaxSsl3Blocks = 26;  // 26 MD5 blocks: 416 bytes

// The pad length of the SSL 3.0 MACs: 48 for MD5, 40 for SHA-1; no other digest.
size_t Ssl3PadLength(THvHashAlgorithm hashAlg) {
  KD_ASSERT(hashAlg == THvHashAlgorithm::haMD5 || hashAlg == THvHashAlgorithm::haSHA1,
            "the SSL 3.0 MAC is defined over MD5 and SHA-1 only");
  return hashAlg == THvHashAlgorithm::haMD5 ? 48 : 40;
}

// key + pad bytes of `value`.
Bytes KeyAndPad(const Bytes& key, size_t padLength, uint8_t value) {
  // Only an empty key is refused; the length is otherwise unchecked. A 16-byte MD5 key gives 16 +
  // 48 = 64 bytes, a 20-byte SHA-1 key 20 + 40 = 60.
  if (key.empty()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  Bytes out(key);
  out.resize(key.size() + padLength, value);
  return out;
}

// The SSL 3.0 MAC's outer step: the digest holds the finished inner hash; it restarts
// and hashes key + pad2 + inner.
Bytes OuterHash(THashAlgorithm& hash, const Bytes& keyAndPad2) {
  // The inner hash must be copied out before Initialize, which restarts the same digest object for
  // the outer pass.
  Bytes inner = hash.Hash();
  hash.Initialize();
  hash.TransformBlock(keyAndPad2, 0, keyAndPad2.size());
  hash.TransformFinalBlock(inner, 0, inner.size());
  SecureZero(inner);
  return hash.Hash();
}

}  // namespace

Bytes DrawStreamBytes(int cb, Bytes& block, size_t& readCount, const std::function<void()>& next) {
  if (cb < 0) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  Bytes out;
  out.reserve(static_cast<size_t>(cb));
  while (out.size() < static_cast<size_t>(cb)) {
    // Leftover bytes go out before a new block is made. With 16-byte blocks, a request for 20
    // takes 16 + 4 and leaves readCount at 4, so the next call starts with the remaining 12.
    if (readCount >= block.size()) next();
    const size_t take = std::min(static_cast<size_t>(cb) - out.size(), block.size() - readCount);
    out.insert(out.end(), block.begin() + static_cast<ptrdiff_t>(readCount),
               block.begin() + static_cast<ptrdiff_t>(readCount + take));
    readCount += take;
  }
  return out;
}

// ---- TSsl3DeriveBytes ----

TSsl3DeriveBytes::TSsl3DeriveBytes(const Bytes& secret, const Bytes& random, bool clientServer) : FSecret(secret) {
  if (random.size() != 64) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FRandom = random;
  // Rotating by 32 of the 64 bytes swaps the two halves, giving server + client random.
  if (!clientServer) std::rotate(FRandom.begin(), FRandom.begin() + 32, FRandom.end());
  Reset();
}

TSsl3DeriveBytes::~TSsl3DeriveBytes() {
  SecureZero(FSecret);
  SecureZero(FNextBytes);
  SecureZero(FRandom);
}

// Restarts the stream at block 1: with an empty block and a zero read count, the next GetBytes has
// to call NextBlock, and the same bytes come out again.
void TSsl3DeriveBytes::Reset() {
  FIteration = 0;
  SecureZero(FNextBytes);
  FNextBytes.clear();
  FReadCount = 0;
}

void TSsl3DeriveBytes::NextBlock() {
  // Block 3 is prefixed with "CCC" and block 26 with 26 times 'Z'; a 27th would run past the
  // alphabet. Once this raises, further non-empty requests raise too until Reset.
  if (FIteration >= kMaxSsl3Blocks) RaiseHvError(THvErrorCode::seSsl3PsepdoRandomError);
  ++FIteration;
  const Bytes letters(static_cast<size_t>(FIteration), static_cast<uint8_t>('A' + FIteration - 1));
  FSHA1.Initialize();
  FSHA1.TransformBlock(letters, 0, letters.size());
  FSHA1.TransformBlock(FSecret, 0, FSecret.size());
  FSHA1.TransformFinalBlock(FRandom, 0, FRandom.size());
  FMD5.Initialize();
  FMD5.TransformBlock(FSecret, 0, FSecret.size());
  FMD5.TransformFinalBlock(FSHA1.Hash(), 0, FSHA1.Hash().size());
  // Wipes the used key material before the assignment replaces it.
  SecureZero(FNextBytes);
  FNextBytes = FMD5.Hash();
  FReadCount = 0;
}

Bytes TSsl3DeriveBytes::GetBytes(int cb) { return DrawStreamBytes(cb, FNextBytes, FReadCount, [this] { NextBlock(); }); }

// ---- TSsl3MacPads ----

TSsl3MacPads::TSsl3MacPads(THvHashAlgorithm hashAlg, const Bytes& key) {
  const size_t pad = Ssl3PadLength(hashAlg);
  FPadding_36 = KeyAndPad(key, pad, 0x36);
  FPadding_5C = KeyAndPad(key, pad, 0x5C);
  FKeyValue = key;
}

TSsl3MacPads::~TSsl3MacPads() {
  SecureZero(FPadding_36);
  SecureZero(FPadding_5C);
}

// ---- TSsl3RecordMAC ----

TSsl3RecordMAC::TSsl3RecordMAC(THvHashAlgorithm hashAlg, const Bytes& key)
    : TSsl3MacPads(hashAlg, key), FHashAlgorithm(CipherFactory::CreateHash(hashAlg)) {}

void TSsl3RecordMAC::Initialize() {
  FHashAlgorithm->Initialize();
  FIsHashing = false;
  FState = 0;
}

void TSsl3RecordMAC::UpdateHash(const uint8_t* data, size_t count) {
  // The key + pad1 prefix goes in lazily, once per MAC, ahead of the first data; Initialize clears
  // the flag so that the next MAC gets its prefix again.
  if (!FIsHashing) {
    FHashAlgorithm->TransformBlock(FPadding_36, 0, FPadding_36.size());
    FIsHashing = true;
  }
  if (count > 0) FHashAlgorithm->TransformBlock(data, 0, count, nullptr, 0);
}

Bytes TSsl3RecordMAC::FinishHash() {
  // A MAC over no data must still cover key + pad1, so the prefix is forced in here.
  if (!FIsHashing) UpdateHash(nullptr, 0);
  FHashAlgorithm->TransformFinalBlock(nullptr, 0, 0);
  FIsHashing = false;
  return OuterHash(*FHashAlgorithm, FPadding_5C);
}

// ---- TSsl3HandshakeMac ----

TSsl3HandshakeMac::TSsl3HandshakeMac(THvHashAlgorithm hashAlg, THashAlgorithm* hash, const Bytes& key)
    : TSsl3MacPads(hashAlg, key), FHashAlgorithm(hash) {
  if (hash == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
}

void TSsl3HandshakeMac::UpdateHash(const uint8_t* data, size_t count) {
  FHashAlgorithm->TransformBlock(data, 0, count, nullptr, 0);
}

Bytes TSsl3HandshakeMac::FinishHash() {
  // The inner hash ends with key + pad1 as its last block, so everything the MAC covers must
  // already be in the digest.
  FHashAlgorithm->TransformFinalBlock(FPadding_36, 0, FPadding_36.size());
  return OuterHash(*FHashAlgorithm, FPadding_5C);
}

// ---- TMD5SHA1CryptoServiceProvider ----

TMD5SHA1CryptoServiceProvider::~TMD5SHA1CryptoServiceProvider() { SecureZero(FMasterKey); }

void TMD5SHA1CryptoServiceProvider::SetMasterKey(const Bytes& key) {
  SecureZero(FMasterKey);
  FMasterKey = key;
}

// Protocol and master key survive this call; only the two running digests restart.
void TMD5SHA1CryptoServiceProvider::Initialize() {
  FMD5.Initialize();
  FSHA1.Initialize();
  FState = 0;
}

void TMD5SHA1CryptoServiceProvider::UpdateHash(const uint8_t* data, size_t count) {
  FMD5.TransformBlock(data, 0, count, nullptr, 0);
  FSHA1.TransformBlock(data, 0, count, nullptr, 0);
}

Bytes TMD5SHA1CryptoServiceProvider::FinishHash() {
  Bytes md5, sha1;
  if (FProtocol == THvSSLProtocol::spSsl3) {
    // Both MACs work directly on the member digests, which consumes the transcript. An empty
    // master key raises in the first constructor, before either digest is finished.
    TSsl3HandshakeMac md5Mac(THvHashAlgorithm::haMD5, &FMD5, FMasterKey);
    TSsl3HandshakeMac sha1Mac(THvHashAlgorithm::haSHA1, &FSHA1, FMasterKey);
    md5Mac.TransformFinalBlock(nullptr, 0, 0);
    sha1Mac.TransformFinalBlock(nullptr, 0, 0);
    md5 = md5Mac.Hash();
    sha1 = sha1Mac.Hash();
  } else {
    FMD5.TransformFinalBlock(nullptr, 0, 0);
    FSHA1.TransformFinalBlock(nullptr, 0, 0);
    md5 = FMD5.Hash();
    sha1 = FSHA1.Hash();
  }
  // MD5 comes first: 16 + 20 = 36 bytes, matching GetHashSize.
  md5.insert(md5.end(), sha1.begin(), sha1.end());
  return md5;
}

}  // namespace tarnell

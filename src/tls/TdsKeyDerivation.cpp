/*
 * Derives everything the handshake gets from its secrets: master secrets, Finished values, and the
 * ciphers, IVs and MACs of a connection state. The base is a byte stream made from a secret and a
 * seed, P_hash under the TLS PRFs and a separate one for SSL 3.0. For a connection state,
 * GetCipherSuite picks the protocol's path, which draws one key block in a fixed order, stretches
 * the keys of exportable suites, and builds ciphers keyed for the client's side. The randoms are
 * passed with the client's 32 bytes before the server's 32, and each step that needs another order
 * swaps them itself.
 */
#include "tls/TdsKeyDerivation.h"

#include <algorithm>

#include "crypto/KdDECUtil.h"
#include "crypto/TdsUtils.h"
#include "tls/TdsSsl3Mac.h"

namespace tarnell {
namespace {

// Puts the second 32 bytes first, turning client and server random into server and client random.
// The input must hold at least 32 bytes; Initialize checks for 64 before it calls this.
Bytes Swapped(const Bytes& random) {
  Bytes out(random);
  std::rotate(out.begin(), out.begin() + 32, out.end());
  return out;
}

// The key block of one state, read in its order; wiped when dropped.
struct TKeyBlock {
  Bytes ClientMac, ServerMac, ClientKey, ServerKey, ClientIV, ServerIV;
  // Runs during stack unwinding too, so the keys are also wiped when building the suite raises.
  ~TKeyBlock() {
    for (Bytes* b : {&ClientMac, &ServerMac, &ClientKey, &ServerKey, &ClientIV, &ServerIV}) SecureZero(*b);
  }
  // The six draws come from one stream, so their order is the layout of the key block: swapping
  // two of them would give keys the server does not have. With 20-byte MAC keys, 16-byte keys and
  // 16-byte IVs the block is 104 bytes, and the client's key starts at byte 40.
  template <class Stream>
  void Read(Stream& stream, size_t macSize, size_t keySize, size_t ivSize) {
    const auto n = [](size_t size) { return static_cast<int>(size); };
    ClientMac = stream.GetBytes(n(macSize));
    ServerMac = stream.GetBytes(n(macSize));
    ClientKey = stream.GetBytes(n(keySize));
    ServerKey = stream.GetBytes(n(keySize));
    ClientIV = stream.GetBytes(n(ivSize));
    ServerIV = stream.GetBytes(n(ivSize));
  }
};

// The old bytes are wiped before the move, which would otherwise release their buffer with the key
// still in it. The new value is passed by value and is complete before the wipe, so it may be
// computed from the target itself, as in Replace(FAi, FHMAC->ComputeHash(FAi)).
void Replace(Bytes& target, Bytes value) {
  SecureZero(target);
  target = std::move(value);
}

// A suite without a cipher factory ends here with an exception. Padding is off, so data for a
// block mode must already come in whole blocks. Key and IV are still unset.
std::unique_ptr<TSymmetricAlgorithm> NewCipher(const TCipherDefinition& d) {
  if (d.CreateCipher == nullptr) RaiseHvError(THvErrorCode::seInvalidCipherAlgorithm);
  auto cipher = d.CreateCipher();
  cipher->SetMode(d.CipherMode);
  cipher->SetPadding(TPaddingMode::pmNone);
  return cipher;
}

void Key(TSymmetricAlgorithm& cipher, const Bytes& key, const Bytes& iv) {
  cipher.SetKey(key);
  // For GCM the derived value is just a four-byte salt and not a full nonce, so it is not set on
  // the cipher; SuiteWithCiphers keeps it in the suite. The empty IV of a stream cipher is not
  // passed on either.
  if (cipher.Mode() != TCipherMode::cmGCM && !iv.empty()) cipher.SetIV(iv);
}

// The IV size of a suite: none for the stream cipher, the 4-byte salt for GCM, else the block.
size_t IVSize(const TCipherDefinition& d, size_t blockSize, bool tls) {
  // ECB is how a definition marks the stream cipher, so this test comes before the block size is
  // used. SSL 3.0 passes false for tls and so never gets the GCM salt size.
  if (d.CipherMode == TCipherMode::cmECB) return 0;
  if (tls && d.CipherMode == TCipherMode::cmGCM) return 4;
  return blockSize;
}

// Builds a cipher only to ask its block size. As both key block paths call this before they draw,
// a suite without a cipher fails before any key is derived.
size_t BlockSizeOf(const TCipherDefinition& d) { return NewCipher(d)->BlockSize(); }

// The two ciphers of a state (client keys encrypt) and the IVs (CBC IVs or GCM salts).
std::unique_ptr<TCipherSuite> SuiteWithCiphers(const TCipherDefinition& d, const TKeyBlock& k) {
  // The MACs are not set here; the callers add them, because their kind depends on the protocol.
  // The suite gets its own copies of the IVs, as those in the key block are wiped with it.
  auto suite = std::make_unique<TCipherSuite>();
  suite->Encryptor = NewCipher(d);
  Key(*suite->Encryptor, k.ClientKey, k.ClientIV);
  suite->Decryptor = NewCipher(d);
  Key(*suite->Decryptor, k.ServerKey, k.ServerIV);
  suite->LocalIV = k.ClientIV;
  suite->RemoteIV = k.ServerIV;
  return suite;
}

}  // namespace

// ---- P_hash ----

TExpansionDeriveBytes::TExpansionDeriveBytes(std::unique_ptr<THashAlgorithm> hash, const Bytes& secret,
                                             const Bytes& seed) {
  // An empty secret is allowed, and the IV block of exportable TLS suites uses one; an empty seed
  // is not. The seed must be stored before Reset, which hashes it.
  if (!hash || seed.empty()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FHMAC = std::make_unique<THMAC>(std::move(hash), secret);
  FSeed = seed;
  Reset();
}

TExpansionDeriveBytes::~TExpansionDeriveBytes() {
  SecureZero(FSeed);
  SecureZero(FNextBytes);
  SecureZero(FAi);
}

// Computes A(1) = HMAC(secret, seed) and drops unread output, so the stream starts again from its
// first byte.
void TExpansionDeriveBytes::Reset() {
  Replace(FAi, FHMAC->ComputeHash(FSeed));
  Replace(FNextBytes, {});
  FReadCount = 0;
}

// One step of P_hash: the output block is HMAC(A(i) + seed), then A(i+1) = HMAC(A(i)). The output
// must be made first, while FAi still holds A(i), and the result is saved before Initialize
// readies the HMAC for the next computation.
void TExpansionDeriveBytes::NextBlock() {
  FHMAC->TransformBlock(FAi, 0, FAi.size());
  FHMAC->TransformFinalBlock(FSeed, 0, FSeed.size());
  Replace(FNextBytes, FHMAC->Hash());
  FHMAC->Initialize();
  Replace(FAi, FHMAC->ComputeHash(FAi));
  FReadCount = 0;
}

// The key block is cut with several calls, which counts on each call going on where the last one
// stopped. With 20-byte SHA-1 output, a first draw of 48 bytes needs three blocks.
Bytes TExpansionDeriveBytes::GetBytes(int cb) {
  return DrawStreamBytes(cb, FNextBytes, FReadCount, [this] { NextBlock(); });
}

// ---- PRFs ----

Bytes TPseudoRandomDeriveBytes::LabelSeed(std::string_view label, const Bytes& seed) {
  if (label.empty()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  // Label and seed are joined without a separator or length: "master secret" (13 bytes) and 64
  // bytes of randoms make a seed of 77 bytes.
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), seed.begin(), seed.end());
  return out;
}

TPseudoRandomDeriveBytes1::TPseudoRandomDeriveBytes1(const Bytes& secret, THvHashAlgorithm, const Bytes& seed,
                                                     std::string_view label) {
  const Bytes labelSeed = LabelSeed(label, seed);
  // Rounded up, so the halves of an odd secret share its middle byte: 47 bytes give two halves of
  // 24, while 48 bytes split cleanly. The MD5 stream is keyed with the first half, the SHA-1
  // stream with the second.
  const size_t half = (secret.size() + 1) / 2;
  Bytes s1(secret.begin(), secret.begin() + static_cast<ptrdiff_t>(half));
  Bytes s2(secret.end() - static_cast<ptrdiff_t>(half), secret.end());
  FMD5 = std::make_unique<TExpansionDeriveBytes>(CipherFactory::CreateHash(THvHashAlgorithm::haMD5), s1, labelSeed);
  FSHA1 = std::make_unique<TExpansionDeriveBytes>(CipherFactory::CreateHash(THvHashAlgorithm::haSHA1), s2, labelSeed);
  SecureZero(s1);
  SecureZero(s2);
}

Bytes TPseudoRandomDeriveBytes1::GetBytes(int cb) {
  // Both streams must advance by the same count on each call or the XOR would pair the wrong
  // bytes. Each keeps its own position, since MD5 blocks have 16 bytes and SHA-1 blocks 20.
  Bytes out = FMD5->GetBytes(cb);
  const Bytes other = FSHA1->GetBytes(cb);
  XorBuffers(out.data(), 0, other.data(), out.size());
  return out;
}

void TPseudoRandomDeriveBytes1::Reset() {
  FMD5->Reset();
  FSHA1->Reset();
}

TPseudoRandomDeriveBytes2::TPseudoRandomDeriveBytes2(const Bytes& secret, THvHashAlgorithm hashAlgorithm,
                                                     const Bytes& seed, std::string_view label) {
  // Every hash other than SHA-384 becomes SHA-256, so a suite whose record MAC is SHA-1 still uses
  // SHA-256 here.
  const THvHashAlgorithm h =
      hashAlgorithm == THvHashAlgorithm::haSHA2_384 ? THvHashAlgorithm::haSHA2_384 : THvHashAlgorithm::haSHA2_256;
  FHMAC = std::make_unique<TExpansionDeriveBytes>(CipherFactory::CreateHash(h), secret, LabelSeed(label, seed));
}

std::unique_ptr<TPseudoRandomDeriveBytes> CreatePrf(TPrfVersion version, const Bytes& secret,
                                                    THvHashAlgorithm hashAlgorithm, const Bytes& seed,
                                                    std::string_view label) {
  if (version == TPrfVersion::Tls1)
    return std::make_unique<TPseudoRandomDeriveBytes1>(secret, hashAlgorithm, seed, label);
  return std::make_unique<TPseudoRandomDeriveBytes2>(secret, hashAlgorithm, seed, label);
}

// Takes the label before the seed, while CreatePrf takes the seed first. Every call starts a new
// stream, so two calls with the same input return the same bytes; use CreatePrf to draw several
// consecutive parts.
Bytes Prf(TPrfVersion version, const Bytes& secret, THvHashAlgorithm hashAlgorithm, std::string_view label,
          const Bytes& seed, int size) {
  return CreatePrf(version, secret, hashAlgorithm, seed, label)->GetBytes(size);
}

// ---- master secrets and Finished ----

Bytes TlsMasterSecret(TPrfVersion version, THvHashAlgorithm hashAlgorithm, const Bytes& premaster,
                      const Bytes& clientServerRandom) {
  return Prf(version, premaster, hashAlgorithm, "master secret", clientServerRandom, 48);
}

Bytes TlsExtendedMasterSecret(TPrfVersion version, THvHashAlgorithm hashAlgorithm, const Bytes& premaster,
                              const Bytes& sessionHash) {
  // The seed is the hash of the handshake so far instead of the two randoms, which ties the master
  // secret to that handshake.
  return Prf(version, premaster, hashAlgorithm, "extended master secret", sessionHash, 48);
}

Bytes Ssl3MasterSecret(const Bytes& premaster, const Bytes& clientServerRandom) {
  // The flag is true for the master secret and false for the key block, which otherwise uses the
  // same stream class.
  return TSsl3DeriveBytes(premaster, clientServerRandom, true).GetBytes(48);
}

Bytes TlsFinished(TPrfVersion version, THvHashAlgorithm hashAlgorithm, const Bytes& master, bool client,
                  const Bytes& handshakeHash) {
  // The label differs by side, so one side's value cannot stand in for the other's, even over the
  // same hash.
  return Prf(version, master, hashAlgorithm, client ? "client finished" : "server finished", handshakeHash, 12);
}

// Unlike TlsFinished, this takes the whole transcript rather than its hash. The four sender bytes
// follow the transcript, and the protocol and master key are set on the hash object before any
// data goes in.
Bytes Ssl3Finished(const Bytes& master, const Bytes& transcript, bool client) {
  TMD5SHA1CryptoServiceProvider hash;
  hash.SetProtocol(THvSSLProtocol::spSsl3);
  hash.SetMasterKey(master);
  const Bytes sender = client ? Bytes{'C', 'L', 'N', 'T'} : Bytes{'S', 'R', 'V', 'R'};
  hash.TransformBlock(transcript, 0, transcript.size());
  hash.TransformFinalBlock(sender, 0, sender.size());
  return hash.Hash();
}

void CheckFinished(const Bytes& expected, const Bytes& received) {
  // The comparison below reads expected.size() bytes from both buffers, so the lengths must match
  // first. A wrong length is reported as a malformed message, wrong contents as a failed
  // verification.
  if (received.size() != expected.size()) RaiseHvError(THvErrorCode::seInvalidMessage);
  if (!ConstantTimeEquals(expected.data(), received.data(), expected.size()))
    RaiseHvError(THvErrorCode::seHashVerificationNotCorrespond);
}

// ---- key blocks ----

Bytes TSsl3CipherSuites::GenerateMasterSecret(const Bytes& premaster, const Bytes& random) {
  return Ssl3MasterSecret(premaster, random);
}

std::unique_ptr<TCipherSuite> TSsl3CipherSuites::InitializeCipherSuite(const Bytes& master, const Bytes& random,
                                                                       const TCipherDefinition& d, TConnectionEnd) {
  const size_t ivSize = IVSize(d, BlockSizeOf(d), false);
  TSsl3DeriveBytes stream(master, random, false);
  TKeyBlock k;
  k.Read(stream, CipherFactory::GetHashSize(d.HashAlgorithm), static_cast<size_t>(d.KeyMaterialLength), ivSize);
  // Exportable suites draw only a short key from the block and stretch it here. The ciphers take
  // their keys from k, so this must be done before SuiteWithCiphers.
  if (d.Exportable) {
    const Bytes client(random.begin(), random.begin() + 32), server(random.begin() + 32, random.end());
    const auto md5 = [](const Bytes& a, const Bytes& b, const Bytes& c) {
      THash_MD5 h;
      h.TransformBlock(a, 0, a.size());
      h.TransformBlock(b, 0, b.size());
      h.TransformFinalBlock(c, 0, c.size());
      return h.Hash();
    };
    // The digest has 16 bytes, so this shortens it as long as n is at most 16: an IV size of 8
    // keeps bytes 0 to 7.
    const auto cut = [](Bytes b, size_t n) {
      b.resize(n);
      return b;
    };
    const auto expanded = static_cast<size_t>(d.ExpandedKeyLength);
    // The client's key is hashed with client then server random, the server's with the reverse.
    // The IVs below depend on the randoms alone and replace those drawn from the key block.
    Replace(k.ClientKey, cut(md5(k.ClientKey, client, server), expanded));
    Replace(k.ServerKey, cut(md5(k.ServerKey, server, client), expanded));
    Replace(k.ClientIV, cut(md5(client, server, {}), ivSize));
    Replace(k.ServerIV, cut(md5(server, client, {}), ivSize));
  }
  auto suite = SuiteWithCiphers(d, k);
  suite->LocalHasher = std::make_unique<TSsl3RecordMAC>(d.HashAlgorithm, k.ClientMac);
  suite->RemoteHasher = std::make_unique<TSsl3RecordMAC>(d.HashAlgorithm, k.ServerMac);
  return suite;
}

std::unique_ptr<TCipherSuite> TTls1CipherSuites::Initialize(TPrfVersion version, const Bytes& master,
                                                            const Bytes& random, const TCipherDefinition& d) {
  // Swapped and the exportable derivation both count on two 32-byte randoms.
  if (random.size() != 64) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  const bool gcm = d.CipherMode == TCipherMode::cmGCM;
  const size_t ivSize = IVSize(d, BlockSizeOf(d), true);
  // GCM authenticates records itself, so its key block holds no MAC keys: 16-byte keys and 4-byte
  // salts take 40 bytes in all.
  const size_t macSize = gcm ? 0 : CipherFactory::GetHashSize(d.HashAlgorithm);
  TKeyBlock k;
  {
    // Key expansion wants the server's random first, the reverse of the master secret's order. The
    // inner scope ends the stream, and with it its internal secrets, as soon as the block is read.
    auto stream = CreatePrf(version, master, d.HashAlgorithm, Swapped(random), "key expansion");
    k.Read(*stream, macSize, static_cast<size_t>(d.KeyMaterialLength), ivSize);
  }
  if (d.Exportable) {
    const auto expanded = d.ExpandedKeyLength;
    // Here both keys use the randoms in client-first order and the label tells the sides apart,
    // unlike SSL 3.0, which swaps the randoms.
    Replace(k.ClientKey, Prf(version, k.ClientKey, d.HashAlgorithm, "client write key", random, expanded));
    Replace(k.ServerKey, Prf(version, k.ServerKey, d.HashAlgorithm, "server write key", random, expanded));
    // The secret is empty, so the IVs depend on the randoms alone. One draw serves both sides:
    // with an IV size of 8, bytes 0 to 7 are the client's and 8 to 15 the server's.
    Bytes ivs = Prf(version, {}, d.HashAlgorithm, "IV block", random, static_cast<int>(2 * ivSize));
    Replace(k.ClientIV, Bytes(ivs.begin(), ivs.begin() + static_cast<ptrdiff_t>(ivSize)));
    Replace(k.ServerIV, Bytes(ivs.begin() + static_cast<ptrdiff_t>(ivSize), ivs.end()));
    SecureZero(ivs);
  }
  auto suite = SuiteWithCiphers(d, k);
  // For GCM both hashers are left unset, so code that uses the suite must not count on them.
  if (!gcm) {
    suite->LocalHasher = std::make_unique<THMAC>(CipherFactory::CreateHash(d.HashAlgorithm), k.ClientMac);
    suite->RemoteHasher = std::make_unique<THMAC>(CipherFactory::CreateHash(d.HashAlgorithm), k.ServerMac);
  }
  return suite;
}

std::unique_ptr<TCipherSuite> TCipherSuites::GetCipherSuite(THvSSLProtocol protocol, const Bytes& master,
                                                            const Bytes& random, THvSSLCipherAlgorithm algorithm,
                                                            TConnectionEnd entity) {
  const TCipherDefinition& d = Definition(algorithm);
  // Every protocol other than SSL 3.0 and TLS 1.2 takes the default branch, so TLS 1.0 and 1.1
  // share one derivation.
  switch (protocol) {
    case THvSSLProtocol::spSsl3: return TSsl3CipherSuites::InitializeCipherSuite(master, random, d, entity);
    case THvSSLProtocol::spTls12: return TTls2CipherSuites::InitializeCipherSuite(master, random, d, entity);
    default: return TTls1CipherSuites::InitializeCipherSuite(master, random, d, entity);
  }
}

}  // namespace tarnell

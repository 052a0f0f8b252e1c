// The TLS pseudo-random functions (P_hash; the TLS 1.0/1.1 MD5 xor SHA-1 PRF; the
// TLS 1.2 PRF over SHA-256 or SHA-384), the master secret (plain and extended),
// the key block of every protocol and the Finished values.
#pragma once

#include <memory>
#include <string_view>

#include "core/KdStrings.h"
#include "crypto/CipherFactory.h"
#include "crypto/KdHMAC.h"
#include "tls/TdsCipherSuites.h"
#include "tls/TdsSSLTypes.h"

namespace tarnell {

// P_hash(secret, seed): A(1) = HMAC(seed), block i = HMAC(A(i) + seed), A(i+1) = HMAC(A(i)).
class TExpansionDeriveBytes {
 public:
  // Takes the digest over (null, or an empty seed: seInvalidInputArgs).
  TExpansionDeriveBytes(std::unique_ptr<THashAlgorithm> hash, const Bytes& secret, const Bytes& seed);
  TExpansionDeriveBytes(const TExpansionDeriveBytes&) = delete;
  TExpansionDeriveBytes& operator=(const TExpansionDeriveBytes&) = delete;
  ~TExpansionDeriveBytes();

  Bytes GetBytes(int cb);
  void Reset();

 private:
  void NextBlock();

  std::unique_ptr<THMAC> FHMAC;
  Bytes FSeed;
  Bytes FNextBytes;
  size_t FReadCount = 0;
  Bytes FAi;
};

// PRF(secret, label, seed) as a byte stream.
class TPseudoRandomDeriveBytes {
 public:
  virtual ~TPseudoRandomDeriveBytes() = default;
  virtual Bytes GetBytes(int cb) = 0;
  virtual void Reset() = 0;

 protected:
  // label + seed; an empty label is seInvalidInputArgs.
  static Bytes LabelSeed(std::string_view label, const Bytes& seed);
};

// TLS 1.0 and 1.1: P_MD5(S1, label + seed) xor P_SHA1(S2, label + seed), S1 and S2 the
// two halves of the secret (sharing the middle byte of an odd-length secret).
class TPseudoRandomDeriveBytes1 : public TPseudoRandomDeriveBytes {
 public:
  TPseudoRandomDeriveBytes1(const Bytes& secret, THvHashAlgorithm hashAlgorithm, const Bytes& seed,
                            std::string_view label);
  Bytes GetBytes(int cb) override;
  void Reset() override;

 private:
  std::unique_ptr<TExpansionDeriveBytes> FMD5;
  std::unique_ptr<TExpansionDeriveBytes> FSHA1;
};

// TLS 1.2: P_SHA384 for a SHA-384 suite, otherwise P_SHA256.
class TPseudoRandomDeriveBytes2 : public TPseudoRandomDeriveBytes {
 public:
  TPseudoRandomDeriveBytes2(const Bytes& secret, THvHashAlgorithm hashAlgorithm, const Bytes& seed,
                            std::string_view label);
  Bytes GetBytes(int cb) override { return FHMAC->GetBytes(cb); }
  void Reset() override { FHMAC->Reset(); }

 private:
  std::unique_ptr<TExpansionDeriveBytes> FHMAC;
};

// Which PRF a TLS version uses, and one call of it.
enum class TPrfVersion : uint8_t { Tls1, Tls12 };
std::unique_ptr<TPseudoRandomDeriveBytes> CreatePrf(TPrfVersion version, const Bytes& secret,
                                                    THvHashAlgorithm hashAlgorithm, const Bytes& seed,
                                                    std::string_view label);
Bytes Prf(TPrfVersion version, const Bytes& secret, THvHashAlgorithm hashAlgorithm, std::string_view label,
          const Bytes& seed, int size);

// The 48-byte master secret: PRF(pre-master, "master secret", client random + server random),
// or with the extended master secret PRF(pre-master, "extended master secret", session hash).
Bytes TlsMasterSecret(TPrfVersion version, THvHashAlgorithm hashAlgorithm, const Bytes& premaster,
                      const Bytes& clientServerRandom);
Bytes TlsExtendedMasterSecret(TPrfVersion version, THvHashAlgorithm hashAlgorithm, const Bytes& premaster,
                              const Bytes& sessionHash);
// The first 48 bytes of the SSL 3.0 stream over pre-master and client + server random.
Bytes Ssl3MasterSecret(const Bytes& premaster, const Bytes& clientServerRandom);

// TLS verify data: 12 bytes of PRF(master, "client finished"/"server finished", handshake hash).
Bytes TlsFinished(TPrfVersion version, THvHashAlgorithm hashAlgorithm, const Bytes& master, bool client,
                  const Bytes& handshakeHash);
// SSL 3.0 verify data (36 bytes): the MD5+SHA-1 handshake MAC of transcript + "CLNT"/"SRVR".
Bytes Ssl3Finished(const Bytes& master, const Bytes& transcript, bool client);
// Compares received verify data with the expected value in constant time: another
// length is seInvalidMessage, other bytes seHashVerificationNotCorrespond.
void CheckFinished(const Bytes& expected, const Bytes& received);

// Key blocks. `random` is client random + server random (64 bytes). The keys are
// always assigned as for a client: the encryptor gets the client write key.
class TSsl3CipherSuites {
 public:
  static Bytes GenerateMasterSecret(const Bytes& premaster, const Bytes& random);
  static std::unique_ptr<TCipherSuite> InitializeCipherSuite(const Bytes& master, const Bytes& random,
                                                             const TCipherDefinition& definition,
                                                             TConnectionEnd entity);
};

class TTls1CipherSuites {
 public:
  static std::unique_ptr<TCipherSuite> InitializeCipherSuite(const Bytes& master, const Bytes& random,
                                                             const TCipherDefinition& definition,
                                                             TConnectionEnd entity) {
    return Initialize(TPrfVersion::Tls1, master, random, definition);
  }

 protected:
  static std::unique_ptr<TCipherSuite> Initialize(TPrfVersion version, const Bytes& master, const Bytes& random,
                                                  const TCipherDefinition& definition);
};

class TTls2CipherSuites : public TTls1CipherSuites {
 public:
  static std::unique_ptr<TCipherSuite> InitializeCipherSuite(const Bytes& master, const Bytes& random,
                                                             const TCipherDefinition& definition,
                                                             TConnectionEnd entity) {
    return Initialize(TPrfVersion::Tls12, master, random, definition);
  }
};

}  // namespace tarnell

// Record-layer test rigs: keys of a test's choosing put into the write and read
// states, a client/server pair of record layers, and the first server record
// that lets a layer start processing.
#pragma once

#include <memory>

#include "TlsTestUtil.h"
#include "crypto/KdCiphers.h"
#include "tls/TdsCipherSuites.h"
#include "tls/TdsRecordLayer.h"
#include "tls/TdsSsl3Mac.h"

namespace tarnell::test {

struct TDirectionKeys {
  Bytes MacKey, Key, IV;  // IV: the CBC IV, or the GCM salt (4 bytes)
};

inline TDirectionKeys KeysFor(THvSSLCipherAlgorithm suite, uint8_t seed) {
  const TCipherDefinition& d = TCipherSuites::Definition(suite);
  const size_t macSize = d.CipherMode == TCipherMode::cmGCM ? 0 : CipherFactory::GetHashSize(d.HashAlgorithm);
  const size_t ivSize = d.CipherMode == TCipherMode::cmGCM ? 4 : d.CipherMode == TCipherMode::cmECB ? 0 : d.CreateCipher()->BlockSize();
  TDirectionKeys k;
  for (size_t i = 0; i < macSize; ++i) k.MacKey.push_back(static_cast<uint8_t>(seed + 3 * i));
  // An export suite's key as it is after expansion.
  for (int i = 0; i < d.ExpandedKeyLength; ++i) k.Key.push_back(static_cast<uint8_t>(seed * 5 + i));
  for (size_t i = 0; i < ivSize; ++i) k.IV.push_back(static_cast<uint8_t>(seed ^ (0x40 + i)));
  return k;
}

inline std::unique_ptr<TSymmetricAlgorithm> CipherFor(THvSSLCipherAlgorithm suite, const TDirectionKeys& k) {
  const TCipherDefinition& d = TCipherSuites::Definition(suite);
  auto cipher = d.CreateCipher();
  cipher->SetMode(d.CipherMode);
  cipher->SetKey(k.Key);
  if (d.CipherMode == TCipherMode::cmCBC) cipher->SetIV(k.IV);
  return cipher;
}

inline std::unique_ptr<TKeyedHashAlgorithm> HasherFor(THvSSLCipherAlgorithm suite, const TDirectionKeys& k,
                                                      bool ssl3) {
  const TCipherDefinition& d = TCipherSuites::Definition(suite);
  if (d.CipherMode == TCipherMode::cmGCM) return nullptr;
  if (ssl3) return std::make_unique<TSsl3RecordMAC>(d.HashAlgorithm, k.MacKey);
  return std::make_unique<THMAC>(CipherFactory::CreateHash(d.HashAlgorithm), k.MacKey);
}

inline void ArmWrite(TRecordLayer& layer, THvSSLCipherAlgorithm suite, const TDirectionKeys& k) {
  auto cipher = CipherFor(suite, k);
  auto hasher = HasherFor(suite, k, layer.Protocol() == THvSSLProtocol::spSsl3);
  layer.ChangeLocalState(cipher, k.IV, hasher);
}

inline void ArmRead(TRecordLayer& layer, THvSSLCipherAlgorithm suite, const TDirectionKeys& k) {
  auto cipher = CipherFor(suite, k);
  auto hasher = HasherFor(suite, k, layer.Protocol() == THvSSLProtocol::spSsl3);
  layer.ChangeRemoteState(cipher, k.IV, hasher);
}

// A plain record holding the start of a ServerHello of the version: enough for the
// version detection, which then hands it to the handshake layer.
inline Bytes ServerHelloStart(TProtocolVersion v) { return {22, 3, v.Minor, 0, 6, 2, 0, 0, 2, v.Major, v.Minor}; }

// Feeds raw bytes and processes what is complete.
inline TSslRecordStatus Feed(TRecordLayer& layer, TRecordMessage& message, TReceiveBuffer& plain, const Bytes& bytes,
                             int* missing = nullptr) {
  message.Append(bytes.data(), static_cast<int>(bytes.size()));
  TSslRecordStatus status;
  int need = 0;
  layer.ProcessRecords(message, plain, status, need);
  if (missing != nullptr) *missing = need;
  return status;
}

// Two record layers of one protocol: a sender and a receiver that decrypts what the
// sender's write state makes (the receiver has seen the server's first record and
// finished its handshake).
struct TRecordPair {
  TRecordPair(THvSSLProtocol protocol, THvSSLCipherAlgorithm suite, uint8_t seed = 1)
      : Options({protocol}), Sender(Options, ScriptedFactory()), Receiver(Options, ScriptedFactory()) {
    const auto version = TProtocolVersionClass::ProtocolToVersion(protocol);
    Feed(Receiver, Incoming, Plain, ServerHelloStart(version));
    Scripted(Receiver).SetIsNegotiating(false);
    if (suite != THvSSLCipherAlgorithm::caNone) {
      const TDirectionKeys keys = KeysFor(suite, seed);
      ArmWrite(Sender, suite, keys);
      ArmRead(Receiver, suite, keys);
    }
  }
  // Sends through the pair and returns what arrives as application data.
  Bytes RoundTrip(const Bytes& data) {
    Feed(Receiver, Incoming, Plain, Sender.EncryptBuffer(data, TContentType::ctApplicationData));
    Bytes out(static_cast<size_t>(Plain.DataLength()));
    Plain.Read(out.data(), 0, static_cast<int>(out.size()));
    return out;
  }

  THvSSLOptions Options;
  TRecordLayer Sender, Receiver;
  TRecordMessage Incoming;
  TReceiveBuffer Plain{18432};
};

}  // namespace tarnell::test

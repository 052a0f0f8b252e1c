// The SSH-2 key exchange: KEXINIT negotiation, Diffie-Hellman over the fixed
// groups 1 and 14 (RFC 4253), group exchange (RFC 4419), ECDH over the NIST
// curves (RFC 5656), the exchange hash, host key verification, key
// derivation and installation. The first exchange runs synchronously; later
// ones advance one received message at a time on the receive thread.
#pragma once

#include <memory>
#include <string>

#include "crypto/HvBigInteger.h"
#include "crypto/TdsQuarnKey.h"
#include "ssh/HvSSH2Connection.h"

namespace tarnell {

enum class TKeyExchangeStatus : uint8_t {
  sINITIAL,
  sWAIT_INIT,
  sWAIT_DH_REPLY,
  sWAIT_DHE_GROUP,
  sWAIT_DHE_REPLY,
  sWAIT_ECDH_REPLY,
  sWAIT_NEWKEYS,
  sFINISHED
};

// The group exchange asks for a prime of at least 1024 and at most 8192 bits.
constexpr int kDHGroupSizeMin = 1024, kDHGroupSizePreferred = 2048, kDHGroupSizeMax = 8192;

class TKeyExchanger {
 public:
  TKeyExchanger(TSsh2Connection& connection, const Bytes& sessionID);
  ~TKeyExchanger();

  // The first client name, in client order, that the server list holds;
  // none raises the code with both lists in the message.
  static std::string ChooseAlgorithm(const std::string& client, const std::string& server, THvErrorCode code);

  bool SyncKeyExchange();
  void StartReexchange();
  void AsyncProcessPacket(const Bytes& payload, int length);
  TKeyExchangeStatus Status() const { return FStatus; }

  // Derives n bytes of key for a letter (RFC 4253 section 7.2).
  Bytes DeriveKey(char letter, size_t n) const;

 private:
  void SendKexInit();
  void ProcessServerKexInit(const Bytes& payload, int length);
  void StartMethod();
  struct TServerReply {
    Bytes HostKey, Signature;
  };
  TServerReply ReadDHReply(const Bytes& payload, int length, uint8_t type, const TBigInteger& p);
  void SendDHInit();
  void ProcessDHReply(const Bytes& payload, int length);
  void SendGexRequest();
  void ProcessGexGroup(const Bytes& payload, int length);
  void ProcessGexReply(const Bytes& payload, int length);
  void SendECDHInit();
  void ProcessECDHReply(const Bytes& payload, int length);
  void SendNewKeys();
  void ProcessNewKeys(const Bytes& payload, int length);
  void FinishHash(const Bytes& exchangeData, const Bytes& hostKey, const Bytes& signature);
  void VerifyHostKey(const Bytes& hostKey, const Bytes& signature);
  void CheckHostKey(const THvKey& key);
  void MakeExponent(const TBigInteger& p, const TBigInteger& g, int randomBytes);
  void CheckServerValue(const TBigInteger& f) const;
  THvHashAlgorithm HashAlgorithm() const;
  Bytes Hash(const Bytes& data) const;
  // Derives and installs one direction's keys; ours go with our NEWKEYS.
  void CreateKeys(bool clientToServer);
  void Send(const TSSHDataStream& message);

  TSsh2Connection& FCon;
  bool FStartedByHost = false;
  Bytes FServerInitPayload, FClientInitPayload;
  TKeyExchangeStatus FStatus = TKeyExchangeStatus::sINITIAL;
  std::string FKexName;
  THvKeyExchangeAlgorithm FKeyExchangeAlgorithm = THvKeyExchangeAlgorithm::keDHGroup1Sha1;
  const TBigInteger* FDHGroupPrime = nullptr;
  TBigInteger FExchSafePrime, g, x, e, k, f;
  THvECType FECType = THvECType::secp256r1;
  std::unique_ptr<THvKey> FECKey;
  Bytes FClientKeyBuf;
  Bytes FHash;
  Bytes FSessionID;
  Bytes FKBytes;  // the mpint encoding of K, for the key derivation
};

}  // namespace tarnell

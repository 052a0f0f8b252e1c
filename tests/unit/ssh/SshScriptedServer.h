// A scripted SSH server on loopback for the client's tests: one accepted
// connection, driven by a script on its own thread. Packets go through our
// packet layer; Handshake plays a whole server's part (ECDH P-256, an ECDSA
// host key, AES-128-CTR with HMAC-SHA2-256, the "none" login taken), after
// which packets are encrypted both ways; Transport plays it up to the user
// authentication; KeyExchange plays a re-exchange.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/CipherFactory.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsQuarnEC.h"
#include "crypto/TdsQuarnKey.h"
#include "net/KdVioTcp.h"
#include "peers/openssh/SshTestBed.h"
#include "ssh/HvSSH2Connection.h"
#include "ssh/HvSSH2DataHandler.h"

namespace tarnell::test {

inline void WriteText(TSSHDataStream& s, std::string_view text) {
  s.WriteAsString(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size()));
}

inline std::string ReadText(TSSH2DataReader& reader) {
  const Bytes b = reader.ReadString();
  return std::string(b.begin(), b.end());
}

// The client parameters that meet Handshake's algorithms; every host key is accepted.
inline TSshConnectionParameters ScriptedServerParameters() {
  TSshConnectionParameters p;
  p._ConnectionInfo = std::make_shared<THvSSHConnectionInfo>();
  p._ConnectionInfo->CiphersClient = p._ConnectionInfo->CiphersServer = {THvSymmetricAlgorithm::saAES128_ctr};
  p._ConnectionInfo->HMACAlgorithms = {THvHMACAlgorithm::hmacSHA2_256};
  p._KeyExchangeAlgorithms = "ecdh-sha2-nistp256";
  p._HostkeyAlgorithms = "ecdsa-sha2-nistp256";
  p._UserName = "u";
  p._OnServerKeyValidation = [](const THvKey&, bool& accept) { accept = true; };
  return p;
}

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer&)>;
  explicit ScriptedServer(Script script) {
    FListen = ListenOnLoopback(FPort);
    FThread = std::thread([this, script] {
      FFd = accept(FListen, nullptr, nullptr);
      if (FFd < 0) return;
      try {
        script(*this);
      } catch (...) {
      }
      shutdown(FFd, SHUT_RDWR);
    });
  }
  ~ScriptedServer() {
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    if (FFd >= 0) close(FFd);
    close(FListen);
  }
  int Port() const { return FPort; }

  void Send(const std::string& text) { send(FFd, text.data(), text.size(), MSG_NOSIGNAL); }
  void SendPacket(const TSSHDataStream& payload) {
    TSsh2Packet p;
    p.InitWithPayload(payload.Data().data(), payload.DataLength(), GlobalRandom(), FOutSequence++, nullptr,
                      FOutMac.get(), FOutCipher.get());
    send(FFd, p.WireData(), static_cast<size_t>(p.WireLength()), MSG_NOSIGNAL);
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (recv(FFd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
  }
  // One packet's payload (empty when the client closed).
  Bytes ReadPacket() {
    for (;;) {
      int need = 0;
      if (const TSsh2Packet* p = FIn.ProcessData(FInData, need))
        return Bytes(p->Data().begin(), p->Data().begin() + p->PayloadLength());
      const int want = std::max(need, 1);
      FInData.CheckAndRealloc(want);
      const ssize_t got = recv(FFd, FInData.Data.data() + FInData.WriteOffset, static_cast<size_t>(want), 0);
      if (got <= 0) return {};
      FInData.WriteOffset += static_cast<int>(got);
    }
  }

  // The server's part up to the user authentication service accepted, with
  // an EXT_INFO of `extensions` (name and value each) after the first
  // NEWKEYS when there are any; answers the client's first KEXINIT.
  Bytes Transport(const std::vector<std::pair<std::string, std::string>>& extensions = {}) {
    Send(kServerVersion + "\r\n");
    FClientVersion = ReadLine();
    if (!FClientVersion.empty() && FClientVersion.back() == '\r') FClientVersion.pop_back();
    const Bytes clientInit = ReadPacket();
    KeyExchange(clientInit);
    if (!extensions.empty()) {
      TSSH2DataStream info;
      info.WritePacketType(SshMsg::ExtInfo);
      info.WriteInt32(static_cast<uint32_t>(extensions.size()));
      for (const auto& [name, value] : extensions) {
        WriteText(info, name);
        WriteText(info, value);
      }
      SendPacket(info);
    }
    ReadPacket();  // "ssh-userauth"
    TSSH2DataStream accept;
    accept.WritePacketType(SshMsg::ServiceAccept);
    WriteText(accept, "ssh-userauth");
    SendPacket(accept);
    return clientInit;
  }

  // The server's part up to a logged-in client.
  void Handshake() {
    Transport();
    ReadPacket();  // the "none" login
    TSSH2DataStream success;
    success.WritePacketType(SshMsg::UserAuthSuccess);
    SendPacket(success);
  }

  // The server's KEXINIT with the algorithms above; answers its payload.
  Bytes SendKexInit() {
    TSSH2DataStream init;
    init.WritePacketType(SshMsg::KexInit);
    init.WriteBuf(Bytes(16, 7));
    for (const char* list : {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
                             "hmac-sha2-256", "none", "none", "", ""})
      WriteText(init, list);
    init.WriteBool(false);
    init.WriteInt32(0);
    SendPacket(init);
    return init.ToByteArray();
  }

  // The server's part of a key exchange (the first or a re-exchange) after
  // the client's KEXINIT, to both sides using the new keys; serverInit is
  // the server's KEXINIT when it started the exchange. IGNOREs the client
  // sends meanwhile are skipped.
  void KeyExchange(const Bytes& clientInit, Bytes serverInit = {}) {
    if (serverInit.empty()) serverInit = SendKexInit();
    const Bytes ecdhInit = ReadSkippingIgnore();
    TSSH2DataReader r(ecdhInit);
    r.ReadByte();
    const Bytes clientPoint = r.ReadString();
    THvKey ephemeral;
    ephemeral.GenerateEC(THvECType::secp256r1);
    const THvECCryptography& curve = *ephemeral.ECData().ECCryptography;
    THvECPoint q;
    curve.DecodePointFromOctetString(clientPoint, 0, static_cast<int>(clientPoint.size()), q);
    const Bytes serverPoint = curve.EncodePointToOctetString(ephemeral.ECData().PublicPoint);
    TSSH2DataStream k;
    k.Write(TBigInteger(ephemeral.DeriveECSharedSecret(q)));
    const Bytes hostKey = HostKey().GetSSHBlob();
    TSSH2DataStream h;
    WriteText(h, FClientVersion);
    WriteText(h, kServerVersion);
    h.WriteAsString(clientInit);
    h.WriteAsString(serverInit);
    h.WriteAsString(hostKey);
    h.WriteAsString(clientPoint);
    h.WriteAsString(serverPoint);
    h.WriteBuf(k.ToByteArray());
    FK = k.ToByteArray();
    FH = Sha256(h.ToByteArray());
    if (FSessionId.empty()) FSessionId = FH;

    TSSH2DataStream reply;
    reply.WritePacketType(31);
    reply.WriteAsString(hostKey);
    reply.WriteAsString(serverPoint);
    reply.WriteAsString(HostKeySignature());
    SendPacket(reply);
    TSSH2DataStream newKeys;
    newKeys.WritePacketType(SshMsg::NewKeys);
    SendPacket(newKeys);
    FOutCipher = CipherFactory::CreateCipher(THvSymmetricAlgorithm::saAES128_ctr, DeriveKey('D', 16), DeriveKey('B', 16));
    FOutMac = CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA2_256, DeriveKey('F', 32));
    ReadSkippingIgnore();  // the client's NEWKEYS
    FIn.SetCipher(CipherFactory::CreateCipher(THvSymmetricAlgorithm::saAES128_ctr, DeriveKey('C', 16), DeriveKey('A', 16)),
                  CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA2_256, DeriveKey('E', 32)));
  }

  // The next payload other than an IGNORE (empty when the client closed).
  Bytes ReadSkippingIgnore() {
    for (;;) {
      Bytes m = ReadPacket();
      if (m.empty() || m[0] != SshMsg::Ignore) return m;
    }
  }

 private:
  class Reader : public TSsh2DataHandler {
   public:
    void OnPacket(const TSsh2Packet&) override {}
    void OnError(const std::exception&) override {}
    void OnClosed() override {}
  };

  static THvKey& HostKey() {
    static THvKey* key = [] {
      auto* k = new THvKey;
      k->GenerateEC(THvECType::secp256r1);
      return k;
    }();
    return *key;
  }
  static Bytes Sha256(const Bytes& data) { return CipherFactory::CreateHash(THvHashAlgorithm::haSHA2_256)->ComputeHash(data); }

  // "ecdsa-sha2-nistp256" over H: mpint r, mpint s.
  Bytes HostKeySignature() {
    TBigInteger rr, ss;
    DecodeDSSSignature(HostKey().Sign(FH, THvHashAlgorithm::haSHA2_256, THvPaddingMode::pmPKCS1), rr, ss);
    TSSH2DataStream halves;
    halves.Write(rr);
    halves.Write(ss);
    TSSH2DataStream sig;
    WriteText(sig, "ecdsa-sha2-nistp256");
    sig.WriteAsString(halves.ToByteArray());
    return sig.ToByteArray();
  }

  // RFC 4253 section 7.2: this exchange's H, and the first one's as the session id.
  Bytes DeriveKey(char letter, size_t n) const {
    Bytes input = FK;
    input.insert(input.end(), FH.begin(), FH.end());
    input.push_back(static_cast<uint8_t>(letter));
    input.insert(input.end(), FSessionId.begin(), FSessionId.end());
    Bytes key = Sha256(input);
    while (key.size() < n) {
      Bytes more = FK;
      more.insert(more.end(), FH.begin(), FH.end());
      more.insert(more.end(), key.begin(), key.end());
      const Bytes next = Sha256(more);
      key.insert(key.end(), next.begin(), next.end());
    }
    key.resize(n);
    return key;
  }

  int FListen = -1, FFd = -1, FPort = 0;
  std::thread FThread;
  uint32_t FOutSequence = 0;
  std::unique_ptr<TSymmetricAlgorithm> FOutCipher;
  std::shared_ptr<IHashTransform> FOutMac;
  Reader FIn;
  TDataPacket FInData;
  static inline const std::string kServerVersion = "SSH-2.0-Scripted";
  std::string FClientVersion;
  Bytes FK, FH, FSessionId;
};

// Connects to the script and answers the error code and text (seSuccess
// when the connection succeeded).
inline std::pair<THvErrorCode, std::string> ConnectTo(ScriptedServer& server, TSshConnectionParameters p,
                                                      std::string* version = nullptr) {
  TKdVioTcp vio(nullptr, WideString(), W("127.0.0.1"), server.Port(), TIPVersion::ivIPv4);
  vio.SetTimeout(10);
  vio.Connect();
  TSsh2Connection connection(p);
  try {
    connection.Connect(vio);
  } catch (const EHvError& e) {
    if (version) *version = connection.Info().Version;
    return {e.ErrorCode(), e.what()};
  } catch (const std::exception& e) {
    if (version) *version = connection.Info().Version;
    return {THvErrorCode::seInternalError, e.what()};
  }
  return {THvErrorCode::seSuccess, ""};
}

// The client's CHANNEL_OPEN, confirmed with the peer number `peer`; answers
// the client's number.
inline uint32_t ConfirmChannel(ScriptedServer& s, uint32_t peer) {
  const Bytes open = s.ReadPacket();
  TSSH2DataReader r(open);
  r.ReadByte();
  ReadText(r);
  const uint32_t number = r.ReadUInt32();
  TSSH2DataStream confirm;
  confirm.WritePacketType(SshMsg::ChannelOpenConfirmation);
  confirm.WriteInt32(number);
  confirm.WriteInt32(peer);
  confirm.WriteInt32(1 << 20);
  confirm.WriteInt32(32768);
  s.SendPacket(confirm);
  return number;
}

}  // namespace tarnell::test

// The SSH transport and connection layer (RFC 4253, RFC 4254 section 4): the
// identification-line exchange, the first key exchange and user
// authentication on the connecting thread, then the asynchronous receive
// that dispatches every message: channel messages to their channel, key
// re-exchanges to the key exchanger, global requests, keep-alive replies and
// disconnects. It also sends keep-alives and starts re-keys by byte count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SSHDataStream.h"
#include "ssh/HvSSH2DataHandler.h"
#include "ssh/HvSSHSocket.h"
#include "ssh/HvSSHUtils.h"

namespace tarnell {

class TKeyExchanger;
class TSsh2Connection;

enum class TUserAuthenticationRequest : uint8_t { arGetBanner, arAuthentication, arSignKey, arReAuthentication, arFinish };

// SSH message numbers.
namespace SshMsg {
constexpr uint8_t Disconnect = 1, Ignore = 2, Unimplemented = 3, Debug = 4, ServiceRequest = 5, ServiceAccept = 6,
                  ExtInfo = 7;
constexpr uint8_t KexInit = 20, NewKeys = 21;
constexpr uint8_t UserAuthRequest = 50, UserAuthFailure = 51, UserAuthSuccess = 52, UserAuthBanner = 53,
                  UserAuthInfoRequest = 60, UserAuthInfoResponse = 61;
constexpr uint8_t GlobalRequest = 80, RequestSuccess = 81, RequestFailure = 82;
constexpr uint8_t ChannelOpen = 90, ChannelOpenConfirmation = 91, ChannelOpenFailure = 92, ChannelWindowAdjust = 93,
                  ChannelData = 94, ChannelExtendedData = 95, ChannelEOF = 96, ChannelClose = 97,
                  ChannelRequest = 98, ChannelSuccess = 99, ChannelFailure = 100;
}  // namespace SshMsg

// What the connection needs of a channel; the channels themselves live in
// their own unit.
class TSshChannel {
 public:
  virtual ~TSshChannel() = default;
  // A channel message (91 to 100), on the receive thread under the registry lock.
  virtual void ProcessPacket(uint8_t type, TSSH2DataReader& reader) = 0;
  // Closes the channel (sending CLOSE when it can) and wakes its readers and writers.
  virtual void Close() = 0;
  // The channel left the connection.
  virtual void AfterChannelClosed() {}
  virtual void SendWindowAdjust() {}
};

class TCallbackSsh2PacketHandler : public TSsh2DataHandler {
 public:
  explicit TCallbackSsh2PacketHandler(TSsh2Connection& connection) : FConnection(connection) {}
  void OnPacket(const TSsh2Packet& packet) override;
  void OnError(const std::exception& e) override;
  void OnClosed() override;

 private:
  TSsh2Connection& FConnection;
};

class TSsh2Connection {
 public:
  explicit TSsh2Connection(const TSshConnectionParameters& params);
  ~TSsh2Connection();
  TSsh2Connection(const TSsh2Connection&) = delete;
  TSsh2Connection& operator=(const TSsh2Connection&) = delete;

  // The synchronous phase over the transport (which stays the caller's).
  void Connect(TKdVio& vio);
  void Disconnect(std::string_view message);
  void Close();
  bool IsClosed() const { return FClosed; }
  void SendIgnorableData(const Bytes& data);

  // Sends a message (with an occasional IGNORE after it, at the configured rate).
  void TransmitPacket(const uint8_t* payload, int length);
  void TransmitPacket(const TSSHDataStream& message) { TransmitPacket(message.Data().data(), message.DataLength()); }
  // Sends a message now; nothing happens when the socket is gone. True when
  // the message goes encrypted.
  bool SendPacket(const uint8_t* payload, int length);
  // The next message of the synchronous phase (IGNORE and DEBUG skipped).
  Bytes SyncReceivePacket();

  // Channels. AddChannel gives the local number.
  uint32_t AddChannel(std::shared_ptr<TSshChannel> channel);
  void RemoveChannel(uint32_t number, bool close);
  std::shared_ptr<TSshChannel> FindChannel(uint32_t number);
  // Sends CHANNEL_OPEN "session" for the channel numbered localNumber.
  void OpenSession(uint32_t localNumber);
  // CHANNEL_OPEN "direct-tcpip" for a channel already added.
  void ForwardPort(uint32_t localNumber, const std::string& host, int port, const std::string& originHost,
                   int originPort);
  // Asks the server to listen on host:port and forward what arrives to
  // targetHost:targetPort here; answers whether it agreed within the time-out.
  bool OpenForwardedPort(const std::string& listenHost, int listenPort, int timeoutMs, int targetPort,
                         const std::string& targetHost);
  void CancelForwardedPort(const std::string& listenHost, int listenPort);
  // Confirms a channel the server opened, for a channel already added.
  void ConfirmChannel(uint32_t localNumber, const TChannelRequest& request);

  // A failure on the receive path, for the application's _OnError (none
  // once the connection is closed).
  void ReportError(const std::exception& e);

  // Used by the key exchanger and the channels.
  const TSshConnectionParameters& Params() const { return FParams; }
  THvSSHConnectionInfo& Info() { return *FParams._ConnectionInfo; }
  THvRandom& Random() { return *FParams._Random; }
  const Bytes& SessionID() const { return FSessionID; }
  void SetSessionID(const Bytes& id) { FSessionID = id; }
  // Sends NEWKEYS and takes the new outgoing keys at once, then what was held.
  void SendNewKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::shared_ptr<IHashTransform> mac,
                   std::unique_ptr<IHvCompression> compression, bool delayed);
  void SetIncomingKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::shared_ptr<IHashTransform> mac,
                       std::unique_ptr<IHvCompression> compression, bool delayed);
  // Our KEXINIT went out: hold other messages until our NEWKEYS is out (RFC
  // 4253 section 7.1); a peer drops what arrives in between.
  void BeginKexOutput();

  // Key exchanges completed on this connection (the first one included).
  int KeyExchangeCount() const { return FKeyExchangeCount; }
  void KeyExchangeFinished() { ++FKeyExchangeCount; }

 private:
  friend class TCallbackSsh2PacketHandler;

  void ExchangeVersions();
  std::string ReadVersionLine();
  // CHANNEL_OPEN's common head: type, our number, window and maximum packet.
  void WriteChannelOpen(TSSH2DataStream& s, std::string_view type, uint32_t localNumber) const;
  void RequestUserAuthService();
  void ReadExtInfo(TSSH2DataReader& reader);
  void Authenticate();
  bool ReadAuthReply();
  // False when no method the server names is left to send.
  bool SendAuthRequest();
  bool ServerOffers(std::string_view method) const;
  std::vector<std::string> ClientKeyAlgorithms() const;
  void NextAttemptAfterRefusal();
  Bytes PublicKeySignature(const std::string& algorithm, const Bytes& blob);
  void StartDelayedCompression();
  void WritePacket(const uint8_t* payload, int length);
  void CountSentBytes(int length);
  bool StartRekey();
  void HandlePacket(const TSsh2Packet& packet);
  void DispatchPacket(const Bytes& data, int length);
  void TakeRequestReply(uint8_t type);
  void DispatchChannelPacket(uint8_t type, TSSH2DataReader& reader);
  bool AdvanceKeyExchange(uint8_t type, const Bytes& data, int length);
  void HandleChannelOpen(TSSH2DataReader& reader);
  void HandleGlobalRequest(TSSH2DataReader& reader);
  void SendWindowAdjustAll();
  void MarkClosed();
  void CloseAllChannels();
  void KeepAliveLoop();
  void StopKeepAlive();

  TSshConnectionParameters FParams;
  std::atomic<bool> FClosed{true};
  std::atomic<bool> FConnected{false};
  Bytes FSessionID;
  TCallbackSsh2PacketHandler FDataHandler{*this};
  std::unique_ptr<TPlainSocket> FStream;

  std::mutex FLockPacket;  // building and writing a packet; the fields below to FHeld
  uint32_t FSequence = 0;
  std::unique_ptr<TSymmetricAlgorithm> FEncCipher;
  std::shared_ptr<IHashTransform> FMac;
  std::unique_ptr<IHvCompression> FCompression;
  TSsh2Packet FTransmitPacket;
  bool FKexOutput = false;
  std::deque<Bytes> FHeld;

  std::unique_ptr<IHvCompression> FTmpClientCompression, FTmpServerCompression;
  std::atomic<int64_t> FAllDataCount{0};
  std::atomic<int> FKeyExchangeCount{0};

  std::recursive_mutex FKexLock;  // the running re-exchange
  std::unique_ptr<TKeyExchanger> FAsyncKeyExchanger;

  std::recursive_mutex FLockChannel;
  std::map<uint32_t, std::shared_ptr<TSshChannel>> FChannelList;
  uint32_t FChannelSequence = 0;

  TUserAuthenticationRequest FCurAuthenticationRequest = TUserAuthenticationRequest::arGetBanner;
  struct TForwardedPort {
    int ListenPort;
    std::string ToHost;
    int ToPort;
  };
  struct TPortForwardingEvent {
    bool Done = false, Success = false;
  };
  bool FindForwardedPort(TChannelRequest& request);
  void SendGlobalRequest(const TSSHDataStream& message, std::shared_ptr<TPortForwardingEvent> waiter,
                         bool withIgnore);
  std::mutex FGlobalRequestLock;  // a request's place in the list and its sending
  std::mutex FForwardLock;  // the two below
  std::condition_variable FForwardReply;
  // Every global request sent asking for a reply, oldest first; null where nobody waits.
  std::deque<std::shared_ptr<TPortForwardingEvent>> FRemotePortForwardingRequestList;
  std::vector<TForwardedPort> FForwardedPorts;

  std::string FUserAuthFailureError;  // the methods the server names in its last refusal
  std::string FClientKeyAlgorithm;  // the signature name offered for the client key
  std::vector<std::string> FClientKeyFallbacks;  // the names to offer it under after a refusal
  // The server's "server-sig-algs" (RFC 8308), when it sent them.
  std::optional<std::vector<std::string>> FServerSigAlgs;
  std::atomic<int> FServerAliveCount{0};
  std::mutex FAliveLock;
  std::condition_variable FAliveWake;
  bool FAliveStop = false;
  std::thread FAliveThread;
};

}  // namespace tarnell

// The lowest layer of the SQL Server client that knows TDS: it owns the
// transport, cuts request messages into packets and joins response packets
// into the read stream, and keeps the negotiated packet size, TDS version and
// server code page, and the callbacks through which transport failures and
// server messages reach the connector.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Encoding.h"
#include "core/KdFork.h"
#include "core/KdStrings.h"
#include "net/KdVio.h"
#include "net/KdVioHandler.h"
#include "sqlserver/TdsError.h"
#include "sqlserver/TdsMemoryStream.h"
#include "sqlserver/TdsSMPProtocol.h"

namespace tarnell {

class THttpOptions;
class TSSLOptions;
class TSSHOptions;

// The login facts the connector gathers once per connect.
struct TTDSConnectionSettings {
  WideString Username;
  WideString Password;
  WideString ApplicationName;
  WideString InstanceName;  // empty for the default instance
  WideString HostName;
  WideString Language;
  WideString Database;
  bool IsWindowsAuthentication = false;
  WideString Domain;
  int32_t Port = 0;
  bool TrustServerCertificate = false;
  bool MultipleActiveResultSets = false;
  bool ApplicationReadOnly = false;

  // "host:port" as messages name the server ("[::1]:1433" for an IPv6 address).
  std::string AddressText() const;
};

namespace TdsPacketType {
inline constexpr uint8_t SQLBatch = 0x01;
inline constexpr uint8_t RPC = 0x03;
inline constexpr uint8_t Reply = 0x04;
inline constexpr uint8_t Attention = 0x06;
inline constexpr uint8_t TransMgrReq = 0x0E;
inline constexpr uint8_t Login7 = 0x10;
inline constexpr uint8_t SSPI = 0x11;
inline constexpr uint8_t PreLogin = 0x12;
}  // namespace TdsPacketType

// `component` is the object (command or connection) a failure is reported for.
using TSocketErrorEvent = std::function<void(int32_t errorCode, const WideString& message, void* component)>;
using TServerErrorEvent = std::function<void(const std::vector<TTDSServerErrorContext>& messages, void* component)>;
using TServerInfoEvent = std::function<void(const TTDSServerErrorContext& message, void* component)>;
using TEnvChangeEvent = std::function<void(const WideString& newValue, const WideString& oldValue)>;
using TEnvChangeCollationEvent = std::function<void(const Bytes& newValue, const Bytes& oldValue)>;
using TLoginAckEvent =
    std::function<void(const WideString& programName, const WideString& versionText, int major, int minor)>;

// What the session's owner does before each request: the SQL Server
// connection sends its deferred session set-up with, or ahead of, the first one.
class TTDSRequestHook {
 public:
  // Before a request is written (never for the login or an attention). For an
  // SQL batch `batch` is its text, and the answer is text that goes in front
  // of it in the same batch (empty for none); null for any other request.
  virtual WideString BeforeRequest(const WideStringView* batch) = 0;
  // An attention went to the server, or the server reported an error: what
  // the last request carried may not have run.
  virtual void RequestTroubled() noexcept = 0;

 protected:
  ~TTDSRequestHook() = default;
};

class TTDSProtocol {
 public:
  static constexpr int HeaderSize = 8;
  static constexpr int MinPacketSize = 512;
  static constexpr int MaxPacketSize = 32767;
  static constexpr uint8_t StatusEndOfMessage = 0x01;

  TTDSProtocol();
  virtual ~TTDSProtocol();
  TTDSProtocol(const TTDSProtocol&) = delete;
  TTDSProtocol& operator=(const TTDSProtocol&) = delete;

  virtual int ReadFromVio(uint8_t* buffer, int offset, int count);
  virtual int WriteToVio(const uint8_t* buffer, int offset, int count);
  virtual void FreeVio();
  // Copies the settings, keeps the callbacks and opens the transport.
  virtual void Connect(const TTDSConnectionSettings& settings, bool encrypt, TServerInfoEvent onServerInfo,
                       TServerErrorEvent onServerError, TSocketErrorEvent onSocketError);
  virtual bool CancelSupportedByProtocol() const { return false; }

  // Creates (does not open) the transport: whole-stream TLS when the SSL options are
  // on (the handshake runs right after the transport opens); SSH and the HTTP tunnel
  // are refused until their channels exist; otherwise plain TCP.
  void CreateVio(const WideString& host, int port, const TSSHOptions* sshOptions, const TSSLOptions* sslOptions,
                 const THttpOptions* httpOptions, TIPVersion ipVersion);
  TKdVio* Vio() const noexcept { return FVio.get(); }
  // Closes the transport, from any thread (a deadline passed, the session is
  // given up): a read or write blocked on it returns, and every later request
  // fails at once, its message naming `reason` ("the connection was closed
  // after ..."). The first reason stays: a later failure (what was left of a
  // cut answer, decoded) does not replace it, unless `replace` says that
  // `reason` explains the failure kept (a deadline whose read timed out first).
  void AbortTransport(std::string_view reason = {}, bool replace = false) noexcept;

  int VioTimeout() const;
  void SetVioTimeout(int seconds);
  int VioReceiveTimeout() const;
  void SetVioReceiveTimeout(int seconds);

  // True when no response is outstanding (always under MARS), also on a lost
  // link and on a parent's session in a child made by fork: nothing more comes
  // on it, and it is never busy (the next request fails, saying why).
  bool IsLastPacket() const noexcept;
  // The transport failed (a read or write, the connect) or is gone, or the
  // session is a parent's in a child made by fork: the session cannot go on
  // here, and no request reaches the server any more.
  bool LinkLost() const noexcept;
  // False in a child made by fork for a session its parent opened: there it
  // takes no request, reads nothing, and its close only lets go of the
  // child's copies (no FIN of a MARS session, no byte of any kind).
  bool OpenedHere() const noexcept { return KdOpenedHere(FOpenedBy.load(std::memory_order_relaxed)); }
  // Why the transport was closed under the session ("the connection was
  // closed after ..."); empty while it was not.
  std::string ClosedReason() const;
  // Whether the last message WritePackets began went out whole: after a
  // failure, whether the server may have acted on it.
  bool LastRequestWritten() const noexcept { return FRequestWritten; }
  // Whether the packet read last ended its message.
  bool EndOfMessageRead() const noexcept { return FIsLastPacket; }
  uint16_t PacketSize() const noexcept { return FPacketSize; }
  // 512..32767 bytes, header included; anything else is refused.
  void SetPacketSize(int value);
  uint32_t TdsVersion() const noexcept { return FTdsVersion; }

  // Code page of the server's 8-bit text; 0 or less means 1252.
  void SetEncoding(int codePage);
  int GetEncoding() const noexcept { return FCodepage; }
  const Encoding& ServerEncoding() const;

  // Ver = major * 256 + minor: 0x0500, 0x0700 .. 0x0704.
  void SetProtocolVersion(int ver);
  void SetProtocolVersion(int major, int minor) { SetProtocolVersion((major << 8) | (minor & 0xFF)); }
  int GetProtocolVersion() const;

  const TTDSConnectionSettings& ConnectionSettings() const noexcept { return FConnectionSettings; }
  // Where the last connect got to: " at <host>:<port> during <step>" (the
  // transport's connect, the pre-login handshake, the login); empty when no
  // connect has begun; in the tunnel's connect, after ": ", how its script
  // last refused it. Said when a connect fails, also by its time-out.
  std::string ConnectPlaceText() const;

  // Sends the message that lies in `stream` behind its 8 reserved bytes.
  // The stream is consumed (each header is written over the previous payload).
  // The whole message goes under the send lock.
  void WritePackets(uint8_t packetType, uint8_t status, int sessionID, void* component,
                    TTDSWriteMemoryStream& stream);
  // An attention message (one header, no payload) under the send lock: it
  // waits for a message that another thread is writing, and never splits one.
  void SendAttention(uint8_t status, int sessionID, void* component);
  // Reads one packet and appends its payload to `stream` (or drops it with
  // skipData); answers the packet type. `endOfMessage` (when given) receives
  // whether the packet ended its message: under MARS the protocol-wide
  // EndOfMessageRead belongs to whichever session read last.
  uint8_t ReadTdsPacket(TTDSReadMemoryStream& stream, int sessionID, bool skipData, void* component,
                        bool* endOfMessage = nullptr);
  // The session multiplexer of a MARS connection; null without MARS.
  TSMPProtocol* SMPProtocol() const noexcept { return FSMPProtocol.get(); }
  // MARS: a session for a command context, which holds it (InUse) until it
  // lets it go. A session let go with its response read whole is handed out
  // again; one let go with a response unread is closed, since its data would
  // reach the next holder. The multiplexer is made on first use.
  std::shared_ptr<TSMPSessionInfo> GetSMPSessionInfo(void* component);
  // Whether `info` is a session of the current multiplexer.
  bool OwnsSessionInfo(const TSMPSessionInfo& info) const;

  // The owner's hook (not owned; null for none), asked by every command context.
  TTDSRequestHook* RequestHook() const noexcept { return FRequestHook.load(std::memory_order_acquire); }
  void SetRequestHook(TTDSRequestHook* hook) noexcept { FRequestHook.store(hook, std::memory_order_release); }

  const TServerErrorEvent& OnServerError() const noexcept { return FOnServerError; }
  const TServerInfoEvent& OnServerInfo() const noexcept { return FOnServerInfo; }
  TEnvChangeCollationEvent OnEnvChangeSqlCollation;
  TEnvChangeEvent OnEnvChangeDatabase;
  TEnvChangeEvent OnEnvChangeLanguage;
  TEnvChangeEvent OnEnvChangeCharset;
  TEnvChangeEvent OnEnvChangePacksize;
  TLoginAckEvent OnTokenLoginAck;

  // Reports the transport's last error (or -1 and the graceful-close text
  // when it has none) as a transport failure to the connector (SocketError:
  // the transport is closed); never returns.
  [[noreturn]] void TransportFailed(void* component);
  // For a call that sends nothing (a fetch, a catalog call answered without
  // the server) on the lost link: the failure says that the connection was
  // closed and why, with no read or write that did not happen; never returns.
  [[noreturn]] void RaiseLinkLost(void* component);
  // The failure of a request or read in a child made by fork on a session its
  // parent opened (08S01, naming both processes); never returns.
  [[noreturn]] void RaiseOpenedElsewhere(void* component);
  // Before an answer given without the server: a link whose server has closed or reset it
  // since the last request (a killed server's close is already on the socket) gives the
  // session up, with that reason, and raises as RaiseLinkLost. It only looks: nothing is
  // sent or read. Bytes waiting, nothing to read, or a transport that does not hold the
  // server's socket (the HTTP tunnel, the SSH forward) let it pass.
  void CheckPeerClosed(void* component);

 protected:
  // Bytes of the server already taken off the transport that no read has asked for yet
  // (decrypted records of TLS inside TDS): bytes waiting, whatever follows them.
  virtual bool HoldsUnreadInput() const { return false; }
  // Reports a transport failure to the connector; never returns (raises
  // itself when the callback does not). Every transport failure ends the
  // session: the transport is closed first (a half-read answer, a request
  // whose answer never came, would otherwise be taken for the next one's).
  [[noreturn]] void SocketError(int32_t errorCode, const WideString& message, void* component);
  // A request or read on a transport that is gone: the transport's own
  // "Invalid socket" failure, with the reason it was closed; never returns.
  [[noreturn]] void RaiseTransportClosed(const char* direction, void* component);
  // A failure of the session layer, reported like a transport failure; a
  // broken session protocol closes the transport and keeps its own text.
  [[noreturn]] void SessionFailed(const ESMPError& error, void* component);
  // Ends every MARS session (FIN) and drops the multiplexer; before the
  // transport goes.
  void CloseMultiplexer() noexcept;

  // The channel an SSH or whole-stream TLS transport runs over (null for plain TCP); it
  // outlives FVio, which uses it.
  std::unique_ptr<TKdIOHandler> FNewIOHandler;
  std::unique_ptr<TKdVio> FVio;
  // FVio is replaced only under it, so AbortTransport never meets a transport being freed.
  std::mutex FVioLock;
  mutable std::mutex FClosedReasonLock;
  std::string FClosedReason;  // under FClosedReasonLock; see ClosedReason
  std::unique_ptr<TSMPProtocol> FSMPProtocol;
  mutable std::mutex FSMPLock;  // the multiplexer's creation and the session infos
  std::vector<std::shared_ptr<TSMPSessionInfo>> FSMPSessionInfos;
  uint64_t FSMPGeneration = 0;
  // Held while one message is written, so that an attention from another
  // thread goes only between messages.
  std::mutex FSendLock;
  TTDSConnectionSettings FConnectionSettings;
  // Written by every reader: under MARS several threads read at once.
  std::atomic<bool> FIsLastPacket{true};
  std::atomic<bool> FLinkLost{false};
  std::atomic<pid_t> FOpenedBy{KdProcessId()};  // set again by each connect
  std::atomic<bool> FRequestWritten{false};
  // While connecting, the step a transport failure is reported in ("the
  // login"): a bare graceful close reads as the normal end of a working
  // session and a bare reset names no server, so both get the server's
  // address and this step. Null once connected.
  std::atomic<const char*> FConnectStep{nullptr};
  // The step the last connect reached, the transport's own connect included;
  // kept after the connect ends, for the message of a failed one.
  std::atomic<const char*> FStepReached{nullptr};
  // How the tunnel's script last refused a transport connect that failed
  // (TKdVioHttp::LastAnswerText); empty otherwise.
  std::string FTransportAnswer;
  static constexpr const char* TcpStep = "the TCP connect";
  static constexpr const char* PreLoginStep = "the pre-login handshake";
  static constexpr const char* LoginStep = "the login";
  static constexpr const char* SetUpStep = "the session's set-up";
  // The step of the transport's own connect: TCP, a tunnel's, whole-stream TLS.
  const char* TransportStep() const;
  void KeepTransportAnswer();
  // " at <host>:<port> during <step>".
  std::string PlaceText(const char* step) const;
  void EnterConnectStep(const char* step) noexcept {
    FConnectStep = step;
    FStepReached = step;
  }
  uint16_t FPacketSize = 4096;
  int FCodepage = 0;
  const Encoding* FServerEncoding = nullptr;  // 1252 until SetEncoding
  uint32_t FTdsVersion = 0;
  TSocketErrorEvent FOnSocketError;
  TServerErrorEvent FOnServerError;
  TServerInfoEvent FOnServerInfo;
  // Read by the thread that sends an attention too.
  std::atomic<TTDSRequestHook*> FRequestHook{nullptr};

 private:
  void ReadExactly(uint8_t* buffer, int count, int sessionID, void* component);
  // Keeps `reason` (unless empty) as ClosedReason: always when `replace`, else
  // only when none is kept.
  void KeepClosedReason(std::string_view reason, bool replace) noexcept;
  TSMPProtocol& Multiplexer(int sessionID, void* component);
  void SendPacket(const uint8_t* buffer, int offset, int length, int sessionID, void* component);
};

}  // namespace tarnell

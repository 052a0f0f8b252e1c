#include "sqlserver/TdsProtocol.h"

#include <cctype>
#include <utility>

#include "core/Encoding.h"
#include "core/KdVioOptions.h"
#include "core/MemUtils.h"
#include "net/KdVioHandler.h"
#include "net/KdVioHttp.h"
#include "net/KdVioTcp.h"
#include "sqlserver/TdsTypes.h"
#include "ssh/ODBCSSHIOHandler.h"
#include "tls/TdsSSLIOHandlerFactory.h"

namespace tarnell {

namespace {

constexpr std::pair<int, uint32_t> ProtocolVersions[] = {
    {0x0500, TdsVersions::TDS50}, {0x0700, TdsVersions::TDS70},  {0x0701, TdsVersions::TDS71},
    {0x0702, TdsVersions::TDS72}, {0x0703, TdsVersions::TDS73A}, {0x0704, TdsVersions::TDS74},
};

[[noreturn]] void RaiseUnknownVersion(uint32_t version) {
  throw Exception("Unknown protocol version " + HexText(version));
}

// A reason is a clause ("the connection was closed after ..."): as a message it is the sentence.
std::string Sentence(std::string clause) {
  if (!clause.empty()) clause[0] = char(std::toupper(static_cast<unsigned char>(clause[0])));
  return clause;
}

}  // namespace

TTDSProtocol::TTDSProtocol() = default;

TTDSProtocol::~TTDSProtocol() { WipeText(FConnectionSettings.Password); }

int TTDSProtocol::ReadFromVio(uint8_t* buffer, int offset, int count) {
  KD_ASSERT(FVio != nullptr, "no transport");
  return FVio->Read(buffer, offset, count);
}

int TTDSProtocol::WriteToVio(const uint8_t* buffer, int offset, int count) {
  KD_ASSERT(FVio != nullptr, "no transport");
  return FVio->Write(buffer, offset, count);
}

void TTDSProtocol::FreeVio() {
  CloseMultiplexer();
  const std::lock_guard lock(FVioLock);
  FVio.reset();
  FNewIOHandler.reset();
}

void TTDSProtocol::AbortTransport(std::string_view reason, bool replace) noexcept {
  KeepClosedReason(reason, replace);
  FLinkLost = true;
  const std::lock_guard lock(FVioLock);
  try {
    if (FVio != nullptr) FVio->Close();
  } catch (...) {
    // Closed as far as it goes: the blocked call fails either way.
  }
}

void TTDSProtocol::CloseMultiplexer() noexcept {
  const std::lock_guard lock(FSMPLock);
  FSMPSessionInfos.clear();
  if (FSMPProtocol == nullptr) return;
  try {
    if (FVio != nullptr && !FSMPProtocol->Failed() && OpenedHere()) FSMPProtocol->CloseAllSessions();
  } catch (...) {
    // The transport goes next either way.
  }
  FSMPProtocol.reset();
}

std::shared_ptr<TSMPSessionInfo> TTDSProtocol::GetSMPSessionInfo(void* component) {
  const std::lock_guard lock(FSMPLock);
  try {
    if (FSMPProtocol == nullptr) {
      if (FVio == nullptr) SocketError(-1, u"Not connected to the server", component);
      FSMPProtocol = std::make_unique<TSMPProtocol>(
          [this](const uint8_t* buffer, int offset, int count) { return WriteToVio(buffer, offset, count); },
          [this](uint8_t* buffer, int offset, int count) { return ReadFromVio(buffer, offset, count); });
      ++FSMPGeneration;
    }
    for (auto it = FSMPSessionInfos.begin(); it != FSMPSessionInfos.end();) {
      const TSMPSessionInfo& info = **it;
      if (info.InUse || info.IsLastPacket) {
        ++it;
        continue;
      }
      const auto sid = static_cast<uint16_t>(info.SID);
      try {
        if (FSMPProtocol->HasSession(sid)) FSMPProtocol->CloseSession(sid);
      } catch (const ESMPError&) {
        // A session the server ended already; only a broken multiplexer counts.
        if (FSMPProtocol->Failed()) throw;
      }
      it = FSMPSessionInfos.erase(it);
    }
    for (const auto& info : FSMPSessionInfos) {
      bool free = false;
      if (info->IsLastPacket && info->InUse.compare_exchange_strong(free, true)) return info;
    }
    const uint16_t sid = FSMPProtocol->StartNewSession();
    return FSMPSessionInfos.emplace_back(std::make_shared<TSMPSessionInfo>(sid, FSMPGeneration));
  } catch (const ESMPError& e) {
    SessionFailed(e, component);
  }
}

bool TTDSProtocol::OwnsSessionInfo(const TSMPSessionInfo& info) const {
  const std::lock_guard lock(FSMPLock);
  return FSMPProtocol != nullptr && info.Generation == FSMPGeneration;
}

void TTDSProtocol::Connect(const TTDSConnectionSettings& settings, bool /*encrypt*/, TServerInfoEvent onServerInfo,
                           TServerErrorEvent onServerError, TSocketErrorEvent onSocketError) {
  KD_ASSERT(onServerError != nullptr && onSocketError != nullptr, "error callbacks not assigned");
  KD_ASSERT(FVio != nullptr, "Connect before CreateVio");
  FConnectionSettings = settings;
  FOnServerInfo = std::move(onServerInfo);
  FOnServerError = std::move(onServerError);
  FOnSocketError = std::move(onSocketError);
  FIsLastPacket = true;
  FLinkLost = false;
  FOpenedBy.store(KdProcessId(), std::memory_order_relaxed);
  {
    const std::lock_guard lock(FClosedReasonLock);
    FClosedReason.clear();
  }
  FStepReached = TransportStep();
  FTransportAnswer.clear();
  try {
    FVio->Connect();
    // Whole-stream TLS: the handshake comes before any TDS byte.
    if (FNewIOHandler && FNewIOHandler->HandlerType() == u"ssl")
      if (auto* handler = dynamic_cast<TKdVioHandler*>(FVio.get())) handler->SetIsSecure(true);
  } catch (const SocketException& e) {
    KeepTransportAnswer();
    // A reset (a refused connect is ECONNREFUSED) comes from a server that
    // took the TCP connection and dropped it at once: it ended the first
    // exchange, which the message names as a reset seen on a read does.
    WideString text = e.Message();
    if (e.ErrorCode() == ECONNRESET && FStepReached.load() == TcpStep) {
      FStepReached = FTdsVersion >= TdsVersions::TDS71 ? PreLoginStep : LoginStep;
      text += Utf8ToUtf16(std::string(" during ") + FStepReached.load());
    }
    // A transport failure always goes through the socket-error callback.
    SocketError(e.ErrorCode() != 0 ? e.ErrorCode() : -1, text, nullptr);
  } catch (...) {
    KeepTransportAnswer();
    throw;
  }
}

void TTDSProtocol::KeepTransportAnswer() {
  // The transport goes with the failed connect; what its tunnel's script
  // answered is kept for the connect's time-out message.
  if (const auto* tunnel = dynamic_cast<const TKdVioHttp*>(FVio.get())) FTransportAnswer = tunnel->LastAnswerText();
}

const char* TTDSProtocol::TransportStep() const {
  if (dynamic_cast<const TKdVioHttp*>(FVio.get()) != nullptr) return "the HTTP tunnel's connect";
  if (FNewIOHandler != nullptr) return FNewIOHandler->HandlerType() == u"ssh" ? "the SSH tunnel's connect"
                                                                             : "the TLS connect";
  return TcpStep;
}

std::string TTDSProtocol::PlaceText(const char* step) const {
  return " at " + FConnectionSettings.AddressText() + " during " + step;
}

std::string TTDSProtocol::ConnectPlaceText() const {
  const char* step = FStepReached.load();
  if (step == nullptr) return {};
  std::string text = PlaceText(step);
  if (!FTransportAnswer.empty()) text += ": " + FTransportAnswer;
  return text;
}

void TTDSProtocol::CreateVio(const WideString& host, int port, const TSSHOptions* sshOptions,
                             const TSSLOptions* sslOptions, const THttpOptions* httpOptions, TIPVersion ipVersion) {
  const std::lock_guard lock(FVioLock);
  if (sshOptions != nullptr && sshOptions->Enabled) {
    FVio.reset();
    FNewIOHandler = std::make_unique<TODBCSSHIOHandler>();
    FVio = std::make_unique<TKdVioHandler>(host, port, FNewIOHandler.get(), httpOptions, sslOptions, sshOptions,
                                           ipVersion);
    return;
  }
  if (sslOptions != nullptr && sslOptions->Enabled) {
    FVio.reset();
    FNewIOHandler = NewSSLIOHandler();
    // The server's certificate is checked against the host connected to, unless told otherwise.
    TSSLOptions options = *sslOptions;
    if (options.IdentityDNSName.empty()) options.IdentityDNSName = host;
    FVio = std::make_unique<TKdVioHandler>(host, port, FNewIOHandler.get(), httpOptions, &options, sshOptions,
                                           ipVersion);
    return;
  }
  if (httpOptions != nullptr && httpOptions->Enabled) {
    // The TLS channel serves https tunnel addresses.
    FVio.reset();
    FNewIOHandler = NewSSLIOHandler();
    FVio = std::make_unique<TKdVioHttp>(FNewIOHandler.get(), *httpOptions, host, port, ipVersion);
    return;
  }
  FVio = std::make_unique<TKdVioTcp>(nullptr, WideString(), host, port, ipVersion);
}

int TTDSProtocol::VioTimeout() const {
  KD_ASSERT(FVio != nullptr, "no transport");
  return FVio->Timeout();
}

void TTDSProtocol::SetVioTimeout(int seconds) {
  KD_ASSERT(FVio != nullptr, "no transport");
  FVio->SetTimeout(seconds);
}

int TTDSProtocol::VioReceiveTimeout() const {
  KD_ASSERT(FVio != nullptr, "no transport");
  return FVio->ReceiveTimeout();
}

void TTDSProtocol::SetVioReceiveTimeout(int seconds) {
  KD_ASSERT(FVio != nullptr, "no transport");
  FVio->SetReceiveTimeout(seconds);
}

bool TTDSProtocol::IsLastPacket() const noexcept {
  // A parent's session is never busy in a child made by fork, whatever the
  // parent left unread: a busy session's statement would go on a session of
  // its own, made with the parent's login, where the child's must fail here.
  return FConnectionSettings.MultipleActiveResultSets || FIsLastPacket || FLinkLost || !OpenedHere();
}

void TTDSProtocol::SetPacketSize(int value) {
  // A packet must hold its header and more; TDS allows 512..32767.
  if (value < MinPacketSize || value > MaxPacketSize)
    throw Exception("Packet size " + std::to_string(value) + " is outside " + std::to_string(MinPacketSize) + ".." +
                    std::to_string(MaxPacketSize));
  FPacketSize = static_cast<uint16_t>(value);
}

void TTDSProtocol::SetEncoding(int codePage) {
  FServerEncoding = &Encoding::GetEncoding(codePage <= 0 ? 1252 : static_cast<uint32_t>(codePage));
  FCodepage = codePage;
}

const Encoding& TTDSProtocol::ServerEncoding() const {
  return FServerEncoding != nullptr ? *FServerEncoding : Encoding::GetEncoding(1252);
}

void TTDSProtocol::SetProtocolVersion(int ver) {
  for (const auto& [v, tdsVersion] : ProtocolVersions)
    if (v == ver) {
      FTdsVersion = tdsVersion;
      return;
    }
  RaiseUnknownVersion(static_cast<uint32_t>(ver));
}

int TTDSProtocol::GetProtocolVersion() const {
  if (FTdsVersion == TdsVersions::TDS73B) return 0x0703;
  for (const auto& [v, tdsVersion] : ProtocolVersions)
    if (tdsVersion == FTdsVersion) return v;
  RaiseUnknownVersion(FTdsVersion);
}

bool TTDSProtocol::LinkLost() const noexcept {
  try {
    return FLinkLost || !OpenedHere() || FVio == nullptr || !FVio->Connected();
  } catch (...) {
    return true;
  }
}

std::string TTDSProtocol::ClosedReason() const {
  const std::lock_guard lock(FClosedReasonLock);
  return FClosedReason;
}

void TTDSProtocol::KeepClosedReason(std::string_view reason, bool replace) noexcept {
  const std::lock_guard lock(FClosedReasonLock);
  if (reason.empty() || (!replace && !FClosedReason.empty())) return;
  try {
    FClosedReason = reason;
  } catch (...) {
    // Without memory the later failures only lose their explanation.
  }
}

void TTDSProtocol::SocketError(int32_t errorCode, const WideString& message, void* component) {
  // The session is out of step (an answer half read, or one that never came
  // and would be taken for the next request's; perhaps a commit in doubt):
  // nothing more goes on it. A deadline's own reason stays first. A MARS
  // multiplexer fails as a whole and refuses every session itself (each
  // told its own failure, read from what already came): the transport goes
  // with the connection.
  KeepClosedReason("the connection was closed after an earlier failure: " + Utf16ToUtf8(message), false);
  if (FSMPProtocol == nullptr) AbortTransport();
  FLinkLost = true;
  if (FOnSocketError) FOnSocketError(errorCode, message, component);
  ETDSError error(message);
  error.TdsErrorCode = errorCode;
  throw error;
}

std::string TTDSConnectionSettings::AddressText() const { return HostPortText(Utf16ToUtf8(HostName), Port); }

void TTDSProtocol::TransportFailed(void* component) {
  // Closed under the call (a deadline passed, another thread met a failure):
  // what the transport says now is only the close.
  if (FLinkLost) RaiseTransportClosed("writing to", component);
  // While connecting, a failure names the server and the step, as a close
  // or reset alone does not say which connection or how far it got.
  WideString where;
  if (const char* step = FConnectStep.load()) where = Utf8ToUtf16(PlaceText(step));
  if (FVio != nullptr && FVio->LastErrorCode() != 0)
    SocketError(FVio->LastErrorCode(), FVio->LastError() + where, component);
  WideString text = FVio != nullptr ? FVio->LastError() : WideString();
  if (text.empty()) text = u"Connection has been gracefully closed by server";
  SocketError(-1, text + where, component);
}

void TTDSProtocol::RaiseTransportClosed(const char* direction, void* component) {
  WideString text = Utf8ToUtf16(std::string("Error on data ") + direction + " the connection: Invalid socket");
  if (const std::string reason = ClosedReason(); !reason.empty()) text += u" (" + Utf8ToUtf16(reason) + u")";
  SocketError(-1, text, component);
}

void TTDSProtocol::RaiseLinkLost(void* component) {
  if (!OpenedHere()) RaiseOpenedElsewhere(component);
  std::string text = ClosedReason();
  if (text.empty()) text = "the connection to the server was closed";
  SocketError(-1, Utf8ToUtf16(Sentence(text)), component);
}

void TTDSProtocol::RaiseOpenedElsewhere(void* component) {
  SocketError(-1, Utf8ToUtf16(Sentence(KdInheritedSessionText(FOpenedBy.load()))), component);
}

void TTDSProtocol::CheckPeerClosed(void* component) {
  if (FLinkLost || FVio == nullptr || HoldsUnreadInput()) return;
  int code = 0;
  if (!FVio->PeerClosed(code)) return;
  AbortTransport(code == 0 ? std::string("the server closed the connection")
                           : SocketErrorMessage("the connection to the server failed", code));
  RaiseLinkLost(component);
}

void TTDSProtocol::SessionFailed(const ESMPError& error, void* component) {
  if (error.TransportFailure) TransportFailed(component);
  try {
    if (FVio != nullptr) FVio->Close();
  } catch (...) {
    // The connection is being given up anyway.
  }
  SocketError(-1, error.Message(), component);
}

TSMPProtocol& TTDSProtocol::Multiplexer(int sessionID, void* component) {
  // A session outlived its multiplexer (the connection was closed under it).
  if (FSMPProtocol == nullptr)
    SocketError(-1, u"The MARS session " + Utf8ToUtf16(std::to_string(sessionID)) + u" is closed", component);
  return *FSMPProtocol;
}

void TTDSProtocol::SendPacket(const uint8_t* buffer, int offset, int length, int sessionID, void* component) {
  if (sessionID == -1) {
    if (WriteToVio(buffer, offset, length) < length) TransportFailed(component);
    return;
  }
  TSMPProtocol& smp = Multiplexer(sessionID, component);
  try {
    smp.WriteData(static_cast<uint16_t>(sessionID), buffer, offset, length);
  } catch (const ESMPError& e) {
    SessionFailed(e, component);
  }
}

void TTDSProtocol::WritePackets(uint8_t packetType, uint8_t status, int sessionID, void* component,
                                TTDSWriteMemoryStream& stream) {
  KD_ASSERT(stream.WritePosition() >= HeaderSize, "message without room for the packet header");
  const std::lock_guard<std::mutex> lock(FSendLock);
  FRequestWritten = false;
  // A session given up, or a parent's, takes no request: it fails at once, saying why.
  if (!OpenedHere()) RaiseOpenedElsewhere(component);
  if (FLinkLost) RaiseTransportClosed("writing to", component);
  const size_t maxPayload = FPacketSize - HeaderSize;
  size_t remaining = stream.WritePosition() - HeaderSize;
  size_t offset = 0;
  uint8_t packetId = 1;
  uint8_t* buffer = stream.GetBuffer();
  do {
    const bool last = remaining <= maxPayload;
    const size_t payload = last ? remaining : maxPayload;
    const size_t length = payload + HeaderSize;
    // The header goes over the last bytes of the previous payload, which are
    // already on the wire.
    uint8_t* header = buffer + offset;
    header[0] = packetType;
    header[1] = last ? status | StatusEndOfMessage : status;
    header[2] = static_cast<uint8_t>(length >> 8);
    header[3] = static_cast<uint8_t>(length);
    header[4] = 0;
    header[5] = 0;
    header[6] = packetId++;
    header[7] = 0;
    SendPacket(buffer, static_cast<int>(offset), static_cast<int>(length), sessionID, component);
    remaining -= payload;
    offset += payload;
  } while (remaining > 0);
  FIsLastPacket = false;
  FRequestWritten = true;
}

void TTDSProtocol::SendAttention(uint8_t status, int sessionID, void* /*component*/) {
  const uint8_t packet[HeaderSize] = {TdsPacketType::Attention, static_cast<uint8_t>(status | StatusEndOfMessage),
                                      0, HeaderSize, 0, 0, 1, 0};
  // A failure is raised to the cancelling thread only: the socket-error
  // callback belongs to the thread that owns the request.
  if (!OpenedHere()) throw ETDSError(std::string_view(Sentence(KdInheritedSessionText(FOpenedBy.load()))));
  if (TTDSRequestHook* hook = RequestHook()) hook->RequestTroubled();
  const std::lock_guard<std::mutex> lock(FSendLock);
  if (sessionID != -1) {
    // Under MARS the attention goes in the request's own session.
    try {
      if (FSMPProtocol != nullptr) {
        FSMPProtocol->WriteData(static_cast<uint16_t>(sessionID), packet, 0, HeaderSize);
        return;
      }
    } catch (const ESMPError&) {
    }
    throw ETDSError(std::string_view("The attention could not be sent"));
  }
  if (WriteToVio(packet, 0, HeaderSize) < HeaderSize) throw ETDSError(std::string_view("The attention could not be sent"));
  FVio->Flush();  // a tunnel gathers writes until a read, and this thread reads nothing
}

void TTDSProtocol::ReadExactly(uint8_t* buffer, int count, int sessionID, void* component) {
  // Neither the transport nor a MARS session keeps the packets' bounds (a TLS record
  // may end anywhere in a packet, or hold a single byte): read until the count is complete.
  TSMPProtocol* smp = sessionID == -1 ? nullptr : &Multiplexer(sessionID, component);
  for (int done = 0; done < count;) {
    int n = 0;
    try {
      n = smp == nullptr ? ReadFromVio(buffer, done, count - done)
                         : smp->ReadData(static_cast<uint16_t>(sessionID), buffer, done, count - done);
    } catch (const ESMPError& e) {
      SessionFailed(e, component);
    }
    if (n <= 0 && FLinkLost) RaiseTransportClosed("reading from", component);
    if (n <= 0) TransportFailed(component);
    done += n;
  }
}

uint8_t TTDSProtocol::ReadTdsPacket(TTDSReadMemoryStream& stream, int sessionID, bool skipData, void* component,
                                    bool* endOfMessage) {
  try {
    if (!OpenedHere()) RaiseOpenedElsewhere(component);
    // Under MARS the failed multiplexer tells each session its own failure.
    if (FLinkLost && (sessionID == -1 || FSMPProtocol == nullptr)) RaiseTransportClosed("reading from", component);
    uint8_t header[HeaderSize];
    ReadExactly(header, HeaderSize, sessionID, component);
    const int length = (header[2] << 8) | header[3];
    if (length > FPacketSize || length < HeaderSize) RaiseProtocolError("Packet size exceeds max packet length");
    const size_t payload = static_cast<size_t>(length - HeaderSize);
    stream.Shrink();
    stream.CheckBuffer(payload);
    if (payload > 0) {
      ReadExactly(stream.GetBuffer() + stream.WritePosition(), static_cast<int>(payload), sessionID, component);
      if (!skipData) stream.SetWritePosition(stream.WritePosition() + payload);
    }
    const bool last = (header[1] & StatusEndOfMessage) != 0;
    FIsLastPacket = last;
    if (endOfMessage != nullptr) *endOfMessage = last;
    return header[0];
  } catch (...) {
    FIsLastPacket = true;
    throw;
  }
}

}  // namespace tarnell

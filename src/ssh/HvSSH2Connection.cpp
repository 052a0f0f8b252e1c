#include "ssh/HvSSH2Connection.h"

#include <chrono>

#include "core/KdCleanThread.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"
#include "ssh/HvSSH2KeyExchanger.h"

namespace tarnell {

namespace {

// Lines a server may send before its identification line (RFC 4253 section
// 4.2), and the longest line taken.
constexpr int kMaxPreVersionLines = 50;
constexpr size_t kMaxVersionLine = 8192;

void WriteText(TSSHDataStream& s, std::string_view text) {
  s.WriteAsString(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size()));
}

std::string ReadText(TSSH2DataReader& reader) {
  const Bytes b = reader.ReadString();
  return std::string(b.begin(), b.end());
}

int ParseVersionNumber(const std::string& text) {
  size_t used = 0;
  const int value = std::stoi(text, &used);
  if (used != text.size()) throw std::invalid_argument(text);
  return value;
}

}  // namespace

void TCallbackSsh2PacketHandler::OnPacket(const TSsh2Packet& packet) { FConnection.HandlePacket(packet); }

void TCallbackSsh2PacketHandler::OnError(const std::exception& e) {
  if (FConnection.FParams._OnError) FConnection.FParams._OnError(e);
}

void TCallbackSsh2PacketHandler::OnClosed() {
  const bool wasConnected = FConnection.FConnected.exchange(false);
  try {
    FConnection.MarkClosed();
  } catch (...) {
  }
  if (wasConnected && FConnection.FParams._AfterDisconnect) FConnection.FParams._AfterDisconnect();
}

TSsh2Connection::TSsh2Connection(const TSshConnectionParameters& params) : FParams(params) {
  if (!FParams._Random) FParams._Random = &GlobalRandom();
  if (!FParams._ConnectionInfo) FParams._ConnectionInfo = std::make_shared<THvSSHConnectionInfo>();
  if (FParams._ClientVersion.empty()) FParams._ClientVersion = TSshUtils::ClientVersionString(FParams._Protocol);
}

TSsh2Connection::~TSsh2Connection() {
  try {
    Close();
  } catch (...) {
  }
  StopKeepAlive();
  FStream.reset();
}

void TSsh2Connection::Connect(TKdVio& vio) {
  FStream = std::make_unique<TPlainSocket>(vio, FDataHandler);
  try {
    ExchangeVersions();
    {
      TKeyExchanger kex(*this, {});
      kex.SyncKeyExchange();
    }
    RequestUserAuthService();
    Authenticate();
    FClosed = false;
    FConnected = true;
    FStream->RepeatAsyncRead();
  } catch (...) {
    try {
      FStream->Close();
    } catch (...) {
    }
    throw;
  }
  if (FParams._AliveInterval >= 1) FAliveThread = StartCleanThread([this] { KeepAliveLoop(); });
}

// The identification line: other lines before it are skipped (RFC 4253
// section 4.2 lets a server send them); a line split over several segments
// is read to its line end.
std::string TSsh2Connection::ReadVersionLine() {
  for (int line = 0; line <= kMaxPreVersionLines; ++line) {
    std::string text;
    for (;;) {
      TDataPacket& d = FStream->SyncRead(0);
      const uint8_t* begin = d.Data.data() + d.ReadOffset;
      const uint8_t* end = d.Data.data() + d.WriteOffset;
      const uint8_t* lf = std::find(begin, end, uint8_t{'\n'});
      const uint8_t* stop = lf == end ? end : lf + 1;
      text.append(begin, stop);
      d.ReadOffset += static_cast<int>(stop - begin);
      d.ReduceBuffer();
      if (text.size() > kMaxVersionLine)
        throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidServerVersion), {text.substr(0, 64)},
                                  THvErrorCode::seInvalidServerVersion);
      if (lf != end) break;
    }
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.rfind("SSH-", 0) == 0) return text;
  }
  throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidServerVersion), {"no identification line"},
                            THvErrorCode::seInvalidServerVersion);
}

void TSsh2Connection::ExchangeVersions() {
  const bool ssh2 = FParams._Protocol == THvSSHProtocol::pSSH2;
  const std::string out = FParams._ClientVersion + (ssh2 ? "\r\n" : "\n");
  FStream->Write(reinterpret_cast<const uint8_t*>(out.data()), 0, static_cast<int>(out.size()));
  const std::string line = ReadVersionLine();
  FParams._ServerVersion = line;
  Info().Version = line;
  const size_t dash1 = line.find('-');
  const size_t dash2 = dash1 == std::string::npos ? dash1 : line.find('-', dash1 + 1);
  const size_t dot = dash2 == std::string::npos ? dash2 : line.find('.', dash1 + 1);
  if (dash2 == std::string::npos || dot == std::string::npos || dot > dash2)
    throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidServerVersion), {line},
                              THvErrorCode::seInvalidServerVersion);
  int major = 0, minor = 0;
  try {
    major = ParseVersionNumber(line.substr(dash1 + 1, dot - dash1 - 1));
    minor = ParseVersionNumber(line.substr(dot + 1, dash2 - dot - 1));
  } catch (const std::exception&) {
    throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidServerVersion), {line},
                              THvErrorCode::seInvalidServerVersion);
  }
  const bool compatible = ssh2 ? (major == 2 || (major == 1 && minor == 99)) : major == 1;
  if (!compatible)
    throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seNotCompatibleServerVersion), {int64_t{ssh2 ? 2 : 1}},
                              THvErrorCode::seNotCompatibleServerVersion);
}

Bytes TSsh2Connection::SyncReceivePacket() {
  for (;;) {
    int need = 0;
    const TSsh2Packet* packet = nullptr;
    try {
      while (!(packet = FDataHandler.ProcessData(FStream->DataPacket(), need))) FStream->SyncRead(need);
    } catch (const SocketException& e) {
      throw EHvError::CreateFmt(e.what(), {}, THvErrorCode::seSocketClosed);
    }
    if (packet->PayloadLength() < 1) RaiseHvError(THvErrorCode::seNoPacketReceived);
    const uint8_t type = packet->Data()[0];
    if (type == SshMsg::Ignore || type == SshMsg::Debug) continue;
    if (type == SshMsg::Disconnect) RaiseHvError(THvErrorCode::seConnectionClosed);
    if (type == SshMsg::ExtInfo) {
      TSSH2DataReader r(packet->Data(), packet->PayloadLength());
      ReadExtInfo(r);
      continue;
    }
    return Bytes(packet->Data().begin(), packet->Data().begin() + packet->PayloadLength());
  }
}

// EXT_INFO (RFC 8308), after the first NEWKEYS or before USERAUTH_SUCCESS:
// of its extensions only "server-sig-algs" is used, the signature names the
// server takes for a client key.
void TSsh2Connection::ReadExtInfo(TSSH2DataReader& reader) {
  reader.ReadPacketType();
  const uint32_t count = reader.ReadUInt32();
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = ReadText(reader), value = ReadText(reader);
    if (name == "server-sig-algs") FServerSigAlgs = SplitNameList(value);
  }
}

void TSsh2Connection::RequestUserAuthService() {
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::ServiceRequest);
  WriteText(s, "ssh-userauth");
  TransmitPacket(s);
  const Bytes reply = SyncReceivePacket();
  TSSH2DataReader r(reply);
  if (r.ReadPacketType() != SshMsg::ServiceAccept) RaiseHvError(THvErrorCode::seUnexpectedPacketType);
  if (ReadText(r) != "ssh-userauth") RaiseHvError(THvErrorCode::seInvalidMessage);
}

void TSsh2Connection::TransmitPacket(const uint8_t* payload, int length) {
  if (!SendPacket(payload, length) || FParams._MsgIgnoreRate <= 0) return;
  uint8_t r = 0;
  FParams._Random->Random(&r, 1);
  if (r % 101 > FParams._MsgIgnoreRate) return;
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::Ignore);
  s.WriteAsString(payload, 0, length);
  SendPacket(s.Data().data(), s.DataLength());
}

// Whether the packet went (or waits to go) encrypted, read under the lock:
// a re-key on the receive thread replaces the cipher.
bool TSsh2Connection::SendPacket(const uint8_t* payload, int length) {
  bool encrypted = false;
  {
    std::lock_guard lock(FLockPacket);
    if (!FStream || FStream->Closed()) return false;
    encrypted = FEncCipher != nullptr;
    // Transport messages (1 to 49) go out during a key exchange; the rest waits
    // for our NEWKEYS, in order.
    if ((FKexOutput || !FHeld.empty()) && length > 0 && payload[0] >= 50)
      FHeld.emplace_back(payload, payload + length);
    else
      WritePacket(payload, length);
  }
  CountSentBytes(length);
  return encrypted;
}

void TSsh2Connection::WritePacket(const uint8_t* payload, int length) {
  FTransmitPacket.InitWithPayload(payload, length, *FParams._Random, FSequence, FCompression.get(), FMac.get(),
                                  FEncCipher.get());
  ++FSequence;
  FStream->Write(FTransmitPacket.WireData(), 0, FTransmitPacket.WireLength());
}

void TSsh2Connection::BeginKexOutput() {
  std::lock_guard lock(FLockPacket);
  FKexOutput = true;
}

void TSsh2Connection::CountSentBytes(int length) {
  if (FParams._RekeyLimitSize <= 0 || !FConnected) return;
  if (FAllDataCount.fetch_add(length) + length < FParams._RekeyLimitSize) return;
  if (StartRekey()) FAllDataCount = 0;
}

// A re-key of our own starts only when no exchange is running: one the
// server started already renews the keys.
bool TSsh2Connection::StartRekey() {
  std::lock_guard lock(FKexLock);
  if (FAsyncKeyExchanger) return false;
  FAsyncKeyExchanger = std::make_unique<TKeyExchanger>(*this, FSessionID);
  FAsyncKeyExchanger->StartReexchange();
  return true;
}

// NEWKEYS and the switch to the new keys under one hold of the packet lock:
// a message another thread sends cannot fall between them under the old
// keys. What waited for the exchange then goes out, in order.
void TSsh2Connection::SendNewKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::shared_ptr<IHashTransform> mac,
                                  std::unique_ptr<IHvCompression> compression, bool delayed) {
  {
    std::lock_guard lock(FLockPacket);
    if (!FStream || FStream->Closed()) return;
    const uint8_t newKeys = SshMsg::NewKeys;
    WritePacket(&newKeys, 1);
    FEncCipher = std::move(cipher);
    FMac = std::move(mac);
    // The delayed method starts after authentication; a re-exchange after it
    // keeps compressing.
    if (delayed && !FConnected)
      FTmpClientCompression = std::move(compression);
    else
      FCompression = std::move(compression);
    FKexOutput = false;
    while (!FHeld.empty()) {
      const Bytes message = std::move(FHeld.front());
      FHeld.pop_front();
      WritePacket(message.data(), static_cast<int>(message.size()));
    }
  }
  CountSentBytes(1);
}

void TSsh2Connection::SetIncomingKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::shared_ptr<IHashTransform> mac,
                                      std::unique_ptr<IHvCompression> compression, bool delayed) {
  FDataHandler.SetCipher(std::move(cipher), std::move(mac));
  if (delayed && !FConnected)
    FTmpServerCompression = std::move(compression);
  else
    FDataHandler.SetCompression(std::move(compression));
}

void TSsh2Connection::StartDelayedCompression() {
  if (FTmpClientCompression) {
    std::lock_guard lock(FLockPacket);
    FCompression = std::move(FTmpClientCompression);
  }
  if (FTmpServerCompression) FDataHandler.SetCompression(std::move(FTmpServerCompression));
}

void TSsh2Connection::ReportError(const std::exception& e) {
  if (!FClosed && FParams._OnError) FParams._OnError(e);
}

// An error in one message's handling (a channel's, a request's) is reported
// and receiving goes on; a failed key exchange closes the connection itself.
void TSsh2Connection::HandlePacket(const TSsh2Packet& packet) {
  try {
    DispatchPacket(packet.Data(), packet.PayloadLength());
  } catch (const std::exception& e) {
    ReportError(e);
  }
}

void TSsh2Connection::DispatchPacket(const Bytes& data, int length) {
  if (length < 1) return;
  TSSH2DataReader r(data, length);
  const uint8_t type = r.ReadPacketType();
  if (type == SshMsg::Disconnect) {
    MarkClosed();
    return;
  }
  if (type == SshMsg::RequestSuccess || type == SshMsg::RequestFailure) return TakeRequestReply(type);
  if (type == SshMsg::ChannelOpen) return HandleChannelOpen(r);
  if (type == SshMsg::GlobalRequest) return HandleGlobalRequest(r);
  if (type >= SshMsg::ChannelOpenConfirmation && type <= SshMsg::ChannelFailure) return DispatchChannelPacket(type, r);
  if (type == SshMsg::Ignore || type == SshMsg::Debug || type == SshMsg::Unimplemented || type == SshMsg::ExtInfo)
    return;
  if (AdvanceKeyExchange(type, data, length)) SendWindowAdjustAll();
}

// Replies come in the order the requests went (RFC 4254 section 4): the
// oldest awaited one is this reply's, a forwarding request's or another's
// (a keep-alive, a cancel). Any reply shows the server alive. A keep-alive's
// may arrive while a re-exchange runs: the server sent it before it saw our
// KEXINIT.
void TSsh2Connection::TakeRequestReply(uint8_t type) {
  FServerAliveCount = 0;
  std::lock_guard lock(FForwardLock);
  if (FRemotePortForwardingRequestList.empty()) return;
  const auto pending = FRemotePortForwardingRequestList.front();
  FRemotePortForwardingRequestList.pop_front();
  if (!pending) return;
  pending->Success = type == SshMsg::RequestSuccess;
  pending->Done = true;
  FForwardReply.notify_all();
}

// A global request asking for a reply, its place among the awaited replies
// taken as it goes out (`waiter` null when nobody waits for it).
void TSsh2Connection::SendGlobalRequest(const TSSHDataStream& message,
                                        std::shared_ptr<TPortForwardingEvent> waiter, bool withIgnore) {
  std::lock_guard order(FGlobalRequestLock);
  {
    std::lock_guard lock(FForwardLock);
    FRemotePortForwardingRequestList.push_back(std::move(waiter));
  }
  if (withIgnore)
    TransmitPacket(message);
  else
    SendPacket(message.Data().data(), message.DataLength());
}

// A message its channel could not take (more data than the window, a
// malformed message) leaves that channel's stream incomplete: the channel
// closes, and the connection and its other channels go on.
void TSsh2Connection::DispatchChannelPacket(uint8_t type, TSSH2DataReader& reader) {
  const uint32_t number = reader.ReadUInt32();
  std::lock_guard lock(FLockChannel);
  const auto it = FChannelList.find(number);
  if (it == FChannelList.end()) return;
  const std::shared_ptr<TSshChannel> channel = it->second;
  try {
    channel->ProcessPacket(type, reader);
  } catch (const std::exception& e) {
    ReportError(e);
    channel->Close();
  }
}

// Hands a message to the running re-exchange (a KEXINIT starts one the
// server asked for); answers whether that finished it. A failed exchange
// leaves no usable keys: it is reported and the connection closes.
bool TSsh2Connection::AdvanceKeyExchange(uint8_t type, const Bytes& data, int length) {
  {
    std::lock_guard lock(FKexLock);
    if (!FAsyncKeyExchanger && type != SshMsg::KexInit) return false;
    if (!FAsyncKeyExchanger) FAsyncKeyExchanger = std::make_unique<TKeyExchanger>(*this, FSessionID);
    try {
      FAsyncKeyExchanger->AsyncProcessPacket(data, length);
      if (FAsyncKeyExchanger->Status() != TKeyExchangeStatus::sFINISHED) return false;
      FAsyncKeyExchanger.reset();
      return true;
    } catch (const std::exception& e) {
      FAsyncKeyExchanger.reset();
      ReportError(e);
    }
  }
  // Closing takes the channels' lock: not under the exchange's, which a
  // sender whose data starts a re-key takes after the channels' lock.
  FStream->Close();
  return false;
}

bool TSsh2Connection::FindForwardedPort(TChannelRequest& request) {
  std::lock_guard lock(FForwardLock);
  for (const TForwardedPort& port : FForwardedPorts)
    if (request.Port > 0 && port.ListenPort == request.Port) {
      request.Host = port.ToHost;
      request.Port = port.ToPort;
      return true;
    }
  return false;
}

// Only a "forwarded-tcpip" channel for a port this client asked the server to
// listen on is taken; the client opens no sessions for the server and no
// other connections.
void TSsh2Connection::HandleChannelOpen(TSSH2DataReader& reader) {
  TChannelRequest request;
  request.ChannelType = ReadText(reader);
  request.SenderChannel = reader.ReadUInt32();
  request.InitialWindow = reader.ReadUInt32();
  request.MaxPacket = reader.ReadUInt32();
  const std::string& type = request.ChannelType;
  uint32_t reason = type == "direct-tcpip" || type == "forwarded-tcpip" || type == "session" ? 1 : 3;
  if (type == "forwarded-tcpip") {
    ReadText(reader);
    request.Port = static_cast<int>(reader.ReadUInt32());
    if (FindForwardedPort(request) && FParams._OnEstablishPortForwarding) {
      try {
        FParams._OnEstablishPortForwarding(request);
        return;
      } catch (const SocketException&) {
        reason = 2;
      } catch (const std::exception&) {
        reason = 1;
      }
    }
  }
  const uint32_t sender = request.SenderChannel;
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::ChannelOpenFailure);
  s.WriteInt32(sender);
  s.WriteInt32(reason);
  WriteText(s, "");
  WriteText(s, "");
  SendPacket(s.Data().data(), s.DataLength());
}

void TSsh2Connection::HandleGlobalRequest(TSSH2DataReader& reader) {
  ReadText(reader);
  if (!reader.ReadBool()) return;
  const uint8_t failure = SshMsg::RequestFailure;
  SendPacket(&failure, 1);
}

void TSsh2Connection::SendWindowAdjustAll() {
  std::lock_guard lock(FLockChannel);
  for (const auto& [number, channel] : FChannelList) channel->SendWindowAdjust();
}

uint32_t TSsh2Connection::AddChannel(std::shared_ptr<TSshChannel> channel) {
  std::lock_guard lock(FLockChannel);
  const uint32_t number = ++FChannelSequence;
  FChannelList.emplace(number, std::move(channel));
  return number;
}

std::shared_ptr<TSshChannel> TSsh2Connection::FindChannel(uint32_t number) {
  std::lock_guard lock(FLockChannel);
  const auto it = FChannelList.find(number);
  return it == FChannelList.end() ? nullptr : it->second;
}

void TSsh2Connection::RemoveChannel(uint32_t number, bool close) {
  std::lock_guard lock(FLockChannel);
  const auto it = FChannelList.find(number);
  if (it == FChannelList.end()) return;
  const std::shared_ptr<TSshChannel> channel = it->second;
  FChannelList.erase(it);
  if (close) {
    try {
      channel->Close();
    } catch (const SocketException&) {
    }
  }
  channel->AfterChannelClosed();
}

void TSsh2Connection::CloseAllChannels() {
  for (;;) {
    uint32_t number;
    {
      std::lock_guard lock(FLockChannel);
      if (FChannelList.empty()) return;
      number = FChannelList.begin()->first;
    }
    RemoveChannel(number, true);
  }
}

void TSsh2Connection::WriteChannelOpen(TSSH2DataStream& s, std::string_view type, uint32_t localNumber) const {
  s.WritePacketType(SshMsg::ChannelOpen);
  WriteText(s, type);
  s.WriteInt32(localNumber);
  s.WriteInt32(static_cast<uint32_t>(FParams._WindowSize));
  s.WriteInt32(static_cast<uint32_t>(FParams._MaxPacketSize));
}

void TSsh2Connection::OpenSession(uint32_t localNumber) {
  TSSH2DataStream s;
  WriteChannelOpen(s, "session", localNumber);
  TransmitPacket(s);
}

void TSsh2Connection::ForwardPort(uint32_t localNumber, const std::string& host, int port,
                                  const std::string& originHost, int originPort) {
  TSSH2DataStream s;
  WriteChannelOpen(s, "direct-tcpip", localNumber);
  WriteText(s, host);
  s.WriteInt32(static_cast<uint32_t>(port));
  WriteText(s, originHost);
  s.WriteInt32(static_cast<uint32_t>(originPort));
  TransmitPacket(s);
}

bool TSsh2Connection::OpenForwardedPort(const std::string& listenHost, int listenPort, int timeoutMs,
                                        int targetPort, const std::string& targetHost) {
  if (listenHost.empty()) RaiseHvError(THvErrorCode::seWrongHostname);
  auto pending = std::make_shared<TPortForwardingEvent>();
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::GlobalRequest);
  WriteText(s, "tcpip-forward");
  s.WriteBool(true);
  WriteText(s, listenHost);
  s.WriteInt32(static_cast<uint32_t>(listenPort));
  SendGlobalRequest(s, pending, true);
  std::unique_lock lock(FForwardLock);
  // A reply after the time-out still takes its place in the order, unread.
  FForwardReply.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pending->Done || FClosed; });
  if (!pending->Success) return false;
  FForwardedPorts.push_back({listenPort, targetHost, targetPort});
  return true;
}

void TSsh2Connection::CancelForwardedPort(const std::string& listenHost, int listenPort) {
  if (listenHost.empty()) RaiseHvError(THvErrorCode::seWrongHostname);
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::GlobalRequest);
  WriteText(s, "cancel-tcpip-forward");
  s.WriteBool(true);
  WriteText(s, listenHost);
  s.WriteInt32(static_cast<uint32_t>(listenPort));
  SendGlobalRequest(s, nullptr, true);
  std::lock_guard lock(FForwardLock);
  for (TForwardedPort& port : FForwardedPorts)
    if (port.ListenPort == listenPort) port.ListenPort = -1;
}

void TSsh2Connection::ConfirmChannel(uint32_t localNumber, const TChannelRequest& request) {
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::ChannelOpenConfirmation);
  s.WriteInt32(request.SenderChannel);
  s.WriteInt32(localNumber);
  s.WriteInt32(static_cast<uint32_t>(FParams._WindowSize));
  s.WriteInt32(static_cast<uint32_t>(FParams._MaxPacketSize));
  TransmitPacket(s);
}

void TSsh2Connection::SendIgnorableData(const Bytes& data) {
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::Ignore);
  s.WriteAsString(data);
  SendPacket(s.Data().data(), s.DataLength());
}

void TSsh2Connection::MarkClosed() {
  if (FClosed.exchange(true)) return;
  {
    std::lock_guard lock(FAliveLock);
    FAliveStop = true;
  }
  FAliveWake.notify_all();
  {
    std::lock_guard lock(FForwardLock);
    FForwardReply.notify_all();
  }
  CloseAllChannels();
}

void TSsh2Connection::Disconnect(std::string_view message) {
  if (FClosed) return;
  MarkClosed();
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::Disconnect);
  s.WriteInt32(0);
  WriteText(s, message);
  WriteText(s, "");
  try {
    SendPacket(s.Data().data(), s.DataLength());
  } catch (const std::exception&) {
  }
  if (FStream) FStream->Close();
}

void TSsh2Connection::Close() {
  MarkClosed();
  if (FStream) FStream->Close();
}

void TSsh2Connection::KeepAliveLoop() {
  std::unique_lock lock(FAliveLock);
  while (!FAliveStop) {
    if (FAliveWake.wait_for(lock, std::chrono::seconds(FParams._AliveInterval), [this] { return FAliveStop; })) return;
    lock.unlock();
    if (++FServerAliveCount > FParams._AliveCountMax) {
      FServerAliveCount = 0;
      Disconnect("Timeout expired, session has not responded");
    } else {
      TSSH2DataStream s;
      s.WritePacketType(SshMsg::GlobalRequest);
      WriteText(s, "keepalive@com");
      s.WriteBool(true);
      SendGlobalRequest(s, nullptr, false);
    }
    lock.lock();
  }
}

void TSsh2Connection::StopKeepAlive() {
  {
    std::lock_guard lock(FAliveLock);
    FAliveStop = true;
  }
  FAliveWake.notify_all();
  if (FAliveThread.joinable() && FAliveThread.get_id() != std::this_thread::get_id()) FAliveThread.join();
  if (FAliveThread.joinable()) FAliveThread.detach();
}

}  // namespace tarnell

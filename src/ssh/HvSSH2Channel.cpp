/*
 * Carries one SSH channel over a shared connection, opened from either side, and turns its packets
 * into blocking reads and writes. The connection's receive thread feeds ProcessPacket, which
 * settles the open, buffers data and answers requests, while application threads wait in
 * WaitForReady, Transmit and Read. FLock guards channel state and both flow-control windows,
 * FLockConnection the pointer to the connection, FEventLock the handlers; the methods here release
 * one before taking another. A channel is made with Create, then opened or confirmed, and can send
 * data once ready. Close ends the traffic, and AfterChannelClosed cuts the link to the connection.
 */
#include "ssh/HvSSH2Channel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "crypto/TdsUtils.h"

namespace tarnell {

namespace {

void WriteText(TSSHDataStream& s, std::string_view text) {
  s.WriteAsString(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size()));
}

std::string ReadText(TSSH2DataReader& reader) {
  const Bytes b = reader.ReadString();
  return std::string(b.begin(), b.end());
}

// The order is columns, rows, width, height, the same in which TakeShellRequest reads them.
// Negative values go out as 0, since -1 cast to unsigned would announce 4294967295.
void WriteTerminalSize(TSSH2DataStream& data, const THvTerminalInfo& terminal) {
  for (const int value : {terminal.Cols, terminal.Rows, terminal.Width, terminal.Height})
    data.WriteInt32(static_cast<uint32_t>(std::max(value, 0)));
}

// The peer's own description wins; the reason code is used only when that is empty, so reason 4
// without text gives "Opening channel failed with error code 4".
std::string OpenFailureText(uint32_t reason, std::string description) {
  if (!description.empty()) return description;
  switch (reason) {
    case 1: return "Opening channel is administratively prohibited";
    case 2: return "Opening channel failed - connection failed";
    case 3: return "Opening channel failed - unknown channel type";
    default: return FormatHvText("Opening channel failed with error code %d", {int64_t{reason}});
  }
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Registration needs a shared pointer to the channel, which a constructor cannot supply, so it
// happens here. A channel constructed directly would be missing from the connection and have no
// FLocalID from it.
std::shared_ptr<TSsh2Channel> TSsh2Channel::Create(TSsh2Connection& connection, THvChannelType type) {
  auto channel = std::make_shared<TSsh2Channel>(connection, type);
  channel->FLocalID = connection.AddChannel(channel);
  return channel;
}

// FInitRecvWindowSize stays the full size of the receive window; FRecvWindowSize is what the peer
// may still send, and starts out equal to it.
TSsh2Channel::TSsh2Channel(TSsh2Connection& connection, THvChannelType type)
    : FType(type),
      FInitRecvWindowSize(connection.Params()._WindowSize),
      FRecvWindowSize(connection.Params()._WindowSize),
      FConnection(&connection) {}

TSsh2Channel::~TSsh2Channel() = default;

// FLockConnection is held for the whole call, so AfterChannelClosed cannot clear the pointer
// halfway through. The peer's answer arrives through ProcessOpenReply; WaitForReady waits for it.
void TSsh2Channel::OpenDirect(const std::string& host, int port) {
  std::lock_guard lock(FLockConnection);
  if (!FConnection) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  FConnection->ForwardPort(FLocalID, host, port, "localhost", 4000);
}

void TSsh2Channel::OpenSession() {
  std::lock_guard lock(FLockConnection);
  if (!FConnection) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  FConnection->OpenSession(FLocalID);
}

// Accepts a channel the peer asked for. The state is filled in before the confirmation goes out,
// because the peer may send as soon as it has that, and ProcessPacket would take a packet on a
// channel not yet ready for an open reply.
void TSsh2Channel::Confirm(const TChannelRequest& request) {
  {
    std::lock_guard lock(FLock);
    FRemoteID = request.SenderChannel;
    FSendWindowSize = request.InitialWindow;
    // At least 1: with a maximum of 0, Transmit would send empty pieces and never advance.
    FSendMaxPacketSize = std::max<uint32_t>(request.MaxPacket, 1);
    FReady = FAnswered = true;
    FChanged.notify_all();
  }
  std::lock_guard lock(FLockConnection);
  if (!FConnection) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  FConnection->ConfirmChannel(FLocalID, request);
}

// Ends early on an answer or a close. False means refused, closed before opening, or timed out;
// after a refusal ErrorMsg has the reason. Close does not reset FReady, so a channel that opened
// and has since closed still gives true.
bool TSsh2Channel::WaitForReady(int milliseconds) {
  std::unique_lock lock(FLock);
  FChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FAnswered || FClosed; });
  return FReady;
}

bool TSsh2Channel::Ready() {
  std::lock_guard lock(FLock);
  return FReady;
}

std::string TSsh2Channel::ErrorMsg() {
  std::lock_guard lock(FLock);
  return FErrorMsg;
}

bool TSsh2Channel::IsClosed() {
  std::lock_guard lock(FLock);
  return FClosed;
}

bool TSsh2Channel::IsEOF() {
  std::lock_guard lock(FLock);
  return FIsEOF;
}

int64_t TSsh2Channel::GetRemainedWindowSize() {
  std::lock_guard lock(FLock);
  return FRecvWindowSize;
}

// Raises once the channel has left its connection. The lock is kept while transmitting, so the
// connection is not detached under a send in progress.
void TSsh2Channel::SendMessage(const TSSHDataStream& message) {
  std::lock_guard lock(FLockConnection);
  if (!FConnection) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  FConnection->TransmitPacket(message);
}

// Cuts the data into pieces that fit both the peer's packet limit and its window. With 100000
// bytes, a window of 70000 and a limit of 32768 it sends 32768, 32768 and 4464, then waits for a
// window adjust before the last 30000. FTimeout applies to each wait anew, and running out raises.
// A close or a socket error instead returns the count sent so far, so callers must compare it with
// the length.
int TSsh2Channel::Transmit(const uint8_t* data, int offset, int length) {
  int sent = 0;
  while (sent < length) {
    int n;
    {
      std::unique_lock lock(FLock);
      if (!FChanged.wait_for(lock, std::chrono::milliseconds(FTimeout),
                             [this] { return FClosed || (FReady && FSendWindowSize > 0); }))
        RaiseHvError(THvErrorCode::seTimeoutSession);
      if (FClosed) return sent;
      n = static_cast<int>(std::min<int64_t>({int64_t{FSendMaxPacketSize}, FSendWindowSize, int64_t{length - sent}}));
      // Taken off under the same lock as the check, so two sending threads cannot spend the same
      // window twice.
      FSendWindowSize -= n;
    }
    TSSH2DataStream s(n + 16);
    s.WritePacketType(SshMsg::ChannelData);
    s.WriteInt32(FRemoteID);
    s.WriteAsString(data, offset + sent, n);
    try {
      SendMessage(s);
    } catch (const SocketException&) {
      return sent;
    }
    sent += n;
  }
  return sent;
}

// Waits for at most `count` bytes, as more could not be returned. The outcome of the wait is
// ignored: after a time-out or a close, whatever is buffered is still read, so the result can be
// less than `waitFor`, or 0.
int TSsh2Channel::Read(uint8_t* buffer, int offset, int count, int waitFor) {
  if (count < 1) return 0;
  FRecvBuffer.WaitForData(std::min(waitFor, count), static_cast<uint32_t>(std::max(FTimeout, 0)));
  const int n = FRecvBuffer.Read(buffer, offset, count);
  if (n > 0) SendWindowAdjust();
  return n;
}

bool TSsh2Channel::Readable(int count, int milliseconds) {
  return FRecvBuffer.WaitForData(count, static_cast<uint32_t>(std::max(milliseconds, 0)));
}

// Gives back the window the application has made room for by reading, once
// that is a quarter of the initial window: the data buffered never exceeds
// what was announced.
void TSsh2Channel::SendWindowAdjust() {
  uint32_t grant;
  {
    std::lock_guard lock(FLock);
    if (FClosed || !FReady) return;
    // With an initial window of 100000, 30000 bytes still buffered and 40000 left to the peer,
    // room is 70000 and the grant 30000, above the quarter of 25000, so it is sent. With 50000
    // left the grant would be 20000, and it waits for more reading.
    const int64_t room = FInitRecvWindowSize - FRecvBuffer.DataLength();
    if (room - FRecvWindowSize < std::max<int64_t>(FInitRecvWindowSize / 4, 1)) return;
    grant = static_cast<uint32_t>(room - FRecvWindowSize);
    // Raised before the message leaves, so data the peer sends on the strength of the grant
    // already passes the window check in ProcessPacket.
    FRecvWindowSize = room;
  }
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::ChannelWindowAdjust);
  s.WriteInt32(FRemoteID);
  s.WriteInt32(grant);
  // Read has already taken bytes out of the buffer when it calls this; an exception passed on here
  // would lose them for the caller.
  try {
    SendMessage(s);
  } catch (const std::exception&) {
  }
}

// Only tells the peer that no more data follows; the receiving side and FIsEOF stay as they are.
void TSsh2Channel::SendEOF() {
  if (IsClosed()) return;
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::ChannelEOF);
  s.WriteInt32(FRemoteID);
  SendMessage(s);
}

// `data` holds the fields specific to the request type, already encoded. `optional` counts only
// together with `wantReply`: it keeps a refusal from closing a session channel.
void TSsh2Channel::SendRequest(std::string_view type, bool wantReply, const Bytes& data, bool optional) {
  if (wantReply) {
    // Replies do not say which request they answer and are matched by order. The entry is queued
    // before sending because the reply can reach the receive thread before SendMessage returns.
    std::lock_guard lock(FLock);
    FOptionalReplies.push_back(optional);
  }
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::ChannelRequest);
  s.WriteInt32(FRemoteID);
  WriteText(s, type);
  s.WriteBool(wantReply);
  s.WriteBuf(data);
  SendMessage(s);
}

void TSsh2Channel::SendEnvironmentVariable(const std::string& name, const std::string& value) {
  TSSH2DataStream data;
  WriteText(data, name);
  WriteText(data, value);
  SendRequest("env", false, data.ToByteArray());
}

// Asks for no reply, so a server that refuses the command does not say so; the same holds for the
// environment, terminal and shell requests.
void TSsh2Channel::SendExec(const std::string& command) {
  TSSH2DataStream data;
  WriteText(data, command);
  SendRequest("exec", false, data.ToByteArray());
}

void TSsh2Channel::SendTerminalReq(const THvTerminalInfo& terminal) {
  TSSH2DataStream data;
  WriteText(data, terminal.TerminalType);
  WriteTerminalSize(data, terminal);
  WriteText(data, "");  // no terminal modes: the server's defaults
  SendRequest("pty-req", false, data.ToByteArray());
}

void TSsh2Channel::SendWindowChangeReq(const THvTerminalInfo& terminal) {
  TSSH2DataStream data;
  WriteTerminalSize(data, terminal);
  SendRequest("window-change", false, data.ToByteArray());
}

void TSsh2Channel::SendShell() { SendRequest("shell", false); }

// Asks for a reply that is not optional: a server without the subsystem makes ProcessRequestReply
// close the session.
void TSsh2Channel::SendSubsystem(const std::string& name) {
  TSSH2DataStream data;
  WriteText(data, name);
  SendRequest("subsystem", true, data.ToByteArray());
}

void TSsh2Channel::SendBreak(uint32_t milliseconds) {
  TSSH2DataStream data;
  data.WriteInt32(milliseconds);
  SendRequest("break", true, data.ToByteArray(), true);
}

// Optional, because a peer that does not know the name answers with a failure, which would
// otherwise close a working session.
void TSsh2Channel::SendAlive() { SendRequest("keepalive@com", true, {}, true); }

void TSsh2Channel::SendExitStatus(uint32_t status) {
  TSSH2DataStream data;
  data.WriteInt32(status);
  SendRequest("exit-status", false, data.ToByteArray());
}

// Settles the open. FLock is held until the fields or the error text are in place, so a thread
// woken in WaitForReady sees a complete result.
void TSsh2Channel::ProcessOpenReply(uint8_t type, TSSH2DataReader& reader) {
  std::unique_lock lock(FLock);
  FAnswered = true;
  if (type == SshMsg::ChannelOpenConfirmation) {
    FRemoteID = reader.ReadUInt32();
    FSendWindowSize = reader.ReadUInt32();
    FSendMaxPacketSize = std::max<uint32_t>(reader.ReadUInt32(), 1);
    FReady = true;
    FErrorMsg.clear();
    FChanged.notify_all();
    return;
  }
  if (type == SshMsg::ChannelOpenFailure) {
    const uint32_t reason = reader.ReadUInt32();
    FErrorMsg = OpenFailureText(reason, ReadText(reader));
  } else {
    FErrorMsg = FormatHvText("Opening channel failed; packet type = %d", {int64_t{type}});
  }
  // Close takes FLock itself and wakes the waiters. As FReady is still false, it sends no CLOSE
  // for a channel that never opened.
  lock.unlock();
  Close();
}

void TSsh2Channel::ProcessPacket(uint8_t type, TSSH2DataReader& reader) {
  // Until the open is settled, a packet of whatever type counts as its answer. A refused channel
  // is closed, so later packets go to the switch below.
  if (!Ready() && !IsClosed()) return ProcessOpenReply(type, reader);
  switch (type) {
    case SshMsg::ChannelWindowAdjust: {
      std::lock_guard lock(FLock);
      FSendWindowSize += reader.ReadUInt32();
      FChanged.notify_all();
      break;
    }
    case SshMsg::ChannelData: {
      const Bytes data = reader.ReadString();
      {
        std::lock_guard lock(FLock);
        // More than the window announced is the server's fault: drop it
        // rather than buffer without bound.
        if (static_cast<int64_t>(data.size()) > FRecvWindowSize) RaiseHvError(THvErrorCode::seInvalidMessageLength);
        // The window shrinks on arrival and grows again only in SendWindowAdjust, after the
        // application has read.
        FRecvWindowSize -= static_cast<int64_t>(data.size());
      }
      FRecvBuffer.Write(data.data(), 0, static_cast<int>(data.size()));
      break;
    }
    // Nothing more comes: the channel closes at once (sending CLOSE), and
    // what is buffered stays readable; a session served here first tells
    // its exit status.
    case SshMsg::ChannelEOF:
      // Must precede Close, since FinishServedSession does nothing on a closed channel.
      FinishServedSession();
      Close();
      break;
    case SshMsg::ChannelClose:
      // Close still needs the connection to send its own CLOSE, so it comes before Dispose takes
      // the channel off it.
      Close();
      Dispose();
      break;
    case SshMsg::ChannelRequest: ProcessRequest(reader); break;
    case SshMsg::ChannelSuccess:
    case SshMsg::ChannelFailure: ProcessRequestReply(type); break;
    default: break;
  }
}

// A refused session request (subsystem, shell the server will not run)
// leaves the session useless, so it closes; a refused optional request does
// not end a working session.
void TSsh2Channel::ProcessRequestReply(uint8_t type) {
  bool optional = false;
  {
    std::lock_guard lock(FLock);
    // A reply with nothing queued counts as not optional, so an unexpected failure closes a
    // session.
    if (!FOptionalReplies.empty()) {
      optional = FOptionalReplies.front();
      FOptionalReplies.pop_front();
    }
  }
  if (type == SshMsg::ChannelFailure && !optional && FType == THvChannelType::ctSession) Close();
}

// The peer's requests. Keep-alives are answered; what would act here
// (environment, terminal, shell, command, subsystem) is taken only as the
// connection's parameters allow, and only on a session channel; anything
// else is refused. A refusal that raised goes to the application's
// _OnError.
void TSsh2Channel::ProcessRequest(TSSH2DataReader& reader) {
  const std::string type = AsciiLower(ReadText(reader));
  const bool wantReply = reader.ReadBool();
  const bool session = FType == THvChannelType::ctSession;
  bool success = false, closeOnFailure = false;
  try {
    if (type.rfind("keepalive@", 0) == 0 || type == "simple@putty.projects.tartarus.org") {
      success = true;
    } else if (type == "exit-status") {
      reader.ReadUInt32();
    } else if (session && (type == "env" || type == "pty-req")) {
      success = TakeShellRequest(type, reader);
    } else if (session && (type == "shell" || type == "exec" || type == "subsystem")) {
      const std::string command = type == "shell" ? std::string() : ReadText(reader);
      CheckSessionRequest(type, command);
      // Set only after the checks: an "exec" refused for want of _AllowedShell gets a failure
      // reply and leaves the channel open, while one the application turns down also closes it.
      closeOnFailure = true;
      success = OpenServedSession(type, command);
    }
  } catch (const std::exception& e) {
    // A malformed request that raises while its fields are read ends here too, and still gets a
    // failure reply if it asked for one.
    ReportError(e);
  }
  if (wantReply) {
    TSSH2DataStream s;
    s.WritePacketType(success ? SshMsg::ChannelSuccess : SshMsg::ChannelFailure);
    s.WriteInt32(FRemoteID);
    SendMessage(s);
  }
  // After the reply, as nothing may be sent on the channel once CLOSE has gone out.
  if (closeOnFailure && !success) Close();
}

// "env" and "pty-req": kept on the channel for the session's work; this
// process's own environment is never changed by a peer.
bool TSsh2Channel::TakeShellRequest(const std::string& type, TSSH2DataReader& reader) {
  RaiseUnlessShellAllowed(type);
  if (type == "env") {
    std::string name = ReadText(reader);
    std::string value = ReadText(reader);
    std::lock_guard lock(FLock);
    FEnvironment.emplace_back(std::move(name), std::move(value));
    return true;
  }
  THvTerminalInfo terminal;
  terminal.TerminalType = ReadText(reader);
  // Values beyond the int range are capped: 4294967295 becomes 2147483647 instead of turning
  // negative.
  for (int* value : {&terminal.Cols, &terminal.Rows, &terminal.Width, &terminal.Height})
    *value = static_cast<int>(std::min<uint32_t>(reader.ReadUInt32(), INT32_MAX));
  std::lock_guard lock(FLock);
  FTerminalInfo = terminal;
  return true;
}

// A shell or command needs _AllowedShell; a subsystem must be "sftp".
void TSsh2Channel::CheckSessionRequest(const std::string& type, const std::string& command) {
  // The sftp subsystem does not depend on _AllowedShell. Its name must match exactly, whereas the
  // request type was lowered before.
  if (type == "subsystem") {
    if (command != "sftp")
      throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seUnsupportedSessionType), {type + " : " + command},
                                THvErrorCode::seUnsupportedSessionType);
    return;
  }
  RaiseUnlessShellAllowed(type);
}

// A channel that has left its connection is treated as not allowed.
void TSsh2Channel::RaiseUnlessShellAllowed(const std::string& type) {
  std::lock_guard lock(FLockConnection);
  if (!FConnection || !FConnection->Params()._AllowedShell)
    throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seUnsupportedRequestType), {type},
                              THvErrorCode::seUnsupportedRequestType);
}

// A session request that passed its checks goes to the application's
// _OnOpenSession: none, or one that raises, refuses it (and the channel then
// closes).
bool TSsh2Channel::OpenServedSession(const std::string& type, const std::string& command) {
  // Copied out so that it runs without FLockConnection, which the channel methods it may call take
  // themselves.
  THvOpenSessionEvent handler;
  {
    std::lock_guard lock(FLockConnection);
    if (FConnection) handler = FConnection->Params()._OnOpenSession;
  }
  if (!handler || IsClosed()) return false;
  try {
    // Runs before the success reply is sent, so a handler that blocks holds the reply back. It
    // gets a shared pointer and may keep the channel beyond this call.
    handler(shared_from_this(), TerminalInfo(), command, type);
  } catch (const std::exception& e) {
    ReportError(e);
    return false;
  }
  std::lock_guard lock(FLock);
  FServed = true;
  return true;
}

// Waits for the served work through FOnWaitForClose, then asks for the exit code; without
// handlers, or when one raises first, the status sent is 0. They run under FEventLock, so another
// thread replacing one waits until they return.
void TSsh2Channel::FinishServedSession() {
  {
    std::lock_guard lock(FLock);
    if (!FServed || FClosed) return;
  }
  int code = 0;
  try {
    std::lock_guard lock(FEventLock);
    if (FOnWaitForClose) FOnWaitForClose();
    if (FOnGetExitCode) code = FOnGetExitCode();
  } catch (const std::exception& e) {
    ReportError(e);
  }
  try {
    SendExitStatus(static_cast<uint32_t>(code));
  } catch (const std::exception& e) {
    ReportError(e);
  }
}

// On the receive thread, inside the connection's dispatch: the connection
// lives on even when the channel has just left it. The application's
// handler runs without the channel's locks.
void TSsh2Channel::ReportError(const std::exception& e) {
  TSsh2Connection* connection;
  {
    std::lock_guard lock(FLockConnection);
    connection = FConnection;
  }
  if (connection) connection->ReportError(e);
}

// May be called repeatedly and from several threads: the decision is made under FLock, so only the
// first call on an opened channel sends CLOSE. A failed send is ignored, as the channel is already
// marked closed here.
void TSsh2Channel::Close() {
  bool sendClose;
  {
    std::lock_guard lock(FLock);
    sendClose = !FClosed && FReady;
    FClosed = true;
    FIsEOF = true;
    FChanged.notify_all();
  }
  FRecvBuffer.CloseBuffer();
  if (!sendClose) return;
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::ChannelClose);
  s.WriteInt32(FRemoteID);
  try {
    std::lock_guard lock(FLockConnection);
    if (FConnection && !FConnection->IsClosed()) FConnection->TransmitPacket(s);
  } catch (const std::exception&) {
  }
}

// RemoveChannel is called without FLockConnection, which AfterChannelClosed needs to clear the
// pointer.
void TSsh2Channel::Dispose() {
  TSsh2Connection* connection;
  {
    std::lock_guard lock(FLockConnection);
    connection = FConnection;
  }
  if (connection) connection->RemoveChannel(FLocalID, false);
}

// The pointer goes first, so a send attempted from the disconnect handler raises
// seConnectionNotDefined instead of reaching the connection.
void TSsh2Channel::AfterChannelClosed() {
  {
    std::lock_guard lock(FLockConnection);
    FConnection = nullptr;
  }
  std::lock_guard lock(FEventLock);
  if (FOnDisconnect) FOnDisconnect();
}

void TSsh2Channel::SetOnDisconnect(std::function<void()> handler) {
  std::lock_guard lock(FEventLock);
  FOnDisconnect = std::move(handler);
}

void TSsh2Channel::SetOnWaitForClose(std::function<void()> handler) {
  std::lock_guard lock(FEventLock);
  FOnWaitForClose = std::move(handler);
}

void TSsh2Channel::SetOnGetExitCode(std::function<int()> handler) {
  std::lock_guard lock(FEventLock);
  FOnGetExitCode = std::move(handler);
}

THvTerminalInfo TSsh2Channel::TerminalInfo() {
  std::lock_guard lock(FLock);
  return FTerminalInfo;
}

// A copy, in order of arrival; a name sent twice appears twice.
std::vector<std::pair<std::string, std::string>> TSsh2Channel::Environment() {
  std::lock_guard lock(FLock);
  return FEnvironment;
}

}  // namespace tarnell

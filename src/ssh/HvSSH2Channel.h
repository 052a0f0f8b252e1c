// An SSH channel (RFC 4254 section 5) of the client: its numbers, the two
// flow-control windows, data, EOF and close, and channel requests. The
// receive window is given back as the application reads, so the buffered
// data never exceeds the window announced.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ssh/HvSSH2Connection.h"
#include "tls/TdsReceiveBuffer.h"

namespace tarnell {

enum class THvChannelType : uint8_t { ctSession, ctForwardedLocalToRemote, ctForwardedRemoteToLocal };

class TSsh2Channel : public TSshChannel, public std::enable_shared_from_this<TSsh2Channel> {
 public:
  // A new channel registered with the connection (not yet opened).
  static std::shared_ptr<TSsh2Channel> Create(TSsh2Connection& connection, THvChannelType type);
  TSsh2Channel(TSsh2Connection& connection, THvChannelType type);
  ~TSsh2Channel() override;

  uint32_t LocalID() const { return FLocalID; }
  int Timeout() const { return FTimeout; }
  void SetTimeout(int milliseconds) { FTimeout = milliseconds; }
  // Opens a "direct-tcpip" channel to host:port.
  void OpenDirect(const std::string& host, int port);
  // Opens a "session" channel.
  void OpenSession();
  // Takes a channel the server opened, and confirms it.
  void Confirm(const TChannelRequest& request);
  // True once the server confirmed the open; false on refusal or time-out.
  bool WaitForReady(int milliseconds);
  bool Ready();
  std::string ErrorMsg();

  // Sends data, waiting for window; answers the bytes sent.
  int Transmit(const uint8_t* data, int offset, int length);
  // Up to count buffered bytes, after waiting (within the time-out) for
  // `waitFor` of them; 0 when nothing came.
  int Read(uint8_t* buffer, int offset, int count, int waitFor);
  bool Readable(int count, int milliseconds);
  int InCount() { return FRecvBuffer.DataLength(); }
  void SendEOF();
  // A refusal of a request that asked for a reply closes a session channel
  // unless the request was sent as optional (break, keep-alive).
  void SendRequest(std::string_view type, bool wantReply, const Bytes& data = {}, bool optional = false);
  // "env": name and value in UTF-8, no reply asked.
  void SendEnvironmentVariable(const std::string& name, const std::string& value);
  // "exec" on a session channel: the command in UTF-8, no reply asked.
  void SendExec(const std::string& command);
  // The terminal requests of a session channel: a pseudo-terminal (no
  // terminal modes), its new size, and a shell. None asks for a reply.
  void SendTerminalReq(const THvTerminalInfo& terminal);
  void SendWindowChangeReq(const THvTerminalInfo& terminal);
  void SendShell();
  // "subsystem" (the name in ASCII), reply asked: a refusal closes a
  // session channel.
  void SendSubsystem(const std::string& name);
  // "break" of that many milliseconds, reply asked; a server without breaks
  // refuses it, and the channel stays open.
  void SendBreak(uint32_t milliseconds);
  // "keepalive@com", reply asked; a refusal (a server that does not know it)
  // still shows the peer alive, and the channel stays open.
  void SendAlive();
  void SendExitStatus(uint32_t status);
  bool IsClosed();
  bool IsEOF();
  int64_t GetRemainedWindowSize();

  // Leaves the connection (after Close).
  void Dispose();
  // Runs when the channel leaves the connection: on the thread that removes
  // it (the receive thread when the server closes it). Setting it waits for a
  // call in progress on another thread, so a holder that clears it can go.
  void SetOnDisconnect(std::function<void()> handler);

  // The session this side serves (a "shell", "exec" or "subsystem" request
  // the application took): at the peer's EOF the channel waits for the work
  // to end (OnWaitForClose), sends "exit-status" with OnGetExitCode's value
  // (0 without one) and closes. Both run on the receive thread, so neither
  // may wait for traffic of this connection.
  void SetOnWaitForClose(std::function<void()> handler);
  void SetOnGetExitCode(std::function<int()> handler);
  // What the peer's "pty-req" described (the defaults before one came).
  THvTerminalInfo TerminalInfo();
  // The peer's "env" requests in the order they came, name and value (UTF-8),
  // kept for the session's work rather than set in this process.
  std::vector<std::pair<std::string, std::string>> Environment();

  void ProcessPacket(uint8_t type, TSSH2DataReader& reader) override;
  void Close() override;
  void AfterChannelClosed() override;
  void SendWindowAdjust() override;

 private:
  void ProcessOpenReply(uint8_t type, TSSH2DataReader& reader);
  void ProcessRequest(TSSH2DataReader& reader);
  // Answers success; a refusal raises (the reply is then a failure).
  bool TakeShellRequest(const std::string& type, TSSH2DataReader& reader);
  // "shell", "exec", "subsystem": refusals raise; then success when the
  // application's handler took it.
  void CheckSessionRequest(const std::string& type, const std::string& command);
  bool OpenServedSession(const std::string& type, const std::string& command);
  void RaiseUnlessShellAllowed(const std::string& type);
  void FinishServedSession();
  void ReportError(const std::exception& e);
  void ProcessRequestReply(uint8_t type);
  void SendMessage(const TSSHDataStream& message);

  const THvChannelType FType;
  int FTimeout = 15000;
  uint32_t FLocalID = 0;
  uint32_t FRemoteID = 0;
  std::mutex FLock;  // the fields below
  std::condition_variable FChanged;  // ready, window or closed
  bool FReady = false, FAnswered = false, FClosed = false, FIsEOF = false;
  std::string FErrorMsg;
  int64_t FSendWindowSize = 0;
  uint32_t FSendMaxPacketSize = 0;
  int64_t FInitRecvWindowSize, FRecvWindowSize;
  std::mutex FLockConnection;
  TSsh2Connection* FConnection;
  TReceiveBuffer FRecvBuffer{65536};
  // One entry per request sent with a reply asked, in order (the server
  // answers in order): whether a refusal may leave the channel open.
  std::deque<bool> FOptionalReplies;  // under FLock
  THvTerminalInfo FTerminalInfo;  // under FLock
  std::vector<std::pair<std::string, std::string>> FEnvironment;  // under FLock
  bool FServed = false;  // under FLock
  std::recursive_mutex FEventLock;  // held while the handlers below run
  std::function<void()> FOnDisconnect, FOnWaitForClose;
  std::function<int()> FOnGetExitCode;
};

}  // namespace tarnell

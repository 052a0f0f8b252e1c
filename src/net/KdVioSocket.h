// The common base of the socket transports (TCP, UDP): host, port, bind
// address, IP version, time-outs, buffer sizes, and the socket handle kept
// under a lock of its own.
//
// Closing from another thread: Abort shuts the socket down, which wakes any
// thread blocked in recv, send, poll or connect on it, and drops the
// transport's reference. The descriptor itself is closed when the last
// thread using it lets go, so a woken reader never touches a descriptor
// number that has meanwhile been reused.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "core/KdFork.h"
#include "net/KdVio.h"

namespace tarnell {

// An open socket descriptor, closed when the last holder lets go. It
// remembers the process that opened it: a child made by fork holds a copy of
// the descriptor, and a shutdown there would end the parent's connection
// (shutdown acts on the connection, close on the descriptor alone), so in
// another process the socket is only closed.
class TSocketHandle {
 public:
  explicit TSocketHandle(int fd) : FFd(fd), FOpenedBy(KdProcessId()) {}
  ~TSocketHandle();
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  int Fd() const noexcept { return FFd; }
  // Wakes every thread blocked on the socket; the descriptor stays valid.
  void ShutDown() noexcept;
  // Ends the sending side (the peer reads the end of the stream).
  void ShutDownWrites() noexcept;
  // False in a child made by fork: the socket is the parent's.
  bool OpenedHere() const noexcept { return KdOpenedHere(FOpenedBy); }
  pid_t OpenedBy() const noexcept { return FOpenedBy; }

 private:
  int FFd;
  pid_t FOpenedBy;
};
using TSocketRef = std::shared_ptr<TSocketHandle>;

// A resolved socket address.
struct TSockAddr {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
  int Family() const noexcept { return Addr.ss_family; }
  bool Empty() const noexcept { return Len == 0; }
  void SetPort(int port);
};

// True when the text has the form of an IPv6 address literal (at least one
// ":", otherwise letters, digits, "%" and "/").
bool LooksLikeIPv6Literal(WideStringView host);
// True when the host is an IPv4 or IPv6 address in numeric form: resolving
// it asks no name server.
bool IsAddressLiteral(WideStringView host);
// Resolves host (its first address) for the IP version. Answers 0 or the
// resolver's error code (an EAI_ value, or errno for a system failure).
int ResolveHost(const WideString& host, TIPVersion ipVersion, TSockAddr& address);
// "Unknown host '<host>': <reason> (...)" for a code ResolveHost answered.
std::string UnknownHostMessage(WideStringView host, int code);
// A host and port as messages name them: "db1:1433", "[fe80::1]:1433".
std::string HostPortText(std::string_view host, int port);

class TKdVioSocket : public TKdVio {
 public:
  static constexpr int DefaultBufferSize = 8192;  // means: leave the system's size

  TKdVioSocket() = default;
  TKdVioSocket(WideString hostname, int port, TIPVersion ipVersion);
  ~TKdVioSocket() override;

  const WideString& Host() const noexcept { return FHostName; }
  void SetHost(const WideString& value);
  const WideString& BindAddress() const noexcept { return FBindAddress; }
  void SetBindAddress(const WideString& value);
  int Port() const noexcept { return FPort; }
  void SetPort(int value);
  TIPVersion IPVersion() const noexcept { return FIPVersion; }
  void SetIPVersion(TIPVersion value);
  int SendBuffer() const noexcept { return FSendBuffer; }
  void SetSendBuffer(int value);
  int ReceiveBuffer() const noexcept { return FReceiveBuffer; }
  void SetReceiveBuffer(int value);

  int ConnectionTimeout() override { return FConnectionTimeout; }
  void SetConnectionTimeout(int value) override { FConnectionTimeout = value; }
  int SendTimeout() override { return FSendTimeout; }
  void SetSendTimeout(int value) override;
  int ReceiveTimeout() override { return FReceiveTimeout; }
  void SetReceiveTimeout(int value) override;

  bool Connected() override;
  bool WaitForData(int millisecondsTimeout) override;

  // Closes at once, from any thread; blocked calls on the socket return.
  virtual void Abort();
  // The descriptor, -1 without a socket.
  int GetSocket();

 protected:
  void BeforeClose() override;
  void AfterClose() override { Abort(); }

  // The live socket (null when there is none), held for the length of a call.
  TSocketRef AcquireSocket();
  TSocketRef RequireSocket();  // raises "Socket not connected" without one
  // Called by Abort under hLockSd: wake whatever else is pending.
  virtual void AbortPending() {}

  // Refuses a change of the target while connected.
  void CheckNotConnected(const char* message);
  // Pushes the time-outs and buffer sizes to a new socket.
  void ApplySocketSettings(int fd);

  WideString FBindAddress;
  WideString FHostName;
  int FPort = 0;
  int FConnectionTimeout = 0;
  int FSendTimeout = 0;
  int FReceiveTimeout = 30;
  int FSendBuffer = DefaultBufferSize;
  int FReceiveBuffer = DefaultBufferSize;
  TIPVersion FIPVersion = TIPVersion::ivIPv4;

  std::mutex hLockSd;  // guards FSd and FAborted
  TSocketRef FSd;
  bool FAborted = false;
};

// setsockopt that raises SocketException "Error on setting socket options...".
void SetIntSocketOption(int fd, int level, int name, int value);
void SetTimeoutSocketOption(int fd, int name, int seconds);

}  // namespace tarnell

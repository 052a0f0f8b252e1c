/*
 * Opens, binds, accepts and uses TCP connections, directly or through an HTTP proxy's CONNECT
 * tunnel. TryConnect picks the target and hands it to a TConnector, which resolves it, creates the
 * socket and connects or binds it; TryConnect then takes the socket over into FSd, and Connect
 * adds ProxyConnect when a proxy is set. The connector may run on a thread of its own, so FLock
 * guards its socket and flags, while hLockSd guards FConnector, FSd and FAborted. ReadNoWait and
 * WriteNoWait answer 0 when the transfer fails and leave the reason in LastError, whereas set-up
 * and option calls throw.
 */
#include "net/KdVioTcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/KdBase64.h"
#include "core/KdCleanThread.h"
#include "core/KdCodePage.h"

namespace tarnell {

namespace {

// Process-wide. While it is set, ReadNoWait and WriteNoWait still answer 0 on a failed transfer
// but do not record the error.
std::atomic<bool> gTransportsUnloading{false};

constexpr int KeepAliveIdleSeconds = 15;
constexpr int KeepAliveIntervalSeconds = 1;

std::string Quoted(WideStringView host) {
  std::string text(1, '\'');
  text += Utf16ToUtf8(host);
  text += '\'';
  return text;
}

// "127.0.0.1:1433", "[FE80:0:0:0:0:0:0:1]:1433".
std::string AddressText(const TSockAddr& address) {
  const std::string ip = Utf16ToUtf8(SockAddrToIP(address));
  const std::string port = ":" + std::to_string(SockAddrPort(address));
  return address.Family() == AF_INET6 ? "[" + ip + "]" + port : ip + port;
}

// Why a connect to `address` failed, in words, with the code once.
std::string ConnectFailureCause(int code, const TSockAddr& address) {
  const std::string target = AddressText(address);
  std::string cause;
  switch (code) {
    case ECONNREFUSED: cause = "connection refused by " + target; break;
    case ETIMEDOUT: cause = "no answer from " + target; break;
    case EHOSTUNREACH:
    case ENETUNREACH: cause = "no route to " + target; break;
    default: cause = SystemErrorText(code) + " at " + target; break;
  }
  return cause + ' ' + SocketErrorCodeText(code);
}

std::string ConnectTimedOutMessage(WideStringView host) {
  return "Cannot connect to server on host " + Quoted(host) + ": Connection timed out";
}

// A reply head's lines joined by "; ", so an error message stays one line.
WideString HeadOnOneLine(WideString head) {
  for (size_t at = head.find(u"\r\n"); at != WideString::npos; at = head.find(u"\r\n", at + 2))
    head.replace(at, 2, u"; ");
  return head;
}

// Keep-alive probes notice a dead server without traffic. Best effort: a
// system that refuses the timing values keeps its own.
void EnableKeepAlive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdleSeconds, sizeof KeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveIntervalSeconds, sizeof KeepAliveIntervalSeconds);
}

bool SetBlocking(int fd, bool blocking) {
  int nonBlocking = blocking ? 0 : 1;
  return ::ioctl(fd, FIONBIO, &nonBlocking) == 0;
}

// Waits until fd is writable (a connect has ended) or timeoutMs passes (none
// when negative). False at the time-out (code 0) or on a failure (its code).
bool WaitWritable(int fd, int timeoutMs, int& code) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      // Rounded up: with 0.4 ms left, truncation would give 0 and report the time-out early, while
      // this polls for 1 ms more. Computing it afresh on each pass keeps signals from lengthening
      // the whole wait.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        code = 0;
        return false;
      }
      wait = static_cast<int>(left);
    }
    const int rc = ::poll(&entry, 1, wait);
    // An error or hang-up also gives a positive count, so true says the connect is over, not that
    // it succeeded; ConnectSocket asks SO_ERROR for that.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      code = errno;
      return false;
    }
  }
}

}  // namespace

// ---- TConnector ----

TConnector::TConnector(WideString host, int port, TIPVersion ipVersion, TKdConnectMode mode, TSocketRef socket)
    : Socket(std::move(socket)), FHostname(std::move(host)), FPort(port), FIPVersion(ipVersion), FMode(mode) {}

// Stores the failure and gives up the connector's socket, so a failed attempt leaves nothing for
// TryConnect to take. The descriptor stays open while Execute still holds its own reference.
void TConnector::Fail(const std::string& message, int code) {
  std::lock_guard guard(FLock);
  Error = W(message);
  ErrorCode = code;
  if (Socket) {
    Socket->ShutDown();
    Socket.reset();
  }
}

void TConnector::Finish() {
  {
    std::lock_guard guard(FLock);
    FFinished = true;
  }
  FDone.notify_all();
}

bool TConnector::CreateSocket(int family) {
  std::lock_guard guard(FLock);
  if (Socket) return true;  // a bound socket that now connects
  // Abandon came while the name was being resolved, when there was no socket to shut down: the
  // flag stops the attempt here.
  if (FAbandoned) {
    Error = u"Socket was aborted";
    return false;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    const int code = errno;
    Error = W(SocketErrorMessage("Cannot create TCP/IP socket", code));
    ErrorCode = code;
    return false;
  }
  // Stored under the same lock as the check above, so an Abandon is either seen there or finds
  // this socket to shut down.
  Socket = std::make_shared<TSocketHandle>(fd);
  EnableKeepAlive(fd);
  return true;
}

// A non-blocking connect waited for with poll, so that Abandon (a shutdown of
// the socket) ends the wait at once whenever it comes, and so that the wait
// keeps the time-out (milliseconds, none when negative) on the calling thread.
bool TConnector::ConnectSocket(int fd, int timeoutMs) {
  const auto fail = [&](int code) {
    Fail("Cannot connect to server on host " + Quoted(FHostname) + ": " + ConnectFailureCause(code, Address), code);
    return false;
  };
  const auto abandoned = [&] {  // called under FLock
    if (FAbandoned) Error = u"Socket was aborted";
    return FAbandoned;
  };
  if (!SetBlocking(fd, false)) return fail(errno);
  int rc, code;
  {
    // A shutdown before the connect has begun would not stop it; one after
    // it (the socket is then connecting) ends the poll below.
    std::lock_guard guard(FLock);
    if (abandoned()) return false;
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&Address.Addr), Address.Len);
    code = errno;
  }
  if (rc != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connect also
    // goes on by itself, so both cases wait below instead of calling connect again.
    if (code != EINPROGRESS && code != EINTR) return fail(code);
    if (!WaitWritable(fd, timeoutMs, code)) {
      if (code != 0) return fail(code);
      Fail(ConnectTimedOutMessage(FHostname), 0);
      return false;
    }
    {
      // Abandon's shutdown ends the poll too. Checked before SO_ERROR, so the attempt is reported
      // as aborted and not by whatever the shutdown left in the socket.
      std::lock_guard guard(FLock);
      if (abandoned()) return false;
    }
    socklen_t length = sizeof code;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
    if (code != 0) return fail(code);
  }
  // Reads and writes count on a blocking socket with SO_RCVTIMEO and SO_SNDTIMEO. Left
  // non-blocking, a socket without data would give EAGAIN at once, which ReadNoWait reports as
  // ETIMEDOUT.
  if (!SetBlocking(fd, true)) return fail(errno);
  return true;
}

// Resolves, creates, then binds or connects; a step that fails leaves its text in Error and the
// later ones are skipped. Failure and success alike go on to Finish, without which WaitFor would
// sit out its full time-out.
void TConnector::Execute(int timeoutMs) {
  const int rc = ResolveHost(FHostname, FIPVersion, Address);
  if (rc != 0) {
    Fail(UnknownHostMessage(FHostname, rc), rc);
  } else if (CreateSocket(Address.Family())) {
    // A reference of its own: Fail resets Socket, and the descriptor must stay open until the
    // calls here are done with it.
    TSocketRef socket;
    {
      std::lock_guard guard(FLock);
      socket = Socket;
    }
    Address.SetPort(FPort);
    if (FMode == TKdConnectMode::cmBind) {
      const int on = 1;
      ::setsockopt(socket->Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(socket->Fd(), reinterpret_cast<const sockaddr*>(&Address.Addr), Address.Len) != 0) {
        const int code = errno;
        Fail(SocketErrorMessage("Cannot bind to address " + Quoted(FHostname), code), code);
      }
    } else {
      ConnectSocket(socket->Fd(), timeoutMs);
    }
  }
  Finish();
}

bool TConnector::WaitFor(int milliseconds) {
  std::unique_lock guard(FLock);
  // The predicate covers spurious wake-ups and a finish that came before the wait. Being abandoned
  // also ends the wait, with false unless the attempt had finished as well.
  FDone.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return FFinished || FAbandoned; });
  return FFinished;
}

void TConnector::Abandon() {
  {
    std::lock_guard guard(FLock);
    // The flag stops steps not yet begun, and the shutdown ends a connect already waiting in poll.
    // Neither interrupts a running ResolveHost.
    FAbandoned = true;
    if (Socket) Socket->ShutDown();
  }
  FDone.notify_all();
}

// ---- TKdVioTcp ----

TKdVioTcp::TKdVioTcp(const TProxyOptions* proxyOptions, WideString providerName, WideString hostname, int port,
                     TIPVersion ipVersion)
    : TKdVioSocket(std::move(hostname), port, ipVersion), FProviderName(std::move(providerName)) {
  if (proxyOptions) FProxyOptions.Assign(*proxyOptions);
}

// Closes here and not just in the base destructor: once this destructor has ended, virtual calls
// made while closing no longer reach this class's overrides, AbortPending among them.
TKdVioTcp::~TKdVioTcp() {
  try {
    Close();
  } catch (...) {
  }
}

void TKdVioTcp::AbortPending() {
  // Runs under hLockSd and takes the connector's FLock inside it. Keep that order: code that took
  // hLockSd while holding FLock could deadlock with an Abort.
  if (FConnector) FConnector->Abandon();
}

// Makes one attempt at the proxy, the target or the bind address. A failed attempt answers false
// with the reason in LastError, while a failure to set socket options throws. Both go through
// Abort first, so no half-prepared socket remains in FSd.
bool TKdVioTcp::TryConnect() {
  // The last attempt's abort is forgotten before the vio reads as open again: a
  // Close that comes once it does must stop this attempt, and it may be the only
  // one (a later Close finds the vio closed and only waits).
  {
    std::lock_guard guard(hLockSd);
    FAborted = false;
  }
  TKdVio::TryConnect();
  FLocalSockAddr = {};
  FRemoteSockAddr = {};
  ClearLastError();
  if (FHostName.empty()) FHostName = u"localhost";

  WideString host = FHostName;
  int port = FPort;
  if (FConnectMode == TKdConnectMode::cmBind) {
    host = FBindAddress;
  } else if (!FProxyOptions.Hostname.empty()) {
    host = FProxyOptions.Hostname;
    port = FProxyOptions.Port;
  }

  // AcquireSocket is null for a fresh attempt. After BindForConnect it is the bound socket, which
  // the connector then connects instead of creating one.
  auto connector = std::make_shared<TConnector>(host, port, FIPVersion, FConnectMode, AcquireSocket());
  {
    std::lock_guard guard(hLockSd);
    FConnector = connector;
    // A Close from another thread after this attempt began, but before the
    // connector was known, found nothing to stop: stop it now.
    if (FAborted) connector->Abandon();
  }
  // Widened before multiplying, then clamped: 3,000,000 seconds make 3,000,000,000 ms, above
  // INT_MAX (2,147,483,647). A time-out of 0 or less means no limit and becomes -1.
  const long long milliseconds = static_cast<long long>(FConnectionTimeout) * 1000;
  const int timeoutMs = FConnectionTimeout <= 0 ? -1 : static_cast<int>(std::min<long long>(milliseconds, INT_MAX));
  bool finished = true;
  if (timeoutMs < 0 || IsAddressLiteral(host)) {
    // Without a time-out, or for an address no name server need resolve, the
    // attempt runs here: the connect's own wait keeps the time-out.
    connector->Execute(timeoutMs);
  } else {
    // A name server may take any time: the attempt runs on a thread of its
    // own, waited for within the time-out.
    std::thread worker = StartCleanThread([connector] { connector->Execute(-1); });
    // False at the time-out, and also when an Abort from another thread abandoned the connector.
    // The worker has no limit of its own (-1), and the lambda's copy of the pointer keeps the
    // connector alive after a detach.
    finished = connector->WaitFor(timeoutMs);
    // A finished attempt's thread is ending: wait for it, so no thread of the
    // driver outlives what started it. Only an attempt given up at its
    // time-out is left to end by itself (its resolver may block for long).
    if (finished) {
      worker.join();
    } else {
      worker.detach();
      connector->Abandon();
      SetLastError(W(ConnectTimedOutMessage(host)), 0);
    }
  }

  bool connected = false;
  {
    // One locked step turns the connector's result into FSd. An Abort before it shows in FAborted,
    // and one after it finds FSd to shut down, so none falls between.
    std::lock_guard guard(hLockSd);
    FConnector.reset();
    // The worker may still be writing connector->Error, so it is not read here. An Abort ends
    // WaitFor early as well, and its text then replaces the time-out text set above.
    if (!finished) {
      if (FAborted) SetLastError(u"Socket was aborted", 0);
    } else if (!connector->Error.empty()) {
      SetLastError(connector->Error, connector->ErrorCode);
    } else if (FAborted) {
      SetLastError(u"Socket was aborted", 0);
    } else {
      FSd = connector->Socket;
      FRemoteSockAddr = connector->Address;
      connected = true;
    }
  }
  if (!connected) {
    Abort();
    return false;
  }
  try {
    const int fd = connector->Socket->Fd();
    if (FConnectMode == TKdConnectMode::cmConnect) SetIntSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    ApplySocketSettings(fd);
  } catch (...) {
    Abort();
    throw;
  }
  return true;
}

void TKdVioTcp::RaiseLastError() {
  if (LastError().empty()) throw SocketException("Unknown socket error");
  throw SocketException(LastError(), LastErrorCode());
}

void TKdVioTcp::ConnectOrRaise() {
  if (!TryConnect()) RaiseLastError();
}

void TKdVioTcp::Connect() {
  FConnectMode = TKdConnectMode::cmConnect;
  const bool throughProxy = !FProxyOptions.Hostname.empty();
  // The target goes into the CONNECT request line: a line break would let it add headers.
  if (throughProxy && FHostName.find_first_of(u"\r\n") != WideString::npos)
    throw SocketException("Invalid host name for the HTTP proxy: it contains a line break");
  ConnectOrRaise();
  if (throughProxy) {
    try {
      // TryConnect has reached just the proxy; the tunnel to FHostName exists once ProxyConnect
      // returns. If it throws, the socket is dropped, as the rest of a half-read reply would
      // otherwise be taken for server data.
      ProxyConnect();
    } catch (...) {
      Abort();
      throw;
    }
  }
}

// ---- listening side ----

void TKdVioTcp::Bind() {
  if (Connected()) throw SocketException("Socket error");
  if (FBindAddress.empty()) FBindAddress = FIPVersion == TIPVersion::ivIPv4 ? u"0.0.0.0" : u"::";
  // TryConnect reads the mode, so it is switched for that one call and put back on both ways out.
  // Left at cmBind, a later TryConnect would bind again instead of connecting.
  FConnectMode = TKdConnectMode::cmBind;
  bool bound = false;
  try {
    bound = TryConnect();
  } catch (...) {
    FConnectMode = TKdConnectMode::cmConnect;
    throw;
  }
  FConnectMode = TKdConnectMode::cmConnect;
  if (!bound) RaiseLastError();
}

void TKdVioTcp::BindForConnect() {
  const int port = FPort;
  // Port 0 lets the system choose the local port. FPort is put back on both ways out, because the
  // Connect that follows needs the server's port.
  FPort = 0;
  try {
    Bind();
  } catch (...) {
    FPort = port;
    throw;
  }
  FPort = port;
}

void TKdVioTcp::Listen(int backlog) {
  TSocketRef socket = RequireSocket();
  const linger lingerOn{1, 5};
  ::setsockopt(socket->Fd(), SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn);
  if (::listen(socket->Fd(), backlog) != 0) {
    const int code = errno;
    const std::string message = SocketErrorMessage("Error on listening for incoming connection", code);
    SetLastError(W(message), code);
    Abort();
    throw SocketException(message, code);
  }
}

void TKdVioTcp::Accept(int& newSd, TSockAddr& from) {
  TSocketRef socket = RequireSocket();
  from = {};
  // accept4 reads Len as the room available and overwrites it with the address's real length.
  from.Len = sizeof from.Addr;
  for (;;) {
    newSd = ::accept4(socket->Fd(), reinterpret_cast<sockaddr*>(&from.Addr), &from.Len, SOCK_CLOEXEC);
    if (newSd >= 0) return;
    if (errno != EINTR) break;
  }
  const int code = errno;
  from = {};
  throw SocketException(SocketErrorMessage("Error on accepting of incoming connection attempt", code), code);
}

std::unique_ptr<TKdVioTcp> TKdVioTcp::CreateNew(int newSd, const TSockAddr& from) {
  auto accepted = std::make_unique<TKdVioTcp>();
  {
    // The handle takes over newSd before the options are set: if one of them throws, destroying
    // accepted closes the descriptor. Keep-alive is copied from this listening socket.
    std::lock_guard guard(accepted->hLockSd);
    accepted->FSd = std::make_shared<TSocketHandle>(newSd);
  }
  accepted->FRemoteSockAddr = from;
  SetIntSocketOption(newSd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntSocketOption(newSd, SOL_SOCKET, SO_KEEPALIVE, GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));
  return accepted;
}

void TKdVioTcp::BeginConnect(const WideString& host, int port, TIPVersion ipVersion,
                             const std::function<void()>& callback) {
  if (FBeginConnect) throw SocketException("Socket error");
  FBeginConnect = true;
  SetHost(host);
  SetPort(port);
  SetIPVersion(ipVersion);
  Connect();
  if (callback) callback();
}

void TKdVioTcp::EndConnect() {
  if (!FBeginConnect) throw SocketException("Socket error");
  FBeginConnect = false;
}

// Blocks in Accept, then keeps the connection in FAcceptedSocket until EndAccept moves it out. The
// callback runs on the calling thread before this returns, so it may call EndAccept itself.
void TKdVioTcp::BeginAccept(const std::function<void()>& callback) {
  if (FBeginAccept || FAcceptedSocket) throw SocketException("Socket error");
  FBeginAccept = true;
  int newSd = -1;
  TSockAddr from;
  Accept(newSd, from);
  FAcceptedSocket = CreateNew(newSd, from);
  if (callback) callback();
}

std::unique_ptr<TKdVioTcp> TKdVioTcp::EndAccept() {
  if (!FBeginAccept || !FAcceptedSocket) throw SocketException("Socket error");
  FBeginAccept = false;
  return std::move(FAcceptedSocket);
}

// ---- options and addresses ----

int TKdVioTcp::GetSocketOption(int optionLevel, int optionName) {
  TSocketRef socket = RequireSocket();
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(socket->Fd(), optionLevel, optionName, &value, &length) != 0) {
    const int code = errno;
    throw SocketException(SocketErrorMessage("Error on retrieving socket options", code), code);
  }
  return value;
}

void TKdVioTcp::SetSocketOption(int optionLevel, int optionName, int optionValue) {
  TSocketRef socket = RequireSocket();
  SetIntSocketOption(socket->Fd(), optionLevel, optionName, optionValue);
}

void TKdVioTcp::ShutDown(int how) {
  if (TSocketRef socket = AcquireSocket(); socket && socket->OpenedHere()) ::shutdown(socket->Fd(), how);
}

// Answers 0, which ReadNoWait and WriteNoWait pass on as nothing transferred, with EPERM and the
// reason in LastError. A forked child using the shared connection would mix its bytes into the
// parent's session.
int TKdVioTcp::RefuseInChild(const TSocketHandle& socket, const char* direction) {
  const std::string reason = KdInheritedSessionText(socket.OpenedBy());
  SetLastError(W("Error on data " + std::string(direction) + " the connection: " + reason), EPERM);
  return 0;
}

const TSockAddr& TKdVioTcp::RemoteSockAddr() {
  if (FRemoteSockAddr.Empty()) throw SocketException("Socket not connected");
  return FRemoteSockAddr;
}

const TSockAddr& TKdVioTcp::LocalSockAddr() {
  // Asked of the system once and kept until TryConnect clears it. A set FRemoteSockAddr shows that
  // a socket was obtained; after Bind it holds the bind address.
  if (FLocalSockAddr.Empty() && !FRemoteSockAddr.Empty()) {
    TSocketRef socket = RequireSocket();
    TSockAddr local;
    local.Len = sizeof local.Addr;
    if (::getsockname(socket->Fd(), reinterpret_cast<sockaddr*>(&local.Addr), &local.Len) != 0) {
      const int code = errno;
      throw SocketException(SocketErrorMessage("Socket error", code), code);
    }
    FLocalSockAddr = local;
  }
  if (FLocalSockAddr.Empty()) throw SocketException("Socket not connected");
  return FLocalSockAddr;
}

WideString TKdVioTcp::GetLocalIP() { return SockAddrToIP(LocalSockAddr()); }
WideString TKdVioTcp::GetRemoteIP() { return SockAddrToIP(RemoteSockAddr()); }
int TKdVioTcp::GetLocalPort() { return SockAddrPort(LocalSockAddr()); }
int TKdVioTcp::GetRemotePort() { return SockAddrPort(RemoteSockAddr()); }

WideString SockAddrToIP(const TSockAddr& address) {
  char text[64];
  if (address.Family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.Addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return W(text);
  }
  if (address.Family() == AF_INET6) {
    const uint8_t* bytes = reinterpret_cast<const sockaddr_in6*>(&address.Addr)->sin6_addr.s6_addr;
    std::string result;
    for (int group = 0; group < 8; ++group) {
      // Two bytes in network order form each group: 0xFE and 0x80 give (0xFE << 8) | 0x80, printed
      // as FE80. Zero groups are written out, so ::1 becomes 0:0:0:0:0:0:0:1.
      std::snprintf(text, sizeof text, group ? ":%X" : "%X", (bytes[2 * group] << 8) | bytes[2 * group + 1]);
      result += text;
    }
    return W(result);
  }
  throw SocketException("Unknown socket error");
}

int SockAddrPort(const TSockAddr& address) {
  if (address.Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address.Addr)->sin_port);
  if (address.Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.Addr)->sin6_port);
  throw SocketException("Unknown socket error");
}

// ---- data transfer ----

void SetTransportsUnloading(bool value) noexcept { gTransportsUnloading.store(value); }
bool TransportsUnloading() noexcept { return gTransportsUnloading.load(); }

// Makes one successful recv, which may wait up to the receive time-out and bring fewer bytes than
// count. For a positive count, 0 is the end of the stream when LastError is empty and a failure
// when it is set; during unloading the two look alike.
int TKdVioTcp::ReadNoWait(uint8_t* buffer, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Negative offset or count");
  TSocketRef socket = RequireSocket();
  if (!socket->OpenedHere()) return RefuseInChild(*socket, "reading from");
  ClearLastError();
  for (;;) {
    const ssize_t n = ::recv(socket->Fd(), buffer + offset, static_cast<size_t>(count), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) break;
  }
  // SO_RCVTIMEO expiry shows as EAGAIN; report it as the time-out it is.
  const int code = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
  if (!TransportsUnloading())
    SetLastError(W(SocketErrorMessage("Error on data reading from the connection", code)), code);
  return 0;
}

int TKdVioTcp::WriteNoWait(const uint8_t* buffer, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Negative offset or count");
  TSocketRef socket = RequireSocket();
  if (!socket->OpenedHere()) return RefuseInChild(*socket, "writing to");
  ClearLastError();
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE here instead of a SIGPIPE,
    // which by default ends the process. The answer may be less than count.
    const ssize_t n = ::send(socket->Fd(), buffer + offset, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) break;
  }
  const int code = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
  if (!TransportsUnloading())
    SetLastError(W(SocketErrorMessage("Error on data writing to the connection", code)), code);
  return 0;
}

bool TKdVioTcp::PeerClosed(int& errorCode) {
  errorCode = 0;
  // Bytes read ahead are still to be consumed, so the end is not reported before them.
  if (ReadAheadCount() > 0) return false;
  TSocketRef socket = AcquireSocket();
  if (!socket) return false;  // closed here: the owner knows why
  uint8_t byte;
  for (;;) {
    // Looks without taking the byte or waiting: 0 is an orderly end, EAGAIN an open connection
    // with nothing to read.
    const ssize_t n = ::recv(socket->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno != EINTR) break;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  // The system reports a reset once, to this look: the error is the caller's now.
  errorCode = errno;
  return true;
}

int TKdVioTcp::Write(const uint8_t* buffer, int offset, int count) {
  // Without a socket this answers 0 with LastError set, as a failed send does, where WriteNoWait
  // would throw through RequireSocket.
  if (!Connected()) {
    SetLastError(u"Error on data writing to the connection: Invalid socket", 0);
    return 0;
  }
  return TKdVio::Write(buffer, offset, count);
}

int TKdVioTcp::Available() {
  TSocketRef socket = RequireSocket();
  int count = 0;
  if (::ioctl(socket->Fd(), FIONREAD, &count) != 0) {
    const int code = errno;
    throw SocketException(SocketErrorMessage("Error on retrieving socket options", code), code);
  }
  return count;
}

// ---- HTTP proxy ----

void TKdVioTcp::ProxyConnect() {
  WideString target = FHostName;
  if (LooksLikeIPv6Literal(FHostName)) target = u"[" + target + u"]";  // host:port must stay unambiguous
  WideString userAgent;
  if (FProviderName.find_first_not_of(u' ') != WideString::npos) userAgent = u"\r\nUser-Agent: " + FProviderName;
  const WideString port = W(std::to_string(FPort));

  WideString text;
  if (!FProxyOptions.Username.empty()) {
    const std::string credentials = Utf16ToUtf8(FProxyOptions.Username + u":" + FProxyOptions.Password);
    const Bytes encoded = TBase64::Encode(Bytes(credentials.begin(), credentials.end()));
    text = u"CONNECT " + target + u":" + port + u" HTTP/1.1" + userAgent + u"\r\nProxy-Authorization: Basic " +
           W(std::string(encoded.begin(), encoded.end())) + u"\r\n\r\n";
  } else {
    text = u"CONNECT " + target + u":" + port + u" HTTP/1.0" + userAgent + u"\r\n\r\n";
  }
  const std::string request = WideToAnsi(text);
  const int length = static_cast<int>(request.size());
  if (Write(reinterpret_cast<const uint8_t*>(request.data()), 0, length) != length) RaiseLastError();

  // Read the reply head without reading past its blank line: the next byte
  // already belongs to the tunnelled stream.
  static constexpr char End[] = "\r\n\r\n";
  uint8_t head[1000];
  int headLength = 0;
  // The shortest reply that can pass, "HTTP/1.1 200" and a blank line, is 12 + 4 = 16 bytes, so
  // the first read cannot run past the head.
  int want = 16;
  for (;;) {
    const int n = ReadNoWait(head, headLength, want);
    if (n < 1) {
      if (LastError().empty()) throw SocketException("The HTTP proxy closed the connection");
      RaiseLastError();
    }
    headLength += n;
    int matched = 0;  // trailing bytes that begin "\r\n\r\n"
    // Longest match first: after "\r\n\r" the match is 3, not the 1 of its last byte. "HTTP/1.1
    // 200 OK" with its blank line is 19 bytes: the first 16 end in "\r", so matched is 1, and the
    // next read asks for the 3 still needed.
    for (int k = 4; k > 0 && matched == 0; --k)
      if (headLength >= k && std::memcmp(head + headLength - k, End, static_cast<size_t>(k)) == 0) matched = k;
    if (matched == 4) break;
    // Keeps reads inside head: from 995 bytes, a further read of at most 4 reaches 999 of its
    // 1000.
    if (headLength >= 996) throw SocketException("HTTP response is very large");
    want = 4 - matched;
  }

  const WideString reply = CodePageToWide(AnsiCodePage(), head, static_cast<size_t>(headLength - 4));
  // A reply shorter than 9 characters gives a shorter version, which matches neither text and
  // throws, so position 9 exists below.
  const WideString version = reply.substr(0, 9);
  if (version != u"HTTP/1.1 " && version != u"HTTP/1.0 ") throw SocketException(u"Unknown HTTP version: " + version);
  if (reply.compare(9, 3, u"200") != 0) throw SocketException(u"HTTP error: " + HeadOnOneLine(reply.substr(9)));
}

}  // namespace tarnell

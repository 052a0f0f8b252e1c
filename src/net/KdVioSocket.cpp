/*
 * Holds what the socket transports share: a descriptor owned by reference count, host resolution
 * into a TSockAddr, option setting that throws on failure, and the settings a connection starts
 * with. The target can change only while no socket is held. Calls that use the descriptor take a
 * reference through AcquireSocket and do not hold hLockSd while they wait. Abort can therefore run
 * from another thread: it shuts the socket down and drops FSd, and the descriptor closes with the
 * last reference.
 */
#include "net/KdVioSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnell {

// ---- socket handle ----

TSocketHandle::~TSocketHandle() { ::close(FFd); }

void TSocketHandle::ShutDown() noexcept {
  if (OpenedHere()) ::shutdown(FFd, SHUT_RDWR);
}

void TSocketHandle::ShutDownWrites() noexcept {
  if (OpenedHere()) ::shutdown(FFd, SHUT_WR);
}

// ---- addresses ----

void TSockAddr::SetPort(int port) {
  const uint16_t netPort = htons(static_cast<uint16_t>(port));
  if (Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&Addr)->sin6_port = netPort;
  else
    reinterpret_cast<sockaddr_in*>(&Addr)->sin_port = netPort;
}

bool LooksLikeIPv6Literal(WideStringView host) {
  bool colon = false;
  for (char16_t c : host) {
    if (c == u':')
      colon = true;
    else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'%' ||
               c == u'/'))
      return false;
  }
  // The colon decides: "db1" has letters and digits alone and counts as a name, while
  // "fe80::1%eth0" passes. A dot anywhere has already answered false.
  return colon;
}

bool IsAddressLiteral(WideStringView host) {
  const std::string name = Utf16ToUtf8(host);
  if (name.find('\0') != std::string::npos) return false;
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

int ResolveHost(const WideString& host, TIPVersion ipVersion, TSockAddr& address) {
  addrinfo hints{};
  switch (ipVersion) {
    case TIPVersion::ivIPv4: hints.ai_family = AF_INET; break;
    // A name is looked up for either family, so the answer for ivIPv6 can be an IPv4 address; the
    // caller must take the family from the result.
    case TIPVersion::ivIPv6: hints.ai_family = LooksLikeIPv6Literal(host) ? AF_INET6 : AF_UNSPEC; break;
    case TIPVersion::ivIPBoth: hints.ai_family = AF_UNSPEC; break;
  }
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The resolver here takes names in the locale's encoding, UTF-8.
  const std::string name = Utf16ToUtf8(host);
  if (name.find('\0') != std::string::npos) return EAI_NONAME;  // would resolve a shorter name

  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  // EAI_SYSTEM says the reason is in errno. UnknownHostMessage tells the two kinds of code apart
  // by sign: resolver codes are negative, errno values positive.
  if (rc != 0) return rc == EAI_SYSTEM ? errno : rc;
  // Copied because freeaddrinfo releases the list. The port is still 0, as no service was asked
  // for, so SetPort must follow.
  std::memcpy(&address.Addr, list->ai_addr, list->ai_addrlen);
  address.Len = list->ai_addrlen;
  ::freeaddrinfo(list);
  return 0;
}

std::string UnknownHostMessage(WideStringView host, int code) {
  std::string text = "Unknown host '" + Utf16ToUtf8(host) + "': ";
  // Negative codes are the resolver's own, with texts of their own.
  if (code < 0) return text + ::gai_strerror(code) + " (resolver error " + std::to_string(code) + ")";
  return text + SystemErrorText(code) + ' ' + SocketErrorCodeText(code);
}

std::string HostPortText(std::string_view host, int port) {
  const std::string name(host);
  const std::string shown = name.find(':') != std::string::npos ? "[" + name + "]" : name;  // an IPv6 address
  return shown + ":" + std::to_string(port);
}

// ---- socket options ----

void SetIntSocketOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    // Saved first, since building the message may change errno.
    const int code = errno;
    throw SocketException(SocketErrorMessage("Error on setting socket options", code), code);
  }
}

void SetTimeoutSocketOption(int fd, int name, int seconds) {
  timeval tv{};
  // To the system a zero timeval means no limit, so 0 and negative seconds both wait without end.
  tv.tv_sec = seconds > 0 ? seconds : 0;
  if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) != 0) {
    const int code = errno;
    throw SocketException(SocketErrorMessage("Error on setting socket options", code), code);
  }
}

// ---- TKdVioSocket ----

TKdVioSocket::TKdVioSocket(WideString hostname, int port, TIPVersion ipVersion)
    : FHostName(std::move(hostname)), FPort(port), FIPVersion(ipVersion) {}

TKdVioSocket::~TKdVioSocket() {
  try {
    Close();
  } catch (...) {
  }
}

TSocketRef TKdVioSocket::AcquireSocket() {
  // The copy is made under the lock and outlives it: an Abort that resets FSd meanwhile cannot
  // close the descriptor the caller is using.
  std::lock_guard guard(hLockSd);
  return FSd;
}

TSocketRef TKdVioSocket::RequireSocket() {
  TSocketRef socket = AcquireSocket();
  if (!socket) throw SocketException("Socket not connected");
  return socket;
}

int TKdVioSocket::GetSocket() {
  TSocketRef socket = AcquireSocket();
  return socket ? socket->Fd() : -1;
}

bool TKdVioSocket::Connected() { return AcquireSocket() != nullptr; }

void TKdVioSocket::CheckNotConnected(const char* message) {
  if (!Connected()) return;
  SetLastError(W(message), 0);
  throw SocketException(message);
}

void TKdVioSocket::SetHost(const WideString& value) {
  CheckNotConnected("Cannot change host for the active connection");
  FHostName = value;
}

void TKdVioSocket::SetBindAddress(const WideString& value) {
  CheckNotConnected("Cannot change host for the active connection");
  FBindAddress = value;
}

void TKdVioSocket::SetPort(int value) {
  CheckNotConnected("Cannot change port for the active connection");
  FPort = value;
}

void TKdVioSocket::SetIPVersion(TIPVersion value) {
  CheckNotConnected("Cannot change TCP/IP version for the active connection");
  FIPVersion = value;
}

void TKdVioSocket::SetSendTimeout(int value) {
  if (value == FSendTimeout) return;
  FSendTimeout = value;
  if (TSocketRef socket = AcquireSocket(); socket && value > 0)
    SetTimeoutSocketOption(socket->Fd(), SO_SNDTIMEO, value);
}

void TKdVioSocket::SetReceiveTimeout(int value) {
  if (value == FReceiveTimeout) return;
  FReceiveTimeout = value;
  if (TSocketRef socket = AcquireSocket()) SetTimeoutSocketOption(socket->Fd(), SO_RCVTIMEO, value);
}

void TKdVioSocket::SetSendBuffer(int value) {
  if (value == FSendBuffer) return;
  FSendBuffer = value;
  if (TSocketRef socket = AcquireSocket(); socket && value > 0)
    SetIntSocketOption(socket->Fd(), SOL_SOCKET, SO_SNDBUF, value);
}

void TKdVioSocket::SetReceiveBuffer(int value) {
  if (value == FReceiveBuffer) return;
  FReceiveBuffer = value;
  if (TSocketRef socket = AcquireSocket()) SetIntSocketOption(socket->Fd(), SOL_SOCKET, SO_RCVBUF, value);
}

// Skips values a new socket already has: no send limit at 0, the system's buffers at
// DefaultBufferSize. The receive time-out is written even at 0, which means no limit.
void TKdVioSocket::ApplySocketSettings(int fd) {
  if (FSendTimeout != 0) SetTimeoutSocketOption(fd, SO_SNDTIMEO, FSendTimeout);
  SetTimeoutSocketOption(fd, SO_RCVTIMEO, FReceiveTimeout);
  if (FSendBuffer != DefaultBufferSize) SetIntSocketOption(fd, SOL_SOCKET, SO_SNDBUF, FSendBuffer);
  if (FReceiveBuffer != DefaultBufferSize) SetIntSocketOption(fd, SOL_SOCKET, SO_RCVBUF, FReceiveBuffer);
}

void TKdVioSocket::BeforeClose() {
  if (TSocketRef socket = AcquireSocket()) socket->ShutDownWrites();
}

void TKdVioSocket::Abort() {
  // Held throughout, AbortPending included, and std::mutex is not recursive: an override that
  // called AcquireSocket or Connected would deadlock. FAborted stays set afterwards, so a connect
  // attempt can notice an Abort that found no socket yet.
  std::lock_guard guard(hLockSd);
  FAborted = true;
  AbortPending();
  if (FSd) {
    FSd->ShutDown();
    FSd.reset();
  }
}

bool TKdVioSocket::WaitForData(int millisecondsTimeout) {
  TSocketRef socket = RequireSocket();
  ClearLastError();
  pollfd entry{socket->Fd(), POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&entry, 1, millisecondsTimeout < 0 ? -1 : millisecondsTimeout);
    // The count is positive for a hang-up or socket error too, so true means a read will not
    // block, not that bytes are there.
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) break;
  }
  const int code = errno;
  SetLastError({}, code);
  // No socket any more means another thread closed it during the wait: answer false with the code
  // recorded, without an exception.
  if (!Connected()) return false;
  const std::string message = SocketErrorMessage("Error on data waiting from the connection", code);
  SetLastError(W(message), code);
  throw SocketException(message, code);
}

}  // namespace tarnell

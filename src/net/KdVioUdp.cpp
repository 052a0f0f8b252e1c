/*
 * Sends and receives single datagrams on a socket that CreateSocket must make first; until then
 * Write and Read answer -1. The host's address is looked up on first need and kept in
 * FHostAddrInfo, which CreateSocket, Write and ReadFromHost share. Read records each sender in
 * FFromAddr, and ReadFromHost compares that with the kept address. Closing forgets both addresses,
 * so the next use resolves the name again.
 */
#include "net/KdVioUdp.h"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tarnell {

namespace {

// All ones in the family of the socket.
TSockAddr BroadcastAddress(int family) {
  TSockAddr address;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.Addr);
    in6->sin6_family = AF_INET6;
    std::memset(&in6->sin6_addr, 0xFF, sizeof in6->sin6_addr);
    address.Len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address.Addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = INADDR_BROADCAST;
    address.Len = sizeof *in;
  }
  return address;
}

// Compares the addresses alone: a datagram sent from another port of the same host still matches.
// Different families never match.
bool SameHost(const TSockAddr& a, const TSockAddr& b) {
  if (a.Family() != b.Family()) return false;
  if (a.Family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a.Addr)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b.Addr)->sin_addr.s_addr;
  if (a.Family() == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.Addr)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b.Addr)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

}  // namespace

TKdVioUdp::TKdVioUdp(WideString hostname, int port, TIPVersion ipVersion)
    : TKdVioSocket(std::move(hostname), port, ipVersion) {}

TKdVioUdp::~TKdVioUdp() {
  // An exception leaving a destructor would end the process, so a failure while closing is
  // dropped.
  try {
    Close();
  } catch (...) {
  }
}

bool TKdVioUdp::ResolveHostAddress(int& code) {
  code = 0;
  if (!FHostAddrInfo.Empty()) return true;
  code = ResolveHost(FHostName, FIPVersion, FHostAddrInfo);
  if (code == 0) return true;
  // Clears whatever the failed lookup left, so the next call tries again instead of taking it for
  // a resolved address.
  FHostAddrInfo = {};
  return false;
}

void TKdVioUdp::CreateSocket() {
  KD_ASSERT(!Connected(), "The datagram socket exists already");
  ClearLastError();
  int family = FIPVersion == TIPVersion::ivIPv6 ? AF_INET6 : AF_INET;
  // The socket's family has to fit the address Write will send to, so it follows the resolved
  // host, or "localhost" without a host name. A failed lookup is no error here: the family chosen
  // from FIPVersion stays, and Write reports the unknown host.
  if (FHostName.empty()) {
    TSockAddr local;
    if (ResolveHost(u"localhost", FIPVersion, local) == 0) family = local.Family();
  } else if (int code; ResolveHostAddress(code)) {
    family = FHostAddrInfo.Family();
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    const int code = errno;
    throw SocketException(SocketErrorMessage("Cannot create UDP socket", code), code);
  }
  auto socket = std::make_shared<TSocketHandle>(fd);
  FFamily = family;
  if (FIsBroadcast) SetIntSocketOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  // Published last, once the broadcast option is set, so another thread doesn't pick up a
  // half-prepared socket.
  std::lock_guard guard(hLockSd);
  FAborted = false;
  FSd = std::move(socket);
}

void TKdVioUdp::Connect() { throw SocketException("A datagram socket is a type of connectionless network socket"); }

int TKdVioUdp::Fail(std::string_view prefix, int code) {
  SetLastError(W(SocketErrorMessage(prefix, code)), code);
  return -1;
}

int TKdVioUdp::Write(const uint8_t* buffer, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Negative offset or count");
  ClearLastError();
  TSocketRef socket = AcquireSocket();
  if (!socket) {
    SetLastError(u"Socket not connected", 0);
    return -1;
  }
  TSockAddr target;
  if (FIsBroadcast) {
    target = BroadcastAddress(FFamily);
  } else {
    int code;
    if (!ResolveHostAddress(code)) {
      SetLastError(W(UnknownHostMessage(FHostName, code)), code);
      return -1;
    }
    target = FHostAddrInfo;
  }
  // Sets the port on the local copy, for the broadcast and the host address alike; FHostAddrInfo
  // stays as resolved.
  target.SetPort(FPort);
  for (;;) {
    const ssize_t n = ::sendto(socket->Fd(), buffer + offset, static_cast<size_t>(count), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&target.Addr), target.Len);
    if (n >= 0) return static_cast<int>(n);
    // A signal that interrupts the call is no failure: the send is repeated.
    if (errno != EINTR) return Fail("Error on data writing to the connection", errno);
  }
}

int TKdVioUdp::Read(uint8_t* buffer, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Negative offset or count");
  TSocketRef socket = AcquireSocket();
  if (!socket) {
    SetLastError(u"Socket not connected", 0);
    return -1;
  }
  pollfd entry{socket->Fd(), POLLIN, 0};
  // Seconds to milliseconds: 30 gives 30000, zero or less polls without waiting, and from 2147483
  // up the wait is capped at INT_MAX because the product could overflow an int.
  const int waitMs = FReceiveTimeout <= 0 ? 0 : FReceiveTimeout >= INT_MAX / 1000 ? INT_MAX : FReceiveTimeout * 1000;
  if (::poll(&entry, 1, waitMs) <= 0) return 0;
  ClearLastError();
  FFromAddr = {};
  // recvfrom reads this length as the room available and overwrites it with the sender's real
  // address length.
  FFromAddr.Len = sizeof FFromAddr.Addr;
  for (;;) {
    const ssize_t n = ::recvfrom(socket->Fd(), buffer + offset, static_cast<size_t>(count), 0,
                                 reinterpret_cast<sockaddr*>(&FFromAddr.Addr), &FFromAddr.Len);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) {
      FFromAddr = {};
      return Fail("Error on data reading from the connection", errno);
    }
  }
}

int TKdVioUdp::ReadFromHost(uint8_t* buffer, int offset, bool& fromHost, int count) {
  fromHost = false;
  const int n = Read(buffer, offset, count);
  int code;
  // The sender counts as the host only if a non-empty datagram came and the host name resolves;
  // otherwise fromHost stays false.
  if (n > 0 && !FHostName.empty() && ResolveHostAddress(code)) fromHost = SameHost(FFromAddr, FHostAddrInfo);
  return n;
}

int TKdVioUdp::ReadNoWait(uint8_t*, int, int) { RaiseAssertion("Use ReadFrom instead", __FILE__, __LINE__); }

int TKdVioUdp::WriteNoWait(const uint8_t*, int, int) {
  RaiseAssertion("Use WriteTo instead", __FILE__, __LINE__);
}

void TKdVioUdp::AfterClose() {
  TKdVioSocket::AfterClose();
  FHostAddrInfo = {};
  FFromAddr = {};
}

}  // namespace tarnell

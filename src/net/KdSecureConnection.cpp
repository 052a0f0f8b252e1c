/*
 * Moves an HTTP client's bytes over one transport, plain TCP or a secure channel, with a growable
 * read buffer in front of it. CreateVio or InitVio has to build the transport before Connect;
 * Disconnect gives it up, after which another may be created. ReadLine, Read and
 * CheckForDataOnSource work on the bytes between FReadPos and FWritePos and refill them through
 * ReadIntoBuffer, so lines and body bytes can be read in turn without loss. FLock covers creating,
 * closing and the validity checks, while reads and writes run without it. The version, text and
 * address helpers touch no connection state.
 */
#include "net/KdSecureConnection.h"

#include <algorithm>
#include <cstring>

#include "core/KdDateUtils.h"
#include "net/KdConnectionPool.h"
#include "net/KdVioHandler.h"
#include "net/KdVioTcp.h"

namespace tarnell {

namespace {

// Plain equality, case included, since paths and key text that differ in case may be different
// credentials.
bool SameCertificateSettings(const TSSLOptions& a, const TSSLOptions& b) {
  return a.CA == b.CA && a.Cert == b.Cert && a.Key == b.Key && a.IdentityDNSName == b.IdentityDNSName &&
         a.IgnoreServerCertificateValidity == b.IgnoreServerCertificateValidity &&
         a.IgnoreServerCertificateConstraints == b.IgnoreServerCertificateConstraints &&
         a.TrustServerCertificate == b.TrustServerCertificate;
}

// The limit of nine digits keeps std::stoi in Parse from overflowing: 999999999 still fits a
// 32-bit int. Signs and blanks are refused, which std::stoi alone would accept.
bool IsDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool SameTextNarrow(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter too: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string TrimNarrow(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone ends here, so the search from the end below is sure to find a character.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// ---- THvVersion ----

std::string THvVersion::ToString() const {
  std::string result = std::to_string(Major) + "." + std::to_string(Minor);
  if (Build >= 0) result += "." + std::to_string(Build);
  if (Revision >= 0) result += "." + std::to_string(Revision);
  return result;
}

THvVersion THvVersion::Parse(std::string_view value) {
  // Fields not given keep -1, so "4.10" becomes 4, 10, -1, -1 and ToString leaves the last two out
  // again.
  int fields[4] = {-1, -1, -1, -1};
  int count = 0;
  for (size_t start = 0;;) {
    const size_t dot = value.find('.', start);
    const std::string_view field = value.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The count is tested before the store below, so a fifth field throws instead of writing past
    // the array. A trailing dot, as in "1.", yields an empty last field and is refused as well.
    if (count == 4 || !IsDecimal(field)) throw EConvertError("Invalid version format");
    fields[count++] = std::stoi(std::string(field));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count < 2) throw EConvertError("Invalid version format");
  return THvVersion(fields[0], fields[1], fields[2], fields[3]);
}

bool THvVersion::IsEqual(const THvVersion& other) const {
  return Major == other.Major && Minor == other.Minor && Build == other.Build && Revision == other.Revision;
}

// ---- THvSecureConnectionParameters ----

bool THvSecureConnectionParameters::Equals(const THvSecureConnectionParameters* other) const {
  // Names compared through SameTextNarrow ignore case, but the proxy password must match exactly.
  // A null other is unequal.
  return other != nullptr && MinPoolSize == other->MinPoolSize && MaxPoolSize == other->MaxPoolSize &&
         ConnectionLifeTime == other->ConnectionLifeTime && MaxIdleTime == other->MaxIdleTime &&
         SameTextNarrow(ConnectionGroupName, other->ConnectionGroupName) &&
         SameTextNarrow(BindAddress, other->BindAddress) && SameTextNarrow(Hostname, other->Hostname) &&
         Port == other->Port && IPVersion == other->IPVersion &&
         SameTextAscii(ProxyOptions.Hostname, other->ProxyOptions.Hostname) &&
         ProxyOptions.Port == other->ProxyOptions.Port &&
         SameTextAscii(ProxyOptions.Username, other->ProxyOptions.Username) &&
         ProxyOptions.Password == other->ProxyOptions.Password &&
         SameTextNarrow(ProviderName, other->ProviderName) && IsSecure == other->IsSecure &&
         SameCertificateSettings(SSLOptions, other->SSLOptions);
}

// ---- THvSecureConnection ----

THvSecureConnection::THvSecureConnection() : FBuffer(BufferSize) {}

THvSecureConnection::~THvSecureConnection() {
  // An exception leaving a destructor would end the program, so a failing close is swallowed here.
  try {
    Disconnect();
  } catch (...) {
  }
}

void THvSecureConnection::Release() {
  // fetch_sub answers the count before the decrement, so exactly one caller sees 1 and deletes,
  // even when two threads release at once. The count starts at 1: whoever creates the connection
  // already holds a reference.
  const int previous = FRefCount.fetch_sub(1);
  if (previous <= 0)
    RaiseAssertion("THvSecureConnection released with count " + std::to_string(previous), __FILE__, __LINE__);
  if (previous == 1) delete this;
}

void THvSecureConnection::CreateTransport(const THvSecureConnectionParameters& parameters,
                                          std::unique_ptr<TKdVio> tcp) {
  std::lock_guard guard(FLock);
  // A transport is not replaced in place; Disconnect has to empty FVio first.
  if (FVio) throw Exception("Secure connection is already created");
  FIsDisconnected = false;
  FIsSecure = parameters.IsSecure;
  // The secure branch wins over a transport passed in: tcp is then left unused and destroyed when
  // the call ends.
  if (FIsSecure) {
    if (parameters.IOHandler == nullptr) throw Exception("Secure connection is not available");
    // Held before the transport is built on the handler, and declared before FVio, so member
    // destruction drops the transport first.
    FIOHandlerOwner = parameters.IOHandlerOwner;
    FVio = std::make_unique<TKdVioHandler>(Utf8ToUtf16(parameters.Hostname), parameters.Port, parameters.IOHandler,
                                           nullptr, &parameters.SSLOptions, nullptr, parameters.IPVersion);
  } else if (tcp) {
    FVio = std::move(tcp);
  } else {
    FVio = std::make_unique<TKdVioTcp>(&parameters.ProxyOptions, Utf8ToUtf16(parameters.ProviderName),
                                       Utf8ToUtf16(parameters.Hostname), parameters.Port, parameters.IPVersion);
  }
  FVio->SetTimeout(parameters.Timeout);
}

void THvSecureConnection::CreateVio(const THvSecureConnectionParameters& parameters) {
  CreateTransport(parameters, nullptr);
  // Needs the transport to exist already, and must come before Connect because the local address
  // is chosen ahead of connecting. InitVio leaves this step out.
  Bind(parameters.BindAddress);
}

void THvSecureConnection::InitVio(const THvSecureConnectionParameters& parameters, std::unique_ptr<TKdVio> vio) {
  if (!vio) throw Exception("Invalid input arguments");
  CreateTransport(parameters, std::move(vio));
}

void THvSecureConnection::Bind(const std::string& bindAddress) {
  auto* tcp = dynamic_cast<TKdVioTcp*>(FVio.get());
  // Transports other than TKdVioTcp, and an empty address, are passed over silently.
  if (tcp == nullptr || bindAddress.empty()) return;
  tcp->SetBindAddress(Utf8ToUtf16(bindAddress));
  tcp->BindForConnect();
}

void THvSecureConnection::Connect() {
  // Taken before the attempt, so time spent connecting counts toward the connection's age, whereas
  // FLastUsed starts after success. If the connect throws, FIsConnected keeps its earlier value.
  FConnectionTime = GetTickCount();
  KD_ASSERT(FVio != nullptr, "Connect before CreateVio");
  FVio->Connect();
  FIsConnected = true;
  FLastUsed = GetTickCount();
}

void THvSecureConnection::Disconnect() {
  // Declared outside the locked block so that the transport is destroyed after FLock is released,
  // and the pool is likewise called without the lock.
  std::unique_ptr<TKdVio> vio;
  THvConnectionPool* pool;
  {
    std::lock_guard guard(FLock);
    // Makes repeated calls harmless, including the one from the destructor. CreateTransport clears
    // the flag for a new transport.
    if (FIsDisconnected) return;
    FIsDisconnected = true;
    FIsConnected = false;
    pool = FPool;
    if (FVio) FVio->Close();
    vio = std::move(FVio);
  }
  // Back to its pool, which, the connection being closed, invalidates its
  // idle ones and discards this one.
  if (pool != nullptr && THvConnectionPoolManager::Exists()) {
    pool->Invalidate();
    pool->PutConnection(this);
  }
}

void THvSecureConnection::Abort() {
  std::lock_guard guard(FLock);
  // Closes but keeps FVio, so a read blocked in another thread still has its object. That read
  // does not hold FLock, so this call need not wait for it. Disconnect is still due afterwards.
  if (FVio) FVio->Close();
}

bool THvSecureConnection::IsValid() {
  std::lock_guard guard(FLock);
  return FVio != nullptr;
}

bool THvSecureConnection::CheckIsConnected() {
  std::lock_guard guard(FLock);
  // A transport never connected may report itself connected (a channel's
  // does until its first close): only a connection once connected counts.
  FIsConnected = FIsConnected && FVio != nullptr && FVio->Connected();
  return FIsConnected;
}

bool THvSecureConnection::IsSecure() {
  auto* handler = dynamic_cast<TKdVioHandler*>(FVio.get());
  // FIsSecure tells what the parameters asked for; the handler tells whether the channel is secure
  // at this moment.
  return FIsSecure && handler != nullptr && handler->IsSecure();
}

void THvSecureConnection::SetIsSecure(bool value) {
  if (auto* handler = dynamic_cast<TKdVioHandler*>(FVio.get()); FIsSecure && handler != nullptr) {
    handler->SetIsSecure(value);
    FLastUsed = GetTickCount();  // the handshake's bytes
  }
}

// Unsigned subtraction survives the wrap of the 32-bit tick count: from 0xFFFFFF00 to 0x00000100
// gives 0x200, or 512 ms.
uint32_t THvSecureConnection::IdleTime() const noexcept { return GetTickCount() - FLastUsed; }

int THvSecureConnection::Write(const uint8_t* buffer, int offset, int count) {
  if (!FVio) throw ENothingWritten(std::string_view("Not connected"));
  const int written = FVio->Write(buffer, offset, count);
  if (written > 0) FLastUsed = GetTickCount();
  // Success needs both the full count and no error code. Of 100 bytes, 40 written ends in
  // SocketException, while 0 or -1 ends in ENothingWritten, which lets a caller tell a request
  // that can be repeated from one the peer may have partly received.
  if (written >= count && FVio->LastErrorCode() == 0) return written;
  const int code = FVio->LastErrorCode();
  const WideString message =
      code != 0 || !FVio->LastError().empty() ? FVio->LastError() : u"Error on data writing to the connection";
  if (written <= 0) throw ENothingWritten(message, code);
  throw SocketException(message, code);
}

int THvSecureConnection::ReadNoWait(uint8_t* buffer, int offset, int count) {
  const int n = FVio ? FVio->ReadNoWait(buffer, offset, count) : 0;
  if (n > 0) FLastUsed = GetTickCount();
  return n;
}

bool THvSecureConnection::WaitForData(int millisecondsTimeout) {
  return FVio ? FVio->WaitForData(millisecondsTimeout) : false;
}

bool THvSecureConnection::HasUnaskedInput() {
  try {
    // Bytes already buffered settle the answer without touching the transport.
    return Buffered() > 0 || !FVio || FVio->HasUnaskedInput();
  } catch (const Exception&) {
    return true;  // a transport that cannot even be looked at carries no request
  }
}

void THvSecureConnection::ClearBuffer() {
  // Also brings a grown buffer back to BufferSize.
  FBuffer.assign(BufferSize, 0);
  FReadPos = FWritePos = 0;
}

void THvSecureConnection::Compact() {
  // An emptied buffer restarts at 0 for free. Otherwise bytes are moved only once BufferSize of
  // them are consumed, which spares a memmove per line: with positions 40000 and 41000, the 1000
  // left go to the front.
  if (FReadPos == FWritePos) {
    FReadPos = FWritePos = 0;
  } else if (FReadPos >= BufferSize) {
    std::memmove(FBuffer.data(), FBuffer.data() + FReadPos, static_cast<size_t>(FWritePos - FReadPos));
    FWritePos -= FReadPos;
    FReadPos = 0;
  }
}

int THvSecureConnection::ReadIntoBuffer() {
  // Growing a full buffer leaves room for at least one byte; a request for zero bytes would return
  // 0 and look like a closed peer.
  if (FWritePos == static_cast<int>(FBuffer.size())) FBuffer.resize(FBuffer.size() + BufferSize);
  const int n = ReadNoWait(FBuffer.data(), FWritePos, static_cast<int>(FBuffer.size()) - FWritePos);
  if (n > 0) FWritePos += n;
  return n;
}

std::string THvSecureConnection::ReadLine() {
  if (!FVio) return {};
  size_t searchFrom = static_cast<size_t>(FReadPos);
  for (;;) {
    // Taken anew on each pass, since ReadIntoBuffer may resize FBuffer and invalidate iterators.
    const auto begin = FBuffer.begin() + FReadPos;
    const auto end = FBuffer.begin() + FWritePos;
    const uint8_t crlf[2] = {'\r', '\n'};
    const auto found = std::search(FBuffer.begin() + static_cast<long>(searchFrom), end, crlf, crlf + 2);
    if (found != end) {
      std::string line(begin, found);
      FReadPos = static_cast<int>(found - FBuffer.begin()) + 2;
      Compact();
      return line;
    }
    if (Buffered() > MaxLineLength) throw Exception("Protocol error: line too long");
    // Resumes one byte before the end of what was searched, as a "\r" may close one receive and
    // its "\n" open the next. Earlier bytes are not scanned again.
    searchFrom = static_cast<size_t>(std::max(FReadPos, FWritePos - 1));
    if (ReadIntoBuffer() <= 0) RaiseLastError();
  }
}

int THvSecureConnection::CheckForDataOnSource(int needCount, int timeoutMSec) {
  if (needCount > 0 && Buffered() < needCount) {
    if (FReadPos + needCount > static_cast<int>(FBuffer.size())) FBuffer.resize(FBuffer.size() + 8192);
    // Makes one receive at most, so the answer can still be below needCount and the caller has to
    // check it.
    if (timeoutMSec < 0 || WaitForData(timeoutMSec)) ReadIntoBuffer();
  }
  return Buffered();
}

int THvSecureConnection::Read(uint8_t* buffer, int offset, int count) {
  // Captures offset by reference, so the second call below writes behind the bytes of the first.
  auto copyBuffered = [&](int wanted) {
    const int n = std::min(wanted, Buffered());
    if (n > 0 && buffer != nullptr)
      std::memcpy(buffer + offset, FBuffer.data() + FReadPos, static_cast<size_t>(n));
    FReadPos += n;
    Compact();
    return n;
  };
  int result = copyBuffered(count);
  if (result == count) return result;
  offset += result;
  // The buffer is empty by now, so receiving straight into the caller's memory keeps the byte
  // order. With 100 bytes buffered and 20000 wanted, 19900 are asked for directly. Smaller
  // requests, and dropped bytes, go through FBuffer.
  if (buffer != nullptr && count - result > 16383) {
    const int n = ReadNoWait(buffer, offset, count - result);
    return result + std::max(n, 0);
  }
  // A failure or close here is not raised: the caller gets the bytes copied so far, possibly 0,
  // and can call RaiseLastError.
  if (ReadIntoBuffer() <= 0) return result;
  return result + copyBuffered(count - result);
}

void THvSecureConnection::RaiseLastError() {
  // The transport's own error goes first; without one, the end of data is taken as the peer
  // closing.
  if (FVio && !FVio->LastError().empty()) throw SocketException(FVio->LastError(), FVio->LastErrorCode());
  throw EPeerClosed(PeerClosedMessage);
}

WideString THvSecureConnection::LastError() { return FVio ? FVio->LastError() : WideString(); }

void THvSecureConnection::TryReturnToPool() {
  // FPool is a raw pointer, followed only while the pool manager exists.
  if (FPool != nullptr && THvConnectionPoolManager::Exists()) FPool->PutConnection(this);
}

void THvSecureConnection::SetReadWriteTimeout(int seconds) {
  if (FVio) FVio->SetTimeout(seconds);
}

// ---- ParseURL ----

THvUrlParts THvSecureConnection::ParseURL(std::string_view url) {
  THvUrlParts parts;
  std::string rest(url);
  auto cutFrom = [&rest](size_t at) {
    std::string piece = rest.substr(at);
    rest.erase(at);
    return piece;
  };
  // Cut first, so that a "/", "?" or ";" inside the fragment is not taken for a separator.
  if (size_t hash = rest.find('#'); hash != std::string::npos) parts.Fragment = cutFrom(hash);

  if (rest.size() >= 3) {
    size_t i = 0;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.'))
      ++i;
    // The slash after the colon is required, so in "host:8080" the host is not mistaken for a
    // scheme.
    if (i > 0 && rest.compare(i, 2, ":/") == 0) {
      parts.Scheme = rest.substr(0, i + 1);
      rest.erase(0, i + 1);
    }
  }

  std::string location;
  if (rest.compare(0, 2, "//") == 0) {
    const size_t slash = rest.find('/', 2);
    location = rest.substr(2, slash == std::string::npos ? slash : slash - 2);
    // The slash stays in rest, as the first character of the path.
    rest.erase(0, slash == std::string::npos ? rest.size() : slash);
  } else if (const size_t slash = rest.find('/'); slash == std::string::npos) {
    location = rest;
    rest.clear();
  } else if (slash > 0) {
    location = rest.substr(0, slash);
    rest.erase(0, slash);
  }

  // The query goes before the parameters so that a ";" within it stays there: "/a;x?b;c" gives
  // "?b;c" and ";x", leaving "/a".
  if (size_t q = rest.find('?'); q != std::string::npos) parts.Query = cutFrom(q);
  if (size_t semi = rest.find(';'); semi != std::string::npos) parts.Parameters = cutFrom(semi);
  if (rest.find('.') != std::string::npos) {
    const size_t slash = rest.rfind('/');
    parts.Resource = cutFrom(slash == std::string::npos ? 0 : slash + 1);
  }
  parts.Path = rest.empty() ? "/" : rest;

  if (size_t at = location.find('@'); at != std::string::npos) {
    std::string user = location.substr(0, at);
    location.erase(0, at + 1);
    if (size_t colon = user.find(':'); colon != std::string::npos) {
      parts.Password = user.substr(colon + 1);
      user.erase(colon);
    }
    parts.User = user;
  }
  // Stored after the user part is cut and before the port is, so it holds both host and port.
  parts.NetworkLocation = location;
  // A bracketed IPv6 literal keeps its colons; the port follows the "]".
  const size_t bracket = location.rfind(']');
  if (size_t colon = location.find(':', bracket == std::string::npos ? 0 : bracket); colon != std::string::npos) {
    parts.Port = location.substr(colon);
    location.erase(colon);
  }
  parts.Host = location;
  return parts;
}

}  // namespace tarnell

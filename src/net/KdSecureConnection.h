// The connections of the HTTP client: one transport (TCP, or a secure channel
// through a TKdIOHandler for https), a line-oriented read buffer, a reference
// count shared by a request and its response, and the link to the pool that
// handed it out (KdConnectionPool.h). Also the version record and the address
// splitter the client uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KdVioOptions.h"
#include "net/KdVio.h"

namespace tarnell {

class TKdIOHandler;
class THvConnectionPool;

// Header names, schemes and hosts compare without regard to ASCII case.
bool SameTextNarrow(std::string_view a, std::string_view b) noexcept;
// Without the blanks, tabs and line ends around it.
std::string TrimNarrow(std::string_view text);

// A protocol or file version: Major.Minor[.Build[.Revision]]; an absent part is -1.
struct THvVersion {
  int Major = 0;
  int Minor = 0;
  int Build = -1;
  int Revision = -1;

  THvVersion() = default;
  THvVersion(int major, int minor, int build = -1, int revision = -1)
      : Major(major), Minor(minor), Build(build), Revision(revision) {}
  std::string ToString() const;
  // 2 to 4 dot-separated decimal fields, else EConvertError "Invalid version format".
  static THvVersion Parse(std::string_view value);
  bool IsEqual(const THvVersion& other) const;
};

// The parts of an address, cut off in the order fragment, scheme, network
// location, query, parameters, resource, path; nothing is unescaped.
struct THvUrlParts {
  std::string Scheme;    // "https:", with the colon; empty when absent
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port;      // ":8080", with the colon; empty when absent
  std::string Path;      // "/" when empty
  std::string Resource;  // last segment when it holds a "."
  std::string Parameters;  // ";...", with the semicolon
  std::string Query;       // "?...", with the question mark
  std::string Fragment;    // "#...", with the hash
  // Everything of the network location but the user part ("host:port").
  std::string NetworkLocation;
};

// A write that failed before any of its bytes left: the peer cannot have acted on it.
class ENothingWritten : public SocketException {
 public:
  using SocketException::SocketException;
};

// The peer ended the connection while a reply was awaited, and the transport
// had no error of its own to tell; its message is PeerClosedMessage.
class EPeerClosed : public SocketException {
 public:
  using SocketException::SocketException;
};
inline constexpr std::string_view PeerClosedMessage =
    "Error on data reading from the connection: An existing connection was forcibly closed by the remote host";

class THvSecureConnectionParameters {
 public:
  void Assign(const THvSecureConnectionParameters& source) { *this = source; }
  // Same pool: every field but Timeout and IOHandler matches, the TLS and
  // trust settings included, so a connection accepted with trust given never
  // serves a caller that requires validation.
  bool Equals(const THvSecureConnectionParameters* other) const;

  TProxyOptions ProxyOptions;
  TSSLOptions SSLOptions;
  int MinPoolSize = 0;
  int MaxPoolSize = 100;
  int ConnectionLifeTime = 0;  // milliseconds from connecting; 0 = unlimited
  // Milliseconds since a kept connection last carried a byte after which it is
  // not taken again (0 = no bound): a peer whose idle timer is longer cannot
  // close it just as a request arrives.
  int MaxIdleTime = 0;
  std::string ConnectionGroupName;
  std::string ProviderName;
  std::string BindAddress;
  std::string Hostname;
  int Port = 0;
  TIPVersion IPVersion = TIPVersion::ivIPv4;
  int Timeout = 0;  // seconds
  bool IsSecure = false;
  TKdIOHandler* IOHandler = nullptr;  // not owned
  // Keeps IOHandler alive for as long as a connection made with it, when its
  // owner may go first (a pooled connection outlives its request).
  std::shared_ptr<TKdIOHandler> IOHandlerOwner;
};

class THvSecureConnection {
 public:
  static constexpr int BufferSize = 32768;
  // A longer line (status, header, chunk size) is refused, not buffered without end.
  static constexpr int MaxLineLength = 65536;

  THvSecureConnection();
  THvSecureConnection(const THvSecureConnection&) = delete;
  THvSecureConnection& operator=(const THvSecureConnection&) = delete;

  void AddRef() noexcept { ++FRefCount; }
  // Frees the connection when this was the last reference.
  void Release();

  void CreateVio(const THvSecureConnectionParameters& parameters);
  // As CreateVio with a given TCP transport (which the connection then owns).
  void InitVio(const THvSecureConnectionParameters& parameters, std::unique_ptr<TKdVio> vio);
  void Bind(const std::string& bindAddress);
  void Connect();
  // Once only: invalidates and offers back to the pool it came from, or closes.
  void Disconnect();
  // Closes the transport from any thread: a blocked read returns.
  void Abort();
  bool IsValid();
  bool CheckIsConnected();
  bool IsSecure();
  void SetIsSecure(bool value);

  int Write(const uint8_t* buffer, int offset, int count);
  int Write(const std::string& data) {
    return Write(reinterpret_cast<const uint8_t*>(data.data()), 0, static_cast<int>(data.size()));
  }
  int ReadNoWait(uint8_t* buffer, int offset, int count);
  bool WaitForData(int millisecondsTimeout);
  // Idle between requests: something came that no request asked for (bytes buffered or
  // waiting, the peer's close or close_notify), or the transport is gone. Nothing is consumed.
  bool HasUnaskedInput();
  void ClearBuffer();
  // Text up to the next "\r\n", without it.
  std::string ReadLine();
  // Buffers at least needCount bytes when they come within the time (< 0:
  // one blocking receive); answers the count of buffered bytes.
  int CheckForDataOnSource(int needCount, int timeoutMSec);
  int Buffered() const noexcept { return FWritePos - FReadPos; }
  // Milliseconds since the connection last sent or received a byte (or connected).
  uint32_t IdleTime() const noexcept;
  // Buffered bytes first, then the transport; null buffer drops the bytes.
  int Read(uint8_t* buffer, int offset, int count);
  [[noreturn]] void RaiseLastError();
  void TryReturnToPool();
  void SetReadWriteTimeout(int seconds);

  // The transport's last failure text, empty without one.
  WideString LastError();
  TKdVio* Vio() noexcept { return FVio.get(); }

  static THvUrlParts ParseURL(std::string_view url);

 private:
  friend class THvConnectionPool;
  ~THvSecureConnection();

  void CreateTransport(const THvSecureConnectionParameters& parameters, std::unique_ptr<TKdVio> tcp);
  void Compact();
  int ReadIntoBuffer();

  std::atomic<int> FRefCount{1};
  std::vector<uint8_t> FBuffer;
  int FReadPos = 0;
  int FWritePos = 0;
  std::recursive_mutex FLock;
  std::shared_ptr<TKdIOHandler> FIOHandlerOwner;  // declared before FVio: outlives it
  std::unique_ptr<TKdVio> FVio;
  bool FIsSecure = false;
  uint32_t FConnectionTime = 0;
  std::atomic<uint32_t> FLastUsed{0};  // tick count of the last byte sent or received
  int FPoolVersion = 0;
  THvConnectionPool* FPool = nullptr;
  bool FIsConnected = false;
  bool FIsDisconnected = false;
};

}  // namespace tarnell

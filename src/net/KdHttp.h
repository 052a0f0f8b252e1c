// A small HTTP/1.1 client: TKdHttpWebRequest holds the request, obtains a
// connection (plain TCP, or TLS through an I/O handler for https), opens a
// CONNECT tunnel through a proxy, writes the request and reads the reply head
// into a TKdHttpWebResponse, following redirects and retrying 502-504. The
// response reads the body by length, by chunks, or to the connection's close.
//
// Text in requests and replies is UTF-8 (the system's narrow code page).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdSync.h"
#include "core/KdTypes.h"
#include "net/KdSecureConnection.h"

namespace tarnell {

class TKdIOHandler;

enum class THvRequestMethod : uint8_t { rmGET = 0, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT };
const char* RequestMethodName(THvRequestMethod method) noexcept;

enum class THvRequestCacheLevel : uint8_t { clDefault = 0, clNoCacheNoStore = 1, clReload = 2 };

// The named status codes; a status not named here reads as scUnknown.
enum class THvHttpStatusCode : int {
  scUnknown = 0,
  scContinue = 100, scSwitchingProtocols = 101,
  scOK = 200, scCreated = 201, scAccepted = 202, scNonAuthoritativeInformation = 203, scNoContent = 204,
  scResetContent = 205, scPartialContent = 206,
  scAmbiguous = 300, scMoved = 301, scFound = 302, scRedirectMethod = 303, scNotModified = 304, scUseProxy = 305,
  scUnused = 306, scRedirectKeepVerb = 307,
  scBadRequest = 400, scUnauthorized = 401, scPaymentRequired = 402, scForbidden = 403, scNotFound = 404,
  scMethodNotAllowed = 405, scNotAcceptable = 406, scProxyAuthenticationRequired = 407, scRequestTimeout = 408,
  scConflict = 409, scGone = 410, scLengthRequired = 411, scPreconditionFailed = 412,
  scRequestEntityTooLarge = 413, scRequestUriTooLong = 414, scUnsupportedMediaType = 415,
  scRequestedRangeNotSatisfiable = 416, scExpectationFailed = 417, scUpgradeRequired = 426,
  scInternalServerError = 500, scNotImplemented = 501, scBadGateway = 502, scServiceUnavailable = 503,
  scGatewayTimeout = 504, scHttpVersionNotSupported = 505,
};
THvHttpStatusCode ToStatusCode(int status) noexcept;

// The proxy (or, without one, the web server) closed the connection a while
// after the request went whole, without a byte of reply: it ended a request
// whose answer took longer than it waits (its read time-out), not an idle
// connection.
class ERequestEnded : public EPeerClosed {
 public:
  ERequestEnded(std::string_view message, int errorCode, bool proxied, int seconds)
      : EPeerClosed(message, errorCode), Proxied(proxied), Seconds(seconds) {}
  bool Proxied;
  int Seconds;  // from the request's end to the close, rounded
};

// How messages name the peer a request went to: "proxy" or "web server".
inline const char* HttpPeerName(bool proxied) noexcept { return proxied ? "proxy" : "web server"; }

class HttpException : public Exception {
 public:
  explicit HttpException(std::string_view message) : Exception(message) {}
  explicit HttpException(const WideString& message) : Exception(message) {}
  HttpException(int statusCode, std::string_view message) : Exception(message), FStatusCode(statusCode) {}
  HttpException(int statusCode, std::string serverMessage, std::string_view message)
      : Exception(message), FStatusCode(statusCode), FServerMessage(std::move(serverMessage)) {}
  int StatusCode() const noexcept { return FStatusCode; }
  // The body of an error reply.
  const std::string& ServerMessage() const noexcept { return FServerMessage; }

 private:
  int FStatusCode = 0;
  std::string FServerMessage;
};

struct THvNetworkCredential {
  std::string Domain;
  std::string Password;
  std::string UserName;
};

struct THvWebProxy {
  std::string Address;  // empty: no proxy
  int Port = 8080;
  THvNetworkCredential Credentials;
};

// Headers: unsorted, names compared without regard to case, duplicates allowed.
class THvWebHeaderCollection {
 public:
  virtual ~THvWebHeaderCollection() = default;
  void Add(std::string name, std::string value);
  void Clear() noexcept { FItems.clear(); }
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  const std::pair<std::string, std::string>& Item(int index) const { return FItems.at(static_cast<size_t>(index)); }
  // The first header of that name.
  bool TryGetValue(std::string_view name, std::string& value) const;
  // "name: value\r\n" per item.
  std::string ToString() const;
  // "name=value\r\n" per item; writing clears and adds one item per line.
  std::string Text() const;
  void SetText(std::string_view text);

 protected:
  virtual void ValidateKey(std::string_view name) {}

 private:
  std::vector<std::pair<std::string, std::string>> FItems;
};

// Refuses the headers that the request writes from its own properties.
class THvWebRequestHeaderCollection : public THvWebHeaderCollection {
 protected:
  void ValidateKey(std::string_view name) override;
};

class TKdHttpWebResponse;

class TKdHttpWebRequest {
 public:
  using TRequestEvent = std::function<void(TKdHttpWebRequest& sender)>;

  explicit TKdHttpWebRequest(std::string url);
  ~TKdHttpWebRequest();
  TKdHttpWebRequest(const TKdHttpWebRequest&) = delete;
  TKdHttpWebRequest& operator=(const TKdHttpWebRequest&) = delete;

  // Sends the request and reads the reply head; the caller owns the response.
  std::unique_ptr<TKdHttpWebResponse> GetResponse();
  // Sends the request without waiting for its reply, which GetResponse then
  // reads (going on with retries and redirects as usual), so requests on
  // different connections can be under way at once.
  void Send();
  // Opens a connection of the request's pool (through the proxy, with its
  // TLS handshake, when new) without sending anything, so that one is ready
  // before it is needed; ReturnConnection then leaves it idle in the pool.
  // A connection that could not be opened is dropped, without a failure.
  void OpenConnection();
  void ReturnConnection();
  // From any thread: closes the current connection, so a blocked read
  // returns, and ends the request's retries and redirects for good (a
  // pause before a retry of a 502-504 answer too: the request then fails
  // with that answer).
  void Abort();
  // Disconnects and releases the current connection; clears the body.
  void Disconnect();

  void WriteBuffer(const uint8_t* buffer, int offset, int count);
  void WriteBuffer(std::string_view data) {
    WriteBuffer(reinterpret_cast<const uint8_t*>(data.data()), 0, static_cast<int>(data.size()));
  }
  // The body, cut to ContentLength when that is set and smaller.
  std::string ReadBuffer() const;

  const std::string& RequestUri() const noexcept { return FRequestUri; }
  void SetRequestUri(const std::string& url);
  const std::string& Address() const noexcept { return FAddress; }
  int ReadWriteTimeout() const noexcept { return FReadWriteTimeout; }
  void SetReadWriteTimeout(int seconds);
  int StatusCode() const noexcept { return FStatusCode; }
  const std::string& StatusDescription() const noexcept { return FStatusDescription; }

  // Header values and settings, written before GetResponse.
  std::string Accept, Connection, ConnectionGroupName, ContentType, Cookies, Expect, From, Host, Referer,
      TransferEncoding, UserAgent;
  int64_t ContentLength = -1;
  double Date = 0;             // 0: no "Date" header
  double IfModifiedSince = 0;  // 0: no header
  THvRequestCacheLevel CachePolicy = THvRequestCacheLevel::clDefault;
  THvNetworkCredential Credentials;
  THvWebRequestHeaderCollection Headers;
  bool KeepAlive = true;
  // A kept connection idle longer than this many milliseconds is not taken
  // again (0: no bound); see THvSecureConnectionParameters::MaxIdleTime.
  int MaxIdleTime = 0;
  // Whether the request may go again on a new connection when a pooled one
  // turns out closed by the server: never for POST and CONNECT, and the caller
  // clears it for a request whose repetition would change what it does (a
  // read that takes the data it returns).
  bool Resendable = true;
  THvRequestMethod Method = THvRequestMethod::rmGET;
  THvVersion ProtocolVersion{1, 1};
  THvWebProxy Proxy;
  TIPVersion IPVersion = TIPVersion::ivIPv4;
  int MaximumAutomaticRedirections = 50;
  TKdIOHandler* IOHandler = nullptr;  // TLS channel for https; not owned
  std::shared_ptr<TKdIOHandler> IOHandlerOwner;  // optional: keeps IOHandler alive for pooled connections
  TSSLOptions SSLOptions;
  // Raised once the request is written, and when GetResponse ends by any route.
  TRequestEvent OnConnected;
  TRequestEvent OnAuthenticationNeeded;  // status 401

 private:
  struct TTarget;
  struct TSent;
  void SplitAddress(TTarget& target);
  void AcquireConnection(const TTarget& target, TKdHttpWebResponse& response);
  // A pooled connection that the server or a proxy closed while it was idle
  // (anything came with nothing asked: its close, a TLS close_notify, stray
  // bytes; or its transport is gone) is replaced before anything is written on it.
  void AcquireLiveConnection(const TTarget& target, TKdHttpWebResponse& response);
  void DropConnection(TKdHttpWebResponse& response);
  // Takes a connection (opened, through the proxy, made secure when new);
  // false when the proxy answered the CONNECT with a failure.
  bool OpenOnce(TSent& sent);
  // Writes the request on a connection.
  void SendOnce(TSent& sent);
  // The reply head's status (0 when it carried none).
  int ReceiveHead(TSent& sent);
  // Called from a handler of a failure to write or to read the head on a
  // reused connection: a request that may go again (none of it was written,
  // or its repetition changes nothing) is answered 503, so it is retried on
  // another connection; else the failure goes on, saying that the peer ended
  // a request it held a while (RaiseIfRequestEnded) or, on a reused
  // connection, that it closed a kept connection after the request was sent.
  void AnswerLostConnection(TSent& sent, bool nothingWritten);
  // A 502 to 504 the request is not sent again after: the failure, named as
  // the loss when the client made the status up for a lost connection.
  [[noreturn]] void GiveUpOnStatus(TSent& sent, int status);
  // Called from a handler of a failure to read the head: where the peer
  // closed the connection a while after the request went whole, raises
  // ERequestEnded; returns otherwise.
  void RaiseIfRequestEnded(const TSent& sent);
  // Called from a handler: the request's status and description from the
  // failure, its connection dropped; raises the failure as an HttpException.
  [[noreturn]] void Fail(const std::exception& e, TKdHttpWebResponse& response);
  std::string BuildHead(const TTarget& target, bool connectRequest) const;
  void WriteRequest(const TTarget& target);
  // The next address of a redirect; raises when it must not be followed.
  void FollowRedirect(const TTarget& target, TKdHttpWebResponse& response, int status);
  void Fire(const TRequestEvent& event);
  THvSecureConnection* CurrentConnection();

  std::string FRequestUri;
  std::string FAddress;
  int FReadWriteTimeout = 15;
  int FStatusCode = 0;
  std::string FStatusDescription;
  std::string FBuffer;
  std::mutex FConnectionLock;  // guards FSecureConnection against Abort from another thread
  THvSecureConnection* FSecureConnection = nullptr;  // counted reference
  std::atomic<bool> FAborted{false};
  TEvent FAbortedEvent{true, false};  // set with FAborted: wakes a pause before a retry
  std::unique_ptr<TSent> FSent;  // sent, its reply not read yet
};

class TKdHttpWebResponse {
 public:
  ~TKdHttpWebResponse();
  TKdHttpWebResponse(const TKdHttpWebResponse&) = delete;
  TKdHttpWebResponse& operator=(const TKdHttpWebResponse&) = delete;

  // Body bytes; 0 at the end.
  int ReadBuffer(uint8_t* buffer, int offset, int count);
  // The whole remaining body, decoded as UTF-8 (here: taken as it is).
  std::string ReadAsString(size_t limit = SIZE_MAX);
  // True when body bytes can be read now (or, without a known length, come within the time).
  bool WaitForData(int millisecondsTimeout);
  // The body's end has been met: a body of known length read to it, the last
  // chunk read, or the connection's close.
  bool BodyEnded() const noexcept {
    return FEnded || (!FChunked && FContentLength >= 0 && FContentRead >= FContentLength);
  }
  // "Header name is not found" when absent.
  std::string GetResponseHeader(std::string_view name) const;
  void Abort();

  int StatusCode() const noexcept { return FStatusCode; }
  const std::string& StatusDescription() const noexcept { return FStatusDescription; }
  int64_t ContentLength() const noexcept { return FContentLength; }
  int64_t ContentRead() const noexcept { return FContentRead; }
  bool Chunked() const noexcept { return FChunked; }
  const std::string& Cookies() const noexcept { return FCookies; }
  const std::string& Location() const noexcept { return FLocation; }
  const std::string& ResponseUri() const noexcept { return FResponseUri; }
  const THvVersion& ProtocolVersion() const noexcept { return FProtocolVersion; }
  THvRequestMethod Method() const noexcept { return FMethod; }
  const THvWebHeaderCollection& Headers() const noexcept { return FHeaders; }
  std::string HeaderValue(std::string_view name) const;  // empty when absent
  std::string ContentType() const { return HeaderValue("Content-Type"); }
  std::string ContentEncoding() const { return HeaderValue("Content-Encoding"); }
  std::string Server() const { return HeaderValue("Server"); }
  double LastModified() const;  // 0 when absent

 private:
  friend class TKdHttpWebRequest;
  explicit TKdHttpWebResponse(THvRequestMethod method) : FMethod(method) {}

  void SetConnection(THvSecureConnection* connection);  // takes a reference
  void ReleaseConnection(bool disconnect);
  // `peer` names the one answering in messages ("proxy" or "web server").
  void ReadHead(const char* peer);
  void ReadHeaderLines();
  int ReadPlain(uint8_t* buffer, int offset, int count);
  int ReadChunked(uint8_t* buffer, int offset, int count);
  // At a chunk's end: reads the next size line (and the trailers after the
  // last chunk). Answers whether more body follows.
  bool NextChunk();
  // Whether the connection may serve another request once the body is read:
  // the body's end was framed (a length or chunks, not the close) and the
  // server did not say it closes (HTTP/1.1, or 1.0 with "keep-alive").
  bool ConnectionReusable() const;

  std::string FCookies;
  THvWebHeaderCollection FHeaders;
  THvRequestMethod FMethod;
  THvVersion FProtocolVersion;
  std::string FLocation;
  int FStatusCode = 0;
  std::string FStatusDescription;
  std::string FResponseUri;
  int64_t FContentLength = -1;
  int64_t FContentRead = 0;
  bool FChunked = false;
  bool FEnded = false;  // the body's end was met
  bool FOverrun = false;  // bytes came beyond the announced length: the connection is not kept
  THvSecureConnection* FSecureConnection = nullptr;  // counted reference
};

// "Sun, 06 Nov 1994 08:49:37 GMT" of the value as it stands (no time-zone change).
std::string FormatHttpDate(double value);
// The RFC 1123, RFC 850 and asctime forms; EConvertError "Invalid date format" otherwise.
double ParseHttpDate(std::string_view text);
// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~").
std::string PercentEncode(std::string_view value);

}  // namespace tarnell

/*
 * Sends HTTP requests over single-use or pooled connections, reads the answers, and repeats a
 * request after a redirect, a status from 502 to 504 or the loss of a kept connection. Send opens
 * the connection, through a proxy's CONNECT tunnel if one is set, and writes the request;
 * GetResponse sends first if that has not happened, then loops over answers until one is final.
 * FSent carries the state between the two. Request and response each hold a counted reference to
 * the same connection, and FConnectionLock guards the request's pointer because Abort may come
 * from another thread. The body is read afterwards through the response.
 */
#include "net/KdHttp.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>

#include "core/KdBase64.h"
#include "core/KdDateUtils.h"
#include "net/KdConnectionPool.h"

namespace tarnell {

namespace {

// Limits the repeats after 502 to 504; redirects are counted apart, against
// MaximumAutomaticRedirections.
constexpr int MaxRetries = 10;
// Holds for the headers and for the trailers after a chunked body, so a peer that never sends the
// closing blank line cannot keep the reader busy for ever.
constexpr size_t MaxHeaderLines = 1000;
// A body (or chunk) that ends before its announced length: the connection
// was lost in the middle of it.
constexpr const char* LengthInvalidMessage = "Protocol error: message length is invalid";
// Bytes on the connection beyond a body of announced length: no request is
// pipelined, so nothing may follow it, and the length (and so the answer)
// cannot be trusted.
constexpr const char* LengthExceededMessage =
    "Protocol error: more bytes came than the answer's announced length (Content-Length)";
// What a freed response reads of its remaining body to keep its connection;
// with more left the connection is closed instead.
constexpr int64_t MaxDrain = 65536;

constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Joins name and password with a colon and encodes the pair: user "a" with password "b" gives
// "Basic YTpi".
std::string Basic(const THvNetworkCredential& credentials) {
  const std::string pair = credentials.UserName + ":" + credentials.Password;
  const Bytes encoded = TBase64::Encode(reinterpret_cast<const uint8_t*>(pair.data()), 0, static_cast<int>(pair.size()));
  return "Basic " + std::string(encoded.begin(), encoded.end());
}

// Both parts are required: a user name with an empty password sends no authorization header.
bool HasCredentials(const THvNetworkCredential& credentials) {
  return !credentials.UserName.empty() && !credentials.Password.empty();
}

// Expects the scheme with its colon, as the parsed address carries it. A scheme that is not in the
// table gets port 80.
int DefaultPort(std::string_view scheme) {
  static constexpr std::pair<const char*, int> Ports[] = {
      {"http:", 80},    {"https:", 443}, {"ftp:", 21},    {"telnet:", 23}, {"smtp:", 25},   {"whois:", 43},
      {"whois++:", 63}, {"gopher:", 70}, {"pop3:", 110},  {"nntp:", 119},  {"news:", 119},  {"imap2:", 143},
      {"irc:", 194},    {"wais:", 210},  {"imap3:", 220}, {"ldap:", 389}};
  for (const auto& [name, port] : Ports)
    if (SameTextNarrow(scheme, name)) return port;
  return 80;
}

// Relies on the order of the enumeration, as RequestMethodName does: GET and HEAD lie before this
// range and CONNECT after it.
bool CarriesBody(THvRequestMethod method) {
  return method >= THvRequestMethod::rmOPTIONS && method <= THvRequestMethod::rmTRACE;
}

// A decimal number of digits only; false when there is none or it overflows.
bool ParseDecimal(std::string_view text, int64_t& value) {
  // Eighteen digits always fit in 64 signed bits, so the loop needs no overflow test. Leading
  // zeros count towards the limit.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// The origin of an address: scheme, host and port, as redirects compare them.
struct TOrigin {
  std::string Scheme, Host;
  int Port;
  bool operator==(const TOrigin& o) const { return SameTextNarrow(Scheme, o.Scheme) && SameTextNarrow(Host, o.Host) && Port == o.Port; }
};

TOrigin OriginOf(std::string_view address) {
  const THvUrlParts url = THvSecureConnection::ParseURL(address);
  TOrigin origin{url.Scheme.empty() ? "http:" : url.Scheme, url.Host, 0};
  int64_t port;
  // The port text still has its colon, so ":8080" is parsed from its second character; a missing
  // or unreadable port falls back to the scheme's default.
  origin.Port = url.Port.size() > 1 && ParseDecimal(std::string_view(url.Port).substr(1), port)
                    ? static_cast<int>(port)
                    : DefaultPort(origin.Scheme);
  return origin;
}

// Called from a handler: whether the failure is the peer's close of the
// connection (its end, `code` 0, or a reset); not a time-out or another failure.
bool FailureIsPeerClose(int& code) {
  // Rethrowing the exception in flight lets the catch clauses sort it by type. Outside a handler
  // this statement would end the process.
  try {
    throw;
  } catch (const EPeerClosed&) {
    code = 0;
    return true;
  } catch (const SocketException& e) {
    code = e.ErrorCode();
    return code == ECONNRESET || code == EPIPE || code == ECONNABORTED;
  } catch (...) {
    return false;
  }
}

// Called from a handler: where the peer closed the connection (its end or a
// reset), the connection-closed failure naming the case; a time-out or
// another failure goes on as it is.
[[noreturn]] void RaisePeerCloseNamed(const std::string& cause) {
  int code = 0;
  // The inner handlers have finished, so this passes on the caller's original exception unchanged.
  if (!FailureIsPeerClose(code)) throw;
  throw EPeerClosed(std::string(PeerClosedMessage) + " (" + cause + ")", code);
}

// A loss on the connection the proxy had just opened for the request.
constexpr const char* ProxyClosedAfterConnect = "the proxy closed the connection right after its answer to the CONNECT";

// A close that comes a second or more after the request went whole is no
// idle timer firing as it arrived: the peer ended a request it held without
// an answer.
constexpr auto HeldRequest = std::chrono::seconds(1);

}  // namespace

const char* RequestMethodName(THvRequestMethod method) noexcept {
  static constexpr const char* Names[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};
  // The mask keeps the index within the eight names whatever value was cast to the enumeration.
  return Names[static_cast<size_t>(method) & 7];
}

THvHttpStatusCode ToStatusCode(int status) noexcept {
  static constexpr int Known[] = {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 305, 306,
                                  307, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414,
                                  415, 416, 417, 426, 500, 501, 502, 503, 504, 505};
  // A status outside the list, such as 418, becomes scUnknown instead of an enumeration value
  // without a name.
  return std::find(std::begin(Known), std::end(Known), status) != std::end(Known)
             ? static_cast<THvHttpStatusCode>(status)
             : THvHttpStatusCode::scUnknown;
}

std::string PercentEncode(std::string_view value) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string result;
  for (unsigned char c : value) {
    // Works byte by byte, so a character of several UTF-8 bytes gives several escapes: the bytes
    // C3 A9 become "%C3%A9". The unsigned type keeps isalnum and the shift below from seeing
    // negative values.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += Hex[c >> 4];
      result += Hex[c & 15];
    }
  }
  return result;
}

// ---- dates ----

std::string FormatHttpDate(double value) {
  TDateTimeParts p;
  if (!TryDecodeDateTime(value, p)) throw EConvertError("Invalid date format");
  // Day 0 gives index 6, Sat, and day 34644 gives 34650 % 7 = 0, Sun. The second remainder lifts
  // negative days back into range: day -7 gives -1, then 6.
  const int dayOfWeek = static_cast<int>(((static_cast<int64_t>(std::floor(value)) + 6) % 7 + 7) % 7);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", DayNames[dayOfWeek], p.Day,
                MonthNames[p.Month - 1], p.Year, p.Hour, p.Minute, p.Second);
  return text;
}

// Tells the three date forms of HTTP apart by total length, the place of the comma and a closing
// "GMT", then cuts fields at fixed offsets. The weekday is not compared with the date, and a text
// of another shape raises EConvertError.
double ParseHttpDate(std::string_view text) {
  // It always throws; the double return type only lets the last branch say "return fail()".
  auto fail = []() -> double { throw EConvertError("Invalid date format"); };
  auto month = [&](std::string_view name) {
    for (int m = 0; m < 12; ++m)
      if (SameTextNarrow(name, MonthNames[m])) return m + 1;
    return fail(), 0;
  };
  auto number = [&](std::string_view digits) {
    int64_t v;
    if (!ParseDecimal(TrimNarrow(digits), v)) fail();
    return static_cast<int>(v);
  };
  auto clock = [&](std::string_view hms, int& h, int& mi, int& s) {
    if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') fail();
    h = number(hms.substr(0, 2));
    mi = number(hms.substr(3, 2));
    s = number(hms.substr(6, 2));
  };
  int year, mon, day, h, mi, s;
  const bool gmt = text.size() > 3 && text.substr(text.size() - 3) == "GMT";
  const size_t comma = text.find(',');
  if (text.size() == 29 && gmt && comma == 3) {  // Sun, 06 Nov 1994 08:49:37 GMT
    day = number(text.substr(5, 2));
    mon = month(text.substr(8, 3));
    year = number(text.substr(12, 4));
    clock(text.substr(17, 8), h, mi, s);
  } else if (gmt && comma != std::string_view::npos && text.size() == comma + 24) {  // Sunday, 06-Nov-94 08:49:37 GMT
    // After the comma and a blank 22 characters remain, so the offsets do not depend on the length
    // of the weekday's name.
    const std::string_view rest = text.substr(comma + 2);
    day = number(rest.substr(0, 2));
    mon = month(rest.substr(3, 3));
    year = number(rest.substr(7, 2));
    // Two-digit years split at 52: 94 becomes 1994, 51 becomes 2051 and 52 becomes 1952.
    year += year < 52 ? 2000 : 1900;
    clock(rest.substr(10, 8), h, mi, s);
  } else if (text.size() == 24 && !gmt) {  // Sun Nov  6 08:49:37 1994
    mon = month(text.substr(4, 3));
    // A day below ten is padded with a blank in this form, which the trim in number removes before
    // the digits are parsed.
    day = number(text.substr(8, 2));
    clock(text.substr(11, 8), h, mi, s);
    year = number(text.substr(20, 4));
  } else {
    return fail();
  }
  TDateTime result;
  if (!TryMakeDateTime(year, mon, day, h, mi, s, 0, result)) fail();
  return result;
}

// ---- header collections ----

void THvWebHeaderCollection::Add(std::string name, std::string value) {
  // The check runs before anything is stored, so a refused name leaves the collection as it was.
  // Repeated names are kept as separate entries.
  ValidateKey(name);
  FItems.emplace_back(std::move(name), std::move(value));
}

bool THvWebHeaderCollection::TryGetValue(std::string_view name, std::string& value) const {
  // The first entry with the name wins, whatever its case. Without a match the output is emptied,
  // so no earlier value survives in it.
  for (const auto& [key, v] : FItems)
    if (SameTextNarrow(key, name)) return value = v, true;
  value.clear();
  return false;
}

std::string THvWebHeaderCollection::ToString() const {
  std::string result;
  result.reserve(1024);
  for (const auto& [name, value] : FItems) result += name + ": " + value + "\r\n";
  return result;
}

// The form SetText reads back, with "=" between name and value; ToString gives the form sent on
// the wire.
std::string THvWebHeaderCollection::Text() const {
  std::string result;
  for (const auto& [name, value] : FItems) result += name + "=" + value + "\r\n";
  return result;
}

void THvWebHeaderCollection::SetText(std::string_view text) {
  Clear();
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Only the first "=" separates, so "X-Key=a=b" gives the name "X-Key" and the value "a=b". A
    // line without one is a name with an empty value.
    const size_t eq = line.find('=');
    Add(std::string(line.substr(0, eq)), eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
  }
}

// Refuses the headers that BuildHead writes from the request's own properties or has reserved for
// them; added here as well, such a header could go out twice with different values.
void THvWebRequestHeaderCollection::ValidateKey(std::string_view name) {
  static constexpr const char* Restricted[] = {
      "Accept", "Connection", "Content-Length", "Content-Type", "Expect", "Date", "Host", "If-Modified-Since", "Range",
      "Referer", "Transfer-Encoding", "User-Agent", "Proxy-Connection", "Port", "Cache-Control", "Pragma", "From",
      "Cookie"};
  for (const char* restricted : Restricted)
    if (SameTextNarrow(name, restricted))
      throw Exception("The '" + std::string(name) + "' header must be modified using the appropriate property or method");
}

// ---- TKdHttpWebRequest ----

struct TKdHttpWebRequest::TTarget {
  // Parsed again from FAddress at each opening, which is how a redirect takes effect.
  THvUrlParts Url;
  int Port = 80;             // the address's port
  std::string ConnectHost;   // the proxy's, or the address's host
  int ConnectPort = 80;
  // Whether TLS is used with the address's host; behind a proxy it starts inside the tunnel.
  bool Secure = false;
  // Needs both a connection group name and KeepAlive; otherwise the request makes a connection of
  // its own.
  bool Pooled = false;
  bool Resendable = false;  // on a connection the server closed: sent again
};

// A request on the wire whose reply head is not read yet.
struct TKdHttpWebRequest::TSent {
  TTarget Target;
  // One object serves all attempts; ReadHead resets it for each answer.
  std::unique_ptr<TKdHttpWebResponse> Response;
  bool Reused = false;          // the connection served an earlier request
  bool ProxyExchanged = false;  // a CONNECT went first
  bool Answered = false;        // the status is known without reading a head
  // The lost connection a 503 of the client's own stands for (see
  // AnswerLostConnection): no answer came, so a request that goes no further
  // fails with the loss, not with a status.
  std::exception_ptr Loss;
  std::chrono::steady_clock::time_point Written;  // when the request went whole; none before
};

// FRequestUri keeps the address as given, while FAddress moves on with each redirect.
TKdHttpWebRequest::TKdHttpWebRequest(std::string url) : FRequestUri(url), FAddress(std::move(url)) {}

TKdHttpWebRequest::~TKdHttpWebRequest() {
  // Gives up only the request's own reference; a response that is still being read holds another.
  if (THvSecureConnection* connection = std::exchange(FSecureConnection, nullptr)) connection->Release();
}

void TKdHttpWebRequest::SetRequestUri(const std::string& url) { FRequestUri = FAddress = url; }

// The new value serves later connections and, under the lock, also the one in use.
void TKdHttpWebRequest::SetReadWriteTimeout(int seconds) {
  if (seconds == FReadWriteTimeout) return;
  FReadWriteTimeout = seconds;
  std::lock_guard guard(FConnectionLock);
  if (FSecureConnection) FSecureConnection->SetReadWriteTimeout(seconds);
}

// Only collects the body. It stays in FBuffer after sending, so that a repeated request can send
// it again.
void TKdHttpWebRequest::WriteBuffer(const uint8_t* buffer, int offset, int count) {
  if (count > 0) FBuffer.append(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
}

std::string TKdHttpWebRequest::ReadBuffer() const {
  // With ContentLength 5 and eight bytes written, the first five are returned; a negative
  // ContentLength means unset and returns all of them.
  return ContentLength >= 0 && static_cast<size_t>(ContentLength) < FBuffer.size()
             ? FBuffer.substr(0, static_cast<size_t>(ContentLength))
             : FBuffer;
}

// The pointer comes without a reference. Code that may run beside DropConnection must take one
// under the lock, as Abort does.
THvSecureConnection* TKdHttpWebRequest::CurrentConnection() {
  std::lock_guard guard(FConnectionLock);
  return FSecureConnection;
}

// The flag stops the next opening, the event ends a pause between retries, and aborting the
// connection reaches a transfer under way.
void TKdHttpWebRequest::Abort() {
  FAborted = true;
  FAbortedEvent.SetEvent();
  THvSecureConnection* connection;
  {
    std::lock_guard guard(FConnectionLock);
    connection = FSecureConnection;
    // This reference keeps the object alive once the lock is released, when another thread may
    // drop the request's own.
    if (connection) connection->AddRef();
  }
  if (!connection) return;
  connection->Abort();
  connection->Release();
}

// Also empties the body buffer, so the body has to be written again before the next send. Swapping
// the pointer under the lock makes sure that only one caller releases this reference.
void TKdHttpWebRequest::Disconnect() {
  THvSecureConnection* connection;
  {
    std::lock_guard guard(FConnectionLock);
    connection = std::exchange(FSecureConnection, nullptr);
  }
  FBuffer.clear();
  if (!connection) return;
  connection->Disconnect();
  connection->Release();
}

void TKdHttpWebRequest::Fire(const TRequestEvent& event) {
  if (event) event(*this);
}

void TKdHttpWebRequest::SplitAddress(TTarget& target) {
  target.Url = THvSecureConnection::ParseURL(FAddress);
  THvUrlParts& url = target.Url;
  if (url.Scheme.empty()) url.Scheme = "http:";
  // A user name or password in the address replaces the Credentials set before.
  if (!url.User.empty() || !url.Password.empty()) {
    Credentials.UserName = url.User;
    Credentials.Password = url.Password;
  }
  int64_t port;
  target.Port = url.Port.size() > 1 && ParseDecimal(std::string_view(url.Port).substr(1), port)
                    ? static_cast<int>(port)
                    : DefaultPort(url.Scheme);
  std::string host = url.Host;
  // An IPv6 literal such as "[::1]" loses its brackets for connecting and for the certificate
  // name; url.Host keeps them for the request text.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  target.ConnectHost = Proxy.Address.empty() ? host : Proxy.Address;
  // With a proxy on port 3128 and an https address, ConnectPort is 3128 while Port stays 443 for
  // the CONNECT line.
  target.ConnectPort = Proxy.Address.empty() ? target.Port : Proxy.Port;
  target.Secure = SameTextNarrow(url.Scheme, "https:");
  // The certificate must name the address's host, even where the connection itself goes to a
  // proxy.
  SSLOptions.IdentityDNSName = Utf8ToUtf16(host);
}

// Fetches or creates the connection and shares it with the response. It may not be connected yet;
// OpenOnce sees to that.
void TKdHttpWebRequest::AcquireConnection(const TTarget& target, TKdHttpWebResponse& response) {
  THvSecureConnectionParameters parameters;
  parameters.ConnectionGroupName = ConnectionGroupName;
  parameters.MaxIdleTime = MaxIdleTime;
  parameters.Hostname = target.ConnectHost;
  parameters.Port = target.ConnectPort;
  parameters.IPVersion = IPVersion;
  parameters.Timeout = FReadWriteTimeout;
  parameters.IsSecure = target.Secure;
  parameters.SSLOptions = SSLOptions;
  parameters.IOHandler = IOHandler;
  parameters.IOHandlerOwner = IOHandlerOwner;
  THvSecureConnection* connection;
  if (target.Pooled) {
    connection = THvConnectionPoolManager::GetConnection(parameters);
    // The pool keeps the reference from the connection's creation and gives it up when it discards
    // the connection, so the request needs one of its own.
    connection->AddRef();
  } else {
    connection = new THvSecureConnection();
    try {
      connection->CreateVio(parameters);
    } catch (...) {
      connection->Release();
      throw;
    }
  }
  {
    std::lock_guard guard(FConnectionLock);
    FSecureConnection = connection;
  }
  // A pooled connection may still carry the time-out an earlier request gave it.
  connection->SetReadWriteTimeout(FReadWriteTimeout);
  response.SetConnection(connection);
}

void TKdHttpWebRequest::AcquireLiveConnection(const TTarget& target, TKdHttpWebResponse& response) {
  AcquireConnection(target, response);
  // Each turn drops one idle connection that has something to read before anything was asked,
  // which is a close or stray bytes. It ends at a quiet one or, once no idle one is left, at a new
  // one not yet connected.
  for (;;) {
    THvSecureConnection* connection = CurrentConnection();
    if (!target.Pooled || !connection->CheckIsConnected()) return;
    if (!connection->HasUnaskedInput()) return;
    // Dropping it invalidates the pool, so the next idle one is tested too.
    DropConnection(response);
    AcquireConnection(target, response);
  }
}

// Disconnects and takes the connection from both holders, the response first. Errors of the
// disconnect are swallowed, because this also runs while another failure is being handled and must
// not replace it.
void TKdHttpWebRequest::DropConnection(TKdHttpWebResponse& response) {
  response.ReleaseConnection(true);
  THvSecureConnection* connection;
  {
    std::lock_guard guard(FConnectionLock);
    connection = std::exchange(FSecureConnection, nullptr);
  }
  if (!connection) return;
  try {
    connection->Disconnect();
  } catch (...) {
  }
  connection->Release();
}

std::string TKdHttpWebRequest::BuildHead(const TTarget& target, bool connectRequest) const {
  const THvUrlParts& url = target.Url;
  std::string head;
  // An empty value leaves the whole header out, so unset properties need no test at the calls
  // below.
  auto header = [&head](std::string_view name, const std::string& value) {
    if (!value.empty()) head.append(name).append(": ").append(value).append("\r\n");
  };
  std::string requestTarget;
  if (connectRequest || Method == THvRequestMethod::rmCONNECT) {
    // CONNECT names host and port instead of a path, for example "example.org:443".
    requestTarget = url.Host + ":" + std::to_string(target.Port);
  } else {
    requestTarget = url.Path + url.Resource + url.Parameters + url.Query + url.Fragment;
    // Blanks separate the parts of the request line, so one inside the target would cut it short.
    std::replace(requestTarget.begin(), requestTarget.end(), ' ', '+');
  }
  head = std::string(connectRequest ? "CONNECT" : RequestMethodName(Method)) + " " + requestTarget + " HTTP/" +
         ProtocolVersion.ToString() + "\r\n";
  const bool proxied = !Proxy.Address.empty();
  if (proxied) header("Proxy-Connection", "Keep-Alive");
  head += "Host: " + (Host.empty() ? url.Host : Host) + "\r\n";
  if (proxied) header("Port", std::to_string(target.Port));
  if (CachePolicy == THvRequestCacheLevel::clNoCacheNoStore) {
    header("Cache-Control", "no-store,no-cache");
    header("Pragma", "no-cache");
  } else if (CachePolicy == THvRequestCacheLevel::clReload) {
    header("Cache-Control", "no-cache");
    header("Pragma", "no-cache");
  }
  header("Connection", Connection);
  if (Date != 0) header("Date", FormatHttpDate(Date));
  header("Transfer-Encoding", TransferEncoding);
  header("Accept", Accept);
  // The two pairs of credentials never share a head: the proxy's go with the CONNECT, the server's
  // with the request itself.
  if (!connectRequest && HasCredentials(Credentials)) header("Authorization", Basic(Credentials));
  if (connectRequest && HasCredentials(Proxy.Credentials)) header("Proxy-Authorization", Basic(Proxy.Credentials));
  header("Expect", Expect);
  header("From", From);
  if (IfModifiedSince != 0) header("If-Modified-Since", FormatHttpDate(IfModifiedSince));
  header("Referer", Referer);
  header("User-Agent", UserAgent);
  header("Cookie", Cookies);
  // The proxy's CONNECT has no body and gets no body headers. A ContentLength of 0 is still
  // announced, while a negative one writes no header.
  if (!connectRequest && CarriesBody(Method)) {
    header("Content-Type", ContentType);
    if (ContentLength >= 0) header("Content-Length", std::to_string(ContentLength));
  }
  head += Headers.ToString();
  head += "\r\n";
  return head;
}

void TKdHttpWebRequest::WriteRequest(const TTarget& target) {
  // These checks come before the first byte is written. Even a ContentLength of 0 is refused for
  // GET and HEAD, and a body shorter than announced would leave the server waiting for the rest.
  if ((Method == THvRequestMethod::rmGET || Method == THvRequestMethod::rmHEAD) && ContentLength >= 0)
    throw HttpException("Cannot send a content-body with the " + std::string(RequestMethodName(Method)) + " verb-type");
  if (ContentLength > 0 && static_cast<int64_t>(FBuffer.size()) < ContentLength)
    throw HttpException("You must write ContentLength bytes to the request stream before calling GetResponse");
  // Head and body in one write: a body sent apart would wait for the head's
  // acknowledgement (Nagle's algorithm against the peer's delayed ACK).
  std::string request = BuildHead(target, false);
  // Bytes buffered beyond ContentLength are left out, since the server would take them for the
  // start of another request.
  if (CarriesBody(Method) && ContentLength > 0) request.append(FBuffer, 0, static_cast<size_t>(ContentLength));
  CurrentConnection()->Write(request);
}

// Makes the connection ready for the request: acquire, connect, tunnel, TLS, in that order. False
// means that the proxy refused the CONNECT and its answer already stands in the response.
bool TKdHttpWebRequest::OpenOnce(TSent& sent) {
  if (FAborted) throw HttpException("The request was aborted");
  sent.Target = TTarget();
  SplitAddress(sent.Target);
  const TTarget& target = sent.Target;
  sent.Target.Pooled = !ConnectionGroupName.empty() && KeepAlive;
  // POST is never repeated once bytes may have left, because the server could carry it out twice.
  sent.Target.Resendable = Resendable && Method != THvRequestMethod::rmPOST && Method != THvRequestMethod::rmCONNECT;
  sent.ProxyExchanged = false;
  sent.Answered = false;
  sent.Loss = nullptr;
  sent.Written = {};
  TKdHttpWebResponse& response = *sent.Response;
  AcquireLiveConnection(target, response);
  THvSecureConnection* connection = CurrentConnection();
  // A connection that is already open comes from the pool with its tunnel and TLS in place, so the
  // steps below are skipped.
  sent.Reused = connection->CheckIsConnected();
  if (sent.Reused) return true;
  connection->Connect();
  // With a proxy set, plain http goes through a tunnel too. A request whose own method is CONNECT
  // is sent as the request itself.
  if (!Proxy.Address.empty() && Method != THvRequestMethod::rmCONNECT) {
    connection->Write(BuildHead(target, true));
    response.ReadHead(HttpPeerName(true));
    sent.ProxyExchanged = true;
    if (response.FStatusCode != 200) {
      // A refusal such as 407 is the final answer of this attempt, so ReceiveHead must not wait
      // for a second head.
      sent.Answered = true;
      return false;
    }
    // The CONNECT's answer is not the request's: a loss from here on must
    // not read as "200 Connection established".
    response.FStatusCode = 0;
    response.FStatusDescription.clear();
  }
  // TLS has to follow the CONNECT, as the handshake is with the server at the far end of the
  // tunnel.
  if (target.Secure && !connection->IsSecure()) {
    try {
      connection->SetIsSecure(true);
    } catch (const Exception&) {
      // The handshake meets the close of a proxy that went no further than its answer.
      if (sent.ProxyExchanged && !FAborted) RaisePeerCloseNamed(ProxyClosedAfterConnect);
      throw;
    }
  }
  return true;
}

// Opens and writes once. Failures while opening go to the caller; a connection lost while writing
// goes to AnswerLostConnection, which either throws or records a 503 for the loop in GetResponse.
void TKdHttpWebRequest::SendOnce(TSent& sent) {
  if (!OpenOnce(sent)) return;
  try {
    WriteRequest(sent.Target);
    sent.Written = std::chrono::steady_clock::now();
  } catch (const HttpException&) {
    // WriteRequest's own checks failed; that is a mistake in the request, not a lost connection,
    // and repeating it would not help.
    throw;
  } catch (const ENothingWritten&) {
    AnswerLostConnection(sent, true);
    return;
  } catch (const Exception&) {
    AnswerLostConnection(sent, false);
    return;
  }
  // Reached only when the request went out whole, not when a loss was turned into a 503.
  Fire(OnConnected);
}

// Opens a connection ahead of the request. A failure is swallowed here, since the later send opens
// again and reports its own error. ReturnConnection must follow before Send, which asserts that no
// connection is held.
void TKdHttpWebRequest::OpenConnection() {
  KD_ASSERT(!FSent && CurrentConnection() == nullptr, "The request still holds a connection");
  TSent opened;
  opened.Response.reset(new TKdHttpWebResponse(Method));
  bool ready = false;
  try {
    ready = OpenOnce(opened);
  } catch (...) {
  }
  if (!ready) DropConnection(*opened.Response);
  // The request alone holds it now, until ReturnConnection.
  if (THvSecureConnection* connection = std::exchange(opened.Response->FSecureConnection, nullptr))
    connection->Release();
}

void TKdHttpWebRequest::ReturnConnection() {
  THvSecureConnection* connection;
  {
    std::lock_guard guard(FConnectionLock);
    connection = std::exchange(FSecureConnection, nullptr);
  }
  if (!connection) return;
  connection->TryReturnToPool();
  connection->Release();
}

int TKdHttpWebRequest::ReceiveHead(TSent& sent) {
  // The status is already known after a refused CONNECT or a loss turned into a 503, so there is
  // no head to read.
  if (!sent.Answered) {
    try {
      sent.Response->ReadHead(HttpPeerName(!Proxy.Address.empty()));
    } catch (const HttpException&) {
      // A malformed or broken-off answer proves that the server replied, so the request is not
      // sent again.
      throw;
    } catch (const Exception&) {
      AnswerLostConnection(sent, false);
    }
  }
  return sent.Response->FStatusCode;
}

// Called from a handler; returns without effect unless the peer closed at least a second after the
// request went whole. A default Written means that it never did.
void TKdHttpWebRequest::RaiseIfRequestEnded(const TSent& sent) {
  if (FAborted || sent.Written == std::chrono::steady_clock::time_point()) return;
  const auto held = std::chrono::steady_clock::now() - sent.Written;
  int code = 0;
  if (held < HeldRequest || !FailureIsPeerClose(code)) return;
  const bool proxied = !Proxy.Address.empty();
  // Rounded to the nearest second for the message: 59.6 s reads as 60.
  const int seconds = static_cast<int>(std::chrono::round<std::chrono::seconds>(held).count());
  throw ERequestEnded(std::string(PeerClosedMessage) + " (the " + HttpPeerName(proxied) + " ended the request after " +
                          std::to_string(seconds) + " s without an answer)",
                      code, proxied, seconds);
}

// Called from a handler. It either throws, with the cause named where it is known, or returns with
// a 503 set, which makes GetResponse pause, drop the connection and send again.
void TKdHttpWebRequest::AnswerLostConnection(TSent& sent, bool nothingWritten) {
  // A reused connection the server closed as the request went out (a reset,
  // or its end before any reply): the request goes again on another, when
  // that is safe. A request none of whose bytes left never reached the
  // server, whatever it asks for.
  const bool again = sent.Target.Pooled && sent.Reused && !sent.ProxyExchanged &&
                     (nothingWritten || sent.Target.Resendable);
  if (!again) RaiseIfRequestEnded(sent);
  // The connection the proxy had just opened for the request, not a kept one.
  if (sent.ProxyExchanged && !FAborted) RaisePeerCloseNamed(ProxyClosedAfterConnect);
  if (!sent.Target.Pooled || !sent.Reused || sent.ProxyExchanged) throw;
  if (!nothingWritten && !sent.Target.Resendable) {
    if (FAborted) throw;
    // Most often a proxy's or web server's idle timer that fired as the request arrived.
    RaisePeerCloseNamed(std::string("the ") + HttpPeerName(!Proxy.Address.empty()) +
                        " closed a kept connection after the request was sent");
  }
  // The 503 falls into the range that GetResponse retries, so losses and real 503 answers share
  // one limit and one pause. Loss keeps the true failure in case the retries run out.
  sent.Response->FStatusCode = 503;
  sent.Response->FStatusDescription = "Service Unavailable";
  sent.Answered = true;
  sent.Loss = std::current_exception();
}

void TKdHttpWebRequest::GiveUpOnStatus(TSent& sent, int status) {
  TKdHttpWebResponse& response = *sent.Response;
  if (sent.Loss) {
    // With status 0, Fail passes the loss on as it is instead of wrapping it in an HttpException
    // with the client's own 503.
    response.FStatusCode = 0;
    response.FStatusDescription.clear();
    std::rethrow_exception(sent.Loss);
  }
  throw HttpException(status, response.FStatusDescription);
}

// Works out the next address and stores it in FAddress, or throws where the redirect is refused.
// The caller then drops the connection and sends again.
void TKdHttpWebRequest::FollowRedirect(const TTarget& target, TKdHttpWebResponse& response, int status) {
  const std::string& location = response.FLocation;
  // A server naming the proxy to use would receive the proxy's credentials
  // and every later request: refused, as HTTP/1.1 itself deprecates it.
  if (status == 305) throw HttpException(status, "The server asked for a proxy (" + location + "); refused");
  {
    std::string next = location;
    if (!location.empty() && location[0] == '/' && location.find("//") == std::string::npos)
      next = target.Url.Scheme + "//" + target.Url.Host + target.Url.Port + location;
    // A location naming the current address, relative or not, is a loop.
    if (next == FAddress) throw HttpException(status, response.FStatusDescription);
    // Compared by scheme, host and effective port, so naming the default port explicitly does not
    // count as a change of origin.
    const TOrigin from = OriginOf(FAddress);
    const TOrigin to = OriginOf(next);
    if (SameTextNarrow(from.Scheme, "https:") && !SameTextNarrow(to.Scheme, "https:"))
      throw HttpException(status, "Redirect from https to " + to.Scheme + " refused: " + next);
    // Credentials go to the origin they were given for, never to another.
    if (!(from == to)) Credentials = {};
    FAddress = next;
  }
  if (!response.FCookies.empty()) Cookies = response.FCookies;
  // A request made with CONNECT goes on as a GET at the new address.
  if (Method == THvRequestMethod::rmCONNECT) Method = THvRequestMethod::rmGET;
}

void TKdHttpWebRequest::Send() {
  // A request used before must have given up its connection, by Disconnect, ReturnConnection or a
  // failure.
  KD_ASSERT(!FSent && CurrentConnection() == nullptr, "The request still holds a connection");
  FStatusCode = 0;
  FStatusDescription.clear();
  FSent = std::make_unique<TSent>();
  FSent->Response.reset(new TKdHttpWebResponse(Method));
  try {
    SendOnce(*FSent);
  } catch (const std::exception& e) {
    // Taken out of FSent before Fail throws, so that a later call starts afresh; the object lives
    // until the exception has left this handler.
    const std::unique_ptr<TSent> failed = std::move(FSent);
    Fail(e, *failed->Response);
  }
}

// Returns the final answer with its body still unread. Statuses from 400 up become exceptions,
// except a 401 when a handler for it is set.
std::unique_ptr<TKdHttpWebResponse> TKdHttpWebRequest::GetResponse() {
  if (!FSent) Send();
  // Held locally from here on, so each way out leaves FSent empty for the next request.
  std::unique_ptr<TSent> sent = std::move(FSent);
  std::unique_ptr<TKdHttpWebResponse>& response = sent->Response;
  int retries = 0;
  int redirects = 0;
  try {
    for (;;) {
      const int status = ReceiveHead(*sent);
      // Applies to real answers as well as to the 503 set for a lost connection. The pauses grow
      // from 50 ms to 500 ms, 2.75 s in all, and the eleventh such status ends the request.
      if (status >= 502 && status <= 504) {
        DropConnection(*response);
        // An abort ends the pause: the request fails with the answer it had
        // (or the loss that the client's own 503 stood for).
        if (++retries > MaxRetries || FAbortedEvent.WaitFor(static_cast<uint32_t>(retries * 50)) ==
                                          TWaitResult::wrSignaled)
          GiveUpOnStatus(*sent, status);
      } else if (status >= 300 && status <= 307) {
        // With a limit of 5 the sixth redirect fails. A status in this range without a Location,
        // as a 304 usually is, fails here too.
        if (++redirects > MaximumAutomaticRedirections || response->FLocation.empty())
          throw HttpException(status, response->FStatusDescription);
        FollowRedirect(sent->Target, *response, status);
        DropConnection(*response);
      } else if (status == 401 && OnAuthenticationNeeded) {
        // The caller gets the 401 answer itself and decides whether to ask again with other
        // credentials.
        Fire(OnAuthenticationNeeded);
        return std::move(response);
      } else if (status >= 400) {
        // The status tells what failed; a body cut short only loses its text.
        std::string body;
        try {
          // Reads at most 64 KiB of error text, and only where a length was announced: for a
          // chunked answer the length is still 0 here and the text stays unread.
          if (response->FContentLength > 0) body = response->ReadAsString(MaxDrain);
        } catch (const HttpException&) {
        }
        throw HttpException(status, body, response->FStatusDescription);
      } else {
        break;
      }
      // The same TSent serves the next attempt; OpenOnce resets it and parses the address again.
      SendOnce(*sent);
    }
    if (!KeepAlive) DropConnection(*response);
    // The address that answered in the end, after any redirects.
    response->FResponseUri = FAddress;
    Fire(OnConnected);
    return std::move(response);
  } catch (const std::exception& e) {
    Fail(e, *response);
  }
}

// Called from a handler and never returns. It stores the status before the event fires, so that a
// handler of OnConnected can tell failure from success.
void TKdHttpWebRequest::Fail(const std::exception& e, TKdHttpWebResponse& response) {
  FStatusCode = response.FStatusCode;
  FStatusDescription = response.FStatusDescription.empty() ? e.what() : response.FStatusDescription;
  DropConnection(response);
  Fire(OnConnected);
  // With a status but another kind of exception, the status is made the main fact: a time-out
  // while reading the text of a 500 becomes an HttpException with 500.
  if (dynamic_cast<const HttpException*>(&e) != nullptr || FStatusCode == 0) throw;
  throw HttpException(FStatusCode, std::string(), FStatusDescription);
}

// ---- TKdHttpWebResponse ----

TKdHttpWebResponse::~TKdHttpWebResponse() {
  if (!FSecureConnection) return;
  // The connection goes back to its pool only with its body read to the end.
  bool complete = FEnded;
  try {
    // A body without a length ends only with the connection, so draining it would gain nothing.
    if (!complete && (FChunked || FContentLength >= 0)) {
      int64_t drained = 0;
      int n;
      while (drained < MaxDrain && (n = ReadBuffer(nullptr, 0, 16384)) > 0) drained += n;
      // A body of known length does not set FEnded when its last byte is read, hence the
      // comparison of the counts.
      complete = FEnded || (!FChunked && FContentRead >= FContentLength);
    }
  } catch (...) {
    complete = false;
  }
  ReleaseConnection(FOverrun || !complete || !ConnectionReusable());
}

// HTTP/1.1 and later keep a connection unless "close" is said; HTTP/1.0 closes it unless
// "keep-alive" is said. A body that ended with the connection rules reuse out first.
bool TKdHttpWebResponse::ConnectionReusable() const {
  if (!FChunked && FContentLength < 0) return false;
  const std::string connection = HeaderValue("Connection");
  const auto says = [&connection](std::string_view token) {
    std::string lower = connection;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(token) != std::string::npos;
  };
  if (says("close")) return false;
  return FProtocolVersion.Major > 1 || (FProtocolVersion.Major == 1 && FProtocolVersion.Minor >= 1) ||
         says("keep-alive");
}

// Lets go of a former connection, closing it, and takes a reference of its own to the new one.
void TKdHttpWebResponse::SetConnection(THvSecureConnection* connection) {
  ReleaseConnection(true);
  connection->AddRef();
  FSecureConnection = connection;
}

void TKdHttpWebResponse::ReleaseConnection(bool disconnect) {
  // Emptying the pointer first makes a second call harmless. Failures are swallowed because the
  // destructor comes through here.
  THvSecureConnection* connection = std::exchange(FSecureConnection, nullptr);
  if (!connection) return;
  try {
    if (disconnect)
      connection->Disconnect();
    else
      connection->TryReturnToPool();
  } catch (...) {
  }
  connection->Release();
}

void TKdHttpWebResponse::Abort() {
  if (FSecureConnection) FSecureConnection->Abort();
}

// An absent header and an empty one both give an empty text; GetResponseHeader throws for an
// absent one.
std::string TKdHttpWebResponse::HeaderValue(std::string_view name) const {
  std::string value;
  FHeaders.TryGetValue(name, value);
  return value;
}

std::string TKdHttpWebResponse::GetResponseHeader(std::string_view name) const {
  std::string value;
  if (!FHeaders.TryGetValue(name, value)) throw HttpException("Header name is not found");
  return value;
}

// Returns 0 when the header is absent; a date that cannot be read raises EConvertError.
double TKdHttpWebResponse::LastModified() const {
  const std::string value = HeaderValue("Last-Modified");
  return value.empty() ? 0 : ParseHttpDate(value);
}

// Reads the status line and the headers. All fields are reset first, because the same response may
// have read a proxy's answer or an earlier attempt's before.
void TKdHttpWebResponse::ReadHead(const char* peer) {
  THvSecureConnection* connection = FSecureConnection;
  KD_ASSERT(connection != nullptr, "The response has no connection");
  // Bytes left over from earlier reading must not be taken for the status line.
  connection->ClearBuffer();
  FStatusCode = 0;
  FStatusDescription.clear();
  FCookies.clear();
  FLocation.clear();
  FContentLength = -1;
  FContentRead = 0;
  FChunked = false;
  FEnded = false;
  FHeaders.Clear();

  // A loss here leaves as it came, since nothing of the answer was seen and the request may
  // qualify for a repeat. A loss in the header lines below becomes an HttpException, which is
  // final.
  const std::string line = connection->ReadLine();
  std::string prefix = line.substr(0, 5);
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::toupper(c); });
  if (prefix != "HTTP/") throw HttpException("Unknown protocol");
  const std::string rest = line.substr(5);
  const size_t blank = rest.find(' ');
  FProtocolVersion = THvVersion::Parse(rest.substr(0, blank));
  const std::string afterVersion = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
  // For "HTTP/1.1 404 Not Found" the text after the version is "404 Not Found"; the blank at index
  // 3 parts the status from its description.
  const size_t second = afterVersion.find(' ');
  int64_t status = 0;
  if (second != std::string::npos && ParseDecimal(afterVersion.substr(0, second), status) && status < 1000)
    FStatusCode = static_cast<int>(status);
  FStatusDescription = second == std::string::npos ? afterVersion : afterVersion.substr(second + 1);
  try {
    ReadHeaderLines();
  } catch (const HttpException&) {
    throw;
  } catch (const Exception& e) {
    // The answer began, so this is no kept connection's close before any
    // answer (which a request may survive), and its status alone must not
    // stand for it.
    FStatusCode = 0;
    FStatusDescription.clear();
    int code = 0;
    if (!FailureIsPeerClose(code)) throw HttpException(e.Message());
    throw HttpException(std::string(PeerClosedMessage) + " (the " + peer +
                        " closed the connection in the middle of the answer's headers)");
  }
}

// Reads up to the blank line, keeping each header in FHeaders and those that steer the request in
// fields of their own.
void TKdHttpWebResponse::ReadHeaderLines() {
  THvSecureConnection* connection = FSecureConnection;
  for (size_t count = 0;; ++count) {
    const std::string header = connection->ReadLine();
    if (TrimNarrow(header).empty()) break;
    if (count == MaxHeaderLines) throw HttpException("Protocol error: too many header lines");
    const size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    std::string value = colon == std::string::npos ? std::string() : TrimNarrow(std::string_view(header).substr(colon + 1));
    if (SameTextNarrow(name, "Set-Cookie")) {
      // Only the pair before the attributes is kept: "id=7; Path=/" gives "id=7", ready to be sent
      // back.
      FCookies = value.substr(0, value.find(';'));
    } else if (SameTextNarrow(name, "Location")) {
      FLocation = value;
    } else if (SameTextNarrow(name, "Content-Length")) {
      int64_t length;
      // A Transfer-Encoding seen earlier takes precedence. A length that is no plain number counts
      // as 0.
      if (!FChunked) FContentLength = ParseDecimal(value, length) ? length : 0;
    } else if (SameTextNarrow(name, "Transfer-Encoding")) {
      FChunked = true;
      // For a chunked body FContentLength is the running total of the chunk sizes seen so far, and
      // it starts at 0.
      FContentLength = 0;
    }
    FHeaders.Add(std::move(name), std::move(value));
  }
}

// Returns 0 at the end of the body or without a connection. With a null buffer the bytes are read
// and thrown away, which is how the destructor drains.
int TKdHttpWebResponse::ReadBuffer(uint8_t* buffer, int offset, int count) {
  if (!FSecureConnection || FEnded || count <= 0) return 0;
  return FChunked ? ReadChunked(buffer, offset, count) : ReadPlain(buffer, offset, count);
}

int TKdHttpWebResponse::ReadPlain(uint8_t* buffer, int offset, int count) {
  if (FContentLength >= 0) {
    const int64_t remaining = FContentLength - FContentRead;
    if (remaining <= 0) return 0;
    // Asking for no more than the rest of the body leaves anything after it unread, where the
    // check below can find it.
    count = static_cast<int>(std::min<int64_t>(count, remaining));
  }
  // Each read blocks: a body of known length is read to its length, one
  // without a length to the connection's close.
  int got = 0;
  while (got < count) {
    const int n = FSecureConnection->Read(buffer, buffer ? offset + got : 0, count - got);
    if (n <= 0) {
      // For a body without a length, the close is its regular end.
      FEnded = true;
      break;
    }
    got += n;
  }
  FContentRead += got;
  if (FContentLength < 0) return got;
  // A connection closed before the announced length came (a proxy that gave
  // up half-way) is lost: what came is not the whole answer.
  if (got < count) throw HttpException(LengthInvalidMessage);
  // Bytes already there beyond the body's end (a close is none).
  if (FContentRead == FContentLength && FSecureConnection->CheckForDataOnSource(1, 0) > 0) {
    FOverrun = true;
    throw HttpException(LengthExceededMessage);
  }
  return got;
}

// Reads a chunk's size line and answers whether a chunk follows. Size 0 ends the body once its
// trailers are read.
bool TKdHttpWebResponse::NextChunk() {
  THvSecureConnection* connection = FSecureConnection;
  const std::string line = TrimNarrow(connection->ReadLine());
  // What follows a semicolon is an extension and is ignored: "1A;x=y" gives "1A", which is 26.
  const std::string size = TrimNarrow(std::string_view(line).substr(0, line.find(';')));
  int64_t value = 0;
  // Fifteen hexadecimal digits are 60 bits, so the sum below cannot overflow.
  if (size.size() > 15) throw HttpException("Protocol error: message is invalid");
  for (char c : size) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw HttpException("Protocol error: message is invalid");
    value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  if (value > 0) {
    // Chunks of 5 and 3 bytes bring the total to 5 and then 8; reading stands at a chunk's end
    // whenever FContentRead has caught up.
    FContentLength += value;
    return true;
  }
  for (size_t count = 0;; ++count) {
    const std::string trailer = connection->ReadLine();
    if (TrimNarrow(trailer).empty()) break;
    if (count == MaxHeaderLines) throw HttpException("Protocol error: too many header lines");
    const size_t colon = trailer.find(':');
    // Trailers join the other headers but do not touch the length, the cookies or the location.
    FHeaders.Add(trailer.substr(0, colon),
                 colon == std::string::npos ? std::string() : TrimNarrow(std::string_view(trailer).substr(colon + 1)));
  }
  FEnded = true;
  return false;
}

// Serves at most one chunk per call, so it may return less than asked for before the end. From a
// chunk of 5 bytes, calls for 3 give 3 and then 2.
int TKdHttpWebResponse::ReadChunked(uint8_t* buffer, int offset, int count) {
  if (FContentRead == FContentLength && !NextChunk()) return 0;
  const int want = static_cast<int>(std::min<int64_t>(count, FContentLength - FContentRead));
  int got = 0;
  while (got < want) {
    const int n = FSecureConnection->Read(buffer, buffer ? offset + got : 0, want - got);
    if (n <= 0) break;
    got += n;
  }
  FContentRead += got;
  if (got < want) {
    FEnded = true;
    throw HttpException(LengthInvalidMessage);
  }
  // The line end after a chunk's data is consumed with its last byte, so the next read starts at a
  // size line.
  if (FContentRead == FContentLength) {
    uint8_t crlf[2] = {};
    int have = 0;
    // The two bytes may arrive apart, so one read is not enough.
    while (have < 2) {
      const int n = FSecureConnection->Read(crlf, have, 2 - have);
      if (n <= 0) break;
      have += n;
    }
    if (have < 2 || crlf[0] != '\r' || crlf[1] != '\n') {
      FEnded = true;
      throw HttpException("Protocol error: message is invalid");
    }
  }
  return got;
}

std::string TKdHttpWebResponse::ReadAsString(size_t limit) {
  std::string result;
  uint8_t piece[32768];
  while (result.size() < limit) {
    // Capping the piece at what is left of the limit keeps the result from growing beyond it.
    const int n = ReadBuffer(piece, 0, static_cast<int>(std::min(sizeof piece, limit - result.size())));
    if (n <= 0) break;
    result.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
  }
  return result;
}

// True means that the body goes on, not that bytes have arrived, so a following read may still
// block. False means either that the time ran out or that the body ended.
bool TKdHttpWebResponse::WaitForData(int millisecondsTimeout) {
  THvSecureConnection* connection = FSecureConnection;
  if (!connection || FEnded) return false;
  if (FChunked) {
    if (FContentRead < FContentLength) return true;
    // At a chunk's end the next size line tells whether more follows.
    if (connection->Buffered() == 0 && !connection->WaitForData(millisecondsTimeout)) return false;
    // Reading the size line here raises FContentLength, so the next ReadBuffer goes straight to
    // the chunk's data.
    return NextChunk();
  }
  if (FContentLength >= 0) return FContentRead < FContentLength;
  // Bytes already buffered no longer show as readable on the connection, so they are asked for
  // first.
  if (connection->Buffered() > 0) return true;
  if (!connection->WaitForData(millisecondsTimeout)) return false;
  // Readable with nothing to read is the close that ends the body.
  if (connection->CheckForDataOnSource(1, -1) > 0) return true;
  FEnded = true;
  return false;
}

}  // namespace tarnell

#include "net/KdVioHttp.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string_view>

#include "core/KdCleanThread.h"
#include "core/KdDateUtils.h"
#include "core/KdExceptions.h"
#include "net/KdConnectionPool.h"
#include "net/KdHttp.h"

namespace tarnell {

namespace {

constexpr int WaitRequestTimeout = 15;  // seconds of one "s" long poll
constexpr int TestReplySize = 64;
// The failed start's message, before its reason (a certificate refusal among them).
constexpr std::u16string_view kCannotConnect = u"Cannot establish HTTP connection";

// 128 bits from the system's random source, as hexadecimal text.
std::string NewTunnelId() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SocketException(SocketErrorMessage("Cannot draw the tunnel id", errno), errno);
    got += static_cast<size_t>(n);
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id += Hex[b >> 4];
    id += Hex[b & 15];
  }
  return id;
}

bool SameTextAscii3(const uint8_t* bytes, const char* text) {
  for (int i = 0; i < 3; ++i)
    if (std::toupper(bytes[i]) != text[i]) return false;
  return true;
}

// Reads up to count body bytes, as many reads as it takes.
int ReadFully(TKdHttpWebResponse& response, uint8_t* buffer, int count) {
  int got = 0;
  while (got < count) {
    const int n = response.ReadBuffer(buffer, got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// How a failure's message names a request of the action.
const char* ActionName(char action) {
  switch (action) {
    case 'c': return "start";
    case 't': return "status";
    case 'r': return "read";
    case 'w': return "write";
    case 's': return "wait";
    case 'l': return "keep-alive";
    default: return "close";
  }
}

uint32_t SecondsToMs(int64_t seconds) {
  return seconds * 1000 > INT_MAX ? static_cast<uint32_t>(INT_MAX) : static_cast<uint32_t>(seconds * 1000);
}

}  // namespace

// ---- TTimerThread ----

TTimerThread::TTimerThread(uint32_t intervalMs, std::function<void()> onTimer,
                           const std::atomic<uint32_t>& lastActivity)
    : FInterval(std::max<uint32_t>(intervalMs, 1)),
      FOnTimer(std::move(onTimer)),
      FPreviousTimeout(lastActivity),
      FThread(StartCleanThread([this] { Execute(); })) {}

TTimerThread::~TTimerThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void TTimerThread::Terminate() {
  FTerminated = true;
  FEvent.SetEvent();
}

void TTimerThread::Execute() {
  const uint32_t step = std::max<uint32_t>(FInterval / 10, 1);
  while (!FTerminated) {
    while (!FTerminated && GetTickCount() + step - FPreviousTimeout.load() < FInterval) FEvent.WaitFor(step);
    if (FTerminated) break;
    FOnTimer();
  }
}

// ---- THttpConnector ----

THttpConnector::THttpConnector(std::function<void()> executeMethod, std::function<void()> abortMethod)
    : FAbortMethod(std::move(abortMethod)), FThread(StartCleanThread([this, execute = std::move(executeMethod)] {
        try {
          execute();
        } catch (...) {
        }
        FFinished = true;
      })) {}

THttpConnector::~THttpConnector() {
  try {
    FAbortMethod();
  } catch (...) {
  }
  if (FThread.joinable()) FThread.join();
}

// ---- TConnectRequests ----

TConnectRequests::TMember::TMember(TConnectRequests& connect, TKdHttpWebRequest& request)
    : FConnect(connect), FRequest(request) {
  std::lock_guard guard(connect.FLock);
  if (connect.FAbandoned) request.Abort();
  connect.FRequests.push_back(&request);
}

TConnectRequests::TMember::~TMember() {
  std::lock_guard guard(FConnect.FLock);
  std::erase(FConnect.FRequests, &FRequest);
}

void TConnectRequests::Begin() {
  std::lock_guard guard(FLock);
  FAbandoned = false;
}

void TConnectRequests::Abandon() noexcept {
  std::lock_guard guard(FLock);
  FAbandoned = true;
  for (TKdHttpWebRequest* request : FRequests) request->Abort();
}

bool TConnectRequests::Abandoned() const {
  std::lock_guard guard(FLock);
  return FAbandoned;
}

// ---- TKdVioHttp ----

TKdVioHttp::TKdVioHttp(TKdIOHandler* ioHandler, const THttpOptions& httpOptions, WideString hostname, int port,
                       TIPVersion ipVersion)
    : FIOHandler(ioHandler),
      FHttpOptions(httpOptions),
      FHostname(Utf16ToUtf8(hostname)),
      FPort(port),
      FIPVersion(ipVersion) {
  FUrl = TrimNarrow(Utf16ToUtf8(httpOptions.Url));
  const bool php = FUrl.size() >= 4 && FUrl.compare(FUrl.size() - 4, 4, ".php") == 0;
  if (!php && (FUrl.empty() || FUrl.back() != '/')) FUrl += '/';
  FTunnelId = NewTunnelId();
}

TKdVioHttp::~TKdVioHttp() {
  try {
    Close();
  } catch (...) {
  }
}

void TKdVioHttp::SetIPVersion(TIPVersion value) {
  if (Connected()) {
    SetLastError(u"Cannot change TCP/IP version for the active connection", 0);
    throw SocketException(std::string_view("Cannot change TCP/IP version for the active connection"));
  }
  FIPVersion = value;
}

std::string TKdVioHttp::ActionUrl(char action) const {
  std::string url = FUrl + "?a=" + action;
  if (action == 'c' || action == 't')
    url += "&s=" + PercentEncode(FHostname) + "&p=" + std::to_string(FPort);
  return url + "&id=" + FTunnelId + "&port=" + std::to_string(FPortID);
}

int TKdVioHttp::RequestLimit(char action) const {
  switch (action) {
    // A statement's read and write wait as long as the statement may (its
    // receive time-out; without one, as long as it takes).
    case 'r':
    case 'w': return FUnlimitedStatement ? 0 : FReceiveTimeout;
    case 's': return WaitRequestTimeout;
    // The script's own requests answer at once, whatever a statement waits for.
    default: return FConnectionTimeout;
  }
}

bool TKdVioHttp::RanIntoLimit(const std::exception& e, char action) const {
  // Without a limit the system's own time-out ended it (a link that stopped
  // acknowledging), which the text tells as it is.
  const auto* socketFailure = dynamic_cast<const SocketException*>(&e);
  return socketFailure != nullptr && socketFailure->ErrorCode() == ETIMEDOUT && RequestLimit(action) > 0;
}

WideString TKdVioHttp::FailureText(const std::exception& e, char action) const {
  std::string text = e.what();
  if (RanIntoLimit(e, action))
    text += " (the tunnel's " + std::string(ActionName(action)) + " request did not complete within its limit of " +
            std::to_string(RequestLimit(action)) + " s)";
  return Utf8ToUtf16(text);
}

void TKdVioHttp::SetRequestFailure(const std::exception& e, char action) {
  SetLastError(FailureText(e, action), RanIntoLimit(e, action) ? ETIMEDOUT : 0);
}

std::unique_ptr<TKdHttpWebRequest> TKdVioHttp::NewRequest(char action) const {
  // Each request names the tunnel: one from a child made by fork would read,
  // write or close the parent's.
  if (!OpenedHere()) throw HttpException(KdInheritedSessionText(OpenedBy()));
  auto request = std::make_unique<TKdHttpWebRequest>(ActionUrl(action));
  request->IOHandler = FIOHandler;
  // The tunnel's requests share kept-alive connections of a pool of its own,
  // except the start, whose reply comes when the script's connection ends and
  // whose connection is aborted once the start is confirmed. A read must not
  // go twice: the second would take data that the lost reply carried.
  if (action != 'c') request->ConnectionGroupName = ConnectionGroup();
  request->MaxIdleTime = FKeptIdleLimit;
  request->Resendable = action != 'r';
  const bool trust = FHttpOptions.TrustServerCertificate;
  request->SSLOptions.IgnoreServerCertificateValidity = trust;
  request->SSLOptions.IgnoreServerCertificateConstraints = trust;
  request->SSLOptions.TrustServerCertificate = trust;
  request->SSLOptions.SkipValidationSetting = "Http Trust Server Certificate=yes";
  request->SSLOptions.LongestRefusal = LongestOwnMessage - kCannotConnect.size() - 2;
  request->IPVersion = FIPVersion;
  request->SetReadWriteTimeout(RequestLimit(action));
  request->ContentType = "application/octet-stream";
  request->CachePolicy = THvRequestCacheLevel::clNoCacheNoStore;
  request->Credentials.UserName = Utf16ToUtf8(FHttpOptions.Username);
  request->Credentials.Password = Utf16ToUtf8(FHttpOptions.Password);
  const TProxyOptions& proxy = FHttpOptions.ProxyOptions;
  request->Proxy.Address = Utf16ToUtf8(proxy.Hostname);
  if (!proxy.Hostname.empty()) request->Proxy.Port = proxy.Port;
  request->Proxy.Credentials.UserName = Utf16ToUtf8(proxy.Username);
  request->Proxy.Credentials.Password = Utf16ToUtf8(proxy.Password);
  return request;
}

void TKdVioHttp::RaiseStoredFailure() {
  std::exception_ptr failure;
  {
    std::lock_guard guard(FExceptionLock);
    failure = std::exchange(FThreadException, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void TKdVioHttp::NoteActivity() noexcept { FLastActivity = GetTickCount(); }

std::unique_ptr<TKdHttpWebResponse> TKdVioHttp::CheckReply(std::unique_ptr<TKdHttpWebResponse> response,
                                                           bool closeOnError) {
  uint8_t flag[3];
  std::string message;
  if (ReadFully(*response, flag, 3) < 3) {
    message = "Invalid script response. Failed to read success flag";
  } else if (SameTextAscii3(flag, "OK:")) {
    return response;
  } else {
    if (!SameTextAscii3(flag, "ER:"))
      message = "HTTP script unknown error: " + std::string(reinterpret_cast<const char*>(flag), 3);
    uint8_t text[1024];
    const int n = response->ReadBuffer(text, 0, sizeof text);
    message.append(reinterpret_cast<const char*>(text), static_cast<size_t>(std::max(n, 0)));
    if (message.empty()) message = "HTTP script reported error";
  }
  response.reset();
  if (closeOnError) {
    try {
      Close();
    } catch (...) {
    }
  }
  throw HttpException(message);
}

std::unique_ptr<TKdHttpWebResponse> TKdVioHttp::ScriptRequest(char action, bool ofConnect) {
  const std::unique_ptr<TKdHttpWebRequest> request = NewRequest(action);
  std::optional<TConnectRequests::TMember> underWay;
  if (ofConnect) underWay.emplace(FConnectRequests, *request);
  return CheckReply(request->GetResponse(), false);
}

void TKdVioHttp::ParseTestReply(TKdHttpWebResponse& response) {
  uint8_t data[TestReplySize];
  const int n = response.ReadBuffer(data, 0, TestReplySize);
  const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(std::max(n, 0)));
  const size_t end1 = n >= 4 ? text.find('\n', 1) : std::string::npos;
  if (end1 == std::string::npos) throw HttpException("Invalid HTTP script response on connection");
  const size_t end2 = text.find('\n', end1 + 1);
  const std::string line1 = TrimNarrow(std::string_view(text).substr(0, end1));
  const std::string line2 = TrimNarrow(std::string_view(text).substr(end1 + 1, end2 == std::string::npos ? end2 : end2 - end1 - 1));
  int64_t port = 0;
  int64_t idle = 0;
  auto integer = [](const std::string& s, int64_t& v) {
    if (s.empty() || s.size() > 9) return false;
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return false;
    v = std::stoll(s);
    return true;
  };
  if (!integer(line1, port) || !integer(line2, idle)) throw HttpException("Invalid HTTP script response on connection");
  FPortID = static_cast<int>(port);
  const int64_t r = FReceiveTimeout < 1 ? 7 : FReceiveTimeout;
  const int64_t period = std::max<int64_t>(2 * r < idle ? idle - r : idle / 2, 1);
  FScriptNotificationTime = SecondsToMs(period);
}

bool TKdVioHttp::TryConnectOnce(TKdDeadline::Clock::time_point deadline, WideString& reason) {
  FIsConnectedEvent.ResetEvent();
  auto startRequest = NewRequest('c');
  startRequest->OnConnected = [this](TKdHttpWebRequest&) { FIsConnectedEvent.SetEvent(); };
  TKdHttpWebRequest& request = *startRequest;
  bool succeeded = false;
  // The tunnel keeps two connections (a statement's POST and read take one
  // each). Both open here beside the start's, their TCP connects and TLS
  // handshakes in the same round trips: the tests take the first as soon as
  // it is ready (it goes back to the pool at once), and the second is held
  // until the tests end, so that they do not take it and open a third.
  auto tested = NewRequest('l');
  auto spare = NewRequest('l');
  const TConnectRequests::TMember startUnderWay(FConnectRequests, request);
  const TConnectRequests::TMember testedUnderWay(FConnectRequests, *tested);
  const TConnectRequests::TMember spareUnderWay(FConnectRequests, *spare);
  TEvent testedOpened{true, false};
  TEvent spareHeld{true, false};
  THttpConnector testedOpener(
      [&tested, &testedOpened] {
        tested->OpenConnection();
        tested->ReturnConnection();
        testedOpened.SetEvent();
      },
      [&tested, &testedOpened, &succeeded] {
        if (!succeeded) tested->Abort();
        testedOpened.SetEvent();
      });
  THttpConnector spareOpener(
      [&spare, &spareHeld] {
        spare->OpenConnection();
        spareHeld.WaitFor(kInfinite);
        spare->ReturnConnection();
      },
      [&spare, &spareHeld, &succeeded] {
        if (!succeeded) spare->Abort();
        spareHeld.SetEvent();
      });
  std::string startRefusal;  // the start's answer, when the script refused it
  {
    THttpConnector connector(
        [this, &request, &startRefusal] {
          try {
            startRefusal = StartRefusal(request.GetResponse());
          } catch (...) {
            request.Disconnect();
            throw;
          }
          request.Disconnect();
        },
        [&request] { request.Abort(); });
    // Both end once their requests are abandoned.
    FIsConnectedEvent.WaitFor(kInfinite);
    // A failed open leaves nothing in the pool: the test opens a connection of its own.
    testedOpened.WaitFor(kInfinite);
    // The test goes out as soon as the start has; the script may not have
    // begun the tunnel yet (it connects to the server first). It is asked
    // again after a pause that starts short and grows: a refusal over a slow
    // link has already cost a round trip.
    int pauseMs = 1;
    while (TKdDeadline::Clock::now() < deadline && !FConnectRequests.Abandoned()) {
      try {
        // A refusal (the script not ready yet) must not close the transport:
        // that would close the tunnel's pool, and every later request would
        // open a connection of its own.
        ParseTestReply(*ScriptRequest('t', true));
        succeeded = true;
        break;
      } catch (const std::exception& e) {
        if (const auto* refusal = dynamic_cast<const HttpException*>(&e); refusal && refusal->StatusCode() != 0)
          NoteAnswer(refusal->StatusCode(), refusal->what());
        if (connector.Finished()) {
          reason = Utf8ToUtf16(request.StatusCode() == 200 ? std::string() : request.StatusDescription());
          if (request.StatusCode() != 200 && request.StatusCode() != 0)
            NoteAnswer(request.StatusCode(), request.StatusDescription());
          else if (!startRefusal.empty())
            FLastAnswer = startRefusal;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        pauseMs = std::min(2 * pauseMs, 10);
      }
    }
  }  // the connector aborts the start request and waits for its thread
  return succeeded;
}

std::string TKdVioHttp::StartRefusal(std::unique_ptr<TKdHttpWebResponse> reply) {
  const std::string answer = std::to_string(reply->StatusCode()) + " " + reply->StatusDescription();
  try {
    CheckReply(std::move(reply), false).reset();
    return {};
  } catch (const HttpException& e) {
    return answer + ", refusing the start: " + e.what();
  }
}

void TKdVioHttp::NoteAnswer(int status, const std::string& reason) {
  FLastAnswer = std::to_string(status) + " " + reason;
}

std::string TKdVioHttp::LastAnswerText() const {
  if (FLastAnswer.empty()) return {};
  // The address as the user may see it: without the credentials it may hold.
  const THvUrlParts url = THvSecureConnection::ParseURL(FUrl);
  return "the tunnel at " + (url.Scheme.empty() ? std::string("http:") : url.Scheme) + "//" + url.Host + url.Port +
         url.Path + url.Resource + " answered " + FLastAnswer;
}

void TKdVioHttp::Connect() {
  FConnectRequests.Begin();
  TryConnect();
  ClearLastError();
  FLastAnswer.clear();
  FTunnelId = NewTunnelId();  // a new tunnel, a new id
  using Clock = TKdDeadline::Clock;
  const Clock::time_point deadline =
      FConnectionTimeout > 0 ? Clock::now() + std::chrono::seconds(FConnectionTimeout) : Clock::time_point::max();
  // The connect ends within its time-out, the HTTP client's own retries of a
  // refused request included: at the deadline every request under way is abandoned.
  TKdDeadline abandon(FConnectionTimeout, [this] { FConnectRequests.Abandon(); });
  WideString reason;
  bool connected = false;
  try {
    for (int attempt = 0; attempt < 3 && !connected && !FConnectRequests.Abandoned(); ++attempt)
      connected = TryConnectOnce(deadline, reason);
  } catch (const std::exception& e) {
    SetLastError(Utf8ToUtf16(e.what()), 0);
    throw;
  }
  abandon.Stop();
  {
    // A Close meanwhile (or the deadline) ended the connect, however it stood.
    std::lock_guard guard(FCloseLock);
    if (connected && !FConnectRequests.Abandoned()) {
      FClosed = false;
      NoteActivity();
      FTimerThread = std::make_unique<TTimerThread>(FScriptNotificationTime, [this] { KeepAlive(); }, FLastActivity);
      return;
    }
  }
  THvConnectionPoolManager::ClosePools(ConnectionGroup());
  // Named by the tunnel's address and its last answer by status, where one came.
  const std::string answer = LastAnswerText();
  WideString message(kCannotConnect);
  if (!answer.empty())
    message += u": " + Utf8ToUtf16(answer);
  else if (!reason.empty())
    message += u": " + reason;
  SetLastError(message, 0);
  throw HttpException(message);
}

void TKdVioHttp::KeepAlive() {
  if (!FClosed) {
    try {
      // A failed check must not close from this thread (Close ends this
      // thread); the failure surfaces in the next read or write instead.
      ScriptRequest('l').reset();
    } catch (const std::exception& e) {
      // Raised by another request, so named now.
      std::lock_guard guard(FExceptionLock);
      FThreadException = std::make_exception_ptr(HttpException(FailureText(e, 'l')));
    } catch (...) {
      std::lock_guard guard(FExceptionLock);
      FThreadException = std::current_exception();
    }
  }
  NoteActivity();
}

std::unique_ptr<TKdHttpWebRequest> TKdVioHttp::NewPost(size_t size) const {
  auto request = NewRequest('w');
  request->Method = THvRequestMethod::rmPOST;
  request->ContentLength = static_cast<int64_t>(size);
  request->WriteBuffer(std::string_view(FPending).substr(0, size));
  return request;
}

bool TKdVioHttp::PostPiece(size_t size) {
  try {
    ClearLastError();
    RaiseStoredFailure();
    CheckReply(NewPost(size)->GetResponse(), true).reset();
    NoteActivity();
    FPending.erase(0, size);
    return true;
  } catch (const std::exception& e) {
    SetRequestFailure(e, 'w');
    FPending.clear();
    return false;
  }
}

int TKdVioHttp::WriteNoWait(const uint8_t* buffer, int offset, int count) {
  if (FClosed || count <= 0) return 0;
  std::lock_guard guard(FPostLock);
  FPending.append(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
  while (FPending.size() >= static_cast<size_t>(MaxPostSize))
    if (!PostPiece(MaxPostSize)) return 0;
  return count;
}

void TKdVioHttp::Flush() {
  if (FClosed) return;
  std::lock_guard guard(FPostLock);
  while (!FPending.empty())
    if (!PostPiece(std::min(FPending.size(), static_cast<size_t>(MaxPostSize)))) return;
}

std::unique_ptr<TKdHttpWebRequest> TKdVioHttp::NewRead() {
  auto request = NewRequest('r');
  std::lock_guard guard(FReadLock);
  FActiveRequest = request.get();
  return request;
}

bool TKdVioHttp::PostAndSendRead(TKdHttpWebRequest& read) {
  std::lock_guard guard(FPostLock);
  ClearLastError();
  while (FPending.size() > static_cast<size_t>(MaxPostSize))
    if (!PostPiece(MaxPostSize)) return false;
  if (FPending.empty()) {
    RaiseStoredFailure();
    read.Send();
    return true;
  }
  bool readSent = false;
  char failing = 'w';  // the request a failure belongs to
  try {
    RaiseStoredFailure();
    auto post = NewPost(FPending.size());
    post->Send();
    failing = 'r';
    read.Send();
    readSent = true;
    failing = 'w';
    CheckReply(post->GetResponse(), true).reset();
    NoteActivity();
    FPending.clear();
    return true;
  } catch (const std::exception& e) {
    SetRequestFailure(e, failing);
    FPending.clear();
    // The read under way would take the answer to whatever is written next.
    if (readSent) {
      try {
        Close();
      } catch (...) {
      }
    }
    return false;
  }
}

std::unique_ptr<TKdHttpWebResponse> TKdVioHttp::RequestRead() {
  std::unique_ptr<TKdHttpWebRequest> read = NewRead();
  std::unique_ptr<TKdHttpWebResponse> reply;
  try {
    if (PostAndSendRead(*read)) reply = read->GetResponse();
  } catch (...) {
    EndRead(nullptr);
    throw;
  }
  EndRead(nullptr);
  if (!reply) return nullptr;
  reply = CheckReply(std::move(reply), true);
  NoteActivity();
  return reply;
}

int TKdVioHttp::ReadReply(TKdHttpWebResponse& response, uint8_t* buffer, int count, bool& more) {
  {
    std::lock_guard guard(FReadLock);
    FActiveRead = &response;
  }
  try {
    const int n = ReadFully(response, buffer, count);
    // A reply whose body has not ended is held, even when the rest is not
    // in yet (the next chunk, or more of a body that runs to the close).
    more = n == count && (response.WaitForData(0) || !response.BodyEnded());
    return n;
  } catch (...) {
    EndRead(nullptr);
    throw;
  }
}

int TKdVioHttp::ReadNoWait(uint8_t* buffer, int offset, int count) {
  if (FClosed || count == 0) return 0;
  try {
    std::unique_ptr<TKdHttpWebResponse> response;
    {
      std::lock_guard guard(FReadLock);
      response = std::move(FLastReadResponse);
    }
    bool more = false;
    int n = response ? ReadReply(*response, buffer + offset, count, more) : 0;
    // No reply held, or one that had nothing left but its end.
    if (n == 0) {
      response = RequestRead();
      if (!response) return 0;
      n = ReadReply(*response, buffer + offset, count, more);
    }
    EndRead(more ? std::move(response) : nullptr);
    return n;
  } catch (const ERequestEnded& e) {
    // A read waits for the server's answer to the statement: a proxy that
    // ends it bounds how long a statement may run.
    const char* peer = HttpPeerName(e.Proxied);
    SetLastError(Utf8ToUtf16(std::string(PeerClosedMessage) + " (the " + peer + " ended the request after " +
                             std::to_string(e.Seconds) + " s while the server was still working: through this " +
                             peer + " no statement can run longer than its read time-out)"),
                 0);
    return 0;
  } catch (const std::exception& e) {
    SetRequestFailure(e, 'r');
    return 0;
  }
}

void TKdVioHttp::EndRead(std::unique_ptr<TKdHttpWebResponse> held) {
  std::lock_guard guard(FReadLock);
  FActiveRead = nullptr;
  FActiveRequest = nullptr;
  if (held && !FClosed) FLastReadResponse = std::move(held);
}

bool TKdVioHttp::WaitForData(int millisecondsTimeout) {
  {
    std::lock_guard guard(FReadLock);
    if (FLastReadResponse) return true;
  }
  if (millisecondsTimeout == 0) return false;
  Flush();
  if (!LastError().empty()) return true;  // the read that follows reports it
  int failures = 0;
  while (!FClosed) {
    std::unique_ptr<TKdHttpWebResponse> response;
    try {
      response = NewRequest('s')->GetResponse();
    } catch (const std::exception& e) {
      // A dropped long poll is sent again, but a tunnel whose script cannot
      // be reached at all is lost, not waited for without end.
      if (++failures < MaxFailedWaits) continue;
      SetRequestFailure(e, 's');
      Close();
      return true;
    }
    failures = 0;
    uint8_t flag[3];
    if (ReadFully(*response, flag, 3) < 3)
      throw HttpException("Invalid script response. Failed to read success flag");
    if (SameTextAscii3(flag, "OK:")) break;
  }
  if (!FClosed) NoteActivity();
  return true;
}

void TKdVioHttp::Close() {
  if (!OpenedHere()) {
    CloseInChild();
    return;
  }
  bool closing = false;
  {
    std::lock_guard guard(FCloseLock);
    // A connect under way ends, and cannot open the tunnel any more.
    FConnectRequests.Abandon();
    if (!FClosed) closing = true, FClosed = true;
  }
  if (closing) {
    try {
      ScriptRequest('x').reset();
    } catch (...) {
    }
  }
  TKdVio::Close();
  {
    std::lock_guard guard(FExceptionLock);
    FThreadException = nullptr;
  }
  FTimerThread.reset();
  {
    std::lock_guard guard(FReadLock);
    if (FActiveRequest) FActiveRequest->Abort();
    if (FActiveRead) FActiveRead->Abort();
    FLastReadResponse.reset();
  }
  // The kept connections end with the tunnel: a https one uses the TLS channel
  // the tunnel was given, which may go once the tunnel is closed.
  THvConnectionPoolManager::ClosePools(ConnectionGroup());
}

void TKdVioHttp::CloseInChild() {
  // The close request would end the parent's tunnel, the timer thread is the
  // parent's (joining it would wait for ever), and the read reply and the kept
  // connections belong to the parent's pool, which the child abandoned at the
  // fork: all are left as they are.
  FClosed = true;
  TKdVio::Close();
  KdAbandon(FTimerThread);
  KdAbandon(FLastReadResponse);
}

std::string TKdVioHttp::ConnectionGroup() const { return "tunnel " + FTunnelId; }

}  // namespace tarnell

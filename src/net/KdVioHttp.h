// The HTTP tunnel transport: instead of a socket to SQL Server it talks to a
// tunnel script on a web server, which holds the TCP connection to the server.
// Every operation is one request to the script, "?a=" and a letter: c starts
// the script's connection, t asks for the tunnel number and idle time, r
// reads, w writes (POST, at most 2 MiB a request), s waits for data, l keeps
// the script alive, x closes. Replies begin with "OK:" or "ER:".
//
// Writes are gathered and posted when a read follows, when Flush is called
// (a write from another thread, as an attention, ends with it) or when 2 MiB
// are waiting, so a message of many packets goes as few POSTs, not one each.
// The read goes out beside the POST, before the POST's reply is read, so a
// statement waits for one exchange, not two. A read reply is held for the
// next reads until its body has ended.
//
// The asynchronous receive (an SSH connection's) waits with "s" requests on
// its thread while writes are posted from others.
//
// Every request after the start names the tunnel by its number and by an id
// drawn from the system's random source, so a tunnel cannot be reached by
// guessing its small number.
//
// The requests keep their HTTP connections alive in a pool of the tunnel's own
// (its group is named after the tunnel id), so a request costs one exchange,
// not a TCP connect and a TLS handshake; the second connection a statement
// takes opens during the connect; Close closes the pool. A connection idle for
// more than a second is not taken again: a proxy or web server closes idle
// connections on a timer of its own, and one that fires as a write arrives
// loses the write, which cannot be sent twice. Back-to-back work keeps its
// connections; the timers worth supporting are 5 s and longer (Apache's
// and Node's default keep-alive time-out; squid, nginx and the load balancers
// of the clouds wait a minute or more), well above the second.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/KdDeadline.h"
#include "core/KdSync.h"
#include "core/KdVioOptions.h"
#include "net/KdVio.h"

namespace tarnell {

class TKdIOHandler;
class TKdHttpWebRequest;
class TKdHttpWebResponse;

// Calls its handler when the tunnel has been idle for the interval (up to a
// tenth of it early); the activity time is the transport's.
class TTimerThread {
 public:
  TTimerThread(uint32_t intervalMs, std::function<void()> onTimer, const std::atomic<uint32_t>& lastActivity);
  ~TTimerThread();  // terminates, wakes and waits
  void Terminate();

 private:
  void Execute();

  uint32_t FInterval;
  std::function<void()> FOnTimer;
  const std::atomic<uint32_t>& FPreviousTimeout;
  std::atomic<bool> FTerminated{false};
  TEvent FEvent{true, false};
  std::thread FThread;  // last
};

// Runs the start request on its own thread; its destruction aborts it and waits.
class THttpConnector {
 public:
  THttpConnector(std::function<void()> executeMethod, std::function<void()> abortMethod);
  ~THttpConnector();
  bool Finished() const noexcept { return FFinished; }

 private:
  std::atomic<bool> FFinished{false};
  std::function<void()> FAbortMethod;
  std::thread FThread;  // last
};

// The requests of a connect under way. Abandoning the connect aborts each of
// them, and at once each that joins later, until the next connect begins:
// the connect's deadline and a Close from another thread (the login's
// time-out) end it however its requests stand.
class TConnectRequests {
 public:
  // Joins a request to the connect while it lives.
  class TMember {
   public:
    TMember(TConnectRequests& connect, TKdHttpWebRequest& request);
    ~TMember();
    TMember(const TMember&) = delete;
    TMember& operator=(const TMember&) = delete;

   private:
    TConnectRequests& FConnect;
    TKdHttpWebRequest& FRequest;
  };

  void Begin();
  void Abandon() noexcept;
  bool Abandoned() const;

 private:
  mutable std::mutex FLock;
  std::vector<TKdHttpWebRequest*> FRequests;
  bool FAbandoned = false;
};

class TKdVioHttp : public TKdVio {
 public:
  // Consecutive failed "s" requests after which the tunnel counts as lost.
  static constexpr int MaxFailedWaits = 5;
  static constexpr int MaxPostSize = 2 * 1024 * 1024;
  // Milliseconds a kept connection may idle and still be taken again.
  static constexpr int DefaultKeptIdleLimit = 1000;

  TKdVioHttp(TKdIOHandler* ioHandler, const THttpOptions& httpOptions, WideString hostname, int port,
             TIPVersion ipVersion);
  ~TKdVioHttp() override;

  bool Connected() override { return !FClosed; }
  int ConnectionTimeout() override { return FConnectionTimeout; }
  void SetConnectionTimeout(int value) override { FConnectionTimeout = value; }
  int SendTimeout() override { return FSendTimeout; }
  void SetSendTimeout(int value) override { FSendTimeout = value; }
  int ReceiveTimeout() override { return FReceiveTimeout; }
  // 0 asks for a statement's reads and writes without a time limit (as on a
  // socket); it reads back as 1.
  void SetReceiveTimeout(int value) override {
    FReceiveTimeout = value == 0 ? 1 : value;
    FUnlimitedStatement = value == 0;
  }
  TIPVersion IPVersion() const noexcept { return FIPVersion; }
  void SetIPVersion(TIPVersion value);

  void Connect() override;
  void Close() override;
  int ReadNoWait(uint8_t* buffer, int offset, int count) override;
  int WriteNoWait(const uint8_t* buffer, int offset, int count) override;
  int Write(const uint8_t* buffer, int offset, int count) override { return WriteNoWait(buffer, offset, count); }
  void Flush() override;
  bool WaitForData(int millisecondsTimeout) override;

  const std::string& Url() const noexcept { return FUrl; }
  int PortID() const noexcept { return FPortID; }
  uint32_t ScriptNotificationTime() const noexcept { return FScriptNotificationTime; }
  const std::string& TunnelId() const noexcept { return FTunnelId; }
  int KeptIdleLimit() const noexcept { return FKeptIdleLimit; }
  // Before Connect; tests shorten it to milliseconds.
  void SetKeptIdleLimit(int milliseconds) noexcept { FKeptIdleLimit = milliseconds; }
  // The address of a request for the action (one of "ctrwslx").
  std::string ActionUrl(char action) const;
  // After a connect that failed: "the tunnel at <address> answered <status>
  // <reason>" for the last refusal by status its requests met (empty when
  // none did), the address without the credentials it may hold.
  std::string LastAnswerText() const;

 private:
  std::unique_ptr<TKdHttpWebRequest> NewRequest(char action) const;
  // Seconds a request of the action may take (0: no limit).
  int RequestLimit(char action) const;
  // Whether the failure is the request's own time-out, at its limit.
  bool RanIntoLimit(const std::exception& e, char action) const;
  // The failure's message; a time-out's names the request and its limit.
  WideString FailureText(const std::exception& e, char action) const;
  // The failure as the transport's last error: a time-out's with its code
  // (ETIMEDOUT), as a socket's own time-out has.
  void SetRequestFailure(const std::exception& e, char action);
  // The connection group of the tunnel's requests: one pool per connect.
  std::string ConnectionGroup() const;
  // Sends the action and checks its reply, whose refusal leaves the
  // transport open; the response is positioned after "OK:". A request of the
  // connect is abandoned with it.
  std::unique_ptr<TKdHttpWebResponse> ScriptRequest(char action, bool ofConnect = false);
  std::unique_ptr<TKdHttpWebResponse> CheckReply(std::unique_ptr<TKdHttpWebResponse> response, bool closeOnError);
  void RaiseStoredFailure();
  std::unique_ptr<TKdHttpWebRequest> NewPost(size_t size) const;  // the first `size` waiting bytes
  // Posts the first `size` waiting bytes; false (with LastError) when that failed.
  bool PostPiece(size_t size);
  // A read request, marked as the one under way (Close aborts it).
  std::unique_ptr<TKdHttpWebRequest> NewRead();
  // Sends the read request, and first posts what is waiting: the read goes
  // out before the POST's reply is read, so the script's answer is on its way
  // meanwhile and a statement waits for one exchange, not two. False (with
  // LastError) when the POST failed.
  bool PostAndSendRead(TKdHttpWebRequest& read);
  // Sends a read request (posting what is waiting); its checked reply, or
  // null (with LastError) when the POST failed.
  std::unique_ptr<TKdHttpWebResponse> RequestRead();
  // Reads the reply's body up to count bytes or its end, as the read under
  // way; `more` tells whether the reply has more to give.
  int ReadReply(TKdHttpWebResponse& response, uint8_t* buffer, int count, bool& more);
  // The read under way is over; a reply with more to give is held for the next read.
  void EndRead(std::unique_ptr<TKdHttpWebResponse> held);
  // One start of the tunnel and its tests until the deadline; `reason` gets
  // the start's failure when it ended.
  bool TryConnectOnce(TKdDeadline::Clock::time_point deadline, WideString& reason);
  // The start's reply, read to its end: "<status> <reason>, refusing the
  // start: <the script's error>" when the script refused it, else empty
  // (the reply of a start the script began comes when the tunnel ends).
  std::string StartRefusal(std::unique_ptr<TKdHttpWebResponse> reply);
  void NoteAnswer(int status, const std::string& reason);
  void ParseTestReply(TKdHttpWebResponse& response);
  void KeepAlive();
  void NoteActivity() noexcept;
  // Close in a child made by fork, for a tunnel its parent opened.
  void CloseInChild();

  TKdIOHandler* FIOHandler;
  THttpOptions FHttpOptions;
  std::string FHostname;
  int FPort;
  std::string FUrl;
  std::string FTunnelId;
  std::atomic<int> FPortID{0};
  std::atomic<bool> FClosed{true};
  int FConnectionTimeout = 30;
  int FSendTimeout = 0;
  int FReceiveTimeout = 30;
  int FKeptIdleLimit = DefaultKeptIdleLimit;
  std::atomic<bool> FUnlimitedStatement{false};
  std::atomic<uint32_t> FScriptNotificationTime{0};
  // The connect's last refusal by status: "503 Service Unavailable" (or the start's, StartRefusal).
  std::string FLastAnswer;
  std::mutex FExceptionLock;
  std::exception_ptr FThreadException;  // under FExceptionLock
  TIPVersion FIPVersion;
  TEvent FIsConnectedEvent{true, false};
  TConnectRequests FConnectRequests;
  std::mutex FCloseLock;  // the connect's end and Close, one at a time
  std::mutex FPostLock;  // keeps the gathered writes and their POSTs in order
  std::string FPending;  // under FPostLock
  std::mutex FReadLock;  // guards the read reply and the read under way below
  std::unique_ptr<TKdHttpWebResponse> FLastReadResponse;
  TKdHttpWebRequest* FActiveRequest = nullptr;  // a read request under way, aborted by Close
  TKdHttpWebResponse* FActiveRead = nullptr;    // a read reply being read, aborted by Close
  std::atomic<uint32_t> FLastActivity{0};
  std::unique_ptr<TTimerThread> FTimerThread;
};

}  // namespace tarnell

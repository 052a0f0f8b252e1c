// The secure library's worker threads, timer and small utilities: the rule for
// handing an exception to another thread, a worker-thread wrapper, a timer thread,
// collections whose content reads and writes as one comma-separated text, a text
// splitter and a big-endian reader.
//
// No thread is ever killed: every wait here is bounded or woken by Terminate, and
// destruction terminates and joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/KdStrings.h"
#include "net/KdVio.h"

namespace tarnell {

// A copy of an exception that another thread may raise: an EHvError keeps its
// text and code, a SocketException its text and error code, anything else (a
// subclass of either included) becomes a plain Exception with the same text.
// A null pointer gives null.
std::exception_ptr CloneThreadException(const std::exception_ptr& e);

// A worker thread. Execute runs on it until it returns; an exception leaving
// Execute is cloned and handed to OnException (on the worker thread: this
// platform has no message loop to post it to the owner's). Terminate asks the
// loop to stop and wakes Sleep; the destructor terminates and joins.
class THvThreadWrapper {
 public:
  using TExceptionEvent = std::function<void(THvThreadWrapper& sender, std::exception_ptr e)>;

  THvThreadWrapper() = default;
  THvThreadWrapper(const THvThreadWrapper&) = delete;
  THvThreadWrapper& operator=(const THvThreadWrapper&) = delete;
  // Subclasses call Stop in their own destructor, before their fields go.
  virtual ~THvThreadWrapper();

  void Start();
  void Terminate();
  bool Terminated() const noexcept { return FTerminated; }
  // Terminates and joins (a call from the worker itself only terminates).
  void Stop();
  bool Running() const noexcept { return FRunning; }
  // The caller runs on this worker (in Execute or OnException).
  bool IsCurrentThread() const noexcept { return FThread.get_id() == std::this_thread::get_id(); }

  TExceptionEvent OnException;

 protected:
  virtual void Execute() = 0;
  // Waits up to `milliseconds`; false when terminated meanwhile.
  bool Sleep(int milliseconds);

 private:
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{false};
  std::mutex FLock;
  std::condition_variable FWake;
  std::thread FThread;
};

// Workers an owner stops, possibly from one of their own threads (a handler that
// disconnects its component): one stopped from another thread is joined at once; one
// stopped from its own thread cannot be, so it is kept, alive, until it has left, and
// joined by the next JoinLeft or by the destructor, which must run on another thread.
class THvStoppedWorkers {
 public:
  THvStoppedWorkers() = default;
  THvStoppedWorkers(const THvStoppedWorkers&) = delete;
  THvStoppedWorkers& operator=(const THvStoppedWorkers&) = delete;
  ~THvStoppedWorkers() { JoinLeft(); }

  // Terminates the worker and takes it from its owner (null does nothing).
  void Stop(std::unique_ptr<THvThreadWrapper>& worker);
  // Joins the kept workers, except the caller's own.
  void JoinLeft();

 private:
  std::mutex FLock;
  std::vector<std::unique_ptr<THvThreadWrapper>> FKept;  // under FLock
};

// A timer thread: OnTimer every Interval milliseconds while Enabled. Disabling
// or destroying it stops the thread; a tick never runs after Enabled went false.
class THvTimer {
 public:
  THvTimer() = default;
  THvTimer(const THvTimer&) = delete;
  THvTimer& operator=(const THvTimer&) = delete;
  ~THvTimer();

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  int Interval() const { return FInterval; }
  void SetInterval(int milliseconds);
  // Set before enabling.
  void SetOnTimer(std::function<void()> handler);

 private:
  void Run();
  void StopThread();

  std::atomic<bool> FEnabled{false};
  std::atomic<int> FInterval{1000};
  std::function<void()> FOnTimer;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

class THvCollectionItem {
 public:
  virtual ~THvCollectionItem() = default;
  virtual std::string AsString() const { return {}; }
  virtual void SetAsString(const std::string&) {}
};

// Owned items in order; OnChanged fires on every change.
class THvCollection {
 public:
  using TItemFactory = std::function<std::unique_ptr<THvCollectionItem>()>;
  explicit THvCollection(TItemFactory factory) : FFactory(std::move(factory)) {}
  virtual ~THvCollection() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  THvCollectionItem& Item(int index) const { return *FItems.at(static_cast<size_t>(index)); }
  THvCollectionItem& Add();
  void Clear();
  void Changed() const;

  // The items' texts joined by "," with no spaces.
  std::string AsString() const;
  // Replaces the items by one per comma-separated piece (trimmed; empty pieces
  // give items with an empty text) when the text differs from the current one.
  void SetAsString(const std::string& value);

  std::function<void(const THvCollection&)> OnChanged;

 private:
  TItemFactory FFactory;
  std::vector<std::unique_ptr<THvCollectionItem>> FItems;
};

class TKdVioTcp;

// A TCP listener on a thread of its own (forwarded ports): accepts connections and hands
// each, as a transport, to AfterAccept. It waits for connections in bounded steps, so
// Terminate (or destruction) ends it within a fraction of a second; nothing is killed.
class THvTCPServerThread {
 public:
  struct TEvents {
    std::function<void(THvTCPServerThread&)> BeforeExecute, AfterExecute;
    std::function<void(THvTCPServerThread&, std::unique_ptr<TKdVioTcp>)> AfterAccept;
    std::function<void(THvTCPServerThread&, std::exception_ptr)> OnException;
    // True stops the thread.
    std::function<bool(THvTCPServerThread&)> OnCheckIfStopped;
  };

  // Binds and listens on listenAddress:port (0: a free port), then starts the thread.
  THvTCPServerThread(int backlog, bool keepAlive, int timeout, TIPVersion ipVersion, int port,
                     const WideString& listenAddress, TEvents events);
  THvTCPServerThread(const THvTCPServerThread&) = delete;
  THvTCPServerThread& operator=(const THvTCPServerThread&) = delete;
  ~THvTCPServerThread();

  void Terminate() { FTerminated = true; }
  bool Finished() const { return FFinished; }
  // The port listened on.
  int Port() const;

 private:
  void Execute();

  TEvents FEvents;
  std::unique_ptr<TKdVioTcp> FListenSocket;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};

// The pieces between separators, untrimmed; the piece after the last separator
// is always there (an empty text gives one empty piece).
std::vector<std::string> SplitText(const std::string& text, char separator);

// The four bytes at `offset`, most significant first; seNotEnoughData past the end.
uint32_t ReadUInt32BE(const Bytes& data, size_t offset);

}  // namespace tarnell

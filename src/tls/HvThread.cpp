/*
 * Runs code on background threads and ends them by flag, wake-up and join. A worker loops in
 * Execute and pauses in Sleep; Terminate sets its flag and wakes it, and a join follows, except on
 * its own thread, where THvStoppedWorkers keeps the object until another thread joins it. The
 * timer follows the same pattern, while the TCP listener polls its flag between short waits.
 * Errors leaving a worker or the accept loop pass through CloneThreadException to a handler. The
 * rest is a text-backed collection, its splitter and an integer reader.
 */
#include "tls/HvThread.h"

#include <typeinfo>

#include "core/KdCleanThread.h"
#include "core/KdExceptions.h"
#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "net/KdVioTcp.h"

namespace tarnell {

// Rethrows the exception to learn its type, since an exception_ptr cannot be inspected directly.
// The catch clauses are tried top to bottom, so the specific types must stay ahead of Exception
// and std::exception.
std::exception_ptr CloneThreadException(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const EHvError& x) {
    // Exact classes only: a subclass is copied as a plain error.
    if (typeid(x) == typeid(EHvError)) return std::make_exception_ptr(x.Clone());
    return std::make_exception_ptr(Exception(x.Message()));
  } catch (const SocketException& x) {
    if (typeid(x) == typeid(SocketException)) return std::make_exception_ptr(SocketException(x.Message(), x.ErrorCode()));
    return std::make_exception_ptr(Exception(x.Message()));
  } catch (const Exception& x) {
    return std::make_exception_ptr(Exception(x.Message()));
  } catch (const std::exception& x) {
    return std::make_exception_ptr(Exception(std::string_view(x.what())));
  } catch (...) {
    return std::make_exception_ptr(Exception("Unknown error"));
  }
}

// ---- THvThreadWrapper ----

THvThreadWrapper::~THvThreadWrapper() { Stop(); }

void THvThreadWrapper::Start() {
  // A worker that has ended but was not joined is still joinable, so Start does nothing until Stop
  // has run.
  if (FThread.joinable()) return;
  FTerminated = false;
  FRunning = true;
  // The worker starts once its handle is stored: Execute may at once ask IsCurrentThread
  // (a handler that stops its own worker), which reads the handle.
  std::lock_guard guard(FLock);
  FThread = StartCleanThread([this] {
    { std::lock_guard stored(FLock); }
    try {
      Execute();
    } catch (...) {
      if (OnException) {
        try {
          OnException(*this, CloneThreadException(std::current_exception()));
        } catch (...) {
          // The handler's own failure has nobody to go to.
        }
      }
    }
    FRunning = false;
  });
}

void THvThreadWrapper::Terminate() {
  {
    // Setting the flag under the lock keeps it from falling between Sleep's check and its wait,
    // where the wake-up would be lost.
    std::lock_guard guard(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
}

void THvThreadWrapper::Stop() {
  Terminate();
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id())
    FThread.detach();  // stopped from its own Execute: it leaves when that returns
  else
    FThread.join();
}

bool THvThreadWrapper::Sleep(int milliseconds) {
  std::unique_lock guard(FLock);
  // wait_for returns the predicate's value, so the negation gives true after a full pause and
  // false on termination.
  return !FWake.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return FTerminated.load(); });
}

// ---- THvStoppedWorkers ----

void THvStoppedWorkers::Stop(std::unique_ptr<THvThreadWrapper>& worker) {
  if (!worker) return;
  worker->Terminate();
  if (worker->IsCurrentThread()) {
    std::lock_guard guard(FLock);
    FKept.push_back(std::move(worker));
    return;
  }
  worker.reset();  // joins
}

void THvStoppedWorkers::JoinLeft() {
  // Workers are moved out under the lock and destroyed after its release: one being joined may
  // itself be calling Stop, which needs FLock, and would deadlock otherwise.
  std::vector<std::unique_ptr<THvThreadWrapper>> joining;
  {
    std::lock_guard guard(FLock);
    for (auto& worker : FKept)
      if (!worker->IsCurrentThread()) joining.push_back(std::move(worker));
    std::erase(FKept, nullptr);
  }
  joining.clear();  // joined outside the lock
}

// ---- THvTimer ----

THvTimer::~THvTimer() { StopThread(); }

// Called from another thread, disabling joins the timer thread before the handler is replaced, as
// Run calls FOnTimer without a lock. With a null handler the timer then stays off.
void THvTimer::SetOnTimer(std::function<void()> handler) {
  const bool was = FEnabled;
  SetEnabled(false);
  FOnTimer = std::move(handler);
  SetEnabled(was);
}

void THvTimer::SetInterval(int milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  FInterval = milliseconds;
  if (FEnabled) {
    SetEnabled(false);
    SetEnabled(true);
  }
}

void THvTimer::SetEnabled(bool value) {
  if (value == FEnabled) return;
  if (!value) {
    FEnabled = false;
    StopThread();
    return;
  }
  // An interval of 0 or no handler runs no thread.
  if (FInterval <= 0 || !FOnTimer) return;
  FEnabled = true;
  {
    std::lock_guard guard(FLock);
    FStop = false;
  }
  FThread = StartCleanThread([this] { Run(); });
}

void THvTimer::Run() {
  std::unique_lock guard(FLock);
  for (;;) {
    if (FWake.wait_for(guard, std::chrono::milliseconds(FInterval.load()), [this] { return FStop; })) return;
    // The handler runs unlocked, since disabling the timer from inside it takes FLock in
    // StopThread. The next wait begins after it returns, so a 1000 ms interval with a 200 ms
    // handler ticks about every 1200 ms.
    guard.unlock();
    if (FEnabled) {
      try {
        FOnTimer();
      } catch (...) {
        // A failing tick does not stop the timer.
      }
    }
    guard.lock();
  }
}

void THvTimer::StopThread() {
  {
    std::lock_guard guard(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id())
    FThread.detach();  // disabled from its own tick
  else
    FThread.join();
}

// ---- THvTCPServerThread ----

THvTCPServerThread::THvTCPServerThread(int backlog, bool keepAlive, int timeout, TIPVersion ipVersion, int port,
                                       const WideString& listenAddress, TEvents events)
    : FEvents(std::move(events)),
      FListenSocket(std::make_unique<TKdVioTcp>(nullptr, WideString(), WideString(), port, ipVersion)) {
  FListenSocket->SetBindAddress(listenAddress);
  FListenSocket->SetReceiveTimeout(timeout);
  // Binding and listening happen on the caller's thread, so their exceptions leave the
  // constructor. The thread starts last because Execute uses the socket and events.
  FListenSocket->Bind();
  FListenSocket->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0);
  FListenSocket->Listen(backlog);
  FThread = StartCleanThread([this] { Execute(); });
}

THvTCPServerThread::~THvTCPServerThread() {
  FTerminated = true;
  if (FThread.joinable()) FThread.join();
}

int THvTCPServerThread::Port() const { return FListenSocket->GetLocalPort(); }

void THvTCPServerThread::Execute() {
  if (FEvents.BeforeExecute) FEvents.BeforeExecute(*this);
  constexpr int kStepMs = 100;  // how soon Terminate is noticed
  while (!FTerminated && !(FEvents.OnCheckIfStopped && FEvents.OnCheckIfStopped(*this))) {
    try {
      // An idle wait lasts up to 100 ms before the stop conditions are checked again; an exception
      // from one accept is reported and the loop goes on.
      if (!FListenSocket->WaitForData(kStepMs) || FTerminated) continue;
      int sd = -1;
      TSockAddr from;
      FListenSocket->Accept(sd, from);
      std::unique_ptr<TKdVioTcp> accepted = FListenSocket->CreateNew(sd, from);
      if (FEvents.AfterAccept) FEvents.AfterAccept(*this, std::move(accepted));
    } catch (...) {
      if (FEvents.OnException) FEvents.OnException(*this, CloneThreadException(std::current_exception()));
    }
  }
  FListenSocket->Close();
  if (FEvents.AfterExecute) FEvents.AfterExecute(*this);
  FFinished = true;
}

// ---- THvCollection ----

namespace {

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

THvCollectionItem& THvCollection::Add() {
  FItems.push_back(FFactory());
  Changed();
  return *FItems.back();
}

void THvCollection::Clear() {
  FItems.clear();
  Changed();
}

void THvCollection::Changed() const {
  if (OnChanged) OnChanged(*this);
}

std::string THvCollection::AsString() const {
  std::string out;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) out += ',';
    out += FItems[i]->AsString();
  }
  return out;
}

void THvCollection::SetAsString(const std::string& value) {
  if (value == AsString()) return;
  FItems.clear();
  // For all spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the text is empty and
  // no item is made. "a, b,,c " gives four items: a, b, an empty one and c.
  const std::string text = value.substr(0, value.find_last_not_of(' ') + 1);
  if (!text.empty())
    for (const std::string& piece : SplitText(text, ','))
      FItems.push_back(FFactory()), FItems.back()->SetAsString(Trimmed(piece));
  Changed();
}

std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

uint32_t ReadUInt32BE(const Bytes& data, size_t offset) {
  // Subtracting after the first test avoids the overflow offset + 4 could have; with 6 bytes,
  // offset 2 passes and 3 raises.
  if (offset > data.size() || data.size() - offset < 4) RaiseHvError(THvErrorCode::seNotEnoughData);
  return static_cast<uint32_t>(data[offset]) << 24 | static_cast<uint32_t>(data[offset + 1]) << 16 |
         static_cast<uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
}

}  // namespace tarnell

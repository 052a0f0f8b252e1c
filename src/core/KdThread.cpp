#include "core/KdThread.h"

#include <cstdio>

#include "core/KdCleanThread.h"
#include "core/KdFork.h"

namespace tarnell {

namespace {

std::mutex gFailureHookLock;
TFailureReportHook* gFailureHook = nullptr;

std::mutex& FailureHookLock() {
  KdAtForkRenewLock(TKdForkOrder::foFailureHook, []() noexcept { return &gFailureHookLock; });
  return gFailureHookLock;
}

}  // namespace

void SetFailureReportHook(TFailureReportHook hook) {
  std::lock_guard<std::mutex> lock(FailureHookLock());
  delete gFailureHook;
  gFailureHook = hook ? new TFailureReportHook(std::move(hook)) : nullptr;
}

void ReportFailure(const std::exception& e) noexcept {
  std::lock_guard<std::mutex> lock(FailureHookLock());
  try {
    if (gFailureHook != nullptr) {
      (*gFailureHook)(e);
      return;
    }
  } catch (...) {
    // A failing hook: fall back to standard error.
  }
  std::fprintf(stderr, "Tarnell: %s\n", e.what());
}

TKdThreadWrapper::TKdThreadWrapper() {
  FThread = StartCleanThread([this] { Execute(); });
}

// Only the destructor joins: waiters wait for the end event, so several may
// wait at once and none returns while an end handler still runs.
TKdThreadWrapper::~TKdThreadWrapper() {
  WaitForExit();
  {
    std::lock_guard<std::mutex> lock(FLockState);
    if (FThreadState == TKdThreadState::tsSuspended) FCancelled = true;
  }
  if (FCancelled) FResumedEvent.SetEvent();
  if (FThread.joinable()) FThread.join();
}

void TKdThreadWrapper::Resume() {
  {
    std::lock_guard<std::mutex> lock(FLockState);
    if (FThreadState != TKdThreadState::tsSuspended || FCancelled) return;
    FThreadState = TKdThreadState::tsExecuting;
  }
  FResumedEvent.SetEvent();
  // Not under the state lock: the worker may change the state while starting.
  if (FStartedEvent.WaitFor(StartTimeoutMs) == TWaitResult::wrTimeout)
    throw Exception("The worker thread did not start in time");
}

void TKdThreadWrapper::TryTerminate() {
  std::lock_guard<std::mutex> lock(FLockState);
  if (FThreadState == TKdThreadState::tsExecuting) FThreadState = TKdThreadState::tsTerminating;
}

bool TKdThreadWrapper::Terminated() const {
  const TKdThreadState state = State();
  return state == TKdThreadState::tsTerminating || state == TKdThreadState::tsFinished;
}

bool TKdThreadWrapper::InThread() const { return FThreadId.load() == GetCurrentThreadId(); }

TKdThreadState TKdThreadWrapper::State() const {
  std::lock_guard<std::mutex> lock(FLockState);
  return FThreadState;
}

void TKdThreadWrapper::PostEvent(void* event) {
  if (!OnPostEvent) return;
  try {
    OnPostEvent(*this, event);
  } catch (const std::exception& e) {
    ReportFailure(e);
  }
}

void TKdThreadWrapper::SendEvent(void* event) {
  if (Terminated() || !OnSendEvent) return;
  OnSendEvent(*this, event);
}

void TKdThreadWrapper::WaitFor() {
  // Finished is set before the end handlers run: only the end event says they are done.
  if (State() == TKdThreadState::tsSuspended) return;
  // From the worker itself (a handler asking for its own end) there is nothing to wait for.
  if (InThread()) return;
  FEndedEvent.WaitFor();
}

void TKdThreadWrapper::WaitForExit() {
  switch (State()) {
    case TKdThreadState::tsExecuting:
      TryTerminate();
      WaitFor();
      break;
    case TKdThreadState::tsTerminating:
    case TKdThreadState::tsFinished:
      WaitFor();
      break;
    case TKdThreadState::tsSuspended:
      break;
  }
}

std::unique_ptr<Exception> TKdThreadWrapper::CloneThreadException(const Exception& e) {
  // A failed internal check stays one: its text is never shown as a message.
  if (const auto* assertion = dynamic_cast<const EAssertionFailed*>(&e))
    return std::make_unique<EAssertionFailed>(*assertion);
  return std::make_unique<Exception>(e.Message());
}

void TKdThreadWrapper::Execute() {
  FThreadId = GetCurrentThreadId();
  FResumedEvent.WaitFor();
  // Destroyed before it was resumed: the work never runs.
  if (!FCancelled) RunWork();
  FEndedEvent.SetEvent();
}

void TKdThreadWrapper::RunWork() {
  FStartedEvent.SetEvent();
  try {
    RunInThread();
  } catch (const EAbort&) {
    // An abort is a silent end of the work.
  } catch (const Exception& e) {
    SetThreadException(e);
  } catch (const std::exception& e) {
    SetThreadException(Exception(e.what()));
  }
  DoThreadFinished();
}

void TKdThreadWrapper::SetThreadException(const Exception& e) {
  KD_ASSERT(FException == nullptr, "A second failure of the worker thread is pending");
  FException = CloneThreadException(e);
  DoThreadException();
}

void TKdThreadWrapper::DoThreadException() {
  bool fail = true;
  try {
    if (OnException) OnException(*this, *FException, fail);
    if (fail) ReportFailure(*FException);
  } catch (const std::exception& e) {
    ReportFailure(e);
  }
  FException.reset();
}

void TKdThreadWrapper::DoThreadFinished() {
  {
    std::lock_guard<std::mutex> lock(FLockState);
    FThreadState = TKdThreadState::tsFinished;
  }
  if (!OnTerminate) return;
  try {
    OnTerminate(*this);
  } catch (const std::exception& e) {
    ReportFailure(e);
  }
}

}  // namespace tarnell

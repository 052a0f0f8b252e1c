// Work on a worker thread whose events and failure reach the work's owner.
// There is no window message loop to deliver through on Linux, so events are
// delivered at once on the worker thread (the console form of delivery): a
// posted or sent event runs its handler before PostEvent/SendEvent return.
// A failure of the work is handed to the owner's OnException and, when not
// declined, to the failure report (a hook the host may install, else the
// process's standard error), never to a dialog.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/KdExceptions.h"
#include "core/KdSync.h"

namespace tarnell {

enum class TKdThreadState : uint8_t { tsSuspended, tsExecuting, tsTerminating, tsFinished };

class TKdThreadWrapper;
using TKdThreadEvent = std::function<void(TKdThreadWrapper& sender, void* event)>;
using TKdExceptionEvent = std::function<void(TKdThreadWrapper& sender, const Exception& e, bool& fail)>;
using TKdTerminateEvent = std::function<void(TKdThreadWrapper& sender)>;

// Where failures nobody handled go: the host's hook, or standard error.
using TFailureReportHook = std::function<void(const std::exception& e)>;
void SetFailureReportHook(TFailureReportHook hook);
void ReportFailure(const std::exception& e) noexcept;

class TKdThreadWrapper {
 public:
  // How long Resume waits for the worker to start before it gives up.
  static constexpr uint32_t StartTimeoutMs = 10000;

  TKdThreadWrapper();
  TKdThreadWrapper(const TKdThreadWrapper&) = delete;
  TKdThreadWrapper& operator=(const TKdThreadWrapper&) = delete;
  // Ends the work (WaitForExit) and joins the worker; a worker that was
  // never resumed ends without running the work. No worker is ever killed
  // or left behind. A subclass whose worker calls into it (RunInThread,
  // CloneThreadException, its own members) calls WaitForExit in its own
  // destructor first: by the time this one runs, the subclass is gone.
  virtual ~TKdThreadWrapper();

  // Starts the work; a second call does nothing.
  void Resume();
  // Asks the work to end: Terminated turns true, the work should return.
  void TryTerminate();
  bool Terminated() const;
  bool InThread() const;
  TKdThreadState State() const;

  void PostEvent(void* event);
  // Nothing once the work is asked to end.
  void SendEvent(void* event);
  // Waits until a resumed worker has ended, its end handlers (OnException,
  // OnTerminate) included; any number of threads may wait at once. From the
  // worker itself (a handler asking for its own end) it returns at once.
  void WaitFor();
  void WaitForExit();

  TKdThreadEvent OnPostEvent, OnSendEvent;
  TKdExceptionEvent OnException;
  TKdTerminateEvent OnTerminate;

 protected:
  // The work, on the worker thread.
  virtual void RunInThread() {}
  // The failure handed to the owner: a plain error with the message.
  virtual std::unique_ptr<Exception> CloneThreadException(const Exception& e);

 private:
  void Execute();
  // The work, its failure and its end handlers.
  void RunWork();
  void SetThreadException(const Exception& e);
  void DoThreadException();
  void DoThreadFinished();

  mutable std::mutex FLockState;
  TKdThreadState FThreadState = TKdThreadState::tsSuspended;
  std::unique_ptr<Exception> FException;
  TEvent FResumedEvent, FStartedEvent;
  TEvent FEndedEvent;  // set by the worker as its very last step

  std::atomic<bool> FCancelled{false};  // never resumed: end without the work
  std::thread FThread;
  std::atomic<TThreadId> FThreadId{0};
};

}  // namespace tarnell

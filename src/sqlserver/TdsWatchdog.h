// A deadline for a request: when the given seconds pass before it is stopped,
// an action runs on a thread of its own (an attention at a query's time-out,
// the transport closed when even the attention is not answered). A blocked
// read cannot watch the clock itself; the action wakes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnell {

// How long the server may take to acknowledge an attention. Past that the
// transport is closed: a server that neither answers nor lets go must not
// hold the caller.
inline constexpr int TdsAttentionGraceSeconds = 5;
// How long draining a response to the acknowledgement may take in all: what
// the server had sent before it saw the attention is still on its way, so
// this is more generous; past it the session is given up.
inline constexpr int TdsDrainDeadlineSeconds = 30;

class TTDSWatchdog {
 public:
  // Nothing is watched when seconds <= 0.
  TTDSWatchdog(int seconds, std::function<void()> expire) {
    if (seconds <= 0) return;
    FThread = std::thread([this, seconds, expire = std::move(expire)] {
      std::unique_lock lock(FMutex);
      if (FStopped.wait_for(lock, std::chrono::seconds(seconds), [this] { return FDone; })) return;
      FFired = true;
      // A failed action (the attention cannot be written on a broken link)
      // leaves the request to fail on its own read: nobody here to tell.
      try {
        expire();
      } catch (...) {
      }
    });
  }
  ~TTDSWatchdog() { Stop(); }
  TTDSWatchdog(const TTDSWatchdog&) = delete;
  TTDSWatchdog& operator=(const TTDSWatchdog&) = delete;

  // Whether the action ran (read after Stop).
  bool Fired() const noexcept { return FFired; }

  // Waits for an action that has begun; afterwards none runs.
  void Stop() noexcept {
    if (!FThread.joinable()) return;
    {
      std::lock_guard lock(FMutex);
      FDone = true;
    }
    FStopped.notify_all();
    FThread.join();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FStopped;
  bool FDone = false;
  bool FFired = false;
  std::thread FThread;
};

}  // namespace tarnell

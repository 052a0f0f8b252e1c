// The completion of an asynchronous connect or receive of the secure socket
// (TAsyncResult), and one pending receive (TTransferItem).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "core/KdStrings.h"

namespace tarnell {

class TAsyncResult;
using THvAsyncCallback = std::function<void(TAsyncResult& result)>;

class TAsyncResult {
 public:
  // `owner` is the lock the completing code holds while it notifies; it is let go
  // while the callback runs. Any argument may be null.
  TAsyncResult(void* stateObject, std::mutex* owner, THvAsyncCallback callback);
  TAsyncResult(const TAsyncResult&) = delete;
  TAsyncResult& operator=(const TAsyncResult&) = delete;

  // Only the first call acts: stores the error, marks completed, runs the
  // callback, wakes the waiters.
  void Notify(std::exception_ptr error);
  void Notify() { Notify(FAsyncException); }
  // Raises the stored error once.
  void RaiseLastError();
  bool IsCompleted();
  // True when completed within the time (milliseconds; negative: no limit).
  bool WaitFor(int milliseconds);
  void* AsyncState() const { return FStateObject; }
  void SetAsyncException(std::exception_ptr e) { FAsyncException = std::move(e); }

 private:
  std::mutex FLock;
  std::condition_variable FDone;
  bool FCompleted = false;
  // Set after the callback ran; what waiters wait for.
  bool FSignalled = false;
  void* FStateObject;
  std::mutex* FOwner;
  std::exception_ptr FAsyncException;
  THvAsyncCallback FCallback;
};

enum class TDataType : uint8_t { dtApplicationData, dtProtocolData };

// One pending receive into the caller's buffer.
struct TTransferItem {
  uint8_t* ApplicationBuffer = nullptr;
  int Offset = 0;
  int Size = 0;
  int Transferred = 0;
  int OriginalSize = 0;
  std::unique_ptr<TAsyncResult> AsyncResult;
  TDataType DataType = TDataType::dtApplicationData;
  // Completes as soon as one byte arrived.
  bool NoWait = false;
};

}  // namespace tarnell

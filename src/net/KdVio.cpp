#include "net/KdVio.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/KdCleanThread.h"

namespace tarnell {

std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r: answers a pointer that may or may not be the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string SocketErrorCodeText(int code) { return "(system error " + std::to_string(code) + ")"; }

std::string SocketErrorMessage(std::string_view prefix, int code) {
  std::string text(prefix);
  text += ": ";
  text += SystemErrorText(code);
  text += ' ';
  text += SocketErrorCodeText(code);
  return text;
}

// ---- TAsyncReceiveThread ----

TAsyncReceiveThread::TAsyncReceiveThread(TKdVio* vio, uint8_t* buffer, int offset, int size,
                                         TAsyncCallback callback)
    : FVio(vio), FCallbackProc(std::move(callback)), FBuffer(buffer), FOffset(offset), FSize(size),
      FThread(StartCleanThread([this] { Execute(); })) {}

TAsyncReceiveThread::~TAsyncReceiveThread() {
  Terminate();
  if (!FThread.joinable()) return;
  if (IsCurrentThread())
    FThread.detach();  // freed from its own callback: it leaves as soon as the callback returns
  else
    FThread.join();
}

void TAsyncReceiveThread::Restart(TKdVio* vio, uint8_t* buffer, int offset, int size, TAsyncCallback callback) {
  {
    std::lock_guard guard(FEventLock);
    FVio = vio;
    FBuffer = buffer;
    FOffset = offset;
    FSize = size;
    FCallbackProc = std::move(callback);
  }
  SignalDataAvailable();
}

void TAsyncReceiveThread::Terminate() {
  {
    std::lock_guard guard(FEventLock);
    FTerminated = true;
  }
  FEvent.notify_all();
}

void TAsyncReceiveThread::SignalDataAvailable() {
  {
    std::lock_guard guard(FEventLock);
    FDataAvailable = true;
  }
  FEvent.notify_all();
}

void TAsyncReceiveThread::WaitFor() {
  std::unique_lock guard(FEventLock);
  FEvent.wait(guard, [this] { return FFinished.load(); });
}

void TAsyncReceiveThread::Execute() {
  try {
    while (!FTerminated) {
      TKdVio* vio;
      bool buffered;
      TAsyncCallback callback;
      {
        std::unique_lock guard(FEventLock);
        FEvent.wait(guard, [this] { return FDataAvailable || FTerminated; });
        if (FTerminated) break;
        vio = FVio;
        // Bytes a Read took ahead before this receive was armed are ready at
        // once: the socket may never signal them again.
        buffered = vio->ReadAheadCount() > 0;
      }
      if (!buffered && (!vio->WaitForData(-1) || FTerminated)) continue;
      {
        std::lock_guard guard(FEventLock);
        FDataAvailable = false;
        callback = FCallbackProc;
      }
      if (callback) callback();
    }
  } catch (...) {
    // A failed wait ends the receive; the owner sees it through EndReceive or Close.
  }
  {
    std::lock_guard guard(FEventLock);
    FFinished = true;
  }
  FEvent.notify_all();
}

// ---- TKdVio ----

TKdVio::TKdVio() = default;

TKdVio::~TKdVio() {
  try {
    Close();
  } catch (...) {
  }
  FReceiveThread.reset();
}

WideString TKdVio::LastError() const {
  std::lock_guard guard(FErrorLock);
  return FLastError;
}

void TKdVio::SetLastError(WideString text, int code) {
  std::lock_guard guard(FErrorLock);
  FLastError = std::move(text);
  FLastErrorCode = code;
  FHasError = code != 0 || !FLastError.empty();
}

void TKdVio::ClearLastError() {
  if (FHasError.load(std::memory_order_acquire)) SetLastError({}, 0);
}

void TKdVio::SetTimeout(int value) {
  SetReceiveTimeout(value);
  SetConnectionTimeout(value);
}

bool TKdVio::TryConnect() {
  FOpenedBy.store(KdProcessId(), std::memory_order_relaxed);
  FClosing = false;
  FBufferLen = 0;
  FBufferPos = 0;
  FBuffer.assign(ReadAheadSize, 0);
  return false;
}

void TKdVio::WaitForReceiveThread() {
  if (FReceiveThread && !FReceiveThread->IsCurrentThread() && !FReceiveThread->Finished())
    FReceiveThread->WaitFor();
}

void TKdVio::Close() {
  // A child has none of its parent's threads: that one is never woken or waited for.
  if (!OpenedHere()) KdAbandon(FReceiveThread);
  // The first caller closes; any later one (from any thread) only waits.
  if (FClosing.exchange(true)) {
    WaitForReceiveThread();
    return;
  }
  BeforeClose();
  if (FReceiveThread) {
    FReceiveThread->Terminate();
    if (!FReceiveThread->IsCurrentThread()) {
      AfterClose();  // makes a receive blocked inside the thread return
      FReceiveThread->WaitFor();
    }
  }
  AfterClose();
}

int TKdVio::CopyFromReadAhead(uint8_t* buffer, int offset, int count) {
  const int n = std::min(count, FBufferLen - FBufferPos);
  if (n > 0) {
    std::memcpy(buffer + offset, FBuffer.data() + FBufferPos, static_cast<size_t>(n));
    FBufferPos += n;
  }
  if (FBufferPos == FBufferLen) FBufferPos = FBufferLen = 0;
  return n;
}

int TKdVio::Read(uint8_t* buffer, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Negative offset or count");
  int result = CopyFromReadAhead(buffer, offset, count);
  offset += result;
  count -= result;
  if (count == 0) return result;

  if (count < 2048) {
    if (FBuffer.size() < static_cast<size_t>(ReadAheadSize)) FBuffer.assign(ReadAheadSize, 0);
    FBufferLen = std::max(0, ReadNoWait(FBuffer.data(), 0, ReadAheadSize));
    // Nothing came: a failure, or the connection is closed (by the peer, or by
    // Close on another thread, after which there is no socket to ask again).
    if (FBufferLen == 0) return result;
    const int n = CopyFromReadAhead(buffer, offset, count);
    result += n;
    offset += n;
    count -= n;
  }
  while (count > 0) {
    const int n = ReadNoWait(buffer, offset, count);
    if (n <= 0) break;
    result += n;
    offset += n;
    count -= n;
  }
  return result;
}

int TKdVio::Write(const uint8_t* buffer, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Negative offset or count");
  int result = 0;
  int tries = 3;
  while (count > 0) {
    const int n = WriteNoWait(buffer, offset, count);
    if (n > 0) {
      offset += n;
      result += n;
      count -= n;
      tries = 3;
      continue;
    }
    if (FLastErrorCode != 0 || tries == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --tries;
  }
  return result;
}

bool TKdVio::WaitForData(int) {
  RaiseAssertion("WaitForData is not implemented by this transport", __FILE__, __LINE__);
}

void TKdVio::BeginReceive(uint8_t* buffer, int offset, int size, TAsyncCallback callback) {
  if (FBeginReceive) throw Exception("Input/Output error");
  FBeginReceive = true;
  if (FReceiveThread && FReceiveThread->Terminated() && !FReceiveThread->IsCurrentThread())
    FReceiveThread.reset();  // ended by a failed receive or StopAsync: start afresh
  if (FReceiveThread)
    FReceiveThread->Restart(this, buffer, offset, size, std::move(callback));
  else {
    FReceiveThread = std::make_unique<TAsyncReceiveThread>(this, buffer, offset, size, std::move(callback));
    FReceiveThread->SignalDataAvailable();
  }
}

int TKdVio::EndReceive() {
  if (!FBeginReceive) throw Exception("Input/Output error");
  int result = 0;
  if (FReceiveThread) {
    result = CopyFromReadAhead(FReceiveThread->Buffer(), FReceiveThread->Offset(), FReceiveThread->Size());
    if (result == 0) result = ReadNoWait(FReceiveThread->Buffer(), FReceiveThread->Offset(), FReceiveThread->Size());
    if (result < 1) {
      FReceiveThread->Terminate();
      if (WideString error = LastError(); !error.empty()) {
        FBeginReceive = false;
        throw SocketException(error, FLastErrorCode);
      }
    }
  }
  FBeginReceive = false;
  return result;
}

void TKdVio::StopAsync() {
  if (FReceiveThread) FReceiveThread->Terminate();
}

}  // namespace tarnell

// The byte-stream transport every connection talks through: open, read,
// write, wait for data, close, time-outs, and an optional asynchronous
// receive served by a worker thread.
//
// Failures of a read or a write are not raised: they return a short count and
// leave the reason in LastError / LastErrorCode (code 0 with a short read means
// the peer closed). Failures while setting up raise SocketException.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/KdExceptions.h"
#include "core/KdFork.h"
#include "core/KdStrings.h"

namespace tarnell {

enum class TIPVersion : uint8_t { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };

// A transport failure; ErrorCode is the socket error (errno here), 0 when the
// failure has none.
class SocketException : public Exception {
 public:
  explicit SocketException(const WideString& message, int errorCode = 0)
      : Exception(message), FErrorCode(errorCode) {}
  explicit SocketException(std::string_view utf8Message, int errorCode = 0)
      : Exception(utf8Message), FErrorCode(errorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

 private:
  int FErrorCode;
};

// The system's text for a socket error code.
std::string SystemErrorText(int code);
// "(system error <code>)", how every socket failure message shows its code.
std::string SocketErrorCodeText(int code);
// "<prefix>: <system text> (system error <code>)", the form of every socket
// failure message: one line, the code once.
std::string SocketErrorMessage(std::string_view prefix, int code);

class TKdVio;

// Called on the receive thread when data is ready; it normally calls
// EndReceive and, to go on, BeginReceive again.
using TAsyncCallback = std::function<void()>;

// Worker of the asynchronous receive: waits until BeginReceive signals it, then
// until the transport has data, then calls the callback. It stops by
// cooperation: Terminate plus waking the blocked wait (the transport's
// AfterClose shuts the socket down).
class TAsyncReceiveThread {
 public:
  TAsyncReceiveThread(TKdVio* vio, uint8_t* buffer, int offset, int size, TAsyncCallback callback);
  ~TAsyncReceiveThread();  // terminates and waits

  void Restart(TKdVio* vio, uint8_t* buffer, int offset, int size, TAsyncCallback callback);
  void Terminate();
  bool Terminated() const noexcept { return FTerminated; }
  void SignalDataAvailable();
  void WaitFor();
  bool Finished() const noexcept { return FFinished; }
  bool IsCurrentThread() const noexcept { return std::this_thread::get_id() == FThread.get_id(); }

  uint8_t* Buffer() const noexcept { return FBuffer; }
  int Offset() const noexcept { return FOffset; }
  int Size() const noexcept { return FSize; }

 private:
  void Execute();

  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::mutex FEventLock;
  std::condition_variable FEvent;
  bool FDataAvailable = false;
  TKdVio* FVio;
  TAsyncCallback FCallbackProc;
  uint8_t* FBuffer;
  int FOffset;
  int FSize;
  std::thread FThread;  // last: starts after every field above is set
};

class TKdVio {
 public:
  static constexpr int ReadAheadSize = 32768;

  TKdVio();
  // Concrete transports call Close in their own destructor (a base destructor
  // cannot reach their BeforeClose/AfterClose); this one then only stops the
  // receive thread.
  virtual ~TKdVio();
  TKdVio(const TKdVio&) = delete;
  TKdVio& operator=(const TKdVio&) = delete;

  // Time-outs in seconds.
  virtual int Timeout() { return ReceiveTimeout(); }
  virtual void SetTimeout(int value);
  virtual int ConnectionTimeout() { return 0; }
  virtual void SetConnectionTimeout(int) {}
  virtual int SendTimeout() { return 0; }
  virtual void SetSendTimeout(int) {}
  virtual int ReceiveTimeout() { return 0; }
  virtual void SetReceiveTimeout(int) {}

  virtual bool Connected() { return !FClosing; }
  virtual int Available() { return WaitForData(0) ? 1 : 0; }

  virtual void Connect() = 0;
  virtual void Close();
  // One receive of at most count bytes at buffer+offset; 0 on close or failure.
  virtual int ReadNoWait(uint8_t* buffer, int offset, int count) = 0;
  // One send; 0 on failure.
  virtual int WriteNoWait(const uint8_t* buffer, int offset, int count) = 0;
  // Reads until count bytes arrived or a receive yields nothing. A short read
  // may read ahead; those bytes come first to the next Read or EndReceive.
  virtual int Read(uint8_t* buffer, int offset, int count);
  // Writes until count bytes are sent or sending fails.
  virtual int Write(const uint8_t* buffer, int offset, int count);
  // Sends what the transport gathered; a message written from a thread that
  // will not read next (an attention) ends with it. Streams send at once.
  virtual void Flush() {}
  // True when data can be read without blocking; milliseconds < 0: no limit, 0: poll.
  virtual bool WaitForData(int millisecondsTimeout);
  // Whether anything came that no read asked for: bytes, the peer's close, or (on a
  // secure channel) a record such as close_notify. Looked at without waiting, nothing is
  // consumed; a connection kept idle between requests that answers true, or that is no
  // longer connected, cannot carry the next one.
  virtual bool HasUnaskedInput() { return !Connected() || WaitForData(0); }
  // Whether the peer's close or reset already lies on the link, looked at without waiting,
  // sending or consuming anything: before an answer given without the peer, a session
  // finds a server that has gone. errorCode receives 0 for a close, the socket error for
  // a reset. False with bytes waiting (read ahead or on the socket), with nothing to read,
  // and where the transport does not hold the peer's socket (the HTTP tunnel, an SSH
  // channel: what ends there is a proxy's or an SSH server's link, not the server's).
  virtual bool PeerClosed(int& errorCode) {
    errorCode = 0;
    return false;
  }

  // Arms one asynchronous receive into buffer+offset (at most size bytes).
  void BeginReceive(uint8_t* buffer, int offset, int size, TAsyncCallback callback);
  // Takes what is read ahead first, else one receive.
  int EndReceive();
  // Bytes a Read took from the transport that no one has read yet.
  int ReadAheadCount() const noexcept { return FBufferLen - FBufferPos; }
  void StopAsync();

  // The last failure of a read, a write or a set-up. A read and a write may
  // run at once on two threads (an attention while a response is read), so
  // the text is copied out under a lock.
  WideString LastError() const;
  int LastErrorCode() const noexcept { return FLastErrorCode; }

  // False in a child made by fork for a transport its parent opened: a close
  // there lets go of the child's own copies only (its descriptors and
  // memory), sends nothing, shuts nothing down, and neither wakes nor waits
  // for a thread of the parent (the receive thread is abandoned).
  bool OpenedHere() const noexcept { return KdOpenedHere(OpenedBy()); }
  pid_t OpenedBy() const noexcept { return FOpenedBy.load(std::memory_order_relaxed); }

 protected:
  virtual void BeforeClose() {}
  // Releases the system resource so blocked calls return; may run twice.
  virtual void AfterClose() {}
  // Resets the closing mark and the read-ahead buffer; transports override it
  // to open the connection.
  virtual bool TryConnect();

  void SetLastError(WideString text, int code);
  // Cheap when there is nothing to clear: every read and write calls it.
  void ClearLastError();
  // For transports that cannot take part in the asynchronous receive.
  void RefuseBeginReceive() { FBeginReceive = true; }
  void MarkClosed() { FClosing = true; }

 private:
  int CopyFromReadAhead(uint8_t* buffer, int offset, int count);
  void WaitForReceiveThread();

  std::atomic<bool> FClosing{false};
  // Set again by each connect; read by a Close from any thread.
  std::atomic<pid_t> FOpenedBy{KdProcessId()};
  bool FBeginReceive = false;
  std::unique_ptr<TAsyncReceiveThread> FReceiveThread;
  mutable std::mutex FErrorLock;
  WideString FLastError;  // under FErrorLock
  std::atomic<int> FLastErrorCode{0};
  std::atomic<bool> FHasError{false};
  Bytes FBuffer;
  int FBufferLen = 0;
  int FBufferPos = 0;
};

}  // namespace tarnell

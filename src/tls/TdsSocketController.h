// TSocketController: the TLS session engine bound to a byte-stream transport.
// Connect runs the handshake on the caller's thread; then a receive thread keeps
// one transport receive pending, decrypts each block of records into the
// decrypted-data buffer and completes the application's pending receive from it.
//
// Locks: the receive lock guards the active receive and the delivery into it; the
// send lock serialises transport writes; the disposing lock makes Dispose run once;
// the error lock guards the stored error, and Dispose holds it while it closes the
// transport, so whoever sees the error sees the transport closed. Only the error lock
// is ever taken while another (the receive lock) is held, and nothing is taken while
// it is (the transport's close takes none of these locks). Every wait of the
// application thread is bounded by the time-out; Close wakes and joins the receive thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "tls/HvThread.h"
#include "tls/TdsAsyncResult.h"
#include "tls/TdsSecureController.h"

namespace tarnell {

class TKdVio;

class TSocketController : public TSecureController {
 public:
  // Neither the transport nor the options are owned; both outlive the controller.
  TSocketController(TKdVio& vio, const THvSSLOptions& options);
  ~TSocketController() override;

  // The handshake, then the receive thread. A failure disposes the controller and re-raises.
  void Connect() override;
  // Encrypts and sends; waits (bounded) while a renegotiation runs.
  int Send(const uint8_t* buffer, int offset, int size);
  // Starts the one receive into buffer + offset; the result belongs to the controller
  // until EndReceive hands the item over.
  TAsyncResult* BeginReceive(uint8_t* buffer, int offset, int size, THvAsyncCallback callback = {});
  // Waits at most the time-out and hands over the item with what arrived (null when
  // `result` is not the active receive's).
  std::unique_ptr<TTransferItem> EndReceive(TAsyncResult* result);
  // What is decrypted, waiting at most the time-out for the first byte; 0 at once
  // when nothing waits and the transport is closed.
  int ReadNoWait(uint8_t* buffer, int offset, int size);
  bool WaitForData(int dataLen, int milliseconds);
  int Available() override;
  void QueueRenegotiate();
  // Sends close_notify (unless disposed).
  void Shutdown();
  // Disposes without error and closes the transport; the receive thread ends.
  void Close();
  // A copy of the error that disposed the controller, or null.
  std::exception_ptr GetLastException();
  // Raises that error once (the next read or send after it would).
  void RaisePendingError();
  bool Disposed() const { return FDisposed; }

  // Milliseconds every application wait is bounded by.
  void SetTimeout(int milliseconds) { FTimeout = milliseconds; }
  int Timeout() const { return FTimeout; }

 private:
  class TReceiver;

  void ReceiveLoop(const THvThreadWrapper& thread);
  // Decrypts what is buffered; false when the receive must stop.
  bool ProcessReceived();
  void DeliverLocked();
  // Runs `produce` and writes what it gives under the send lock; a failed write disposes.
  void SendProduced(const std::function<Bytes()>& produce);
  // Some buffered record (or the start of one) is not application data.
  static bool HoldsControlRecords(const TRecordMessage& message);
  void Dispose(std::exception_ptr error);
  int WaitBound() const;

  TKdVio& FVio;
  std::atomic<int> FTimeout;
  std::mutex FReceiveLock, FSendLock, FDisposingLock, FErrorLock;
  std::unique_ptr<TTransferItem> FActive;  // under FReceiveLock
  std::exception_ptr FLastException;       // under FErrorLock
  bool FErrorRaised = false;               // under FErrorLock
  std::atomic<bool> FDisposed{false};
  std::unique_ptr<TReceiver> FReceiver;
};

}  // namespace tarnell

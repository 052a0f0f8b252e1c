// TSocketController: the TLS session engine bound to a byte-stream transport.
// Connect runs the handshake on the caller's thread. Afterwards a thread that waits
// for data (a read, a no-wait read, a wait) reads the transport itself: it polls the
// socket within its time-out, decrypts what came and takes its part, so an exchange
// costs no hand-over between threads. While nobody reads, a receive thread keeps
// watch on the transport and processes what arrives unasked (a renegotiation, an
// alert, the peer's close). One thread at a time holds the turn to read and decrypt;
// the receive thread rests while an application thread waits and for a short while
// after one left, so a busy session does not wake it for every exchange. A transport
// that cannot be polled with a time-out (the HTTP tunnel's long polls) is read by the
// receive thread alone, and readers wait for its delivery.
//
// Locks: the receive lock guards the active receive, the delivery into it and the
// turn; the send lock serialises transport writes; the disposing lock makes Dispose
// run once; the error lock guards the stored error, and Dispose holds it while it
// closes the transport, so whoever sees the error sees the transport closed. Only the
// error lock is ever taken while another (the receive lock) is held, and nothing is
// taken while it is (the transport's close takes none of these locks). Every wait of
// an application thread is bounded by the time-out; Close wakes a reader polling the
// transport (closing it ends the poll) and wakes and joins the receive thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  // Reads (or waits) at most the time-out and hands over the item with what arrived
  // (null when `result` is not the active receive's).
  std::unique_ptr<TTransferItem> EndReceive(TAsyncResult* result);
  // What is decrypted, reading at most the time-out for the first byte; 0 at once
  // when nothing waits and the transport is closed.
  int ReadNoWait(uint8_t* buffer, int offset, int size);
  // True once dataLen decrypted bytes wait; reads at most `milliseconds` for them
  // (negative: no limit; 0: one look at the transport, without waiting).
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
  // The receive thread rests while an application thread waits for data, and for a
  // moment after the last one left (not while a handshake runs); false once it must stop.
  bool ReceiverMayWatch(const THvThreadWrapper& thread);
  // Takes the turn for the receive thread, woken by data; false when a reader has it or waits.
  bool ReceiverTakesTurn();
  // Reads and decrypts for the caller until `done` holds (checked under the receive
  // lock), the session's receive ends or `milliseconds` pass (negative: no limit; 0:
  // one look without waiting); answers `done`.
  bool AwaitReceived(const std::function<bool()>& done, int milliseconds);
  // With the turn held: ReadTransport when data comes within `milliseconds`.
  void PollTransport(int milliseconds);
  // With the turn held: one read of the transport and the processing of what it
  // brought. Failures dispose (unless the session already ended).
  void ReadTransport();
  void ReleaseTurn();
  // Lets the resting receive thread look again (a handshake it must read has begun).
  void WakeReceiver();
  // Decrypts what is buffered and delivers it; the peer's close_notify ends the receive.
  void ProcessReceived();
  // After the peer's close_notify (processed with the handshake or after it): what came
  // before it stays readable, data behind it is a failure, and the transport closes unless
  // the options keep it open.
  void EndReceiveAtShutdown();
  // Nothing more will be delivered: disposed, or the peer's close_notify was processed.
  bool ReceiveEnded() const { return FDisposed || FReceiveStopped; }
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
  // Whether application threads read the transport themselves (a socket: it polls with a
  // time-out, and closing it wakes a poll).
  const bool FDirectReads;
  bool FReading = false;       // under FReceiveLock: a thread holds the turn to read
  int FWaitingReaders = 0;     // under FReceiveLock: application threads waiting for data
  uint32_t FReadersLeftAt = 0;  // under FReceiveLock: when the last of them left (tick)
  std::condition_variable FTurnChanged;   // a turn ended (data may have been delivered)
  std::condition_variable FReceiverWake;  // the resting receive thread is wanted
  std::atomic<bool> FReceiveStopped{false};
  std::exception_ptr FLastException;       // under FErrorLock
  bool FErrorRaised = false;               // under FErrorLock
  std::atomic<bool> FDisposed{false};
  std::unique_ptr<TReceiver> FReceiver;
};

}  // namespace tarnell

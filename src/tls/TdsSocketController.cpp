#include "tls/TdsSocketController.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "core/KdDateUtils.h"
#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "net/KdVioSocket.h"

namespace tarnell {

namespace {

// How long the receive thread rests after the last application read: a session in use
// is read by its reader, and its exchanges should not wake a second thread.
constexpr uint32_t kReceiverRestMs = 20;

using TClock = std::chrono::steady_clock;

// Whole milliseconds until the deadline, rounded up; 0 once it has passed.
int MillisecondsLeft(TClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

EHvError WriteError(TKdVio& vio) {
  return EHvError::CreateFmt("%s: %s", {HvErrorText(THvErrorCode::seCannotWriteSocketData), Utf16ToUtf8(vio.LastError())},
                             THvErrorCode::seCannotWriteSocketData);
}

}  // namespace

class TSocketController::TReceiver : public THvThreadWrapper {
 public:
  explicit TReceiver(TSocketController& owner) : FOwner(owner) {}
  ~TReceiver() override { Stop(); }

 protected:
  void Execute() override { FOwner.ReceiveLoop(*this); }

 private:
  TSocketController& FOwner;
};

TSocketController::TSocketController(TKdVio& vio, const THvSSLOptions& options)
    : TSecureController(options),
      FVio(vio),
      FTimeout(options.Timeout),
      FDirectReads(dynamic_cast<TKdVioSocket*>(&vio) != nullptr) {
  SetOnSendData([this](const Bytes& data) {
    const int n = static_cast<int>(data.size());
    if (FVio.Write(data.data(), 0, n) < n) throw WriteError(FVio);
    // A transport that gathers writes (the HTTP tunnel) sends them now: the
    // answer is awaited by a receive that posts nothing itself.
    FVio.Flush();
  });
  SetOnReceiveData([this](uint8_t* data, int offset, int count) {
    const int n = FVio.ReadNoWait(data, offset, count);
    if (n < 1 && !FVio.LastError().empty()) throw SocketException(FVio.LastError(), FVio.LastErrorCode());
    return n;
  });
}

TSocketController::~TSocketController() {
  try {
    Close();
  } catch (...) {
  }
  FReceiver.reset();
}

int TSocketController::WaitBound() const {
  const int t = FTimeout;
  return t <= 0 ? INT_MAX : t;
}

void TSocketController::Connect() {
  try {
    TSecureController::Connect();
  } catch (...) {
    Dispose(std::current_exception());
    throw;
  }
  // Records that came behind the handshake's last ones (the server's first data, even its
  // close_notify) are decrypted now: a reader polls the transport only for what is still to come.
  try {
    if (ShutdownReceived())
      EndReceiveAtShutdown();
    else
      ProcessReceived();
  } catch (...) {
    Dispose(std::current_exception());
  }
  if (ReceiveEnded()) return;
  FReceiver = std::make_unique<TReceiver>(*this);
  FReceiver->Start();
}

void TSocketController::ReceiveLoop(const THvThreadWrapper& thread) {
  try {
    while (ReceiverMayWatch(thread)) {
      if (!FVio.WaitForData(-1) || thread.Terminated() || ReceiveEnded()) break;
      if (!ReceiverTakesTurn()) continue;
      // A reader may have taken what woke the wait before the turn was this thread's.
      if (FDirectReads)
        PollTransport(0);
      else
        ReadTransport();
      ReleaseTurn();
    }
  } catch (...) {
    if (!ReceiveEnded()) Dispose(std::current_exception());
    return;
  }
  if (!ReceiveEnded()) Dispose(nullptr);
}

bool TSocketController::ReceiverMayWatch(const THvThreadWrapper& thread) {
  std::unique_lock lock(FReceiveLock);
  for (;;) {
    if (thread.Terminated() || ReceiveEnded()) return false;
    if (!FDirectReads) return true;
    uint32_t rest = kReceiverRestMs;
    if (FWaitingReaders == 0) {
      const uint32_t rested = GetTickCount() - FReadersLeftAt;
      if (rested >= kReceiverRestMs || RecordLayer().IsNegotiating()) return true;
      rest -= rested;
    }
    FReceiverWake.wait_for(lock, std::chrono::milliseconds(rest));
  }
}

bool TSocketController::ReceiverTakesTurn() {
  std::lock_guard guard(FReceiveLock);
  if (FReading || (FDirectReads && FWaitingReaders > 0)) return false;
  FReading = true;
  return true;
}

void TSocketController::ReleaseTurn() {
  {
    std::lock_guard guard(FReceiveLock);
    FReading = false;
  }
  FTurnChanged.notify_all();
}

void TSocketController::WakeReceiver() {
  // Under the lock: the receive thread checks what it waits for under it too.
  { std::lock_guard guard(FReceiveLock); }
  FReceiverWake.notify_all();
}

bool TSocketController::AwaitReceived(const std::function<bool()>& done, int milliseconds) {
  std::unique_lock lock(FReceiveLock);
  if (done()) return true;
  const bool bounded = milliseconds >= 0;
  const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(bounded ? milliseconds : 0);
  ++FWaitingReaders;
  struct TLeave {
    TSocketController& Owner;
    ~TLeave() {
      Owner.FReadersLeftAt = GetTickCount();
      // A handshake this reader began (a renegotiation) goes on without it.
      if (--Owner.FWaitingReaders == 0 && Owner.RecordLayer().IsNegotiating()) Owner.FReceiverWake.notify_all();
    }
  } leave{*this};
  for (;;) {
    if (done()) return true;
    if (ReceiveEnded()) return false;
    const int left = bounded ? MillisecondsLeft(deadline) : -1;
    if (FDirectReads && !FReading) {
      FReading = true;
      lock.unlock();
      PollTransport(left);
      lock.lock();
      FReading = false;
      FTurnChanged.notify_all();
      if (left == 0) return done();
      continue;
    }
    // Another thread reads (another reader, or the receive thread): its turn's end tells.
    if (left == 0) return done();
    if (bounded)
      FTurnChanged.wait_until(lock, deadline);
    else
      FTurnChanged.wait(lock);
  }
}

void TSocketController::PollTransport(int milliseconds) {
  bool ready = false;
  try {
    ready = FVio.WaitForData(milliseconds);
  } catch (...) {
    if (!ReceiveEnded()) Dispose(std::current_exception());
    return;
  }
  if (ready) ReadTransport();
}

void TSocketController::ReadTransport() {
  try {
    TRecordMessage& message = ReceiveMessage();
    message.CheckAndRealloc(kReceiveChunk);
    const int n = FVio.ReadNoWait(message.Fragment.data(), message.WriteOffset, kReceiveChunk);
    if (n < 1) {
      // 0 bytes without an error: the peer closed (or the session was closed meanwhile).
      const WideString error = FVio.LastError();
      if (!ReceiveEnded())
        Dispose(error.empty() ? nullptr : std::make_exception_ptr(SocketException(error, FVio.LastErrorCode())));
      return;
    }
    message.WriteOffset += n;
    ProcessReceived();
  } catch (...) {
    if (!ReceiveEnded()) Dispose(std::current_exception());
  }
}

void TSocketController::ProcessReceived() {
  TRecordMessage& message = ReceiveMessage();
  if (message.ReadOffset >= message.WriteOffset) return;
  TSslRecordStatus status;
  int missing = 0;
  try {
    if (HoldsControlRecords(message)) {
      // A handshake (a renegotiation) or an alert may encrypt records of its own: they and
      // what they answer reach the wire in the order the record layer numbered them, never
      // inside an application write.
      SendProduced([&] {
        RecordLayer().ProcessRecords(message, DecryptedBuffer(), status, missing);
        return status.ProtocolData;
      });
    } else {
      RecordLayer().ProcessRecords(message, DecryptedBuffer(), status, missing);
    }
  } catch (...) {
    std::lock_guard guard(FSendLock);
    SendRefusedRecordAlert();
    throw;
  }
  {
    std::lock_guard guard(FReceiveLock);
    DeliverLocked();
  }
  if (status.Status == TSslStatus::ssShuttedDown) EndReceiveAtShutdown();
}

void TSocketController::EndReceiveAtShutdown() {
  // Nothing may follow the peer's close_notify.
  const TRecordMessage& message = ReceiveMessage();
  if (message.ReadOffset < message.WriteOffset) RaiseHvError(THvErrorCode::seDataSentAfterShutdown);
  if (!Options().DisableCloseSocketOnShutdownAlert) {
    Dispose(nullptr);
    return;
  }
  FReceiveStopped = true;
  DecryptedBuffer().CloseBuffer();
  // A reader waiting for more takes what there is.
  std::lock_guard guard(FReceiveLock);
  DeliverLocked();
}

void TSocketController::DeliverLocked() {
  TTransferItem* item = FActive.get();
  if (item == nullptr || item->AsyncResult->IsCompleted()) return;
  const int n = std::min(DecryptedBuffer().DataLength(), item->Size - item->Transferred);
  if (n > 0) {
    DecryptedBuffer().Read(item->ApplicationBuffer, item->Offset, n);
    item->Offset += n;
    item->Transferred += n;
  }
  // After the session ended nothing more can come: what was there is all.
  if (item->Transferred == item->Size || (item->NoWait && item->Transferred > 0) || ReceiveEnded())
    item->AsyncResult->Notify(nullptr);
}

bool TSocketController::HoldsControlRecords(const TRecordMessage& message) {
  constexpr int kHeader = 5;
  for (int at = message.ReadOffset; at < message.WriteOffset; ) {
    const uint8_t* header = message.Fragment.data() + at;
    if (header[0] != static_cast<uint8_t>(TContentType::ctApplicationData)) return true;
    if (message.WriteOffset - at < kHeader) break;
    at += kHeader + (header[3] << 8 | header[4]);
  }
  return false;
}

void TSocketController::SendProduced(const std::function<Bytes()>& produce) {
  std::exception_ptr failure;
  {
    std::lock_guard guard(FSendLock);
    const Bytes data = produce();
    const int n = static_cast<int>(data.size());
    if (n > 0 && FVio.Write(data.data(), 0, n) < n)
      failure = std::make_exception_ptr(WriteError(FVio));
    else if (n > 0)
      FVio.Flush();
  }
  // Dispose outside the send lock: the two are never held together.
  if (failure) Dispose(failure);
}

int TSocketController::Send(const uint8_t* buffer, int offset, int size) {
  RaisePendingError();
  if (FDisposed) RaiseHvError(THvErrorCode::seSocketNotConnected);
  if (RecordLayer().IsNegotiating()) {
    const int bound = WaitBound();
    if (RecordLayer().WaitNegotiating().WaitFor(static_cast<uint32_t>(bound)) != TWaitResult::wrSignaled || FDisposed)
      RaiseHvError(THvErrorCode::seSocketNotConnected);
  }
  // Encrypted and written as one step: the records' sequence numbers follow the wire.
  SendProduced([&] { return RecordLayer().EncryptBytes(buffer, offset, size, TContentType::ctApplicationData); });
  RaisePendingError();
  return size;
}

TAsyncResult* TSocketController::BeginReceive(uint8_t* buffer, int offset, int size, THvAsyncCallback callback) {
  std::unique_lock guard(FReceiveLock);
  RaisePendingError();
  if (FActive) RaiseHvError(THvErrorCode::seInvalidOperation);
  FActive = std::make_unique<TTransferItem>();
  FActive->ApplicationBuffer = buffer;
  FActive->Offset = offset;
  FActive->Size = FActive->OriginalSize = size;
  FActive->AsyncResult = std::make_unique<TAsyncResult>(nullptr, &FReceiveLock, std::move(callback));
  TAsyncResult* result = FActive->AsyncResult.get();
  if (DecryptedBuffer().DataLength() == 0 && (ReceiveEnded() || !FVio.Connected()))
    result->Notify(nullptr);
  else
    DeliverLocked();
  return result;
}

std::unique_ptr<TTransferItem> TSocketController::EndReceive(TAsyncResult* result) {
  {
    std::lock_guard guard(FReceiveLock);
    if (!FActive || FActive->AsyncResult.get() != result) return nullptr;
  }
  AwaitReceived([result] { return result->IsCompleted(); }, WaitBound());
  // The completion's callback may still run on the thread that completed it.
  if (result->IsCompleted()) result->WaitFor(WaitBound());
  std::lock_guard guard(FReceiveLock);
  return std::move(FActive);
}

int TSocketController::ReadNoWait(uint8_t* buffer, int offset, int size) {
  std::unique_lock guard(FReceiveLock);
  RaisePendingError();
  if (FActive) RaiseHvError(THvErrorCode::seInvalidOperation);
  if (DecryptedBuffer().DataLength() == 0 && (ReceiveEnded() || !FVio.Connected())) return 0;
  FActive = std::make_unique<TTransferItem>();
  FActive->ApplicationBuffer = buffer;
  FActive->Offset = offset;
  FActive->Size = FActive->OriginalSize = size;
  FActive->NoWait = true;
  FActive->AsyncResult = std::make_unique<TAsyncResult>(nullptr, nullptr, nullptr);
  TAsyncResult* result = FActive->AsyncResult.get();
  DeliverLocked();
  guard.unlock();
  AwaitReceived([result] { return result->IsCompleted(); }, WaitBound());
  guard.lock();
  const int transferred = FActive->Transferred;
  FActive.reset();
  return transferred;
}

bool TSocketController::WaitForData(int dataLen, int milliseconds) {
  return AwaitReceived([this, dataLen] { return DecryptedBuffer().DataLength() >= dataLen; },
                       milliseconds < 0 ? -1 : milliseconds);
}

int TSocketController::Available() { return DecryptedBuffer().DataLength(); }

void TSocketController::QueueRenegotiate() {
  if (!RecordLayer().IsInitiate()) RaiseHvError(THvErrorCode::seInvalidOperation);
  SendProduced([&] { return RecordLayer().GetClientRenegotiateControlBytes(); });
  // The server's answer is read even while nobody reads.
  WakeReceiver();
  RaisePendingError();
}

void TSocketController::Shutdown() {
  RaisePendingError();
  if (!RecordLayer().IsInitiate()) RaiseHvError(THvErrorCode::seInvalidOperation);
  if (!FDisposed) SendProduced([&] { return RecordLayer().GetShutdownControlBytes(); });
}

void TSocketController::Close() {
  Dispose(nullptr);
  FVio.Close();
  if (FReceiver) FReceiver->Stop();
}

std::exception_ptr TSocketController::GetLastException() {
  std::lock_guard guard(FErrorLock);
  return FLastException;
}

void TSocketController::RaisePendingError() {
  std::exception_ptr e;
  {
    std::lock_guard guard(FErrorLock);
    if (!FLastException || FErrorRaised) return;
    FErrorRaised = true;
    e = CloneThreadException(FLastException);
  }
  std::rethrow_exception(e);
}

void TSocketController::Dispose(std::exception_ptr error) {
  {
    std::lock_guard guard(FDisposingLock);
    if (FDisposed) {
      if (Options().OnClose) Options().OnClose(this);
      return;
    }
    FDisposed = true;
  }
  {
    // The error and the closed transport are seen together: the error is recorded first
    // (a closed session has its reason) and readers of it wait for the close.
    std::lock_guard guard(FErrorLock);
    if (error) FLastException = CloneThreadException(error);
    FVio.Close();
  }
  RecordLayer().SetIsNegotiating(false);
  DecryptedBuffer().CloseBuffer();
  {
    std::lock_guard guard(FReceiveLock);
    if (FActive) FActive->AsyncResult->Notify(CloneThreadException(error));
  }
  // Waiting readers and the resting receive thread see the end.
  FTurnChanged.notify_all();
  FReceiverWake.notify_all();
  if (Options().OnClose) Options().OnClose(this);
}

}  // namespace tarnell

/*
 * Carries plain or TLS traffic over one owned transport: sends, reads and waits test FIsSecure and
 * go either straight to FVio or through FController. The controller comes into being when a secure
 * socket connects or an open one is made secure, and it is kept only once its handshake has
 * succeeded. BeginConnect does the same work on a thread, which EndConnect, Close or the
 * destructor joins. FErrorLock guards the last exception, because the connect thread can store one
 * too.
 */
#include "tls/TdsSecureSocket.h"

#include <climits>

#include "core/KdCleanThread.h"
#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "net/KdVioHttp.h"
#include "net/KdVioTcp.h"
#include "tls/TdsHelloExtensions.h"
#include "tls/TdsSSLIOHandler.h"

namespace tarnell {

namespace {

// Null when the transport is not a TKdVioTcp; callers have to test for it.
TKdVioTcp* AsSocket(TKdVio& vio) { return dynamic_cast<TKdVioTcp*>(&vio); }

}  // namespace

TSecureSocket::TSecureSocket(const THttpOptions* httpOptions, TIPVersion ipVersion, int port, const WideString& host,
                             const WideString& providerName) {
  if (httpOptions != nullptr && httpOptions->Enabled) {
    // Through the HTTP tunnel: the session's own TLS runs inside it; an https
    // script address adds the tunnel requests' TLS.
    FTunnelChannel = std::make_unique<TKdSSLIOHandler>();
    FVio = std::make_unique<TKdVioHttp>(FTunnelChannel.get(), *httpOptions, host, port, ipVersion);
    return;
  }
  FVio = std::make_unique<TKdVioTcp>(httpOptions ? &httpOptions->ProxyOptions : nullptr, providerName, host, port,
                                     ipVersion);
}

TSecureSocket::TSecureSocket(std::unique_ptr<TKdVio> vio) : FVio(std::move(vio)) {
  if (!FVio) RaiseHvError(THvErrorCode::seInvalidInputArgs);
}

TSecureSocket::~TSecureSocket() {
  try {
    Close();
  } catch (...) {
  }
  // Close may have thrown before it joined, and destroying a std::thread that is still joinable
  // ends the process. The controller goes next, while the transport it was built on still exists.
  JoinConnect();
  FController.reset();
}

template <class F>
auto TSecureSocket::Guarded(F&& op) -> decltype(op()) {
  try {
    return op();
  } catch (...) {
    Remember(std::current_exception());
    throw;
  }
}

void TSecureSocket::Remember(std::exception_ptr e) {
  std::lock_guard guard(FErrorLock);
  FLastException = CloneThreadException(e);
}

void TSecureSocket::RaiseSocketError() { throw SocketException("Socket error"); }

// Called inside Guarded, so the error raised here is also kept as the last exception.
TSocketController& TSecureSocket::RequireController() {
  if (!FController || !FVio->Connected()) RaiseSocketError();
  return *FController;
}

void TSecureSocket::Connect() {
  if (FConnectResult) RaiseSocketError();  // an asynchronous connect is pending
  {
    std::lock_guard guard(FErrorLock);
    FLastException = nullptr;
  }
  // Otherwise an end seen in an earlier session would make BeginReceive refuse reads once the
  // transport is closed.
  FShutdownSeen = false;
  OpenAndSecure();
}

void TSecureSocket::OpenAndSecure() {
  FVio->Connect();
  if (FIsSecure) StartController();
}

TAsyncResult* TSecureSocket::BeginConnect(void* state, THvAsyncCallback callback) {
  if (FConnectResult) RaiseSocketError();
  {
    std::lock_guard guard(FErrorLock);
    FLastException = nullptr;
  }
  FShutdownSeen = false;
  // The result must exist before the thread starts, since the thread holds a bare pointer to it.
  // FConnectResult owns it until EndConnect, which joins the thread before letting it go.
  FConnectResult = std::make_unique<TAsyncResult>(state, nullptr, std::move(callback));
  // The connect and the handshake are bounded by the time-out; Close ends them at once.
  FConnectThread = StartCleanThread([this, result = FConnectResult.get()] {
    std::exception_ptr failure;
    try {
      OpenAndSecure();
    } catch (...) {
      failure = std::current_exception();
    }
    // The failure travels in the result, because an exception leaving a thread function ends the
    // process. The callback runs on this thread, so EndConnect, which joins it, has to be called
    // from another one.
    result->Notify(failure);
  });
  return FConnectResult.get();
}

void TSecureSocket::EndConnect(TAsyncResult* result) {
  if (!FConnectResult) RaiseHvError(THvErrorCode::seInvalidOperation);
  if (result != FConnectResult.get()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  JoinConnect();
  // Emptying FConnectResult allows the next connect. The result is destroyed on return, so the
  // caller's pointer to it is invalid from then on.
  std::unique_ptr<TAsyncResult> finished = std::move(FConnectResult);
  Guarded([&] { finished->RaiseLastError(); });
}

void TSecureSocket::JoinConnect() {
  if (FConnectThread.joinable()) FConnectThread.join();
}

void TSecureSocket::Close() {
  {
    // Cleared before the pending connect is ended, so an error its handshake stores while stopping
    // stays readable afterwards.
    std::lock_guard guard(FErrorLock);
    FLastException = nullptr;
  }
  // A pending connect ends with the transport's closing; its result keeps the error for EndConnect.
  if (FConnectThread.joinable()) {
    FVio->Close();
    JoinConnect();
  }
  // The controller first: it marks the session ended before the transport closes, so its
  // receive thread takes the closing for the end and not for a failure.
  if (FController) FController->Close();
  FVio->Close();
}

// On a transport not yet open only the flag changes, and Connect runs the handshake later. On an
// open one the flag is set after the handshake, so a failure leaves the socket plain. Setting
// false clears the flag but keeps the controller.
void TSecureSocket::SetIsSecure(bool value) {
  if (value == FIsSecure) return;
  if (value && FVio->Connected()) StartController();
  FIsSecure = value;
}

void TSecureSocket::StartController() {
  if (FController) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  {
    std::lock_guard guard(FErrorLock);
    FLastException = nullptr;
  }
  // Held locally until the handshake is done. FController stays null meanwhile, so Close ends a
  // pending handshake by closing the transport.
  auto controller = std::make_unique<TSocketController>(*FVio, FOptions);
  try {
    controller->Connect();
  } catch (...) {
    Remember(std::current_exception());
    throw;
  }
  FController = std::move(controller);
}

int TSecureSocket::Send(const uint8_t* buffer, int offset, int size) {
  if (!FIsSecure) {
    if (FVio->Write(buffer, offset, size) < size && !FVio->LastError().empty())
      throw SocketException(FVio->LastError(), FVio->LastErrorCode());
    return size;
  }
  return Guarded([&] { return RequireController().Send(buffer, offset, size); });
}

int TSecureSocket::Receive(uint8_t* buffer, int offset, int size) {
  if (!FIsSecure) return ReadNoWait(buffer, offset, size);
  return EndReceive(BeginReceive(buffer, offset, size));
}

TAsyncResult* TSecureSocket::BeginReceive(uint8_t* buffer, int offset, int size, THvAsyncCallback callback) {
  if (!FIsSecure) return nullptr;
  return Guarded([&] {
    // A closed transport alone does not stop reading, as decrypted bytes may still be waiting;
    // reads are refused once EndReceive has also seen the end.
    if (!FController || (FShutdownSeen && !FVio->Connected())) RaiseSocketError();
    return FController->BeginReceive(buffer, offset, size, std::move(callback));
  });
}

int TSecureSocket::EndReceive(TAsyncResult* result) {
  if (!FIsSecure) return 0;
  return Guarded([&] {
    if (result == nullptr || !FController) RaiseHvError(THvErrorCode::seInvalidInputArgs);
    std::unique_ptr<TTransferItem> item = FController->EndReceive(result);
    if (!item) RaiseHvError(THvErrorCode::seInvalidOperation);
    item->AsyncResult->RaiseLastError();
    // A receive that completed with 0 bytes marks the session's end. One that returns 0 without
    // having completed, such as after a time-out, leaves the flag alone.
    if (item->Transferred == 0 && item->AsyncResult->IsCompleted()) FShutdownSeen = true;
    return item->Transferred;
  });
}

int TSecureSocket::ReadNoWait(uint8_t* buffer, int offset, int size) {
  if (FIsSecure) {
    if (!FController) return 0;
    return Guarded([&] { return FController->ReadNoWait(buffer, offset, size); });
  }
  const int n = FVio->ReadNoWait(buffer, offset, size);
  if (n <= 0 && !FVio->LastError().empty()) throw SocketException(FVio->LastError(), FVio->LastErrorCode());
  return n;
}

bool TSecureSocket::WaitForData(int milliseconds) {
  if (FIsSecure) return FController && FController->WaitForData(1, milliseconds);
  return FVio->WaitForData(milliseconds);
}

bool TSecureSocket::HasUnaskedInput() {
  // A secure socket without a controller answers true here, whereas WaitForData answers false.
  if (FIsSecure && (!FController || FController->Available() > 0)) return true;
  return FVio->HasUnaskedInput();
}

bool TSecureSocket::PeerClosed(int& errorCode) {
  errorCode = 0;
  if (!FIsSecure) return FVio->PeerClosed(errorCode);
  // Tested before Disposed, so an ended session is not reported while decrypted bytes can still be
  // read.
  if (!FController || FController->Available() > 0) return false;
  // While nobody reads, the controller's receive thread watches the transport: the peer's
  // close or reset may have ended the session already, and closed the transport under it.
  if (FController->Disposed()) {
    errorCode = FVio->LastErrorCode();
    return true;
  }
  return FVio->PeerClosed(errorCode);
}

int TSecureSocket::Available() {
  if (!FIsSecure) return FVio->Available();
  // Raised outside Guarded, so this error does not become the last exception.
  if (!FController) RaiseHvError(THvErrorCode::seSocketClosed);
  return FController->Available();
}

void TSecureSocket::QueueRenegotiate() {
  Guarded([&] { RequireController().QueueRenegotiate(); });
}

void TSecureSocket::ShutDown() {
  if (!FVio->Connected()) return;
  try {
    if (FIsSecure) {
      if (FController) FController->Shutdown();
    } else if (TKdVioTcp* socket = AsSocket(*FVio)) {
      socket->ShutDown(SHUT_RDWR);
    }
  } catch (...) {
    // Going away anyway.
  }
}

bool TSecureSocket::Connected() { return FVio->Connected(); }

// Without a controller the answer is spSsl3, so it is no proof of a negotiated version.
THvSSLProtocol TSecureSocket::Protocol() const { return FController ? FController->Protocol() : THvSSLProtocol::spSsl3; }

THvSSLCipherAlgorithm TSecureSocket::CipherAlgorithm() const {
  return FController ? FController->CipherAlgorithm() : THvSSLCipherAlgorithm::caNone;
}

void TSecureSocket::SetTimeout(int seconds) {
  if (seconds == FTimeout) return;
  FTimeout = seconds;
  // Computed in 64 bits so the product cannot overflow: 30 seconds give 30000, while 3000000
  // seconds give 3000000000, above INT_MAX, and are cut to it. Zero ends at INT_MAX as well.
  const int64_t ms = (seconds == 0 ? int64_t{INT_MAX} : int64_t{seconds}) * 1000;
  FOptions.Timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  if (FController) FController->SetTimeout(FOptions.Timeout);
  FVio->SetTimeout(seconds);
  FVio->SetSendTimeout(seconds);
}

std::exception_ptr TSecureSocket::GetLastException() {
  std::lock_guard guard(FErrorLock);
  // Once filled, the slot keeps its error for later calls until a newer failure replaces it or a
  // connect, a controller start or Close clears it.
  if (!FLastException) {
    if (FIsSecure && FController)
      FLastException = CloneThreadException(FController->GetLastException());
    else if (!FIsSecure && !FVio->LastError().empty())
      FLastException = std::make_exception_ptr(SocketException(FVio->LastError(), FVio->LastErrorCode()));
  }
  return FLastException;
}

void TSecureSocket::SetSocketOption(int level, int name, int value) {
  if (TKdVioTcp* socket = AsSocket(*FVio)) socket->SetSocketOption(level, name, value);
}

// Like the three getters below, it answers with an empty value or 0 when the transport is not a
// TKdVioTcp, and raises nothing itself.
WideString TSecureSocket::GetLocalIP() {
  TKdVioTcp* socket = AsSocket(*FVio);
  return socket ? socket->GetLocalIP() : WideString();
}

int TSecureSocket::GetLocalPort() {
  TKdVioTcp* socket = AsSocket(*FVio);
  return socket ? socket->GetLocalPort() : 0;
}

WideString TSecureSocket::GetRemoteIP() {
  TKdVioTcp* socket = AsSocket(*FVio);
  return socket ? socket->GetRemoteIP() : WideString();
}

int TSecureSocket::GetRemotePort() {
  TKdVioTcp* socket = AsSocket(*FVio);
  return socket ? socket->GetRemotePort() : 0;
}

}  // namespace tarnell

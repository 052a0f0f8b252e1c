// TSecureSocket: one transport (TCP, or a tunnel) that can be switched to TLS.
// Plain, it passes bytes through; once IsSecure is set, a TSocketController runs
// the handshake over the transport and every later read and write goes through it.
// Every secure operation that fails keeps a copy of its error as the last exception.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/KdVioOptions.h"
#include "net/KdVio.h"
#include "net/KdVioHandler.h"
#include "tls/TdsSSLTypes.h"
#include "tls/TdsSocketController.h"

namespace tarnell {

class TSecureSocket {
 public:
  // A TCP transport to host:port through the HTTP options' proxy settings.
  TSecureSocket(const THttpOptions* httpOptions, TIPVersion ipVersion, int port, const WideString& host,
                const WideString& providerName);
  // Takes over an open transport.
  explicit TSecureSocket(std::unique_ptr<TKdVio> vio);
  TSecureSocket(const TSecureSocket&) = delete;
  TSecureSocket& operator=(const TSecureSocket&) = delete;
  ~TSecureSocket();

  // Opens the transport; when already secure, also runs the handshake.
  void Connect();
  // The same on a thread of its own: the result completes (and the callback runs, on that
  // thread) when the transport is open and, when secure, the handshake is done or failed.
  // Each step is bounded by the time-out, and Close ends a pending connect at once. Nothing
  // but EndConnect and Close may be called meanwhile; a second BeginConnect: "Socket error".
  TAsyncResult* BeginConnect(void* state = nullptr, THvAsyncCallback callback = {});
  // Waits for the pending connect and raises its error. None pending: seInvalidOperation;
  // another result: seInvalidInputArgs.
  void EndConnect(TAsyncResult* result);
  void Close();

  bool IsSecure() const { return FIsSecure; }
  // True on an open transport: creates the controller and runs the handshake.
  void SetIsSecure(bool value);
  THvSSLOptions& Options() { return FOptions; }
  void SetOptions(const THvSSLOptions& options) { FOptions.Assign(options); }

  int Send(const uint8_t* buffer, int offset, int size);
  // Secure: blocks until `size` bytes, the close or the time-out, and answers what came.
  int Receive(uint8_t* buffer, int offset, int size);
  TAsyncResult* BeginReceive(uint8_t* buffer, int offset, int size, THvAsyncCallback callback = {});
  int EndReceive(TAsyncResult* result);
  int ReadNoWait(uint8_t* buffer, int offset, int size);
  bool WaitForData(int milliseconds);
  // Decrypted bytes wait, or the transport has something no read asked for (a record not
  // yet read, such as the peer's close_notify, or its close); nothing is consumed.
  bool HasUnaskedInput();
  // TKdVio::PeerClosed beneath the channel, or a secure session the peer's close or reset
  // already ended; decrypted bytes waiting count as bytes waiting.
  bool PeerClosed(int& errorCode);
  int Available();
  void QueueRenegotiate();
  // close_notify when secure, a TCP shutdown of both directions when plain; errors ignored.
  void ShutDown();

  bool Connected();
  THvSSLProtocol Protocol() const;
  THvSSLCipherAlgorithm CipherAlgorithm() const;
  TSocketController* Controller() const { return FController.get(); }
  TKdVio& Vio() const { return *FVio; }

  // Seconds; 0 means no limit. The options get milliseconds (saturated), the transport the value as set.
  int Timeout() const { return FTimeout; }
  void SetTimeout(int seconds);

  // The stored error, else a copy of the controller's, else the transport's; null when none.
  std::exception_ptr GetLastException();

  void SetSocketOption(int level, int name, int value);
  WideString GetLocalIP();
  int GetLocalPort();
  WideString GetRemoteIP();
  int GetRemotePort();

 private:
  // Runs `op`; a failure is kept as the last exception and re-raised.
  template <class F>
  auto Guarded(F&& op) -> decltype(op());
  void Remember(std::exception_ptr e);
  [[noreturn]] void RaiseSocketError();
  TSocketController& RequireController();
  void OpenAndSecure();
  // A controller over the open transport, running the handshake; on failure none is kept.
  void StartController();
  void JoinConnect();

  // The TLS channel of an https tunnel's requests; declared before FVio, which uses it.
  std::unique_ptr<TKdIOHandler> FTunnelChannel;
  std::unique_ptr<TKdVio> FVio;
  std::unique_ptr<TSocketController> FController;
  // The pending asynchronous connect and its thread.
  std::unique_ptr<TAsyncResult> FConnectResult;
  std::thread FConnectThread;
  THvSSLOptions FOptions{THvSSLProtocols{THvSSLProtocol::spTls12}};
  int FTimeout = 0;
  std::atomic<bool> FIsSecure{false};
  bool FShutdownSeen = false;
  std::mutex FErrorLock;
  std::exception_ptr FLastException;  // under FErrorLock
};

}  // namespace tarnell

// What the record layer needs of a handshake layer: the status types of record
// processing and the abstract THandshakeLayer, whose protocol classes (SSL 3.0,
// TLS 1.0, 1.1, 1.2) run the client handshake on top of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/KdStrings.h"
#include "tls/TdsSSLTypes.h"

namespace tarnell {

class TRecordLayer;
class TRecordMessage;

enum class TSslStatus : uint8_t { ssOK, ssContinueNeeded, ssMessageIncomplete, ssShuttedDown };

// The outcome of processing received records; ProtocolData is what must be sent back.
struct TSslRecordStatus {
  TSslStatus Status = TSslStatus::ssMessageIncomplete;
  Bytes ProtocolData;
};

// The outcome of one handshake, change-cipher-spec or alert record; Message is what must be sent back.
struct TSslHandshakeStatus {
  TSslStatus Status = TSslStatus::ssOK;
  Bytes Message;
};

class THandshakeLayer {
 public:
  // The state after the client sent its ClientHello (application data may still arrive then).
  static constexpr uint8_t kStateClientHello = 1;
  // No handshake yet.
  static constexpr uint8_t kStateInitial = 255;

  // Both must be given (seInvalidInputArgs); the record layer owns this layer.
  THandshakeLayer(TRecordLayer* recordLayer, const THvSSLOptions* options);
  THandshakeLayer(const THandshakeLayer&) = delete;
  THandshakeLayer& operator=(const THandshakeLayer&) = delete;
  virtual ~THandshakeLayer() = default;

  // True from creation until the handshake completes, and again during a renegotiation.
  // The setter also switches the record layer's WaitNegotiating event.
  bool IsNegotiating() const { return FIsNegotiating.load(); }
  void SetIsNegotiating(bool value);
  // The suite the server chose.
  THvSSLCipherAlgorithm EncryptionAlgorithm() const { return FSSLAlgorithm; }
  // The server chose deflate.
  bool IsUsedCompression() const { return FIsUsedCompression; }
  uint8_t State() const { return FState; }

  virtual THvSSLProtocol GetProtocol() const = 0;
  virtual TProtocolVersion GetVersion() const = 0;
  // Takes over the state, client random and transcript of the layer this one replaces.
  virtual void InitHelloMessage(THandshakeLayer& previous) = 0;
  // Records of types 22, 20 and 21 (the plaintext is the message's current record).
  virtual void ProcessMessage(TRecordMessage& message, TSslHandshakeStatus& status) = 0;
  virtual void ProcessChangeCipherSpec(TRecordMessage& message, TSslHandshakeStatus& status) = 0;
  virtual void ProcessAlert(TRecordMessage& message, TSslHandshakeStatus& status) = 0;
  // The ClientHello record (or a renegotiation's; empty while a handshake runs).
  virtual void MakeClientHello(Bytes& data) = 0;
  virtual void MakeRenegotiationHello(Bytes& data) = 0;
  // The close_notify record, empty when both sides have closed.
  virtual Bytes MakeCloseNotify() = 0;

 protected:
  TRecordLayer* FRecordLayer;
  const THvSSLOptions* FOptions;
  // Read by the receive thread while a renegotiation may start on the caller's.
  std::atomic<uint8_t> FState{kStateInitial};
  bool FIsUsedCompression = false;
  THvSSLCipherAlgorithm FSSLAlgorithm = THvSSLCipherAlgorithm::caNone;

 private:
  // Read by the threads that wait for a handshake's end (the socket controller).
  std::atomic<bool> FIsNegotiating{true};
};

// Makes the handshake layer of a protocol for a record layer.
using THandshakeLayerFactory = std::function<std::unique_ptr<THandshakeLayer>(
    TRecordLayer& recordLayer, THvSSLProtocol protocol, const THvSSLOptions& options)>;

}  // namespace tarnell

// Helpers of the TLS tests: the error code of a failing call, and a scripted
// handshake layer that lets the record layer run without a real handshake
// (the tests switch the states themselves with keys of their choosing).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "crypto/TdsUtils.h"
#include "tls/TdsHandshakeLayer.h"
#include "tls/TdsRecordLayer.h"

namespace tarnell::test {

// The EHvError code a call raises (seSuccess when it raises nothing).
inline THvErrorCode ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EHvError& e) {
    return e.ErrorCode();
  }
  return THvErrorCode::seSuccess;
}

// A handshake layer of a fixed protocol that records what it is handed.
class TScriptedHandshakeLayer : public THandshakeLayer {
 public:
  TScriptedHandshakeLayer(TRecordLayer& recordLayer, THvSSLProtocol protocol, const THvSSLOptions& options)
      : THandshakeLayer(&recordLayer, &options), Protocol(protocol) {}

  THvSSLProtocol GetProtocol() const override { return Protocol; }
  TProtocolVersion GetVersion() const override { return TProtocolVersionClass::ProtocolToVersion(Protocol); }
  void InitHelloMessage(THandshakeLayer& previous) override {
    FState = previous.State();
    TookOverFrom = &previous;
  }
  void ProcessMessage(TRecordMessage& message, TSslHandshakeStatus& status) override {
    Handshake.push_back(message.Plaintext());
    status.Status = TSslStatus::ssOK;
    status.Message = Reply;
  }
  void ProcessChangeCipherSpec(TRecordMessage& message, TSslHandshakeStatus& status) override {
    ChangeCipherSpecs.push_back(message.Plaintext());
    status.Status = TSslStatus::ssContinueNeeded;
  }
  void ProcessAlert(TRecordMessage& message, TSslHandshakeStatus& status) override {
    Alerts.push_back(message.Plaintext());
    status.Status = TSslStatus::ssShuttedDown;
  }
  void MakeClientHello(Bytes& data) override {
    FState = kStateClientHello;
    data = FRecordLayer->EncryptBuffer({1, 0, 0, 0}, TContentType::ctHandshake);
  }
  void MakeRenegotiationHello(Bytes& data) override { data.clear(); }
  Bytes MakeCloseNotify() override { return FRecordLayer->EncryptBuffer({1, 0}, TContentType::ctAlert); }

  void SetState(uint8_t state) { FState = state; }
  void SetCompression(bool used) { FIsUsedCompression = used; }

  THvSSLProtocol Protocol;
  THandshakeLayer* TookOverFrom = nullptr;
  Bytes Reply;
  std::vector<Bytes> Handshake, ChangeCipherSpecs, Alerts;
};

inline THandshakeLayerFactory ScriptedFactory() {
  return [](TRecordLayer& layer, THvSSLProtocol protocol, const THvSSLOptions& options) {
    return std::make_unique<TScriptedHandshakeLayer>(layer, protocol, options);
  };
}

inline TScriptedHandshakeLayer& Scripted(TRecordLayer& layer) {
  return static_cast<TScriptedHandshakeLayer&>(layer.HandshakeLayer());
}

}  // namespace tarnell::test

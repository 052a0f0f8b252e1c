/*
 * Runs a TLS client session between two callbacks: received bytes gather in FReceiveMessage, the
 * record layer turns them into plaintext in FDecryptedBuffer, and reads are served from there.
 * Connect comes first, since it checks the callbacks and completes the handshake that WriteData
 * and ReadData build on. Connect and ReadData share ProcessReceivedRecords, which receives until
 * no record is left incomplete and hands back the bytes the record layer wants sent.
 */
#include "tls/TdsSecureController.h"

#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "tls/TdsTls12Handshake.h"

namespace tarnell {

namespace {

// FOptions is initialised before FRecordLayer, so empty options raise before a record layer is
// built. The same reference comes back because FOptions refers to the caller's object.
const THvSSLOptions& Checked(const THvSSLOptions& options) {
  if (options.Protocols.Empty()) RaiseHvError(THvErrorCode::seNormalConnectionIsNotSupported);
  if (options.AllowedCipherAlgorithms.empty()) RaiseHvError(THvErrorCode::seInvalidCipherAlgorithm);
  return options;
}

}  // namespace

TSecureController::TSecureController(const THvSSLOptions& options)
    : FOptions(Checked(options)), FRecordLayer(std::make_unique<TRecordLayer>(options, ClientHandshakeFactory())) {}

TSecureController::~TSecureController() = default;

THvSSLCipherAlgorithm TSecureController::CipherAlgorithm() const {
  return FRecordLayer->IsInitiate() ? FRecordLayer->EncryptionAlgorithm() : THvSSLCipherAlgorithm::caNone;
}

void TSecureController::Connect() {
  if (!FOnSendData || !FOnReceiveData) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FOnSendData(FRecordLayer->GetClientHelloControlBytes());
  while (FRecordLayer->IsNegotiating()) {
    // Zero takes whatever the transport has, up to one chunk; bytes left over from the last pass
    // are used first.
    ReceiveRecordBytes(0);
    TSslRecordStatus status;
    ProcessReceivedRecords(status);
    if (!status.ProtocolData.empty()) FOnSendData(status.ProtocolData);
    if (status.Status != TSslStatus::ssShuttedDown) continue;
    // A close_notify right behind the server's Finished ends the session, not the handshake.
    FShutdownReceived = true;
    if (FRecordLayer->IsNegotiating()) RaiseHvError(THvErrorCode::seSocketClosed);
  }
}

int TSecureController::WriteData(const uint8_t* data, int offset, int count) {
  FOnSendData(FRecordLayer->EncryptBytes(data, offset, count, TContentType::ctApplicationData));
  return count;
}

int TSecureController::ReadData(uint8_t* data, int offset, int count) {
  if (Available() > 0) return ReadBuffered(data, offset, count);
  // A TLS record header is 5 bytes. Asking for no more keeps the read from waiting for data beyond
  // this record; ProcessReceivedRecords then fetches the body.
  ReceiveRecordBytes(5);
  TSslRecordStatus status;
  ProcessReceivedRecords(status);
  const int result = Available() > 0 ? ReadBuffered(data, offset, count) : 0;
  if (!status.ProtocolData.empty()) FOnSendData(status.ProtocolData);
  if (status.Status == TSslStatus::ssShuttedDown && FOptions.OnClose) FOptions.OnClose(this);
  return result;
}

int TSecureController::ReadBuffered(uint8_t* data, int offset, int count) {
  return FDecryptedBuffer.Read(data, offset, std::min(count, Available()));
}

void TSecureController::ProcessReceivedRecords(TSslRecordStatus& status) {
  Bytes produced;
  for (;;) {
    int missing = 0;
    try {
      FRecordLayer->ProcessRecords(FReceiveMessage, FDecryptedBuffer, status, missing);
    } catch (...) {
      SendRefusedRecordAlert();
      throw;
    }
    produced.insert(produced.end(), status.ProtocolData.begin(), status.ProtocolData.end());
    if (missing <= 0 || status.Status == TSslStatus::ssShuttedDown) break;
    ReceiveExactly(missing);
  }
  status.ProtocolData = std::move(produced);
}

void TSecureController::SendRefusedRecordAlert() noexcept {
  if (!FRecordLayer->RecordRefused() || FRefusalAlertSent || !FOnSendData) return;
  // Set before sending, so a send that fails is not tried again.
  FRefusalAlertSent = true;
  try {
    FOnSendData(FRecordLayer->GetRefusedRecordAlertBytes());
  } catch (...) {
    // The transport failed too: the record's failure is the one to report.
  }
}

void TSecureController::ReceiveRecordBytes(int count) {
  if (count > 0) {
    ReceiveExactly(count);
    return;
  }
  // Receiving with unread bytes at hand could block on a server that has already sent all it has
  // to say.
  if (FReceiveMessage.ReadOffset < FReceiveMessage.WriteOffset) return;
  FReceiveMessage.CheckAndRealloc(kReceiveChunk);
  const int got = FOnReceiveData(FReceiveMessage.Fragment.data(), FReceiveMessage.WriteOffset, kReceiveChunk);
  if (got <= 0) RaiseHvError(THvErrorCode::seSocketClosed);
  FReceiveMessage.WriteOffset += got;
}

void TSecureController::ReceiveExactly(int count) {
  FReceiveMessage.CheckAndRealloc(count);
  // The transport may deliver less than asked: for a count of 5 and a first receive of 2,
  // WriteOffset moves by 2 and the next call asks for 3.
  for (int left = count; left > 0;) {
    const int got = FOnReceiveData(FReceiveMessage.Fragment.data(), FReceiveMessage.WriteOffset, left);
    if (got <= 0) RaiseHvError(THvErrorCode::seSocketClosed);
    FReceiveMessage.WriteOffset += got;
    left -= got;
  }
}

}  // namespace tarnell

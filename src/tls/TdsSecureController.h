// TSecureController: a TLS client session that never touches a transport. Bytes to
// send leave through OnSendData, received bytes come in through OnReceiveData; Connect
// runs the handshake, then WriteData and ReadData carry application data. The TDS
// login drives it inside PRELOGIN packets and then over the socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/KdStrings.h"
#include "tls/TdsReceiveBuffer.h"
#include "tls/TdsRecordLayer.h"
#include "tls/TdsSSLTypes.h"

namespace tarnell {

// Must deliver every byte before it returns; may raise.
using THvOnSendData = std::function<void(const Bytes& data)>;
// Stores at most `count` bytes at data + offset and returns how many; 0 or less: the transport closed.
using THvOnReceiveData = std::function<int(uint8_t* data, int offset, int count)>;

class TSecureController {
 public:
  // The options stay the caller's and must outlive the controller. An empty protocol set
  // raises seNormalConnectionIsNotSupported, an empty suite list seInvalidCipherAlgorithm.
  explicit TSecureController(const THvSSLOptions& options);
  TSecureController(const TSecureController&) = delete;
  TSecureController& operator=(const TSecureController&) = delete;
  virtual ~TSecureController();

  // Runs the handshake to its end; raises EHvError otherwise (seInvalidInputArgs without
  // both callbacks, seSocketClosed when the transport or the session closes before it ends).
  virtual void Connect();
  // The server's close_notify came with the handshake's last records.
  bool ShutdownReceived() const { return FShutdownReceived; }
  // Encrypts `count` bytes as application records and sends them in one OnSendData call.
  int WriteData(const uint8_t* data, int offset, int count);
  // Up to `count` decrypted bytes; buffered ones first without receiving. May return 0
  // (a record without application data, or the server's close_notify).
  int ReadData(uint8_t* data, int offset, int count);
  // Decrypted bytes waiting to be read.
  virtual int Available() { return FDecryptedBuffer.DataLength(); }

  THvSSLCipherAlgorithm CipherAlgorithm() const;
  THvSSLProtocol Protocol() const { return FRecordLayer->Protocol(); }
  const THvSSLOptions& Options() const { return FOptions; }
  TRecordLayer& RecordLayer() { return *FRecordLayer; }
  void SetOnSendData(THvOnSendData handler) { FOnSendData = std::move(handler); }
  void SetOnReceiveData(THvOnReceiveData handler) { FOnReceiveData = std::move(handler); }

 protected:
  // Processes the buffered records, receiving exactly what an incomplete record still lacks.
  // A record refused (its integrity check failed, or it is too long) is answered with the fatal
  // alert first.
  void ProcessReceivedRecords(TSslRecordStatus& status);
  // After a failure of the record layer: when it refused a received record, sends the fatal
  // alert it answers that record with (bad_record_mac, record_overflow) through OnSendData,
  // once. A failure to send it is ignored: the record's failure ends the session either way.
  void SendRefusedRecordAlert() noexcept;
  // count <= 0: one receive of up to 18432 bytes unless unread bytes are buffered;
  // count > 0: exactly that many bytes.
  void ReceiveRecordBytes(int count);
  int ReadBuffered(uint8_t* data, int offset, int count);
  TRecordMessage& ReceiveMessage() { return FReceiveMessage; }
  TReceiveBuffer& DecryptedBuffer() { return FDecryptedBuffer; }
  static constexpr int kReceiveChunk = 18432;

 private:
  void ReceiveExactly(int count);

  const THvSSLOptions& FOptions;
  TRecordMessage FReceiveMessage;
  std::unique_ptr<TRecordLayer> FRecordLayer;
  TReceiveBuffer FDecryptedBuffer{kReceiveChunk};
  THvOnSendData FOnSendData;
  THvOnReceiveData FOnReceiveData;
  bool FShutdownReceived = false;
  bool FRefusalAlertSent = false;
};

}  // namespace tarnell

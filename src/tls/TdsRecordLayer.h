// The TLS record layer: outgoing bytes become records (SSL 3.0, TLS 1.0-1.2)
// under the current write state; received records are checked and decrypted
// under the read state, application data goes to the session's buffer and the
// other content types to the handshake layer. Records are built and decoded in
// place in TRecordMessage buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/KdStrings.h"
#include "core/KdSync.h"
#include "crypto/HvZCompression.h"
#include "crypto/KdCipher.h"
#include "crypto/KdHMAC.h"
#include "tls/TdsHandshakeLayer.h"
#include "tls/TdsReceiveBuffer.h"
#include "tls/TdsSSLTypes.h"

namespace tarnell {

inline constexpr int kMaxPlaintextLength = 16384;
// A record's fragment: plaintext, MAC, padding, IV or nonce and tag.
inline constexpr int kMaxRecordLength = kMaxPlaintextLength + 2048;
// What inflating one record may produce: TLS's limit for a compressed fragment.
inline constexpr int kMaxInflatedLength = kMaxPlaintextLength + 1024;

// A byte buffer holding one or more raw records.
class TRecordMessage {
 public:
  TRecordMessage() : Fragment(kMaxRecordLength) {}

  TContentType ContentType = TContentType::ctHandshake;
  TProtocolVersion Version;
  Bytes Fragment;
  // The plaintext of a decompressed record (from offset 0); otherwise unused.
  Bytes Uncompress;
  bool Decompressed = false;
  // Start of the record being processed; after decoding, of its plaintext (in Fragment).
  int ReadOffset = 0;
  // End of the buffered bytes; while encoding, the write position.
  int WriteOffset = 0;
  // The current record's fragment length as on the wire (while encoding: the protected length).
  int MessageLength = 0;
  // The current record's plaintext length.
  int DataLength = 0;

  // The decoded plaintext of the current record.
  const uint8_t* PlainData() const { return Decompressed ? Uncompress.data() : Fragment.data() + ReadOffset; }
  Bytes Plaintext() const { return Bytes(PlainData(), PlainData() + DataLength); }
  // Appends received bytes (room is made as needed).
  void Append(const uint8_t* data, int count);
  // Makes room for `count` more bytes after WriteOffset.
  void CheckAndRealloc(int count);
  // Drops consumed bytes: all of them when everything was read, otherwise the unread
  // bytes move to the front once 16384 or more consumed bytes lie before them.
  void ReduceBuffer();
};

class TRecordLayer {
 public:
  // Creates the handshake layer for the lowest protocol of the options (an empty set counts as SSL 3.0).
  TRecordLayer(const THvSSLOptions& options, THandshakeLayerFactory factory);
  TRecordLayer(const TRecordLayer&) = delete;
  TRecordLayer& operator=(const TRecordLayer&) = delete;
  ~TRecordLayer();

  // Switch the write (read) state: sequence number 0, the cipher and hasher are taken
  // over (the caller's pointers become null); `iv` is the GCM salt (4 bytes).
  void ChangeLocalState(std::unique_ptr<TSymmetricAlgorithm>& encryptor, const Bytes& localIV,
                        std::unique_ptr<TKeyedHashAlgorithm>& localHasher);
  void ChangeRemoteState(std::unique_ptr<TSymmetricAlgorithm>& decryptor, const Bytes& remoteIV,
                         std::unique_ptr<TKeyedHashAlgorithm>& remoteHasher);

  // One or more protected records of the content type (thread-safe).
  Bytes EncryptBuffer(const Bytes& data, TContentType contentType);
  Bytes EncryptBytes(const uint8_t* data, int offset, int size, TContentType contentType);

  // Processes the whole records buffered in `message`. `missing` tells how many
  // more bytes the next record (or the version detection) needs.
  void ProcessRecords(TRecordMessage& message, TReceiveBuffer& decryptedBuffer, TSslRecordStatus& status,
                      int& missing);

  Bytes GetClientHelloControlBytes();
  Bytes GetClientRenegotiateControlBytes();
  Bytes GetShutdownControlBytes();
  // A received record was refused: it failed its integrity check (its MAC, its padding, or a
  // length its read state cannot make), or it was longer than the protocol allows; the session
  // is over.
  bool RecordRefused() const { return FRefusalAlert != 0; }
  // The fatal alert that such a record is answered with (RFC 5246 7.2.2): bad_record_mac for a
  // failed integrity check, record_overflow for a record too long (6.2.3), protected under the
  // write state.
  Bytes GetRefusedRecordAlertBytes();

  bool IsNegotiating() const { return FHandshakeLayer->IsNegotiating(); }
  void SetIsNegotiating(bool value) { FHandshakeLayer->SetIsNegotiating(value); }
  // Signalled while no handshake runs.
  TEvent& WaitNegotiating() { return *FWaitNegotiating; }
  THvSSLCipherAlgorithm EncryptionAlgorithm() const { return FHandshakeLayer->EncryptionAlgorithm(); }
  THvSSLProtocol Protocol() const { return FHandshakeLayer->GetProtocol(); }
  bool IsInitiate() const { return FIsInitiate; }
  THandshakeLayer& HandshakeLayer() const { return *FHandshakeLayer; }
  void SetHandshakeLayer(std::unique_ptr<THandshakeLayer> layer) { FHandshakeLayer = std::move(layer); }
  TSymmetricAlgorithm* Encryptor() const { return FEncryptor.get(); }
  TSymmetricAlgorithm* Decryptor() const { return FDecryptor.get(); }
  // Digest blocks the last CBC record's MAC check ran (real and filler): the same for
  // every record of one length, whatever its padding says.
  int LastMacBlocks() const { return FLastMacBlocks; }

 private:
  void EncodeRecord(const uint8_t* fragment, int n);
  void DecodeRecord(TRecordMessage& message);
  // Marks the failed check and raises seInvalidMessage with a text that names it.
  [[noreturn]] void RaiseBadRecord();
  // Marks a record longer than the protocol allows (`length` bytes of `what`, at most `limit`)
  // and raises seInvalidMessageLength with a text that names it.
  [[noreturn]] void RaiseOverflow(const char* what, int length, int limit);
  // False for a fragment shorter than any the read state makes, or a CBC one of a part block.
  bool FragmentFits(int length, TCipherMode mode, int blockSize, int hashSize) const;
  void DecodeCbc(TRecordMessage& message, int start, int length, int& dataLength, bool& bad);
  void CheckMac(TRecordMessage& message, int plainAt, int maxDataLength, bool bad);
  // Digest compressions on a filler digest, so every MAC check of one record length does the same work.
  void EqualizeMacWork(int dataLength, int maxDataLength);
  void Inflate(TRecordMessage& message);
  // False (with `missing` set) while the server's version is still to be learnt from its
  // first record; an alert needs no version and is processed before it.
  bool ServerVersionKnown(TRecordMessage& message, int& missing);
  void DetectServerVersion(TRecordMessage& message, int& missing);
  // True when a whole record (header and fragment) is buffered at ReadOffset.
  bool CheckRecordComplete(TRecordMessage& message, int& missing);
  void Dispatch(TRecordMessage& message, TReceiveBuffer& decryptedBuffer, TSslRecordStatus& status);
  // Feeds the MAC input (sequence number, header or its SSL 3.0 part, plaintext) and returns the MAC.
  const Bytes& ComputeMac(TKeyedHashAlgorithm& hasher, uint64_t sequence, const uint8_t* header,
                          const uint8_t* data, int count);
  bool IsSsl3() const;
  bool ExplicitIV() const;

  const THvSSLOptions& FOptions;
  THandshakeLayerFactory FFactory;
  std::unique_ptr<TSymmetricAlgorithm> FEncryptor, FDecryptor;
  Bytes FLocalIV, FLocalAAD, FRemoteIV, FRemoteAAD;
  std::unique_ptr<TKeyedHashAlgorithm> FLocalHasher, FRemoteHasher;
  // A digest of the remote MAC's kind that only burns filler blocks (HMAC read states).
  std::unique_ptr<THashAlgorithm> FMacFiller;
  size_t FMacBlockSize = 64;
  std::unique_ptr<THvZCompression> FLocalCompressor, FRemoteCompressor;
  std::unique_ptr<THandshakeLayer> FHandshakeLayer;
  TRecordMessage FSendMessage;
  bool FIsInitiate = false;
  TCriticalSection FLock;
  std::unique_ptr<TEvent> FWaitNegotiating;
  uint64_t FInputSequenceNumber = 0;
  uint64_t FOutputSequenceNumber = 0;
  int FLastMacBlocks = 0;
  // The description of the fatal alert a refused record is answered with; 0 while none was.
  uint8_t FRefusalAlert = 0;
};

}  // namespace tarnell

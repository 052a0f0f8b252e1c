/*
 * Turns plaintext into SSL 3.0 to TLS 1.2 records and back for the client side of a connection.
 * Sending goes from EncryptBytes to EncodeRecord, which compresses, authenticates and encrypts
 * under FLock. Receiving goes through ProcessRecords, which learns the server's version, waits for
 * a whole record, decodes and verifies it, then hands it to the receive buffer or the handshake
 * layer. Each direction has its own cipher, hasher, IV, compressor and sequence number, replaced
 * together by ChangeLocalState and ChangeRemoteState. The handshake layer supplies the version in
 * force and is itself replaced once the server has chosen another one.
 */
#include "tls/TdsRecordLayer.h"

#include <algorithm>
#include <cstring>

#include "core/KdExceptions.h"
#include "crypto/CipherFactory.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdSystemRandom.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

// One type byte, two version bytes and a two-byte length, as WriteHeader lays them out.
constexpr int kHeaderLength = 5;
// Bytes the version detection needs: record header, handshake header, ServerHello version.
constexpr int kServerHelloVersionEnd = 11;
// The explicit part of the nonce, sent in clear before the ciphertext; with the 4-byte salt it
// fills the 12-byte GCM IV.
constexpr int kGcmNonceLength = 8;
constexpr int kGcmTagLength = 16;
// Consumed bytes that make ReduceBuffer move the unread ones to the front.
constexpr int kReduceThreshold = 16384;

// The constructor makes its first handshake layer from this result. The list must stay in
// ascending order, because the first protocol contained in the set wins; an empty set yields
// spSsl3.
THvSSLProtocol LowestProtocol(THvSSLProtocols protocols) {
  for (auto p : {THvSSLProtocol::spSsl3, THvSSLProtocol::spTls1, THvSSLProtocol::spTls11, THvSSLProtocol::spTls12}) {
    if (protocols.Contains(p)) return p;
  }
  return THvSSLProtocol::spSsl3;
}

// Only the minor number decides, and 3 or more maps to TLS 1.2. DetectServerVersion has checked
// the version against the enabled protocols before it calls this.
THvSSLProtocol ProtocolOf(TProtocolVersion v) {
  switch (v.Minor) {
    case 0: return THvSSLProtocol::spSsl3;
    case 1: return THvSSLProtocol::spTls1;
    case 2: return THvSSLProtocol::spTls11;
    default: return THvSSLProtocol::spTls12;
  }
}

// The length is big-endian: 300 is written as 1, 44. EncodeRecord also uses this layout for MAC
// input and BuildAad for additional data, where the length is that of the plaintext and not that
// of the record on the wire.
void WriteHeader(uint8_t* at, TContentType type, TProtocolVersion version, int length) {
  at[0] = static_cast<uint8_t>(type);
  at[1] = version.Major;
  at[2] = version.Minor;
  at[3] = static_cast<uint8_t>(length >> 8);
  at[4] = static_cast<uint8_t>(length);
}

// The GCM additional data: sequence number, type, version, plaintext length.
void BuildAad(Bytes& aad, uint64_t sequence, TContentType type, TProtocolVersion version, int length) {
  // Eight bytes of sequence number followed by the five header bytes.
  aad.resize(13);
  StoreBE64(aad.data(), sequence);
  WriteHeader(aad.data() + 8, type, version, length);
}

// The digest that matches a MAC by its size (the HMAC kinds of the suite table).
THvHashAlgorithm DigestOfSize(size_t size) {
  // A 48-byte MAC takes the default branch.
  switch (size) {
    case 16: return THvHashAlgorithm::haMD5;
    case 20: return THvHashAlgorithm::haSHA1;
    case 32: return THvHashAlgorithm::haSHA2_256;
    default: return THvHashAlgorithm::haSHA2_384;
  }
}

// Compressions an HMAC's inner digest runs over the key block, the 13 header bytes and n bytes.
int InnerHmacBlocks(size_t blockSize, int n) {
  // Hash padding adds one byte and a length field of 8 bytes for 64-byte blocks or 16 for 128-byte
  // blocks, and the sum is rounded up. With 64-byte blocks, n = 42 gives exactly 128 bytes and 2
  // blocks, while n = 43 needs 3.
  const size_t lengthField = blockSize / 8;
  return static_cast<int>((blockSize + 13 + static_cast<size_t>(n) + 1 + lengthField + blockSize - 1) / blockSize);
}

}  // namespace

// ---- TRecordMessage ----

void TRecordMessage::CheckAndRealloc(int count) {
  // Grows the buffer but does not shrink it. A resize may move the storage, so pointers into
  // Fragment must be taken after this call.
  if (static_cast<int>(Fragment.size()) - WriteOffset < count) Fragment.resize(static_cast<size_t>(WriteOffset + count));
}

// Adds raw bytes behind those already buffered; ReadOffset is untouched, so a partly received
// record simply becomes longer.
void TRecordMessage::Append(const uint8_t* data, int count) {
  if (count <= 0) return;
  CheckAndRealloc(count);
  std::memcpy(Fragment.data() + WriteOffset, data, static_cast<size_t>(count));
  WriteOffset += count;
}

// Offsets into Fragment held by a caller are stale afterwards, which is why ProcessRecords calls
// this only after its loop.
void TRecordMessage::ReduceBuffer() {
  if (ReadOffset == WriteOffset) {
    ReadOffset = WriteOffset = 0;
  } else if (ReadOffset >= kReduceThreshold) {
    // The ranges may overlap, hence memmove. With ReadOffset 20000 and WriteOffset 20100, 100
    // bytes move and WriteOffset becomes 100. Below the threshold the bytes stay put, which saves
    // a copy for each small record.
    std::memmove(Fragment.data(), Fragment.data() + ReadOffset, static_cast<size_t>(WriteOffset - ReadOffset));
    WriteOffset -= ReadOffset;
    ReadOffset = 0;
  }
}

// ---- TRecordLayer: states ----

TRecordLayer::TRecordLayer(const THvSSLOptions& options, THandshakeLayerFactory factory)
    : FOptions(options), FFactory(std::move(factory)), FWaitNegotiating(CreateNamedEventObject(true, false)) {
  if (!FFactory) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  // The factory receives this object while FHandshakeLayer is still empty, so it must not call
  // methods that read the protocol, such as IsSsl3. The lowest enabled protocol is a starting
  // point; DetectServerVersion replaces the layer if the server picks another version.
  FHandshakeLayer = FFactory(*this, LowestProtocol(options.Protocols), options);
  if (!FHandshakeLayer) RaiseHvError(THvErrorCode::seInvalidInputArgs);
}

TRecordLayer::~TRecordLayer() {
  SecureZero(FLocalIV);
  SecureZero(FRemoteIV);
}

bool TRecordLayer::IsSsl3() const { return FHandshakeLayer->GetProtocol() == THvSSLProtocol::spSsl3; }

// From TLS 1.1 on, each CBC record carries its own IV in front of the ciphertext. Both the send
// and the receive path derive their offsets from this answer.
bool TRecordLayer::ExplicitIV() const {
  const THvSSLProtocol p = FHandshakeLayer->GetProtocol();
  return p == THvSSLProtocol::spTls11 || p == THvSSLProtocol::spTls12;
}

// Switches the sending side to new keys. The lock keeps EncryptBytes from building a record with
// half of the old state and half of the new one. The cipher and hasher are moved out of the
// caller's pointers.
void TRecordLayer::ChangeLocalState(std::unique_ptr<TSymmetricAlgorithm>& encryptor, const Bytes& localIV,
                                    std::unique_ptr<TKeyedHashAlgorithm>& localHasher) {
  const bool gcm = encryptor && encryptor->Mode() == TCipherMode::cmGCM;
  // Checked before the first change, so a refused salt leaves the current state whole and the
  // caller still owning its objects.
  if (gcm && localIV.size() != 4) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  std::lock_guard lock(FLock);
  // MAC and additional data both count records from zero under each new key set.
  FOutputSequenceNumber = 0;
  FEncryptor = std::move(encryptor);
  SecureZero(FLocalIV);
  FLocalIV.clear();
  if (gcm) {
    // The salt, then the first explicit nonce.
    FLocalIV = localIV;
    FLocalIV.resize(12);
    // A random starting point, after which EncodeRecord adds one per record, so the nonce does not
    // repeat under one key until the 64-bit counter has run through its whole range.
    SystemRandomBytes(FLocalIV.data() + 4, 8);
    FLocalAAD.assign(13, 0);
  }
  FLocalHasher = std::move(localHasher);
  // A new compressor starts without the history of the previous state. Whether one is needed is
  // asked at the moment of the switch, so the handshake layer must have settled compression by
  // then.
  FLocalCompressor = FHandshakeLayer->IsUsedCompression() ? std::make_unique<THvZCompression>() : nullptr;
}

// The receiving counterpart of ChangeLocalState, with the same check ahead of the first change and
// the same transfer of ownership.
void TRecordLayer::ChangeRemoteState(std::unique_ptr<TSymmetricAlgorithm>& decryptor, const Bytes& remoteIV,
                                     std::unique_ptr<TKeyedHashAlgorithm>& remoteHasher) {
  const bool gcm = decryptor && decryptor->Mode() == TCipherMode::cmGCM;
  if (gcm && remoteIV.size() != 4) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FInputSequenceNumber = 0;
  FDecryptor = std::move(decryptor);
  SecureZero(FRemoteIV);
  FRemoteIV.clear();
  if (gcm) {
    FRemoteIV = remoteIV;
    // The last eight bytes are placeholders; DecodeRecord overwrites them with the nonce each
    // record brings.
    FRemoteIV.resize(12, 0);
    FRemoteAAD.assign(13, 0);
  }
  FRemoteHasher = std::move(remoteHasher);
  // Dropped first, so a state whose hasher is not a THMAC keeps no filler from the previous one
  // and EqualizeMacWork returns early.
  FMacFiller.reset();
  if (const auto* hmac = dynamic_cast<const THMAC*>(FRemoteHasher.get())) {
    FMacBlockSize = hmac->BlockSize();
    // A plain digest of the same kind as the HMAC's, separate from FRemoteHasher so that filler
    // work cannot disturb a MAC being compared.
    FMacFiller = CipherFactory::CreateHash(DigestOfSize(hmac->HashSize()));
  }
  FRemoteCompressor = FHandshakeLayer->IsUsedCompression() ? std::make_unique<THvZCompression>() : nullptr;
}

// ---- sending ----

Bytes TRecordLayer::EncryptBuffer(const Bytes& data, TContentType contentType) {
  return EncryptBytes(data.data(), 0, static_cast<int>(data.size()), contentType);
}

// Splits the data into records of at most kMaxPlaintextLength bytes and returns them joined. Data
// one byte over the limit gives two records, the second holding a single byte.
Bytes TRecordLayer::EncryptBytes(const uint8_t* data, int offset, int size, TContentType contentType) {
  std::lock_guard lock(FLock);
  FSendMessage.ReadOffset = FSendMessage.WriteOffset = 0;
  FSendMessage.ContentType = contentType;
  FSendMessage.Version = FHandshakeLayer->GetVersion();
  int at = 0;
  // The body runs once even for size 0, so an empty write still produces one record with an empty
  // fragment.
  do {
    const int n = std::min(size - at, kMaxPlaintextLength);
    // The extra 2048 bytes leave room for header, IV or nonce, compression growth, MAC, padding
    // and tag. EncodeRecord keeps raw pointers into Fragment, so the space has to exist before it
    // starts.
    FSendMessage.CheckAndRealloc(n + 2048);
    EncodeRecord(data + offset + at, n);
    at += n;
  } while (at < size);
  return Bytes(FSendMessage.Fragment.begin(), FSendMessage.Fragment.begin() + FSendMessage.WriteOffset);
}

// Authenticates the sequence number, header fields and data, in that order, for both directions.
// The sequence number is not transmitted, so a lost, repeated or reordered record gives a
// different MAC.
const Bytes& TRecordLayer::ComputeMac(TKeyedHashAlgorithm& hasher, uint64_t sequence, const uint8_t* header,
                                      const uint8_t* data, int count) {
  uint8_t number[8];
  StoreBE64(number, sequence);
  hasher.Initialize();
  hasher.TransformBlock(number, 0, 8, nullptr, 0);
  // The SSL 3.0 MAC leaves out the two version bytes that TLS includes.
  if (IsSsl3()) {
    hasher.TransformBlock(header, 0, 1, nullptr, 0);  // type
    hasher.TransformBlock(header, 3, 2, nullptr, 0);  // length
  } else {
    hasher.TransformBlock(header, 0, kHeaderLength, nullptr, 0);
  }
  hasher.TransformFinalBlock(data, 0, static_cast<size_t>(count));
  return hasher.Hash();
}

// Builds one record in place at WriteOffset: five bytes kept for the header, the IV or nonce, the
// data, the MAC, then the padding or tag. The header is written last because the final length is
// known only then.
void TRecordLayer::EncodeRecord(const uint8_t* fragment, int n) {
  TRecordMessage& m = FSendMessage;
  uint8_t* record = m.Fragment.data() + m.WriteOffset;
  int dataStart = kHeaderLength;
  const TCipherMode mode = FEncryptor ? FEncryptor->Mode() : TCipherMode::cmECB;
  const int blockSize = FEncryptor ? static_cast<int>(FEncryptor->BlockSize()) : 0;
  if (FEncryptor && mode == TCipherMode::cmCBC && ExplicitIV()) {
    // A fresh random IV per record, placed in clear just before the ciphertext. Other CBC versions
    // skip this and set no IV here.
    SystemRandomBytes(record + dataStart, static_cast<size_t>(blockSize));
    FEncryptor->SetIV(record + dataStart, 0, static_cast<size_t>(blockSize));
    dataStart += blockSize;
  } else if (FEncryptor && mode == TCipherMode::cmGCM) {
    std::memcpy(record + dataStart, FLocalIV.data() + 4, kGcmNonceLength);
    FEncryptor->SetIV(FLocalIV.data(), 0, FLocalIV.size());
    // Advanced after the current value has gone to both the record and the cipher, so the next
    // record gets a different nonce.
    StoreBE64(FLocalIV.data() + 4, LoadBE64(FLocalIV.data() + 4) + 1);
    dataStart += kGcmNonceLength;
  }
  uint8_t* plain = record + dataStart;

  // Plaintext: deflated when compression was negotiated (never an empty fragment: zlib would
  // emit a block of its own and the peer would see a record of flush bytes).
  int dataLength = n;
  if (FLocalCompressor && n > 0) {
    const Bytes input(fragment, fragment + n);
    // Output space of n plus a tenth plus 12, rounded up to a multiple of 256: n = 1000 gives
    // 1280. After the call room holds the compressed length.
    int room = (n + n / 10 + 12 + 255) / 256 * 256;
    FLocalCompressor->Compress(input, 0, n, m.Fragment, m.WriteOffset + dataStart, room);
    dataLength = room;
  } else if (n > 0) {
    std::memcpy(plain, fragment, static_cast<size_t>(n));
  }

  int macLength = 0;
  if (FLocalHasher) {
    uint8_t header[kHeaderLength];
    WriteHeader(header, m.ContentType, m.Version, dataLength);
    // The MAC covers the compressed data and its length, and is computed before encryption
    // overwrites that data.
    const Bytes& mac = ComputeMac(*FLocalHasher, FOutputSequenceNumber, header, plain, dataLength);
    std::memcpy(plain + dataLength, mac.data(), mac.size());
    macLength = static_cast<int>(mac.size());
  }

  int protectedLength = dataLength;
  if (FEncryptor) {
    switch (mode) {
      case TCipherMode::cmECB: protectedLength = dataLength + macLength; break;
      case TCipherMode::cmCBC: {
        // Fills data, MAC and the padding-length byte up to whole blocks. With 16-byte blocks, 100
        // data bytes and a 20-byte MAC, 121 % 16 is 9, so pad is 7 and 128 bytes are encrypted. A
        // sum that already fits gives pad 0 and just the length byte.
        const int pad = (blockSize - (macLength + dataLength + 1) % blockSize) % blockSize;
        uint8_t* padding = plain + dataLength + macLength;
        // SSL 3.0 gives meaning only to the last byte, whereas TLS requires every padding byte to
        // equal the pad length, as DecodeCbc checks.
        if (IsSsl3())
          SystemRandomBytes(padding, static_cast<size_t>(pad));
        else
          std::memset(padding, pad, static_cast<size_t>(pad));
        padding[pad] = static_cast<uint8_t>(pad);
        protectedLength = dataLength + macLength + pad + 1;
        break;
      }
      case TCipherMode::cmGCM:
        BuildAad(FLocalAAD, FOutputSequenceNumber, m.ContentType, m.Version, dataLength);
        // Must precede EncodeBuffer, since the tag covers the additional data.
        FEncryptor->SetAAD(FLocalAAD);
        break;
      default: KD_ASSERT(false, "record cipher in a mode TLS does not use");
    }
    FEncryptor->EncodeBuffer(plain, plain, static_cast<size_t>(protectedLength));
  }
  // The header's length field counts the explicit IV or nonce but not the header itself.
  int recordLength = protectedLength + dataStart - kHeaderLength;
  if (FEncryptor && mode == TCipherMode::cmGCM) {
    const Bytes tag = FEncryptor->Tag();
    std::memcpy(plain + protectedLength, tag.data(), tag.size());
    recordLength += kGcmTagLength;
  }
  WriteHeader(record, m.ContentType, m.Version, recordLength);
  // Raised only after the MAC or additional data has used it, so the first record under a key set
  // is number 0.
  ++FOutputSequenceNumber;
  m.WriteOffset += kHeaderLength + recordLength;
}

// ---- receiving ----

void TRecordLayer::ProcessRecords(TRecordMessage& message, TReceiveBuffer& decryptedBuffer,
                                  TSslRecordStatus& status, int& missing) {
  status.Status = TSslStatus::ssMessageIncomplete;
  status.ProtocolData.clear();
  missing = 0;
  // A record of length 0 is a whole record too: waiting for more would stall the session.
  while (ServerVersionKnown(message, missing) && CheckRecordComplete(message, missing)) {
    // Saved now because DecodeRecord moves ReadOffset to the plaintext; the end of the record
    // could not be derived from it later.
    const int recordEnd = message.ReadOffset + kHeaderLength + message.MessageLength;
    const uint8_t* header = message.Fragment.data() + message.ReadOffset;
    message.ContentType = static_cast<TContentType>(header[0]);
    message.Version = {header[1], header[2]};
    DecodeRecord(message);
    if (message.DataLength > kMaxPlaintextLength)
      RaiseOverflow("holds more data", message.DataLength, kMaxPlaintextLength);
    Dispatch(message, decryptedBuffer, status);
    message.ReadOffset = recordEnd;
    // Bytes that follow the record that shut the session down are not interpreted.
    if (status.Status == TSslStatus::ssShuttedDown) break;
  }
  message.ReduceBuffer();
}

// An empty buffer reports 0 missing, so the caller can tell a clean record boundary from a header
// cut short: 3 buffered bytes report 2 missing.
bool TRecordLayer::CheckRecordComplete(TRecordMessage& message, int& missing) {
  const int buffered = message.WriteOffset - message.ReadOffset;
  message.MessageLength = 0;
  if (buffered < kHeaderLength) {
    missing = buffered == 0 ? 0 : kHeaderLength - buffered;
    return false;
  }
  const uint8_t* header = message.Fragment.data() + message.ReadOffset;
  message.MessageLength = header[3] << 8 | header[4];
  // Refused from the header alone, before the caller is asked to buffer a body of that size.
  if (message.MessageLength > kMaxRecordLength) RaiseOverflow("is longer", message.MessageLength, kMaxRecordLength);
  missing = kHeaderLength + message.MessageLength - buffered;
  return missing <= 0;
}

// FIsInitiate becomes true once the version is settled, and from then on the check costs nothing.
bool TRecordLayer::ServerVersionKnown(TRecordMessage& message, int& missing) {
  if (FIsInitiate) return true;
  // A server that refuses the hello answers with an alert record alone (7 bytes, fewer
  // than a ServerHello's version needs): it is read as it comes, so its reason is known at once.
  const int buffered = message.WriteOffset - message.ReadOffset;
  if (buffered > 0 && message.Fragment[message.ReadOffset] == static_cast<uint8_t>(TContentType::ctAlert))
    return true;
  DetectServerVersion(message, missing);
  return FIsInitiate;
}

// Only looks at the bytes and consumes none, so the same ServerHello is then decoded as an
// ordinary record.
void TRecordLayer::DetectServerVersion(TRecordMessage& message, int& missing) {
  const int buffered = message.WriteOffset - message.ReadOffset;
  if (buffered < kServerHelloVersionEnd) {
    missing = kServerHelloVersionEnd - buffered;
    return;
  }
  const uint8_t* b = message.Fragment.data() + message.ReadOffset;
  if (b[0] != static_cast<uint8_t>(TContentType::ctHandshake) || b[1] != 3 || b[2] >= 4)
    RaiseHvError(THvErrorCode::seUnknownProtocolVersion);
  // The ServerHello's own version field, behind 5 record-header and 4 handshake-header bytes; the
  // record header's version at b[1] and b[2] is only checked for plausibility.
  const TProtocolVersion server{b[9], b[10]};
  if (!TProtocolVersionClass::SupportsProtocol(FOptions.Protocols, server))
    RaiseHvError(THvErrorCode::seNotAgreeOnProtocol);
  if (!(server == FHandshakeLayer->GetVersion())) {
    auto layer = FFactory(*this, ProtocolOf(server), FOptions);
    if (!layer) RaiseHvError(THvErrorCode::seInvalidInputArgs);
    // The new layer takes over from the hello already sent, so this must run before the assignment
    // below destroys the old layer.
    layer->InitHelloMessage(*FHandshakeLayer);
    FHandshakeLayer = std::move(layer);
  }
  FIsInitiate = true;
}

void TRecordLayer::Dispatch(TRecordMessage& message, TReceiveBuffer& decryptedBuffer, TSslRecordStatus& status) {
  TSslHandshakeStatus handshake;
  switch (message.ContentType) {
    case TContentType::ctApplicationData:
      // During a negotiation application data is accepted only while the state is still
      // kStateClientHello; once the handshake has moved on, it is a protocol error.
      if (FHandshakeLayer->IsNegotiating() && FHandshakeLayer->State() != THandshakeLayer::kStateClientHello)
        RaiseHvError(THvErrorCode::seErrorHandshakeProcedure);
      decryptedBuffer.Write(message.PlainData(), 0, message.DataLength);
      status.Status = TSslStatus::ssOK;
      return;
    case TContentType::ctChangeCipherSpec: FHandshakeLayer->ProcessChangeCipherSpec(message, handshake); break;
    case TContentType::ctHandshake: FHandshakeLayer->ProcessMessage(message, handshake); break;
    case TContentType::ctAlert: FHandshakeLayer->ProcessAlert(message, handshake); break;
    default: RaiseHvError(THvErrorCode::seInvalidMessage);
  }
  // Appended, not assigned, because one call may process several handshake records that each
  // produce bytes to send.
  status.ProtocolData.insert(status.ProtocolData.end(), handshake.Message.begin(), handshake.Message.end());
  status.Status = handshake.Status;
}

// Removes protection from one record in place. On return ReadOffset marks the plaintext inside
// Fragment and DataLength its size; a failed check throws before the sequence number advances.
void TRecordLayer::DecodeRecord(TRecordMessage& message) {
  const int start = message.ReadOffset + kHeaderLength;
  const int length = message.MessageLength;
  message.Decompressed = false;
  int plainAt = start;
  int dataLength = length;
  if (FDecryptor) {
    const TCipherMode mode = FDecryptor->Mode();
    const int blockSize = static_cast<int>(FDecryptor->BlockSize());
    uint8_t* data = message.Fragment.data();
    const int hashSize = FRemoteHasher ? static_cast<int>(FRemoteHasher->HashSize()) : 0;
    KD_ASSERT(FRemoteHasher || mode == TCipherMode::cmGCM, "a read state without a MAC");
    // A fragment the read state cannot have made is a bad record (as a bad MAC is), refused before
    // any length is taken from it. Its length is on the wire: the refusal tells nothing, and every
    // record that passes goes the constant-time way.
    if (!FragmentFits(length, mode, blockSize, hashSize)) RaiseBadRecord();
    if (mode == TCipherMode::cmGCM) {
      std::memcpy(FRemoteIV.data() + 4, data + start, kGcmNonceLength);
      FDecryptor->SetIV(FRemoteIV.data(), 0, FRemoteIV.size());
      plainAt = start + kGcmNonceLength;
      // FragmentFits has guaranteed at least 24 bytes, so this cannot go negative; a fragment of
      // exactly 24 carries no data.
      dataLength = length - kGcmNonceLength - kGcmTagLength;
      BuildAad(FRemoteAAD, FInputSequenceNumber, message.ContentType, message.Version, dataLength);
      FDecryptor->SetAAD(FRemoteAAD);
      // The tag lies right behind the ciphertext and must be set before decoding, which verifies
      // it.
      FDecryptor->SetReceivedTag(data, static_cast<size_t>(plainAt + dataLength), kGcmTagLength);
      try {
        FDecryptor->DecodeBuffer(data + plainAt, data + plainAt, static_cast<size_t>(dataLength));
      } catch (const Exception&) {
        // With its nonce and data just set, the cipher refuses only a tag that does not verify.
        RaiseBadRecord();
      }
    } else {
      bool bad = false;
      // The longest data the fragment could hold. EqualizeMacWork uses it to make the hashing
      // depend on the visible length and not on the hidden padding.
      int maxDataLength = length - hashSize;
      if (mode == TCipherMode::cmECB) {
        FDecryptor->DecodeBuffer(data + start, data + start, static_cast<size_t>(length));
        dataLength = maxDataLength;
      } else if (mode == TCipherMode::cmCBC) {
        DecodeCbc(message, start, length, dataLength, bad);
        plainAt = start + (ExplicitIV() ? blockSize : 0);
        // The case of zero padding: what remains after the IV, the MAC and the padding-length
        // byte.
        maxDataLength = length - (plainAt - start) - hashSize - 1;
      } else {
        KD_ASSERT(false, "record cipher in a mode TLS does not use");
      }
      message.DataLength = dataLength;
      CheckMac(message, plainAt, maxDataLength, bad);
    }
  }
  message.DataLength = dataLength;
  message.ReadOffset = plainAt;
  if (FRemoteCompressor && dataLength > 0) Inflate(message);
  ++FInputSequenceNumber;
}

// The shortest fragments: the nonce and the tag (GCM); the explicit IV, then the MAC and the
// padding-length byte filled up to whole blocks (CBC, whose fragment is whole blocks); the MAC
// alone (a stream cipher, whose sender makes it for an empty write).
bool TRecordLayer::FragmentFits(int length, TCipherMode mode, int blockSize, int hashSize) const {
  switch (mode) {
    case TCipherMode::cmGCM: return length >= kGcmNonceLength + kGcmTagLength;
    case TCipherMode::cmCBC: {
      // With a 20-byte MAC and 16-byte blocks, 21 bytes round up to 32, and an explicit IV makes
      // the minimum 48.
      const int shortest = (ExplicitIV() ? blockSize : 0) + (hashSize + blockSize) / blockSize * blockSize;
      return length >= shortest && length % blockSize == 0;
    }
    default: return length >= hashSize;
  }
}

// CBC: the whole record is decrypted and its padding read without a branch on the pad
// bytes; a bad padding only marks the record, so it fails at the MAC check like a bad MAC.
void TRecordLayer::DecodeCbc(TRecordMessage& message, int start, int length, int& dataLength, bool& bad) {
  uint8_t* data = message.Fragment.data();
  const int blockSize = static_cast<int>(FDecryptor->BlockSize());
  const int hashSize = static_cast<int>(FRemoteHasher->HashSize());
  int at = start, remaining = length;
  if (ExplicitIV()) {
    FDecryptor->SetIV(data + at, 0, static_cast<size_t>(blockSize));
    at += blockSize;
    remaining -= blockSize;
  }
  FDecryptor->DecodeBuffer(data + at, data + at, static_cast<size_t>(remaining));
  const int pad = data[at + remaining - 1];
  // The claimed padding does not fit. A length as if pad were 0 is used so that CheckMac still
  // hashes a valid range: 48 remaining bytes with a 20-byte MAC and pad 40 give 27.
  if (remaining < hashSize + pad + 1) {
    bad = true;
    dataLength = remaining - hashSize - 1;
    return;
  }
  dataLength = remaining - pad - 1 - hashSize;
  // SSL 3.0 padding may hold arbitrary bytes, so only its length is used.
  if (IsSsl3()) return;
  uint8_t diff = 0;
  // Differences are collected without stopping at the first wrong byte.
  for (int i = 0; i < pad; ++i) diff |= static_cast<uint8_t>(data[at + dataLength + hashSize + i] ^ pad);
  bad = diff != 0;
}

// Takes the data length from message.DataLength, which must be set beforehand, and compares the
// received MAC found directly behind the data.
void TRecordLayer::CheckMac(TRecordMessage& message, int plainAt, int maxDataLength, bool bad) {
  uint8_t header[kHeaderLength];
  WriteHeader(header, message.ContentType, message.Version, message.DataLength);
  const uint8_t* plain = message.Fragment.data() + plainAt;
  const Bytes& mac = ComputeMac(*FRemoteHasher, FInputSequenceNumber, header, plain, message.DataLength);
  EqualizeMacWork(message.DataLength, maxDataLength);
  const bool equal = ConstantTimeEquals(mac.data(), plain + message.DataLength, mac.size());
  // Bad padding and a wrong MAC end in the same error and alert, so the peer cannot tell which one
  // occurred.
  if (bad || !equal) RaiseBadRecord();
}

namespace {
// The TLS alert descriptions for a failed integrity check and for an oversized record.
constexpr uint8_t kBadRecordMac = 20, kRecordOverflow = 22;
}  // namespace

// Stores the alert before throwing, so whoever catches the exception can obtain the matching
// record from GetRefusedRecordAlertBytes.
void TRecordLayer::RaiseBadRecord() {
  FRefusalAlert = kBadRecordMac;
  throw EHvError::CreateFmt("A TLS record from the server failed its integrity check", {},
                            THvErrorCode::seInvalidMessage);
}

void TRecordLayer::RaiseOverflow(const char* what, int length, int limit) {
  FRefusalAlert = kRecordOverflow;
  throw EHvError::CreateFmt("A TLS record from the server %s than the protocol allows (%d bytes, at most %d)",
                            {what, int64_t{length}, int64_t{limit}}, THvErrorCode::seInvalidMessageLength);
}

void TRecordLayer::EqualizeMacWork(int dataLength, int maxDataLength) {
  FLastMacBlocks = 0;
  if (!FMacFiller) return;
  const int real = InnerHmacBlocks(FMacBlockSize, dataLength);
  // Take 64-byte blocks, a 20-byte MAC and 128 bytes after the IV: with pad 7 the data is 100
  // bytes and needs 3 blocks, the maximum is 107 and needs 4, so one filler block is hashed.
  const int most = InnerHmacBlocks(FMacBlockSize, std::max(dataLength, maxDataLength));
  // Large enough for the 128-byte block of SHA-384, the biggest of the digests DigestOfSize
  // returns.
  static const uint8_t kFiller[128] = {};
  FMacFiller->Initialize();
  for (int i = real; i < most; ++i) FMacFiller->TransformBlock(kFiller, 0, FMacBlockSize, nullptr, 0);
  FLastMacBlocks = most;
}

// Inflates into Uncompress, never past what TLS allows for one record (a decompression bomb
// stops there instead of filling memory).
void TRecordLayer::Inflate(TRecordMessage& message) {
  message.Uncompress.resize(kMaxInflatedLength);
  int inOffset = message.ReadOffset, inCount = message.DataLength, outCount = kMaxInflatedLength;
  const bool consumed =
      FRemoteCompressor->Decompress(message.Fragment, inOffset, inCount, message.Uncompress, 0, outCount);
  // Reaching the limit counts as too long, because output that fills the buffer cannot be told
  // from output that was cut off there.
  if (!consumed || outCount >= kMaxInflatedLength) RaiseHvError(THvErrorCode::seInvalidMessageLength);
  message.DataLength = outCount;
  message.Decompressed = true;
}

// ---- control records from the handshake layer ----

Bytes TRecordLayer::GetClientHelloControlBytes() {
  Bytes data;
  FHandshakeLayer->MakeClientHello(data);
  return data;
}

Bytes TRecordLayer::GetClientRenegotiateControlBytes() {
  Bytes data;
  FHandshakeLayer->MakeRenegotiationHello(data);
  return data;
}

Bytes TRecordLayer::GetShutdownControlBytes() { return FHandshakeLayer->MakeCloseNotify(); }

// Builds a fatal alert from the reason stored by RaiseBadRecord or RaiseOverflow. It goes through
// EncryptBuffer, so it is protected by the current sending state like other records.
Bytes TRecordLayer::GetRefusedRecordAlertBytes() {
  constexpr uint8_t kFatal = 2;
  return EncryptBuffer({kFatal, FRefusalAlert}, TContentType::ctAlert);
}

// ---- THandshakeLayer ----

THandshakeLayer::THandshakeLayer(TRecordLayer* recordLayer, const THvSSLOptions* options)
    : FRecordLayer(recordLayer), FOptions(options) {
  if (recordLayer == nullptr || options == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
}

// The event is set while no negotiation runs. The flag is written first, so a thread released by
// the event follows the change of FIsNegotiating.
void THandshakeLayer::SetIsNegotiating(bool value) {
  FIsNegotiating = value;
  if (value)
    FRecordLayer->WaitNegotiating().ResetEvent();
  else
    FRecordLayer->WaitNegotiating().SetEvent();
}

}  // namespace tarnell

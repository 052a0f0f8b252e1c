/*
 * Turns payloads into SSH wire packets and received bytes back into payloads. On the way in,
 * OnData and ProcessData both go through TryReadPacket, which decrypts the first block to learn
 * the length, reports through needBytes how much is still to come, and hands a complete packet to
 * InitFromStream. State is carried from call to call: the sequence number, whether the first block
 * is already plain, and a single FPacket that the next packet overwrites. Unread bytes in the
 * buffer may therefore be partly decrypted between calls and must be kept as they stand.
 */
#include "ssh/HvSSH2DataHandler.h"

#include <algorithm>
#include <cstring>

#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace {

void PutUInt32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetUInt32(const uint8_t* p) {
  // The casts keep the shifts unsigned; a byte of 128 or more shifted by 24 would not fit a signed
  // int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

[[noreturn]] void RaisePacketSize(int64_t size) {
  throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidPacketSize), {size},
                            THvErrorCode::seInvalidPacketSize);
}

// Collects all differences instead of stopping at the first, so the time taken does not show how
// many leading bytes of a MAC were right.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

void TDataPacket::CheckAndRealloc(int count) {
  if (Free() < count) Data.resize(static_cast<size_t>(WriteOffset) + static_cast<size_t>(count));
}

// Moves the unread bytes back to offset 4, which restores the head room for the sequence number.
// With ReadOffset 100 and WriteOffset 130, the 30 bytes land at 4 and WriteOffset becomes 34. The
// ranges may overlap, hence memmove.
void TDataPacket::ReduceBuffer() {
  const int unread = Unread();
  if (ReadOffset != 4 && unread > 0) std::memmove(Data.data() + 4, Data.data() + ReadOffset, static_cast<size_t>(unread));
  ReadOffset = 4;
  WriteOffset = 4 + unread;
}

void TSsh2Packet::InitWithPayload(const uint8_t* payload, int count, THvRandom& random, uint32_t sequence,
                                  IHvCompression* compress, IHashTransform* mac, TSymmetricAlgorithm* cipher) {
  Bytes compressed;
  if (compress) {
    // Leaves room for data that does not shrink: a tenth more plus 12 bytes, rounded up to a
    // multiple of 256. A count of 1000 gives 1112, rounded up to 1280.
    int room = (count + count / 10 + 12 + 255) / 256 * 256;
    compressed.resize(static_cast<size_t>(room));
    const Bytes input(payload, payload + count);
    compress->Compress(input, 0, count, compressed, 0, room);
    payload = compressed.data();
    count = room;
  }
  const int block = cipher ? static_cast<int>(cipher->GetCodeBlockSize()) : 8;
  const int macLen = mac ? static_cast<int>(mac->HashSize()) : 0;
  // Length field, padding length byte, payload and padding together must fill whole blocks, with
  // at least 4 bytes of padding. For count 12 and block 16, 11 - 12 gives -1, one block more gives
  // 15, and 4 + 1 + 12 + 15 = 32.
  int padding = 11 - count % block;
  while (padding < 4) padding += block;
  const int packetLength = padding + count + 1;
  FPacketLength = macLen + packetLength + 8;
  FPayloadLength = packetLength;
  if (FData.size() < static_cast<size_t>(FPacketLength)) FData.resize(static_cast<size_t>(FPacketLength));
  uint8_t* d = FData.data();
  PutUInt32(d + 4, static_cast<uint32_t>(packetLength));
  d[8] = static_cast<uint8_t>(padding);
  if (count > 0) std::memcpy(d + 9, payload, static_cast<size_t>(count));
  random.Random(d + 9 + count, padding);
  // The MAC covers the sequence number and the plain packet, so it has to be computed before the
  // cipher overwrites that packet.
  if (mac) {
    PutUInt32(d, sequence);
    const Bytes digest = mac->ComputeHash(d, 0, static_cast<size_t>(packetLength) + 8);
    std::memcpy(d + packetLength + 8, digest.data(), static_cast<size_t>(macLen));
  }
  // Starts behind the sequence number and stops before the MAC, which goes out unencrypted.
  if (cipher) cipher->EncodeBuffer(d + 4, d + 4, static_cast<size_t>(packetLength) + 4);
}

void TSsh2Packet::InitFromStream(Bytes& buf, int offset, uint32_t sequence, IHvCompression* decompress,
                                 IHashTransform* mac, TSymmetricAlgorithm* cipher) {
  uint8_t* p = buf.data() + offset;
  const uint32_t raw = GetUInt32(p);
  if (raw < 1 || raw > static_cast<uint32_t>(kMaxSshPacketSize)) RaisePacketSize(raw);
  const int len = static_cast<int>(raw);
  const int block = cipher ? static_cast<int>(cipher->GetCodeBlockSize()) : 0;
  // TryReadPacket has already decrypted the first block in place; a second pass would garble it,
  // so just the rest is done here.
  if (cipher && block < len + 4) cipher->DecodeBuffer(p + block, p + block, static_cast<size_t>(len + 4 - block));
  if (mac) {
    // The four bytes before the packet are free head room for the sequence number.
    PutUInt32(p - 4, sequence);
    const Bytes digest = mac->ComputeHash(buf.data(), static_cast<size_t>(offset) - 4, static_cast<size_t>(len) + 8);
    if (!SameBytes(digest.data(), p + len + 4, digest.size()))
      RaiseHvError(THvErrorCode::seHashVerificationNotCorrespond);
  }
  const int padding = p[4];
  // The upper bound keeps the payload length from going negative: len 12 with padding 11 leaves an
  // empty payload.
  if (padding < 4 || padding > len - 1)
    throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidPaddingSize), {int64_t{padding}},
                              THvErrorCode::seInvalidPaddingSize);
  const int payload = len - padding - 1;
  if (decompress) {
    Inflate(buf, offset + 5, payload, *decompress);
  } else {
    FData.assign(p + 5, p + 5 + payload);
    FPayloadLength = payload;
  }
}

// Inflates a payload into room for one byte more than the packet limit: a
// payload that fills it would expand past the limit (a decompression bomb)
// and is refused, so a small packet cannot grow into unbounded memory.
void TSsh2Packet::Inflate(const Bytes& buf, int offset, int count, IHvCompression& decompress) {
  FData.resize(static_cast<size_t>(kMaxSshPacketSize) + 1);
  int room = kMaxSshPacketSize + 1, inOffset = offset, inCount = count;
  decompress.Decompress(buf, inOffset, inCount, FData, 0, room);
  // Leftover input means the output ran out of room. FData keeps its full size after this, so
  // readers must go by PayloadLength() and not by the size of Data().
  if (inCount > 0 || room > kMaxSshPacketSize) RaisePacketSize(room);
  FPayloadLength = room;
}

void TSsh2DataHandler::SetCipher(std::unique_ptr<TSymmetricAlgorithm> cipher, std::shared_ptr<IHashTransform> mac) {
  // Takes effect with the next packet's first block, so it must be called between packets, as from
  // OnPacket. FSequence runs on across the change of keys.
  FCipher = std::move(cipher);
  FMac = std::move(mac);
}

bool TSsh2DataHandler::TryReadPacket(TDataPacket& data, int& needBytes) {
  needBytes = 0;
  if (!data.HasUnreadData()) return false;
  uint8_t* p = data.Data.data() + data.ReadOffset;
  if (!FFirstBlockDecrypted) {
    const int first = FCipher ? static_cast<int>(FCipher->GetCodeBlockSize()) : 4;
    if (data.Unread() < first) {
      needBytes = first - data.Unread();
      return false;
    }
    if (FCipher) FCipher->DecodeBuffer(p, p, static_cast<size_t>(first));
    // Remembered across calls, because the block stays decrypted in the buffer while the rest of
    // the packet is awaited.
    FFirstBlockDecrypted = true;
  }
  const int64_t len = GetUInt32(p);
  const int macLen = FMac ? static_cast<int>(FMac->HashSize()) : 0;
  if (len < 1 || len > kMaxSshPacketSize) RaisePacketSize(len);
  // With len 28, a 20-byte MAC and 16 bytes unread, 28 + 4 - 16 + 20 = 36 bytes are missing. Zero
  // or less means the packet is complete.
  const int64_t need = len + 4 - data.Unread() + macLen;
  if (need > kMaxSshPacketSize) RaisePacketSize(need);
  if (need > 0) {
    needBytes = static_cast<int>(need);
    return false;
  }
  FPacket.InitFromStream(data.Data, data.ReadOffset, FSequence, FCompression.get(), FMac.get(), FCipher.get());
  // The next packet's head room now lies over the tail of this one, which is already parsed and
  // may be overwritten.
  data.ReadOffset += static_cast<int>(len) + 4 + macLen;
  FFirstBlockDecrypted = false;
  ++FSequence;
  return true;
}

const TSsh2Packet* TSsh2DataHandler::ProcessData(TDataPacket& data, int& needBytes) {
  if (!TryReadPacket(data, needBytes)) return nullptr;
  // The payload was copied into FPacket, so moving the buffer does not disturb the result; the
  // pointer is good until the next packet is read.
  data.ReduceBuffer();
  return &FPacket;
}

void TSsh2DataHandler::OnData(TDataPacket& data, int& needBytes) {
  // An error leaves the stream out of step: it goes to the socket, which
  // reports it and closes.
  while (TryReadPacket(data, needBytes)) OnPacket(FPacket);
  data.ReduceBuffer();
}

}  // namespace tarnell

/*
 * Converts between SSH wire bytes and C++ values. Reads go through Take, which checks the
 * remaining count before it moves FOffset; the reads with a length prefix get the length from
 * ReadLength first. Writes end in WriteBuf, which makes room through Reserve, copies at FWritePos
 * and moves it on. The SSH2 classes add the integer forms on top of these primitives.
 */
#include "crypto/SSHDataStream.h"

#include <algorithm>
#include <cstring>

#include "core/Encoding.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace {

[[noreturn]] void RaiseEndOfPacket() { RaiseHvError(THvErrorCode::seUnexpectedEOP); }

}  // namespace

// ---- reader ----

TSSHDataReader::TSSHDataReader(const Bytes& image) : FData(&image), FCount(static_cast<int>(image.size())) {}

TSSHDataReader::TSSHDataReader(const Bytes& image, int count) : FData(&image), FCount(count) {
  // The sign is tested first, because the cast would turn a negative count into a huge one.
  if (count < 0 || static_cast<size_t>(count) > image.size()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
}

// The result points into the caller's array, so it is valid only while that array is neither
// resized nor destroyed.
const uint8_t* TSSHDataReader::Take(int count) {
  if (count < 0 || count > Rest()) RaiseEndOfPacket();
  const uint8_t* p = FData->data() + FOffset;
  FOffset += count;
  return p;
}

uint8_t TSSHDataReader::ReadByte() { return *Take(1); }

uint8_t TSSHDataReader::PeekByte() const {
  if (Rest() < 1) RaiseEndOfPacket();
  return (*FData)[static_cast<size_t>(FOffset)];
}

uint16_t TSSHDataReader::ReadInt16() {
  const uint8_t* p = Take(2);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t TSSHDataReader::ReadUInt32() {
  const uint8_t* p = Take(4);
  // Each byte is widened before its shift: a byte of 0x80 or more shifted left by 24 as an int
  // would reach the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int32_t TSSHDataReader::ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }

int64_t TSSHDataReader::ReadInt64() {
  const uint8_t* p = Take(8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

int TSSHDataReader::ReadLength() {
  const int32_t length = ReadInt32();
  // A length of 2^31 or more arrives as a negative number and is refused here. After this check a
  // Take of the same length cannot fail.
  if (length < 0 || length > Rest()) RaiseEndOfPacket();
  return length;
}

Bytes TSSHDataReader::ReadString() {
  const int length = ReadLength();
  const uint8_t* p = Take(length);
  return Bytes(p, p + length);
}

int TSSHDataReader::ReadString(Bytes& buffer, int offset, int count) {
  // The caller's range is checked before anything is consumed, so a bad argument leaves the
  // position alone.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
    RaiseHvError(THvErrorCode::seInvalidInputArgs);
  const int length = ReadLength();
  if (length > count) RaiseEndOfPacket();
  std::memcpy(buffer.data() + offset, Take(length), static_cast<size_t>(length));
  return length;
}

Bytes TSSHDataReader::Read(int count) {
  const uint8_t* p = Take(count);
  return Bytes(p, p + count);
}

Bytes TSSHDataReader::ReadAll() { return Read(Rest()); }

TBigInteger TSSHDataReader::ReadMPInt() {
  const int length = ReadLength();
  // The start is noted after the length is consumed; Take then only checks and moves on, and the
  // number is built from the image itself.
  const int start = FOffset;
  Take(length);
  return TBigInteger(*FData, start, length);
}

Bytes TSSH2DataReader::ReadAsBigInteger() {
  int length = ReadLength();
  // At most one zero byte is dropped: the string 00 80 gives 80, and a lone 00 gives an empty
  // result.
  if (length > 0 && PeekByte() == 0) {
    ReadByte();
    --length;
  }
  return Read(length);
}

TBigInteger TSSH2DataReader::ReadBigIntWithBits() {
  const int32_t bits = ReadInt32();
  if (bits < 0) RaiseEndOfPacket();
  // The sum is made in 64 bits because bits + 7 could overflow an int. 9 bits give 16 / 8 = 2
  // bytes.
  const int count = static_cast<int>((static_cast<int64_t>(bits) + 7) / 8);
  const int start = Offset();
  Take(count);
  return TBigInteger(Image(), start, count);
}

// ---- writer ----

TSSHDataStream::TSSHDataStream(int initSize) : FBuffer(static_cast<size_t>(std::max(initSize, 0))) {}

// Grows by the shortfall or by the capacity (at most 1 KiB), whichever is larger.
void TSSHDataStream::Reserve(int count) {
  const int64_t shortfall = static_cast<int64_t>(FWritePos) + count - Capacity();
  if (shortfall <= 0) return;
  // With capacity 256, position 250 and 10 bytes to write, the shortfall is 4, so the buffer grows
  // by 256 to 512.
  const int64_t grow = std::max<int64_t>(shortfall, std::min(Capacity(), 1024));
  FBuffer.resize(static_cast<size_t>(Capacity() + grow));
}

void TSSHDataStream::WriteBuf(const uint8_t* data, int offset, int count) {
  if (count <= 0) return;
  Reserve(count);
  // The buffer's address is taken after Reserve, whose resize may move the storage; for the same
  // reason data must not point into FBuffer.
  std::memcpy(FBuffer.data() + FWritePos, data + offset, static_cast<size_t>(count));
  FWritePos += count;
}

void TSSHDataStream::WriteInt16(uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  WriteBuf(b, 0, 2);
}

void TSSHDataStream::WriteInt32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  WriteBuf(b, 0, 4);
}

void TSSHDataStream::WriteInt64(uint64_t value) {
  WriteInt32(static_cast<uint32_t>(value >> 32));
  WriteInt32(static_cast<uint32_t>(value));
}

void TSSHDataStream::WriteAStr(WideStringView data) { WriteAsString(Encoding::ASCII().GetBytes(data)); }

void TSSHDataStream::WriteWStr(WideStringView data) { WriteAsString(Encoding::UTF8().GetBytes(data)); }

void TSSHDataStream::WriteAsString(const uint8_t* data, int offset, int count) {
  // A negative count is written as length 0, matching WriteBuf, which then adds nothing.
  WriteInt32(static_cast<uint32_t>(std::max(count, 0)));
  WriteBuf(data, offset, count);
}

void TSSH2DataStream::Write(const TBigInteger& data) {
  // Zero is the empty string in the mpint form: a length of 0 and no bytes.
  if (data.IsZero()) {
    WriteInt32(0);
    return;
  }
  WriteAsBigInteger(data.GetBytes());  // seNegativeUnderflow for a negative value
}

void TSSH2DataStream::WriteAsBigInteger(const uint8_t* data, int offset, int length) {
  if (length <= 0) {
    WriteInt32(0);
  } else if ((data[offset] & 0x80) != 0) {
    // The length counts the added zero: magnitude 80 is written as 00 00 00 02 00 80. Without that
    // zero an mpint reader would take the number as negative.
    WriteInt32(static_cast<uint32_t>(length) + 1);
    WriteInt8(0);
    WriteBuf(data, offset, length);
  } else {
    WriteAsString(data, offset, length);
  }
}

void TSSH2DataStream::WriteBigIntWithBits(const TBigInteger& bi) {
  const int bits = bi.BitCount();
  WriteInt32(static_cast<uint32_t>(bits));
  // Zero is its bit count alone, which ReadBigIntWithBits reads back as 0 bytes.
  if (bits > 0) WriteBuf(bi.GetBytes());
}

}  // namespace tarnell

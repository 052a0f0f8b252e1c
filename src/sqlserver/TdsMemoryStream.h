// In-memory buffers that TDS messages are assembled in and parsed from.
// A write stream holds one request (its first 8 bytes reserved for the packet
// header); a read stream receives packet payloads and asks its owner for the
// next packet whenever a read runs past the bytes received so far.
// All values are little-endian except where the caller byte-swaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "core/KdStrings.h"

namespace tarnell {

class TBlob;

uint16_t SwapWord(uint16_t value);
uint32_t SwapDWord(uint32_t value);

class TTDSMemoryStream {
 public:
  static constexpr size_t InitialCapacity = 4096;
  static constexpr size_t ShrinkThreshold = 0x8000;

  TTDSMemoryStream();
  virtual ~TTDSMemoryStream() = default;
  TTDSMemoryStream(const TTDSMemoryStream&) = delete;
  TTDSMemoryStream& operator=(const TTDSMemoryStream&) = delete;

  uint8_t* GetBuffer() { return FData.data(); }
  const uint8_t* GetBuffer() const { return FData.data(); }
  size_t Capacity() const { return FData.size(); }

  size_t ReadPosition() const { return FReadPosition; }
  void SetReadPosition(size_t value);
  size_t WritePosition() const { return FWritePosition; }
  void SetWritePosition(size_t value);
  // Bytes received (or written) and not yet read.
  size_t Unread() const { return FWritePosition - FReadPosition; }
  // Bytes read since the last Reset, including those Shrink dropped; unlike the
  // read position it stays valid across Shrink (token ends are measured in it).
  size_t Consumed() const { return FDiscarded + FReadPosition; }

  void Reset();
  // Reset, and give back a buffer that grew beyond 32 KB.
  void Clear();
  // Move the unread bytes to the front once 32 KB or more have been consumed.
  void Shrink();
  // Make room for `count` more bytes behind the write position (in line: a
  // request is written a few bytes at a time).
  void CheckBuffer(size_t count) {
    if (FData.size() < FWritePosition + count) Grow(FWritePosition + count);
  }
  void Grow(size_t needed);

 protected:
  Bytes FData;  // its size is the capacity
  size_t FReadPosition = 0;
  size_t FWritePosition = 0;
  size_t FDiscarded = 0;
};

class TTDSWriteMemoryStream : public TTDSMemoryStream {
 public:
  TTDSWriteMemoryStream() = default;

  void WriteInt8(int8_t v) { WriteByte(static_cast<uint8_t>(v)); }
  void WriteByte(uint8_t v) {
    CheckBuffer(1);
    FData[FWritePosition++] = v;
  }
  void WriteInt16(int16_t v) { WriteWord(static_cast<uint16_t>(v)); }
  void WriteWord(uint16_t v);
  void WriteInt32(int32_t v) { WriteDWord(static_cast<uint32_t>(v)); }
  void WriteDWord(uint32_t v);
  void WriteInt64(int64_t v) { WriteUInt64(static_cast<uint64_t>(v)); }
  void WriteUInt64(uint64_t v);
  void WriteSingle(float v);
  void WriteDouble(double v);

  void Write(const void* buffer, size_t offset, size_t count);
  void Write(const void* buffer, size_t count) { Write(buffer, 0, count); }
  // The code units of `s` (the bytes of an 8-bit string) with no length in front.
  void WriteUnicodeString(WideStringView s);
  void WriteAnsiString(std::string_view s);

  // Advance over room that CheckBuffer already made (the packet header).
  void SkipWriteData(size_t count);
  // Patch bytes at an absolute position without moving the write position.
  void WriteToOffset(const void* buffer, size_t count, ptrdiff_t offset);
  // The whole content of a large value, with no length.
  void WriteBlobToMemoryStream(TBlob& blob);

  // Length-prefixed forms; the prefix counts the bytes (characters for
  // B_VARCHARW, which TDS defines as a character count).
  void WriteB_VARBYTE(const void* buffer, ptrdiff_t count);
  void WriteBlobB_VARBYTE(TBlob& blob);
  void WriteL_VARBYTE(const void* buffer, size_t count);
  void WriteBlobL_VARBYTE(TBlob& blob);
  virtual void WriteUS_VARBYTE(const void* buffer, size_t count, bool isPLP = false);
  // No blob, like an empty one, is the NULL length.
  virtual void WriteBlobUS_VARBYTE(TBlob* blob, bool isPLP = false);
  void WriteB_VARCHARA(std::string_view s);
  void WriteB_VARCHARW(WideStringView s);
  virtual void WriteUS_VARCHARA(const void* buffer, size_t count, bool isPLP = false);
  void WriteUS_VARCHARA(const Bytes& data, bool isPLP = false) { WriteUS_VARCHARA(data.data(), data.size(), isPLP); }
  void WriteUS_VARCHARA(std::string_view s, bool isPLP = false) { WriteUS_VARCHARA(s.data(), s.size(), isPLP); }
  virtual void WriteUS_VARCHARW(WideStringView s, bool isPLP = false);
  virtual void WriteL_VARCHARA(const void* buffer, size_t count);
  void WriteL_VARCHARA(const Bytes& data) { WriteL_VARCHARA(data.data(), data.size()); }
  void WriteL_VARCHARA(std::string_view s) { WriteL_VARCHARA(s.data(), s.size()); }
  virtual void WriteL_VARCHARW(WideStringView s);

  int32_t NullAsLen() const { return FNullAsLen; }

 protected:
  explicit TTDSWriteMemoryStream(int32_t nullAsLen) : FNullAsLen(nullAsLen) {}
  // A whole value as one PLP chunk: total, chunk length, data, terminator.
  void WritePLP(const void* buffer, size_t count);
  void WriteBlobPLP(TBlob& blob);
  // Length prefix of `prefixSize` bytes, then the blob's bytes.
  void WriteBlobWithLength(TBlob& blob, size_t size, size_t prefixSize);

  // Length written for an empty or absent value by the writers that mark NULL
  // through the length: 0 here, -1 (all bits set) in the TDS 7 writer.
  int32_t FNullAsLen = 0;

 private:
  uint8_t* Reserve(size_t count);
};

class TTDS7WriteMemoryStream : public TTDSWriteMemoryStream {
 public:
  static constexpr size_t MaxShortBytes = 8000;
  static constexpr size_t MaxShortChars = 4000;

  TTDS7WriteMemoryStream() : TTDSWriteMemoryStream(-1) {}

  using TTDSWriteMemoryStream::WriteUS_VARCHARA;
  void WriteUS_VARBYTE(const void* buffer, size_t count, bool isPLP = false) override;
  void WriteBlobUS_VARBYTE(TBlob* blob, bool isPLP = false) override;
  void WriteUS_VARCHARA(const void* buffer, size_t count, bool isPLP = false) override;
  void WriteUS_VARCHARW(WideStringView s, bool isPLP = false) override;
};

class TTDSReadMemoryStream : public TTDSMemoryStream {
 public:
  // Called whenever a read needs more bytes than are unread; it must append at
  // least one more packet payload or raise.
  using ReadDataEvent = std::function<void(TTDSReadMemoryStream&)>;

  explicit TTDSReadMemoryStream(ReadDataEvent onReadData);

  // Room for incoming payload: the packet layer writes into GetBuffer() at the
  // write position after CheckBuffer and then advances it.
  void Append(const void* data, size_t count);

  void SkipReadData(size_t count);
  int8_t ReadInt8() { return static_cast<int8_t>(ReadByte()); }
  // The bytes of the value already here are read in line; only a wait for
  // the next packet leaves it.
  uint8_t ReadByte() { return FReadPosition < FWritePosition ? FData[FReadPosition++] : ReadScalar<uint8_t>(); }
  uint8_t PeakByte();
  // The next byte when one is unread (see Unread), without waiting for more.
  uint8_t PeekUnreadByte() const { return FData[FReadPosition]; }
  int16_t ReadInt16() { return static_cast<int16_t>(ReadWord()); }
  uint16_t ReadWord() { return ReadScalar<uint16_t>(); }
  int32_t ReadInt32() { return static_cast<int32_t>(ReadDWord()); }
  uint32_t ReadDWord() { return ReadScalar<uint32_t>(); }
  int64_t ReadInt64() { return static_cast<int64_t>(ReadUInt64()); }
  uint64_t ReadUInt64() { return ReadScalar<uint64_t>(); }
  float ReadSingle() { return ReadScalar<float>(); }
  double ReadDouble() { return ReadScalar<double>(); }

  Bytes ReadB_VARBYTE();
  Bytes ReadUS_VARBYTE();
  // Text with its length in front: UTF-16 with a character count, or (isAnsi)
  // bytes in the process ANSI code page. Trailing NUL characters are dropped,
  // embedded ones are kept.
  WideString ReadB_VARCHAR(bool isAnsi = false);
  WideString ReadUS_VARCHAR(bool isAnsi = false);

  ptrdiff_t Read(void* buffer, ptrdiff_t offset, ptrdiff_t count);
  ptrdiff_t Read(void* buffer, ptrdiff_t count) { return Read(buffer, 0, count); }
  // Reads (or, with no buffer, skips) `count` bytes packet by packet as they
  // arrive, so a value larger than the stream's buffer never sits in it whole.
  void ReadLarge(void* buffer, size_t count);
  // `count` bytes in place, waiting until they have arrived: the pointer stays
  // valid until the stream reads again. For values of bounded size only.
  const uint8_t* ReadView(size_t count) {
    if (Unread() < count) WaitForData(count);
    const uint8_t* at = FData.data() + FReadPosition;
    FReadPosition += count;
    return at;
  }
  // Copy bytes from an absolute position without moving the read position,
  // waiting until they have arrived.
  void ReadAtOffset(void* buffer, ptrdiff_t offset, ptrdiff_t count);

 private:
  template <class T>
  T ReadScalar() {
    T v;
    if (Unread() < sizeof v) WaitForData(sizeof v);
    std::memcpy(&v, FData.data() + FReadPosition, sizeof v);
    FReadPosition += sizeof v;
    return v;
  }
  void WaitForData(size_t count);
  WideString ReadText(size_t length, bool isAnsi);

  ReadDataEvent FOnReadData;
};

}  // namespace tarnell

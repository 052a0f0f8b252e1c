// The SSH wire encodings (RFC 4251 section 5): big-endian integers, strings
// with a 32-bit length and multiple-precision integers (mpint).
//
// TSSHDataReader reads from the caller's array without copying it (the array
// must outlive the reader); every read that needs more bytes than remain
// raises EHvError seUnexpectedEOP. A failed fixed-size read leaves the
// position where it was; a failed string, mpint or bit-count read has already
// consumed its 4-byte length. TSSHDataStream appends to storage of its own
// that grows by doubling up to 1 KiB steps.
#pragma once

#include <cstdint>

#include "core/KdStrings.h"
#include "crypto/HvBigInteger.h"

namespace tarnell {

// The SSH message number.
using PacketTypeSSH2 = uint8_t;

// Where key code writes its big integers without knowing the format.
class TKeyWriter {
 public:
  virtual ~TKeyWriter() = default;
  virtual void Write(const TBigInteger& data) = 0;
};

class TSSHDataReader {
 public:
  explicit TSSHDataReader(const Bytes& image);
  // Only the first `count` bytes (at most the array's length).
  TSSHDataReader(const Bytes& image, int count);
  // A reader keeps a reference: never one to a temporary.
  explicit TSSHDataReader(Bytes&&) = delete;
  TSSHDataReader(Bytes&&, int) = delete;
  virtual ~TSSHDataReader() = default;

  const Bytes& Image() const noexcept { return *FData; }
  int Offset() const noexcept { return FOffset; }
  int Rest() const noexcept { return FCount - FOffset; }
  virtual void Reset() { FOffset = 0; }

  uint8_t ReadByte();
  uint8_t PeekByte() const;
  bool ReadBool() { return ReadByte() != 0; }
  uint16_t ReadInt16();
  int32_t ReadInt32();
  uint32_t ReadUInt32();
  int64_t ReadInt64();
  // A 32-bit length, then that many bytes.
  Bytes ReadString();
  // The same into buffer at offset, at most `count` bytes; answers the length.
  int ReadString(Bytes& buffer, int offset, int count);
  Bytes Read(int count);
  Bytes ReadAll();
  // A string read as an unsigned big-endian number (a set top bit does not make it negative).
  virtual TBigInteger ReadMPInt();

 protected:
  // The next `count` bytes; the position moves past them.
  const uint8_t* Take(int count);
  // A string's length: 4 bytes, consumed even when the length is refused.
  int ReadLength();

 private:
  const Bytes* FData;
  int FOffset = 0;
  int FCount;
};

class TSSH2DataReader : public TSSHDataReader {
 public:
  using TSSHDataReader::TSSHDataReader;

  // The bytes of an mpint string without its leading zero byte.
  Bytes ReadAsBigInteger();
  // A 32-bit bit count, then ⌈bits / 8⌉ bytes as an unsigned big-endian number.
  TBigInteger ReadBigIntWithBits();
  PacketTypeSSH2 ReadPacketType() { return ReadByte(); }
};

class TSSHDataStream : public TKeyWriter {
 public:
  TSSHDataStream() : TSSHDataStream(256) {}
  explicit TSSHDataStream(int initSize);

  // The storage itself (Capacity() bytes, the first DataLength() written).
  const Bytes& Data() const noexcept { return FBuffer; }
  int DataLength() const noexcept { return FWritePos; }
  int Capacity() const noexcept { return static_cast<int>(FBuffer.size()); }
  void Clear() noexcept { FWritePos = 0; }
  Bytes ToByteArray() const { return Bytes(FBuffer.begin(), FBuffer.begin() + FWritePos); }

  // The plain writer has no integer form.
  void Write(const TBigInteger&) override {}

  void WriteBuf(const Bytes& data) { WriteBuf(data.data(), 0, static_cast<int>(data.size())); }
  void WriteBuf(const uint8_t* data, int offset, int count);
  void WriteBool(bool value) { WriteInt8(value ? 1 : 0); }
  void WriteInt8(uint8_t value) { WriteBuf(&value, 0, 1); }
  void WriteInt16(uint16_t value);
  void WriteInt32(uint32_t value);
  void WriteInt64(uint64_t value);
  // A string of the text in the ANSI code page / in UTF-8.
  void WriteAStr(WideStringView data);
  void WriteWStr(WideStringView data);
  void WriteAsString(const Bytes& data) { WriteAsString(data.data(), 0, static_cast<int>(data.size())); }
  void WriteAsString(const uint8_t* data, int offset, int count);

 private:
  void Reserve(int count);

  Bytes FBuffer;
  int FWritePos = 0;
};

class TSSH2DataStream : public TSSHDataStream {
 public:
  using TSSHDataStream::TSSHDataStream;

  // The mpint of a non-negative value (seNegativeUnderflow for a negative one).
  void Write(const TBigInteger& data) override;
  // An mpint from magnitude bytes: a 0x00 byte is put first when the top bit is set.
  void WriteAsBigInteger(const Bytes& data) { WriteAsBigInteger(data.data(), 0, static_cast<int>(data.size())); }
  void WriteAsBigInteger(const uint8_t* data, int offset, int length);
  void WriteBigIntWithBits(const TBigInteger& bi);
  void WritePacketType(PacketTypeSSH2 pt) { WriteInt8(pt); }
};

}  // namespace tarnell

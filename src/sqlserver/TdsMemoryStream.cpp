/*
 * Keeps TDS data in one growing byte buffer with a read and a write position, where the read
 * position must not pass the write position. The writers append plain values and length-prefixed
 * forms; the TTDS7 writer adds tighter limits for the short forms and switches to PLP when asked.
 * The reader takes bytes from the same kind of buffer and calls its callback for more whenever too
 * few are unread. Shrink and Reset move positions back to the start, so offsets into the buffer
 * hold only until then.
 */
#include "sqlserver/TdsMemoryStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/Blob.h"
#include "core/Encoding.h"
#include "core/KdExceptions.h"

namespace tarnell {

static_assert(std::endian::native == std::endian::little, "TDS values are copied in host byte order");

namespace {

// For example "B_VARBYTE size 300 exceeds max length 255".
[[noreturn]] void RaiseSizeExceeded(const char* form, size_t size, size_t max) {
  throw Exception(std::string(form) + " size " + std::to_string(size) + " exceeds max length " + std::to_string(max));
}

void CheckB_VARBYTESize(size_t size) {
  if (size > 0xFF) RaiseSizeExceeded("B_VARBYTE", size, 0xFF);
}

// The caller chooses the limit and its unit: bytes for most forms, characters for the TTDS7 UTF-16
// text.
void CheckUS_VARBYTESize(size_t size, size_t max) {
  if (size > max) RaiseSizeExceeded("US_VARBYTE", size, max);
}

// The writer sends a value as one chunk, whose length has 4 bytes.
void CheckPLPChunkSize(uint64_t size) {
  if (size > 0xFFFFFFFFu) RaiseSizeExceeded("PLP chunk", size, 0xFFFFFFFFu);
}

[[noreturn]] void RaiseNegativeCount(ptrdiff_t count) {
  throw Exception("Count " + std::to_string(count) + " below 0");
}

}  // namespace

// 0x1234 becomes 0x3412; the cast drops the bits that the shift pushes above 16.
uint16_t SwapWord(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

// 0x11223344 becomes 0x44332211.
uint32_t SwapDWord(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// ---- TTDSMemoryStream ----

TTDSMemoryStream::TTDSMemoryStream() : FData(InitialCapacity) {}

void TTDSMemoryStream::SetReadPosition(size_t value) {
  KD_ASSERT(value <= FWritePosition, "read position beyond the written data");
  FReadPosition = value;
}

void TTDSMemoryStream::SetWritePosition(size_t value) {
  // FData.size() is the room, not the amount of data; the data ends at FWritePosition. Moving back
  // is allowed, but not past bytes already read.
  KD_ASSERT(value >= FReadPosition && value <= FData.size(), "write position outside the buffer");
  FWritePosition = value;
}

// Only the positions go back; the buffer keeps its size and its old bytes.
void TTDSMemoryStream::Reset() {
  FDiscarded = 0;
  FReadPosition = 0;
  FWritePosition = 0;
}

void TTDSMemoryStream::Clear() {
  Reset();
  // Swapping with a new buffer really gives the memory back, which a resize to a smaller size need
  // not do.
  if (FData.size() > ShrinkThreshold) Bytes(InitialCapacity).swap(FData);
}

void TTDSMemoryStream::Shrink() {
  // Below the threshold the gain is not worth the move.
  if (FReadPosition < ShrinkThreshold) return;
  const size_t unread = Unread();
  // The two ranges may overlap, hence memmove. With 5000 bytes read and 5200 written, the 200
  // unread bytes move to the front, FDiscarded grows by 5000 and the write position becomes 200.
  std::memmove(FData.data(), FData.data() + FReadPosition, unread);
  FDiscarded += FReadPosition;
  FReadPosition = 0;
  FWritePosition = unread;
}

void TTDSMemoryStream::Grow(size_t needed) {
  if (FData.size() >= needed) return;
  // Doubling keeps many small writes cheap: from 4096, a need of 5000 gives 8192 and a need of
  // 10000 gives 10000. The resize may move the buffer, so pointers into it do not outlive a call
  // that grows it.
  size_t capacity = FData.size() * 2;
  if (capacity < needed) capacity = needed;
  FData.resize(capacity);
}

// ---- TTDSWriteMemoryStream ----

uint8_t* TTDSWriteMemoryStream::Reserve(size_t count) {
  CheckBuffer(count);
  // Taken after CheckBuffer, because growing may move the buffer. The caller must fill the bytes
  // before the next write.
  uint8_t* at = FData.data() + FWritePosition;
  FWritePosition += count;
  return at;
}

// Copied with memcpy since the write position need not be aligned for the type.
void TTDSWriteMemoryStream::WriteWord(uint16_t v) { std::memcpy(Reserve(2), &v, 2); }
void TTDSWriteMemoryStream::WriteDWord(uint32_t v) { std::memcpy(Reserve(4), &v, 4); }
void TTDSWriteMemoryStream::WriteUInt64(uint64_t v) { std::memcpy(Reserve(8), &v, 8); }
void TTDSWriteMemoryStream::WriteSingle(float v) { std::memcpy(Reserve(4), &v, 4); }
void TTDSWriteMemoryStream::WriteDouble(double v) { std::memcpy(Reserve(8), &v, 8); }

void TTDSWriteMemoryStream::Write(const void* buffer, size_t offset, size_t count) {
  // An empty string view may have a null data pointer, which must not reach memcpy.
  if (count == 0) return;
  std::memcpy(Reserve(count), static_cast<const uint8_t*>(buffer) + offset, count);
}

// Two bytes per UTF-16 unit, with neither a length nor a terminator.
void TTDSWriteMemoryStream::WriteUnicodeString(WideStringView s) { Write(s.data(), s.size() * 2); }

void TTDSWriteMemoryStream::WriteAnsiString(std::string_view s) { Write(s.data(), s.size()); }

void TTDSWriteMemoryStream::SkipWriteData(size_t count) {
  // This never grows the buffer; the bytes passed over keep their old content until something
  // writes them.
  KD_ASSERT(FWritePosition + count <= FData.size(), "SkipWriteData beyond the reserved room");
  FWritePosition += count;
}

void TTDSWriteMemoryStream::WriteToOffset(const void* buffer, size_t count, ptrdiff_t offset) {
  KD_ASSERT(offset >= 0, "negative patch offset");
  if (count == 0) return;
  // The offset counts from the start of the buffer and FWritePosition stays put, so a patch past
  // it does not count as written data.
  Grow(static_cast<size_t>(offset) + count);
  std::memcpy(FData.data() + offset, buffer, count);
}

void TTDSWriteMemoryStream::WriteBlobToMemoryStream(TBlob& blob) {
  const size_t size = static_cast<size_t>(blob.Size());
  CheckBuffer(size);
  if (size > 0) blob.Read(0, static_cast<int64_t>(size), FData.data() + FWritePosition);
  // Moved only after the blob has been read, so a read that throws adds nothing to the stream.
  FWritePosition += size;
}

void TTDSWriteMemoryStream::WriteBlobWithLength(TBlob& blob, size_t size, size_t prefixSize) {
  const uint32_t prefix = static_cast<uint32_t>(size);
  // Writes the low bytes of the little-endian number: size 300 with a 2-byte prefix gives 2C 01.
  // The caller must have checked that the size fits the prefix.
  Write(&prefix, prefixSize);
  WriteBlobToMemoryStream(blob);
}

// An empty blob writes the length 0 here, whereas the L and US forms write FNullAsLen.
void TTDSWriteMemoryStream::WriteBlobB_VARBYTE(TBlob& blob) {
  const size_t size = static_cast<size_t>(blob.Size());
  CheckB_VARBYTESize(size);
  WriteBlobWithLength(blob, size, 1);
}

void TTDSWriteMemoryStream::WriteBlobL_VARBYTE(TBlob& blob) {
  const size_t size = static_cast<size_t>(blob.Size());
  if (size == 0) {
    WriteInt32(FNullAsLen);
    return;
  }
  // 0xFFFFFFFF would fit the prefix but is the length TDS uses for NULL, so the largest size is
  // one less.
  if (size >= 0xFFFFFFFFu) RaiseSizeExceeded("L_VARBYTE", size, 0xFFFFFFFEu);
  WriteBlobWithLength(blob, size, 4);
}

void TTDSWriteMemoryStream::WriteBlobUS_VARBYTE(TBlob* blob, bool /*isPLP*/) {
  const size_t size = blob != nullptr ? static_cast<size_t>(blob->Size()) : 0;
  CheckUS_VARBYTESize(size, 0xFFFF);
  // A null pointer and an empty blob come out the same; past this point the pointer cannot be
  // null.
  if (size == 0) {
    WriteInt16(static_cast<int16_t>(FNullAsLen));
    return;
  }
  WriteBlobWithLength(*blob, size, 2);
}

void TTDSWriteMemoryStream::WriteB_VARBYTE(const void* buffer, ptrdiff_t count) {
  if (count > 0) CheckB_VARBYTESize(static_cast<size_t>(count));
  // A negative count writes only its low byte and no data: -1 gives FF.
  WriteByte(static_cast<uint8_t>(count));
  if (count > 0) Write(buffer, static_cast<size_t>(count));
}

void TTDSWriteMemoryStream::WriteL_VARBYTE(const void* buffer, size_t count) {
  // An empty value cannot be told from NULL in this form.
  if (count == 0) {
    WriteInt32(FNullAsLen);
    return;
  }
  WriteDWord(static_cast<uint32_t>(count));
  Write(buffer, count);
}

void TTDSWriteMemoryStream::WriteUS_VARBYTE(const void* buffer, size_t count, bool /*isPLP*/) {
  CheckUS_VARBYTESize(count, 0xFFFF);
  if (count == 0) {
    WriteInt16(static_cast<int16_t>(FNullAsLen));
    return;
  }
  WriteWord(static_cast<uint16_t>(count));
  Write(buffer, count);
}

void TTDSWriteMemoryStream::WriteB_VARCHARA(std::string_view s) {
  CheckB_VARBYTESize(s.size());
  WriteByte(static_cast<uint8_t>(s.size()));
  WriteAnsiString(s);
}

// The length counts UTF-16 units, not bytes: 200 units write the length 200 and then 400 bytes.
void TTDSWriteMemoryStream::WriteB_VARCHARW(WideStringView s) {
  CheckB_VARBYTESize(s.size());
  WriteByte(static_cast<uint8_t>(s.size()));
  WriteUnicodeString(s);
}

// Empty text writes the length 0, not FNullAsLen as WriteUS_VARBYTE does, so it stays apart from
// NULL.
void TTDSWriteMemoryStream::WriteUS_VARCHARA(const void* buffer, size_t count, bool /*isPLP*/) {
  CheckUS_VARBYTESize(count, 0xFFFF);
  WriteWord(static_cast<uint16_t>(count));
  Write(buffer, count);
}

void TTDSWriteMemoryStream::WriteUS_VARCHARW(WideStringView s, bool /*isPLP*/) {
  const size_t bytes = s.size() * 2;
  // The byte count is always even, so 32767 units (65534 bytes) still pass and 32768 do not.
  if (bytes > 0xFFFE) RaiseSizeExceeded("US_VARBYTE", bytes, 0xFFFF);
  WriteWord(static_cast<uint16_t>(bytes));
  WriteUnicodeString(s);
}

void TTDSWriteMemoryStream::WriteL_VARCHARA(const void* buffer, size_t count) {
  WriteDWord(static_cast<uint32_t>(count));
  Write(buffer, count);
}

// The length is in bytes, twice the number of units.
void TTDSWriteMemoryStream::WriteL_VARCHARW(WideStringView s) {
  WriteDWord(static_cast<uint32_t>(s.size() * 2));
  WriteUnicodeString(s);
}

void TTDSWriteMemoryStream::WritePLP(const void* buffer, size_t count) {
  WriteUInt64(count);
  // A chunk length of 0 ends the value, so an empty value has no chunk: 12 bytes in all, while 3
  // bytes of data take 8 + 4 + 3 + 4 = 19.
  if (count > 0) {
    CheckPLPChunkSize(count);
    WriteDWord(static_cast<uint32_t>(count));
    Write(buffer, count);
  }
  WriteDWord(0);
}

// Same layout as WritePLP, with the data read from the blob straight into the buffer.
void TTDSWriteMemoryStream::WriteBlobPLP(TBlob& blob) {
  const uint64_t size = static_cast<uint64_t>(blob.Size());
  WriteUInt64(size);
  if (size > 0) {
    CheckPLPChunkSize(size);
    WriteDWord(static_cast<uint32_t>(size));
    WriteBlobToMemoryStream(blob);
  }
  WriteDWord(0);
}

// ---- TTDS7WriteMemoryStream ----

void TTDS7WriteMemoryStream::WriteUS_VARBYTE(const void* buffer, size_t count, bool isPLP) {
  if (!isPLP) {
    // The tighter limit is tested first; the base method would accept up to 0xFFFF. In the PLP
    // form the pointer alone decides: null means NULL, and any other pointer with count 0 is an
    // empty value.
    CheckUS_VARBYTESize(count, MaxShortBytes);
    TTDSWriteMemoryStream::WriteUS_VARBYTE(buffer, count, false);
  } else if (buffer == nullptr) {
    WriteUInt64(~uint64_t{0});  // PLP NULL
  } else {
    WritePLP(buffer, count);
  }
}

// In the PLP form a missing blob is NULL and an empty one is an empty value; in the short form
// both are written as FNullAsLen.
void TTDS7WriteMemoryStream::WriteBlobUS_VARBYTE(TBlob* blob, bool isPLP) {
  if (!isPLP) {
    if (blob != nullptr) CheckUS_VARBYTESize(static_cast<size_t>(blob->Size()), MaxShortBytes);
    TTDSWriteMemoryStream::WriteBlobUS_VARBYTE(blob, false);
  } else if (blob == nullptr) {
    WriteUInt64(~uint64_t{0});  // PLP NULL
  } else {
    WriteBlobPLP(*blob);
  }
}

// There is no NULL case here: a null buffer with count 0 gives an empty PLP value.
void TTDS7WriteMemoryStream::WriteUS_VARCHARA(const void* buffer, size_t count, bool isPLP) {
  if (isPLP) {
    WritePLP(buffer, count);
    return;
  }
  CheckUS_VARBYTESize(count, MaxShortBytes);
  TTDSWriteMemoryStream::WriteUS_VARCHARA(buffer, count, false);
}

void TTDS7WriteMemoryStream::WriteUS_VARCHARW(WideStringView s, bool isPLP) {
  if (isPLP) {
    WritePLP(s.data(), s.size() * 2);
    return;
  }
  // This limit is in characters, while the length that the base method writes is in bytes.
  CheckUS_VARBYTESize(s.size(), MaxShortChars);
  TTDSWriteMemoryStream::WriteUS_VARCHARW(s, false);
}

// ---- TTDSReadMemoryStream ----

TTDSReadMemoryStream::TTDSReadMemoryStream(ReadDataEvent onReadData) : FOnReadData(std::move(onReadData)) {
  KD_ASSERT(FOnReadData != nullptr, "read stream without a read callback");
}

// Adds bytes behind the unread data without moving the read position.
void TTDSReadMemoryStream::Append(const void* data, size_t count) {
  if (count == 0) return;
  CheckBuffer(count);
  std::memcpy(FData.data() + FWritePosition, data, count);
  FWritePosition += count;
}

void TTDSReadMemoryStream::WaitForData(size_t count) {
  while (Unread() < count) FOnReadData(*this);
}

// The whole count has to be buffered before it is skipped; ReadLarge with a null buffer skips
// piece by piece instead.
void TTDSReadMemoryStream::SkipReadData(size_t count) {
  WaitForData(count);
  FReadPosition += count;
}

uint8_t TTDSReadMemoryStream::PeakByte() {
  // The read position stays, so the next read returns the same byte.
  WaitForData(1);
  return FData[FReadPosition];
}

Bytes TTDSReadMemoryStream::ReadB_VARBYTE() {
  Bytes result(ReadByte());
  // Reading the length may already have called the callback; this waits again until the content is
  // complete.
  Read(result.data(), static_cast<ptrdiff_t>(result.size()));
  return result;
}

Bytes TTDSReadMemoryStream::ReadUS_VARBYTE() {
  Bytes result(ReadWord());
  Read(result.data(), static_cast<ptrdiff_t>(result.size()));
  return result;
}

WideString TTDSReadMemoryStream::ReadText(size_t length, bool isAnsi) {
  WideString text;
  if (isAnsi) {
    Bytes bytes(length);
    Read(bytes.data(), static_cast<ptrdiff_t>(length));
    text = Encoding::Default().GetWideString(bytes);
  } else {
    // `length` is in UTF-16 units here but in bytes in the branch above, just as the two length
    // prefixes count.
    text.resize(length);
    Read(text.data(), static_cast<ptrdiff_t>(length * 2));
  }
  // A terminator is not part of the text; zero characters inside it are.
  const size_t end = text.find_last_not_of(u'\0');
  // Every trailing zero goes: "a\0b\0\0" becomes "a\0b", and text of zeros alone becomes empty.
  text.resize(end == WideString::npos ? 0 : end + 1);
  return text;
}

WideString TTDSReadMemoryStream::ReadB_VARCHAR(bool isAnsi) { return ReadText(ReadByte(), isAnsi); }

WideString TTDSReadMemoryStream::ReadUS_VARCHAR(bool isAnsi) { return ReadText(ReadWord(), isAnsi); }

// `offset` applies to the destination, not to the stream. The result is never short: the call
// waits until all of `count` has arrived, or an exception from the callback ends it.
ptrdiff_t TTDSReadMemoryStream::Read(void* buffer, ptrdiff_t offset, ptrdiff_t count) {
  if (count < 0) RaiseNegativeCount(count);
  if (count == 0) return 0;
  WaitForData(static_cast<size_t>(count));
  std::memcpy(static_cast<uint8_t*>(buffer) + offset, FData.data() + FReadPosition, static_cast<size_t>(count));
  FReadPosition += static_cast<size_t>(count);
  return count;
}

void TTDSReadMemoryStream::ReadLarge(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // Asks for more only when nothing is unread, then takes what is there, so a large value need
    // not be in the buffer all at once. A null buffer discards the bytes.
    if (Unread() == 0) FOnReadData(*this);
    const size_t n = std::min(count, Unread());
    if (out != nullptr) {
      std::memcpy(out, FData.data() + FReadPosition, n);
      out += n;
    }
    FReadPosition += n;
    count -= n;
  }
}

void TTDSReadMemoryStream::ReadAtOffset(void* buffer, ptrdiff_t offset, ptrdiff_t count) {
  if (count < 0) RaiseNegativeCount(count);
  // Offsets come from the peer: they must name bytes of this message.
  if (offset < 0) throw Exception("Offset " + std::to_string(offset) + " below 0");
  // Both numbers are known not to be negative here, so the casts cannot turn them into huge sizes.
  // The end is compared with FWritePosition, as the offset counts from the start of the buffer and
  // the read position is neither used nor moved.
  const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(count);
  while (FWritePosition < end) FOnReadData(*this);
  if (count > 0) std::memcpy(buffer, FData.data() + offset, static_cast<size_t>(count));
}

}  // namespace tarnell

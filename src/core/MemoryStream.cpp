/*
 * Keeps the bytes in an array whose size is the capacity, with the length and the position held
 * beside it as plain numbers. Writing first lengthens the stream through SetLength, the one method
 * here that grows the array, then copies and advances. Seek can leave the position between length
 * and capacity; reads there answer nothing, and a write first fills the gap with zeros.
 */
#include "core/MemoryStream.h"

#include <algorithm>
#include <cstring>

#include "core/KdExceptions.h"

namespace tarnell {

MemoryStream::MemoryStream(int capacity) : FData(static_cast<size_t>(std::max(capacity, 0)), 0) {}

void MemoryStream::SetLength(int value) {
  KD_ASSERT(value >= 0, "Negative length");
  // From a capacity of 100, length 101 allocates 150 and length 400 allocates 400, so many small
  // writes cause few reallocations.
  if (Capacity() < value) FData.resize(static_cast<size_t>(std::max(Capacity() + Capacity() / 2, value)), 0);
  // Shortening leaves old bytes in the array, so they are zeroed here even when nothing was
  // allocated.
  if (value > FLength) std::fill(FData.begin() + FLength, FData.begin() + value, 0);
  FLength = value;
}

void MemoryStream::SetPosition(int value) {
  if (value > FLength) SetLength(value);
  FPosition = value;
}

void MemoryStream::Close() {
  // Swapping with an empty temporary gives the memory back, which clear() would not promise.
  Bytes().swap(FData);
  FPosition = FLength = 0;
}

void MemoryStream::Write(const Bytes& buffer, int offset, int count) {
  if (count <= 0) return;
  KD_ASSERT(offset >= 0 && static_cast<size_t>(offset) + count <= buffer.size(), "Index out of range");
  Write(buffer.data() + offset, count);
}

void MemoryStream::Write(const void* buffer, int count) {
  if (count <= 0 || FPosition < 0) return;
  if (FPosition + count > FLength) SetLength(FPosition + count);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition += count;
}

void MemoryStream::WriteByte(uint8_t value) { Write(&value, 1); }

int MemoryStream::Read(Bytes& buffer, int offset, int count) {
  if (count <= 0) return 0;
  KD_ASSERT(offset >= 0 && static_cast<size_t>(offset) + count <= buffer.size(), "Index out of range");
  return Read(buffer.data() + offset, count);
}

int MemoryStream::Read(void* buffer, int count) {
  if (count <= 0 || FPosition < 0 || FPosition >= FLength) return 0;
  const int n = std::min(count, FLength - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int MemoryStream::ReadByte() {
  uint8_t value;
  return Read(&value, 1) == 1 ? value : -1;
}

int MemoryStream::Seek(int offset, int origin) {
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = int64_t{FPosition} + offset; break;
    case 2: target = int64_t{FLength} - offset; break;
    default: KD_ASSERT(false, "Invalid seek origin");
  }
  // With length 10 and capacity 16, Seek(3, 2) gives 7 and Seek(20, 0) gives 16.
  FPosition = static_cast<int>(std::clamp<int64_t>(target, 0, Capacity()));
  return FPosition;
}

Bytes MemoryStream::ToArray() const {
  // Seek may have moved past the length, so the copy is cut there.
  const int n = std::clamp(FPosition, 0, FLength);
  return Bytes(FData.begin(), FData.begin() + n);
}

}  // namespace tarnell

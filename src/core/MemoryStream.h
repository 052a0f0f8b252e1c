// A growable byte stream with a position. Growing past the capacity makes it
// capacity + capacity / 2, or the size needed when that is larger. Reads stop
// at the length; bytes between the length and the capacity are never shown
// (lengthening fills them with zeros).
#pragma once

#include <cstdint>

#include "core/KdStrings.h"

namespace tarnell {

class MemoryStream {
 public:
  explicit MemoryStream(int capacity = 0);

  int Length() const noexcept { return FLength; }
  void SetLength(int value);
  int Position() const noexcept { return FPosition; }
  // A position beyond the length lengthens the stream to it.
  void SetPosition(int value);
  int Capacity() const noexcept { return static_cast<int>(FData.size()); }
  // Releases the data (capacity 0).
  void Close();

  // Nothing for count 0 or less or a negative position.
  void Write(const Bytes& buffer, int offset, int count);
  void Write(const void* buffer, int count);
  void WriteByte(uint8_t value);
  // Up to `count` bytes before the length; answers the number read (0 for a
  // count of 0 or less or a negative position).
  int Read(Bytes& buffer, int offset, int count);
  int Read(void* buffer, int count);
  // The byte at the position (which then advances), or -1 at the length.
  int ReadByte();

  // Origin 0 from the start, 1 from the position, 2 back from the length
  // (length - offset); the result is clamped to 0..capacity and returned.
  int Seek(int offset, int origin);

  // The data array itself (its size is the capacity).
  Bytes& GetBuffer() noexcept { return FData; }
  // A copy of the bytes before the position.
  Bytes ToArray() const;

 private:
  Bytes FData;
  int FPosition = 0;
  int FLength = 0;
};

}  // namespace tarnell

// TReceiveBuffer: an unbounded first-in first-out byte queue made of fixed-size
// chunks, for one producer thread and one consumer thread. Chunks are never moved
// or resized: a write that fills a chunk adds a new one, a read that empties one
// frees it. Byte copies run outside the lock; the lock guards the chunk list and
// both positions. A consumer can wait until enough bytes are present.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/KdSync.h"

namespace tarnell {

class TReceiveBuffer {
 public:
  explicit TReceiveBuffer(int chunkSize);
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;
  ~TReceiveBuffer();

  // Drops every byte (one fresh chunk remains); the closed state stays.
  void Clear();
  // Wakes waiting consumers; a closed buffer still hands out what it holds.
  void CloseBuffer();
  bool Closed();

  // Appends `count` bytes from data + offset.
  void Write(const uint8_t* data, int offset, int count);
  // Removes up to `count` bytes into data + offset (discards them when data is null);
  // returns how many it removed, 0 when empty.
  int Read(uint8_t* data, int offset, int count);
  // True once at least dataLen bytes are stored; false when the buffer is closed with
  // fewer, or after `millisecondsTimeout` (kInfinite: no limit; 0: at once).
  bool WaitForData(int dataLen, uint32_t millisecondsTimeout);
  int DataLength();
  // The byte `index` places after the next one to read, without removing it;
  // an index at or past DataLength() raises seNotEnoughData.
  uint8_t GetByte(int index);
  // The position (from the next byte to read) of the first `searchByte` at or after `index`, or -1.
  int SearchFromIndex(uint8_t searchByte, int index);

  int ChunkSize() const { return FChunkSize; }
  int ChunkCount();

 private:
  using Chunk = std::unique_ptr<uint8_t[]>;
  Chunk NewChunk() const;
  int DataLengthLocked() const;

  const int FChunkSize;
  std::mutex FLockRW;
  // Oldest (being read) at the front, newest (being written) at the back.
  std::deque<Chunk> FChunks;
  int FReadPos = 0;
  int FWritePos = 0;
  bool FClosed = false;
  std::unique_ptr<TEvent> FevDataAvailable;
};

}  // namespace tarnell

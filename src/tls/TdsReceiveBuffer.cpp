#include "tls/TdsReceiveBuffer.h"

#include <algorithm>
#include <cstring>

#include "core/KdDateUtils.h"
#include "core/KdExceptions.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

TReceiveBuffer::TReceiveBuffer(int chunkSize)
    : FChunkSize(chunkSize), FevDataAvailable(CreateNamedEventObject(true, false)) {
  KD_ASSERT(chunkSize > 0, "a receive buffer needs chunks of at least one byte");
  FChunks.push_back(NewChunk());
}

TReceiveBuffer::~TReceiveBuffer() = default;

TReceiveBuffer::Chunk TReceiveBuffer::NewChunk() const {
  return Chunk(new uint8_t[static_cast<size_t>(FChunkSize)]);
}

void TReceiveBuffer::Clear() {
  Chunk fresh = NewChunk();
  std::lock_guard lock(FLockRW);
  FChunks.clear();
  FChunks.push_back(std::move(fresh));
  FReadPos = FWritePos = 0;
}

void TReceiveBuffer::CloseBuffer() {
  std::lock_guard lock(FLockRW);
  FevDataAvailable->SetEvent();
  FClosed = true;
}

bool TReceiveBuffer::Closed() {
  std::lock_guard lock(FLockRW);
  return FClosed;
}

void TReceiveBuffer::Write(const uint8_t* data, int offset, int count) {
  data += offset;
  while (count > 0) {
    uint8_t* chunk;
    int pos;
    {
      std::lock_guard lock(FLockRW);
      chunk = FChunks.back().get();
      pos = FWritePos;
    }
    const int n = std::min(count, FChunkSize - pos);
    std::memcpy(chunk + pos, data, static_cast<size_t>(n));
    // The next chunk is allocated before the lock is taken; the consumer never waits for the heap.
    Chunk next = pos + n == FChunkSize ? NewChunk() : nullptr;
    {
      std::lock_guard lock(FLockRW);
      FWritePos += n;
      if (next) {
        FChunks.push_back(std::move(next));
        FWritePos = 0;
      }
    }
    FevDataAvailable->SetEvent();
    data += n;
    count -= n;
  }
}

int TReceiveBuffer::Read(uint8_t* data, int offset, int count) {
  int done = 0;
  while (done < count) {
    const uint8_t* chunk;
    int pos, n;
    {
      std::lock_guard lock(FLockRW);
      if (FReadPos == FChunkSize && FChunks.size() > 1) {
        FChunks.pop_front();
        FReadPos = 0;
      }
      chunk = FChunks.front().get();
      pos = FReadPos;
      const int end = FChunks.size() == 1 ? FWritePos : FChunkSize;
      n = std::min(count - done, end - pos);
      if (n <= 0) break;
    }
    if (data != nullptr) std::memcpy(data + offset + done, chunk + pos, static_cast<size_t>(n));
    {
      std::lock_guard lock(FLockRW);
      FReadPos += n;
      // A chunk read to its end is freed at once when a newer one exists.
      if (FReadPos == FChunkSize && FChunks.size() > 1) {
        FChunks.pop_front();
        FReadPos = 0;
      }
    }
    done += n;
  }
  return done;
}

bool TReceiveBuffer::WaitForData(int dataLen, uint32_t millisecondsTimeout) {
  const uint32_t start = GetTickCount();
  for (;;) {
    {
      std::lock_guard lock(FLockRW);
      if (DataLengthLocked() >= dataLen) return true;
      if (FClosed) return false;
      // A zero time-out polls: a timed wait, even of nothing, sleeps for the
      // timer's slack (about a tenth of a millisecond), which a poll before
      // every HTTP request over TLS paid.
      if (millisecondsTimeout == 0) return false;
      if (millisecondsTimeout != kInfinite && GetTickCount() - start > millisecondsTimeout) return false;
      // Reset under the lock: a write that lands after the check still sets it before the wait.
      FevDataAvailable->ResetEvent();
    }
    if (FevDataAvailable->WaitFor(millisecondsTimeout) != TWaitResult::wrSignaled) return false;
  }
}

int TReceiveBuffer::DataLengthLocked() const {
  return static_cast<int>(FChunks.size() - 1) * FChunkSize + FWritePos - FReadPos;
}

int TReceiveBuffer::DataLength() {
  std::lock_guard lock(FLockRW);
  return DataLengthLocked();
}

int TReceiveBuffer::ChunkCount() {
  std::lock_guard lock(FLockRW);
  return static_cast<int>(FChunks.size());
}

uint8_t TReceiveBuffer::GetByte(int index) {
  std::lock_guard lock(FLockRW);
  if (index < 0 || index >= DataLengthLocked()) RaiseHvError(THvErrorCode::seNotEnoughData);
  const int at = index + FReadPos;
  return FChunks[static_cast<size_t>(at / FChunkSize)][static_cast<size_t>(at % FChunkSize)];
}

int TReceiveBuffer::SearchFromIndex(uint8_t searchByte, int index) {
  std::lock_guard lock(FLockRW);
  if (index < 0) index = 0;
  const int length = DataLengthLocked();
  for (int i = index; i < length; ++i) {
    const int at = i + FReadPos;
    if (FChunks[static_cast<size_t>(at / FChunkSize)][static_cast<size_t>(at % FChunkSize)] == searchByte) return i;
  }
  return -1;
}

}  // namespace tarnell

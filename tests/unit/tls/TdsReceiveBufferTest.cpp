// The chunked receive buffer: chunk edges, skipping, peeking and searching across
// chunks, waits, and one producer with one consumer on two threads.
#include "tls/TdsReceiveBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "TlsTestUtil.h"

namespace tarnell {
namespace {

using test::ErrorCodeOf;

// Values wrap modulo 256, so bytes are distinct for counts up to 256. Sequence(200, 5) runs from 5
// to 204, and a lost or repeated byte shows up.
std::vector<uint8_t> Sequence(int count, int start = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(start + i);
  return v;
}

TEST(ReceiveBuffer, AFullChunkAddsTheNextAndReadingFreesIt) {
  TReceiveBuffer buffer(16);
  const auto data = Sequence(16);
  buffer.Write(data.data(), 0, 16);
  // The write fills the first chunk exactly, and the next one is added at once, not at the
  // following write.
  EXPECT_EQ(buffer.ChunkCount(), 2);
  EXPECT_EQ(buffer.DataLength(), 16);
  std::vector<uint8_t> out(20);
  // The second argument is an offset into the destination. 20 bytes are asked for and the 16
  // present are returned; Read does not wait for the rest.
  EXPECT_EQ(buffer.Read(out.data(), 2, 20), 16);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 2, out.begin() + 18), data);
  EXPECT_EQ(buffer.ChunkCount(), 1);
  EXPECT_EQ(buffer.DataLength(), 0);
  EXPECT_EQ(buffer.Read(out.data(), 0, 5), 0);
}

TEST(ReceiveBuffer, ReadsAcrossChunkEdgesInAnyPieces) {
  // With size 1 every byte crosses a chunk edge; 3 and 7 fall out of step with the piece sizes,
  // and 64 holds several pieces.
  for (int chunk : {1, 3, 7, 64}) {
    TReceiveBuffer buffer(chunk);
    const auto data = Sequence(200, 5);
    // Writes of 1..13 bytes, reads of 1..11 bytes, interleaved.
    size_t written = 0, read = 0;
    std::vector<uint8_t> out;
    for (int step = 0; read < data.size(); ++step) {
      if (written < data.size()) {
        const int n = std::min<int>(1 + step % 13, static_cast<int>(data.size() - written));
        buffer.Write(data.data(), static_cast<int>(written), n);
        written += static_cast<size_t>(n);
      }
      std::vector<uint8_t> piece(static_cast<size_t>(1 + step % 11));
      const int got = buffer.Read(piece.data(), 0, static_cast<int>(piece.size()));
      out.insert(out.end(), piece.begin(), piece.begin() + got);
      read += static_cast<size_t>(got);
      // Checked after each pair of calls, so a wrong count is caught at the step that made it.
      ASSERT_EQ(buffer.DataLength(), static_cast<int>(written - read)) << "chunk " << chunk;
    }
    EXPECT_EQ(out, data) << "chunk " << chunk;
  }
}

TEST(ReceiveBuffer, SkipPeekAndSearchCountFromTheNextByte) {
  TReceiveBuffer buffer(4);
  const auto data = Sequence(10, 100);  // 100..109 over three chunks
  buffer.Write(data.data(), 0, 10);
  // A null destination drops the bytes and counts them as read.
  EXPECT_EQ(buffer.Read(nullptr, 0, 3), 3);  // skips 100..102
  EXPECT_EQ(buffer.GetByte(0), 103);
  EXPECT_EQ(buffer.GetByte(6), 109);
  EXPECT_EQ(ErrorCodeOf([&] { buffer.GetByte(7); }), THvErrorCode::seNotEnoughData);
  // Positions are relative to the next unread byte, now 103, so 108 is at 5 even though it lies in
  // the third chunk.
  EXPECT_EQ(buffer.SearchFromIndex(108, 0), 5);
  // 104 is at position 1, before the start of the search at 2.
  EXPECT_EQ(buffer.SearchFromIndex(104, 2), -1);
  EXPECT_EQ(buffer.SearchFromIndex(200, 0), -1);
  buffer.Clear();
  EXPECT_EQ(buffer.DataLength(), 0);
  EXPECT_EQ(buffer.ChunkCount(), 1);
}

TEST(ReceiveBuffer, WaitsOnEmptyAndClosedBuffers) {
  TReceiveBuffer buffer(8);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(buffer.WaitForData(1, 0));
  EXPECT_FALSE(buffer.WaitForData(1, 30));
  // The bound is 5 ms below the 30 ms wait to allow for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(25));
  const auto data = Sequence(5);
  buffer.Write(data.data(), 0, 5);
  EXPECT_TRUE(buffer.WaitForData(5, 0));
  buffer.CloseBuffer();
  // Closed: what is there is still handed out, more is not waited for.
  EXPECT_TRUE(buffer.WaitForData(5, kInfinite));
  EXPECT_FALSE(buffer.WaitForData(6, kInfinite));
  EXPECT_TRUE(buffer.Closed());
}

TEST(ReceiveBuffer, CloseWakesAWaitingConsumer) {
  TReceiveBuffer buffer(8);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    buffer.CloseBuffer();
  });
  // Closing ends the wait without data, so the answer is false even though the timeout has not run
  // out.
  EXPECT_FALSE(buffer.WaitForData(1, 10000));
  closer.join();
}

TEST(ReceiveBuffer, OneProducerAndOneConsumerOnTwoThreads) {
  TReceiveBuffer buffer(37);  // an odd chunk size, so writes and reads straddle chunk edges
  constexpr int kTotal = 200000;
  std::thread producer([&] {
    std::vector<uint8_t> piece(97);
    for (int at = 0; at < kTotal;) {
      const int n = std::min(static_cast<int>(1 + at % 97), kTotal - at);
      // The value depends on the position in the whole stream, not in the piece, so the consumer
      // can check it with pieces of another size. The factor 31 is odd, so 256 neighbouring bytes
      // all differ.
      for (int i = 0; i < n; ++i) piece[static_cast<size_t>(i)] = static_cast<uint8_t>((at + i) * 31);
      buffer.Write(piece.data(), 0, n);
      at += n;
    }
    // Closing follows the last write; the bytes still buffered stay readable.
    buffer.CloseBuffer();
  });
  int received = 0;
  bool inOrder = true;
  std::vector<uint8_t> piece(61);
  while (received < kTotal) {
    // A timeout leaves the loop instead of hanging, and the count check below then fails.
    if (!buffer.WaitForData(1, 10000)) break;
    const int got = buffer.Read(piece.data(), 0, static_cast<int>(piece.size()));
    // Collected in a flag, so 200,000 bytes need one expectation.
    for (int i = 0; i < got; ++i) inOrder &= piece[static_cast<size_t>(i)] == static_cast<uint8_t>((received + i) * 31);
    received += got;
  }
  // The loop has no early return, so the join is reached; destroying a thread that is still
  // joinable would end the program.
  producer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(buffer.DataLength(), 0);
}

}  // namespace
}  // namespace tarnell

/*
 * Exercises an in-memory byte stream through three quantities: position, length and capacity.
 * Writing past the length raises it and grows the buffer when needed, reads stop at the length,
 * and seeks are clamped to the range from zero to the capacity. Each test builds its own stream,
 * so only the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "core/MemoryStream.h"

using namespace tarnell;

TEST(MemoryStream, WriteGrowsAndToArrayStopsAtThePosition) {
  MemoryStream ms(4);
  const Bytes data{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ms.Write(data, 0, 10);
  EXPECT_EQ(ms.Capacity(), 10);  // 4 + 2 is too small
  EXPECT_EQ(ms.Length(), 10);
  EXPECT_EQ(ms.Position(), 10);
  EXPECT_EQ(ms.ToArray(), data);
  ms.SetPosition(3);
  EXPECT_EQ(ms.ToArray(), (Bytes{0, 1, 2}));
  ms.WriteByte(0xAA);
  ms.Write(data, 0, 0);
  ms.Write(data, 0, -1);
  EXPECT_EQ(ms.Position(), 4);
  EXPECT_EQ(ms.Length(), 10);
  // Starts at position 4 and ends at 12. Half as much again as the capacity of 10 gives 15, which
  // is enough, so 15 is taken rather than 12.
  ms.Write(data, 0, 8);  // past the end: 12 > 10 grows to 15
  EXPECT_EQ(ms.Length(), 12);
  EXPECT_EQ(ms.Capacity(), 15);
}

TEST(MemoryStream, ReadsStopAtTheLengthNotTheCapacity) {
  MemoryStream ms(64);
  ms.Write(Bytes{1, 2, 3}, 0, 3);
  ms.SetPosition(0);
  Bytes buffer(10, 0xEE);
  EXPECT_EQ(ms.Read(buffer, 0, 10), 3);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{1, 2, 3, 0xEE}));
  EXPECT_EQ(ms.Read(buffer, 0, 10), 0);
  EXPECT_EQ(ms.ReadByte(), -1);
  ms.SetPosition(1);
  EXPECT_EQ(ms.ReadByte(), 2);
  EXPECT_EQ(ms.Read(buffer, 0, 0), 0);
}

TEST(MemoryStream, SeekFromTheEndCountsFromTheLength) {
  MemoryStream ms(100);
  ms.Write(Bytes{1, 2, 3, 4, 5}, 0, 5);
  // An origin of 2 subtracts the offset from the length: 5 - 2 = 3.
  EXPECT_EQ(ms.Seek(2, 2), 3);
  EXPECT_EQ(ms.ReadByte(), 4);
  EXPECT_EQ(ms.Seek(-1, 1), 3);
  EXPECT_EQ(ms.Seek(-7, 0), 0);      // clamped
  EXPECT_EQ(ms.Seek(1000, 0), 100);  // clamped to the capacity
  Bytes buffer(4);
  EXPECT_EQ(ms.Read(buffer, 0, 4), 0);  // nothing readable past the length
}

TEST(MemoryStream, ShrinkAndRegrowShowsZerosNotOldBytes) {
  MemoryStream ms(16);
  ms.Write(Bytes{9, 9, 9, 9}, 0, 4);
  ms.SetLength(1);
  ms.SetLength(4);
  ms.SetPosition(0);
  Bytes buffer(4);
  EXPECT_EQ(ms.Read(buffer, 0, 4), 4);
  EXPECT_EQ(buffer, (Bytes{9, 0, 0, 0}));
  ms.SetPosition(8);  // beyond the length: the gap reads as zeros
  EXPECT_EQ(ms.Length(), 8);
  ms.Close();
  EXPECT_EQ(ms.Capacity(), 0);
  EXPECT_EQ(ms.Length(), 0);
}

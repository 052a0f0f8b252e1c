/*
 * Checks the byte-level helpers: conversion between numbers and little-endian bytes, typed reads
 * and writes in raw memory, string access through pointers, and block copies. Overloads that
 * receive a byte vector check its bounds and assert, and the tests probe them just past the end.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/Marshal.h"

using namespace tarnell;

TEST(BitConverter, LittleEndianBytes) {
  EXPECT_EQ(BitConverter::GetBytes(uint16_t{0x0102}), (Bytes{2, 1}));
  EXPECT_EQ(BitConverter::GetBytes(uint32_t{0x01020304}), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(BitConverter::GetBytes(int64_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(BitConverter::GetBytes(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(BitConverter::GetBytes(1.0f), (Bytes{0, 0, 0x80, 0x3F}));
  const Bytes b{0xFF, 4, 3, 2, 1, 0, 0, 0, 0};
  // Offset 1 skips the leading 0xFF, which shows that unaligned positions are read correctly.
  EXPECT_EQ(BitConverter::ToUInt32(b, 1), 0x01020304u);
  EXPECT_EQ(BitConverter::ToInt16(b, 0), 0x04FF);
  EXPECT_EQ(BitConverter::ToInt64(b, 1), 0x01020304);
  EXPECT_EQ(BitConverter::ToInt32(b.data() + 1), 0x01020304);
  // Eight bytes from offset 2 would need ten, and the vector has nine.
  EXPECT_THROW(BitConverter::ToInt64(b, 2), EAssertionFailed);
  EXPECT_EQ(BitConverter::DoubleToInt64Bits(BitConverter::Int64BitsToDouble(0x400921FB54442D18)),
            0x400921FB54442D18);
  EXPECT_TRUE(BitConverter::IsLittleEndian);
}

TEST(Marshal, RawMemoryAccess) {
  void* block = Marshal::AllocHGlobal(16);
  Marshal::WriteInt32(block, 4, -5);
  Marshal::WriteInt16(block, int16_t{0x1234});
  Marshal::WriteIntPtr(block, 8, block);
  EXPECT_EQ(Marshal::ReadInt32(block, 4), -5);
  EXPECT_EQ(Marshal::ReadByte(block, 0), 0x34);
  EXPECT_EQ(Marshal::ReadIntPtr(block, 8), block);
  // Given a double, WriteInt64 stores its bit pattern and does not convert 2.5 to an integer.
  Marshal::WriteInt64(block, 2.5);
  EXPECT_EQ(BitConverter::ToDouble(block), 2.5);
  // Reallocation may move the block, so the old pointer must be replaced by the result.
  block = Marshal::ReallocHGlobal(block, 4096);
  EXPECT_EQ(Marshal::ReadInt64(block), BitConverter::DoubleToInt64Bits(2.5));
  Marshal::FreeHGlobal(block);
}

TEST(Marshal, StringsAndCopies) {
  const uint8_t ab[] = {0x41, 0x42, 0x00, 0x43};
  // The length is an upper limit: reading stops at the zero byte at index 2.
  EXPECT_EQ(Marshal::PtrToStringAnsi(ab, 5), "AB");
  EXPECT_EQ(Marshal::PtrToStringAnsi(ab, 1), "A");
  EXPECT_EQ(Marshal::PtrToStringAnsi(ab), "AB");
  EXPECT_EQ(Marshal::PtrToStringAnsi(nullptr, 3), "");
  const char16_t wide[] = u"xyz";
  EXPECT_EQ(Marshal::PtrToStringUni(wide, 2), u"xy");
  const WideString s = u"keep";
  // The result is the string's own buffer, not a copy, so it is valid only while s lives and must
  // not be freed.
  EXPECT_EQ(Marshal::StringToHGlobalUni(s), s.c_str());
  Bytes bytes{1, 2, 3, 4};
  uint8_t raw[2];
  Marshal::Copy(bytes, 2, raw, 2);
  EXPECT_EQ(raw[0], 3);
  Marshal::Copy(raw, bytes, 0, 2);
  EXPECT_EQ(bytes, (Bytes{3, 4, 3, 4}));
  EXPECT_THROW(Marshal::Copy(raw, bytes, 3, 2), EAssertionFailed);
}

TEST(Buffer, BlockCopyIsOverlapSafe) {
  Bytes b{1, 2, 3, 4, 5, 6};
  // Source and target overlap in bytes 2 and 3. A plain forward copy would reread bytes already
  // overwritten and end in 1, 2 instead of 3, 4.
  Buffer::BlockCopy(b, 0, b, 2, 4);
  EXPECT_EQ(b, (Bytes{1, 2, 1, 2, 3, 4}));
  std::vector<int32_t> words{0, 0};
  // Offsets count bytes, not elements, so 4 addresses words[1].
  Buffer::BlockCopy(b, 0, words, 4, 4);
  EXPECT_EQ(words[1], 0x02010201);
  EXPECT_THROW(Buffer::BlockCopy(b, 4, words, 0, 4), EAssertionFailed);
  Buffer::SetByte(words.data(), 0, 7);
  EXPECT_EQ(Buffer::GetByte(words.data(), 0), 7);
}

/*
 * Pins the byte layout, buffer growth and error behaviour of the TDS write and read streams.
 * Expected bytes are mostly spelled out by hand, and the length-prefixed and blob cases run the
 * same call against a base stream and a TDS 7 stream, which differ in how they encode empty values
 * and in their size limits. Read tests append bytes to a stream whose callback supplies further
 * packets from a queue when a read needs more than is held. Exact exception texts are compared
 * too, so rewording a message breaks tests here.
 */
#include <gtest/gtest.h>

#include <deque>

#include "core/Blob.h"
#include "core/KdExceptions.h"
#include "sqlserver/TdsMemoryStream.h"

using namespace tarnell;

namespace {

// Takes the range between the two positions, so on a read stream that has consumed bytes this
// yields the unread remainder, not everything appended.
Bytes Written(const TTDSMemoryStream& s) {
  return Bytes(s.GetBuffer() + s.ReadPosition(), s.GetBuffer() + s.WritePosition());
}

// A read stream fed from a queue of "packets"; counts the callbacks.
struct FedReader {
  std::deque<Bytes> packets;
  int calls = 0;
  // The callback captures this object's address, so a FedReader has to stay where it was built; a
  // copied callback would still drain the original's queue.
  TTDSReadMemoryStream stream{[this](TTDSReadMemoryStream& s) {
    ++calls;
    // Throwing is what ends a read that asks for more than the test queued; calling front() on an
    // empty deque would be undefined.
    if (packets.empty()) throw Exception("no more packets");
    // The packet is destroyed right after this, so the stream must have taken its own copy of the
    // bytes.
    s.Append(packets.front().data(), packets.front().size());
    packets.pop_front();
  }};
};

}  // namespace

TEST(TdsMemoryStream, GrowthRule) {
  TTDSWriteMemoryStream a;
  EXPECT_EQ(a.Capacity(), 4096u);
  Bytes data(10000, 0x5A);
  // One byte beyond the initial 4096 doubles the buffer to 8192.
  a.Write(data.data(), 4097);
  EXPECT_EQ(a.Capacity(), 8192u);

  TTDSWriteMemoryStream b;
  b.Write(data.data(), data.size());
  // Doubling would give 8192, too small for 10000 bytes, so the capacity becomes exactly the size
  // needed.
  EXPECT_EQ(b.Capacity(), 10000u);
  EXPECT_EQ(Written(b), data);
}

TEST(TdsMemoryStream, ClearShrinksOnlyAbove32K) {
  // 32768 is the largest capacity kept by Clear; one byte more drops it back to the initial 4096.
  for (auto [size, expected] : {std::pair<size_t, size_t>{32768, 32768}, {32769, 4096}}) {
    TTDSWriteMemoryStream s;
    s.Grow(size);
    ASSERT_EQ(s.Capacity(), size);
    s.WriteByte(1);
    s.Clear();
    EXPECT_EQ(s.Capacity(), expected);
    EXPECT_EQ(s.WritePosition(), 0u);
  }
}

// Shrink acts once 32768 bytes have been consumed. At 32767 the read position stays put; at 32768
// the three unread bytes end up at offset 0, giving read position 0 and write position 3.
// Consumed() reports the same total in both cases, until Reset sets it to zero.
TEST(TdsMemoryStream, ShrinkMovesUnreadBytesAfter32K) {
  for (size_t consumed : {32767u, 32768u}) {
    FedReader r;
    Bytes data(consumed + 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    r.stream.Append(data.data(), data.size());
    r.stream.SkipReadData(consumed);
    r.stream.Shrink();
    if (consumed < 32768) {
      EXPECT_EQ(r.stream.ReadPosition(), consumed);
    } else {
      EXPECT_EQ(r.stream.ReadPosition(), 0u);
      EXPECT_EQ(r.stream.WritePosition(), 3u);
    }
    EXPECT_EQ(Written(r.stream), Bytes(data.end() - 3, data.end()));
    EXPECT_EQ(r.stream.Consumed(), consumed);  // token ends stay measurable across Shrink
    r.stream.Reset();
    EXPECT_EQ(r.stream.Consumed(), 0u);
  }
}

// Apart from the negative number, the integers are chosen so that their bytes count up from 01 to
// 0B in the output, which makes a swapped byte order easy to spot. 1.0f is 0x3F800000 and -2.0 is
// 0xC000000000000000, so their significant bytes come last.
TEST(TdsMemoryStream, FixedSizeWritersAreLittleEndian) {
  TTDSWriteMemoryStream s;
  s.WriteByte(0x01);
  s.WriteWord(0x0302);
  s.WriteInt32(-2);
  s.WriteUInt64(0x0B0A090807060504ull);
  s.WriteSingle(1.0f);
  s.WriteDouble(-2.0);
  EXPECT_EQ(Written(s), (Bytes{0x01, 0x02, 0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                               0x0B, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}));
}

TEST(TdsMemoryStream, SkipAndPatch) {
  TTDSWriteMemoryStream s;
  // Reserves eight bytes to be filled in later; the 0xEE then lands at offset 8 and leaves the
  // write position at 9.
  s.SkipWriteData(8);
  s.WriteByte(0xEE);
  const uint8_t len[2] = {0x12, 0x34};
  s.WriteToOffset(len, 2, 2);
  EXPECT_EQ(s.WritePosition(), 9u);
  EXPECT_EQ(s.GetBuffer()[2], 0x12);
  EXPECT_EQ(s.GetBuffer()[3], 0x34);
  EXPECT_THROW(s.WriteToOffset(len, 2, -1), EAssertionFailed);
  // Skipping does not grow the buffer: from position 9, a skip of the full capacity would pass its
  // end and is refused.
  EXPECT_THROW(s.SkipWriteData(s.Capacity()), EAssertionFailed);
  // Patching past the end grows the buffer but does not move the write position.
  s.WriteToOffset(len, 2, 5000);
  EXPECT_GE(s.Capacity(), 5002u);
  EXPECT_EQ(s.WritePosition(), 9u);
}

TEST(TdsMemoryStream, LengthPrefixedWriters) {
  const uint8_t abc[] = {0xAA, 0xBB, 0xCC};
  struct Case {
    const char* name;
    // Takes the base type, so one lambda serves both streams and any difference between the two
    // expected columns comes from the TDS 7 class.
    std::function<void(TTDSWriteMemoryStream&)> write;
    Bytes base, tds7;
  } cases[] = {
      {"B_VARBYTE", [&](auto& s) { s.WriteB_VARBYTE(abc, 3); }, {3, 0xAA, 0xBB, 0xCC}, {3, 0xAA, 0xBB, 0xCC}},
      {"B_VARBYTE empty", [&](auto& s) { s.WriteB_VARBYTE(abc, 0); }, {0}, {0}},
      {"L_VARBYTE", [&](auto& s) { s.WriteL_VARBYTE(abc, 3); }, {3, 0, 0, 0, 0xAA, 0xBB, 0xCC}, {3, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
      {"L_VARBYTE empty is NULL in TDS 7", [&](auto& s) { s.WriteL_VARBYTE(abc, 0); }, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"US_VARBYTE", [&](auto& s) { s.WriteUS_VARBYTE(abc, 3); }, {3, 0, 0xAA, 0xBB, 0xCC}, {3, 0, 0xAA, 0xBB, 0xCC}},
      {"US_VARBYTE empty is NULL in TDS 7", [&](auto& s) { s.WriteUS_VARBYTE(abc, 0); }, {0, 0}, {0xFF, 0xFF}},
      {"US_VARCHARA empty is empty text", [&](auto& s) { s.WriteUS_VARCHARA(abc, 0); }, {0, 0}, {0, 0}},
      {"US_VARCHARA", [&](auto& s) { s.WriteUS_VARCHARA(std::string_view("hi")); }, {2, 0, 'h', 'i'}, {2, 0, 'h', 'i'}},
      {"B_VARCHARA", [&](auto& s) { s.WriteB_VARCHARA("hi"); }, {2, 'h', 'i'}, {2, 'h', 'i'}},
      {"B_VARCHARW counts characters", [&](auto& s) { s.WriteB_VARCHARW(u"hi"); }, {2, 'h', 0, 'i', 0}, {2, 'h', 0, 'i', 0}},
      {"US_VARCHARW counts bytes", [&](auto& s) { s.WriteUS_VARCHARW(u"hi"); }, {4, 0, 'h', 0, 'i', 0}, {4, 0, 'h', 0, 'i', 0}},
      {"L_VARCHARA", [&](auto& s) { s.WriteL_VARCHARA(std::string_view("hi")); }, {2, 0, 0, 0, 'h', 'i'}, {2, 0, 0, 0, 'h', 'i'}},
      {"L_VARCHARW", [&](auto& s) { s.WriteL_VARCHARW(u"hi"); }, {4, 0, 0, 0, 'h', 0, 'i', 0}, {4, 0, 0, 0, 'h', 0, 'i', 0}},
      {"Unicode string without length", [&](auto& s) { s.WriteUnicodeString(u"\u20AC"); }, {0xAC, 0x20}, {0xAC, 0x20}},
  };
  for (auto& c : cases) {
    // Fresh streams for each case, because the comparison covers everything written since the
    // start.
    TTDSWriteMemoryStream base;
    TTDS7WriteMemoryStream tds7;
    c.write(base);
    c.write(tds7);
    EXPECT_EQ(Written(base), c.base) << c.name;
    EXPECT_EQ(Written(tds7), c.tds7) << c.name;
  }
}

TEST(TdsMemoryStream, PlpWriters) {
  const uint8_t abc[] = {0xAA, 0xBB, 0xCC};
  TTDS7WriteMemoryStream s;
  s.WriteUS_VARBYTE(abc, 3, true);
  // A PLP value is an eight-byte total length, then a chunk with its own four-byte length, then a
  // zero chunk length as terminator: 8 + 4 + 3 + 4 = 19 bytes here.
  EXPECT_EQ(Written(s), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0}));

  s.Reset();
  // The pointer separates NULL from empty: a null pointer gives eight 0xFF bytes, while a valid
  // pointer with count 0 gives a zero total and the terminator, twelve zero bytes.
  s.WriteUS_VARBYTE(nullptr, 0, true);
  EXPECT_EQ(Written(s), Bytes(8, 0xFF));

  s.Reset();
  s.WriteUS_VARBYTE(abc, 0, true);  // empty, not NULL
  EXPECT_EQ(Written(s), Bytes(12, 0));

  s.Reset();
  // Both lengths count bytes, so one UTF-16 character is announced as 2.
  s.WriteUS_VARCHARW(u"h", true);
  EXPECT_EQ(Written(s), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'h', 0, 0, 0, 0, 0}));

  s.Reset();
  s.WriteUS_VARCHARA(nullptr, 0, true);  // never NULL
  EXPECT_EQ(Written(s), Bytes(12, 0));
}

TEST(TdsMemoryStream, BlobWriters) {
  auto blobOf = [](const Bytes& bytes) {
    Ref<TBlob> blob = MakeShared<TBlob>(false);
    // Without bytes the blob is left unwritten, which is the empty blob that the cases below tell
    // apart from a null pointer.
    if (!bytes.empty()) blob->Write(0, static_cast<int64_t>(bytes.size()), bytes.data());
    return blob;
  };
  Ref<TBlob> abc = blobOf({0xAA, 0xBB, 0xCC});
  Ref<TBlob> empty = blobOf({});
  struct Case {
    const char* name;
    // The base stream ignores the PLP flag and writes the plain two-byte prefix; in TDS 7 the flag
    // also makes a missing blob (NULL) differ from an empty one, which without it both become
    // 0xFFFF.
    std::function<void(TTDSWriteMemoryStream&)> write;
    Bytes base, tds7;
  } cases[] = {
      {"whole", [&](auto& s) { s.WriteBlobToMemoryStream(*abc); }, {0xAA, 0xBB, 0xCC}, {0xAA, 0xBB, 0xCC}},
      {"B_VARBYTE", [&](auto& s) { s.WriteBlobB_VARBYTE(*abc); }, {3, 0xAA, 0xBB, 0xCC}, {3, 0xAA, 0xBB, 0xCC}},
      {"L_VARBYTE", [&](auto& s) { s.WriteBlobL_VARBYTE(*abc); }, {3, 0, 0, 0, 0xAA, 0xBB, 0xCC},
       {3, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
      {"L_VARBYTE empty", [&](auto& s) { s.WriteBlobL_VARBYTE(*empty); }, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"US_VARBYTE", [&](auto& s) { s.WriteBlobUS_VARBYTE(abc.Get()); }, {3, 0, 0xAA, 0xBB, 0xCC},
       {3, 0, 0xAA, 0xBB, 0xCC}},
      {"US_VARBYTE empty", [&](auto& s) { s.WriteBlobUS_VARBYTE(empty.Get()); }, {0, 0}, {0xFF, 0xFF}},
      {"US_VARBYTE none", [&](auto& s) { s.WriteBlobUS_VARBYTE(nullptr); }, {0, 0}, {0xFF, 0xFF}},
      {"US_VARBYTE PLP", [&](auto& s) { s.WriteBlobUS_VARBYTE(abc.Get(), true); }, {3, 0, 0xAA, 0xBB, 0xCC},
       {3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0}},
      {"US_VARBYTE PLP none", [&](auto& s) { s.WriteBlobUS_VARBYTE(nullptr, true); }, {0, 0}, Bytes(8, 0xFF)},
      {"US_VARBYTE PLP empty", [&](auto& s) { s.WriteBlobUS_VARBYTE(empty.Get(), true); }, {0, 0}, Bytes(12, 0)},
  };
  for (auto& c : cases) {
    TTDSWriteMemoryStream base;
    TTDS7WriteMemoryStream tds7;
    c.write(base);
    c.write(tds7);
    EXPECT_EQ(Written(base), c.base) << c.name;
    EXPECT_EQ(Written(tds7), c.tds7) << c.name;
  }

  // One byte over the TDS 7 limit for a value without PLP.
  Ref<TBlob> big = blobOf(Bytes(8001, 1));
  TTDS7WriteMemoryStream tds7;
  try {
    tds7.WriteBlobUS_VARBYTE(big.Get());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "US_VARBYTE size 8001 exceeds max length 8000");
  }
  EXPECT_THROW(tds7.WriteBlobB_VARBYTE(*big), Exception);
  // Both refusals must come before the length prefix is written, or a half-written value would
  // stay in the stream.
  EXPECT_EQ(tds7.WritePosition(), 0u);
  // The same blob passes as PLP, which is not bound by the 8000-byte limit.
  tds7.WriteBlobUS_VARBYTE(big.Get(), true);
  EXPECT_EQ(tds7.WritePosition(), 8u + 4u + 8001u + 4u);
}

TEST(TdsMemoryStream, SizeLimits) {
  Bytes big(70000, 'x');
  const WideString w4000(4000, u'x'), w4001(4001, u'x'), w32768(32768, u'x');
  TTDS7WriteMemoryStream tds7;
  TTDSWriteMemoryStream base;

  EXPECT_NO_THROW(tds7.WriteUS_VARCHARW(w4000));
  try {
    tds7.WriteUS_VARCHARW(w4001);
    FAIL();
  } catch (const Exception& e) {
    // For wide text the message counts characters, 4000 of them being 8000 bytes, although it
    // names US_VARBYTE.
    EXPECT_STREQ(e.what(), "US_VARBYTE size 4001 exceeds max length 4000");
  }
  EXPECT_NO_THROW(tds7.WriteUS_VARCHARW(w4001, true));
  EXPECT_NO_THROW(tds7.WriteUS_VARBYTE(big.data(), 8000));
  EXPECT_THROW(tds7.WriteUS_VARBYTE(big.data(), 8001), Exception);
  EXPECT_THROW(tds7.WriteUS_VARCHARA(big.data(), 8001), Exception);
  EXPECT_NO_THROW(tds7.WriteUS_VARCHARA(big.data(), big.size(), true));

  EXPECT_NO_THROW(base.WriteUS_VARBYTE(big.data(), 65535));
  try {
    base.WriteUS_VARBYTE(big.data(), 65536);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "US_VARBYTE size 65536 exceeds max length 65535");
  }
  // 32768 characters take 65536 bytes, one more than the two-byte prefix can hold.
  EXPECT_THROW(base.WriteUS_VARCHARW(w32768), Exception);

  // A one-byte prefix cannot describe more than 255 bytes: refused rather than
  // written with a wrapped length.
  const size_t before = base.WritePosition();
  try {
    base.WriteB_VARBYTE(big.data(), 256);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "B_VARBYTE size 256 exceeds max length 255");
  }
  EXPECT_THROW(base.WriteB_VARCHARW(WideString(256, u'x')), Exception);
  EXPECT_THROW(base.WriteB_VARCHARA(std::string(256, 'x')), Exception);
  EXPECT_EQ(base.WritePosition(), before);
}

TEST(TdsMemoryStream, ReadersWaitForPackets) {
  FedReader r;
  r.packets = {{0x01, 0x02, 0x03}, {0x04, 0x05}, {0x06, 0x07, 0x08, 0x09}};
  // The temporary vector is gone after this statement, so the read below depends on Append
  // copying.
  r.stream.Append(Bytes{0xAA, 0xBB}.data(), 2);
  EXPECT_EQ(r.stream.ReadWord(), 0xBBAA);
  EXPECT_EQ(r.calls, 0);
  // 8 bytes with none unread: three packets are needed.
  EXPECT_EQ(r.stream.ReadUInt64(), 0x0807060504030201ull);
  // The packets hold 3, 2 and 4 bytes: after two there are 5, after three there are 9, so the
  // eight-byte read leaves 0x09 over.
  EXPECT_EQ(r.calls, 3);
  EXPECT_EQ(r.stream.PeakByte(), 0x09);
  EXPECT_EQ(r.stream.ReadByte(), 0x09);
  // The queue is empty, so the callback's exception passes out through the read.
  EXPECT_THROW(r.stream.ReadByte(), Exception);
}

// No packets are queued, so a reader that took more bytes than its writer produced would end in
// the callback's exception.
TEST(TdsMemoryStream, TypedReaders) {
  FedReader r;
  TTDSWriteMemoryStream w;
  w.WriteInt8(-3);
  w.WriteInt16(-4);
  w.WriteInt32(-5);
  w.WriteInt64(-6);
  w.WriteSingle(1.5f);
  w.WriteDouble(2.25);
  w.WriteB_VARBYTE("\x01\x02", 2);
  w.WriteUS_VARBYTE("\x03", 1);
  w.WriteB_VARBYTE(nullptr, 0);
  r.stream.Append(w.GetBuffer(), w.WritePosition());
  EXPECT_EQ(r.stream.ReadInt8(), -3);
  EXPECT_EQ(r.stream.ReadInt16(), -4);
  EXPECT_EQ(r.stream.ReadInt32(), -5);
  EXPECT_EQ(r.stream.ReadInt64(), -6);
  EXPECT_EQ(r.stream.ReadSingle(), 1.5f);
  EXPECT_EQ(r.stream.ReadDouble(), 2.25);
  EXPECT_EQ(r.stream.ReadB_VARBYTE(), (Bytes{1, 2}));
  EXPECT_EQ(r.stream.ReadUS_VARBYTE(), (Bytes{3}));
  EXPECT_EQ(r.stream.ReadB_VARBYTE(), Bytes{});
  EXPECT_EQ(r.stream.Unread(), 0u);
}

TEST(TdsMemoryStream, VarCharReadsKeepEmbeddedZeros) {
  struct Case {
    // Texts with zeros need an explicit length, since construction from a bare literal stops at
    // the first zero. Trailing zeros are dropped on reading, while one between other characters is
    // kept.
    WideString wire, expected;
  } cases[] = {
      {WideString(u"ab\0", 3), u"ab"},
      {WideString(u"a\0b", 3), WideString(u"a\0b", 3)},
      {WideString(u"\0\0", 2), u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    FedReader r;
    TTDSWriteMemoryStream w;
    w.WriteB_VARCHARW(c.wire);
    // The prefix is written by hand because ReadUS_VARCHAR expects a count of characters, whereas
    // WriteUS_VARCHARW writes a count of bytes.
    w.WriteWord(static_cast<uint16_t>(c.wire.size()));
    w.WriteUnicodeString(c.wire);
    r.stream.Append(w.GetBuffer(), w.WritePosition());
    EXPECT_EQ(r.stream.ReadB_VARCHAR(), c.expected);
    EXPECT_EQ(r.stream.ReadUS_VARCHAR(), c.expected);
  }
}

TEST(TdsMemoryStream, AnsiVarCharReads) {
  FedReader r;
  // Bytes in the ANSI code page (1252 by default): 0x80 is the euro sign.
  const Bytes wire = {3, 'a', 0x80, 0, 4, 0, 'x', 0, 'y', 0};
  r.stream.Append(wire.data(), wire.size());
  EXPECT_EQ(r.stream.ReadB_VARCHAR(true), u"a\u20AC");
  // In ANSI mode the prefix counts bytes: 4 covers x, 0, y, 0, of which the last zero is dropped.
  EXPECT_EQ(r.stream.ReadUS_VARCHAR(true), WideString(u"x\0y", 3));
}

TEST(TdsMemoryStream, RawReads) {
  FedReader r;
  r.stream.Append(Bytes{1, 2, 3, 4}.data(), 4);
  uint8_t out[6] = {};
  // The second argument is the offset in the destination, so three bytes land in out[2] to out[4]
  // and one stays unread.
  EXPECT_EQ(r.stream.Read(out, 2, 3), 3);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[4], 3);
  EXPECT_EQ(r.stream.Read(out, 0), 0);
  try {
    r.stream.Read(out, -1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Count -1 below 0");
  }
  // Here the offset refers to the stream's buffer, so bytes already consumed can be read again,
  // and the read position stays at 3.
  r.stream.ReadAtOffset(out, 0, 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(r.stream.ReadPosition(), 3u);
  // Bytes not received yet are waited for; a negative offset is refused.
  r.packets = {{5, 6}};
  // Offsets 3 to 5 are wanted but four bytes are held, so one callback brings 5 and 6, and out
  // becomes 4, 5, 6.
  r.stream.ReadAtOffset(out, 3, 3);
  EXPECT_EQ(out[2], 6);
  EXPECT_EQ(r.calls, 1);
  // Offset 6 lies just past the six bytes held, and with the queue empty the wait for more throws.
  EXPECT_THROW(r.stream.ReadAtOffset(out, 6, 1), Exception);
  EXPECT_THROW(r.stream.ReadAtOffset(out, -1, 1), Exception);
}

TEST(TdsMemoryStream, SwapRoutines) {
  EXPECT_EQ(SwapWord(0x1234), 0x3412);
  EXPECT_EQ(SwapDWord(0x12345678u), 0x78563412u);
}

TEST(TdsMemoryStream, ReadStreamNeedsCallback) {
  // A missing callback is refused at construction, before a read could run short and need it.
  EXPECT_THROW(TTDSReadMemoryStream(nullptr), EAssertionFailed);
}

/*
 * Checks the SSH packet writers and readers, TSSHDataStream and TSSHDataReader, and the SSH2 forms
 * that add big integers. Numbers are written high byte first, and strings and integers carry a
 * 4-byte length in front. A writer collects bytes in growing storage until ToByteArray copies them
 * out; a reader moves an offset through a byte array and raises seUnexpectedEOP when a read would
 * pass its end. Several tests send a value through both and also compare the bytes in between, so
 * a mistake shared by both sides still shows.
 */
#include "crypto/SSHDataStream.h"

#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

using test::FromHex;
using test::ExpectHvError;
using test::ToHex;

// RFC 4251 section 5: the mpint examples of non-negative values, both ways.
TEST(SSHDataStreamTest, MpintExamplesBothWays) {
  // The value 80 shows the sign rule: its top bit is set, so a zero byte goes in front and the
  // length becomes 2, while 7f stays a single byte. Zero has no bytes at all, just a length of 0.
  const struct {
    const char* value;
    const char* wire;
  } cases[] = {
      {"0", "00000000"},
      {"9a378f9b2e332a7", "00000008 09a378f9b2e332a7"},
      {"80", "00000002 0080"},
      {"7f", "00000001 7f"},
  };
  for (const auto& c : cases) {
    TSSH2DataStream out;
    out.Write(TBigInteger(c.value, 16));
    // Passing the expected text through FromHex and ToHex removes its spaces, so the two texts can
    // be compared.
    EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(FromHex(c.wire))) << c.value;
    const Bytes wire = FromHex(c.wire);
    TSSH2DataReader in(wire);
    EXPECT_EQ(in.ReadMPInt(), TBigInteger(c.value, 16)) << c.value;
    EXPECT_EQ(in.Rest(), 0);
  }
  // Negative values have no form here: writing one fails, and a wire value
  // with its top bit set reads as the unsigned number.
  TSSH2DataStream out;
  ExpectHvError(THvErrorCode::seNegativeUnderflow, [&] { out.Write(TBigInteger("-1234", 16)); });
  const Bytes negative = FromHex("00000002 edcc");
  EXPECT_EQ(TSSH2DataReader(negative).ReadMPInt().ToString(16), "EDCC");
  const Bytes ff = FromHex("00000001 ff");
  EXPECT_EQ(TSSH2DataReader(ff).ReadMPInt().ToString(), "255");
}

TEST(SSHDataStreamTest, ReadsPastTheEndRaiseEndOfPacket) {
  const Bytes four = FromHex("01020304");
  TSSHDataReader exact(four);
  EXPECT_EQ(exact.ReadInt32(), 0x01020304);
  const Bytes three = FromHex("010203");
  TSSHDataReader shortRead(three);
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { shortRead.ReadInt32(); });
  EXPECT_EQ(shortRead.Offset(), 0);  // a failed fixed-size read moves nothing
  // The two bytes are still there after the failed 4-byte read, which lets a caller try a shorter
  // form.
  EXPECT_EQ(shortRead.ReadInt16(), 0x0102);
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { shortRead.ReadInt16(); });
  EXPECT_EQ(shortRead.PeekByte(), 3);
  EXPECT_EQ(shortRead.ReadByte(), 3);
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { shortRead.PeekByte(); });
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { shortRead.ReadByte(); });

  const Bytes truncated = FromHex("00000002 41");
  TSSHDataReader s(truncated);
  // A string read is not undone as a whole: the length is taken first, and the failure comes from
  // the missing second byte of the body.
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { s.ReadString(); });
  EXPECT_EQ(s.Offset(), 4);  // the length was consumed
  // Read as signed this length is -1, read as unsigned it is over four billion; both must end in
  // the same error.
  const Bytes negativeLength = FromHex("ffffffff 41");
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSHDataReader(negativeLength).ReadString(); });
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSHDataReader(negativeLength).ReadMPInt(); });
  // Here the field counts bits. Rounding up to bytes as (bits + 7) / 8 in 32 bits would wrap to 0
  // and pass for an empty number, so the huge count must be caught.
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSH2DataReader(negativeLength).ReadBigIntWithBits(); });
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSH2DataReader(negativeLength).ReadAsBigInteger(); });
  const Bytes hugeBits = FromHex("00000011 0102");  // 17 bits need 3 bytes
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSH2DataReader(hugeBits).ReadBigIntWithBits(); });
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSHDataReader(four).Read(5); });
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSHDataReader(four).Read(-1); });
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { TSSHDataReader(four).ReadInt64(); });

  // A count limits the reader to the first bytes.
  TSSHDataReader limited(four, 2);
  EXPECT_EQ(limited.Rest(), 2);
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { limited.ReadInt32(); });
  // A limit greater than the array is a wrong argument and fails in the constructor, not as an end
  // of packet at a later read.
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { TSSHDataReader(four, 5); });
}

TEST(SSHDataStreamTest, ReaderForms) {
  // In order: an empty string, a false, the integer 80 with its sign zero, an empty integer, a
  // zero byte, a bool, 16-bit and 64-bit numbers, a packet type and the string abc.
  const Bytes data = FromHex("00000000 00 00000002 0080 00000000 00 fe 0102 00000000000001ff 41 00000003 616263");
  TSSH2DataReader r(data);
  EXPECT_TRUE(r.ReadString().empty());
  EXPECT_FALSE(r.ReadBool());
  // The sign zero is on the wire but not in the result.
  EXPECT_EQ(ToHex(r.ReadAsBigInteger()), "80");
  EXPECT_TRUE(r.ReadAsBigInteger().empty());
  EXPECT_EQ(r.ReadByte(), 0);  // the byte after the empty mpint was left unread
  // The byte is fe: a nonzero value other than 1 also reads as true.
  EXPECT_TRUE(r.ReadBool());
  EXPECT_EQ(r.ReadInt16(), 0x0102);
  EXPECT_EQ(r.ReadInt64(), 0x1FF);
  EXPECT_EQ(r.ReadPacketType(), 0x41);
  Bytes buffer(8, 0);
  // Offset 28, where the last string starts. It is saved before the failing read, which may
  // already have moved past the length.
  const int at = r.Offset();
  // The arguments are the place in the buffer and the room there; three bytes do not fit in two.
  ExpectHvError(THvErrorCode::seUnexpectedEOP, [&] { r.ReadString(buffer, 2, 2); });  // room for 2 only
  r.Reset();
  EXPECT_EQ(r.Offset(), 0);
  TSSHDataReader again(data);
  // Skips to the saved offset in a fresh reader by reading and dropping 28 bytes.
  again.Read(at);
  EXPECT_EQ(again.ReadString(buffer, 2, 3), 3);
  EXPECT_EQ(ToHex(buffer), "0000616263000000");
  EXPECT_EQ(again.Rest(), 0);
  EXPECT_TRUE(again.ReadAll().empty());

  const Bytes signedInts = FromHex("ffffffff ffffffff ffffffffffffffff");
  TSSHDataReader s(signedInts);
  EXPECT_EQ(s.ReadInt32(), -1);
  EXPECT_EQ(s.ReadUInt32(), 0xFFFFFFFFu);
  EXPECT_EQ(s.ReadInt64(), -1);
}

TEST(SSHDataStreamTest, BigIntWithBits) {
  // The last value has 17 hex digits, 65 bits, so it does not fit a 64-bit integer.
  for (const char* hex : {"0", "1", "ff", "100", "123456789abcdef01"}) {
    TSSH2DataStream out;
    out.WriteBigIntWithBits(TBigInteger(hex, 16));
    const Bytes wire = out.ToByteArray();
    TSSH2DataReader in(wire);
    EXPECT_EQ(in.ReadBigIntWithBits(), TBigInteger(hex, 16)) << hex;
    EXPECT_EQ(in.Rest(), 0) << hex;
  }
  TSSH2DataStream out;
  out.WriteBigIntWithBits(TBigInteger(0x1FF));
  // The length field holds 9, the number of bits, and two bytes follow. Unlike the mpint form, no
  // sign zero is added.
  EXPECT_EQ(ToHex(out.ToByteArray()), "0000000901ff");
}

TEST(SSHDataStreamTest, WriterForms) {
  TSSH2DataStream w;
  w.WriteBool(true);
  w.WriteBool(false);
  w.WriteInt8(0xAB);
  w.WriteInt16(0x0102);
  w.WriteInt32(0x03040506);
  w.WriteInt64(0x0708090A0B0C0D0EULL);
  w.WritePacketType(94);
  w.WriteAsString(FromHex("cafe"));
  w.WriteAsBigInteger(Bytes{});
  w.WriteAsBigInteger(FromHex("0080"));  // leading zeros are written as they are
  // The top bit of ff is set, so a zero byte is put in front and the length becomes 2.
  w.WriteAsBigInteger(FromHex("ff"));
  EXPECT_EQ(ToHex(w.ToByteArray()),
            "0100ab"
            "0102"
            "03040506"
            "0708090a0b0c0d0e"
            "5e"
            "00000002cafe"
            "00000000"
            "000000020080"
            "0000000200ff");
  // Clear resets the length but keeps the storage: the 41 bytes written fit the initial 256, and
  // that capacity is still there.
  w.Clear();
  EXPECT_EQ(w.DataLength(), 0);
  EXPECT_EQ(w.Capacity(), 256);
  TSSHDataStream plain;
  plain.Write(TBigInteger(5));  // the plain writer has no integer form
  EXPECT_EQ(plain.DataLength(), 0);
}

TEST(SSHDataStreamTest, TextStrings) {
  const WideString eAcute(1, u'\u00E9');
  TSSHDataStream w;
  // The length counts encoded bytes, not characters: this one character takes two bytes in UTF-8
  // and one in the ANSI page.
  w.WriteWStr(eAcute);
  w.WriteAStr(eAcute);  // 0xE9 in the ANSI page (1252)
  w.WriteWStr(u"");
  w.WriteAStr(u"");
  EXPECT_EQ(ToHex(w.ToByteArray()), "00000002c3a9" "00000001e9" "00000000" "00000000");
}

TEST(SSHDataStreamTest, StorageGrowth) {
  TSSHDataStream a;
  a.WriteBuf(Bytes(300, 1));
  // 300 bytes do not fit the initial 256, so the capacity doubles to 512.
  EXPECT_EQ(a.Capacity(), 512);
  TSSHDataStream b;
  b.WriteBuf(Bytes(1000, 1));
  // Doubling to 512 would not hold 1000 bytes, so the storage gets exactly the size needed.
  EXPECT_EQ(b.Capacity(), 1000);
  b.WriteBuf(Bytes(1, 1));
  EXPECT_EQ(b.Capacity(), 2000);
  b.WriteBuf(Bytes(1000, 1));
  EXPECT_EQ(b.Capacity(), 3024);  // 1 KiB steps from here
  // Data exposes the whole storage, spare room included, whereas ToByteArray returns just the 2001
  // bytes written.
  EXPECT_EQ(b.Data().size(), 3024u);
  EXPECT_EQ(b.ToByteArray().size(), 2001u);
  TSSHDataStream empty(0);
  empty.WriteInt8(7);
  // Doubling a capacity of 0 would stay at 0, so growth has to fall back on the size needed.
  EXPECT_EQ(empty.Capacity(), 1);
}

}  // namespace
}  // namespace tarnell

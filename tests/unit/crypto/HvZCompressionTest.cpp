/*
 * Checks the compression object against zlib's own API, so that a mistake made alike in both of
 * its directions can't hide. The packet tests pair it with a peer stream that lives as long and
 * takes the packets in the same order, since a packet may refer back to earlier ones; after a
 * raised error they expect a new stream. The whole-stream tests go through read and write
 * callbacks, with zlib's uncompress as the judge and a cap on the output. Offsets and counts
 * passed by reference go in as limits and come back as results.
 */
#include "crypto/HvZCompression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>

#include "CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::Ascii;

// A zlib stream of the test's own, independent of the object under test.
class TPeerInflate {
 public:
  TPeerInflate() { EXPECT_EQ(inflateInit(&FStream), Z_OK); }
  ~TPeerInflate() { inflateEnd(&FStream); }
  // Inflates the first count bytes of data on the stream kept from earlier calls, so packets must
  // be fed in the order they were compressed.
  Bytes Feed(const Bytes& data, int count) {
    Bytes out(1 << 20);
    // The C interface takes a pointer to non-const bytes, though inflate only reads through it.
    FStream.next_in = const_cast<Bytef*>(data.data());
    FStream.avail_in = static_cast<uInt>(count);
    FStream.next_out = out.data();
    FStream.avail_out = static_cast<uInt>(out.size());
    // A packet that doesn't end the stream gives Z_OK, not Z_STREAM_END, so both count as success.
    const int result = inflate(&FStream, Z_SYNC_FLUSH);
    EXPECT_TRUE(result == Z_OK || result == Z_STREAM_END) << result;
    EXPECT_EQ(FStream.avail_in, 0u);
    // avail_out is the room left over: a packet of 2000 plain bytes leaves 1046576 of the 1048576,
    // and the vector shrinks to 2000.
    out.resize(out.size() - FStream.avail_out);
    return out;
  }

 private:
  // The braces zero the structure before the constructor's body runs. inflateInit reads the
  // allocator fields, and null ones make zlib use its default allocator.
  z_stream FStream{};
};

class TPeerDeflate {
 public:
  TPeerDeflate() { EXPECT_EQ(deflateInit(&FStream, 9), Z_OK); }
  ~TPeerDeflate() { deflateEnd(&FStream); }
  // Deflates data as one packet that a receiver can decode without waiting for more, while the
  // stream and its history go on. The 1024 spare bytes leave room for the header and the flush
  // even when data is a single byte.
  Bytes Packet(const Bytes& data, int flush = Z_SYNC_FLUSH) {
    Bytes out(data.size() + 1024);
    FStream.next_in = const_cast<Bytef*>(data.data());
    FStream.avail_in = static_cast<uInt>(data.size());
    FStream.next_out = out.data();
    FStream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&FStream, flush);
    EXPECT_TRUE(result == Z_OK || result == Z_STREAM_END) << result;
    out.resize(out.size() - FStream.avail_out);
    return out;
  }

 private:
  z_stream FStream{};
};

// Compresses one packet on z's running stream. outCount goes in as the room and comes back as the
// bytes written, which is why the vector is cut to it afterwards.
Bytes Compressed(THvZCompression& z, const Bytes& data) {
  Bytes out(data.size() + 256);
  int outCount = static_cast<int>(out.size());
  z.Compress(data, 0, static_cast<int>(data.size()), out, 0, outCount);
  out.resize(static_cast<size_t>(outCount));
  return out;
}

// Builds text from eight words, so that it compresses well, and from a fixed seed, so that the
// same arguments give the same bytes. The last word is cut to reach the exact size; size 1 keeps
// just the first character of the first word.
Bytes Sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string words[] = {"SELECT ", "name ", "FROM ", "sys.objects ", "WHERE ", "id = ", "42", ";\n"};
  std::string text;
  while (text.size() < size) text += words[rng() % 8];
  text.resize(size);
  return Ascii(text);
}

TEST(HvZCompressionTest, PacketsShareHistoryAndInflateWithAnIndependentStream) {
  THvZCompression z;
  TPeerInflate peer;
  const Bytes packet = Sample(2000, 1);
  const Bytes first = Compressed(z, packet);
  const Bytes second = Compressed(z, packet);
  EXPECT_LT(second.size(), first.size() / 4);  // the repeat refers back to the first packet
  // The peer has to take first before second, whose back-references point into the plain text of
  // first.
  EXPECT_EQ(peer.Feed(first, static_cast<int>(first.size())), packet);
  EXPECT_EQ(peer.Feed(second, static_cast<int>(second.size())), packet);
  // Sizes run from 1 to 1844 bytes on the same two streams, so short packets are coded against a
  // growing history too.
  for (unsigned i = 0; i < 20; ++i) {
    const Bytes p = Sample(1 + i * 97, 10 + i);
    const Bytes c = Compressed(z, p);
    EXPECT_EQ(peer.Feed(c, static_cast<int>(c.size())), p) << i;
  }
}

TEST(HvZCompressionTest, InflatesPacketsOfAnIndependentStream) {
  THvZCompression z;
  TPeerDeflate peer;
  for (unsigned i = 0; i < 20; ++i) {
    const Bytes p = Sample(1 + i * 301, 100 + i);
    // A sync flush ends on a byte boundary and a partial flush need not, so the last bits of one
    // packet may arrive with the next.
    const Bytes c = peer.Packet(p, i % 2 ? Z_SYNC_FLUSH : Z_PARTIAL_FLUSH);
    Bytes out(p.size() + 100, 0);
    // The room is the buffer less the offset of 10. For the 302-byte packet of round 1 the buffer
    // is 402 and the room 392.
    int inOffset = 0, inCount = static_cast<int>(c.size()), outCount = static_cast<int>(out.size()) - 10;
    EXPECT_TRUE(z.Decompress(c, inOffset, inCount, out, 10, outCount));
    EXPECT_EQ(inOffset, static_cast<int>(c.size()));
    EXPECT_EQ(inCount, 0);
    EXPECT_EQ(Bytes(out.begin() + 10, out.begin() + 10 + outCount), p) << i;
  }
}

TEST(HvZCompressionTest, TooSmallOutputRaisesAndStartsANewStream) {
  THvZCompression z;
  const Bytes packet = Sample(4000, 2);
  (void)Compressed(z, packet);  // history that the failure drops
  Bytes out(16);
  int outCount = 16;
  try {
    // Sixteen bytes are too few even though the packet repeats the one before, so the call must
    // raise and not return a cut packet.
    z.Compress(packet, 0, static_cast<int>(packet.size()), out, 0, outCount);
    FAIL() << "no error";
  } catch (const EZLibError& e) {
    EXPECT_STREQ(e.what(), "ZLib error: target buffer may be too small");
  }
  // The next packet opens a new zlib stream: a fresh peer decodes it alone.
  const Bytes next = Compressed(z, packet);
  TPeerInflate fresh;
  // Deflate's method number 8 in the low four bits and the 32K window's code 7 in the high four
  // give 0x78. A packet that carried on the old stream would have no header here.
  EXPECT_EQ(next[0], 0x78);
  EXPECT_EQ(fresh.Feed(next, static_cast<int>(next.size())), packet);
}

TEST(HvZCompressionTest, OutputThatFillsTheRoomExactlyIsRefused) {
  // What fits exactly may leave part of the flushed block inside zlib.
  THvZCompression probe;
  // A throwaway object measures the packed size. z is new as well and gets the same input, so its
  // room matches the packet to the byte.
  const Bytes packet = Sample(3000, 3);
  const Bytes c = Compressed(probe, packet);
  THvZCompression z;
  Bytes out(c.size());
  int outCount = static_cast<int>(c.size());
  EXPECT_THROW(z.Compress(packet, 0, static_cast<int>(packet.size()), out, 0, outCount), EZLibError);
}

TEST(HvZCompressionTest, PartialInputAndFullOutput) {
  TPeerDeflate peer;
  const Bytes p = Sample(5000, 4);
  const Bytes c = peer.Packet(p);
  // Part of a packet: all of it consumed, the bytes decodable so far produced.
  THvZCompression z;
  Bytes out(p.size());
  int half = static_cast<int>(c.size() / 2);
  int inOffset = 0, inCount = half, outCount = static_cast<int>(out.size());
  EXPECT_TRUE(z.Decompress(c, inOffset, inCount, out, 0, outCount));
  EXPECT_EQ(inOffset, half);
  const int firstPart = outCount;
  EXPECT_LT(firstPart, static_cast<int>(p.size()));
  // inOffset is not set again: the first call left it at half, where this one must go on. The
  // counts are renewed, and the output continues at firstPart.
  inCount = static_cast<int>(c.size()) - half;
  outCount = static_cast<int>(out.size()) - firstPart;
  EXPECT_TRUE(z.Decompress(c, inOffset, inCount, out, firstPart, outCount));
  EXPECT_EQ(firstPart + outCount, static_cast<int>(p.size()));
  EXPECT_EQ(out, p);

  // More input than the room takes: false, with the rest described.
  THvZCompression small;
  Bytes room(100);
  inOffset = 0;
  inCount = static_cast<int>(c.size());
  outCount = 100;
  EXPECT_FALSE(small.Decompress(c, inOffset, inCount, room, 0, outCount));
  EXPECT_EQ(outCount, 100);
  EXPECT_GT(inCount, 0);
  // What was taken and what is left must add up to the packet, wherever the input stood when the
  // room ran out.
  EXPECT_EQ(inOffset + inCount, static_cast<int>(c.size()));
  EXPECT_EQ(Bytes(room.begin(), room.end()), Bytes(p.begin(), p.begin() + 100));
}

TEST(HvZCompressionTest, CorruptInputRaisesAndTheNextPacketStartsFresh) {
  THvZCompression z;
  // The first two bytes, 0x74 and 0x68, fail zlib's header check: read as one number they are
  // 29800, which leaves 9 on division by 31, where a valid header leaves 0.
  const Bytes junk = Ascii("this is not a zlib stream at all");
  Bytes out(256);
  int inOffset = 0, inCount = static_cast<int>(junk.size()), outCount = 256;
  EXPECT_THROW(z.Decompress(junk, inOffset, inCount, out, 0, outCount), EZDecompressionError);
  TPeerDeflate peer;
  const Bytes p = Sample(100, 5);
  const Bytes c = peer.Packet(p);
  inOffset = 0;
  inCount = static_cast<int>(c.size());
  outCount = 256;
  EXPECT_TRUE(z.Decompress(c, inOffset, inCount, out, 0, outCount));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outCount), p);
}

// Whole-stream conversions through the two callbacks.
Bytes CompressWhole(THvZCompression& z, const Bytes& data, std::vector<int>* chunks = nullptr) {
  MemoryStream in;
  in.Write(data, 0, static_cast<int>(data.size()));
  in.SetPosition(0);
  Bytes out;
  z.CompressStream(in, [&](MemoryStream&, const Bytes& chunk, int count) {
    // Only the first count bytes of chunk are output, so its size is not used.
    out.insert(out.end(), chunk.begin(), chunk.begin() + count);
    if (chunks) chunks->push_back(count);
  });
  return out;
}

// Hands the packed data over at most piece bytes at a time, so that it reaches the decoder in cuts
// that ignore its structure. cap limits the decompressed bytes.
void DecompressWhole(THvZCompression& z, const Bytes& data, MemoryStream& out, int64_t cap, int piece = 1000) {
  size_t at = 0;
  z.DecompressToStream(
      out,
      [&](MemoryStream&, Bytes& buffer, int count) {
        // The smallest of buffer room, piece and remaining data. With 2500 bytes, a piece of 1000
        // and a large enough buffer, the calls return 1000, 1000, 500 and then 0, which means the
        // end of the input.
        const int n = static_cast<int>(std::min<size_t>({static_cast<size_t>(count), static_cast<size_t>(piece),
                                                         data.size() - at}));
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), n, buffer.begin());
        at += static_cast<size_t>(n);
        return n;
      },
      cap);
}

// Copies the stream's bytes and cuts the copy to Length, since the buffer may be longer than the
// data.
Bytes Contents(const MemoryStream& s) {
  Bytes b = const_cast<MemoryStream&>(s).GetBuffer();
  b.resize(static_cast<size_t>(s.Length()));
  return b;
}

TEST(HvZCompressionTest, WholeStreamsRoundTripWithZlib) {
  THvZCompression z;
  std::mt19937 rng(6);
  Bytes data = Sample(150000, 6);
  const Bytes noise = test::RandomBytes(rng, 70000);  // incompressible: fills the output chunk
  data.insert(data.end(), noise.begin(), noise.end());
  std::vector<int> chunks;
  const Bytes packed = CompressWhole(z, data, &chunks);
  // With a single chunk the loop below would check nothing.
  ASSERT_GT(chunks.size(), 1u);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_GE(chunks[i], 1024);
  uLongf size = static_cast<uLongf>(data.size());
  Bytes check(data.size());
  // uncompress returns Z_OK only for a complete stream with a matching checksum, so this also
  // shows that the end was written.
  ASSERT_EQ(uncompress(check.data(), &size, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
  EXPECT_EQ(check, data);

  MemoryStream out;
  DecompressWhole(z, packed, out, THvZCompression::kDefaultMaxDecompressedSize);
  EXPECT_EQ(Contents(out), data);
}

TEST(HvZCompressionTest, EmptyStreamIsStillAWholeZlibStream) {
  THvZCompression z;
  const Bytes packed = CompressWhole(z, Bytes{});
  ASSERT_FALSE(packed.empty());
  Bytes check(1);
  uLongf size = 1;
  EXPECT_EQ(uncompress(check.data(), &size, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
  EXPECT_EQ(size, 0u);
  MemoryStream out;
  // A cap equal to the output size is enough even at its smallest, 0.
  DecompressWhole(z, packed, out, 0);
  EXPECT_EQ(out.Length(), 0);
}

// The mend against decompression bombs: the caller's cap holds, whatever the
// stream claims.
TEST(HvZCompressionTest, WholeStreamOutputIsCapped) {
  THvZCompression z;
  const Bytes zeros(8 << 20, 0);
  const Bytes bomb = CompressWhole(z, zeros);
  // Deflate reaches about 1032 to 1 at best, so 8388608 zeros come to a little over 8100 bytes.
  ASSERT_LT(bomb.size(), 20000u);
  MemoryStream out;
  try {
    DecompressWhole(z, bomb, out, 1 << 20);
    FAIL() << "no error";
  } catch (const EZDecompressionError& e) {
    EXPECT_STREQ(e.what(), "Decompressed data exceed the allowed size");
  }
  // The cap also covers what was written before the error.
  EXPECT_LE(out.Length(), 1 << 20);
  MemoryStream exact;
  DecompressWhole(z, bomb, exact, 8 << 20);  // a cap equal to the size is enough
  EXPECT_EQ(exact.Length(), 8 << 20);
}

TEST(HvZCompressionTest, TruncatedOrCorruptWholeStreamRaises) {
  THvZCompression z;
  const Bytes data = Sample(50000, 7);
  const Bytes packed = CompressWhole(z, data);
  MemoryStream out;
  const Bytes truncated(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(packed.size() / 2));
  // The cap of 1 MiB is far above the 50000 plain bytes, so the error comes from the callback
  // returning 0 before the stream has ended.
  EXPECT_THROW(DecompressWhole(z, truncated, out, 1 << 20), EZDecompressionError);
  MemoryStream out2;
  EXPECT_THROW(DecompressWhole(z, Ascii("not zlib at all, not at all"), out2, 1 << 20), EZDecompressionError);
  // Bytes after the end of the stream are left alone.
  Bytes trailing = packed;
  trailing.insert(trailing.end(), 5000, 0xEE);
  MemoryStream out3;
  // The larger piece lets one read bring the end of the stream together with trailing bytes, as
  // far as the buffer allows.
  DecompressWhole(z, trailing, out3, 1 << 20, 32768);
  EXPECT_EQ(Contents(out3), data);
}

}  // namespace
}  // namespace tarnell

namespace tarnell {
namespace {

// Through the interface, as the channels hold it; the default cap applies.
TEST(HvZCompressionTest, InterfaceWithTheDefaultCap) {
  const std::shared_ptr<IHvCompression> z = std::make_shared<THvZCompression>();
  const Bytes data = Sample(10000, 8);
  MemoryStream in;
  in.Write(data, 0, static_cast<int>(data.size()));
  in.SetPosition(0);
  Bytes packed;
  z->CompressStream(in, [&](MemoryStream&, const Bytes& chunk, int count) {
    packed.insert(packed.end(), chunk.begin(), chunk.begin() + count);
  });
  bool given = false;
  MemoryStream out;
  z->DecompressToStream(out, [&](MemoryStream&, Bytes& buffer, int count) {
    // The packed data go out in one call, so they must fit in count. Afterwards given makes the
    // callback return 0, the end of the input.
    if (given || static_cast<int>(packed.size()) > count) return 0;
    std::copy(packed.begin(), packed.end(), buffer.begin());
    given = true;
    return static_cast<int>(packed.size());
  });
  EXPECT_EQ(Contents(out), data);
}

}  // namespace
}  // namespace tarnell

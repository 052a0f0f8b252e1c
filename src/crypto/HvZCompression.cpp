#include "crypto/HvZCompression.h"

#include <algorithm>

#include "core/KdExceptions.h"

namespace tarnell {

namespace {

constexpr const char* kTargetTooSmall = "ZLib error: target buffer may be too small";
constexpr const char* kOutputOverCap = "Decompressed data exceed the allowed size";

int CheckDeflate(int result) {
  if (result < 0) throw EZCompressionError("Error");
  return result;
}

int CheckInflate(int result) {
  if (result < 0) throw EZDecompressionError("Error");
  return result;
}

void CheckRange(const Bytes& buffer, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0 && static_cast<size_t>(offset) + static_cast<size_t>(count) <= buffer.size(),
            "compression buffer range outside the array");
}

// Ends a whole-stream conversion's own zlib stream however the conversion leaves.
class TStreamEnd {
 public:
  TStreamEnd(z_stream& stream, int (*end)(z_stream*)) : FStream(stream), FEnd(end) {}
  ~TStreamEnd() { FEnd(&FStream); }
  TStreamEnd(const TStreamEnd&) = delete;
  TStreamEnd& operator=(const TStreamEnd&) = delete;

 private:
  z_stream& FStream;
  int (*FEnd)(z_stream*);
};

}  // namespace

THvZCompression::THvZCompression() : FInBuffer(kInBufferSize), FOutBuffer(kOutBufferSize) {}

THvZCompression::~THvZCompression() {
  CloseDeflate();
  CloseInflate();
}

void THvZCompression::OpenDeflate() {
  if (FCInited) return;
  FZCRec = z_stream{};
  CheckDeflate(deflateInit(&FZCRec, Z_DEFAULT_COMPRESSION));
  FCInited = true;
}

void THvZCompression::OpenInflate() {
  if (FDInited) return;
  FZDRec = z_stream{};
  CheckInflate(inflateInit(&FZDRec));
  FDInited = true;
}

void THvZCompression::CloseDeflate() noexcept {
  if (FCInited) deflateEnd(&FZCRec);
  FCInited = false;
}

void THvZCompression::CloseInflate() noexcept {
  if (FDInited) inflateEnd(&FZDRec);
  FDInited = false;
}

// One deflate call with a partial flush. Output that fills the room exactly is
// refused too: zlib may then hold back the rest of the flushed block, which
// would be lost with the next packet's framing.
void THvZCompression::Compress(const Bytes& inBuffer, int inOffset, int inCount, Bytes& outBuffer, int outOffset,
                               int& outCount) {
  CheckRange(inBuffer, inOffset, inCount);
  CheckRange(outBuffer, outOffset, outCount);
  OpenDeflate();
  try {
    FZCRec.next_in = const_cast<Bytef*>(inBuffer.data() + inOffset);
    FZCRec.avail_in = static_cast<uInt>(inCount);
    FZCRec.next_out = outBuffer.data() + outOffset;
    FZCRec.avail_out = static_cast<uInt>(outCount);
    FZCRec.total_out = 0;
    const int result = CheckDeflate(deflate(&FZCRec, Z_PARTIAL_FLUSH));
    if ((result != Z_OK && result != Z_STREAM_END) || FZCRec.avail_in != 0 || FZCRec.avail_out == 0)
      throw EZLibError(kTargetTooSmall);
    outCount = static_cast<int>(FZCRec.total_out);
  } catch (...) {
    CloseDeflate();  // the next call starts a new stream
    throw;
  }
}

bool THvZCompression::Decompress(const Bytes& inBuffer, int& inOffset, int& inCount, Bytes& outBuffer, int outOffset,
                                 int& outCount) {
  CheckRange(inBuffer, inOffset, inCount);
  CheckRange(outBuffer, outOffset, outCount);
  OpenInflate();
  try {
    FZDRec.next_in = const_cast<Bytef*>(inBuffer.data() + inOffset);
    FZDRec.avail_in = static_cast<uInt>(inCount);
    FZDRec.next_out = outBuffer.data() + outOffset;
    FZDRec.avail_out = static_cast<uInt>(outCount);
    FZDRec.total_out = 0;
    const int result = CheckInflate(inflate(&FZDRec, Z_PARTIAL_FLUSH));
    if (result != Z_OK && result != Z_STREAM_END) throw EZLibError(kTargetTooSmall);
  } catch (...) {
    CloseInflate();
    throw;
  }
  inOffset += inCount - static_cast<int>(FZDRec.avail_in);
  inCount = static_cast<int>(FZDRec.avail_in);
  outCount = static_cast<int>(FZDRec.total_out);
  return inCount == 0;
}

void THvZCompression::CompressStream(MemoryStream& inStream, const THvOnSendData& onSendData) {
  z_stream zs{};
  CheckDeflate(deflateInit(&zs, Z_DEFAULT_COMPRESSION));
  const TStreamEnd end(zs, deflateEnd);
  int pending = 0;
  // Deflates into the output chunk after what is pending; answers zlib's result.
  auto step = [&](int flush) {
    zs.next_out = FOutBuffer.data() + pending;
    zs.avail_out = static_cast<uInt>(kOutBufferSize - pending);
    const int result = CheckDeflate(deflate(&zs, flush));
    pending = kOutBufferSize - static_cast<int>(zs.avail_out);
    return result;
  };
  for (;;) {
    const int got = inStream.Read(FInBuffer, 0, kInBufferSize);
    if (got <= 0) break;
    zs.next_in = FInBuffer.data();
    zs.avail_in = static_cast<uInt>(got);
    do {
      step(Z_NO_FLUSH);
      if (pending >= 1024) {
        onSendData(inStream, FOutBuffer, pending);
        pending = 0;
      }
    } while (zs.avail_in > 0 || zs.avail_out == 0);
  }
  int result;
  do {
    result = step(Z_FINISH);
    if (pending > 0) {
      onSendData(inStream, FOutBuffer, pending);
      pending = 0;
    }
  } while (result != Z_STREAM_END || zs.avail_out == 0);
}

// Stops at the end of the zlib stream (what follows is not read), and refuses
// output beyond maxOutput before writing it, so a small hostile input cannot
// fill memory.
void THvZCompression::DecompressToStream(MemoryStream& outStream, const THvOnReceiveData& onReceiveData,
                                         int64_t maxOutput) {
  z_stream zs{};
  CheckInflate(inflateInit(&zs));
  const TStreamEnd end(zs, inflateEnd);
  int64_t total = 0;
  bool ended = false;
  // Inflates into the whole output chunk and writes what came out; answers the byte count.
  auto step = [&](int flush) {
    zs.next_out = FOutBuffer.data();
    zs.avail_out = static_cast<uInt>(kOutBufferSize);
    const int result = inflate(&zs, flush);
    if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR)) throw EZDecompressionError("Error");
    const int produced = kOutBufferSize - static_cast<int>(zs.avail_out);
    if (produced > maxOutput - total) throw EZDecompressionError(kOutputOverCap);
    total += produced;
    if (produced > 0) outStream.Write(FOutBuffer, 0, produced);
    ended = result == Z_STREAM_END;
    return produced;
  };
  while (!ended) {
    const int got = onReceiveData(outStream, FInBuffer, kInBufferSize);
    if (got < 1) break;
    zs.next_in = FInBuffer.data();
    zs.avail_in = static_cast<uInt>(std::min(got, kInBufferSize));
    uInt before;
    do {
      before = zs.avail_in;
      const int produced = step(Z_NO_FLUSH);
      if (produced == 0 && zs.avail_in == before) break;  // no progress possible
    } while (!ended && (zs.avail_in > 0 || zs.avail_out == 0));
  }
  while (!ended && step(Z_FINISH) > 0) {
  }
  if (!ended) throw EZDecompressionError("Error");  // the input ended inside the stream
}

}  // namespace tarnell

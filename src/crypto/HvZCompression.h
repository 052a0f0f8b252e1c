// Stream compression for the secure channels (SSH transport compression, TLS
// record compression) over zlib.
//
// THvZCompression keeps one deflate and one inflate stream alive across calls,
// so successive packets share their compression history; every Compress and
// Decompress ends on a byte boundary (partial flush) so the peer can decode
// each packet at once. A failed call ends that stream and starts it afresh.
// Whole-stream conversions use streams of their own.
//
// Errors are the core's zlib errors: EZCompressionError / EZDecompressionError
// "Error" for zlib failures, EZLibError "ZLib error: target buffer may be too
// small" when the output room cannot take what a call produces.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/MemoryStream.h"

namespace tarnell {

class IHvCompression {
 public:
  // Receives a chunk of compressed output (the first compressedCount bytes of data).
  using THvOnSendData = std::function<void(MemoryStream& stream, const Bytes& data, int compressedCount)>;
  // Fills data with up to count bytes of compressed input; 0 or less ends the input.
  using THvOnReceiveData = std::function<int(MemoryStream& stream, Bytes& data, int count)>;

  // The output a whole-stream inflate may produce unless its caller sets another cap.
  static constexpr int64_t kDefaultMaxDecompressedSize = 64 * 1024 * 1024;

  virtual ~IHvCompression() = default;

  // Compresses inCount bytes at inOffset into outBuffer at outOffset; outCount
  // is the room on entry and the bytes produced on return.
  virtual void Compress(const Bytes& inBuffer, int inOffset, int inCount, Bytes& outBuffer, int outOffset,
                        int& outCount) = 0;
  // Inflates into outBuffer at outOffset (room in outCount on entry, bytes
  // produced on return); inOffset/inCount describe the input not consumed.
  // True when all input was consumed.
  virtual bool Decompress(const Bytes& inBuffer, int& inOffset, int& inCount, Bytes& outBuffer, int outOffset,
                          int& outCount) = 0;
  // The rest of inStream as one complete zlib stream, handed out in chunks.
  virtual void CompressStream(MemoryStream& inStream, const THvOnSendData& onSendData) = 0;
  // One complete zlib stream from onReceiveData, written to outStream. More
  // than maxOutput bytes of output, or input that ends before the stream
  // does, raise EZDecompressionError.
  virtual void DecompressToStream(MemoryStream& outStream, const THvOnReceiveData& onReceiveData,
                                  int64_t maxOutput) = 0;
  void DecompressToStream(MemoryStream& outStream, const THvOnReceiveData& onReceiveData) {
    DecompressToStream(outStream, onReceiveData, kDefaultMaxDecompressedSize);
  }
};

class THvZCompression : public IHvCompression {
 public:
  THvZCompression();
  THvZCompression(const THvZCompression&) = delete;
  THvZCompression& operator=(const THvZCompression&) = delete;
  ~THvZCompression() override;

  void Compress(const Bytes& inBuffer, int inOffset, int inCount, Bytes& outBuffer, int outOffset,
                int& outCount) override;
  bool Decompress(const Bytes& inBuffer, int& inOffset, int& inCount, Bytes& outBuffer, int outOffset,
                  int& outCount) override;
  void CompressStream(MemoryStream& inStream, const THvOnSendData& onSendData) override;
  using IHvCompression::DecompressToStream;
  void DecompressToStream(MemoryStream& outStream, const THvOnReceiveData& onReceiveData,
                          int64_t maxOutput) override;

 private:
  static constexpr int kInBufferSize = 32768;
  static constexpr int kOutBufferSize = 33792;

  void OpenDeflate();
  void OpenInflate();
  void CloseDeflate() noexcept;
  void CloseInflate() noexcept;

  z_stream FZCRec{};
  bool FCInited = false;
  z_stream FZDRec{};
  bool FDInited = false;
  Bytes FInBuffer;
  Bytes FOutBuffer;
};

}  // namespace tarnell

// TOLEDBStream: the program's data as a COM sequential stream, for a
// provider to read (a large parameter value) or write (a command's output
// stream). It works over a large value or over a platform stream.
#pragma once

#include <iosfwd>
#include <vector>

#include "core/Blob.h"
#include "platform/OleDb.h"

namespace tarnell {

// The caller's stream a command's result is written into (property 1043);
// the caller keeps the stream alive while the command holds this.
class TOLEDBOutputStreamRef : public TSharedObject {
 public:
  explicit TOLEDBOutputStreamRef(std::iostream& stream) : FStream(stream) {}
  std::iostream& Stream() const noexcept { return FStream; }

 private:
  std::iostream& FStream;
};

// How the provider encodes the text it writes into an output stream.
enum class TMSOutputEncoding : uint8_t { oeANSI, oeUTF8, oeUnicode };
// The provider's name of an encoding: "UTF-8", "Unicode", and for ANSI the
// charset of the system's ANSI code page, which Linux has no lookup of: "ASCII".
const char16_t* OutputEncodingName(TMSOutputEncoding encoding);

class TOLEDBStream;
// The streams an owner has handed out and that are still alive.
using TOLEDBStreamList = std::vector<TOLEDBStream*>;

class TOLEDBStream : public com::TComObject<com::ISequentialStream> {
 public:
  enum class TStorageType : uint8_t { stBlob, stStream };

  // Over a large value (not owned; the caller keeps it alive while the
  // provider holds the stream); `streamList` may be null.
  TOLEDBStream(TBlob* blob, TOLEDBStreamList* streamList);
  // Over a platform stream, from its current position.
  explicit TOLEDBStream(std::iostream* stream);

  // S_OK with the count read (0 at the end), S_FALSE on any failure.
  com::HRESULT Read(void* buffer, com::ULONG count, com::ULONG* read) override;
  // S_OK with the count written, S_FALSE on any failure.
  com::HRESULT Write(const void* buffer, com::ULONG count, com::ULONG* written) override;

  int64_t Size() const noexcept { return FSize; }
  TStorageType StorageType() const noexcept { return FStorageType; }

 protected:
  // Leaves the owner's list.
  ~TOLEDBStream() override;

 private:
  int64_t ReadSome(void* buffer, int64_t count);
  void WriteAll(const void* buffer, int64_t count);

  TStorageType FStorageType;
  TBlob* FBlob = nullptr;
  int64_t FPosInBlob = 0;
  std::iostream* FStream = nullptr;
  int64_t FSize = 0;
  TOLEDBStreamList* FStreamList = nullptr;
};

// Reads a provider's stream to its end into `blob` (from its start), in
// pieces of at most 65514 bytes; the failing result of a read, or S_OK.
com::HRESULT ReadStreamInto(com::ISequentialStream* stream, TBlob& blob);

}  // namespace tarnell

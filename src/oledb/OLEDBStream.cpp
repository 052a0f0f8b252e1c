/*
 * Presents a blob or an iostream to COM code as one sequential stream, and drains a provider's
 * stream into a blob. Read and Write call ReadSome and WriteAll, which choose the storage by
 * FStorageType and may throw, and turn exceptions into S_FALSE. A blob needs the position kept in
 * FPosInBlob, which reads and writes share; an iostream keeps its own.
 */
#include "oledb/OLEDBStream.h"

#include <algorithm>
#include <iostream>

#include "core/KdExceptions.h"

namespace tarnell {

using namespace com;

TOLEDBStream::TOLEDBStream(TBlob* blob, TOLEDBStreamList* streamList)
    : FStorageType(TStorageType::stBlob), FBlob(blob), FSize(blob->Size()), FStreamList(streamList) {
  // The list holds a plain pointer that the destructor takes out again, so the list must outlive
  // the stream.
  if (FStreamList) FStreamList->push_back(this);
}

TOLEDBStream::TOLEDBStream(std::iostream* stream) : FStorageType(TStorageType::stStream), FStream(stream) {
  const std::streampos here = stream->tellg();
  stream->seekg(0, std::ios::end);
  FSize = static_cast<int64_t>(stream->tellg());
  stream->seekg(here);
}

TOLEDBStream::~TOLEDBStream() {
  if (FStreamList) std::erase(*FStreamList, this);
}

int64_t TOLEDBStream::ReadSome(void* buffer, int64_t count) {
  if (FStorageType == TStorageType::stBlob) {
    const int64_t n = std::min(FSize - FPosInBlob, count);
    // With size 100 and position 90, a request for 64 bytes reads 10; the next one gives n = 0 and
    // returns 0 without calling the blob.
    const int64_t done = n > 0 ? FBlob->Read(FPosInBlob, n, buffer) : 0;
    FPosInBlob += done;
    return done;
  }
  KD_ASSERT(FStorageType == TStorageType::stStream, "unknown stream storage");
  const int64_t n = std::min(FSize - static_cast<int64_t>(FStream->tellg()), count);
  if (n <= 0) return 0;
  FStream->read(static_cast<char*>(buffer), n);
  // Only bad() raises: meeting the end early sets eofbit and failbit, and the bytes counted by
  // gcount() are still returned.
  if (FStream->bad()) throw Exception("Stream read failed");
  return FStream->gcount();
}

void TOLEDBStream::WriteAll(const void* buffer, int64_t count) {
  if (FStorageType == TStorageType::stBlob) {
    FBlob->Write(FPosInBlob, count, buffer);
    FPosInBlob += count;
    return;
  }
  KD_ASSERT(FStorageType == TStorageType::stStream, "unknown stream storage");
  FStream->write(static_cast<const char*>(buffer), count);
  if (!*FStream) throw Exception("Stream write failed");
}

HRESULT TOLEDBStream::Read(void* buffer, ULONG count, ULONG* read) {
  try {
    const int64_t done = ReadSome(buffer, count);
    if (read) *read = static_cast<ULONG>(done);
    return S_OK;
  } catch (const std::exception&) {
    return S_FALSE;
  }
}

const char16_t* OutputEncodingName(TMSOutputEncoding encoding) {
  switch (encoding) {
    case TMSOutputEncoding::oeUTF8: return u"UTF-8";
    case TMSOutputEncoding::oeUnicode: return u"Unicode";
    case TMSOutputEncoding::oeANSI: break;
  }
  return u"ASCII";
}

HRESULT ReadStreamInto(ISequentialStream* stream, TBlob& blob) {
  std::vector<uint8_t> piece(65514);
  int64_t position = 0;
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream->Read(piece.data(), static_cast<ULONG>(piece.size()), &read);
    if (Failed(hr)) return hr;
    if (read == 0) return S_OK;
    // Short reads leave no gap: pieces of 65514 and 100 bytes go to positions 0 and 65514.
    blob.Write(position, read, piece.data());
    position += read;
  }
}

HRESULT TOLEDBStream::Write(const void* buffer, ULONG count, ULONG* written) {
  try {
    WriteAll(buffer, count);
    FSize += count;
    if (written) *written = count;
    return S_OK;
  } catch (const std::exception&) {
    return S_FALSE;
  }
}

}  // namespace tarnell

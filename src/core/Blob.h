// Large values: text and byte values of any length, held outside the record
// buffer. A TKdBlobData store keeps the bytes in a chain of pieces; a TBlob is
// an 8-bit or UTF-16 view over one store, with an optional rollback store for
// cached updates. Stores are shared objects, so a parameter, a record and its
// rollback copy can share one. TCompressedBlobData keeps a value as one zlib
// piece behind a small header.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/KdSharedObject.h"
#include "core/KdStrings.h"

namespace tarnell {

// The record-set setting (property code 18) that selects compressed large values.
enum class TCompressBlobMode : uint8_t { cbNone, cbClient, cbServer, cbClientServer };

// Header of one piece; Size bytes of data follow it (8-byte aligned).
struct TPieceHeader {
  const void* Blob;  // owner mark: the store whose chain holds the piece, none while unchained
  int32_t Size;      // capacity in data bytes
  int32_t Used;      // data bytes in use, from the start
  TPieceHeader* Prev;
  TPieceHeader* Next;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(TPieceHeader) % 8 == 0, "piece data stays aligned");

class TKdBlobData : public TSharedObject {
 public:
  // A full piece with its header takes exactly 64 KB.
  static constexpr int32_t DefaultPieceSize = 65536 - int32_t(sizeof(TPieceHeader));

  TKdBlobData() = default;

  virtual int64_t GetSize();
  // Smaller truncates; larger appends one zero-filled piece of the missing length.
  virtual void SetSize(int64_t value);
  virtual void Clear();
  // 0 frees every piece; otherwise the used bytes are cut so the total is newSize.
  virtual void Truncate(int64_t newSize);
  // Copies up to count bytes (0: to the end) from position; answers the bytes copied.
  virtual int64_t Read(int64_t position, int64_t count, void* dest);
  // Writes at position (a position beyond the end appends); never leaves gaps.
  virtual void Write(int64_t position, int64_t count, const void* source);

  int64_t GetDataSize() { return TKdBlobData::GetSize(); }
  bool IsEmpty() const { return !FFirstPiece || FFirstPiece->Used == 0; }
  bool IsNull() const { return FIsNull && IsEmpty(); }
  TPieceHeader* FirstPiece() const { return FFirstPiece; }
  int32_t PieceSize() const { return FPieceSize; }
  void SetPieceSize(int32_t value) { FPieceSize = value; }

  // Shrinks every piece to its used bytes.
  void Compress();
  // Packs the value into pieces of at least minPieceSize bytes (0: one piece).
  void Defrag(int64_t minPieceSize = 0);
  // Dest takes this value's chain; this store keeps an equal copy in one new piece.
  void CopyTo(TKdBlobData& dest);

  // Line ends: LF to CR LF (pairs kept, also split across pieces), and back.
  void AddCRString();
  void AddCRUnicode();
  void RemoveCRString();
  void RemoveCRUnicode();

  // Sizes and positions between the UTF-16 form and the ANSI code page form,
  // measured over the whole value (zeros included), characters whole across pieces.
  int64_t GetSizeAnsi();
  int64_t GetSizeUni();
  int64_t TranslatePositionToAnsi(int64_t position);
  int64_t TranslatePositionToUni(int64_t position);

  // Piece primitives.
  static TPieceHeader* AllocPiece(int64_t size);
  void ReallocPiece(TPieceHeader*& piece, int64_t size);
  void FreePiece(TPieceHeader* piece);
  void AppendPiece(TPieceHeader* piece);
  void DeletePiece(TPieceHeader* piece);
  void CompressPiece(TPieceHeader*& piece);

 protected:
  ~TKdBlobData() override;
  void ClearPieces();
  // Replaces the chain by the given one (whose pieces are unchained).
  void AdoptChain(TPieceHeader* first);

  bool FIsNull = true;
  TPieceHeader* FFirstPiece = nullptr;
  int32_t FPieceSize = DefaultPieceSize;

 private:
  template <class Convert>
  void ConvertLineEnds(int unitSize, bool adding, Convert&& convert);
  template <class Visit>
  void ScanTextChunks(bool unicode, Visit&& visit);
  int64_t TranslatePosition(bool unicodeStore, int64_t position);
};

// Made with MakeShared<TBlob>(isUnicode); owners release it, never delete it.
class TBlob : public TSharedObject {
 public:
  explicit TBlob(bool isUnicode = false);

  // Raises "Invalid BLOB" unless this blob is alive. Looks the address up in
  // the table of live blobs: it never reads the object's own memory.
  void CheckAlive() const;
  static bool IsAlive(const TBlob* blob);

  virtual Ref<TBlob> MakeEmptyCopy();
  virtual Ref<TKdBlobData> NewDataStore();
  virtual void ValidateValue() {}
  virtual void KeepRollbackCopy();
  virtual int64_t Size();
  virtual void SetSize(int64_t value);
  virtual void SetIsUnicode(bool value);
  virtual int64_t SizeAsAnsi();
  virtual int64_t SizeAsUnicode();
  virtual void FreeBlob() {}
  virtual int64_t Read(int64_t position, int64_t count, void* dest);
  virtual void Write(int64_t position, int64_t count, const void* source);
  virtual void Clear();
  virtual void Truncate(int64_t newSize);
  virtual void Defrag(int64_t minPieceSize = 0);
  virtual void LoadFromStream(std::istream& stream);
  virtual void SaveToStream(std::ostream& stream);
  virtual void Commit();
  virtual void Cancel();

  bool IsUnicode() const { return FIsUnicode; }
  bool IsEmpty();
  bool IsNull();
  void Compress();
  int32_t PieceSize() const { return FData->PieceSize(); }
  void SetPieceSize(int32_t value) { FData->SetPieceSize(value); }
  TPieceHeader* FirstPiece() const { return FData->FirstPiece(); }

  void AddCR();
  void RemoveCR();
  int64_t TranslatePositionToAnsi(int64_t position);
  int64_t TranslatePositionToUni(int64_t position);

  TKdBlobData* GetData() const { return FData.Get(); }
  void SetData(TKdBlobData* value);
  void ShareData(TBlob& other) { SetData(other.GetData()); }
  Ref<TBlob> Clone(bool fromRollback = false, bool cloneData = true);
  void Assign(TBlob& source);
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

  bool RollbackEnabled() const { return FNeedRollback; }
  void SetRollbackEnabled(bool value) { FNeedRollback = value; }
  void EnableRollback() { FNeedRollback = true; }
  bool CanRollback() const { return bool(FRollback); }
  bool UseRollback() const { return bool(FStoredData); }
  void SetUseRollback(bool value);

  WideString AsWideString();
  void SetAsWideString(WideStringView value);
  WideString AsString() { return AsWideString(); }
  void SetAsString(WideStringView value) { SetAsWideString(value); }
  std::string AsAnsiString();
  void SetAsAnsiString(std::string_view value);
  Bytes AsBytes();
  void SetAsBytes(const Bytes& value);

 protected:
  // For subclasses whose store is of another kind.
  TBlob(bool isUnicode, Ref<TKdBlobData> store);
  ~TBlob() override;
  // Before a change: keeps the value for rollback when that is on and not yet done.
  void PrepareChange();

  Ref<TKdBlobData> FData;
  bool FIsUnicode;
  bool FNeedRollback = false;
  Ref<TKdBlobData> FRollback;
  Ref<TKdBlobData> FStoredData;
};

}  // namespace tarnell

namespace tarnell {

// A store that can hold its value as one zlib piece: 16 marker bytes, the
// uncompressed size (32-bit little-endian), then the zlib stream. Writes are
// plain; SetCompressed(true) compresses, and a whole-value overwrite of a
// compressed store compresses again. Values of 50 bytes or less, and values
// whose compressed form saves nothing, stay plain.
class TCompressedBlobData : public TKdBlobData {
 public:
  static constexpr uint8_t Marker[16] = {0x39, 0x8c, 0x9d, 0xf1, 0x58, 0x55, 0x49, 0x38,
                                         0xa6, 0x52, 0x87, 0xce, 0xe0, 0xc6, 0xda, 0x7e};
  static constexpr int HeaderSize = 20;
  static constexpr int64_t MinCompressSize = 51;

  int64_t GetSize() override;
  void SetSize(int64_t value) override;
  void Truncate(int64_t newSize) override;
  int64_t Read(int64_t position, int64_t count, void* dest) override;
  void Write(int64_t position, int64_t count, const void* source) override;

  bool IsCompressed() const;
  int64_t UnCompressedSize() const;
  // False when there is nothing to change; compressing may still keep the value plain.
  bool SetCompressed(bool value);
  // Stored bytes, header included; raises "Blob is not compressed" for a plain value.
  int64_t GetCompressedSize() const;
  // Replaces the store by the compressed form of the source when that is smaller.
  bool CompressData(const void* source, int64_t size);
  // Inflates the store into dest (room: size); size answers the bytes produced.
  void DecompressData(void* dest, int64_t& size);
};

class TCompressedBlob : public TBlob {
 public:
  explicit TCompressedBlob(bool isUnicode = false);
  Ref<TKdBlobData> NewDataStore() override;

  bool Compressed() const;
  void SetCompressed(bool value);
  int64_t CompressedSize() const;

 private:
  // The current store when it is a compressed-capable one.
  TCompressedBlobData* Store() const;
};

}  // namespace tarnell

// Memory under every result set: record items handed out from blocks of many
// items (TBlockManager), and the heap of out-of-line values that record
// buffers point to (TStringHeap).
//
// Laid out for 64-bit addresses: pointers are native, every header is
// naturally aligned and item and heap-buffer data start 8-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/KdSharedObject.h"
#include "core/KdVariant.h"

namespace tarnell {

enum class TItemStatus : uint8_t { isUnmodified, isUpdated, isAppended, isDeleted };
enum class TUpdateRecAction : uint8_t { urFail, urAbort, urSkip, urRetry, urApplied, urNone, urSuspended };
enum class TItemFilterState : uint8_t { fsNotChecked, fsNotOmitted, fsOmitted };

struct TBlockHeader;

// The header of one record item; RecordSize bytes of record buffer follow it.
struct TItemHeader {
  static constexpr uint8_t FlagFree = 0xDD;
  static constexpr uint8_t FlagUsed = 0xEE;

  TBlockHeader* Block;
  TItemHeader* Prev;  // free list (free item) or the cache's item list (live item)
  TItemHeader* Next;
  TItemHeader* Rollback;  // values before the first edit in cached-update mode
  TItemStatus Status;
  TUpdateRecAction UpdateResult;
  uint8_t Flag;  // FlagFree or FlagUsed
  TItemFilterState FilterResult;
  int32_t Order;  // record number in the cache; 0 when the filter hides it
  int32_t SavedOrder;
  uint32_t Serial;  // set by the cache for each new row, so a bookmark tells a reused item from its row
};

// The header of a block; ItemCount items follow it back to back.
struct TBlockHeader {
  uint16_t ItemCount;
  int16_t UsedItems;
  TBlockHeader* Prev;  // the manager's block list; none for a stand-alone block
  TBlockHeader* Next;
};

class TBlockManager {
 public:
  static constexpr uint16_t DefaultDefaultItemCount = 25;

  TBlockManager() = default;
  ~TBlockManager();
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;

  // Bytes of record buffer in every item; set whenever the field layout is built.
  int32_t RecordSize = 0;
  // Items per block made on demand.
  uint16_t DefaultItemCount = DefaultDefaultItemCount;
  // Keeps a block whose last item is freed until FreeAllBlocks, so the headers
  // of freed items stay readable (the record cache checks bookmarks this way).
  bool KeepBlocks = false;

  // Bytes from one item header to the next (header, record buffer, alignment).
  size_t ItemSize() const;
  // Item `index` of a block.
  TItemHeader* ItemAt(TBlockHeader* block, int index) const;

  // A block of `itemCount` items whose headers the caller fills; listed unless stand-alone.
  TBlockHeader* AllocBlock(uint16_t itemCount, bool standAloneBlock);
  // Replaces a block by one of a new item count in the same place of the list; contents are not kept.
  void ReAllocBlock(TBlockHeader*& block, uint16_t itemCount);
  void FreeBlock(TBlockHeader* block, bool standAloneBlock);
  void FreeAllBlocks();

  // Marks items 0 .. used - 1 of a block live (their records are the
  // caller's) and puts the rest on the free list.
  void TakeBlockItems(TBlockHeader* block, int used);
  TItemHeader* AllocItem();
  // Frees the block with its last live item, unless KeepBlocks is set.
  void FreeItem(TItemHeader* item);

  void PutRecord(TItemHeader* item, const void* rec) const;
  void GetRecord(const TItemHeader* item, void* rec) const;
  void CopyRecord(const TItemHeader* source, TItemHeader* dest) const;
  static uint8_t* GetRecordPtr(TItemHeader* item) { return reinterpret_cast<uint8_t*>(item + 1); }

  TItemHeader* FirstFree() const { return FFirstFree; }
  TBlockHeader* FirstBlock() const { return FFirstBlock; }

 private:
  void AddFreeBlock();
  void LinkBlockFirst(TBlockHeader* block);
  void UnlinkBlock(TBlockHeader* block);
  bool IsListed(const TBlockHeader* block) const;
  void UnlinkFreeItem(TItemHeader* item);

  TItemHeader* FFirstFree = nullptr;
  TBlockHeader* FFirstBlock = nullptr;
};
static_assert(sizeof(TItemHeader) % 8 == 0 && sizeof(TBlockHeader) % 8 == 0, "record data stays 8-byte aligned");

// Variable-length values of record buffers. Small buffers (up to 2000 bytes,
// 250 size classes of 8 bytes) are carved from 16 KB blocks and recycled
// through per-class free lists; larger ones come from the general allocator.
// In front of each buffer's data: a 32-bit size word (its capacity) and, in
// the two bytes just before the data, the reference word (100 free, 100 + n
// for n owners).
class TStringHeap {
 public:
  static constexpr int BlockSize = 16384;
  static constexpr int BlockDataSize = BlockSize - int(sizeof(void*));
  static constexpr int SmallClasses = 250;
  static constexpr int MaxSmallSize = SmallClasses * 8;
  static constexpr int BufferHeaderSize = 8;
  static constexpr uint16_t RefFree = 100;
  static constexpr uint16_t RefOwned = 101;

  TStringHeap();
  ~TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;

  // A buffer of at least `size` bytes with one owner; none when size <= 0.
  void* NewBuf(int64_t size);
  // An 8-bit string of `len` bytes (-1: up to its zero) in a new zero-ended
  // buffer; trailing blanks dropped first with `trim`. None gives none.
  char* AllocStr(const char* str, bool trim = false, int64_t len = -1);
  // The same for UTF-16; len in characters.
  char16_t* AllocWideStr(const char16_t* str, bool trim = false, int64_t len = -1);
  // Copies the zero-ended string into a new buffer and disposes the old one.
  char* ReAllocStr(char* str, bool trim = false);
  char16_t* ReAllocWideStr(char16_t* str, bool trim = false);

  // Drops one owner; the last one puts the buffer back. None does nothing.
  void DisposeBuf(void* buf);
  // Adds an owner. Under the heap's lock when thread safety is on.
  void AddRef(void* buf);
  // Frees every block at once (large buffers are their owners' to dispose first).
  void Clear();

  bool Empty() const { return FEmpty; }
  bool SysGetMem() const { return FSysGetMem; }
  bool ThreadSafety() const { return FThreadSafetyCS != nullptr; }
  void SetThreadSafety(bool value);

  static uint16_t ReferenceWord(const void* buf);
  static uint32_t SizeWord(const void* buf);

 private:
  struct Guard;
  static void ZeroPastText(void* buf, size_t bytes);
  void* NewBufLocked(int64_t size);
  void* CarveSmall(int sizeClass);
  void PushFree(uint8_t* data, int sizeClass);
  void StartBlock();
  void FreeBlocks();

  uint8_t* FSmallTab[SmallClasses] = {};  // free-list heads, class k at k - 1
  int FFree = 0;                          // uncarved bytes at the end of FRoot
  uint8_t* FRoot = nullptr;               // newest block; blocks are chained through their first word
  bool FEmpty = true;
  bool FSysGetMem = false;
  std::unique_ptr<std::mutex> FThreadSafetyCS;
};

// The value of a field of the variant type, held by reference from the record buffer.
class TVariantObject : public TSharedObject {
 public:
  TVariantObject() = default;
  explicit TVariantObject(Variant value) : FValue(std::move(value)) {}
  const Variant& Value() const { return FValue; }
  void SetValue(Variant value) { FValue = std::move(value); }

 private:
  Variant FValue;
};

}  // namespace tarnell

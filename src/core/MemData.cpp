/*
 * Hands out fixed-size record items and variable-length value buffers, both cut from larger blocks
 * and recycled through free lists. AllocItem pops the manager's single free list, adding a block
 * when it is empty; FreeItem pushes the item back or releases the whole block. Items are located
 * by arithmetic on RecordSize, so that field must not change while items are in use. A small
 * string request tries its class's free list, then the newest block, then a new block, and the
 * reference word decides when DisposeBuf recycles. The block manager takes no lock; the heap locks
 * only while thread safety is on.
 */
#include "core/MemData.h"

#include <cstring>
#include <new>

#include "core/KdExceptions.h"

namespace tarnell {

// ---- TBlockManager ----

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

size_t TBlockManager::ItemSize() const {
  KD_ASSERT(RecordSize >= 0, "Invalid RecordSize");
  // Rounds header plus record up to a multiple of 8 so the next header stays aligned: with a
  // 48-byte header and RecordSize 13, 61 becomes 64.
  return (sizeof(TItemHeader) + size_t(RecordSize) + 7) & ~size_t(7);
}

TItemHeader* TBlockManager::ItemAt(TBlockHeader* block, int index) const {
  return reinterpret_cast<TItemHeader*>(reinterpret_cast<uint8_t*>(block + 1) + size_t(index) * ItemSize());
}

void TBlockManager::LinkBlockFirst(TBlockHeader* block) {
  block->Prev = nullptr;
  block->Next = FFirstBlock;
  if (FFirstBlock) FFirstBlock->Prev = block;
  FFirstBlock = block;
}

void TBlockManager::UnlinkBlock(TBlockHeader* block) {
  if (block->Prev) block->Prev->Next = block->Next;
  else FFirstBlock = block->Next;
  if (block->Next) block->Next->Prev = block->Prev;
  block->Prev = block->Next = nullptr;
}

bool TBlockManager::IsListed(const TBlockHeader* block) const {
  // The head has no Prev, so it is recognised by address; a stand-alone block is neither the head
  // nor has a predecessor.
  return block == FFirstBlock || block->Prev != nullptr;
}

TBlockHeader* TBlockManager::AllocBlock(uint16_t itemCount, bool standAloneBlock) {
  // Item headers start out uninitialised. Until AddFreeBlock, TakeBlockItems or the caller fills
  // them, their Block and Flag must not be read.
  auto* block = static_cast<TBlockHeader*>(::operator new(sizeof(TBlockHeader) + itemCount * ItemSize()));
  block->ItemCount = itemCount;
  block->UsedItems = 0;
  block->Prev = block->Next = nullptr;
  if (!standAloneBlock) LinkBlockFirst(block);
  return block;
}

// The free list is not adjusted, so no item of the old block may be on it. The new block is
// allocated first: if that throws, the old one is still in place.
void TBlockManager::ReAllocBlock(TBlockHeader*& block, uint16_t itemCount) {
  TBlockHeader* fresh = AllocBlock(itemCount, true);
  fresh->Prev = block->Prev;
  fresh->Next = block->Next;
  if (fresh->Prev) fresh->Prev->Next = fresh;
  if (fresh->Next) fresh->Next->Prev = fresh;
  // A stand-alone block fails this test and has no neighbours, so its replacement stays
  // stand-alone.
  if (FFirstBlock == block) FFirstBlock = fresh;
  ::operator delete(block);
  block = fresh;
}

void TBlockManager::FreeBlock(TBlockHeader* block, bool standAloneBlock) {
  if (!standAloneBlock) UnlinkBlock(block);
  ::operator delete(block);
}

void TBlockManager::FreeAllBlocks() {
  // Oldest first: the newest blocks lie at the top of the process heap, and
  // giving them back first would shrink the heap once per block.
  TBlockHeader* block = FFirstBlock;
  while (block && block->Next) block = block->Next;
  while (block) {
    TBlockHeader* prev = block->Prev;
    ::operator delete(block);
    block = prev;
  }
  FFirstBlock = nullptr;
  // Free items lived inside the blocks just deleted, so the list head has to go with them.
  FFirstFree = nullptr;
}

void TBlockManager::AddFreeBlock() {
  // DefaultItemCount must be at least 1, because AllocItem takes the list head right after this
  // call without testing it.
  TBlockHeader* block = AllocBlock(DefaultItemCount, false);
  // Each item goes in front: the block's last item is handed out first.
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = ItemAt(block, i);
    item->Block = block;
    item->Prev = nullptr;
    item->Next = FFirstFree;
    item->Flag = TItemHeader::FlagFree;
    if (FFirstFree) FFirstFree->Prev = item;
    FFirstFree = item;
  }
}

// With 5 items and used = 3, items 0 to 2 become live, 3 and 4 go on the free list, and item 4 is
// the next one handed out. Only links, Block, Rollback and Flag are set; the other header fields
// stay as they are.
void TBlockManager::TakeBlockItems(TBlockHeader* block, int used) {
  KD_ASSERT(used >= 0 && used <= block->ItemCount, "Invalid item count");
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = ItemAt(block, i);
    item->Block = block;
    item->Rollback = nullptr;
    if (i < used) {
      item->Flag = TItemHeader::FlagUsed;
      item->Prev = item->Next = nullptr;
      continue;
    }
    item->Flag = TItemHeader::FlagFree;
    item->Prev = nullptr;
    item->Next = FFirstFree;
    if (FFirstFree) FFirstFree->Prev = item;
    FFirstFree = item;
  }
  block->UsedItems = int16_t(used);
}

// The record buffer, Rollback and the status fields are not reset, so the caller has to set what
// it relies on.
TItemHeader* TBlockManager::AllocItem() {
  if (!FFirstFree) AddFreeBlock();
  TItemHeader* item = FFirstFree;
  KD_ASSERT(item->Flag == TItemHeader::FlagFree, "Item is not free");
  item->Flag = TItemHeader::FlagUsed;
  FFirstFree = item->Next;
  // The list head must have a null Prev, since UnlinkFreeItem takes a non-null one as a real
  // predecessor.
  if (FFirstFree) FFirstFree->Prev = nullptr;
  item->Prev = item->Next = nullptr;
  ++item->Block->UsedItems;
  return item;
}

void TBlockManager::UnlinkFreeItem(TItemHeader* item) {
  if (item->Prev) item->Prev->Next = item->Next;
  else if (FFirstFree == item) FFirstFree = item->Next;
  if (item->Next) item->Next->Prev = item->Prev;
  item->Prev = item->Next = nullptr;
}

// The caller must already have taken the item out of its own list: Prev and Next are reused here
// for the free list.
void TBlockManager::FreeItem(TItemHeader* item) {
  KD_ASSERT(item->Flag == TItemHeader::FlagUsed, "Item is not used");
  item->Flag = TItemHeader::FlagFree;
  TBlockHeader* block = item->Block;
  // With KeepBlocks the count may drop to 0 and the block stays, its items still available to
  // AllocItem.
  if (block->UsedItems > 1 || KeepBlocks) {
    item->Prev = nullptr;
    item->Next = FFirstFree;
    if (FFirstFree) FFirstFree->Prev = item;
    FFirstFree = item;
    --block->UsedItems;
    return;
  }
  // This was the last live item, so the block goes. Its other items are scattered through the free
  // list and must be unlinked first, or the list would run into deleted memory; the item itself
  // was never pushed.
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* other = ItemAt(block, i);
    if (other == item) continue;
    KD_ASSERT(other->Flag == TItemHeader::FlagFree, "Item of a freed block is not free");
    UnlinkFreeItem(other);
  }
  FreeBlock(block, !IsListed(block));
}

// The three record copies move raw bytes. A pointer to a heap buffer inside the record is
// duplicated without AddRef, so owner counts are the caller's concern.
void TBlockManager::PutRecord(TItemHeader* item, const void* rec) const {
  std::memcpy(GetRecordPtr(item), rec, size_t(RecordSize));
}

void TBlockManager::GetRecord(const TItemHeader* item, void* rec) const {
  std::memcpy(rec, GetRecordPtr(const_cast<TItemHeader*>(item)), size_t(RecordSize));
}

void TBlockManager::CopyRecord(const TItemHeader* source, TItemHeader* dest) const {
  std::memcpy(GetRecordPtr(dest), GetRecordPtr(const_cast<TItemHeader*>(source)), size_t(RecordSize));
}

// ---- TStringHeap ----

namespace {
constexpr int MinCarve = TStringHeap::BufferHeaderSize + 8;  // header and the smallest class

uint8_t* HeaderOf(const void* data) { return static_cast<uint8_t*>(const_cast<void*>(data)) - TStringHeap::BufferHeaderSize; }

// The size word fills data - 8 to data - 5 and the reference word the last two bytes before data;
// the two bytes between them are not used.
void SetSizeWord(uint8_t* data, uint32_t size) { std::memcpy(HeaderOf(data), &size, sizeof size); }
void SetRefWord(uint8_t* data, uint16_t ref) { std::memcpy(data - sizeof ref, &ref, sizeof ref); }

// A free buffer keeps its link in its own first 8 data bytes, which is why no class is smaller
// than 8. Blocks are chained the same way.
uint8_t* NextLink(const uint8_t* p) {
  uint8_t* next;
  std::memcpy(&next, p, sizeof next);
  return next;
}
void SetNextLink(uint8_t* p, uint8_t* next) { std::memcpy(p, &next, sizeof next); }
}  // namespace

struct TStringHeap::Guard {
  explicit Guard(const TStringHeap& heap) : FMutex(heap.FThreadSafetyCS.get()) {
    if (FMutex) FMutex->lock();
  }
  ~Guard() {
    if (FMutex) FMutex->unlock();
  }
  std::mutex* FMutex;
};

TStringHeap::TStringHeap() = default;

TStringHeap::~TStringHeap() { FreeBlocks(); }

uint16_t TStringHeap::ReferenceWord(const void* buf) {
  uint16_t ref;
  std::memcpy(&ref, static_cast<const uint8_t*>(buf) - sizeof ref, sizeof ref);
  return ref;
}

uint32_t TStringHeap::SizeWord(const void* buf) {
  uint32_t size;
  std::memcpy(&size, HeaderOf(buf), sizeof size);
  return size;
}

// Switching off destroys the mutex, so no other thread may be inside the heap during the change.
void TStringHeap::SetThreadSafety(bool value) {
  if (value == ThreadSafety()) return;
  FThreadSafetyCS = value ? std::make_unique<std::mutex>() : nullptr;
}

void TStringHeap::PushFree(uint8_t* data, int sizeClass) {
  SetRefWord(data, RefFree);
  SetNextLink(data, FSmallTab[sizeClass - 1]);
  FSmallTab[sizeClass - 1] = data;
}

void TStringHeap::StartBlock() {
  // The tail of the current block is not lost: it becomes a free buffer of its own class.
  if (FRoot && FFree >= MinCarve) {
    uint8_t* data = FRoot + sizeof(void*) + (BlockDataSize - FFree) + BufferHeaderSize;
    // A tail of 104 bytes gives class 12 with 96 data bytes. StartBlock runs only when the tail is
    // too short for a small request, so the class cannot exceed the table.
    const int sizeClass = (FFree - BufferHeaderSize) / 8;
    SetSizeWord(data, uint32_t(sizeClass * 8));
    PushFree(data, sizeClass);
  }
  auto* block = static_cast<uint8_t*>(::operator new(BlockSize));
  SetNextLink(block, FRoot);
  FRoot = block;
  FFree = BlockDataSize;
}

void* TStringHeap::CarveSmall(int sizeClass) {
  const int bytes = sizeClass * 8;
  if (!FRoot || FFree < bytes + BufferHeaderSize) StartBlock();
  // Carving runs upward from the start of the uncarved part. In a new block, class 3 takes 32
  // bytes, its data starts at FRoot + 16, and FFree falls from 16376 to 16344.
  uint8_t* data = FRoot + sizeof(void*) + (BlockDataSize - FFree) + BufferHeaderSize;
  FFree -= bytes + BufferHeaderSize;
  uint32_t size = uint32_t(bytes);
  if (FFree < MinCarve) {
    // Too little left for another buffer: this one takes it when it may grow
    // that far, and the next request starts a new block.
    if (size + uint32_t(FFree) <= uint32_t(MaxSmallSize)) size += uint32_t(FFree);
    FFree = 0;
  }
  SetSizeWord(data, size);
  return data;
}

void* TStringHeap::NewBufLocked(int64_t size) {
  FEmpty = false;
  if (size <= MaxSmallSize) {
    // Rounds up to whole classes: 13 bytes give class 2, a 16-byte buffer.
    const int sizeClass = int((size + 7) / 8);
    uint8_t*& head = FSmallTab[sizeClass - 1];
    uint8_t* data = head;
    // A recycled buffer keeps its size word, and its contents are leftovers, including the old
    // link.
    if (data) head = NextLink(data);
    else data = static_cast<uint8_t*>(CarveSmall(sizeClass));
    SetRefWord(data, RefOwned);
    return data;
  }
  KD_ASSERT(size <= int64_t(UINT32_MAX) - BufferHeaderSize, "String heap buffer too large");
  auto* data = static_cast<uint8_t*>(::operator new(size_t(size) + BufferHeaderSize)) + BufferHeaderSize;
  FSysGetMem = true;
  SetSizeWord(data, uint32_t(size));
  SetRefWord(data, RefOwned);
  return data;
}

void* TStringHeap::NewBuf(int64_t size) {
  if (size <= 0) return nullptr;
  Guard guard(*this);
  return NewBufLocked(size);
}

// The terminator and the rest of the buffer's room are zeros: a text that
// holds U+0000 and is continued from its buffer (a value sent in pieces)
// keeps every unit written before, and nothing else.
void TStringHeap::ZeroPastText(void* buf, size_t bytes) {
  // For "abc" in an 8-byte buffer this clears the last 5 bytes. `bytes` must not exceed the
  // capacity, or the subtraction wraps.
  std::memset(static_cast<uint8_t*>(buf) + bytes, 0, SizeWord(buf) - bytes);
}

char* TStringHeap::AllocStr(const char* str, bool trim, int64_t len) {
  if (!str) return nullptr;
  if (len < 0) len = int64_t(std::strlen(str));
  if (trim)
    while (len > 0 && str[len - 1] == ' ') --len;
  // The extra byte makes the request at least 1, so an empty string still gets a buffer and stays
  // distinct from null.
  auto* buf = static_cast<char*>(NewBuf(len + 1));
  std::memcpy(buf, str, size_t(len));
  ZeroPastText(buf, size_t(len));
  return buf;
}

char16_t* TStringHeap::AllocWideStr(const char16_t* str, bool trim, int64_t len) {
  if (!str) return nullptr;
  if (len < 0) len = int64_t(std::char_traits<char16_t>::length(str));
  if (trim)
    while (len > 0 && str[len - 1] == u' ') --len;
  auto* buf = static_cast<char16_t*>(NewBuf(2 * len + 2));
  std::memcpy(buf, str, size_t(len) * 2);
  ZeroPastText(buf, size_t(len) * 2);
  return buf;
}

// The length is taken up to the first zero, so text after an embedded zero is dropped. Other
// owners of the old buffer keep it, as only one reference is given up.
char* TStringHeap::ReAllocStr(char* str, bool trim) {
  char* fresh = AllocStr(str, trim);
  DisposeBuf(str);
  return fresh;
}

char16_t* TStringHeap::ReAllocWideStr(char16_t* str, bool trim) {
  char16_t* fresh = AllocWideStr(str, trim);
  DisposeBuf(str);
  return fresh;
}

void TStringHeap::DisposeBuf(void* buf) {
  if (!buf) return;
  Guard guard(*this);
  auto* data = static_cast<uint8_t*>(buf);
  const uint16_t ref = ReferenceWord(data);
  // A small buffer disposed twice while still on its free list carries 100 and is caught here.
  KD_ASSERT(ref > RefFree, "DisposeBuf failed");
  if (ref > RefOwned) {
    SetRefWord(data, uint16_t(ref - 1));
    return;
  }
  // The class comes from the stored capacity, not the requested size: a 24-byte buffer that
  // absorbed 8 spare bytes returns as class 4. A size of 2001 gives 251, the general allocator's
  // side, matching the split in NewBufLocked.
  const int64_t sizeClass = (int64_t(SizeWord(data)) + 7) / 8;
  KD_ASSERT(sizeClass >= 1, "SmallTab in DisposeBuf failed");
  if (sizeClass <= SmallClasses) {
    PushFree(data, int(sizeClass));
  } else {
    ::operator delete(HeaderOf(data));
  }
}

void TStringHeap::AddRef(void* buf) {
  if (!buf) return;
  Guard guard(*this);
  auto* data = static_cast<uint8_t*>(buf);
  const uint16_t ref = ReferenceWord(data);
  // The upper bound keeps the 16-bit word from wrapping to 0.
  KD_ASSERT(ref > RefFree && ref < UINT16_MAX, "AddRefStr failed");
  SetRefWord(data, uint16_t(ref + 1));
}

void TStringHeap::FreeBlocks() {
  // Oldest first (the chain is newest first), for the reason TBlockManager::FreeAllBlocks gives.
  uint8_t* oldestFirst = nullptr;
  // Reverses the chain in place through the first word of each block, so no extra memory is
  // needed.
  while (FRoot) {
    uint8_t* next = NextLink(FRoot);
    SetNextLink(FRoot, oldestFirst);
    oldestFirst = FRoot;
    FRoot = next;
  }
  while (oldestFirst) {
    uint8_t* next = NextLink(oldestFirst);
    ::operator delete(oldestFirst);
    oldestFirst = next;
  }
}

// Small buffers become invalid whatever their reference words say, so no record may still point to
// one.
void TStringHeap::Clear() {
  if (FEmpty) return;
  Guard guard(*this);
  FreeBlocks();
  FFree = 0;
  // These heads point into the blocks just freed; one left behind would be handed out by the next
  // NewBuf.
  std::fill(std::begin(FSmallTab), std::end(FSmallTab), nullptr);
  FEmpty = true;
  FSysGetMem = false;
}

}  // namespace tarnell

/*
 * Tests the memory layer under the data sets: a manager that hands out fixed-size record items
 * from blocks, a heap for strings and buffers, and a reference-counted object that holds a
 * variant. Many checks read the headers, free lists and reference words directly, so they depend
 * on the exact layout and on the order in which memory is handed out. Buffers are returned through
 * the manager or heap they came from, either singly or by clearing it whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/KdExceptions.h"
#include "core/MemData.h"

using namespace tarnell;

namespace {
bool Aligned8(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }
}  // namespace

// ---- TBlockManager ----

TEST(TBlockManager, TwentyFiveItemsPerBlockLastItemFirst) {
  TBlockManager bm;
  bm.RecordSize = 10;
  EXPECT_EQ(bm.ItemSize() % 8, 0u);
  std::vector<TItemHeader*> items;
  for (int i = 0; i < 25; ++i) items.push_back(bm.AllocItem());
  TBlockHeader* block = bm.FirstBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Next, nullptr);
  EXPECT_EQ(block->UsedItems, 25);
  // Items are handed out from the end of the block, so the first allocation is index 24 and the
  // last is index 0.
  EXPECT_EQ(items[0], bm.ItemAt(block, 24));
  EXPECT_EQ(items[24], bm.ItemAt(block, 0));
  EXPECT_EQ(bm.FirstFree(), nullptr);
  for (auto* item : items) {
    EXPECT_EQ(item->Flag, TItemHeader::FlagUsed);
    EXPECT_TRUE(Aligned8(TBlockManager::GetRecordPtr(item)));
  }
  // The full block forces a new one, which goes to the head of the list. Freeing its only item
  // releases it again, and the old block becomes first.
  TItemHeader* next = bm.AllocItem();  // a second block
  EXPECT_NE(next->Block, block);
  EXPECT_EQ(bm.FirstBlock(), next->Block);
  bm.FreeItem(next);
  EXPECT_EQ(bm.FirstBlock(), block);
  for (auto* item : items) bm.FreeItem(item);
}

TEST(TBlockManager, BlockFreedWithItsLastItem) {
  TBlockManager bm;
  bm.RecordSize = 3;
  std::vector<TItemHeader*> first, second;
  for (int i = 0; i < 25; ++i) first.push_back(bm.AllocItem());
  for (int i = 0; i < 5; ++i) second.push_back(bm.AllocItem());
  TBlockHeader* gone = first[0]->Block;
  for (int i = 0; i < 24; ++i) bm.FreeItem(first[i]);
  EXPECT_EQ(gone->UsedItems, 1);
  bm.FreeItem(first[24]);  // the 25th: the block goes
  int freeCount = 0;
  for (TItemHeader* f = bm.FirstFree(); f; f = f->Next) {
    // Releasing a block must also take its items off the free list, or a later allocation would
    // return freed memory.
    EXPECT_NE(f->Block, gone);
    EXPECT_EQ(f->Flag, TItemHeader::FlagFree);
    ++freeCount;
  }
  // The second block has 25 items and 5 are in use, which leaves 20.
  EXPECT_EQ(freeCount, 20);
  EXPECT_EQ(bm.FirstBlock(), second[0]->Block);
  EXPECT_EQ(bm.FirstBlock()->Next, nullptr);
  for (auto* item : second) bm.FreeItem(item);
  EXPECT_EQ(bm.FirstBlock(), nullptr);
  EXPECT_EQ(bm.FirstFree(), nullptr);
}

TEST(TBlockManager, RecordsCopyAndDoubleFreeAsserts) {
  TBlockManager bm;
  bm.RecordSize = 13;
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  const char rec[13] = "hello, world";
  bm.PutRecord(a, rec);
  bm.CopyRecord(a, b);
  char out[13] = {};
  bm.GetRecord(b, out);
  EXPECT_EQ(std::memcmp(out, rec, 13), 0);
  bm.FreeItem(a);
  // Item b keeps the block allocated, so the header of a can still be read and its free flag
  // noticed.
  EXPECT_THROW(bm.FreeItem(a), EAssertionFailed);
  bm.FreeItem(b);
}

TEST(TBlockManager, StandAloneAndReallocatedBlocks) {
  TBlockManager bm;
  bm.RecordSize = 8;
  TBlockHeader* b1 = bm.AllocBlock(4, false);
  TBlockHeader* b2 = bm.AllocBlock(4, false);
  TBlockHeader* b3 = bm.AllocBlock(4, false);  // list: b3 b2 b1
  // Whether or not the memory moves, the links of both neighbours must lead to the resized block.
  // Resizing b3 below tests the same for the head of the list.
  bm.ReAllocBlock(b2, 100);
  EXPECT_EQ(b2->ItemCount, 100);
  EXPECT_EQ(bm.FirstBlock(), b3);
  EXPECT_EQ(b3->Next, b2);
  EXPECT_EQ(b2->Next, b1);
  EXPECT_EQ(b1->Prev, b2);
  bm.ReAllocBlock(b3, 2);
  EXPECT_EQ(bm.FirstBlock(), b3);

  // A stand-alone fetch block whose one item the caller fills.
  TBlockHeader* alone = bm.AllocBlock(1, true);
  TItemHeader* item = bm.ItemAt(alone, 0);
  // FreeItem finds the block through the item and counts down its used items. The caller must
  // therefore set the owner, the flag and a count of 1, so that this one free releases the block.
  item->Block = alone;
  item->Flag = TItemHeader::FlagUsed;
  alone->UsedItems = 1;
  bm.FreeItem(item);  // frees the stand-alone block, the list is untouched
  EXPECT_EQ(bm.FirstBlock(), b3);
  bm.FreeBlock(b2, false);
  EXPECT_EQ(b3->Next, b1);
  bm.FreeAllBlocks();
  EXPECT_EQ(bm.FirstBlock(), nullptr);
}

// ---- TStringHeap ----

TEST(TStringHeap, NoneAndEmptyStrings) {
  TStringHeap heap;
  EXPECT_EQ(heap.NewBuf(0), nullptr);
  EXPECT_EQ(heap.NewBuf(-1), nullptr);
  EXPECT_EQ(heap.AllocStr(nullptr), nullptr);
  EXPECT_TRUE(heap.Empty());
  // An empty string is not the same as none: it gets a real buffer for its terminator, rounded up
  // to 8 bytes.
  char* s = heap.AllocStr("");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(TStringHeap::SizeWord(s), 8u);
  EXPECT_EQ(TStringHeap::ReferenceWord(s), TStringHeap::RefOwned);
  EXPECT_FALSE(heap.Empty());
  heap.DisposeBuf(s);
  heap.DisposeBuf(nullptr);
}

TEST(TStringHeap, StringsTrimAndLengths) {
  TStringHeap heap;
  char* a = heap.AllocStr("ab  ", true);
  EXPECT_STREQ(a, "ab");
  // The length limits how much of the source is copied, and a terminator is still added.
  char* b = heap.AllocStr("abcdef", false, 3);
  EXPECT_STREQ(b, "abc");
  char16_t* w = heap.AllocWideStr(u"x y  ", true);
  EXPECT_EQ(std::u16string(w), u"x y");
  EXPECT_EQ(TStringHeap::SizeWord(w), 8u);  // 2 x 3 + 2 bytes: class 1
  // The returned pointer replaces the old one, which must not be used or disposed again.
  char16_t* w2 = heap.ReAllocWideStr(w, false);
  EXPECT_EQ(std::u16string(w2), u"x y");
  char* a2 = heap.ReAllocStr(a, false);
  EXPECT_STREQ(a2, "ab");
  for (void* p : {static_cast<void*>(a2), static_cast<void*>(b), static_cast<void*>(w2)}) {
    EXPECT_TRUE(Aligned8(p));
    heap.DisposeBuf(p);
  }
}

TEST(TStringHeap, SizeClassesAtTheLimit) {
  TStringHeap heap;
  void* small = heap.NewBuf(2000);
  EXPECT_EQ(TStringHeap::SizeWord(small), 2000u);
  EXPECT_FALSE(heap.SysGetMem());
  // 2000 bytes is the last size served from the heap's own blocks. One byte more goes to the
  // general allocator, keeps its exact size and sets SysGetMem.
  void* large = heap.NewBuf(2001);
  EXPECT_EQ(TStringHeap::SizeWord(large), 2001u);
  EXPECT_EQ(TStringHeap::ReferenceWord(large), TStringHeap::RefOwned);
  EXPECT_TRUE(heap.SysGetMem());
  EXPECT_TRUE(Aligned8(large));
  heap.DisposeBuf(large);  // back to the general allocator (ASan checks it)
  heap.DisposeBuf(small);
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  EXPECT_FALSE(heap.SysGetMem());
}

// The reference word is 100 for a free buffer plus one for each owner, so AddRef takes 101 to 102.
// The word stays readable after the last release because the heap keeps the memory on a free list.
// That is how a second release, or an AddRef on a free buffer, is caught.
TEST(TStringHeap, ReferenceWordsAndReuse) {
  TStringHeap heap;
  void* buf = heap.NewBuf(20);
  heap.AddRef(buf);
  EXPECT_EQ(TStringHeap::ReferenceWord(buf), 102);
  heap.DisposeBuf(buf);
  EXPECT_EQ(TStringHeap::ReferenceWord(buf), 101);  // still in use
  heap.DisposeBuf(buf);
  EXPECT_EQ(TStringHeap::ReferenceWord(buf), 100);  // on its free list
  EXPECT_THROW(heap.DisposeBuf(buf), EAssertionFailed);
  EXPECT_THROW(heap.AddRef(buf), EAssertionFailed);
  void* again = heap.NewBuf(24);  // same class (3)
  // Requests of 20 and 24 bytes both round to 24, so the freed buffer is the one handed out again.
  EXPECT_EQ(again, buf);
  EXPECT_EQ(TStringHeap::ReferenceWord(again), 101);
  heap.DisposeBuf(again);
}

TEST(TStringHeap, TailOfABlockIsReused) {
  TStringHeap heap;
  // Eight 2000-byte buffers take 8 x 2008 bytes; the tail left is too short for a ninth.
  std::vector<uint8_t*> bufs;
  for (int i = 0; i < 8; ++i) bufs.push_back(static_cast<uint8_t*>(heap.NewBuf(2000)));
  // The step is 2000 bytes of data plus an 8-byte header.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(bufs[i], bufs[i - 1] + 2008);
  // With a block of 16376 data bytes, 312 remain after the eight buffers. Less the header that is
  // 304 bytes, or class 38, so a request of 304 fits the tail exactly.
  const int tail = TStringHeap::BlockDataSize - 8 * 2008;
  const int tailClass = (tail - TStringHeap::BufferHeaderSize) / 8;
  uint8_t* ninth = static_cast<uint8_t*>(heap.NewBuf(2000));  // starts a new block
  EXPECT_NE(ninth, bufs[7] + 2008);
  void* fromTail = heap.NewBuf(tailClass * 8);
  EXPECT_EQ(fromTail, bufs[7] + 2008);
  EXPECT_EQ(TStringHeap::SizeWord(fromTail), uint32_t(tailClass * 8));
  heap.Clear();
}

TEST(TStringHeap, LastBufferOfABlockTakesTheFewBytesLeft) {
  TStringHeap heap;
  // 31 buffers of 520 bytes (528 with the header) leave 8 bytes: too few for another buffer.
  ASSERT_EQ(TStringHeap::BlockDataSize - 31 * 528, 8);
  void* last = nullptr;
  for (int i = 0; i < 31; ++i) last = heap.NewBuf(520);
  // The last buffer absorbs the 8 spare bytes: its size word grows from 520 to 528, and it is
  // later filed under the size it really has.
  EXPECT_EQ(TStringHeap::SizeWord(last), 528u);
  uint8_t* next = static_cast<uint8_t*>(heap.NewBuf(8));
  EXPECT_NE(next, static_cast<uint8_t*>(last) + 528 + 8);
  heap.Clear();
}

TEST(TStringHeap, ClearThenReuse) {
  TStringHeap heap;
  // Each string takes 32 bytes with its header, so the loop fills about ten blocks and Clear has a
  // whole chain to release.
  for (int i = 0; i < 5000; ++i) heap.AllocStr("some text of a row");
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  char* s = heap.AllocStr("after");
  EXPECT_STREQ(s, "after");
  heap.Clear();
  heap.Clear();  // an empty heap clears nothing
}

TEST(TStringHeap, ThreadSafetySwitch) {
  TStringHeap heap;
  EXPECT_FALSE(heap.ThreadSafety());
  heap.SetThreadSafety(true);
  // Setting the same state twice must do no harm.
  heap.SetThreadSafety(true);
  EXPECT_TRUE(heap.ThreadSafety());
  heap.SetThreadSafety(false);
  EXPECT_FALSE(heap.ThreadSafety());
}

// A fetching thread allocates and frees while others share and release the
// same buffers: with the heap's lock every reference word ends where it began.
TEST(TStringHeap, AddRefAndDisposeUnderThreads) {
  TStringHeap heap;
  heap.SetThreadSafety(true);
  std::vector<void*> shared;
  for (int i = 0; i < 64; ++i) shared.push_back(heap.AllocStr("shared value"));
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      try {
        for (int round = 0; round < 2000; ++round) {
          // The thread number shifts the starting point, so the threads work on neighbouring
          // buffers and often meet on the same one.
          void* buf = shared[size_t(round + t) % shared.size()];
          // Two references are added and two released in each round. The test's own reference
          // stays, so a shared buffer cannot reach the free list while the threads run.
          heap.AddRef(buf);
          heap.AddRef(buf);
          // Sizes run from 8 to 400 bytes in steps of 8, which mixes fresh allocation and reuse
          // across 50 size classes.
          void* own = heap.NewBuf(8 + (round % 50) * 8);
          heap.DisposeBuf(buf);
          heap.DisposeBuf(own);
          heap.DisposeBuf(buf);
        }
      } catch (const Exception&) {
        // An exception that left the thread function would end the whole program, so failures are
        // counted here and checked after the join.
        ++failures;
      }
    });
  }
  // The threads spin until this flag is set, so that they start together and overlap as much as
  // possible.
  go = true;
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures, 0);
  std::set<void*> distinct(shared.begin(), shared.end());
  EXPECT_EQ(distinct.size(), shared.size());
  for (void* buf : shared) {
    EXPECT_EQ(TStringHeap::ReferenceWord(buf), TStringHeap::RefOwned);
    heap.DisposeBuf(buf);
  }
}

// ---- TVariantObject ----

TEST(TVariantObject, SharedByReferenceThroughAVariant) {
  Ref<TVariantObject> object = MakeShared<TVariantObject>(Variant(int32_t(42)));
  Variant holder;
  object->ToVariant(holder);
  EXPECT_EQ(object->RefCount(), 2);
  // FromVariant lends the pointer without adding a reference. It stays valid below because object
  // still owns the instance after holder is cleared and the count falls to 1.
  auto* back = dynamic_cast<TVariantObject*>(TSharedObject::FromVariant(holder));
  ASSERT_EQ(back, object.Get());
  back->SetValue(Variant(u"changed"));
  EXPECT_EQ(object->Value(), Variant(u"changed"));
  holder = Variant();
  EXPECT_EQ(object->RefCount(), 1);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
}

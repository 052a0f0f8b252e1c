// Caches 1,000,000 small rows (a 32-byte record holding a short string by
// pointer) and counts the calls into the general allocator: through the block
// manager and the string heap, and the naive way with one allocation per
// record and per string. Run: build/release/bench/bench_memdata
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/MemData.h"

// Every malloc of this process is counted (operator new goes through it too).
extern "C" void* __libc_malloc(size_t size);
static std::atomic<long> gMallocCalls{0};
extern "C" void* malloc(size_t size) {
  gMallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

constexpr int kRows = 1000000;
constexpr int kRecordSize = 32;

void FillRecord(uint8_t* rec, int row, const void* text) {
  std::memset(rec, 0, kRecordSize);
  std::memcpy(rec, &row, sizeof row);
  std::memcpy(rec + 8, &text, sizeof text);
}

void BM_CacheRowsBlockManagerAndHeap(benchmark::State& state) {
  long allocations = 0;
  for (auto _ : state) {
    const long before = gMallocCalls.load();
    {
      tarnell::TBlockManager blocks;
      blocks.RecordSize = kRecordSize;
      blocks.DefaultItemCount = uint16_t(state.range(0));
      tarnell::TStringHeap heap;
      uint8_t rec[kRecordSize];
      for (int row = 0; row < kRows; ++row) {
        char* text = heap.AllocStr("row value 12");
        FillRecord(rec, row, text);
        blocks.PutRecord(blocks.AllocItem(), rec);
      }
      allocations = gMallocCalls.load() - before;
      benchmark::DoNotOptimize(blocks.FirstBlock());
    }
  }
  state.counters["allocations"] = double(allocations);
  state.counters["rows_per_allocation"] = double(kRows) / double(allocations);
}

void BM_CacheRowsOneAllocationEach(benchmark::State& state) {
  long allocations = 0;
  for (auto _ : state) {
    const long before = gMallocCalls.load();
    std::vector<uint8_t*> rows;
    rows.reserve(kRows);
    for (int row = 0; row < kRows; ++row) {
      char* text = new char[13];
      std::memcpy(text, "row value 12", 13);
      auto* rec = new uint8_t[kRecordSize];
      FillRecord(rec, row, text);
      rows.push_back(rec);
    }
    allocations = gMallocCalls.load() - before;
    for (uint8_t* rec : rows) {
      char* text;
      std::memcpy(&text, rec + 8, sizeof text);
      delete[] text;
      delete[] rec;
    }
  }
  state.counters["allocations"] = double(allocations);
  state.counters["rows_per_allocation"] = double(kRows) / double(allocations);
}

}  // namespace

// Items per block: the default 25, and a whole fetch of 1000 rows per block.
BENCHMARK(BM_CacheRowsBlockManagerAndHeap)->Arg(25)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CacheRowsOneAllocationEach)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();

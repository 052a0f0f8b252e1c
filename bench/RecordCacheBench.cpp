// The record cache with 1,000,000 rows of six columns (int32, int64, double,
// an 8-bit text of 10 characters in the record, a UTF-16 text in the string
// heap, a date-time): the time to append them the way the fetch code does,
// the memory they take per row, the time to walk them reading every column,
// and the time of a local sort. Run: build/release/bench/bench_record_cache
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/RecordCache.h"

namespace {

using namespace tarnell;

constexpr int kRows = 1000000;

class BenchCache : public TMemData {
 public:
  BenchCache() {
    InitFields();
    Open();
  }

 protected:
  void RequestFieldDescs() override {
    struct Spec {
      const char16_t* Name;
      uint16_t Type;
      uint16_t Length;
    };
    for (const Spec& spec : {Spec{u"ID", dtInt32, 0}, Spec{u"BIG", dtInt64, 0}, Spec{u"AMOUNT", dtFloat, 0},
                             Spec{u"CODE", dtAStr, 10}, Spec{u"NAME", dtExtWStr, 40}, Spec{u"WHEN", dtDateTime, 0}}) {
      std::unique_ptr<TFieldDesc> field = CreateFieldDesc();
      field->Name = spec.Name;
      field->SetDataType(spec.Type);
      field->Length = spec.Length;
      field->Size = GetBufferSize(spec.Type, spec.Length);
      field->FieldNo = uint16_t(Fields().Count() + 1);
      Fields().Add(std::move(field));
    }
  }
};

size_t HeapInUse() { return mallinfo2().uordblks; }

// Appends the rows through one record buffer, as a fetch does.
void Fill(BenchCache& cache) {
  uint8_t* rec = cache.AllocRecBuf();
  char16_t name[24];
  TItemHeader* blockStart = nullptr;
  for (int row = 0; row < kRows; ++row) {
    cache.InitRecord(rec);
    const int32_t id = row;
    const int64_t big = int64_t(row) * 1000003;
    const double amount = row * 0.25;
    char code[11];
    std::snprintf(code, sizeof code, "C%09d", row);
    const std::u16string text = u"customer " + Utf8ToUtf16(std::to_string(row));
    std::copy(text.begin(), text.end(), name);
    name[text.size()] = 0;
    const double when = (739000.0 + row % 3650) * 86400000 + row % 86400000;
    cache.PutField(*cache.Fields()[0], rec, &id, false, true);
    cache.PutField(*cache.Fields()[1], rec, &big, false, true);
    cache.PutField(*cache.Fields()[2], rec, &amount, false, true);
    cache.PutField(*cache.Fields()[3], rec, code, false, true);
    cache.PutField(*cache.Fields()[4], rec, name, false, true);
    cache.PutField(*cache.Fields()[5], rec, &when, false, true);
    // The item takes over the heap text; InitRecord starts the next row without it.
    TItemHeader* item = cache.LinkNewItem();
    cache.BlockMan().PutRecord(item, rec);
    // Rows are numbered a fetch block of 1000 at a time.
    if (row % 1000 == 0) blockStart = item;
    if (row % 1000 == 999 || row == kRows - 1) cache.NumberFetchedItems(blockStart, false, false);
  }
  TData::FreeRecBuf(rec);
}

void BM_AppendRows(benchmark::State& state) {
  double bytesPerRow = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<BenchCache>();
    const size_t before = HeapInUse();
    state.ResumeTiming();
    Fill(*cache);
    state.PauseTiming();
    bytesPerRow = double(HeapInUse() - before) / kRows;
    benchmark::DoNotOptimize(cache->RecordCount());
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_row"] = bytesPerRow;
  state.counters["record_bytes"] = double(BenchCache().RecordSize());
  state.counters["ns_per_row"] =
      benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WalkRowsReadingEveryColumn(benchmark::State& state) {
  BenchCache cache;
  Fill(cache);
  uint8_t* rec = cache.AllocRecBuf();
  for (auto _ : state) {
    int64_t sum = 0;
    cache.SetToBegin();
    for (cache.GetNextRecord(rec); !cache.Eof(); cache.GetNextRecord(rec)) {
      int32_t id;
      int64_t big;
      double amount, when;
      char code[11];
      char16_t name[41];
      bool blank;
      cache.GetField(*cache.Fields()[0], rec, &id, blank);
      cache.GetField(*cache.Fields()[1], rec, &big, blank);
      cache.GetField(*cache.Fields()[2], rec, &amount, blank);
      cache.GetField(*cache.Fields()[3], rec, code, blank);
      cache.GetField(*cache.Fields()[4], rec, name, blank);
      cache.GetField(*cache.Fields()[5], rec, &when, blank);
      sum += id + big + code[1] + name[0] + int64_t(amount) + int64_t(when);
    }
    benchmark::DoNotOptimize(sum);
  }
  TData::FreeRecBuf(rec);
  state.counters["ns_per_row"] =
      benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SortRows(benchmark::State& state) {
  BenchCache cache;
  Fill(cache);
  const char16_t* specs[] = {u"BIG DESC", u"NAME", u"CODE DESC"};
  for (auto _ : state) cache.SetIndexFieldNames(specs[state.range(0)]);
  state.SetLabel(Utf16ToUtf8(specs[state.range(0)]));
}

}  // namespace

BENCHMARK(BM_AppendRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkRowsReadingEveryColumn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

// A record cache whose fields are given as a list, and rows appended the way
// the fetch code appends them (link an item, copy the record, number it).
#pragma once

#include <functional>
#include <vector>

#include "core/RecordCache.h"

namespace tarnell::test {

struct FieldSpec {
  WideString Name;
  uint16_t DataType = 0;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  bool Fixed = false;
  TFieldDescKind Kind = TFieldDescKind::fdkData;
  int Parent = -1;  // index of the parent field
};

class TestData : public TMemData {
 public:
  explicit TestData(std::vector<FieldSpec> specs = {}) : FSpecs(std::move(specs)) {
    if (!FSpecs.empty()) InitFields();
  }

  void SetSpecs(std::vector<FieldSpec> specs) {
    FSpecs = std::move(specs);
    InitFields();
  }

  TFieldDesc& Field(int index) { return *Fields()[index]; }

  // A blank record with its complex values, filled by `fill`, linked last and numbered.
  TItemHeader* AppendRow(const std::function<void(uint8_t*)>& fill) {
    uint8_t* rec = AllocRecBuf();
    InitRecord(rec);
    CreateComplexFields(rec, true);
    fill(rec);
    TItemHeader* item = LinkNewItem();
    BlockMan().PutRecord(item, rec);
    FreeRecBuf(rec);  // the item owns the values now
    NumberFetchedItems(item, false, false);
    return item;
  }

  // Adds a row in front of the cursor as an insert does: counted, then numbered around it.
  TItemHeader* InsertRow(const std::function<void(uint8_t*)>& fill) {
    uint8_t* rec = AllocRecBuf();
    InitRecord(rec);
    CreateComplexFields(rec, true);
    fill(rec);
    TItemHeader* item = InsertItemBeforeCurrent();
    BlockMan().PutRecord(item, rec);
    FreeRecBuf(rec);
    if (!OmitRecord(item)) ++FRecordCount;
    RenumberItems(item, 0);
    return item;
  }

  // Removes a row as a delete does: uncounted, then numbered around its place.
  void RemoveRow(TItemHeader* item) {
    TItemHeader* next = item->Next ? item->Next : item->Prev;
    const bool counted = !OmitRecord(item);
    UnlinkItem(item);
    if (counted) --FRecordCount;
    RenumberItems(next, 1);
  }

  int32_t RecordNoOffset() const { return FRecordNoOffset; }
  void MakeUniqueNames() { MakeUniqueFieldNames(); }

  std::function<void()> OnCloseCore;

 protected:
  void RequestFieldDescs() override {
    for (const FieldSpec& spec : FSpecs) {
      std::unique_ptr<TFieldDesc> field = CreateFieldDesc();
      field->Name = spec.Name;
      field->ActualName = spec.Name;
      field->SetDataType(spec.DataType);
      field->Length = spec.Length;
      field->Scale = spec.Scale;
      field->Fixed = spec.Fixed;
      field->Size = GetBufferSize(spec.DataType, spec.Length);
      field->FieldNo = uint16_t(Fields().Count() + 1);
      field->FieldDescKind = spec.Kind;
      if (spec.Parent >= 0) field->SetParentField(Fields()[spec.Parent]);
      Fields().Add(std::move(field));
    }
  }
  void CloseCore() override {
    if (OnCloseCore) OnCloseCore();
  }

 private:
  std::vector<FieldSpec> FSpecs;
};

// A record buffer of a source, initialised, its complex values freed at the end.
class Record {
 public:
  explicit Record(TData& data) : FData(data), FBuf(data.AllocRecBuf()) {
    data.InitRecord(FBuf);
    data.CreateComplexFields(FBuf, true);
  }
  ~Record() {
    FData.FreeComplexFields(FBuf, true);
    TData::FreeRecBuf(FBuf);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  uint8_t* Get() const { return FBuf; }
  operator uint8_t*() const { return FBuf; }

 private:
  TData& FData;
  uint8_t* FBuf;
};

// A buffer that a cache copies records into: it borrows their values and frees none.
class RecordView {
 public:
  explicit RecordView(TData& data) : FBuf(data.AllocRecBuf()) {}
  ~RecordView() { TData::FreeRecBuf(FBuf); }
  RecordView(const RecordView&) = delete;
  RecordView& operator=(const RecordView&) = delete;
  operator uint8_t*() const { return FBuf; }

 private:
  uint8_t* FBuf;
};

}  // namespace tarnell::test

// TData: the record source at the root of every result set. It owns the
// field descriptors and the string heap, lays out record buffers, reads and
// writes field values in their native forms and as variants, owns the values
// a record only references (heap strings, large values, variant objects), and
// compares field values for sorting and locating. The record cache
// (RecordCache.h) derives from it.
//
// Record buffer: the data area (each data field at its Offset), one null byte
// per field (1 null, 0 not null) at DataSize + FieldNo - 1, padding to an
// even size; buffers that carry calculated fields add the calculated area
// (values, then one null byte each) from RecordSize on. Buffers are plain
// bytes: every value is read and written with memcpy, and a reference slot
// holds a native pointer (8 bytes here).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/FieldDescs.h"
#include "core/KdProps.h"  // TSortType
#include "core/KdFilter.h"
#include "core/KdObjectList.h"
#include "core/KdVariant.h"
#include "core/RecordBuffer.h"
#include "core/MemData.h"

namespace tarnell {

// The class operations of TData: large values are 30 to 32, nothing is an
// object type, and 2, 4, 29, 33 and every shared-object type are complex.
class TDataClassInfo : public TRecordSetClassInfo {
 public:
  bool IsBlobDataType(uint16_t dataType) const override;
  bool IsObjectDataType(uint16_t dataType) const override;
  bool IsSharedObjectDataType(uint16_t dataType) const override;
  bool IsComplexDataType(uint16_t dataType) const override;
  int32_t GetBufferSize(uint16_t dataType, int32_t lengthInChars) const override;
};

// The caller's form of a date value in GetDateFromBuf / PutDateToBuf.
enum class TDateFormat : uint8_t {
  dfMSecs,     // double: day number (0001-01-01 is 1) x 86400000 + milliseconds
  dfDateTime,  // the stored double itself
  dfTime,      // int32 milliseconds since midnight
  dfDate,      // int32 day number
};

enum class TCompareOption : uint8_t {
  coCaseInsensitive,
  coPartialKey,       // the given value need only match the start of the field's
  coPartialCompare,   // the given value need only occur in the field's
  coOrdinalCompare,   // text by code units
  coInvertNullOrder,  // null after every value
};

class TCompareOptions {
 public:
  constexpr TCompareOptions() = default;
  constexpr TCompareOptions(std::initializer_list<TCompareOption> options) {
    for (TCompareOption o : options) FBits |= Bit(o);
  }
  constexpr bool Has(TCompareOption o) const { return (FBits & Bit(o)) != 0; }
  constexpr TCompareOptions With(TCompareOption o) const { return TCompareOptions(uint8_t(FBits | Bit(o))); }
  constexpr TCompareOptions Without(TCompareOption o) const { return TCompareOptions(uint8_t(FBits & ~Bit(o))); }
  friend constexpr bool operator==(TCompareOptions, TCompareOptions) = default;

 private:
  constexpr explicit TCompareOptions(uint8_t bits) : FBits(bits) {}
  static constexpr uint8_t Bit(TCompareOption o) { return uint8_t(1u << unsigned(o)); }
  uint8_t FBits = 0;
};

// One column of a local sort.
class TSortColumn {
 public:
  TFieldDesc* FieldDesc = nullptr;
  bool DescendingOrder = false;
  TSortType SortType = TSortType::stCaseSensitive;
};

// The kinds of change ApplyUpdates offers to the apply handler, as a bit set.
enum class TUpdateRecKind : uint8_t { ukUpdate, ukInsert, ukDelete };
constexpr uint8_t UpdateRecKindBit(TUpdateRecKind kind) { return uint8_t(1u << unsigned(kind)); }
inline constexpr uint8_t AllUpdateRecKinds = 0x07;

// A remembered position. Serial tells a live item from a later row that
// reuses the same item memory.
struct TRecBookmark {
  uint32_t RefreshIteration = 0;
  TItemHeader* Item = nullptr;
  int32_t Order = -1;  // record number when taken; -1 for none
  uint32_t Serial = 0;
};

// A converted copy of a value; its deleter also lets go of what the copy's
// slot references (a heap text, a large value).
using TOwnedValue = std::unique_ptr<uint8_t[], std::function<void(uint8_t*)>>;

// A field's stored value and its description. Owned is set when Buffer is a
// converted copy rather than the record's (or the object's) own storage.
struct TFieldValueBuf {
  uint8_t* Buffer = nullptr;
  TOwnedValue Owned;
  uint16_t DataType = 0;
  int32_t FieldLength = 0;
  bool HasParent = false;
  bool IsFixed = false;
  bool IsBlank = true;
};

// The numeric order of two exact decimals, for any magnitude.
int CompareBcdValues(const TBcd& a, const TBcd& b);

// The most bytes an 8-bit text field (dtAStr, dtExtAStr) gives, without its
// zero: what its slot holds in place, on the heap what its characters take in
// the ANSI code page (its text is converted from the source's).
int64_t AnsiTextFieldRoom(const TFieldDesc& field);

// The variant of a number of internal type `dataType` at `dataBuf` (the
// integers, single, float, currency); false for any other type.
bool NumberAsVariant(const void* dataBuf, uint16_t dataType, Variant& value);

class TData {
 public:
  using TNotifyEvent = std::function<void()>;
  using TGetCachedBufferEvent = std::function<void(void* buffer, void* source)>;
  using TFilterFunc = std::function<bool(void* recBuf)>;
  // The owner writes a new or changed record (direct mode): the record buffer.
  using TRecordEvent = std::function<void(void* recBuf)>;
  // The apply handler of cached updates: writes one record and sets the action.
  using TOnApplyRecord = std::function<void(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem)>;

  TData();
  virtual ~TData();
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;

  static const TDataClassInfo& ClassInfo();
  // The class operations of this record source's class.
  virtual TRecordSetClass GetRecordSetClass() const { return &ClassInfo(); }

  // ---- lifecycle ----
  void Open();
  void Close();
  virtual void Prepare();
  virtual void UnPrepare();
  virtual bool IsFullReopen() const { return true; }
  // Close, BeforeReopen, Open.
  virtual void Reopen();
  bool Active() const { return FActive; }
  bool Prepared() const { return FPrepared; }

  // ---- fields and layout ----
  virtual void InitFields();
  virtual void ExplicitInitFields() { InitFields(); }
  virtual void ClearFields();
  std::unique_ptr<TFieldDesc> CreateFieldDesc() const;
  TFieldDesc* FindField(WideStringView name) const { return FFields.FindField(name); }
  TFieldDesc* FieldByName(WideStringView name) const { return FFields.FieldByName(name); }
  TFieldDescs& Fields() { return FFields; }
  const TFieldDescs& Fields() const { return FFields; }
  // True when some field's DataType is one of `types`.
  bool HasFields(std::initializer_list<uint16_t> types) const;
  bool CheckHasBlobFields();
  bool CheckHasComplexFields();
  // Same type (and for dtBytes the same length), and the first is no large value.
  static bool IsEqualDataType(const TFieldDesc& field1, const TFieldDesc& field2);
  // Bytes a value of the type takes in this source's record buffers.
  int32_t GetBufferSize(uint16_t dataType, int32_t lengthInChars) const {
    return GetRecordSetClass()->GetBufferSize(dataType, lengthInChars);
  }
  bool IsBlobDataType(uint16_t dataType) const { return GetRecordSetClass()->IsBlobDataType(dataType); }
  bool IsComplexDataType(uint16_t dataType) const { return GetRecordSetClass()->IsComplexDataType(dataType); }
  // True when the fields of the result can change with the parameters'
  // values (a procedure may return other columns from one call to the next).
  virtual bool FieldListDependsOnParams() { return false; }

  virtual int32_t NullIndicatorWidth() const { return 1; }
  int32_t NullIndicatorsSize() const { return NullIndicatorWidth() * FFields.Count(); }
  int32_t DataSize() const { return FDataSize; }
  int32_t RecordSize() const { return FRecordSize; }
  int32_t CalcDataSize() const { return FCalcDataSize; }
  int32_t CalcRecordSize() const { return FCalcRecordSize; }
  bool HasBlobFields() const { return FHasBlobFields; }
  bool HasComplexFields() const { return FHasComplexFields; }
  TStringHeap& StringHeap() { return *FStringHeap; }

  // ---- record buffers ----
  // Room for the record and its calculated area; uninitialised.
  uint8_t* AllocRecBuf() const;
  static void FreeRecBuf(uint8_t* recBuf);
  // Zero-fills a record buffer (AllocRecBuf) with its calculated area, then
  // makes every field null.
  void InitRecord(void* recBuf);
  // The same for the record part only, as a cache item holds it (calculated
  // values live in buffers outside the cache).
  virtual void InitRecordPart(void* recBuf);

  // ---- native field access ----
  // The value in the caller's native form (see the .cpp); IsBlank answers null.
  virtual void GetField(const TFieldDesc& field, void* recBuf, void* dest, bool& isBlank, bool needConvert = false);
  virtual void GetFieldData(const TFieldDesc& field, const void* fieldBuf, void* dest, bool needConvert = false);
  // Stores the caller's native value; none makes the field null. Answers true
  // when a value was cut to the field's length.
  virtual bool PutField(const TFieldDesc& field, void* recBuf, const void* source, bool needConvert = false,
                        bool isDatabaseValue = false);
  virtual bool PutFieldData(const TFieldDesc& field, void* fieldBuf, const void* source, bool needConvert = false,
                            bool isDatabaseValue = false);
  virtual bool GetNull(const TFieldDesc& field, void* recBuf);
  // Where a field's null byte lies in a record.
  size_t NullByteOffset(const TFieldDesc& field) const;
  // Text holding U+0000: a text field's slot holds its value zero-ended, and
  // a value with a zero inside keeps its length beside the record. TextLength
  // is that length in units (never past the slot or its heap buffer), or -1
  // for text that ends at its first zero. KeepTextLength is told the units
  // just written to the slot and keeps them when a zero lies inside.
  int64_t TextLength(const TFieldDesc& field, const void* recBuf) const {
    if (field.TextLengthOffset < 0) return -1;
    const int32_t kept = LoadValue<int32_t>(static_cast<const uint8_t*>(recBuf) + field.TextLengthOffset);
    return kept <= 0 ? -1 : ClampedTextLength(field, recBuf, kept);
  }
  void KeepTextLength(const TFieldDesc& field, void* recBuf, int64_t units) const;
  // The same for `units` of text (UTF-16 when `wide`) just stored at `text`.
  void KeepTextLength(const TFieldDesc& field, void* recBuf, const void* text, size_t units, bool wide) const {
    if (field.TextLengthOffset < 0) return;
    const int32_t kept = TextHoldsZero(text, units, wide) ? int32_t(units) : 0;
    StoreValue(static_cast<uint8_t*>(recBuf) + field.TextLengthOffset, kept);
  }
  // Eight bytes at a time (it runs for every text cell read): a borrow
  // reaches a unit's top bit only from a zero unit; the last eight bytes
  // overlap the ones before.
  static bool TextHoldsZero(const void* text, size_t units, bool wide) {
    const auto* p = static_cast<const uint8_t*>(text);
    const size_t unit = wide ? 2 : 1, bytes = units * unit;
    const uint64_t ones = wide ? 0x0001000100010001ull : 0x0101010101010101ull, tops = ones << (8 * unit - 1);
    const auto zeroIn = [&](size_t at) {
      const uint64_t x = LoadValue<uint64_t>(p + at);
      return ((x - ones) & ~x & tops) != 0;
    };
    if (bytes < 8) {
      for (size_t i = 0; i < bytes; i += unit)
        if (p[i] == 0 && (!wide || p[i + 1] == 0)) return true;
      return false;
    }
    for (size_t i = 0; i + 8 < bytes; i += 8)
      if (zeroIn(i)) return true;
    return zeroIn(bytes - 8);
  }
  // Copies such a value of `units` (TextLength) with a terminator into
  // `dest`, which has room for the field's length (AnsiTextFieldRoom for
  // 8-bit text) and the terminator; the bytes before the terminator.
  size_t CopyKeptText(const TFieldDesc& field, const void* recBuf, int64_t units, void* dest) const;
  // The bytes of a text field's value: its kept length, else up to its zero.
  std::string_view KeptTextBytes(const TFieldDesc& field, const void* recBuf) const;
  virtual void SetNull(const TFieldDesc& field, void* recBuf, bool value);
  virtual bool GetChanged(const TFieldDesc&, const void*) const { return false; }
  virtual void SetChanged(const TFieldDesc&, void*, bool) {}
  // Where the stored value lies and how it is described.
  TFieldValueBuf GetFieldBuf(void* recBuf, const TFieldDesc& field);
  // The same after data-type mapping; the base maps nothing.
  virtual TFieldValueBuf GetMappedFieldBuf(void* recBuf, const TFieldDesc& field) { return GetFieldBuf(recBuf, field); }
  virtual bool NeedConvertEOL() const { return false; }
  // Whether text trimming applies to a string field of this fixedness.
  bool TrimApplies(bool isFixed) const { return isFixed ? FTrimFixedChar : FTrimVarChar; }

  static void GetDateFromBuf(const void* buf, void* date, TDateFormat format);
  static void PutDateToBuf(void* buf, const void* date, TDateFormat format);
  // Rounds to `scale` places, halves away from zero; tiny, huge and zero values stay.
  static double RoundToScale(double value, int scale);

  // ---- complex values ----
  virtual void CreateComplexField(void* recBuf, const TFieldDesc& field);
  virtual void FreeComplexField(void* recBuf, const TFieldDesc& field);
  virtual void CopyComplexField(const void* source, void* dest, const TFieldDesc& field);
  void CreateComplexFields(void* recBuf, bool withBlob);
  void FreeComplexFields(void* recBuf, bool withBlob);
  void CopyComplexFields(const void* source, void* dest, bool withBlob);
  void AddRefComplexFields(void* recBuf, bool createBlob);

  // ---- large values ----
  TBlob* GetBlob(const TFieldDesc& field, void* recBuf);
  // The record takes over the caller's reference; the blob it held is released.
  void SetBlob(const TFieldDesc& field, void* recBuf, Ref<TBlob> blob);
  int64_t ReadBlob(TBlob& blob, int64_t position, int64_t count, void* dest, bool fromRollback, bool trueUnicode);
  void WriteBlob(TBlob& blob, int64_t position, int64_t count, const void* source, bool trueUnicode);
  int64_t TruncateBlob(TBlob& blob, int64_t size, bool trueUnicode);
  int64_t GetBlobSize(TBlob& blob, bool fromRollback, bool trueUnicode);
  void SetBlobSize(TBlob& blob, int64_t newSize, bool fromRollback, bool trueUnicode);
  int64_t ReadBlob(const TFieldDesc& field, void* recBuf, int64_t position, int64_t count, void* dest,
                   bool fromRollback, bool trueUnicode);
  void WriteBlob(const TFieldDesc& field, void* recBuf, int64_t position, int64_t count, const void* source,
                 bool trueUnicode);
  int64_t TruncateBlob(const TFieldDesc& field, void* recBuf, int64_t size, bool trueUnicode);
  int64_t GetBlobSize(const TFieldDesc& field, void* recBuf, bool fromRollback, bool trueUnicode);
  void SetBlobSize(const TFieldDesc& field, void* recBuf, int64_t newSize, bool fromRollback, bool trueUnicode);

  // ---- child fields (members of object values) ----
  WideString ChildFieldPath(const TFieldDesc& field, const TFieldDesc*& rootField) const;
  // The member's value inside its root object (no buffer when the record holds no object).
  virtual TFieldValueBuf ReadChildAttribute(const TFieldDesc& field, void* recBuf);
  virtual bool IsChildAttributeNull(const TFieldDesc& field, void* recBuf);
  void WriteChildAttribute(const TFieldDesc& field, void* recBuf, const void* value);

  // ---- values as variants ----
  virtual void GetDataAsVariant(const void* dataBuf, uint16_t dataType, uint16_t subDataType, int32_t fieldLength,
                                bool hasParent, bool isFixed, Variant& value, bool useRollback);
  virtual void GetFieldAsVariant(const TFieldDesc& field, void* recBuf, Variant& value, bool useRollback = false);
  virtual void GetMappedFieldAsVariant(const TFieldDesc& field, void* recBuf, Variant& value,
                                       bool useRollback = false);
  virtual void PutDataAsVariant(void* dataBuf, uint16_t dataType, int32_t dataSize, int32_t len, int32_t scale,
                                bool hasParent, const Variant& value, bool isDatabaseValue);
  virtual void PutFieldAsVariant(const TFieldDesc& field, void* recBuf, const Variant& value,
                                 bool isDatabaseValue = false);

  // ---- comparison ----
  // Negative, 0 or positive as the first value is smaller, equal or greater.
  int CompareFields(void* recBuf1, void* recBuf2, const TFieldDesc& field, TCompareOptions options, bool mapped);
  int CompareFieldValue(const void* value, uint16_t valueType, const TFieldDesc& field, void* recBuf,
                        TCompareOptions options, bool mapped);
  virtual int CompareTypedValues(const void* value, uint16_t valueType, const void* fieldBuf, uint16_t dataType,
                                 int32_t length, bool hasParent, bool isFixed, TCompareOptions options);
  virtual int CompareAnsiZ(const char* s1, const char* s2, TCompareOptions options) const;
  virtual int CompareAnsiStr(std::string_view s1, std::string_view s2, TCompareOptions options) const;
  virtual int CompareWidePrefix(WideStringView text, WideStringView text2, TCompareOptions options) const;
  virtual int CompareWideStr(WideStringView s1, WideStringView s2, TCompareOptions options) const;
  virtual int MatchAnsiPart(std::string_view value, std::string_view field, TCompareOptions options) const;
  virtual int MatchWidePart(WideStringView value, WideStringView field, TCompareOptions options) const;
  static int CompareBinary(const uint8_t* bytes1, size_t length1, const uint8_t* bytes2, size_t length2,
                           TCompareOptions options);
  virtual TCompareOptions GetSortOptions(const TSortColumn& column) const;

  // ---- navigation contract (the record cache fills it in) ----
  virtual void ResetPosition();
  virtual void ClearData() { ResetPosition(); }
  virtual bool Eof() const { return FEOF; }
  virtual bool Bof() const { return FBOF; }
  virtual int32_t RecordCount() const { return FRecordCount; }
  virtual int32_t RecordNo() const { return -1; }
  virtual void SetRecordNo(int32_t) {}
  virtual void SetToBegin();
  virtual void SetToEnd();
  virtual void GetRecord(void* recBuf) = 0;
  virtual void GetNextRecord(void* recBuf) = 0;
  virtual void GetPriorRecord(void* recBuf) = 0;
  virtual void GetBookmark(TRecBookmark& bookmark);
  virtual void SetToBookmark(const TRecBookmark* bookmark);
  virtual bool BookmarkValid(const TRecBookmark* bookmark);
  virtual int CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2);
  virtual bool NeedGetRecordAfterGotoBookmark() const { return false; }
  virtual void FilterUpdated() {}

  // ---- editing (the record cache implements the changes) ----
  // Writes the caller's record into the current item; no owner is told.
  virtual void PutRecord(void* recBuf) = 0;
  virtual void AppendRecord(void* recBuf) = 0;
  virtual void InsertRecord(void* recBuf) = 0;
  virtual void UpdateRecord(void* recBuf) = 0;
  virtual void DeleteRecord() = 0;
  // Appends an empty record.
  void AppendBlankRecord();
  // Starts editing the current record in recBuf (a copy of it from
  // GetRecord): the cached record takes its own copies of heap strings and
  // variants, so recBuf's values may change freely until PostRecord or
  // CancelRecord. Large values are shared and roll back on their own.
  virtual void EditRecord(void* recBuf);
  // Stores the edited record (UpdateRecord) and commits its large values.
  virtual void PostRecord(void* recBuf);
  // Drops the edit: large values return to their rollback copies, the
  // record buffer's own values are freed.
  virtual void CancelRecord(void* recBuf);
  // A subclass fetches a record's missing values before it is edited; empty here.
  virtual void EnsureRecordData(void* recBuf, const TFieldDesc* field) {}

 protected:
  // Between the close and the open of Reopen; empty here.
  virtual void BeforeReopen() {}

 public:

  // ---- cached updates (the record cache keeps the change list) ----
  virtual bool UpdatesPending() { return false; }
  virtual bool HasUpdatedOrDeletedRecords() { return false; }
  virtual TItemStatus GetUpdateStatus() { return TItemStatus::isUnmodified; }
  virtual TUpdateRecAction GetUpdateResult() { return TUpdateRecAction::urNone; }
  // Offers the pending changes of the kinds in `kinds` (UpdateRecKindBit) to the apply handler.
  virtual void ApplyUpdates(uint8_t kinds) {}
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  // Turning cached updates off cancels the pending ones first.
  void SetCachedUpdates(bool value);
  // Calls the apply handler.
  virtual void ApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem) {
    if (OnApplyRecord) OnApplyRecord(kind, action, lastItem);
  }

  // ---- settings ----
  bool TrimFixedChar() const { return FTrimFixedChar; }
  virtual void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
  bool TrimVarChar() const { return FTrimVarChar; }
  virtual void SetTrimVarChar(bool value) { FTrimVarChar = value; }
  bool AutoInitFields = true;
  bool SetEmptyStrToNull = false;
  bool RequireEmptyStrToNull = false;
  bool CachedUpdates = false;
  bool LocalUpdate = false;
  // Set while cached changes are applied or cancelled.
  bool InCacheProcessing() const { return FInCacheProcessing; }
  // The record being applied and its previous version (ApplyUpdates fills them).
  void* NewCacheRecBuf() const { return FNewCacheRecBuf; }
  void* OldCacheRecBuf() const { return FOldCacheRecBuf; }
  virtual void SetCacheRecBuf(void* newBuf, void* oldBuf) {
    FNewCacheRecBuf = newBuf;
    FOldCacheRecBuf = oldBuf;
  }

  // ---- filtering (RecordSourceFilter.cpp) ----
  // The item states shown in cached-update mode.
  bool ShowsItemStatus(TItemStatus status) const { return (FFilterItemTypes >> unsigned(status)) & 1; }
  virtual void SetFilterItemTypes(std::initializer_list<TItemStatus> types);
  // A record filter is set: records may be hidden.
  bool Filtered() const { return FilterFunc || FilterMDFunc || FilterExpression() || FilterRangeFunc; }
  bool HasActiveFilter() const { return CachedUpdates || FilterFunc || FilterMDFunc || FilterExpression(); }
  TFilterFunc FilterFunc;
  TFilterFunc FilterMDFunc;
  TFilterFunc FilterRangeFunc;
  // The filter text: stored, and parsed at once while the source is active
  // (else at Open; Close frees the tree and keeps the text). A parse error
  // reaches the caller with the text stored.
  WideString FilterText() const;
  virtual void SetFilterText(WideStringView value);
  TExpressionNode* FilterExpression() const { return FFilterCondition ? FFilterCondition->Expression() : nullptr; }
  bool FilterCaseInsensitive = false;
  bool FilterNoPartialCompare = false;
  // Whether `recBuf` passes FilterFunc, FilterMDFunc, the filter expression
  // and FilterRangeFunc, in that order.
  bool RecordPassesFilter(void* recBuf);
  // A tree against FilterRecBuf; `constraintField` and `value` only for a
  // field constraint (the value about to be stored stands for that field).
  bool Eval(const TExpressionNode* node, const TFieldDesc* constraintField = nullptr,
            const Variant* value = nullptr);
  // Raises the constraint's message when `recBuf` (with `value` for `field`) fails it.
  void CheckConstraint(const TFieldDesc* field, void* recBuf, const Variant* value, TConstraint& constraint);
  void CheckConstraints(void* recBuf, ObjectList<TConstraint>& constraints);
  // Record constraints and field constraints, owned here; a field's
  // CustomConstraint points into FieldConstraints.
  ObjectList<TConstraint>& Constraints() { return FConstraints; }
  ObjectList<TFieldConstraint>& FieldConstraints() { return FFieldConstraints; }
  void* FilterRecBuf = nullptr;

  // ---- events ----
  TRecordEvent OnAppend;
  TRecordEvent OnUpdate;
  TNotifyEvent OnDelete;
  TNotifyEvent OnCacheChanged;
  TNotifyEvent OnCacheApplied;
  TNotifyEvent OnCacheCanceled;
  TNotifyEvent AfterApplyUpdates;
  TOnApplyRecord OnApplyRecord;
  TNotifyEvent OnFieldsChanged;
  TNotifyEvent OnGetCachedFields;
  TGetCachedBufferEvent OnGetCachedBuffer;

 protected:
  // The owner's part of a change outside cached updates: it writes the row
  // to the server, and the cache changes only when this returns.
  virtual void NotifyAppend(void* recBuf) {
    if (OnAppend) OnAppend(recBuf);
  }
  virtual void NotifyUpdate(void* recBuf) {
    if (OnUpdate) OnUpdate(recBuf);
  }
  virtual void NotifyDelete() {
    if (OnDelete) OnDelete();
  }
  virtual void NotifyCacheChanged() {
    if (OnCacheChanged) OnCacheChanged();
  }
  virtual void NotifyCacheApplied() {
    if (OnCacheApplied) OnCacheApplied();
  }
  virtual void NotifyCacheCanceled() {
    if (OnCacheCanceled) OnCacheCanceled();
  }
  void DoAfterApplyUpdates() {
    if (AfterApplyUpdates) AfterApplyUpdates();
  }

  virtual void PrepareCore() {}
  virtual void UnPrepareCore() {}
  virtual void OpenCore(bool) {}
  virtual void CloseCore() {}
  // Builds the descriptors from the server's result description; empty here.
  virtual void RequestFieldDescs() {}
  virtual TFieldDescClass GetFieldDescType() const;
  virtual void InternalInitFieldDescs();
  virtual void LayoutRecordBuffer();
  void LayoutCalcFields();
  void MakeUniqueFieldNames();

  // The null byte of a field in a record.
  uint8_t* NullByte(const TFieldDesc& field, void* recBuf) const;
  // A kept text length, never past the slot or its heap buffer.
  int64_t ClampedTextLength(const TFieldDesc& field, const void* recBuf, int32_t kept) const;
  // The field's value is read in place (no parent).
  static bool IsDataField(const TFieldDesc& field) {
    return !field.HasParent() && field.FieldDescKind != TFieldDescKind::fdkCalculated;
  }

  bool FActive = false;
  bool FPrepared = false;
  bool FInCacheProcessing = false;
  void* FNewCacheRecBuf = nullptr;
  void* FOldCacheRecBuf = nullptr;
  bool FBOF = true;
  bool FEOF = true;
  int32_t FRecordCount = 0;
  int32_t FRecordNoOffset = 0;
  int32_t FDataSize = 0;
  int32_t FRecordSize = 0;
  int32_t FCalcDataSize = 0;
  int32_t FCalcRecordSize = 0;
  bool FHasBlobFields = false;
  bool FHasComplexFields = false;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  uint8_t FFilterItemTypes = 0x07;  // unmodified, updated, appended
  TFieldDescs FFields;
  std::unique_ptr<TStringHeap> FStringHeap;
  std::unique_ptr<TFilter> FFilterCondition;
  ObjectList<TConstraint> FConstraints;
  ObjectList<TFieldConstraint> FFieldConstraints;
  bool FFilterUseRollback = false;  // large values read from their rollback copies while posting

 private:
  // The field's value rendered as text and matched against the value's text.
  int CompareAsAnsiText(std::string valueText, const void* fieldBuf, uint16_t dataType, int32_t length, bool isFixed,
                        TCompareOptions options);
  int CompareAsWideText(WideString valueText, const void* fieldBuf, uint16_t dataType, int32_t length, bool isFixed,
                        TCompareOptions options);
  int CompareVariantValues(const Variant& value, const Variant& field, TCompareOptions options) const;
  // One operand of a comparison: a field's mapped value, the constrained
  // field's new value, or a literal.
  Variant FilterOperand(const TExpressionNode* node, const TFieldDesc* constraintField, const Variant* value);
  bool EvalComparison(const TExpressionNode* node, const TFieldDesc* constraintField, const Variant* value);
  // The field constraint of `field` on the value about to be stored.
  // `converted`: the value is of the field's mapped type, in that type's slot form.
  void CheckFieldConstraint(const TFieldDesc& field, void* recBuf, const void* source, bool converted);
};

// A record buffer of a source, freed with the pointer. Its values are not
// freed: a copy from GetRecord only borrows them.
using TRecBufPtr = std::unique_ptr<uint8_t[], void (*)(uint8_t*)>;
inline TRecBufPtr NewRecBuf(const TData& data) { return TRecBufPtr(data.AllocRecBuf(), &TData::FreeRecBuf); }

}  // namespace tarnell

/*
 * Keeps records as flat byte buffers: data slots first, then null indicators, then the calculated
 * fields with their own indicators. InitFields builds the field list and fixes the offsets that
 * the accessors rely on. GetField and PutField handle nulls, trimming and change marks, and leave
 * byte conversion to GetFieldData and PutFieldData. Heap strings, variants, large values and
 * objects keep just a reference in the slot, so copying a buffer's bytes must be paired with the
 * create, add-reference, copy or free routines for complex fields. Editing combines these with
 * rollback copies of large values, so an edit can be posted or cancelled.
 */
#include "core/RecordSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "core/KdCodePage.h"
#include "core/KdDateUtils.h"
#include "core/KdNeverDestroyed.h"
#include "core/MemUtils.h"
#include "core/RecordBuffer.h"

namespace tarnell {

// ---- class operations ----

bool TDataClassInfo::IsBlobDataType(uint16_t dataType) const { return IsBlobOrMemoDataType(dataType); }

bool TDataClassInfo::IsObjectDataType(uint16_t) const { return false; }

bool TDataClassInfo::IsSharedObjectDataType(uint16_t dataType) const {
  return IsBlobDataType(dataType) || IsObjectDataType(dataType);
}

// Complex here means that the slot holds a reference instead of the value itself. dtVariant is
// listed apart because IsSharedObjectDataType does not cover it, which is also why
// FreeComplexField tests for dtVariant by name.
bool TDataClassInfo::IsComplexDataType(uint16_t dataType) const {
  switch (dataType) {
    case dtExtAStr: case dtExtWStr: case dtExtVarBytes: case dtVariant: return true;
    default: return IsSharedObjectDataType(dataType);
  }
}

int32_t TDataClassInfo::GetBufferSize(uint16_t dataType, int32_t lengthInChars) const {
  return DataTypeSlotSize(dataType, lengthInChars);
}

const TDataClassInfo& TData::ClassInfo() {
  static const TKdNeverDestroyed<TDataClassInfo> info;
  return *info;
}

// Counts characters without the closing zero, so a caller's buffer needs one more. An inline
// dtAStr with Size 21 has room for 20; Size 0 gives 0, not -1. Heap strings have no inline size to
// go by and use Length.
int64_t AnsiTextFieldRoom(const TFieldDesc& field) {
  return field.DataType() == dtAStr ? std::max<int64_t>(field.Size - 1, 0) : AnsiTextRoom(field.Length);
}

namespace {

// These types share one lifetime scheme: the slot points to a buffer of FStringHeap, counted by
// that heap and not by TSharedObject.
bool IsHeapType(uint16_t dataType) {
  return dataType == dtExtAStr || dataType == dtExtWStr || dataType == dtExtVarBytes;
}

// Copies an 8-bit or UTF-16 text turning lone line feeds into CR LF; reads at
// most `length` characters and writes at most `length` plus the zero.
template <class Char>
size_t CopyAddCR(const Char* source, Char* dest, size_t length) {
  // With length 5, "ab", LF, "cd" becomes "ab", CR, LF, "c": the added CR uses up room and the
  // tail is dropped.
  size_t in = 0, out = 0;
  while (in < length && out < length && source[in] != 0) {
    const Char c = source[in];
    // An existing CR LF pair is taken as one step; otherwise its LF would reach the next branch
    // and gain a second CR.
    if (c == Char('\r') && in + 1 < length && source[in + 1] == Char('\n')) {
      dest[out++] = c;
      if (out < length) dest[out++] = Char('\n');
      in += 2;
    } else if (c == Char('\n')) {
      dest[out++] = Char('\r');
      if (out < length) dest[out++] = Char('\n');
      ++in;
    } else {
      dest[out++] = c;
      ++in;
    }
  }
  // Here out can equal length, so dest must hold length + 1 characters.
  dest[out] = 0;
  return out;
}

// Never reads text[maxLength], so it also works on text with no closing zero. A result equal to
// maxLength does not tell whether the text ended there; PutFieldData looks at the next character
// to find out.
template <class Char>
size_t BoundedLength(const Char* text, size_t maxLength) {
  size_t n = 0;
  while (n < maxLength && text[n] != 0) ++n;
  return n;
}

// Restores a std::function member when the scope ends.
template <class F>
class SuppressEvent {
 public:
  // A moved-from std::function may still hold something callable, so it is set to nullptr
  // explicitly.
  explicit SuppressEvent(F& event) : FEvent(event), FSaved(std::move(event)) { FEvent = nullptr; }
  ~SuppressEvent() { FEvent = std::move(FSaved); }

 private:
  F& FEvent;
  F FSaved;
};

}  // namespace

// ---- lifecycle ----

TData::TData() : FStringHeap(std::make_unique<TStringHeap>()) {}

TData::~TData() {
  // Destructors never throw and call out to no owner: a failing close still lets the records go.
  OnFieldsChanged = nullptr;
  // An exception leaving a destructor would end the program, so a failure that Close rethrows
  // stops here.
  try {
    Close();
  } catch (...) {
  }
  // Close keeps the fields of a prepared record set, or of one with AutoInitFields off, so they
  // are cleared here in any case.
  FFields.Clear();
}

// Opening an open record set does nothing. FActive is set last, so after a failure the record set
// still counts as closed and ClearData has dropped whatever OpenCore had loaded.
void TData::Open() {
  if (FActive) return;
  try {
    ResetPosition();
    OpenCore(false);
    if (FFilterCondition) FFilterCondition->CreateExpression();
  } catch (...) {
    ClearData();
    throw;
  }
  FActive = true;
}

// A failure in CloseCore is held back until the flag, the filter expression and the data have been
// reset, then rethrown. The caller sees the error, but the record set is closed either way.
void TData::Close() {
  std::exception_ptr failure;
  if (FActive) {
    try {
      CloseCore();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  FActive = false;
  if (FFilterCondition) FFilterCondition->FreeExpression();
  ClearData();
  // Fields made by Prepare outlive a close, so a prepared record set can be opened again with
  // them; UnPrepare clears them.
  if (AutoInitFields && !FPrepared) ClearFields();
  if (failure) std::rethrow_exception(failure);
}

// The flag follows PrepareCore, so a throw there leaves the record set unprepared.
void TData::Prepare() {
  PrepareCore();
  FPrepared = true;
}

void TData::UnPrepare() {
  if (!FPrepared) return;
  FPrepared = false;
  if (AutoInitFields) ClearFields();
  UnPrepareCore();
}

// If Close rethrows a failure, BeforeReopen and Open do not run and the record set stays closed.
void TData::Reopen() {
  Close();
  BeforeReopen();
  Open();
}

// ---- fields and layout ----

namespace {
std::unique_ptr<TFieldDesc> NewFieldDesc(TRecordSetClass recordSetClass) {
  return std::make_unique<TFieldDesc>(recordSetClass);
}
}  // namespace

TFieldDescClass TData::GetFieldDescType() const { return NewFieldDesc; }

std::unique_ptr<TFieldDesc> TData::CreateFieldDesc() const { return GetFieldDescType()(GetRecordSetClass()); }

// The order matters: offsets need the final field list, and the calculated part starts at the
// FRecordSize that LayoutRecordBuffer computes. Listeners are told last, when descriptors and
// offsets agree.
void TData::InitFields() {
  InternalInitFieldDescs();
  LayoutRecordBuffer();
  LayoutCalcFields();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::ClearFields() {
  FFields.Clear();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::InternalInitFieldDescs() {
  if (AutoInitFields) {
    {
      // ClearFields would announce an empty list in the middle of the rebuild; InitFields sends
      // one notice once the layout is done.
      SuppressEvent suppress(OnFieldsChanged);
      ClearFields();
    }
    RequestFieldDescs();
    if (OnGetCachedFields) OnGetCachedFields();
    // Runs after both RequestFieldDescs and OnGetCachedFields, so names changed or added by either
    // are covered.
    MakeUniqueFieldNames();
  }
  // The flags are recomputed even when the fields were not rebuilt. The loops over complex fields
  // return at once when FHasComplexFields is false, so a stale false would leave references
  // unmanaged.
  CheckHasBlobFields();
  CheckHasComplexFields();
}

bool TData::HasFields(std::initializer_list<uint16_t> types) const {
  for (const TFieldDesc* field : FFields)
    if (std::find(types.begin(), types.end(), field->DataType()) != types.end()) return true;
  return false;
}

bool TData::CheckHasBlobFields() {
  FHasBlobFields = std::any_of(FFields.begin(), FFields.end(), [](const TFieldDesc* f) { return f->IsBlob(); });
  return FHasBlobFields;
}

bool TData::CheckHasComplexFields() {
  FHasComplexFields =
      std::any_of(FFields.begin(), FFields.end(), [](const TFieldDesc* f) { return f->IsComplex(); });
  return FHasComplexFields;
}

// Large values never compare equal, even when both have the same type. dtBytes also needs equal
// lengths, so 4 and 8 bytes differ, while two dtAStr fields of different lengths match.
bool TData::IsEqualDataType(const TFieldDesc& field1, const TFieldDesc& field2) {
  return field1.DataType() == field2.DataType() &&
         (field1.DataType() != dtBytes || field1.Length == field2.Length) && !field1.IsBlob();
}

// Places the data slots in field order, then the null indicators. A dtAStr of Size 5 followed by a
// dtWStr of Size 8 gets offsets 0 and 6 and an FDataSize of 14. Buffers allocated under an earlier
// layout cannot be used after this runs.
void TData::LayoutRecordBuffer() {
  FDataSize = 0;
  for (TFieldDesc* field : FFields) {
    if (!IsDataField(*field)) continue;
    // An odd offset is moved up by one so that UTF-16 text can be read in place through a char16_t
    // pointer, as GetFieldData does.
    const int32_t pad = field->DataType() == dtWStr && (FDataSize & 1) ? 1 : 0;
    field->Offset = FDataSize + pad;
    FDataSize += pad + field->Size;
  }
  FRecordSize = NullIndicatorsSize() + FDataSize;
  // Rounded up to even: 14 bytes of data and 3 of indicators give 18, not 17.
  FRecordSize += FRecordSize & 1;
  // A negative offset marks a field with no kept text length; KeepTextLength then does nothing.
  for (TFieldDesc* field : FFields) field->TextLengthOffset = -1;
}

// Calculated values live in the same allocation, right behind the stored record, and their offsets
// count from the start of the whole buffer. With FRecordSize 18, a dtAStr of Size 5 gets offset 18
// and a following dtWStr offset 24, since 23 is odd.
void TData::LayoutCalcFields() {
  FCalcDataSize = 0;
  int32_t count = 0;
  for (TFieldDesc* field : FFields) {
    if (field->FieldDescKind != TFieldDescKind::fdkCalculated) continue;
    const int32_t pad = field->DataType() == dtWStr && ((FRecordSize + FCalcDataSize) & 1) ? 1 : 0;
    field->Offset = FRecordSize + FCalcDataSize + pad;
    FCalcDataSize += pad + field->Size;
    // Numbered from 1 among the calculated fields alone; NullByteOffset uses this number to find
    // the indicator behind the calculated data.
    field->ActualFieldNo = ++count;
  }
  FCalcRecordSize = count * NullIndicatorWidth() + FCalcDataSize;
  if (FCalcRecordSize > 0) FCalcRecordSize += FCalcRecordSize & 1;
}

namespace {
int CompareNamesNoCase(const WideString& a, const WideString& b) { return CompareWideZNoCase(a.c_str(), b.c_str()); }
}  // namespace

// Duplicate names (and empty ones) get "_n" suffixes in field order: three
// columns X become X, X_1, X_2; a generated name never repeats an existing
// one. Applications still read the names the result gave (ResultName). A run of duplicates is told by the names the fields had on entry, so a
// name that already ends in "_n" or an unnamed column before a run cannot
// break the run.
void TData::MakeUniqueFieldNames() {
  std::vector<TFieldDesc*> fields;
  for (TFieldDesc* field : FFields)
    if (!field->HasParent()) {
      // FReserved serves as a scratch mark in this method: true means that the name is shared with
      // another field.
      field->FReserved = false;
      fields.push_back(field);
    }
  // Sorting by name without case puts duplicates side by side, and FieldNo decides which of them
  // keeps the plain name. The array holds pointers, so the order of FFields itself does not
  // change.
  std::stable_sort(fields.begin(), fields.end(), [](const TFieldDesc* a, const TFieldDesc* b) {
    const int c = CompareNamesNoCase(a->Name, b->Name);
    return c != 0 ? c < 0 : a->FieldNo < b->FieldNo;
  });
  for (size_t i = 1; i < fields.size(); ++i)
    if (CompareNamesNoCase(fields[i - 1]->Name, fields[i]->Name) == 0)
      fields[i - 1]->FReserved = fields[i]->FReserved = true;

  // n is the next suffix to try within the current run. For X, X, X the first leaves n at 1 and
  // keeps its name, the second takes X_1, the third X_2. Unnamed fields are renamed from the first
  // one on, starting with "_0".
  int n = 0;
  WideString previous;
  for (size_t i = 0; i < fields.size(); ++i) {
    TFieldDesc* field = fields[i];
    const WideString original = field->Name;
    if (!field->FReserved && !original.empty()) {
      n = 0;
    } else {
      if (n > 0 && !SameFieldName(previous, original)) n = 0;
      if (n > 0 || original.empty()) {
        WideString candidate;
        // Skips suffixes already in use: if a column X_1 exists, the second X becomes X_2.
        // FindField also sees the names given earlier in this loop.
        for (;; ++n) {
          candidate = original + u"_" + Utf8ToUtf16(std::to_string(n));
          if (!FFields.FindField(candidate)) break;
        }
        field->MakeUniqueName(std::move(candidate));
      }
      ++n;
    }
    // Remembers the name from before renaming; comparing with the new name X_1 would end the run
    // at the next X.
    previous = original;
  }
}

// ---- record buffers ----

uint8_t* TData::AllocRecBuf() const { return new uint8_t[size_t(FRecordSize) + size_t(FCalcRecordSize)]; }

// Releases just the bytes. References held in complex slots must be released or handed over first,
// with FreeComplexFields or by passing the record on.
void TData::FreeRecBuf(uint8_t* recBuf) { delete[] recBuf; }

// Meant for a buffer that owns no references: the slots are overwritten without being released.
// Both parts, stored and calculated, end up zeroed and null.
void TData::InitRecord(void* recBuf) {
  InitRecordPart(recBuf);
  std::memset(static_cast<uint8_t*>(recBuf) + FRecordSize, 0, size_t(FCalcRecordSize));
  for (const TFieldDesc* field : FFields)
    if (field->FieldDescKind == TFieldDescKind::fdkCalculated) SetNull(*field, recBuf, true);
}

void TData::InitRecordPart(void* recBuf) {
  // Every slot starts zero (references none), so nothing stale is ever released.
  std::memset(recBuf, 0, size_t(FRecordSize));
  // Must follow the zeroing. SetNull looks into the slot of a large value, or of a child field's
  // root, and works on whatever object it finds there; with zero slots it finds none.
  for (const TFieldDesc* field : FFields)
    if (field->FieldDescKind != TFieldDescKind::fdkCalculated) SetNull(*field, recBuf, true);
}

// FieldNo and ActualFieldNo both count from 1. With FDataSize 14 and indicators one byte wide, the
// stored field with FieldNo 2 has its indicator at byte 15.
size_t TData::NullByteOffset(const TFieldDesc& field) const {
  if (field.FieldDescKind == TFieldDescKind::fdkCalculated)
    return size_t(FRecordSize + FCalcDataSize + (field.ActualFieldNo - 1) * NullIndicatorWidth());
  return size_t(FDataSize + (field.FieldNo - 1) * NullIndicatorWidth());
}

uint8_t* TData::NullByte(const TFieldDesc& field, void* recBuf) const {
  return static_cast<uint8_t*>(recBuf) + NullByteOffset(field);
}

// ---- text holding U+0000 ----

namespace {

// The text a string field's slot holds and the most units it has room for.
struct TSlotText {
  const uint8_t* Data = nullptr;
  int64_t Room = 0;
  size_t Unit = 1;
};

// Inline text lies in the slot itself; heap text is reached through the slot's pointer and takes
// its capacity from the size word of its buffer. Room leaves out the closing zero: a dtWStr with
// Size 22 has room for 10 units. An unset heap string gives null Data and Room 0.
TSlotText SlotTextOf(const TFieldDesc& field, const void* recBuf) {
  const auto* slot = static_cast<const uint8_t*>(recBuf) + field.Offset;
  const uint16_t type = field.DataType();
  const size_t unit = type == dtWStr || type == dtExtWStr ? 2 : 1;
  if (type == dtAStr || type == dtWStr) return {slot, int64_t(field.Size) / int64_t(unit) - 1, unit};
  const auto* heap = LoadRef<const uint8_t>(slot);
  if (!heap) return {nullptr, 0, unit};
  return {heap, int64_t(TStringHeap::SizeWord(heap)) / int64_t(unit) - 1, unit};
}

bool IsZeroUnit(const TSlotText& text, int64_t at) {
  return text.Unit == 1 ? text.Data[at] == 0 : LoadValue<char16_t>(text.Data + 2 * at) == 0;
}

}  // namespace

// A kept length is never trusted beyond the slot: 50 with room for 10 gives 10. The value -1,
// meaning no kept length, passes through unchanged because just the upper end is limited.
int64_t TData::ClampedTextLength(const TFieldDesc& field, const void* recBuf, int32_t kept) const {
  return std::min<int64_t>(kept, std::max<int64_t>(SlotTextOf(field, recBuf).Room, 0));
}

// The view points into the slot or its heap buffer, so it lasts only until that text is replaced
// or freed. Its size is in bytes: three UTF-16 units give 6.
std::string_view TData::KeptTextBytes(const TFieldDesc& field, const void* recBuf) const {
  const TSlotText text = SlotTextOf(field, recBuf);
  if (!text.Data) return {};
  int64_t units = TextLength(field, recBuf);
  // Without a kept length the text ends at its first zero, or at the end of the room if there is
  // none.
  if (units < 0) {
    units = 0;
    while (units < text.Room && !IsZeroUnit(text, units)) ++units;
  }
  return {reinterpret_cast<const char*>(text.Data), size_t(units) * text.Unit};
}

// Copies by count and not up to a zero, so U+0000 inside the text survives. The count is limited
// to the field's declared room, and dest must hold that many units plus the closing zero. The
// result is in bytes, without that zero.
size_t TData::CopyKeptText(const TFieldDesc& field, const void* recBuf, int64_t units, void* dest) const {
  const TSlotText text = SlotTextOf(field, recBuf);
  const int64_t room = text.Unit == 2 ? int64_t(field.Length) : AnsiTextFieldRoom(field);
  const size_t bytes = size_t(std::clamp<int64_t>(units, 0, room)) * text.Unit;
  if (text.Data) std::memcpy(dest, text.Data, bytes);
  std::memset(static_cast<uint8_t*>(dest) + bytes, 0, text.Unit);
  return bytes;
}

// Has an effect only for fields given a place for a length. The length is limited to what the slot
// can hold, and an unset heap string is recorded with length 0.
void TData::KeepTextLength(const TFieldDesc& field, void* recBuf, int64_t units) const {
  if (field.TextLengthOffset < 0) return;
  const TSlotText text = SlotTextOf(field, recBuf);
  units = text.Data ? std::clamp<int64_t>(units, 0, text.Room) : 0;
  KeepTextLength(field, recBuf, text.Data, size_t(units), text.Unit == 2);
}

// ---- null flags ----

bool TData::GetNull(const TFieldDesc& field, void* recBuf) {
  // This is not a pure read: for a large value it may clear the null flag in recBuf, so the buffer
  // has to be writable.
  if (field.HasParent()) return IsChildAttributeNull(field, recBuf);
  uint8_t* indicator = NullByte(field, recBuf);
  // Exactly 1 means null; other indicator values count as not null.
  if (*indicator != 1) return false;
  if (field.IsBlob()) {
    // A large value written through its object counts even before its flag is cleared.
    auto* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field.Offset);
    if (blob && !blob->IsEmpty()) {
      *indicator = 0;
      return false;
    }
  }
  return true;
}

void TData::SetNull(const TFieldDesc& field, void* recBuf, bool value) {
  if (field.HasParent()) {
    WriteChildAttribute(field, recBuf, nullptr);
    return;
  }
  *NullByte(field, recBuf) = value ? 1 : 0;
  // The object stays in the slot but is emptied. Otherwise the next GetNull would find a blob with
  // content and turn the flag back to not null.
  if (value && field.IsBlob())
    if (auto* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field.Offset)) blob->Clear();
}

// ---- native field access ----

TFieldValueBuf TData::GetFieldBuf(void* recBuf, const TFieldDesc& field) {
  // Nothing is copied: Buffer points at the slot inside recBuf. For heap strings the slot holds a
  // pointer, which GetFieldData follows. Child fields get their buffer from the root object
  // instead.
  if (field.HasParent()) return ReadChildAttribute(field, recBuf);
  TFieldValueBuf value;
  value.DataType = field.DataType();
  value.FieldLength = field.Length;
  value.IsFixed = field.Fixed;
  value.IsBlank = GetNull(field, recBuf);
  value.Buffer = static_cast<uint8_t*>(recBuf) + field.Offset;
  return value;
}

void TData::GetField(const TFieldDesc& field, void* recBuf, void* dest, bool& isBlank, bool needConvert) {
  isBlank = GetNull(field, recBuf);
  // A null dest asks just whether the field is blank.
  if (!dest) return;
  const uint16_t type = field.DataType();
  // A blank field leaves dest untouched, except for complex types other than heap strings and
  // variants. Their handle is delivered even when null, and GetBlob relies on this to reach the
  // object of an empty large value.
  if (isBlank && !(field.IsComplex() && !IsHeapType(type) && type != dtVariant)) return;
  TFieldValueBuf value = GetFieldBuf(recBuf, field);
  if (!value.Buffer) return;
  GetFieldData(field, value.Buffer, dest, needConvert);
  // A converted value is of the field's mapped type, which trimming knows nothing of.
  if (needConvert && field.MappedDataType() != type) return;
  if (isBlank || type < dtAStr || type > dtExtWStr || !TrimApplies(field.Fixed)) return;
  if (type == dtAStr || type == dtExtAStr)
    TrimTrailingBlanks(static_cast<char*>(dest), field.Fixed && type == dtAStr ? ptrdiff_t(field.Length) : -1);
  else
    TrimTrailingBlanksWide(static_cast<char16_t*>(dest), -1);
}

// Writes to dest without knowing its size; the caller must provide room for the field's longest
// value, plus a zero for text.
void TData::GetFieldData(const TFieldDesc& field, const void* fieldBuf, void* dest, bool) {
  const size_t length = field.Length;
  switch (field.DataType()) {
    case dtAStr:
    case dtExtAStr: {
      const char* text = static_cast<const char*>(fieldBuf);
      if (field.DataType() == dtExtAStr) {
        text = LoadRef<const char>(fieldBuf);
        KD_ASSERT(text, "Heap string field without a buffer");
      }
      auto* out = static_cast<char*>(dest);
      const size_t room = size_t(AnsiTextFieldRoom(field));
      // The text with added CRs is limited to the same room as the plain text, so a nearly full
      // value with line feeds can lose its end.
      if (NeedConvertEOL()) {
        CopyAddCR(text, out, room);
      } else {
        const size_t n = BoundedLength(text, room);
        std::memcpy(out, text, n);
        out[n] = 0;
      }
      break;
    }
    case dtWStr:
    case dtExtWStr: {
      // In the record the text starts at an even offset (the layout pads for it).
      const char16_t* text = static_cast<const char16_t*>(fieldBuf);
      if (field.DataType() == dtExtWStr) {
        text = LoadRef<const char16_t>(fieldBuf);
        KD_ASSERT(text, "Heap string field without a buffer");
      }
      auto* out = static_cast<char16_t*>(dest);
      if (NeedConvertEOL()) CopyAddCR(text, out, length);
      else CopyWideText(out, text, length);
      break;
    }
    case dtDate: GetDateFromBuf(fieldBuf, dest, TDateFormat::dfDate); break;
    case dtTime: GetDateFromBuf(fieldBuf, dest, TDateFormat::dfTime); break;
    case dtDateTime: GetDateFromBuf(fieldBuf, dest, TDateFormat::dfMSecs); break;
    case dtBytes: std::memcpy(dest, fieldBuf, length); break;
    // Copies the whole slot, the two-byte count and Length bytes, however few are in use.
    // dtExtVarBytes below copies the used part alone: a count of 5 means 7 bytes.
    case dtVarBytes: std::memcpy(dest, fieldBuf, length + 2); break;
    case dtExtVarBytes: {
      const auto* buf = LoadRef<const uint8_t>(fieldBuf);
      KD_ASSERT(buf, "Heap byte field without a buffer");
      std::memcpy(dest, buf, size_t(LoadCount(buf)) + 2);
      break;
    }
    case dtVariant: {
      auto* object = LoadRef<TVariantObject>(fieldBuf);
      *static_cast<Variant*>(dest) = object ? object->Value() : Variant();
      break;
    }
    // For a large value these bytes are the handle itself, copied without adding a reference, so
    // the caller borrows it from the record.
    default: std::memcpy(dest, fieldBuf, size_t(field.Size)); break;
  }
}

bool TData::PutField(const TFieldDesc& field, void* recBuf, const void* source, bool needConvert,
                     bool isDatabaseValue) {
  // A null source stores null. The result is true only when the value had to be cut to fit.
  if (!source) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return false;
  }
  if (field.HasParent()) {
    WriteChildAttribute(field, recBuf, source);
    return false;
  }
  // Checked before the slot is touched, so a throw leaves the old value in place.
  CheckFieldConstraint(field, recBuf, source, needConvert && field.MappedDataType() != field.DataType());
  uint8_t* fieldBuf = static_cast<uint8_t*>(recBuf) + field.Offset;
  const bool truncated = PutFieldData(field, fieldBuf, source, needConvert, isDatabaseValue);
  KeepTextLength(field, recBuf, 0);  // the caller's text ends at its zero
  bool emptyIsNull = false;
  // Looks at the text as stored, not at the source, and decides the null flag written below. Types
  // other than the four string types are never turned into null here.
  if (SetEmptyStrToNull || RequireEmptyStrToNull) {
    switch (field.DataType()) {
      case dtAStr: emptyIsNull = fieldBuf[0] == 0; break;
      case dtWStr: emptyIsNull = LoadValue<char16_t>(fieldBuf) == 0; break;
      case dtExtAStr: {
        const char* text = LoadRef<const char>(fieldBuf);
        emptyIsNull = !text || text[0] == 0;
        break;
      }
      case dtExtWStr: {
        const char16_t* text = LoadRef<const char16_t>(fieldBuf);
        emptyIsNull = !text || text[0] == 0;
        break;
      }
      default: break;
    }
  }
  *NullByte(field, recBuf) = emptyIsNull ? 1 : 0;
  SetChanged(field, recBuf, true);
  return truncated;
}

// Changes the slot alone; the null flag and the change mark are left to the caller, as in
// PutField.
bool TData::PutFieldData(const TFieldDesc& field, void* fieldBuf, const void* source, bool, bool isDatabaseValue) {
  const size_t length = field.Length;
  switch (field.DataType()) {
    case dtAStr: {
      const size_t room = field.Size > 0 ? size_t(field.Size - 1) : 0;
      const auto* text = static_cast<const char*>(source);
      const size_t n = BoundedLength(text, room);
      std::memcpy(fieldBuf, text, n);
      static_cast<char*>(fieldBuf)[n] = 0;
      // The source must end with a zero. With Size 4 the room is 3: "abcd" is stored as "abc" and
      // text[3] is 'd', so true is returned; for "abc" it is the zero.
      return text[n] != 0;
    }
    case dtExtAStr: {
      // The old buffer is given back before the source is read, so the source must not point into
      // the buffer that this slot holds.
      FStringHeap->DisposeBuf(LoadRef(fieldBuf));
      StoreRef(fieldBuf, FStringHeap->AllocStr(static_cast<const char*>(source)));
      return false;
    }
    case dtWStr: {
      const auto* text = static_cast<const char16_t*>(source);
      const size_t n = BoundedLength(text, length);
      std::memcpy(fieldBuf, text, 2 * n);
      StoreValue<char16_t>(static_cast<uint8_t*>(fieldBuf) + 2 * n, 0);
      return text[n] != 0;
    }
    case dtExtWStr: {
      FStringHeap->DisposeBuf(LoadRef(fieldBuf));
      StoreRef(fieldBuf, FStringHeap->AllocWideStr(static_cast<const char16_t*>(source)));
      return false;
    }
    case dtFloat: {
      double value = LoadValue<double>(source);
      // Values coming from the database are stored as received; others are rounded to the field's
      // scale.
      if (!isDatabaseValue) value = RoundToScale(value, field.Scale);
      StoreValue(fieldBuf, value);
      return false;
    }
    case dtDate: PutDateToBuf(fieldBuf, source, TDateFormat::dfDate); return false;
    case dtTime: PutDateToBuf(fieldBuf, source, TDateFormat::dfTime); return false;
    case dtDateTime: PutDateToBuf(fieldBuf, source, TDateFormat::dfMSecs); return false;
    case dtBytes: std::memcpy(fieldBuf, source, length); return false;
    case dtVarBytes: {
      // At most the field's length: a longer value is cut and reported.
      const uint16_t count = LoadCount(source);
      const uint16_t stored = uint16_t(std::min<size_t>(count, length));
      // The count written is the reduced one: with Length 4, a 6-byte value is stored as count 4
      // and true is returned.
      StoreValue(fieldBuf, stored);
      std::memcpy(static_cast<uint8_t*>(fieldBuf) + 2, static_cast<const uint8_t*>(source) + 2, stored);
      return stored < count;
    }
    case dtExtVarBytes: {
      FStringHeap->DisposeBuf(LoadRef(fieldBuf));
      const size_t bytes = size_t(LoadCount(source)) + 2;
      void* buf = FStringHeap->NewBuf(int64_t(bytes));
      std::memcpy(buf, source, bytes);
      StoreRef(fieldBuf, buf);
      return false;
    }
    case dtVariant: {
      // The object created with the record stays; just its value changes, so another buffer
      // holding the same reference sees the new value too.
      auto* object = LoadRef<TVariantObject>(fieldBuf);
      KD_ASSERT(object, "Variant field without its object");
      object->SetValue(*static_cast<const Variant*>(source));
      return false;
    }
    default:
      if (field.IsBlob()) {
        // The caller's reference passes to the record; the handle the record
        // already holds changes nothing.
        auto* blob = LoadRef<TBlob>(source);
        auto* old = LoadRef<TBlob>(fieldBuf);
        if (old == blob) return false;
        if (old) old->Release();
        StoreRef(fieldBuf, blob);
        return false;
      }
      std::memcpy(fieldBuf, source, size_t(field.Size));
      return false;
  }
}

// ---- dates ----

void TData::GetDateFromBuf(const void* buf, void* date, TDateFormat format) {
  // The slot holds days as a double. dfMSecs returns a double of day number times milliseconds per
  // day plus the time, dfTime an int32 of milliseconds within the day, and dfDate an int32 day
  // number. PutDateToBuf takes the same forms back.
  const TDateTime stored = LoadValue<double>(buf);
  switch (format) {
    case TDateFormat::dfDateTime: StoreValue(date, stored); return;
    case TDateFormat::dfMSecs: {
      const TTimeStamp stamp = DateTimeToTimeStamp(stored);
      StoreValue(date, double(stamp.Date) * kMSecsPerDay + stamp.Time);
      return;
    }
    case TDateFormat::dfTime: StoreValue(date, DateTimeToTimeStamp(stored).Time); return;
    case TDateFormat::dfDate: StoreValue(date, DateTimeToTimeStamp(stored).Date); return;
  }
}

void TData::PutDateToBuf(void* buf, const void* date, TDateFormat format) {
  switch (format) {
    case TDateFormat::dfDateTime: StoreValue(buf, LoadValue<double>(date)); return;
    case TDateFormat::dfMSecs: {
      const double msecs = std::round(LoadValue<double>(date));
      // The bounds keep the casts to int32 below in range: 1e15 milliseconds is about 11.6 million
      // days. NaN and infinities are refused as well.
      if (!std::isfinite(msecs) || msecs < 0 || msecs > 1e15) throw EConvertError("Invalid argument to date encode");
      TTimeStamp stamp;
      stamp.Date = int32_t(std::floor(msecs / kMSecsPerDay));
      stamp.Time = int32_t(msecs - double(stamp.Date) * kMSecsPerDay);
      StoreValue(buf, CheckedTimeStampToDateTime(stamp));
      return;
    }
    case TDateFormat::dfTime: {
      const int32_t msecs = LoadValue<int32_t>(date);
      // The time is placed on day kDateDelta, which is day 0 of the stored form (see dfDate
      // below), so noon, 43200000 ms, is stored as 0.5.
      StoreValue(buf, CheckedTimeStampToDateTime(TTimeStamp{msecs, kDateDelta}));
      return;
    }
    case TDateFormat::dfDate: StoreValue(buf, double(LoadValue<int32_t>(date) - kDateDelta)); return;
  }
}

double TData::RoundToScale(double value, int scale) {
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  // Written as a negated comparison so that NaN is returned unchanged too. From 2^50 up,
  // neighbouring doubles are at least 0.25 apart, so there are hardly any decimals left to round.
  if (scale <= 0 || value == 0 || !(std::fabs(value) < kLimit)) return value;
  double factor = 1;
  for (int i = 0; i < scale; ++i) factor *= 10;
  const double product = value * factor;
  // A value already at this scale is returned as it is, which avoids the tiny change that
  // multiplying and dividing again could cause.
  if (product == std::trunc(product)) return value;
  return std::trunc(value > 0 ? product + 0.5 : product - 0.5) / factor;
}

// ---- complex values ----

void TData::CreateComplexField(void* recBuf, const TFieldDesc& field) {
  // Overwrites the slot without releasing anything, so the slot must not own a reference. Heap
  // strings start as null and get their buffer when a value is stored.
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field.Offset;
  const uint16_t type = field.DataType();
  if (IsHeapType(type)) {
    StoreRef(slot, nullptr);
  } else if (field.IsBlob()) {
    Ref<TBlob> blob = MakeShared<TCompressedBlob>(type == dtWideMemo);
    // Without rollback switched on, CancelRecord would have no earlier content to go back to.
    blob->EnableRollback();
    // Detach hands the reference over to the slot; FreeComplexField, or PutFieldData on
    // replacement, releases it.
    StoreRef(slot, blob.Detach());
  } else if (type == dtVariant) {
    StoreRef(slot, MakeShared<TVariantObject>().Detach());
  }
}

void TData::FreeComplexField(void* recBuf, const TFieldDesc& field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field.Offset;
  void* target = LoadRef(slot);
  if (IsHeapType(field.DataType())) {
    // Tested before the pointer is followed, so with an empty heap the target is not read at all.
    if (FStringHeap->Empty() || !target) return;
    // A buffer shared with another copy of the record keeps its address here.
    const bool last = TStringHeap::ReferenceWord(target) == TStringHeap::RefOwned;
    FStringHeap->DisposeBuf(target);
    if (last) StoreRef(slot, nullptr);
  } else if (target && (field.IsSharedObject() || field.DataType() == dtVariant)) {
    auto* object = static_cast<TSharedObject*>(target);
    // The count must be read before Release, since the object may be gone afterwards. A slot whose
    // object lives on elsewhere keeps its address.
    const bool last = object->RefCount() == 1;
    object->Release();
    if (last) StoreRef(slot, nullptr);
  }
}

// Makes independent copies, so later changes to one record do not reach the other. A heap slot in
// dest is overwritten without release and must own nothing; a variant needs its object in both
// records beforehand. Large values are not copied here.
void TData::CopyComplexField(const void* source, void* dest, const TFieldDesc& field) {
  const uint8_t* from = static_cast<const uint8_t*>(source) + field.Offset;
  uint8_t* to = static_cast<uint8_t*>(dest) + field.Offset;
  switch (field.DataType()) {
    // The text's kept length, -1 (up to its zero) for most: zeros inside are copied too.
    case dtExtAStr:
      StoreRef(to, FStringHeap->AllocStr(LoadRef<const char>(from), false, TextLength(field, source)));
      break;
    case dtExtWStr:
      StoreRef(to, FStringHeap->AllocWideStr(LoadRef<const char16_t>(from), false, TextLength(field, source)));
      break;
    case dtExtVarBytes: {
      const auto* buf = LoadRef<const uint8_t>(from);
      void* copy = nullptr;
      if (buf) {
        // The buffer starts with a two-byte count that does not include itself.
        const size_t bytes = size_t(LoadCount(buf)) + 2;
        copy = FStringHeap->NewBuf(int64_t(bytes));
        std::memcpy(copy, buf, bytes);
      }
      StoreRef(to, copy);
      break;
    }
    case dtVariant: {
      auto* sourceObject = LoadRef<TVariantObject>(from);
      auto* destObject = LoadRef<TVariantObject>(to);
      KD_ASSERT(sourceObject && destObject, "Variant field without its object");
      destObject->SetValue(sourceObject->Value());
      break;
    }
    default: break;
  }
}

// With withBlob false the slots of large values are left alone, so a handle already copied into
// the buffer stays there.
void TData::CreateComplexFields(void* recBuf, bool withBlob) {
  if (!FHasComplexFields) return;
  for (const TFieldDesc* field : FFields)
    if (IsDataField(*field) && field->IsComplex() && (withBlob || !field->IsBlob())) CreateComplexField(recBuf, *field);
}

void TData::FreeComplexFields(void* recBuf, bool withBlob) {
  if (!FHasComplexFields) return;
  for (const TFieldDesc* field : FFields)
    if (IsDataField(*field) && field->IsComplex() && (withBlob || !field->IsBlob())) FreeComplexField(recBuf, *field);
}

void TData::CopyComplexFields(const void* source, void* dest, bool withBlob) {
  if (!FHasComplexFields) return;
  for (const TFieldDesc* field : FFields)
    if (IsDataField(*field) && field->IsComplex() && (withBlob || !field->IsBlob()))
      CopyComplexField(source, dest, *field);
}

// For a buffer whose bytes were copied from another record: both now hold the same pointers, and
// each needs its own reference. With createBlob, an empty slot of a type not kept in the string
// heap gets a new object where CreateComplexField can make one.
void TData::AddRefComplexFields(void* recBuf, bool createBlob) {
  if (!FHasComplexFields) return;
  for (const TFieldDesc* field : FFields) {
    if (!IsDataField(*field) || !field->IsComplex()) continue;
    void* target = LoadRef(static_cast<uint8_t*>(recBuf) + field->Offset);
    if (IsHeapType(field->DataType())) FStringHeap->AddRef(target);
    else if (target) static_cast<TSharedObject*>(target)->AddRef();
    else if (createBlob) CreateComplexField(recBuf, *field);
  }
}

// ---- large values ----

TBlob* TData::GetBlob(const TFieldDesc& field, void* recBuf) {
  if (!field.IsBlob()) throw Exception("Field is not BLOB");
  void* handle = nullptr;
  bool isBlank;
  // isBlank is ignored on purpose: GetField delivers the handle of a blank large value as well.
  // The returned pointer is borrowed, and the record keeps its reference.
  GetField(field, recBuf, &handle, isBlank);
  if (!handle)
    throw EAssertionFailed("BLOB field " + Utf16ToUtf8(field.Name) + " (" + std::to_string(FFields.IndexOf(&field)) +
                               ") has no object",
                           __FILE__, __LINE__);
  return static_cast<TBlob*>(handle);
}

void TData::SetBlob(const TFieldDesc& field, void* recBuf, Ref<TBlob> blob) {
  if (!field.IsBlob()) throw Exception("Field is not BLOB");
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field.Offset;
  if (LoadRef<TBlob>(slot) == blob.Get()) return;  // the handle's own reference goes with it
  // Detach gives the caller's reference to the slot, and PutFieldData releases the handle that was
  // there before.
  TBlob* raw = blob.Detach();
  PutFieldData(field, slot, &raw);
}

namespace {

// Reads through the rollback copy for the scope when asked.
class RollbackView {
 public:
  // Switches only when the blob is not already reading its rollback copy, so a view nested inside
  // another one does not turn the outer one off.
  RollbackView(TBlob& blob, bool fromRollback) : FBlob(blob), FSwitched(fromRollback && !blob.UseRollback()) {
    if (FSwitched) FBlob.SetUseRollback(true);
  }
  ~RollbackView() {
    if (FSwitched) FBlob.SetUseRollback(false);
  }

 private:
  TBlob& FBlob;
  bool FSwitched;
};

// The blob's position for a position counted in the other form's bytes.
int64_t ToStorePosition(TBlob& blob, int64_t position) {
  // Call this only when the caller's form differs from the blob's; the direction is chosen from
  // the blob's form alone.
  return blob.IsUnicode() ? blob.TranslatePositionToAnsi(position) : blob.TranslatePositionToUni(position);
}

}  // namespace

int64_t TData::ReadBlob(TBlob& blob, int64_t position, int64_t count, void* dest, bool fromRollback,
                        bool trueUnicode) {
  // Set up before positions are translated, so that translation and reading both work on the same
  // copy of the content.
  RollbackView view(blob, fromRollback);
  if (trueUnicode == blob.IsUnicode()) return blob.Read(position, count, dest);
  const int64_t from = ToStorePosition(blob, position);
  // A count of 0 or less means up to the end of the blob; dest must then have room for the whole
  // converted text.
  const int64_t to = count > 0 ? ToStorePosition(blob, position + count) : blob.Size();
  if (to <= from) return 0;
  std::vector<uint8_t> raw(size_t(to - from));
  // Cut to what was really read, so the conversion does not take in the unused zero bytes.
  raw.resize(size_t(blob.Read(from, to - from, raw.data())));
  size_t bytes;
  if (trueUnicode) {
    const size_t n = BoundedLength(reinterpret_cast<const char*>(raw.data()), raw.size());
    const WideString text = AnsiToWide(std::string_view(reinterpret_cast<const char*>(raw.data()), n));
    bytes = text.size() * 2;
    // Conversion may yield more bytes than were asked for, so the copy is limited to count.
    if (count > 0) bytes = std::min(bytes, size_t(count));
    std::memcpy(dest, text.data(), bytes);
  } else {
    // Copied into a WideString so that the units are properly aligned. An odd last byte is
    // dropped: 7 bytes give 3 units.
    WideString wide(raw.size() / 2, 0);
    std::memcpy(wide.data(), raw.data(), wide.size() * 2);
    wide.resize(BoundedLength(wide.c_str(), wide.size()));
    const std::string text = WideToAnsi(wide);
    bytes = text.size();
    if (count > 0) bytes = std::min(bytes, size_t(count));
    std::memcpy(dest, text.data(), bytes);
  }
  return int64_t(bytes);
}

void TData::WriteBlob(TBlob& blob, int64_t position, int64_t count, const void* source, bool trueUnicode) {
  // Must come before the change, so that CancelRecord can bring back the earlier content.
  blob.EnableRollback();
  if (trueUnicode == blob.IsUnicode()) {
    blob.Write(position, count, source);
    return;
  }
  const int64_t at = ToStorePosition(blob, position);
  if (trueUnicode) {
    // count is in bytes, so 10 bytes are at most 5 units. When a conversion is needed, the text
    // ends at its first zero; a write in the blob's own form stores the bytes as given.
    const size_t units = BoundedLength(static_cast<const char16_t*>(source), size_t(count) / 2);
    const std::string text = WideToAnsi(WideStringView(static_cast<const char16_t*>(source), units));
    blob.Write(at, int64_t(text.size()), text.data());
  } else {
    const size_t n = BoundedLength(static_cast<const char*>(source), size_t(count));
    const WideString text = AnsiToWide(std::string_view(static_cast<const char*>(source), n));
    blob.Write(at, int64_t(text.size() * 2), text.data());
  }
}

// The returned size is in the blob's own form, which can differ from the size the caller passed
// in.
int64_t TData::TruncateBlob(TBlob& blob, int64_t size, bool trueUnicode) {
  blob.EnableRollback();
  if (trueUnicode != blob.IsUnicode()) size = ToStorePosition(blob, size);
  blob.Truncate(size);
  return size;
}

int64_t TData::GetBlobSize(TBlob& blob, bool fromRollback, bool trueUnicode) {
  RollbackView view(blob, fromRollback);
  if (trueUnicode == blob.IsUnicode()) return blob.Size();
  return trueUnicode ? blob.SizeAsUnicode() : blob.SizeAsAnsi();
}

void TData::SetBlobSize(TBlob& blob, int64_t newSize, bool fromRollback, bool trueUnicode) {
  RollbackView view(blob, fromRollback);
  if (trueUnicode == blob.IsUnicode()) {
    blob.SetSize(newSize);
    return;
  }
  // Growth is converted at two bytes of UTF-16 per ANSI byte. An ANSI blob of 5 bytes that counts
  // as 10 in UTF-16 and is asked for 16 grows by 3 to 8. Shrinking goes through the position
  // translation instead, which follows the real text.
  const int64_t current = trueUnicode ? blob.SizeAsUnicode() : blob.SizeAsAnsi();
  if (newSize > current)
    blob.SetSize(blob.Size() + (trueUnicode ? (newSize - current) / 2 : 2 * (newSize - current)));
  else
    blob.SetSize(ToStorePosition(blob, newSize));
}

int64_t TData::ReadBlob(const TFieldDesc& field, void* recBuf, int64_t position, int64_t count, void* dest,
                        bool fromRollback, bool trueUnicode) {
  return ReadBlob(*GetBlob(field, recBuf), position, count, dest, fromRollback, trueUnicode);
}

void TData::WriteBlob(const TFieldDesc& field, void* recBuf, int64_t position, int64_t count, const void* source,
                      bool trueUnicode) {
  WriteBlob(*GetBlob(field, recBuf), position, count, source, trueUnicode);
  *NullByte(field, recBuf) = 0;
}

int64_t TData::TruncateBlob(const TFieldDesc& field, void* recBuf, int64_t size, bool trueUnicode) {
  const int64_t used = TruncateBlob(*GetBlob(field, recBuf), size, trueUnicode);
  // A value cut down to nothing becomes null.
  if (used == 0) SetNull(field, recBuf, true);
  return used;
}

int64_t TData::GetBlobSize(const TFieldDesc& field, void* recBuf, bool fromRollback, bool trueUnicode) {
  // GetNull first clears the flag of a value written directly through its object, so such content
  // is counted.
  if (GetNull(field, recBuf)) return 0;
  return GetBlobSize(*GetBlob(field, recBuf), fromRollback, trueUnicode);
}

void TData::SetBlobSize(const TFieldDesc& field, void* recBuf, int64_t newSize, bool fromRollback,
                        bool trueUnicode) {
  SetBlobSize(*GetBlob(field, recBuf), newSize, fromRollback, trueUnicode);
  *NullByte(field, recBuf) = 0;
}

// ---- child fields ----

WideString TData::ChildFieldPath(const TFieldDesc& field, const TFieldDesc*& rootField) const {
  // The root's own name is left out of the path. For B inside A inside root R the result is "A.B"
  // with rootField R; if A is an array and the child is named "[0]", it is "A[0]". A field without
  // a parent gives its own name and itself as root.
  WideString path = field.Name;
  const TFieldDesc* current = &field;
  while (current->HasParent()) {
    current = current->ParentField();
    if (!current->HasParent()) break;
    path = current->DataType() == dtArray ? current->Name + path : current->Name + u"." + path;
  }
  rootField = current;
  return path;
}

namespace {
TDBObject* RootObject(const TFieldDesc& rootField, void* recBuf) {
  return LoadRef<TDBObject>(static_cast<uint8_t*>(recBuf) + rootField.Offset);
}
}  // namespace

TFieldValueBuf TData::ReadChildAttribute(const TFieldDesc& field, void* recBuf) {
  TFieldValueBuf value;
  value.DataType = field.DataType();
  value.FieldLength = field.Length;
  value.IsFixed = field.Fixed;
  value.HasParent = true;
  const TFieldDesc* root;
  const WideString path = ChildFieldPath(field, root);
  if (TDBObject* object = RootObject(*root, recBuf)) {
    void* buffer = nullptr;
    bool isNull = true;
    object->ReadAttribute(path, buffer, value.IsBlank, isNull);
    value.Buffer = static_cast<uint8_t*>(buffer);
  }
  return value;
}

// A record whose root object is missing has null in each of the root's attributes, while
// WriteChildAttribute silently drops a value in that case.
bool TData::IsChildAttributeNull(const TFieldDesc& field, void* recBuf) {
  const TFieldDesc* root;
  const WideString path = ChildFieldPath(field, root);
  TDBObject* object = RootObject(*root, recBuf);
  return !object || object->IsAttributeNull(path);
}

void TData::WriteChildAttribute(const TFieldDesc& field, void* recBuf, const void* value) {
  const TFieldDesc* root;
  const WideString path = ChildFieldPath(field, root);
  if (TDBObject* object = RootObject(*root, recBuf)) object->WriteAttribute(path, value);
}

// ---- navigation contract ----

void TData::ResetPosition() {
  // Both flags true stands for an empty set; SetToBegin and SetToEnd leave exactly one of them
  // set.
  FBOF = FEOF = true;
  FRecordCount = 0;
  FRecordNoOffset = 0;
}

void TData::SetToBegin() {
  FBOF = true;
  FEOF = false;
}

void TData::SetToEnd() {
  FEOF = true;
  FBOF = false;
}

void TData::GetBookmark(TRecBookmark& bookmark) { bookmark.Order = RecordNo(); }

// A null bookmark, or one with Order -1, leaves the position as it is.
void TData::SetToBookmark(const TRecBookmark* bookmark) {
  if (bookmark && bookmark->Order != -1) SetRecordNo(bookmark->Order);
}

bool TData::BookmarkValid(const TRecBookmark* bookmark) { return bookmark && bookmark->Order != -1; }

int TData::CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) {
  // A missing bookmark sorts after a present one, and two missing ones are equal.
  if (!bookmark1 || !bookmark2) return bookmark1 == bookmark2 ? 0 : (bookmark1 ? -1 : 1);
  return bookmark1->Order < bookmark2->Order ? -1 : (bookmark1->Order > bookmark2->Order ? 1 : 0);
}

void TData::SetFilterItemTypes(std::initializer_list<TItemStatus> types) {
  FFilterItemTypes = 0;
  // One bit per status: a status with value 2 sets bit value 4. The mask has 8 bits, so status
  // values must stay below 8.
  for (TItemStatus status : types) FFilterItemTypes |= uint8_t(1u << unsigned(status));
}

TCompareOptions TData::GetSortOptions(const TSortColumn& column) const {
  switch (column.SortType) {
    case TSortType::stCaseInsensitive: return {TCompareOption::coCaseInsensitive};
    case TSortType::stBinary: return {TCompareOption::coOrdinalCompare};
    default: return {};
  }
}

// ---- editing ----

void TData::AppendBlankRecord() {
  const TRecBufPtr temp = NewRecBuf(*this);
  InitRecord(temp.get());
  CreateComplexFields(temp.get(), true);
  try {
    AppendRecord(temp.get());
  } catch (...) {
    // The temporary buffer frees just its bytes, so after a failure the references must be
    // released here. On success they are not released, because the appended record now holds them.
    FreeComplexFields(temp.get(), true);
    throw;
  }
}

void TData::EditRecord(void* recBuf) {
  EnsureRecordData(recBuf, nullptr);
  const TRecBufPtr temp = NewRecBuf(*this);
  GetRecord(temp.get());
  // Replaces the heap and variant references that GetRecord brought in, without releasing them:
  // recBuf keeps those. The stored record then gets copies of its own, so editing recBuf does not
  // alter it. Large values stay shared, and their rollback copies protect the old content.
  CreateComplexFields(temp.get(), false);
  CopyComplexFields(recBuf, temp.get(), false);
  PutRecord(temp.get());
}

void TData::PostRecord(void* recBuf) {
  // A filter evaluated while the record is stored reads its large values as
  // they were before the edit (their rollback copies).
  struct TFilterRollbackScope {
    bool& Flag;
    const bool Saved = std::exchange(Flag, true);
    // Restores the earlier value, also when an exception leaves PostRecord.
    ~TFilterRollbackScope() { Flag = Saved; }
  } rollback{FFilterUseRollback};
  const TRecBufPtr temp = NewRecBuf(*this);
  // Fetched before UpdateRecord replaces the stored record, since these are the string and variant
  // references made by EditRecord; they are freed at the end, once the record no longer uses them.
  GetRecord(temp.get());
  UpdateRecord(recBuf);
  // Commit drops the way back, so it waits until UpdateRecord has succeeded. If that throws, large
  // values can still be cancelled.
  for (const TFieldDesc* field : FFields)
    if (IsDataField(*field) && field->IsBlob())
      if (TBlob* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field->Offset)) blob->Commit();
  FreeComplexFields(temp.get(), false);
}

// Returns large values to their content before the edit, and frees the strings and variants of
// recBuf. The stored record is unaffected, as EditRecord gave it its own copies. The blobs are not
// released here because the stored record still refers to them.
void TData::CancelRecord(void* recBuf) {
  for (const TFieldDesc* field : FFields)
    if (IsDataField(*field) && field->IsBlob())
      if (TBlob* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field->Offset)) blob->Cancel();
  FreeComplexFields(recBuf, false);
}

void TData::SetCachedUpdates(bool value) {
  if (value == CachedUpdates) return;
  // Pending changes are cancelled while CachedUpdates is still true, before the mode switches.
  if (!value) CancelUpdates();
  CachedUpdates = value;
  // Resets the status filter on a change in either direction, so a custom choice made earlier is
  // lost.
  SetFilterItemTypes({TItemStatus::isUnmodified, TItemStatus::isUpdated, TItemStatus::isAppended});
}

}  // namespace tarnell

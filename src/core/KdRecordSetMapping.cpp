// TKdRecordSet: the on-demand side of data-type mapping. The rules and
// converter pairs are the conversion layer's (KdOnDemandMapping.h); here the
// fields take them when they are made, and values pass through them when
// they are read or written with needConvert.
#include <algorithm>
#include <string>

#include "core/KdRecordSet.h"
#include "core/KdSharedObject.h"
#include "core/RecordBuffer.h"

namespace tarnell {

namespace {

// Text and byte types: their mapped length defaults to 20, and a rule of the
// same type counts as equal only with the field's length.
bool IsTextOrBytesType(uint16_t type) {
  return (type >= dtAStr && type <= dtExtWStr) || (type >= dtBytes && type <= dtExtVarBytes);
}

bool GivenOrEqual(int32_t given, int32_t value) { return given == -1 || given == value; }

// A value of these types lies in its slot, at most the longest a field holds.
bool IsInPlaceTextOrBytesType(uint16_t type) {
  return type == dtAStr || type == dtWStr || type == dtBytes || type == dtVarBytes;
}

// The form in which a converter takes a value of a date, time or date-time field.
bool MappingDateForm(uint16_t type, TDateFormat& form) {
  switch (type) {
    case dtDate: form = TDateFormat::dfDate; return true;
    case dtTime: form = TDateFormat::dfTime; return true;
    case dtDateTime: form = TDateFormat::dfMSecs; return true;
    default: return false;
  }
}

}  // namespace

TOnDemandConverter* TKdRecordSet::GetMapOnDemandConverter(const TKdFieldDesc& field, TKdMapRule*& mapRule) {
  return GetMapOnDemandConverter(field.Name, field.DataType(), field.DBType, field.DBLength, field.DBScale, mapRule);
}

TOnDemandConverter* TKdRecordSet::GetMapOnDemandConverter(WideStringView, uint16_t, uint16_t, int32_t, int32_t,
                                                          TKdMapRule*& mapRule) {
  mapRule = nullptr;
  return nullptr;
}

TOnDemandConverter* TKdRecordSet::GetMapOnDemandConverter(uint16_t dataType, uint16_t dbType, int32_t dbLength,
                                                          int32_t dbScale, TKdMapRule*& mapRule) {
  return GetMapOnDemandConverter(WideStringView(), dataType, dbType, dbLength, dbScale, mapRule);
}

bool TKdRecordSet::IsEqualDataTypes(const TKdFieldDesc& field, const TKdMapRule& rule) const {
  const TKdOnDemandMapping* mapping = OnDemandMapping();
  KD_ASSERT(mapping, "IsEqualDataTypes without a data-type mapping");
  const TMapRuleTarget target = mapping->RuleTarget(rule);
  const uint16_t type = field.DataType();
  if (type != target.DataType) return false;
  if (IsTextOrBytesType(type)) return GivenOrEqual(target.FieldLength, field.Length);
  if (type == dtBCD || type == dtFMTBCD)
    return GivenOrEqual(target.FieldLength, field.Length) && GivenOrEqual(target.FieldScale, field.Scale);
  return true;
}

void TKdRecordSet::InitMappedFields() {
  for (TFieldDesc* f : FFields)
    if (auto* field = dynamic_cast<TKdFieldDesc*>(f)) field->ClearMapping();
  const TKdOnDemandMapping* mapping = OnDemandMapping();
  if (!mapping || !HasMapRules()) return;
  for (TFieldDesc* f : FFields) {
    auto* field = dynamic_cast<TKdFieldDesc*>(f);
    // Members of object values and calculated fields read through their own paths.
    if (!field || field->HasParent() || field->FieldDescKind != TFieldDescKind::fdkData) continue;
    TKdMapRule* rule = nullptr;
    TOnDemandConverter* converter = GetMapOnDemandConverter(*field, rule);
    if (!rule || IsEqualDataTypes(*field, *rule)) continue;
    field->MapRule = mapping->KeepRule(*rule);
    if (!converter) continue;
    const TMapRuleTarget wanted = mapping->RuleTarget(*rule);
    const TOnDemandTarget made = mapping->ConverterTarget(*converter, field->Length, field->Scale);
    field->SetOnDemandConverter(converter, made.DataType);
    if (wanted.FieldLength >= 0) field->MapLength = wanted.FieldLength;
    else if (made.Length) field->MapLength = *made.Length;
    else field->MapLength = IsTextOrBytesType(made.DataType) ? 20 : field->Length;
    if (wanted.FieldScale >= 0) field->MapScale = wanted.FieldScale;
    else if (made.Scale) field->MapScale = *made.Scale;
    else field->MapScale = field->Scale;
    if (IsInPlaceTextOrBytesType(made.DataType) && field->MapLength > UINT16_MAX)
      throw Exception(u"Field " + field->Name + u": the mapped length " +
                      Utf8ToUtf16(std::to_string(field->MapLength)) + u" is more than a field holds (65535)");
  }
}

const TKdFieldDesc* TKdRecordSet::ConvertedField(const TFieldDesc& field) const {
  const auto* kd = dynamic_cast<const TKdFieldDesc*>(&field);
  return kd && kd->OnDemandConverter && OnDemandMapping() ? kd : nullptr;
}

void* TKdRecordSet::GetBufForDataMappingConverter(const TFieldDesc& field, void* fieldBuf, TMappingBuf& temp,
                                                  bool withValue) {
  TDateFormat form;
  if (!MappingDateForm(field.DataType(), form)) return fieldBuf;
  if (withValue) GetDateFromBuf(fieldBuf, temp.Bytes, form);
  return temp.Bytes;
}

void TKdRecordSet::PutBufAfterDataMappingConverter(const TFieldDesc& field, const TMappingBuf& temp, void* fieldBuf) {
  TDateFormat form;
  if (MappingDateForm(field.DataType(), form)) PutDateToBuf(fieldBuf, temp.Bytes, form);
}

void TKdRecordSet::GetFieldData(const TFieldDesc& field, const void* fieldBuf, void* dest, bool needConvert) {
  const TKdFieldDesc* mapped = needConvert ? ConvertedField(field) : nullptr;
  if (!mapped) {
    TMemData::GetFieldData(field, fieldBuf, dest, needConvert);
    return;
  }
  TMappingBuf temp;
  const void* source = GetBufForDataMappingConverter(field, const_cast<void*>(fieldBuf), temp, true);
  OnDemandMapping()->GetData(*mapped, *FStringHeap, source, dest);
}

bool TKdRecordSet::PutFieldData(const TFieldDesc& field, void* fieldBuf, const void* source, bool needConvert,
                                bool isDatabaseValue) {
  const TKdFieldDesc* mapped = needConvert ? ConvertedField(field) : nullptr;
  if (!mapped) return TMemData::PutFieldData(field, fieldBuf, source, needConvert, isDatabaseValue);
  TMappingBuf temp;
  void* dest = GetBufForDataMappingConverter(field, fieldBuf, temp, false);
  const bool truncated = OnDemandMapping()->PutData(*mapped, *FStringHeap, source, dest);
  PutBufAfterDataMappingConverter(field, temp, fieldBuf);
  return truncated;
}

TFieldValueBuf TKdRecordSet::GetMappedFieldBuf(void* recBuf, const TFieldDesc& field) {
  const TKdFieldDesc* mapped = field.HasParent() ? nullptr : ConvertedField(field);
  if (!mapped) return TMemData::GetMappedFieldBuf(recBuf, field);
  TFieldValueBuf value;
  value.DataType = mapped->MappedDataType();
  value.FieldLength = mapped->MapLength;
  value.IsBlank = GetNull(field, recBuf);
  if (value.IsBlank) return value;
  // The copy is described by a field of its own, so that what its slot
  // references (a heap text, a large value) is made and let go as a record's.
  std::shared_ptr<TFieldDesc> copy = CreateFieldDesc();
  copy->SetDataType(value.DataType);
  copy->Length = uint16_t(std::clamp<int32_t>(value.FieldLength, 0, UINT16_MAX));  // heap text may be longer
  copy->SetSubDataType(field.SubDataType());
  const size_t size = size_t(std::max(GetBufferSize(value.DataType, value.FieldLength), int32_t(kReferenceSlotSize)));
  value.Owned = TOwnedValue(new uint8_t[size](), [this, copy](uint8_t* buffer) {
    if (copy->IsComplex()) FreeComplexField(buffer, *copy);
    delete[] buffer;
  });
  uint8_t* slot = value.Owned.get();
  if (copy->IsComplex()) CreateComplexField(slot, *copy);
  auto* made = LoadRef<TSharedObject>(slot);
  GetFieldData(field, static_cast<uint8_t*>(recBuf) + field.Offset, slot, true);
  // A pair that shares the field's large value puts its handle in place of
  // the one made here: the copy holds a reference of its own instead.
  if (copy->IsSharedObject()) {
    if (auto* shared = LoadRef<TSharedObject>(slot); shared != made) {
      if (made) made->Release();
      if (shared) shared->AddRef();
    }
  }
  value.Buffer = slot;
  return value;
}

}  // namespace tarnell

// TKdRecordSet: encrypted fields. The stored form is the encryptor's (text
// columns hold its hexadecimal text); the cache keeps the plain values.
#include <cstring>

#include "core/KdRecordSet.h"
#include "core/RecordBuffer.h"

namespace tarnell {

namespace {

// Puts a record set's decryptor on its encrypted fields and turns their fetched values into plain
// ones in place. SetEncryption stores the pair of methods, and InitEncryptedFields copies it to
// the fields named in FEncryptedFields when the field descriptions are built, so a pair set later
// is not on them until that runs again. DecryptBlockRecords passes each non-null value of such a
// field through DecryptFieldValue, row by row.
Bytes WideBytes(const WideString& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return Bytes(p, p + text.size() * sizeof(char16_t));
}

}  // namespace

void TKdRecordSet::SetEncryption(TEncryptionMethod encryptor, TDecryptionMethod decryptor) {
  FEncryptor = std::move(encryptor);
  FDecryptor = std::move(decryptor);
}

bool TKdRecordSet::IsEncryptableDataType(uint16_t dataType) {
  // Both tests are ranges, so they depend on the numeric order of the dt constants.
  return (dataType >= dtAStr && dataType <= dtExtWStr) || (dataType >= dtVarBytes && dataType <= dtWideMemo);
}

void TKdRecordSet::InternalInitFieldDescs() {
  TMemData::InternalInitFieldDescs();
  InitMappedFields();
  InitEncryptedFields();
}

void TKdRecordSet::InitEncryptedFields() {
  FHasEncryptedFields = false;
  for (TFieldDesc* f : FFields)
    if (auto* field = dynamic_cast<TKdFieldDesc*>(f)) {
      // Cleared before the early return below, so a field dropped from the list does not keep an
      // old pair.
      field->Encryptor = nullptr;
      field->Decryptor = nullptr;
    }
  // The decryptor decides: with an encryptor alone no field is marked and no type is checked.
  if (!FDecryptor || Trim(FEncryptedFields).empty()) return;
  std::vector<WideString> names;
  GetCommand()->SQLInfo().NamesToList(FEncryptedFields, names);
  for (const WideString& name : names)
    for (TFieldDesc* f : FFields) {
      if (!SameFieldName(f->Name, name) && !SameFieldName(f->ActualName, name)) continue;
      auto* field = dynamic_cast<TKdFieldDesc*>(f);
      if (!field || field->FieldDescKind == TFieldDescKind::fdkCalculated || field->HasParent() ||
          !IsEncryptableDataType(field->DataType()))
        throw Exception(u"Data type cannot be encrypted: " + W(std::to_string(f->DataType())));
      field->Encryptor = FEncryptor;
      field->Decryptor = FDecryptor;
      FHasEncryptedFields = true;
    }
}

void TKdRecordSet::DecryptBlockRecords(TBlockHeader* block, int rows) {
  for (int i = 0; i < rows; ++i) {
    void* recBuf = ItemRecord(BlockMan().ItemAt(block, i));
    // One flag per record. The call below stands left of ||, so one decrypted field does not make
    // the later ones be skipped.
    bool changed = false;
    for (TFieldDesc* f : FFields)
      if (auto* field = dynamic_cast<TKdFieldDesc*>(f); field && field->Decryptor)
        changed = DecryptFieldValue(*field, recBuf) || changed;
    // The plain values are the fetched ones, not the application's changes.
    if (changed) ClearChangedIndicators(recBuf);
  }
}

// The stored bytes as the encryptor reads them: 8-bit text, UTF-16 text,
// bytes, or a large value's content; the plain result goes back in the
// field's own form.
bool TKdRecordSet::DecryptFieldValue(TKdFieldDesc& field, void* recBuf) {
  // False means the value was left as it is, not that decryption failed.
  if (GetNull(field, recBuf)) return false;
  const uint16_t type = field.DataType();
  Bytes data;
  uint16_t storedType = type;
  TBlob* blob = nullptr;
  if (field.IsBlob()) {
    blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field.Offset);
    if (!blob) return false;
    data = blob->AsBytes();
  } else {
    Variant value;
    GetFieldAsVariant(field, recBuf, value);
    if (type == dtAStr || type == dtExtAStr) {
      const AnsiString text = value.AsAnsiString();
      data.assign(text.begin(), text.end());
      storedType = dtAStr;
    } else if (type == dtWStr || type == dtExtWStr) {
      data = WideBytes(value.AsString());
      storedType = dtWStr;
    } else {
      if (const VariantArray* array = value.Array()) data = array->Data;
      storedType = dtBytes;
    }
  }
  // Counted in bytes, in and out: five UTF-16 characters go in as 10. The decryptor works inside
  // this buffer, so the plain value must fit in the stored size.
  uint32_t length = uint32_t(data.size());
  if (field.Decryptor(data.data(), storedType, length) == TKdDecryptedDataType::ddtNonEncrypted) return false;
  data.resize(length);
  if (blob) {
    // Emptied first, so a shorter plain value leaves no stored tail behind it.
    blob->Clear();
    if (!data.empty()) blob->Write(0, int64_t(data.size()), data.data());
  } else if (storedType == dtAStr) {
    PutFieldAsVariant(field, recBuf, Variant::FromAnsi(AnsiString(data.begin(), data.end())));
  } else if (storedType == dtWStr) {
    // Bytes to UTF-16 units: 10 bytes give 5, and an odd last byte is dropped.
    WideString text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
    PutFieldAsVariant(field, recBuf, Variant(text));
  } else {
    PutFieldAsVariant(field, recBuf, Variant::FromBytes(std::move(data)));
  }
  return true;
}

}  // namespace tarnell

// The descriptor entry points: header and record fields one at a time, whole
// records, and copying. Lengths, counts and pointers travel at their native
// widths (SQLLEN, SQLULEN, pointers), as unixODBC's 64-bit callers pass them.
#include <optional>

#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCStatement.h"

using namespace tarnell;

namespace {

using TDescType = TODBCDescriptorType;

// An IRD describes its statement's result: nothing while the statement is
// inactive (HY007), and a put-off prepare runs first.
// `reader`: the handle the call reports on (SQLCopyDesc's target), the descriptor itself by default.
bool CanRead(TODBCDescriptors& descriptors, TODBCObject* reader = nullptr) {
  // ARD, IPD and allocated descriptors hold what was set on them, so they can be read at once,
  // with no statement looked at.
  if (descriptors.DescType() != TDescType::dtIRD) return true;
  TODBCStatement* statement = descriptors.Statement();
  // A missing statement counts the same as an inactive one. The error goes to the handle the
  // application called with: in SQLCopyDesc that is the target, because the source's diagnostics
  // are not what the caller will ask for.
  if (!statement || !statement->CanDescribe()) {
    (reader ? *reader : descriptors).AddError(TSQLState::ssHY007);
    return false;
  }
  // This has to run before the callers look at Count() or Item(), since the columns of a put-off
  // prepare are not known until then. A false result makes each caller return SQL_ERROR without
  // adding an error of its own.
  return statement->RunDelayedPrepare();
}

// Record numbers a call may name: 1.. on every kind, and the bookmark record
// 0 on an ARD or an allocated descriptor (an IRD has no bookmark column).
bool ValidRecord(const TODBCDescriptors& d, SQLSMALLINT recNumber) {
  // An upper bound is deliberately not tested here, because the callers differ on it: the getters
  // answer SQL_NO_DATA past the count, while the setters raise the count. Record 0 of an IPD or
  // IRD and negative numbers fail, which the callers report as 07009.
  if (recNumber > 0) return true;
  return recNumber == 0 && (d.DescType() == TDescType::dtARD || d.DescType() == TDescType::dtCustom);
}

// Field values of an integer identifier arrive in the pointer argument itself.
SQLLEN IntegerArgument(SQLPOINTER value) { return reinterpret_cast<SQLLEN>(value); }
// Keeps the low 16 bits of the pointer-sized argument, as the fields read through it are
// SQLSMALLINT. An argument of 0x10003 therefore gives 3, and one of 0xFFFF gives -1.
SQLSMALLINT SmallArgument(SQLPOINTER value) { return SQLSMALLINT(IntegerArgument(value)); }

// Writes a text field in the caller's form and puts the outcome on `object` as a diagnostic
// instead of returning it. The caller must therefore build its return code from the object's
// errors afterwards, as GetRecordField does with MaxErrorCode().
void PutText(TODBCObject& object, const WideString& text, SQLPOINTER value, SQLINTEGER bufferLength,
             SQLINTEGER* stringLength, TTextForm form) {
  // The last argument is true here and false in GetDescRecEntry: ODBC counts the text lengths of
  // SQLGetDescField in bytes, but those of SQLGetDescRec in characters.
  const TOutString out = PutOutText(form, text, value, bufferLength, true);
  // The full SQLINTEGER width is stored, and a null pointer is allowed for callers that do not
  // want the length.
  if (stringLength) *stringLength = SQLINTEGER(out.Length);
  object.CheckError(out.State);
}

// The header fields; false when `id` names none.
bool GetHeaderField(const TODBCDescriptors& d, SQLSMALLINT id, SQLPOINTER value) {
  // Fields that belong to the other kind of descriptor are still answered, with 0 or a null
  // pointer, and count as found. SetHeaderField is stricter and refuses to set them with HY091.
  const bool app = d.IsApplication();
  switch (id) {
    case SQL_DESC_ARRAY_SIZE: PutValue(value, app ? d.ArraySize : SQLULEN(0)); return true;
    case SQL_DESC_ARRAY_STATUS_PTR: PutValue(value, d.ArrayStatusPtr); return true;
    case SQL_DESC_BIND_OFFSET_PTR: PutValue(value, app ? d.BindOffsetPtr : nullptr); return true;
    case SQL_DESC_BIND_TYPE: PutValue(value, app ? d.BindType : SQLLEN(0)); return true;
    // The test is the other way round from the bind fields: the rows-processed pointer belongs to
    // implementation descriptors, so an application descriptor answers null.
    case SQL_DESC_ROWS_PROCESSED_PTR: PutValue(value, app ? nullptr : d.RowsProcessedPtr); return true;
    case SQL_DESC_COUNT: PutValue(value, d.Count()); return true;
    case SQL_DESC_ALLOC_TYPE: PutValue(value, d.AllocType()); return true;
    // Nothing has been written at this point, so GetDescFieldEntry can go on and try the
    // identifier as a record field.
    default: return false;
  }
}

// The fields of an implementation record (IRD or IPD); nothing for an application record.
template <class Get>
auto Implementation(const TODBCBaseDescriptor& rec, Get get)
    -> std::optional<decltype(get(std::declval<TIPDesc&>()))> {
  // The result type is worked out from the IPD's getter, so the value from an IRD getter is
  // converted to it. A lambda passed here is instantiated for both record classes and must compile
  // for each, with const access only.
  if (auto* ird = dynamic_cast<const TIRDesc*>(&rec)) return get(*ird);
  if (auto* ipd = dynamic_cast<const TIPDesc*>(&rec)) return get(*ipd);
  return std::nullopt;
}

// For a field the record does not have, the caller's buffer stays as it was and no error is added.
// Reading SQL_DESC_NULLABLE from an ARD record, for example, takes this path.
template <class T>
void PutIf(SQLPOINTER value, const std::optional<T>& field) {
  if (field) PutValue(value, *field);
}

// Answers one record field by asking which class the record really is. An identifier that is known
// but does not apply to this kind of record is passed over quietly; only an unknown identifier is
// refused. Header identifiers do not get this far, as GetDescFieldEntry tries GetHeaderField
// first.
SQLRETURN GetRecordField(TODBCDescriptors& d, const TODBCBaseDescriptor& rec, SQLSMALLINT id, SQLPOINTER value,
                         SQLINTEGER bufferLength, SQLINTEGER* stringLength, TTextForm form) {
  // Each of these is null when the record is of another kind, and the cases below use that as
  // their test. A record of an IPD leaves both null and is reached through Implementation() or its
  // own cast.
  const auto* ird = dynamic_cast<const TIRDesc*>(&rec);
  const auto* app = dynamic_cast<const TAppDesc*>(&rec);
  // An empty optional means the record has no such field, so neither the buffer nor `stringLength`
  // is touched. That differs from a field whose text is empty, which is written as an empty
  // string.
  auto text = [&](const std::optional<WideString>& s) {
    if (s) PutText(d, *s, value, bufferLength, stringLength, form);
  };
  // For names that only a result column has. On an IPD or application record the getter is not
  // called at all.
  auto irdText = [&](auto get) { text(ird ? std::optional<WideString>(get(*ird)) : std::nullopt); };
  switch (id) {
    case SQL_DESC_CONCISE_TYPE: PutValue(value, rec.GetConciseType()); break;
    case SQL_DESC_DISPLAY_SIZE: if (ird) PutValue(value, ird->GetDisplaySize()); break;
    case SQL_DESC_UNSIGNED: PutIf(value, Implementation(rec, [](auto& r) { return r.GetUnsigned(); })); break;
    case SQL_DESC_FIXED_PREC_SCALE:
      PutIf(value, Implementation(rec, [](auto& r) { return r.GetFixedPrecScale(); }));
      break;
    case SQL_DESC_UPDATABLE: if (ird) PutValue(value, ird->GetUpdatable()); break;
    case SQL_DESC_AUTO_UNIQUE_VALUE: if (ird) PutValue(value, ird->GetAutoUniqueValue()); break;
    case SQL_DESC_CASE_SENSITIVE:
      PutIf(value, Implementation(rec, [](auto& r) { return r.GetCaseSensitive(); }));
      break;
    case SQL_DESC_SEARCHABLE: if (ird) PutValue(value, ird->GetSearchable()); break;
    case SQL_DESC_TYPE_NAME: text(Implementation(rec, [](auto& r) { return r.GetTypeName(); })); break;
    case SQL_DESC_TABLE_NAME: case SQL_DESC_BASE_TABLE_NAME:
      irdText([](const TIRDesc& r) { return r.GetTableName(); });
      break;
    case SQL_DESC_SCHEMA_NAME: irdText([](const TIRDesc& r) { return r.GetSchemaName(); }); break;
    case SQL_DESC_CATALOG_NAME: irdText([](const TIRDesc& r) { return r.GetCatalogName(); }); break;
    case SQL_DESC_LABEL: irdText([](const TIRDesc& r) { return r.GetName(); }); break;
    case SQL_DESC_BASE_COLUMN_NAME: irdText([](const TIRDesc& r) { return r.GetBaseColumnName(); }); break;
    case SQL_DESC_DATETIME_INTERVAL_PRECISION: PutValue(value, rec.GetDatetimeIntervalPrecision()); break;
    case SQL_DESC_LITERAL_PREFIX: irdText([](const TIRDesc& r) { return r.GetLiteralPrefix(); }); break;
    case SQL_DESC_LITERAL_SUFFIX: irdText([](const TIRDesc& r) { return r.GetLiteralSuffix(); }); break;
    case SQL_DESC_LOCAL_TYPE_NAME: text(Implementation(rec, [](auto& r) { return r.GetLocalTypeName(); })); break;
    case SQL_DESC_NUM_PREC_RADIX: PutValue(value, rec.GetNumPrecRadix()); break;
    case SQL_DESC_PARAMETER_TYPE:
      if (auto* ipd = dynamic_cast<const TIPDesc*>(&rec)) PutValue(value, ipd->GetParameterType());
      break;
    case SQL_DESC_ROWVER: PutIf(value, Implementation(rec, [](auto& r) { return r.GetRowver(); })); break;
    case SQL_DESC_TYPE: PutValue(value, rec.GetType()); break;
    // The stored length is not handed out directly: the metadata turns it into ODBC's column size
    // for the concise type. Its last argument asks for unsigned, hence the negated GetSigned().
    case SQL_DESC_LENGTH:
      PutValue(value, SQLULEN(d.MetaData().GetODBCColumnSize(rec.GetConciseType(), rec.GetLength(),
                                                             rec.GetScale(), !rec.GetSigned())));
      break;
    // The three binding pointers are written as null for implementation records, unlike the fields
    // above that leave the buffer alone, so the caller gets a definite "not bound".
    case SQL_DESC_OCTET_LENGTH_PTR: PutValue(value, app ? app->OctetLengthPtr() : nullptr); break;
    case SQL_DESC_PRECISION: PutValue(value, rec.GetPrecision()); break;
    case SQL_DESC_SCALE: PutValue(value, rec.GetScale()); break;
    case SQL_DESC_DATETIME_INTERVAL_CODE: PutValue(value, rec.GetDatetimeIntervalCode()); break;
    case SQL_DESC_NULLABLE: PutIf(value, Implementation(rec, [](auto& r) { return r.GetNullable(); })); break;
    case SQL_DESC_INDICATOR_PTR: PutValue(value, app ? app->IndicatorPtr() : nullptr); break;
    case SQL_DESC_DATA_PTR: PutValue(value, app ? app->GetDataPtr() : nullptr); break;
    case SQL_DESC_NAME: text(Implementation(rec, [](auto& r) { return WideString(r.GetName()); })); break;
    case SQL_DESC_UNNAMED: PutIf(value, Implementation(rec, [](auto& r) { return r.GetUnnamed(); })); break;
    case SQL_DESC_OCTET_LENGTH: PutValue(value, rec.GetOctetLength()); break;
    default: return Refuse(d, TSQLState::ssHY091);
  }
  // PutText records its state on the descriptor, so the return code has to be taken from there; a
  // fixed SQL_SUCCESS would hide what happened to the text.
  return ODBCResult(d.MaxErrorCode());
}

// The header fields; nothing when `id` names none.
std::optional<SQLRETURN> SetHeaderField(TODBCDescriptors& d, SQLSMALLINT id, SQLPOINTER value) {
  // The optional keeps two outcomes apart: an empty one means "not a header field, try the
  // record", while a filled one is final, even when it carries a refusal.
  const bool app = d.IsApplication();
  switch (id) {
    case SQL_DESC_ARRAY_SIZE:
      if (!app) return Refuse(d, TSQLState::ssHY091);
      d.ArraySize = SQLULEN(IntegerArgument(value));
      return SQL_SUCCESS;
    // Both application and implementation descriptors have a status array, so there is no check of
    // the kind here. SetDescFieldEntry relies on this and lets the field through for an IRD.
    case SQL_DESC_ARRAY_STATUS_PTR: d.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
    case SQL_DESC_BIND_OFFSET_PTR:
      if (!app) return Refuse(d, TSQLState::ssHY091);
      d.BindOffsetPtr = static_cast<SQLLEN*>(value);
      return SQL_SUCCESS;
    case SQL_DESC_BIND_TYPE:
      if (!app) return Refuse(d, TSQLState::ssHY091);
      d.BindType = IntegerArgument(value);
      return SQL_SUCCESS;
    case SQL_DESC_ROWS_PROCESSED_PTR:
      if (app) return Refuse(d, TSQLState::ssHY091);
      d.RowsProcessedPtr = static_cast<SQLULEN*>(value);
      return SQL_SUCCESS;
    case SQL_DESC_COUNT:
      // The sign is tested after narrowing to 16 bits, on the same value that SetCount receives.
      // Zero is accepted.
      if (SmallArgument(value) < 0) return Refuse(d, TSQLState::ss07009);
      d.SetCount(SmallArgument(value));
      return SQL_SUCCESS;
    // Refused here, not left to the default, so that a known read-only header field is reported as
    // HY091 whatever the record number is.
    case SQL_DESC_ALLOC_TYPE: return Refuse(d, TSQLState::ssHY091);
    default: return std::nullopt;
  }
}

// Sets one field of a record that is not an IRD's; the caller has ruled those out. Fields that
// only application records or only IPD records have are refused with HY091 on the other kind,
// where GetRecordField would answer null or write nothing.
SQLRETURN SetRecordField(TODBCDescriptors& d, TODBCDescriptor& rec, SQLSMALLINT id, SQLPOINTER value,
                         SQLINTEGER bufferLength, TTextForm form) {
  auto* app = dynamic_cast<TAppDesc*>(&rec);
  auto* ipd = dynamic_cast<TIPDesc*>(&rec);
  switch (id) {
    // The check comes before the setter, so a type that is refused with HY021 leaves the record as
    // it was. SQL_DESC_TYPE below works the same way.
    case SQL_DESC_CONCISE_TYPE:
      if (!rec.CheckConciseType(SmallArgument(value))) return Refuse(d, TSQLState::ssHY021);
      rec.SetConciseType(SmallArgument(value));
      break;
    case SQL_DESC_TYPE:
      if (!rec.CheckType(SmallArgument(value))) return Refuse(d, TSQLState::ssHY021);
      rec.SetType(SmallArgument(value));
      break;
    case SQL_DESC_DATETIME_INTERVAL_PRECISION:
      rec.SetDatetimeIntervalPrecision(SQLINTEGER(IntegerArgument(value)));
      break;
    // Accepted without any effect, so an application that sets all the fields of a record in turn
    // does not fail on this one.
    case SQL_DESC_NUM_PREC_RADIX: break;  // follows from the type
    case SQL_DESC_PARAMETER_TYPE: {
      if (!ipd) return Refuse(d, TSQLState::ssHY091);
      const SQLSMALLINT type = SmallArgument(value);
      // Only these three directions are taken. Any other value gets HY105 before the record is
      // changed.
      if (type != SQL_PARAM_INPUT && type != SQL_PARAM_INPUT_OUTPUT && type != SQL_PARAM_OUTPUT)
        return Refuse(d, TSQLState::ssHY105);
      ipd->SetParameterType(type);
      break;
    }
    // Length and octet length keep the full SQLLEN width; passing them through SmallArgument would
    // cut a length such as 70000 down to 4464.
    case SQL_DESC_LENGTH: rec.SetLength(IntegerArgument(value)); break;
    case SQL_DESC_OCTET_LENGTH: rec.SetOctetLength(IntegerArgument(value)); break;
    case SQL_DESC_PRECISION: rec.SetPrecision(SmallArgument(value)); break;
    case SQL_DESC_SCALE: rec.SetScale(SmallArgument(value)); break;
    case SQL_DESC_DATETIME_INTERVAL_CODE: rec.SetDatetimeIntervalCode(SmallArgument(value)); break;
    case SQL_DESC_OCTET_LENGTH_PTR:
      if (!app) return Refuse(d, TSQLState::ssHY091);
      app->SetOctetLengthPtr(static_cast<SQLLEN*>(value));
      break;
    case SQL_DESC_INDICATOR_PTR:
      if (!app) return Refuse(d, TSQLState::ssHY091);
      app->SetIndicatorPtr(static_cast<SQLLEN*>(value));
      break;
    // Tried on every kind of record, without the application check of the two pointers above. The
    // record itself decides, and a false answer becomes HY021, ODBC's state for inconsistent
    // descriptor information.
    case SQL_DESC_DATA_PTR:
      if (!rec.SetDataPtr(value)) return Refuse(d, TSQLState::ssHY021);
      break;
    case SQL_DESC_NAME: {
      if (!ipd) return Refuse(d, TSQLState::ssHY091);
      TInString name = GetInText(form, value, bufferLength, true);
      d.CheckError(name.State);
      // If reading the argument left a diagnostic on the descriptor, the old name stays. The value
      // is moved out, so `name` must not be used after this.
      if (d.ErrorCount() == 0) ipd->SetName(std::move(name.Value));
      break;
    }
    case SQL_DESC_UNNAMED:
      if (!ipd) return Refuse(d, TSQLState::ssHY091);
      ipd->SetUnnamed(SmallArgument(value));
      break;
    default: return Refuse(d, TSQLState::ssHY091);  // unknown or read-only
  }
  return ODBCResult(d.MaxErrorCode());
}

}  // namespace

// Copies one descriptor onto another. The call runs as a call on the target, which receives the
// diagnostics, while the source is only looked up. An invalid source handle is therefore answered
// before the target is entered, and leaves no diagnostic.
TARNELL_EXPORT SQLRETURN SQL_API SQLCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
  TODBCDescriptors* source = CheckHandle<TODBCDescriptors>(SourceDescHandle, false);
  if (!source) return SQL_INVALID_HANDLE;
  return ODBCEntry<TODBCDescriptors>(TargetDescHandle, [&](TODBCDescriptors& target) {
    // A source of the same connection is under the call lock this call holds;
    // another connection's is only read (its diagnostics stay with its own calls).
    if (source->CallLock() == target.CallLock()) source->ClearErrors();
    // Tested before CanRead, so a copy that is bound to be refused does not first run the put-off
    // prepare of the source's statement.
    if (target.DescType() == TDescType::dtIRD) return Refuse(target, TSQLState::ssHY016);
    // The SQLRETURN casts are needed: the lambda's return type is deduced, and the bare ODBC
    // constants are plain ints that would not agree with the other returns.
    if (!CanRead(*source, &target)) return SQLRETURN(SQL_ERROR);
    if (!target.Assign(*source)) return Refuse(target, TSQLState::ssHY021);
    return SQLRETURN(SQL_SUCCESS);
  });
}

namespace {

// The shared body of both SQLGetDescField forms. Header fields are tried before the record number
// is looked at, so asking for SQL_DESC_COUNT works with any record number, even a negative one.
SQLRETURN GetDescFieldEntry(SQLHDESC handle, SQLSMALLINT recNumber, SQLSMALLINT fieldIdentifier, SQLPOINTER value,
                            SQLINTEGER bufferLength, SQLINTEGER* stringLength, TTextForm form) {
  return ODBCEntry<TODBCDescriptors>(handle, [&](TODBCDescriptors& d) {
    if (!CanRead(d)) return SQLRETURN(SQL_ERROR);
    if (GetHeaderField(d, fieldIdentifier, value)) return SQLRETURN(SQL_SUCCESS);
    if (!ValidRecord(d, recNumber)) return Refuse(d, TSQLState::ss07009);
    // Past the last record is no error but the end of the records, so a caller can loop until
    // SQL_NO_DATA. With a count of 3, record 4 ends the loop, while record -1 has already failed
    // with 07009.
    if (recNumber > d.Count()) return SQLRETURN(SQL_NO_DATA);
    return GetRecordField(d, d.Item(recNumber), fieldIdentifier, value, bufferLength, stringLength, form);
  });
}

// The shared body of both SQLSetDescField forms. The header fields come first again, so setting
// one neither checks the record number nor raises the count.
SQLRETURN SetDescFieldEntry(SQLHDESC handle, SQLSMALLINT recNumber, SQLSMALLINT fieldIdentifier, SQLPOINTER value,
                            SQLINTEGER bufferLength, TTextForm form) {
  return ODBCEntry<TODBCDescriptors>(handle, [&](TODBCDescriptors& d) {
    // Of an IRD only the two status pointers are the application's to set.
    if (d.DescType() == TDescType::dtIRD && fieldIdentifier != SQL_DESC_ARRAY_STATUS_PTR &&
        fieldIdentifier != SQL_DESC_ROWS_PROCESSED_PTR)
      return Refuse(d, TSQLState::ssHY016);
    if (auto result = SetHeaderField(d, fieldIdentifier, value)) return *result;
    if (!ValidRecord(d, recNumber)) return Refuse(d, TSQLState::ss07009);
    // Naming a record past the end creates it: with a count of 2, setting a field of record 5
    // first raises the count to 5. It must come before Item(), which is asked for that record
    // next.
    if (recNumber > d.Count()) d.SetCount(recNumber);
    // The downcast depends on the IRD test at the top: the two identifiers it lets through are
    // both header fields and have returned by now, so an IRD's record does not reach this line.
    return SetRecordField(d, static_cast<TODBCDescriptor&>(d.Item(recNumber)), fieldIdentifier, value,
                          bufferLength, form);
  });
}

// Reads the common fields of one record in a single call, under the same rules for record numbers
// as GetDescFieldEntry.
SQLRETURN GetDescRecEntry(SQLHDESC handle, SQLSMALLINT recNumber, SQLPOINTER name, SQLSMALLINT bufferLength,
                          SQLSMALLINT* stringLength, SQLSMALLINT* type, SQLSMALLINT* subType, SQLLEN* length,
                          SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable, TTextForm form) {
  return ODBCEntry<TODBCDescriptors>(handle, [&](TODBCDescriptors& d) {
    if (!CanRead(d)) return SQLRETURN(SQL_ERROR);
    if (!ValidRecord(d, recNumber)) return Refuse(d, TSQLState::ss07009);
    if (recNumber > d.Count()) return SQLRETURN(SQL_NO_DATA);
    const TODBCBaseDescriptor& rec = d.Item(recNumber);
    // Application records have no name, so they give an empty text here and the length is still
    // written. The single-field call writes nothing in that case.
    const WideString text = Implementation(rec, [](auto& r) { return WideString(r.GetName()); }).value_or(u"");
    const TOutString out = PutOutText(form, text, name, bufferLength, false);
    PutValue(stringLength, SQLSMALLINT(out.Length));
    // Only recorded for now: the remaining outputs are filled in even when the name had a problem,
    // and the return code at the end takes it into account.
    d.CheckError(out.State);
    PutValue(type, rec.GetType());
    PutValue(subType, rec.GetDatetimeIntervalCode());
    PutValue(length, rec.GetOctetLength());
    PutValue(precision, rec.GetPrecision());
    PutValue(scale, rec.GetScale());
    // Unlike the single-field call, this one gives application records a value too, SQL_NO_NULLS,
    // so the output does not stay unset.
    PutValue(nullable, Implementation(rec, [](auto& r) { return r.GetNullable(); }).value_or(SQL_NO_NULLS));
    return ODBCResult(d.MaxErrorCode());
  });
}

}  // namespace

// The wide and the ANSI entry points differ only in the text form they pass on, which matters for
// the text fields alone; numbers and pointers are written the same way for both.
TARNELL_EXPORT SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                  SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                  SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
  return GetDescFieldEntry(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength, StringLength,
                           TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                 SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                 SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
  return GetDescFieldEntry(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength, StringLength,
                           TTextForm::tfAnsi);
}

// `Value` is either a pointer or an integer stored in the pointer, depending on the identifier, so
// it is passed on untouched and interpreted in the shared body.
TARNELL_EXPORT SQLRETURN SQL_API SQLSetDescFieldW(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                  SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                  SQLINTEGER BufferLength) {
  return SetDescFieldEntry(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                 SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                 SQLINTEGER BufferLength) {
  return SetDescFieldEntry(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLWCHAR* Name,
                                                SQLSMALLINT BufferLength, SQLSMALLINT* StringLength,
                                                SQLSMALLINT* Type, SQLSMALLINT* SubType, SQLLEN* Length,
                                                SQLSMALLINT* Precision, SQLSMALLINT* Scale,
                                                SQLSMALLINT* Nullable) {
  return GetDescRecEntry(DescriptorHandle, RecNumber, Name, BufferLength, StringLength, Type, SubType, Length,
                         Precision, Scale, Nullable, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLCHAR* Name,
                                               SQLSMALLINT BufferLength, SQLSMALLINT* StringLength,
                                               SQLSMALLINT* Type, SQLSMALLINT* SubType, SQLLEN* Length,
                                               SQLSMALLINT* Precision, SQLSMALLINT* Scale, SQLSMALLINT* Nullable) {
  return GetDescRecEntry(DescriptorHandle, RecNumber, Name, BufferLength, StringLength, Type, SubType, Length,
                         Precision, Scale, Nullable, TTextForm::tfAnsi);
}

// Sets the type, sizes and pointers of one record together. None of its arguments is text, so
// there is a single entry point and no wide twin.
TARNELL_EXPORT SQLRETURN SQL_API SQLSetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT Type,
                                               SQLSMALLINT SubType, SQLLEN Length, SQLSMALLINT Precision,
                                               SQLSMALLINT Scale, SQLPOINTER Data, SQLLEN* StringLength,
                                               SQLLEN* Indicator) {
  return ODBCEntry<TODBCDescriptors>(DescriptorHandle, [&](TODBCDescriptors& d) {
    if (d.DescType() == TDescType::dtIRD) return Refuse(d, TSQLState::ssHY016);
    if (!ValidRecord(d, RecNumber)) return Refuse(d, TSQLState::ss07009);
    // As in SetDescFieldEntry, a record past the end is created by raising the count, and the IRD
    // refusal above is what makes the downcast on the next line valid.
    if (RecNumber > d.Count()) d.SetCount(RecNumber);
    auto& rec = static_cast<TODBCDescriptor&>(d.Item(RecNumber));
    // The type is set before its interval code, precision and scale, so that these are applied to
    // the new type and not to the previous one.
    rec.SetType(Type);
    rec.SetDatetimeIntervalCode(SubType);
    rec.SetOctetLength(Length);
    rec.SetPrecision(Precision);
    rec.SetScale(Scale);
    // The data pointer comes after the type and sizes, so the record judges it against the new
    // values. If it is refused, the indicator and length pointers below are left unchanged.
    if (!rec.SetDataPtr(Data)) return Refuse(d, TSQLState::ssHY021);
    // Only application records hold these two pointers. For an IPD record the arguments are
    // ignored and the call still succeeds, whereas SetRecordField refuses them one by one with
    // HY091.
    if (auto* app = dynamic_cast<TAppDesc*>(&rec)) {
      app->SetIndicatorPtr(Indicator);
      app->SetOctetLengthPtr(StringLength);
    }
    return SQLRETURN(SQL_SUCCESS);
  });
}

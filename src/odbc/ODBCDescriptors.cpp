/*
 * Implements the records behind ODBC descriptors, which describe application buffers, statement
 * parameters and result columns, and the collections that hold them. Buffer and parameter records
 * store a verbose type with a sub code and derive the concise type from the two, while result
 * column records take their values from the field they point to. The type has to be set before the
 * data pointer: a type change unbinds the record, and setting the pointer checks the attributes
 * and resolves the internal type. Each collection keeps a record 0 below the counted ones and
 * gives its records the type mapping and metadata they consult.
 */
#include "odbc/ODBCDescriptors.h"

#include <algorithm>
#include <initializer_list>

#include "core/DataTypeCodes.h"
#include "core/FieldDescs.h"
#include "core/KdExceptions.h"
#include "core/KdNeverDestroyed.h"
#include "core/KdRecordSet.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCStatement.h"

namespace tarnell {

namespace {

bool IsOneOf(SQLSMALLINT value, std::initializer_list<SQLSMALLINT> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool InRange(SQLSMALLINT value, SQLSMALLINT low, SQLSMALLINT high) { return value >= low && value <= high; }

// The three concise codes are contiguous, 91 to 93, so a range test is enough. GetConciseType and
// SetConciseType rely on the same layout when they add or subtract 90.
bool IsDatetimeConcise(SQLSMALLINT type) { return InRange(type, SQL_TYPE_DATE, SQL_TYPE_TIMESTAMP); }
bool IsIntervalConcise(SQLSMALLINT type) {
  return InRange(type, SQL_INTERVAL_YEAR, SQL_INTERVAL_MINUTE_TO_SECOND);
}

// SQL_NUMERIC to SQL_DOUBLE: the number types, which carry a precision.
bool IsNumberType(SQLSMALLINT type) { return InRange(type, SQL_NUMERIC, SQL_DOUBLE); }
// The numbers with a scale (the integers have none): radix 10, precision 38 by default.
bool IsScaledNumberType(SQLSMALLINT type) {
  return IsOneOf(type, {SQL_NUMERIC, SQL_DECIMAL, SQL_FLOAT, SQL_REAL, SQL_DOUBLE});
}

// Concise types whose records keep a precision.
bool HasStoredPrecision(SQLSMALLINT type) {
  return InRange(type, SQL_NUMERIC, SQL_DOUBLE) ||
         IsOneOf(type, {SQL_TYPE_TIME, SQL_TYPE_TIMESTAMP, SQL_C_DEFAULT, SQL_INTERVAL_SECOND,
                        SQL_INTERVAL_DAY_TO_SECOND, SQL_INTERVAL_HOUR_TO_SECOND, SQL_INTERVAL_MINUTE_TO_SECOND,
                        SQL_TINYINT, SQL_BIGINT});
}

bool HasStoredScale(SQLSMALLINT type) { return IsScaledNumberType(type) || type == SQL_C_DEFAULT; }

// Types with a seconds fraction, whose precision defaults to 6.
bool HasSecondsFraction(SQLSMALLINT type) {
  return IsOneOf(type, {SQL_TYPE_TIME, SQL_TYPE_TIMESTAMP, SQL_INTERVAL_SECOND, SQL_INTERVAL_DAY_TO_SECOND,
                        SQL_INTERVAL_HOUR_TO_SECOND, SQL_INTERVAL_MINUTE_TO_SECOND});
}

bool IsCharType(SQLSMALLINT type) { return IsOneOf(type, {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR}); }
bool IsWideCharType(SQLSMALLINT type) { return IsOneOf(type, {SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR}); }

bool IsSignedDataType(int32_t dataType) {
  // Both ranges depend on the order of the dt constants, so a type inserted between their ends
  // would count as signed.
  return (dataType >= dtInt8 && dataType <= dtInt64) || (dataType >= dtSingle && dataType <= dtFMTBCD) ||
         dataType == dtODBCNumeric || dataType == dtODBCDecimal;
}

// Metadata lookups can yield null or empty where an attribute does not apply to the type, and the
// descriptor then reports 0.
SQLINTEGER IntOrZero(const Variant& value) { return value.IsNullOrEmpty() ? 0 : SQLINTEGER(value.AsInt64()); }
WideString TextOrEmpty(const Variant& value) { return value.IsNullOrEmpty() ? WideString() : value.AsString(); }

// The type whose row names a column: a long column declared as (max) is
// named by its variable-length type (varchar, not text), as the catalog does.
SQLSMALLINT NamingType(SQLSMALLINT conciseType, uint16_t subType) {
  if ((subType & stMaxLength) == 0) return conciseType;
  switch (conciseType) {
    case SQL_LONGVARCHAR: return SQL_VARCHAR;
    case SQL_WLONGVARCHAR: return SQL_WVARCHAR;
    case SQL_LONGVARBINARY: return SQL_VARBINARY;
    default: return conciseType;
  }
}

// Finds the type's metadata row once and remembers its index in the caller's record. The arguments
// matter only while cachedIndex is negative, so a record whose type changes has to set it back to
// -1.
const TODBCTypeInfo& TypeInfoRow(const TODBCDescriptors& owner, int32_t& cachedIndex, SQLSMALLINT conciseType,
                                 uint16_t subType, SQLLEN size) {
  const auto& infos = owner.MetaData().TypeInfos();
  if (cachedIndex < 0) cachedIndex = int32_t(owner.MetaData().GetTypeInfoIndex(conciseType, subType, size));
  // If the search gave a negative index, the cast turns it into a huge one and at() throws
  // std::out_of_range. The cached index then stays negative, so the next call searches again.
  return infos.at(size_t(cachedIndex));
}

}  // namespace

// TODBCDescriptor ------------------------------------------------------------

SQLSMALLINT TODBCDescriptor::GetConciseType() const {
  // The concise code is the sub code added to a base: SQL_DATETIME with code 3 gives 93,
  // SQL_TYPE_TIMESTAMP, and SQL_INTERVAL with code 10 gives 110, SQL_INTERVAL_DAY_TO_SECOND.
  if (FType == SQL_DATETIME) return SQLSMALLINT(90 + FDatetimeIntervalCode);
  if (FType == SQL_INTERVAL) return SQLSMALLINT(100 + FDatetimeIntervalCode);
  return FType;
}

// Length and octet length are two views of one size, and -1 marks the one to be derived from the
// other. Character types leave out the terminator: 22 octets are 21 characters for SQL_CHAR and 22
// / 2 - 1 = 10 for SQL_WCHAR.
SQLLEN TODBCDescriptor::GetLength() const {
  if (FLength != -1) return FLength;
  if (FOctetLength <= 0) return 0;
  if (IsCharType(FType)) return FOctetLength - 1;
  if (IsWideCharType(FType)) return FOctetLength / 2 - 1;
  return FOctetLength;
}

// The reverse of GetLength, with room for the terminator: a length of 10 gives 11 octets for
// SQL_CHAR and 10 * 2 + 2 = 22 for SQL_WCHAR.
SQLLEN TODBCDescriptor::GetOctetLength() const {
  if (FOctetLength != -1) return FOctetLength;
  if (IsCharType(FType)) return FLength + 1;
  if (IsWideCharType(FType)) return FLength * 2 + 2;
  return FLength;
}

// The stored value may be left over from an earlier type, so it is reported only where the concise
// type has a precision.
SQLSMALLINT TODBCDescriptor::GetPrecision() const {
  return HasStoredPrecision(GetConciseType()) ? SQLSMALLINT(uint16_t(FPrecision)) : 0;
}

SQLSMALLINT TODBCDescriptor::GetScale() const {
  return HasStoredScale(GetConciseType()) ? SQLSMALLINT(uint16_t(FScale)) : 0;
}

// Intervals have no scale of their own, so this slot carries their sub code instead, which tells
// the conversion which interval fields are meant.
SQLSMALLINT TODBCDescriptor::ConversionScale() const {
  return GetType() == SQL_INTERVAL ? GetDatetimeIntervalCode() : GetScale();
}

SQLINTEGER TODBCDescriptor::GetNumPrecRadix() const { return IsScaledNumberType(GetConciseType()) ? 10 : 0; }

bool TODBCDescriptor::GetSigned() const {
  return IsSignedDataType(FOwner->Mapping().ConvertConciseTypeToInternalType(GetConciseType()).DataType);
}

SQLINTEGER TODBCDescriptor::GetDatetimeIntervalPrecision() const {
  return FType == SQL_INTERVAL ? FDatetimeIntervalPrecision : 0;
}

// Changing the type resets the attributes that depend on it, so callers set the type first and
// length, precision and scale afterwards.
void TODBCDescriptor::SetType(SQLSMALLINT value) {
  Touch();
  // Setting the same type again keeps the binding and the attributes. SQL_C_DEFAULT is the
  // exception and resets the record each time.
  if (value != SQL_C_DEFAULT && value == FType) return;
  // What the record resolved for the old type no longer holds: an application record drops its
  // data pointer here, a parameter record its internal type and cached type row.
  Unbind();
  if (value != SQL_DATETIME && value != SQL_INTERVAL) FDatetimeIntervalCode = 0;
  FType = value;
  // Marks the octet length as derived. A new SQL_VARCHAR thus has length 1 and octet length 2, and
  // a new SQL_WVARCHAR has octet length 4.
  FOctetLength = -1;
  if (IsOneOf(value, {SQL_CHAR, SQL_VARCHAR, SQL_WCHAR, SQL_WVARCHAR})) {
    FLength = 1;
    FPrecision = 0;
  } else if (IsScaledNumberType(value)) {
    FPrecision = 38;
    FScale = 0;
  } else if (value == SQL_INTERVAL) {
    FDatetimeIntervalPrecision = 2;
  } else {
    FPrecision = 0;
  }
  // Needs the sub code to be in place already. For SQL_TYPE_TIMESTAMP the type is SQL_DATETIME
  // with code 3, so the last branch above sets precision 0 and this line raises it to 6.
  if (HasSecondsFraction(GetConciseType())) FPrecision = 6;
}

void TODBCDescriptor::SetConciseType(SQLSMALLINT value) {
  Touch();
  if (IsDatetimeConcise(value) || IsIntervalConcise(value)) {
    const SQLSMALLINT base = IsDatetimeConcise(value) ? 90 : 100;
    // The sub code has to be stored before SetType runs, because SetType reads the concise type to
    // choose the default precision. SQL_TYPE_TIME (92) is split into SQL_DATETIME and code 2.
    Store(FDatetimeIntervalCode, value - base);
    // An unchanged verbose type keeps the precision of the earlier sub code.
    SetType(base == 90 ? SQL_DATETIME : SQL_INTERVAL);
  } else {
    FDatetimeIntervalCode = 0;
    SetType(value);
  }
}

void TODBCDescriptor::SetDatetimeIntervalCode(SQLSMALLINT value) { Store(FDatetimeIntervalCode, value); }

// The last length set wins: this one marks the octet length as derived, and SetOctetLength does
// the opposite.
void TODBCDescriptor::SetLength(SQLLEN value) {
  Touch();
  Store(FLength, value);
  FOctetLength = -1;
}

void TODBCDescriptor::SetOctetLength(SQLLEN value) {
  Touch();
  Store(FOctetLength, value);
  FLength = -1;
}

// A precision set for a type that has none is ignored without an error, so the type has to be set
// first.
void TODBCDescriptor::SetPrecision(SQLSMALLINT value) {
  if (HasStoredPrecision(GetConciseType())) Store(FPrecision, value);
}

void TODBCDescriptor::SetScale(SQLSMALLINT value) {
  if (HasStoredScale(GetConciseType())) Store(FScale, value);
}

void TODBCDescriptor::SetDatetimeIntervalPrecision(SQLINTEGER value) {
  if (FType == SQL_INTERVAL) Store(FDatetimeIntervalPrecision, value);
}

// Tells the owning collection that a record changed. It is const and noexcept, so it can be called
// from any member.
void TODBCDescriptor::Touch() const noexcept { FOwner->RecordsChanged(); }

bool TODBCDescriptor::CheckType(SQLSMALLINT value) const {
  if (value == SQL_DATETIME || value == SQL_INTERVAL) return true;
  // The concise date, time and interval codes are not verbose types. SQL_TYPE_DATE is refused
  // here, as its verbose form is SQL_DATETIME with a sub code.
  if (IsDatetimeConcise(value) || IsIntervalConcise(value)) return false;
  return CheckConciseType(value);
}

// Ignores the pointer and serves as the consistency check made when a record is bound: the verbose
// type has to be valid, and precision and scale must lie between 0 and the owner's limits.
bool TODBCDescriptor::SetDataPtr(SQLPOINTER) {
  return CheckType(FType) && FPrecision >= 0 && FPrecision <= Owner()->MaxPrecision() && FScale >= 0 &&
         FScale <= Owner()->MaxScale();
}

void TODBCDescriptor::SetInternalType(uint16_t dataType, uint16_t subType) {
  Touch();
  FInternalType = dataType;
  FInternalSubType = subType;
  // Computed from the lengths as they are now, so they should be set before the record is bound.
  FDefLength = DefLengthFor(dataType);
}

// Size of one value, taken from the first source that has it: the fixed size of the C type, the
// explicit length, or the octet length less its terminator. With only an octet length of 20,
// dtAStr gets 19, dtWStr gets 9 and other types get 20.
SQLLEN TODBCDescriptor::DefLengthFor(uint16_t dataType) const {
  if (const SQLLEN size = TODBCTypeMapping::GetDefBufferSize(GetConciseType()); size != 0) return size;
  if (FLength != -1) return FLength;
  if (dataType == dtAStr || dataType == dtMemo) return FOctetLength - 1;
  if (dataType == dtWStr || dataType == dtWideMemo) return FOctetLength / 2 - 1;
  return FOctetLength;
}

// Reads the source through its getters, so a result column can be copied into a stored record. The
// fields are written directly because SetType would unbind the record and replace the precision
// just copied.
bool TODBCDescriptor::Assign(const TODBCBaseDescriptor& source) {
  Touch();
  SetLength(source.GetLength());  // the octet length follows from it
  FPrecision = source.GetPrecision();
  FScale = source.GetScale();
  FDatetimeIntervalPrecision = source.GetDatetimeIntervalPrecision();
  FDatetimeIntervalCode = source.GetDatetimeIntervalCode();
  FType = source.GetType();
  return true;
}

// TAppDesc -------------------------------------------------------------------

bool TAppDesc::CheckConciseType(SQLSMALLINT value) const { return IsValidCType(value); }

bool TAppDesc::SetDataPtr(SQLPOINTER value) {
  Touch();
  // The checks and the type resolution run only when an unbound record gets a buffer. Replacing
  // one buffer by another keeps the resolved type, which is sound because SetType unbinds. A
  // parameter (dtAPD) is resolved even for a null pointer, since it still needs a type.
  if (!FDataPtr && (value || FOwner->DescType() == TODBCDescriptorType::dtAPD)) {
    // Both failures return before FDataPtr is assigned, so the record stays unbound.
    if (!TODBCDescriptor::SetDataPtr(value)) return false;
    const int32_t dataType = TODBCTypeMapping::ConvertCTypeToInternalType(GetConciseType());
    if (dataType < 0) return false;
    SetInternalType(uint16_t(dataType), 0);
  }
  FDataPtr = value;
  return true;
}

void TAppDesc::SetIndicatorPtr(SQLLEN* value) {
  Touch();
  FIndicatorPtr = value;
}

void TAppDesc::SetOctetLengthPtr(SQLLEN* value) {
  Touch();
  FOctetLengthPtr = value;
}

void TAppDesc::Unbind() {
  Touch();
  FDataPtr = nullptr;
}

// Decides the internal type, value size and stride for one server column or parameter. A definite
// C type uses what SetDataPtr resolved. SQL_C_DEFAULT depends on the server type, so it is worked
// out on each call and not stored in the record.
bool TAppDesc::TargetFor(uint16_t serverType, uint16_t serverSubType, TAppTarget& target) const {
  if (GetConciseType() != SQL_C_DEFAULT) {
    target = {FInternalType, FDefLength, DataStrideFor(GetConciseType())};
    return true;
  }
  const SQLSMALLINT cType = FOwner->Mapping().ConvertInternalTypeToCType(serverType, serverSubType);
  const int32_t dataType = TODBCTypeMapping::ConvertCTypeToInternalType(cType);
  // A negative type means that the C type has no internal counterpart, and target is left
  // untouched.
  if (dataType < 0) return false;
  const SQLLEN fixedSize = TODBCTypeMapping::GetDefBufferSize(cType);
  target = {uint16_t(dataType), fixedSize != 0 ? fixedSize : DefLengthFor(uint16_t(dataType)), DataStrideFor(cType)};
  return true;
}

bool TAppDesc::Assign(const TODBCBaseDescriptor& source) {
  TODBCDescriptor::Assign(source);
  const auto* app = dynamic_cast<const TAppDesc*>(&source);
  // Other kinds of record have no application buffer to copy, so the pointer passed is null.
  if (!app) return SetDataPtr(nullptr);
  FIndicatorPtr = app->FIndicatorPtr;
  FOctetLengthPtr = app->FOctetLengthPtr;
  // Comes last, because binding checks and resolves the type, precision and lengths copied above.
  return SetDataPtr(app->FDataPtr);
}

SQLLEN TAppDesc::DataStrideFor(SQLSMALLINT cType) const {
  // With row-wise binding, BindType holds the size of the application's row structure, and each
  // value lies that far from the one in the row before.
  if (FOwner->BindType != SQL_BIND_BY_COLUMN) return FOwner->BindType;
  // An array of a fixed-size C type steps by the type's size, whatever
  // buffer length the application gave (usually 0).
  const SQLLEN fixedSize = TODBCTypeMapping::GetDefBufferSize(cType);
  return fixedSize != 0 ? fixedSize : GetOctetLength();
}

SQLLEN TAppDesc::GetLengthStride() const {
  // With column-wise binding the indicators and lengths form plain SQLLEN arrays, whatever the
  // size of the data elements.
  return FOwner->BindType != SQL_BIND_BY_COLUMN ? FOwner->BindType : SQLLEN(sizeof(SQLLEN));
}

void* TAppDesc::AtRow(void* base, SQLLEN stride, SQLULEN row) const {
  // The offset is read on each call, so the application can move all its buffers between fetches
  // without binding again. With stride 8 and offset 100, row 2 lies at base + 116.
  const SQLLEN offset = FOwner->BindOffsetPtr ? *FOwner->BindOffsetPtr : 0;
  return static_cast<char*>(base) + SQLLEN(row) * stride + offset;
}

SQLPOINTER TAppDesc::GetDataPtrByRow(SQLULEN row, const TAppTarget& target) const {
  return AtRow(FDataPtr, target.DataStride, row);
}

SQLLEN* TAppDesc::GetIndicatorPtrByRow(SQLULEN row) const {
  return static_cast<SQLLEN*>(AtRow(FIndicatorPtr, GetLengthStride(), row));
}

SQLLEN* TAppDesc::GetOctetLengthPtrByRow(SQLULEN row) const {
  return static_cast<SQLLEN*>(AtRow(FOctetLengthPtr, GetLengthStride(), row));
}

// TIPDesc --------------------------------------------------------------------

TIPDesc::TIPDesc(TODBCDescriptors* owner) : TODBCDescriptor(owner) {
  // Type 0 and the unresolved marker describe a parameter that nobody has typed yet.
  FInternalType = kUnresolvedInternalType;
  FType = 0;
}

bool TIPDesc::CheckConciseType(SQLSMALLINT value) const { return IsValidSqlType(value); }

// A parameter description has no buffer, so the call only resolves the internal type, once until
// Unbind clears it. A record still at type 0 goes on to the mapping even when the checks fail, and
// the mapping then decides.
bool TIPDesc::SetDataPtr(SQLPOINTER value) {
  if (FInternalType != kUnresolvedInternalType) return true;
  if (!TODBCDescriptor::SetDataPtr(value) && FType != 0) return false;
  const TInternalTypeInfo internal = FOwner->Mapping().ConvertConciseTypeToInternalType(GetConciseType());
  if (internal.DataType < 0) return false;
  SetInternalType(uint16_t(internal.DataType), internal.SubType);
  return true;
}

void TIPDesc::Unbind() {
  FTypeInfoIndex = -1;
  FDeclaredMax = false;
  FInternalType = kUnresolvedInternalType;
  // clear() alone would keep the capacity, so shrink_to_fit() asks for the memory back as well.
  TmpData.clear();
  TmpData.shrink_to_fit();
}

void TIPDesc::SetUnnamed(SQLSMALLINT value) {
  // Only SQL_UNNAMED has an effect, as a parameter becomes named by getting a name.
  if (value == SQL_UNNAMED) FName.clear();
}

bool TIPDesc::Assign(const TODBCBaseDescriptor& source) {
  TODBCDescriptor::Assign(source);
  if (const auto* ipd = dynamic_cast<const TIPDesc*>(&source)) {
    FName = ipd->FName;
    FParameterType = ipd->FParameterType;
    SetDeclaredMax(ipd->FDeclaredMax);
  } else if (const auto* ird = dynamic_cast<const TIRDesc*>(&source)) {
    FName = ird->GetName();
    // A result column shows a (max) declaration as a bit of its subtype, while a parameter keeps
    // it in a flag of its own.
    SetDeclaredMax((ird->GetInternalSubType() & stMaxLength) != 0);
  }
  // Resolves the internal type from the attributes just copied.
  return SetDataPtr(nullptr);
}

void TIPDesc::SetDeclaredMax(bool value) {
  FDeclaredMax = value;
  // The (max) flag takes part in choosing the type row, so the cached one no longer applies.
  FTypeInfoIndex = -1;
}

SQLSMALLINT TIPDesc::GetFixedPrecScale() const {
  return IsScaledNumberType(GetConciseType()) ? SQL_TRUE : SQL_FALSE;
}

const TODBCTypeInfo& TIPDesc::TypeInfo() const {
  const SQLSMALLINT conciseType = GetConciseType();
  return TypeInfoRow(*FOwner, FTypeInfoIndex, FDeclaredMax ? NamingType(conciseType, stMaxLength) : conciseType,
                     FInternalSubType, GetLength());
}

SQLINTEGER TIPDesc::GetCaseSensitive() const { return TypeInfo().CaseSensitive; }
WideString TIPDesc::GetTypeName() const { return TypeInfo().TypeName; }
WideString TIPDesc::GetLocalTypeName() const { return TextOrEmpty(TypeInfo().LocalTypeName); }

// TIRDesc --------------------------------------------------------------------

const TFieldDesc& TIRDesc::Field() const {
  // Record 0 may have no field, so its attributes must not be read. TODBCDescriptors::Assign skips
  // such records for this reason.
  KD_ASSERT(FieldDesc, "The result column has no field");
  return *FieldDesc;
}

uint16_t TIRDesc::GetInternalSubType() const { return FOwner->Mapping().GetFieldInternalSubType(Field()); }

SQLSMALLINT TIRDesc::GetConciseType() const {
  return FOwner->Mapping().ConvertInternalTypeToConciseType(Field().DataType(), GetInternalSubType());
}

SQLSMALLINT TIRDesc::GetType() const { return TODBCTypeMapping::ConvertConciseTypeToSqlType(GetConciseType()).SqlType; }

SQLSMALLINT TIRDesc::GetDatetimeIntervalCode() const {
  return TODBCTypeMapping::ConvertConciseTypeToSqlType(GetConciseType()).SubCode;
}

SQLINTEGER TIRDesc::GetDatetimeIntervalPrecision() const { return GetType() == SQL_INTERVAL ? 2 : 0; }

SQLLEN TIRDesc::GetLength() const { return Field().Length; }

SQLSMALLINT TIRDesc::GetPrecision() const {
  const SQLSMALLINT type = GetConciseType();
  // Dates and times are left out: their fraction digits are reported by GetScale.
  const bool hasPrecision = IsNumberType(type) || IsIntervalConcise(type) || type == SQL_TINYINT || type == SQL_BIGINT;
  return hasPrecision ? SQLSMALLINT(Field().Length) : 0;
}

SQLSMALLINT TIRDesc::GetScale() const {
  const SQLSMALLINT type = GetConciseType();
  const bool hasScale = IsScaledNumberType(type) || HasSecondsFraction(type);
  return hasScale ? SQLSMALLINT(Field().Scale) : 0;
}

bool TIRDesc::GetSigned() const { return IsSignedDataType(Field().DataType()); }

SQLLEN TIRDesc::GetOctetLength() const {
  const Variant value = FOwner->MetaData().GetODBCOctetLength(GetConciseType(), Field().Length);
  return value.IsNullOrEmpty() ? 0 : SQLLEN(value.AsInt64());
}

SQLINTEGER TIRDesc::GetNumPrecRadix() const { return IntOrZero(FOwner->MetaData().GetODBCPrecRadix(GetConciseType())); }

SQLLEN TIRDesc::GetDisplaySize() const {
  const SQLLEN size = FOwner->MetaData().GetODBCDisplaySize(GetConciseType(), Field().Length,
                                                            SQLSMALLINT(Field().Scale), !GetSigned());
  // A time stamp's text is followed by its offset from UTC (" +05:30").
  constexpr SQLLEN kOffsetText = 7;
  // A time stamp that takes 27 characters needs 34 with its offset.
  return Field().DataType() == dtSQLTimeStampOffset ? size + kOffsetText : size;
}

SQLSMALLINT TIRDesc::GetFixedPrecScale() const {
  const uint16_t type = Field().DataType();
  const bool exact = type == dtFloat || type == dtBCD || type == dtFMTBCD || type == dtODBCNumeric ||
                     type == dtODBCDecimal;
  return exact && Field().Fixed ? SQL_TRUE : SQL_FALSE;
}

SQLSMALLINT TIRDesc::GetNullable() const { return Field().Required ? SQL_NO_NULLS : SQL_NULLABLE; }
SQLSMALLINT TIRDesc::GetUpdatable() const {
  TODBCStatement* statement = FOwner->Statement();
  // Without a statement, the field's own read-only flag decides.
  const bool writable = !Field().ReadOnly && (!statement || statement->ColumnWritable(Field()));
  return writable ? SQL_ATTR_WRITE : SQL_ATTR_READONLY;
}
SQLINTEGER TIRDesc::GetAutoUniqueValue() const { return Field().IsAutoIncrement ? SQL_TRUE : SQL_FALSE; }
// The name the result gave, not the record set's unique one (a_1, _0).
WideString TIRDesc::GetName() const { return Field().ResultName(); }
SQLSMALLINT TIRDesc::GetUnnamed() const { return Field().ResultName().empty() ? SQL_UNNAMED : SQL_NAMED; }
WideString TIRDesc::GetBaseColumnName() const { return Field().ActualName; }

// Splits the full name of the column's base table into unquoted parts. It returns false when the
// field has no table information, and the callers then report an empty name.
bool TIRDesc::GetTableNameParts(TSQLObjectInfo& parts) const {
  TODBCStatement* statement = FOwner->Statement();
  // Has to stay ahead of the TableInfo test, so that the test sees the field after the statement
  // has set up its extended information.
  if (statement) statement->InitExtFieldsInfo();
  const auto* field = dynamic_cast<const TKdFieldDesc*>(&Field());
  if (!field || !field->TableInfo) return false;
  const TSQLInfo& info = statement ? statement->SQLInfo() : GlobalSQLInfo();
  info.SplitObjectName(field->TableInfo->GetTableNameFull(), parts);
  parts.Name = info.UnQuote(parts.Name);
  parts.Schema = info.UnQuote(parts.Schema);
  parts.Catalog = info.UnQuote(parts.Catalog);
  return true;
}

WideString TIRDesc::GetTableName() const {
  TSQLObjectInfo parts;
  return GetTableNameParts(parts) ? parts.Name : WideString();
}

WideString TIRDesc::GetCatalogName() const {
  TSQLObjectInfo parts;
  if (!GetTableNameParts(parts)) return {};
  auto* connection = dynamic_cast<TODBCConnection*>(FOwner->Parent());
  // A table name without a catalog belongs to the connection's current one. A column without a
  // table has returned above and does not get this default.
  return parts.Catalog.empty() && connection ? connection->GetCurrentCatalog() : parts.Catalog;
}

WideString TIRDesc::GetSchemaName() const {
  TSQLObjectInfo parts;
  if (!GetTableNameParts(parts)) return {};
  auto* connection = dynamic_cast<TODBCConnection*>(FOwner->Parent());
  return parts.Schema.empty() && connection ? connection->GetCurrentSchema() : parts.Schema;
}

const TODBCTypeInfo& TIRDesc::TypeInfo() const {
  const uint16_t subType = GetInternalSubType();
  // A varchar(max) column has the concise type SQL_LONGVARCHAR, and NamingType turns it into
  // SQL_VARCHAR so that the varchar row is found.
  return TypeInfoRow(*FOwner, FTypeInfoIndex, NamingType(GetConciseType(), subType), subType, GetLength());
}

SQLINTEGER TIRDesc::GetCaseSensitive() const { return TypeInfo().CaseSensitive; }
SQLSMALLINT TIRDesc::GetSearchable() const { return TypeInfo().Searchable; }
WideString TIRDesc::GetTypeName() const { return TypeInfo().TypeName; }
WideString TIRDesc::GetLocalTypeName() const { return TextOrEmpty(TypeInfo().LocalTypeName); }
WideString TIRDesc::GetLiteralPrefix() const { return TextOrEmpty(TypeInfo().LiteralPrefix); }
WideString TIRDesc::GetLiteralSuffix() const { return TextOrEmpty(TypeInfo().LiteralSuffix); }

// TODBCDescriptors -----------------------------------------------------------

namespace {

const TODBCTypeMapping& BaseMapping() {
  // Collections hold only a pointer to their mapping, so it has to outlive them. One shared
  // instance is built on first use.
  static const TKdNeverDestroyed<TODBCTypeMapping> mapping;
  return *mapping;
}

const TODBCTypeMapping& MSSQLMapping() {
  static const TKdNeverDestroyed<TODBCMSSQLTypeMapping> mapping;
  return *mapping;
}

}  // namespace

TODBCDescriptors::TODBCDescriptors(TODBCObject* owner, TODBCDescriptorType descType, const TODBCMetaData& metaData)
    : TODBCDescriptors(owner, descType, metaData, BaseMapping()) {}

TODBCDescriptors::TODBCDescriptors(TODBCObject* owner, TODBCDescriptorType descType, const TODBCMetaData& metaData,
                                   const TODBCTypeMapping& mapping)
    : TODBCObject(owner, ObjectHandleType),
      FMapping(&mapping),
      FMetaData(metaData),
      FDescType(descType),
      FAllocType(descType == TODBCDescriptorType::dtCustom ? SQL_DESC_ALLOC_USER : SQL_DESC_ALLOC_AUTO) {
  KD_ASSERT(descType <= TODBCDescriptorType::dtIPD, "Invalid descriptor type");
  // Creates record 0. NewRecord reads FDescType, which the initializer list has set by now.
  SetCount(0);
}

TODBCDescriptors::~TODBCDescriptors() {
  // The last record goes first, as when the count shrinks.
  while (!FItems.empty()) FItems.pop_back();
}

// A dtCustom descriptor, allocated by the user, counts as an application one, in line with the
// default case of NewRecord.
bool TODBCDescriptors::IsApplication() const {
  return FDescType != TODBCDescriptorType::dtIRD && FDescType != TODBCDescriptorType::dtIPD;
}

std::unique_ptr<TODBCBaseDescriptor> TODBCDescriptors::NewRecord() {
  switch (FDescType) {
    case TODBCDescriptorType::dtIRD: return std::make_unique<TIRDesc>(this);
    case TODBCDescriptorType::dtIPD: return std::make_unique<TIPDesc>(this);
    default: return std::make_unique<TAppDesc>(this);
  }
}

// Resizes to value + 1 records, as record 0 is not counted: a count of 3 holds records 0 to 3.
// Records that remain keep their contents, and references to removed ones become invalid.
void TODBCDescriptors::SetCount(SQLSMALLINT value) {
  RecordsChanged();
  KD_ASSERT(value >= 0, "Negative descriptor count");
  // The count is checked before this cast, which would turn a negative value into a huge size.
  const size_t size = size_t(value) + 1;
  while (FItems.size() > size) FItems.pop_back();
  FItems.reserve(size);
  while (FItems.size() < size) FItems.push_back(NewRecord());
}

// Index 0 is valid, and so is Count() itself.
TODBCBaseDescriptor& TODBCDescriptors::Item(SQLSMALLINT index) const {
  KD_ASSERT(index >= 0 && size_t(index) < FItems.size(), "Descriptor record index out of range");
  return *FItems[size_t(index)];
}

// Copies the header fields and then each record. Pointers are copied as they are, so both
// descriptors refer to the same application memory. If a record fails, the ones before it stay
// copied.
bool TODBCDescriptors::Assign(const TODBCDescriptors& source) {
  // Copying onto itself would free the records it copies.
  if (&source == this) return true;
  RowsetSize = source.RowsetSize;
  ArraySize = source.ArraySize;
  ArrayStatusPtr = source.ArrayStatusPtr;
  BindOffsetPtr = source.BindOffsetPtr;
  BindType = source.BindType;
  RowsProcessedPtr = source.RowsProcessedPtr;
  // Shrinking to 0 first replaces records 1 and up with new, unbound ones, so that SetDataPtr
  // resolves their types afresh. Record 0 survives and is overwritten.
  SetCount(0);
  SetCount(source.Count());
  for (SQLSMALLINT i = 0; i <= Count(); ++i) {
    // A result column without a field (the IRD's record 0) describes nothing.
    auto* ird = dynamic_cast<const TIRDesc*>(&source.Item(i));
    if (ird && !ird->FieldDesc) continue;
    if (!Item(i).Assign(source.Item(i))) return false;
  }
  return true;
}

void TODBCDescriptors::Free() noexcept {
  if (TODBCObject* connection = Parent()) {
    // Statements of the same connection may still be using this descriptor, so each is told before
    // Destroy, while the object is intact.
    for (size_t i = 0; i < connection->ChildCount(); ++i)
      if (auto* statement = dynamic_cast<TODBCStatement*>(connection->GetChildItem(i)))
        statement->DescriptorFreed(*this);
  }
  Destroy();
}

TODBCMSSQLDescriptors::TODBCMSSQLDescriptors(TODBCObject* owner, TODBCDescriptorType descType,
                                             const TODBCMetaData& metaData)
    : TODBCDescriptors(owner, descType, metaData, MSSQLMapping()) {}

}  // namespace tarnell

// Parameters of the statement: the markers of its text, the command
// parameters made from the APD and IPD records, each row's values converted
// from the application's buffers, and output values written back.
#include <algorithm>
#include <cstring>
#include <string>

#include "convert/DateTimeText.h"
#include "convert/MSDataTypeMap.h"
#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/KdCodePage.h"
#include "core/KdParser.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/KdTimeStamp.h"
#include "core/MemData.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDataConverters.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCIntervalFields.h"
#include "odbc/ODBCStatement.h"
#include "sqlserver/TdsError.h"

namespace tarnell {

namespace {

// The parameters SQL Server accepts in one request.
constexpr int MaxParamMarkers = 2100;

// The command keeps text and bytes in their inline forms; an xml value
// travels as the UTF-16 large value it is.
uint16_t NormalizeDataType(uint16_t t) { return t == dtXml ? dtWideMemo : InlineDataType(t); }

// A time stamp's text (datetime2's) never passes 27 characters; a time
// stamp parameter stated larger has room for an offset: a datetimeoffset
// (34 characters with 7 digits, as SQLDescribeParam describes it).
constexpr SQLLEN kTimeStampTextSize = 27;

bool IsOutputParam(SQLSMALLINT parameterType) {
  return parameterType == SQL_PARAM_OUTPUT || parameterType == SQL_PARAM_INPUT_OUTPUT;
}

// The type a value is converted into: the parameter's own, except where
// that would lose what the value holds. A time given as text or as a time
// stamp structure keeps its fraction to 100 ns as a time stamp (the
// converters' time holds milliseconds, and rounding to them wrapped
// 23:59:59.9999 to midnight); a time stamp of a datetimeoffset's size given
// as text is read with the offset its text names, and goes as a
// datetimeoffset, so an output comes back with its offset. In every direction.
// An output time stamp structure of that size goes as a datetimeoffset too
// (its input at +00:00), so that it is read back as a datetimeoffset column
// is, at UTC, not as the time at its offset the server's conversion into a
// datetime2 would leave.
uint16_t ParamValueType(const TIPDesc& ipd, uint16_t appType) {
  const uint16_t type = NormalizeDataType(ipd.InternalType());
  if (type == dtTime && appType == dtSQLTimeStamp) return dtSQLTimeStamp;
  const bool offsetSize =
      type == dtSQLTimeStamp && ipd.GetConciseType() == SQL_TYPE_TIMESTAMP && ipd.GetLength() > kTimeStampTextSize;
  if (offsetSize && appType == dtSQLTimeStamp && IsOutputParam(ipd.GetParameterType())) return dtSQLTimeStampOffset;
  if (!IsTextOrMemoDataType(appType)) return type;
  if (type == dtTime) return dtSQLTimeStamp;
  return offsetSize ? dtSQLTimeStampOffset : type;
}

// The type the command sends a parameter as, for its value's type.
uint16_t CommandParamType(const TIPDesc& ipd, uint16_t valueType) {
  return valueType == dtSQLTimeStampOffset ? valueType : NormalizeDataType(ipd.InternalType());
}

// A time stamp with offset travels as its UTC time beside the offset (the
// record holds the time at the offset); false when that time lies outside
// the calendar (0001-01-01 00:00 at +05:00).
bool ToWireStamp(Variant& value) {
  TSQLTimeStampOffset stamp = value.AsSQLTimeStampOffset();
  if (!SQLTimeStampOffsetToUtcFields(stamp)) return false;
  value = Variant(stamp);
  return true;
}

bool HasPrecision(SQLSMALLINT sqlType) {
  return sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL || sqlType == SQL_FLOAT || sqlType == SQL_REAL ||
         sqlType == SQL_DOUBLE;
}

bool HasFractionPrecision(SQLSMALLINT sqlType) {
  return sqlType == SQL_TYPE_TIME || sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_INTERVAL_SECOND ||
         sqlType == SQL_INTERVAL_DAY_TO_SECOND || sqlType == SQL_INTERVAL_HOUR_TO_SECOND ||
         sqlType == SQL_INTERVAL_MINUTE_TO_SECOND;
}

// SQL Server keeps times to 100 ns (7 digits); ODBC lets a time stamp state 9
// fractional digits and applications state more (pyodbc derives them from the
// type information). Such a value is sent with the server's finest scale, its
// fraction rounded to 100 ns.
constexpr SQLSMALLINT kServerFractionDigits = 7;

// The server's messages of the failure being handled came from set `row` of
// the array (run set by set): their records name it.
void PlaceAtParamSet(SQLULEN row) {
  try {
    throw;
  } catch (ETDSError& e) {
    for (TTDSServerErrorContext& message : e.Messages)
      if (message.ParamSet == 0) message.ParamSet = int64_t(row) + 1;
  } catch (...) {
  }
}

bool IsTimeOrStamp(SQLSMALLINT sqlType) { return sqlType == SQL_TYPE_TIME || sqlType == SQL_TYPE_TIMESTAMP; }

// The scale a time or time stamp goes with: the stated one, at most the
// server's finest. An output goes with the finest: it comes back in the type
// the call gives it (the server converts the procedure's value into it), and
// a stated scale smaller than the value's would round it there, a time past
// midnight (DBD::ODBC states 1 digit for an output of a described time(7)).
SQLSMALLINT SentFractionDigits(const TIPDesc& ipd) {
  const SQLSMALLINT sqlType = ipd.GetConciseType(), digits = ipd.GetPrecision();
  if (!IsTimeOrStamp(sqlType)) return digits;
  return IsOutputParam(ipd.GetParameterType()) ? kServerFractionDigits : std::min(digits, kServerFractionDigits);
}

// The decimals of a fraction of a second given in nanoseconds (0 to 9).
int FractionDigits(uint32_t nanoseconds) {
  int digits = 9;
  for (; digits > 0 && nanoseconds % 10 == 0; --digits) nanoseconds /= 10;
  return digits;
}

// The decimals an output time or time stamp is read with as text: those
// stated, and more where the value holds more (to the server's 100 ns).
SQLSMALLINT OutputFractionDigits(const TIPDesc& ipd, const Variant& value) {
  const SQLSMALLINT stated = ipd.GetPrecision();
  if (!IsTimeOrStamp(ipd.GetConciseType()) ||
      (value.Type() != varSQLTimeStamp && value.Type() != varSQLTimeStampOffset))
    return stated;
  const auto held = SQLSMALLINT(std::min(FractionDigits(value.AsSQLTimeStampOffset().Fractions), int(kServerFractionDigits)));
  return std::max(stated, held);
}

// A time or time stamp parameter whose value holds more decimals than its
// scale (DecimalDigits) goes with the server's finest scale instead, so that
// no digit the application gave is cut on the way: the server fits the value
// to where it is stored, as it would a literal.
// (The value's type is looked at first: this runs for every value of a row.)
void KeepFractionDigits(TParamDesc& param, const TIPDesc& ipd, const Variant& value) {
  if (value.Type() != varSQLTimeStamp && value.Type() != varSQLTimeStampOffset) return;
  const SQLSMALLINT sqlType = ipd.GetConciseType();
  if (!IsTimeOrStamp(sqlType) || param.GetScale() >= kServerFractionDigits) return;
  if (FractionDigits(value.AsSQLTimeStampOffset().Fractions) > param.GetScale()) param.SetScale(kServerFractionDigits);
}

TParamDirection DirectionOf(SQLSMALLINT parameterType) {
  switch (parameterType) {
    case SQL_PARAM_INPUT: return TParamDirection::pdInput;
    case SQL_PARAM_INPUT_OUTPUT: return TParamDirection::pdInputOutput;
    case SQL_PARAM_OUTPUT: return TParamDirection::pdOutput;
    case SQL_RETURN_VALUE: return TParamDirection::pdResult;
    default: return TParamDirection::pdUnknown;
  }
}

// Converters write dates and times in their own forms (a day number, the
// milliseconds of a day or of an era); the record's slots and variants hold a
// date-time value. False for the other types.
bool DateFormatOf(uint16_t type, TDateFormat& format) {
  switch (type) {
    case dtDate: format = TDateFormat::dfDate; return true;
    case dtTime: format = TDateFormat::dfTime; return true;
    case dtDateTime: format = TDateFormat::dfMSecs; return true;
    default: return false;
  }
}

// The converter's form in `buf` into the record's, or back.
void ConverterFormToRecord(uint16_t type, uint8_t* buf) {
  TDateFormat format;
  if (!DateFormatOf(type, format)) return;
  uint8_t record[8];
  TData::PutDateToBuf(record, buf, format);
  std::memcpy(buf, record, sizeof record);
}

// Output text of `units` characters (a zero inside is one) as it came into
// the application's buffer of `bytes`: cut at a whole character and
// terminated, 01004 when cut; the length stays the whole value's, in bytes.
TOutString PutOutputText(const void* text, size_t units, bool wide, void* dest, SQLLEN bytes) {
  if (wide) return PutOutString(WideStringView(static_cast<const char16_t*>(text), units), dest, bytes, true);
  const SQLLEN n = SQLLEN(units);
  TOutString result{n, TSQLState::ssSuccess};
  if (bytes <= 0) {
    result.State = bytes < 0 ? TSQLState::ssHY090 : TSQLState::ss01004;
    return result;
  }
  SQLLEN kept = n;
  if (n > bytes - 1) {
    kept = SQLLEN(WholeCharsWithin(AnsiCodePage(), reinterpret_cast<const char*>(text), size_t(n), size_t(bytes - 1)));
    result.State = TSQLState::ss01004;
  }
  std::memcpy(dest, text, size_t(kept));
  static_cast<char*>(dest)[kept] = '\0';
  return result;
}

void RecordToConverterForm(uint16_t type, uint8_t* buf) {
  TDateFormat format;
  if (!DateFormatOf(type, format)) return;
  uint8_t native[8] = {};
  TData::GetDateFromBuf(buf, native, format);
  std::memcpy(buf, native, sizeof native);
}

// A GUID value as the server returns it (registry text, or its 16 bytes)
// into the structure at `dest`.
void StoreGuidValue(const Variant& value, uint8_t* dest) {
  SQLGUID guid{};
  if (const VariantArray* array = value.Array(); array && array->Data.size() == sizeof guid)
    std::memcpy(&guid, array->Data.data(), sizeof guid);
  else
    TSQLODBCDataConverters::TextToODBCGuid(value.AsString(), guid, true);
  std::memcpy(dest, &guid, sizeof guid);
}

// A large value as the server returns it (its object, or the text or bytes
// of a (max) type) into the slot at `dest`, as an object; `held` keeps one
// made here alive.
void StoreLargeValue(const Variant& value, uint16_t type, Ref<TBlob>& held, uint8_t* dest) {
  TSharedObject* object = value.IsObject() ? value.Object() : nullptr;
  if (!dynamic_cast<TBlob*>(object)) {
    held = MakeShared<TBlob>(IsWideTextOrMemoDataType(type));
    if (const VariantArray* array = value.Array(); array && array->ElemType == varByte) held->SetAsBytes(array->Data);
    else held->SetAsWideString(value.AsString());
    object = held.Get();
  }
  std::memcpy(dest, &object, sizeof object);
}

// Text of `units` characters of `type` (dtAStr or dtWStr) given as text: its
// length is what the application gave, so a zero inside is a character.
Variant TextParamValue(uint16_t type, const uint8_t* text, int64_t units) {
  if (type == dtAStr) return Variant::FromAnsi(std::string(reinterpret_cast<const char*>(text), size_t(units)));
  WideString wide(size_t(units), u'\0');
  std::memcpy(wide.data(), text, 2 * size_t(units));
  return Variant(std::move(wide));
}

// Characters enough for any number, date, time or GUID as text.
constexpr int64_t kValueTextRoom = 100;

// The diagnostic for 8-bit text the application's character set does not have.
WideString InvalidAppTextMessage(bool column, int32_t number) {
  return Utf8ToUtf16(
      InvalidAppText(std::string(column ? "The text for column " : "The text of parameter ") + std::to_string(number)));
}

bool AtExecution(SQLLEN length) { return length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET; }

// The characters (UTF-16 units) or bytes of a zero-terminated value.
// Wide text of the application's buffer, which row-wise binding may leave at
// an odd address: such text is copied into `aligned` (`units` characters,
// or up to its zero for -1) and read from there.
const void* AlignedWideText(const void* data, int64_t units, std::u16string& aligned) {
  if (reinterpret_cast<uintptr_t>(data) % alignof(char16_t) == 0) return data;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (units < 0) {
    units = 0;
    for (char16_t c = 0; std::memcpy(&c, bytes + 2 * units, sizeof c), c != 0;) ++units;
  }
  aligned.assign(size_t(units), u'\0');
  std::memcpy(aligned.data(), bytes, 2 * size_t(units));
  return aligned.c_str();
}

int64_t TerminatedLength(const void* data, uint16_t appType) {
  if (IsWideTextOrMemoDataType(appType))
    return int64_t(std::char_traits<char16_t>::length(static_cast<const char16_t*>(data)));
  return int64_t(std::strlen(static_cast<const char*>(data)));
}

// Whether time-stamp text of `units` characters ends with an offset. The
// offset is ASCII: the last characters, widened one by one, tell it.
bool TextEndsWithOffset(const void* data, int64_t units, bool wide) {
  constexpr int64_t kTail = 16;
  WideString tail;
  for (int64_t i = std::max<int64_t>(0, units - kTail); i < units; ++i) {
    char16_t unit = 0;
    if (wide) std::memcpy(&unit, static_cast<const char*>(data) + 2 * i, sizeof unit);
    else unit = char16_t(static_cast<const uint8_t*>(data)[i]);
    tail += unit;
  }
  return EndsWithTimeZoneOffset(tail);
}

}  // namespace

void TODBCStatement::ScanParamMarkers() {
  TKdCommand* command = FRecordSet->GetCommand();
  command->ClearParams();
  const auto parser = command->GetParserClass()(command->SQL());
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  TRwParamsInfo& places = command->ParamsInfo();
  places.Clear();
  int count = 0;
  // Markers inside strings and comments are no lexemes of their own. Their
  // places (1-based) let the command repeat the text for a batch of rows.
  for (int code = parser->GetNextToken(); code != lcEnd; code = parser->GetNextToken()) {
    if (code != lxQuestion) continue;
    // SQL Server takes no more in one request; beyond it the count would not
    // even fit SQLNumParams' SQLSMALLINT.
    if (count == MaxParamMarkers)
      throw Exception("The statement has more than " + std::to_string(MaxParamMarkers) +
                      " parameter markers; SQL Server accepts at most " + std::to_string(MaxParamMarkers) +
                      " parameters in one request");
    TParamDesc* param = command->AddParam();
    param->SetName(u"P" + Utf8ToUtf16(std::to_string(count++)));
    TRwParamInfo& place = places.Add();
    place.ParamName = param->GetName();
    place.ParamRef = param;
    place.StartPosition = parser->LexemPos() + 1;
    place.EndPosition = place.StartPosition + 1;
  }
  if (FOrigIPDs->Count() < count) FOrigIPDs->SetCount(SQLSMALLINT(count));
}

void TODBCStatement::CheckParamDesc(TIPDesc& ipd) {
  if (ipd.GetConciseType() != 0) return;
  ipd.SetConciseType(SQL_WVARCHAR);
  ipd.SetLength(4000);
}

namespace {
constexpr WideStringView kVariantRefusal = u"a sql_variant parameter is not supported";
}  // namespace

bool TODBCStatement::CheckVariantParam(SQLSMALLINT sqlType, SQLSMALLINT direction, const SQLLEN* indicator) {
  if (sqlType != kSSVariant || direction == SQL_PARAM_OUTPUT) return true;
  if (indicator && LoadLength(indicator) == SQL_NULL_DATA) return true;
  AddErrorDetail(TSQLState::ssHYC00, kVariantRefusal);
  return false;
}

bool TODBCStatement::BindParams(SQLULEN rows) {
  TKdCommand* command = FRecordSet->GetCommand();
  const int count = command->Params().Count();
  if (FCurrAPDs->Count() < count || FOrigIPDs->Count() < count) {
    AddError(TSQLState::ss07002);
    return false;
  }
  FParamPlans.assign(size_t(count), {});
  for (int i = 0; i < count; ++i) {
    auto& ipd = static_cast<TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(i + 1)));
    auto& apd = static_cast<TAppDesc&>(FCurrAPDs->Item(SQLSMALLINT(i + 1)));
    CheckParamDesc(ipd);
    if (!ipd.SetDataPtr(nullptr)) {
      AddError(TSQLState::ssHY021);
      return false;
    }
    if (ipd.GetParameterType() != SQL_PARAM_OUTPUT && !apd.GetDataPtr() && !apd.OctetLengthPtr() &&
        !apd.IndicatorPtr()) {
      AddError(TSQLState::ss07002);
      return false;
    }
    // SQL_C_DEFAULT takes its C type from the IPD record as it is now, for
    // this execution only: the APD record may serve other statements.
    TParamPlan& plan = FParamPlans[size_t(i)];
    if (!apd.TargetFor(ipd.InternalType(), ipd.InternalSubType(), plan.Target)) {
      AddError(TSQLState::ssHY021);
      return false;
    }
    const uint16_t appType = plan.Target.DataType;
    plan.ValueType = ParamValueType(ipd, appType);
    if (TakesOffsetFromText(i) && BoundTextNamesOffset(i, rows)) plan.ValueType = dtSQLTimeStampOffset;
    const uint16_t ipdType = plan.ValueType;
    // Text for bytes is their hexadecimal digits, made bytes first.
    const uint16_t source = IsHexText(ipdType, appType) ? dtBytes : appType;
    // Bytes are copied as they come, whatever the two byte types.
    if (ipdType != source && !(IsInlineBytesDataType(ipdType) && IsInlineBytesDataType(source))) {
      plan.Converter = MSConverterManager().DetectOnDemandConverter(ipdType, source);
      if (!plan.Converter) {
        AddError(TSQLState::ss07006);
        return false;
      }
    }
    SetupCommandParam(*command->Params()[i], ipd, ipdType, rows);
  }
  return true;
}

bool TODBCStatement::TakesOffsetFromText(int index) const {
  const TParamPlan& plan = FParamPlans[size_t(index)];
  const auto& ipd = static_cast<const TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(index + 1)));
  return plan.ValueType == dtSQLTimeStamp && IsTextOrMemoDataType(plan.Target.DataType) &&
         ipd.GetConciseType() == SQL_TYPE_TIMESTAMP;
}

bool TODBCStatement::BoundTextNamesOffset(int index, SQLULEN rows) {
  // An output's buffer holds no value yet.
  const auto& ipd = static_cast<const TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(index + 1)));
  if (ipd.GetParameterType() == SQL_PARAM_OUTPUT) return false;
  auto& apd = static_cast<TAppDesc&>(FCurrAPDs->Item(SQLSMALLINT(index + 1)));
  const TAppTarget& target = FParamPlans[size_t(index)].Target;
  const bool wide = IsWideTextOrMemoDataType(target.DataType);
  for (SQLULEN row = 0; row < rows && apd.GetDataPtr(); ++row) {
    if (apd.IndicatorPtr() && LoadLength(apd.GetIndicatorPtrByRow(row)) == SQL_NULL_DATA) continue;
    const SQLLEN length = apd.OctetLengthPtr() ? LoadLength(apd.GetOctetLengthPtrByRow(row)) : SQLLEN(SQL_NTS);
    if (length < 0 && length != SQL_NTS) continue;  // at execution, or refused when put
    const void* data = apd.GetDataPtrByRow(row, target);
    const int64_t units = length == SQL_NTS ? TerminatedLength(data, target.DataType) : length / (wide ? 2 : 1);
    if (TextEndsWithOffset(data, units, wide)) return true;
  }
  return false;
}

void TODBCStatement::TakeOffsetOfText(int index, const TParamPiece& piece) {
  if (!TakesOffsetFromText(index) ||
      !TextEndsWithOffset(piece.Data, piece.SourceUnits(), IsWideTextOrMemoDataType(piece.AppType)))
    return;
  TParamPlan& plan = FParamPlans[size_t(index)];
  auto& ipd = static_cast<TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(index + 1)));
  plan.ValueType = dtSQLTimeStampOffset;
  plan.Converter = MSConverterManager().DetectOnDemandConverter(dtSQLTimeStampOffset, piece.AppType);
  FRecordSet->GetCommand()->Params()[index]->SetDataType(dtSQLTimeStampOffset);
  const size_t room = size_t(FRecordSet->GetBufferSize(dtSQLTimeStampOffset, 0) + 2);
  if (ipd.TmpData.size() < room) ipd.TmpData.resize(room, 0);
}

void TODBCStatement::SetupCommandParam(TParamDesc& param, TIPDesc& ipd, uint16_t valueType, SQLULEN rows) {
  if (!ipd.GetName().empty()) param.SetName(ipd.GetName());
  param.SetDataType(CommandParamType(ipd, valueType));
  param.SetSubDataType(ipd.InternalSubType());
  param.SetParamType(DirectionOf(ipd.GetParameterType()));
  const SQLSMALLINT sqlType = ipd.GetConciseType();
  if (HasPrecision(sqlType)) {
    param.SetSize(ipd.GetPrecision());
    param.SetScale(ipd.GetScale());
  } else if (HasFractionPrecision(sqlType)) {
    param.SetScale(SentFractionDigits(ipd));
  } else {
    param.SetSize(int32_t(std::min<SQLLEN>(ipd.GetLength(), INT32_MAX)));
  }
  // Each execution writes a large value into a new object: the one sent
  // before is not reused.
  param.ClearValueData();
  param.SetValue(Variant::Null());
  if (rows > 1) {
    // Fresh rows for this execution, a large value object in each.
    param.SetArraySize(int32_t(rows));
    param.CheckObject();
  }
  // A value buffer of the type, with room for a terminating zero.
  const int32_t length = int32_t(std::clamp<SQLLEN>(ipd.DefLength(), 0, 1 << 20));
  ipd.TmpData.assign(size_t(std::max(16, FRecordSet->GetBufferSize(valueType, length) + 2)), 0);
}

void TODBCStatement::SetParamStatus(SQLULEN row) {
  // Only what this row raised: a warning of an earlier row is not this row's.
  const TSQLState state = MaxErrorCodeOfRow(SQLLEN(row) + 1);
  SetParamStatus(row, state == TSQLState::ssSuccess ? SQL_PARAM_SUCCESS
                      : IsErrorState(state)         ? SQL_PARAM_ERROR
                                                    : SQL_PARAM_SUCCESS_WITH_INFO);
}

void TODBCStatement::SetParamStatus(SQLULEN row, SQLUSMALLINT status) {
  if (FOrigIPDs->ArrayStatusPtr) FOrigIPDs->ArrayStatusPtr[row] = status;
}

void TODBCStatement::SetRowsProcessed(SQLULEN rows) {
  if (FOrigIPDs->RowsProcessedPtr) *FOrigIPDs->RowsProcessedPtr = rows;
}

void TODBCStatement::StopArrayAt(SQLULEN row, SQLULEN rows) {
  for (SQLULEN later = row + 1; later < rows; ++later) SetParamStatus(later, SQL_PARAM_UNUSED);
  SetRowsProcessed(std::min(row + 1, rows));
}

bool TODBCStatement::PutParams(SQLULEN row, bool& needData) {
  TKdCommand* command = FRecordSet->GetCommand();
  bool ok = true;
  for (int i = 0; ok && i < command->Params().Count(); ++i) {
    TParamDesc& param = *command->Params()[i];
    const TParamDirection direction = param.GetParamType();
    if (direction == TParamDirection::pdOutput || direction == TParamDirection::pdResult) continue;
    auto& apd = static_cast<TAppDesc&>(FCurrAPDs->Item(SQLSMALLINT(i + 1)));
    const TAppTarget& target = FParamPlans[size_t(i)].Target;
    SQLLEN length;
    if (apd.IndicatorPtr() && LoadLength(apd.GetIndicatorPtrByRow(row)) == SQL_NULL_DATA) {
      length = SQL_NULL_DATA;
    } else if (apd.OctetLengthPtr()) {
      length = LoadLength(apd.GetOctetLengthPtrByRow(row));
      if (AtExecution(length)) {
        // Comes in pieces (SQLParamData/SQLPutData).
        needData = true;
        continue;
      }
      if ((length < 0 && length != SQL_NTS) || IsLengthPastAnyValue(length, target.DataType)) {
        // No other negative length means anything for an input value, nor
        // one past what any parameter takes.
        InsertError(SQLLEN(row) + 1, i + 1, {}, TSQLState::ssHY090);
        ok = false;
        continue;
      }
    } else {
      length = IsVarLengthType(target.DataType) ? SQL_NTS : target.DefLength;
    }
    ok = PutParamData(i, apd.GetDataPtr() ? apd.GetDataPtrByRow(row, target) : nullptr, length, row);
  }
  SetParamStatus(row);
  FPutDataInfo = {};
  return ok;
}

std::vector<bool>::reference TODBCStatement::Supplied(int index, SQLULEN row) {
  const size_t count = size_t(ParamCount());
  return FSupplied[(FNativeBatch ? size_t(row) : 0) * count + size_t(index)];
}

int64_t TODBCStatement::TParamPiece::SourceUnits() const {
  return Units >= 0 ? Units : TerminatedLength(Data, AppType);
}

bool TODBCStatement::JoinPieceTail(TParamPiece& piece, size_t group, THeldTail kind, bool more) {
  const size_t unit = IsWideTextOrMemoDataType(piece.AppType) ? 2 : 1;
  const size_t given = piece.Length == SQL_NTS ? size_t(TerminatedLength(piece.Data, piece.AppType)) * unit
                                               : size_t(piece.Length);
  if (FPutDataInfo.Held.empty() && given % group == 0) return true;
  piece.Joined = std::move(FPutDataInfo.Held);
  FPutDataInfo.Held.clear();
  piece.Joined.append(static_cast<const char*>(piece.Data), given);
  const size_t cut = piece.Joined.size() % group;
  if (cut != 0 && !more) return false;
  FPutDataInfo.Held = piece.Joined.substr(piece.Joined.size() - cut);
  FPutDataInfo.HeldTail = kind;
  piece.Joined.resize(piece.Joined.size() - cut);
  piece.Data = piece.Joined.data();
  piece.Length = SQLLEN(piece.Joined.size());
  return true;
}

bool TODBCStatement::DecodeHexPiece(TParamPiece& piece, bool more, SQLLEN rowNo, int32_t number) {
  // A byte's two digits may lie in two pieces: the first waits for the second.
  const bool wide = IsWideTextOrMemoDataType(piece.AppType);
  if (!JoinPieceTail(piece, wide ? 4 : 2, THeldTail::htDigit, more) ||
      !HexTextToBytes(piece.Data, piece.Length == SQL_NTS ? -1 : (wide ? piece.Length / 2 : piece.Length), wide,
                      piece.DigitBytes)) {
    InsertError(rowNo, number, {}, TSQLState::ss22018);
    return false;
  }
  static const char16_t kEmpty[1] = {0};
  piece.AppType = dtBytes;
  piece.Data = piece.DigitBytes.empty() ? static_cast<const void*>(kEmpty) : piece.DigitBytes.data();
  piece.Length = SQLLEN(piece.DigitBytes.size());
  return true;
}

bool TODBCStatement::TakeParamPiece(TParamPiece& piece, uint16_t type, bool more, SQLLEN rowNo, int32_t number,
                                    bool column) {
  if (IsHexText(type, piece.AppType) && piece.Data && !DecodeHexPiece(piece, more, rowNo, number)) return false;
  if (!piece.Data) {
    if (!IsTextOrMemoDataType(piece.AppType) || piece.Length != 0) {
      InsertError(rowNo, number, {}, TSQLState::ssHY009);
      return false;
    }
    static const char16_t kEmpty[1] = {0};
    piece.Data = kEmpty;
  }
  if ((piece.AppType == dtAStr || piece.AppType == dtMemo) &&
      !TakeAppText(piece.Data, piece.Length, more, rowNo, number, column, piece.Joined))
    return false;
  if (IsWideTextOrMemoDataType(piece.AppType)) {
    // UTF-16 text is whole units: a piece's odd byte joins the next piece's
    // first; a value given at once in an odd count of bytes has no length
    // that means anything.
    if (piece.Length != SQL_NTS && !JoinPieceTail(piece, 2, THeldTail::htUnit, more)) {
      InsertError(rowNo, number, {}, TSQLState::ssHY090);
      return false;
    }
  }
  if (piece.Length == SQL_NTS) piece.Units = -1;
  else if (IsWideTextOrMemoDataType(piece.AppType)) piece.Units = piece.Length / 2;
  else if (IsVarLengthType(piece.AppType)) piece.Units = piece.Length;
  if (IsWideTextOrMemoDataType(piece.AppType)) piece.Data = AlignedWideText(piece.Data, piece.Units, piece.Aligned);
  return true;
}

int64_t TODBCStatement::ParamCapacity(const TIPDesc& ipd, uint16_t type, const TParamPiece& piece, int64_t offset) {
  const int64_t stated = HasPrecision(ipd.GetConciseType()) ? ipd.GetPrecision() : ipd.DefLength();
  // A text or byte type of no stated size takes the value's own: the
  // source's length, or room for any number or date as text.
  if (!IsVarLengthType(type) || stated > 0) return stated;
  return offset + (IsVarLengthType(piece.AppType) ? piece.SourceUnits() : kValueTextRoom);
}

bool TODBCStatement::ConvertParamPiece(int index, SQLLEN rowNo, const TParamPiece& piece, int64_t capacity,
                                       int64_t& writable) {
  const TParamDesc& param = *FRecordSet->GetCommand()->Params()[index];
  auto& ipd = static_cast<TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(index + 1)));
  auto& apd = static_cast<TAppDesc&>(FCurrAPDs->Item(SQLSMALLINT(index + 1)));
  const uint16_t type = FParamPlans[size_t(index)].ValueType;
  const int64_t offset = FPutDataInfo.DataOffset;
  writable = capacity;
  // The converter writes up to DestLen into the value buffer: for text and
  // bytes no more than the value can make (twice its units, or the room
  // of a number as text), however large the stated size.
  if (IsVarLengthType(type) && !param.IsObjectValue()) {
    const int64_t units = IsVarLengthType(piece.AppType) ? piece.SourceUnits() : 0;
    writable = std::min(capacity, offset + 2 * units + kValueTextRoom);
    const auto room = size_t(FRecordSet->GetBufferSize(type, int32_t(std::min<int64_t>(writable, INT32_MAX / 2))) + 2);
    if (ipd.TmpData.size() < room) ipd.TmpData.resize(room, 0);
  }
  // An interval's fraction reaches the converter in millionths.
  SQL_INTERVAL_STRUCT interval;
  const void* source = piece.Data;
  if (IntervalCTypeHasSeconds(apd.GetConciseType())) {
    interval = IntervalInMicros(piece.Data, apd.GetPrecision());
    source = &interval;
  }
  TConvertInfo info;
  info.StringHeap = &FRecordSet->StringHeap();
  info.Source = source;
  info.SourceLen = piece.Units;
  info.WholeSourceLen = true;
  info.SourceScale = apd.ConversionScale();
  info.Dest = ipd.TmpData.data();
  info.DestOffset = offset;
  info.DestLen = writable;
  info.DestScale = ipd.GetScale();
  info.IgnoreConvertErrors = true;
  info.FormatSettingsPtr = &Connection().CustomFormatSettings();
  const TConvertStatus status = FParamPlans[size_t(index)].Converter->FPutDataConverter(info);
  TSQLState state = ConvertStatusState(uint8_t(status));
  if (status == TConvertStatus::csStringTruncated || status == TConvertStatus::csBinaryTruncated)
    state = TSQLState::ss22001;
  if (state != TSQLState::ssSuccess) InsertError(rowNo, index + 1, {}, state);
  if (IsErrorState(state)) return false;
  FPutDataInfo.DataOffset = info.DestLen;
  ConverterFormToRecord(type, ipd.TmpData.data());
  return true;
}

bool TODBCStatement::AppendParamPiece(int index, SQLLEN rowNo, const TParamPiece& piece, int64_t capacity) {
  auto& ipd = static_cast<TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(index + 1)));
  const uint16_t type = NormalizeDataType(ipd.InternalType());
  const int64_t offset = FPutDataInfo.DataOffset;
  const int64_t units = piece.SourceUnits();
  if (offset + units > capacity) {
    InsertError(rowNo, index + 1, {}, TSQLState::ss22001);
    return false;
  }
  const int64_t total = offset + units;
  FPutDataInfo.DataOffset = total;
  if (IsInlineBytesDataType(type)) {
    // The pieces gather after the slot's length word; the value is made
    // from them directly, so it may pass the word's 65,535 bytes (the
    // request writers send it as varbinary(max)).
    if (size_t(total) + 2 > ipd.TmpData.size()) ipd.TmpData.resize(size_t(total) + 2);
    std::memcpy(ipd.TmpData.data() + 2 + offset, piece.Data, size_t(units));
    return true;
  }
  // Text keeps a terminating zero after the pieces so far.
  const size_t unit = IsWideTextOrMemoDataType(type) ? 2 : 1;
  if (size_t(total + 1) * unit > ipd.TmpData.size()) ipd.TmpData.resize(size_t(total + 1) * unit);
  std::memcpy(ipd.TmpData.data() + size_t(offset) * unit, piece.Data, size_t(units) * unit);
  std::memset(ipd.TmpData.data() + size_t(total) * unit, 0, unit);
  return true;
}

void TODBCStatement::StoreParamValue(int index, SQLULEN row, const Variant& value) {
  TParamDesc& param = *FRecordSet->GetCommand()->Params()[index];
  // In a native batch the value is the row's item of the parameter.
  if (FNativeBatch) param.SetItemValue(int(row), value);
  else param.SetValue(value);
}

bool TODBCStatement::PutParamData(int index, const void* data, SQLLEN length, SQLULEN row, bool piece) {
  TParamDesc& param = *FRecordSet->GetCommand()->Params()[index];
  auto& ipd = static_cast<TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(index + 1)));
  const TParamPlan& plan = FParamPlans[size_t(index)];
  const SQLLEN rowNo = SQLLEN(row) + 1;
  Supplied(index, row) = true;
  if (index != FPutDataInfo.DescNo) FPutDataInfo = {.DescNo = index};
  const int64_t offset = FPutDataInfo.DataOffset;
  // Only text and bytes may come in more than one piece, and only into a
  // parameter of text or bytes: a number, a date or a GUID is converted from
  // its whole value at once, when SQLParamData ends it (EndPutDataText), so
  // that a second piece is refused as one (HY019), not the first as a value.
  const bool whole = !TakesPieces(plan.Target.DataType, ipd.InternalType());
  if (piece && whole && FPutDataInfo.Pieces++ > 0) {
    InsertError(rowNo, index + 1, {}, TSQLState::ssHY019);
    return false;
  }
  if (piece && whole && data && length != SQL_NULL_DATA && IsVarLengthType(plan.Target.DataType)) {
    const size_t unit = IsWideTextOrMemoDataType(plan.Target.DataType) ? 2 : 1;
    const size_t bytes = length == SQL_NTS ? size_t(TerminatedLength(data, plan.Target.DataType)) * unit : size_t(length);
    FPutDataInfo.Held.assign(static_cast<const char*>(data), bytes);
    FPutDataInfo.HoldsWhole = true;
    return true;
  }
  if (length == SQL_NULL_DATA) {
    if (FNativeBatch) param.SetItemNull(int(row), true);
    else param.SetValue(Variant::Null());
    return true;
  }
  // A NULL has no base type; any other value would need one (CheckVariantParam).
  if (ipd.GetConciseType() == kSSVariant) {
    InsertError(rowNo, index + 1, StateTextWithDetail(TSQLState::ssHYC00, kVariantRefusal), TSQLState::ssHYC00, 0,
                TRecordText::rtStandard);
    return false;
  }
  TParamPiece source{.Data = data, .Length = length, .AppType = plan.Target.DataType};
  if (!TakeParamPiece(source, plan.ValueType, piece, rowNo, index + 1, false)) return false;
  // A value at execution is seen only now; a native batch holds earlier rows in the type they went with.
  if (!FNativeBatch) TakeOffsetOfText(index, source);
  const uint16_t type = plan.ValueType;
  // A number given in the parameter's own form is its value as it is.
  if (Variant number; !plan.Converter && NumberAsVariant(source.Data, type, number)) {
    StoreParamValue(index, row, number);
    return true;
  }
  // A new value starts from an empty buffer; a further piece appends. Only
  // the head needs clearing (writers end text with a zero and give byte
  // strings their length), except fixed-length bytes, which are zero-padded:
  // the buffer may be large, and this runs for every row of an array.
  if (offset == 0) {
    const size_t head = type == dtBytes ? ipd.TmpData.size() : std::min<size_t>(ipd.TmpData.size(), 32);
    std::fill_n(ipd.TmpData.begin(), head, 0);
  }
  if (param.IsObjectValue()) {
    if (!FNativeBatch) param.CheckObject();
    TSharedObject* object = FNativeBatch ? param.GetItemObject(int(row)) : param.GetObject();
    std::memcpy(ipd.TmpData.data(), &object, sizeof object);
  }
  const int64_t capacity = ParamCapacity(ipd, type, source, offset);
  int64_t writable = capacity;
  if (plan.Converter) {
    if (!ConvertParamPiece(index, rowNo, source, capacity, writable)) return false;
  } else if (IsVarLengthType(type) && !param.IsObjectValue()) {
    if (!AppendParamPiece(index, rowNo, source, capacity)) return false;
    if (IsInlineBytesDataType(type)) {
      StoreParamValue(index, row, Variant::FromBytes(ipd.TmpData.data() + 2, size_t(FPutDataInfo.DataOffset)));
      return true;
    }
  } else {
    std::memcpy(ipd.TmpData.data(), source.Data, size_t(FRecordSet->GetBufferSize(type, 0)));
  }
  if (param.IsObjectValue()) {
    if (!FNativeBatch) param.SetNull(false);
    return true;
  }
  if ((type == dtAStr || type == dtWStr) && IsTextOrMemoDataType(source.AppType)) {
    StoreParamValue(index, row, TextParamValue(type, ipd.TmpData.data(), FPutDataInfo.DataOffset));
    return true;
  }
  Variant value;
  FRecordSet->GetDataAsVariant(ipd.TmpData.data(), type, ipd.InternalSubType(),
                               int32_t(std::min<int64_t>(writable, INT32_MAX)), false, false, value, false);
  if (type == dtSQLTimeStampOffset && !ToWireStamp(value)) {
    InsertError(rowNo, index + 1,
                StateTextWithDetail(TSQLState::ss22008, u"The time at UTC is outside 0001-01-01 .. 9999-12-31"),
                TSQLState::ss22008, 0, TRecordText::rtStandard);
    return false;
  }
  KeepFractionDigits(param, ipd, value);
  StoreParamValue(index, row, value);
  return true;
}

bool TODBCStatement::GetOutputParams(SQLULEN row) {
  // Output values travel behind the results: while one is open they are not
  // there yet (the last SQLMoreResults writes them).
  if (FRecordSet->Active()) return true;
  TKdCommand* command = FRecordSet->GetCommand();
  bool ok = true;
  for (int i = 0; ok && i < command->Params().Count(); ++i) {
    TParamDesc& param = *command->Params()[i];
    const TParamDirection direction = param.GetParamType();
    if (direction != TParamDirection::pdOutput && direction != TParamDirection::pdInputOutput &&
        direction != TParamDirection::pdResult)
      continue;
    auto& apd = static_cast<TAppDesc&>(FCurrAPDs->Item(SQLSMALLINT(i + 1)));
    if (!apd.GetDataPtr() && !apd.IndicatorPtr()) continue;
    SQLLEN* indicator = apd.IndicatorPtr() ? apd.GetIndicatorPtrByRow(row) : nullptr;
    const Variant value = param.GetValue();
    if (value.IsNullOrEmpty()) {
      if (indicator) {
        StoreLength(indicator, SQL_NULL_DATA);
      } else {
        InsertError(SQLLEN(row) + 1, i + 1, {}, TSQLState::ss22002);
        ok = false;
      }
      continue;
    }
    if (apd.GetDataPtr() && !WriteOutputValue(i, value, row)) ok = false;
  }
  SetParamStatus(row);
  return ok;
}

bool TODBCStatement::WriteOutputValue(int i, const Variant& value, SQLULEN row) {
  auto& apd = static_cast<TAppDesc&>(FCurrAPDs->Item(SQLSMALLINT(i + 1)));
  auto& ipd = static_cast<TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(i + 1)));
  TParamDesc& param = *FRecordSet->GetCommand()->Params()[i];
  SQLLEN* indicator = apd.IndicatorPtr() ? apd.GetIndicatorPtrByRow(row) : nullptr;
  SQLLEN* length = apd.OctetLengthPtr() ? apd.GetOctetLengthPtrByRow(row) : nullptr;
  uint16_t type = NormalizeDataType(ipd.InternalType());
  const TParamPlan& plan = FParamPlans[size_t(i)];
  const uint16_t appType = plan.Target.DataType;
  const SQLLEN room = plan.Target.DefLength;
  void* dest = apd.GetDataPtrByRow(row, plan.Target);
  TOnDemandConverter* converter = plan.Converter;
  // A time of day comes back as a time stamp on day zero, its fraction to
  // 100 ns: it is converted as that time stamp, and as a C time stamp it lies
  // on today's date, as a time column does.
  const bool timeOfDay = type == dtTime && value.Type() == varSQLTimeStamp;
  // Text into the buffer as it is, with the whole value's length.
  const auto putText = [&](const void* text, size_t units) {
    const TOutString out = PutOutputText(text, units, appType == dtWStr, dest, apd.GetOctetLength());
    if (out.State != TSQLState::ssSuccess) InsertError(SQLLEN(row) + 1, i + 1, {}, out.State);
    if (IsErrorState(out.State)) return false;
    if (indicator) StoreLength(indicator, 0);
    if (length) StoreLength(length, out.Length);
    return true;
  };
  if (timeOfDay) {
    type = dtSQLTimeStamp;
    converter = appType == dtSQLTimeStamp ? nullptr : MSConverterManager().DetectOnDemandConverter(type, appType);
  }
  // A time stamp that went as a datetimeoffset comes back as one, and is read with its offset.
  if (plan.ValueType == dtSQLTimeStampOffset) type = dtSQLTimeStampOffset;
  if (IsInlineBytesDataType(type) && IsTextOrMemoDataType(appType) && value.Type() == (varArray | varByte)) {
    // Bytes as text: their hexadecimal digits, cut to the buffer.
    const Bytes& bytes = value.Array()->Data;
    const std::string text = HexText(bytes.data(), bytes.size(), appType == dtWStr);
    return putText(text.data(), 2 * bytes.size());
  }
  if ((type == dtAStr || type == dtWStr) && (appType == dtAStr || appType == dtWStr) && value.IsString()) {
    // Text as text: every character the value holds, a zero inside too.
    if (appType == dtWStr) {
      const WideString text = value.AsString();
      return putText(text.data(), text.size());
    }
    const AnsiString text = value.AsAnsiString();
    return putText(text.data(), text.size());
  }
  if (IsInlineBytesDataType(type) && IsInlineBytesDataType(appType) && value.Type() == (varArray | varByte)) {
    // Bytes as they came, cut to the buffer; the length is the whole value's.
    const Bytes& bytes = value.Array()->Data;
    const size_t kept = std::min(size_t(std::max<SQLLEN>(room, 0)), bytes.size());
    if (kept > 0) std::memcpy(dest, bytes.data(), kept);
    if (kept < bytes.size()) InsertError(SQLLEN(row) + 1, i + 1, {}, TSQLState::ss01004);
    if (indicator) StoreLength(indicator, 0);
    if (length) StoreLength(length, SQLLEN(bytes.size()));
    return true;
  }
  std::fill(ipd.TmpData.begin(), ipd.TmpData.end(), 0);
  SQLLEN written = -1;  // text's whole length, when a conversion cut it to the buffer
  Ref<TBlob> held;
  Ref<TVariantObject> heldVariant;
  if (type == dtVariant) {
    // The slot of a variant holds its object, as a column's does.
    heldVariant = MakeShared<TVariantObject>(value);
    TVariantObject* object = heldVariant.Get();
    std::memcpy(ipd.TmpData.data(), &object, sizeof object);
  } else if (param.IsObjectValue()) {
    StoreLargeValue(value, type, held, ipd.TmpData.data());
  } else if (type == dtODBCGuid) {
    StoreGuidValue(value, ipd.TmpData.data());
  } else {
    // A fixed-size value takes its own size (small integers are checked against it).
    const int32_t capacity = IsVarLengthType(type) ? int32_t(std::min<size_t>(ipd.TmpData.size(), INT32_MAX))
                                                   : FRecordSet->GetBufferSize(type, 0);
    const int32_t units = IsWideTextOrMemoDataType(type) ? capacity / 2 - 1 : capacity - 1;
    FRecordSet->PutDataAsVariant(ipd.TmpData.data(), type, capacity, units, ipd.GetScale(), false, value, false);
  }
  if (converter) {
    RecordToConverterForm(type, ipd.TmpData.data());
    TConvertInfo info;
    info.StringHeap = &FRecordSet->StringHeap();
    info.Source = ipd.TmpData.data();
    info.SourceLen = -1;
    info.SourceScale = HasFractionPrecision(ipd.GetConciseType()) ? OutputFractionDigits(ipd, value) : ipd.GetScale();
    info.Dest = dest;
    if (IsNumericCTypeOf(apd.GetConciseType())) {
      info.DestLen = apd.GetPrecision();
      info.DestScale = apd.GetScale();
    } else {
      info.DestLen = room;
      info.DestScale = apd.ConversionScale();
    }
    info.IgnoreConvertErrors = true;
    info.PadBytes = false;
    info.FormatSettingsPtr = &Connection().CustomFormatSettings();
    if (timeOfDay) info.Format = Connection().CustomFormatSettings().LongTimeFormat;
    TSQLState state = ConvertStatusState(uint8_t(converter->FGetDataConverter(info)));
    if (IntervalCTypeHasSeconds(apd.GetConciseType()) && !IsErrorState(state) &&
        IntervalToPrecision(dest, apd.GetPrecision()))
      state = std::max(state, TSQLState::ss01S07);
    if (state != TSQLState::ssSuccess) InsertError(SQLLEN(row) + 1, i + 1, {}, state);
    if (IsErrorState(state)) return false;
    if (appType == dtAStr && state == TSQLState::ss01004) DropCutCharacter(static_cast<char*>(dest), room);
    if (appType == dtAStr || appType == dtBytes) written = SQLLEN(info.SourceLen);
    else if (appType == dtWStr) written = SQLLEN(2 * info.SourceLen);
  } else if (appType == dtWStr) {
    const auto* text = reinterpret_cast<const char16_t*>(ipd.TmpData.data());
    return putText(text, std::char_traits<char16_t>::length(text));
  } else if (appType == dtAStr) {
    return putText(ipd.TmpData.data(), std::strlen(reinterpret_cast<const char*>(ipd.TmpData.data())));
  } else {
    // A value of fixed size is as long as its type, whatever the buffer's room.
    const SQLLEN size = IsVarLengthType(type) ? SQLLEN(ipd.TmpData.size()) : FRecordSet->GetBufferSize(type, 0);
    written = std::min<SQLLEN>(room, size);
    std::memcpy(dest, ipd.TmpData.data(), size_t(written));
  }
  if (appType == dtSQLTimeStamp && (timeOfDay || (type == dtVariant && IsDayZero(dest)))) PutDate(dest, LocalToday());
  if (indicator) StoreLength(indicator, 0);
  if (written < 0) written = room;
  if (length) StoreLength(length, written);
  return true;
}

void TODBCStatement::WriteLastOutputParams() {
  const int32_t params = ParamCount();
  if (params > 0 && FCurrAPDs->ArraySize == 1 && FCurrAPDs->Count() >= params && FOrigIPDs->Count() >= params)
    GetOutputParams(0);
}

bool TODBCStatement::IsNumericCTypeOf(SQLSMALLINT cType) { return cType == SQL_C_NUMERIC || cType == SQL_DECIMAL; }

void TODBCStatement::ExecuteParams() {
  const SQLULEN rows = std::max<SQLULEN>(1, FCurrAPDs->ArraySize);
  if (FState != TStatementState::ssBoundParams) {
    FNativeBatch = CanRunNativeBatch(rows);
    if (!BindParams(FNativeBatch ? rows : 1)) return;
    FSupplied.assign(size_t(ParamCount()) * (FNativeBatch ? rows : 1), false);
    FCurIteration = 0;
    FArrayRowsAffected = -1;
    FFirstNotSuppliedDescNo = -1;
  }
  if (FNativeBatch) ExecuteNativeBatch(rows);
  else ExecuteRowByRow(rows);
}

bool TODBCStatement::CanRunNativeBatch(SQLULEN rows) {
  if (rows < 2 || rows > SQLULEN(INT32_MAX)) return false;
  // Ignored rows must not run, and a batch sends every row.
  if (const SQLUSMALLINT* operations = FCurrAPDs->ArrayStatusPtr)
    for (SQLULEN row = 0; row < rows; ++row)
      if (operations[row] != SQL_PARAM_PROCEED) return false;
  TKdCommand* command = FRecordSet->GetCommand();
  const int count = command->Params().Count();
  if (FOrigIPDs->Count() < count || !command->IsValidBatchSQL()) return false;
  for (int i = 0; i < count; ++i) {
    auto& ipd = static_cast<TIPDesc&>(FOrigIPDs->Item(SQLSMALLINT(i + 1)));
    CheckParamDesc(ipd);
    // Resetting the data pointer checks the record and settles its internal
    // type (a record that fails is reported by BindParams).
    if (!ipd.SetDataPtr(nullptr)) return false;
    // Output values come back per execution, so such rows run one by one.
    if (ipd.GetParameterType() != SQL_PARAM_INPUT) return false;
    if (!command->IsAllowedArrayType(NormalizeDataType(ipd.InternalType()))) return false;
  }
  return true;
}

// Every row's values are converted first; a row that fails stops the array
// there (as row by row would): the rows before it run, it is reported in
// error and the rest unused. Values at execution are awaited for every row
// before anything runs.
void TODBCStatement::ExecuteNativeBatch(SQLULEN rows) {
  if (FState != TStatementState::ssBoundParams) {
    if (FRecordSet->Active()) FRecordSet->Close();
    bool needData = false;
    FBatchRows = 0;
    while (FBatchRows < rows && PutParams(FBatchRows, needData)) ++FBatchRows;
    StopArrayAt(FBatchRows, rows);
    if (needData) {
      // A failed row with values still awaited: nothing runs.
      if (FBatchRows < rows) {
        for (SQLULEN row = 0; row < FBatchRows; ++row) SetParamStatus(row, SQL_PARAM_UNUSED);
        return;
      }
      FState = TStatementState::ssNeedParamData;
      FCurIteration = 0;
      return;
    }
  }
  if (FBatchRows > 0) RunBatch(FBatchRows, rows);
}

void TODBCStatement::RunBatch(SQLULEN rows, SQLULEN arrayRows) {
  TKdCommand* command = FRecordSet->GetCommand();
  command->CreateBatchCommand();
  command->BatchCommand()->SetProp(propCommandTimeout, int32_t(Timeout()));
  ResetFetchState();
  // A row refused before anything went keeps its error, and was processed as far as that.
  const SQLULEN refused = rows < arrayRows ? 1 : 0;
  try {
    command->ExecuteBatch(int32_t(rows), 0);
  } catch (const ETDSCommitUnknownError& e) {
    // The array's commit went and its answer never came: every row is stored
    // or none is. The array is told as one unit whose outcome is unknown.
    for (SQLULEN row = 0; row < rows; ++row) SetParamStatus(row, SQL_PARAM_DIAG_UNAVAILABLE);
    SetRowsProcessed(rows + refused);
    throw ETDSCommitUnknownError(e.Cause, u"the rows were stored");
  } catch (...) {
    // The array runs in one transaction (or savepoint) that the failure
    // rolled back: no row of it stays. Rows after the failing batch were not sent.
    const TKdCommand* batch = command->BatchCommand();
    const SQLULEN sent = std::min<SQLULEN>(rows, SQLULEN(std::max(0, batch->BatchOffset() + batch->BatchIters())));
    for (SQLULEN row = 0; row < rows; ++row) SetParamStatus(row, row < sent ? SQL_PARAM_ERROR : SQL_PARAM_UNUSED);
    SetRowsProcessed(refused != 0 ? rows + refused : sent);
    // Stopped by a cancel or the time-out: reported as such, unless the
    // session was given up after the stop (its rollback unanswered within
    // the cancel's deadline): that link failure is then the call's.
    const TSQLState cancelled = CancelledState(true);
    if (cancelled == TSQLState::ssSuccess || LinkFailureState(TSQLState::ssHY000) == TSQLState::ss08S01) throw;
    FState = TStatementState::ssExecuted;
    AddError(cancelled);
    return;
  }
  FState = TStatementState::ssExecuted;
  TakeRowsAffected();
}

void TODBCStatement::ExecuteRowByRow(SQLULEN rows) {
  const SQLUSMALLINT* operations = FCurrAPDs->ArrayStatusPtr;
  for (; FCurIteration < rows; ++FCurIteration) {
    const SQLULEN row = FCurIteration;
    if (operations && operations[row] != SQL_PARAM_PROCEED) {
      SetParamStatus(row, SQL_PARAM_UNUSED);
    } else {
      // Back from SQLParamData the row's values are all there.
      if (FState != TStatementState::ssBoundParams) {
        if (FRecordSet->Active()) FRecordSet->Close();
        std::fill(FSupplied.begin(), FSupplied.end(), false);
        bool needData = false;
        if (!PutParams(row, needData)) {
          StopArrayAt(row, rows);
          return;
        }
        if (needData) {
          FState = TStatementState::ssNeedParamData;
          return;
        }
      }
      try {
        ExecuteAndOpen();
      } catch (...) {
        SetParamStatus(row, SQL_PARAM_ERROR);
        StopArrayAt(row, rows);
        if (rows > 1) PlaceAtParamSet(row);
        throw;
      }
      if (FRowsProcessed >= 0) FArrayRowsAffected = AddRowCount(FArrayRowsAffected, FRowsProcessed);
      if (!GetOutputParams(row)) {
        StopArrayAt(row, rows);
        return;
      }
    }
    SetRowsProcessed(row + 1);
  }
  if (FState == TStatementState::ssExecuted) FRowsProcessed = FArrayRowsAffected;
}

bool TODBCStatement::FindNotSuppliedDataAtExecution(SQLPOINTER& token) {
  if (FState != TStatementState::ssNeedParamData) return false;
  TKdCommand* command = FRecordSet->GetCommand();
  // Row by row only the current row waits; a native batch waits for every row.
  const SQLULEN last = FNativeBatch ? FBatchRows - 1 : FCurIteration;
  for (SQLULEN row = FCurIteration; row <= last; ++row) {
    for (int i = 0; i < command->Params().Count(); ++i) {
      const TParamDirection direction = command->Params()[i]->GetParamType();
      if (direction == TParamDirection::pdOutput || direction == TParamDirection::pdResult) continue;
      auto& apd = static_cast<TAppDesc&>(FCurrAPDs->Item(SQLSMALLINT(i + 1)));
      if (!apd.OctetLengthPtr() || Supplied(i, row) || !AtExecution(LoadLength(apd.GetOctetLengthPtrByRow(row)))) continue;
      if (apd.IndicatorPtr() && LoadLength(apd.GetIndicatorPtrByRow(row)) == SQL_NULL_DATA) continue;
      FCurIteration = row;
      FFirstNotSuppliedDescNo = i;
      FPutDataInfo = {};
      token = apd.GetDataPtr() ? apd.GetDataPtrByRow(row, FParamPlans[size_t(i)].Target) : nullptr;
      return true;
    }
  }
  FFirstNotSuppliedDescNo = -1;
  FPutDataInfo = {};
  if (!FNativeBatch) SetParamStatus(FCurIteration);
  FState = TStatementState::ssBoundParams;
  return false;
}

void TODBCStatement::PutDataToFirstNotSuppliedDescriptor(const void* data, SQLLEN length) {
  if (FState != TStatementState::ssNeedParamData || FFirstNotSuppliedDescNo < 0) {
    AddError(TSQLState::ssHY010);
    return;
  }
  if ((length < 0 && length != SQL_NTS && length != SQL_NULL_DATA) ||
      IsLengthPastAnyValue(length, FParamPlans[size_t(FFirstNotSuppliedDescNo)].Target.DataType)) {
    AddError(TSQLState::ssHY090);
    return;
  }
  PutParamData(FFirstNotSuppliedDescNo, data, length, FCurIteration, true);
}

bool TODBCStatement::TakeAppText(const void*& data, SQLLEN& length, bool piece, SQLLEN rowNo, int32_t number,
                                 bool column, std::string& joined) {
  if (length < 0 && length != SQL_NTS) return true;
  const auto* text = static_cast<const char*>(data);
  const std::string_view given(text, length == SQL_NTS ? std::strlen(text) : size_t(length));
  // ASCII is the same in every character set the driver takes.
  if (FPutDataInfo.Held.empty() && std::all_of(given.begin(), given.end(), [](char c) { return uint8_t(c) < 0x80; }))
    return true;
  joined = std::move(FPutDataInfo.Held);
  FPutDataInfo.Held.clear();
  joined += given;
  size_t whole = 0;
  const TTextCheck check = CheckCodePageText(AnsiCodePage(), joined, whole);
  if (check == TTextCheck::tcInvalid || (check == TTextCheck::tcCutShort && !piece)) {
    InsertError(rowNo, number, InvalidAppTextMessage(column, number), TSQLState::ss22018);
    return false;
  }
  FPutDataInfo.Held = joined.substr(whole);
  joined.resize(whole);
  data = joined.c_str();
  length = SQLLEN(joined.size());
  return true;
}

bool TODBCStatement::EndPutDataText() {
  if (FPutDataInfo.HoldsWhole) {
    const std::string whole = std::move(FPutDataInfo.Held);
    const int32_t index = FPutDataInfo.DescNo;
    FPutDataInfo = {.DescNo = index};
    if (PutParamData(index, whole.data(), SQLLEN(whole.size()), FCurIteration)) return true;
    RefusePutData();
    return false;
  }
  if (FPutDataInfo.Held.empty()) return true;
  const bool column = FState == TStatementState::ssNeedColumnData;
  const int32_t number = FPutDataInfo.DescNo + 1;
  const SQLLEN rowNo = SQLLEN(column ? FCurRecNo : FCurIteration) + 1;
  if (FPutDataInfo.HeldTail == THeldTail::htCharacter) {
    InsertError(rowNo, number, InvalidAppTextMessage(column, number), TSQLState::ss22018);
  } else {
    const std::string whose = (column ? " of column " : " of parameter ") + std::to_string(number);
    const std::string what = FPutDataInfo.HeldTail == THeldTail::htUnit
                                 ? "The UTF-16 text" + whose + " ends in an odd byte"
                                 : "The hexadecimal digits" + whose + " end in half a byte";
    InsertError(rowNo, number, StateTextWithDetail(TSQLState::ss22018, Utf8ToUtf16(what)), TSQLState::ss22018, 0,
                TRecordText::rtStandard);
  }
  CancelNeedData();
  return false;
}

void TODBCStatement::RefusePutData() {
  if (FState == TStatementState::ssNeedParamData) {
    // A native batch has run no row yet; row by row, those before have.
    if (FNativeBatch)
      for (SQLULEN row = 0; row < FCurIteration; ++row) SetParamStatus(row, SQL_PARAM_UNUSED);
    SetParamStatus(FCurIteration, SQL_PARAM_ERROR);
    StopArrayAt(FCurIteration, std::max<SQLULEN>(1, FCurrAPDs->ArraySize));
  }
  CancelNeedData();
}

void TODBCStatement::CancelNeedData() {
  AbandonRowChange();  // a positioned update or add waiting for its columns
  if (FState == TStatementState::ssNeedParamData) FState = TStatementState::ssPrepared;
  FFirstNotSuppliedDescNo = -1;
  FPutDataInfo = {};
}

}  // namespace tarnell

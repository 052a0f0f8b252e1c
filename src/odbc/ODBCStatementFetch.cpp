// Rowsets of the statement's result: cursor positioning, the converter of
// each bound column, moving rows into the ARD's buffers, SQLGetData in pieces.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

#include "convert/MSDataTypeMap.h"
#include "convert/NumberSteps.h"
#include "core/DataTypeCodes.h"
#include "core/KdCodePage.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/MemUtils.h"
#include "core/RecordBuffer.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCIntervalFields.h"
#include "odbc/ODBCStatement.h"

namespace tarnell {

namespace {

// Text and large text are read up to their end; every other source by its length.
// A date or a time of day is held as a time stamp: as text it is the date,
// or the time (with the column's fraction digits), alone.
WideStringView TimeStampTextPattern(const TFieldDesc& field, const TFormatSettings& settings) {
  if (field.DataType() != dtSQLTimeStamp) return {};
  if (field.SubDataType() == stDate) return settings.ShortDateFormat;
  if (field.SubDataType() == stTime) return settings.LongTimeFormat;
  return {};
}

bool IsNumericCType(SQLSMALLINT cType) { return cType == SQL_C_NUMERIC || cType == SQL_DECIMAL; }

bool IsByteFieldType(uint16_t dataType) {
  return dataType == dtBytes || dataType == dtVarBytes || dataType == dtExtVarBytes || dataType == dtBlob;
}

// Bytes read as text are hexadecimal digits, as ODBC has it.
bool ReadsAsHex(uint16_t fieldType, uint16_t appType) {
  return IsByteFieldType(fieldType) && (appType == dtAStr || appType == dtWStr);
}

// A value of fixed size (an integer, a float, a date or a time, a GUID held
// as text) read as bytes comes whole or not at all: its image is no byte
// string to read in parts. A structure (a numeric's, a GUID's), which its
// converter reads from any offset, is.
bool IsWholeImageType(uint16_t dataType) { return (dataType >= dtInt8 && dataType <= dtBool) || dataType == dtGuid; }

bool IsLargeTextType(uint16_t dataType) { return dataType == dtMemo || dataType == dtWideMemo || dataType == dtXml; }

// Whether text of `field` may not fit `destLen` characters of `appType`.
bool TextMayNotFit(const TFieldDesc& field, uint16_t appType, SQLLEN destLen) {
  if (IsLargeTextType(field.DataType())) return true;
  return destLen < (appType == dtWStr ? SQLLEN(field.Length) : SQLLEN(AnsiTextFieldRoom(field)));
}

// Text converted whole and then cut (TColumnTransfer::WholeText): read in
// parts (SQLGetData), any text that may not fit, so that the parts join to
// the value and their lengths count the C type's bytes; bound, the text the
// converter would cut by its stored units (UTF-16, which may split a
// surrogate pair, and large text of the other width).
bool NeedsWholeText(const TFieldDesc& field, uint16_t appType, SQLLEN destLen, bool inParts) {
  const uint16_t type = field.DataType();
  // A variant's text is made whole once, whatever its kind: its converters
  // cannot all go on at an offset.
  if (type == dtVariant) return appType == dtWStr || appType == dtAStr;
  if (!IsAnyTextDataType(type) || (appType != dtWStr && appType != dtAStr) || !TextMayNotFit(field, appType, destLen))
    return false;
  return inParts || appType == dtWStr || type == dtWideMemo || type == dtXml;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }

// Bytes of the start of `rest` (text in the C type's form) that a buffer of
// `room` bytes takes. A part of text read in parts fills the buffer, as
// ODBC has it: the parts join byte for byte (applications such as pyodbc
// join them by the buffer's size). A value cut once ends on a whole
// character: a UTF-8 (or other multi-byte) sequence or a surrogate pair is
// not split: room for less than the first character takes none.
size_t TextPieceLength(std::string_view rest, bool wide, size_t room, bool inParts) {
  if (rest.size() <= room) return rest.size();
  if (inParts) return wide ? room & ~size_t(1) : room;
  if (!wide) return WholeCharsWithin(AnsiCodePage(), rest.data(), rest.size(), room);
  size_t units = room / 2;
  char16_t last = 0;
  if (units > 0) std::memcpy(&last, rest.data() + 2 * (units - 1), sizeof last);
  if (IsHighSurrogate(last)) --units;
  return 2 * units;
}

// Writes the part of `text` (in the C type's form) from byte `offset` that
// fits `room` characters of the buffer, and the zero; a negative room (a
// buffer smaller than one character) takes nothing, not even the zero.
// `left` is what was left of the text from `offset`, in bytes. Answers the
// bytes written.
size_t PutTextPiece(std::string_view text, size_t offset, bool wide, bool inParts, void* dest, SQLLEN room,
                    SQLLEN& left) {
  const size_t unit = wide ? 2 : 1;
  const std::string_view rest = text.substr(std::min(text.size(), offset));
  left = SQLLEN(rest.size());
  if (room < 0) return 0;
  const size_t piece = TextPieceLength(rest, wide, size_t(room) * unit, inParts);
  std::memcpy(dest, rest.data(), piece);
  std::memset(static_cast<uint8_t*>(dest) + piece, 0, unit);
  return piece;
}

SQLLEN* AtRow(SQLLEN* first, SQLLEN stride, SQLULEN row) {
  return reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(first) + SQLLEN(row) * stride);
}

// Values that reach the application buffer as they are stored.
bool ColumnNeedsNoConversion(uint16_t fieldType, const TAppDesc& app, const TAppTarget& target,
                             const TFieldDesc& field) {
  const uint16_t appType = target.DataType;
  const bool fits = target.DefLength >= field.Length;
  if ((fieldType == dtAStr || fieldType == dtExtAStr) && appType == dtAStr)
    return target.DefLength >= AnsiTextFieldRoom(field);
  if ((fieldType == dtWStr || fieldType == dtExtWStr) && appType == dtWStr) return fits;
  if (fieldType == dtBytes && appType == dtBytes) return fits;
  if (fieldType == dtVarBytes || fieldType == dtExtVarBytes) return false;
  const bool numeric = [](uint16_t t) { return t == dtODBCNumeric || t == dtODBCDecimal; }(fieldType);
  if (fieldType == appType && !numeric) return true;
  if (fieldType == dtBool && (appType == dtInt16 || appType == dtUInt16)) return true;
  if (numeric && (appType == dtODBCNumeric || appType == dtODBCDecimal))
    return app.GetPrecision() == field.Length && app.GetScale() == field.Scale;
  return false;
}

// Integer C types without a sign take the column's.
SQLSMALLINT ResolveIntegerCType(SQLSMALLINT cType, uint16_t fieldType) {
  const bool isSigned = (fieldType >= dtInt8 && fieldType <= dtInt64) ||
                        (fieldType >= dtSingle && fieldType <= dtFMTBCD) || fieldType == dtODBCNumeric ||
                        fieldType == dtODBCDecimal;
  const bool isUnsigned = fieldType >= dtUInt8 && fieldType <= dtUInt64;
  if (!isSigned && !isUnsigned) return cType;
  switch (cType) {
    case SQL_C_TINYINT: return isSigned ? SQL_C_STINYINT : SQL_C_UTINYINT;
    case SQL_BIGINT: return isSigned ? SQL_C_SBIGINT : SQL_C_UBIGINT;
    case SQL_C_LONG: return isSigned ? SQL_C_SLONG : SQL_C_ULONG;
    case SQL_C_SHORT: return isSigned ? SQL_C_SSHORT : SQL_C_USHORT;
    default: return cType;
  }
}

}  // namespace

SQL_DATE_STRUCT TODBCStatement::LocalToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return SQL_DATE_STRUCT{SQLSMALLINT(local.tm_year + 1900), SQLUSMALLINT(local.tm_mon + 1),
                         SQLUSMALLINT(local.tm_mday)};
}

void TODBCStatement::PutDate(void* dest, const SQL_DATE_STRUCT& date) {
  SQL_TIMESTAMP_STRUCT stamp;
  std::memcpy(&stamp, dest, sizeof stamp);
  stamp.year = date.year;
  stamp.month = date.month;
  stamp.day = date.day;
  std::memcpy(dest, &stamp, sizeof stamp);
}

bool TODBCStatement::IsDayZero(const void* stamp) {
  SQL_TIMESTAMP_STRUCT value;
  std::memcpy(&value, stamp, sizeof value);
  return value.year == 1899 && value.month == 12 && value.day == 30;
}

// ---- converters ----

TODBCStatement::TColumnPlanKey TODBCStatement::ColumnPlanKey() const {
  const TODBCDescriptors& ard = *FCurrARDs;
  return {&ard,         ard.RecordsVersion(), FOrigIRDs->RecordsVersion(), ard.BindType, ard.BindOffsetPtr,
          ard.BindOffsetPtr ? *ard.BindOffsetPtr : 0, ard.ArraySize};
}

void TODBCStatement::ReplanBoundColumns() { FColumnPlanKey.reset(); }

bool TODBCStatement::PrepareColumnConverters() {
  // The fetch of one row at a time over the same binding plans nothing again.
  if (FColumnPlanKey == ColumnPlanKey()) {
    if (FPlanHasToday) {
      const SQL_DATE_STRUCT today = LocalToday();
      for (TColumnTransfer& plan : FColumnTransfers)
        if (plan.TodaysDate || plan.DayZeroIsToday) plan.Today = today;
    }
    return true;
  }
  FColumnPlanKey.reset();
  FOuterPlanned = false;
  // A column bound past the result's last one (SQLBindCol cannot know the
  // result in advance) fails the fetch.
  for (SQLSMALLINT i = FOrigIRDs->Count() + 1; i <= FCurrARDs->Count(); ++i) {
    const auto& app = static_cast<const TAppDesc&>(FCurrARDs->Item(i));
    if (app.GetDataPtr() || app.IndicatorPtr() || app.OctetLengthPtr()) {
      AddError(TSQLState::ss07009);
      return false;
    }
  }
  const SQLSMALLINT count = std::min(FOrigIRDs->Count(), FCurrARDs->Count());
  FColumnTransfers.clear();
  FAnyColumnBound = false;
  FPlanHasToday = false;
  // Every column's converter is chosen again: the records may be shared
  // with other statements, so none of them tells which changed since this
  // statement planned.
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    const auto& app = static_cast<const TAppDesc&>(FCurrARDs->Item(i));
    const auto& ird = static_cast<const TIRDesc&>(FOrigIRDs->Item(i));
    TAppTarget target;
    TOnDemandConverter* converter = nullptr;
    if (!PrepareColumnConverter(app, ird, target, converter)) return false;
    const TColumnTransfer& plan = FColumnTransfers.emplace_back(PlanColumnTransfer(app, ird, target, converter));
    if (plan.Data) FAnyColumnBound = true;
    if (plan.TodaysDate || plan.DayZeroIsToday) FPlanHasToday = true;
  }
  FColumnPlanKey = ColumnPlanKey();
  return true;
}

bool TODBCStatement::AppTargetOf(const TAppDesc& app, const TFieldDesc& field, TAppTarget& target) {
  if (app.TargetFor(field.DataType(), field.SubDataType(), target)) return true;
  AddError(TSQLState::ssHY021);
  return false;
}

bool TODBCStatement::PrepareColumnConverter(const TAppDesc& app, const TIRDesc& ird, TAppTarget& target,
                                            TOnDemandConverter*& converter) {
  converter = nullptr;
  if (!app.GetDataPtr()) return true;
  const TFieldDesc& field = *ird.FieldDesc;
  if (!AppTargetOf(app, field, target)) return false;
  if (ColumnNeedsNoConversion(field.DataType(), app, target, field)) return true;
  // Bytes wanted as text are read as bytes and written as their digits.
  const uint16_t appType = ReadsAsHex(field.DataType(), target.DataType) ? dtBytes : target.DataType;
  converter = MSConverterManager().DetectOnDemandConverter(field.DataType(), appType);
  if (converter) return true;
  AddError(TSQLState::ss07006);
  return false;
}

// ---- moving values ----

namespace {

// Values the record holds in the application's form, copied byte for byte.
bool CopiesAsStored(const TFieldDesc& field) {
  if (field.HasParent() || field.IsBlob()) return false;
  switch (field.DataType()) {
    case dtAStr: case dtExtAStr: case dtWStr: case dtExtWStr: case dtDate: case dtTime: case dtDateTime:
    case dtBytes: case dtVarBytes: case dtExtVarBytes: case dtVariant:
      return false;
    default:
      return true;
  }
}

}  // namespace

TODBCStatement::TColumnTransfer TODBCStatement::PlanColumnTransfer(const TAppDesc& app, const TIRDesc& ird,
                                                                   const TAppTarget& target,
                                                                   TOnDemandConverter* converter, bool inParts) {
  TColumnTransfer plan;
  if (!app.GetDataPtr()) return plan;
  const TFieldDesc& field = *ird.FieldDesc;
  plan.Field = &field;
  plan.Converter = converter;
  plan.Data = static_cast<uint8_t*>(app.GetDataPtrByRow(0, target));
  plan.DataStride = target.DataStride;
  plan.Indicator = app.IndicatorPtr() ? app.GetIndicatorPtrByRow(0) : nullptr;
  plan.Length = app.OctetLengthPtr() ? app.GetOctetLengthPtrByRow(0) : nullptr;
  plan.LengthStride = app.GetLengthStride();
  plan.NullByte = FRecordSet->NullByteOffset(field);
  plan.PlainNull = !field.HasParent() && !field.IsBlob();
  plan.AppType = target.DataType;
  plan.DefaultType = app.GetConciseType() == SQL_C_DEFAULT;
  plan.IntervalSeconds = IntervalCTypeHasSeconds(app.GetConciseType());
  plan.Precision = app.GetPrecision();
  plan.TodaysDate = !converter && plan.AppType == dtSQLTimeStamp && field.SubDataType() == stTime;
  // A variant holding a time of day gives a time stamp on day zero.
  plan.DayZeroIsToday = plan.AppType == dtSQLTimeStamp && field.DataType() == dtVariant;
  if (plan.TodaysDate || plan.DayZeroIsToday) plan.Today = LocalToday();
  if (converter) {
    plan.SourceLen = IsAnyTextDataType(field.DataType()) ? -1 : field.Length;
    plan.HexText = ReadsAsHex(field.DataType(), plan.AppType);
    plan.WholeImage = plan.AppType == dtBytes && IsWholeImageType(field.DataType());
    plan.WholeText = plan.HexText || NeedsWholeText(field, plan.AppType, target.DefLength, inParts);
    if (IsNumericCType(app.GetConciseType())) {
      plan.DestLen = app.GetPrecision();
      plan.DestScale = app.GetScale();
    } else if (plan.DefaultType && IsNumericCType(ird.GetConciseType())) {
      plan.DestLen = ird.GetPrecision();
      plan.DestScale = ird.GetScale();
    } else {
      plan.DestLen = target.DefLength;
      plan.DestScale = app.ConversionScale();
    }
    if (IsAnyTextDataType(plan.AppType)) plan.Format = TimeStampTextPattern(field, Connection().CustomFormatSettings());
  }
  // Text the record set may hand over as it came: no line ends to convert, no blanks to trim.
  const uint16_t type = field.DataType();
  const bool textAsItCame = plan.PlainNull && !FRecordSet->NeedConvertEOL() && !FRecordSet->TrimApplies(field.Fixed);
  if (!converter && CopiesAsStored(field))
    plan.CopySize = size_t(field.Size);
  else if (!converter)
    plan.WideCopy = plan.AppType == dtWStr && (type == dtWStr || type == dtExtWStr) && textAsItCame;
  plan.CodePageText =
      (type == dtAStr || type == dtExtAStr) && (plan.AppType == dtAStr || plan.AppType == dtWStr) && textAsItCame;
  if (plan.CodePageText && !converter) plan.DestLen = target.DefLength;
  if (plan.DefaultType && !converter) plan.FixedWritten = field.Size;
  else plan.FixedWritten = FRecordSet->GetBufferSize(plan.AppType, int32_t(target.DefLength));
  if (plan.AppType == dtBytes && !converter) plan.FixedWritten = std::min<SQLLEN>(target.DefLength, field.Length);
  return plan;
}

TConvertInfo TODBCStatement::CellConvertInfo(const TColumnTransfer& plan, uint8_t* recBuf, void* dest, SQLLEN destLen,
                                             int64_t sourceOffset) {
  const TFieldDesc& field = *plan.Field;
  TConvertInfo info;
  info.StringHeap = &FRecordSet->StringHeap();
  info.Source = field.HasParent() ? FRecordSet->GetFieldBuf(recBuf, field).Buffer : recBuf + field.Offset;
  info.SourceOffset = sourceOffset;
  info.SourceLen = plan.SourceLen;
  // Text holding U+0000 is read whole.
  if (const int64_t units = FRecordSet->TextLength(field, recBuf); units >= 0) {
    info.SourceLen = units;
    info.WholeSourceLen = true;
  }
  info.SourceScale = field.Scale;
  info.Dest = dest;
  info.DestLen = destLen;
  info.DestScale = plan.DestScale;
  info.IgnoreConvertErrors = true;
  info.PadBytes = false;  // the application's buffer holds the value, nothing past it
  info.FormatSettingsPtr = &Connection().CustomFormatSettings();
  info.Format = plan.Format;
  return info;
}

TConvertStatus TODBCStatement::ConvertBytesToHex(const TColumnTransfer& plan, uint8_t* recBuf, std::string& text) {
  // No room first: the converter tells the length.
  uint8_t probe[1] = {};
  TConvertInfo info = CellConvertInfo(plan, recBuf, probe, 0, 0);
  plan.Converter->FGetDataConverter(info);
  Bytes bytes(size_t(std::max<int64_t>(info.SourceLen, 0)));
  if (bytes.empty()) {
    text.clear();
    return TConvertStatus::csSuccess;
  }
  info = CellConvertInfo(plan, recBuf, bytes.data(), SQLLEN(bytes.size()), 0);
  const TConvertStatus status = plan.Converter->FGetDataConverter(info);
  bytes.resize(size_t(std::clamp<int64_t>(info.DestLen, 0, int64_t(bytes.size()))));
  text = HexText(bytes.data(), bytes.size(), plan.AppType == dtWStr);
  return status;
}

bool TODBCStatement::IsHexText(uint16_t type, uint16_t appType) { return ReadsAsHex(type, appType); }

bool TODBCStatement::HexTextToBytes(const void* text, int64_t units, bool wide, Bytes& bytes) {
  auto unitAt = [&](int64_t i) -> char16_t {
    if (!wide) return char16_t(static_cast<const uint8_t*>(text)[i]);
    char16_t unit;
    std::memcpy(&unit, static_cast<const uint8_t*>(text) + 2 * i, sizeof unit);
    return unit;
  };
  if (units < 0)
    for (units = 0; unitAt(units) != 0;) ++units;
  if (units % 2 != 0) return false;
  auto digit = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  bytes.resize(size_t(units / 2));
  for (int64_t i = 0; i < units; i += 2) {
    const int high = digit(unitAt(i)), low = digit(unitAt(i + 1));
    if (high < 0 || low < 0) return false;
    bytes[size_t(i / 2)] = uint8_t(high << 4 | low);
  }
  return true;
}

std::string TODBCStatement::HexText(const uint8_t* bytes, size_t count, bool wide) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t unit = wide ? 2 : 1;
  std::string text(count * 2 * unit, '\0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i * unit] = kDigits[bytes[i] >> 4];
    text[(2 * i + 1) * unit] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

TConvertStatus TODBCStatement::ConvertWholeText(const TColumnTransfer& plan, uint8_t* recBuf, std::string& text) {
  if (plan.HexText) return ConvertBytesToHex(plan, recBuf, text);
  const size_t unit = plan.AppType == dtWStr ? 2 : 1;
  // No room at all first: the converter tells the length left in source units.
  char16_t probe[1] = {};
  TConvertInfo info = CellConvertInfo(plan, recBuf, probe, 0, 0);
  TConvertStatus status = plan.Converter->FGetDataConverter(info);
  // 8-bit text made from UTF-16 takes at most the page's widest character a
  // unit; any other at most a unit a source unit.
  const uint16_t type = plan.Field->DataType();
  const bool wideSource = type == dtWStr || type == dtExtWStr || type == dtFixedWStr || type == dtWideMemo ||
                          type == dtXml;
  const int64_t perUnit = unit == 1 && wideSource ? MaxBytesPerChar(AnsiCodePage()) : 1;
  int64_t room = std::max<int64_t>(info.SourceLen, 0) * perUnit;
  for (;;) {
    text.assign(size_t(room + 1) * unit, '\0');
    info = CellConvertInfo(plan, recBuf, text.data(), SQLLEN(room), 0);
    status = plan.Converter->FGetDataConverter(info);
    if (status != TConvertStatus::csStringTruncated) break;
    room = std::max<int64_t>(2 * room, 64);  // a length the converter under-counted
  }
  text.resize(size_t(std::clamp<int64_t>(info.DestLen, 0, room)) * unit);
  return status;
}

TSQLState TODBCStatement::TransferColumnValue(const TColumnTransfer& plan, SQLULEN row, uint8_t* recBuf, int32_t column,
                                              int64_t sourceOffset, SQLLEN* returned, SQLLEN* placed,
                                              std::string* wholeText) {
  if (!plan.Data) return TSQLState::ssSuccess;
  const TFieldDesc& field = *plan.Field;
  SQLLEN* indicator = plan.Indicator ? AtRow(plan.Indicator, plan.LengthStride, row) : nullptr;
  SQLLEN* length = plan.Length ? AtRow(plan.Length, plan.LengthStride, row) : nullptr;
  const bool isNull = plan.PlainNull ? recBuf[plan.NullByte] == 1 : FRecordSet->GetNull(field, recBuf);
  if (isNull) {
    if (indicator) {
      StoreLength(indicator, SQL_NULL_DATA);
      return TSQLState::ssSuccess;
    }
    InsertError(SQLLEN(row) + 1, column, {}, TSQLState::ss22002);
    return TSQLState::ss22002;
  }
  // An indicator apart from the length says "not null" by 0; one shared
  // with the length gets the length below.
  if (indicator && plan.Indicator != plan.Length) StoreLength(indicator, 0);
  void* dest = plan.Data + SQLLEN(row) * plan.DataStride;
  const uint16_t appType = plan.AppType;
  SQLLEN written = plan.FixedWritten;
  TSQLState state = TSQLState::ssSuccess;
  if (plan.WholeText) {
    std::string own;
    std::string& text = wholeText ? *wholeText : own;
    if (!wholeText || sourceOffset == 0) state = ConvertStatusState(uint8_t(ConvertWholeText(plan, recBuf, text)));
    if (!IsErrorState(state)) {
      const size_t piece = PutTextPiece(text, size_t(std::max<int64_t>(sourceOffset, 0)), appType == dtWStr,
                                        wholeText != nullptr, dest, plan.DestLen, written);
      if (placed) *placed = SQLLEN(piece);
      if (size_t(written) > piece) state = std::max(state, TSQLState::ss01004);
    }
    if (state != TSQLState::ssSuccess) InsertError(SQLLEN(row) + 1, column, {}, state);
    if (IsErrorState(state)) return state;
  } else if (plan.Converter) {
    TConvertInfo info = CellConvertInfo(plan, recBuf, dest, plan.DestLen, sourceOffset);
    state = ConvertStatusState(uint8_t(plan.Converter->FGetDataConverter(info)));
    if (plan.IntervalSeconds && !IsErrorState(state) && IntervalToPrecision(dest, plan.Precision))
      state = std::max(state, TSQLState::ss01S07);
    if (state != TSQLState::ssSuccess) {
      // A buffer of no length asks for the length; one too short for a whole image is out of range.
      if (state == TSQLState::ss01004 && plan.WholeImage && plan.DestLen > 0) state = TSQLState::ss22003;
      InsertError(SQLLEN(row) + 1, column, {}, state);
    }
    if (IsErrorState(state)) return state;
    if (appType == dtAStr || appType == dtBytes) written = SQLLEN(info.SourceLen);
    else if (appType == dtWStr) written = SQLLEN(2 * info.SourceLen);
    if (placed && appType == dtAStr) *placed = SQLLEN(info.DestLen);
    // A bound value is cut once: room for less than its first character
    // keeps none of it (a part read by SQLGetData takes the bytes it has room for).
    if (!placed && appType == dtAStr && state == TSQLState::ss01004)
      DropCutCharacter(static_cast<char*>(dest), plan.DestLen);
  } else if (plan.CopySize != 0) {
    std::memcpy(dest, recBuf + field.Offset, plan.CopySize);
  } else if (const int64_t units = FRecordSet->TextLength(field, recBuf); units >= 0) {
    written = SQLLEN(FRecordSet->CopyKeptText(field, recBuf, units, dest));
  } else if (plan.WideCopy) {
    const uint8_t* slot = recBuf + field.Offset;
    const auto* text = field.DataType() == dtExtWStr ? LoadRef<const char16_t>(slot) : reinterpret_cast<const char16_t*>(slot);
    written = SQLLEN(2 * CopyWideText(static_cast<char16_t*>(dest), text ? text : u"", field.Length));
  } else {
    bool blank = false;
    FRecordSet->GetField(field, recBuf, dest, blank);
    if (appType == dtAStr) written = SQLLEN(std::strlen(static_cast<const char*>(dest)));
    else if (appType == dtWStr) written = SQLLEN(2 * std::char_traits<char16_t>::length(static_cast<const char16_t*>(dest)));
  }
  if (plan.TodaysDate || (plan.DayZeroIsToday && IsDayZero(dest))) PutDate(dest, plan.Today);
  if (length) StoreLength(length, written);
  if (returned) *returned = written;
  return state;
}

namespace {

SQLUSMALLINT RowStatusOf(TSQLState highest) {
  if (highest == TSQLState::ssSuccess) return SQL_ROW_SUCCESS;
  return IsErrorState(highest) ? SQL_ROW_ERROR : SQL_ROW_SUCCESS_WITH_INFO;
}

}  // namespace

SQLUSMALLINT TODBCStatement::TransferRow(uint8_t* recBuf, SQLULEN row) {
  TSQLState highest = TSQLState::ssSuccess;
  for (size_t i = 0; i < FColumnTransfers.size(); ++i)
    highest = std::max(highest, TransferColumnValue(FColumnTransfers[i], row, recBuf, int32_t(i + 1), 0, nullptr));
  return RowStatusOf(highest);
}

// ---- writing from the packet ----

static_assert(sizeof(SQLLEN) == sizeof(int64_t), "the record set writes lengths of 64 bits");

TOuterWrite TODBCStatement::OuterWriteOf(const TColumnTransfer& plan) {
  if (plan.CodePageText) return TOuterWrite::owCodePageText;
  if (plan.Converter || !plan.PlainNull || plan.TodaysDate) return TOuterWrite::owRecord;
  if (plan.CopySize != 0 && plan.CopySize == size_t(plan.Field->Size)) return TOuterWrite::owAsStored;
  if (plan.WideCopy) return TOuterWrite::owWideText;
  return TOuterWrite::owRecord;
}

bool TODBCStatement::PlanOuterColumns() {
  // Nothing bound (SQLGetData alone): no plan to hand over at every fetch.
  if (!AnyColumnBound()) return false;
  // The columns handed over last stand while the plan and the result's layout do.
  if (FOuterPlanned && FRecordSet->KeepsOuterColumns()) return FOuterWritesAny;
  std::vector<TOuterColumn>& columns = FOuterRequest;
  columns.assign(FColumnTransfers.size(), TOuterColumn{});
  for (size_t i = 0; i < FColumnTransfers.size(); ++i) {
    const TColumnTransfer& plan = FColumnTransfers[i];
    TOuterColumn& column = columns[i];
    if (!plan.Data) continue;
    column.Write = OuterWriteOf(plan);
    column.Field = plan.Field;
    column.Data = plan.Data;
    column.DataStride = plan.DataStride;
    column.Indicator = reinterpret_cast<int64_t*>(plan.Indicator);
    column.Length = reinterpret_cast<int64_t*>(plan.Length);
    column.LengthStride = plan.LengthStride;
    column.Written = plan.FixedWritten;
    column.WideText = plan.AppType == dtWStr;
    column.Room = plan.DestLen;
  }
  // The same binding over the same result (the next rowset): the record
  // set's plan stands, and so does what was worked out from it; either way
  // the columns stand for the next fetch.
  if (FRecordSet->SetOuterColumns(columns)) {
    FRecordColumns.clear();
    const std::vector<TOuterColumn>& taken = FRecordSet->OuterColumns();
    for (size_t i = 0; i < taken.size(); ++i)
      if (FColumnTransfers[i].Data && taken[i].Write == TOuterWrite::owRecord) FRecordColumns.push_back(i);
    FOuterWritesAny = std::any_of(taken.begin(), taken.end(),
                                  [](const TOuterColumn& column) { return column.Write != TOuterWrite::owRecord; });
  }
  FOuterPlanned = true;
  return FOuterWritesAny;
}

void TODBCStatement::KeepCurrentRow(const uint8_t* record) {
  std::memcpy(FRecBuf, record, size_t(FRecordSet->RecordSize()) + size_t(FRecordSet->CalcRecordSize()));
}

// In line in the row loop of FetchRowset.
[[gnu::always_inline]] inline uint8_t* TODBCStatement::NextOuterRow(SQLULEN row, bool& reported) {
  if (FKeepRowsetRows) [[unlikely]]
    return NextKeptOuterRow(row, reported);
  const bool first = row == 0;
  uint8_t* record = FRecordSet->FetchToOuterColumns(size_t(!first), size_t(row), first, reported);
  if (record && first) KeepCurrentRow(record);
  return record;
}

uint8_t* TODBCStatement::NextKeptOuterRow(SQLULEN row, bool& reported) {
  uint8_t* record = FRecordSet->FetchToOuterColumns(size_t(row), size_t(row), true, reported);
  KeepRowsetRow(record, row == 0);
  return record;
}

uint8_t* TODBCStatement::NextHeldRow() {
  uint8_t* record = FRecordSet->FetchHeldRow();
  if (!record) return nullptr;
  FHeldRecord = record;
  if (++FHeldGeneration == 0) {  // after 2^32 rows: no column may look decoded
    std::fill(FHeldDecoded.begin(), FHeldDecoded.end(), 0);
    FHeldGeneration = 1;
  }
  return record;
}

SQLUSMALLINT TODBCStatement::TransferOuterRow(uint8_t* recBuf, SQLULEN row, bool reported) {
  TSQLState highest = TSQLState::ssSuccess;
  if (!reported) {
    for (size_t i : FRecordColumns)
      highest = std::max(highest, TransferColumnValue(FColumnTransfers[i], row, recBuf, int32_t(i + 1), 0, nullptr));
    return RowStatusOf(highest);
  }
  // Diagnostics in column order, those of the written cells among them.
  const std::vector<TOuterColumn>& outer = FRecordSet->OuterColumns();
  const std::vector<TOuterCellState>& states = FRecordSet->OuterCellStates();
  for (size_t i = 0; i < FColumnTransfers.size(); ++i) {
    if (outer[i].Write == TOuterWrite::owRecord) {
      highest = std::max(highest, TransferColumnValue(FColumnTransfers[i], row, recBuf, int32_t(i + 1), 0, nullptr));
    } else if (states[i] == TOuterCellState::ocNullWithoutIndicator) {
      InsertError(SQLLEN(row) + 1, int32_t(i + 1), {}, TSQLState::ss22002);
      highest = std::max(highest, TSQLState::ss22002);
    } else if (states[i] == TOuterCellState::ocTruncated) {
      InsertError(SQLLEN(row) + 1, int32_t(i + 1), {}, TSQLState::ss01004);
      highest = std::max(highest, TSQLState::ss01004);
    }
  }
  return RowStatusOf(highest);
}

// ---- fetching ----

// ODBC's positioning rules for SQLFetchScroll (and SQLExtendedFetch):
// before the start a scroll back stays there (SQL_NO_DATA), so a loop of
// SQL_FETCH_PRIOR or of a negative SQL_FETCH_RELATIVE ends; a rowset that
// would begin before the first row is the first rowset when it reaches it
// (`straddles`: 01S06 for SQL_FETCH_PRIOR and SQL_FETCH_RELATIVE), else none.
int64_t TODBCStatement::RowsetStart(TFetchOrientation orientation, SQLLEN offset, SQLULEN rowsetSize,
                                    bool& straddles) const {
  const int64_t count = FRecordSet->RecordCount();
  const int64_t size = int64_t(rowsetSize);
  const int64_t current = FRowsetStart;  // 0 before the first row, count + 1 after the last
  const bool beforeStart = current < 1, afterEnd = current > count;
  straddles = false;
  // The first rowset when the rows asked for begin at most a rowset before
  // the first row, else before the start. No sum here can overflow: the
  // application's offset may be any SQLLEN.
  const auto fromStart = [&](int64_t back) {
    if (back > size) return int64_t{0};
    straddles = true;
    return int64_t{1};
  };
  const auto absolute = [&]() -> int64_t {
    if (offset >= 0) return offset;  // 0: before the start; past the last row: after the end
    if (offset >= -count) return count + offset + 1;
    return fromStart(offset == INT64_MIN ? INT64_MAX : -offset);
  };
  switch (orientation) {
    // After the rowset the last fetch returned, whatever the size is now.
    case TFetchOrientation::foNext:
      return beforeStart ? 1 : current + std::max<int64_t>(int64_t(FRowsFetched), int64_t(FRowsetSize));
    case TFetchOrientation::foFirst: return 1;
    case TFetchOrientation::foLast: return std::max<int64_t>(1, count - size + 1);
    case TFetchOrientation::foPrior: {
      if (current <= 1) return 0;
      const int64_t start = std::min(current, count + 1) - size;
      return start >= 1 ? start : fromStart(size);
    }
    case TFetchOrientation::foAbsolute: {
      const int64_t start = absolute();
      straddles = false;  // only a scroll from a later row warns of the start
      return start;
    }
    case TFetchOrientation::foRelative:
      if ((beforeStart && offset > 0) || (afterEnd && offset < 0)) return absolute();
      if (beforeStart) return 0;
      if (afterEnd) return count + 1;
      // Far past the last row: as far as a position goes (the caller stops it after the last).
      if (offset >= 0) return offset > INT64_MAX - current ? INT64_MAX : current + offset;
      if (current == 1) return 0;
      if (current + offset >= 1) return current + offset;
      return fromStart(offset == INT64_MIN ? INT64_MAX : -offset);
  }
  return 0;
}

void TODBCStatement::CheckCursorLink() {
  if (FCursorLinkLost) Connection().CheckLinkAlive();
}

void TODBCStatement::Fetch(TFetchOrientation orientation, SQLLEN offset) {
  CheckCursorLink();
  // Two words, which the function object keeps in place (no allocation per fetch).
  const struct {
    TFetchOrientation Orientation;
    SQLLEN Offset;
  } at{orientation, offset};
  try {
    FRecordSet->GetCommand()->RunForStatement([this, &at] { FetchRowset(at.Orientation, at.Offset); },
                                              TStatementPart::spFetching);
  } catch (...) {
    const TSQLState state = FailureState(LinkFailureState(TSQLState::ssHY000));
    FCursorLinkLost = state == TSQLState::ss08S01 || FailureLostLink();
    if (state == TSQLState::ssHY008) {
      // The cancel stopped the result: what was left of it is given up
      // with the cursor.
      try {
        Close();
      } catch (...) {
        // The cancel is what the call tells.
      }
      FCursorStopped = true;
    }
    throw;
  }
}

void TODBCStatement::FetchRowset(TFetchOrientation orientation, SQLLEN offset) {
  FRowsetEndedByFailure = false;
  const SQLULEN size = std::max<SQLULEN>(1, FCurrARDs->ArraySize);
  const bool forwardOnly = FCursorType == TCursorType::ctForwardOnly;
  if (forwardOnly && orientation != TFetchOrientation::foNext) {
    AddError(TSQLState::ssHY106);
    return;
  }
  // The loop of SQLFetch and SQLGetData: with nothing bound since the row
  // held last, the next is held as well, with nothing to plan.
  if (FHeldRecord && forwardOnly && size == 1 && FRetrieveData && FCurrARDs->Count() == 0 &&
      FColumnTransfers.empty()) {
    StartRowset(size);
    if (NextHeldRow()) CountRow(SQL_ROW_SUCCESS);
    else FState = TStatementState::ssFetched;
    EndRowset();
    return;
  }
  if (!PrepareColumnConverters()) return;
  // Placed by the last rowset, before StartRowset forgets it.
  bool straddles = false;
  const int64_t start = forwardOnly ? 1 : RowsetStart(orientation, offset, size, straddles);
  StartRowset(size);
  // A dynamic cursor reads its rows from the server again at every fetch.
  if (FCursorType == TCursorType::ctDynamic) FRecordSet->ReleaseFetchedRows();
  // Rows after the first go through a record of their own (none for a rowset of one row).
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> walk(size > 1 ? FRecordSet->AllocRecBuf() : nullptr,
                                                      &TData::FreeRecBuf);
  const TRowDelivery delivery = PlanRowDelivery(size);
  if (!forwardOnly) FRowsetStart = std::clamp<int64_t>(start, 0, FRecordSet->RecordCount() + 1);
  FKeepRowsetRows = forwardOnly && size > 1 && KeepsRowsetRows();
  // Emptied here rather than in StartRowset: the held rows' path above only
  // follows a held fetch, which left it empty.
  FRowsetRecords.clear();
  // A row of which a value was refused fails alone (RecordRefusedRow), in a
  // rowset of one row too: its status and the rows fetched say so. The rows after it come.
  bool firstRefused = false;
  for (SQLULEN i = 0; i < size; ++i) {
    uint8_t* buf = i == 0 ? FRecBuf : walk.get();
    bool reported = false;
    if (forwardOnly) {
      if (FState == TStatementState::ssFetched) break;
      // A server error behind the last row read fails the next fetch: this
      // one ends with the rows before it, and tells of it.
      if (i > 0 && FRecordSet->FailureIsNext()) {
        WarnOfFailureAhead();
        break;
      }
      try {
        switch (delivery) {
          case TRowDelivery::rdHeld: buf = NextHeldRow(); break;
          case TRowDelivery::rdOuter: buf = NextOuterRow(i, reported); break;
          case TRowDelivery::rdRecord: buf = NextForwardRow(buf, i); break;
        }
      } catch (const ERefusedRow&) {
        firstRefused = RecordRefusedRow(i) || firstRefused;
        continue;
      }
      if (!buf) {
        FState = TStatementState::ssFetched;
        break;
      }
    } else {
      const int64_t recNo = start + int64_t(i);
      if (start < 1 || recNo > FRecordSet->RecordCount()) break;
      FRecordSet->SetRecordNo(int32_t(recNo));
      try {
        FRecordSet->GetRecord(buf);
      } catch (const ERefusedRow&) {
        firstRefused = RecordRefusedRow(i) || firstRefused;
        continue;
      }
      // Rows a dynamic cursor found gone left the result: it ends sooner.
      if (FRecordSet->RecordNo() != recNo) break;
    }
    SQLUSMALLINT status = SQL_ROW_SUCCESS;
    if (!forwardOnly && RowGone()) status = SQL_ROW_DELETED;
    else if (delivery == TRowDelivery::rdOuter && (reported || !FRecordColumns.empty()))
      status = TransferOuterRow(buf, i, reported);
    else if (delivery == TRowDelivery::rdRecord && FRetrieveData) status = TransferRow(buf, i);
    CountRow(status);
  }
  EndRowset(firstRefused);
  if (straddles && FRowsFetched > 0) AddError(TSQLState::ss01S06);
  if (!forwardOnly) TellEndingFailure(start, size);
}

void TODBCStatement::TellEndingFailure(int64_t start, SQLULEN size) {
  // (A start far past the end leaves no room to add the size to it.)
  if (start <= FRecordSet->RecordCount() + 1 - int64_t(size) || !FRecordSet->EndingFailureKept()) return;
  // Told once: later rowsets scroll over the rows without it.
  if (FRowsFetched > 0) {
    WarnOfFailureAhead();
    FRecordSet->DropToldFailure();
    return;
  }
  const std::exception_ptr failure = FRecordSet->KeptFailure();
  FRecordSet->DropToldFailure();
  std::rethrow_exception(failure);
}

bool TODBCStatement::RecordRefusedRow(SQLULEN row) {
  RecordCurrentFailure(*this, TSQLState::ssHY000, SQLLEN(row) + 1);
  CountRow(SQL_ROW_ERROR);
  if (FKeepRowsetRows) FRowsetRecords.push_back(nullptr);
  return row == 0;
}

TODBCStatement::TRowDelivery TODBCStatement::PlanRowDelivery(SQLULEN size) {
  const bool pastCache = FCursorType == TCursorType::ctForwardOnly && FRetrieveData &&
                         FRecordSet->FetchingToOuterBuffer();
  if (pastCache && PlanOuterColumns()) return TRowDelivery::rdOuter;
  if (pastCache && size == 1 && FRecordSet->CanHoldRows() && !AnyColumnBound()) return TRowDelivery::rdHeld;
  return TRowDelivery::rdRecord;
}

void TODBCStatement::StartRowset(SQLULEN size) {
  AbandonRowChange();
  FCurRecNo = 0;
  // The statuses grow with the rows that come: the rowset size is the
  // application's word, not memory to set aside.
  FRowStatuses.clear();
  FExtendedFetchStatuses = nullptr;
  FRowsetSize = size;
  FRowsFetched = 0;
  FFetchErrorCount = 0;
  FGetDataInfo = {};
  FHasCurrentRow = false;
  FHeldRecord = nullptr;
}

void TODBCStatement::WarnOfFailureAhead() {
  try {
    std::rethrow_exception(FRecordSet->KeptFailure());
  } catch (...) {
    RecordCurrentFailure(*this, TSQLState::ssHY000);
  }
  FRowsetEndedByFailure = true;
}

void TODBCStatement::CountRow(SQLUSMALLINT status) {
  FRowStatuses.push_back(status);
  ++FRowsFetched;
  if (status == SQL_ROW_ERROR) ++FFetchErrorCount;
}

void TODBCStatement::EndRowset(bool firstRefused) {
  // A refused first row holds no values to read a column at a time.
  FHasCurrentRow = FRowsFetched > 0 && !firstRefused;
  if (FCursorType == TCursorType::ctForwardOnly) FRowsetStart += int64_t(FRowsFetched);
  // A dynamic cursor's rowset larger than its block (the rowset size grew
  // since the open) gave its first rows back to their keys on the way: the
  // current row's copy is read again so that it holds its values.
  if (FCursorType == TCursorType::ctDynamic && FHasCurrentRow) {
    FRecordSet->SetRecordNo(int32_t(FRowsetStart));
    FRecordSet->GetRecord(FRecBuf);
  }
  if (SQLUSMALLINT* statuses = FOrigIRDs->ArrayStatusPtr) CopyRowStatuses(statuses);
  if (FOrigIRDs->RowsProcessedPtr) *FOrigIRDs->RowsProcessedPtr = FRowsFetched;
}

uint8_t* TODBCStatement::NextForwardRow(uint8_t* recBuf, SQLULEN row) {
  const bool first = row == 0;
  uint8_t* record = nullptr;
  if (!FRecordSet->FetchingToOuterBuffer()) {
    // The cache's copy of a row shares its values with the cache, which
    // keeps the rowset's block until the next fetch.
    record = FKeepRowsetRows ? OwnRowRecord(row) : recBuf;
    FRecordSet->GetNextRecord(record);
    if (FRecordSet->Eof()) record = nullptr;
  } else {
    record = FRecordSet->FetchToOuterBuffer(FKeepRowsetRows ? size_t(row) : size_t(!first));
  }
  if (FKeepRowsetRows) KeepRowsetRow(record, first);
  else if (record && first && record != FRecBuf) KeepCurrentRow(record);
  return record;
}

void TODBCStatement::KeepRowsetRow(uint8_t* record, bool first) {
  if (!record) return;
  FRowsetRecords.push_back(record);
  if (first) KeepCurrentRow(record);
}

bool TODBCStatement::KeepsRowsetRows() const {
  // A fetch that writes nothing to the buffers leaves every value to SQLGetData.
  if (!FRetrieveData) return true;
  // Every column bound: nothing is left for SQLGetData, and the bound fetch
  // writes the later rows' cells straight into their buffers, keeping none.
  if (FColumnTransfers.size() < size_t(FOrigIRDs->Count())) return true;
  return std::any_of(FColumnTransfers.begin(), FColumnTransfers.end(),
                     [](const TColumnTransfer& plan) { return !plan.Data; });
}

uint8_t* TODBCStatement::OwnRowRecord(SQLULEN row) {
  while (FOwnRowRecords.size() <= row) FOwnRowRecords.push_back(NewRecBuf(*FRecordSet));
  return FOwnRowRecords[row].get();
}

void TODBCStatement::CopyRowStatuses(SQLUSMALLINT* out) const {
  std::copy(FRowStatuses.begin(), FRowStatuses.end(), out);
  std::fill(out + FRowStatuses.size(), out + FRowsetSize, SQLUSMALLINT(SQL_ROW_NOROW));
}

TODBCStatement::TGetDataPlan* TODBCStatement::PlanGetData(SQLUSMALLINT fieldNo, SQLSMALLINT cType,
                                                          SQLPOINTER dataPtr, SQLLEN octetLength) {
  const auto& ird = static_cast<const TIRDesc&>(FOrigIRDs->Item(SQLSMALLINT(fieldNo)));
  const TAppDesc* bound =
      fieldNo <= SQLUSMALLINT(FCurrARDs->Count()) ? &static_cast<const TAppDesc&>(FCurrARDs->Item(fieldNo)) : nullptr;
  SQLSMALLINT type = cType, precision = 0, scale = 0;
  if (cType == SQL_ARD_TYPE) {
    if (!bound) {
      AddError(TSQLState::ss07009);
      return nullptr;
    }
    type = bound->GetConciseType();
  }
  const bool wantsArd = cType == SQL_ARD_TYPE || cType == SQL_C_NUMERIC || cType == SQL_DECIMAL ||
                        cType == SQL_C_FLOAT || cType == SQL_REAL || cType == SQL_C_DOUBLE;
  const bool readsArd = bound && wantsArd;
  type = ResolveIntegerCType(type, ird.FieldDesc->DataType());
  if (readsArd) {
    precision = bound->GetPrecision();
    scale = bound->GetScale();
  } else if (IntervalCTypeHasSeconds(type)) {
    precision = kIntervalFractionDigits;  // the default seconds precision, as a new ARD record has
  }

  if (FGetDataPlans.size() < fieldNo) FGetDataPlans.resize(fieldNo);
  TGetDataPlan& cached = FGetDataPlans[fieldNo - 1];
  if (cached.Valid && cached.Type == type && cached.OctetLength == octetLength && cached.Precision == precision &&
      cached.Scale == scale) {
    cached.RequestType = cType;
    cached.ReadsArd = readsArd;
    cached.WantsArd = wantsArd;
    return &cached;
  }
  cached.Valid = false;
  TAppDesc& tmp = GetDataTarget();
  tmp.Unbind();
  tmp.SetConciseType(type);
  tmp.SetOctetLength(octetLength);
  tmp.SetPrecision(precision);
  tmp.SetScale(scale);
  if (!tmp.SetDataPtr(dataPtr)) {
    AddError(TSQLState::ssHY003);
    return nullptr;
  }
  TAppTarget target;
  TOnDemandConverter* converter = nullptr;
  if (!PrepareColumnConverter(tmp, ird, target, converter)) return nullptr;
  cached = {true, cType, readsArd, wantsArd, type, octetLength, precision, scale, target.DefLength,
            PlanColumnTransfer(tmp, ird, target, converter, true)};
  if (FRecordSet->FetchingToOuterBuffer() && FRecordSet->CanHoldRows()) PlanHeldWrite(cached, *ird.FieldDesc);
  return &cached;
}

void TODBCStatement::PlanHeldWrite(TGetDataPlan& cached, const TFieldDesc& field) {
  char separator = '.';
  TOuterColumn& column = cached.HeldColumn;
  column = TOuterColumn{};
  column.Field = &field;
  column.Write = FRecordSet->HeldWrite(field, HeldWriteOf(cached.Plan, separator));
  cached.HeldRawSize = column.Write == TOuterWrite::owAsStored ? FRecordSet->HeldRawSize(field) : 0;
  column.Written = cached.Plan.FixedWritten;
  column.WideText = cached.Plan.AppType == dtWStr;
  column.Room = cached.Plan.DestLen;
  column.Separator = separator;
}

void TODBCStatement::GetDataFromField(SQLUSMALLINT fieldNo, SQLSMALLINT cType, SQLPOINTER dataPtr,
                                      SQLLEN octetLength, SQLLEN* indicatorPtr, bool& noData) {
  noData = false;
  if (!FHasCurrentRow) {
    RefuseRowWithoutValues();
    return;
  }
  if (fieldNo != FGetDataInfo.FieldNo) {
    FGetDataInfo = {fieldNo, 0, false, {}};
  } else if (FGetDataInfo.IsReturned) {
    noData = true;
    return;
  }
  // A call with the target description of the column's last one (a loop
  // over the rows) takes the converter and the transfer plan made then,
  // unless the description reads the ARD, which may have changed since (or
  // may have the column's record now).
  TGetDataPlan* cached = fieldNo <= FGetDataPlans.size() ? &FGetDataPlans[fieldNo - 1] : nullptr;
  if (!cached || !GetDataPlanStands(*cached, fieldNo, cType, octetLength)) {
    cached = PlanGetData(fieldNo, cType, dataPtr, octetLength);
    if (!cached) return;
  }
  if (!TakeHeldCell(*cached, fieldNo, dataPtr, indicatorPtr)) TransferCell(*cached, fieldNo, dataPtr, indicatorPtr);
}

void TODBCStatement::RefuseRowWithoutValues() {
  // SQLSetPos placed a forward-only cursor on a later row of the rowset.
  if (FCurRecNo == 0 || FCurRecNo >= FRowsFetched) {
    AddError(TSQLState::ss24000);
    return;
  }
  const std::string row = "row " + std::to_string(FCurRecNo + 1) + " of the rowset ";
  AddErrorDetail(TSQLState::ssHY109,
                 W(FRowStatuses[FCurRecNo] == SQL_ROW_ERROR
                       ? row + "could not be fetched"
                       : row + "has no values to read: with every column bound, a forward-only cursor keeps only "
                               "the first row of a rowset for SQLGetData"));
}

void TODBCStatement::TransferCell(TGetDataPlan& cached, SQLUSMALLINT fieldNo, SQLPOINTER dataPtr,
                                  SQLLEN* indicatorPtr) {
  TColumnTransfer& plan = cached.Plan;
  uint8_t* record = FHeldRecord ? FHeldRecord : FRecBuf;
  if (plan.TodaysDate || plan.DayZeroIsToday) plan.Today = LocalToday();
  // A value of fixed size the application takes as stored, not null: one copy.
  if (plan.CopySize != 0 && plan.PlainNull && record[plan.NullByte] != 1 && !plan.TodaysDate) {
    std::memcpy(dataPtr, record + plan.Field->Offset, plan.CopySize);
    if (indicatorPtr) StoreLength(indicatorPtr, plan.FixedWritten);
    FGetDataInfo.IsReturned = true;
    return;
  }
  SQLLEN ownLength = 0;
  plan.Data = static_cast<uint8_t*>(dataPtr);
  plan.Indicator = indicatorPtr;
  plan.Length = indicatorPtr ? indicatorPtr : &ownLength;
  SQLLEN returned = 0, placed = -1;
  const TSQLState state =
      TransferColumnValue(plan, 0, record, fieldNo, FGetDataInfo.DataOffset, &returned, &placed, &FGetDataInfo.WholeText);
  plan.Length = nullptr;  // not left pointing at this call's frame
  if (IsErrorState(state)) return;
  // A null is returned whole (nothing was counted in `returned`).
  FGetDataInfo.IsReturned = true;
  if (state == TSQLState::ss01004) {
    // The next part starts after what the buffer took.
    if (placed >= 0) FGetDataInfo.DataOffset += placed;
    else if (cached.DefLength > 0) FGetDataInfo.DataOffset += cached.DefLength;
    FGetDataInfo.IsReturned = false;
  } else {
    FGetDataInfo.DataOffset += plan.AppType == dtWStr ? returned / 2 : returned;
  }
}

TOuterWrite TODBCStatement::HeldWriteOf(const TColumnTransfer& plan, char& separator) {
  const TOuterWrite write = OuterWriteOf(plan);
  if (write != TOuterWrite::owRecord || !plan.Converter || plan.IntervalSeconds || !plan.Format.empty())
    return write;
  // Decimals as text: the converter writes ASCII digits straight into the
  // buffer when the separator is ASCII and (for 8-bit text) the code page
  // keeps ASCII digits; the record set writes the same text when it fits.
  if (plan.AppType != dtAStr && plan.AppType != dtWStr) return write;
  const char16_t mark = Connection().CustomFormatSettings().DecimalSeparator;
  if (!IsAsciiNumberText(plan.AppType, mark)) return write;
  separator = char(mark);
  return TOuterWrite::owDecimalText;
}

void TODBCStatement::DecodeHeldCell(const TGetDataPlan& plan, SQLUSMALLINT fieldNo) {
  FRecordSet->HeldCellToRecord(*plan.Plan.Field, FHeldRecord);
  FHeldDecoded[fieldNo - 1] = FHeldGeneration;
}

bool TODBCStatement::GetHeldCell(TGetDataPlan& plan, SQLUSMALLINT fieldNo, SQLPOINTER dataPtr,
                                 SQLLEN* indicatorPtr) {
  TOuterColumn& column = plan.HeldColumn;
  column.Data = static_cast<uint8_t*>(dataPtr);
  column.Indicator = column.Length = reinterpret_cast<int64_t*>(indicatorPtr);
  switch (FRecordSet->WriteHeldCell(column)) {
    case TOuterCellState::ocWritten:
      FGetDataInfo.IsReturned = true;
      return true;
    case TOuterCellState::ocNullWithoutIndicator:
      InsertError(1, fieldNo, {}, TSQLState::ss22002);
      return true;
    case TOuterCellState::ocNotWritten:
    case TOuterCellState::ocTruncated:  // a held cell that does not fit is not written (read in parts)
      break;
  }
  return false;
}

}  // namespace tarnell

// Column descriptors from COLMETADATA and the storage of each cell in its
// field's record slot, for the TDS record set.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/KdCodePage.h"
#include "core/KdFunctions.h"
#include "core/MemData.h"
#include "core/RecordBuffer.h"
#include "core/TextDecoder.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsDataTypeMap.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsRecordSet.h"

namespace tarnell {

namespace {

constexpr uint16_t stNational = 0x8000;
constexpr uint16_t stFromDecimal = 202;
constexpr uint16_t stUDT = 101;
constexpr uint32_t MaxLengthIndicator = 0xFFFF;

// Types whose length is their own, not the column's.
bool HasOwnLength(uint16_t type) {
  return (type >= dtInt8 && type <= dtUInt64) || type == dtBool || (type >= dtBlob && type <= dtWideMemo) ||
         type == dtXml || type == dtODBCBit;
}

bool IsFixedCharType(uint8_t tdsType) {
  return tdsType == TdsType::BIGCHARTYPE || tdsType == TdsType::NCHARTYPE || tdsType == TdsType::CHARTYPE;
}

template <class T>
void Store(uint8_t* slot, T value) {
  std::memcpy(slot, &value, sizeof(T));
}

// The cell's bytes as an unsigned little-endian integer widened into a slot of type T.
template <class T>
T LoadCellInteger(const TTDSCellView& cell) {
  static_assert(std::endian::native == std::endian::little);
  if (cell.Size == sizeof(T)) {
    T same;
    std::memcpy(&same, cell.Data, sizeof same);
    return same;
  }
  uint64_t v = 0;
  const size_t n = std::min(cell.Size, sizeof(uint64_t));
  for (size_t i = 0; i < n; ++i) v |= uint64_t(cell.Data[i]) << (8 * i);
  // Signed cells keep their sign when widened.
  if constexpr (std::is_signed_v<T>) {
    if (n > 0 && n < 8 && (cell.Data[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);
  }
  return static_cast<T>(v);
}

// A value read in place, as a value of its own (large values are read whole already).
TTDSCellValue WholeOf(const TTDSCellView& cell) {
  if (cell.Whole) return *cell.Whole;
  return TTDSCellValue{cell.IsNull, false, Bytes(cell.Data, cell.Data + cell.Size)};
}

}  // namespace

uint16_t GetMSDBType(uint16_t dataType, bool isLong, int32_t length, bool isTimestamp, bool isFixed) {
  switch (dataType) {
    case dtExtAStr: case dtMemo: if (isLong) return 319; [[fallthrough]];
    case dtAStr: return isFixed ? 317 : 318;
    case dtExtWStr: case dtWideMemo: if (isLong) return 322; [[fallthrough]];
    case dtWStr: return isFixed ? 320 : 321;
    case dtInt16: case dtUInt16: return 303;
    case dtInt32: case dtUInt32: return 304;
    case dtInt64: case dtUInt64: return 305;
    case dtUInt8: return 302;
    case dtSingle: return 310;
    case dtFloat: return 309;
    case dtCurrency: return length > 10 ? 308 : 307;
    case dtBCD: case dtFMTBCD: case dtODBCNumeric: case dtODBCDecimal: return 306;
    case dtDate: case dtODBCDate: return 313;
    case dtTime: case dtODBCTime: return 314;
    case dtDateTime: return length < 8 ? 312 : (length < 24 ? 311 : 315);
    case dtSQLTimeStamp: return 315;
    case dtSQLTimeStampOffset: return 316;
    case dtBool: case dtODBCBit: return 301;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return isTimestamp ? 326 : 324;
    case dtBlob: return 325;
    case dtVariant: return 328;
    case dtGuid: case dtODBCGuid: return 327;
    case dtXml: return 329;
    default: return 0;
  }
}

// The core's decimal type a decimal column takes by the command's BCD
// settings: BCD where it holds the value (sensible mapping), else FMTBCD,
// else BCD, else a real.
uint16_t TTDS7RecordSet::DecimalFieldType(const TTDSFieldInfo& info) {
  const TTDS7Command& command = *Command();
  if (command.SensibleBCDMapping() && command.CalcEnableBCD() && info.Precision <= 15 && info.Scale <= 4) return dtBCD;
  if (command.CalcEnableFMTBCD()) return dtFMTBCD;
  if (!command.SensibleBCDMapping() && command.CalcEnableBCD()) return dtBCD;
  return dtFloat;
}

bool TTDS7RecordSet::WideMemosInEffect() {
  auto* connection = dynamic_cast<TMSSQLConnection*>(GetConnection());
  return connection && connection->GetConnected() ? connection->Options().WideMemos : FWideMemos;
}

void TTDS7RecordSet::FillFieldDesc(TMSFieldDesc& field, int index) {
  TTDS7CommandContext& context = Command()->Context();
  KD_ASSERT(index >= 0 && index < int(context.Fields.size()), "Column index out of range");
  const TTDSFieldInfo& info = context.Fields[size_t(index)];
  const TTdsTypeDetails& details = Tds7TypeToDetails[info.TdsFieldType];
  uint16_t type = TdsTypeToDataType(info.TdsFieldType);
  uint16_t subType = 0;

  field.FieldNo = uint16_t(FFields.Count() + 1);
  field.ActualFieldNo = info.ActualFieldNo;
  field.Name = info.Name;
  field.ActualName = info.ActualName.empty() ? info.Name : info.ActualName;

  if (info.TableNo != 0 && info.TableNo <= context.TableNames.size()) {
    const WideString& tableName = context.TableNames[info.TableNo - 1];
    std::vector<WideString> parts;
    size_t start = 0;
    for (size_t dot; (dot = tableName.find(u'.', start)) != WideString::npos; start = dot + 1)
      parts.push_back(tableName.substr(start, dot - start));
    parts.push_back(tableName.substr(start));
    if (parts.size() > 3)
      throw Exception("Wronf amount of parameters " + std::to_string(parts.size()) + " in TableName " +
                      Utf16ToUtf8(tableName));
    field.BaseTableName = parts.back();
    if (parts.size() >= 2) field.BaseSchemaName = parts[parts.size() - 2];
    if (parts.size() == 3) field.BaseCatalogName = parts[0];
    TKdTablesInfo& tables = TablesInfo();
    TKdTableInfo* table = tables.FindByName(tableName);
    if (!table) {
      table = tables.Add();
      table->SetTableName(tableName);
      table->SetIsView(true);
      if (auto* sqlTable = dynamic_cast<TSqlTableInfo*>(table)) sqlTable->BaseTableName = field.BaseTableName;
    }
    field.TableInfo = table;
  }

  int32_t length = info.Precision != 0 ? info.Precision : (HasOwnLength(type) ? 0 : int32_t(info.Length));
  if (type == dtWStr || type == dtExtWStr) length /= 2;
  field.Scale = info.Scale;

  const uint32_t flags = info.Flags;
  field.ReadOnly = (flags & 0x0C) == 0 || info.IsExpression;
  field.Required = (flags & 0x01) == 0;
  field.Nullable = !field.Required;
  field.IsAutoIncrement = (flags & 0x10) != 0;
  field.Hidden = info.Hidden;
  field.IsKey = info.IsKey;
  if (Command()->GetProtocol() && Command()->GetProtocol()->TdsVersion() >= TdsVersions::TDS72) {
    field.Hidden = field.Hidden || (flags & 0x1000) != 0;
    field.IsKey = field.IsKey || (flags & 0x2000) != 0;
  }
  field.FieldDescKind = info.FieldDescKind;
  field.IsTimestamp = info.UserType == utTimestamp;
  field.Fixed = details.IsFixed || IsFixedCharType(info.TdsFieldType);

  // (max) columns arrive as PLP values: large values of length 0, which
  // keep the mark of their declared type (varchar(max) is not text).
  bool declaredMax = false;
  if (details.UnlimitedMaxLengthIndicator && info.Length == MaxLengthIndicator) {
    length = 0;
    declaredMax = true;
    if (info.TdsFieldType == TdsType::BIGVARBINTYPE) type = dtBlob;
    else if (info.TdsFieldType == TdsType::BIGVARCHRTYPE) type = dtMemo;
    else if (info.TdsFieldType == TdsType::NVARCHARTYPE) type = dtWideMemo;
    else declaredMax = false;
    field.IsLong = true;
  }
  if (type == dtBlob || type == dtMemo || type == dtWideMemo) field.IsLong = true;
  if (!FWideStrings && type == dtWStr) type = dtAStr;
  if (type == dtWideMemo && (!FWideStrings || !WideMemosInEffect())) type = dtMemo;

  field.DBLength = length;
  field.DBScale = field.Scale;
  // A (max) column is long like text and ntext: a mapping rule for the
  // short types must not turn it into a string of no length.
  field.DBType =
      GetMSDBType(type, details.LengthType == 3 || field.IsLong, length, field.IsTimestamp, details.IsFixed);
  if (const TFetchConverter* converter = GetMapFetchConverter(field.Name, field.DBType, length, field.DBScale))
    type = converter->FInternalDataType;
  // A decimal kept as a real or a decimal of the core's (a mapping rule asked
  // for it) is read from its numeric bytes, whatever the type it ends in.
  const bool decimalColumn =
      info.TdsFieldType == TdsType::DECIMALNTYPE || info.TdsFieldType == TdsType::NUMERICNTYPE;
  if (decimalColumn && (type == dtFloat || type == dtBCD || type == dtFMTBCD)) {
    subType = stFromDecimal;
    if (type != dtFloat) type = DecimalFieldType(info);
  }

  switch (type) {
    case dtAStr: case dtWStr: case dtVarBytes:
      if (!FFlatBuffers && length >= 32) type = type == dtAStr ? dtExtAStr : (type == dtWStr ? dtExtWStr : dtExtVarBytes);
      break;
    case dtBCD: if (length == 0 || length > 18) length = 18; field.Scale = std::min<uint16_t>(field.Scale, 4); break;
    case dtFMTBCD: case dtODBCNumeric: case dtODBCDecimal:
      if (length == 0 || length > 38) length = 38;
      field.Scale = std::min<uint16_t>(field.Scale, uint16_t(length));
      break;
    default: break;
  }
  switch (type) {
    case dtAStr: case dtExtAStr: case dtWStr: case dtExtWStr: case dtMemo: case dtWideMemo:
      if (details.IsNCharType) subType = stNational;
      if (IsFixedCharType(info.TdsFieldType)) subType |= stFixed;
      break;
    case dtCurrency:
      type = dtODBCDecimal;
      subType = stCurrency;
      // The fixed types (NOT NULL columns) carry no precision on the wire.
      length = details.MaxPrecision;
      field.Scale = uint16_t(details.MaxScale);
      break;
    case dtSQLTimeStamp:
      length = details.MaxPrecision;
      if (info.TdsFieldType != TdsType::TIMENTYPE && info.TdsFieldType != TdsType::DATETIME2NTYPE)
        field.Scale = uint16_t(details.MaxScale);
      // Dates and times of day are held as time stamps; the sub type keeps
      // what the column is, for its description.
      if (info.TdsFieldType == TdsType::DATENTYPE) subType = stDate;
      else if (info.TdsFieldType == TdsType::TIMENTYPE) subType = stTime;
      break;
    case dtSQLTimeStampOffset:
      // Kept with its offset: as a plain time stamp only the UTC time would remain.
      subType = stTimeStampOffset;
      length = details.MaxPrecision;
      break;
    case dtBlob:
      if (details.IsUDT) {
        subType = stUDT;
        field.UDTCatalogname = info.UDTMetaData.DatabaseName;
        field.UDTSchemaname = info.UDTMetaData.SchemaName;
        field.UDTName = info.UDTMetaData.TypeName;
        field.AssemblyTypename = info.UDTMetaData.AssemblyQualifiedName;
        length = int32_t(info.Length);
        if (!field.UDTName.empty() && !field.AssemblyTypename.empty())
          field.UDTDispatcher = MakeShared<TUDTDispatcher>(field.UDTName, field.AssemblyTypename);
      }
      break;
    case dtGuid: length = 38; break;
    case dtXml:
      field.XMLSchemaCollectionCatalogName = info.XMLMetaData.DatabaseName;
      field.XMLSchemaCollectionSchemaName = info.XMLMetaData.SchemaName;
      field.XMLSchemaCollectionName = info.XMLMetaData.XMLSchemaCollection;
      field.XMLTyped = !field.XMLSchemaCollectionName.empty();
      subType = stNational;
      break;
    default: break;
  }
  // A mapping rule may have made the value a short type: the mark goes with the large ones only.
  if (declaredMax && (type == dtBlob || type == dtMemo || type == dtWideMemo)) subType |= stMaxLength;
  field.Length = uint16_t(std::clamp<int32_t>(length, 0, 0xFFFF));
  field.SetDataType(type);
  field.SetSubDataType(subType);
  field.IsNational = (subType & stNational) != 0;
  // 8-bit text is held in the ANSI code page, which may take more bytes per
  // character than the column's (UTF-8 against a single-byte page).
  field.Size = GetBufferSize(type, type == dtAStr ? int32_t(AnsiTextRoom(field.Length)) : field.Length);
}

// ---- cells ----

void TTDS7RecordSet::PutRowIntoBuffer(void* recBuf, std::vector<TTDSCellValue>& row) {
  MapColumnFields();
  for (size_t i = 0; i < FColumnFields.size(); ++i)
    if (FColumnFields[i].Field) {
      if (i >= row.size()) throw Exception("Field index out of range");
      PutCellIntoBuffer(FColumnFields[i], recBuf, ViewOf(row[i]));
    }
}

void TTDS7RecordSet::MapColumnFields() {
  ForgetOuterColumns();
  const size_t columns = Command()->Context().Fields.size();
  FColumnFields.assign(columns, TColumnField{});
  for (const TFieldDesc* field : FFields) {
    if (!IsDataField(*field) || field->ActualFieldNo < 0) continue;
    if (size_t(field->ActualFieldNo) >= columns) throw Exception("Field index out of range");
    TColumnField& column = FColumnFields[size_t(field->ActualFieldNo)];
    column = {field, NullByteOffset(*field)};
    ChooseTextDecoders(column, Command()->Context().Fields[size_t(field->ActualFieldNo)]);
  }
}

void TTDS7RecordSet::ChooseTextDecoders(TColumnField& column, const TTDSFieldInfo& info) {
  const TTdsTypeDetails& type = *info.TypeDetails;
  if (!type.IsCharType || type.IsNCharType || info.ReadWhole) return;
  TTDS7CommandContext& context = Command()->Context();
  const uint32_t collationPage = context.AutoTranslate() ? CollationToCodePage(info.Collation) : 0;
  const uint32_t source = collationPage != 0 ? collationPage : AnsiCodePage();
  column.AnsiDecoder = &TextDecoderFor(source, AnsiCodePage());
  column.WideDecoder = &TextDecoderFor(source, CP_UTF16LE);
}


template <class ReadRow>
bool TTDS7RecordSet::ReadResultRowBy(bool fetchBack, ReadRow&& readRow) {
  TTDS7Command* command = Command();
  TTDS7CommandContext& context = command->Context();
  std::optional<std::string> refusal;
  // A server error kept behind the last row is this read's.
  if (FailureAfterRowsKept()) RaiseFailureAfterRows(fetchBack);
  try {
    // A row cut by an attention is no row: a value it refused goes with it.
    if (context.Protocol() == nullptr || !readRow(context, refusal)) {
      ReadOutParamsAfterFetch(fetchBack);
      return false;
    }
    if (!context.CurrentIsRowDataToken() || context.NextResultFound()) {
      if (context.HasErrorAfterRow()) {
        // The row is whole and counts; the server's error behind it is the
        // next read's, and the rows end there (the result is left as it is
        // until then: the row's cells may still be read).
        KeepFailureAfterRows(context.TakeErrorAfterRow(), true);
      } else {
        EndResult(fetchBack);
      }
    }
  } catch (...) {
    SkipResultAfterError();
    throw;
  }
  if (refusal) throw ERefusedRow(*refusal);
  return true;
}

void TTDS7RecordSet::EndResult(bool fetchBack) {
  // What follows the rows is read, later results kept.
  ReadOutParamsAfterFetch(fetchBack);
  SkipResult(true);
  Command()->SetCursorState(TCursorState::csFetched);
}

void TTDS7RecordSet::RaiseFailureAfterRows(bool fetchBack) {
  bool endsRows = false;
  const std::exception_ptr failure = TakeFailureAfterRows(endsRows);
  if (endsRows) {
    const TTDSProtocol* protocol = Command()->Context().Protocol();
    if (protocol == nullptr || protocol->LinkLost()) {
      // The error gave the session up (severity 20 and more): nothing after it counts.
      SkipResultAfterError();
    } else {
      // It ends its statement's result alone: the server goes on with the
      // batch, whose later results stay for the move to the next one.
      try {
        EndResult(fetchBack);
      } catch (...) {
        // The server's error tells what happened.
      }
    }
  }
  std::rethrow_exception(failure);
}

namespace {

// A refused value's reason made its message, naming its column: out of line
// and apart from the handler, so that the row loops stay as they are.
[[gnu::cold, gnu::noinline]] void NameRefusedColumn(const TTDSFieldInfo& field, std::string& reason) {
  reason = "The value of column " + QuotedForMessage(Utf16ToUtf8(field.Name), 128) + " cannot be read: " + reason;
}

}  // namespace

template <class Take>
void TTDS7RecordSet::TakeRowCells(TTDS7CommandContext& context, bool hasNullBitmap,
                                  std::optional<std::string>& refusal, Take&& take) {
  const size_t count = context.Fields.size();
  size_t column = 0, read = 0;  // the cell being taken, and the cells read
  try {
    for (; column < count; ++column) {
      const TTDSCellView cell = context.NextCell(column, hasNullBitmap);
      read = column + 1;
      take(column, cell);
    }
    return;
  } catch (const std::exception& e) {
    if (read == column) throw;  // the cell itself could not be read: the response is out of step
    refusal = e.what();
  }
  NameRefusedColumn(context.Fields[column], *refusal);
  // The cells after a refused one are read past.
  while (++column < count) context.NextCell(column, hasNullBitmap);
}

// Each cell of the row into its field's slot of one record.
bool TTDS7RecordSet::ReadResultRow(void* recBuf, bool fetchBack) {
  try {
    return ReadResultRowBy(fetchBack, [&](TTDS7CommandContext& context, std::optional<std::string>& refusal) {
      return context.ReadRowCells([&](bool hasNullBitmap) {
        TakeRowCells(context, hasNullBitmap, refusal, [&](size_t column, const TTDSCellView& cell) {
          if (column < FColumnFields.size() && FColumnFields[column].Field)
            PutCellIntoBuffer(FColumnFields[column], recBuf, cell);
        });
      });
    });
  } catch (const ERefusedRow&) {
    // A refused row is no row: what its cells before the refused one put
    // into the record (a variant, a large value) goes with it.
    FreeComplexFields(recBuf, true);
    throw;
  }
}

namespace {

// The size of a cell StoreFixedCell stores as it comes when it has that
// size: integers and floats of the field's own size; 0 for the others.
uint8_t RawCellSize(const TFieldDesc& field) {
  switch (field.DataType()) {
    case dtInt16: case dtUInt16: case dtInt32: case dtUInt32: case dtInt64: case dtUInt64: case dtSingle:
      return uint8_t(field.Size);
    case dtFloat:
      return field.SubDataType() == stFromDecimal ? 0 : 8;
    default:
      return 0;
  }
}

int64_t* AtRow(int64_t* first, intptr_t stride, size_t row) {
  return reinterpret_cast<int64_t*>(reinterpret_cast<uint8_t*>(first) + intptr_t(row) * stride);
}
void StoreLength(int64_t* at, int64_t value) { std::memcpy(at, &value, sizeof value); }

// UTF-16 text from the packet, at most `maxChars`, and a terminator; the
// characters written. U+0000 inside is a character, as in the record.
size_t CopyWideCell(uint8_t* dest, const TTDSCellView& cell, size_t maxChars) {
  const size_t chars = std::min(cell.Size / 2, maxChars);
  if (chars != 0) std::memcpy(dest, cell.Data, 2 * chars);
  dest[2 * chars] = dest[2 * chars + 1] = 0;
  return chars;
}

}  // namespace

// FOuterOfColumn: the index of the outer column a cell is written to, or one of these.
constexpr int32_t RecordColumn = -1;   // into the record
constexpr int32_t SkippedColumn = -2;  // the caller takes nothing of it (but from a whole record)

TOuterWrite TTDS7RecordSet::DirectWrite(const TFieldDesc& field, TOuterWrite wanted) {
  const uint16_t type = field.DataType();
  bool direct = false;
  if (wanted == TOuterWrite::owAsStored) {
    // One-byte integers fill a two-byte slot: the caller copies the one it needs.
    direct = type != dtInt8 && type != dtUInt8 && int32_t(GetBufferSize(type, field.Length)) == field.Size;
  } else if (wanted == TOuterWrite::owWideText || wanted == TOuterWrite::owCodePageText) {
    const std::vector<TTDSFieldInfo>& infos = Command()->Context().Fields;
    if (field.ActualFieldNo < 0 || size_t(field.ActualFieldNo) >= infos.size()) return TOuterWrite::owRecord;
    const TTDSFieldInfo& info = infos[size_t(field.ActualFieldNo)];
    if (wanted == TOuterWrite::owWideText) {
      // Text that arrives as UTF-16, held as it came.
      direct = (type == dtWStr || type == dtExtWStr) && info.TypeDetails->IsNCharType && !TrimFor(field);
    } else {
      // 8-bit text whose page the decoders take alone (a single-byte page or UTF-8), either target.
      const TColumnField& column = FColumnFields[size_t(field.ActualFieldNo)];
      direct = (type == dtAStr || type == dtExtAStr) && column.AnsiDecoder && column.AnsiDecoder->Direct() &&
               column.WideDecoder->Direct() && !TrimFor(field);
    }
  }
  return direct ? wanted : TOuterWrite::owRecord;
}

void TTDS7RecordSet::PrepareOuterColumns() {
  const std::vector<TTDSFieldInfo>& infos = Command()->Context().Fields;
  FOuterOfColumn.assign(FColumnFields.size(), SkippedColumn);
  FOuterCells.assign(FOuterColumns.size(), TOuterCell{});
  for (size_t i = 0; i < FOuterColumns.size(); ++i) {
    TOuterColumn& column = FOuterColumns[i];
    const TFieldDesc* field = column.Field;
    if (!field || !column.Data || !TakesColumn(*field)) {
      column.Write = TOuterWrite::owRecord;
      continue;
    }
    column.Write = DirectWrite(*field, column.Write);
    FOuterOfColumn[size_t(field->ActualFieldNo)] = column.Write != TOuterWrite::owRecord ? int32_t(i) : RecordColumn;
    FOuterCells[i] = {&infos[size_t(field->ActualFieldNo)], RawCellSize(*field),
                      &FColumnFields[size_t(field->ActualFieldNo)]};
  }
}

bool TTDS7RecordSet::TakesColumn(const TFieldDesc& field) const {
  return field.ActualFieldNo >= 0 && size_t(field.ActualFieldNo) < FColumnFields.size() &&
         FColumnFields[size_t(field.ActualFieldNo)].Field == &field;
}

// In line in the row loop: it runs for most cells of a bound fetch.
[[gnu::always_inline]] inline TOuterCellState TTDS7RecordSet::WriteCell(const TOuterColumn& column,
                                                                        const TOuterCell& plan, size_t row,
                                                                        const TTDSCellView& cell) {
  int64_t* indicator = column.Indicator ? AtRow(column.Indicator, column.LengthStride, row) : nullptr;
  if (cell.IsNull) {
    if (!indicator) return TOuterCellState::ocNullWithoutIndicator;
    StoreLength(indicator, -1);
    return TOuterCellState::ocWritten;
  }
  if (indicator && column.Indicator != column.Length) StoreLength(indicator, 0);  // apart from the length: not null
  uint8_t* dest = column.Data + intptr_t(row) * column.DataStride;
  int64_t written = column.Written;
  TOuterCellState state = TOuterCellState::ocWritten;
  if (plan.RawSize != 0 && cell.Size == plan.RawSize) {
    CopyShortBytes(dest, cell.Data, plan.RawSize);
  } else if (column.Write == TOuterWrite::owWideText) {
    written = int64_t(2 * CopyWideCell(dest, cell, column.Field->Length));
  } else if (column.Write == TOuterWrite::owCodePageText) {
    const TTextDecoder& decoder = column.WideText ? *plan.Column->WideDecoder : *plan.Column->AnsiDecoder;
    const size_t room = column.Room < 0 ? 0 : size_t(column.Room + 1) * (column.WideText ? 2 : 1);
    size_t whole = 0, placed = 0;
    decoder.Decode(cell.Data, cell.Size, dest, room, whole, placed);
    written = int64_t(whole);
    if (placed < whole) state = TOuterCellState::ocTruncated;
  } else {
    StoreFixedCell(*column.Field, *plan.Info, dest, cell);
  }
  if (column.Length) StoreLength(AtRow(column.Length, column.LengthStride, row), written);
  return state;
}

TOuterCellState TTDS7RecordSet::WriteDecimalText(const TOuterColumn& column, const TTDSFieldInfo& info, size_t row,
                                                 const TTDSCellView& cell) {
  SqlNumericStruct numeric;
  TTDSCommandContext::GetDBNumericFromRow(info.Precision, info.Scale, numeric, cell.Size, cell.Data);
  char text[kMaxScaledDecimalText];
  size_t whole;
  const size_t length = WriteNumericText(numeric, column.Separator, text, whole);
  if (column.Room < 0 || int64_t(length) > column.Room) return TOuterCellState::ocNotWritten;
  if (column.Indicator && column.Indicator != column.Length)
    StoreLength(AtRow(column.Indicator, column.LengthStride, row), 0);
  uint8_t* dest = column.Data + intptr_t(row) * column.DataStride;
  if (column.WideText) {
    auto* out = reinterpret_cast<char16_t*>(dest);
    for (size_t i = 0; i < length; ++i) out[i] = char16_t(uint8_t(text[i]));
    out[length] = 0;
  } else {
    std::memcpy(dest, text, length);
    dest[length] = 0;
  }
  const int64_t written = int64_t(length) * (column.WideText ? 2 : 1);
  if (column.Length) StoreLength(AtRow(column.Length, column.LengthStride, row), written);
  return TOuterCellState::ocWritten;
}

[[gnu::always_inline]] inline bool TTDS7RecordSet::WriteOuterCell(size_t index, size_t row, const TTDSCellView& cell) {
  FOuterCellStates[index] = WriteCell(FOuterColumns[index], FOuterCells[index], row, cell);
  return FOuterCellStates[index] == TOuterCellState::ocWritten;
}

// The cells of the outer columns go into the caller's buffers, those the
// caller moves itself into the record (every cell too for a whole record).
bool TTDS7RecordSet::ReadRowToOuterColumns(void* recBuf, size_t row, bool wholeRecord, bool& reported) {
  return ReadResultRowBy(false, [&](TTDS7CommandContext& context, std::optional<std::string>& refusal) {
    return context.ReadRowCells([&](bool hasNullBitmap) {
      TakeRowCells(context, hasNullBitmap, refusal, [&](size_t column, const TTDSCellView& cell) {
        const int32_t outer = column < FOuterOfColumn.size() ? FOuterOfColumn[column] : SkippedColumn;
        if (outer >= 0) {
          if (!WriteOuterCell(size_t(outer), row, cell)) reported = true;
          if (!wholeRecord) return;
        } else if (outer == SkippedColumn && !wholeRecord) {
          return;
        }
        const TColumnField& target = FColumnFields[column];
        if (target.Field) PutCellIntoBuffer(target, recBuf, cell);
      });
    });
  });
}

// ---- rows held a column at a time ----

bool TTDS7RecordSet::ReadHeldRow() {
  // Held cells are decoded later, one at a time: none is refused here.
  return ReadResultRowBy(false, [&](TTDS7CommandContext& context, std::optional<std::string>&) {
    return context.ReadRowCells([&](bool hasNullBitmap) {
      const size_t count = context.Fields.size();
      FHeldFields = &context.Fields;
      StartHeldRow(count);
      for (size_t column = 0; column < count; ++column) {
        const TTDSCellView cell = context.NextCell(column, hasNullBitmap);
        HoldCell(column, cell.Data, cell.Size, cell.IsNull);
      }
    });
  });
}

TTDSCellView TTDS7RecordSet::HeldCell(const TFieldDesc& field) {
  // The columns of the row read last; a new result's columns end the row.
  if (!FHeldFields || HeldColumns() != FHeldFields->size()) RaiseHeldRowGone();
  const THeldCellView cell = HeldCellAt(field.ActualFieldNo);
  return TTDSCellView{cell.Data, cell.Size, cell.IsNull, nullptr};
}

bool TTDS7RecordSet::CanHoldRows() const { return FHoldRows; }

void TTDS7RecordSet::DecodeHeldCell(const TFieldDesc& field, void* recBuf) {
  if (!TakesColumn(field)) throw Exception("Field " + Utf16ToUtf8(field.Name) + " takes no column of the result");
  PutCellIntoBuffer(FColumnFields[size_t(field.ActualFieldNo)], recBuf, HeldCell(field));
}

TOuterWrite TTDS7RecordSet::HeldWrite(const TFieldDesc& field, TOuterWrite wanted) {
  if (!TakesColumn(field)) return TOuterWrite::owRecord;
  // A decimal or numeric the record would hold as a numeric structure (not money).
  if (wanted == TOuterWrite::owDecimalText)
    return (field.DataType() == dtODBCNumeric || field.DataType() == dtODBCDecimal) &&
                   field.SubDataType() != stCurrency
               ? wanted
               : TOuterWrite::owRecord;
  return DirectWrite(field, wanted);
}

uint8_t TTDS7RecordSet::HeldRawSize(const TFieldDesc& field) const {
  return TakesColumn(field) ? RawCellSize(field) : 0;
}

TOuterCellState TTDS7RecordSet::WriteHeldCell(const TOuterColumn& column) {
  const TFieldDesc& field = *column.Field;
  const TTDSCellView cell = HeldCell(field);
  const TOuterCell plan{&(*FHeldFields)[size_t(field.ActualFieldNo)], RawCellSize(field),
                        &FColumnFields[size_t(field.ActualFieldNo)]};
  // Decimals as text are written for held cells only (WriteCell takes their nulls).
  if (column.Write == TOuterWrite::owDecimalText && !cell.IsNull) return WriteDecimalText(column, *plan.Info, 0, cell);
  // Text that does not fit is read in parts by the general path.
  const TOuterCellState state = WriteCell(column, plan, 0, cell);
  return state == TOuterCellState::ocTruncated ? TOuterCellState::ocNotWritten : state;
}

namespace {

// Text into a field's slot, in place (cut to the slot's room) or as a heap
// string; blanks at its end dropped after the cut when `trim`. The units stored.
template <class Ch>
size_t StoreText(TStringHeap& heap, uint8_t* slot, const std::basic_string<Ch>& text, bool inPlace, size_t room,
                 bool trim) {
  size_t n = inPlace ? std::min(text.size(), room) : text.size();
  if (trim)
    while (n > 0 && text[n - 1] == Ch(' ')) --n;
  if (!inPlace) {
    if constexpr (sizeof(Ch) == 1) StoreRef(slot, heap.AllocStr(text.data(), false, int64_t(n)));
    else StoreRef(slot, heap.AllocWideStr(text.data(), false, int64_t(n)));
    return n;
  }
  std::memcpy(slot, text.data(), n * sizeof(Ch));
  std::memset(slot + n * sizeof(Ch), 0, sizeof(Ch));
  return n;
}

}  // namespace

void TTDS7RecordSet::StoreAnsiText(const TColumnField& column, const TTDSFieldInfo& info, void* recBuf,
                                   uint8_t* slot, const TTDSCellView& cell) {
  const TFieldDesc& field = *column.Field;
  const bool inPlace = field.DataType() == dtAStr;
  // Text of a page the decoder takes alone goes from the cell into the slot
  // in one pass, as a bound column's does (not through UTF-16 and a heap string).
  if (inPlace && column.AnsiDecoder && column.AnsiDecoder->Direct() && !TrimFor(field)) {
    size_t whole = 0, placed = 0;
    column.AnsiDecoder->Decode(cell.Data, cell.Size, slot, size_t(field.Size), whole, placed);
    KeepTextLength(field, recBuf, slot, placed, false);
    return;
  }
  const AnsiString text = Command()->Context().GetAnsiStringFromRow(info, cell.Data, cell.Size);
  const size_t n = StoreText(StringHeap(), slot, text, inPlace, size_t(field.Size - 1), TrimFor(field));
  KeepTextLength(field, recBuf, text.data(), n, false);
}

void TTDS7RecordSet::StoreWideText(const TFieldDesc& field, const TTDSFieldInfo& info, void* recBuf, uint8_t* slot,
                                   const TTDSCellView& cell) {
  const WideString text = Command()->Context().GetWideStringFromRow(info, cell.Data, cell.Size);
  const size_t n = StoreText(StringHeap(), slot, text, field.DataType() == dtWStr, field.Length, TrimFor(field));
  KeepTextLength(field, recBuf, text.data(), n, true);
}

void TTDS7RecordSet::StoreBytes(const TFieldDesc& field, uint8_t* slot, const TTDSCellView& cell) {
  const size_t size = cell.Size;
  if (size > field.Length)
    throw Exception("Cell of " + std::to_string(size) + " bytes is longer than field " + Utf16ToUtf8(field.Name) +
                    " (" + std::to_string(field.Length) + ")");
  // An empty value may come without an address (a held cell): CopyBuffer copies nothing then.
  switch (field.DataType()) {
    case dtBytes:
      std::memset(slot, 0, field.Length);
      CopyBuffer(cell.Data, slot, size);
      break;
    case dtVarBytes:
      Store(slot, uint16_t(size));
      CopyBuffer(cell.Data, slot + 2, size);
      break;
    default: {  // dtExtVarBytes: a heap buffer of the length word and the bytes
      const size_t room = (field.Fixed ? field.Length : size) + 2;
      auto* buf = static_cast<uint8_t*>(StringHeap().NewBuf(int64_t(room)));
      std::memset(buf, 0, room);
      Store(buf, uint16_t(size));
      CopyBuffer(cell.Data, buf + 2, size);
      StoreRef(slot, buf);
    }
  }
}

bool TTDS7RecordSet::StoreFixedCell(const TFieldDesc& field, const TTDSFieldInfo& info, uint8_t* slot,
                                    const TTDSCellView& cell) {
  const uint8_t* buf = cell.Data;
  const size_t len = cell.Size;
  switch (field.DataType()) {
    case dtInt8: case dtUInt8: Store(slot, LoadCellInteger<uint8_t>(cell)); break;
    case dtInt16: Store(slot, LoadCellInteger<int16_t>(cell)); break;
    case dtUInt16: Store(slot, LoadCellInteger<uint16_t>(cell)); break;
    case dtInt32: Store(slot, LoadCellInteger<int32_t>(cell)); break;
    case dtUInt32: Store(slot, LoadCellInteger<uint32_t>(cell)); break;
    case dtInt64: Store(slot, LoadCellInteger<int64_t>(cell)); break;
    case dtUInt64: Store(slot, LoadCellInteger<uint64_t>(cell)); break;
    case dtSingle: {
      float value = 0;
      std::memcpy(&value, buf, std::min(len, sizeof value));
      Store(slot, value);
      break;
    }
    case dtFloat: {
      double value = 0;
      if (field.SubDataType() == stFromDecimal) {
        value = TTDSCommandContext::GetDBNumericAsDoubleFromRow(info.Precision, info.Scale, len, buf);
      } else if (len == sizeof(float)) {
        // A REAL column: its own 4-byte form, never an integer.
        float single = 0;
        std::memcpy(&single, buf, sizeof single);
        value = single;
      } else {
        std::memcpy(&value, buf, std::min(len, sizeof value));
      }
      Store(slot, value);
      break;
    }
    case dtCurrency: Store(slot, double(TTDSCommandContext::GetCurrencyAsBcdFromRow(buf, len)) / 10000.0); break;
    case dtBCD:
      Store(slot, field.SubDataType() == stFromDecimal
                      ? TTDSCommandContext::GetDBNumericAsBcdFromRow(info.Precision, info.Scale, len, buf)
                      : TTDSCommandContext::GetCurrencyAsBcdFromRow(buf, len));
      break;
    case dtFMTBCD: {
      TBcd bcd{};
      TTDSCommandContext::GetDBNumericAsFmtBcdFromRow(info.Precision, info.Scale, bcd, len, buf);
      Store(slot, bcd);
      break;
    }
    case dtSQLTimeStamp: {
      TSQLTimeStamp stamp{};
      TTDSCommandContext::GetSQLTimeStampFromRow(info.TdsFieldType, info.Scale, stamp, buf, len);
      Store(slot, stamp);
      break;
    }
    case dtSQLTimeStampOffset: {
      TSQLTimeStampOffset stamp{};
      TTDSCommandContext::GetSQLTimeStampOffsetFromRow(info.Scale, len, stamp, buf);
      // The record holds the time at the offset, as the value was written.
      SQLTimeStampOffsetFromUtc(stamp, stamp);
      Store(slot, stamp);
      break;
    }
    case dtBool: Store(slot, int16_t(len > 0 && buf[0] != 0 ? 1 : 0)); break;
    case dtODBCDate: {
      TODBCDate date;
      TTDSCommandContext::GetODBCDateFromRow(buf, len, date);
      Store(slot, date);
      break;
    }
    case dtODBCTime: {
      TODBCTime time;
      TTDSCommandContext::GetODBCTimeFromRow(buf, len, info.Scale, time);
      Store(slot, time);
      break;
    }
    case dtODBCNumeric: case dtODBCDecimal: {
      SqlNumericStruct numeric{};
      if (field.SubDataType() == stCurrency) TTDSCommandContext::GetCurrencyAsDBNumericFromRow(buf, len, numeric);
      else TTDSCommandContext::GetDBNumericFromRow(info.Precision, info.Scale, numeric, len, buf);
      Store(slot, numeric);
      break;
    }
    case dtODBCGuid:
      if (len != 16) throw ETDSProtocolError("A GUID of " + std::to_string(len) + " bytes");
      std::memcpy(slot, buf, 16);
      break;
    case dtODBCBit: *slot = len > 0 && buf[0] != 0 ? 1 : 0; break;
    default: return false;
  }
  return true;
}

void TTDS7RecordSet::PutCellIntoBuffer(const TColumnField& column, void* recBuf, const TTDSCellView& cell) {
  const TFieldDesc& field = *column.Field;
  TTDS7CommandContext& context = Command()->Context();
  const TTDSFieldInfo& info = context.Fields[size_t(field.ActualFieldNo)];
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field.Offset;
  const uint16_t type = field.DataType();
  static_cast<uint8_t*>(recBuf)[column.NullByte] = cell.IsNull ? 1 : 0;
  if (cell.IsNull) {
    if (field.IsBlob()) StoreRef(slot, CreateFieldBlob(field).Detach());
    else if (type == dtVariant) StoreRef(slot, MakeShared<TVariantObject>().Detach());
    return;
  }
  // Row versions are binary: other cells skip the type test, which costs as much as storing them.
  const bool binary = type == dtBytes || type == dtVarBytes || type == dtExtVarBytes;
  auto* sqlField = binary ? dynamic_cast<const TSqlFieldDesc*>(&field) : nullptr;
  if (sqlField && sqlField->IsTimestamp && sqlField->TableInfo) {
    if (cell.Size != 8) throw ETDSProtocolError("A row version of " + std::to_string(cell.Size) + " bytes");
    uint64_t version = 0;
    for (size_t i = 0; i < cell.Size; ++i) version = (version << 8) | cell.Data[i];
    if (auto* table = dynamic_cast<TSqlTableInfo*>(sqlField->TableInfo))
      table->MaxTimestamp = std::max(table->MaxTimestamp, version);
  }
  if (StoreFixedCell(field, info, slot, cell)) return;
  const uint8_t* buf = cell.Data;
  const size_t len = cell.Size;
  switch (type) {
    case dtAStr: case dtExtAStr: StoreAnsiText(column, info, recBuf, slot, cell); break;
    case dtWStr: case dtExtWStr: StoreWideText(field, info, recBuf, slot, cell); break;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: StoreBytes(field, slot, cell); break;
    case dtBlob: case dtMemo: case dtWideMemo: case dtXml: {
      Ref<TBlob> blob = CreateFieldBlob(field);
      const TStoreBlobType mode = type == dtBlob || type == dtXml
                                      ? TStoreBlobType::sbImage
                                      : (IsNationalField(field) ? TStoreBlobType::sbWide : TStoreBlobType::sbAnsi);
      if (cell.Whole) context.StoreComplexData(*cell.Whole, *blob, mode, info.Collation);
      else context.StoreComplexData(WholeOf(cell), *blob, mode, info.Collation);
      blob->Commit();  // the value as read is no change: nothing to roll back to
      StoreRef(slot, blob.Detach());
      break;
    }
    case dtVariant: {
      TTDSCellValue copy = WholeOf(cell);
      Variant value = context.GetVariantData(copy);
      if (value.IsNull() || value.IsEmpty()) *NullByte(field, recBuf) = 1;
      StoreRef(slot, MakeShared<TVariantObject>(std::move(value)).Detach());
      break;
    }
    case dtGuid: {
      if (len != sizeof(TGuid)) throw ETDSProtocolError("A GUID of " + std::to_string(len) + " bytes");
      TGuid guid;
      std::memcpy(&guid, buf, sizeof guid);
      const std::string text = WideToAnsi(GuidToText(guid));
      std::memcpy(slot, text.c_str(), text.size() + 1);
      break;
    }
    default: RaiseAssertion("Unknown data type " + std::to_string(type), __FILE__, __LINE__);
  }
}

}  // namespace tarnell

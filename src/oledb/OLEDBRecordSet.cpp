/*
 * Runs a command as an OLE DB rowset and copies its rows into the record blocks of the core.
 * ExecCommand requests cursor properties and obtains a result, the describe methods turn its
 * columns into fields, and FillBindings turns the fields into accessors once, before the first
 * fetch. Each row then arrives through GetRowData, partly straight in the record and partly by way
 * of a shared fetch buffer whose values are converted. Row handles, accessors and the rowset are
 * given up in that order, and the next result is asked for only after that.
 */
#include "oledb/OLEDBRecordSet.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "convert/MSDataTypeMap.h"
#include "core/DataTypeCodes.h"
#include "core/KdNumeric.h"
#include "core/KdProps.h"
#include "core/MemData.h"
#include "core/RecordBuffer.h"
#include "oledb/OLEDBProps.h"
#include "oledb/OLEDBStream.h"
#include "oledb/OLEDBTypes.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

using namespace com;

namespace {

constexpr int32_t DBPROPVAL_AO_RANDOM = 2;
constexpr uint16_t kSubTypeWide = 0x8000, kSubTypeNumeric = 202, kSubTypeUDT = 101;

// The fields read through the fetch buffer rather than straight into the
// record: their bound form differs from the record's.
bool IsFetchBlockField(const TFieldDesc& field) {
  switch (field.DataType()) {
    case dtFMTBCD:
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtGuid:
    case dtVarBytes:
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXml: return true;
    // These two take the detour only when DescribeField gave them the numeric subtype, which it
    // does for DBTYPE_NUMERIC columns without a server cursor. Otherwise they are bound straight
    // into the record.
    case dtFloat:
    case dtBCD: return field.SubDataType() == kSubTypeNumeric;
    default: return false;
  }
}

// These types arrive as a stream pointer, not as bytes. Each must also be listed in
// IsFetchBlockField, since FillBindings asks this question only about fields that passed that
// test.
bool IsStreamField(const TFieldDesc& field) {
  const uint16_t type = field.DataType();
  return type == dtBlob || type == dtMemo || type == dtWideMemo || type == dtXml;
}

// The bound form and the value room of a fetch-buffer field.
void FetchForm(const TFieldDesc& field, DBTYPE& type, size_t& size) {
  switch (field.DataType()) {
    case dtFMTBCD:
    case dtFloat:
    case dtBCD: type = DBTYPE_NUMERIC; size = sizeof(DB_NUMERIC); return;
    case dtDate:
    case dtTime:
    case dtDateTime: type = DBTYPE_DBTIMESTAMP; size = sizeof(DBTIMESTAMP); return;
    case dtGuid: type = DBTYPE_GUID; size = sizeof(GUID); return;
    // The room covers the bytes alone. The 2-byte count that precedes them in the record is added
    // by MoveFetchBlockField.
    case dtVarBytes: type = DBTYPE_BYTES; size = field.Length; return;
    // What remains for the default are the stream types, as callers pass only fields accepted by
    // IsFetchBlockField.
    default: type = DBTYPE_IUNKNOWN; size = sizeof(IUnknown*); return;
  }
}

const char* FieldStatusName(DBSTATUS status) {
  switch (status) {
    case 1: return "bad accessor";
    case 2: return "invalid Value";
    case 4: return "data truncated";
    case 5: return "sign mismatch";
    case 6: return "data overflow";
    case 7: return "the provider could not allocate memory in which to return data or a storage object was already open on the rowset. ";
    case 9: return "user did not have permission to write to the column";
    case 10: return "the data value violates the integrity constraints for the column";
    case 11: return "the data value violates the schema's constraint for the column";
    case 12: return "bad status";
    default: return "unknown status";
  }
}

// The provider's exact number in the core's form of the same layout.
SqlNumericStruct ToNumeric(const DB_NUMERIC& n) {
  SqlNumericStruct numeric;
  numeric.precision = n.precision;
  numeric.scale = n.scale;
  numeric.sign = n.sign;
  std::memcpy(numeric.val, n.val, sizeof numeric.val);
  return numeric;
}

std::unique_ptr<TFieldDesc> NewMSFieldDesc(TRecordSetClass recordSetClass) {
  return std::make_unique<TMSFieldDesc>(recordSetClass);
}

}  // namespace

TOLEDBRecordSet::TOLEDBRecordSet() = default;

TOLEDBRecordSet::~TOLEDBRecordSet() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor never throws; the rowset is let go either way.
  }
  // After a successful Close the lines from here on find nothing left to do. After a failed one
  // they drop what is still held, with the rowset last because the rows and accessors belong to
  // it.
  ClearHRow();
  FAccessorBlocks.clear();
  FAccessor.Reset();
  FIRowsetLocate.Reset();
  FIRowset.Reset();
}

std::unique_ptr<TKdCommand> TOLEDBRecordSet::NewDialectCommand() { return std::make_unique<TOLEDBCommand>(); }

TFieldDescClass TOLEDBRecordSet::GetFieldDescType() const { return NewMSFieldDesc; }

// ---- status words ----

DBSTATUS TOLEDBRecordSet::GetStatus(const TFieldDesc& field, const void* recBuf) const {
  // Each record has its values first and then one status word per field, in the order of FieldNo,
  // which starts at 1. With FDataSize 100 and a width of 4, field 3 has its word at 100 + 2 * 4 =
  // 108. FillBindings computes the same offset, so the provider writes the word directly.
  const auto* rec = static_cast<const uint8_t*>(recBuf);
  return LoadValue<DBSTATUS>(rec + FDataSize + (field.FieldNo - 1) * NullIndicatorWidth());
}

void TOLEDBRecordSet::SetStatus(const TFieldDesc& field, void* recBuf, DBSTATUS value) {
  auto* rec = static_cast<uint8_t*>(recBuf);
  StoreValue(rec + FDataSize + (field.FieldNo - 1) * NullIndicatorWidth(), value);
}

bool TOLEDBRecordSet::GetNull(const TFieldDesc& field, void* recBuf) {
  // Child and calculated fields are not bound to a column and have no status from the provider, so
  // the base class answers for them.
  if (field.HasParent() || field.FieldDescKind == TFieldDescKind::fdkCalculated) return TSqlRecordSet::GetNull(field, recBuf);
  if (GetStatus(field, recBuf) != DBSTATUS_S_ISNULL) return false;
  if (field.IsBlob())
    if (auto* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field.Offset); blob && !blob->IsEmpty()) {
      SetStatus(field, recBuf, DBSTATUS_S_OK);
      return false;
    }
  return true;
}

void TOLEDBRecordSet::SetNull(const TFieldDesc& field, void* recBuf, bool value) {
  if (field.HasParent() || field.FieldDescKind == TFieldDescKind::fdkCalculated) {
    TSqlRecordSet::SetNull(field, recBuf, value);
    return;
  }
  SetStatus(field, recBuf, value ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK);
  // The content has to go as well: GetNull would otherwise find a blob that is not empty and turn
  // the field back to not null.
  if (value && field.IsBlob())
    if (auto* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field.Offset)) blob->Clear();
}

namespace {

// A BCD field whose value the provider could not fit into its binding.
void CheckBcdOverflow(const TOLEDBRecordSet& rs, const TFieldDesc& field, const void* recBuf) {
  // The status comes either from the provider or from MoveFetchBlockField, which sets it for a
  // numeric too large for the record's form. The error is thus raised when the field is read, and
  // the rest of the row stays usable.
  if (field.DataType() == dtBCD && !field.HasParent() && field.FieldDescKind == TFieldDescKind::fdkData &&
      rs.GetStatus(field, recBuf) == DBSTATUS_E_DATAOVERFLOW)
    throw Exception("BCD overflow");
}

}  // namespace

void TOLEDBRecordSet::GetField(const TFieldDesc& field, void* recBuf, void* dest, bool& isBlank, bool needConvert) {
  CheckBcdOverflow(*this, field, recBuf);
  TSqlRecordSet::GetField(field, recBuf, dest, isBlank, needConvert);
}

void TOLEDBRecordSet::GetFieldAsVariant(const TFieldDesc& field, void* recBuf, Variant& value, bool useRollback) {
  // Emptied before the check, so that an overflow does not leave the caller with the value of an
  // earlier read.
  value = Variant();
  CheckBcdOverflow(*this, field, recBuf);
  TSqlRecordSet::GetFieldAsVariant(field, recBuf, value, useRollback);
}

WideString TOLEDBRecordSet::AnalyzeFieldStatus(HRESULT hr, const void* recBuf) const {
  // Without a record there are no status words to examine, so errors of calls that involve no row
  // get no field text.
  if (hr == S_OK || hr == DB_S_ERRORSOCCURRED || recBuf == nullptr) return {};
  WideString text;
  for (int i = 0; i < FFields.Count(); ++i) {
    const TFieldDesc& field = *FFields[i];
    if (field.FieldDescKind != TFieldDescKind::fdkData) continue;
    const DBSTATUS status = GetStatus(field, recBuf);
    // These four statuses are not reported as errors, and FieldStatusName has no wording for them.
    if (status == 0 || status == 3 || status == 8 || status == 13) continue;
    // A named field at index 2 with status 6 gives "Field[2] :Price - data overflow (Status =
    // 6h)."; an unnamed one shows its index in place of the name.
    const std::string shown = field.Name.empty() ? std::to_string(i) : ":" + Utf16ToUtf8(field.Name);
    char line[320];
    std::snprintf(line, sizeof line, "Field[%d] %s - %s (Status = %Xh).", i, shown.c_str(), FieldStatusName(status),
                  status);
    if (!text.empty()) text += u"\r\n";
    text += Utf8ToUtf16(line);
  }
  return text;
}

void TOLEDBRecordSet::Check(HRESULT hr, const void* recBuf) {
  // The status words are analysed through a callback, so `recBuf` must stay valid for the length
  // of this call.
  OLEDBCheck(Command()->MSConnection(), hr, [this, recBuf](HRESULT failed) { return AnalyzeFieldStatus(failed, recBuf); });
}

bool TOLEDBRecordSet::IsCancelError(const Exception& e) {
  const auto* error = dynamic_cast<const EOLEDBError*>(&e);
  return error != nullptr && error->ErrorCode() == DB_E_CANCELED;
}

// A failed fetch closes the rowset (FetchRowsIntoBlock) and the rows after it
// with it: only a cancel ends them.
bool TOLEDBRecordSet::FetchFailureEndsRows(const std::exception_ptr& failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return IsCancelError(e);
  } catch (...) {
    return false;
  }
}

// ---- properties ----

bool TOLEDBRecordSet::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propUniqueRecords: FUniqueRecords = value.AsBoolean(); return true;
    case propCursorType: {
      const int32_t code = value.AsInteger();
      // The range is tested before the cast, so FCursorType never receives a number outside the
      // enumeration from here.
      if (code < 0 || code > static_cast<int32_t>(TMSCursorType::ctBaseTable))
        throw EConvertError("Invalid cursor type " + std::to_string(code));
      FCursorType = static_cast<TMSCursorType>(code);
      if (IsServerCursorType(FCursorType)) {
        // A server cursor reads one row at a time, so fetching everything at open is switched off.
        // Local sorting is refused along with it unless updates are cached.
        FFetchAll = false;
        if (!IndexFieldNames().empty() && !CachedUpdates)
          throw Exception("Local sorting is not compatible with server cursor types");
      }
      return true;
    }
    case propRequestSQLObjects: FRequestSQLObjects = value.AsBoolean(); return true;
    case propHideSystemUniqueFields: FHideSystemUniqueFields = value.AsBoolean(); return true;
    case propNotificationMessage:
    case propNotificationService:
    case propNotificationTimeout: return Command()->SetProp(prop, value);
    case propWideStrings: FWideStrings = value.AsBoolean(); return true;
    case propWideMemos: FWideMemos = value.AsBoolean(); return true;
    case propDisableMultipleResults: FDisableMultipleResults = value.AsBoolean(); return true;
    case propBaseTableName: FBaseTableName = value.AsString(); return true;
    default: return TSqlRecordSet::SetProp(prop, value);
  }
}

bool TOLEDBRecordSet::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propUniqueRecords: value = FUniqueRecords; return true;
    case propCursorType: value = static_cast<int32_t>(FCursorType); return true;
    case propWideStrings: value = FWideStrings; return true;
    case propRequestSQLObjects: value = FRequestSQLObjects; return true;
    case propWideMemos: value = FWideMemos; return true;
    case propDisableMultipleResults: value = FDisableMultipleResults; return true;
    case propBaseTableName: value = FBaseTableName; return true;
    default: return TSqlRecordSet::GetProp(prop, value);
  }
}

// ---- execution and results ----

void TOLEDBRecordSet::SetCommandProperties() {
  // Must run before execution, on a command with no results open. The properties are mostly
  // requests and the provider may answer with another kind of cursor, which is why ExecCommand
  // calls DetectActualCursorType when the execution gave a warning.
  KD_ASSERT(FNativeRowset, "FNativeRowset must be True");
  TOLEDBCommand& command = *Command();
  KD_ASSERT(command.MultipleResults() == nullptr, "FCommand.FIMultipleResults must be nil");
  TMSSQLConnection* connection = command.MSConnection();
  const bool compact = connection != nullptr && connection->Provider() == TMSProvider::prCompact;
  const bool server = IsServerCursor();
  if (server) {
    if (DisconnectedMode()) throw Exception("DisconnectedMode not allowed for server cursors");
    // FetchRowsIntoBlock fills only record 0 of a block for a server cursor, so a block must not
    // be larger than one row.
    FFetchRows = 1;
    FFetchAll = false;
  }
  // Several results are requested only for a client-side result on a provider other than Compact,
  // and only when they have not been disabled.
  const bool multiple = !server && !compact && !FDisableMultipleResults;
  command.SetRequestMultipleResults(multiple);
  // Writable through the rowset: not read-only, with CursorUpdate on.
  const bool writable = !FReadOnly && FCursorUpdate;
  // With client version 7 the update interface is demanded of keyset and dynamic cursors; with
  // other versions it is optional and may be refused without failing the call.
  const bool requiredUpdate = connection != nullptr && connection->ClientMajorVer() == 7;
  TOLEDBPropertiesSet set(connection, DBPROPSET_ROWSET);
  set.AddPropInt(DBPROP_ACCESSORDER, DBPROPVAL_AO_RANDOM);
  // Added as optional: a provider that cannot honour such a property goes on without it.
  auto add = [&set](DBPROPID id, bool value) { set.AddPropBool(id, value, false); };
  switch (FCursorType) {
    case TMSCursorType::ctDefaultResultSet:
      if (!compact) {
        // On a notified query unique rows are asked for only when the rows
        // may be written, and then the subscription waits.
        const bool unique = command.Notification() ? FUniqueRecords && !FReadOnly : FUniqueRecords;
        if (command.Notification()) command.SetDelayedSubscription(unique);
        add(DBPROP_UNIQUEROWS, unique);
      }
      add(DBPROP_IColumnsRowset, FRequestSQLObjects);
      if (!compact) {
        add(DBPROP_IMultipleResults, multiple);
        add(DBPROP_SERVERCURSOR, false);
      }
      for (DBPROPID id : {DBPROP_OWNINSERT, DBPROP_OTHERINSERT, DBPROP_OTHERUPDATEDELETE, DBPROP_OWNUPDATEDELETE,
                          DBPROP_IRowsetChange, DBPROP_IRowsetUpdate})
        add(id, false);
      break;
    case TMSCursorType::ctStatic:
      // A static cursor is read-only, so the change interfaces are off. IRowsetLocate and
      // bookmarks are on because static and keyset cursors are positioned by bookmark.
      add(DBPROP_SERVERCURSOR, true);
      for (DBPROPID id : {DBPROP_IRowsetChange, DBPROP_IRowsetUpdate, DBPROP_OTHERINSERT, DBPROP_OTHERUPDATEDELETE,
                          DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE, DBPROP_REMOVEDELETED, DBPROP_IRowsetResynch,
                          DBPROP_CHANGEINSERTEDROWS, DBPROP_SERVERDATAONINSERT, DBPROP_UNIQUEROWS})
        add(id, false);
      add(DBPROP_CANFETCHBACKWARDS, !FUniDirectional);
      for (DBPROPID id : {DBPROP_IRowsetLocate, DBPROP_BOOKMARKS, DBPROP_COMMITPRESERVE, DBPROP_ABORTPRESERVE})
        add(id, true);
      break;
    case TMSCursorType::ctKeyset:
      add(DBPROP_SERVERCURSOR, true);
      add(DBPROP_OTHERINSERT, false);
      for (DBPROPID id : {DBPROP_OTHERUPDATEDELETE, DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE}) add(id, true);
      add(DBPROP_UNIQUEROWS, false);
      add(DBPROP_IMMOBILEROWS, true);
      add(DBPROP_CANFETCHBACKWARDS, !FUniDirectional);
      for (DBPROPID id : {DBPROP_IRowsetLocate, DBPROP_BOOKMARKS, DBPROP_REMOVEDELETED}) add(id, true);
      set.AddPropBool(DBPROP_IRowsetUpdate, writable, requiredUpdate);
      for (DBPROPID id : {DBPROP_CHANGEINSERTEDROWS, DBPROP_COMMITPRESERVE, DBPROP_ABORTPRESERVE}) add(id, true);
      break;
    case TMSCursorType::ctDynamic:
      // A dynamic cursor goes without IRowsetLocate and bookmarks. DetectActualCursorType relies
      // on this difference to tell it from a keyset cursor.
      add(DBPROP_SERVERCURSOR, true);
      add(DBPROP_CANHOLDROWS, false);
      for (DBPROPID id : {DBPROP_OTHERINSERT, DBPROP_OTHERUPDATEDELETE, DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE,
                          DBPROP_REMOVEDELETED})
        add(id, true);
      for (DBPROPID id : {DBPROP_CHANGEINSERTEDROWS, DBPROP_SERVERDATAONINSERT, DBPROP_UNIQUEROWS, DBPROP_IMMOBILEROWS})
        add(id, false);
      add(DBPROP_CANFETCHBACKWARDS, !FUniDirectional);
      for (DBPROPID id : {DBPROP_IRowsetLocate, DBPROP_IRowsetScroll, DBPROP_BOOKMARKS, DBPROP_LITERALBOOKMARKS})
        add(id, false);
      set.AddPropBool(DBPROP_IRowsetUpdate, writable, requiredUpdate);
      add(DBPROP_COMMITPRESERVE, true);
      add(DBPROP_ABORTPRESERVE, true);
      break;
    // Nothing beyond the access order is requested for a base table.
    case TMSCursorType::ctBaseTable: break;
  }
  set.SetProperties(command.CommandProperties());
}

// Works out from four properties which cursor the provider really opened. No server cursor means
// the default result set; a server cursor that does not see others' updates is static; one that
// does is keyset with IRowsetLocate and dynamic without it. If a keyset was asked for and a static
// one came, FCursorType becomes ctStatic, the record set becomes read-only when CursorUpdate is
// on, and the owner is told through CursorTypeChanged.
void TOLEDBRecordSet::DetectActualCursorType() {
  TOLEDBCommand& command = *Command();
  TOLEDBPropertiesGet get(command.MSConnection(), DBPROPSET_ROWSET);
  // The order matters, since `flag` below addresses the answers by these positions, 0 to 3.
  for (DBPROPID id : {DBPROP_SERVERCURSOR, DBPROP_OTHERUPDATEDELETE, DBPROP_IRowsetLocate, DBPROP_IRowsetUpdate})
    get.AddPropId(id);
  std::vector<Variant> values;
  // An open rowset tells what was really granted. Without one, the command's own properties have
  // to do.
  if (command.Result()) {
    values = get.GetProperties(QueryInterfaceOrRaise<IRowsetInfo>(command.Result().Get()).Get());
  } else {
    KD_ASSERT(command.CommandProperties() != nullptr, "no command properties to read the cursor type from");
    values = get.GetProperties(command.CommandProperties());
  }
  // A property the provider did not return, or returned as something other than a boolean, counts
  // as false.
  auto flag = [&values](size_t i) { return values[i].Type() == varBoolean && values[i].AsBoolean(); };
  TMSCursorType actual;
  bool readOnly = FReadOnly;
  if (!flag(0)) {
    actual = TMSCursorType::ctDefaultResultSet;
  } else if (!flag(1)) {
    actual = TMSCursorType::ctStatic;
    readOnly = true;
  } else {
    actual = flag(2) ? TMSCursorType::ctKeyset : TMSCursorType::ctDynamic;
    readOnly = !flag(3);
  }
  // Evaluated before FCursorType is overwritten, so that it still goes by the cursor that was
  // requested.
  const bool readOnlyChanged = IsServerCursor() && FCursorUpdate && readOnly != FReadOnly;
  if (actual == FCursorType && !readOnlyChanged) return;
  if (readOnlyChanged) FReadOnly = readOnly;
  FCursorType = actual;
  // The rowset being opened is read as the cursor it is.
  if (FOpenCursorType) FOpenCursorType = CursorTypeToRead();
  KD_ASSERT(static_cast<bool>(CursorTypeChanged), "CursorTypeChanged must be assigned");
  try {
    CursorTypeChanged(actual);
  } catch (...) {
    // If the handler refuses the new type, the result is given up, so the command is not left with
    // an open rowset nobody will read.
    command.ReleaseResults();
    throw;
  }
}

void TOLEDBRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  TOLEDBCommand& command = *Command();
  if (!FNativeRowset || command.GetCursorState() == TCursorState::csExecuted) {
    // A result handed on from the last one (next result): nothing to run.
    command.SetCommandType(TCommandType::ctCursor);
    return;
  }
  // The interfaces taken here are let go on both ways out, by the ReleaseIntf in the handler and
  // by the one after it. A new early return in between would have to do the same.
  command.QueryIntf();
  try {
    SetCommandProperties();
    TSqlRecordSet::ExecCommand(iters, offset);
    // Statements before the first result with rows gave only counts.
    if (!command.Result() && command.MultipleResults()) command.GetNextResult();
    if (command.LastExecWarning()) DetectActualCursorType();
  } catch (...) {
    command.ReleaseIntf();
    if (command.CommandType() != TCommandType::ctCursor) command.SetCursorState(TCursorState::csInactive);
    throw;
  }
  command.ReleaseIntf();
  // The presence of a rowset decides what the command was. With rows it stays csExecuted, which
  // makes a later ExecCommand return at the top without running the statement twice; without rows
  // it becomes an inactive statement.
  const bool rows = static_cast<bool>(command.Result());
  command.SetCommandType(rows ? TCommandType::ctCursor : TCommandType::ctStatement);
  command.SetCursorState(rows ? TCursorState::csExecuted : TCursorState::csInactive);
}

void TOLEDBRecordSet::RequestFieldDescs() {
  TOLEDBCommand& command = *Command();
  // An unknown command type means nothing has run yet, so the statement is executed just to learn
  // its columns. That run is undone below, and the command returns to ctUnknown, so that a later
  // open executes it properly.
  const bool ownRun = command.CommandType() == TCommandType::ctUnknown;
  if (ownRun) ExecCommand(1, 0);
  TKdTablesInfo& tables = TablesInfo();
  tables.BeginUpdate();
  try {
    if (command.Result()) {
      // The columns rowset is used only for a result of the own command for which SQL objects were
      // requested. A foreign rowset is described from IColumnsInfo.
      if (FNativeRowset && FRequestSQLObjects) DescribeFieldsFromColumnsRowset(command.Result().Get());
      else DescribeFieldsFromColumnsInfo(command.Result().Get());
    }
  } catch (...) {
    tables.EndUpdate();
    if (ownRun) CloseResult();
    throw;
  }
  tables.EndUpdate();
  if (ownRun) {
    command.ReleaseResults();
    command.SetCursorState(TCursorState::csInactive);
    command.SetCommandType(TCommandType::ctUnknown);
  }
  // Checked after the cleanup, so the command is already back in its earlier state when this
  // raises.
  if (FFields.Empty()) throw Exception("SQL statement doesn't return rows");
  FillTablesInfo();
}

bool TOLEDBRecordSet::DescribeField(const WideString& name, const WideString& actualName, TMSFieldDesc& field,
                                    uint64_t columnSize, int scale, int precision, bool isAutoInc, uint32_t flags,
                                    uint16_t oleDBType, uint64_t ordinal) {
  // Fills one field from a column's description, whichever of the two describe methods read it.
  // Returns false when no internal type fits, and the caller then decides whether to skip the
  // column or raise. By that time the field may be partly filled, so it must not be added.
  TOLEDBCommand& command = *Command();
  TMSSQLConnection* connection = command.MSConnection();
  const TMSProvider provider = connection ? connection->Provider() : TMSProvider::prSQL;
  const auto size = static_cast<int32_t>(std::min<uint64_t>(columnSize, INT32_MAX));
  // Precision takes precedence over size: decimal(10,2) has a DBLength of 10, while varchar(50),
  // whose precision is 0, has 50. The mapping rules below are matched against this number.
  field.DBLength = precision != 0 ? precision : size;
  field.DBScale = scale;
  field.DBType = TMSConverterManager::GetDBType(oleDBType, flags, field.DBLength);
  uint16_t type = dtUnknown;
  // A mapping rule that matches the column decides the type alone. The provider-based mapping and
  // the turning of long strings into memos apply only without one.
  if (const TFetchConverter* converter = GetMapFetchConverter(name, field.DBType, field.DBLength, field.DBScale)) {
    type = converter->FInternalDataType;
  } else {
    const bool wideMemos = connection ? connection->Options().WideMemos : FWideMemos;
    if (!OLEDBTypeToInternalType(oleDBType, (flags & DBCOLUMNFLAGS_ISLONG) != 0,
                                 (flags & DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0, provider, type, wideMemos, FWideStrings,
                                 scale, precision, command.SensibleBCDMapping(), command.CalcEnableFMTBCD(),
                                 command.CalcEnableBCD()))
      return false;
    // With long strings off, 255 is the last size kept as a string; a column of 256 becomes a memo
    // of the same width of character.
    if (!FLongStrings && size > 255) type = type == dtAStr ? dtMemo : type == dtWStr ? dtWideMemo : type;
  }
  field.SetDataType(type);
  field.SetSubDataType(0);
  // A native result names its unnamed and repeated columns; a foreign rowset keeps its names.
  WideString unique = name;
  // Tries __COLUMN1, __COLUMN2 and so on until a name is free. For columns "id", "id" and an
  // unnamed one the fields are "id", "__COLUMN1" and "__COLUMN2".
  for (int n = 1; FNativeRowset && (unique.empty() || FFields.FindField(unique) != nullptr); ++n)
    unique = u"__COLUMN" + Utf8ToUtf16(std::to_string(n));
  field.Name = unique;
  field.ActualName = actualName.empty() ? field.Name : actualName;
  field.ActualFieldNo = static_cast<int32_t>(ordinal);
  field.Fixed = (flags & DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0;
  field.IsKey = (flags & DBCOLUMNFLAGS_KEYCOLUMN) != 0;
  // On Compact either of the two flags makes a column nullable; on other providers only ISNULLABLE
  // does.
  const uint32_t nullable = provider == TMSProvider::prCompact ? (DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_MAYBENULL)
                                                               : DBCOLUMNFLAGS_ISNULLABLE;
  field.Required = (flags & nullable) == 0;
  field.Nullable = !field.Required;
  field.IsTimestamp = (flags & DBCOLUMNFLAGS_ISROWVER) != 0;
  field.IsLong = (flags & DBCOLUMNFLAGS_ISLONG) != 0;
  field.ReadOnly = (flags & (0x4 | DBCOLUMNFLAGS_WRITEUNKNOWN)) == 0;
  // Without a server cursor the provider's missing write flags are overruled, and only row version
  // and auto-increment columns stay read-only.
  if (field.ReadOnly && !IsServerCursor()) field.ReadOnly = field.IsTimestamp || isAutoInc;
  field.IsAutoIncrement = isAutoInc;
  // A first value for every type; several cases below replace it once the length has been capped.
  field.Size = GetRecordSetClass()->GetBufferSize(type, size);
  switch (type) {
    case dtAStr:
    case dtWStr:
      // Length has 16 bits, so larger sizes are capped at 65535 rather than wrapping round. Size
      // is then computed anew from the capped length, so the two agree.
      field.Length = static_cast<uint16_t>(oleDBType == DBTYPE_VARIANT ? 8000 : std::min(size, 65535));
      if (oleDBType == DBTYPE_WSTR) field.SetSubDataType(kSubTypeWide);
      field.Size = GetRecordSetClass()->GetBufferSize(type, field.Length);
      break;
    case dtInt16: case dtInt32: case dtInt64: case dtUInt8: case dtUInt16: case dtUInt32: case dtUInt64:
    case dtDate: case dtTime: case dtBool:
      break;
    case dtSingle: field.Scale = static_cast<uint16_t>(scale); field.Length = 7; break;
    case dtFloat:
      field.Scale = static_cast<uint16_t>(scale);
      field.Length = static_cast<uint16_t>(oleDBType == DBTYPE_R8 ? 15 : precision);
      break;
    case dtCurrency:
    case dtBCD: field.Scale = static_cast<uint16_t>(scale); field.Length = static_cast<uint16_t>(precision); break;
    case dtFMTBCD:
      // A numeric holds at most 38 digits, and its scale may not exceed its length: precision 50
      // with scale 45 becomes 38 and 38.
      field.Length = static_cast<uint16_t>(std::min(precision, 38));
      field.Scale = static_cast<uint16_t>(std::min(scale, int(field.Length)));
      break;
    case dtDateTime: field.Size = 8; break;
    case dtSQLTimeStamp: field.Size = sizeof(TSQLTimeStamp); break;
    case dtBytes:
    case dtVarBytes:
      field.Length = static_cast<uint16_t>(std::min(size, 8000));
      field.Size = GetRecordSetClass()->GetBufferSize(type, field.Length);
      break;
    case dtBlob: case dtMemo: case dtWideMemo: case dtXml:
      // A long column keeps the length it had, since the size reported for it is no useful limit.
      if (!field.IsLong) field.Length = static_cast<uint16_t>(std::min(size, 65535));
      if (oleDBType == DBTYPE_WSTR || oleDBType == DBTYPE_XML) field.SetSubDataType(kSubTypeWide);
      if (oleDBType == DBTYPE_UDT) field.SetSubDataType(kSubTypeUDT);
      break;
    case dtGuid: field.Length = 38; break;
    // A type without a case above is refused even if a mapping rule chose it.
    default: return false;
  }
  // This subtype sends the field through the fetch buffer as an exact DB_NUMERIC.
  // IsFetchBlockField tests it for dtFloat and dtBCD; dtFMTBCD goes that way regardless.
  if ((type == dtFloat || type == dtBCD || type == dtFMTBCD) && oleDBType == DBTYPE_NUMERIC && !IsServerCursor())
    field.SetSubDataType(kSubTypeNumeric);
  return true;
}

void TOLEDBRecordSet::DescribeFieldsFromColumnsInfo(IUnknown* source) {
  ComPtr<IColumnsInfo> info = QueryInterfaceOrRaise<IColumnsInfo>(source);
  DBORDINAL count = 0;
  TTaskMemoryPair<DBCOLUMNINFO> described;
  Check(info->GetColumnInfo(&count, &described.Items, &described.Strings));
  // The provider's count leaves out the hidden key columns although its array contains them, so
  // the loop is extended to reach them.
  if (count > 0) count += ShownHiddenColumnCount(source);
  DBCOLUMNINFO* columns = described.Items;
  std::unique_ptr<TFieldDesc> bookmark;
  for (DBORDINAL i = 0; i < count; ++i) {
    DBCOLUMNINFO& column = columns[i];
    std::unique_ptr<TFieldDesc> created = CreateFieldDesc();
    auto& field = static_cast<TMSFieldDesc&>(*created);
    const WideString name = column.pwszName ? WideString(column.pwszName) : WideString();
    // The column id holds the name in the base table when it is of the name kind. An alias then
    // remains in `name`, and without such an id both are the same.
    const WideString actualName = column.columnid.eKind == DBKIND_NAME && column.columnid.uName.pwszName
                                      ? WideString(column.columnid.uName.pwszName)
                                      : name;
    // 255 marks a precision or scale that does not apply. Left as it is, DescribeField would take
    // it for a real precision and use it as the column's length.
    if (column.bPrecision == 255) column.bPrecision = 0;
    if (column.bScale == 255) column.bScale = 0;
    if (!DescribeField(name, actualName, field, column.ulColumnSize, column.bScale, column.bPrecision, false,
                       column.dwFlags, column.wType, column.iOrdinal)) {
      if (!FNativeRowset) continue;  // a column of a foreign rowset without internal type is left out
      RaiseUnknownFieldType(name, column.wType);
    }
    AddDescribedField(std::move(created), bookmark);
  }
  // The bookmark is added after the loop, so the other fields are numbered from 1 without a gap.
  if (bookmark) AppendField(std::move(bookmark));
}

// The key columns the provider adds for unique rows follow the visible ones
// in its column array without being counted; they are described too when
// they are to be shown. The result tells how many (the command has let go
// of its properties once it ran).
DBORDINAL TOLEDBRecordSet::ShownHiddenColumnCount(IUnknown* result) {
  TMSSQLConnection* connection = Command()->MSConnection();
  // The extra columns exist only if unique rows were requested, and they are wanted only if they
  // are not to be hidden. A foreign rowset or a client of version 7 or below counts as having
  // none.
  if (!FNativeRowset || !FUniqueRecords || FHideSystemUniqueFields || connection == nullptr ||
      connection->ClientMajorVer() <= 7)
    return 0;
  ComPtr<IRowsetInfo> info = QueryInterfaceOrRaise<IRowsetInfo>(result);
  TOLEDBPropertiesGet get(connection, DBPROPSET_ROWSET);
  get.AddPropId(DBPROP_HIDDENCOLUMNS);
  const Variant value = get.GetProperties(info.Get())[0];
  return value.IsNullOrEmpty() ? 0 : static_cast<DBORDINAL>(std::max(value.AsInteger(), 0));
}

void TOLEDBRecordSet::RaiseUnknownFieldType(const WideString& name, uint16_t oleDBType) {
  char text[160];
  std::snprintf(text, sizeof text, "Unknown field type \"%s\" (OLE DB code = %Xh)", Utf16ToUtf8(name).c_str(),
                oleDBType);
  throw Exception(text);
}

void TOLEDBRecordSet::AddDescribedField(std::unique_ptr<TFieldDesc> field, std::unique_ptr<TFieldDesc>& bookmark) {
  if (field->ActualFieldNo == 0) {
    // The bookmark column waits to come last, hidden.
    field->Hidden = true;
    bookmark = std::move(field);
    return;
  }
  AppendField(std::move(field));
}

void TOLEDBRecordSet::AppendField(std::unique_ptr<TFieldDesc> field) {
  // Numbers must run from 1 without gaps, because GetStatus, SetStatus and FillBindings derive the
  // place of the status word from them.
  field->FieldNo = static_cast<uint16_t>(FFields.Count() + 1);
  FFields.Add(std::move(field));
}

// Makes a rowset from outside the current result. Close must come first, since CloseCore sets
// FNativeRowset back to true and would undo the mark set here. The command is left as csExecuted,
// so opening the record set reads this rowset and runs no statement. It is read-only from here on.
void TOLEDBRecordSet::SetIRowset(ComPtr<IUnknown> rowset) {
  Close();
  UnPrepare();
  TOLEDBCommand& command = *Command();
  command.ReleaseResults();
  command.Result() = std::move(rowset);
  FNativeRowset = false;
  FReadOnly = true;
  command.SetCursorState(TCursorState::csExecuted);
  command.SetCommandType(TCommandType::ctCursor);
}

// True means there may be another result, not that there is one with rows. While the current
// rowset is open the answer is false.
bool TOLEDBRecordSet::HasNextResult() { return !FIRowset && (Command()->Result() || Command()->MultipleResults()); }

bool TOLEDBRecordSet::CheckNextResult() {
  TOLEDBCommand& command = *Command();
  if (FIRowset) return false;
  // Uses a result that EndOfResult has already fetched, and only otherwise asks the command for
  // the next one.
  if (!command.Result() && !command.GetNextResult()) return false;
  command.SetCursorState(TCursorState::csExecuted);
  command.SetCommandType(TCommandType::ctCursor);
  return true;
}

void TOLEDBRecordSet::AssignToNextResult(TSqlRecordSet& dest) {
  auto* target = dynamic_cast<TOLEDBRecordSet*>(&dest);
  KD_ASSERT(target != nullptr && target != this, "AssignToNextResult needs another record set of the OLE DB family");
  TOLEDBCommand& command = *Command();
  if (!command.Result() && command.MultipleResults()) command.GetNextResult();
  if (!command.Result()) throw Exception("Query does not return next result set");
  TOLEDBCommand& to = *target->Command();
  // The rowset is handed over, not shared. The remaining results stay with this command, so a
  // further call can pass on the one after.
  to.Result() = std::move(command.Result());
  to.SetRowsAffected(command.RowsAffected());
  // Executed already: the target's Open reads the result without running its command.
  to.SetCommandType(TCommandType::ctCursor);
  to.SetCursorState(TCursorState::csExecuted);
}

void TOLEDBRecordSet::EndOfResult() {
  TOLEDBCommand& command = *Command();
  // Fetches the next result ahead of time, unless one is already waiting.
  if (command.MultipleResults() && !command.Result()) command.GetNextResult();
  if (command.GetCursorState() == TCursorState::csFetching || command.GetCursorState() == TCursorState::csFetchingAll)
    command.SetCursorState(TCursorState::csFetched);
}

void TOLEDBRecordSet::CloseResult() {
  // The order is fixed: row handles are released through the rowset and accessors through
  // FAccessor, so both must go before the interfaces. With OpenNext set the command keeps its
  // results, because the next one is to be opened from them.
  ClearHRow();
  FreeFetchBuffer();
  ReleaseAccessors();
  FIRowsetLocate.Reset();
  FIRowsetUpdate.Reset();
  FIRowset.Reset();
  if (!Command()->OpenNext()) Command()->ReleaseResults();
}

void TOLEDBRecordSet::CloseCore() {
  // Closed, even by a failure here, the record set goes by its properties again.
  struct TForgetOpenType {
    std::optional<TMSCursorType>& Type;
    ~TForgetOpenType() { Type.reset(); }
  } forget{FOpenCursorType};
  TOLEDBCommand& command = *Command();
  CloseResult();
  command.SetCursorState(TCursorState::csInactive);
  // A prepared command keeps its type. Any other returns to ctUnknown, which RequestFieldDescs
  // takes as the sign that it has to run the statement itself.
  if (!FPrepared) command.SetCommandType(TCommandType::ctUnknown);
  FLastFetchEnd = false;
  FFetchingIsInit = false;
  FNativeRowset = true;
  TSqlRecordSet::CloseCore();
}

// ---- accessors and fetch ----

void TOLEDBRecordSet::FillBindings() {
  const TMSProvider provider =
      Command()->MSConnection() ? Command()->MSConnection()->Provider() : TMSProvider::prSQL;
  // Written through the rowset, each field has an accessor of its own, so
  // that a write sets only the fields that changed.
  const bool fieldByField = FIRowsetUpdate && !IsTableValuedRowset();
  // Sized once for all fields and never grown, because the bindings hold pointers to its elements
  // until the accessors are created.
  std::vector<DBOBJECT> objects(size_t(FFields.Count()));
  // The fields read straight into the record, those read through the fetch
  // buffer, and a block of its own for each stream-bound field after the
  // first: a provider may refuse an accessor with two storage objects
  // (DBBINDSTATUS_MULTIPLESTORAGE). Each stream is read whole and released
  // before the next block's GetData.
  struct TPlannedBlock {
    TAccessorBlock Block;
    std::vector<DBBINDING> Bindings;
  };
  TPlannedBlock record, fetched;
  fetched.Block.InFetchBuffer = true;
  std::vector<TPlannedBlock> streams;
  bool fetchedHasStream = false;
  size_t fetchSize = 0;
  for (int i = 0; i < FFields.Count(); ++i) {
    TFieldDesc* field = FFields[i];
    // Calculated and child fields have no column to bind to, nor does a field with a negative
    // column number.
    if (field->FieldDescKind != TFieldDescKind::fdkData || field->ActualFieldNo < 0) continue;
    // A table type's computed columns take no value, and it has no bookmark column.
    if (IsTableValuedRowset() && (field->ReadOnly || field->ActualFieldNo == 0)) continue;
    DBBINDING b;
    b.iOrdinal = static_cast<DBORDINAL>(field->ActualFieldNo);
    // Column 0 is the bookmark, which must be flagged as such in the binding.
    if (b.iOrdinal == 0 && IsStaticOrKeysetCursor()) b.dwFlags = DBBINDFLAG_BOOKMARK;
    b.dwPart = DBPART_VALUE | DBPART_STATUS;
    if (IsFetchBlockField(*field)) {
      size_t size = 0;
      FetchForm(*field, b.wType, size);
      // Each field has an area in the fetch buffer with status, length and value at fixed
      // distances from its start. The start is also kept in Areas, where MoveFetchBlockField finds
      // it again.
      b.obStatus = fetchSize;
      b.obLength = fetchSize + kAreaLength;
      b.obValue = fetchSize + kAreaValue;
      b.dwPart |= DBPART_LENGTH;
      b.cbMaxLen = size;
      if (b.wType == DBTYPE_NUMERIC) {
        b.bPrecision = static_cast<uint8_t>(field->Length);
        b.bScale = static_cast<uint8_t>(field->Scale);
      }
      TPlannedBlock* block = &fetched;
      if (IsStreamField(*field)) {
        objects[size_t(i)].iid = ISequentialStream::Iid;
        b.pObject = &objects[size_t(i)];
        // For memo fields A, B and C, A stays in the common block while B and C get one each.
        // Writing field by field needs no such split, as every binding has an accessor of its own
        // there.
        if (fetchedHasStream && !fieldByField) {
          block = &streams.emplace_back();
          block->Block.InFetchBuffer = true;
        }
        fetchedHasStream = true;
      }
      block->Block.Fields.push_back(field);
      block->Block.Areas.push_back(fetchSize);
      block->Bindings.push_back(b);
      // The offset runs on across all the blocks, so their areas never overlap in the one shared
      // buffer. Rounding up keeps each area aligned.
      fetchSize += AlignUp(kAreaValue + size);
      continue;
    }
    b.wType = field->DataType() == dtSQLTimeStamp
                  ? static_cast<DBTYPE>(DBTYPE_DBTIMESTAMP)
                  : InternalTypeToOLEDBType(field->DataType(), field->SubDataType(), provider);
    b.obValue = static_cast<DBBYTEOFFSET>(field->Offset);
    b.obStatus = static_cast<DBBYTEOFFSET>(FDataSize + (field->FieldNo - 1) * NullIndicatorWidth());
    // Fixed bytes are bound with their length, the other types with the room they occupy in the
    // record.
    b.cbMaxLen = static_cast<DBLENGTH>(field->DataType() == dtBytes ? field->Length : field->Size);
    record.Block.Fields.push_back(field);
    record.Bindings.push_back(b);
  }
  FAccessor = QueryInterfaceOrRaise<IAccessor>(FIRowset.Get());
  auto create = [this, fieldByField](TPlannedBlock& planned, DBLENGTH rowSize) {
    std::vector<DBBINDING>& bindings = planned.Bindings;
    TAccessorBlock& block = planned.Block;
    if (bindings.empty()) return;
    if (!fieldByField) {
      Check(FAccessor->CreateAccessor(DBACCESSOR_ROWDATA, bindings.size(), bindings.data(), rowSize, &block.Handle,
                                      nullptr));
      // Stored only after the check, so ReleaseAccessors is never given the handle of an accessor
      // that was not created.
      FAccessorBlocks.push_back(std::move(block));
      return;
    }
    for (size_t i = 0; i < bindings.size(); ++i) {
      TAccessorBlock single;
      single.InFetchBuffer = block.InFetchBuffer;
      single.Fields = {block.Fields[i]};
      if (block.InFetchBuffer) single.Areas = {block.Areas[i]};
      Check(FAccessor->CreateAccessor(DBACCESSOR_ROWDATA, 1, &bindings[i], rowSize, &single.Handle, nullptr));
      FAccessorBlocks.push_back(std::move(single));
    }
  };
  create(record, static_cast<DBLENGTH>(FRecordSize));
  create(fetched, fetchSize);
  for (TPlannedBlock& stream : streams) create(stream, fetchSize);
  // Can be allocated after the accessors because those hold offsets; the buffer's address is
  // passed with each GetData.
  FFetchBuffer.assign(fetchSize, 0);
}

bool TOLEDBRecordSet::PrepareBlockFetch(bool) {
  if (IsTableValuedRowset()) return false;  // its rows are the cache's own, written into the rowset
  TOLEDBCommand& command = *Command();
  // The setup runs once per opened result. Later calls skip it and only restore the position of a
  // static or keyset cursor.
  if (!FFetchingIsInit) {
    if (!command.Result()) return false;
    FFetchingIsInit = true;
    FLastFetchEnd = false;
    FHRowAccessible = false;
    try {
      // Comes before FillBindings, which needs the rowset and looks at FIRowsetUpdate to choose
      // between one accessor per field and one per block.
      QueryRecordSetInterfaces();
      FillBindings();
      if (IsStaticOrKeysetCursor()) InitCursorFetch();
      if (IsDynamicCursor()) {
        FLastFetchBack = FLastFetchOK = false;
        // The number of rows of a dynamic cursor cannot be known in advance, so the counts are set
        // to -1.
        FNoCountData = true;
        FRecordCount = -1;
        SetRowsFetched(-1);
      }
    } catch (...) {
      CloseResult();
      throw;
    }
  }
  // Before the fetch block is refilled: the current row may be in it.
  if (FIRowset && IsStaticOrKeysetCursor()) PositionAtCurrentRow();
  return static_cast<bool>(FIRowset);
}

void TOLEDBRecordSet::ClearHRow() {
  FHRowItem = nullptr;
  if (!FHRowAccessible) return;
  // The flag falls before the release is attempted, so a failed release is not tried again.
  // FRowsObtained must still hold the number of handles at this point.
  FHRowAccessible = false;
  if (FIRowset) Check(FIRowset->ReleaseRows(FRowsObtained, FRowArray.data(), nullptr, nullptr, nullptr));
}

// The handles of the rows read last are released first (before their count
// is reset): a provider may hold only a few open rows at once.
bool TOLEDBRecordSet::FetchRowHandles(int32_t count) {
  ClearHRow();
  FRowsObtained = 0;
  if (FLastFetchEnd || !FIRowset) return false;
  // The provider fills this array instead of allocating one, so it must have room for `count`
  // handles.
  FRowArray.assign(size_t(count), 0);
  HROW* rows = FRowArray.data();
  const HRESULT hr = FIRowset->GetNextRows(0, 0, count, &FRowsObtained, &rows);
  // The end can be reported together with the last rows. If 25 are asked for and 10 remain, this
  // call returns those 10 as well as the end mark, and the next call returns false without asking
  // the provider.
  FLastFetchEnd = hr == DB_S_ENDOFROWSET;
  CheckFetchResult(hr, 0);
  FHRowAccessible = FRowsObtained > 0;
  return FRowsObtained > 0;
}

void TOLEDBRecordSet::CheckFetchResult(HRESULT hr, int32_t bookmark) {
  // Fewer rows than requested is a normal outcome, not an error; the caller sees it from the
  // number obtained.
  if (hr == DB_S_ENDOFROWSET || hr == DB_S_ROWLIMITEXCEEDED) return;
  // A bad bookmark is tolerated only when the position asked for was bookmark 1. FetchRowHandles
  // passes 0, so there it is raised.
  if (hr == DB_E_BADBOOKMARK && bookmark == 1) return;
  TMSSQLConnection* connection = Command()->MSConnection();
  if (hr == DB_E_BADSTARTPOSITION && connection != nullptr && connection->ClientMajorVer() == 7) return;
  Check(hr);
}

void TOLEDBRecordSet::MoveFetchBlockField(const TFieldDesc& field, size_t area, uint8_t* recBuf) {
  const uint8_t* at = FFetchBuffer.data() + area;
  const DBSTATUS status = LoadValue<DBSTATUS>(at);
  const uint8_t* value = at + kAreaValue;
  const auto length = static_cast<size_t>(LoadValue<DBLENGTH>(at + kAreaLength));
  uint8_t* slot = recBuf + field.Offset;
  // Copied first, because the dtBCD case below may replace it with an overflow.
  SetStatus(field, recBuf, status);
  if (IsStreamField(field)) {
    Ref<TBlob> blob = CreateFieldBlob(field);
    ComPtr<ISequentialStream> stream = ComPtr<ISequentialStream>::Attach(LoadValue<ISequentialStream*>(value));
    // Attach has taken over the provider's reference. With the pointer erased, a later GetData
    // that writes no value leaves null here and not a stream already released.
    StoreValue<ISequentialStream*>(const_cast<uint8_t*>(value), nullptr);
    // A null or absent stream still gets an empty blob, so the record has an object in every
    // stream field after a fetch.
    if (status != DBSTATUS_S_ISNULL && stream)
      if (const HRESULT hr = ReadStreamInto(stream.Get(), *blob); Failed(hr)) Check(hr);
    blob->Commit();  // the value as read is no change: nothing to roll back to
    // The record owns one reference to its blob. The old one is released before the slot takes
    // over the reference of the new one.
    if (auto* old = LoadRef<TBlob>(slot)) old->Release();
    StoreRef(slot, blob.Detach());
    return;
  }
  // The slot keeps whatever bytes it had, so a reader has to ask for the status before using the
  // value.
  if (status == DBSTATUS_S_ISNULL) return;
  switch (field.DataType()) {
    case dtFMTBCD: {
      TBcd bcd;
      NumericToBcd(ToNumeric(LoadValue<DB_NUMERIC>(value)), bcd);
      StoreValue(slot, bcd);
      break;
    }
    case dtFloat: StoreValue(slot, NumericToDouble(ToNumeric(LoadValue<DB_NUMERIC>(value)))); break;
    case dtBCD: {
      // Kept in ten-thousandths: a value past that range is the provider's overflow,
      // raised when the field is read.
      const double scaled = NumericToDouble(ToNumeric(LoadValue<DB_NUMERIC>(value))) * 10000;
      // 12.3456 is stored as 123456. The test comes before the rounding because converting a
      // number beyond 64 bits would have no defined result.
      if (std::fabs(scaled) < 9.2233720368547758e18) StoreValue(slot, static_cast<int64_t>(std::llround(scaled)));
      else SetStatus(field, recBuf, DBSTATUS_E_DATAOVERFLOW);
      break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
      // The provider wrote a DBTIMESTAMP that is loaded here as a TSQLTimeStamp, so the two
      // structures must keep the same layout.
      PutDataAsVariant(slot, field.DataType(), field.Size, field.Length, field.Scale, false,
                       Variant(LoadValue<TSQLTimeStamp>(value)), true);
      break;
    case dtGuid: {
      const std::string text = Utf16ToUtf8(GuidToString(LoadValue<GUID>(value)));
      // The terminating zero is stored too: a text of 38 characters takes 39 bytes of the slot.
      std::memcpy(slot, text.c_str(), text.size() + 1);
      break;
    }
    case dtVarBytes: {
      // The provider may report the full length of a value it had to cut, so the count is limited
      // to the field's room. The record holds the count in 2 bytes and the data after it: 5 bytes
      // of data take 7.
      const auto n = static_cast<uint16_t>(std::min<size_t>(length, field.Length));
      StoreValue(slot, n);
      std::memcpy(slot + 2, value, n);
      break;
    }
    default: KD_ASSERT(false, "unbound fetch-block field");
  }
}

void TOLEDBRecordSet::ConvertCompactMoney(const TAccessorBlock& block, uint8_t* recBuf, bool toProvider) {
  const TMSSQLConnection* connection = Command()->MSConnection();
  // On Compact the record holds money as a double while the provider's form is an integer of
  // ten-thousandths. Both take 8 bytes, so the slot is converted in place: 125000 becomes 12.5
  // after a fetch, and the reverse before a write. A slot must be converted once per direction, as
  // a second pass would scale it again.
  if (block.InFetchBuffer || connection == nullptr || connection->Provider() != TMSProvider::prCompact) return;
  for (const TFieldDesc* field : block.Fields) {
    if (field->DataType() != dtCurrency || GetNull(*field, recBuf)) continue;
    uint8_t* slot = recBuf + field->Offset;
    // Rounded to the nearest; a value beyond money's range raises an overflow.
    if (toProvider) StoreValue(slot, Variant(LoadValue<double>(slot)).AsCurrency());
    else StoreValue(slot, static_cast<double>(LoadValue<int64_t>(slot)) / 10000);
  }
}

void TOLEDBRecordSet::GetRowData(HROW row, uint8_t* recBuf) {
  for (const TAccessorBlock& block : FAccessorBlocks) {
    if (!block.InFetchBuffer) {
      // This accessor writes values and status words into the record itself, so the check can name
      // the failing fields at once.
      Check(FIRowset->GetData(row, block.Handle, recBuf), recBuf);
      ConvertCompactMoney(block, recBuf, false);
      continue;
    }
    // The result is checked only after the fields have been moved. Moving copies the status words
    // into the record, where Check looks for the cause, and it takes and releases the streams even
    // when the call failed.
    const HRESULT hr = FIRowset->GetData(row, block.Handle, FFetchBuffer.data());
    for (size_t i = 0; i < block.Fields.size(); ++i) MoveFetchBlockField(*block.Fields[i], block.Areas[i], recBuf);
    Check(hr, recBuf);
  }
}

void TOLEDBRecordSet::FetchRowsIntoBlock(TBlockHeader* block, bool fetchBack, int32_t& rows) {
  rows = 0;
  try {
    if (IsServerCursor()) {
      const bool fetched = IsDynamicCursor() ? FetchDynamicRow(fetchBack, BlockRecord(block, 0))
                                             : FetchCursorRow(fetchBack, BlockRecord(block, 0));
      // The item of the row just read is remembered, so the open row handle can be matched to its
      // place in the block.
      if (fetched) FHRowItem = BlockMan().ItemAt(block, rows++);
      return;
    }
    // A provider may deliver fewer rows than asked for. If 10 of 25 arrive, the next round asks
    // for 15, after FetchRowHandles has released the first 10 handles.
    while (rows < FFetchRows && FetchRowHandles(FFetchRows - rows))
      for (DBCOUNTITEM i = 0; i < FRowsObtained; ++i) {
        // `rows` grows only after the row has been read completely, so it never counts a
        // half-filled record.
        GetRowData(FRowArray[i], BlockRecord(block, rows));
        FHRowItem = BlockMan().ItemAt(block, rows++);
      }
  } catch (...) {
    CloseResult();
    throw;
  }
}

void TOLEDBRecordSet::ReadOutParamsAfterFetch(bool) {
  // Does nothing until the end of the rowset has been seen. Then the rows and the rowset are
  // released before EndOfResult asks for the next result, since a provider may refuse to move on
  // while one is open. Clearing FLastFetchEnd keeps a second call from doing it again.
  if (!FLastFetchEnd) return;
  ClearHRow();
  FreeFetchBuffer();
  FIRowset.Reset();
  FLastFetchEnd = false;
  EndOfResult();
}

void TOLEDBRecordSet::FreeFetchBuffer() {
  // A server cursor is read again after either end: its accessors stay
  // until the result is closed.
  if (!IsServerCursor()) ReleaseAccessors();
  TSqlRecordSet::FreeFetchBuffer();
}

void TOLEDBRecordSet::ReleaseAccessors() {
  // Handles are given back one by one through the interface that created them, which is why
  // FAccessor is reset only afterwards. Their results are ignored, so that closing goes on after a
  // failure.
  if (FAccessor)
    for (const TAccessorBlock& block : FAccessorBlocks) FAccessor->ReleaseAccessor(block.Handle, nullptr);
  FAccessorBlocks.clear();
  FAccessor.Reset();
  FFetchBuffer.clear();
}

}  // namespace tarnell

// TOLEDBRecordSet's changes written straight into the provider's rowset:
// base tables opened through IOpenRowset, rows inserted, changed and deleted
// through IRowsetChange (made final by IRowsetUpdate when the rowset defers
// them), and the rowset of a table-valued parameter filled from the cache.
#include <cstring>

#include "core/DataTypeCodes.h"
#include "core/KdFunctions.h"
#include "core/KdNumeric.h"
#include "core/RecordBuffer.h"
#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBProps.h"
#include "oledb/OLEDBRecordSet.h"
#include "oledb/OLEDBTypes.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSSQLInfo.h"

namespace tarnell {

using namespace com;

namespace {


bool IsStreamField(const TFieldDesc& field) {
  const uint16_t type = field.DataType();
  return type == dtBlob || type == dtMemo || type == dtWideMemo || type == dtXml;
}

// A table id in the provider's form: the name as UTF-16 through the system's
// 8-bit code page, as the provider's own clients pass it.
struct TTableId {
  TTableId(uint32_t kind, const WideString& name, const GUID& guid = GUID_NULL)
      : Name(Utf8ToUtf16(Utf16ToUtf8(name))) {
    Id.eKind = kind;
    Id.uGuid.guid = guid;
    Id.uName.pwszName = Name.data();
  }
  WideString Name;
  DBID Id;
};

void ToProviderNumeric(const SqlNumericStruct& n, DB_NUMERIC& out) {
  out.precision = n.precision;
  out.scale = n.scale;
  out.sign = n.sign;
  std::memcpy(out.val, n.val, sizeof out.val);
}

TOLEDBConnector& OLEDBConnector(TMSSQLConnection* connection) {
  auto* connector = connection ? dynamic_cast<TOLEDBConnector*>(connection->GetConnector()) : nullptr;
  if (connector == nullptr) throw Exception("The record set's connection has no OLE DB session");
  return *connector;
}

}  // namespace

// ---- opening ----

void TOLEDBRecordSet::OpenCore(bool disableInitFields) {
  CheckSmartFetchAllowed(IsServerCursorType(CursorTypeToRead()));
  FOpenCursorType = CursorTypeToRead();
  try {
    if (FCursorType == TMSCursorType::ctBaseTable) OpenBaseTableRowset();
    TSqlRecordSet::OpenCore(disableInitFields);
  } catch (...) {
    FOpenCursorType.reset();
    throw;
  }
}

void TOLEDBRecordSet::OpenBaseTableRowset() {
  KD_ASSERT(!FBaseTableName.empty(), "FBaseTableName must be set");
  const bool writable = !FReadOnly && FCursorUpdate;
  if (DisconnectedMode() && writable) throw Exception("DisconnectedMode not allowed for server cursors");
  TOLEDBCommand& command = *Command();
  TMSSQLConnection* connection = command.MSConnection();
  ComPtr<IOpenRowset> open;
  OLEDBCheck(connection, OLEDBConnector(connection).DataSource()->CreateSession(
                             nullptr, IOpenRowset::Iid, reinterpret_cast<IUnknown**>(open.Put())));
  TTableId table(DBKIND_NAME, FBaseTableName);
  TOLEDBPropertiesSet set(connection, DBPROPSET_ROWSET);
  for (DBPROPID id : {DBPROP_BOOKMARKS, DBPROP_OWNUPDATEDELETE, DBPROP_OWNINSERT, DBPROP_OTHERUPDATEDELETE,
                      DBPROP_OTHERINSERT, DBPROP_CANFETCHBACKWARDS, DBPROP_QUICKRESTART})
    set.AddPropBool(id, true, false);
  set.AddPropBool(DBPROP_CANHOLDROWS, false, false);
  if (connection->Provider() == TMSProvider::prCompact) set.AddPropInt(DBPROP_MAXOPENROWS, 1);
  set.AddPropBool(DBPROP_COMMITPRESERVE, true, false);
  set.AddPropBool(DBPROP_ABORTPRESERVE, true, false);
  set.AddPropBool(DBPROP_IColumnsRowset, FRequestSQLObjects, false);
  set.AddPropBool(DBPROP_IRowsetUpdate, writable, connection->ClientMajorVer() == 7);
  ComPtr<IUnknown> rowset;
  OLEDBCheck(connection, open->OpenRowset(nullptr, &table.Id, nullptr, IRowset::Iid, 1, &set.PropSet(), rowset.Put()));
  command.ReleaseResults();
  command.Result() = rowset;
  command.SetCursorState(TCursorState::csExecuted);
  command.SetCommandType(TCommandType::ctCursor);
  FNativeRowset = false;
  if (!writable) return;
  FIRowsetUpdate = ComPtr<IRowsetChange>(QueryInterfaceOrRaise<IRowsetUpdate>(rowset.Get()).Get());
  FFlatBuffers = true;
  FFetchAll = false;
  FFetchRows = 1;
}

void TOLEDBRecordSet::OpenTableValuedRowset() {
  TOLEDBCommand& command = *Command();
  TMSSQLConnection* connection = command.MSConnection();
  ComPtr<IOpenRowset> open;
  OLEDBCheck(connection, OLEDBConnector(connection).DataSource()->CreateSession(
                             nullptr, IOpenRowset::Iid, reinterpret_cast<IUnknown**>(open.Put())));
  WideString database, object, owner;
  TMSSQLInfo().SplitObjectName(FTableTypeName, database, object, owner);
  const WideString name = database.empty() && owner.empty() ? u"dbo." + object : FTableTypeName;
  TTableId table(DBKIND_GUID_NAME, name, CLSID_ROWSET_TVP);
  ComPtr<IUnknown> rowset;
  OLEDBCheck(connection, open->OpenRowset(nullptr, &table.Id, nullptr, IRowset::Iid, 0, nullptr, rowset.Put()));
  if (!rowset) throw Exception("Table-Valued Parameter type is not supported by SQL Server");
  FIRowset = QueryInterfaceOrRaise<IRowset>(rowset.Get());
  FNativeRowset = false;
  FFlatBuffers = true;
  FFetchAll = false;
  FFetchRows = 1;
  command.SetCursorState(TCursorState::csExecuted);
}

ComPtr<IRowset> TOLEDBRecordSet::GetTableValuedRowset() {
  if (FIRowset) {
    if (IsTableValuedRowset()) return FIRowset;
    throw Exception("The record set still reads its rows: a table-valued parameter takes them once all are fetched");
  }
  const TMSCursorType cursorType = FCursorType;
  try {
    OpenTableValuedRowset();
    FCursorType = static_cast<TMSCursorType>(TableValuedRowsetMarker);
    FIRowsetUpdate = QueryInterfaceOrRaise<IRowsetChange>(FIRowset.Get());
    FillBindings();
    // The cached records as they stand, without moving or fetching.
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> record(AllocRecBuf(), &TData::FreeRecBuf);
    for (TItemHeader* item = FirstItem(); item != nullptr; item = item->Next) {
      BlockMan().GetRecord(item, record.get());
      WriteRecord(record.get(), true);
      ClearHRow();
    }
  } catch (...) {
    CloseResult();
    FCursorType = cursorType;
    throw;
  }
  return FIRowset;
}

// ---- notifications ----

void TOLEDBRecordSet::NotifyAppend(void* recBuf) {
  if (FIRowsetUpdate) {
    ClearHRow();
    WriteRecord(recBuf, true);
    // The provider adds the row at the end and leaves its position where it
    // was. Read up to the end, the position now lies just before the new row,
    // the current one, as if that had been read backwards: the next row on
    // is past it, the one before it the last row read up to then.
    if (IsDynamicCursor() && !FLastFetchOK && !FLastFetchBack) FLastFetchOK = FLastFetchBack = true;
    // A keyset cursor's new row carries its bookmark: reading on goes from
    // there, not from the row fetched last.
    if (IsStaticOrKeysetCursor()) GetHeldRowBookmark(static_cast<uint8_t*>(recBuf));
  } else {
    TSqlRecordSet::NotifyAppend(recBuf);
  }
}

void TOLEDBRecordSet::NotifyDelete() {
  if (!FIRowsetUpdate) {
    TSqlRecordSet::NotifyDelete();
    return;
  }
  CheckHeldRow();
  Check(FIRowsetUpdate->DeleteRows(0, 1, FRowArray.data(), nullptr));
  UpdatePendingRow();
}

void TOLEDBRecordSet::NotifyUpdate(void* recBuf) {
  if (!FIRowsetUpdate) {
    TSqlRecordSet::NotifyUpdate(recBuf);
    return;
  }
  CheckHeldRow();
  WriteRecord(recBuf, false);
}

void TOLEDBRecordSet::CheckHeldRow() {
  KD_ASSERT(FHRowAccessible, "FHRow must be accessible");
  // Written through another row's handle, the change would land on that row.
  if (FHRowItem != CurrentItem())
    throw Exception("The provider holds another row than the record to change; read the record again");
}

void TOLEDBRecordSet::InsertRecord(void* recBuf) {
  // A cursor read without a count (a dynamic one) has none after an append either.
  const int32_t count = FRecordCount;
  TSqlRecordSet::InsertRecord(recBuf);
  if (count < 0) FRecordCount = count;
  if (FIRowsetUpdate) FHRowItem = CurrentItem();
}

void TOLEDBRecordSet::DeleteRecord() {
  if (!FIRowsetUpdate || CachedUpdates) {
    TSqlRecordSet::DeleteRecord();
    return;
  }
  if (!CurrentItem()) return;
  NotifyDelete();
  ClearHRow();  // the row is gone
  RemoveRecord();
  // A server cursor stays where the deleted row was: the next move reads
  // its neighbour from the provider.
  if (IsServerCursor() && !FirstItem()) FBOF = FEOF = false;
}

// ---- writing ----

void TOLEDBRecordSet::WriteRecord(void* recBuf, bool insert) {
  KD_ASSERT(FIRowsetUpdate, "FCommand.FIRowsetUpdate must be setted");
  TOLEDBStreamList streams;
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> oldRec(AllocRecBuf(), &TData::FreeRecBuf);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> newRec(AllocRecBuf(), &TData::FreeRecBuf);
  // Old borrows the current record's values, New the ones to write: neither owns them.
  InitRecord(oldRec.get());
  if (!insert && CurrentItem()) GetRecord(oldRec.get());
  std::memcpy(newRec.get(), recBuf, size_t(FRecordSize));
  if (FRowArray.empty()) FRowArray.assign(1, 0);
  auto releaseStreams = [&streams] {
    // Each stream stops reading its blob before the record's values go.
    while (!streams.empty()) {
      TOLEDBStream* stream = streams.back();
      stream->Release();
      if (!streams.empty() && streams.back() == stream) streams.pop_back();
    }
  };
  try {
    if (!WriteBlocks(oldRec.get(), newRec.get(), insert, false, streams) &&
        !WriteBlocks(oldRec.get(), newRec.get(), insert, true, streams))
      throw Exception("The record has no field the provider's rowset can take");
    releaseStreams();
    // A change the provider refuses to make final is not left pending either.
    if (FHRowAccessible) UpdatePendingRow();
  } catch (...) {
    releaseStreams();
    if (FHRowAccessible) UndoPendingRow();
    throw;
  }
}

bool TOLEDBRecordSet::WriteBlocks(uint8_t* oldRec, uint8_t* newRec, bool insert, bool force,
                                  TOLEDBStreamList& streams) {
  const bool tableValued = IsTableValuedRowset();
  bool written = false;
  for (const TAccessorBlock& block : FAccessorBlocks) {
    KD_ASSERT(tableValued || block.Fields.size() == 1, "an accessor block of a written rowset holds one field");
    const TFieldDesc& first = *block.Fields.front();
    // Neither a read-only field nor the bookmark column takes a value.
    if ((first.ReadOnly && !tableValued) || first.ActualFieldNo == 0) continue;
    bool write = tableValued || force;
    if (!write)
      write = insert ? !GetNull(first, newRec) || IsStreamField(first) : FieldChanged(first, oldRec, newRec);
    if (!write) continue;
    uint8_t* data = newRec;
    ConvertCompactMoney(block, newRec, true);  // New only: each block is written once
    if (block.InFetchBuffer) {
      for (size_t i = 0; i < block.Fields.size(); ++i) PutFetchBlockField(*block.Fields[i], block.Areas[i], newRec, streams);
      data = FFetchBuffer.data();
    }
    const HRESULT hr = FHRowAccessible ? FIRowsetUpdate->SetData(FRowArray[0], block.Handle, data)
                                       : FIRowsetUpdate->InsertRow(0, block.Handle, data, FRowArray.data());
    if (block.InFetchBuffer)
      for (size_t i = 0; i < block.Fields.size(); ++i) {
        uint8_t* at = FFetchBuffer.data() + block.Areas[i];
        SetStatus(*block.Fields[i], newRec, LoadValue<DBSTATUS>(at));
        // The provider has released the stream: no reference of it stays behind for the next fetch.
        if (IsStreamField(*block.Fields[i])) StoreValue<ISequentialStream*>(at + kAreaValue, nullptr);
      }
    Check(hr, newRec);
    FRowsObtained = 1;
    FHRowAccessible = true;
    written = true;
  }
  return written;
}

bool TOLEDBRecordSet::FieldChanged(const TFieldDesc& field, uint8_t* oldRec, uint8_t* newRec) {
  if (field.IsBlob()) {
    const auto* blob = LoadRef<TBlob>(newRec + field.Offset);
    return blob != nullptr && blob->CanRollback();
  }
  const bool oldNull = GetNull(field, oldRec), newNull = GetNull(field, newRec);
  if (oldNull || newNull) return oldNull != newNull;
  return CompareFields(oldRec, newRec, field, TCompareOptions{TCompareOption::coOrdinalCompare}, false) != 0;
}

void TOLEDBRecordSet::PutFetchBlockField(const TFieldDesc& field, size_t area, uint8_t* recBuf,
                                         TOLEDBStreamList& streams) {
  uint8_t* at = FFetchBuffer.data() + area;
  uint8_t* value = at + kAreaValue;
  const bool null = GetNull(field, recBuf);
  StoreValue<DBSTATUS>(at, null ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK);
  StoreValue<DBLENGTH>(at + kAreaLength, 0);
  if (null) return;
  const uint8_t* slot = recBuf + field.Offset;
  DB_NUMERIC numeric{};
  SqlNumericStruct n{};
  switch (field.DataType()) {
    case dtFMTBCD:
      BcdToNumeric(LoadValue<TBcd>(slot), n);
      ToProviderNumeric(n, numeric);
      StoreValue(value, numeric);
      return;
    case dtFloat:
      DoubleToNumeric(field.Length, field.Scale, n, LoadValue<double>(slot));
      ToProviderNumeric(n, numeric);
      StoreValue(value, numeric);
      return;
    case dtBCD:
      DoubleToNumeric(field.Length, field.Scale, n, double(LoadValue<int64_t>(slot)) / 10000);
      ToProviderNumeric(n, numeric);
      StoreValue(value, numeric);
      return;
    case dtDate:
    case dtTime:
    case dtDateTime: {
      Variant v;
      GetFieldAsVariant(field, recBuf, v);
      StoreValue(value, v.AsSQLTimeStamp());
      return;
    }
    case dtGuid: {
      TGuid guid;
      const WideString text = Utf8ToUtf16(reinterpret_cast<const char*>(slot));
      if (!TryTextToGuid(text, guid)) throw EConvertError("Invalid GUID \"" + Utf16ToUtf8(text) + "\"");
      StoreValue(value, GuidFromCore(guid));
      return;
    }
    case dtVarBytes: {
      const uint16_t length = LoadValue<uint16_t>(slot);
      std::memcpy(value, slot + 2, length);
      StoreValue<DBLENGTH>(at + kAreaLength, length);
      return;
    }
    default: break;
  }
  KD_ASSERT(IsStreamField(field), "no write form for a fetch-block field");
  auto* blob = LoadRef<TBlob>(slot);
  auto* stream = new TOLEDBStream(blob, &streams);  // its first reference is the list's
  stream->AddRef();                                 // the one the provider releases
  StoreValue<ISequentialStream*>(value, stream);
  StoreValue<DBLENGTH>(at + kAreaLength, static_cast<DBLENGTH>(stream->Size()));
}

void TOLEDBRecordSet::UpdatePendingRow() {
  ComPtr<IRowsetUpdate> update;
  if (FIRowsetUpdate->QueryInterface(IRowsetUpdate::Iid, reinterpret_cast<void**>(update.Put())) != S_OK) return;
  Check(update->Update(0, 1, FRowArray.data(), nullptr, nullptr, nullptr));
}

void TOLEDBRecordSet::UndoPendingRow() {
  ComPtr<IRowsetUpdate> update;
  if (FIRowsetUpdate->QueryInterface(IRowsetUpdate::Iid, reinterpret_cast<void**>(update.Put())) != S_OK) return;
  Check(update->Undo(0, 1, FRowArray.data(), nullptr, nullptr, nullptr));
}

}  // namespace tarnell

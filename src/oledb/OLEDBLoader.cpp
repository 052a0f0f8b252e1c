/*
 * Bulk-loads rows into a SQL Server table through IRowsetFastLoad, one row at a time from a single
 * buffer. Prepare opens the rowset, lays out a slot for each column and creates the accessor that
 * describes the buffer. Values are stored as parameters and written into their slots; moving to a
 * later row, or DoLoad, sends the pending one. Finish commits and frees everything, while
 * ReleaseLoad alone frees without committing. FParams, FBindings and the loader's columns share
 * one index, so they must be filled in the same order.
 */
#include "oledb/OLEDBLoader.h"

#include <cstring>
#include <utility>

#include "core/DataTypeCodes.h"
#include "core/KdCodePage.h"
#include "core/KdProps.h"
#include "core/RecordSource.h"
#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBProps.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsLoader.h"

namespace tarnell {

using namespace com;

namespace {

constexpr DBPROPID SSPROP_FASTLOADOPTIONS = 9, SSPROP_FASTLOADKEEPNULLS = 10, SSPROP_FASTLOADKEEPIDENTITY = 11;

// Tells the types whose length depends on the value from those of fixed size; WriteValue sets the
// length itself only for the latter.
bool HasOwnLength(uint16_t type) {
  switch (type) {
    case dtUnknown: case dtAStr: case dtWStr: case dtBytes: case dtVarBytes: case dtBlob: case dtMemo:
    case dtWideMemo: case dtXml: return true;
    default: return false;
  }
}

}  // namespace

TOLEDBLoader::TOLEDBLoader() {
  // Read-only fields (identities, computed columns) are columns of the load too.
  FSkipReadOnlyFieldDescs = false;
}

// A load that was not finished is let go without a commit.
TOLEDBLoader::~TOLEDBLoader() { ReleaseLoad(); }

void TOLEDBLoader::SetConnection(TKdConnection* value) {
  TKdLoader::SetConnection(value);
  // Null for a connection of another class; Prepare then takes the provider as prDirect and
  // refuses the load.
  FMSConnection = dynamic_cast<TMSSQLConnection*>(value);
}

std::unique_ptr<TKdLoaderColumn> TOLEDBLoader::GetColumnClass(int) { return std::make_unique<TMSLoaderColumn>(); }

void TOLEDBLoader::DescribeColumn(TKdLoaderColumn& column, const TFieldDesc& field) {
  // GetColumnClass creates TMSLoaderColumn objects, so the cast succeeds for the columns made
  // there.
  if (auto* ms = dynamic_cast<TMSLoaderColumn*>(&column)) ms->IsWide = (field.SubDataType() & 0x8000) != 0;
  TKdLoader::DescribeColumn(column, field);
}

bool TOLEDBLoader::SetProp(int prop, const Variant& value) {
  // The load options get the first look at a property; what they don't accept goes to the base
  // class.
  return FOptions.SetProp(prop, value) || TKdLoader::SetProp(prop, value);
}

bool TOLEDBLoader::GetProp(int prop, Variant& value) {
  return FOptions.GetProp(prop, value) || TKdLoader::GetProp(prop, value);
}

// RowsPerBatch 1000 with LockTable gives "ROWS_PER_BATCH = 1000, TABLOCK". With no option set the
// text is empty, and OpenFastLoadRowset leaves the property out.
WideString TOLEDBLoader::OptionsText() const {
  WideString text;
  auto add = [&text](const WideString& part) { text += (text.empty() ? u"" : u", ") + part; };
  if (FOptions.RowsPerBatch > 0) add(u"ROWS_PER_BATCH = " + Utf8ToUtf16(std::to_string(FOptions.RowsPerBatch)));
  if (FOptions.KilobytesPerBatch > 0)
    add(u"KILOBYTES_PER_BATCH = " + Utf8ToUtf16(std::to_string(FOptions.KilobytesPerBatch)));
  if (FOptions.LockTable) add(u"TABLOCK");
  if (FOptions.CheckConstraints) add(u"CHECK_CONSTRAINTS");
  if (FOptions.FireTrigger) add(u"FIRE_TRIGGERS");
  return text;
}

void TOLEDBLoader::OpenFastLoadRowset() {
  auto* connector = FMSConnection ? dynamic_cast<TOLEDBConnector*>(FMSConnection->GetConnector()) : nullptr;
  if (connector == nullptr || !connector->DataSource()) throw Exception("Not connected to the server");
  ComPtr<IUnknown> session;
  OLEDBCheck(FMSConnection, connector->DataSource()->CreateSession(nullptr, IOpenRowset::Iid, session.Put()));
  auto* openRowset = static_cast<IOpenRowset*>(session.Get());
  // The table's name as the system's 8-bit code page has it.
  WideString name = Trim(FTableName);
  // A character the code page lacks does not survive the round trip, so such a table name reaches
  // the server changed.
  name = AnsiToWide(WideToAnsi(name));
  DBID table;
  table.eKind = DBKIND_NAME;
  // The DBID only points into name, which must stay alive and unchanged until OpenRowset has
  // returned.
  table.uName.pwszName = name.data();
  TOLEDBPropertiesSet set(FMSConnection, DBPROPSET_SQLSERVERROWSET);
  set.AddPropBool(SSPROP_FASTLOADKEEPIDENTITY, FOptions.KeepIdentity, false);
  set.AddPropBool(SSPROP_FASTLOADKEEPNULLS, FOptions.KeepNulls, false);
  const WideString options = OptionsText();
  if (!options.empty()) set.AddPropStr(SSPROP_FASTLOADOPTIONS, options, false);
  ComPtr<IUnknown> rowset;
  OLEDBCheck(FMSConnection, openRowset->OpenRowset(nullptr, &table, nullptr, IRowsetFastLoad::Iid, 1, &set.PropSet(),
                                                   rowset.Put()));
  FIRowsetFastLoad = QueryInterfaceOrRaise<IRowsetFastLoad>(rowset.Get());
}

void TOLEDBLoader::Prepare() {
  TKdLoader::Prepare();
  const TMSProvider provider = FMSConnection ? FMSConnection->Provider() : TMSProvider::prDirect;
  if (provider == TMSProvider::prCompact) throw Exception("TMSLoader does not support SQL Server Compact Edition");
  if (provider == TMSProvider::prDirect) throw Exception("Not implemented yet");
  // A repeated Prepare drops the earlier rowset, accessor and slots, so the vectors below start
  // empty.
  ReleaseLoad();
  try {
    if (FColumns.Count() == 0) CreateColumns();
    OpenFastLoadRowset();
    // Runs through the MakeParamBinding calls as the place of the next slot; after the last column
    // it is the size of the row buffer.
    size_t offset = 0;
    for (int i = 0; i < FColumns.Count(); ++i) {
      const TKdLoaderColumn& column = *FColumns.GetColumn(i);
      auto param = std::make_unique<TMSParamDesc>();
      param->SetName(column.Name);
      param->SetDataType(column.DataType());
      param->SetParamType(TParamDirection::pdInput);
      param->SetSize(column.Size);
      if (FUseBlankValues) param->SetNull(true);
      // Columns without a field number of their own are numbered by position: the third one gets
      // ordinal 3.
      const auto ordinal = static_cast<DBORDINAL>(column.ActualFieldNo >= 1 ? column.ActualFieldNo : i + 1);
      TOLEDBParamBinding binding = MakeParamBinding(*param, provider, ordinal, offset, /*streamLarge=*/true);
      binding.Binding.eParamIO = 0;  // row data, not a parameter
      // The parameter takes the size the binding settled on, so value and slot agree.
      param->SetSize(static_cast<int32_t>(binding.ValueSize));
      FBindings.push_back(binding);
      FParams.push_back(std::move(param));
    }
    FRowBuffer.assign(offset, 0);
    // Gives each slot a defined state before the first row, so a column the caller never sets is
    // still valid in InsertRow.
    for (size_t i = 0; i < FParams.size(); ++i) WriteValue(i);
    FAccessor = QueryInterfaceOrRaise<IAccessor>(FIRowsetFastLoad.Get());
    std::vector<DBBINDING> bindings;
    for (TOLEDBParamBinding& b : FBindings) {
      bindings.push_back(b.Binding);
      // The pointer leads into FBindings itself, hence the loop by reference. It is set only now
      // that the vector has stopped growing, since an earlier push_back could have moved the
      // element.
      if (b.Streamed) bindings.back().pObject = &b.Object;
    }
    std::vector<DBBINDSTATUS> statuses(bindings.size());
    OLEDBCheck(FMSConnection, FAccessor->CreateAccessor(DBACCESSOR_ROWDATA, bindings.size(), bindings.data(),
                                                        FRowBuffer.size(), &FAccessorHandle, statuses.data()));
  } catch (...) {
    ReleaseLoad();
    throw;
  }
}

void TOLEDBLoader::WriteValue(size_t index) {
  const TOLEDBParamBinding& binding = FBindings[index];
  if (binding.Streamed) {
    // A streamed value lives in FBlobList, which must last until the row is inserted.
    WriteStreamedParamValue(*FParams[index], binding, FRowBuffer.data(), FBlobList);
    return;
  }
  WriteParamValue(*FParams[index], binding, FRowBuffer.data());
  // Values of a fixed size carry their size as their length.
  if (!HasOwnLength(FParams[index]->GetDataType())) {
    // A 4-byte integer, for example, gets the length 4, whether or not its value is null.
    const DBLENGTH length = binding.ValueSize;
    std::memcpy(FRowBuffer.data() + binding.Binding.obLength, &length, sizeof length);
  }
}

void TOLEDBLoader::PutColumnData(int col, int row, const Variant& value) {
  // Rows are counted from 1 here and from 0 in FLastRow. With row 1 pending FLastRow is 0: another
  // value for row 1 gives 0 > 0 and stays, one for row 2 gives 1 > 0 and inserts first. While
  // FLastRow is -1 there is no row to insert.
  if (FLastRow != -1 && row - 1 > FLastRow) InsertRow();
  TKdLoader::PutColumnData(col, row, value);
}

void TOLEDBLoader::StoreColumnValue(int col, int, const Variant& value) {
  TParamDesc& param = *FParams[size_t(col)];
  if (param.GetDataType() == dtBlob && value.IsString()) {
    // A text for a large binary value: its bytes; an empty one is null.
    if (value.AsString().empty()) param.SetNull(true);
    else param.SetValue(value);
  } else {
    param.SetValue(value);
    HoldObjectValue(value);
  }
  try {
    WriteValue(size_t(col));
  } catch (...) {
    // The refused value is no part of the row: the column is null.
    param.SetNull(true);
    // Rewrites the slot as well, since the failed write may have left it half filled; the caller
    // still gets the exception.
    WriteValue(size_t(col));
    throw;
  }
}

void TOLEDBLoader::InsertRow() {
  // Without a rowset, as after an earlier failed row, the call fails with E_UNEXPECTED.
  const HRESULT hr = FIRowsetFastLoad ? FIRowsetFastLoad->InsertRow(FAccessorHandle, FRowBuffer.data()) : E_UNEXPECTED;
  try {
    OLEDBCheck(FMSConnection, hr);
  } catch (...) {
    // A failed row ends the load: nothing is committed.
    FIRowsetFastLoad.Reset();
    throw;
  }
  ++FLoadedRows;
  ResetRowValues();
}

void TOLEDBLoader::ResetRowValues() {
  if (FObjectReleaseNeeded) ReleaseObjectValues();
  // With FUseBlankValues each row starts with all columns null; otherwise a column that is not set
  // again repeats the previous row's value.
  if (FUseBlankValues) {
    FBlobList = {};
    for (size_t i = 0; i < FParams.size(); ++i) {
      FParams[i]->SetNull(true);
      WriteValue(i);
    }
    return;
  }
  RenewStreams();
}

// The provider has read the inserted row's streams to their end: a value the
// next row keeps gets a new one.
void TOLEDBLoader::RenewStreams() {
  FBlobList = {};
  for (size_t i = 0; i < FParams.size(); ++i)
    if (FBindings[i].Streamed) WriteValue(i);
}

void TOLEDBLoader::DoLoad() {
  // With three rows put and two inserted FLastRow is 2 and FLoadedRows is 2, so the third goes
  // out. That raises FLoadedRows to 3, and a second call inserts nothing.
  if (FLastRow >= FLoadedRows) InsertRow();
}

void TOLEDBLoader::Finish() {
  // Frees the load on each way out, including an exception from the commit.
  struct TReleaseOnExit {
    TOLEDBLoader& Loader;
    ~TReleaseOnExit() {
      Loader.ReleaseLoad();
      Loader.Reset();
    }
  } release{*this};
  TKdLoader::Finish();
  if (FIRowsetFastLoad) OLEDBCheck(FMSConnection, FIRowsetFastLoad->Commit(true));
  if (FAccessor && FAccessorHandle != 0) {
    // The handle is cleared before the call, so ReleaseLoad does not release it again when the
    // guard runs, even if the check throws.
    const HACCESSOR handle = std::exchange(FAccessorHandle, 0);
    OLEDBCheck(FMSConnection, FAccessor->ReleaseAccessor(handle, nullptr));
  }
}

void TOLEDBLoader::ReleaseLoad() noexcept {
  // The accessor goes while its interface is still held. The result is ignored because this also
  // runs in the destructor and during exception handling.
  if (FAccessor && FAccessorHandle != 0) FAccessor->ReleaseAccessor(FAccessorHandle, nullptr);
  FAccessorHandle = 0;
  FAccessor.Reset();
  FIRowsetFastLoad.Reset();
  FRowBuffer.clear();
  FBlobList = {};
  FBindings.clear();
  FParams.clear();
  ReleaseObjectValues();
}

}  // namespace tarnell

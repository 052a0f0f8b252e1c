/*
 * Inserts rows into a SQL Server table one at a time through a single prepared set of parameters.
 * Prepare builds the INSERT and opens the transaction, PutColumnData fills the parameters and
 * sends the pending row once a later one begins, DoLoad sends the last row, and Finish commits and
 * frees the load objects. FLastRow and FLoadedRows together tell whether a row is still pending.
 * FColumnParams holds bare pointers into the command and FSkippedParams, so the three are filled
 * and emptied together.
 */
#include "sqlserver/TdsLoader.h"

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/KdCommand.h"
#include "core/KdConnection.h"
#include "core/KdExceptions.h"
#include "core/KdProps.h"
#include "core/KdTransaction.h"
#include "core/ParamDesc.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/SqlClasses.h"

namespace tarnell {

namespace {


}  // namespace

// IsWide must already be set when this runs: the type is swapped before the base class sees it.
void TMSLoaderColumn::UpdateDataType(uint16_t value) {
  if (IsWide && value == dtAStr) value = dtWStr;
  else if (IsWide && value == dtMemo) value = dtWideMemo;
  TKdLoaderColumn::UpdateDataType(value);
}

// ---------------------------------------------------------------- TTDSLoader

// Read-only table fields (computed columns, identities) are columns of the
// load too: SkipColumn decides which of them the INSERT leaves out.
TTDSLoader::TTDSLoader() { FSkipReadOnlyFieldDescs = false; }

TTDSLoader::~TTDSLoader() {
  // A load that never finished leaves nothing half-done behind it.
  if (FLoadTransaction && FLoadTransaction->GetInTransaction()) {
    // An exception must not leave a destructor, so a failed rollback is swallowed.
    try {
      FLoadTransaction->Rollback();
    } catch (...) {
    }
  }
  FreeLoadObjects();
}

void TTDSLoader::Prepare() {
  TKdLoader::Prepare();
  // Finish clears both objects, so one loader can be prepared again after a finished load.
  KD_ASSERT(!FColmetadataRowset && !FInsertCommand, "TdsLoader: a load is already prepared");
  TKdConnection& connection = *FConnection;

  std::unique_ptr<TKdRecordSet> recordSet = connection.GetRecordSetClass()();
  auto* columns = dynamic_cast<TSqlRecordSet*>(recordSet.get());
  KD_ASSERT(columns != nullptr, "TdsLoader: the connection's record set is no SQL Server one");
  // Ownership passes to FColmetadataRowset only once the cast has been checked; until then
  // recordSet frees the object.
  recordSet.release();
  FColmetadataRowset.reset(columns);
  columns->SetConnection(&connection);
  columns->SetProp(propFetchAll, true);

  TSQLObjectInfo name;
  const TSQLInfo& info = connection.SQLInfo();
  info.SplitObjectName(Trim(FTableName), name);
  FFullTableName = columns->GenerateTableName(info.UnQuote(name.Catalog), info.UnQuote(name.Schema),
                                              connection.Database(), info.UnQuote(name.Name));
  // "top 0" brings back the column descriptions without any row.
  columns->SetSQL(u"select top 0 * from " + FFullTableName);
  columns->Open();
  if (columns->Fields().Count() < FColumns.Count()) throw Exception("Table fields count < Columns.Count");

  FInsertCommand = connection.GetCommandClass()();
  FInsertCommand->SetConnection(&connection);
  WideString names, values;
  FColumnParams.clear();
  FSkippedParams.Clear();
  for (int i = 0; i < FColumns.Count(); ++i) {
    TKdLoaderColumn& column = *FColumns[i];
    auto& field = static_cast<TSqlFieldDesc&>(*columns->FieldByName(column.Name));
    const bool skip = SkipColumn(field);
    // A skipped column still gets a parameter, so FColumnParams has the same indexes as FColumns
    // and PutColumnData needs no test for skipping.
    TParamDesc* param = skip ? FSkippedParams.Items(FSkippedParams.Add(FInsertCommand->GetParamDescClass()()))
                             : FInsertCommand->AddParam();
    // The number follows the loader column, not the place in the INSERT: with the first of three
    // columns skipped, the statement uses @P2 and @P3.
    const WideString paramName = u"P" + Utf8ToUtf16(std::to_string(i + 1));
    param->SetName(paramName);
    param->SetDataType(column.DataType());
    param->SetParamType(TParamDirection::pdInput);
    if (IsBcdDataType(field.DataType())) param->SetSize(field.Length);
    param->SetScale(field.Scale);
    column.ActualFieldNo = field.ActualFieldNo;
    FColumnParams.push_back(param);
    if (skip) continue;
    // Names and values grow in the same pass, which keeps the nth name paired with the nth value.
    names += (names.empty() ? u"" : u", ") + info.Quote(field.Name);
    values += (values.empty() ? u"" : u", ") + (u"@" + paramName);
  }
  // Set before the SQL text, because the parameters have already been built by hand above.
  FInsertCommand->SetProp(propDisableParamScan, true);
  FInsertCommand->SetSQL(u"INSERT INTO " + FFullTableName + u" (" + names + u") VALUES (" + values + u")");
  // Runs before the transaction starts, as AfterLoad runs after it has been committed; the table
  // name and column rowset are ready by now.
  BeforeLoad();

  FLoadTransaction = connection.GetTransactionClass()();
  FLoadTransaction->AddConnection(&connection);
  FLoadTransaction->StartTransaction();
}

WideString TTDSLoader::InsertSQL() const { return FInsertCommand ? FInsertCommand->SQL() : WideString(); }

void TTDSLoader::PutColumnData(int col, int row, const Variant& value) {
  // FLastRow counts from 0 and `row` from 1: with FLastRow 0, row 1 is still the same row, while
  // row 2 sends the pending one. This has to happen before the new value overwrites a parameter.
  if (FLastRow != -1 && FLastRow + 1 < row) ExecuteRow();
  TKdLoader::PutColumnData(col, row, value);
  TParamDesc& param = *FColumnParams.at(static_cast<size_t>(col));
  if (FColumns[col]->DataType() == dtBlob && value.IsString()) {
    auto blob = MakeShared<TCompressedBlob>();
    blob->SetAsString(value.AsString());
    // The list holds a reference to the blob until the row has been sent, as the parameter is
    // given a bare pointer.
    FBlobList.push_back(blob);
    param.SetObject(blob.Get());
    // An empty string for a blob column is therefore sent as NULL.
    param.SetNull(blob->Size() == 0);
    return;
  }
  param.SetValue(Variant());
  HoldObjectValue(value);
  param.SetValue(value);
}

void TTDSLoader::ExecuteRow() {
  try {
    FInsertCommand->Execute();
    // Counted only after the server took the row; the row's values are cleared on failure as well,
    // and the exception goes on to the caller.
    ++FLoadedRows;
  } catch (...) {
    ClearRowValues();
    throw;
  }
  ClearRowValues();
}

void TTDSLoader::ClearRowValues() noexcept {
  ReleaseObjectValues();
  FBlobList.clear();
  // With FUseBlankValues on, a column that the next row does not set is sent as NULL; otherwise
  // the parameters are left alone here.
  if (!FUseBlankValues) return;
  for (TParamDesc* param : FColumnParams) param->SetNull(true);
}

void TTDSLoader::DoLoad() {
  // After three rows were put, FLastRow is 2 and FLoadedRows 2, so the third is sent; FLoadedRows
  // is then 3 and a second call sends nothing.
  if (FInsertCommand && FLastRow >= FLoadedRows) ExecuteRow();
}

void TTDSLoader::Finish() {
  TKdLoader::Finish();
  if (FLoadTransaction) {
    // If the commit throws, FLoadTransaction is kept, and the destructor rolls it back if it is
    // still active.
    FLoadTransaction->Commit();
    FLoadTransaction.reset();
  }
  AfterLoad();
  FreeLoadObjects();
  Reset();
}

void TTDSLoader::FreeLoadObjects() noexcept {
  // The bare pointers go first, before the command and the list that own the parameters.
  FColumnParams.clear();
  FSkippedParams.Clear();
  FInsertCommand.reset();
  FColmetadataRowset.reset();
  FBlobList.clear();
  ReleaseObjectValues();
}

void TTDSLoader::ExecuteQuietly(const WideString& sql) noexcept {
  try {
    FConnection->ExecCommand(sql);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- TTDS7Loader

bool TTDS7Loader::SetProp(int prop, const Variant& value) {
  // The load options get the first chance at a code; the base class is asked only when they do not
  // take it.
  return FOptions.SetProp(prop, value) || TTDSLoader::SetProp(prop, value);
}

bool TTDS7Loader::GetProp(int prop, Variant& value) {
  return FOptions.GetProp(prop, value) || TTDSLoader::GetProp(prop, value);
}

void TTDS7Loader::Prepare() {
  Variant provider;
  FConnection->GetProp(propProvider, provider);
  // Checked before the base class creates any object, so a refusal leaves nothing to undo.
  if (provider.AsInteger() != static_cast<int32_t>(TMSProvider::prDirect)) throw Exception("Only Direct supported");
  TTDSLoader::Prepare();
}

void TTDS7Loader::DescribeColumn(TKdLoaderColumn& column, const TFieldDesc& field) {
  // Has to come before the base call, since UpdateDataType reads IsWide. The cast holds because
  // GetColumnClass creates a TMSLoaderColumn for every index.
  static_cast<TMSLoaderColumn&>(column).IsWide = (field.SubDataType() & 0x8000) != 0;
  TTDSLoader::DescribeColumn(column, field);
}

std::unique_ptr<TKdLoaderColumn> TTDS7Loader::GetColumnClass(int) { return std::make_unique<TMSLoaderColumn>(); }

bool TTDS7Loader::SkipColumn(const TSqlFieldDesc& field) {
  // The constructor turns FSkipReadOnlyFieldDescs off, so read-only columns stay in unless that is
  // changed. Row versions are left out whatever the options, as SQL Server generates them and
  // rejects explicit values.
  return (field.IsAutoIncrement && !FOptions.KeepIdentity) || (field.ReadOnly && FSkipReadOnlyFieldDescs) ||
         field.IsTimestamp;
}

// SET IDENTITY_INSERT only for a table that has an identity column; the
// load goes on without it when the server refuses.
void TTDS7Loader::BeforeLoad() {
  FIdentityInsertOn = false;
  bool hasIdentity = false;
  for (const TFieldDesc* field : ColumnsRowset().Fields()) hasIdentity = hasIdentity || field->IsAutoIncrement;
  if (!hasIdentity) return;
  const WideString sql = u"SET IDENTITY_INSERT " + FullTableName() + (FOptions.KeepIdentity ? u" ON" : u" OFF");
  try {
    FConnection->ExecCommand(sql);
    // Set only when the command succeeded and was the ON form, so AfterLoad undoes nothing that
    // was not done here.
    FIdentityInsertOn = FOptions.KeepIdentity;
  } catch (const Exception&) {
  }
}

void TTDS7Loader::AfterLoad() {
  // SQL Server allows IDENTITY_INSERT for one table per session at a time, so leaving it on would
  // block a later load into another table.
  if (FIdentityInsertOn) ExecuteQuietly(u"SET IDENTITY_INSERT " + FullTableName() + u" OFF");
  FIdentityInsertOn = false;
}

}  // namespace tarnell

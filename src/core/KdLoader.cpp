/*
 * Reads a table's columns through a query that returns no rows and checks the order in which
 * values arrive for loading. CreateColumns builds the column list from that query's fields, while
 * CheckColumnsInfo only fills in field numbers on columns already present. Prepare clears the row
 * counters, then PutColumnData checks each value against them and hands it to StoreColumnValue,
 * which stores nothing in this class. FLastRow and FLoadedRows carry the position of the load
 * between calls.
 */
#include "core/KdLoader.h"

#include "core/DataTypeCodes.h"
#include "core/KdConnection.h"
#include "core/KdExceptions.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/MemUtils.h"

namespace tarnell {

void TKdLoaderColumns::SetColumn(int index, std::unique_ptr<TKdLoaderColumn> value) {
  SetItem(index, std::move(value));
}

int TKdLoaderColumns::GetColumnIndexByName(WideStringView name) const {
  const WideString upper = WideUpperCase(name);
  for (int i = 0; i < Count(); ++i)
    if (WideUpperCase(Items(i)->Name) == upper) return i;
  return -1;
}

TKdLoaderColumn* TKdLoaderColumns::FindColumnByName(WideStringView name) const {
  const int index = GetColumnIndexByName(name);
  return index < 0 ? nullptr : Items(index);
}

TKdLoaderColumn* TKdLoaderColumns::GetColumnByName(WideStringView name) const {
  TKdLoaderColumn* column = FindColumnByName(name);
  if (!column) throw Exception("Invalid column name");
  return column;
}

TKdLoader::~TKdLoader() { ReleaseObjectValues(); }

bool TKdLoader::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propQuoteNames: FQuoteNames = value.AsBoolean(); return true;
    case propUseBlankValues: FUseBlankValues = value.AsBoolean(); return true;
    default: RaiseUnknownPropCode(prop);
  }
}

bool TKdLoader::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propQuoteNames: value = FQuoteNames; return true;
    case propUseBlankValues: value = FUseBlankValues; return true;
    default: RaiseUnknownPropCode(prop);
  }
}

void TKdLoader::CheckTableName() const {
  if (Trim(FTableName).empty()) throw Exception("TableName must be defined");
}

// The name goes into the query part by part, each quoted where the dialect
// needs it (blanks, quote characters, reserved forms), so a table name can
// never extend the statement.
std::unique_ptr<TKdRecordSet> TKdLoader::OpenColumnsQuery() {
  CheckTableName();
  KD_ASSERT(FConnection != nullptr, "loader without a connection");
  std::unique_ptr<TKdRecordSet> recordSet = FConnection->GetRecordSetClass()();
  recordSet->SetConnection(FConnection);
  recordSet->GetCommand()->SetTransaction(FTransaction);
  recordSet->SetProp(propFetchAll, true);
  const WideString table = FConnection->SQLInfo().NormalizeName(Trim(FTableName));
  recordSet->SetSQL(u"SELECT * FROM " + table + u" WHERE 1=0");
  recordSet->Open();
  return recordSet;
}

void TKdLoader::CreateColumns() {
  CheckTableName();
  // The old columns go before the query runs, so a failing query leaves the list empty, while a
  // blank table name is refused earlier and leaves it as it was.
  FColumns.Clear();
  std::unique_ptr<TKdRecordSet> recordSet = OpenColumnsQuery();
  for (const TFieldDesc* field : recordSet->Fields()) {
    // A skipped field leaves no gap: if the second of three fields is read-only, the third becomes
    // column 1 but keeps its own ActualFieldNo.
    if (FSkipReadOnlyFieldDescs && field->ReadOnly) continue;
    std::unique_ptr<TKdLoaderColumn> column = GetColumnClass(FColumns.Count());
    DescribeColumn(*column, *field);
    FColumns.Add(std::move(column));
  }
}

void TKdLoader::DescribeColumn(TKdLoaderColumn& column, const TFieldDesc& field) {
  column.ActualFieldNo = field.ActualFieldNo;
  column.Name = field.Name;
  column.SetDataType(field.DataType());
  column.SubDataType = field.SubDataType();
  const uint16_t type = field.DataType();
  // The field's own type decides here, since UpdateDataType may have changed the column's. The
  // test depends on the numeric order of the type codes.
  if ((type >= dtInt8 && type <= dtFloat) || (type >= dtCurrency && type <= dtFMTBCD)) {
    column.Precision = field.Length;
    column.Scale = field.Scale;
  } else {
    column.Size = field.Length;
    column.DataSize = field.Size;
  }
}

void TKdLoader::CheckColumnsInfo() {
  CheckTableName();
  std::unique_ptr<TKdRecordSet> recordSet = OpenColumnsQuery();
  for (TKdLoaderColumn* column : FColumns) {
    // A field number already set is kept; a name the table lacks stays at -1 without an error.
    if (column->ActualFieldNo >= 0) continue;
    if (const TFieldDesc* field = recordSet->FindField(column->Name)) column->ActualFieldNo = field->ActualFieldNo;
  }
}

void TKdLoader::Prepare() {
  FObjectReleaseNeeded = false;
  CheckTableName();
  Reset();
  PrepareHook();
}

void TKdLoader::Prepare(int32_t) { Prepare(); }

void TKdLoader::Reset() {
  FLastRow = -1;
  FLoadedRows = 0;
}

void TKdLoader::PutColumnData(int col, int row, const Variant& value) {
  if (col >= FColumns.Count()) throw Exception("Invalid column number");
  // Rows count from 1 but FLastRow from 0. After Reset it is -1, so only row 1 passes; row 1 sets
  // it to 0, and then rows 1 and 2 pass.
  if (row <= 0 || (row != FLastRow + 1 && row != FLastRow + 2)) throw Exception("Invalid row number");
  if (!ColumnWriteAllowed()) throw Exception("The PutColumnData method must be called from the OnPutData event only");
  FLastRow = row - 1;
  StoreColumnValue(col, row, value);
}

void TKdLoader::DiscardRow() {
  // With two rows loaded and row 3 being filled, FLastRow goes from 2 to 1, so row 3 can be filled
  // again.
  if (FLastRow >= FLoadedRows) --FLastRow;
}

void TKdLoader::HoldObjectValue(const Variant& value) {
  if (!value.IsObject()) return;
  FHeldObjects.push_back(Ref<TSharedObject>::Share(value.Object()));
  FObjectReleaseNeeded = true;
}

void TKdLoader::ReleaseObjectValues() noexcept {
  FHeldObjects.clear();
  FObjectReleaseNeeded = false;
}

}  // namespace tarnell

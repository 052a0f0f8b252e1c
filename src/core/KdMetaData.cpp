/*
 * Answers catalog requests by turning a kind name into a call of the matching Query method, whose
 * rows are returned as record data. The queries answered here share one path: define the layout,
 * open the in-memory result, fill and append one buffer per row, then go back to the first row.
 * FMemData and its helper hold the result, while FRecordSet and its helper serve the database
 * queries of subclasses. InitMetaData must run before GetMetaData, because it creates that record
 * set. Each new layout discards the previous result, so only one result exists at a time.
 */
#include "core/KdMetaData.h"

#include <algorithm>

#include "core/DataTypeCodes.h"
#include "core/KdExceptions.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/RecordCache.h"

namespace tarnell {

namespace {

// Changes only A to Z, by adding 32 ('T' is 84, 't' is 116), so the outcome does not depend on the
// locale.
WideString LowerAscii(WideStringView text) {
  WideString out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return out;
}

// Gives the form that SelectMetaData and ListRestrictions compare with: " Tables " becomes
// "tables".
WideString Normalised(WideStringView kind) { return LowerAscii(Trim(kind)); }

void SortNoCase(std::vector<WideString>& list) {
  // The sort is stable, so names that differ only in letter case keep their relative order.
  std::stable_sort(list.begin(), list.end(),
                   [](const WideString& a, const WideString& b) { return CompareTextAscii(a, b) < 0; });
}

}  // namespace

// ---- TDataHelper ----

TDataHelper::~TDataHelper() { FreeBuffer(); }

void TDataHelper::AllocBuffer() {
  // The old buffer goes first and the pointer becomes null, so if the allocation throws, the
  // destructor does not free the same buffer twice.
  FreeBuffer();
  FRecBuf = FData.AllocRecBuf();
}

void TDataHelper::FreeBuffer() {
  // The pointer may be null here, as it is before the first AllocBuffer, so this relies on
  // FreeRecBuf accepting null.
  TData::FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
}

void TDataHelper::InitRecord() {
  KD_ASSERT(FRecBuf != nullptr, "TDataHelper without a buffer");
  FData.InitRecord(FRecBuf);
  // Complex fields are created after the record is initialised, and only for layouts that have
  // them.
  if (FData.HasComplexFields()) FData.CreateComplexFields(FRecBuf, true);
}

void TDataHelper::AppendRecord() { FData.AppendRecord(FRecBuf); }

bool TDataHelper::NextRecord() {
  // The end is tested after the read, because it is the read that moves past the last record. When
  // this returns false the buffer holds no new row.
  FData.GetNextRecord(FRecBuf);
  return !FData.Eof();
}

Variant TDataHelper::GetFieldValue(int index) const {
  Variant value;
  // Callers count fields from 1 and the field list from 0, so index 1 is Fields()[0]. An index of
  // 0 is not valid.
  const TFieldDesc& field = *FData.Fields()[index - 1];
  // Null is tested before conversion, so a null field comes back as an explicit Variant::Null().
  if (FData.GetNull(field, FRecBuf)) return Variant::Null();
  FData.GetFieldAsVariant(field, FRecBuf, value);
  return value;
}

void TDataHelper::SetFieldValue(int index, const Variant& value) {
  FData.PutFieldAsVariant(*FData.Fields()[index - 1], FRecBuf, value);
}

WideString RestrictionValue(const TKdRestrictions& restrictions, WideStringView name) {
  for (const WideString& item : restrictions) {
    // Only the first "=" separates name and value: "TABLE_NAME=A=B" gives "A=B". The name is
    // trimmed but the value is not, an item without "=" is passed over, and the first matching
    // item wins.
    const size_t eq = item.find(u'=');
    if (eq != WideString::npos && SameTextAscii(Trim(WideStringView(item).substr(0, eq)), name))
      return item.substr(eq + 1);
  }
  return {};
}

// ---- TKdMetaData ----

TKdMetaData::TKdMetaData() : FMemData(std::make_unique<TMemData>()) {
  // The layouts are ours, never a server's description.
  FMemData->AutoInitFields = false;
  // The helper keeps a reference to the data, so FMemData must exist before it and outlive it.
  FMemDataHelper = std::make_unique<TDataHelper>(*FMemData);
}

TKdMetaData::~TKdMetaData() {
  // Each helper refers to its record source and goes before it. FMemData is destroyed last, with
  // the remaining members.
  FRecordSetHelper.reset();
  FMemDataHelper.reset();
  FRecordSet.reset();
}

void InitMetaData(TKdMetaData& metaData) { metaData.Init(); }

// Kept out of the constructor because NewResultRecordSet is pure virtual: a call made while the
// base is being constructed could not reach the subclass's version.
void TKdMetaData::Init() {
  FRecordSet = NewResultRecordSet();
  FRecordSet->SetProp(propFetchAll, true);
  FRecordSet->SetProp(propFlatBuffers, false);
  FRecordSetHelper = std::make_unique<TDataHelper>(*FRecordSet);
}

TData& TKdMetaData::GetMetaData(TKdConnection* connection, TKdTransaction* transaction, WideStringView kind,
                                const TKdRestrictions& restrictions) {
  KD_ASSERT(FRecordSet != nullptr, "TKdMetaData used before InitMetaData");
  // The previous query is closed before the record set is given another connection or transaction.
  if (FRecordSet->Active()) FRecordSet->Close();
  FRecordSet->SetConnection(connection);
  FRecordSet->GetCommand()->SetTransaction(transaction);
  return SelectMetaData(Normalised(kind), restrictions);
}

std::vector<WideString> TKdMetaData::GetMetaDataKindsList() { return ListMetaDataKinds(); }

std::vector<WideString> TKdMetaData::GetRestrictionsList(WideStringView kind) {
  return ListRestrictions(Normalised(kind));
}

void TKdMetaData::Unsupported() { throw Exception("Unsupported metadata kind"); }

// Expects a kind already in lower case and trimmed, as GetMetaData passes it. An empty kind
// answers the list of kinds. The Query methods are virtual, so a subclass can answer a kind by
// overriding its method without touching this chain.
TData& TKdMetaData::SelectMetaData(const WideString& kind, const TKdRestrictions& r) {
  if (kind.empty() || kind == u"metadatakinds") return QueryMetaDataKinds(r);
  if (kind == u"restrictions") return QueryRestrictions(r);
  if (kind == u"tables") return QueryTables(r);
  if (kind == u"columns") return QueryColumns(r);
  if (kind == u"procedures") return QueryProcedures(r);
  if (kind == u"procedureparameters") return QueryProcedureParameters(r);
  if (kind == u"indexes") return QueryIndexes(r);
  if (kind == u"indexcolumns") return QueryIndexColumns(r);
  if (kind == u"constraints") return QueryConstraints(r);
  if (kind == u"constraintcolumns") return QueryConstraintColumns(r);
  if (kind == u"databases") return QueryDatabases(r);
  if (kind == u"datatypes") return QueryDataTypes(r);
  if (kind == u"users") return QueryUsers(r);
  if (kind == u"roles") return QueryRoles(r);
  if (kind == u"userdefinedtypes") return QueryUDTs(r);
  if (kind == u"packages") return QueryPackages(r);
  // Unsupported is declared noreturn, which is why no return statement follows.
  Unsupported();
}

std::vector<WideString> TKdMetaData::ListMetaDataKinds() {
  std::vector<WideString> list = {u"MetaDataKinds", u"Restrictions",        u"Tables",  u"Columns",
                                  u"Procedures",    u"ProcedureParameters", u"Indexes", u"IndexColumns",
                                  u"Constraints",   u"ConstraintColumns"};
  // The list above is in logical order; callers receive it alphabetically, starting with Columns.
  SortNoCase(list);
  return list;
}

// Compares lower-case names, so callers normalise first. A kind without an entry gives an empty
// list and not an exception.
std::vector<WideString> TKdMetaData::ListRestrictions(const WideString& kind) {
  if (kind == u"restrictions") return {u"METADATA_NAME"};
  if (kind == u"tables") return {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"TABLE_TYPE"};
  if (kind == u"columns") return {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME"};
  if (kind == u"procedures")
    return {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"};
  if (kind == u"procedureparameters")
    return {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME"};
  if (kind == u"indexes" || kind == u"indexcolumns")
    return {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_NAME"};
  if (kind == u"constraints")
    return {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE"};
  if (kind == u"constraintcolumns")
    return {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"COLUMN_NAME"};
  return {};
}

// For " view,table,,View" the items are VIEW, TABLE, an empty one and a second VIEW; the last two
// are dropped and the sorted list is TABLE, VIEW.
std::vector<WideString> TKdMetaData::ParseTypeList(WideStringView text) {
  std::vector<WideString> list;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(u',', start);
    // Without a further comma the count is npos, which makes substr take the rest of the text.
    const WideString item = AsciiUpperCase(Trim(text.substr(start, comma == WideStringView::npos ? comma : comma - start)));
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    if (comma == WideStringView::npos) break;
    start = comma + 1;
  }
  std::sort(list.begin(), list.end());
  // The list is never empty, so a loop over it runs at least once even for blank text.
  if (list.empty()) list.emplace_back();
  return list;
}

// ---- layouts and rows ----

void TKdMetaData::ClearResultFields() {
  // The row buffer was sized for the old layout, so it is released along with it; OpenResult takes
  // a new one.
  FMemDataHelper->FreeBuffer();
  FMemData->Close();
  FMemData->ClearFields();
}

void TKdMetaData::AddResultField(WideStringView name, uint16_t dataType, int32_t length) {
  std::unique_ptr<TFieldDesc> field = FMemData->CreateFieldDesc();
  field->Name = field->ActualName = WideString(name);
  field->SetDataType(dataType);
  // A length of 0 means none was given and leaves the descriptor's own default in place.
  if (length > 0) field->Length = uint16_t(length);
  // The count is taken before the field is added, so the first field gets number 1, in step with
  // the 1-based indexes of TDataHelper.
  field->FieldNo = uint16_t(FMemData->Fields().Count() + 1);
  field->ActualFieldNo = field->FieldNo;
  field->Size = FMemData->GetBufferSize(dataType, length);
  FMemData->Fields().Add(std::move(field));
}

void TKdMetaData::InitResultFields() { FMemData->InitFields(); }

void TKdMetaData::OpenResult() {
  FMemData->Open();
  // The buffer is taken only once the layout is complete, since its size follows from the fields.
  FMemDataHelper->AllocBuffer();
}

TData& TKdMetaData::FinishResult() {
  // Appending leaves the position among the new rows, so the reader is put back at the first one.
  FMemData->SetToBegin();
  return *FMemData;
}

void TKdMetaData::CopyFieldValues(const std::vector<int>& sourceIndexes, const std::vector<int>& destIndexes) {
  // With sources {1, 3} and destinations {2, 4}, query field 1 goes to result field 2 and field 3
  // to field 4. Surplus entries in the longer list are ignored. Both helpers need a buffer by now.
  for (size_t i = 0; i < sourceIndexes.size() && i < destIndexes.size(); ++i)
    FMemDataHelper->SetFieldValue(destIndexes[i], FRecordSetHelper->GetFieldValue(sourceIndexes[i]));
}

void TKdMetaData::AppendCondition(WideString& where, WideStringView column, bool force, const WideString& value) {
  // An optional restriction that was not given leaves the condition text unchanged.
  if (!force && value.empty()) return;
  // Unquoted: the value is compared with names as the catalog stores them,
  // so a name that would need quotes in SQL must not get them here.
  const WideString normalised = FRecordSet->GetCommand()->SQLInfo().NormalizeName(value, false, true);
  // A value can also become empty through normalising; unless forced, it adds no condition either.
  if (!force && normalised.empty()) return;
  // The first condition gets no AND in front, so the caller can put the text straight after its
  // own WHERE.
  if (!where.empty()) where += u" AND ";
  where += WideString(column);
  // Only a forced condition gets here with an empty value. It tests for null, because an SQL
  // comparison with "=" is never true for a null column.
  if (value.empty()) {
    where += u" IS NULL";
    return;
  }
  where += u" " + FOperator + u" " + QuotedStr(normalised);
}

// ---- the two kinds the base answers ----

void TKdMetaData::DefineMetaDataKindsLayout() { DefineLayout({{u"METADATA_NAME", dtAStr, 50}}); }

TData& TKdMetaData::QueryMetaDataKinds(const TKdRestrictions&) {
  // The list comes from a virtual method, so kinds a subclass adds to it appear in the result too.
  const std::vector<WideString> kinds = ListMetaDataKinds();
  DefineMetaDataKindsLayout();
  OpenResult();
  for (const WideString& kind : kinds) {
    // One buffer serves all rows, so it is initialised again before each of them.
    FMemDataHelper->InitRecord();
    FMemDataHelper->SetFieldValue(1, kind);
    FMemDataHelper->AppendRecord();
  }
  return FinishResult();
}

void TKdMetaData::DefineRestrictionsLayout() {
  DefineLayout({{u"METADATA_NAME", dtAStr, 50}, {u"RESTRICTION_NAME", dtAStr, 50}});
}

TData& TKdMetaData::QueryRestrictions(const TKdRestrictions& restrictions) {
  const WideString kind = Normalised(RestrictionValue(restrictions, u"METAINFO_NAME"));
  const std::vector<WideString> kinds = kind.empty() ? ListMetaDataKinds() : std::vector<WideString>{kind};
  DefineRestrictionsLayout();
  OpenResult();
  // One row for each pair of kind and restriction, so Tables gives four rows and a kind without
  // restrictions gives none. The kind is normalised only for the lookup; the row keeps its
  // spelling.
  for (const WideString& k : kinds)
    for (const WideString& name : ListRestrictions(Normalised(k))) {
      FMemDataHelper->InitRecord();
      FMemDataHelper->SetFieldValue(1, k);
      FMemDataHelper->SetFieldValue(2, name);
      FMemDataHelper->AppendRecord();
    }
  return FinishResult();
}

// ---- the generic layouts ----

void TKdMetaData::DefineLayout(std::initializer_list<TResultFieldDef> fields) {
  // The order of the definitions fixes the field numbers, so moving a field in a layout also
  // changes the index that row-filling code must use.
  ClearResultFields();
  for (const TResultFieldDef& f : fields) AddResultField(f.Name, f.DataType, f.Length);
  InitResultFields();
}

void TKdMetaData::DefineTablesLayout() {
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 100}, {u"TABLE_SCHEMA", dtAStr, 100}, {u"TABLE_NAME", dtAStr, 100},
                {u"TABLE_TYPE", dtAStr, 50}});
}

void TKdMetaData::DefineColumnsLayout() {
  // Integer and memo fields leave the length at 0. POSITION is field 5 and DEFAULT_VALUE field 11.
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 100}, {u"TABLE_SCHEMA", dtAStr, 100}, {u"TABLE_NAME", dtAStr, 100},
                {u"COLUMN_NAME", dtAStr, 100}, {u"POSITION", dtInt32}, {u"DATA_TYPE", dtAStr, 50},
                {u"DATA_LENGTH", dtInt32}, {u"DATA_PRECISION", dtInt32}, {u"DATA_SCALE", dtInt32},
                {u"NULLABLE", dtInt32}, {u"DEFAULT_VALUE", dtMemo}});
}

void TKdMetaData::DefineProceduresLayout() {
  DefineLayout({{u"PROCEDURE_CATALOG", dtAStr, 100}, {u"PROCEDURE_SCHEMA", dtAStr, 100},
                {u"PROCEDURE_NAME", dtAStr, 100}, {u"PROCEDURE_TYPE", dtAStr, 50}});
}

void TKdMetaData::DefineProcedureParametersLayout() {
  DefineLayout({{u"PROCEDURE_CATALOG", dtAStr, 100}, {u"PROCEDURE_SCHEMA", dtAStr, 100},
                {u"PROCEDURE_NAME", dtAStr, 100}, {u"PARAMETER_NAME", dtAStr, 100}, {u"POSITION", dtInt32},
                {u"DIRECTION", dtAStr, 10}, {u"DATA_TYPE", dtAStr, 50}, {u"DATA_LENGTH", dtInt32},
                {u"DATA_PRECISION", dtInt32}, {u"DATA_SCALE", dtInt32}});
}

void TKdMetaData::DefineIndexesLayout() {
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 100}, {u"TABLE_SCHEMA", dtAStr, 100}, {u"TABLE_NAME", dtAStr, 100},
                {u"INDEX_CATALOG", dtAStr, 100}, {u"INDEX_SCHEMA", dtAStr, 100}, {u"INDEX_NAME", dtAStr, 100},
                {u"UNIQUE", dtInt32}});
}

void TKdMetaData::DefineIndexColumnsLayout() {
  // The first six fields match the index layout; from field 7 on, each row describes one column of
  // the index.
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 100}, {u"TABLE_SCHEMA", dtAStr, 100}, {u"TABLE_NAME", dtAStr, 100},
                {u"INDEX_CATALOG", dtAStr, 100}, {u"INDEX_SCHEMA", dtAStr, 100}, {u"INDEX_NAME", dtAStr, 100},
                {u"COLUMN_NAME", dtAStr, 100}, {u"COLUMN_POSITION", dtInt32}, {u"SORT_ORDER", dtAStr, 4}});
}

void TKdMetaData::DefineConstraintsLayout() {
  // The index fields come last here, as 6 to 8, whereas the two index layouts have them as 4 to 6.
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 100}, {u"TABLE_SCHEMA", dtAStr, 100}, {u"TABLE_NAME", dtAStr, 100},
                {u"CONSTRAINT_NAME", dtAStr, 100}, {u"CONSTRAINT_TYPE", dtAStr, 100}, {u"INDEX_CATALOG", dtAStr, 100},
                {u"INDEX_SCHEMA", dtAStr, 100}, {u"INDEX_NAME", dtAStr, 100}});
}

void TKdMetaData::DefineConstraintColumnsLayout() {
  // The first four fields match the constraint layout, but field 5 is the column name and not the
  // constraint type.
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 100}, {u"TABLE_SCHEMA", dtAStr, 100}, {u"TABLE_NAME", dtAStr, 100},
                {u"CONSTRAINT_NAME", dtAStr, 100}, {u"COLUMN_NAME", dtAStr, 100}, {u"COLUMN_POSITION", dtInt32}});
}

void TKdMetaData::DefineDatabasesLayout() { DefineLayout({{u"DATABASE_NAME", dtAStr, 100}}); }

// These kinds are optional for a subclass: without an override the request ends in an exception,
// while the pure virtual Query methods have to be implemented.
TData& TKdMetaData::QueryConstraintColumns(const TKdRestrictions&) { Unsupported(); }
TData& TKdMetaData::QueryDatabases(const TKdRestrictions&) { Unsupported(); }
TData& TKdMetaData::QueryDataTypes(const TKdRestrictions&) { Unsupported(); }
TData& TKdMetaData::QueryUsers(const TKdRestrictions&) { Unsupported(); }
TData& TKdMetaData::QueryRoles(const TKdRestrictions&) { Unsupported(); }
TData& TKdMetaData::QueryUDTs(const TKdRestrictions&) { Unsupported(); }
TData& TKdMetaData::QueryPackages(const TKdRestrictions&) { Unsupported(); }

}  // namespace tarnell

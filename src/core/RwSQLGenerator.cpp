/*
 * Turns a record set's current row into SQL for its updating table, and lists the markers whose
 * values the caller must bind. SetIRecordSet has to come first, since fields, buffers, query text
 * and dialect rules are all reached through the record set and its command. A statement is written
 * into six shared builders, which GenerateSQLforUpdTable empties, fills by statement type and
 * joins in a fixed order. A marker remembers its builder and its place there, so GetParamOffset
 * holds only until the builders are next emptied. The smart-fetch methods instead cut and extend
 * the query's own text: it is split once around its condition, then completed for each batch of
 * keys.
 */
#include "core/RwSQLGenerator.h"

#include <algorithm>
#include <string>

#include "core/KdFunctions.h"

namespace tarnell {

namespace {

constexpr const char16_t* CRLF = u"\r\n";

// Appends ", " before every entry but the first.
void AppendListItem(WideStringBuilder& builder, WideStringView text) {
  if (builder.Length() > 0) builder.Append(u", ");
  builder.Append(text);
}

WideString Decimal(int64_t value) { return Utf8ToUtf16(std::to_string(value)); }

}  // namespace

// ---- service ----

void TSQLGeneratorService::RaiseError(const WideString& message) { throw Exception(message); }

// The buffers come from the record set's current cache pair, so whoever asks for a statement must
// have set that pair first, as TRecordWriter::Write does with SetCacheRecBuf.
void* TRecordSetGeneratorService::GetOldRecBuf() {
  TKdRecordSet* rs = Generator()->IRecordSet();
  return rs->OldCacheRecBuf();
}

void* TRecordSetGeneratorService::GetNewRecBuf() {
  TKdRecordSet* rs = Generator()->IRecordSet();
  return rs->NewCacheRecBuf();
}

// BaseSQL is the query as the record set holds it, FinalSQL the text its command has now. The
// refresh, count and key statements choose between the two.
WideString TRecordSetGeneratorService::BaseSQL() { return Generator()->IRecordSet()->OriginalSQL(); }

WideString TRecordSetGeneratorService::FinalSQL() { return Generator()->ICommand()->SQL(); }

// ---- generator ----

TRwSQLGenerator::TRwSQLGenerator(TSQLGeneratorServiceClass serviceClass) : FService(serviceClass()) {
  // The service reaches the record set and the command through this back pointer, so it must be
  // set before any of its methods is called.
  FService->FGenerator = this;
  for (auto* sb : {&FHeaderSB, &FFldSB, &FMiddleSB, &FFldParamSB, &FCondSB, &FFooterSB})
    *sb = std::make_shared<WideStringBuilder>(100);
}

TRwSQLGenerator::~TRwSQLGenerator() = default;

// The command is taken once, here. Its parser class, name rules and parameters are used from then
// on, and a null record set clears both pointers.
void TRwSQLGenerator::SetIRecordSet(TKdRecordSet* value) {
  FIRecordSet = value;
  FICommand = value ? value->GetCommand() : nullptr;
}

// Without a command the global name rules apply. The const_cast only lets both branches return the
// same reference type.
TSQLInfo& TRwSQLGenerator::SQLInfo() const {
  return FICommand ? FICommand->SQLInfo() : const_cast<TSQLInfo&>(GlobalSQLInfo());
}

TSQLParserClass TRwSQLGenerator::ParserClass() const {
  KD_ASSERT(FICommand != nullptr, "The generator has no command");
  return FICommand->GetParserClass();
}

bool TRwSQLGenerator::QuoteNames() const { return FICommand && FICommand->QuoteNames(); }

WideString TRwSQLGenerator::NormalizedName(WideStringView name) const {
  return SQLInfo().NormalizeName(name, QuoteNames());
}

WideString TRwSQLGenerator::GetFieldTableName(const TKdFieldDesc& field) {
  return field.TableInfo ? field.TableInfo->GetTableNameFull() : WideString();
}

// The table prefix is added only when the query does not read exactly one table, because a column
// name may then be ambiguous. The alias goes before the table name, since SQL hides the name of an
// aliased table: for "orders o" joined to another table, column id becomes o.id.
WideString TRwSQLGenerator::QualifiedFieldName(TKdFieldDesc& field) {
  WideString name = QuotedFieldName(field);
  if (field.TableInfo && FIRecordSet->TablesInfo().Count() != 1) {
    const WideString& alias = field.TableInfo->TableAlias();
    name = NormalizedName(alias.empty() ? field.TableInfo->TableName() : alias) + u'.' + name;
  }
  return name;
}

// Fields are matched by address, not by name, so two fields with the same name keep different
// indexes. AddSelectField puts this index into the column alias, and DecodeFieldIndex reads it
// back from there.
int32_t TRwSQLGenerator::FieldIndex(const TFieldDesc& field) const {
  const TFieldDescs& fields = FIRecordSet->Fields();
  for (int i = 0; i < fields.Count(); ++i)
    if (fields[i] == &field) return i;
  return -1;
}

bool TRwSQLGenerator::RefreshThroughBaseSQL() const { return FIRecordSet->FullRefresh() || FIRecordSet->ReadOnly(); }

// The builder objects stay and only their text goes, because markers hold shared pointers to them.
// Dropping the two cached buffers matters as much: without it the next statement would test and
// compare the previous row's values.
void TRwSQLGenerator::ResetBuilders() {
  for (auto* sb : {&FHeaderSB, &FFldSB, &FMiddleSB, &FFldParamSB, &FCondSB, &FFooterSB}) (*sb)->SetLength(0);
  FRefreshSQLFields.clear();
  FOldRecBuf = FNewRecBuf = nullptr;
}

void* TRwSQLGenerator::OldRecBuf() {
  if (!FOldRecBuf) FOldRecBuf = FService->GetOldRecBuf();
  return FOldRecBuf;
}

void* TRwSQLGenerator::NewRecBuf() {
  if (!FNewRecBuf) FNewRecBuf = FService->GetNewRecBuf();
  return FNewRecBuf;
}

// The order of the builders here must match the one in GetParamOffset. If one changes alone,
// markers are sorted and numbered by wrong places, and values go to the wrong parameters.
WideString TRwSQLGenerator::AssembledText() const {
  WideString text;
  for (const auto* sb : {&FHeaderSB, &FFldSB, &FMiddleSB, &FFldParamSB, &FCondSB, &FFooterSB})
    text += (*sb)->ToString();
  return text;
}

// Adds up the lengths of the builders that stand before the marker's own. With a header of 20
// characters, 8 of fields and 10 in the middle, the offset of a marker in the parameter list is
// 38, so a StartPosition of 1 there is character 39 of the statement. The lengths are read at the
// time of the call, so it must come after the whole statement is built.
int32_t TRwSQLGenerator::GetParamOffset(const TRwParamInfo& paramInfo) const {
  const WideStringBuilder* builder = paramInfo.Builder.get();
  KD_ASSERT(builder != FHeaderSB.get() && builder != FMiddleSB.get(), "A parameter in the header or middle");
  int32_t offset = FHeaderSB->Length();
  for (const auto* sb : {&FFldSB, &FMiddleSB, &FFldParamSB, &FCondSB, &FFooterSB}) {
    if (builder == sb->get()) return offset;
    offset += (*sb)->Length();
  }
  KD_ASSERT(false, "A parameter of an unknown builder");
  return 0;
}

// Accepts an underscore followed by digits alone: "_12" gives 12, while "_", "12" and "_1a" give
// -1. The range test runs after each digit, so a long run of digits is refused before the 64-bit
// value can overflow.
int32_t TRwSQLGenerator::DecodeFieldIndex(WideStringView fieldName) {
  if (fieldName.size() < 2 || fieldName[0] != u'_') return -1;
  int64_t value = 0;
  for (char16_t c : fieldName.substr(1)) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
    if (value > INT32_MAX) return -1;
  }
  return int32_t(value);
}

// ---- field tests ----

bool TRwSQLGenerator::IsFieldValueNull(const TFieldDesc& field, void* recBuf) {
  // An object field has no value of its own here: it is null when all its children are, nested
  // objects included, and so also when it has none.
  if (field.IsObject()) {
    for (TFieldDesc* child : FIRecordSet->Fields())
      if (child->ParentField() == &field && !IsFieldValueNull(*child, recBuf)) return false;
    return true;
  }
  return FIRecordSet->GetNull(field, recBuf);
}

bool TRwSQLGenerator::IsFieldValueChanged(const TFieldDesc& field, void* newBuf, void* oldBuf) {
  // Large values are not compared by content. While cached changes are applied, the two buffers
  // are compared by which blob object they hold; otherwise a blob counts as changed if it has an
  // edit to roll back or the service says it was modified.
  if (field.IsBlob()) {
    TBlob* blob = FIRecordSet->GetBlob(field, newBuf);
    if (FIRecordSet->InCacheProcessing()) return blob != FIRecordSet->GetBlob(field, oldBuf);
    return (blob && blob->CanRollback()) || FService->BlobFieldModified(field);
  }
  if (field.IsObject()) {
    for (TFieldDesc* child : FIRecordSet->Fields())
      if (child->ParentField() == &field && IsFieldValueChanged(*child, newBuf, oldBuf)) return true;
    return false;
  }
  // Null is settled before the comparison: one null side means changed, two mean unchanged, so
  // CompareFields only sees two real values. The ordinal compare is meant to make a change of
  // letter case alone count as a change.
  const bool newNull = IsFieldValueNull(field, newBuf), oldNull = IsFieldValueNull(field, oldBuf);
  if (newNull != oldNull) return true;
  return !newNull && FIRecordSet->CompareFields(newBuf, oldBuf, field, {TCompareOption::coOrdinalCompare}, false) != 0;
}

// ---- markers and conditions ----

void TRwSQLGenerator::AppendFieldParam(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                       bool old, int32_t index, TParamDirection paramType,
                                       TStatementType statementType, TKdFieldDesc& field) {
  // The name is put together as an index part, an old-value part and the field name: field Price
  // with index 2 and its old value gives P_2_Old_Price, while its new value without an index is
  // just Price. The old-value part keeps the SET marker and the condition marker of the same
  // column apart in an UPDATE.
  TSQLInfo& info = SQLInfo();
  WideString name = field.Name;
  // Where parameter names cannot be quoted, a space would end the marker early, so "Unit Price"
  // becomes Unit_Price. With placeholders the name does not enter the text and may stay as it is.
  if (!info.ParamQuoteAllowed() && !UseSubstituteParamNames()) std::replace(name.begin(), name.end(), u' ', u'_');
  WideString prefix = old ? u"Old_" : u"";
  // A refresh may be built around the user's query, which can have a parameter of the same name
  // already. Forcing the index to 1 gives the generated one a P_1_ prefix, so the two do not merge
  // into one.
  if (statementType == TStatementType::_stRefresh && FService->ParamExists(name)) index = 1;
  if (index >= 0) prefix = u"P_" + Decimal(index) + u"_" + prefix;
  // A name too long for the server falls back to the field number.
  const bool byNumber = int64_t(prefix.size() + name.size()) > MaxParamNameLength();
  // The prefix counts towards the length limit and is kept when the number replaces the name, so
  // old and new markers of a long-named field still differ.
  WideString paramName = prefix + (byNumber ? Decimal(field.FieldNo) : name);
  if (info.ParamQuoteAllowed() && (QuoteNames() || (!byNumber && info.QuotesNeeded(field.Name))))
    paramName = info.Quote(paramName);

  TRwParamInfo& item = AppendMarker(paramsInfo, builder, paramName, paramType);
  // BindParams depends on these two: the field gives the parameter its type, and Old decides which
  // record buffer the value is read from.
  item.FieldDesc = &field;
  item.Old = old;
}

TRwParamInfo& TRwSQLGenerator::AppendMarker(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                            const WideString& paramName, TParamDirection paramType) {
  // Positions are one-based and the end is one past the last character: a marker of 5 characters
  // added to a builder of length 10 gets 11 and 16. They count from the start of this builder, not
  // of the statement.
  const int32_t start = builder->Length() + 1;
  if (UseSubstituteParamNames()) builder->Append(ParamPlaceholderText());
  else builder->Append(WideString(1, ParamMarkerChar()) + paramName);
  TRwParamInfo& item = paramsInfo.Add();
  item.ParamName = paramName;
  item.ParamType = paramType;
  item.Builder = builder;
  item.StartPosition = start;
  item.EndPosition = builder->Length() + 1;
  return item;
}

// Adds one comparison to the condition. A null value is written as IS NULL, because "= NULL" is
// true for no row in SQL; it takes no marker, so the statement's text and its number of parameters
// depend on which values are null. Design mode has no real row behind it and writes a marker for
// each field.
void TRwSQLGenerator::AppendKeyCondition(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                         int32_t index, TKdFieldDesc& field, TStatementType statementType, bool first) {
  if (!first) builder->Append(u" AND ");
  const bool refresh = statementType == TStatementType::_stRefresh;
  builder->Append(refresh && RefreshThroughBaseSQL() ? QualifiedFieldName(field) : QuotedFieldName(field));
  // A refresh reads the record as it is now, and its old values only while
  // they are still unapplied cached changes.
  bool useOld = true;
  if (refresh) useOld = FIRecordSet->CachedUpdates && !FIRecordSet->InCacheProcessing();
  const bool isNull = refresh ? IsFieldNull(field, false) : IsFieldNull(field, true);
  if (isNull && !DesignMode) {
    builder->Append(u" IS NULL");
    return;
  }
  builder->Append(u" = ");
  AppendFieldParam(paramsInfo, builder, useOld, index, TParamDirection::pdInput, statementType, field);
}

// Ends the generation through RaiseError, which throws. The added "nothing was written" holds
// because the condition is built before the statement is sent.
void TRwSQLGenerator::RefuseWithoutKey(bool largeValuesOnly, TStatementType statementType) {
  WideString message = u"Key fields not found: ";
  message += largeValuesOnly ? u"the columns of " + UpdTableName() +
                                   u" in this result are large values, which cannot tell its row (select its key)"
                             : u"no column of this result is a column of " + UpdTableName() +
                                   u" by the server's word or the query's (select its key, and name the table in "
                                   u"the query: table.column)";
  if (statementType == TStatementType::_stUpdate || statementType == TStatementType::_stDelete)
    message += u"; nothing was written";
  FService->RaiseError(message);
}

void TRwSQLGenerator::BuildConditionText(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                         int32_t index, const TKeyAndDataFields& fields,
                                         TStatementType statementType) {
  // Besides placing the ANDs, this flag shows whether any comparison was added: if it is still
  // true after the keyless loop, all the columns were large values and the statement is refused
  // rather than left without a condition.
  bool first = true;
  auto add = [&](TKdFieldDesc* field) {
    AppendKeyCondition(paramsInfo, builder, index, *field, statementType, first);
    first = false;
  };
  // The row is found by its key fields, else by the identity column, else by every data field that
  // is not a large value. The identity is looked up only when there is no key, so a null pointer
  // below can also mean that keys were found.
  TKdFieldDesc* identity = fields.KeyFieldDescs.empty() ? FIRecordSet->IdentityField() : nullptr;
  if (!fields.KeyFieldDescs.empty()) {
    for (TKdFieldDesc* field : fields.KeyFieldDescs) add(field);
  } else if (identity) {
    add(identity);
  } else {
    if (fields.DataFieldDescs.empty()) RefuseWithoutKey(false, statementType);
    for (TKdFieldDesc* field : fields.DataFieldDescs)
      if (!field->IsBlob()) add(field);
    if (first) RefuseWithoutKey(true, statementType);
  }
  const bool writes = statementType == TStatementType::_stUpdate || statementType == TStatementType::_stDelete;
  // Only writes check the other values. A refresh has to find its row even though those values may
  // have changed, which is the reason to refresh it.
  if (!writes || RowCheck == TRowCheck::rcNone) return;
  // If no row version condition could be added, control falls through to the comparison of the
  // other values, so the check becomes wider instead of being dropped.
  if (RowCheck == TRowCheck::rcRowVersion && AppendRowVersionCondition(paramsInfo, builder, index, statementType))
    return;
  // Without key or identity every value a comparison can see is in the condition already.
  if (fields.KeyFieldDescs.empty() && !identity) return;
  // The row's other values as they were read: a row another has changed
  // since (in a value a comparison can see) matches no more. A large value
  // cannot be compared, nor an encrypted one (its stored form differs from
  // write to write).
  const auto& keys = fields.KeyFieldDescs;
  for (TKdFieldDesc* field : fields.DataFieldDescs)
    if (!field->IsBlob() && !field->Encryptor && field != identity &&
        std::find(keys.begin(), keys.end(), field) == keys.end())
      add(field);
}

// ---- statements ----

TKdTableInfo* TRwSQLGenerator::UpdatingFields(TStatementType statementType, TKeyAndDataFields& fields) {
  // Cleared before anything can return, so that IsUsedIndexNameForFields does not answer for an
  // earlier statement. BuildSelectList sets it again.
  FIsUsedIndexNameForFields = false;
  KD_ASSERT(FIRecordSet != nullptr, "The generator has no record set");
  TKdTableInfo* table = FIRecordSet->UpdatingTableInfo();
  if (!table) return nullptr;
  const bool allFields = statementType == TStatementType::_stRefresh && RefreshThroughBaseSQL() &&
                         FIRecordSet->TablesInfo().Count() != 1;
  FIRecordSet->GetKeyAndDataFields(fields, allFields);
  return table;
}

// Gives an empty text when there is no updating table, and also when an update changes nothing.
// TRecordWriter::Write rules out the first case beforehand, so it can read an empty text as the
// second.
WideString TRwSQLGenerator::GenerateSQL(TRwParamsInfo& paramsInfo, TStatementType statementType,
                                        bool modifiedFieldsOnly, int32_t index) {
  TKeyAndDataFields fields;
  TKdTableInfo* table = UpdatingFields(statementType, fields);
  if (!table) return {};
  return GenerateSQLforUpdTable(paramsInfo, table, fields, statementType, modifiedFieldsOnly, index);
}

// With a key or an identity, unchangedToo makes no difference, and Reread stops when the second
// text equals the first. Without one, take an update that sets a in a table where b is computed:
// the first try matches a and b and finds nothing if the server changed b, the second matches a
// alone.
WideString TRwSQLGenerator::GenerateWrittenRowSQL(TRwParamsInfo& paramsInfo, TStatementType written,
                                                  bool modifiedFieldsOnly, bool unchangedToo) {
  TKeyAndDataFields fields;
  TKdTableInfo* table = UpdatingFields(TStatementType::_stRefresh, fields);
  if (!table) return {};
  const bool keyless = fields.KeyFieldDescs.empty() && !FIRecordSet->IdentityField();
  // GenerateSQLforUpdTable resets the builders as well, but only after WrittenFields has tested
  // the row's values, which would be too late for cached buffers of an earlier row.
  ResetBuilders();  // the record buffers are this change's
  if (keyless && !(unchangedToo && written == TStatementType::_stUpdate)) {
    // The values the statement wrote serve as the key. The others may be
    // the server's (a default, a computed column): they are read, not matched.
    fields.KeyFieldDescs = WrittenFields(written, modifiedFieldsOnly);
    if (fields.KeyFieldDescs.empty()) return {};  // nothing written singles the row out
  }
  return GenerateSQLforUpdTable(paramsInfo, table, fields, TStatementType::_stRefresh, false, -1);
}

// Uses the same tests as the INSERT and UPDATE builders, so the re-read's condition names only
// columns the statement really wrote. If those tests change, both sides follow.
std::vector<TKdFieldDesc*> TRwSQLGenerator::WrittenFields(TStatementType written, bool modifiedFieldsOnly) {
  TKeyAndDataFields fields;
  FIRecordSet->GetKeyAndDataFields(fields, false);
  std::vector<TKdFieldDesc*> list;
  // A large value cannot be compared, nor an encrypted one (its stored form differs from write to write).
  for (TKdFieldDesc* field : fields.DataFieldDescs)
    if (!field->IsBlob() && !field->Encryptor &&
        (written == TStatementType::_stInsert ? InsertGives(fields, *field, modifiedFieldsOnly)
                                               : UpdateSets(fields, *field, modifiedFieldsOnly)))
      list.push_back(field);
  return list;
}

WideString TRwSQLGenerator::GenerateSQLforUpdTable(TRwParamsInfo& paramsInfo, TKdTableInfo* updatingTableInfo,
                                                   const TKeyAndDataFields& fields, TStatementType statementType,
                                                   bool modifiedFieldsOnly, int32_t index) {
  if (!updatingTableInfo || updatingTableInfo->TableName().empty())
    FService->RaiseError(u"TableInfo name must be provided");
  // Old text and markers must go before a Build method runs, since they all append. FTableInfo
  // must be set by then too: the FROM clause and the refusal messages read it.
  ResetBuilders();
  paramsInfo.Clear();
  FTableInfo = updatingTableInfo;
  switch (statementType) {
    case TStatementType::_stInsert: BuildInsertSQL(paramsInfo, fields, index, modifiedFieldsOnly); break;
    case TStatementType::_stUpdate: BuildUpdateSQL(paramsInfo, fields, index, modifiedFieldsOnly); break;
    case TStatementType::_stDelete: BuildDeleteSQL(paramsInfo, fields, index); break;
    case TStatementType::_stLock: BuildLockSQL(paramsInfo, fields, index); break;
    case TStatementType::_stRefresh: BuildRefreshSQL(paramsInfo, fields); break;
    case TStatementType::_stRefreshQuick: BuildRefreshQuickSQL(paramsInfo, fields); break;
    case TStatementType::_stRefreshCheckDeleted: BuildKeySelectSQL(fields); break;
    // The count wraps the whole query and uses none of the builders, so it returns its text
    // directly.
    case TStatementType::_stRecCount: return GenerateRecCountSQL(true);
    default: FService->RaiseError(u"Bad statement type");
  }
  return AssembledText();
}

// The name and its marker go into separate builders, joined later with the VALUES text between
// them. Adding both in one step keeps the nth name and the nth marker together.
void TRwSQLGenerator::AddInsertField(TRwParamsInfo& paramsInfo, TKdFieldDesc& field, int32_t index) {
  AppendListItem(*FFldSB, QuotedFieldName(field));
  if (FFldParamSB->Length() > 0) FFldParamSB->Append(u", ");
  AppendFieldParam(paramsInfo, FFldParamSB, false, index, TParamDirection::pdInput, TStatementType::_stInsert, field);
}

// Here name and marker share one builder, so the comma before the next entry follows the previous
// marker.
void TRwSQLGenerator::AddUpdateField(TRwParamsInfo& paramsInfo, TKdFieldDesc& field, int32_t index) {
  AppendListItem(*FFldSB, QuotedFieldName(field) + u" = ");
  AppendFieldParam(paramsInfo, FFldSB, false, index, TParamDirection::pdInput, TStatementType::_stUpdate, field);
}

// The alias carries the field's index instead of its name, so TRecordWriter::WrittenValues can
// lead each column back to its field even where two fields have the same name.
void TRwSQLGenerator::AddSelectField(TKdFieldDesc& field) {
  WideString item = QuotedFieldName(field);
  if (!DesignMode) item += u" AS " + EncodeFieldIndex(Decimal(FieldIndex(field)));
  AppendListItem(*FFldSB, item);
}

// Meant for a field that is not among the writable data fields. The tests must stay in this order:
// the last message reads the field's table, which the second test has shown to exist.
std::string TRwSQLGenerator::UnwritableReason(const TKdFieldDesc& field) const {
  if (field.ReadOnly) return "it is read-only (an expression, or a column the server does not let be written)";
  if (!field.TableInfo)
    return "the server did not name its table: name it in the query (table.column) for the column to be written";
  return "it is a column of " + Utf16ToUtf8(field.TableInfo->TableName()) + ", and the change writes " +
         Utf16ToUtf8(FTableInfo->TableName());
}

// Stops a change that would otherwise lose a value without a word. If a query joins orders with
// customers and writes orders, setting the customer's name raises an error instead of writing the
// other columns only. Fields with a parent and fields that are not plain data are passed over.
void TRwSQLGenerator::RefuseUnwritableValues(const TKeyAndDataFields& fields, bool insert) {
  if (fields.DataFieldDescs.empty())
    FService->RaiseError(u"No column of this result can be written: none is a column of " + UpdTableName() +
                         u" by the server's word or the query's (name the table in the query: table.column); "
                         u"nothing was written");
  auto listed = [&](const TKdFieldDesc* field) {
    return std::find(fields.DataFieldDescs.begin(), fields.DataFieldDescs.end(), field) != fields.DataFieldDescs.end();
  };
  for (TFieldDesc* f : FIRecordSet->Fields()) {
    auto* field = dynamic_cast<TKdFieldDesc*>(f);
    if (!field || field->HasParent() || field->FieldDescKind != TFieldDescKind::fdkData || listed(field)) continue;
    // Only a value the writer gave counts; the server makes a row version
    // (an application's copy is stale after a write) and an add's identity.
    if (!IsFieldGiven(*field) || ServerStampedField(*field)) continue;
    // An insert has no earlier row to compare with, so any non-null given value counts, except in
    // an auto-increment column. An update counts only values that differ from the old ones.
    if (insert ? !field->IsAutoIncrement && !IsFieldNull(*field, false) : IsFieldChanged(*field))
      FService->RaiseError(Utf8ToUtf16("The column \"" + Utf16ToUtf8(field->ResultName()) + "\" cannot be written: " +
                                       UnwritableReason(*field) + "; nothing of the row was written"));
  }
}

// Looks for an earlier field on the same column of the same table, because SQL does not let one
// statement assign a column twice. If a query selects price twice, the first field wins. With
// changedOnly an unchanged first field does not count, so an edit made only in the second is still
// written.
bool TRwSQLGenerator::ColumnListedBefore(const TKeyAndDataFields& fields, const TKdFieldDesc& field,
                                         bool changedOnly) {
  for (const TKdFieldDesc* other : fields.DataFieldDescs) {
    if (other == &field) return false;
    if (other->TableInfo == field.TableInfo && SameTextAscii(other->ActualName, field.ActualName) &&
        (!changedOnly || IsFieldChanged(*other)))
      return true;
  }
  return false;
}

// A null the application did set is written as a null, so it overrides the column's default.
bool TRwSQLGenerator::InsertGives(const TKeyAndDataFields& fields, TKdFieldDesc& field, bool modifiedFieldsOnly) {
  // A null value the application never gave is left to the column's default.
  if (modifiedFieldsOnly && IsFieldNull(field, false) && !IsFieldGiven(field)) return false;
  return !ColumnListedBefore(fields, field);
}

// The flag is passed on as changedOnly: when unchanged fields are left out, one of them must not
// hold back a later changed field on the same column.
bool TRwSQLGenerator::UpdateSets(const TKeyAndDataFields& fields, TKdFieldDesc& field, bool modifiedFieldsOnly) {
  return (!modifiedFieldsOnly || IsFieldChanged(field)) && !ColumnListedBefore(fields, field, modifiedFieldsOnly);
}

void TRwSQLGenerator::BuildInsertSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                                     bool modifiedFieldsOnly) {
  // The refusal comes first, so a bad row fails before any text is built. The order of the appends
  // after it is free between builders, since AssembledText decides where each part goes.
  RefuseUnwritableValues(fields, true);
  for (TKdFieldDesc* field : fields.DataFieldDescs)
    if (InsertGives(fields, *field, modifiedFieldsOnly)) AddInsertField(paramsInfo, *field, index);
  FHeaderSB->Append(u"INSERT INTO " + UpdTableName() + CRLF + u"  (");
  FMiddleSB->Append(WideString(u")") + CRLF + u"VALUES" + CRLF + u"  (");
  FFooterSB->Append(u")");
}

void TRwSQLGenerator::BuildUpdateSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                                     bool modifiedFieldsOnly) {
  // Runs before the test for an empty list, so an edit made only to an unwritable column raises an
  // error and is not taken for an update that changes nothing.
  RefuseUnwritableValues(fields, false);
  for (TKdFieldDesc* field : fields.DataFieldDescs)
    if (UpdateSets(fields, *field, modifiedFieldsOnly)) AddUpdateField(paramsInfo, *field, index);
  // Must return before the header is written: the empty text is the signal that makes
  // TRecordWriter::Write call CheckRowAsRead.
  if (FFldSB->Length() == 0) return;  // nothing changed: no statement (GenerateRowCheckSQL checks the row)
  FHeaderSB->Append(u"UPDATE " + UpdTableName() + CRLF + u"SET" + CRLF + u"  ");
  FMiddleSB->Append(WideString(CRLF) + u"WHERE" + CRLF + u"  ");
  BuildConditionText(paramsInfo, FCondSB, index, fields, TStatementType::_stUpdate);
}

// Builds the condition as an update would, row check included, so the SELECT finds the row exactly
// where the UPDATE would have matched it. The selected constant has no meaning; the caller counts
// the rows. Its markers take old values, which are bound from the row as it was read.
WideString TRwSQLGenerator::GenerateRowCheckSQL(TRwParamsInfo& paramsInfo) {
  KD_ASSERT(FIRecordSet != nullptr, "The generator has no record set");
  TKdTableInfo* table = FIRecordSet->UpdatingTableInfo();
  if (!table || table->TableName().empty()) FService->RaiseError(u"TableInfo name must be provided");
  TKeyAndDataFields fields;
  FIRecordSet->GetKeyAndDataFields(fields, false);
  ResetBuilders();
  paramsInfo.Clear();
  FTableInfo = table;
  FHeaderSB->Append(u"SELECT 1 AS found FROM " + UpdTableName() + CRLF + u"WHERE" + CRLF + u"  ");
  BuildConditionText(paramsInfo, FCondSB, -1, fields, TStatementType::_stUpdate);
  return AssembledText();
}

void TRwSQLGenerator::BuildDeleteSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index) {
  FHeaderSB->Append(u"DELETE FROM " + UpdTableName() + CRLF + u"WHERE" + CRLF + u"  ");
  BuildConditionText(paramsInfo, FCondSB, index, fields, TStatementType::_stDelete);
}

void TRwSQLGenerator::BuildSelectList(const TKeyAndDataFields& fields) {
  FHeaderSB->Append(u"SELECT ");
  // With no data fields the key fields are selected, so that the list is not empty.
  const auto& list = fields.DataFieldDescs.empty() ? fields.KeyFieldDescs : fields.DataFieldDescs;
  for (TKdFieldDesc* field : list) AddSelectField(*field);
  FIsUsedIndexNameForFields = true;
}

// The text goes into the middle builder, which must stay free of markers: GetParamOffset asserts
// on one that claims to be there.
void TRwSQLGenerator::BuildFromClause() {
  FMiddleSB->Append(u" FROM " + UpdTableName());
  if (!FTableInfo->TableAlias().empty()) FMiddleSB->Append(u" " + FTableInfo->TableAlias());
}

// Puts the finished condition into an existing query and then splits the result around it. If it
// is found at 30, the prefix takes 4 characters and the condition 10, so the header gets the first
// 34 and the footer starts at 44. Markers of the query itself travel as plain text and get no
// entry in the marker list here.
void TRwSQLGenerator::ConditionIntoSQL(const WideString& sql) {
  const WideString prefix = WideString(CRLF) + u"  ";
  const WideString condition = FCondSB->ToString();
  const TWhereInsertPoint point = FindWhereInsertPoint(sql, ParserClass(), u"&", true);
  const WideString text = AddWhereCondition(sql, prefix + condition, ParserClass(), u"&");
  // The text around the condition becomes header and footer, so the
  // condition's markers keep their places in their builder.
  const size_t at = text.find(prefix + condition, size_t(std::max(point.InsertPos, 0)));
  KD_ASSERT(at != WideString::npos, "The condition is not in the statement");
  FHeaderSB->SetLength(0);
  FHeaderSB->Append(text.substr(0, at + prefix.size()));
  FFooterSB->SetLength(0);
  FFooterSB->Append(text.substr(at + prefix.size() + condition.size()));
}

// The condition is built first because both ways need it. A plain refresh selects from the
// updating table alone; a full refresh or a read-only record set runs the base query narrowed to
// the row, which keeps joins and expressions.
void TRwSQLGenerator::BuildRefreshSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields) {
  BuildConditionText(paramsInfo, FCondSB, -1, fields, TStatementType::_stRefresh);
  if (!RefreshThroughBaseSQL()) {
    BuildSelectList(fields);
    BuildFromClause();
    FMiddleSB->Append(WideString(CRLF) + u"WHERE" + CRLF + u"  ");
  } else if (FCondSB->Length() > 0) {
    ConditionIntoSQL(FService->BaseSQL());
  } else {
    FHeaderSB->Append(FService->FinalSQL());
  }
}

// AppendKeyCondition does not treat this type as a refresh, so the row is looked for by its old
// values, and in the command's current text rather than the base query.
void TRwSQLGenerator::BuildRefreshQuickSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields) {
  BuildConditionText(paramsInfo, FCondSB, -1, fields, TStatementType::_stRefreshQuick);
  ConditionIntoSQL(FService->FinalSQL());
}

// Selects only the keys over the FROM and WHERE of the current query, in key order. A column gets
// an alias when its field has another name: field OrderId on column id is selected as id AS
// OrderId in quotes, while a difference in ASCII letter case alone adds none. ORDER BY uses the
// names without aliases.
void TRwSQLGenerator::BuildKeySelectSQL(const TKeyAndDataFields& fields) {
  WideString keys, list;
  for (TKdFieldDesc* field : fields.KeyFieldDescs) {
    const WideString name = QualifiedFieldName(*field);
    if (!keys.empty()) {
      keys += u", ";
      list += u", ";
    }
    keys += name;
    list += name;
    if (!SameTextAscii(field->Name, field->ActualName)) list += u" AS " + SQLInfo().Quote(field->Name);
  }
  const WideString sql = FService->FinalSQL();
  FHeaderSB->Append(u"SELECT " + list + u" FROM " + ExtractFromText(sql, ParserClass()));
  const WideString where = ExtractWhereText(sql, ParserClass());
  if (!where.empty()) FHeaderSB->Append(u" WHERE " + where);
  FHeaderSB->Append(u" ORDER BY " + keys);
}

// ---- table-level statements ----

WideString TRwSQLGenerator::GenerateTableSQL(WideStringView tableName, WideStringView orderFields) {
  WideString sql = u"SELECT * FROM " + NormalizedName(tableName) + CRLF;
  // The order list goes in as given, unlike the table name, which is normalized, so the caller
  // must pass valid column text. A blank list adds no clause.
  if (!Trim(orderFields).empty()) sql += u"ORDER BY " + WideString(orderFields) + CRLF;
  return sql;
}

// Counting over the whole query as a subquery gives the number of result rows, so DISTINCT and
// GROUP BY keep their effect.
WideString TRwSQLGenerator::GenerateRecCountSQL(bool useBaseSQL) {
  const WideString sql = useBaseSQL ? FService->BaseSQL() : FService->FinalSQL();
  if (sql.empty()) FService->RaiseError(u"No SQL statement provided");
  return u"SELECT COUNT(*) FROM (" + sql + u")";
}

WideString TRwSQLGenerator::GenerateSelectValues(WideStringView valuesList) { return u"SELECT " + WideString(valuesList); }

// Has no condition: running it removes every row of the table.
WideString TRwSQLGenerator::GenerateEmptyTableSQL(WideStringView tableName) {
  return u"DELETE FROM " + NormalizedName(tableName);
}

// ---- smart fetch ----

WideString TRwSQLGenerator::GenerateSmartFetchMetaInfoSQL() {
  // The condition is false for every row, so running the query describes its columns and fetches
  // no data.
  return AddWhereCondition(FIRecordSet->OriginalSQL(), u"1=0", ParserClass());
}

WideString TRwSQLGenerator::GenerateSmartFetchKeyOnlySQL(WideStringView prefetchedFields) {
  const std::vector<TKdFieldDesc*> keys = FIRecordSet->GetKeyFieldDescs();
  if (keys.empty()) throw ESmartFetchError("Key fields not found");
  // Keys come first, and a prefetched name that is already listed is skipped, so no column is
  // selected twice.
  std::vector<TKdFieldDesc*> fields = keys;
  std::vector<WideString> names;
  SQLInfo().NamesToList(prefetchedFields, names);
  for (const WideString& name : names) {
    auto* field = dynamic_cast<TKdFieldDesc*>(FIRecordSet->FieldByName(name));
    if (field && std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  }
  WideString list;
  for (TKdFieldDesc* field : fields) {
    if (!list.empty()) list += u", ";
    list += QualifiedFieldName(*field);
    if (field->Name != field->ActualName) list += u" AS " + SQLInfo().Quote(field->Name);
  }

  const WideString sql = FIRecordSet->OriginalSQL();
  const auto parser = ParserClass()(sql);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  // Gives an empty text when the query has no SELECT followed by FROM, which the caller has to
  // test for.
  if (parser->ToLexem(lxSELECT, true) != lxSELECT) return {};
  const int afterSelect = parser->CurrPos();
  if (parser->ToLexem(lxFROM, true) != lxFROM) return {};
  const int from = parser->PrevPos();
  // Only the select list is replaced: with key id, "SELECT a, b FROM t" becomes "SELECT id FROM
  // t". The added spaces keep the list apart from the two keywords.
  return sql.substr(0, size_t(afterSelect)) + u" " + list + u" " + sql.substr(size_t(from));
}

// Splits the query where the key condition will go and moves its markers to match. It changes
// ParamsInfo in place, so it must run once for each filled info: a second run would move the same
// markers again.
void TRwSQLGenerator::PrepareSmartFetchDataByKeySQL(WideStringView sql, TSmartFetchInfo& smartFetchInfo) {
  const TWhereInsertPoint point = FindWhereInsertPoint(sql, ParserClass(), {}, true);
  if (!point.Found) throw ESmartFetchError("Only SELECT statement is allowed");
  const auto insertPos = size_t(point.InsertPos);
  const bool hasWhere = point.ConditionStart >= 0;
  WideString before;
  if (hasWhere) {
    const auto start = size_t(point.ConditionStart);
    // The brackets keep an OR in the old condition from escaping the key test: "a=1 OR b=2"
    // becomes "(a=1 OR b=2) AND", where without them rows with a=1 would come back whatever their
    // key.
    before = WideString(sql.substr(0, start)) + u"(" + WideString(sql.substr(start, insertPos - start)) + u") AND  ";
  } else {
    before = WideString(sql.substr(0, insertPos)) + CRLF + u"WHERE  ";
  }
  smartFetchInfo.SqlBeforeWhere = before;
  smartFetchInfo.SqlAfterWhere = WideString(sql.substr(insertPos));
  // Markers after the insert point now belong to the part after the
  // condition; those inside the old condition move by the bracket.
  TRwParamsInfo& params = smartFetchInfo.ParamsInfo;
  for (int i = 0; i < params.Count(); ++i) {
    TRwParamInfo item = params.Items(i);
    // Positions are one-based and the insert point zero-based, hence the minus one. With an insert
    // point of 40, a marker at 46 becomes 6 in the text after the condition. The footer builder
    // serves only as a tag here, by which GenerateSmartFetchDataByKeySQL knows these markers; the
    // text is not in it.
    if (item.StartPosition - 1 >= int32_t(insertPos)) {
      item.StartPosition -= int32_t(insertPos);
      item.EndPosition -= int32_t(insertPos);
      item.Builder = FFooterSB;
    } else if (hasWhere && item.StartPosition - 1 >= point.ConditionStart) {
      ++item.StartPosition;
      ++item.EndPosition;
    }
    params.SetItems(i, item);
  }
}

WideString TRwSQLGenerator::GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& smartFetchInfo, TRwParamsInfo& paramsInfo,
                                                           TItemHeader* firstItem, int32_t rowCount) {
  // Asks for a batch of rows by their keys, following the item list until rowCount or its end. It
  // needs at least one item, or the brackets would stay empty. Two rows with key id give "((id=m)
  // OR (id=m))", with m for a marker; a key of several columns puts each comparison in brackets of
  // its own, joined by AND.
  const std::vector<TKdFieldDesc*>& keys = smartFetchInfo.KeyFieldDescs;
  if (keys.empty()) throw ESmartFetchError("Key fields not found");
  ResetBuilders();
  const bool substitute = SubstituteParamName;
  // Key markers are written as placeholders whatever the setting was. The earlier value is put
  // back once the condition is complete.
  SubstituteParamName = true;
  paramsInfo = smartFetchInfo.ParamsInfo;
  TKdCommand* command = FICommand;

  WideString condition = u"(";
  TItemHeader* item = firstItem;
  const int32_t beforeLength = int32_t(smartFetchInfo.SqlBeforeWhere.size());
  TRwParamsInfo keyParams;
  for (int32_t row = 0; row < rowCount && item; ++row, item = item->Next) {
    void* recBuf = FIRecordSet->ItemRecord(item);
    if (row > 0) condition += u" OR ";
    condition += u"(";
    for (size_t k = 0; k < keys.size(); ++k) {
      TKdFieldDesc& field = *keys[k];
      if (keys.size() > 1) condition += (k > 0 ? u" AND (" : u"(");
      condition += QualifiedFieldName(field);
      // A null key part gets no parameter, so the number of parameters can be smaller than rows
      // times keys.
      if (FIRecordSet->GetNull(field, recBuf)) {
        condition += u" IS NULL";
      } else {
        condition += u"=";
        // The row number makes the name unique within the batch: key id gives P_0_id for the first
        // row and P_1_id for the second.
        const WideString name = u"P_" + Decimal(row) + u"_" + field.Name;
        TRwParamInfo& info = keyParams.Add();
        info.FieldDesc = &field;
        info.ParamName = name;
        info.ParamType = TParamDirection::pdInput;
        // Counts from the start of the whole statement, not of a builder: with 50 characters
        // before the condition and "((id=" already written, the marker starts at 56.
        info.StartPosition = beforeLength + int32_t(condition.size()) + 1;
        condition += ParamPlaceholderText();
        info.EndPosition = beforeLength + int32_t(condition.size()) + 1;
        // Parameters are added in the order their markers are written, after those the command
        // already has, so the query's own trailing ones need the move at the end.
        TParamDesc* param = command->AddParam();
        param->SetName(name);
        param->SetParamType(TParamDirection::pdInput);
        param->SetTypeOf(field);
        param->SetConvertEOL(FIRecordSet->NeedConvertEOL());
        param->SetEncryptor(dynamic_cast<TKdFieldDesc&>(field).Encryptor);
        if (field.IsBlob()) {
          param->SetObject(FIRecordSet->GetBlob(field, recBuf));
          param->SetNull(false);
        } else {
          Variant value;
          FIRecordSet->GetFieldAsVariant(field, recBuf, value);
          param->SetFieldValue(value);
        }
        info.ParamRef = param;
      }
      if (keys.size() > 1) condition += u")";
    }
    condition += u")";
  }
  condition += u") ";
  SubstituteParamName = substitute;

  // The query's own markers: those before the condition keep their place,
  // those after it follow the key markers, in the text and in the list.
  const int32_t afterStart = beforeLength + int32_t(condition.size());
  TRwParamsInfo result;
  std::vector<TRwParamInfo> after;
  for (int i = 0; i < paramsInfo.Count(); ++i) {
    TRwParamInfo item2 = paramsInfo.Items(i);
    if (item2.Builder && item2.Builder == FFooterSB) {
      // The stored position counts from the start of the trailing text. With 50 characters before
      // the condition and 20 in it, a marker at 6 ends up at 76. Clearing the builder drops the
      // tag, as the position now belongs to the whole statement.
      item2.StartPosition += afterStart;
      item2.EndPosition += afterStart;
      item2.Builder = nullptr;
      after.push_back(item2);
    } else {
      result.Add() = item2;
    }
  }
  for (int i = 0; i < keyParams.Count(); ++i) result.Add() = keyParams.Items(i);
  for (const TRwParamInfo& item2 : after) {
    result.Add() = item2;
    // Keep the command's list in text order too.
    if (item2.ParamRef) {
      TParamDescs& params = command->Params();
      const int at = params.IndexOf(item2.ParamRef);
      // Moving each trailing parameter to the end, in turn, keeps their order: a, b, k0, k1 with b
      // behind the condition becomes a, k0, k1, b. Parameters matched by position would otherwise
      // get each other's values.
      if (at >= 0) params.Move(at, params.Count() - 1);
    }
  }
  paramsInfo = result;
  return smartFetchInfo.SqlBeforeWhere + condition + smartFetchInfo.SqlAfterWhere;
}

}  // namespace tarnell

/*
 * Turns a record set's changes, locks, refreshes and counts into T-SQL text. The overrides work on
 * the base generator's shared builders for header, field list, values, condition and footer:
 * mostly the base fills them first, then its text is extended or replaced here. A second statement
 * that returns the identity value or the changed-row count goes to the footer, so it follows the
 * main one. The server version, the provider and the record set's timestamp field choose between
 * variants. ResetBuilders must precede a statement that starts from nothing, or text of the
 * previous one stays in.
 */
#include "sqlserver/MSSQLGenerator.h"

#include <cstdio>

#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/SqlClasses.h"
#include "sqlserver/TdsCommand.h"

namespace tarnell {

namespace {

constexpr const char16_t* CRLF = u"\r\n";

// Without a connection the result is an empty Variant, so callers need no null test of their own.
Variant PropOf(TKdConnection* connection, int prop) {
  Variant value;
  if (connection) connection->GetProp(prop, value);
  return value;
}

}  // namespace

TCustomMSSQLGenerator::TCustomMSSQLGenerator(TSQLGeneratorServiceClass serviceClass)
    : TRwSQLGenerator(serviceClass) {}

// A missing record set is a programming error and asserts; one of another class gives null, which
// callers must test.
TSqlRecordSet* TCustomMSSQLGenerator::SqlRecordSet() const {
  KD_ASSERT(FIRecordSet != nullptr, "The generator has no record set");
  return dynamic_cast<TSqlRecordSet*>(FIRecordSet);
}

TKdFieldDesc* TCustomMSSQLGenerator::TimestampField() const {
  TSqlRecordSet* rs = SqlRecordSet();
  return rs ? rs->TimestampField() : nullptr;
}

// Gives 0 when the command, connection or connector is missing. IdentityExpression takes 0 as
// unknown, not as old, and IsCompactServer is false for it.
int32_t TCustomMSSQLGenerator::ServerMajorVersion() const {
  TKdConnection* connection = FICommand ? FICommand->GetConnection() : nullptr;
  TKdConnector* connector = connection ? connection->GetConnector() : nullptr;
  return connector ? connector->ServerMajorVersion() : 0;
}

// The output-parameter flag describes the statement in the builders, so it is dropped together
// with them; FCountIsParam is cleared by GenerateRecCountSQL itself.
void TCustomMSSQLGenerator::ResetBuilders() {
  TRwSQLGenerator::ResetBuilders();
  FUseParamType = false;
}

// Compares addresses, so the field must be the record set's own descriptor and not a copy. Where
// the identity is the only candidate, the field list can stay empty, a case BuildInsertSQL
// handles.
void TCustomMSSQLGenerator::AddInsertField(TRwParamsInfo& paramsInfo, TKdFieldDesc& field, int32_t index) {
  if (&field != FIRecordSet->IdentityField()) TRwSQLGenerator::AddInsertField(paramsInfo, field, index);
}

// Uses the table the server reported for the field. A field without a base table name, or one that
// is no SQL Server field, falls back to the base rule.
WideString TCustomMSSQLGenerator::GetFieldTableName(const TKdFieldDesc& field) {
  const auto* sqlField = dynamic_cast<const TSqlFieldDesc*>(&field);
  TSqlRecordSet* rs = SqlRecordSet();
  if (!sqlField || !rs || sqlField->BaseTableName.empty()) return TRwSQLGenerator::GetFieldTableName(field);
  const WideString database = PropOf(FICommand->GetConnection(), propDatabase).AsString();
  return rs->GenerateTableName(sqlField->BaseCatalogName, sqlField->BaseSchemaName, database, sqlField->BaseTableName);
}

WideString TCustomMSSQLGenerator::IdentityExpression() {
  const int32_t major = ServerMajorVersion();
  // SCOPE_IDENTITY() and IDENT_CURRENT do not exist before version 8: version 7 gets @@Identity
  // whatever LastIdentityValueFunction says, while 0 follows the setting.
  if (major != 0 && major < 8) return u"@@Identity";
  switch (LastIdentityValueFunction) {
    case TMSLastIdentityValueFunction::vfScopeIdentity: return u"SCOPE_IDENTITY()";
    case TMSLastIdentityValueFunction::vfIdentCurrent:
      // IDENT_CURRENT takes the table name as a string and covers inserts of all sessions, unlike
      // the other two, which stay within the current one.
      return u"IDENT_CURRENT(N" + TSQLInfo::ToStringConst(UpdTableName()) + u")";
    case TMSLastIdentityValueFunction::vfIdentity: break;
  }
  return u"@@Identity";
}

void TCustomMSSQLGenerator::BuildInsertSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                                           bool modifiedFieldsOnly) {
  TRwSQLGenerator::BuildInsertSQL(paramsInfo, fields, index, modifiedFieldsOnly);
  const bool compact = IsCompactServer();
  // An empty field list means the base found no column to write, for which a plain INSERT with
  // empty brackets would not be valid SQL.
  if (FFldSB->Length() == 0) {
    if (compact) {
      // Every value DEFAULT: the compact edition has no DEFAULT VALUES.
      for (TKdFieldDesc* field : fields.DataFieldDescs) {
        // Names and DEFAULTs are appended in step, so both lists keep equal length; with columns a
        // and b the values become DEFAULT, DEFAULT.
        if (field->ReadOnly) continue;
        if (FFldSB->Length() > 0) {
          FFldSB->Append(u", ");
          FFldParamSB->Append(u", ");
        }
        FFldSB->Append(QuotedFieldName(*field));
        FFldParamSB->Append(u"DEFAULT");
      }
    } else {
      // Throws away what the base put into the builders. It has to happen before the identity
      // footer is added below, since it clears that text and FUseParamType as well.
      ResetBuilders();
      FHeaderSB->Append(u"INSERT INTO " + UpdTableName() + u" DEFAULT VALUES");
    }
  }
  Variant cursorType;
  FIRecordSet->GetProp(propCursorType, cursorType);
  // A cursor type that was never set counts as the default result set and so gets the identity
  // read back.
  const auto type = cursorType.IsEmpty() ? TMSCursorType::ctDefaultResultSet : TMSCursorType(cursorType.AsInteger());
  TKdFieldDesc* identity = FIRecordSet->IdentityField();
  if ((type == TMSCursorType::ctDefaultResultSet || type == TMSCursorType::ctBaseTable) && QueryIdentity &&
      !compact && identity) {
    // The SET runs in the same batch as the INSERT, because SCOPE_IDENTITY() sees only inserts of
    // its own scope.
    FFooterSB->Append(WideString(CRLF) + u"SET ");
    AppendFieldParam(paramsInfo, FFooterSB, false, -1, TParamDirection::pdInputOutput, TStatementType::_stInsert,
                     *identity);
    FFooterSB->Append(u" = " + IdentityExpression());
    FUseParamType = true;
  }
}

void TCustomMSSQLGenerator::BuildUpdateSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                                           bool modifiedFieldsOnly) {
  TRwSQLGenerator::BuildUpdateSQL(paramsInfo, fields, index, modifiedFieldsOnly);
  if (FHeaderSB->Length() > 0) AppendRowCountOutput(paramsInfo, index);  // none where nothing changed
}

// No header test as in BuildUpdateSQL: a DELETE does not depend on modified fields.
void TCustomMSSQLGenerator::BuildDeleteSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index) {
  TRwSQLGenerator::BuildDeleteSQL(paramsInfo, fields, index);
  AppendRowCountOutput(paramsInfo, index);
}

void TCustomMSSQLGenerator::AppendRowCountOutput(TRwParamsInfo& paramsInfo, int32_t index) {
  if (IsCompactServer()) return;  // the compact edition runs no second statement
  // Has to follow the counted statement directly, as nearly every statement sets @@ROWCOUNT anew.
  // The ";" ends that statement first.
  FFooterSB->Append(WideString(u";") + CRLF + u"SET ");
  // The index keeps the names apart when several statements share a batch: index 3 gives
  // P_3_Rows_Changed, a negative index plain Rows_Changed.
  const WideString name = index >= 0 ? u"P_" + Utf8ToUtf16(std::to_string(index)) + u"_Rows_Changed" : u"Rows_Changed";
  // The RowCount mark on the new parameter tells this output from one that belongs to a field.
  AppendMarker(paramsInfo, FFooterSB, name, TParamDirection::pdOutput).RowCount = true;
  FFooterSB->Append(u" = @@ROWCOUNT");
}

// Locks by selecting with table hints, so the lock lasts only as long as the surrounding
// transaction. A row lock finds its row through the key condition. A table lock uses "1 = 0": the
// hint locks the table, yet no rows are sent. An exclusive table lock thus reads SELECT * FROM T
// WITH (TABLOCKX, HOLDLOCK) WHERE 1 = 0.
void TCustomMSSQLGenerator::BuildLockSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index) {
  FHeaderSB->Append(u"SELECT * FROM " + UpdTableName() + CRLF);
  const bool row = LockObject == TMSLockObjectI::iloRow;
  if (LockType == TMSLockTypeI::iltUpdate)
    FMiddleSB->Append(row ? u"WITH (UPDLOCK, ROWLOCK, HOLDLOCK)" : u"WITH (UPDLOCK, TABLOCK, HOLDLOCK)");
  else
    FMiddleSB->Append(row ? u"WITH (ROWLOCK, XLOCK)" : u"WITH (TABLOCKX, HOLDLOCK)");
  // WHERE goes to the middle builder because BuildConditionText empties the condition builder
  // before it writes.
  FMiddleSB->Append(WideString(CRLF) + u"WHERE" + CRLF + u"  ");
  if (row) BuildConditionText(paramsInfo, FCondSB, index, fields, TStatementType::_stLock);
  else FCondSB->Append(u"1 = 0");
}

// Adds the timestamp after the base's columns, so a refreshed record also gets the new row version
// for later checks. Outside design mode the column's alias carries the field's index, by which it
// can be matched to its field.
void TCustomMSSQLGenerator::BuildSelectList(const TKeyAndDataFields& fields) {
  TRwSQLGenerator::BuildSelectList(fields);
  TKdFieldDesc* timestamp = TimestampField();
  if (!timestamp) return;
  if (FFldSB->Length() > 0) FFldSB->Append(u", ");
  FFldSB->Append(QuotedFieldName(*timestamp));
  if (!DesignMode) FFldSB->Append(u" AS " + EncodeFieldIndex(Utf8ToUtf16(std::to_string(FieldIndex(*timestamp)))));
}

void TCustomMSSQLGenerator::BuildRefreshSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields) {
  Variant storedProc;
  FICommand->GetProp(propIsStoredProc, storedProc);
  // The full form needs both a stored procedure and FullRefresh; any other refresh is the base's.
  if (!(storedProc.AsBoolean() && FIRecordSet->FullRefresh())) {
    TRwSQLGenerator::BuildRefreshSQL(paramsInfo, fields);
    return;
  }
  // A procedure's result is re-read whole from the tables its fields came from.
  WideString list, tables;
  std::vector<WideString> seen;
  for (TFieldDesc* f : FIRecordSet->Fields()) {
    auto* field = dynamic_cast<TKdFieldDesc*>(f);
    // Calculated fields and fields without a table have no column that could be selected again.
    if (!field || field->FieldDescKind != TFieldDescKind::fdkData || !field->TableInfo) continue;
    if (!list.empty()) list += u", ";
    list += QualifiedFieldName(*field);
    if (!DesignMode) list += u" AS " + EncodeFieldIndex(Utf8ToUtf16(std::to_string(FieldIndex(*field))));
    const WideString table = NormalizedName(GetFieldTableName(*field));
    // Names are compared after normalising, so a table that supplies several fields is listed
    // once, in the order of first use.
    if (std::find(seen.begin(), seen.end(), table) == seen.end()) {
      seen.push_back(table);
      if (!tables.empty()) tables += u", ";
      tables += table;
    }
  }
  FHeaderSB->Append(u"SELECT " + list + u" FROM " + tables);
  FIsUsedIndexNameForFields = true;
}

void TCustomMSSQLGenerator::BuildConditionText(TRwParamsInfo& paramsInfo,
                                               const std::shared_ptr<WideStringBuilder>& builder, int32_t index,
                                               const TKeyAndDataFields& fields, TStatementType statementType) {
  // Clears the builder in both branches, so text already in it is lost; a caller must keep its own
  // prefix elsewhere.
  builder->SetLength(0);
  if (statementType != TStatementType::_stRefreshQuick) {
    TRwSQLGenerator::BuildConditionText(paramsInfo, builder, index, fields, statementType);
    return;
  }
  TKdFieldDesc* timestamp = TimestampField();
  // The field is dereferenced below, so execution must not go on without it.
  if (!timestamp) FService->RaiseError(u"Timestamp field required");
  const auto* table = dynamic_cast<const TSqlTableInfo*>(FTableInfo);
  char hex[17];
  // A rowversion has eight bytes, hence 16 hex digits and a terminator. MaxTimestamp 2001 gives
  // 0x00000000000007D1; without SQL Server table data the bound is 0, which every non-zero version
  // exceeds.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(table ? table->MaxTimestamp : 0));
  builder->Append(QualifiedFieldName(*timestamp) + u" > 0x" + Utf8ToUtf16(hex));
}

// Treats the timestamp like a key column: a row changed since it was read has a newer version, no
// longer matches, and the statement then changes no row. False tells the caller that no such
// condition was added.
bool TCustomMSSQLGenerator::AppendRowVersionCondition(TRwParamsInfo& paramsInfo,
                                                      const std::shared_ptr<WideStringBuilder>& builder, int32_t index,
                                                      TStatementType statementType) {
  TKdFieldDesc* timestamp = TimestampField();
  if (!timestamp) return false;
  AppendKeyCondition(paramsInfo, builder, index, *timestamp, statementType, false);
  return true;
}

bool TCustomMSSQLGenerator::ServerStampedField(const TKdFieldDesc& field) const {
  const auto* sqlField = dynamic_cast<const TSqlFieldDesc*>(&field);
  return sqlField && sqlField->IsTimestamp;
}

WideString TCustomMSSQLGenerator::GenerateEmptyTableSQL(WideStringView tableName) {
  return u"TRUNCATE TABLE " + NormalizedName(tableName);
}

// Rewrites a query into one that counts its rows, in one of several shapes. "SELECT a FROM t WHERE
// b = 1;" becomes "SET :PCOUNT = (SELECT COUNT(*) FROM t WHERE b = 1)". DISTINCT, TOP, ALL, UNION
// and GROUP wrap the query as a derived table instead. CountIsParam tells the caller afterwards
// whether to read the parameter or the FCOUNT column.
WideString TCustomMSSQLGenerator::GenerateRecCountSQL(bool useBaseSQL) {
  WideString sql = useBaseSQL ? FService->BaseSQL() : FService->FinalSQL();
  if (sql.empty()) FService->RaiseError(u"No SQL statement provided");
  // The order does not change a count, and SQL Server refuses ORDER BY in a derived table or
  // subquery without TOP.
  sql = SetOrderByText(sql, u"", ParserClass());
  ResetBuilders();
  FCountIsParam = false;

  TMSParser parser(sql);
  parser.SetOmitBlank(false);
  parser.SetOmitComment(true);
  int code = parser.ToLexem({lxWITH, lxSELECT});
  // Text without a SELECT comes back without a count, with the header builder empty and
  // FCountIsParam false.
  if (code == lcEnd) return sql;
  const bool startsWithWith = code == lxWITH;
  if (startsWithWith && parser.ToLexem(lxSELECT, true) != lxSELECT) return sql;
  size_t selectStart = size_t(parser.PrevPos()), afterSelect = size_t(parser.CurrPos());

  bool subQuery = false;
  int fromPos = -1, depth = 0;
  size_t end = sql.size();
  for (code = parser.GetNextToken(); code != lcEnd; code = parser.GetNextToken()) {
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket) --depth;
    // Skips everything in brackets, so in "SELECT (SELECT MAX(x) FROM u) m FROM t" only the outer
    // FROM is found.
    if (depth != 0) continue;
    if (fromPos < 0) {
      if (code == lxALL || code == lxDISTINCT || code == lxTOP) {
        subQuery = true;
      } else if (code == lxSELECT) {
        // A further SELECT outside brackets ahead of the first FROM moves the start of the query
        // to itself.
        selectStart = size_t(parser.PrevPos());
        afterSelect = size_t(parser.CurrPos());
      } else if (code == lxFROM) {
        fromPos = parser.PrevPos();
      }
    } else if (code == lxUNION || code == lxGROUP) {
      // With these, a COUNT(*) put in place of the select list would count each group or just one
      // branch, not the rows of the result.
      subQuery = true;
    } else if (code == lxSemicolon) {
      end = size_t(parser.PrevPos());  // a final ";" is left out
      break;
    }
  }
  // The blank in front of FROM belongs to the tail.
  size_t from = fromPos < 0 ? end : size_t(fromPos);
  // Stops at the end of SELECT, so the head is not cut into.
  while (from > afterSelect && (sql[from - 1] == u' ' || sql[from - 1] == u'\t' || sql[from - 1] == u'\r' ||
                                sql[from - 1] == u'\n'))
    --from;

  // The head runs through the word SELECT and so includes a leading WITH clause, which must stay
  // in front of the whole statement.
  const WideString head = sql.substr(0, afterSelect);
  const WideString rest = sql.substr(afterSelect, end - afterSelect);
  const bool compact = PropOf(FICommand->GetConnection(), propProvider).AsInteger() == int32_t(TMSProvider::prCompact);
  WideString result;
  if (subQuery) {
    result = head + u" COUNT(*) AS FCOUNT FROM (SELECT " + rest + u") q";
  } else if (fromPos < 0) {
    // A derived table's columns need names, so a lone expression gets the alias f: "SELECT 1"
    // counts over (SELECT 1 f) q.
    result = head + u" COUNT(*) AS FCOUNT FROM (SELECT " + rest + u" f) q";
  } else if (compact || startsWithWith) {
    // A WITH clause cannot stand inside the bracketed subquery of a SET, so such a query keeps
    // returning its count as a row.
    result = head + u" COUNT(*) AS FCOUNT " + sql.substr(from);
  } else {
    result = sql.substr(0, selectStart) + u"SET :PCOUNT = (SELECT COUNT(*)" + sql.substr(from, end - from) + u")";
    FCountIsParam = true;
  }
  FHeaderSB->Append(result);
  return result;
}

// Selects the path and the transaction context of one row's FILESTREAM value; the server gives a
// null context outside a transaction. Parameters are cleared only after the checks, so a refused
// call leaves the caller's list as it was.
WideString TCustomMSSQLGenerator::GenerateSelectFilestreamContextSQL(WideStringView fieldName,
                                                                    TRwParamsInfo& paramsInfo) {
  KD_ASSERT(FIRecordSet != nullptr, "The generator has no record set");
  TKeyAndDataFields fields;
  FIRecordSet->GetKeyAndDataFields(fields, false);
  TKdTableInfo* table = FIRecordSet->UpdatingTableInfo();
  if (!table || table->TableName().empty()) FService->RaiseError(u"TableInfo name must be provided");
  if (fieldName.empty()) FService->RaiseError(u"Field name must be defined");
  ResetBuilders();
  paramsInfo.Clear();
  // Set before the text is built, since the table name and the key condition are made for the
  // current table.
  FTableInfo = table;
  FHeaderSB->Append(u"SELECT " + NormalizedName(fieldName) + u".PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()" +
                    CRLF + u"FROM " + UpdTableName() + CRLF + u"WHERE ");
  BuildConditionText(paramsInfo, FCondSB, -1, fields, TStatementType::_stCustom);
  return AssembledText();
}

}  // namespace tarnell

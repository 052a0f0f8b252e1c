// The WHERE conditions and value lists a statement builds for catalog
// queries from the application's name arguments.
#include <gtest/gtest.h>

#include "odbc/ODBCStatement.h"
#include "sqlserver/MSSQLInfo.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell::test {
namespace {

// A statement of SQL Server's names whose filter hooks a case chooses.
class TFilterStatement : public TTestStatement {
 public:
  TFilterStatement(TODBCConnection* owner, bool normalize, WideString escape)
      : TTestStatement(owner), FNormalize(normalize), FEscape(std::move(escape)) {}
  const TSQLInfo& SQLInfo() const override {
    static const TMSSQLInfo info;
    return info;
  }

 protected:
  WideString GetLikeEscapeClause() const override { return FEscape; }
  bool NormalizeFilterNames() const override { return FNormalize; }

 private:
  bool FNormalize;
  WideString FEscape;
};

class StatementFilters : public ODBCUnitTest {};

TEST_F(StatementFilters, ConditionsAreJoinedByAnd) {
  WideString where;
  TODBCStatement::AddWhere(where, u"a = 1");
  EXPECT_EQ(where, u"a = 1");
  TODBCStatement::AddWhere(where, u"b = 2");
  EXPECT_EQ(where, u"a = 1 AND b = 2");
}

// A name argument compared with a column: trimmed, unquoted as a name of the
// dialect when the statement normalises filter names, quoted as a string
// literal; a pattern with LIKE and the dialect's escape clause, an identifier
// (SQL_ATTR_METADATA_ID) compared without case and never as a pattern.
TEST_F(StatementFilters, NameComparisons) {
  const struct {
    const char16_t* Where;
    const char16_t* Value;
    TCompareOperator Op;
    bool MetadataID;
    bool Normalize;
    const char16_t* Expected;
  } cases[] = {
      {u"", u" orders ", TCompareOperator::coEqual, false, true, u"TABLE_NAME = 'orders'"},
      {u"", u"ord%", TCompareOperator::coLike, false, true, u"TABLE_NAME LIKE 'ord%' ESCAPE '\\'"},
      {u"TABLE_TYPE = 'TABLE'", u"[My Table]", TCompareOperator::coLike, false, true,
       u"TABLE_TYPE = 'TABLE' AND TABLE_NAME LIKE 'My Table' ESCAPE '\\'"},
      {u"", u"[My Table]", TCompareOperator::coEqual, false, false, u"TABLE_NAME = '[My Table]'"},
      {u"", u"O'Brien", TCompareOperator::coEqual, false, true, u"TABLE_NAME = 'O''Brien'"},
      {u"", u"ord%", TCompareOperator::coLike, true, true, u"UPPER(TABLE_NAME) = 'ORD%'"},
      {u"", u"[dbo].[Orders]", TCompareOperator::coEqual, true, true, u"UPPER(TABLE_NAME) = 'DBO.ORDERS'"},
  };
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Value));
    auto* statement = new TFilterStatement(&connection, c.Normalize, u" ESCAPE '\\'");
    statement->SetMetadataID(c.MetadataID);
    WideString where = c.Where;
    statement->AddWhere(where, u"TABLE_NAME", c.Value, c.Op);
    EXPECT_EQ(Utf16ToUtf8(where), Utf16ToUtf8(c.Expected));
  }
}

// A list of values (SQLTablesW's table types) as a list of string literals.
TEST_F(StatementFilters, ListsBecomeQuotedLists) {
  const struct {
    const char16_t* List;
    const char16_t* Expected;
  } cases[] = {
      {u"'TABLE', 'VIEW'", u"'TABLE','VIEW'"},
      {u"  TABLE,VIEW  ", u"'TABLE','VIEW'"},
      {u"'GLOBAL TEMPORARY' , LOCAL  TEMPORARY", u"'GLOBAL TEMPORARY','LOCAL TEMPORARY'"},
      {u"SYSTEM TABLE", u"'SYSTEM TABLE'"},
      {u"", u""},
      {u"   ", u""},
      {u"''", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(TODBCStatement::ParseAndQuoteStr(c.List)), Utf16ToUtf8(c.Expected)) << Utf16ToUtf8(c.List);
}

}  // namespace
}  // namespace tarnell::test

// The T-SQL tokenizer, statement splitting and translation to SQLite.
#include <gtest/gtest.h>

#include "SqlEscapes.h"
#include "SqlTokenizer.h"
#include "SqlTranslator.h"
#include "SqlTypes.h"

namespace tds {
namespace {

// Feeds T-SQL text to the tokenizer, the statement splitter and the translator, and compares
// tokens, statement counts, SQLite text and error numbers. Tokenize comes first in each path and
// already replaces ODBC escape clauses, so SplitStatements and SqlTranslator work on plain T-SQL
// tokens. The translator also needs a TranslateContext, whose callbacks say which variables and
// tables exist and what their types are; the Translate fixture supplies them. Bad input ends in a
// thrown SqlError, whose number is checked. Translated text is compared verbatim, spacing
// included.
TEST(SqlTokenizer, LiteralsNamesAndComments) {
  auto t = Tokenize("SELECT N'it''s', [a]]b], \"q\" /* a /* nested */ comment */ -- line\n 0x0A, @v, @@SPID, 1.5e3");
  ASSERT_EQ(t.size(), 13u);
  EXPECT_EQ(t[1].kind, TokKind::NString);
  EXPECT_EQ(t[1].text, "it's");
  EXPECT_EQ(t[3].kind, TokKind::Quoted);
  EXPECT_EQ(t[3].text, "a]b");
  EXPECT_EQ(t[5].text, "q");
  EXPECT_EQ(t[6].kind, TokKind::Binary);
  EXPECT_EQ(t[6].line, 2);
  EXPECT_EQ(t[8].kind, TokKind::Variable);
  EXPECT_EQ(t[10].kind, TokKind::Global);
  EXPECT_EQ(t[12].text, "1.5e3");
}

TEST(SqlTokenizer, UnclosedQuoteIsError105) {
  try {
    Tokenize("SELECT 'abc");
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_EQ(e.number, 105);
  }
}

TEST(SqlTokenizer, StatementsSplitWhereTSqlDoes) {
  struct Case {
    const char* sql;
    size_t statements;
  } cases[] = {
      {"SELECT 1 SELECT 2", 2},
      {"SELECT 1; SELECT 2;", 2},
      {"INSERT INTO t SELECT a FROM u", 1},
      {"INSERT INTO t VALUES (1) SELECT 2", 2},
      {"SELECT a FROM t UNION ALL SELECT b FROM u", 1},
      {"UPDATE t SET a = 1 WHERE b = 2 SELECT 1", 2},
      {"DECLARE @x int SET @x = 1 SELECT @x", 3},
      {"BEGIN TRAN INSERT INTO t VALUES (1) COMMIT", 3},
      {"CREATE VIEW v AS SELECT 1 AS a", 1},
      {"IF 1 = 1 BEGIN PRINT 'a' END ELSE PRINT 'b'", 6},  // IF, BEGIN, PRINT, END, ELSE, PRINT
      {"SELECT (SELECT 1) AS x", 1},
      {"DROP TABLE IF EXISTS t SELECT 1", 2},
      {"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t SELECT 2", 2},
      {"SELECT CASE a WHEN 1 THEN CASE WHEN b = 2 THEN 3 END ELSE 4 END", 1},
      {"IF 1 = 1 SELECT CASE WHEN 1 = 1 THEN 1 END ELSE SELECT 2", 4},  // IF, SELECT, ELSE, SELECT
      {"SELECT 1 {call p(1)} SELECT 2", 3},
  };
  // No separator is needed between statements, so the split depends on context: SELECT continues
  // an INSERT without VALUES, a UNION or a CREATE VIEW, but starts a new statement after a VALUES
  // list. IF, BEGIN, END and ELSE count as entries of their own, while the ELSE and END of a CASE
  // stay inside its SELECT. The {call p(1)} case gives 3 because the clause has already become
  // EXEC p 1.
  for (const auto& c : cases) EXPECT_EQ(SplitStatements(Tokenize(c.sql)).size(), c.statements) << c.sql;
}

// The token texts of a text after its ODBC escape clauses were read, strings in quotes.
std::string Expanded(const std::string& sql) {
  std::string out;
  for (const SqlToken& t : Tokenize(sql)) {
    if (!out.empty()) out += ' ';
    // Quotes are put back so that a string differs from a name, but a quote inside the string is
    // not doubled again.
    out += t.kind == TokKind::String ? "'" + t.text + "'" : t.text;
  }
  return out;
}

TEST(SqlEscapes, ClausesBecomeTheirTSql) {
  struct Case {
    const char* sql;
    const char* tsql;
  } cases[] = {
      {"SELECT {d '2024-01-31'}, {D '2024-01-31'}", "SELECT CONVERT ( datetime , '2024-01-31' ) , CONVERT ( datetime , '2024-01-31' )"},
      {"SELECT {ts '2024-01-31 10:20:30'}", "SELECT CONVERT ( datetime , '2024-01-31 10:20:30' )"},
      {"SELECT {t '10:20:30'}", "SELECT CONVERT ( datetime , '10:20:30' )"},
      {"SELECT {guid '6F9619FF-8B86-D011-B42D-00C04FC964FF'}",
       "SELECT CONVERT ( uniqueidentifier , '6F9619FF-8B86-D011-B42D-00C04FC964FF' )"},
      {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.x}", "SELECT * FROM a LEFT OUTER JOIN b ON a . x = b . x"},
      {"SELECT 1 WHERE a LIKE 'a\\%' {escape '\\'}", "SELECT 1 WHERE a LIKE 'a\\%' ESCAPE '\\'"},
      {"SELECT {fn LENGTH(a)}, {fn locate('b', a, 2)}", "SELECT LEN ( a ) , CHARINDEX ( 'b' , a , 2 )"},
      {"SELECT {fn UCASE({fn LCASE(a)})}", "SELECT UPPER ( LOWER ( a ) )"},
      {"SELECT {fn CONVERT(a, SQL_INTEGER)}, {fn CONVERT(a, SQL_VARCHAR(20))}",
       "SELECT CONVERT ( int , a ) , CONVERT ( varchar ( 20 ) , a )"},
      {"SELECT {fn CONVERT(f(a, b), SQL_WLONGVARCHAR)}", "SELECT CONVERT ( nvarchar ( max ) , f ( a , b ) )"},
      {"SELECT {fn CURDATE()}, {fn CURTIME()}, {fn NOW()}",
       "SELECT CONVERT ( date , GETDATE ( ) ) , CONVERT ( time , GETDATE ( ) ) , GETDATE ( )"},
      {"SELECT {fn MOD(7, 3)}, {fn POSITION('b' IN a)}", "SELECT ( 7 % 3 ) , CHARINDEX ( 'b' , a )"},
      {"SELECT {fn TRUNCATE(1.27, 1)}", "SELECT ROUND ( 1.27 , 1 , 1 )"},
      {"SELECT {fn HOUR(a)}, {fn TIMESTAMPADD(SQL_TSI_DAY, 2, a)}", "SELECT DATEPART ( hour , a ) , DATEADD ( day , 2 , a )"},
      {"SELECT {fn SUBSTRING(a, 1, 2)}", "SELECT SUBSTRING ( a , 1 , 2 )"},
      {"{call p}", "EXEC p"},
      {"{CALL dbo.p(1, 'x')}", "EXEC dbo . p 1 , 'x'"},
      {"{call p(1,,3)}", "EXEC p 1 , DEFAULT , 3"},
      {"{call p()}", "EXEC p"},
      {"{@r = call p(f(1, 2))}", "EXEC @r = p f ( 1 , 2 )"},
      {"SELECT '{d not a clause}' -- {fn x}", "SELECT '{d not a clause}'"},
  };
  // Expected texts have one space between tokens, so a.x reads "a . x". CONVERT swaps its
  // arguments and maps the type name, and the comma inside f(a, b) does not separate them.
  // TRUNCATE becomes ROUND with a third argument of 1, which cuts instead of rounding. An argument
  // left out of a call, as in p(1,,3), becomes DEFAULT. Braces inside a string or a comment are
  // left alone.
  for (const auto& c : cases) EXPECT_EQ(Expanded(c.sql), c.tsql) << c.sql;
}

TEST(SqlEscapes, MalformedClausesAreErrors) {
  struct Case {
    const char* sql;
    int number;
  } cases[] = {
      {"SELECT {d 1}", 102},          {"SELECT {d '2024-01-31'", 102}, {"SELECT }", 102},
      {"SELECT {xyz 1}", 102},        {"SELECT {", 102},               {"SELECT {fn}", 102},
      {"SELECT {fn f(a,)}", 102},     {"SELECT {fn f(a}", 102},        {"SELECT {fn MOD(1)}", 174},
      {"SELECT {fn CONVERT(1, SQL_NOPE)}", 243}, {"{call}", 102},
  };
  for (const auto& c : cases) {
    try {
      Tokenize(c.sql);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << c.sql;
    } catch (const SqlError& e) {
      EXPECT_EQ(e.number, c.number) << c.sql;
    }
  }
  // Nesting is bounded, not a stack overflow.
  std::string deep;
  // The clauses are never closed either, so getting 191 rather than 102 shows that the depth limit
  // stops the reading before the end of the text.
  for (int i = 0; i < 100000; ++i) deep += "{fn f(";
  try {
    Tokenize(deep);
    ADD_FAILURE();
  } catch (const SqlError& e) {
    EXPECT_EQ(e.number, 191);
  }
}

class Translate : public ::testing::Test {
 protected:
  std::string sql(const std::string& text) { return run(text).sql; }
  // Translates the whole text as one statement, from token 0 to the last; SplitStatements is not
  // involved, so a test passes a single statement.
  Translation run(const std::string& text) {
    tokens_ = Tokenize(text);
    SqlTranslator tr(tokens_, ctx_);
    return tr.statement(0, tokens_.size());
  }
  void SetUp() override {
    // The result is a zero-based index, which the translator writes as a one-based parameter: @v
    // is 0 and becomes ?1. A result of -1 means undeclared and leads to error 137.
    ctx_.variable = [](const std::string& n) { return n == "@v" ? 0 : -1; };
    ctx_.variableType = [](int) -> std::optional<SqlType> { return SqlType{TypeKind::NVarChar, 10}; };
    ctx_.table = [](const std::string& name) -> std::optional<TableDef> {
      if (name != "t") return std::nullopt;
      // Since id is the identity column, an INSERT without a column list supplies d alone. Type
      // decimal(38,10) has more digits than a double can hold.
      return TableDef{"t", {{"id", {TypeKind::Int}, false, true}, {"d", {TypeKind::Decimal, 0, 38, 10}, true, false}}};
    };
  }
  std::vector<SqlToken> tokens_;
  TranslateContext ctx_;
};

TEST_F(Translate, Rewrites) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT TOP 5 a FROM [my table] ORDER BY a", " SELECT a FROM \"my table\" ORDER BY a LIMIT 5"},
      {"SELECT a FROM (SELECT TOP (2) b FROM x) q", " SELECT a FROM( SELECT b FROM x LIMIT ( 2)) q"},
      {"SELECT x FROM db.dbo.t2, dbo.t3 WHERE t2.c = 1", " SELECT x FROM t2, t3 WHERE t2.c = 1"},
      {"SELECT N'a' + @v", " SELECT 'a' || ?1"},
      {"SELECT a / b % (c)", " SELECT a / tds_nz( b) % tds_nz( ( c))"},
      {"SELECT ISNULL(a, 1), LEFT(b, 2)", " SELECT ifnull( a, 1), tds_left( b, 2)"},
      {"SELECT CAST(x AS decimal(10, 2))", " SELECT tds_cast( x, 'decimal(10,2)')"},
      {"SELECT CONVERT(nvarchar(max), x, 120)", " SELECT tds_cast( x, 'nvarchar(max)')"},
      {"SELECT DATEADD(day, 1, x)", " SELECT DATEADD('day', 1, x)"},
      {"TRUNCATE TABLE t", "DELETE FROM t"},
      {"SELECT 0x0ab", " SELECT X'00ab'"},
  };
  // TOP moves to a LIMIT at the end of its own SELECT: after ORDER BY, or before the parenthesis
  // that closes a subquery. Divisors of / and % are wrapped in tds_nz, database and schema
  // prefixes are dropped, and the style 120 of CONVERT disappears. An odd count of hex digits gets
  // a leading zero, so 0x0ab becomes X'00ab'.
  for (const auto& c : cases) EXPECT_EQ(sql(c.in), c.out) << c.in;
}

TEST_F(Translate, PlusBetweenStringsConcatenates) {
  // Replaces the fixture's table callback, so t is unknown in this test. The name arrives without
  // its schema: dbo.people is looked up as "people".
  ctx_.table = [](const std::string& name) -> std::optional<TableDef> {
    if (name != "people") return std::nullopt;
    return TableDef{"people", {{"first", {TypeKind::NVarChar, 20}}, {"age", {TypeKind::Int}}}};
  };
  // The column types decide what + means: first is nvarchar and gives ||, age is int and keeps +.
  // They come from a table named only later in the text, and the alias p must lead to it too.
  EXPECT_EQ(sql("SELECT first + UPPER(first), age + 1, p.first + @v FROM dbo.people p"),
            " SELECT first || UPPER( first), age + 1, p.first || ?1 FROM people p");
}

TEST_F(Translate, InsertAndUpdateConvertToTheDeclaredType) {
  // A numeric literal goes as text, so that no digit is lost through a double.
  EXPECT_EQ(sql("INSERT INTO t VALUES (1234567890123456789012345678.0123456789)"),
            "INSERT INTO t VALUES ( tds_store('1234567890123456789012345678.0123456789', 'decimal(38,10)'))");
  // The sign belongs inside the text, '-1.5', and NULL is passed on without a conversion.
  EXPECT_EQ(sql("INSERT t (d) VALUES (-1.5), (NULL)"),
            "INSERT INTO t ( d) VALUES ( tds_store('-1.5', 'decimal(38,10)')), ( NULL)");
  // Only a literal is turned into text; a computed value such as d * 2 goes to tds_store as it is.
  EXPECT_EQ(sql("UPDATE t SET d = d * 2 WHERE id = 1"),
            "UPDATE t SET \"d\" = tds_store( d * 2, 'decimal(38,10)') WHERE id = 1");
}

TEST_F(Translate, SelectItemsCarryTypesAndNames) {
  Translation tr = run("SELECT CAST(1 AS bigint) AS b, 2.50, N'xy', name, x = GETDATE(), COUNT(*) FROM t");
  ASSERT_EQ(tr.items.size(), 6u);
  EXPECT_EQ(tr.items[0].type->name(), "bigint");
  EXPECT_FALSE(tr.items[0].anonymous);
  // A literal's type follows its digits: 2.50 has three in all, two of them after the point.
  EXPECT_EQ(tr.items[1].type->name(), "numeric(3,2)");
  EXPECT_TRUE(tr.items[1].anonymous);
  EXPECT_EQ(tr.items[2].type->name(), "nvarchar(2)");
  // Table t has no column called name, so the type stays unknown, yet the item still has a name.
  EXPECT_FALSE(tr.items[3].type.has_value());
  EXPECT_FALSE(tr.items[3].anonymous);
  EXPECT_EQ(tr.items[4].type->name(), "datetime");
  EXPECT_EQ(tr.items[5].type->name(), "int");
  // A single * empties the whole list, including the item for a. The star in COUNT(*) above does
  // not.
  EXPECT_TRUE(run("SELECT *, a FROM t").items.empty());
}

TEST_F(Translate, CreateTableKeepsDeclaredTypes) {
  Translation tr = run("CREATE TABLE dbo.k (id int IDENTITY(5,1) NOT NULL, code char(3) PRIMARY KEY CLUSTERED, "
                       "amount money DEFAULT 0, CONSTRAINT ck CHECK (amount >= 0))");
  ASSERT_TRUE(tr.createdTable);
  const auto& cols = tr.createdTable->columns;
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_TRUE(cols[0].identity);
  EXPECT_EQ(cols[1].type.name(), "char(3)");
  // Nothing in the declaration says NOT NULL; the primary key implies it.
  EXPECT_FALSE(cols[1].nullable);
  EXPECT_EQ(cols[2].type.name(), "money");
  EXPECT_EQ(tr.identitySeed, 5);
  // SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY, and a table has one primary key.
  // The identity column takes it, so the declared key on code becomes UNIQUE NOT NULL. The money
  // default 0 is written in its storage form, '0.0000'.
  EXPECT_EQ(tr.sql,
            "CREATE TABLE k ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"code\" TEXT COLLATE NOCASE UNIQUE NOT NULL,"
            " \"amount\" TEXT COLLATE tds_decimal DEFAULT '0.0000', CONSTRAINT ck CHECK( amount >= 0))");
}

TEST_F(Translate, UndeclaredVariableIs137) {
  try {
    sql("SELECT @nope");
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_EQ(e.number, 137);
  }
}

}  // namespace
}  // namespace tds

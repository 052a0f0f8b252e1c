// The escape rewriter of a connection: what SQL Server receives for each
// escape clause, what the dialect-neutral rewriter makes of them, and the
// argument reader that call escapes use.

#include "odbc/ODBCMacros.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "odbc/ODBCMSSQLConnection.h"
#include "odbc/ODBCMSSQLEnvironment.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell::test {
namespace {

struct TRewriteCase {
  const char* Text;
  const char* Sent;
};

class ODBCMacrosTest : public ODBCUnitTest {
 protected:
  void SetUp() override {
    MSEnv = TODBCMSSQLEnvironment::Create();
    BaseEnv = new TTestEnvironment;
    for (TODBCEnvironment* env : {MSEnv, BaseEnv}) {
      ASSERT_EQ(SQLSetEnvAttr(env->Handle(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                SQL_SUCCESS);
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, MSEnv->Handle(), &dbc), SQL_SUCCESS);
    MSConnection = CheckHandle<TODBCMSSQLConnection>(dbc, false);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, BaseEnv->Handle(), &dbc), SQL_SUCCESS);
    BaseConnection = CheckHandle<TODBCConnection>(dbc, false);
    ASSERT_NE(MSConnection, nullptr);
    ASSERT_NE(BaseConnection, nullptr);
  }
  void TearDown() override {
    if (MSEnv) MSEnv->Destroy();
    if (BaseEnv) BaseEnv->Destroy();
  }

  // The statement's scan: at each "{" lexeme the rewriter reads the clause;
  // a non-empty answer replaces it from the brace through where the lexer
  // stands.
  static std::string Rewrite(TODBCMacros& macros, const char* text) {
    const WideString sql = W(text);
    const auto lexer = macros.CreateLexer(sql);
    WideString sent;
    size_t copied = 0;
    for (int code = lexer->GetNextToken(); code != lcEnd; code = lexer->GetNextToken()) {
      if (code != lcSymbol || lexer->Lexem() != u"{") continue;
      const size_t brace = static_cast<size_t>(lexer->LexemPos());
      const WideString replacement = macros.ParseMacro(*lexer);
      if (replacement.empty()) continue;
      sent += sql.substr(copied, brace - copied) + replacement;
      copied = static_cast<size_t>(lexer->CurrPos());
    }
    return Utf16ToUtf8(sent + sql.substr(copied));
  }

  static void ExpectRewrites(TODBCMacros& macros, const std::vector<TRewriteCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(Rewrite(macros, c.Text), c.Sent) << c.Text;
  }

  // The arguments ParseParams reads from `text`, or "failed".
  static std::vector<std::string> Params(TODBCMacros& macros, const char* text) {
    const auto lexer = macros.CreateLexer(W(text));
    std::vector<WideString> args;
    if (!macros.ParseParams(*lexer, args)) return {"failed"};
    std::vector<std::string> result;
    for (const auto& a : args) result.push_back(Utf16ToUtf8(a));
    return result;
  }

  TODBCEnvironment* MSEnv = nullptr;
  TODBCEnvironment* BaseEnv = nullptr;
  TODBCMSSQLConnection* MSConnection = nullptr;
  TODBCConnection* BaseConnection = nullptr;
};

TEST_F(ODBCMacrosTest, ConnectionMakesItsDialectsRewriterOnce) {
  TODBCMacros& macros = MSConnection->GetMacros();
  EXPECT_EQ(&macros, &MSConnection->GetMacros());
  EXPECT_EQ(macros.Owner(), MSConnection);
  EXPECT_NE(dynamic_cast<TODBCMSSQLMacros*>(&macros), nullptr);
  EXPECT_EQ(dynamic_cast<TODBCMSSQLMacros*>(&BaseConnection->GetMacros()), nullptr);
}

TEST_F(ODBCMacrosTest, SQLServerReceivesTSQLOrTheEscapeItUnderstands) {
  ExpectRewrites(MSConnection->GetMacros(), {
      // Literals: date and time become CONVERT, with the blank after the keyword kept.
      {"SELECT {d '2024-01-31'}", "SELECT CONVERT(DATE,  '2024-01-31')"},
      {"SELECT {t '10:20:30'}", "SELECT CONVERT(TIME,  '10:20:30')"},
      {"SELECT {D '2024-01-31'}", "SELECT CONVERT(DATE,  '2024-01-31')"},
      {"SELECT {ts '2024-01-31 10:20:30'}", "SELECT {ts  '2024-01-31 10:20:30'}"},
      {"SELECT {guid '6F9619FF-8B86-D011-B42D-00C04FC964FF'}",
       "SELECT {guid  '6F9619FF-8B86-D011-B42D-00C04FC964FF'}"},
      // Outer joins and LIKE escapes keep their braces; keywords come upper-cased.
      {"SELECT * FROM {oj a left outer join b on a.id = b.id} WHERE 1 = 1",
       "SELECT * FROM {oj  a LEFT OUTER JOIN b ON a.id = b.id} WHERE 1 = 1"},
      {"SELECT * FROM t WHERE n LIKE 'a\\_%' {escape '\\'}", "SELECT * FROM t WHERE n LIKE 'a\\_%' {escape  '\\'}"},
      // Scalar functions.
      {"SELECT {fn CHAR_LENGTH('abc')}", "SELECT LEN('abc')"},
      {"SELECT {fn character_length(x)}", "SELECT LEN(x)"},
      {"SELECT {fn CURDATE()}", "SELECT CONVERT(DATE,GETDATE())"},
      {"SELECT {FN CURDATE()}", "SELECT CONVERT(DATE,GETDATE())"},
      {"SELECT {fn CURRENT_DATE}", "SELECT CONVERT(DATE,GETDATE())"},
      {"SELECT {fn CURTIME}", "SELECT CONVERT(TIME,GETDATE())"},
      {"SELECT {fn CURTIME()}", "SELECT CONVERT(TIME,GETDATE())"},
      {"SELECT {fn CURRENT_TIME(3)}", "SELECT CONVERT(TIME(3),GETDATE())"},
      {"SELECT {fn CURRENT_TIMESTAMP(3)}", "SELECT CONVERT(DATETIME2(3),GETDATE())"},
      {"SELECT {fn CURRENT_TIMESTAMP()}", "SELECT CURRENT_TIMESTAMP"},
      {"SELECT {fn POSITION('b' IN col)}", "SELECT CHARINDEX('b',col)"},
      {"SELECT {fn POSITION('b', col)}", "SELECT CHARINDEX('b', col)"},
      {"SELECT {fn LENGTH(name)}, {fn LOCATE('b', name)}", "SELECT {fn LENGTH(name)}, {fn LOCATE('b', name)}"},
      {"SELECT {fn UCASE(name)}", "SELECT {fn UCASE(name)}"},
      {"SELECT {fn left(name, 2)}", "SELECT {fn LEFT(name, 2)}"},
      // CONVERT: the types T-SQL can take with a length, and TIME.
      {"SELECT {fn CONVERT(col, SQL_VARCHAR(20))}", "SELECT CONVERT(VARCHAR(20),col)"},
      {"SELECT {fn CONVERT(col, sql_wvarchar (10))}", "SELECT CONVERT(NVARCHAR(10),col)"},
      {"SELECT {fn CONVERT(?, SQL_CHAR(2))}", "SELECT CONVERT(CHAR(2),?)"},
      {"SELECT {fn CONVERT(x, SQL_WCHAR(3))}", "SELECT CONVERT(NCHAR(3),x)"},
      {"SELECT {fn CONVERT(x, SQL_BINARY(4))}", "SELECT CONVERT(BINARY(4),x)"},
      {"SELECT {fn CONVERT(x, SQL_VARBINARY(5))}", "SELECT CONVERT(VARBINARY(5),x)"},
      {"SELECT {fn CONVERT(x, SQL_NUMERIC(10,2))}", "SELECT CONVERT(NUMERIC(10,2),x)"},
      {"SELECT {fn CONVERT(x, SQL_DECIMAL(6, 1))}", "SELECT CONVERT(DECIMAL(6, 1),x)"},
      {"SELECT {fn CONVERT(x, SQL_TIME)}", "SELECT CONVERT(TIME,x)"},
      {"SELECT {fn CONVERT(col, SQL_VARCHAR)}", "SELECT {fn CONVERT(col, SQL_VARCHAR)}"},
      {"SELECT {fn CONVERT(col, SQL_INTEGER)}", "SELECT {fn CONVERT(col, SQL_INTEGER)}"},
      {"SELECT {fn CONVERT(col, SQL_TYPE_DATE)}", "SELECT {fn CONVERT(col, SQL_TYPE_DATE)}"},
      {"SELECT {fn CONVERT(col)}", "SELECT {fn CONVERT(col)}"},
  });
}

TEST_F(ODBCMacrosTest, NestedClausesAreRewrittenFirst) {
  ExpectRewrites(MSConnection->GetMacros(), {
      {"SELECT {fn CHAR_LENGTH({fn CURDATE()})}", "SELECT LEN(CONVERT(DATE,GETDATE()))"},
      {"SELECT {fn CONVERT({d '2024-01-31'}, SQL_VARCHAR(10))}",
       "SELECT CONVERT(VARCHAR(10),CONVERT(DATE,  '2024-01-31'))"},
      {"SELECT {fn UCASE({fn LCASE(x)})} FROM t", "SELECT {fn UCASE({fn LCASE(x)})} FROM t"},
      {"SELECT * FROM {oj a LEFT JOIN b ON a.d = {d '2024-01-31'}}",
       "SELECT * FROM {oj  a LEFT JOIN b ON a.d = CONVERT(DATE,  '2024-01-31')}"},
      // An unknown nested clause goes as written, braces, keyword and blanks included.
      {"SELECT {fn UCASE({xyz  a b})} + 1", "SELECT {fn UCASE({xyz  a b})} + 1"},
      {"SELECT {fn UCASE({?=call p})}", "SELECT {fn UCASE({?=CALL p})}"},
  });
}

TEST_F(ODBCMacrosTest, StringsCommentsAndUnknownClausesAreLeftAlone) {
  ExpectRewrites(MSConnection->GetMacros(), {
      {"SELECT '{d ''2024-01-31''}' AS x", "SELECT '{d ''2024-01-31''}' AS x"},
      {"SELECT 1 -- {d '2024-01-31'}\n, {d '2024-02-01'}", "SELECT 1 -- {d '2024-01-31'}\n, CONVERT(DATE,  '2024-02-01')"},
      {"SELECT /* {fn CURDATE()} */ 1", "SELECT /* {fn CURDATE()} */ 1"},
      // A comment inside a clause body disappears from it.
      {"SELECT {d /* when */ '2024-01-31'}", "SELECT CONVERT(DATE,   '2024-01-31')"},
      {"SELECT {fn UCASE(x /* c */)}", "SELECT {fn UCASE(x )}"},
      // Clauses the rewriter does not know, and call escapes, stay for the statement.
      {"{call p(1, 2)}", "{call p(1, 2)}"},
      {"{? = call p(?)}", "{? = call p(?)}"},
      {"SELECT {interval '1' day} + {}", "SELECT {interval '1' day} + {}"},
  });
}

// The rewriter raises nothing itself: what it cannot use goes to the server,
// which refuses it. It must never take text beyond the clause it was given.
TEST_F(ODBCMacrosTest, MalformedClausesStayWithinTheirBraces) {
  ExpectRewrites(MSConnection->GetMacros(), {
      // No closing brace: the rest of the text is the body.
      {"SELECT {d '2024-01-31'", "SELECT CONVERT(DATE,  '2024-01-31')"},
      {"SELECT {fn CURDATE(", "SELECT CONVERT(DATE,GETDATE())"},
      // An empty function clause ends at its own brace.
      {"SELECT {fn}, 1 FROM t", "SELECT {fn }, 1 FROM t"},
      {"SELECT {fn 'x'} FROM t", "SELECT {fn 'x'} FROM t"},
      {"SELECT {fn {fn CURDATE()}} FROM t", "SELECT {fn CONVERT(DATE,GETDATE())} FROM t"},
      // Malformed argument lists count as no arguments.
      {"SELECT {fn CURRENT_TIMESTAMP(3}, 1", "SELECT CURRENT_TIMESTAMP, 1"},
      {"SELECT {fn CONVERT(a, SQL_VARCHAR(2}, 1", "SELECT {fn CONVERT(a, SQL_VARCHAR(2}, 1"},
      {"SELECT {fn POSITION 'b' IN c}", "SELECT CHARINDEX 'b' IN c"},
      {"SELECT {d}", "SELECT CONVERT(DATE, )"},
  });
  // Errors of the lexer (a character no SQL text holds) reach the statement.
  auto& macros = MSConnection->GetMacros();
  const auto lexer = macros.CreateLexer(u"SELECT {d '2024' \x01}");
  lexer->ToLexem(lcSymbol);
  EXPECT_THROW(macros.ParseMacro(*lexer), Exception);
}

// Nesting is bounded: a statement deeper than any real one gets an error,
// not an exhausted stack; the rewriter works normally afterwards.
TEST_F(ODBCMacrosTest, DeepNestingIsRefused) {
  auto& macros = MSConnection->GetMacros();
  const auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text = "SELECT ";
    for (int i = 0; i < depth; ++i) text += open;
    text += "x";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string deepClauses = nested(100000, "{fn UCASE(", ")}");
  EXPECT_THROW(Rewrite(macros, deepClauses.c_str()), Exception);
  const std::string deepBrackets = "{call p" + nested(100000, "(", ")") + "}";
  const auto lexer = macros.CreateLexer(W(deepBrackets));
  std::vector<WideString> args;
  lexer->GetNextToken();
  macros.ParseMacro(*lexer);
  EXPECT_THROW(macros.ParseParams(*lexer, args), Exception);

  const std::string fine = nested(50, "{fn CHAR_LENGTH(", ")}");
  EXPECT_EQ(Rewrite(macros, fine.c_str()), nested(50, "LEN(", ")"));
}

TEST_F(ODBCMacrosTest, TheNeutralRewriterDropsTheEscapeSyntax) {
  ExpectRewrites(BaseConnection->GetMacros(), {
      {"SELECT {d '2024-01-31'}", "SELECT  '2024-01-31'"},
      {"SELECT {t '10:20:30'}", "SELECT  '10:20:30'"},
      {"SELECT {ts '2024-01-31 10:20:30'}", "SELECT  '2024-01-31 10:20:30'"},
      {"SELECT {guid 'abc'}", "SELECT  'abc'"},
      {"SELECT * FROM {oj a left outer join b on 1 = 1}", "SELECT * FROM  a LEFT OUTER JOIN b ON 1 = 1"},
      {"WHERE n LIKE 'a\\_%' {escape '\\'}", "WHERE n LIKE 'a\\_%' ESCAPE  '\\'"},
      {"SELECT {fn UCASE(x)}, {fn CURDATE()}", "SELECT UCASE(x), CURDATE()"},
      {"SELECT {fn CONVERT(x, SQL_VARCHAR(20))}", "SELECT CONVERT(x, SQL_VARCHAR(20))"},
      {"SELECT {fn CHAR_LENGTH({fn LCASE(x)})}", "SELECT CHAR_LENGTH(LCASE(x))"},
  });
}

TEST_F(ODBCMacrosTest, ArgumentListsOfCallEscapes) {
  auto& macros = MSConnection->GetMacros();
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"()", {}},
      {"p(?, ?)", {"?", " ?"}},
      {"(a,,b)", {"a", "NULL", "b"}},
      {"(a, )", {"a", "NULL"}},
      {"( )", {" "}},
      // A leading empty argument keeps its place.
      {"(,a)", {"NULL", "a"}},
      {"( , a)", {"NULL", " a"}},
      {"(f(x, (y)), 'a,b', @v)", {"f(x, (y))", " 'a,b'", " @v"}},
      {"({d '2024-01-31'}, {fn CURDATE()})", {"CONVERT(DATE,  '2024-01-31')", " CONVERT(DATE,GETDATE())"}},
      {"(a /* , b */, c)", {"a ", " c"}},
      // Malformed lists.
      {"", {"failed"}},
      {"p}", {"failed"}},
      {"(a", {"failed"}},
      {"(a}", {"failed"}},
      {"(f(a}, b)", {"failed"}},
      {"(f(a", {"failed"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Params(macros, text), expected) << text;
}

// How the statement reads a call escape: ParseMacro declines it and leaves
// the lexer on the call's first word; the arguments come from ParseParams,
// what follows them from ParseContent.
TEST_F(ODBCMacrosTest, CallEscapesAreLeftToTheStatement) {
  auto& macros = MSConnection->GetMacros();
  const auto lexer = macros.CreateLexer(u"{call dbo.p(1, {d '2024-01-31'}) with x } SELECT 2");
  ASSERT_EQ(lexer->GetNextToken(), lcSymbol);
  EXPECT_EQ(macros.ParseMacro(*lexer), u"");
  EXPECT_EQ(lexer->Lexem(), u"CALL");
  std::vector<WideString> args;
  ASSERT_TRUE(macros.ParseParams(*lexer, args));
  EXPECT_EQ(args, (std::vector<WideString>{u"1", u" CONVERT(DATE,  '2024-01-31')"}));
  EXPECT_EQ(macros.ParseContent(*lexer, false), u" WITH x ");
  EXPECT_EQ(lexer->CurrPos(), 41);  // just after the escape's "}"

  const auto result = macros.CreateLexer(u"{?=call p}");
  result->GetNextToken();
  EXPECT_EQ(macros.ParseMacro(*result), u"");
  EXPECT_EQ(result->Token(), lxQuestion);
}

TEST_F(ODBCMacrosTest, TypeNamesAndKeywordSplits) {
  const std::vector<std::tuple<const char*, int, const char*>> types = {
      {"SQL_VARCHAR(20)", SQL_VARCHAR, "(20)"},
      {" sql_numeric ( 10, 2 ) ", SQL_NUMERIC, "( 10, 2 )"},
      {"SQL_GUID", SQL_GUID, ""},
      {"SQL_INTERVAL_MINUTE_TO_SECOND", SQL_INTERVAL_MINUTE_TO_SECOND, ""},
      {"SQL_BIT", SQL_BIT, ""},
      {"SQL_TYPE_DATE", 0, ""},
      {"VARCHAR(2)", 0, "(2)"},
  };
  for (const auto& [text, code, length] : types) {
    const auto [gotCode, gotLength] = TODBCMacros::ConvertTypeCode(W(text));
    EXPECT_EQ(gotCode, code) << text;
    EXPECT_EQ(Utf16ToUtf8(gotLength), length) << text;
  }

  auto& macros = MSConnection->GetMacros();
  EXPECT_EQ(macros.SplitAtKeyword(u" 'b' in  col ", u"IN"), (std::vector<WideString>{u"'b'", u"col"}));
  EXPECT_EQ(macros.SplitAtKeyword(u"'in' IN", u"IN"), (std::vector<WideString>{u"'in'", u"NULL"}));
  EXPECT_EQ(macros.SplitAtKeyword(u"inside", u"IN"), (std::vector<WideString>{u"inside"}));
  EXPECT_EQ(macros.SplitAtKeyword(u"  ", u"IN"), (std::vector<WideString>{u"NULL"}));
  EXPECT_EQ(macros.SplitFunctionArgs(u"(a, b)"), (std::vector<WideString>{u"a", u" b"}));
  EXPECT_TRUE(macros.SplitFunctionArgs(u"(a, b").empty());
}

}  // namespace
}  // namespace tarnell::test

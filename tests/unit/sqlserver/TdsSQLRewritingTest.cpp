// Rewriting of command texts: call escapes, parameter markers and TOP 0.
#include <gtest/gtest.h>

#include <string>

#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsCommandContext.h"
#include "unit/sqlserver/TdsParamSupport.h"
#include "sqlserver/TdsSQLRewriting.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

struct Context {
  TTDS7Protocol protocol;
  TTDS7CommandContext context{&protocol};
  explicit Context(std::initializer_list<WideString> names) {
    for (const WideString& name : names) {
      TTDSParamRef ref;
      ref.Name = name;
      context.ParamRefs.push_back(ref);
    }
  }
};

}  // namespace

TEST(TdsSQLRewriting, ConvertCallEscape) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"{? = call dbo.p(?, ?)}", u"EXEC ? =  dbo.p ?, ?"},
      {u"  {call p}  ", u"EXEC  p"},
      {u"{CALL p(?)}", u"EXEC  p ?"},
      // parentheses inside the arguments stay; only the list's own give way
      {u"{call p(?, (1), 'a(b)')}", u"EXEC  p ?, (1), 'a(b)'"},
      {u"{call p/*c*/(?)}", u"EXEC  p ?"},
      {u"  select 1  ", u"select 1"},
      {u"{fn x}", u"fn x"},
      {u"select 'call' from t", u"select 'call' from t"},
      {u"{}", u""},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(ConvertCallEscape(sql), expected) << Utf16ToUtf8(sql);
}

// Call escapes among other statements, and marker arguments of parameters
// that return a value (here the markers numbered 1 and 3) passed OUTPUT.
TEST(TdsSQLRewriting, ConvertCallEscapesInAText) {
  const auto outputs = [](size_t marker) { return marker == 1 || marker == 3; };
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"{call a(1)} {call b(2)}", u"EXEC  a 1 EXEC  b 2"},
      {u"select ?; {call p(?, ?)}", u"select ?; EXEC  p ? OUTPUT, ?"},
      {u"{? = call p(?, 'x', ?)}", u"EXEC ? =  p ? OUTPUT, 'x', ?"},
      {u"{call p(?, ?, (?), ? + 1)}", u"EXEC  p ?, ? OUTPUT, (?), ? + 1"},
      {u"{call p(?,?)} select '{call q}' /* {call r} */", u"EXEC  p ?,? OUTPUT select '{call q}' /* {call r} */"},
      {u"{call p({fn ucase(?)}, ?)}", u"EXEC  p {fn ucase(?)}, ? OUTPUT"},
      {u"select {fn x()} from t", u"select {fn x()} from t"},
      {u"{call p(?", u"EXEC  p ?"},
  };
  for (const auto& [sql, expected] : cases)
    EXPECT_EQ(ConvertCallEscape(sql, nullptr, outputs), expected) << Utf16ToUtf8(sql);
}

TEST(TdsSQLRewriting, AddTopZero) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"SELECT a FROM t", u"SELECT TOP 0  a FROM t"},
      {u"SELECT a FROM (SELECT b FROM t) x", u"SELECT TOP 0  a FROM (SELECT TOP 0  b FROM t) x"},
      // TOP follows DISTINCT or ALL
      {u"select distinct a from t", u"select distinct TOP 0  a from t"},
      {u"SELECT ALL a FROM t UNION SELECT b FROM u", u"SELECT ALL TOP 0  a FROM t UNION SELECT TOP 0  b FROM u"},
      {u"SELECT/*x*/a FROM t WHERE b = 'SELECT'", u"SELECT TOP 0 a FROM t WHERE b = 'SELECT'"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(AddTopZero(sql), expected) << Utf16ToUtf8(sql);
  EXPECT_TRUE(HasKeyword(u"select top 5 a from t", {u"TOP"}));
  EXPECT_FALSE(HasKeyword(u"select 'top' from t", {u"TOP"}));
  EXPECT_TRUE(HasKeywordCode(u"select a", {lxSELECT}));
}

TEST(TdsSQLRewriting, ParseSQLFixParams) {
  {
    Context c({u"a", u"a"});
    EXPECT_EQ(c.context.ParseSQLFixParams(u"select * from t where a = ? and b = ?"),
              u"select * from t where a = @a and b = @a_1");
    EXPECT_EQ(c.context.ParamRefs[1].Name, u"a_1");
  }
  {
    // A bracketed name, and names that are no plain identifiers, become P
    // and the marker's index: nothing of them reaches the text.
    Context c({u"x", u"y", u"[x]", u"a=1;DROP TABLE t--", u"b c", u"\u00e9"});
    EXPECT_EQ(c.context.ParseSQLFixParams(u"f(?, '?', ?, ?, ?, ? /* ? */, ?)"),
              u"f(@x, '?', @y, @P2, @P3, @P4 /* ? */, @P5)");
    EXPECT_EQ(c.context.ParamRefs[3].Name, u"P3");
  }
  {
    Context c({u"P1", u"[q]"});  // a generated name never collides with a given one
    EXPECT_EQ(c.context.ParseSQLFixParams(u"? ?"), u"@P1 @P1_1");
  }
  {
    Context c({u"a", u"b"});
    EXPECT_EQ(ErrorText([&] { c.context.ParseSQLFixParams(u"? ? ?"); }), "ParamIndex 2 out of range");
  }
  Context none({});
  EXPECT_EQ(none.context.ParseSQLFixParams(u"select ?"), u"select ?");
}

// The text a request sends, kept while what it is made from stays: another
// text, a parameter's other name or direction makes it anew; run again, the
// references take the markers' names as the first run gave them.
TEST(TdsSQLRewriting, RequestTextFollowsWhatItIsMadeOf) {
  Context c({u"a", u"a"});
  c.context.SetSQL(u"{call p(?, ?)}");
  EXPECT_EQ(c.context.RequestText(), u"EXEC  p @a, @a_1");
  c.context.ParamRefs[1].Name = u"a";
  EXPECT_EQ(c.context.RequestText(), u"EXEC  p @a, @a_1");
  EXPECT_EQ(c.context.ParamRefs[1].Name, u"a_1");
  c.context.ParamRefs[1].Name = u"a";
  c.context.ParamRefs[1].ParamDirection = TParamDirection::pdOutput;
  EXPECT_EQ(c.context.RequestText(), u"EXEC  p @a, @a_1 OUTPUT");
  c.context.ParamRefs[0].Name = u"b";
  EXPECT_EQ(c.context.RequestText(), u"EXEC  p @b, @a_1 OUTPUT");
  c.context.SetSQL(u"select ? + ?");
  EXPECT_EQ(c.context.RequestText(), u"select @b + @a_1");
  c.context.SetSQL(u"select ?");
  EXPECT_EQ(c.context.RequestText(), u"select @b");
  c.context.SetSQL(u"select ? + ? + ?");
  EXPECT_EQ(ErrorText([&] { c.context.RequestText(); }), "ParamIndex 2 out of range");
  EXPECT_EQ(ErrorText([&] { c.context.RequestText(); }), "ParamIndex 2 out of range");
}

/*
 * Tests how SQL names are quoted, split, normalized and listed, and how table and column
 * references are read out of SELECT text. Most tests run a table of cases through one call and
 * stream the input into the failure message, so a broken row can be told from its neighbours. The
 * name tests use a default-constructed TSQLInfo, which cannot parse; the parsing tests share one
 * static instance built with a lexer class. The collection that receives parsed tables is also
 * tested alone, for its lookups, update mode and replacement of items.
 */
#include <gtest/gtest.h>

#include "core/SQLInfo.h"

using namespace tarnell;

// Quote doubles a quote character inside the name and UnQuote halves it again, so a"b becomes
// "a""b" and comes back as a"b. Text that is already a complete quoted name is not wrapped a
// second time.
TEST(TSQLInfo, Quoting) {
  const TSQLInfo info;
  EXPECT_EQ(info.Quote(u"a b"), u"\"a b\"");
  EXPECT_EQ(info.Quote(u"a\"b"), u"\"a\"\"b\"");
  EXPECT_EQ(info.Quote(u"\"x\""), u"\"x\"");  // already quoted
  EXPECT_EQ(info.UnQuote(u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(info.UnQuote(u"\"a\"b\""), u"\"a\"b\"");  // unbalanced: left as it is
  EXPECT_EQ(info.Quote(u"x", u'`', u'`'), u"`x`");
  EXPECT_EQ(TSQLInfo::ToStringConst(u"It's"), u"'It''s'");
}

// A name goes unquoted when it starts with a plain letter and continues with letters, digits, $ or
// _. A leading digit or underscore, a space, a hyphen or an accented letter calls for quotes,
// while an empty name does not.
TEST(TSQLInfo, QuotesNeeded) {
  const TSQLInfo info;
  struct Case {
    WideString name;
    bool needed;
  } cases[] = {{u"abc", false}, {u"A$_1", false}, {u"_a", true},   {u"1a", true},
               {u"a b", true},  {u"\u00e9t\u00e9", true}, {u"", false}, {u"a-b", true}};
  for (const auto& c : cases) EXPECT_EQ(info.QuotesNeeded(c.name), c.needed) << Utf16ToUtf8(c.name);
  EXPECT_EQ(info.QuoteIfNeed(u"abc"), u"abc");
  EXPECT_EQ(info.QuoteIfNeed(u"a b"), u"\"a b\"");
  // The second argument is the case in which the dialect stores unquoted names. A lower-case a
  // under icUpper needs quotes, since unquoted it would be stored as A; under icLower it is
  // already in the stored form.
  EXPECT_TRUE(info.LeadCharNeedsQuotes(u'a', TIdentCase::icUpper));
  EXPECT_FALSE(info.LeadCharNeedsQuotes(u'a', TIdentCase::icLower));
  EXPECT_TRUE(info.InnerCharNeedsQuotes(u'A', TIdentCase::icLower));
}

TEST(TSQLInfo, SplitObjectName) {
  const TSQLInfo info;
  struct Case {
    // Parts are assigned from the right: the last is the object, then the schema, then the
    // catalog. In srv.db.dbo.t the fourth part from the right, srv, lands in none of the three.
    // Quotes stay on the parts, and a dot inside them does not split.
    WideString name, catalog, schema, object;
  } cases[] = {
      {u"srv.db.dbo.t", u"db", u"dbo", u"t"},
      {u"dbo.t", u"", u"dbo", u"t"},
      {u"t", u"", u"", u"t"},
      {u"\"a.b\".\"c\"", u"", u"\"a.b\"", u"\"c\""},
      {u".t", u"", u"", u"t"},
      {u"", u"", u"", u""},
  };
  for (const auto& c : cases) {
    TSQLObjectInfo o;
    // The old value makes a row fail if SplitObjectName leaves Name alone; the empty input must
    // overwrite it with an empty string.
    o.Name = u"stale";
    info.SplitObjectName(c.name, o);
    EXPECT_EQ(o.Catalog, c.catalog) << Utf16ToUtf8(c.name);
    EXPECT_EQ(o.Schema, c.schema) << Utf16ToUtf8(c.name);
    EXPECT_EQ(o.Name, c.object) << Utf16ToUtf8(c.name);
  }
}

namespace {

// A dialect that stores unquoted names in upper case.
class TUpperSQLInfo : public TSQLInfo {
 public:
  using TSQLInfo::TSQLInfo;
  // NormalizeName consults this to fold the unquoted parts only, which is why abc."Mixed" becomes
  // ABC."Mixed".
  TIdentCase IdentCase() const override { return TIdentCase::icUpper; }
};

const TSQLInfo& SQLInfoWithLexer() {
  // Built on the first call and then shared by the parsing tests; it is const, so one test cannot
  // alter it for another.
  static const TSQLInfo info(CreateParser<TSQLParser>);
  return info;
}

struct TableRow {
  WideString name, alias;
};
// Copies names and aliases into plain rows, because the collection is local and its tables are
// gone once the function returns.
std::vector<TableRow> TablesOf(const TSQLInfo& info, WideStringView sql) {
  TKdTablesInfo tables;
  info.ParseTablesInfo(sql, tables);
  std::vector<TableRow> rows;
  for (int i = 0; i < tables.Count(); ++i) rows.push_back({tables.Items(i)->TableName(), tables.Items(i)->TableAlias()});
  return rows;
}

}  // namespace

TEST(TSQLInfo, NormalizeName) {
  const TSQLInfo info;
  const TUpperSQLInfo upper;
  struct Case {
    // A reference, so the upper-case dialect keeps its override instead of being sliced to the
    // base class. Both objects are declared before the array and outlive it.
    const TSQLInfo& info;
    WideString value;
    // With quote alone a part gets quotes even if it could do without; with unquote alone it loses
    // them even if it needs them. With both, quotes remain only where needed: "a b" keeps them,
    // "abc" loses them. With neither, existing quotes stay and missing ones are added, as for My
    // Table.
    bool quote, unquote;
    WideString expected;
  } cases[] = {
      {info, u"", false, false, u""},
      {info, u"\"My Table\"", false, true, u"My Table"},
      {info, u"\"My Table\"", false, false, u"\"My Table\""},
      {info, u"abc", true, false, u"\"abc\""},
      {info, u"My Table", false, false, u"\"My Table\""},   // needs quotes
      {info, u"\"abc\"", false, false, u"\"abc\""},         // a quoted part stays
      {info, u"\"a b\"", true, true, u"\"a b\""},
      {info, u"\"abc\"", true, true, u"abc"},
      {info, u"srv.db.dbo.t", false, false, u"srv.db.dbo.t"},
      {info, u"\"a.b\".c", false, true, u"a.b.c"},          // a dot inside quotes splits nothing
      {info, u"\"x\"\".y\".z", false, true, u"x\".y.z"},    // nor a doubled quote
      {upper, u"abc.\"Mixed\"", false, false, u"ABC.\"Mixed\""},
      {upper, u"abc", true, false, u"\"abc\""},
      {upper, u"\u00e9t\u00e9", false, true, u"\u00c9T\u00c9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.info.NormalizeName(c.value, c.quote, c.unquote), c.expected) << Utf16ToUtf8(c.value);
}

TEST(TSQLInfo, NamesToAndFromList) {
  const TSQLInfo info;
  // The old entry shows that NamesToList replaces the contents of the list instead of appending.
  std::vector<WideString> list{u"stale"};
  // Commas and semicolons both separate, blanks around a name are trimmed, and the empty entries
  // from ;; and the trailing comma are dropped. The comma in "d,e" is inside quotes and so belongs
  // to the name.
  info.NamesToList(u"  a, \"b c\" ;; \"d,e\" ,", list);
  EXPECT_EQ(list, (std::vector<WideString>{u"a", u"b c", u"d,e"}));
  // Passing false keeps the quotes, which the default removes.
  info.NamesToList(u"\"b c\"", list, false);
  EXPECT_EQ(list, (std::vector<WideString>{u"\"b c\""}));
  // By default names are joined with a semicolon and quoted if they need it: c d gains quotes,
  // while "b" already has them and is not quoted twice.
  EXPECT_EQ(info.NamesFromList({u"a", u"\"b\"", u"c d"}), u"a;\"b\";\"c d\"");
  EXPECT_EQ(info.NamesFromList({u"a", u"\"b\""}, false, u", "), u"a, \"b\"");
  EXPECT_EQ(info.NamesFromList({}), u"");
}

// Only tables in the FROM clause of the outermost SELECT are collected. Subqueries, WITH bodies
// and later UNION branches add nothing, and neither does a function call, but a parenthesized join
// is entered. A repeated table is listed once, statements other than SELECT give an empty result,
// and text that breaks off gives what was read so far.
TEST(TSQLInfo, ParseTablesInfo) {
  struct Case {
    WideString sql;
    std::vector<TableRow> tables;
  } cases[] = {
      {u"SELECT a.x, b.y AS yy, count(*) c FROM t1 a JOIN t2 b ON a.id = b.id WHERE a.x > 1",
       {{u"t1", u"a"}, {u"t2", u"b"}}},
      {u"select * from t1, s.t2 AS x left outer join t3 on t3.k = x.k order by 1",
       {{u"t1", u""}, {u"s.t2", u"x"}, {u"t3", u""}}},
      {u"SELECT * FROM (SELECT * FROM inner_t) s JOIN t2 ON 1 = 1", {{u"t2", u""}}},
      {u"SELECT (SELECT max(v) FROM nested) FROM outer_t", {{u"outer_t", u""}}},
      {u"SELECT * FROM (t1 JOIN t2 ON t1.a = t2.a) JOIN t3 ON 1=1", {{u"t1", u""}, {u"t2", u""}, {u"t3", u""}}},
      {u"WITH c AS (SELECT * FROM base) SELECT * FROM c", {{u"c", u""}}},
      {u"SELECT * FROM fn(1) f, t", {{u"t", u""}}},
      {u"SELECT * FROM t1 -- FROM hidden\n, \"My T\" m", {{u"t1", u""}, {u"\"My T\"", u"m"}}},
      {u"SELECT * FROM t UNION SELECT * FROM u", {{u"t", u""}}},
      {u"SELECT * FROM t, t", {{u"t", u""}}},
      {u"SELECT * FROM db..t", {{u"db..t", u""}}},
      {u"SELECT 1", {}},
      {u"UPDATE t SET a = 1", {}},
      {u"SELECT * FROM", {}},
      {u"SELECT * FROM (t1", {{u"t1", u""}}},
  };
  for (const auto& c : cases) {
    const auto tables = TablesOf(SQLInfoWithLexer(), c.sql);
    // ASSERT leaves the test on a wrong count, so the loop below cannot index past the end of the
    // shorter list.
    ASSERT_EQ(tables.size(), c.tables.size()) << Utf16ToUtf8(c.sql);
    for (size_t i = 0; i < tables.size(); ++i) {
      EXPECT_EQ(tables[i].name, c.tables[i].name) << Utf16ToUtf8(c.sql);
      EXPECT_EQ(tables[i].alias, c.tables[i].alias) << Utf16ToUtf8(c.sql);
    }
  }
}

TEST(TSQLInfo, ParseColumnsInfo) {
  struct Row {
    // A plain reference fills name and table; anything else fills expr. Expression text is rebuilt
    // without blanks and without what stands in parentheses, so a + 1 becomes a+1, count(*)
    // becomes count() and a subquery shrinks to (). Quotes are taken off the column name and the
    // alias.
    WideString name, table, expr, alias;
  };
  struct Case {
    WideString sql;
    std::vector<Row> columns;
  } cases[] = {
      {u"SELECT a.x, b.y AS yy, count(*) c FROM t1 a JOIN t2 b ON a.id = b.id",
       {{u"x", u"a", u"", u""}, {u"y", u"b", u"", u"yy"}, {u"", u"", u"count()", u"c"}}},
      {u"SELECT DISTINCT *, t.*, s.t.\"Col 1\" \"C\" FROM t",
       {{u"*", u"", u"", u""}, {u"*", u"t", u"", u""}, {u"Col 1", u"s.t", u"", u"C"}}},
      {u"SELECT a + 1 AS n, 'x, y' s, NULL AS z, (SELECT 1 FROM u) q FROM t",
       {{u"", u"", u"a+1", u"n"}, {u"", u"", u"'x, y'", u"s"}, {u"", u"", u"NULL", u"z"}, {u"", u"", u"()", u"q"}}},
      {u"WITH c AS (SELECT k FROM base) SELECT v FROM c", {{u"v", u"", u"", u""}}},
      {u"SELECT a /* , b */ FROM t", {{u"a", u"", u"", u""}}},
      {u"DELETE FROM t", {}},
  };
  for (const auto& c : cases) {
    TKdColumnsInfo columns;
    SQLInfoWithLexer().ParseColumnsInfo(c.sql, columns);
    ASSERT_EQ(static_cast<size_t>(columns.Count()), c.columns.size()) << Utf16ToUtf8(c.sql);
    for (int i = 0; i < columns.Count(); ++i) {
      const auto& want = c.columns[static_cast<size_t>(i)];
      EXPECT_EQ(columns[i]->Name, want.name) << Utf16ToUtf8(c.sql) << " #" << i;
      EXPECT_EQ(columns[i]->Table, want.table) << Utf16ToUtf8(c.sql) << " #" << i;
      EXPECT_EQ(columns[i]->Expr, want.expr) << Utf16ToUtf8(c.sql) << " #" << i;
      EXPECT_EQ(columns[i]->Alias, want.alias) << Utf16ToUtf8(c.sql) << " #" << i;
      // ParseColumnsInfo is given no table collection, so a column is not tied to a table and the
      // index keeps its "none" value.
      EXPECT_EQ(columns[i]->TableIndex, -1);
    }
  }
}

// Without a lexer class both calls raise an assertion even for valid SQL, rather than returning an
// empty result that would look like a statement without tables.
TEST(TSQLInfo, ParsingNeedsALexerClass) {
  TKdTablesInfo tables;
  TKdColumnsInfo columns;
  EXPECT_THROW(TSQLInfo().ParseTablesInfo(u"SELECT 1", tables), EAssertionFailed);
  EXPECT_THROW(TSQLInfo().ParseColumnsInfo(u"SELECT 1", columns), EAssertionFailed);
}

TEST(TKdTablesInfo, IndexesAndLookups) {
  TKdTablesInfo tables;
  // Add hands out a pointer to an object the collection owns; a and b serve below to check
  // identity.
  TKdTableInfo* a = tables.Add();
  EXPECT_EQ(a->Index(), 0);
  a->SetTableName(u"Orders");
  a->SetTableAlias(u"o");
  TKdTableInfo* b = tables.Add();
  b->SetTableName(u"Customers");
  // Lookups by name and alias ignore case until SetCaseSensitive is turned on.
  EXPECT_EQ(tables.IndexByName(u"ORDERS"), 0);
  EXPECT_EQ(tables.IndexByName(u"customers"), 1);
  EXPECT_EQ(tables.IndexByAlias(u"O"), 0);
  EXPECT_EQ(tables.IndexByName(u"none"), -1);
  EXPECT_EQ(tables.FindByName(u"customers"), b);
  EXPECT_EQ(tables.FindByNameAndAlias(u"orders", u"o"), a);
  EXPECT_EQ(tables.FindByNameAndAlias(u"customers", u"c"), b);  // an empty alias matches any
  EXPECT_EQ(tables.FindByNameAndAlias(u"orders", u"x"), nullptr);
  EXPECT_EQ(tables.IndexOf(b), 1);

  // Switching must also take effect for tables added earlier: ORDERS was found a moment ago and
  // now is not.
  tables.SetCaseSensitive(true);
  EXPECT_EQ(tables.IndexByName(u"ORDERS"), -1);
  EXPECT_EQ(tables.IndexByName(u"Orders"), 0);
  // The lower-case lookups further down rely on this being switched back.
  tables.SetCaseSensitive(false);

  // In update mode lookups scan; the indexes come back at the last EndUpdate.
  tables.BeginUpdate();
  // Update mode nests: after two BeginUpdate calls the first EndUpdate closes only the inner
  // level.
  tables.BeginUpdate();
  tables.Add()->SetTableName(u"Lines");
  EXPECT_EQ(tables.IndexByName(u"lines"), 2);
  tables.EndUpdate();
  tables.EndUpdate();
  EXPECT_EQ(tables.IndexByName(u"lines"), 2);

  // A replaced table comes back to the caller and no index points at it.
  auto replaced = tables.SetItems(1, std::make_unique<TKdTableInfo>(nullptr));
  // The caller now owns the old table, so b stays a valid pointer while replaced lives.
  EXPECT_EQ(replaced.get(), b);
  EXPECT_EQ(tables.IndexByName(u"customers"), -1);
  // The new table was made with a null owner; SetItems has to set it to the collection.
  EXPECT_EQ(tables.Items(1)->Owner(), &tables);

  try {
    // Indexes run from 0 to Count - 1, so with three tables 3 is the first bad one, and the
    // message must show it.
    tables.Items(tables.Count());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (3)");
  }
  EXPECT_THROW(tables.Items(-1), Exception);
  tables.Clear();
  EXPECT_EQ(tables.Count(), 0);
  // Clear has to empty the name index too, or it would still lead to a destroyed table.
  EXPECT_EQ(tables.IndexByName(u"orders"), -1);
}

// The shared instance is one object for all callers and has no lexer class, so it serves for name
// handling but not for parsing.
TEST(TSQLInfo, ProcessWideInstance) {
  const TSQLInfo& info = GlobalSQLInfo();
  EXPECT_EQ(&info, &GlobalSQLInfo());
  EXPECT_EQ(info.ParserClass(), nullptr);
  EXPECT_EQ(info.Quote(u"x"), u"\"x\"");
}

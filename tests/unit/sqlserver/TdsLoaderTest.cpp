// The SQL Server loader against the test server: rows of every common type
// loaded and read back, identity values kept or left to the server, blank
// values, names that need quoting, and the core's column query.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/DataTypeCodes.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/TdsLoader.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

std::unique_ptr<TKdLoader> NewLoader(TMSSQLConnection& c, const WideString& table) {
  std::unique_ptr<TKdLoader> loader = c.GetLoaderClass()();
  loader->SetConnection(&c);
  loader->SetTableName(table);
  return loader;
}

// Every row of `sql`, each field as text ("NULL" for null).
std::vector<std::vector<std::string>> Rows(TMSSQLConnection& c, const WideString& sql) {
  std::unique_ptr<TKdRecordSet> rs = c.OpenRecordSet(sql);
  return rs ? ReadRows(*rs) : std::vector<std::vector<std::string>>{};
}

}  // namespace

// 1,000 rows of every common type go in through one INSERT run per row and
// read back exactly; the columns come from the table in field order.
TEST(TTDS7Loader, LoadsEveryCommonTypeExactly) {
  struct Case {
    const char16_t* declaration;
    Variant (*value)(int row);
    std::string (*text)(int row);
  } cases[] = {
      {u"int", [](int r) { return Variant(int32_t(r * 1000 - 70000)); },
       [](int r) { return std::to_string(r * 1000 - 70000); }},
      {u"bigint", [](int r) { return Variant(int64_t(r) * 9000000007LL); },
       [](int r) { return std::to_string(int64_t(r) * 9000000007LL); }},
      {u"smallint", [](int r) { return Variant(int32_t(r - 500)); }, [](int r) { return std::to_string(r - 500); }},
      {u"tinyint", [](int r) { return Variant(int32_t(r % 256)); }, [](int r) { return std::to_string(r % 256); }},
      {u"bit", [](int r) { return Variant(r % 2 == 0); }, [](int r) { return std::string(r % 2 ? "0" : "1"); }},
      {u"float", [](int r) { return Variant(r + 0.25); }, [](int r) { return std::to_string(r) + ".25"; }},
      {u"decimal(12,3)", [](int r) { return Variant(WideString(Utf8ToUtf16(std::to_string(r) + ".125"))); },
       [](int r) { return std::to_string(r) + ".125"; }},
      {u"nvarchar(30)", [](int r) { return Variant(u"\u0436 row " + Utf8ToUtf16(std::to_string(r))); },
       [](int r) { return "\xd0\xb6 row " + std::to_string(r); }},
      {u"varchar(30)", [](int r) { return Variant(u"row " + Utf8ToUtf16(std::to_string(r))); },
       [](int r) { return "row " + std::to_string(r); }},
      {u"datetime2(3)",
       [](int r) { return Variant(Utf8ToUtf16("2024-02-" + std::to_string(10 + r % 19) + " 13:14:15.123")); },
       [](int r) { return "2024-02-" + std::to_string(10 + r % 19) + " 13:14:15.123"; }},
      {u"varbinary(10)", [](int r) { return Variant::FromBytes(Bytes{uint8_t(r), 0xAB}); },
       [](int r) { return "0x" + Hex(Bytes{uint8_t(r), 0xAB}); }},
      {u"nvarchar(max)", [](int r) { return Variant(WideString(size_t(r % 50 + 1), u'm')); },
       [](int r) { return std::string(size_t(r % 50 + 1), 'm'); }},
  };
  Server server;
  auto c = Connected(server);
  WideString create = u"CREATE TABLE t (id int NOT NULL";
  for (size_t i = 0; i < std::size(cases); ++i)
    create += u", c" + Utf8ToUtf16(std::to_string(i)) + u" " + cases[i].declaration;
  c->ExecSQL(create + u")");

  auto loader = NewLoader(*c, u"t");
  loader->CreateColumns();
  ASSERT_EQ(loader->Columns().Count(), int(std::size(cases)) + 1);
  EXPECT_EQ(loader->Columns()[0]->Name, u"id");
  EXPECT_EQ(loader->Columns()[8]->Name, u"c7");
  loader->Prepare(1000);
  const int rows = 1000;
  for (int r = 1; r <= rows; ++r) {
    // Columns in any order within a row.
    for (size_t i = std::size(cases); i > 0; --i) loader->PutColumnData(int(i), r, cases[i - 1].value(r));
    loader->PutColumnData(0, r, Variant(int32_t(r)));
  }
  EXPECT_EQ(loader->LoadedRows(), rows - 1);
  loader->DoLoad();
  EXPECT_EQ(loader->LoadedRows(), rows);
  loader->Finish();

  const auto read = Rows(*c, u"SELECT * FROM t ORDER BY id");
  ASSERT_EQ(read.size(), size_t(rows));
  for (int r = 1; r <= rows; ++r) {
    ASSERT_EQ(read[r - 1][0], std::to_string(r));
    for (size_t i = 0; i < std::size(cases); ++i)
      ASSERT_EQ(read[r - 1][i + 1], cases[i].text(r)) << "row " << r << ", " << Utf16ToUtf8(cases[i].declaration);
  }
  // One statement, run once per row, inside one transaction.
  const auto rpcs = server.Logged("rpc");
  ASSERT_FALSE(rpcs.empty());
  EXPECT_NE(rpcs.back().find("INSERT INTO t ([id], [c0]"), std::string::npos) << rpcs.back();
}

// An identity column is left to the server unless KeepIdentity is on; with
// it the values go in under IDENTITY_INSERT, switched off at Finish.
TEST(TTDS7Loader, IdentityKeptOnlyWithKeepIdentity) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE ids (id int IDENTITY(1,1) NOT NULL, v nvarchar(10))");
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    c->ExecSQL(u"DELETE FROM ids");
    auto loader = NewLoader(*c, u"ids");
    loader->SetProp(propKeepIdentity, keep);
    loader->CreateColumns();
    ASSERT_EQ(loader->Columns().Count(), 2);  // the identity column is a column of the load
    loader->Prepare();
    const std::string insert = Utf16ToUtf8(static_cast<TTDS7Loader&>(*loader).InsertSQL());
    EXPECT_EQ(insert, keep ? "INSERT INTO ids ([id], [v]) VALUES (@P1, @P2)" : "INSERT INTO ids ([v]) VALUES (@P2)");
    for (int r = 1; r <= 3; ++r) {
      loader->PutColumnData(0, r, Variant(int32_t(100 + r)));
      loader->PutColumnData(1, r, Variant(u"v" + Utf8ToUtf16(std::to_string(r))));
    }
    loader->DoLoad();
    loader->Finish();
    const auto rows = Rows(*c, u"SELECT v FROM ids WHERE id > 100 ORDER BY id");
    EXPECT_EQ(rows.size(), keep ? 3u : 0u);
    EXPECT_EQ(Rows(*c, u"SELECT v FROM ids").size(), 3u);
  }
  const auto batches = server.Logged("batch");
  std::vector<std::string> identity;
  for (const std::string& b : batches)
    if (b.find("IDENTITY_INSERT") != std::string::npos) identity.push_back(b);
  EXPECT_EQ(identity, (std::vector<std::string>{"SET IDENTITY_INSERT ids OFF", "SET IDENTITY_INSERT ids ON",
                                                "SET IDENTITY_INSERT ids OFF"}));
  // IDENTITY_INSERT is off again: an explicit identity value is refused.
  EXPECT_NE(ErrorText([&] { c->ExecSQL(u"INSERT INTO ids (id, v) VALUES (500, N'x')"); }), "no error");
}

// A table and columns whose names hold blanks and "]" load like any other.
TEST(TTDS7Loader, NamesWithBlanksAndBrackets) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE [odd ]]table] ([a b] int, [c]]d] nvarchar(10))");
  auto loader = NewLoader(*c, u"[odd ]]table]");
  loader->CreateColumns();
  ASSERT_EQ(loader->Columns().Count(), 2);
  EXPECT_EQ(loader->Columns()[1]->Name, u"c]d");
  loader->Prepare();
  loader->PutColumnData(0, 1, Variant(int32_t{7}));
  loader->PutColumnData(1, 1, Variant(WideString(u"x'); DROP")));
  loader->DoLoad();
  loader->Finish();
  EXPECT_EQ(Rows(*c, u"SELECT [a b], [c]]d] FROM [odd ]]table]"),
            (std::vector<std::vector<std::string>>{{"7", "x'); DROP"}}));

  // An unquoted name with a blank is one name too, never more SQL.
  auto plain = NewLoader(*c, u"odd ]table");
  plain->CreateColumns();
  EXPECT_EQ(plain->Columns().Count(), 2);
}

// With blank values a column left out of a row is NULL; without them it
// keeps the previous row's value. A string for a large binary column goes as
// a large value, an empty one as NULL.
TEST(TTDS7Loader, BlankValuesAndLargeValues) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE b (n int, s nvarchar(10), v varbinary(max))");
  for (bool blank : {true, false}) {
    SCOPED_TRACE(blank);
    c->ExecSQL(u"DELETE FROM b");
    auto loader = NewLoader(*c, u"b");
    loader->SetProp(propUseBlankValues, blank);
    loader->CreateColumns();
    loader->Prepare();
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(1, 1, Variant(WideString(u"one")));
    loader->PutColumnData(2, 1, Variant(WideString(u"AB")));
    loader->PutColumnData(0, 2, Variant(int32_t{2}));
    loader->PutColumnData(2, 2, Variant(WideString()));
    loader->DoLoad();
    loader->Finish();
    EXPECT_EQ(Rows(*c, u"SELECT n, s, v FROM b ORDER BY n"),
              (std::vector<std::vector<std::string>>{{"1", "one", "0x4142"}, {"2", blank ? "NULL" : "one", "NULL"}}));
  }
}

// The row rules hold for the SQL Server loader; values before Prepare are
// refused; a failing row leaves the transaction to the caller, and a load
// that never finishes is rolled back, in either commit mode.
TEST(TTDS7Loader, OrderErrorsAndFailures) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE e (n int NOT NULL)");
  for (bool autoCommit : {true, false}) {
    SCOPED_TRACE(autoCommit);
    c->SetProp(propAutoCommit, autoCommit);
    auto loader = NewLoader(*c, u"e");
    loader->CreateColumns();
    EXPECT_EQ(ErrorText([&] { loader->PutColumnData(0, 1, Variant(int32_t{1})); }),
              "The PutColumnData method must be called from the OnPutData event only");
    loader->Prepare();
    EXPECT_EQ(ErrorText([&] { loader->PutColumnData(0, 2, Variant(int32_t{1})); }), "Invalid row number");
    EXPECT_EQ(ErrorText([&] { loader->PutColumnData(1, 1, Variant(int32_t{1})); }), "Invalid column number");
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(0, 2, Variant::Null());
    EXPECT_NE(ErrorText([&] { loader->PutColumnData(0, 3, Variant(int32_t{3})); }), "no error");  // row 2 is NULL
    EXPECT_EQ(loader->LoadedRows(), 1);
    loader.reset();
    EXPECT_TRUE(Rows(*c, u"SELECT n FROM e").empty());

    // The next load on the same connection commits.
    auto next = NewLoader(*c, u"e");
    next->CreateColumns();
    next->Prepare();
    next->PutColumnData(0, 1, Variant(int32_t{9}));
    next->DoLoad();
    next->Finish();
    EXPECT_EQ(Rows(*c, u"SELECT n FROM e"), (std::vector<std::vector<std::string>>{{"9"}}));
    c->ExecSQL(u"DELETE FROM e");
    if (!autoCommit) c->GetInternalTransaction()->Commit();
  }

  auto missing = NewLoader(*c, u"nowhere");
  EXPECT_NE(ErrorText([&] { missing->CreateColumns(); }), "no error");
  auto wide = NewLoader(*c, u"e");
  wide->Columns().Emplace<TMSLoaderColumn>()->Name = u"n";
  wide->Columns().Emplace<TMSLoaderColumn>()->Name = u"m";
  EXPECT_EQ(ErrorText([&] { wide->Prepare(); }), "Table fields count < Columns.Count");
}

// A national column read as 8-bit text loads as UTF-16 all the same.
TEST(TTDS7Loader, NationalColumnsLoadAsUtf16) {
  Server server;
  auto c = Connected(server);
  c->SetProp(propWideMemos, false);
  c->ExecSQL(u"CREATE TABLE w (m nvarchar(max))");
  auto loader = NewLoader(*c, u"w");
  loader->CreateColumns();
  auto& column = static_cast<TMSLoaderColumn&>(*loader->Columns()[0]);
  EXPECT_TRUE(column.IsWide);
  EXPECT_EQ(column.DataType(), dtWideMemo);
  loader->Prepare();
  loader->PutColumnData(0, 1, Variant(WideString(u"\u0436\u0437")));
  loader->DoLoad();
  loader->Finish();
  EXPECT_EQ(Rows(*c, u"SELECT CAST(m AS nvarchar(10)) FROM w"),
            (std::vector<std::vector<std::string>>{{"\xd0\xb6\xd0\xb7"}}));
}

// Columns the caller adds take their field numbers from the table; read-only
// fields (row versions) give no column while the core's skip flag is set.
TEST(TKdLoader, ColumnsFromTheServer) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE k (a int, b nvarchar(5), rv rowversion)");
  TKdLoader base;
  base.SetConnection(c.get());
  base.SetTableName(u"k");
  base.CreateColumns();
  ASSERT_EQ(base.Columns().Count(), 2);
  EXPECT_EQ(base.Columns()[1]->Name, u"b");
  EXPECT_EQ(base.Columns()[1]->DataType(), dtWStr);
  EXPECT_EQ(base.Columns()[1]->Size, 5);
  EXPECT_EQ(base.Columns()[0]->Precision, 0);

  base.Columns().Clear();
  base.Columns().Emplace<TKdLoaderColumn>()->Name = u"B";
  base.Columns().Emplace<TKdLoaderColumn>()->Name = u"zz";
  base.CheckColumnsInfo();
  EXPECT_EQ(base.Columns()[0]->ActualFieldNo, 1);
  EXPECT_EQ(base.Columns()[1]->ActualFieldNo, -1);
}

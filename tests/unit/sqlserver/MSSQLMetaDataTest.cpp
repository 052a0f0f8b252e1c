// The catalog service of a SQL Server connection against the test server:
// the kind and restriction lists, each kind's layout and rows with and
// without restrictions, the refused kinds, and restriction values that carry
// quotes and statement text.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdRecordSet.h"
#include "sqlserver/MSSQLMetaData.h"
#include "unit/core/DataRows.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

using Rows = test::TextRows;

// Names come in field order, so comparing the whole list pins a kind's column layout as well as
// its names.
std::vector<std::string> FieldNames(TData& data) {
  std::vector<std::string> names;
  for (TFieldDesc* field : data.Fields()) names.push_back(Utf16ToUtf8(field->Name));
  return names;
}

// Column numbers count from 1, in the order FieldNames gives: TABLE_NAME, the third field of the
// tables kind, is read as 3. A null value shows as the text "NULL".
Rows Read(TData& data, const std::vector<int>& columns) { return test::ReadColumns(data, columns); }

class MSSQLMetaData : public ::testing::Test {
 protected:
  // Gives each test a fresh server with the same small schema. The order of the statements
  // matters: parent has to exist before child can reference it, and the index and the view need
  // their tables.
  void SetUp() override {
    FConnection = Connected(FServer);
    for (const char16_t* sql :
         {u"CREATE TABLE parent (a int NOT NULL, b nvarchar(20) NOT NULL, note varchar(30), "
          u"PRIMARY KEY (a, b))",
          u"CREATE TABLE child (id int PRIMARY KEY, pa int, pb nvarchar(20), "
          u"CONSTRAINT fk_child FOREIGN KEY (pa, pb) REFERENCES parent (a, b))",
          u"CREATE INDEX ix_child_pa ON child (pa)", u"CREATE VIEW v_parent AS SELECT a, b FROM parent",
          u"CREATE PROCEDURE md_proc @in int, @out nvarchar(10) OUTPUT AS SELECT @in"})
      FConnection->ExecSQL(sql);
    // GetMetaDataClass returns a function that creates the metadata object, hence the second pair
    // of parentheses.
    FMeta = FConnection->GetMetaDataClass()();
  }

  // Hands back a reference to the result, and the tests finish reading one result before they ask
  // for the next.
  TData& Get(const char16_t* kind, const TKdRestrictions& restrictions = {}) {
    return FMeta->GetMetaData(FConnection.get(), nullptr, kind, restrictions);
  }

  // Members are destroyed in reverse order, so the metadata object goes first, then the
  // connection, and the server outlives both.
  Server FServer;
  std::unique_ptr<TMSSQLConnection> FConnection;
  std::unique_ptr<TKdMetaData> FMeta;
};

TEST_F(MSSQLMetaData, KindAndRestrictionLists) {
  std::vector<std::string> kinds;
  for (const WideString& kind : FMeta->GetMetaDataKindsList()) kinds.push_back(Utf16ToUtf8(kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Columns", "ConstraintColumns", "Constraints", "Databases",
                                             "IndexColumns", "Indexes", "MetaDataKinds", "ProcedureParameters",
                                             "Procedures", "Restrictions", "Tables"}));
  // An empty kind is the kind list.
  EXPECT_EQ(Read(Get(u""), {1}).size(), kinds.size());
  // Every kind's restrictions, in the order of the kind list; or one kind's.
  TData& all = Get(u"Restrictions");
  EXPECT_EQ(FieldNames(all), (std::vector<std::string>{"METADATA_NAME", "RESTRICTION_NAME"}));
  // The total over all the kinds, so adding or dropping a restriction of any kind changes this
  // number.
  EXPECT_EQ(Read(all, {1}).size(), 35u);
  // The filter is called METAINFO_NAME although the column it applies to is METADATA_NAME. Its
  // value is trimmed and matched without regard to case, and the kind comes back in lower case.
  EXPECT_EQ(Read(Get(u"restrictions", {u"METAINFO_NAME= Tables "}), {1, 2}),
            (Rows{{"tables", "TABLE_CATALOG"}, {"tables", "TABLE_SCHEMA"}, {"tables", "TABLE_NAME"},
                  {"tables", "TABLE_TYPE"}}));
}

TEST_F(MSSQLMetaData, TablesWithAndWithoutRestrictions) {
  // Kind names are trimmed and matched without regard to case too.
  TData& tables = Get(u"  TABLES ");
  EXPECT_EQ(FieldNames(tables), (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME",
                                                          "TABLE_TYPE", "DATE_CREATED", "DATE_MODIFIED"}));
  Rows rows = Read(tables, {3, 4});
  EXPECT_NE(std::find(rows.begin(), rows.end(), std::vector<std::string>{"parent", "TABLE"}), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), std::vector<std::string>{"v_parent", "VIEW"}), rows.end());
  // One query per type of the list: view, table and VIEW again are two.
  const size_t before = FServer.Logged("batch").size();
  // Rows follow the sorted type list, TABLE before VIEW, although the restriction names view
  // first.
  EXPECT_EQ(Read(Get(u"tables", {u"TABLE_TYPE=view, Table,VIEW", u"TABLE_SCHEMA=dbo"}), {3, 4}),
            (Rows{{"child", "TABLE"}, {"parent", "TABLE"}, {"v_parent", "VIEW"}}));
  EXPECT_EQ(FServer.Logged("batch").size() - before, 2u);
  // The local scope without a type is tables and views.
  EXPECT_EQ(Read(Get(u"tables", {u"SCOPE=local"}), {3}).size(), 3u);
}

TEST_F(MSSQLMetaData, EachKindGivesItsRows) {
  // Columns 4 to 7 are name, position, type number and length. The int column has no length, so it
  // reads NULL, while b and note give their declared 20 and 30. Column 10 is 1 only for note, the
  // one column not declared NOT NULL.
  EXPECT_EQ(Read(Get(u"columns", {u"TABLE_NAME=parent"}), {3, 4, 5, 6, 7, 10, 11}),
            (Rows{{"parent", "a", "1", "3", "NULL", "0", "NULL"},
                  {"parent", "b", "2", "130", "20", "0", "NULL"},
                  {"parent", "note", "3", "129", "30", "1", "NULL"}}));
  EXPECT_EQ(Read(Get(u"columns", {u"TABLE_NAME=parent", u"COLUMN_NAME=b"}), {4}), (Rows{{"b"}}));

  TData& procedures = Get(u"procedures", {u"PROCEDURE_SCHEMA=dbo"});
  Rows procRows = Read(procedures, {3, 4, 7});
  EXPECT_NE(std::find(procRows.begin(), procRows.end(), std::vector<std::string>{"md_proc", "PROCEDURE", "1"}),
            procRows.end());

  // The procedure name carries its number, so the restriction is "md_proc;1" and the rows repeat
  // it in that form.
  EXPECT_EQ(Read(Get(u"procedureparameters", {u"PROCEDURE_NAME=md_proc;1"}), {3, 4, 5, 6}),
            (Rows{{"md_proc;1", "@in", "1", ""}, {"md_proc;1", "@out", "2", ""}}));

  // The primary key was declared without a name, so PK__child is the name the test server gives
  // it. Its index is listed along with the one created explicitly.
  EXPECT_EQ(Read(Get(u"indexcolumns", {u"TABLE_NAME=child"}), {3, 6, 7, 8, 9}),
            (Rows{{"child", "PK__child", "id", "1", "ASC"}, {"child", "ix_child_pa", "pa", "1", "ASC"}}));

  // The server's own rowset: constraint name 3, table name 6, type 7.
  TData& constraints = Get(u"constraints", {u"TABLE_NAME=child"});
  Rows constraintRows = Read(constraints, {6, 3, 7});
  EXPECT_NE(std::find(constraintRows.begin(), constraintRows.end(),
                      std::vector<std::string>{"child", "fk_child", "FOREIGN KEY"}),
            constraintRows.end());
  // The type value matches in lower case, and the foreign key of the same table is filtered out.
  EXPECT_EQ(Read(Get(u"constraints", {u"TABLE_NAME=child", u"CONSTRAINT_TYPE=primary key"}), {7}),
            (Rows{{"PRIMARY KEY"}}));

  TData& indexes = Get(u"indexes", {u"TABLE_NAME=child"});
  EXPECT_EQ(FieldNames(indexes), (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME",
                                                           "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME", "UNIQUE"}));
  Rows indexRows = Read(indexes, {1, 2, 3, 6, 7});
  // Sorted so that the comparison does not depend on the order the server returns. Upper case
  // sorts before lower case, which puts PK__child ahead of ix_child_pa.
  std::sort(indexRows.begin(), indexRows.end());
  EXPECT_EQ(indexRows, (Rows{{"main", "dbo", "child", "PK__child", "1"}, {"main", "dbo", "child", "ix_child_pa", "0"}}));
  EXPECT_EQ(Read(Get(u"indexes", {u"TABLE_NAME=child", u"INDEX_NAME=ix_child_pa"}), {6}), (Rows{{"ix_child_pa"}}));
  EXPECT_EQ(Read(Get(u"indexes", {u"TABLE_CATALOG=main", u"TABLE_NAME=parent"}), {1, 6, 7}),
            (Rows{{"main", "PK__parent", "1"}}));

  // A key over several columns gives one row per column, numbered within its constraint: fk_child
  // has pa as 1 and pb as 2, while PK__child starts again at 1.
  EXPECT_EQ(Read(Get(u"constraintcolumns", {u"TABLE_NAME=child"}), {3, 4, 5, 6}),
            (Rows{{"child", "PK__child", "id", "1"}, {"child", "fk_child", "pa", "1"}, {"child", "fk_child", "pb", "2"}}));
  EXPECT_EQ(Read(Get(u"constraintcolumns", {u"TABLE_NAME=child", u"COLUMN_NAME=pb"}), {4, 5}),
            (Rows{{"fk_child", "pb"}}));

  Rows databases = Read(Get(u"databases"), {1});
  EXPECT_NE(std::find(databases.begin(), databases.end(), std::vector<std::string>{"main"}), databases.end());
}

TEST_F(MSSQLMetaData, RefusedKindsAndMissingRestrictions) {
  // The last three sound like real kinds, but they are not in the kind list and get the same error
  // as nonsense.
  for (const char16_t* kind : {u"nonsense", u"foreignkeys", u"datatypes", u"users"}) {
    SCOPED_TRACE(Utf16ToUtf8(kind));
    try {
      Get(kind);
      // Reached only when Get does not throw; without it a kind that was wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unsupported metadata kind");
    }
  }
  // Index columns need a table, and nothing is sent without one.
  const size_t before = FServer.Logged("batch").size();
  try {
    Get(u"indexcolumns");
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TABLE_NAME restriction must be set");
  }
  EXPECT_EQ(FServer.Logged("batch").size(), before);
}

// A restriction value is one literal: quotes are doubled, statement text stays text.
TEST_F(MSSQLMetaData, RestrictionValuesStayLiterals) {
  // The value is trimmed before it is quoted, so the outer blanks are lost and the inner quote is
  // doubled. A value of blanks alone becomes the bare word NULL, not an empty literal.
  EXPECT_EQ(TTDS7MetaData::QuoteRestriction(u"  o'brien "), u"'o''brien'");
  EXPECT_EQ(TTDS7MetaData::QuoteRestriction(u"  "), u"NULL");
  FConnection->ExecSQL(u"CREATE TABLE [it's] (n int)");
  EXPECT_EQ(Read(Get(u"columns", {u"TABLE_NAME=it's"}), {3, 4}), (Rows{{"it's", "n"}}));
  // The first value would end the literal and start a new statement; the second would first fill
  // in further arguments of a procedure call. Taken as plain names, both match nothing, so each
  // result is empty.
  for (const char16_t* value : {u"x'; DROP TABLE parent; --", u"x', NULL, NULL; DROP TABLE parent; --"})
    for (const char16_t* kind : {u"columns", u"tables", u"procedures", u"indexcolumns", u"constraints"}) {
      // Procedures are filtered by their own schema restriction, the other kinds by table name.
      // Wrapping the literal in WideString makes this a comparison of text; two plain pointers
      // would compare addresses.
      const WideString name = kind == WideString(u"procedures") ? u"PROCEDURE_SCHEMA=" : u"TABLE_NAME=";
      EXPECT_TRUE(Read(Get(kind, {name + value, u"TABLE_SCHEMA=" + WideString(value)}), {1}).empty());
    }
  // Still finding parent here shows that none of the values above ran as a statement. The table
  // it's was added by this test.
  EXPECT_EQ(Read(Get(u"tables", {u"TABLE_SCHEMA=dbo", u"TABLE_TYPE=TABLE"}), {3}),
            (Rows{{"child"}, {"it's"}, {"parent"}}));
}

TEST(TKdMetaData, ParseTypeList) {
  using List = std::vector<WideString>;
  // Entries are trimmed, put in upper case, sorted and stripped of duplicates, and empty ones are
  // dropped: the five pieces of this text leave TABLE and VIEW.
  EXPECT_EQ(TKdMetaData::ParseTypeList(u" view, Table ,, VIEW ,"), (List{u"TABLE", u"VIEW"}));
  // A list without any type gives one empty entry instead of none, so a caller that runs one query
  // per entry still runs one.
  EXPECT_EQ(TKdMetaData::ParseTypeList(u""), (List{u""}));
  EXPECT_EQ(TKdMetaData::ParseTypeList(u" , "), (List{u""}));
}

// The condition builder of the queries that filter by restrictions.
// The metadata base answers procedures from the server's catalog views; the
// TDS class asks the catalog procedures instead, so this one goes back to the base.
class CatalogViewMetaData : public TTDS7MetaData {
 protected:
  // The qualified call bypasses the override in TTDS7MetaData; without the class name it would
  // call itself forever.
  TData& QueryProcedures(const TKdRestrictions& restrictions) override {
    return TMSSQLMetaData::QueryProcedures(restrictions);
  }
};

// SCOPE "LOCAL" reads sysobjects, any other scope sys.all_objects; both add
// the numbered procedures' further numbers.
TEST(TMSSQLMetaDataCatalogViews, ProceduresFromTheObjectViews) {
  // A server of its own, holding just the two procedures created below, so the complete row list
  // can be compared.
  Server server;
  auto connection = Connected(server);
  connection->ExecSQL(u"CREATE PROCEDURE md_proc @in int AS SELECT @in");
  connection->ExecSQL(u"CREATE PROCEDURE other_proc AS SELECT 1");
  CatalogViewMetaData meta;
  // This object is built directly instead of through the connection's class function, so it is set
  // up by hand before its first use.
  InitMetaData(meta);
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local);
    // An empty SCOPE stands for the case of any other scope.
    const WideString scope = local ? u"SCOPE=LOCAL" : u"SCOPE=";
    TData& all = meta.GetMetaData(connection.get(), nullptr, u"procedures", {scope});
    EXPECT_EQ(FieldNames(all), (std::vector<std::string>{"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME",
                                                         "PROCEDURE_TYPE", "DATE_CREATED", "DATE_MODIFIED",
                                                         "OVERLOAD"}));
    // The type reads "P" here, where the catalog procedures of the TDS class give "PROCEDURE".
    // Neither procedure has further numbers, so each appears once with overload 1.
    EXPECT_EQ(Read(all, {1, 2, 3, 4, 7}),
              (Rows{{"main", "dbo", "md_proc", "P", "1"}, {"main", "dbo", "other_proc", "P", "1"}}));
    // The last logged batch is the query just read; the filtered request below sends its own, so
    // this has to be fetched first.
    const std::string batch = server.Logged("batch").back();
    EXPECT_NE(batch.find(local ? " FROM sysobjects " : " FROM sys.all_objects "), std::string::npos) << batch;
    EXPECT_NE(batch.find("sys.numbered_procedures"), std::string::npos) << batch;
    EXPECT_EQ(Read(meta.GetMetaData(connection.get(), nullptr, u"procedures",
                                    {scope, u"PROCEDURE_SCHEMA=dbo", u"PROCEDURE_NAME=other_proc"}),
                   {3}),
              (Rows{{"other_proc"}}));
  }
}

// The using declaration makes the inherited AppendCondition public, so the test can call it
// directly.
class ConditionProbe : public TTDS7MetaData {
 public:
  using TTDS7MetaData::AppendCondition;
};

// The calls share one string, and each adds to what is already there. An empty value adds nothing
// when the flag is false but gives an IS NULL test when it is true. The word AND appears only once
// there is an earlier condition, so the skipped first call leaves no stray AND before owner.
TEST(TKdMetaData, AppendCondition) {
  ConditionProbe probe;
  InitMetaData(probe);
  WideString where;
  probe.AppendCondition(where, u"name", false, u"");
  EXPECT_EQ(where, u"");
  probe.AppendCondition(where, u"owner", true, u"");
  EXPECT_EQ(where, u"owner IS NULL");
  probe.AppendCondition(where, u"name", false, u"it's");
  EXPECT_EQ(where, u"owner IS NULL AND name = 'it''s'");
}

// SQL Azure answers databases, tables and the generic kinds 2..7; the other
// SQL Server kinds outside 15..21 are refused by name of the edition.
TEST(TMSSQLMetaDataAzure, KindsTheEditionAnswers) {
  ServerOptions options;
  // The reported edition alone makes this server an Azure one for the metadata class.
  options.Edition = "SQL Azure";
  Server server(options);
  auto connection = Connected(server);
  connection->ExecSQL(u"CREATE TABLE t (n int)");
  std::unique_ptr<TKdMetaData> meta = connection->GetMetaDataClass()();
  // The return type is spelled out because a lambda would otherwise deduce a value and try to copy
  // the TData.
  auto get = [&](const char16_t* kind) -> TData& {
    return meta->GetMetaData(connection.get(), nullptr, kind, {u"TABLE_NAME=t"});
  };
  EXPECT_EQ(Read(get(u"columns"), {3, 4}), (Rows{{"t", "n"}}));
  EXPECT_FALSE(Read(get(u"tables"), {3}).empty());
  // Turns the outcome into text, so that a kind answered by mistake shows up as "no error" in the
  // comparison.
  auto failure = [&](const char16_t* kind) -> std::string {
    try {
      get(kind);
    } catch (const Exception& e) {
      return e.what();
    }
    return "no error";
  };
  // The same kind gives the general "Unsupported metadata kind" on the default edition, so this
  // message shows that the edition is checked first. The name views is no known kind at all and
  // keeps the general message.
  EXPECT_EQ(failure(u"foreignkeys"), "SQL Azure does not support this metadata kind");
  EXPECT_EQ(failure(u"views"), "Unsupported metadata kind");
}

}  // namespace

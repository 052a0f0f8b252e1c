// The OLE DB family's catalog service against the stand-in provider: the
// restriction array of every kind, the generic kinds read from the schema
// rowsets of a fixture schema, SQL Server Compact's reduced requests, and
// SQL Azure's catalog queries with restriction values as quoted literals.
#include <gtest/gtest.h>

#include "OLEDBTestSupport.h"
#include "core/KdExceptions.h"
#include "core/KdRecordSet.h"
#include "oledb/OLEDBMetaData.h"
#include "unit/core/DataRows.h"

namespace tarnell {
namespace {

using namespace com;
using standin::TStandinControl;
using Rows = test::TextRows;

// Column numbers count from 1 here, whereas Fields() counts from 0: the schema name is column 2
// for Read and Fields()[1]. Values come back as text, with nulls as "NULL".
Rows Read(TData& data, const std::vector<int>& columns) { return test::ReadColumns(data, columns); }

// The schema rowset requests the provider received, in order.
std::vector<std::string> SchemaRequests() {
  // TakeLog empties the log, so a call returns just the requests made since the log was last
  // taken. Tests rely on this to check one step at a time, and a second call in a row would find
  // nothing.
  std::vector<std::string> requests;
  for (const std::string& entry : TStandinControl::Instance().TakeLog())
    if (entry.rfind("GetRowset ", 0) == 0) requests.push_back(entry.substr(10));
  // What is left is the schema GUID followed by its restriction values, the same form Logged
  // builds below.
  return requests;
}

// A restriction array as the provider logs it: values quoted, empty ones null.
std::string Logged(const TSchemaRowsetRequest& request) {
  std::string text = Utf16ToUtf8(GuidToString(request.Schema));
  for (const Variant& value : request.Restrictions) {
    // Null and empty values must be caught first, since the last branch reads whatever remains as
    // an integer. An assembly id of 7 is thus written without quotes, as 7.
    if (value.IsNullOrEmpty() || (value.IsString() && value.AsString().empty())) text += " null";
    else if (value.IsString()) text += " '" + Utf16ToUtf8(value.AsString()) + "'";
    else text += " " + std::to_string(value.AsInteger());
  }
  return text;
}

// Tables, views, synonyms and the like share this rowset; the fourth restriction, the type, tells
// them apart.
const std::string kTables = "{C8B52229-5CF3-11CE-ADE5-00AA0044773D}";

// The schema is small but covers the awkward cases: a primary key and a foreign key of two columns
// each, a descending index column, a view, and a procedure with an output parameter. Several tests
// compare whole results or count rows, so an added object changes their expected values.
class OLEDBMetaDataFixture : public OLEDBConnectedFixture {
 protected:
  void SetUp() override {
    OLEDBConnectedFixture::SetUp();
    // Order matters: parent must exist before child refers to it, and both before the index and
    // the view built on them.
    for (const char16_t* sql :
         {u"CREATE TABLE parent (a int NOT NULL, b nvarchar(20) NOT NULL, note varchar(30), price decimal(12,2), "
          u"born datetime, PRIMARY KEY (a, b))",
          u"CREATE TABLE child (id int PRIMARY KEY, pa int, pb nvarchar(20), "
          u"CONSTRAINT fk_child FOREIGN KEY (pa, pb) REFERENCES parent (a, b))",
          u"CREATE INDEX ix_child_pa ON child (pa DESC, pb)", u"CREATE VIEW v_parent AS SELECT a, b FROM parent",
          u"CREATE PROCEDURE md_proc @in int, @out nvarchar(10) OUTPUT AS SELECT @in"})
      FConnection.ExecSQL(sql);
    FMeta = FConnection.GetMetaDataClass()();
    // Drops what connecting and creating the schema logged, so the tests see their own requests
    // alone.
    TStandinControl::Instance().TakeLog();
  }
  void TearDown() override {
    // The service has worked with this connection, so it is released before the base class takes
    // the connection down. Left to the member's destructor, that would happen only after TearDown.
    FMeta.reset();
    OLEDBConnectedFixture::TearDown();
  }

  // Hands back a reference, not a copy, so the tests finish reading one result before they call
  // Get again.
  TData& Get(const char16_t* kind, const TKdRestrictions& restrictions = {}) {
    return FMeta->GetMetaData(&FConnection, nullptr, kind, restrictions);
  }

  std::unique_ptr<TKdMetaData> FMeta;
};

// Needs no fixture or connection: the request is built by a static function from the kind code,
// the restrictions and the Compact flag.
TEST(OLEDBMetaDataRequests, RestrictionArrayOfEveryKind) {
  // One list is used for all kinds, so each case also shows that restrictions foreign to its kind
  // are ignored. The blanks around cat and before sch must be trimmed. ASSEMBLY_ID has to arrive
  // as the number 7, while REFERENCED_ASSEMBLY_ID=x leaves the last place of code 33 null.
  const TKdRestrictions r = {u"TABLE_CATALOG= cat ", u"TABLE_SCHEMA= sch", u"TABLE_NAME=tab", u"COLUMN_NAME=col",
                             u"INDEX_NAME=ix", u"CONSTRAINT_NAME=con", u"PROCEDURE_NAME=proc",
                             u"LINKED_SERVER=ls", u"ASSEMBLY_NAME=asm", u"ASSEMBLY_ID=7",
                             u"REFERENCED_ASSEMBLY_ID=x", u"UDT_NAME=udt", u"SCHEMA_COLLECTION_NAME=xc",
                             u"TARGET_NAMESPACE_URI=urn", u"STATISTICS_NAME=st", u"TABLE_TYPE_NAME=tt"};
  // Most of the schema GUIDs differ only in their first group; those outside this pattern are
  // written out in full.
  auto id = [](const char* prefix) { return "{" + std::string(prefix) + "-5CF3-11CE-ADE5-00AA0044773D}"; };
  // Has a blank at both ends, so a type can be appended directly.
  const std::string tables = " 'cat' 'sch' 'tab' ";
  // The position of a value is part of the request: code 5 puts the index name before the table,
  // and code 2 has the table in sixth place after two nulls. Compact blanks catalog and schema for
  // codes 1, 3, 10, 30, 40 and 42 but keeps them for 6 and 41. For code 10 it also asks a
  // different rowset, with the constraint name in third place.
  const struct {
    int Code;
    bool Compact;
    std::string Expected;
  } cases[] = {
      {0, false, id("C8B52211") + " 'cat'"},
      {1, false, kTables + tables + "'TABLE'"},
      {1, true, kTables + " null null 'tab' 'TABLE'"},
      {2, false, id("C8B5221A") + " 'cat' 'sch' 'con' null null 'tab'"},
      {3, false, id("C8B52214") + " 'cat' 'sch' 'tab' 'col'"},
      {3, true, id("C8B52214") + " null null 'tab' 'col'"},
      {5, false, id("C8B5221E") + " 'cat' 'sch' 'ix' null 'tab'"},
      {6, true, id("C8B52224") + " 'cat' 'sch' 'proc'"},
      {7, false, id("C8B522B8") + " 'cat' 'sch' 'proc'"},
      {8, false, id("C8B52221") + " 'cat' 'sch' 'tab' 'col' null null"},
      {9, false, id("C8B522C4") + " null null null 'cat' 'sch' 'tab'"},
      {10, false, id("C8B522C5") + " 'cat' 'sch' 'tab'"},
      {10, true, id("C8B52218") + " null null 'con' null null 'tab' null"},
      {11, false, "{9093CAF4-2EAC-11D1-9809-00C04FC2AD98} 'ls'"},
      {12, false, id("C8B5222C")},
      {13, false, id("C8B52225") + " 'cat' 'sch'"},
      {14, false, id("C8B52227") + " 'cat' 'sch' 'tab'"},
      {15, false, kTables + tables + "'ALIAS'"},
      {16, false, kTables + tables + "'SYNONYM'"},
      {17, false, kTables + tables + "'VIEW'"},
      {18, false, kTables + tables + "'SYSTEM TABLE'"},
      {19, false, kTables + tables + "'GLOBAL TEMPORARY'"},
      {20, false, kTables + tables + "'LOCAL TEMPORARY'"},
      {21, false, kTables + tables + "'SYSTEM VIEW'"},
      {22, false, id("C8B522E0") + tables + "'ALIAS'"},
      {23, false, id("C8B522E0") + tables + "'TABLE'"},
      {26, false, id("C8B522E0") + tables + "'VIEW'"},
      {29, false, id("C8B522E0") + tables + "'EXTERNAL TABLE'"},
      {30, true, id("C8B522E0") + " null null 'tab' 'SYSTEM VIEW'"},
      {31, false, id("C8B52222") + " 'cat' 'sch' 'tab'"},
      {32, false, "{7C1112C8-C2D3-4F6E-949A-983D38A58F46} 'cat' 'sch' 'asm' 7"},
      {33, false, "{CB0F837B-974C-41B8-909D-649CAF45AD2F} 'cat' 'sch' 7 null"},
      {34, false, "{F1198BD8-A424-4EA3-8D4C-607EEE2BAB60} 'cat' 'sch' 'udt'"},
      {35, false, "{56BFAD8C-6E8F-480D-91DE-3516D99A5D10} 'cat' 'sch' 'xc' 'urn'"},
      {36, false, id("C8B52215") + " 'cat' 'sch' 'con'"},
      {37, false, id("C8B52301") + " 'cat' 'sch' 'tab' 'cat' 'sch' 'con'"},
      {38, false, id("C8B52216") + " 'cat' 'sch' 'tab' 'col' null null 'con'"},
      {39, false, id("C8B522FF") + " 'cat' 'sch' 'tab' 'cat' 'sch' 'st' null"},
      {40, false, "{4E26CDE7-AAA4-41ED-93DD-376E6D409C17} 'cat' 'sch' 'tt'"},
      {40, true, "{4E26CDE7-AAA4-41ED-93DD-376E6D409C17} null null 'tt'"},
      {41, true, "{9738FAEA-31E8-4F63-AE0D-613316418CDD} 'cat' 'sch' 'tt'"},
      {42, false, "{A663D94B-DDF7-4A7F-A537-D61F12365D7C} 'cat' 'sch' 'tt' 'col'"},
      {42, true, "{A663D94B-DDF7-4A7F-A537-D61F12365D7C} null null 'tt' 'col'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Logged(TOLEDBMetaData::SchemaRowsetRequest(c.Code, r, c.Compact)), c.Expected)
        << "code " << c.Code << (c.Compact ? " (Compact)" : "");
  // An assembly id of 0 restricts nothing.
  EXPECT_EQ(Logged(TOLEDBMetaData::SchemaRowsetRequest(32, {u"ASSEMBLY_ID=0"}, false)),
            "{7C1112C8-C2D3-4F6E-949A-983D38A58F46} null null null null");
  // 42 is the highest code in the table above; the next one must throw and not yield an empty
  // request.
  EXPECT_THROW(TOLEDBMetaData::SchemaRowsetRequest(43, r, false), Exception);
}

TEST_F(OLEDBMetaDataFixture, TablesOfALocalScopeAreTablesAndViews) {
  // The local scope is turned into two requests, one per type, and their rows follow each other in
  // one result: tables first, then the view.
  const Rows rows = Read(Get(u"tables", {u"SCOPE=local"}), {1, 2, 3, 4});
  EXPECT_EQ(rows, (Rows{{"standin", "dbo", "child", "TABLE"},
                        {"standin", "dbo", "parent", "TABLE"},
                        {"standin", "dbo", "v_parent", "VIEW"}}));
  EXPECT_EQ(SchemaRequests(), (std::vector<std::string>{kTables + " null null null 'TABLE'",
                                                        kTables + " null null null 'VIEW'"}));
  // A type list with blanks and repeats asks for each type once, in order.
  Get(u"tables", {u"TABLE_TYPE= view, table ,VIEW", u"TABLE_NAME=parent"});
  // The list " view, table ,VIEW" is trimmed, put in upper case and freed of its repeat, leaving
  // two requests. TABLE goes first although the list starts with view.
  EXPECT_EQ(SchemaRequests(), (std::vector<std::string>{kTables + " null null 'parent' 'TABLE'",
                                                        kTables + " null null 'parent' 'VIEW'"}));
  // No type: one request without a type restriction.
  EXPECT_EQ(Read(Get(u"tables", {u"TABLE_NAME=v_parent"}), {3, 4}), (Rows{{"v_parent", "VIEW"}}));
  EXPECT_EQ(SchemaRequests(), (std::vector<std::string>{kTables + " null null 'v_parent' null"}));
}

TEST_F(OLEDBMetaDataFixture, ColumnsOfATable) {
  // The columns read below are table, name, position, type code, length, precision, scale and
  // nullability. Column b, nvarchar(20) NOT NULL, gives 2, 130, 20, NULL, NULL, 0: a length but no
  // precision, and 0 because it is part of the key.
  TData& data = Get(u"columns", {u"TABLE_NAME=parent"});
  ASSERT_EQ(data.Fields().Count(), 11);
  // DBTYPE codes; a date's DATA_PRECISION is its DATETIME_PRECISION, a decimal's its NUMERIC_PRECISION.
  EXPECT_EQ(Read(data, {3, 4, 5, 6, 7, 8, 9, 10}),
            (Rows{{"parent", "a", "1", "3", "NULL", "10", "NULL", "0"},
                  {"parent", "b", "2", "130", "20", "NULL", "NULL", "0"},
                  {"parent", "note", "3", "129", "30", "NULL", "NULL", "1"},
                  {"parent", "price", "4", "131", "NULL", "12", "2", "1"},
                  {"parent", "born", "5", "135", "NULL", "3", "NULL", "1"}}));
  // The position is the one in the table, so pb stays 3 even when it is the single column asked
  // for.
  EXPECT_EQ(Read(Get(u"columns", {u"TABLE_NAME=child", u"COLUMN_NAME=pb"}), {3, 4, 5}),
            (Rows{{"child", "pb", "3"}}));
  // An unknown table gives an empty result, not an error.
  EXPECT_EQ(Read(Get(u"columns", {u"TABLE_NAME=missing"}), {3}), Rows{});
}

TEST_F(OLEDBMetaDataFixture, IndexColumnsWithTheirSortOrder) {
  // One row per index column, numbered within the index. The declared DESC on pa must come
  // through, and pb without a direction reads as ASC.
  const Rows rows = Read(Get(u"indexcolumns", {u"TABLE_NAME=child", u"INDEX_NAME=ix_child_pa"}), {3, 4, 6, 7, 8, 9});
  EXPECT_EQ(rows, (Rows{{"child", "standin", "ix_child_pa", "pa", "1", "DESC"},
                        {"child", "standin", "ix_child_pa", "pb", "2", "ASC"}}));
  EXPECT_EQ(SchemaRequests(),
            (std::vector<std::string>{"{C8B5221E-5CF3-11CE-ADE5-00AA0044773D} null null 'ix_child_pa' null 'child'"}));
  // Without a table, the indexes of every table.
  const Rows all = Read(Get(u"indexcolumns"), {3, 7});
  // The sum is 1 for child's key, 2 for ix_child_pa and 2 for parent's key. The foreign key
  // contributes no index rows.
  EXPECT_EQ(all.size(), 5u) << "child's key and index, parent's two-column key";
}

TEST_F(OLEDBMetaDataFixture, IndexesOfATableFromTheCatalogQuery) {
  // The last column is the uniqueness flag: 1 for the primary key, 0 for the plain index. Unlike
  // indexcolumns, an index over two columns takes a single row here.
  EXPECT_EQ(Read(Get(u"indexes", {u"TABLE_NAME=child"}), {3, 6, 7}),
            (Rows{{"child", "PK__child", "1"}, {"child", "ix_child_pa", "0"}}));
  EXPECT_TRUE(SchemaRequests().empty()) << "the index list is SQL Server's catalog query";
}

TEST_F(OLEDBMetaDataFixture, ProceduresAndTheirParameters) {
  EXPECT_EQ(Read(Get(u"procedures"), {1, 2, 3, 4, 7}), (Rows{{"standin", "dbo", "md_proc", "PROCEDURE", "1"}}));
  // The name carries the suffix ;1 in the result but not in the restriction. The return value is
  // listed at position 0 although the procedure does not declare it, and a parameter marked OUTPUT
  // reads as IN/OUT.
  const Rows parameters = Read(Get(u"procedureparameters", {u"PROCEDURE_NAME=md_proc"}), {3, 4, 5, 6, 7, 8});
  EXPECT_EQ(parameters, (Rows{{"md_proc;1", "@RETURN_VALUE", "0", "OUT", "3", "NULL"},
                              {"md_proc;1", "@in", "1", "IN", "3", "NULL"},
                              {"md_proc;1", "@out", "2", "IN/OUT", "130", "10"}}));
  // The log also holds the earlier request for the procedures, so the last entry is the one to
  // check.
  EXPECT_EQ(SchemaRequests().back(), "{C8B522B8-5CF3-11CE-ADE5-00AA0044773D} null null 'md_proc' null");
}

TEST_F(OLEDBMetaDataFixture, ConstraintsWithAndWithoutATypeList) {
  const Rows all = Read(Get(u"constraints", {u"TABLE_NAME=child"}), {3, 5});
  // The primary key and the foreign key; the latter spans two columns and still counts once.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.back(), (std::vector<std::string>{"child", "FOREIGN KEY"}));
  // Without a type: one request with no type restriction.
  EXPECT_EQ(SchemaRequests(),
            (std::vector<std::string>{"{C8B5221A-5CF3-11CE-ADE5-00AA0044773D} null null null null null 'child' null"}));
  // With no table given, the three rows are the primary keys of parent and child and child's
  // foreign key. The type is accepted in lower case.
  EXPECT_EQ(Read(Get(u"constraints", {u"CONSTRAINT_TYPE=foreign key, PRIMARY KEY"}), {3, 4, 5}).size(), 3u);
  EXPECT_EQ(SchemaRequests().size(), 2u) << "one request per type";
  EXPECT_EQ(Read(Get(u"constraints", {u"CONSTRAINT_TYPE=FOREIGN KEY"}), {3, 4, 5}),
            (Rows{{"child", "fk_child", "FOREIGN KEY"}}));
}

TEST_F(OLEDBMetaDataFixture, DatabasesAndSQLServerKindsAsTheProviderGivesThem) {
  EXPECT_EQ(Read(Get(u"databases"), {1}), (Rows{{"standin"}}));
  // A SQL Server kind answers the provider's own columns.
  TData& schemata = Get(u"schemata");
  ASSERT_EQ(schemata.Fields().Count(), 3);
  EXPECT_EQ(schemata.Fields()[1]->Name, u"SCHEMA_NAME");
  EXPECT_EQ(Read(schemata, {1, 2, 3}), (Rows{{"standin", "dbo", "dbo"}}));
  // A schema rowset the provider does not have fails with the provider's error.
  EXPECT_THROW(Get(u"linkedservers"), EOLEDBError);
  EXPECT_EQ(SchemaRequests().back(), "{9093CAF4-2EAC-11D1-9809-00C04FC2AD98} null");
}

TEST_F(OLEDBMetaDataFixture, AzureQueriesCarryRestrictionsAsQuotedLiterals) {
  // SetUp has already connected, so the change to SQL Azure's queries depends on the edition being
  // read after this point.
  TStandinControl::Instance().ServerEdition = u"SQL Azure";
  // Looks for a fragment in the statements run since the log was last taken. It empties the log
  // even when it finds a match early, so it can be called once per Get.
  auto executed = [](const std::string& fragment) {
    for (const std::string& entry : TStandinControl::Instance().TakeLog())
      if (entry.rfind("Execute ", 0) == 0 && entry.find(fragment) != std::string::npos) return true;
    return false;
  };
  // The catalog views are SQL Azure's; the stand-in cannot run them, the text is what counts.
  EXPECT_THROW(Get(u"columns", {u"TABLE_NAME=o'x", u"COLUMN_NAME=c'); DROP TABLE parent; --"}), Exception);
  // A quote inside a value is doubled, so o'x becomes 'o''x'. In the second value the doubled
  // quote keeps the literal open, and the DROP TABLE text stays part of the name being compared.
  EXPECT_TRUE(executed("AND o.id = c.id \r\n   AND o.name = 'o''x' AND c.name = 'c''); DROP TABLE parent; --'\r\n"));
  EXPECT_THROW(Get(u"indexcolumns", {u"TABLE_SCHEMA=s'", u"INDEX_NAME=i"}), Exception);
  // The value s' becomes 's''': opening quote, s, the doubled quote, closing quote.
  EXPECT_TRUE(executed(" AND schema_name(o.uid) = 's''' AND x.name = 'i' \r\nORDER BY"));
  EXPECT_THROW(Get(u"constraints", {u"CONSTRAINT_TYPE=primary key, check, bogus", u"TABLE_NAME=t'"}), Exception);
  // The type names are translated to the catalog's codes, primary key to PK and check to C, and
  // listed as C before PK whatever the order given. The unknown bogus is dropped while the known
  // types still filter.
  EXPECT_TRUE(executed(" AND o.type in ('C','PK') AND t_obj.name = 't'''\r\nORDER BY t_obj.name, o.name"));
  // Only types SQL Azure does not name: no type filter at all.
  EXPECT_THROW(Get(u"constraints", {u"CONSTRAINT_TYPE=bogus"}), Exception);
  // The blank line is where the type filter would stand. A list of unknown types alone therefore
  // asks for constraints of all types, not for none.
  EXPECT_TRUE(executed("AND o.parent_object_id = t_obj.object_id \r\n  \r\nORDER BY"));
  try {
    // This query calls a system procedure with the procedure's name as an argument, so the name is
    // required here, whereas the other kinds can do without restrictions.
    Get(u"procedureparameters");
    FAIL() << "parameters without a procedure name";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"PROCEDURE_NAME restriction must be set");
  }
  Get(u"procedureparameters", {u"PROCEDURE_NAME=p'q", u"PROCEDURE_SCHEMA=dbo"});
  EXPECT_TRUE(executed("Execute exec sys.sp_procedure_params_managed N'p''q', NULL, N'dbo', NULL"));
  // The fixture puts no rows in parent, so 0 is the normal count; if the table were gone, the
  // query itself would fail.
  EXPECT_EQ(CountRows("parent"), 0) << "the table is still there";
}

// Uses the plain fixture and opens its own connection to a Compact file, because the schema of
// OLEDBMetaDataFixture lives on the other connection.
TEST_F(OLEDBFixture, CompactAsksWithoutCatalogAndSchema) {
  const std::string path = CompactFile("meta.sdf", 3505053);
  TMSSQLConnection connection;
  ConnectCompact(connection, path);
  connection.ExecSQL(u"CREATE TABLE ct (id int)");
  {
    // The inner block releases the service before the connection it worked with is closed.
    std::unique_ptr<TKdMetaData> meta = connection.GetMetaDataClass()();
    TStandinControl::Instance().TakeLog();
    // Restrictions that Compact's requests must leave out: catalog and schema are blanked, and the
    // constraint type is not sent either.
    const TKdRestrictions r = {u"TABLE_CATALOG=standin", u"TABLE_SCHEMA=dbo", u"CONSTRAINT_TYPE=UNIQUE"};
    EXPECT_EQ(Read(meta->GetMetaData(&connection, nullptr, u"tables", r), {3}), (Rows{{"ct"}}));
    // Parameters and databases are answered with empty results and no schema request, which is why
    // the log below lists two requests for four calls.
    EXPECT_EQ(Read(meta->GetMetaData(&connection, nullptr, u"procedureparameters", r), {1}), Rows{});
    EXPECT_EQ(Read(meta->GetMetaData(&connection, nullptr, u"databases", r), {1}), Rows{});
    meta->GetMetaData(&connection, nullptr, u"constraints", r);
    EXPECT_EQ(SchemaRequests(),
              (std::vector<std::string>{kTables + " null null null null",
                                        "{C8B5221A-5CF3-11CE-ADE5-00AA0044773D} null null null null null null null"}));
  }
  connection.Disconnect();
  // The database file is deleted after Disconnect, when the connection no longer has it open.
  std::remove(path.c_str());
}

// SQL Server Compact lists its indexes from INFORMATION_SCHEMA.INDEXES (one
// row per index, not per column) and has no procedures.
TEST_F(OLEDBFixture, CompactIndexesFromItsInformationSchema) {
  const std::string path = CompactFile("indexes.sdf", 3505053);
  TMSSQLConnection connection;
  ConnectCompact(connection, path);
  // The three indexes cover a primary key, a unique index over two columns and a plain one. The
  // uniqueness flags expected below are 1, 1 and 0, and ix_ci_bc must show up once despite its two
  // columns.
  connection.ExecSQL(u"CREATE TABLE ci (a int PRIMARY KEY, b int, c int)");
  connection.ExecSQL(u"CREATE UNIQUE INDEX ix_ci_bc ON ci (b, c)");
  connection.ExecSQL(u"CREATE INDEX ix_ci_c ON ci (c)");
  {
    std::unique_ptr<TKdMetaData> meta = connection.GetMetaDataClass()();
    TStandinControl::Instance().TakeLog();
    EXPECT_EQ(Read(meta->GetMetaData(&connection, nullptr, u"indexes", {u"TABLE_NAME=ci"}), {3, 6, 7}),
              (Rows{{"ci", "PK__ci", "1"}, {"ci", "ix_ci_bc", "1"}, {"ci", "ix_ci_c", "0"}}));
    EXPECT_EQ(Read(meta->GetMetaData(&connection, nullptr, u"indexes", {u"INDEX_NAME=ix_ci_bc"}), {6}),
              (Rows{{"ix_ci_bc"}}));
    // The log may hold other statements as well, so one matching entry among them is enough.
    bool fromInformationSchema = false;
    for (const std::string& entry : TStandinControl::Instance().TakeLog())
      fromInformationSchema |= entry.rfind("Execute ", 0) == 0 && entry.find("INFORMATION_SCHEMA.INDEXES") != std::string::npos;
    EXPECT_TRUE(fromInformationSchema);
    // Answers with an empty result instead of an error, so callers can ask for procedures on
    // either kind of server.
    EXPECT_EQ(Read(meta->GetMetaData(&connection, nullptr, u"procedures", {}), {3}), Rows{});
  }
  connection.Disconnect();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tarnell

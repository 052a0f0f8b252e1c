// The catalog functions through unixODBC on the test server: result layouts
// with ODBC 3 names, the table enumerations, patterns and SQL_ATTR_METADATA_ID,
// the argument checks, the empty answers, and names that carry quotes,
// brackets and statement text.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

using Row = std::vector<std::string>;

// A name argument: none is a null pointer.
struct Name {
  // The constructor is implicit so a test can pass a literal, nullptr or {} straight to the
  // helpers. {} gives a null pointer, while "" stays a text that is present but empty; the driver
  // treats the two differently.
  Name(const char* text = nullptr) : Text(text ? std::optional<std::u16string>(Wide(text)) : std::nullopt) {}
  // The pointer is taken from the Text held here, so the Name has to live until the ODBC call has
  // returned. The helpers below take their Names by value, and the lambdas in the tests keep
  // theirs as locals.
  SQLWCHAR* Ptr() { return Text ? Sql(*Text) : nullptr; }
  SQLSMALLINT Len() const { return Text ? SQL_NTS : 0; }
  std::optional<std::u16string> Text;
};

// The helpers share the statement handle FStmt, which holds one open result at a time. The order
// is the catalog call, then ColumnNames if wanted, then Rows, which closes the cursor for the next
// call.
class Catalog : public StatementFixture {
 protected:
  // Drops by name whatever a test may have created. No test makes the whole list, so the drops of
  // absent objects fail and their results are ignored. The base TearDown comes last because the
  // drops still need the connection.
  void TearDown() override {
    for (const char* view : {"v_parent"}) Exec(std::string("DROP VIEW ") + view);
    // The child table goes before parent, since its foreign key would block dropping the table it
    // refers to. In brackets "]]" stands for one "]", so the name of [br[a]]ck] is br[a]ck.
    for (const char* table : {"child", "parent", "ab_c", "abxc", "[we'ird]", "[br[a]]ck]", "cat_t"})
      Exec(std::string("DROP TABLE ") + table);
    Exec("DROP PROCEDURE cat_proc");
    StatementFixture::TearDown();
  }

  // Keys of one and of two columns, a reference between them, an index, a view, a procedure.
  void MakeSchema() {
    // The column order in PRIMARY KEY (a, b) is what the tests later expect as KEY_SEQ 1 and 2.
    Run("CREATE TABLE parent (a int NOT NULL, b nvarchar(20) NOT NULL, note varchar(30), PRIMARY KEY (a, b))");
    Run("CREATE TABLE child (id int PRIMARY KEY, pa int, pb nvarchar(20), "
        "FOREIGN KEY (pa, pb) REFERENCES parent (a, b))");
    Run("CREATE INDEX ix_child_pa ON child (pa)");
    Run("CREATE VIEW v_parent AS SELECT a, b FROM parent");
    Run("CREATE PROCEDURE cat_proc @in int, @out nvarchar(10) OUTPUT AS SELECT @in");
  }

  // Reads the metadata alone and moves no cursor, so Rows can still fetch from the first row
  // afterwards.
  std::vector<std::string> ColumnNames() {
    SQLSMALLINT count = 0;
    EXPECT_EQ(SQLNumResultCols(FStmt, &count), SQL_SUCCESS);
    std::vector<std::string> names;
    for (SQLSMALLINT i = 1; i <= count; ++i) {
      SQLWCHAR name[64];
      SQLSMALLINT length = 0;
      // The 64 counts characters, not bytes. A longer name would return SQL_SUCCESS_WITH_INFO and
      // fail the check.
      EXPECT_EQ(SQLDescribeColW(FStmt, i, name, 64, &length, nullptr, nullptr, nullptr, nullptr), SQL_SUCCESS);
      names.push_back(Narrow(std::u16string_view(reinterpret_cast<char16_t*>(name), size_t(length))));
    }
    return names;
  }

  // Every row of the open result, each column as text ("NULL" for null);
  // `columns` limits the columns read.
  std::vector<Row> Rows(SQLSMALLINT columns = 0) {
    SQLSMALLINT count = 0;
    EXPECT_EQ(SQLNumResultCols(FStmt, &count), SQL_SUCCESS);
    if (columns > 0) count = std::min(count, columns);
    std::vector<Row> rows;
    // The guard ends the loop after 1000 rows, so a fetch that never reports the end cannot hang
    // the test run.
    for (int guard = 0; guard < 1000 && SQLFetch(FStmt) == SQL_SUCCESS; ++guard) {
      Row row;
      for (SQLSMALLINT i = 1; i <= count; ++i) {
        char text[256];
        SQLLEN ind = 0;
        // SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so a value longer than 255 bytes is
        // cut rather than reported as a failure.
        EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, i, SQL_C_CHAR, text, sizeof text, &ind)));
        // The indicator has to be looked at first: for a null value the buffer holds nothing
        // usable.
        row.push_back(ind == SQL_NULL_DATA ? "NULL" : text);
      }
      rows.push_back(row);
    }
    // Without the close, the next catalog call on this statement would be refused with state
    // 24000, as ArgumentChecks shows.
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    return rows;
  }

  SQLRETURN Tables(Name catalog, Name schema, Name table, Name type) {
    return SQLTablesW(FStmt, catalog.Ptr(), catalog.Len(), schema.Ptr(), schema.Len(), table.Ptr(), table.Len(),
                      type.Ptr(), type.Len());
  }
  SQLRETURN Columns(Name catalog, Name schema, Name table, Name column) {
    return SQLColumnsW(FStmt, catalog.Ptr(), catalog.Len(), schema.Ptr(), schema.Len(), table.Ptr(), table.Len(),
                       column.Ptr(), column.Len());
  }
  // The table comes first here, unlike in the ODBC call, so that catalog and schema can be left
  // out and go as null pointers.
  SQLRETURN PrimaryKeys(Name table, Name catalog = {}, Name schema = {}) {
    return SQLPrimaryKeysW(FStmt, catalog.Ptr(), catalog.Len(), schema.Ptr(), schema.Len(), table.Ptr(), table.Len());
  }
  // The table names a table search finds, sorted.
  std::vector<std::string> TableNames(Name table, Name catalog = {}) {
    // The type "TABLE" keeps views out of the answer. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(Tables(catalog, {}, table, "TABLE"), SQL_SUCCESS) << FirstMessage();
    std::vector<std::string> names;
    for (const Row& row : Rows(3)) names.push_back(row[2]);
    std::sort(names.begin(), names.end());
    return names;
  }
  // The attribute belongs to the statement: it stays for later calls on FStmt until it is set back
  // or the handle is allocated anew.
  void SetMetadataID(bool on) {
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_METADATA_ID, Int(on ? SQL_TRUE : SQL_FALSE), 0), SQL_SUCCESS);
  }
};

TEST_F(Catalog, EachFunctionGivesItsRowsWithODBC3Names) {
  MakeSchema();
  struct Case {
    const char* what;
    std::function<SQLRETURN()> call;
    std::vector<std::string> names;  // the leading column names
    SQLSMALLINT columns;              // as many as the application sees
    std::vector<Row> rows;            // the first columns of each row
    bool some = false;                // rows are some of the result's rows, not all
  };
  Name noName;
  // The expected rows may be narrower than the real result: the width of a case's first row
  // decides how many columns are read and compared. Lengths follow the declarations: nvarchar(20)
  // has COLUMN_SIZE 20 and BUFFER_LENGTH 40, two bytes a character, while varchar(30) has 30 for
  // both.
  const std::vector<Case> cases = {
      {"SQLTablesW", [&] { return Tables({}, {}, "%parent", "'TABLE','VIEW'"); },
       {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"}, 5,
       {{"tarnell", "dbo", "parent", "TABLE"}, {"tarnell", "dbo", "v_parent", "VIEW"}}},
      {"SQLColumnsW", [&] { return Columns({}, {}, "parent", {}); },
       {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE",
        "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX"}, 18,
       {{"tarnell", "dbo", "parent", "a", "4", "int", "10", "4"},
        {"tarnell", "dbo", "parent", "b", "-9", "nvarchar", "20", "40"},
        {"tarnell", "dbo", "parent", "note", "12", "varchar", "30", "30"}}},
      {"SQLPrimaryKeysW", [&] { return PrimaryKeys("parent"); },
       {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ", "PK_NAME"}, 6,
       {{"tarnell", "dbo", "parent", "a", "1"}, {"tarnell", "dbo", "parent", "b", "2"}}},
      {"SQLForeignKeysW",
       [&] {
         Name pk("parent");
         // With the primary key table given and the foreign key table null, the call asks for the
         // keys in other tables that refer to parent. The two-column reference comes back as two
         // rows numbered by KEY_SEQ.
         return SQLForeignKeysW(FStmt, nullptr, 0, nullptr, 0, pk.Ptr(), SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0);
       },
       {"PKTABLE_CAT", "PKTABLE_SCHEM", "PKTABLE_NAME", "PKCOLUMN_NAME", "FKTABLE_CAT", "FKTABLE_SCHEM",
        "FKTABLE_NAME", "FKCOLUMN_NAME", "KEY_SEQ"}, 14,
       {{"tarnell", "dbo", "parent", "a", "tarnell", "dbo", "child", "pa", "1"},
        {"tarnell", "dbo", "parent", "b", "tarnell", "dbo", "child", "pb", "2"}}},
      {"SQLStatisticsW",
       [&] {
         Name t("child");
         // The first expected row describes the table itself, which is why its index columns are
         // null. The other two are the index of the primary key (NON_UNIQUE 0) and ix_child_pa
         // (NON_UNIQUE 1).
         return SQLStatisticsW(FStmt, nullptr, 0, nullptr, 0, t.Ptr(), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
       },
       {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "NON_UNIQUE", "INDEX_QUALIFIER", "INDEX_NAME", "TYPE",
        "ORDINAL_POSITION", "COLUMN_NAME", "ASC_OR_DESC"}, 13,
       {{"tarnell", "dbo", "child", "NULL", "NULL", "NULL", "0", "NULL", "NULL"},
        {"tarnell", "dbo", "child", "0", "child", "PK__child", "1", "1", "id"},
        {"tarnell", "dbo", "child", "1", "child", "ix_child_pa", "3", "1", "pa"}}},
      {"SQLSpecialColumnsW",
       [&] {
         Name t("parent");
         // The best row identifier of parent is its primary key, so both key columns are expected
         // and the nullable column note is not.
         return SQLSpecialColumnsW(FStmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, t.Ptr(), SQL_NTS, SQL_SCOPE_CURROW,
                                   SQL_NULLABLE);
       },
       {"SCOPE", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS",
        "PSEUDO_COLUMN"}, 8,
       {{"0", "a", "4", "int"}, {"0", "b", "-9", "nvarchar"}}},
      {"SQLProceduresW",
       [&] {
         Name p("cat%");
         // This argument is a pattern, so "cat%" finds cat_proc. The name comes back with the
         // procedure number attached, as "cat_proc;1".
         return SQLProceduresW(FStmt, nullptr, 0, nullptr, 0, p.Ptr(), SQL_NTS);
       },
       {"PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME"}, 8, {{"tarnell", "dbo", "cat_proc;1"}}},
      {"SQLProcedureColumnsW",
       [&] {
         Name p("cat_proc");
         // The return value is listed before the declared parameters. COLUMN_TYPE tells them
         // apart: 5 for the return value, 1 for the input @in, 2 for the OUTPUT parameter @out.
         return SQLProcedureColumnsW(FStmt, nullptr, 0, nullptr, 0, p.Ptr(), SQL_NTS, nullptr, 0);
       },
       {"PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME", "COLUMN_NAME", "COLUMN_TYPE", "DATA_TYPE"}, 20,
       {{"tarnell", "dbo", "cat_proc;1", "@RETURN_VALUE", "5", "4"},
        {"tarnell", "dbo", "cat_proc;1", "@in", "1", "4"},
        {"tarnell", "dbo", "cat_proc;1", "@out", "2", "-9"}}},
      {"SQLTablePrivilegesW",
       [&] {
         Name t("parent");
         // The owner holds more privileges than SELECT, so the case is marked as partial and the
         // test looks for this one row among those returned.
         return SQLTablePrivilegesW(FStmt, nullptr, 0, nullptr, 0, t.Ptr(), SQL_NTS);
       },
       {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "GRANTOR", "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"}, 7,
       {{"tarnell", "dbo", "parent", "dbo", "dbo", "SELECT"}}, true},
      {"SQLColumnPrivilegesW",
       [&] {
         Name t("parent");
         return SQLColumnPrivilegesW(FStmt, nullptr, 0, nullptr, 0, t.Ptr(), SQL_NTS, nullptr, 0);
       },
       {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "GRANTOR", "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"},
       8, {{"tarnell", "dbo", "parent", "a", "dbo", "dbo", "SELECT"}, {"tarnell", "dbo", "parent", "b", "dbo", "dbo", "SELECT"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.call(), SQL_SUCCESS) << FirstMessage();
    // The names are read before the rows because Rows closes the cursor.
    std::vector<std::string> names = ColumnNames();
    EXPECT_EQ(SQLSMALLINT(names.size()), c.columns);
    // Cuts the names down to the leading ones the case lists. The min keeps resize from padding a
    // result that is too short with empty names.
    names.resize(std::min(names.size(), c.names.size()));
    EXPECT_EQ(names, c.names);
    // For SQLTablesW, for example, the first expected row has 4 cells, so 4 of the 5 columns are
    // read and REMARKS is not compared.
    const size_t width = c.rows.empty() ? 1 : c.rows[0].size();
    std::vector<Row> rows = Rows(SQLSMALLINT(width));
    if (!c.some) {
      EXPECT_EQ(rows, c.rows);
      continue;
    }
    // For a partial case each expected row must occur somewhere in the result; order and further
    // rows do not matter.
    for (const Row& row : c.rows) EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row[3];
  }
}

TEST_F(Catalog, TablesEnumeratesCatalogsSchemasAndTypes) {
  // An enumeration is asked for by "%" in one argument and empty texts in the other names. The
  // checks look for known entries rather than the full list, because the server may hold others.
  ASSERT_EQ(Tables(SQL_ALL_CATALOGS, "", "", {}), SQL_SUCCESS) << FirstMessage();
  std::vector<std::string> catalogs;
  for (const Row& row : Rows(1)) catalogs.push_back(row[0]);
  EXPECT_NE(std::find(catalogs.begin(), catalogs.end(), "tarnell"), catalogs.end());

  ASSERT_EQ(Tables("", SQL_ALL_SCHEMAS, "", {}), SQL_SUCCESS) << FirstMessage();
  std::vector<std::string> schemas;
  // The schema is the second column of the layout, so two columns are read and the second is kept.
  for (const Row& row : Rows(2)) schemas.push_back(row[1]);
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), "dbo"), schemas.end());

  ASSERT_EQ(Tables("", "", "", SQL_ALL_TABLE_TYPES), SQL_SUCCESS) << FirstMessage();
  std::vector<std::string> types;
  // TABLE_TYPE is the fourth column, hence four columns read and index 3.
  for (const Row& row : Rows(4)) types.push_back(row[3]);
  EXPECT_NE(std::find(types.begin(), types.end(), "TABLE"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "VIEW"), types.end());

  // Null pointers are no empty texts: a table search, not the catalog list.
  Run("CREATE TABLE cat_t (n int)");
  ASSERT_EQ(Tables(SQL_ALL_CATALOGS, {}, "cat_t", {}), SQL_SUCCESS) << FirstMessage();
  std::vector<Row> rows = Rows(3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "cat_t");
}

TEST_F(Catalog, PatternsEscapesAndMetadataID) {
  Run("CREATE TABLE ab_c (n int)");
  Run("CREATE TABLE abxc (n int)");
  using Names = std::vector<std::string>;
  // An underscore in a pattern stands for any one character, so "ab_c" finds abxc as well.
  EXPECT_EQ(TableNames("ab_c"), (Names{"ab_c", "abxc"}));
  // The C++ literal holds one backslash, the escape character of ODBC patterns. It makes the
  // underscore literal, and abxc no longer matches.
  EXPECT_EQ(TableNames("ab\\_c"), (Names{"ab_c"}));
  EXPECT_EQ(TableNames("a%c"), (Names{"ab_c", "abxc"}));
  // Identifiers, not patterns.
  SetMetadataID(true);
  // The catalog is named because a null catalog is refused once SQL_ATTR_METADATA_ID is on.
  EXPECT_EQ(TableNames("ab_c", "tarnell"), (Names{"ab_c"}));
  // As an identifier "a%c" means a table of exactly that name, and there is none.
  EXPECT_EQ(TableNames("a%c", "tarnell"), Names{});
  // A quoted identifier is unquoted first.
  EXPECT_EQ(TableNames("[abxc]", "tarnell"), (Names{"abxc"}));
}

TEST_F(Catalog, ArgumentChecks) {
  Run("CREATE TABLE cat_t (n int)");
  // A required table name given as a null pointer, whatever SQL_ATTR_METADATA_ID says.
  EXPECT_EQ(PrimaryKeys({}), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY009");
  // SQL_ROWVER is a valid identifier type, so the null table name is the one thing left to refuse.
  EXPECT_EQ(SQLSpecialColumnsW(FStmt, SQL_ROWVER, nullptr, 0, nullptr, 0, nullptr, 0, SQL_SCOPE_CURROW,
                               SQL_NULLABLE),
            SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY009");
  // An identifier type other than 1 or 2.
  Name t("cat_t");
  EXPECT_EQ(SQLSpecialColumnsW(FStmt, 3, nullptr, 0, nullptr, 0, t.Ptr(), SQL_NTS, SQL_SCOPE_CURROW, SQL_NULLABLE),
            SQL_ERROR);
  // The table name is valid here, so the state must come from the identifier type 3.
  EXPECT_EQ(FirstState(), "HY097");
  // A negative length other than SQL_NTS.
  EXPECT_EQ(SQLColumnsW(FStmt, nullptr, 0, nullptr, 0, t.Ptr(), -5, nullptr, 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY090");
  // With SQL_ATTR_METADATA_ID on a null catalog is refused; a null table is allowed by the default
  // AllowNullStringsInMetadata.
  SetMetadataID(true);
  EXPECT_EQ(Columns({}, {}, "cat_t", {}), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY009");
  // The null table leaves the search open to the tables of the whole catalog; the test cares just
  // that the call is accepted.
  EXPECT_EQ(Columns("tarnell", {}, {}, {}), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  // The calls below pass a null catalog, which would be refused with HY009 if the attribute stayed
  // on.
  SetMetadataID(false);

  // An open cursor is refused.
  ASSERT_EQ(Exec("SELECT 42"), SQL_SUCCESS);
  // The row of SELECT 42 was never fetched, so its cursor is still open when the catalog call
  // arrives.
  EXPECT_EQ(Columns({}, {}, "cat_t", {}), SQL_ERROR);
  EXPECT_EQ(FirstState(), "24000");
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  // A prepared statement is dropped for the catalog result.
  ASSERT_EQ(Prepare("SELECT 1"), SQL_SUCCESS);
  EXPECT_EQ(Columns({}, {}, "cat_t", {}), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Rows(4), (std::vector<Row>{{"tarnell", "dbo", "cat_t", "n"}}));
  // The catalog call replaced the prepared SELECT 1, so there is nothing left to execute.
  EXPECT_EQ(SQLExecute(FStmt), SQL_ERROR);
}

// The two connection options of the name arguments: AllowNullStringsInMetadata
// off refuses a null name under SQL_ATTR_METADATA_ID; EmptyStringsAsNullInMetadata
// on reads an empty name as not given instead of matching nothing.
TEST_F(Catalog, NullAndEmptyNameOptions) {
  Run("CREATE TABLE cat_t (n int)");
  // The options are read from the connection string, so changing one takes a new connection. The
  // statement is freed first and allocated again afterwards, which also puts its attributes back
  // to their defaults. The table cat_t stays on the server.
  auto reconnect = [&](const std::string& keywords) {
    SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
    SQLDisconnect(FDbc);
    Connect(FDbc, keywords);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
  };
  reconnect(";AllowNullStringsInMetadata=False");
  SetMetadataID(true);
  // The schema is the null name refused here; the catalog is given, so it cannot be the cause.
  EXPECT_EQ(Columns("tarnell", {}, "cat_t", {}), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY009");
  EXPECT_EQ(Columns("tarnell", "dbo", "cat_t", "n"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Rows(4), (std::vector<Row>{{"tarnell", "dbo", "cat_t", "n"}}));

  reconnect(";EmptyStringsAsNullInMetadata=True");
  // The new statement has SQL_ATTR_METADATA_ID off, so the null catalog is allowed. The same call
  // under the default options finds no rows, as EmptyAnswers shows.
  ASSERT_EQ(Tables({}, "", "cat_t", {}), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Rows(3), (std::vector<Row>{{"tarnell", "dbo", "cat_t"}}));
  // Goes back to the default options, so TearDown works on an ordinary connection.
  reconnect("");
}

TEST_F(Catalog, EmptyAnswers) {
  Run("CREATE TABLE cat_t (n int)");
  // Counted after the CREATE TABLE, so any growth found below would come from the catalog call.
  const size_t requests = RequestLog().size();
  // An empty text matches nothing: the layout without rows, and nothing asked of the server.
  ASSERT_EQ(Tables({}, "", "cat_t", {}), SQL_SUCCESS);
  EXPECT_EQ(ColumnNames().size(), 5u);
  EXPECT_TRUE(Rows().empty());
  // Compared before the next catalog call, which may send requests of its own.
  EXPECT_EQ(RequestLog().size(), requests);
  // A database that does not exist is an empty answer too.
  ASSERT_EQ(Columns("no_such_db", {}, "cat_t", {}), SQL_SUCCESS) << FirstMessage();
  // The layout must be whole even without rows: 18 columns, as for a table that exists.
  EXPECT_EQ(ColumnNames().size(), 18u);
  EXPECT_TRUE(Rows().empty());
  ASSERT_EQ(PrimaryKeys("no_such_table"), SQL_SUCCESS) << FirstMessage();
  EXPECT_TRUE(Rows().empty());
}

// Names reach the server only inside literals (quotes doubled) or as one
// bracketed identifier ("]" doubled): statement text in a name runs nothing.
TEST_F(Catalog, NamesWithQuotesBracketsAndStatementTextStayNames) {
  // This is the table the statement texts below try to drop. Its survival at the end is the proof
  // that none of them ran.
  Run("CREATE TABLE cat_t (n int)");
  Run("CREATE TABLE [we'ird] (q int PRIMARY KEY)");
  Run("CREATE TABLE [br[a]]ck] (b int)");
  // The names are passed as patterns. Read as a LIKE set, the "[a]" in br[a]ck would match the
  // single letter a and the table would not be found.
  for (const char* name : {"we'ird", "br[a]ck"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Columns({}, {}, name, {}), SQL_SUCCESS) << FirstMessage();
    std::vector<Row> rows = Rows(4);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][2], name);
  }
  ASSERT_EQ(PrimaryKeys("we'ird"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Rows(4), (std::vector<Row>{{"tarnell", "dbo", "we'ird", "q"}}));

  // Each text tries to end a different wrapping: the first a literal, the second a literal with
  // further arguments after it, the third a bracketed name, the fourth the catalog prefix of a
  // procedure call.
  const char* hostile[] = {"x'; DROP TABLE cat_t; --", "x',N'',N'',N''; DROP TABLE cat_t; --",
                           "x]; DROP TABLE cat_t; --", "tarnell].sys.sp_tables; DROP TABLE cat_t; --"};
  for (const char* text : hostile) {
    SCOPED_TRACE(text);
    // The calls place the text as table, catalog, schema and type in turn, and in PrimaryKeys as
    // three names at once.
    for (auto call : {std::function<SQLRETURN()>([&] { return Columns({}, {}, text, {}); }),
                      std::function<SQLRETURN()>([&] { return Columns(text, {}, "cat_t", {}); }),
                      std::function<SQLRETURN()>([&] { return Tables(text, {}, {}, {}); }),
                      std::function<SQLRETURN()>([&] { return Tables({}, text, {}, text); }),
                      std::function<SQLRETURN()>([&] { return PrimaryKeys(text, text, text); })}) {
      const SQLRETURN rc = call();
      // Either outcome will do, since a strange name may be refused or find nothing. What counts
      // is the check of cat_t after the loops.
      EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_ERROR) << rc;
      // Closes a result that may be open, so the next call is not refused for an open cursor.
      SQLFreeStmt(FStmt, SQL_CLOSE);
    }
  }
  EXPECT_EQ(TableNames("cat_t"), std::vector<std::string>{"cat_t"});
}

// The procedure call each catalog function sends: names as national literals
// with quotes doubled, a catalog prefix bracketed with "]" doubled, escaped
// pattern characters in LIKE's bracket form, and the option letters.
TEST_F(Catalog, ProcedureCallTexts) {
  // Returns the text of the last batch in the request log. Each matching line overwrites the one
  // before it, and lines without the marker are skipped.
  auto lastBatch = [] {
    const std::string marker = "\"type\":\"batch\",\"text\":\"";
    std::string text;
    for (const std::string& line : RequestLog()) {
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      text.clear();
      for (size_t i = at + marker.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        text += line[i];
      }
    }
    // The first request carries the session's set-up in front.
    const std::string setUp = "SET NO_BROWSETABLE ON; ";
    // rfind with position 0 tests for a prefix; the set-up is cut off only when it stands at the
    // very front.
    return text.rfind(setUp, 0) == 0 ? text.substr(setUp.size()) : text;
  };
  struct Case {
    std::function<SQLRETURN()> call;
    const char* sent;
  };
  // The procedures take the table name first, then schema and catalog. "TARNELL" is the current
  // database in other letter case and needs no prefix, "x]'y" is another database and gets one,
  // and "o_er" holds a pattern character, so sp_tableswc is used. A null schema becomes N'%', an
  // empty one N''. For SQLColumnsW a null catalog becomes the current database, and "[dbo]" loses
  // its brackets.
  const Case cases[] = {
      {[&] { return Tables(SQL_ALL_CATALOGS, "", "", {}); }, "EXEC sp_tableswc N'',N'',N'%',NULL"},
      {[&] { return Tables("", SQL_ALL_SCHEMAS, "", {}); }, "EXEC sp_tables N'',N'%',N'',NULL"},
      {[&] { return Tables("", "", "", SQL_ALL_TABLE_TYPES); }, "EXEC sp_tables N'',N'',N'',N'%'"},
      {[&] { return Tables({}, {}, "t%", "'TABLE','VIEW'"); },
       "EXEC sp_tables N't%',N'%',NULL,N'''TABLE'',''VIEW'''"},
      {[&] { return Tables("TARNELL", {}, "a\\_b", {}); }, "EXEC sp_tables N'a[_]b',N'%',N'TARNELL',NULL"},
      {[&] { return Tables("x]'y", {}, "t", {}); }, "EXEC [x]]'y].sys.sp_tables N't',N'%',N'x]''y',NULL"},
      {[&] { return Tables("o_er", {}, "t", {}); }, "EXEC sp_tableswc N't',N'%',N'o_er',NULL"},
      {[&] { return Columns({}, "[dbo]", "it's", {}); },
       "EXEC [tarnell].sys.sp_columns N'it''s',N'dbo',N'tarnell',N'%',3"},
      {[&] {
         Name t("t");
         // The options become letters: SQL_INDEX_UNIQUE is sent as N'Y' and SQL_ENSURE as N'E'.
         return SQLStatisticsW(FStmt, nullptr, 0, nullptr, 0, t.Ptr(), SQL_NTS, SQL_INDEX_UNIQUE, SQL_ENSURE);
       },
       "EXEC [tarnell].sys.sp_statistics N't',NULL,N'tarnell',N'%',N'Y',N'E'"},
      {[&] {
         Name t("t");
         // SQL_ROWVER, SQL_SCOPE_CURROW and SQL_NO_NULLS are sent as N'V', N'C' and N'O', in that
         // order.
         return SQLSpecialColumnsW(FStmt, SQL_ROWVER, nullptr, 0, nullptr, 0, t.Ptr(), SQL_NTS, SQL_SCOPE_CURROW,
                                   SQL_NO_NULLS);
       },
       "EXEC [tarnell].sys.sp_special_columns N't',NULL,N'tarnell',N'V',N'C',N'O',3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // An EXPECT rather than an ASSERT, so one wrong case does not hide the others. The database
    // "x]'y" does not exist, and the call still succeeds with an empty answer.
    EXPECT_EQ(c.call(), SQL_SUCCESS) << FirstMessage();
    SQLFreeStmt(FStmt, SQL_CLOSE);
    EXPECT_EQ(lastBatch(), c.sent);
  }
}

TEST_F(Catalog, TypeInfoListsTheTableInOrder) {
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_TYPE_TIMESTAMP), SQL_SUCCESS);
  EXPECT_EQ(ColumnNames().size(), 19u);
  std::vector<std::string> names;
  for (const Row& row : Rows(2)) {
    names.push_back(row[0]);
    // 93 is SQL_TYPE_TIMESTAMP, the type asked for; four server types share it.
    EXPECT_EQ(row[1], "93");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"datetime2", "datetime", "smalldatetime", "datetimeoffset"}));
  // Every type: ordered by DATA_TYPE, the best match of each first.
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_ALL_TYPES), SQL_SUCCESS);
  const std::vector<Row> all = Rows(2);
  // A fixed count: adding a type to the driver's table or removing one means changing it here.
  EXPECT_EQ(all.size(), 37u);
  // Neighbours are compared as numbers, since as text the negative codes would sort wrongly. Equal
  // codes are allowed, because several types can share one.
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_LE(std::stoi(all[i - 1][1]), std::stoi(all[i][1])) << all[i - 1][0] << " before " << all[i][0];
  EXPECT_EQ(all.front()[0], "xml");
  // A type code the driver does not know is no error but an empty result.
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, 12345), SQL_SUCCESS);
  EXPECT_TRUE(Rows().empty());
  // SQLMoreResults after a result built in memory: there is no other.
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_INTEGER), SQL_SUCCESS);
  // This also ends the open result: the next SQLGetTypeInfoW succeeds without a close in between.
  EXPECT_EQ(SQLMoreResults(FStmt), SQL_NO_DATA);
  // The statement runs SQL again afterwards, also straight over an open catalog result.
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_INTEGER), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT 42, 'x'"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FetchPairs(), std::vector<std::string>{"42=x"});
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  // Scrolling over a result built in memory, a rowset of two rows at a time.
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(2), 0), SQL_SUCCESS);
  SQLULEN fetched = 0;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_TYPE_TIMESTAMP), SQL_SUCCESS);
  char bound[2][64];
  SQLLEN lengths[2];
  // The arrays are bound by column: row n of the rowset goes to bound[n], 64 bytes apart, and its
  // length to lengths[n].
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, bound, sizeof bound[0], lengths), SQL_SUCCESS);
  // The result has four rows, so the last rowset of two holds rows 3 and 4, smalldatetime and
  // datetimeoffset.
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS);
  EXPECT_EQ(fetched, 2u);
  EXPECT_STREQ(bound[0], "smalldatetime");
  EXPECT_STREQ(bound[1], "datetimeoffset");
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS);
  EXPECT_EQ(fetched, 2u);
  EXPECT_STREQ(bound[1], "datetime");
  // From rows 1 and 2, NEXT moves to rows 3 and 4 and PRIOR back again, so bound[0] must hold
  // datetime2, the first row.
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_PRIOR, 0), SQL_SUCCESS);
  EXPECT_STREQ(bound[0], "datetime2");
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  // The bound arrays are locals of this test while the statement lives on into TearDown, so the
  // binding is removed here.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
}

// An ODBC 2 application sees the 2.x date and time codes in DATA_TYPE.
TEST_F(Catalog, TypeInfoOfAnODBC2Application) {
  // The ODBC version belongs to the environment and must be set before connecting, so the handles
  // are closed and opened anew.
  CloseAll();
  Open(SQL_OV_ODBC2);
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_ALL_TYPES), SQL_SUCCESS);
  bool sawTimestamp = false;
  // Sixteen columns are read to reach SQL_DATA_TYPE, the last one checked.
  for (const Row& row : Rows(16))
    if (row[0] == "datetime") {
      // 11 is the 2.x timestamp code, where an ODBC 3 application gets 93.
      EXPECT_EQ(row[1], "11");
      EXPECT_EQ(row[15], "9");
      sawTimestamp = true;
    }
  // Without this flag the test would pass even if no row were named datetime.
  EXPECT_TRUE(sawTimestamp);
}

// String Types=Unicode reports character columns as their wide types.
TEST_F(Catalog, StringTypesRewriteTheColumnTypes) {
  Run("CREATE TABLE cat_t (v varchar(20), w nvarchar(10))");
  // The table was created on the old connection and stays on the server; each setting below gets a
  // connection of its own.
  CloseAll();
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
  ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, Int(SQL_OV_ODBC3), 0), SQL_SUCCESS);
  for (const auto& [setting, expected] :
       {std::pair<std::string, std::vector<Row>>{"Unicode", {{"v", "-9", "varchar", "20", "40"}, {"w", "-9", "nvarchar", "10", "20"}}},
        std::pair<std::string, std::vector<Row>>{"Ansi", {{"v", "12", "varchar", "20", "20"}, {"w", "12", "nvarchar", "10", "10"}}}}) {
    SCOPED_TRACE(setting);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    Connect(FDbc, ";String Types=" + setting);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
    ASSERT_EQ(Columns({}, {}, "cat_t", {}), SQL_SUCCESS) << FirstMessage();
    std::vector<Row> rows;
    // Keeps COLUMN_NAME to BUFFER_LENGTH. The type code and byte length follow the setting while
    // TYPE_NAME keeps the server's name: under Unicode varchar(20) takes 40 bytes, under Ansi
    // nvarchar(10) takes 10.
    for (Row row : Rows(8)) rows.push_back({row[3], row[4], row[5], row[6], row[7]});
    EXPECT_EQ(rows, expected);
    // The handles go in the order ODBC asks for: statement, disconnect, connection. The
    // environment is kept for the next round.
    SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
    FStmt = SQL_NULL_HSTMT;
    SQLDisconnect(FDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
  }
  // Leaves an open connection with default options, which TearDown needs to drop cat_t.
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
  Connect(FDbc);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
}

// A server without sp_tableswc (a T-SQL server of another make) fails its call
// with "procedure sp_tableswc(...) does not exist": that names the procedure,
// not an absent catalog. The catalog list then comes from sp_tables, and a
// search sp_tables cannot answer is the server's error, never an empty success.
TEST_F(Catalog, ServerWithoutThePatternProcedure) {
  // A second server with its own in-memory database, so taking a procedure away does not touch the
  // server the other tests share.
  tds::ServerConfig config;
  config.databases = {{"tarnell", ":memory:"}};
  config.absentProcedures = {"sp_tableswc"};
  tds::TdsTestServer lacking(config);
  lacking.start();
  // Moves the fixture's handles to the server on the given port, so helpers such as Run and Tables
  // then talk to that one.
  auto connectTo = [&](int port) {
    SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
    SQLDisconnect(FDbc);
    std::u16string text = Wide("DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(port) +
                               ";UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell");
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLDriverConnectW(FDbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
  };
  connectTo(lacking.port());
  Run("CREATE TABLE cat_t (n int)");
  // Both commit modes are tried, because with autocommit off the failed call to sp_tableswc
  // happens inside an open transaction and the fallback must still work there.
  for (bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit);
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    ASSERT_EQ(Tables(SQL_ALL_CATALOGS, "", "", {}), SQL_SUCCESS) << FirstMessage();
    std::vector<std::string> catalogs;
    for (const Row& row : Rows(1)) catalogs.push_back(row[0]);
    // The full list can be compared here, since this server holds just master and the configured
    // database.
    EXPECT_EQ(catalogs, (std::vector<std::string>{"master", "tarnell"}));
    // A catalog pattern: this server's sp_tables takes no pattern for the catalog.
    EXPECT_EQ(Tables("tarn%", {}, "cat_t", {}), SQL_ERROR);
    // The text must come from the server's sp_tables, which shows that its error was passed on
    // instead of the one about the absent procedure.
    EXPECT_NE(FirstMessage().find("must be the name of the current database"), std::string::npos) << FirstMessage();
    // The exact catalog still goes to sp_tables.
    EXPECT_EQ(TableNames("cat_t", "tarnell"), std::vector<std::string>{"cat_t"});
    // Ends the transaction that manual-commit mode may have opened, before the mode is changed.
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
  }
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
  Run("DROP TABLE cat_t");
  // The connection must leave the local server before that is destroyed at the end of the test,
  // and TearDown expects the shared one.
  connectTo(Server->port());
}

// In manual-commit mode a catalog call runs inside the application's transaction.
TEST_F(Catalog, CatalogCallsInBothCommitModes) {
  for (bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit);
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    Run("CREATE TABLE cat_t (n int)");
    // With autocommit off the CREATE TABLE is not committed yet, so the table is found because the
    // catalog call runs in the same transaction.
    EXPECT_EQ(TableNames("cat_t"), std::vector<std::string>{"cat_t"});
    // The absent database must give an empty answer without ending the transaction: the DROP TABLE
    // and the commit below still have to succeed.
    ASSERT_EQ(Columns("no_such_db", {}, "cat_t", {}), SQL_SUCCESS) << FirstMessage();
    EXPECT_TRUE(Rows().empty());
    Run("DROP TABLE cat_t");
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(TableNames("cat_t"), std::vector<std::string>{});
  }
  // Puts the default mode back, so the drops in TearDown are committed one by one.
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
}

}  // namespace
}  // namespace tarnell::test

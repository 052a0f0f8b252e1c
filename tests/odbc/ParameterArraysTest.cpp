// Parameter arrays as bulk loaders and DBI's execute_array hand them over:
// the row count of a whole array, a failing set named by its diagnostic's row
// number with the status of every set, and integer parameters whose column
// size means nothing; in both commit modes, through unixODBC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "odbc/StatementFixture.h"

namespace tarnell::test {

class ParameterArrays : public StatementFixture {
 protected:
  // Binds `sets` sets of (int, varchar(20)) from `numbers` and `texts` (a text
  // per set, up to 31 characters; the second parameter is the first when
  // `numberFirst`), with the status array filled with bytes no status has and
  // the processed pointer, skips the set `ignored` (when one is given) and runs `sql`.
  SQLRETURN RunArray(const std::string& sql, const std::vector<SQLINTEGER>& numbers,
                     const std::vector<std::string>& texts, bool numberFirst, int ignored = -1) {
    const size_t sets = numbers.size();
    FNumbers = numbers;
    FTexts.assign(sets * kTextSlot, 0);
    FTextLengths.assign(sets, SQL_NTS);
    for (size_t i = 0; i < sets; ++i) std::strncpy(&FTexts[i * kTextSlot], texts[i].c_str(), kTextSlot - 1);
    FStatuses.assign(sets, 99);
    FProcessed = 0;
    FOperations.assign(sets, SQL_PARAM_PROCEED);
    if (ignored >= 0) FOperations[size_t(ignored)] = SQL_PARAM_IGNORE;
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(SQLLEN(sets)), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, FStatuses.data(), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &FProcessed, 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_OPERATION_PTR, FOperations.data(), 0), SQL_SUCCESS);
    const SQLUSMALLINT numberAt = numberFirst ? 1 : 2, textAt = numberFirst ? 2 : 1;
    EXPECT_EQ(SQLBindParameter(FStmt, numberAt, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, FNumbers.data(), 0,
                               nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(SQLBindParameter(FStmt, textAt, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, FTexts.data(),
                               kTextSlot, FTextLengths.data()),
              SQL_SUCCESS);
    return Exec(sql);
  }
  // Back to single execution without bound parameters.
  void EndArray() {
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_OPERATION_PTR, nullptr, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  }
  SQLLEN RowCount() {
    SQLLEN rows = -2;
    EXPECT_EQ(SQLRowCount(FStmt, &rows), SQL_SUCCESS);
    return rows;
  }
  void SetCommitMode(SQLULEN mode) {
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
  }
  void EndTransaction(SQLULEN mode) {
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }

  static constexpr size_t kTextSlot = 32;
  std::vector<SQLINTEGER> FNumbers;
  std::vector<char> FTexts;
  std::vector<SQLLEN> FTextLengths;
  std::vector<SQLUSMALLINT> FStatuses;
  std::vector<SQLUSMALLINT> FOperations;
  SQLULEN FProcessed = 0;
};

namespace {

std::vector<SQLINTEGER> Range(SQLINTEGER first, size_t count) {
  std::vector<SQLINTEGER> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = first + SQLINTEGER(i);
  return values;
}

std::vector<std::string> Texts(const std::string& stem, size_t count) {
  std::vector<std::string> texts(count);
  for (size_t i = 0; i < count; ++i) texts[i] = stem + std::to_string(i);
  return texts;
}

}  // namespace

// The row count of an INSERT, UPDATE or DELETE array is that of every set
// added up, also over chunks (1,500 sets of two parameters go as 1,000 and
// 500); a last set that matches nothing leaves the count of the others, and
// only an array that changed no row at all gives SQL_NO_DATA. (The texts
// start with the statement's first letter: no DELETE's text is stored.)
TEST_F(ParameterArrays, RowCountOfTheWholeArray) {
  // One count for the array, not one per set through SQLMoreResults.
  SQLUINTEGER counts = 99;
  ASSERT_EQ(SQLGetInfoW(FDbc, SQL_PARAM_ARRAY_ROW_COUNTS, &counts, sizeof counts, nullptr), SQL_SUCCESS);
  EXPECT_EQ(counts, SQLUINTEGER(SQL_PARC_NO_BATCH));
  struct Case {
    const char* Sql;
    std::vector<SQLINTEGER> Numbers;
    bool NumberFirst;
    SQLRETURN Returned;
    SQLLEN Rows;
  } cases[] = {
      {"INSERT INTO t (n, s) VALUES (?, ?)", Range(1, 5), true, SQL_SUCCESS, 5},
      {"UPDATE t SET s = ? WHERE n = ?", Range(1, 5), false, SQL_SUCCESS, 5},
      {"UPDATE t SET s = ? WHERE n = ?", {1, 2, 3, 4, 99}, false, SQL_SUCCESS, 4},
      {"UPDATE t SET s = ? WHERE n = ?", {97, 98, 99}, false, SQL_NO_DATA, 0},
      {"DELETE FROM t WHERE n = ? AND s <> ?", {1, 2, 99}, true, SQL_SUCCESS, 2},
      {"INSERT INTO t (n, s) VALUES (?, ?)", Range(100, 1500), true, SQL_SUCCESS, 1500},
      {"UPDATE t SET s = ? WHERE n = ?", Range(100, 1500), false, SQL_SUCCESS, 1500},
      {"DELETE FROM t WHERE n = ? AND s <> ?", Range(600, 1500), true, SQL_SUCCESS, 1000},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    SetCommitMode(mode);
    Run("CREATE TABLE t (n int PRIMARY KEY, s varchar(20))");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Sql) + ", " + std::to_string(c.Numbers.size()) + " sets from " +
                   std::to_string(c.Numbers.front()));
      const SQLRETURN rc = RunArray(c.Sql, c.Numbers, Texts(std::string(c.Sql, 1), c.Numbers.size()), c.NumberFirst);
      EXPECT_EQ(rc, c.Returned) << FirstMessage();
      EXPECT_EQ(RowCount(), c.Rows);
      EXPECT_EQ(FProcessed, c.Numbers.size());
      EXPECT_EQ(FStatuses, std::vector<SQLUSMALLINT>(c.Numbers.size(), SQL_PARAM_SUCCESS));
      EndArray();
    }
    EXPECT_EQ(FirstText("SELECT COUNT(*) FROM t"), "503");
    EndTransaction(mode);
    Run("DROP TABLE t");
    EndTransaction(mode);
  }
}

// A set that fails in the middle of an array, and the status of every set
// (the array filled beforehand with bytes no status has). Sent in batches (an
// UPDATE the server refuses at set 3 of 4, or at set 5 of 1,500 in the first
// of two batches), the array is undone whole: every set sent is in error, a
// set never sent unused; a set whose value the driver refused before the
// batch went is in error and counts as processed. Run set by set (a set
// ignored), the sets before the failing one stand, and those after it were
// never reached: unused. The error's record names the failing set by its row
// number, also where the server refused it, wherever the response tells the
// set (SQL_ROW_NUMBER_UNKNOWN where one INSERT carried every set).
TEST_F(ParameterArrays, FailingSet) {
  using Runs = std::vector<std::pair<SQLUSMALLINT, size_t>>;  // statuses, each for so many sets
  std::vector<SQLINTEGER> thousands = Range(1001, 1500);
  thousands[4] = 10;
  std::vector<std::string> thousandTexts = Texts("x", 1500);
  thousandTexts[4] = "a";
  std::vector<SQLINTEGER> tens = Range(21, 10);
  tens[4] = 10;
  std::vector<std::string> longFifth = Texts("x", 10);
  longFifth[4] = std::string(25, 'y');
  struct Case {
    const char* Name;
    const char* Sql;
    std::vector<SQLINTEGER> Numbers;
    std::vector<std::string> Texts;
    bool NumberFirst;
    int Ignored;
    const char* State;
    SQLLEN Row;
    Runs Statuses;
    SQLULEN Processed;
    const char* Sum;  // of n in the table afterwards
  } cases[] = {
      {"refused in a batch", "UPDATE t SET n = ? WHERE s = ?", {11, 12, 10, 13}, {"a", "b", "c", "d"}, true, -1,
       "23000", 3, {{SQL_PARAM_ERROR, 4}}, 4, "16"},
      {"refused in the first of two batches", "UPDATE t SET n = ? WHERE s = ?", thousands, thousandTexts, true, -1,
       "23000", 5, {{SQL_PARAM_ERROR, 750}, {SQL_PARAM_UNUSED, 750}}, 750, "16"},
      {"refused set by set", "INSERT INTO t (n, s) VALUES (?, ?)", tens, Texts("x", 10), true, 1, "23000", 5,
       {{SQL_PARAM_SUCCESS, 1}, {SQL_PARAM_UNUSED, 1}, {SQL_PARAM_SUCCESS, 2}, {SQL_PARAM_ERROR, 1},
        {SQL_PARAM_UNUSED, 5}},
       5, "84"},
      {"too long set by set", "INSERT INTO t (n, s) VALUES (?, ?)", Range(21, 10), longFifth, true, 1, "22001", 5,
       {{SQL_PARAM_SUCCESS, 1}, {SQL_PARAM_UNUSED, 1}, {SQL_PARAM_SUCCESS, 2}, {SQL_PARAM_ERROR, 1},
        {SQL_PARAM_UNUSED, 5}},
       5, "84"},
      // The sets before a value the driver refused go as a batch; the refused
      // set was processed too, so the count takes it in.
      {"refused in a batch before a refused value", "UPDATE t SET n = ? WHERE s = ?", {11, 10, 12, 13},
       {"a", "b", "c", std::string(25, 'y')}, true, -1, "23000", 2, {{SQL_PARAM_ERROR, 4}}, 4, "16"},
      // The sets of an INSERT go as one statement with a VALUES group per
      // set: the server refuses it whole and does not say whose values.
      {"refused as one INSERT", "INSERT INTO t (n, s) VALUES (?, ?)", {20, 1, 21}, {"x", "y", "z"}, true, -1,
       "23000", SQL_ROW_NUMBER_UNKNOWN, {{SQL_PARAM_ERROR, 3}}, 3, "16"},
      {"refused as one INSERT in the first of two batches", "INSERT INTO t (n, s) VALUES (?, ?)", thousands,
       thousandTexts, true, -1, "23000", SQL_ROW_NUMBER_UNKNOWN, {{SQL_PARAM_ERROR, 750}, {SQL_PARAM_UNUSED, 750}},
       750, "16"},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    SetCommitMode(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      Run("CREATE TABLE t (n int PRIMARY KEY, s varchar(20))");
      Run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (10, 'd')");
      EndTransaction(mode);
      const SQLRETURN rc = RunArray(c.Sql, c.Numbers, c.Texts, c.NumberFirst, c.Ignored);
      EXPECT_EQ(rc, SQL_ERROR);
      std::vector<SQLUSMALLINT> statuses;
      for (const auto& [status, sets] : c.Statuses) statuses.insert(statuses.end(), sets, status);
      EXPECT_EQ(FStatuses, statuses);
      EXPECT_EQ(FProcessed, c.Processed);
      // The server's record (or the driver's) names the failing set.
      const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
      const auto failing = std::find_if(records.begin(), records.end(),
                                        [&](const TDiagRecord& record) { return record.State == c.State; });
      ASSERT_NE(failing, records.end()) << FirstMessage();
      SQLLEN row = 0;
      ASSERT_TRUE(SQL_SUCCEEDED(SQLGetDiagFieldW(SQL_HANDLE_STMT, FStmt, SQLSMALLINT(failing - records.begin() + 1),
                                                 SQL_DIAG_ROW_NUMBER, &row, 0, nullptr)));
      EXPECT_EQ(row, c.Row) << failing->Message;
      EndArray();
      EXPECT_EQ(FirstText("SELECT SUM(n) FROM t"), c.Sum);
      EndTransaction(mode);
      Run("DROP TABLE t");
      EndTransaction(mode);
    }
  }
}

// An output value the application left no room for (a NULL without an
// indicator) ends an array of procedure calls, which runs set by set, at its
// set: the sets before it ran, those after it were never reached.
TEST_F(ParameterArrays, OutputValueWithoutRoomEndsTheArray) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    SetCommitMode(mode);
    Run("CREATE PROCEDURE unless_five @i int, @o int OUTPUT AS SET @o = NULLIF(@i, 5)");
    constexpr size_t kSets = 8;
    std::vector<SQLINTEGER> in = Range(1, kSets), out(kSets, -1);
    FStatuses.assign(kSets, 99);
    FProcessed = 0;
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(SQLLEN(kSets)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, FStatuses.data(), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &FProcessed, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, in.data(), 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, out.data(), 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(Exec("{call unless_five(?, ?)}"), SQL_ERROR);
    EXPECT_EQ(FirstState(), "22002");
    std::vector<SQLUSMALLINT> statuses(4, SQL_PARAM_SUCCESS);
    statuses.push_back(SQL_PARAM_ERROR);
    statuses.resize(kSets, SQL_PARAM_UNUSED);
    EXPECT_EQ(FStatuses, statuses);
    EXPECT_EQ(FProcessed, 5u);
    EXPECT_EQ(out, (std::vector<SQLINTEGER>{1, 2, 3, 4, -1, -1, -1, -1}));
    EndArray();
    Run("DROP PROCEDURE unless_five");
    EndTransaction(mode);
  }
}

// An input/output integer bound with the column size of a text buffer (as
// DBI's bind_param_inout passes its maximum length, with a decimal digit):
// the size means nothing for the type, and the call runs. So for the other
// number types of a fixed size; SQL_FLOAT keeps the size it states.
TEST_F(ParameterArrays, InOutNumberWithLargeColumnSize) {
  struct Case {
    const char* Declaration;
    SQLSMALLINT SqlType;
    SQLULEN ColumnSize;
  } cases[] = {
      {"int", SQL_INTEGER, 101},   {"smallint", SQL_SMALLINT, 101}, {"tinyint", SQL_TINYINT, 101},
      {"bigint", SQL_BIGINT, 101}, {"real", SQL_REAL, 101},         {"float", SQL_DOUBLE, 101},
      {"float", SQL_FLOAT, 53},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    SetCommitMode(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Declaration);
      Run(std::string("CREATE PROCEDURE plus_one @i int, @o ") + c.Declaration + " OUTPUT AS SET @o = @i + 1");
      SQLINTEGER in = 12;
      char out[101] = "0";
      SQLLEN outLength = SQL_NTS;
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &in, 0, nullptr),
                SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, c.SqlType, c.ColumnSize, 1, out,
                                 sizeof out, &outLength),
                SQL_SUCCESS);
      ASSERT_EQ(Exec("{call plus_one(?, ?)}"), SQL_SUCCESS) << FirstMessage();
      EXPECT_STREQ(out, "13");
      EXPECT_EQ(outLength, 2);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      Run("DROP PROCEDURE plus_one");
    }
    EndTransaction(mode);
  }
}

// An array of the types a loader binds beside integers and text goes to the
// server as chunks too (a bit among them), and every value arrives as sent.
TEST_F(ParameterArrays, MixedTypesArrive) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    SetCommitMode(mode);
    Run("CREATE TABLE t (n int, x bit, m decimal(18,4), d datetime2, r real)");
    constexpr SQLULEN kSets = 700;
    std::vector<SQLINTEGER> n(kSets);
    std::vector<unsigned char> x(kSets);
    std::vector<char> m(kSets * 24);
    std::vector<SQL_TIMESTAMP_STRUCT> d(kSets);
    std::vector<float> r(kSets);
    std::vector<SQLLEN> mLength(kSets, SQL_NTS), xLength(kSets, 0);
    for (SQLULEN i = 0; i < kSets; ++i) {
      n[i] = SQLINTEGER(i);
      x[i] = i % 3 == 0 ? 1 : 0;
      std::snprintf(&m[i * 24], 24, "%lu.%04lu", static_cast<unsigned long>(i), static_cast<unsigned long>(i % 10000));
      d[i] = {2024, 2, 29, 23, SQLUSMALLINT(i % 60), 1, SQLUINTEGER(i) * 100};
      r[i] = float(i) / 4;
    }
    xLength[5] = SQL_NULL_DATA;
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(SQLLEN(kSets)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, n.data(), 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 0, 0, x.data(), 1, xLength.data()),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 18, 4, m.data(), 24, mLength.data()),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 4, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, d.data(), 0,
                               nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 5, SQL_PARAM_INPUT, SQL_C_FLOAT, SQL_REAL, 0, 0, r.data(), 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("INSERT INTO t (n, x, m, d, r) VALUES (?, ?, ?, ?, ?)"), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(RowCount(), SQLLEN(kSets));
    EndArray();
    EXPECT_EQ(FirstText("SELECT COUNT(*) FROM t WHERE x = 1"), "234");
    EXPECT_EQ(FirstText("SELECT COUNT(*) FROM t WHERE x IS NULL"), "1");
    EXPECT_EQ(FirstText("SELECT m FROM t WHERE n = 699"), "699.0699");
    EXPECT_EQ(FirstText("SELECT d FROM t WHERE n = 61"), "2024-02-29 23:01:01.0000061");
    EXPECT_EQ(FirstText("SELECT r FROM t WHERE n = 6"), "1.5");
    EndTransaction(mode);
    Run("DROP TABLE t");
    EndTransaction(mode);
  }
}

}  // namespace tarnell::test

// Parameters bound as SQL_C_DEFAULT: each execution reads (and writes) the
// application's buffer as the C type that the parameter's SQL type has at that
// execution, whatever an earlier execution of this or another statement that
// shares the APD used. The buffers are on the heap, exactly as large as their
// C type, so that AddressSanitizer sees any byte read or written past them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "odbc/OdbcTestSupport.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

class DefaultParameterType : public StatementFixture {
 protected:
  void SetUp() override {
    StatementFixture::SetUp();
    Run("CREATE PROCEDURE p_big @v bigint OUTPUT AS SET @v = 5000000000");
    Run("CREATE PROCEDURE p_small @v smallint OUTPUT AS SET @v = 7");
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FOther), SQL_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, FOther), SQL_SUCCESS);
    if (FShared) {
      EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, FShared), SQL_SUCCESS);
    }
    for (const char* procedure : {"p_big", "p_small"}) Exec(std::string("DROP PROCEDURE IF EXISTS ") + procedure);
    StatementFixture::TearDown();
  }

  // An APD of the connection's that the fixture's statement and FOther both use.
  void ShareAnApd() {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &FShared), SQL_SUCCESS);
    for (SQLHSTMT statement : {FStmt, FOther})
      ASSERT_EQ(SQLSetStmtAttrW(statement, SQL_ATTR_APP_PARAM_DESC, FShared, 0), SQL_SUCCESS);
  }
  static SQLHDESC Descriptor(SQLHSTMT statement, SQLINTEGER attribute) {
    SQLHDESC descriptor = SQL_NULL_HDESC;
    EXPECT_EQ(SQLGetStmtAttrW(statement, attribute, &descriptor, 0, nullptr), SQL_SUCCESS);
    return descriptor;
  }
  // Parameter 1 of `statement` made `sqlType` in its IPD, and the APD record
  // pointed at `data` with no other field changed (the C type stays SQL_C_DEFAULT).
  static void Retarget(SQLHSTMT statement, SQLSMALLINT parameterType, SQLSMALLINT sqlType, void* data) {
    const SQLHDESC ipd = Descriptor(statement, SQL_ATTR_IMP_PARAM_DESC);
    ASSERT_EQ(SQLSetDescFieldW(ipd, 1, SQL_DESC_PARAMETER_TYPE, Int(parameterType), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescFieldW(ipd, 1, SQL_DESC_CONCISE_TYPE, Int(sqlType), 0), SQL_SUCCESS);
    const SQLHDESC apd = Descriptor(statement, SQL_ATTR_APP_PARAM_DESC);
    ASSERT_EQ(SQLSetDescFieldW(apd, 1, SQL_DESC_DATA_PTR, data, 0), SQL_SUCCESS);
  }
  static SQLSMALLINT ApdConciseType(SQLHSTMT statement) {
    SQLSMALLINT type = 0;
    EXPECT_EQ(SQLGetDescFieldW(Descriptor(statement, SQL_ATTR_APP_PARAM_DESC), 1, SQL_DESC_CONCISE_TYPE, &type,
                               0, nullptr),
              SQL_SUCCESS);
    return type;
  }
  // The one value `sql` selects on `statement`, as text; the first state when it fails.
  static std::string ValueOf(SQLHSTMT statement, const std::string& sql) {
    SQLFreeStmt(statement, SQL_CLOSE);
    if (!SQL_SUCCEEDED(ExecOn(statement, sql)) || SQLFetch(statement) != SQL_SUCCESS)
      return "error " + ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, statement).at(0).State;
    char text[32] = {};
    SQLLEN ind = 0;
    EXPECT_EQ(SQLGetData(statement, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    SQLFreeStmt(statement, SQL_CLOSE);
    return text;
  }

  SQLHSTMT FOther = SQL_NULL_HSTMT;
  SQLHDESC FShared = SQL_NULL_HDESC;
};

// A buffer of exactly one T on the heap, holding `value`.
template <class T>
std::unique_ptr<T> Heap(T value) {
  return std::make_unique<T>(value);
}

// An output parameter on an APD two statements share: a bigint into 8 bytes,
// then a smallint into a 2-byte buffer, which takes the value and length of a
// SQL_C_SSHORT and not a byte more, at the execution and at SQLMoreResults.
TEST_F(DefaultParameterType, OutputOnASharedApdTakesEachExecutionsType) {
  ShareAnApd();
  InBothCommitModes([&] {
    auto big = Heap<int64_t>(0);
    auto small = Heap<int16_t>(0);
    SQLLEN ind = 0;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_DEFAULT, SQL_BIGINT, 0, 0, big.get(), sizeof *big,
                               &ind),
              SQL_SUCCESS);
    ASSERT_EQ(ExecOn(FStmt, "{call p_big(?)}"), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(*big, 5000000000);
    EXPECT_EQ(ind, 8);
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);

    Retarget(FOther, SQL_PARAM_OUTPUT, SQL_SMALLINT, small.get());
    ind = 0;
    EXPECT_EQ(ExecOn(FOther, "{call p_small(?)}"), SQL_SUCCESS)
        << ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FOther).at(0).Message;
    EXPECT_EQ(*small, 7);
    EXPECT_EQ(ind, 2);
    EXPECT_EQ(SQLMoreResults(FOther), SQL_NO_DATA);
    EXPECT_EQ(*small, 7);
    EXPECT_EQ(ApdConciseType(FOther), SQL_C_DEFAULT);
    EXPECT_EQ(SQLFreeStmt(FOther, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  });
}

// Input parameters: the first execution in one SQL type, the second with the
// IPD record set to another and the APD record pointed at a buffer of its C
// type, on a statement that shares the APD or on the same statement.
TEST_F(DefaultParameterType, InputTakesEachExecutionsType) {
  char text[] = "12";
  const struct {
    const char* Name;
    bool Shared;
    SQLSMALLINT FirstType;
    SQLULEN FirstSize;
    void* FirstData;
    SQLLEN FirstLength;
    const char* FirstValue;
    SQLSMALLINT SecondType;
  } cases[] = {
      {"shared APD, bigint then smallint", true, SQL_BIGINT, 0, nullptr, 8, "5000000000", SQL_SMALLINT},
      {"shared APD, text then int", true, SQL_VARCHAR, 10, text, sizeof text, "12", SQL_INTEGER},
      {"one statement, bigint then smallint", false, SQL_BIGINT, 0, nullptr, 8, "5000000000", SQL_SMALLINT},
  };
  ShareAnApd();
  InBothCommitModes([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_PARAM_DESC, c.Shared ? FShared : SQL_NULL_HDESC, 0), SQL_SUCCESS);
      auto big = Heap<int64_t>(5000000000);
      SQLLEN ind = SQL_NTS;
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, c.FirstType, c.FirstSize, 0,
                                 c.FirstData ? c.FirstData : big.get(), c.FirstLength, &ind),
                SQL_SUCCESS);
      EXPECT_EQ(ValueOf(FStmt, "SELECT ?"), c.FirstValue);

      const SQLHSTMT second = c.Shared ? FOther : FStmt;
      auto smallint = Heap<int16_t>(c.Shared ? 7 : 9);
      auto integer = Heap<int32_t>(5);
      void* data = c.SecondType == SQL_INTEGER ? static_cast<void*>(integer.get()) : smallint.get();
      Retarget(second, SQL_PARAM_INPUT, c.SecondType, data);
      const std::string expected = c.SecondType == SQL_INTEGER ? "5" : std::to_string(*smallint);
      EXPECT_EQ(ValueOf(second, "SELECT ?"), expected);
      EXPECT_EQ(ApdConciseType(second), SQL_C_DEFAULT);
      for (SQLHSTMT statement : {FStmt, FOther}) EXPECT_EQ(SQLFreeStmt(statement, SQL_RESET_PARAMS), SQL_SUCCESS);
    }
  });
}

// Controls: a parameter array on a shared APD, each statement binding its own
// type, and SQLBindParameter again on one statement.
TEST_F(DefaultParameterType, ArraysAndRebindingKeepTheirTypes) {
  ShareAnApd();
  InBothCommitModes([&] {
    Run("CREATE TABLE t (n bigint)");
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(3), 0), SQL_SUCCESS);
    std::unique_ptr<int64_t[]> bigs(new int64_t[3]{5000000001, 5000000002, 5000000003});
    std::unique_ptr<int16_t[]> smalls(new int16_t[3]{4, 5, 6});
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_BIGINT, 0, 0, bigs.get(),
                               sizeof(int64_t), nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(ExecOn(FStmt, "INSERT INTO t VALUES (?)"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLBindParameter(FOther, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_SMALLINT, 0, 0, smalls.get(),
                               sizeof(int16_t), nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(ExecOn(FOther, "INSERT INTO t VALUES (?)"), SQL_SUCCESS)
        << ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FOther).at(0).Message;
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
    for (SQLHSTMT statement : {FStmt, FOther}) EXPECT_EQ(SQLFreeStmt(statement, SQL_RESET_PARAMS), SQL_SUCCESS);
    EXPECT_EQ(ValueOf(FStmt, "SELECT SUM(n) FROM t"), "15000000021");
    EXPECT_EQ(ValueOf(FStmt, "SELECT COUNT(*) FROM t"), "6");
    Run("DROP TABLE t");

    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_PARAM_DESC, SQL_NULL_HDESC, 0), SQL_SUCCESS);
    auto big = Heap<int64_t>(5000000000);
    auto small = Heap<int16_t>(9);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_BIGINT, 0, 0, big.get(), 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(ValueOf(FStmt, "SELECT ?"), "5000000000");
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_SMALLINT, 0, 0, small.get(), 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(ValueOf(FStmt, "SELECT ?"), "9");
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_PARAM_DESC, FShared, 0), SQL_SUCCESS);
  });
}

// Arrays of a fixed-size C type worked out for SQL_C_DEFAULT step by the
// type's size, whatever buffer length was given (0 here, as for a C type
// named outright): a parameter array of smallints and a rowset of ints.
TEST_F(DefaultParameterType, ArraysStepByTheDefaultTypesSize) {
  InBothCommitModes([&] {
    Run("CREATE TABLE t (n int)");
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(3), 0), SQL_SUCCESS);
    std::unique_ptr<int16_t[]> smalls(new int16_t[3]{4, 5, 6});
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_SMALLINT, 0, 0, smalls.get(), 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(ExecOn(FStmt, "INSERT INTO t VALUES (?)"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);

    std::unique_ptr<SQLINTEGER[]> ints(new SQLINTEGER[3]{});
    std::unique_ptr<SQLLEN[]> inds(new SQLLEN[3]{});
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_DEFAULT, ints.get(), 0, inds.get()), SQL_SUCCESS);
    ASSERT_EQ(ExecOn(FStmt, "SELECT n FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ints[i], 4 + i) << "row " << i + 1;
      EXPECT_EQ(inds[i], SQLLEN(sizeof(SQLINTEGER))) << "row " << i + 1;
    }
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
    Run("DROP TABLE t");
  });
}

}  // namespace
}  // namespace tarnell::test

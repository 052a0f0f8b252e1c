// Explicitly allocated descriptors through unixODBC's Driver Manager, on a
// connection to the test server on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "TdsTestServer.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

// Exercises descriptors that the application allocates itself, reached through the Driver Manager:
// field rules, pointer and size width, and copying. Each test gets a fresh environment and an open
// connection from the fixture, because a descriptor can be allocated only on a connection that is
// open. The tests set fields by number, read them back through the typed getter, and free their
// own descriptors before the fixture disconnects.
class Descriptors : public ServerSuite {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, Int(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    std::u16string text = Wide("DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(Server->port()) +
                               ";UID=tarnell;PWD=Tarnell-Test-1");
    // The connect may succeed with information records, so the check below accepts
    // SQL_SUCCESS_WITH_INFO as well as SQL_SUCCESS.
    const SQLRETURN rc = SQLDriverConnectW(FDbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    ASSERT_TRUE(SQL_SUCCEEDED(rc));
  }
  // ODBC wants this order: a connection must be closed before its handle is freed, and freed
  // before its environment. Results are not checked, so a SetUp that stopped halfway still passes
  // through here.
  void TearDown() override {
    SQLDisconnect(FDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  }

  SQLHDESC NewDescriptor() {
    SQLHDESC desc = SQL_NULL_HDESC;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &desc), SQL_SUCCESS);
    return desc;
  }

  // Gives the SQLSTATE of the first record only, or an empty string when the descriptor has no
  // records.
  static std::string State(SQLHDESC desc) {
    auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_DESC, desc);
    return records.empty() ? "" : records[0].State;
  }

  // T must have the exact width of the field, since the driver writes a whole value of the field's
  // type: SQLSMALLINT for types and counts, SQLLEN or SQLULEN for lengths, SQLPOINTER for
  // addresses.
  template <class T>
  static T Get(SQLHDESC desc, SQLSMALLINT rec, SQLSMALLINT field) {
    T value{};
    EXPECT_EQ(SQLGetDescFieldW(desc, rec, field, &value, sizeof value, nullptr), SQL_SUCCESS) << field;
    return value;
  }

  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
};


TEST_F(Descriptors, TypeFieldsOfAnAllocatedDescriptor) {
  SQLHDESC desc = NewDescriptor();
  EXPECT_EQ(Get<SQLSMALLINT>(desc, 0, SQL_DESC_ALLOC_TYPE), SQL_DESC_ALLOC_USER);
  EXPECT_EQ(Get<SQLSMALLINT>(desc, 0, SQL_DESC_COUNT), 0);

  // A concise date-time code: the verbose type, its sub code and a precision of 6.
  EXPECT_EQ(SQLSetDescFieldW(desc, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_C_TYPE_TIMESTAMP), 0), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(desc, 1, SQL_DESC_TYPE), SQL_DATETIME);
  EXPECT_EQ(Get<SQLSMALLINT>(desc, 1, SQL_DESC_DATETIME_INTERVAL_CODE), SQL_CODE_TIMESTAMP);
  EXPECT_EQ(Get<SQLSMALLINT>(desc, 1, SQL_DESC_PRECISION), 6);
  // The concise code is no verbose type.
  EXPECT_EQ(SQLSetDescFieldW(desc, 1, SQL_DESC_TYPE, Int(SQL_TYPE_TIMESTAMP), 0), SQL_ERROR);
  EXPECT_EQ(State(desc), "HY021");

  // A wide buffer's length follows from its octet length.
  EXPECT_EQ(SQLSetDescFieldW(desc, 2, SQL_DESC_TYPE, Int(SQL_C_WCHAR), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLSetDescFieldW(desc, 2, SQL_DESC_OCTET_LENGTH, Int(100), 0), SQL_SUCCESS);
  // 100 octets are 50 two-byte characters, and one of them is the terminating zero, which leaves
  // 49.
  EXPECT_EQ(Get<SQLULEN>(desc, 2, SQL_DESC_LENGTH), 49u);
  EXPECT_EQ(Get<SQLLEN>(desc, 2, SQL_DESC_OCTET_LENGTH), 100);

  // Past the last record: no data.
  SQLSMALLINT type = 0;
  // Setting fields of records 1 and 2 raised the count to 2, so record 3 is the first one past the
  // end.
  EXPECT_EQ(SQLGetDescFieldW(desc, 3, SQL_DESC_TYPE, &type, 0, nullptr), SQL_NO_DATA);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, desc), SQL_SUCCESS);
}

TEST_F(Descriptors, PointersAndSizesKeepAllSixtyFourBits) {
  SQLHDESC desc = NewDescriptor();
  SQLUSMALLINT statuses[2];
  SQLLEN lengths[2];
  SQLLEN indicators[2];
  // Precondition of the test: only an address above 4 GiB shows a pointer cut to 32 bits.
  ASSERT_GT(reinterpret_cast<uintptr_t>(&statuses[0]), uintptr_t(UINT32_MAX));
  // 2^33 + 1 is 8589934593. Its low 32 bits are 1, so a size cut to 32 bits would read back as 1.
  const SQLULEN arraySize = (SQLULEN(1) << 33) + 1;
  EXPECT_EQ(SQLSetDescFieldW(desc, 0, SQL_DESC_ARRAY_SIZE, Int(SQLLEN(arraySize)), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLSetDescFieldW(desc, 0, SQL_DESC_ARRAY_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLSetDescFieldW(desc, 1, SQL_DESC_OCTET_LENGTH_PTR, lengths, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLSetDescFieldW(desc, 1, SQL_DESC_INDICATOR_PTR, indicators, 0), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLULEN>(desc, 0, SQL_DESC_ARRAY_SIZE), arraySize);
  EXPECT_EQ(Get<SQLPOINTER>(desc, 0, SQL_DESC_ARRAY_STATUS_PTR), statuses);
  EXPECT_EQ(Get<SQLPOINTER>(desc, 1, SQL_DESC_OCTET_LENGTH_PTR), lengths);
  EXPECT_EQ(Get<SQLPOINTER>(desc, 1, SQL_DESC_INDICATOR_PTR), indicators);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, desc), SQL_SUCCESS);
}

TEST_F(Descriptors, CopyOfThreeBoundRecords) {
  SQLHDESC source = NewDescriptor();
  SQLHDESC target = NewDescriptor();
  SQLINTEGER numbers[2];
  char text[2][16];
  double reals[2];
  SQLLEN lengths[3][2];
  // Records 1 and 2 use one array for both length and indicator, while record 3 has no indicator.
  // The copy must therefore carry the two pointers separately.
  ASSERT_EQ(SQLSetDescRec(source, 1, SQL_C_SLONG, 0, 0, 0, 0, numbers, lengths[0], lengths[0]), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescRec(source, 2, SQL_C_CHAR, 0, 16, 0, 0, text, lengths[1], lengths[1]), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescRec(source, 3, SQL_C_DOUBLE, 0, 0, 0, 0, reals, lengths[2], nullptr), SQL_SUCCESS);

  ASSERT_EQ(SQLCopyDesc(source, target), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(target, 0, SQL_DESC_COUNT), 3);
  // Expected values in record order; records count from 1, hence the index rec - 1 below.
  const SQLPOINTER data[] = {numbers, text, reals};
  const SQLSMALLINT types[] = {SQL_C_SLONG, SQL_C_CHAR, SQL_C_DOUBLE};
  for (SQLSMALLINT rec = 1; rec <= 3; ++rec) {
    EXPECT_EQ(Get<SQLPOINTER>(target, rec, SQL_DESC_DATA_PTR), data[rec - 1]) << rec;
    EXPECT_EQ(Get<SQLPOINTER>(target, rec, SQL_DESC_OCTET_LENGTH_PTR), lengths[rec - 1]) << rec;
    SQLSMALLINT type = 0;
    SQLLEN length = -1;
    EXPECT_EQ(SQLGetDescRecW(target, rec, nullptr, 0, nullptr, &type, nullptr, &length, nullptr, nullptr, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(type, types[rec - 1]) << rec;
    // Compared with the source record instead of a constant, so it holds for whatever octet length
    // the driver worked out for each type.
    EXPECT_EQ(length, Get<SQLLEN>(source, rec, SQL_DESC_OCTET_LENGTH)) << rec;
  }
  EXPECT_EQ(Get<SQLPOINTER>(target, 3, SQL_DESC_INDICATOR_PTR), nullptr);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, source), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, target), SQL_SUCCESS);
}

}  // namespace
}  // namespace tarnell::test

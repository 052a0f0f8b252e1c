// SQLEndTran on an environment: each connection in a transaction in order,
// the first failure ends the walk.
#include <gtest/gtest.h>

#include "odbc/ODBCEntry.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell::test {
namespace {

// Calls SQLEndTran with an environment handle over three test connections whose FInTransaction
// flag the tests set by hand, then reads FEnded, the flags and the diagnostic record to see which
// connections were reached.
class EnvironmentEndTran : public ODBCUnitTest {
 protected:
  void SetUp() override {
    FEnv = new TTestEnvironment;
    // HY012, expected further down, is an ODBC 3 state, so the version is declared before anything
    // else happens.
    FEnv->SetAttr(SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQLLEN(SQL_OV_ODBC3)));
    for (auto*& c : FConnections) c = static_cast<TTestConnection*>(FEnv->CreateConnection());
  }
  void TearDown() override { FEnv->Destroy(); }

  TTestEnvironment* FEnv = nullptr;
  TTestConnection* FConnections[3] = {};
};

TEST_F(EnvironmentEndTran, CommitsAndRollsBackTheOpenTransactions) {
  FConnections[0]->FInTransaction = true;
  FConnections[2]->FInTransaction = true;
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv->Handle(), SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(FConnections[0]->FEnded, "commit");
  // Connection 1 had no open transaction, so it is passed over without stopping the walk on its
  // way to connection 2.
  EXPECT_EQ(FConnections[1]->FEnded, "");
  EXPECT_EQ(FConnections[2]->FEnded, "commit");

  FConnections[1]->FInTransaction = true;
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv->Handle(), SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(FConnections[1]->FEnded, "rollback");
}

TEST_F(EnvironmentEndTran, AnUnknownCompletionTypeEndsNothing) {
  FConnections[0]->FInTransaction = true;
  // 5 is neither SQL_COMMIT (0) nor SQL_ROLLBACK (1); the open transaction must survive the
  // refusal.
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv->Handle(), 5), SQL_ERROR);
  EXPECT_TRUE(FConnections[0]->FInTransaction);
  EXPECT_EQ(FConnections[0]->FEnded, "");
  // Five characters of SQLSTATE and the terminating null.
  SQLWCHAR state[6] = {};
  ASSERT_EQ(SQLGetDiagRecW(SQL_HANDLE_ENV, FEnv->Handle(), 1, state, nullptr, nullptr, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<char16_t*>(state)), "HY012");
}

TEST_F(EnvironmentEndTran, FirstFailureStopsTheWalk) {
  for (auto* c : FConnections) c->FInTransaction = true;
  // The failing connection comes first, so a walk that went on would show in the flags of both
  // others.
  FConnections[0]->FFails = true;
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv->Handle(), SQL_COMMIT), SQL_ERROR);
  EXPECT_TRUE(FConnections[1]->FInTransaction) << "connections after the failing one are not touched";
  EXPECT_TRUE(FConnections[2]->FInTransaction);

  SQLWCHAR state[6] = {};
  SQLWCHAR message[256] = {};
  ASSERT_EQ(SQLGetDiagRecW(SQL_HANDLE_ENV, FEnv->Handle(), 1, state, nullptr, message, 256, nullptr), SQL_SUCCESS);
  EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<char16_t*>(state)), "25S01");
  EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<char16_t*>(message)), "[Norvane][ODBC][Test DBMS]The transaction cannot end");
}

}  // namespace
}  // namespace tarnell::test

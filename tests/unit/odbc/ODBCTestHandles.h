// Handle classes for tests of the ODBC frame: an environment whose connections
// can be put in a transaction and made to fail, a statement and a descriptor.
#pragma once

#include <gtest/gtest.h>

#include "core/KdExceptions.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCModule.h"
#include "odbc/ODBCStatement.h"

namespace tarnell::test {

class TTestConnection : public TODBCConnection {
 public:
  explicit TTestConnection(TODBCEnvironment* owner)
      : TODBCConnection(owner, nullptr, &CreateBuilder<TODBCConnectionStringBuilder>) {}
  bool InTransaction() const override { return FInTransaction; }
  void Commit() override { End("commit"); }
  void Rollback() override { End("rollback"); }

  bool FInTransaction = false;
  bool FFails = false;
  std::string FEnded;  // "commit" or "rollback" once the transaction ended

 private:
  void End(const char* how) {
    if (FFails) throw Exception("The transaction cannot end");
    FEnded = how;
    FInTransaction = false;
  }
};

class TTestEnvironment : public TODBCEnvironment {
 public:
  TODBCConnection* CreateConnection() override { return new TTestConnection(this); }
  WideString DbmsName() const override { return u"Test DBMS"; }
};

class TTestStatement : public TODBCStatement {
 public:
  explicit TTestStatement(TODBCConnection* owner) : TODBCStatement(owner) {}
  SQLLEN RowsProcessed() const override { return 5; }
  SQLLEN RowCount() const override { return 7; }
};

// A descriptor of a test connection, read with SQL Server's catalog rules.
class TTestDescriptors : public TODBCMSSQLDescriptors {
 public:
  TTestDescriptors(TODBCObject* owner, SQLSMALLINT allocType)
      : TODBCMSSQLDescriptors(owner, allocType == SQL_DESC_ALLOC_AUTO ? TODBCDescriptorType::dtARD
                                                                      : TODBCDescriptorType::dtCustom,
                              MetaData()) {}

  static const TODBCMetaData& MetaData() {
    static const TODBCMSSQLMetaData meta(SQL_OV_ODBC3);
    return meta;
  }
};

// The ODBC modules started for the tests (in the library they start at load).
// Frees a test environment (and everything under it) at the end of a test.
struct TEnvironmentOwner {
  TEnvironmentOwner(int32_t version = SQL_OV_ODBC3) : Env(new TTestEnvironment) {
    Env->SetAttr(SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQLLEN(version)));
    Env->ClearErrors();
  }
  ~TEnvironmentOwner() { Env->Destroy(); }
  TTestConnection& NewConnection() { return static_cast<TTestConnection&>(*Env->CreateConnection()); }
  TTestEnvironment* Env;
};

class ODBCUnitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartODBCModules(); }
};

}  // namespace tarnell::test

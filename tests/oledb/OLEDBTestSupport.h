// The fixture of the OLE DB family's tests: the family's module started, the
// stand-in provider registered over a fresh SQLite file, and every provider
// object released at the end.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "StandinProvider.h"
#include "core/KdProps.h"
#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBModule.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

class OLEDBFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureOLEDBStarted();
    FDatabase = TempPath("standin.db");
    standin::TStandinControl::Instance().Reset(FDatabase);
    standin::RegisterStandinProvider();
    com::SetErrorInfo(0, nullptr);
  }
  void TearDown() override {
    standin::RevokeStandinProvider();
    com::SetErrorInfo(0, nullptr);
    EXPECT_EQ(standin::LiveObjects(), 0) << "provider objects left alive";
    std::remove(FDatabase.c_str());
  }

  static std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "oledb-" + std::to_string(getpid()) + "-" + name;
  }

  // A SQL Server Compact database file of `version` (its header only) in the temporary folder.
  static std::string CompactFile(const std::string& name, uint32_t version) {
    const std::string path = TempPath(name);
    uint8_t header[24] = {};
    std::memcpy(header + 16, &version, 4);
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fwrite(header, 1, sizeof header, file);
      std::fclose(file);
    }
    return path;
  }

  // `connection` connected again, through the stand-in as `provider`.
  static void Reconnect(TMSSQLConnection& connection, TMSProvider provider) {
    connection.Disconnect();
    connection.SetProvider(provider);
    connection.Connect(u"");
  }

  // `connection` connected through the stand-in as SQL Server Compact 3.5 to the file `path`.
  static void ConnectCompact(TMSSQLConnection& connection, const std::string& path) {
    standin::TStandinControl& control = standin::TStandinControl::Instance();
    control.ProviderFriendlyName = u"";
    control.ProviderVersion = u"3.5.8080.0";
    control.DbmsVersion = u"3.5.8080.0";
    connection.SetProvider(TMSProvider::prCompact);
    connection.SetDatabase(Utf8ToUtf16(path));
    connection.Connect(u"");
  }

  // Runs T-SQL on the connector's session through a command of the provider.
  static void RunOnSession(TOLEDBConnector& connector, const char16_t* text) {
    auto create = QueryInterfaceOrRaise<com::IDBCreateCommand>(connector.Session());
    com::ComPtr<com::IUnknown> command;
    ASSERT_EQ(create->CreateCommand(nullptr, com::ICommandText::Iid, command.Put()), com::S_OK);
    auto* commandText = static_cast<com::ICommandText*>(command.Get());
    ASSERT_EQ(commandText->SetCommandText(com::DBGUID_DEFAULT, text), com::S_OK);
    OLEDBCheck(connector.Owner(), commandText->Execute(nullptr, com::GUID_NULL, nullptr, nullptr, nullptr));
  }

  // The rows of a table, as another connection to the database file sees them.
  int CountRows(const std::string& table) const {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(FDatabase.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\"";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return count;
  }

  // The rows of a query as another connection to the database file reads them, each as "v1 v2 ...".
  std::vector<std::string> TableRows(const std::string& sql) const {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(FDatabase.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row += (i ? " " : "") + std::string(text ? text : "NULL");
        }
        rows.push_back(row);
      }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return rows;
  }

  // The row change calls the provider received since the log was last taken
  // (SetData, InsertRow, DeleteRows, Update, Undo), in order.
  static std::vector<std::string> ChangeCalls() {
    std::vector<std::string> changes;
    for (const std::string& entry : standin::TStandinControl::Instance().TakeLog())
      for (const char* call : {"SetData ", "InsertRow ", "DeleteRows ", "Update ", "Undo "})
        if (entry.rfind(call, 0) == 0) changes.push_back(entry);
    return changes;
  }

  std::string FDatabase;
};

// The fixture with a connection of the family, connected through the
// stand-in as SQL Server before each test and disconnected after it.
class OLEDBConnectedFixture : public OLEDBFixture {
 protected:
  void SetUp() override {
    OLEDBFixture::SetUp();
    FConnection.SetProvider(TMSProvider::prSQL);
    FConnection.Connect(u"");
  }
  void TearDown() override {
    FConnection.Disconnect();
    OLEDBFixture::TearDown();
  }

  TMSSQLConnection FConnection;
};

}  // namespace tarnell

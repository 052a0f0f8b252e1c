// A SQL Server connection to the in-process test server, for the tests of
// the connection, commands and record sets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "unit/sqlserver/TdsLoginFixture.h"
#include "unit/sqlserver/TdsParamSupport.h"

namespace tarnell::test {

inline std::unique_ptr<TMSSQLConnection> NewConnection(const WideString& server, int port) {
  auto c = std::make_unique<TMSSQLConnection>();
  c->SetProp(propProvider, static_cast<int32_t>(TMSProvider::prDirect));
  c->SetProp(propServer, server);
  c->SetProp(propPort, int32_t{port});
  c->SetProp(propUsername, Utf8ToUtf16(User));
  c->SetProp(propPassword, Utf8ToUtf16(Password));
  c->SetProp(propConnectionTimeout, int32_t{10});
  return c;
}

inline std::unique_ptr<TMSSQLConnection> NewConnection(const Server& server) {
  return NewConnection(u"127.0.0.1", server.Port());
}

// A connected connection.
inline std::unique_ptr<TMSSQLConnection> Connected(const Server& server) {
  auto c = NewConnection(server);
  c->Connect(u"");
  return c;
}

// A table big (n int, pad nvarchar(400)) of 2^doublings rows: a result of
// many packets.
inline void FillBigTable(TMSSQLConnection& c, int doublings) {
  c.ExecSQL(u"CREATE TABLE big (n int, pad nvarchar(400))");
  c.ExecSQL(u"INSERT INTO big VALUES (1, N'" + WideString(400, u'x') + u"')");
  for (int i = 0; i < doublings; ++i) c.ExecSQL(u"INSERT INTO big SELECT n + 1, pad FROM big");
}

// Every record of an open record set from its start, each field as text
// ("NULL" for null, "0x" and hexadecimal digits for bytes).
inline std::vector<std::vector<std::string>> ReadRows(TKdRecordSet& rs) {
  std::vector<std::vector<std::string>> rows;
  std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
  rs.SetToBegin();
  for (rs.GetNextRecord(rec.get()); !rs.Eof(); rs.GetNextRecord(rec.get())) {
    std::vector<std::string> row;
    for (TFieldDesc* field : rs.Fields()) {
      Variant value;
      rs.GetFieldAsVariant(*field, rec.get(), value);
      if (rs.GetNull(*field, rec.get())) row.push_back("NULL");
      else if (value.IsArray()) row.push_back("0x" + Hex(value.Array()->Data));
      else row.push_back(Utf16ToUtf8(value.AsString()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A command or record set of class T on `connection`, set to `sql`.
template <class T>
std::unique_ptr<T> NewOn(TMSSQLConnection& connection, const WideString& sql) {
  auto object = std::make_unique<T>();
  object->SetConnection(&connection);
  object->SetSQL(sql);
  return object;
}

}  // namespace tarnell::test

#include "odbc/ODBCMSSQLConnection.h"

#include "convert/MSDataTypeMap.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCMSSQLStatement.h"
#include "odbc/ODBCMacros.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCSQLServerConnectionString.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsConnector.h"

namespace tarnell {

TODBCMSSQLConnection::TODBCMSSQLConnection(TODBCEnvironment* owner)
    : TODBCConnection(owner, std::make_unique<TMSSQLConnection>(),
                      &CreateBuilder<TODBCMSSQLConnectionStringBuilder>) {
  // The direct TDS client from the start: its transaction answers
  // InTransaction before the first connect.
  SelectDirectProvider();
}

void TODBCMSSQLConnection::SelectDirectProvider() {
  SQLServerConnection().SetProp(propProvider, Variant(static_cast<int32_t>(TMSProvider::prDirect)));
}

TODBCDescriptors* TODBCMSSQLConnection::CreateDescriptors(TODBCDescriptorType descType) {
  return new TODBCMSSQLDescriptors(this, descType, MetaData());
}

TODBCStatement* TODBCMSSQLConnection::CreateStatement() { return new TODBCMSSQLStatement(this); }

std::unique_ptr<TODBCMetaData> TODBCMSSQLConnection::NewMetaData() const {
  return std::make_unique<TODBCMSSQLMetaData>(Environment()->Version());
}

std::unique_ptr<TODBCMacros> TODBCMSSQLConnection::NewMacros() {
  return std::make_unique<TODBCMSSQLMacros>(this);
}

void TODBCMSSQLConnection::InitDataTypeMapRules() {
  TODBCConnection::InitDataTypeMapRules();
  const auto stringTypes = static_cast<TStringTypes>(StringTypes());
  if (stringTypes == TStringTypes::stDefault) return;
  struct TStringRule {
    uint16_t DBType, Ansi, Unicode;
  };
  static constexpr TStringRule kRules[] = {
      {msChar, dtFixedAStr, dtFixedWStr}, {msVarchar, dtAStr, dtWStr},   {msText, dtMemo, dtWideMemo},
      {msNChar, dtFixedAStr, dtFixedWStr}, {msNVarchar, dtAStr, dtWStr}, {msNText, dtMemo, dtWideMemo},
  };
  TKdMapRules& rules = *DbConnection().DataTypeMap();
  for (const TStringRule& rule : kRules)
    rules.AddRule(u"", rule.DBType, -1, -1, -1, -1, stringTypes == TStringTypes::stUnicode ? rule.Unicode : rule.Ansi,
                  -1, -1, false, u"");
}

TMSSQLConnection& TODBCMSSQLConnection::SQLServerConnection() const {
  return static_cast<TMSSQLConnection&>(DbConnection());
}

void TODBCMSSQLConnection::CheckLinkAlive() { SQLServerConnection().CheckLinkAlive(); }
void TODBCMSSQLConnection::CheckPeerClosed() { SQLServerConnection().CheckPeerClosed(); }

bool TODBCMSSQLConnection::ConnectionDead() const { return !Connected() || SQLServerConnection().LinkLost(); }

bool TODBCMSSQLConnection::OpenedInAnotherProcess() const {
  return Connected() && SQLServerConnection().OpenedInAnotherProcess();
}

void TODBCMSSQLConnection::Connect() {
  SelectDirectProvider();
  // The user name the server knows is asked with the session set-up, or when first wanted.
  SQLServerConnection().SetSessionQuery(GetCurrentSchemaSQL());
  TODBCConnection::Connect();
}

WideString TODBCMSSQLConnection::GetCurrentSchema() {
  if (!Connected()) return {};
  WideString name;
  try {
    name = SQLServerConnection().SessionQueryValue();
  } catch (const Exception&) {
    // The session is busy with another statement's rows: asked again next time.
  }
  return name.empty() ? DbConnection().GetUsername() : name;
}

// A login that names no database lands in the login's default one, which
// the server reports; only a connection that never opened answers "master".
WideString TODBCMSSQLConnection::GetCurrentCatalog() {
  WideString name = TODBCConnection::GetCurrentCatalog();
  if (name.empty() && Connected())
    if (auto* connector = dynamic_cast<TTDS7Connector*>(SQLServerConnection().GetConnector()))
      name = connector->SessionDatabase();
  return name.empty() ? u"master" : name;
}

}  // namespace tarnell

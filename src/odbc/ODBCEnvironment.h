// The environment handle: root of a handle tree, holder of the ODBC version
// the application declared, and the class that answers for the driver and the DBMS.
#pragma once

#include "odbc/ODBCDSN.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCConnection;

class TODBCEnvironment : public TODBCObject {
 public:
  // The handle class and type code CheckHandle tells it by.
  using HandleClass = TODBCEnvironment;
  static constexpr SQLSMALLINT ObjectHandleType = SQL_HANDLE_ENV;

  int32_t Version() const { return FVersion; }
  size_t ConnectionsCount() const { return ChildCount(); }
  TODBCConnection* GetConnection(size_t index) const;

  // A new connection of this environment's connection class, a child of this environment.
  virtual TODBCConnection* CreateConnection() = 0;
  virtual WideString DbmsName() const;

  // What SQLGetInfoW answers for the driver's fixed capabilities. Each class
  // answers the types it knows and passes the others to its base; the base
  // answers 0, empty or False for a type it does not list.
  virtual uint32_t GetSqlLanguageInfo(SQLUSMALLINT infoType) const;
  virtual WideString GetSqlLanguageTerm(SQLUSMALLINT infoType) const;
  virtual bool IsDatabaseSupport(SQLUSMALLINT infoType) const;
  virtual uint32_t GetExecutingInfo(SQLUSMALLINT infoType) const;
  virtual WideString DriverVersionText() const { return u"00.00.0000"; }
  // DriverVersionText as "aa.bb.ccdd".
  WideString DriverVersion() const;

  // The data sources of the ODBC configuration.
  TODBCDSN& DSN() { return FDSN; }
  // Clients recognised by what they ask or set; they change type mappings.
  bool IsMicrosoftSMS() const { return FIsMicrosoftSMS; }
  void SetIsMicrosoftSMS(bool value) { FIsMicrosoftSMS = value; }
  bool IsMicrosoftJet() const { return FIsMicrosoftJet; }
  void SetIsMicrosoftJet(bool value) { FIsMicrosoftJet = value; }

  // The state text a caller of this environment sees: the 2.x form when the
  // declared version is 2 or lower and the state has one.
  const char* GetErrorState(TSQLState code) const;

  // SQLGetEnvAttr, SQLSetEnvAttr, SQLEndTran on the environment.
  void GetAttr(SQLINTEGER attribute, SQLPOINTER value);
  void SetAttr(SQLINTEGER attribute, SQLPOINTER value);
  void EndTran(SQLSMALLINT completionType);

 protected:
  TODBCEnvironment() : TODBCObject(nullptr, ObjectHandleType) {}

 private:
  // `connection` is still one of this environment's, the one whose call lock
  // is `lock` (held by the caller).
  bool HasConnection(const TODBCConnection& connection, const TCallLockRef& lock) const;

  int32_t FVersion = 0;  // SQL_ATTR_ODBC_VERSION; 0 until set
  TODBCDSN FDSN;
  bool FIsMicrosoftSMS = false;
  bool FIsMicrosoftJet = false;
};

// The environment class that SQLAllocHandle instantiates, set once at start-up.
using TEnvironmentFactory = TODBCEnvironment* (*)();
void RegisterEnvironmentClass(TEnvironmentFactory factory);
// A new environment of the registered class; raises when none is registered.
TODBCEnvironment* CreateEnvironment();

}  // namespace tarnell

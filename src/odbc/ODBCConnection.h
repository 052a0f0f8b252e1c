// The connection handle, a child of its environment. It owns one database
// connection of the data-access core, holds the ODBC connection attributes,
// turns connection strings and DSNs into that connection's settings through
// its connection-string builder, and runs transactions by ODBC rules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/FormatSettings.h"
#include "core/KdConnection.h"
#include "core/KdConnectionString.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConnectionString.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCDescriptors;
class TODBCEnvironment;
class TODBCMacros;
class TODBCMetaData;
class TODBCStatement;
enum class TODBCDescriptorType : uint8_t;

// How the last connection string named its source (SQL_DATA_SOURCE_NAME).
enum class TConnectType : uint8_t { ctDriver, ctDSN, ctFileDSN, ctSaveFile };

class TODBCConnection : public TODBCObject {
 public:
  // The handle class and type code CheckHandle tells it by.
  using HandleClass = TODBCConnection;
  static constexpr SQLSMALLINT ObjectHandleType = SQL_HANDLE_DBC;

  TODBCEnvironment* Environment() const;

  // ---- connection string ----
  // The settings written back as text (SQLDriverConnectW's completed text):
  // defaults and every secret but the password (PWD) left out.
  WideString GetConnectionString();
  // A text different from the current one disconnects, then is applied; on
  // failure the previous settings stay and the failure passes on. Keywords
  // no table knows are recorded as 01S00 without a message.
  void SetConnectionString(const WideString& value);
  // The targets (driver, DSN, file DSN, save file) and the other pairs of a text.
  TODBCConnectionTargets DetectConnectionStringType(WideStringView text) const;
  // The builder's callbacks: the handle's own codes, else the database connection's.
  virtual Variant GetConnectionParam(int code);
  virtual void SetConnectionParam(int code, const Variant& value);

  // ---- the database connection ----
  TKdConnection& DbConnection() const;
  virtual bool Connected() const;
  virtual void Connect();
  virtual void Disconnect();
  virtual WideString GetCurrentCatalog();
  virtual void SetCurrentCatalog(const WideString& value);
  virtual WideString GetCurrentSchema() { return {}; }
  virtual WideString GetServerVersion();
  // Field `fieldNo` (from 1) of the first row of `sql`; Null without a row.
  Variant SelectValue(const WideString& sql, int fieldNo);
  WideString Server() const;
  WideString Username();
  int32_t Timeout() const;
  void SetTimeout(int32_t seconds);
  WideString GetDefaultCollation();
  virtual WideString GetDbmsName();
  virtual char16_t GetIdentifierQuoteChar() const { return u'"'; }
  virtual bool CanDescribeParamAfterPrepare() const { return false; }
  virtual bool UnsignedTypesSupported() const { return false; }

  // ---- transactions ----
  virtual bool InTransaction() const;
  // Before a statement executes: nothing in autocommit mode or inside the
  // open transaction, else begins one.
  void StartTransaction();
  // The open transaction's end on the server; the cursors are the caller's
  // (EndTransaction, SetAutocommit): a response still arriving would hold the
  // session.
  virtual void Commit();
  virtual void Rollback();
  // SQLEndTran: every cursor of the connection closed (SQL_CB_CLOSE), then
  // the open transaction, if any, committed or rolled back.
  void EndTransaction(bool commit);
  // Raises a link failure when the connection to the server is known lost.
  virtual void CheckLinkAlive() {}
  // Before an answer given without the server: raises a link failure, and gives the
  // session up, when the server has closed its link since the last request.
  virtual void CheckPeerClosed() {}
  // Not connected, or the connection to the server is known lost (what
  // SQL_ATTR_CONNECTION_DEAD answers).
  virtual bool ConnectionDead() const { return !Connected(); }
  // This process is a child made by fork and the session its parent's: the
  // child may free the handle, not use the session (its transaction is the
  // parent's, so a disconnect neither ends nor waits for it).
  virtual bool OpenedInAnotherProcess() const { return false; }
  bool Autocommit() const { return FAutocommit; }
  // Switching autocommit on inside a transaction commits it.
  void SetAutocommit(bool value);
  uint32_t TransactionIsolation() const { return FTransactionIsolation; }
  // An ODBC isolation value (1, 2, 4 or 8); any other raises and changes nothing.
  void SetTransactionIsolation(uint32_t value);

  // ---- ODBC attributes (SQLGetConnectAttrW / SQLSetConnectAttrW) ----
  // Text values in `form`.
  void GetAttr(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength,
               TTextForm form);
  SQLRETURN SetAttr(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);
  // The attributes whose values are text.
  static bool IsTextAttribute(SQLINTEGER attribute);

  // ---- what SQLGetInfoW and the diagnostics read ----
  TConnectType ConnectType() const { return FConnectType; }
  const WideString& DSN() const { return FDSN; }
  // SQLConnectW names its data source without a DSN keyword.
  void SetConnectedDSN(const WideString& dsn);
  // The data source by connect type (SQL_DATA_SOURCE_NAME).
  WideString DataSourceName() const;
  WideString ServerName() const { return Server(); }
  uint32_t QueryTimeout() const { return FQueryTimeout; }
  const TFormatSettings& CustomFormatSettings() const { return FCustomFormatSettings; }
  bool MetadataID() const { return FMetadataID; }
  // How the catalog functions read a name argument given as a null pointer
  // or as an empty text.
  bool AllowNullStringsInMetadata() const { return FAllowNullStringsInMetadata; }
  bool EmptyStringsAsNullInMetadata() const { return FEmptyStringsAsNullInMetadata; }
  // The "String Types" setting (a TStringTypes value).
  int32_t StringTypes() const { return FStringTypes; }
  // Recognises the client that asks the Microsoft SMS sequence of info types.
  void DetectMicrosoftSMS(SQLUSMALLINT infoType);
  void DetectMicrosoftJet(const WideString& value);

  // ---- factories ----
  // The catalog object (type information, size rules), made on first use;
  // it outlives every child of the connection.
  const TODBCMetaData& MetaData();
  // The escape rewriter of the dialect, made on first use; it keeps no state,
  // so the connection's statements share it (also across threads).
  TODBCMacros& GetMacros();
  // A new descriptor of this connection's descriptor class, owned by it.
  virtual TODBCDescriptors* CreateDescriptors(TODBCDescriptorType descType);
  // A new statement of this connection's dialect, owned by it; none where no dialect is built.
  virtual TODBCStatement* CreateStatement() { return nullptr; }

 protected:
  // `connection` is the database connection the handle owns; `builderClass`
  // makes the handle's connection-string builder.
  TODBCConnection(TODBCEnvironment* owner, std::unique_ptr<TKdConnection> connection,
                  TConnectionStringBuilderClass builderClass);
  ~TODBCConnection() override;

  virtual WideString GetCurrentSchemaSQL() { return {}; }
  virtual WideString GetDefaultCollationSQL();
  virtual int32_t GetDefaultLoginTimeout() const { return 15; }
  virtual uint32_t GetDefaultQueryTimeout() const { return 0; }
  // Rules of how server types map to internal types: here every rule of the
  // database connection is removed.
  virtual void InitDataTypeMapRules();
  // The catalog object of the connection's dialect.
  virtual std::unique_ptr<TODBCMetaData> NewMetaData() const;
  // The escape rewriter of the connection's dialect.
  virtual std::unique_ptr<TODBCMacros> NewMacros();

 private:
  // Closes the cursor of every statement, or of those whose response is still
  // arriving (HoldsSession), as SQLCloseCursor does: the rest of a response is
  // cut and dropped, so a request can go on the session. Under the
  // connection's call lock. Answers the statements whose cursor was open.
  std::vector<TODBCStatement*> CloseCursors(bool holdingOnly);
  TODBCConnectionStringBuilder& Builder() const;
  TKdIsolationLevel GetIsolationLevel() const;
  void InitCustomFormatSettings();
  void SetTarget(WideString& field, const Variant& value, TConnectType type);

  WideString FDSN, FFileDSN, FDriver, FSaveFile;
  WideString FConnectionString;
  TConnectType FConnectType = TConnectType::ctDriver;
  std::unique_ptr<TKdConnection> FConnection;
  std::unique_ptr<TConnectionStringBuilder> FConnectionStringBuilder;
  uint32_t FTransactionIsolation = SQL_TXN_READ_COMMITTED;
  bool FAutocommit = true;
  bool FReadOnly = false;
  bool FMetadataID = false;
  uint32_t FQueryTimeout = 0;
  // The login time-out the application set as an attribute (0 waits without
  // end); it outlives a connection string that names no time-out of its own.
  std::optional<int32_t> FLoginTimeoutAttribute;
  // SQL_ATTR_CURRENT_CATALOG as last set, also before connecting.
  std::optional<WideString> FCatalogAttribute;
  int32_t FMicrosoftSMSDetector = 0;
  int32_t FMicrosoftSMSDetectorFails = 0;
  WideString FDefaultCollation;
  bool FAllowNullStringsInMetadata = true;
  bool FEmptyStringsAsNullInMetadata = false;
  bool FRegionalNumberSettings = false;
  bool FRegionalDateTimeSettings = false;
  TFormatSettings FCustomFormatSettings;
  int32_t FStringTypes = 0;
  std::unique_ptr<TODBCMetaData> FMetaData;
  std::unique_ptr<TODBCMacros> FMacros;
  std::once_flag FMacrosMade;
};

// SQLEndTran on a connection handle.
SQLRETURN EndConnectionTransaction(SQLHDBC handle, SQLSMALLINT completionType);

}  // namespace tarnell

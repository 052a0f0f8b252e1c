// The OLE DB interfaces and structures of the COM-like layer that the OLE DB
// class family calls and the providers implement: data source, session,
// properties, transactions, commands, rowsets, accessors and streams. Field
// order follows OLE DB; sizes are this platform's (64-bit pointers and
// lengths), never the 32-bit layouts.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"
#include "platform/ComErrors.h"
#include "platform/ComVariant.h"

namespace tarnell::com {

using DBPROPID = uint32_t;
using DBPROPOPTIONS = uint32_t;
using DBPROPSTATUS = uint32_t;
using ISOLEVEL = int32_t;
using DBLENGTH = uint64_t;
using DBORDINAL = uint64_t;
using DBCOUNTITEM = uint64_t;
using DBROWCOUNT = int64_t;
using DBROWOFFSET = int64_t;
using DBBYTEOFFSET = uint64_t;
using DBTYPE = uint16_t;
using DBSTATUS = uint32_t;
using HROW = uintptr_t;
using HACCESSOR = uintptr_t;
using HCHAPTER = uintptr_t;
using DBPARAMIO = uint32_t;
using DBPART = uint32_t;
using DBMEMOWNER = uint32_t;
using DBACCESSORFLAGS = uint32_t;
using DBBINDSTATUS = uint32_t;
using DBCOLUMNFLAGS = uint32_t;

// ---- Result codes -------------------------------------------------------------
inline constexpr HRESULT DB_E_ERRORSOCCURRED = MakeHResult(0x80040E21);
inline constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHResult(0x80040E14);
inline constexpr HRESULT DB_E_CANCELED = MakeHResult(0x80040E4E);
inline constexpr HRESULT DB_E_NOTSUPPORTED = MakeHResult(0x80040E53);
inline constexpr HRESULT DB_E_NOCOMMAND = MakeHResult(0x80040E0C);
inline constexpr HRESULT DB_E_NOTABLE = MakeHResult(0x80040E37);
inline constexpr HRESULT DB_E_BADACCESSORHANDLE = MakeHResult(0x80040E00);
inline constexpr HRESULT DB_E_BADBOOKMARK = MakeHResult(0x80040E0E);
// A fetch's start (bookmark and offset) lies more than one row outside the rowset.
inline constexpr HRESULT DB_E_BADSTARTPOSITION = MakeHResult(0x80040E1E);
inline constexpr HRESULT DB_E_BADROWHANDLE = MakeHResult(0x80040E04);
inline constexpr HRESULT DB_E_OBJECTOPEN = MakeHResult(0x80040E05);
// A resource limit stopped the execution (the command's time-out).
inline constexpr HRESULT DB_E_ABORTLIMITREACHED = MakeHResult(0x80040E31);
inline constexpr HRESULT XACT_E_NOTRANSACTION = MakeHResult(0x8004D00E);
inline constexpr HRESULT XACT_E_ISOLATIONLEVEL = MakeHResult(0x8004D008);
inline constexpr HRESULT DB_S_ERRORSOCCURRED = MakeHResult(0x00040EDA);
inline constexpr HRESULT DB_S_MULTIPLECHANGES = MakeHResult(0x00040EDC);
inline constexpr HRESULT DB_S_ENDOFROWSET = MakeHResult(0x00040EC6);
// A fetch obtained fewer rows than asked: more would pass the rowset's limit of open rows.
inline constexpr HRESULT DB_S_ROWLIMITEXCEEDED = MakeHResult(0x00040EC0);
inline constexpr HRESULT DB_S_NORESULT = MakeHResult(0x00040EC9);
inline constexpr HRESULT DB_S_TYPEINFOOVERRIDDEN = MakeHResult(0x00040EC2);
inline constexpr HRESULT DB_S_ASYNCHRONOUS = MakeHResult(0x00040ED0);
inline constexpr HRESULT DB_E_NOTPREPARED = MakeHResult(0x80040E4A);

// ---- Properties -------------------------------------------------------------
inline constexpr DBPROPOPTIONS DBPROPOPTIONS_REQUIRED = 0;
inline constexpr DBPROPOPTIONS DBPROPOPTIONS_OPTIONAL = 1;
inline constexpr DBPROPSTATUS DBPROPSTATUS_OK = 0;
inline constexpr DBPROPSTATUS DBPROPSTATUS_NOTSUPPORTED = 1;
inline constexpr DBPROPSTATUS DBPROPSTATUS_BADVALUE = 2;
inline constexpr DBPROPSTATUS DBPROPSTATUS_NOTSET = 6;

// The identifier of a column or property target; the null DBID names nothing.
struct DBID {
  union {
    GUID guid;
    GUID* pguid;
  } uGuid{};
  uint32_t eKind = 0;
  union {
    OLECHAR* pwszName;
    ULONG ulPropid;
  } uName{};
};

struct DBPROP {
  DBPROPID dwPropertyID = 0;
  DBPROPOPTIONS dwOptions = 0;
  DBPROPSTATUS dwStatus = 0;
  DBID colid;
  VARIANT vValue;
};

struct DBPROPSET {
  DBPROP* rgProperties = nullptr;
  ULONG cProperties = 0;
  GUID guidPropertySet;
};

struct DBPROPIDSET {
  DBPROPID* rgPropertyIDs = nullptr;
  ULONG cPropertyIDs = 0;
  GUID guidPropertySet;
};

// The properties of one parameter of a command.
struct SSPARAMPROPS {
  DBORDINAL iOrdinal = 0;
  ULONG cPropertySets = 0;
  DBPROPSET* rgPropertySets = nullptr;
};

// Property sets.
inline constexpr GUID DBPROPSET_DBINIT = MakeGuid("{C8B522BC-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBPROPSET_DATASOURCE = MakeGuid("{C8B522BA-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBPROPSET_DATASOURCEINFO = MakeGuid("{C8B522BB-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBPROPSET_SESSION = MakeGuid("{C8B522C6-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBPROPSET_ROWSET = MakeGuid("{C8B522BE-5CF3-11CE-ADE5-00AA0044773D}");
// Rowset properties (DBPROPSET_ROWSET).
inline constexpr DBPROPID DBPROP_ABORTPRESERVE = 2, DBPROP_BOOKMARKS = 14, DBPROP_CANFETCHBACKWARDS = 18,
                          DBPROP_CANHOLDROWS = 19, DBPROP_COMMITPRESERVE = 35, DBPROP_IMMOBILEROWS = 47,
                          DBPROP_LITERALBOOKMARKS = 67, DBPROP_MAXOPENROWS = 71, DBPROP_OTHERINSERT = 87,
                          DBPROP_OTHERUPDATEDELETE = 88, DBPROP_OWNINSERT = 89, DBPROP_OWNUPDATEDELETE = 90,
                          DBPROP_QUICKRESTART = 99, DBPROP_REMOVEDELETED = 102, DBPROP_SERVERCURSOR = 108,
                          DBPROP_IColumnsRowset = 123, DBPROP_IRowsetChange = 127, DBPROP_IRowsetLocate = 130,
                          DBPROP_IRowsetResynch = 132, DBPROP_IRowsetScroll = 133, DBPROP_IRowsetUpdate = 134,
                          DBPROP_CHANGEINSERTEDROWS = 188, DBPROP_IMultipleResults = 217,
                          DBPROP_ACCESSORDER = 231, DBPROP_UNIQUEROWS = 238, DBPROP_SERVERDATAONINSERT = 239,
                          DBPROP_HIDDENCOLUMNS = 258;
inline constexpr GUID DBPROPSET_SQLSERVERDBINIT = MakeGuid("{5CF4CA10-EF21-11D0-97E7-00C04FC2AD98}");
inline constexpr GUID DBPROPSET_SSCE_DBINIT = MakeGuid("{2B9AB5BA-4F6C-4DDD-BF18-24DD4BD41848}");
inline constexpr GUID DBPROPSET_SSCE_SESSION = MakeGuid("{22FE7D33-5E5C-4A45-B723-8BED2374A06B}");

// Transaction isolation levels (ISOLEVEL) and commit options.
inline constexpr ISOLEVEL ISOLATIONLEVEL_READUNCOMMITTED = 0x100;
inline constexpr ISOLEVEL ISOLATIONLEVEL_READCOMMITTED = 0x1000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_REPEATABLEREAD = 0x10000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SERIALIZABLE = 0x100000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SNAPSHOT = 0x1000000;
inline constexpr DWORD XACTTC_SYNC = 2;

// Schema rowsets.
inline constexpr GUID DBSCHEMA_PROCEDURE_PARAMETERS = MakeGuid("{C8B522B8-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_CATALOGS = MakeGuid("{C8B52211-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_TABLES = MakeGuid("{C8B52229-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_TABLE_CONSTRAINTS = MakeGuid("{C8B5221A-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_COLUMNS = MakeGuid("{C8B52214-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_INDEXES = MakeGuid("{C8B5221E-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_PROCEDURES = MakeGuid("{C8B52224-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_COLUMN_PRIVILEGES = MakeGuid("{C8B52221-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_FOREIGN_KEYS = MakeGuid("{C8B522C4-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_KEY_COLUMN_USAGE = MakeGuid("{C8B52218-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_PRIMARY_KEYS = MakeGuid("{C8B522C5-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_PROVIDER_TYPES = MakeGuid("{C8B5222C-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_SCHEMATA = MakeGuid("{C8B52225-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_STATISTICS = MakeGuid("{C8B52227-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_TABLES_INFO = MakeGuid("{C8B522E0-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_TABLE_PRIVILEGES = MakeGuid("{C8B52222-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_CHECK_CONSTRAINTS = MakeGuid("{C8B52215-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_CHECK_CONSTRAINTS_BY_TABLE = MakeGuid("{C8B52301-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_CONSTRAINT_COLUMN_USAGE = MakeGuid("{C8B52216-5CF3-11CE-ADE5-00AA0044773D}");
inline constexpr GUID DBSCHEMA_TABLE_STATISTICS = MakeGuid("{C8B522FF-5CF3-11CE-ADE5-00AA0044773D}");
// The SQL Server providers' own schema rowsets.
inline constexpr GUID DBSCHEMA_LINKEDSERVERS = MakeGuid("{9093CAF4-2EAC-11D1-9809-00C04FC2AD98}");
inline constexpr GUID DBSCHEMA_SQL_ASSEMBLIES = MakeGuid("{7C1112C8-C2D3-4F6E-949A-983D38A58F46}");
inline constexpr GUID DBSCHEMA_SQL_ASSEMBLY_DEPENDENCIES = MakeGuid("{CB0F837B-974C-41B8-909D-649CAF45AD2F}");
inline constexpr GUID DBSCHEMA_SQL_USER_TYPES = MakeGuid("{F1198BD8-A424-4EA3-8D4C-607EEE2BAB60}");
inline constexpr GUID DBSCHEMA_XML_COLLECTIONS = MakeGuid("{56BFAD8C-6E8F-480D-91DE-3516D99A5D10}");
inline constexpr GUID DBSCHEMA_SQL_TABLE_TYPES = MakeGuid("{4E26CDE7-AAA4-41ED-93DD-376E6D409C17}");
inline constexpr GUID DBSCHEMA_SQL_TABLE_TYPE_PRIMARY_KEYS = MakeGuid("{9738FAEA-31E8-4F63-AE0D-613316418CDD}");
inline constexpr GUID DBSCHEMA_SQL_TABLE_TYPE_COLUMNS = MakeGuid("{A663D94B-DDF7-4A7F-A537-D61F12365D7C}");

// The default dialect of a command text.
inline constexpr GUID DBGUID_DEFAULT = MakeGuid("{C8B521FB-5CF3-11CE-ADE5-00AA0044773D}");

// ---- Data source and session ----------------------------------------------------
struct IDBInitialize : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A8B-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT Initialize() = 0;
  virtual HRESULT Uninitialize() = 0;
};

struct IDBProperties : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A8A-2A1C-11CE-ADE5-00AA0044773D}");
  // The returned sets, their property arrays and values belong to the caller
  // (task memory; the values are cleared with VariantClear).
  virtual HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) = 0;
  virtual HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) = 0;
};

struct IDBCreateSession : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A5D-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT CreateSession(IUnknown* outer, const IID& iid, IUnknown** session) = 0;
};

struct IDBDataSourceAdmin : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A7A-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT CreateDataSource(ULONG setCount, DBPROPSET sets[], IUnknown* outer, const IID& iid,
                                   IUnknown** session) = 0;
};

struct ISessionProperties : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A85-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) = 0;
  virtual HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) = 0;
};

struct IDBSchemaRowset : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A7B-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT GetRowset(IUnknown* outer, const GUID& schema, ULONG restrictionCount, const VARIANT restrictions[],
                            const IID& iid, ULONG setCount, DBPROPSET sets[], IUnknown** rowset) = 0;
};

// ---- Transactions -------------------------------------------------------------
struct BOID {
  uint8_t rgb[16];
};

struct ITransaction : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0FB15084-AF41-11CE-BD2B-204C4F4F5020}");
  virtual HRESULT Commit(BOOL retaining, DWORD commitFlags, DWORD resourceFlags) = 0;
  virtual HRESULT Abort(BOID* reason, BOOL retaining, BOOL async) = 0;
};

struct ITransactionOptions;

struct ITransactionLocal : ITransaction {
  using Base = ITransaction;
  static constexpr IID Iid = MakeGuid("{0C733A5F-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT StartTransaction(ISOLEVEL level, ULONG isoFlags, ITransactionOptions* options,
                                   ULONG* transactionLevel) = 0;
};

struct ITransactionJoin : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A5E-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT JoinTransaction(IUnknown* coordinator, ISOLEVEL level, ULONG isoFlags,
                                  ITransactionOptions* options) = 0;
};

// ---- Streams ------------------------------------------------------------------
struct ISequentialStream : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A30-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT Read(void* buffer, ULONG count, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG count, ULONG* written) = 0;
};

// ---- Commands -----------------------------------------------------------------
struct DBPARAMS {
  void* pData = nullptr;
  DBCOUNTITEM cParamSets = 0;
  HACCESSOR hAccessor = 0;
};

struct IDBCreateCommand : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A1D-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT CreateCommand(IUnknown* outer, const IID& iid, IUnknown** command) = 0;
};

struct ICommand : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A63-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT Cancel() = 0;
  // `rowset` may be null when no result is wanted; `iid` GUID_NULL likewise.
  virtual HRESULT Execute(IUnknown* outer, const IID& iid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                          IUnknown** rowset) = 0;
};

struct ICommandText : ICommand {
  using Base = ICommand;
  static constexpr IID Iid = MakeGuid("{0C733A27-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT GetCommandText(GUID* dialect, OLECHAR** text) = 0;
  virtual HRESULT SetCommandText(const GUID& dialect, const OLECHAR* text) = 0;
};

struct ICommandPrepare : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A26-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT Prepare(ULONG expectedRuns) = 0;
  virtual HRESULT Unprepare() = 0;
};

using DB_UPARAMS = uint64_t;
using DBPARAMFLAGS = uint32_t;
inline constexpr DBPARAMFLAGS DBPARAMFLAGS_ISINPUT = 0x1;
inline constexpr DBPARAMFLAGS DBPARAMFLAGS_ISOUTPUT = 0x2;
inline constexpr DBPARAMFLAGS DBPARAMFLAGS_ISSIGNED = 0x10;
inline constexpr DBPARAMFLAGS DBPARAMFLAGS_ISNULLABLE = 0x40;
inline constexpr DBPARAMFLAGS DBPARAMFLAGS_ISLONG = 0x80;

// A parameter as the provider describes it.
struct DBPARAMINFO {
  DBPARAMFLAGS dwFlags = 0;
  DBORDINAL iOrdinal = 0;
  OLECHAR* pwszName = nullptr;
  void* pTypeInfo = nullptr;
  DBLENGTH ulParamSize = 0;
  uint16_t wType = 0;
  uint8_t bPrecision = 0;
  uint8_t bScale = 0;
};

// A parameter as the consumer describes it to the provider.
struct DBPARAMBINDINFO {
  const OLECHAR* pwszDataSourceType = nullptr;
  const OLECHAR* pwszName = nullptr;
  DBLENGTH ulParamSize = 0;
  DBPARAMFLAGS dwFlags = 0;
  uint8_t bPrecision = 0;
  uint8_t bScale = 0;
};

struct ICommandWithParameters : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A64-2A1C-11CE-ADE5-00AA0044773D}");
  // The array and the name buffer are task memory the caller frees.
  virtual HRESULT GetParameterInfo(DB_UPARAMS* count, DBPARAMINFO** info, OLECHAR** names) = 0;
  virtual HRESULT MapParameterNames(DB_UPARAMS count, const OLECHAR* names[], DBORDINAL ordinals[]) = 0;
  // No parameters: the provider forgets what it was told.
  virtual HRESULT SetParameterInfo(DB_UPARAMS count, const DB_UPARAMS ordinals[], const DBPARAMBINDINFO info[]) = 0;
};

// SQL Server providers: properties of single parameters (a table-valued
// parameter's type), in DBPROPSET_SQLSERVERPARAMETER.
struct ISSCommandWithParameters : ICommandWithParameters {
  using Base = ICommandWithParameters;
  static constexpr IID Iid = MakeGuid("{EEC30162-6087-467C-B995-7C523CE96561}");
  virtual HRESULT GetParameterProperties(DB_UPARAMS* count, SSPARAMPROPS** properties) = 0;
  virtual HRESULT SetParameterProperties(DB_UPARAMS count, SSPARAMPROPS properties[]) = 0;
};
inline constexpr GUID DBPROPSET_SQLSERVERPARAMETER = MakeGuid("{FEE09128-A67D-47EA-8D40-24A1D4737E8D}");
// A table-valued parameter's type (schema, name) and the ordinals of its
// columns whose values the server makes (VT_ARRAY | VT_UI2), not the rows.
inline constexpr DBPROPID SSPROP_PARAM_TYPE_SCHEMANAME = 39, SSPROP_PARAM_TYPE_TYPENAME = 40,
                          SSPROP_PARAM_TABLE_DEFAULT_COLUMNS = 41;

struct ICommandProperties : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A79-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) = 0;
  virtual HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) = 0;
};

struct IRowsetInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A55-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) = 0;
};

// ---- Accessors, rowsets and results -----------------------------------------------
inline constexpr DBPART DBPART_VALUE = 1;
inline constexpr DBPART DBPART_LENGTH = 2;
inline constexpr DBPART DBPART_STATUS = 4;
inline constexpr DBACCESSORFLAGS DBACCESSOR_ROWDATA = 2;
inline constexpr DBACCESSORFLAGS DBACCESSOR_PARAMETERDATA = 4;
inline constexpr DBBINDSTATUS DBBINDSTATUS_OK = 0;
// A row accessor binds more than one storage object, which the provider does not allow.
inline constexpr DBBINDSTATUS DBBINDSTATUS_MULTIPLESTORAGE = 6;
inline constexpr DBPARAMIO DBPARAMIO_INPUT = 1;
inline constexpr DBPARAMIO DBPARAMIO_OUTPUT = 2;
inline constexpr DBSTATUS DBSTATUS_S_OK = 0;
inline constexpr DBSTATUS DBSTATUS_E_BADACCESSOR = 1;
inline constexpr DBSTATUS DBSTATUS_E_CANTCONVERTVALUE = 2;
inline constexpr DBSTATUS DBSTATUS_S_ISNULL = 3;
inline constexpr DBSTATUS DBSTATUS_S_TRUNCATED = 4;
inline constexpr DBSTATUS DBSTATUS_E_DATAOVERFLOW = 6;
inline constexpr DBSTATUS DBSTATUS_S_IGNORE = 13;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISBOOKMARK = 0x1;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_WRITEUNKNOWN = 0x8;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISFIXEDLENGTH = 0x10;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISNULLABLE = 0x20;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_MAYBENULL = 0x40;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISLONG = 0x80;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISROWVER = 0x200;
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_KEYCOLUMN = 0x8000;
inline constexpr uint32_t DBKIND_GUID_NAME = 0;
inline constexpr uint32_t DBKIND_NAME = 2;
// The SQL Server providers' rowset class of a table-valued parameter (DBKIND_GUID_NAME's GUID).
inline constexpr GUID CLSID_ROWSET_TVP = MakeGuid("{C7EF28D5-7BEE-443F-86DA-E3984FCD4DF9}");
inline constexpr DWORD STGM_READ = 0;
inline constexpr DWORD STGM_READWRITE = 2;

// An object a binding asks for in place of the value (a stream).
struct DBOBJECT {
  DWORD dwFlags = 0;
  IID iid;
};

struct DBBINDING {
  DBORDINAL iOrdinal = 0;
  DBBYTEOFFSET obValue = 0;
  DBBYTEOFFSET obLength = 0;
  DBBYTEOFFSET obStatus = 0;
  void* pTypeInfo = nullptr;
  DBOBJECT* pObject = nullptr;
  void* pBindExt = nullptr;
  DBPART dwPart = 0;
  DBMEMOWNER dwMemOwner = 0;
  DBPARAMIO eParamIO = 0;
  DBLENGTH cbMaxLen = 0;
  DWORD dwFlags = 0;
  DBTYPE wType = 0;
  uint8_t bPrecision = 0;
  uint8_t bScale = 0;
};

struct DBCOLUMNINFO {
  OLECHAR* pwszName = nullptr;
  void* pTypeInfo = nullptr;
  DBORDINAL iOrdinal = 0;
  DBCOLUMNFLAGS dwFlags = 0;
  DBLENGTH ulColumnSize = 0;
  DBTYPE wType = 0;
  uint8_t bPrecision = 0;
  uint8_t bScale = 0;
  DBID columnid;
};

// An exact number: precision, scale, sign (1 positive), magnitude little-endian.
struct DB_NUMERIC {
  uint8_t precision = 0;
  uint8_t scale = 0;
  uint8_t sign = 1;
  uint8_t val[16] = {};
};
static_assert(sizeof(DB_NUMERIC) == 19);

struct DBTIMESTAMP {
  int16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint32_t fraction = 0;  // nanoseconds
};
static_assert(sizeof(DBTIMESTAMP) == 16);

struct IAccessor : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A8C-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[],
                                 DBLENGTH rowSize, HACCESSOR* accessor, DBBINDSTATUS statuses[]) = 0;
  virtual HRESULT ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) = 0;
};

struct IRowset : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A7C-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT GetData(HROW row, HACCESSOR accessor, void* data) = 0;
  // `rows` points at the caller's array of at least |count| handles.
  virtual HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                              HROW** rows) = 0;
  virtual HRESULT ReleaseRows(DBCOUNTITEM count, const HROW rows[], void* options, ULONG refCounts[],
                              DWORD statuses[]) = 0;
};

// The special bookmarks of one byte: the first and the last row.
inline constexpr uint8_t DBBMK_FIRST = 1;
inline constexpr uint8_t DBBMK_LAST = 2;
// A binding of the bookmark column (ordinal 0) on a rowset with bookmarks.
inline constexpr DWORD DBBINDFLAG_BOOKMARK = 1;
using DBBKMARK = uint64_t;
using HWATCHREGION = uintptr_t;

// A rowset whose rows are reached by bookmark: a server cursor.
struct IRowsetLocate : IRowset {
  using Base = IRowset;
  static constexpr IID Iid = MakeGuid("{0C733A7D-2A1C-11CE-ADE5-00AA0044773D}");
  // The rows from the one `offset` rows after the bookmarked row; a negative
  // `count` reads backwards. `rows` as for GetNextRows.
  virtual HRESULT GetRowsAt(HWATCHREGION region, HCHAPTER chapter, DBBKMARK bookmarkSize, const uint8_t* bookmark,
                            DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained, HROW** rows) = 0;
};

// Changes to a rowset's rows: immediate, or pending until IRowsetUpdate::Update.
struct IRowsetChange : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A05-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT DeleteRows(HCHAPTER chapter, DBCOUNTITEM count, const HROW rows[], DWORD statuses[]) = 0;
  // The values the accessor binds in `data` into the row.
  virtual HRESULT SetData(HROW row, HACCESSOR accessor, void* data) = 0;
  // A new row of the values the accessor binds; its handle in `row` when asked for.
  virtual HRESULT InsertRow(HCHAPTER chapter, HACCESSOR accessor, void* data, HROW* row) = 0;
};

// A rowset in deferred update mode: changes wait for Update, or are undone.
struct IRowsetUpdate : IRowsetChange {
  using Base = IRowsetChange;
  static constexpr IID Iid = MakeGuid("{0C733A6D-2A1C-11CE-ADE5-00AA0044773D}");
  // `rows` and the out arrays as OLE DB gives them; the out arrays are task memory.
  virtual HRESULT Undo(HCHAPTER chapter, DBCOUNTITEM count, const HROW rows[], DBCOUNTITEM* undone,
                       HROW** undoneRows, DWORD** statuses) = 0;
  virtual HRESULT Update(HCHAPTER chapter, DBCOUNTITEM count, const HROW rows[], DBCOUNTITEM* updated,
                         HROW** updatedRows, DWORD** statuses) = 0;
};

struct IColumnsInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A11-2A1C-11CE-ADE5-00AA0044773D}");
  // The array and the string buffer are task memory the caller frees.
  virtual HRESULT GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, OLECHAR** strings) = 0;
};

// The columns rowset: one row per column of a rowset (DBCOLUMN_NAME, the base
// catalog, schema, table and column names, the type, size and flags, ...).
struct IColumnsRowset : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A10-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT GetAvailableColumns(DBORDINAL* count, DBID** columns) = 0;
  virtual HRESULT GetColumnsRowset(IUnknown* outer, DBORDINAL optionalCount, const DBID optional[], const IID& iid,
                                   ULONG setCount, DBPROPSET sets[], IUnknown** rowset) = 0;
};

using DBASYNCHOP = uint32_t;
using DBASYNCHPHASE = uint32_t;
inline constexpr DBASYNCHOP DBASYNCHOP_OPEN = 0;
inline constexpr DBASYNCHPHASE DBASYNCHPHASE_COMPLETE = 1;
inline constexpr DBASYNCHPHASE DBASYNCHPHASE_POPULATION = 2;

// The status of an execution that runs on after ICommand::Execute returned
// DB_S_ASYNCHRONOUS (SQL Server providers).
struct ISSAsynchStatus : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{1FF1F743-8BB0-4C00-ACC4-C10E43B08FC1}");
  virtual HRESULT Abort(HCHAPTER chapter, DBASYNCHOP operation) = 0;
  virtual HRESULT GetStatus(HCHAPTER chapter, DBASYNCHOP operation, DBCOUNTITEM* progress,
                            DBCOUNTITEM* progressMax, DBASYNCHPHASE* phase, OLECHAR** statusText) = 0;
  // DB_S_ASYNCHRONOUS while it runs after `milliseconds`; else the execution's result.
  virtual HRESULT WaitForAsynchCompletion(DWORD milliseconds) = 0;
};

struct IMultipleResults : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A90-2A1C-11CE-ADE5-00AA0044773D}");
  // DB_S_NORESULT when no result is left.
  virtual HRESULT GetResult(IUnknown* outer, DBROWOFFSET reserved, const IID& iid, DBROWCOUNT* rowsAffected,
                            IUnknown** rowset) = 0;
};

// ---- Opening tables and fast load -------------------------------------------------
inline constexpr GUID DBPROPSET_SQLSERVERROWSET = MakeGuid("{5CF4CA11-EF21-11D0-97E7-00C04FC2AD98}");

struct IOpenRowset : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A69-2A1C-11CE-ADE5-00AA0044773D}");
  virtual HRESULT OpenRowset(IUnknown* outer, DBID* table, DBID* index, const IID& iid, ULONG setCount,
                             DBPROPSET sets[], IUnknown** rowset) = 0;
};

// The SQL Server providers' bulk insert into one table.
struct IRowsetFastLoad : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{5CF4CA13-EF21-11D0-97E7-00C04FC2AD98}");
  virtual HRESULT InsertRow(HACCESSOR accessor, void* data) = 0;
  // `done`: the load ends; otherwise the rows so far are committed and it goes on.
  virtual HRESULT Commit(BOOL done) = 0;
};

}  // namespace tarnell::com

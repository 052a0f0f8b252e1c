/*
 * Keeps the state of one ODBC connection handle and turns its settings, transactions and
 * attributes into calls on the database connection it owns. A connection string goes to the
 * builder, which reads and writes single settings through GetConnectionParam and
 * SetConnectionParam: some live in fields here, the rest pass on to the database connection.
 * Connect then prepares format settings and mapping rules; Disconnect wipes secrets and destroys
 * the child handles, while the catalog and login time-out set on the handle are kept for the next
 * connection string. What is learned about the client is stored in the environment.
 */
#include "odbc/ODBCConnection.h"

#include <array>

#include "convert/MapRules.h"
#include "core/KdExceptions.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/KdStrings.h"
#include "core/MemUtils.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCMacros.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCStatement.h"

namespace tarnell {

namespace {

// The name a client gives itself ("Microsoft Jet" changes type mappings), and
// an attribute accepted and ignored.
constexpr SQLINTEGER AttrClientName = 30002;
constexpr SQLINTEGER AttrIgnored1204 = 1204;

// The info types a Microsoft SMS client asks, in order, when it connects.
constexpr std::array<SQLUSMALLINT, 23> SmsInfoSequence = {23, 24, 81, 79, 83,  78,  81,  72, 82, 44, 43, 144,
                                                          150, 167, 146, 151, 168, 111, 16, 23, 24, 46, 17};

Variant BooleanText(bool value) { return Variant(value ? u"True" : u"False"); }

// Reads back what BooleanText writes and also takes "1"; other text, such as "yes", counts as
// false.
bool BooleanFromText(const Variant& value) {
  if (!value.IsString()) return value.AsBoolean();
  const WideString text = value.AsString();
  return SameTextAscii(text, u"True") || text == u"1";
}

void PutNumber(SQLPOINTER target, SQLUINTEGER value) { PutValue<SQLUINTEGER>(target, value); }

// ODBC passes an integer attribute in the pointer argument itself, so the pointer is converted and
// never followed. Only the low 32 bits are kept.
SQLUINTEGER IntegerAttr(SQLPOINTER value) { return static_cast<SQLUINTEGER>(reinterpret_cast<uintptr_t>(value)); }

// The keywords no table knows, as written ("Sever, Prot"; past a few, how
// many more), never their values: a mistyped PWD holds a password.
WideString UnknownKeywordsText(const std::vector<WideString>& names) {
  constexpr size_t kNamed = 5;
  WideString text;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) text += (i == 0 ? u"" : u", ") + names[i];
  // Seven unknown names give the first five followed by " and 2 more".
  if (names.size() > kNamed) text += u" and " + Utf8ToUtf16(std::to_string(names.size() - kNamed)) + u" more";
  return text;
}

}  // namespace

TODBCConnection::TODBCConnection(TODBCEnvironment* owner, std::unique_ptr<TKdConnection> connection,
                                 TConnectionStringBuilderClass builderClass)
    : TODBCObject(owner, ObjectHandleType), FConnection(std::move(connection)) {
  // The builder keeps no settings of its own for these codes but calls back into this object, so
  // it must not be used after the connection is gone.
  FConnectionStringBuilder =
      builderClass([this](int code) { return GetConnectionParam(code); },
                   [this](int code, const Variant& value) { SetConnectionParam(code, value); });
  FQueryTimeout = GetDefaultQueryTimeout();
  // A handle may be made without a database connection; the methods that can do without one test
  // FConnection, the others go through DbConnection and throw.
  if (FConnection) {
    FConnection->SetProp(propConnectionTimeout, Variant(GetDefaultLoginTimeout()));
    // The handler captures the call lock rather than this object, so a server message is recorded
    // through the lock alone.
    FConnection->SetOnInfoMessage([lock = CallLock()](const Exception& e) { RecordServerInfo(*lock, e); });
  }
}

// The text may hold a password, so its characters are overwritten before the memory is given back.
TODBCConnection::~TODBCConnection() { WipeText(FConnectionString); }

const TODBCMetaData& TODBCConnection::MetaData() {
  // Made on first use and kept for the life of the handle. The NewMetaData of this class only
  // asserts, so a derived class has to supply the real one.
  if (!FMetaData) FMetaData = NewMetaData();
  return *FMetaData;
}

std::unique_ptr<TODBCMetaData> TODBCConnection::NewMetaData() const {
  RaiseAssertion("Must be overrided", __FILE__, __LINE__);
}

TODBCMacros& TODBCConnection::GetMacros() {
  // Concurrent first calls make one object and the others wait for it. If NewMacros throws, the
  // flag stays unset and the next call tries again.
  std::call_once(FMacrosMade, [this] { FMacros = NewMacros(); });
  return *FMacros;
}

std::unique_ptr<TODBCMacros> TODBCConnection::NewMacros() { return std::make_unique<TODBCMacros>(this); }

TODBCDescriptors* TODBCConnection::CreateDescriptors(TODBCDescriptorType descType) {
  return new TODBCDescriptors(this, descType, MetaData());
}

TODBCEnvironment* TODBCConnection::Environment() const {
  // The cast needs no check because the constructor takes nothing but an environment as owner.
  return static_cast<TODBCEnvironment*>(Parent());
}

TKdConnection& TODBCConnection::DbConnection() const {
  if (!FConnection) throw Exception("The connection has no database connection");
  return *FConnection;
}

// ---- connection string ----

WideString TODBCConnection::GetConnectionString() {
  return Builder().OutConnectionString();
}

void TODBCConnection::SetConnectionString(const WideString& value) {
  // Compared with the builder's own text: the completed text leaves secrets out.
  WideString current = Builder().ConnectionString();
  TWipeTextsOnExit wipe{&current};  // it holds the password
  // Setting the same text again keeps the link and the statements; a different one drops both
  // through Disconnect.
  if (value == current) return;
  Disconnect();
  // Reset before the text is applied: a DSN, file DSN or save file named in it changes the type
  // through SetTarget, and a later reset would undo that.
  FConnectType = TConnectType::ctDriver;
  Builder().SetConnectionString(value);
  // Applying a text resets every setting it does not name, the login
  // time-out to its default among them; the application's attribute stays.
  if (FLoginTimeoutAttribute && Timeout() == GetDefaultLoginTimeout()) SetTimeout(*FLoginTimeoutAttribute);
  // The catalog the application chose on the handle is the one it connects to.
  if (FCatalogAttribute) DbConnection().SetProp(propDatabase, Variant(*FCatalogAttribute));
  // Unknown keywords are reported after the known ones have been applied, so they do not keep the
  // rest of the text from taking effect.
  if (!Builder().UnknownParams().empty())
    AddErrorDetail(TSQLState::ss01S00, UnknownKeywordsText(Builder().UnknownParams()));
}

TODBCConnectionStringBuilder& TODBCConnection::Builder() const {
  auto* builder = dynamic_cast<TODBCConnectionStringBuilder*>(FConnectionStringBuilder.get());
  KD_ASSERT(builder, "The connection-string builder of a connection handle is an ODBC builder");
  return *builder;
}

TODBCConnectionTargets TODBCConnection::DetectConnectionStringType(WideStringView text) const {
  return Builder().DetectConnectionStringType(text);
}

// The builder's read callback. Settings held by this class answer even without a database
// connection; an unlisted code needs one and throws otherwise.
Variant TODBCConnection::GetConnectionParam(int code) {
  switch (code) {
    case propCommandTimeout: return Variant(static_cast<int32_t>(FQueryTimeout));
    case propODBCDriver: return Variant(FDriver);
    case propODBCDSN: return Variant(FDSN);
    case propODBCFileDSN: return Variant(FFileDSN);
    case propODBCSaveFile: return Variant(FSaveFile);
    case propODBCConnectionString: return Variant(FConnectionString);
    case propODBCDescription: return Variant(u"");
    case propODBCAllowNullStringsInMetadata: return BooleanText(FAllowNullStringsInMetadata);
    case propODBCEmptyStringsAsNullInMetadata: return BooleanText(FEmptyStringsAsNullInMetadata);
    case propODBCRegionalNumberSettings: return BooleanText(FRegionalNumberSettings);
    case propODBCRegionalDateTimeSettings: return BooleanText(FRegionalDateTimeSettings);
    case propODBCStringTypes: return Variant(FStringTypes);
    default: {
      Variant value;
      DbConnection().GetProp(code, value);
      return value;
    }
  }
}

// An empty value clears the field but leaves the type alone, so the last target given a name wins.
// DSN "Sales" followed by an empty file DSN stays ctDSN, and DataSourceName still answers "Sales".
void TODBCConnection::SetTarget(WideString& field, const Variant& value, TConnectType type) {
  field = value.AsString();
  if (!field.empty()) FConnectType = type;
}

void TODBCConnection::SetConnectionParam(int code, const Variant& value) {
  switch (code) {
    case propCommandTimeout: FQueryTimeout = static_cast<uint32_t>(value.AsInteger()); break;
    case propODBCDriver: SetTarget(FDriver, value, TConnectType::ctDriver); break;
    case propODBCDSN: SetTarget(FDSN, value, TConnectType::ctDSN); break;
    case propODBCFileDSN: SetTarget(FFileDSN, value, TConnectType::ctFileDSN); break;
    case propODBCSaveFile: SetTarget(FSaveFile, value, TConnectType::ctSaveFile); break;
    case propODBCConnectionString: FConnectionString = value.AsString(); break;
    // Taken and dropped; GetConnectionParam answers an empty description.
    case propODBCDescription: break;
    case propODBCAllowNullStringsInMetadata: FAllowNullStringsInMetadata = BooleanFromText(value); break;
    case propODBCEmptyStringsAsNullInMetadata: FEmptyStringsAsNullInMetadata = BooleanFromText(value); break;
    case propODBCRegionalNumberSettings: FRegionalNumberSettings = BooleanFromText(value); break;
    case propODBCRegionalDateTimeSettings: FRegionalDateTimeSettings = BooleanFromText(value); break;
    case propODBCStringTypes:
      // The mapping rules are reset after the new value is stored, so that rules built from it see
      // the new one.
      FStringTypes = value.AsInteger();
      InitDataTypeMapRules();
      break;
    default: DbConnection().SetProp(code, value);
  }
}

// Sets the type even for an empty name, which SetTarget would not do.
void TODBCConnection::SetConnectedDSN(const WideString& dsn) {
  FDSN = dsn;
  FConnectType = TConnectType::ctDSN;
}

// Only the field that matches the type in force is answered. The others may still hold names from
// earlier settings, and a connection made by driver has no source name.
WideString TODBCConnection::DataSourceName() const {
  switch (FConnectType) {
    case TConnectType::ctDSN: return FDSN;
    case TConnectType::ctFileDSN: return FFileDSN;
    case TConnectType::ctSaveFile: return FSaveFile;
    case TConnectType::ctDriver: break;
  }
  return {};
}

// ---- the database connection ----

bool TODBCConnection::Connected() const {
  return FConnection && FConnection->GetConnected();
}

void TODBCConnection::Connect() {
  // A failed connect throws here and leaves the format settings and mapping rules as they were.
  DbConnection().Connect(WideString());
  InitCustomFormatSettings();
  InitDataTypeMapRules();
}

// Returns the handle to its state before connecting; it also runs on a handle that never
// connected. FCatalogAttribute and FLoginTimeoutAttribute are left alone on purpose of
// SetConnectionString, which applies them again.
void TODBCConnection::Disconnect() {
  if (FConnection) {
    FConnection->Disconnect();
    // The next connect gives them again.
    FConnection->WipeSecrets();
  }
  WipeText(FConnectionString);
  // The next client and server may be others, so detection starts over and the cached collation is
  // dropped.
  FMicrosoftSMSDetector = 0;
  FMicrosoftSMSDetectorFails = 0;
  FDefaultCollation.clear();
  while (ChildCount() > 0) GetChildItem(0)->Destroy();
}

// Leaves the map without rules; a missing connection or map is passed over, which lets callers run
// this before connecting.
void TODBCConnection::InitDataTypeMapRules() {
  if (TKdMapRules* rules = FConnection ? FConnection->DataTypeMap() : nullptr) rules->Clear();
}

// The system's settings, with the parts the regional options do not take
// from it replaced by the fixed ODBC ones. Money always follows the system
// (no keyword turns the regional currency settings off).
void TODBCConnection::InitCustomFormatSettings() {
  const TFormatSettings& fixed = ODBCFormatSettings();
  TFormatSettings& own = FCustomFormatSettings;
  // The order matters: defaults first, the system's values over them, and the fixed ODBC values
  // last where the system is not to be followed.
  own = DefaultFormatSettings();
  ApplySystemRegionalSettings(own);
  // With the regional numbers off, a system that writes 1.234,5 still gets the fixed point as its
  // decimal separator and a space between thousands.
  if (!FRegionalNumberSettings) {
    own.DecimalSeparator = fixed.DecimalSeparator;
    own.ThousandSeparator = fixed.ThousandSeparator;
  }
  // Dates and times switch as one group, names and two-digit-year limit included, so a format is
  // not combined with separators or names from the other source.
  if (!FRegionalDateTimeSettings) {
    own.DateSeparator = fixed.DateSeparator;
    own.TimeSeparator = fixed.TimeSeparator;
    own.ShortDateFormat = fixed.ShortDateFormat;
    own.LongDateFormat = fixed.LongDateFormat;
    own.ShortTimeFormat = fixed.ShortTimeFormat;
    own.LongTimeFormat = fixed.LongTimeFormat;
    own.TimeAMString = fixed.TimeAMString;
    own.TimePMString = fixed.TimePMString;
    own.ShortMonthNames = fixed.ShortMonthNames;
    own.LongMonthNames = fixed.LongMonthNames;
    own.ShortDayNames = fixed.ShortDayNames;
    own.LongDayNames = fixed.LongDayNames;
    own.TwoDigitYearMax = fixed.TwoDigitYearMax;
  }

}

WideString TODBCConnection::GetCurrentCatalog() {
  return DbConnection().Database();
}

void TODBCConnection::SetCurrentCatalog(const WideString& value) {
  // The property is set only when the name differs, but the choice is remembered either way, as
  // SetConnectionString has to repeat it. If setting it throws, the earlier choice stays.
  if (value != DbConnection().Database()) DbConnection().SetProp(propDatabase, Variant(value));
  FCatalogAttribute = value;
}

WideString TODBCConnection::GetServerVersion() {
  return Connected() ? DbConnection().GetServerVersion() : WideString();
}

// Runs a query and answers one field, counted from 1, of the first record fetched. A query that
// yields no record set gives Null; a field number outside its columns throws before a record is
// fetched.
Variant TODBCConnection::SelectValue(const WideString& sql, int fieldNo) {
  const std::unique_ptr<TKdRecordSet> recordSet = DbConnection().OpenRecordSet(sql);
  if (!recordSet) return Variant::Null();
  if (fieldNo < 1 || fieldNo > recordSet->Fields().Count()) throw Exception("Field index out of range");
  // Declared after the record set, so the buffer is freed before the record set that allocated it.
  const std::unique_ptr<uint8_t[]> record(recordSet->AllocRecBuf());
  recordSet->GetNextRecord(record.get());
  Variant value;
  recordSet->GetFieldAsVariant(*recordSet->Fields()[fieldNo - 1], record.get(), value);
  return value;
}

WideString TODBCConnection::Server() const {
  return FConnection ? FConnection->GetServer() : WideString();
}

WideString TODBCConnection::Username() {
  WideString name = DbConnection().GetUsername();
  // The server is asked only when connected and when there is a statement to ask with. A Null
  // answer keeps the login name.
  if (!Connected() || GetCurrentSchemaSQL().empty()) return name;
  try {
    const Variant value = SelectValue(GetCurrentSchemaSQL(), 1);
    if (!value.IsNull()) name = value.AsString();
  } catch (...) {
    // The stored name answers when the server cannot be asked.
  }
  return name;
}

// Read from the database connection each time, not from FLoginTimeoutAttribute, which holds only
// what the application set.
int32_t TODBCConnection::Timeout() const {
  Variant value;
  DbConnection().GetProp(propConnectionTimeout, value);
  return value.AsInteger();
}

void TODBCConnection::SetTimeout(int32_t seconds) {
  DbConnection().SetProp(propConnectionTimeout, Variant(seconds));
}

WideString TODBCConnection::GetDefaultCollationSQL() {
  RaiseAssertion("GetDefaultCollationSQL must be overriden", __FILE__, __LINE__);
}

WideString TODBCConnection::GetDefaultCollation() {
  // The server is asked once per connection and the answer kept until Disconnect. An empty
  // statement means there is nothing to ask, and the result stays empty.
  if (Connected() && FDefaultCollation.empty() && !GetDefaultCollationSQL().empty()) {
    try {
      FDefaultCollation = SelectValue(GetDefaultCollationSQL(), 1).AsString();
    } catch (...) {
      // A failed query leaves the cache empty, so the next call asks again.
      FDefaultCollation.clear();
    }
  }
  return FDefaultCollation;
}

WideString TODBCConnection::GetDbmsName() {
  return Environment()->DbmsName();
}

// ---- transactions ----

bool TODBCConnection::InTransaction() const {
  return FConnection && FConnection->GetInternalTransaction()->GetInTransaction();
}

void TODBCConnection::StartTransaction() {
  // In manual-commit mode one transaction runs from the first statement to
  // SQLEndTran; after one the server ended, the next statement begins anew.
  if (FAutocommit || InTransaction()) return;
  TKdTransaction* transaction = DbConnection().GetInternalTransaction();
  // The level goes in before the start, so the new transaction runs under the one last stored by
  // SetTransactionIsolation.
  transaction->SetProp(propIsolationLevel, Variant(static_cast<int32_t>(GetIsolationLevel())));
  transaction->StartTransaction();
}

void TODBCConnection::Commit() {
  DbConnection().GetInternalTransaction()->Commit();
}

void TODBCConnection::Rollback() {
  DbConnection().GetInternalTransaction()->Rollback();
}

void TODBCConnection::EndTransaction(bool commit) {
  // The driver answers SQL_CB_CLOSE for both, and the Driver Manager takes every
  // cursor of the connection for closed after SQLEndTran (it runs the statement
  // again without closing it): so they are, in a transaction or not.
  const std::vector<TODBCStatement*> closed = CloseCursors(false);
  // With no transaction there is nothing to commit or roll back, and the call succeeds with the
  // cursors closed.
  if (!InTransaction()) return;
  try {
    if (commit)
      Commit();
    else
      Rollback();
  } catch (...) {
    // After a failed SQLEndTran the Driver Manager still takes those cursors
    // for open: SQLCloseCursor closes them, a fetch on a lost link tells the loss.
    for (TODBCStatement* statement : closed) statement->KeepClosedCursor();
    // The caller still has to report the failure; the loop above only restores what the Driver
    // Manager expects of the cursors.
    throw;
  }
}

// Closes the cursors of this connection's statements, or with `holdingOnly` just those that hold
// the session. The list returned names the statements whose cursor was open before, which
// EndTransaction needs if the commit fails.
std::vector<TODBCStatement*> TODBCConnection::CloseCursors(bool holdingOnly) {
  std::vector<TODBCStatement*> closed;
  // The statements share the call lock held now: none is in a call of its own.
  for (size_t i = 0; i < ChildCount(); ++i)
    if (auto* statement = dynamic_cast<TODBCStatement*>(GetChildItem(i));
        statement && (!holdingOnly || statement->HoldsSession())) {
      // Asked before closing, since afterwards the cursor no longer counts as open.
      if (statement->CursorOpen()) closed.push_back(statement);
      statement->CloseCursor();
    }
  return closed;
}

// Turning autocommit off starts nothing yet; StartTransaction does so at the next statement.
// Turning it on commits a transaction still running.
void TODBCConnection::SetAutocommit(bool value) {
  if (value == FAutocommit) return;
  FAutocommit = value;
  if (!FAutocommit || !InTransaction()) return;
  // unixODBC keeps its cursor states across an attribute: only a cursor whose
  // response holds the session is closed, so the commit can go.
  CloseCursors(true);
  Commit();
}

// The level is checked before it is stored, so a refused value leaves the
// previous one in force for later transactions.
TKdIsolationLevel TODBCConnection::GetIsolationLevel() const {
  switch (FTransactionIsolation) {
    case SQL_TXN_READ_UNCOMMITTED: return TKdIsolationLevel::ilReadUnCommitted;
    case SQL_TXN_READ_COMMITTED: return TKdIsolationLevel::ilReadCommitted;
    case SQL_TXN_REPEATABLE_READ: return TKdIsolationLevel::ilRepeatableRead;
    case SQL_TXN_SERIALIZABLE: return TKdIsolationLevel::ilIsolated;
    default: RaiseAssertion("Unsupported transaction isolation level", __FILE__, __LINE__);
  }
}

// The new value is stored first because GetIsolationLevel maps the field, not an argument. If the
// mapping or the database connection refuses it, the previous value is put back and the error
// passed on.
void TODBCConnection::SetTransactionIsolation(uint32_t value) {
  const uint32_t previous = FTransactionIsolation;
  FTransactionIsolation = value;
  try {
    DbConnection().SetIsolationLevel(GetIsolationLevel());
  } catch (...) {
    FTransactionIsolation = previous;
    throw;
  }
}

// ---- attributes ----

void TODBCConnection::GetAttr(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                              SQLINTEGER* stringLength, TTextForm form) {
  auto putText = [&](const WideString& text) {
    // Lengths of text attributes are in bytes in both forms. The length handed back is the whole
    // value's, so after a cut the application can tell how large a buffer it needs.
    const TOutString out = PutOutText(form, text, value, bufferLength, true);
    CheckError(out.State);
    if (stringLength) *stringLength = static_cast<SQLINTEGER>(out.Length);
  };
  switch (attribute) {
    case SQL_ATTR_QUERY_TIMEOUT: PutNumber(value, FQueryTimeout); break;
    case SQL_ATTR_MAX_ROWS: break;
    case SQL_ATTR_ASYNC_ENABLE: PutNumber(value, SQL_ASYNC_ENABLE_OFF); break;
    case SQL_ATTR_ACCESS_MODE: PutNumber(value, SQL_MODE_READ_WRITE); break;
    case SQL_ATTR_AUTOCOMMIT: PutNumber(value, FAutocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF); break;
    // Both time-outs are one setting here: whichever is set, the other reads the same.
    case SQL_ATTR_LOGIN_TIMEOUT:
    case SQL_ATTR_CONNECTION_TIMEOUT: PutNumber(value, static_cast<SQLUINTEGER>(Timeout())); break;
    case SQL_ATTR_TXN_ISOLATION: PutNumber(value, FTransactionIsolation); break;
    case SQL_ATTR_CURRENT_CATALOG: putText(GetCurrentCatalog()); break;
    case SQL_ATTR_CONNECTION_DEAD: PutNumber(value, ConnectionDead() ? SQL_CD_TRUE : SQL_CD_FALSE); break;
    case SQL_ATTR_AUTO_IPD: PutNumber(value, CanDescribeParamAfterPrepare() ? SQL_TRUE : SQL_FALSE); break;
    case SQL_ATTR_METADATA_ID: PutNumber(value, FMetadataID ? SQL_TRUE : SQL_FALSE); break;
    // The client's name is compared in SetAttr but not kept, so reading it gives an empty text.
    case AttrClientName: putText(WideString()); break;
    default: AddError(IsDefinedAttribute(attribute) ? TSQLState::ssHYC00 : TSQLState::ssHY092);
  }
}

// Names the attributes whose value is text, the same two that GetAttr and SetAttr handle through
// putText and getText; a new text attribute has to be added in all three places.
bool TODBCConnection::IsTextAttribute(SQLINTEGER attribute) {
  return attribute == SQL_ATTR_CURRENT_CATALOG || attribute == AttrClientName;
}

SQLRETURN TODBCConnection::SetAttr(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength) {
  // Takes the value as UTF-16 with its length in bytes. On a bad pointer or length the state is
  // recorded and false returned, so the attribute is not touched.
  auto getText = [&](WideString& text) {
    TInString in = GetInString(static_cast<const SQLWCHAR*>(value), stringLength, true);
    CheckError(in.State);
    text = std::move(in.Value);
    return in.State == TSQLState::ssSuccess;
  };
  // Computed for text attributes too, which is harmless as the pointer is not followed; only the
  // integer cases use the result.
  const SQLUINTEGER number = IntegerAttr(value);
  WideString text;
  switch (attribute) {
    case SQL_ATTR_QUERY_TIMEOUT: FQueryTimeout = number; break;
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_QUIET_MODE:
    case AttrIgnored1204: break;
    case SQL_ATTR_ACCESS_MODE: FReadOnly = number == SQL_MODE_READ_ONLY; break;
    case SQL_ATTR_AUTOCOMMIT: SetAutocommit(number == SQL_AUTOCOMMIT_ON); break;
    case SQL_ATTR_LOGIN_TIMEOUT:
    case SQL_ATTR_CONNECTION_TIMEOUT:
      // Remembered besides being set, because applying a connection string later puts the time-out
      // back to its default.
      FLoginTimeoutAttribute = static_cast<int32_t>(number);
      SetTimeout(*FLoginTimeoutAttribute);
      break;
    case SQL_ATTR_TXN_ISOLATION:
      // The running transaction is tested first, so even a valid level is refused with HY011 until
      // it ends. Outside one, a value that is not exactly one of the four levels is HY024, which
      // keeps GetIsolationLevel from asserting.
      if (InTransaction()) {
        AddError(TSQLState::ssHY011);
      } else if (number != SQL_TXN_READ_UNCOMMITTED && number != SQL_TXN_READ_COMMITTED &&
                 number != SQL_TXN_REPEATABLE_READ && number != SQL_TXN_SERIALIZABLE) {
        AddError(TSQLState::ssHY024);
      } else {
        SetTransactionIsolation(number);
      }
      break;
    case SQL_ATTR_CURRENT_CATALOG:
      if (getText(text)) SetCurrentCatalog(text);
      break;
    case SQL_ATTR_ANSI_APP:
      // Taken either way: the Driver Manager then calls an 8-bit application's
      // functions through the 8-bit entry points (refused, it would convert
      // the text itself, by rules other than the driver's) and a wide one's
      // through the wide ones; each call carries its own form.
      break;
    case SQL_ATTR_METADATA_ID: FMetadataID = number == SQL_TRUE; break;
    case AttrClientName:
      if (getText(text)) DetectMicrosoftJet(text);
      break;
    default: AddError(IsDefinedAttribute(attribute) ? TSQLState::ssHYC00 : TSQLState::ssHY092);
  }
  // The return code follows the most severe state recorded: a warning gives SQL_SUCCESS_WITH_INFO,
  // an error SQL_ERROR.
  return ODBCResult(MaxErrorCode());
}

// ---- client detection ----

void TODBCConnection::DetectMicrosoftSMS(SQLUSMALLINT infoType) {
  if (FMicrosoftSMSDetector < 0) return;
  if (infoType == SmsInfoSequence[FMicrosoftSMSDetector]) {
    FMicrosoftSMSDetectorFails = 0;
    // Reaching the end sets -1 at once, so the index never points past the sequence on the next
    // call.
    if (++FMicrosoftSMSDetector == static_cast<int32_t>(SmsInfoSequence.size())) {
      FMicrosoftSMSDetector = -1;
      if (!Environment()->IsMicrosoftSMS()) {
        // The flag is set before the rules are reset, so rules that depend on it see the new
        // value. When the environment already knows the client, the rules are left as they are.
        Environment()->SetIsMicrosoftSMS(true);
        InitDataTypeMapRules();
      }
    }
  } else if (FMicrosoftSMSDetectorFails == 0) {
    FMicrosoftSMSDetectorFails = 1;
  } else {
    // No further request is compared until Disconnect sets the index back to 0.
    FMicrosoftSMSDetector = -1;
  }
}

void TODBCConnection::DetectMicrosoftJet(const WideString& value) {
  // The name has to match exactly, case included. A repeated announcement changes nothing, so
  // rules in force are not reset a second time.
  if (value != u"Microsoft Jet" || Environment()->IsMicrosoftJet()) return;
  Environment()->SetIsMicrosoftJet(true);
  InitDataTypeMapRules();
}

}  // namespace tarnell

/*
 * Brings a SQL Server or Compact data source up through an OLE DB provider and takes it down
 * again. Connect runs fixed steps, each using what the one before left: create the provider
 * object, set its initialization properties, initialize it, open a session, read names and
 * versions. FProviderId, set while creating the provider, later decides which options may be sent
 * and which class creates a Compact database file. A failure in one of these steps releases the
 * interfaces obtained so far, so a connector is either fully connected or holds none of them.
 * Disconnect and the destructor share that same release.
 */
#include "oledb/OLEDBConnector.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/Encoding.h"
#include "core/KdProps.h"
#include "core/MemUtils.h"
#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBProps.h"
#include "oledb/OLEDBTransaction.h"
#include "oledb/OLEDBTypes.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSSQLInfo.h"

namespace tarnell {

using namespace com;

namespace {

// Initialization properties (DBPROPSET_DBINIT).
constexpr DBPROPID DBPROP_AUTH_INTEGRATED = 7;
constexpr DBPROPID DBPROP_AUTH_PASSWORD = 9;
constexpr DBPROPID DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO = 11;
constexpr DBPROPID DBPROP_AUTH_USERID = 12;
constexpr DBPROPID DBPROP_INIT_DATASOURCE = 59;
constexpr DBPROPID DBPROP_INIT_HWND = 60;
constexpr DBPROPID DBPROP_INIT_MODE = 63;
constexpr DBPROPID DBPROP_INIT_PROMPT = 64;
constexpr DBPROPID DBPROP_INIT_TIMEOUT = 66;
constexpr DBPROPID DBPROP_INIT_LCID = 186;
constexpr DBPROPID DBPROP_INIT_CATALOG = 233;
// Sixteen bits wide because the prompt property is passed as a small integer, unlike the other
// numeric properties here.
constexpr int16_t DBPROMPT_NOPROMPT = 4;
// Data source and data-source information.
constexpr DBPROPID DBPROP_CURRENTCATALOG = 37;
constexpr DBPROPID DBPROP_DBMSNAME = 40;
constexpr DBPROPID DBPROP_DBMSVER = 41;
constexpr DBPROPID DBPROP_PROVIDERFILENAME = 96;
constexpr DBPROPID DBPROP_PROVIDERVER = 98;
constexpr DBPROPID DBPROP_PROVIDERFRIENDLYNAME = 235;
constexpr DBPROPID DBPROP_MULTIPLECONNECTIONS = 237;
// Session.
constexpr DBPROPID DBPROP_SESS_AUTOCOMMITISOLEVELS = 190;
// SQL Server initialization.
constexpr DBPROPID SSPROP_INIT_CURRENTLANGUAGE = 4;
constexpr DBPROPID SSPROP_INIT_NETWORKLIBRARY = 6;
constexpr DBPROPID SSPROP_INIT_AUTOTRANSLATE = 8;
constexpr DBPROPID SSPROP_INIT_PACKETSIZE = 9;
constexpr DBPROPID SSPROP_INIT_APPNAME = 10;
constexpr DBPROPID SSPROP_INIT_WSID = 11;
// Property ids are unique only within their property set: 12 is the file name here and the user id
// in DBPROPSET_DBINIT. An id therefore has to be added to a TOLEDBPropertiesSet built for its own
// set.
constexpr DBPROPID SSPROP_INIT_FILENAME = 12;
constexpr DBPROPID SSPROP_INIT_ENCRYPT = 13;
constexpr DBPROPID SSPROP_INIT_MARSCONNECTION = 16;
constexpr DBPROPID SSPROP_INIT_FAILOVERPARTNER = 18;
constexpr DBPROPID SSPROP_AUTH_OLD_PASSWORD = 19;
constexpr DBPROPID SSPROP_INIT_TRUST_SERVER_CERTIFICATE = 21;
constexpr DBPROPID SSPROP_INIT_APPLICATIONINTENT = 24;
// SQL Server Compact.
constexpr DBPROPID SSCE_PROP_MAX_BUFFER_SIZE = 506;
constexpr DBPROPID SSCE_PROP_DB_PASSWORD = 507;
constexpr DBPROPID SSCE_PROP_ENCRYPT_DATABASE = 508;
constexpr DBPROPID SSCE_PROP_DEFAULT_LOCK_ESCALATION = 509;
constexpr DBPROPID SSCE_PROP_TEMPFILE_DIRECTORY = 510;
constexpr DBPROPID SSCE_PROP_DEFAULT_LOCK_TIMEOUT = 511;
constexpr DBPROPID SSCE_PROP_TRANSACTION_COMMIT_MODE = 512;
constexpr DBPROPID SSCE_PROP_LOCK_TIMEOUT = 513;
constexpr DBPROPID SSCE_PROP_AUTO_SHRINK_THRESHOLD = 514;
constexpr DBPROPID SSCE_PROP_FLUSH_INTERVAL = 518;
constexpr DBPROPID SSCE_PROP_MAX_DATABASE_SIZE = 523;
constexpr DBPROPID SSCE_PROP_LOCK_ESCALATION = 524;
constexpr DBPROPID SSCE_PROP_TEMPFILE_MAX_SIZE = 526;

// The version numbers CompactFileVersion recognises in a database file's header; any other number
// there counts as unknown.
constexpr int32_t kCompact30 = 3004180, kCompact35 = 3505053, kCompact40 = 4000000;

// The leading integer of a version text ("09.00.1399" gives 9).
int32_t LeadingInteger(const WideString& text, size_t from = 0) {
  // The loop ends at the first character that is not a digit, so empty text or a `from` at the end
  // gives 0. The bound on `value` is tested before the multiplication: the largest value let
  // through, 99999999, grows to at most 999999999, which still fits in int32_t.
  int32_t value = 0;
  for (size_t i = from; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && value < 100000000; ++i)
    value = value * 10 + (text[i] - u'0');
  return value;
}

// The process's program name, the default application name.
WideString ProgramName() {
  char path[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it. A failed
  // or empty read gives an empty name.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = 0;
  // Keeps what follows the last slash: "/usr/bin/app" gives "app".
  const char* slash = std::strrchr(path, '/');
  return Utf8ToUtf16(slash ? slash + 1 : path);
}

// Sets one property set and names the option in the refusal.
void SetNamed(TOLEDBPropertiesSet& set, IDBProperties* target, const char16_t* refusal) {
  // Callers put a single option in `set`, so that a refusal can be blamed on it. Only provider
  // errors get the extra text; other exceptions pass through unchanged.
  try {
    set.SetProperties(target);
  } catch (const EOLEDBError& e) {
    RaiseOLEDBError(*AppendErrorMessage(e, refusal));
  }
}

}  // namespace

TOLEDBConnector::TOLEDBConnector(TMSSQLConnection* owner) : TKdConnector(owner), FMSOwner(owner) {}

// The release asks FMSOwner for its internal transaction, so the owner must still be usable when
// the connector is destroyed.
TOLEDBConnector::~TOLEDBConnector() { ReleaseInterfaces(); }

std::exception_ptr TOLEDBConnector::CloneException(const Exception& e) {
  // make_exception_ptr copies by static type, so passing `e` itself would cut an EOLEDBError down
  // to its base. The copy is built as an EOLEDBError and Assign carries over the rest; other
  // exceptions keep only their message.
  if (const auto* ole = dynamic_cast<const EOLEDBError*>(&e)) {
    EOLEDBError copy(ole->ErrorCode(), ole->Message());
    copy.Assign(*ole);
    return std::make_exception_ptr(copy);
  }
  return std::make_exception_ptr(Exception(e.Message()));
}

WideString TOLEDBConnector::DataSourceText(const WideString& host, int32_t port) {
  // Port 0 means the default, 1433, which is never written out. With no host, port 0 gives
  // "(local)" and 1450 gives "(local),1450". Host "db1" with 1450 gives "db1,1450", but "db1,1500"
  // already names a port and is returned as it is, whatever `port` says.
  if (port == 0) port = 1433;
  const WideString portText = Utf8ToUtf16(std::to_string(port));
  if (host.empty()) return port == 1433 ? WideString(u"(local)") : u"(local)," + portText;
  if (host.find(u',') == WideString::npos && port != 1433) return host + u"," + portText;
  return host;
}

int32_t TOLEDBConnector::CompactFileVersion(const WideString& fileName) {
  std::ifstream file(Utf16ToUtf8(fileName), std::ios::binary);
  uint8_t header[20];
  // A missing file, or one shorter than 20 bytes, fails this read and counts as unknown. That is
  // the normal case for a database still to be created.
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  // The version is stored low byte first at offset 16: bytes 9D 7B 35 00 give 0x357B9D, which is
  // 3505053. The top byte is widened to unsigned before the shift, since shifting it into the sign
  // bit of an int could overflow.
  const int32_t value = static_cast<int32_t>(header[16] | header[17] << 8 | header[18] << 16 |
                                             static_cast<uint32_t>(header[19]) << 24);
  return value == kCompact30 || value == kCompact35 || value == kCompact40 ? value : 0;
}

// The order matters, as CreateProvider takes the first class that is registered: newer clients
// come before older ones, and SQLOLEDB is the last resort of prAuto.
std::vector<CLSID> TOLEDBConnector::ProviderCandidates() {
  const TMSSQLConnectionOptions& options = FMSOwner->Options();
  switch (FMSOwner->Provider()) {
    case TMSProvider::prAuto: return {CLSID_SQLNCLI11, CLSID_SQLNCLI10, CLSID_SQLNCLI, CLSID_SQLOLEDB};
    case TMSProvider::prSQL: return {CLSID_SQLOLEDB};
    case TMSProvider::prNativeClient:
      switch (options.NativeClientVersion) {
        case TNativeClientVersion::nc2005: return {CLSID_SQLNCLI};
        case TNativeClientVersion::nc2008: return {CLSID_SQLNCLI10};
        case TNativeClientVersion::nc2012: return {CLSID_SQLNCLI11};
        default: return {CLSID_SQLNCLI11, CLSID_SQLNCLI10, CLSID_SQLNCLI};
      }
    case TMSProvider::prCompact: {
      TCompactVersion version = options.CompactVersion;
      const int32_t fileVersion = CompactFileVersion(FMSOwner->Database());
      // A recognised file version settles the class. A file marked 3505053 yields only the 3.5
      // class under cvAuto or cv35, and is refused under cv40. When the file tells nothing, the
      // option decides, and cvAuto tries all three classes from the newest down.
      if (fileVersion != 0) {
        const TCompactVersion fromFile = fileVersion == kCompact30   ? TCompactVersion::cv30
                                         : fileVersion == kCompact35 ? TCompactVersion::cv35
                                                                     : TCompactVersion::cv40;
        if (version != TCompactVersion::cvAuto && version != fromFile)
          throw Exception("The database file cannot be open with the current version of SQL Server Compact Edition");
        version = fromFile;
      }
      switch (version) {
        case TCompactVersion::cv30: return {CLSID_SQLSERVERCE_3_0};
        case TCompactVersion::cv35: return {CLSID_SQLSERVERCE_3_5};
        case TCompactVersion::cv40: return {CLSID_SQLSERVERCE_4_0};
        default: return {CLSID_SQLSERVERCE_4_0, CLSID_SQLSERVERCE_3_5, CLSID_SQLSERVERCE_3_0};
      }
    }
    default: throw Exception("Wrong provider name");
  }
}

void TOLEDBConnector::CreateProvider() {
  // Starting from "not registered" lets the test after the loop cover the case where no candidate
  // was found. Only that result moves on to the next class; any other failure ends the search and
  // is reported by OLEDBCheck, so a broken installation is not hidden by falling back to an older
  // provider.
  HRESULT hr = REGDB_E_CLASSNOTREG;
  for (const CLSID& clsid : ProviderCandidates()) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IDBInitialize::Iid, FIDBInitialize.PutVoid());
    if (hr != REGDB_E_CLASSNOTREG) {
      // Kept for IsNativeClientProvider and CreateCompactDatabase, which both need the class
      // actually chosen rather than the one asked for.
      FProviderId = clsid;
      break;
    }
  }
  if (hr == REGDB_E_CLASSNOTREG) throw EOLEDBError(hr, u"Required provider is not installed");
  OLEDBCheck(FMSOwner, hr);
}

// Needs FProviderId and FIDBProperties, so it runs after CreateProvider, and before Initialize,
// which is when the provider uses these values.
void TOLEDBConnector::SetSQLServerInitProperties() {
  const TMSSQLConnectionOptions& options = FMSOwner->Options();
  {
    TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_DBINIT);
    set.AddPropStr(DBPROP_INIT_DATASOURCE, DataSourceText(FMSOwner->Host(), FMSOwner->Port()), false);
    set.AddPropStr(DBPROP_INIT_CATALOG, FMSOwner->Database(), false);
    set.AddPropInt(DBPROP_INIT_TIMEOUT, options.ConnectionTimeout);
    // Windows authentication sends neither user name nor password, even when the connection has
    // them. Otherwise one of the two being filled is enough to send both, and with both empty the
    // user id "sa" goes out without a password property.
    if (options.Authentication == TMSAuthentication::auWindows) {
      set.AddPropStr(DBPROP_AUTH_INTEGRATED, WideString(), false);
    } else if (!FMSOwner->GetUsername().empty() || !FMSOwner->GetPassword().empty()) {
      set.AddPropStr(DBPROP_AUTH_USERID, FMSOwner->GetUsername(), false);
      set.AddPropStr(DBPROP_AUTH_PASSWORD, FMSOwner->GetPassword(), false);
    } else {
      set.AddPropStr(DBPROP_AUTH_USERID, u"sa", false);
    }
    if (options.PersistSecurityInfo) set.AddPropBool(DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, true, false);
    // The provider must not open a login dialog of its own: missing or wrong login data has to
    // come back as an error.
    set.AddPropSmallInt(DBPROP_INIT_PROMPT, DBPROMPT_NOPROMPT);
    set.AddPropInt(DBPROP_INIT_HWND, 0);
    set.SetProperties(FIDBProperties.Get());
  }
  {
    TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_SQLSERVERDBINIT);
    if (!options.WorkstationID.empty()) set.AddPropStr(SSPROP_INIT_WSID, options.WorkstationID, false);
    set.AddPropStr(SSPROP_INIT_APPNAME, options.ApplicationName.empty() ? ProgramName() : options.ApplicationName,
                   false);
    if (!options.Language.empty()) set.AddPropStr(SSPROP_INIT_CURRENTLANGUAGE, options.Language);
    set.AddPropBool(SSPROP_INIT_AUTOTRANSLATE, options.AutoTranslate);
    // These properties go only to the Native Client classes. With another provider, which prAuto
    // may end up with, the other options are left out silently, but an old password is refused:
    // without its property the password change asked for would not happen.
    if (IsNativeClientProvider(FProviderId)) {
      if (options.MultipleActiveResultSets) set.AddPropBool(SSPROP_INIT_MARSCONNECTION, true, false);
      if (options.TrustServerCertificate) set.AddPropBool(SSPROP_INIT_TRUST_SERVER_CERTIFICATE, true, false);
      if (!options.OldPassword.empty()) set.AddPropStr(SSPROP_AUTH_OLD_PASSWORD, options.OldPassword, false);
      set.AddPropStr(SSPROP_INIT_APPLICATIONINTENT,
                     options.ApplicationIntent == TApplicationIntent::aiReadOnly ? u"ReadOnly" : u"ReadWrite", false);
    } else if (!options.OldPassword.empty()) {
      throw Exception("Provider must be SQL Native Client for changing password");
    }
    if (!options.InitialFileName.empty()) set.AddPropStr(SSPROP_INIT_FILENAME, options.InitialFileName, false);
    if (!options.FailoverPartner.empty()) set.AddPropStr(SSPROP_INIT_FAILOVERPARTNER, options.FailoverPartner, false);
    set.SetProperties(FIDBProperties.Get());
  }
  // Encrypt, the network library and the packet size each get a set of their own, so that the
  // message can name the option that was refused. When Encrypt is off nothing is sent, which
  // leaves the provider's own default in force.
  if (options.Encrypt) {
    TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_SQLSERVERDBINIT);
    set.AddPropBool(SSPROP_INIT_ENCRYPT, true, false);
    SetNamed(set, FIDBProperties.Get(), u"Wrong Encrypt value");
  }
  if (!options.NetworkLibrary.empty()) {
    TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_SQLSERVERDBINIT);
    set.AddPropStr(SSPROP_INIT_NETWORKLIBRARY, options.NetworkLibrary);
    SetNamed(set, FIDBProperties.Get(), u"Wrong NetworkLibrary value");
  }
  TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_SQLSERVERDBINIT);
  set.AddPropInt(SSPROP_INIT_PACKETSIZE, options.PacketSize);
  SetNamed(set, FIDBProperties.Get(), u"Wrong PacketSize value");
}

void TOLEDBConnector::SetCompactInitProperties() {
  const TMSSQLConnectionOptions& options = FMSOwner->Options();
  {
    TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_DBINIT);
    set.AddPropStr(DBPROP_INIT_DATASOURCE, FMSOwner->Database());
    // The remaining modes add no property and so leave the choice to the provider.
    switch (options.InitMode) {
      case TMSInitMode::imReadOnly: set.AddPropInt(DBPROP_INIT_MODE, 1); break;
      case TMSInitMode::imExclusive: set.AddPropInt(DBPROP_INIT_MODE, 12); break;
      case TMSInitMode::imShareRead: set.AddPropInt(DBPROP_INIT_MODE, 4); break;
      default: break;
    }
    if (options.LocaleIdentifier != DefaultLocaleIdentifier)
      set.AddPropUInt(DBPROP_INIT_LCID, static_cast<uint32_t>(options.LocaleIdentifier));
    SetNamed(set, FIDBProperties.Get(), u"Wrong Database file");
  }
  TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_SSCE_DBINIT);
  if (!FMSOwner->GetPassword().empty()) set.AddPropStr(SSCE_PROP_DB_PASSWORD, FMSOwner->GetPassword(), false);
  // Sends a value only when it differs from the default given beside it: a MaxBufferSize of 640
  // adds nothing, 641 adds the property. The defaults written here must therefore agree with the
  // provider's, or a setting equal to one of them would not take effect.
  auto addUnlessDefault = [&set](DBPROPID id, int32_t value, int32_t defaultValue) {
    if (value != defaultValue) set.AddPropInt(id, value);
  };
  addUnlessDefault(SSCE_PROP_MAX_DATABASE_SIZE, options.MaxDatabaseSize, 128);
  addUnlessDefault(SSCE_PROP_MAX_BUFFER_SIZE, options.MaxBufferSize, 640);
  if (!options.TempFileDirectory.empty()) set.AddPropStr(SSCE_PROP_TEMPFILE_DIRECTORY, options.TempFileDirectory, false);
  addUnlessDefault(SSCE_PROP_TEMPFILE_MAX_SIZE, options.TempFileMaxSize, 128);
  addUnlessDefault(SSCE_PROP_DEFAULT_LOCK_ESCALATION, options.DefaultLockEscalation, 100);
  addUnlessDefault(SSCE_PROP_DEFAULT_LOCK_TIMEOUT, options.DefaultLockTimeout, 2000);
  addUnlessDefault(SSCE_PROP_AUTO_SHRINK_THRESHOLD, options.AutoShrinkThreshold, 60);
  addUnlessDefault(SSCE_PROP_FLUSH_INTERVAL, options.FlushInterval, 10);
  set.SetProperties(FIDBProperties.Get());
}

void TOLEDBConnector::SetInitProperties() {
  if (FMSOwner->Provider() == TMSProvider::prCompact)
    SetCompactInitProperties();
  else
    SetSQLServerInitProperties();
}

// Called once the first Initialize has failed for want of the file. Unlike
// SetCompactInitProperties it sends every setting, defaults and an empty password included, and it
// is the one place where Encrypt reaches a Compact provider.
void TOLEDBConnector::CreateCompactDatabase() {
  const TMSSQLConnectionOptions& options = FMSOwner->Options();
  ComPtr<IDBDataSourceAdmin> admin;
  OLEDBCheck(FMSOwner,
             CoCreateInstance(FProviderId, nullptr, CLSCTX_INPROC_SERVER, IDBDataSourceAdmin::Iid, admin.PutVoid()));
  TOLEDBPropertiesSet init(FMSOwner, DBPROPSET_DBINIT);
  init.AddPropStr(DBPROP_INIT_DATASOURCE, FMSOwner->Database());
  TOLEDBPropertiesSet compact(FMSOwner, DBPROPSET_SSCE_DBINIT);
  compact.AddPropBool(SSCE_PROP_ENCRYPT_DATABASE, options.Encrypt);
  compact.AddPropStr(SSCE_PROP_DB_PASSWORD, FMSOwner->GetPassword());
  compact.AddPropInt(SSCE_PROP_MAX_DATABASE_SIZE, options.MaxDatabaseSize);
  compact.AddPropInt(SSCE_PROP_MAX_BUFFER_SIZE, options.MaxBufferSize);
  compact.AddPropStr(SSCE_PROP_TEMPFILE_DIRECTORY, options.TempFileDirectory);
  compact.AddPropInt(SSCE_PROP_TEMPFILE_MAX_SIZE, options.TempFileMaxSize);
  compact.AddPropInt(SSCE_PROP_DEFAULT_LOCK_ESCALATION, options.DefaultLockEscalation);
  compact.AddPropInt(SSCE_PROP_DEFAULT_LOCK_TIMEOUT, options.DefaultLockTimeout);
  compact.AddPropInt(SSCE_PROP_AUTO_SHRINK_THRESHOLD, options.AutoShrinkThreshold);
  compact.AddPropInt(SSCE_PROP_FLUSH_INTERVAL, options.FlushInterval);
  DBPROPSET sets[2] = {init.PropSet(), compact.PropSet()};
  // The data source handed back by the creation is dropped on return; InitializeDataSource then
  // opens the new file through FIDBInitialize, whose properties are already set.
  ComPtr<IUnknown> created;
  OLEDBCheck(FMSOwner, admin->CreateDataSource(2, sets, nullptr, IUnknown::Iid, created.Put()));
}

void TOLEDBConnector::InitializeDataSource() {
  HRESULT hr = FIDBInitialize->Initialize();
  // Only Compact's E_FAIL can lead to creating the file, and only with ForceCreateDatabase on.
  // Other failures skip this block and reach the check at the end, as does the result of the
  // second Initialize, so creation is tried at most once.
  if (FMSOwner->Provider() == TMSProvider::prCompact && hr == E_FAIL) {
    std::unique_ptr<EOLEDBError> error = BuildOLEDBError(hr, true);
    const bool missingFile = error->Message().find(u"The database file cannot be found") != WideString::npos ||
                             error->ErrorCode() == E_FAIL;
    if (!FMSOwner->Options().ForceCreateDatabase || !missingFile) error->Raise();
    CreateCompactDatabase();
    hr = FIDBInitialize->Initialize();
  }
  OLEDBCheck(FMSOwner, hr);
}

void TOLEDBConnector::OpenSession() {
  const bool compact = FMSOwner->Provider() == TMSProvider::prCompact;
  // Data source properties can be set only once the data source is initialized, hence here and not
  // among the initialization properties.
  if (!compact) {
    TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_DATASOURCE);
    set.AddPropBool(DBPROP_MULTIPLECONNECTIONS, FMSOwner->Options().MultipleConnections, false);
    set.SetProperties(FIDBProperties.Get());
  }
  FIDBCreateSession = QueryInterfaceOrRaise<IDBCreateSession>(FIDBInitialize.Get());
  ComPtr<IUnknown> session;
  OLEDBCheck(FMSOwner, FIDBCreateSession->CreateSession(nullptr, ISessionProperties::Iid, session.Put()));
  // The cast holds because CreateSession was asked for the ISessionProperties interface. Detach
  // and Attach hand over the one reference without counting it again.
  FISessionProperties = ComPtr<ISessionProperties>::Attach(static_cast<ISessionProperties*>(session.Detach()));
  const TMSSQLConnectionOptions& options = FMSOwner->Options();
  if (compact) {
    TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_SSCE_SESSION);
    if (options.LockTimeout != 2000) set.AddPropInt(SSCE_PROP_LOCK_TIMEOUT, options.LockTimeout);
    if (options.LockEscalation != 100) set.AddPropInt(SSCE_PROP_LOCK_ESCALATION, options.LockEscalation);
    // Sent every time, while the two lock settings go out only when they differ from 2000 and 100.
    // A Compact session ends here and is given no isolation level.
    set.AddPropInt(SSCE_PROP_TRANSACTION_COMMIT_MODE,
                   options.TransactionCommitMode == TCompactCommitMode::cmSynchCommit ? 1 : 0);
    set.SetProperties(FISessionProperties.Get());
    return;
  }
  TKdTransaction* transaction = FMSOwner->GetInternalTransaction();
  KD_ASSERT(transaction != nullptr, "the connection has no internal transaction");
  // The level comes from the connection's internal transaction and is set on the session for
  // statements that run in autocommit mode, outside an explicit transaction.
  Variant level;
  transaction->GetProp(propIsolationLevel, level);
  TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_SESSION);
  set.AddPropInt(DBPROP_SESS_AUTOCOMMITISOLEVELS, IsolationLevelToOLEDB(IsolationLevelFromVariant(level)));
  set.SetProperties(FISessionProperties.Get());
}

void TOLEDBConnector::ReadServerInfo() {
  const bool compact = FMSOwner->Provider() == TMSProvider::prCompact;
  // With no database named, the owner learns which one the server put the session in. A name the
  // user gave is left alone.
  if (FMSOwner->Database().empty() && !compact) {
    TOLEDBPropertiesGet get(FMSOwner, DBPROPSET_DATASOURCE);
    get.AddPropId(DBPROP_CURRENTCATALOG);
    const std::vector<Variant> values = get.GetProperties(FIDBProperties.Get());
    if (values[0].IsString()) FMSOwner->SetDatabase(values[0].AsString());
  }
  TOLEDBPropertiesGet get(FMSOwner, DBPROPSET_DATASOURCEINFO);
  // The order of these ids is the order of the values read below: text(0) is the server's name and
  // text(3) the provider's version. A new id belongs at the end, after the Compact file name at
  // index 4, or the indexes have to move with it.
  for (DBPROPID id : {DBPROP_DBMSNAME, DBPROP_DBMSVER, DBPROP_PROVIDERFRIENDLYNAME, DBPROP_PROVIDERVER})
    get.AddPropId(id);
  if (compact) get.AddPropId(DBPROP_PROVIDERFILENAME);
  const std::vector<Variant> values = get.GetProperties(FIDBProperties.Get());
  // A property that did not come back as text reads as empty, and an empty version then gives
  // major and minor 0.
  auto text = [&values](size_t i) { return values[i].IsString() ? values[i].AsString() : WideString(); };
  FServerName = text(0);
  FServerVersion = text(1);
  FServerMajorVersion = LeadingInteger(FServerVersion);
  // "10.50.1600" gives major 10 and minor 50; without a dot the minor version is 0.
  const size_t dot = FServerVersion.find(u'.');
  FServerMinorVersion = dot == WideString::npos ? 0 : LeadingInteger(FServerVersion, dot + 1);
  FProviderFriendlyName = text(2);
  FProviderVer = text(3);
  FProviderMajorVer = LeadingInteger(FProviderVer);
  // This provider can report a version above 8 without being a Native Client. Capping it at 8
  // keeps it below the 9 that the output LOB test asks for.
  if (FProviderFriendlyName == u"Microsoft OLE DB Provider for SQL Server" && FProviderMajorVer > 8)
    FProviderMajorVer = 8;
  // A Compact provider without a friendly name is known by its file name, less the four characters
  // of ".dll".
  if (compact && FProviderFriendlyName.empty()) {
    WideString fileName = text(4);
    if (WideLowerCase(fileName).find(u".dll") != WideString::npos && fileName.size() >= 4)
      fileName.resize(fileName.size() - 4);
    FProviderFriendlyName = fileName;
  }
  // Both ends must be at version 9 or later: server 10 with provider 8 gives false.
  FIsOutputLOBSupported = FServerMajorVersion >= 9 && FProviderMajorVer >= 9;
  // For Compact the provider's major version must be one of the known Compact versions. Throwing
  // here makes Connect release the session it has just opened.
  if (compact && !TMSSQLConnection::IsCompactServerVersion(FProviderMajorVer)) throw Exception("Wrong provider name");
}

void TOLEDBConnector::Connect() {
  // Connecting again first closes the earlier session, so its interfaces are not mixed with the
  // new ones.
  if (FIDBInitialize) ReleaseInterfaces();
  try {
    CreateProvider();
    FIDBProperties = QueryInterfaceOrRaise<IDBProperties>(FIDBInitialize.Get());
    SetInitProperties();
    InitializeDataSource();
    OpenSession();
    ReadServerInfo();
  } catch (...) {
    // Without this a half-made connection would keep FIDBInitialize set, and Connected() would
    // report true.
    ReleaseInterfaces();
    throw;
  }
}

// Goes from the innermost object outwards. The transaction lets go of its session first, then the
// session and the object that created it are released, because a data source with a session still
// open refuses to uninitialize. A repeated call finds the pointers empty and skips Uninitialize.
void TOLEDBConnector::ReleaseInterfaces() noexcept {
  if (auto* transaction = dynamic_cast<TOLEDBTransaction*>(FMSOwner->InternalTransactionIfAny()))
    transaction->ReleaseSession();
  FISessionProperties.Reset();
  FIDBCreateSession.Reset();
  FIDBProperties.Reset();
  if (FIDBInitialize) FIDBInitialize->Uninitialize();
  FIDBInitialize.Reset();
}

void TOLEDBConnector::Disconnect() { ReleaseInterfaces(); }

void TOLEDBConnector::SetDatabase(const WideString& name) {
  // Before a connection there is nothing to change; Connect passes the owner's database name as
  // the initial catalog.
  if (!FIDBProperties) return;
  TOLEDBPropertiesSet set(FMSOwner, DBPROPSET_DATASOURCE);
  set.AddPropStr(DBPROP_CURRENTCATALOG, TMSSQLInfo().NormalizeName(name));
  set.SetProperties(FIDBProperties.Get());
}

ComPtr<IUnknown> TOLEDBConnector::OpenSchemaRowset(const GUID& schema, const std::vector<Variant>& restrictions) {
  // Each restriction keeps its position, since the schema rowset matches restrictions to its
  // columns by index. Values that are neither empty nor text are passed as integers.
  std::vector<VARIANT> values(restrictions.size());
  for (size_t i = 0; i < restrictions.size(); ++i) {
    const Variant& r = restrictions[i];
    if (r.IsNullOrEmpty() || (r.IsString() && r.AsString().empty())) {
      values[i].vt = VT_NULL;
    } else if (r.IsString()) {
      values[i] = VariantOfText(r.AsString());
    } else {
      values[i] = VariantOfInt(r.AsInteger());
    }
  }
  ComPtr<IDBSchemaRowset> schemas = QueryInterfaceOrRaise<IDBSchemaRowset>(FISessionProperties.Get());
  ComPtr<IUnknown> rowset;
  const HRESULT hr = schemas->GetRowset(nullptr, schema, static_cast<ULONG>(values.size()), values.data(),
                                        IUnknown::Iid, 0, nullptr, rowset.Put());
  // Cleared before the result is checked, because OLEDBCheck throws on failure and the texts held
  // by the variants would then never be freed.
  for (VARIANT& v : values) VariantClear(&v);
  OLEDBCheck(FMSOwner, hr);
  return rowset;
}

}  // namespace tarnell

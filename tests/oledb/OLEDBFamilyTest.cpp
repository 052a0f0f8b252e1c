// The OLE DB family's helpers, errors, stream, connector and transaction,
// against the stand-in provider.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sstream>

#include "OLEDBTestSupport.h"
#include "core/DataTypeCodes.h"
#include "core/Encoding.h"
#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBProps.h"
#include "oledb/OLEDBStream.h"
#include "oledb/OLEDBTransaction.h"
#include "oledb/OLEDBTypes.h"

namespace tarnell {
namespace {

using namespace com;
using standin::TFailure;
using standin::TServerMessage;
using standin::TStandinControl;

// A connection that keeps the texts of its own statements instead of running them.
class TRecordingConnection : public TMSSQLConnection {
 public:
  // Texts fills in call order and nothing goes on to the base class. A test can therefore read
  // back what the transaction code composed without the provider having to understand the
  // statement.
  void ExecSQL(const WideString& text) override { Texts.push_back(text); }
  std::vector<WideString> Texts;
};

// The same absent class is seen at two levels: creation by hand returns the bare code, while
// Connect turns that code into an EOLEDBError with a fixed text and keeps the code in ErrorCode.
TEST_F(OLEDBFixture, UnregisteredClassIsReportedThroughTheFamilysError) {
  ComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(MakeGuid("{11111111-2222-3333-4444-555555555555}"), nullptr, CLSCTX_INPROC_SERVER,
                             IUnknown::Iid, object.PutVoid()),
            REGDB_E_CLASSNOTREG);
  // The registration has to go before Connect runs. With a class still registered the connection
  // could succeed, and the test would end at FAIL.
  standin::RevokeStandinProvider();
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prSQL);
  try {
    connection.Connect(u"");
    FAIL() << "connected without a provider";
  } catch (const EOLEDBError& e) {
    EXPECT_EQ(e.ErrorCode(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(e.Message(), u"Required provider is not installed");
  }
  // A failed Connect must leave the object disconnected, not half open.
  EXPECT_FALSE(connection.GetConnected());
}

// The messages are joined with CR LF, while the number, state, severity, line, server and
// procedure come from a single record, the third. That record is both the last and the most severe
// here (16 against 11 and 12), so this data does not tell which of the two decides.
TEST_F(OLEDBFixture, ThreeServerRecordsBecomeOneErrorWithTheMessagesInOrder) {
  TFailure failure;
  failure.Result = DB_E_ERRORSINCOMMAND;
  failure.Messages = {TServerMessage{u"first", 101, 1, 11, 3}, TServerMessage{u"second", 102, 2, 12, 4},
                      TServerMessage{u"third", 103, 3, 16, 5, u"srv", u"proc"}};
  // OLEDBCheck is handed nothing but the result code, so the records have to be in place as error
  // information before it is called.
  standin::ReportFailure(failure, ICommand::Iid);
  try {
    OLEDBCheck(nullptr, failure.Result);
    FAIL() << "no error raised";
  } catch (const EMSError& e) {
    EXPECT_EQ(e.Message(), u"first\r\nsecond\r\nthird");
    EXPECT_EQ(e.MSSQLErrorCode(), 103);
    EXPECT_EQ(e.ErrorCode(), 103);
    EXPECT_EQ(e.State(), 3);
    EXPECT_EQ(e.SeverityClass(), 16);
    EXPECT_EQ(e.LineNumber(), 5);
    EXPECT_EQ(e.ServerName(), u"srv");
    EXPECT_EQ(e.ProcName(), u"proc");
    EXPECT_EQ(e.OLEDBErrorCode(), DB_E_ERRORSINCOMMAND);
    // This has to stop the test on a mismatch, because the loop below indexes the records up to 2.
    ASSERT_EQ(e.GetErrorCount(), 3u);
    const char16_t* texts[] = {u"first", u"second", u"third"};
    for (size_t i = 0; i < 3; ++i) {
      // The cast goes through a pointer, so a record of the wrong class gives null, which the next
      // assertion reports, where a reference cast would throw.
      const auto* item = dynamic_cast<const EMSError*>(&e.GetError(i));
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->Message(), texts[i]);
      // The individual records carry the failure's overall result and the interface it was
      // reported for, not codes of their own.
      EXPECT_EQ(item->OLEDBErrorCode(), DB_E_ERRORSINCOMMAND);
      EXPECT_EQ(item->Iid(), ICommand::Iid);
    }
    // A copy keeps the class and the records.
    std::unique_ptr<EOLEDBError> copy = e.Clone();
    // Clone returns a base-class pointer. The cast shows that the object behind it is still the
    // derived class and was not sliced.
    EXPECT_NE(dynamic_cast<EMSError*>(copy.get()), nullptr);
    EXPECT_EQ(copy->GetErrorCount(), 3u);
  }
}

TEST_F(OLEDBFixture, ResultCodesWithoutErrorInformation) {
  struct TCase {
    HRESULT Result;
    const char16_t* Message;  // null: nothing raised
  } cases[] = {
      {E_FAIL, u"OLE DB error occurred. Code 80004005h"},
      {CO_E_NOTINITIALIZED, u"OLE DB error occurred. Code 800401F0h.\r\nCoInitialize has not been called."},
      {DB_S_ERRORSOCCURRED, nullptr},
      {S_OK, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Result);
    // Error information belongs to the thread and outlives the call that set it. Without this
    // reset, records left by earlier work could be attached to the plain code tested here.
    SetErrorInfo(0, nullptr);
    if (c.Message == nullptr) {
      // DB_S_ERRORSOCCURRED is a success code despite its name: its severity bit is clear, so the
      // check lets it through just like S_OK.
      EXPECT_NO_THROW(OLEDBCheck(nullptr, c.Result));
      continue;
    }
    try {
      OLEDBCheck(nullptr, c.Result);
      // A non-fatal failure is used so that the remaining cases still run; FAIL would return from
      // the test. The EMSError handler below has to stay ahead of the one for its base class,
      // which would otherwise take server errors as well.
      ADD_FAILURE() << "no error raised";
    } catch (const EMSError&) {
      ADD_FAILURE() << "a server error without server records";
    } catch (const EOLEDBError& e) {
      EXPECT_EQ(e.Message(), c.Message);
      EXPECT_EQ(e.ErrorCode(), c.Result);
      EXPECT_EQ(e.GetErrorCount(), 0u);
    }
  }
}

// The error handler clears its fail flag, yet the check still throws: EAbort replaces the
// provider's error, so the calling code is unwound and does not carry on as if the call had
// succeeded.
TEST_F(OLEDBFixture, ErrorHooksDecideBetweenRaisingAndSilence) {
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prSQL);
  int seen = 0;
  // The handler sees the error before anything is thrown and answers through its reference
  // arguments. Only fail is changed here.
  connection.SetOnError([&](const Exception& e, bool& fail, bool&, bool&, int32_t, TConnLostCause&) {
    ++seen;
    EXPECT_EQ(e.Message(), u"OLE DB error occurred. Code 80004005h");
    fail = false;
  });
  EXPECT_THROW(OLEDBCheck(&connection, E_FAIL), EAbort);
  EXPECT_EQ(seen, 1);
  // A success that carries messages goes to the information handler.
  std::vector<WideString> infos;
  connection.SetOnInfoMessage([&](const Exception& e) { infos.push_back(e.Message()); });
  TFailure note;
  note.Result = S_OK;
  note.Messages = {TServerMessage{u"Changed database context to 'x'.", 5701, 1, 0}};
  standin::ReportFailure(note, ICommand::Iid);
  EXPECT_NO_THROW(ProcessOLEDBError(&connection, S_OK));
  // Comparing with a list of one also proves that the handler ran exactly once.
  EXPECT_EQ(infos, std::vector<WideString>{u"Changed database context to 'x'."});
}

// The refused property is the second one added, so the message names it as [1]: positions count
// from 0, and property 66 at position 0 was accepted and is not listed.
TEST_F(OLEDBFixture, RefusedPropertyNamesTheSetAndTheProperty) {
  TStandinControl::Instance().RefuseProperty(DBPROPSET_DBINIT, 59);
  ComPtr<IDBProperties> properties;
  ASSERT_EQ(CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IDBProperties::Iid,
                             properties.PutVoid()),
            S_OK);
  TOLEDBPropertiesSet set(nullptr, DBPROPSET_DBINIT);
  set.AddPropInt(66, 15);
  // The last argument marks the property as required. With true a refusal raises an error; the
  // same property added with false further down is refused without one.
  set.AddPropStr(59, u"db1", true);
  try {
    set.SetProperties(properties.Get());
    FAIL() << "the refusal was not raised";
  } catch (const EOLEDBError& e) {
    // The whole text is compared, including the lone line feed after the first sentence and the CR
    // LF after the set's GUID.
    EXPECT_EQ(e.Message(), u"Multiple-step OLE DB operation generated errors.\n"
                           u"{C8B522BC-5CF3-11CE-ADE5-00AA0044773D}\r\n[1] := $1. PropId := 59");
    EXPECT_EQ(e.ErrorCode(), DB_E_ERRORSOCCURRED);
  }
  // An optional property refused is no error.
  TOLEDBPropertiesSet optional(nullptr, DBPROPSET_DBINIT);
  optional.AddPropStr(59, u"db1", false);
  EXPECT_NO_THROW(optional.SetProperties(properties.Get()));
}

TEST_F(OLEDBFixture, PropertySetHoldsTwentyProperties) {
  TOLEDBPropertiesSet set(nullptr, DBPROPSET_DBINIT);
  // Ids run from 1 to 20 while positions run from 0 to 19. That is why position 19 holds id 20 and
  // position 20 is already out of range.
  for (DBPROPID id = 1; id <= TOLEDBPropertiesSet::MaxProps; ++id) set.AddPropBool(id, true);
  EXPECT_EQ(set.GetPropCount(), 20u);
  // A full set refuses another property with an assertion and does not grow.
  EXPECT_THROW(set.AddPropInt(21, 1), EAssertionFailed);
  EXPECT_THROW(set.PropAt(20), EAssertionFailed);
  EXPECT_EQ(set.PropAt(19).dwPropertyID, 20u);
}

// Parameter properties are as many as the parameters need (three for each
// table-valued one); each entry keeps its own copy of its value.
TEST_F(OLEDBFixture, ParameterPropertiesAreNotCapped) {
  // Two entries are added per ordinal, so ordinal n sits at positions 2n-2 and 2n-1. Ten ordinals
  // give 20 entries, position 19 is the column list of ordinal 10, and the extra one lands at
  // position 20.
  TOLEDBParamPropertiesSet set(nullptr, DBPROPSET_SQLSERVERPARAMETER);
  for (DBORDINAL ordinal = 1; ordinal <= 10; ++ordinal) {
    VARIANT name = VariantOfText(u"type" + Utf8ToUtf16(std::to_string(ordinal)));
    set.AddProp(SSPROP_PARAM_TYPE_TYPENAME, name, ordinal);
    // Clearing the caller's variant straight after adding it is the point of the test: it frees
    // the string, so an entry that shared it would point to released memory when read below.
    VariantClear(&name);
    // The second element repeats the ordinal, which lets the check below tell this array from the
    // nine others.
    VARIANT columns = VariantOfUInt16Array({1, static_cast<uint16_t>(ordinal)});
    set.AddProp(SSPROP_PARAM_TABLE_DEFAULT_COLUMNS, columns, ordinal);
    VariantClear(&columns);
  }
  ASSERT_EQ(set.Count(), 20u);
  VARIANT extra = VariantOfInt(7);
  set.AddProp(SSPROP_PARAM_TYPE_SCHEMANAME, extra, 11);
  ASSERT_EQ(set.Count(), 21u);
  // The entries are fetched after the last AddProp, so the pointer is not held across a change to
  // the set.
  const SSPARAMPROPS* entries = set.Entries();
  EXPECT_EQ(entries[0].iOrdinal, 1u);
  EXPECT_EQ(BstrText(entries[0].rgPropertySets[0].rgProperties[0].vValue.bstrVal), u"type1");
  const VARIANT& last = entries[19].rgPropertySets[0].rgProperties[0].vValue;
  // The type must be right before parray is read, since it shares a union with the other value
  // kinds.
  ASSERT_EQ(last.vt, VT_ARRAY | VT_UI2);
  uint16_t second = 0;
  // The array's lower bound is 0, so index 1 is the second element, which is 10 for ordinal 10.
  const LONG index = 1;
  ASSERT_EQ(SafeArrayGetElement(last.parray, &index, &second), S_OK);
  EXPECT_EQ(second, 10);
  EXPECT_EQ(entries[20].rgPropertySets[0].rgProperties[0].vValue.lVal, 7);
  EXPECT_EQ(entries[20].rgPropertySets[0].guidPropertySet, DBPROPSET_SQLSERVERPARAMETER);
}

TEST_F(OLEDBFixture, ValueMappings) {
  EXPECT_EQ(InternalTypeToOLEDBType(dtWStr, 0, TMSProvider::prSQL), DBTYPE_WSTR);
  // Unsigned 32-bit values are widened to a signed 64-bit type, which holds their full range up to
  // 4294967295. For Compact they stay unsigned 32-bit, as the next line shows.
  EXPECT_EQ(InternalTypeToOLEDBType(dtUInt32, 0, TMSProvider::prSQL), DBTYPE_I8);
  EXPECT_EQ(InternalTypeToOLEDBType(dtUInt32, 0, TMSProvider::prCompact), DBTYPE_UI4);
  EXPECT_EQ(InternalTypeToOLEDBType(dtFloat, 202, TMSProvider::prCompact), DBTYPE_NUMERIC);
  EXPECT_EQ(InternalTypeToOLEDBType(dtBCD, 0, TMSProvider::prSQL), DBTYPE_CY);
  EXPECT_EQ(InternalTypeToOLEDBType(dtWideMemo, 0, TMSProvider::prSQL), DBTYPE_IUNKNOWN);
  EXPECT_EQ(InternalTypeToOLEDBType(dtGuid, 0, TMSProvider::prSQL), DBTYPE_GUID);
  // A type without a mapping raises an assertion instead of falling back to some default.
  EXPECT_THROW(InternalTypeToOLEDBType(dtODBCDate, 0, TMSProvider::prSQL), EAssertionFailed);
  // The direction is a set of bits, 1 for input and 2 for output, so both together give 3. A
  // result counts as output, and an unknown direction is treated as input.
  EXPECT_EQ(ParamDirectionToOLEDB(TParamDirection::pdInputOutput), 3u);
  EXPECT_EQ(ParamDirectionToOLEDB(TParamDirection::pdResult), 2u);
  EXPECT_EQ(ParamDirectionToOLEDB(TParamDirection::pdUnknown), 1u);
  EXPECT_EQ(IsolationLevelToOLEDB(TKdIsolationLevel::ilSnapshot), 0x1000000);
  // A custom level has no OLE DB value to map to, so it raises an error.
  EXPECT_THROW(IsolationLevelToOLEDB(TKdIsolationLevel::ilCustom), Exception);
  EXPECT_TRUE(IsNativeClientProvider(CLSID_SQLNCLI10));
  EXPECT_FALSE(IsNativeClientProvider(CLSID_SQLOLEDB));
  EXPECT_EQ(WideString(OLEDBTypeName(TOLEDBTypeName::tnNVarCharMax)), u"nvarchar(max)");
  EXPECT_EQ(WideString(OLEDBTypeName(TOLEDBTypeName::tnTable)), u"table");
}

TEST_F(OLEDBFixture, StreamOverALargeValue) {
  Ref<TBlob> blob = MakeShared<TBlob>(false);
  const char data[] = "0123456789";
  // The array holds 11 bytes with its terminating zero; the length of 10 leaves that zero out of
  // the blob.
  blob->Write(0, 10, data);
  TOLEDBStreamList streams;
  // The stream is reference counted and is freed by Release, not by delete. It enters itself in
  // the list when constructed and leaves it when released.
  auto* stream = new TOLEDBStream(blob.Get(), &streams);
  EXPECT_EQ(streams, TOLEDBStreamList{stream});
  char buffer[8];
  std::vector<ULONG> counts;
  for (int i = 0; i < 4; ++i) {
    // The count starts at 99 so that a Read that failed to set it would show up in the comparison.
    ULONG read = 99;
    ASSERT_EQ(stream->Read(buffer, 4, &read), S_OK);
    counts.push_back(read);
  }
  // Ten bytes in steps of four give 4, 4 and 2. Reading at the end still returns S_OK, and the
  // count of 0 is what tells the caller to stop.
  EXPECT_EQ(counts, (std::vector<ULONG>{4, 4, 2, 0}));
  stream->Release();
  EXPECT_TRUE(streams.empty());

  Ref<TBlob> empty = MakeShared<TBlob>(false);
  // The list is optional: with null the stream is not tracked anywhere.
  auto* writer = new TOLEDBStream(empty.Get(), nullptr);
  ULONG written = 0;
  ASSERT_EQ(writer->Write("abcde", 5, &written), S_OK);
  EXPECT_EQ(written, 5u);
  // The caller may pass null for the written count. This write continues where the first ended,
  // giving 5 + 3 = 8 bytes.
  ASSERT_EQ(writer->Write("fgh", 3, nullptr), S_OK);
  EXPECT_EQ(writer->Size(), 8);
  EXPECT_EQ(empty->Size(), 8);
  writer->Release();

  std::stringstream text("stream text");
  // The stream is given the address of a local object, so that object has to outlive it.
  auto* overStream = new TOLEDBStream(&text);
  char out[32] = {};
  ULONG read = 0;
  ASSERT_EQ(overStream->Read(out, sizeof out, &read), S_OK);
  EXPECT_EQ(std::string(out, read), "stream text");
  overStream->Release();
}

// An empty host becomes (local), and the port follows after a comma. Port 0 and the default 1433
// are left out, and a host that already carries a port keeps its own: "db1,1600" with port 1500
// stays "db1,1600".
TEST_F(OLEDBFixture, DataSourceTexts) {
  struct TCase {
    const char16_t* Host;
    int32_t Port;
    const char16_t* Expected;
  } cases[] = {
      {u"", 0, u"(local)"},           {u"", 1433, u"(local)"},         {u"", 1500, u"(local),1500"},
      {u"db1", 1500, u"db1,1500"},     {u"db1,1600", 1500, u"db1,1600"}, {u"db1\\inst", 1433, u"db1\\inst"},
      {u"db1\\inst", 1500, u"db1\\inst,1500"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TOLEDBConnector::DataSourceText(c.Host, c.Port), c.Expected) << Utf16ToUtf8(c.Host);
}

TEST_F(OLEDBFixture, AutoProviderTakesTheFirstRegisteredClass) {
  // Registration and the reported versions are set up ahead of Connect, because the connection
  // picks its class and reads the versions while connecting.
  standin::RegisterStandinProvider({CLSID_SQLOLEDB});
  TStandinControl::Instance().ProviderFriendlyName = u"Microsoft OLE DB Provider for SQL Server";
  TStandinControl::Instance().ProviderVersion = u"09.00.1399";
  TStandinControl::Instance().DbmsVersion = u"09.00.1399";
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prAuto);
  connection.Connect(u"");
  auto* connector = dynamic_cast<TOLEDBConnector*>(connection.GetConnector());
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->ProviderId(), CLSID_SQLOLEDB);
  EXPECT_EQ(connection.ClientMajorVer(), 8);  // the old provider's own version, whatever it reports
  // The server's version is read separately from the client's: "09.00.1399" gives 9 here, although
  // the client side counts as 8.
  EXPECT_EQ(connection.ServerMajorVer(), 9);
  EXPECT_FALSE(connector->IsOutputLOBSupported());
  connection.Disconnect();
}

// Options are checked by what the provider logged, and the values read back by what the connection
// reports afterwards. In the log lines, opt marks an optional property and req a required one.
TEST_F(OLEDBFixture, ConnectorPassesTheOptionsAndReadsTheServerBack) {
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prNativeClient);
  connection.SetServer(u"db1");
  connection.SetProp(propPort, Variant(int32_t{1500}));
  connection.Options().ApplicationName = u"tests";
  connection.Connect(u"");
  ASSERT_TRUE(connection.GetConnected());
  TStandinControl& control = TStandinControl::Instance();
  const std::string dbinit = "DataSource.SetProperties {C8B522BC-5CF3-11CE-ADE5-00AA0044773D} ";
  // Server and port arrive as one data source text, not as two properties.
  EXPECT_TRUE(control.Logged(dbinit + "59='db1,1500' opt"));
  EXPECT_TRUE(control.Logged(dbinit + "12='sa' opt"));  // no user or password: the system administrator
  EXPECT_TRUE(control.Logged(dbinit + "64=4 opt"));
  EXPECT_TRUE(control.Logged("DataSource.SetProperties {5CF4CA10-EF21-11D0-97E7-00C04FC2AD98} 10='tests' opt"));
  EXPECT_TRUE(control.Logged("DataSource.SetProperties {5CF4CA10-EF21-11D0-97E7-00C04FC2AD98} 24='ReadWrite' opt"));
  EXPECT_TRUE(control.Logged("Session.SetProperties {C8B522C6-5CF3-11CE-ADE5-00AA0044773D} 190=4096 req"));
  EXPECT_EQ(connection.GetServerVersion(), u"11.00.2100");
  EXPECT_EQ(connection.GetServerVersionFull(), u"Microsoft SQL Server 11.00.2100");
  EXPECT_EQ(connection.GetClientVersionFull(), u"SQL Server Native Client 11.0");
  EXPECT_EQ(connection.ClientMajorVer(), 11);
  EXPECT_EQ(connection.Database(), u"standin");  // the provider's current catalog
  auto* connector = dynamic_cast<TOLEDBConnector*>(connection.GetConnector());
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->ProviderId(), CLSID_SQLNCLI11);
  EXPECT_TRUE(connector->IsOutputLOBSupported());
  connection.Disconnect();
  // The log belongs to the shared control object and not to the connection, so it can still be
  // read after Disconnect.
  EXPECT_TRUE(control.Logged("Uninitialize"));
}

TEST_F(OLEDBFixture, ConnectFailureReleasesTheProvider) {
  TFailure failure;
  failure.Result = E_FAIL;
  failure.Messages = {TServerMessage{u"Login failed for user 'sa'.", 18456, 1, 14}};
  // The failure is set for Initialize, a step that comes after the provider object has been
  // created, so there is something to release when it fails.
  TStandinControl::Instance().FailNext("Initialize", failure);
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prSQL);
  try {
    connection.Connect(u"");
    FAIL() << "connected";
  } catch (const EMSError& e) {
    EXPECT_EQ(e.Message(), u"Login failed for user 'sa'.");
    EXPECT_EQ(e.MSSQLErrorCode(), 18456);
  }
  EXPECT_FALSE(connection.GetConnected());
  // Nothing of the provider is left alive (the fixture checks the count too).
  EXPECT_EQ(standin::LiveObjects(), 0);
}

TEST_F(OLEDBFixture, CompactFileVersionChoosesTheProvider) {
  const std::string path = CompactFile("compact.sdf", 3505053);
  EXPECT_EQ(TOLEDBConnector::CompactFileVersion(Utf8ToUtf16(path)), 3505053);
  // A file that cannot be opened yields version 0, not an exception.
  EXPECT_EQ(TOLEDBConnector::CompactFileVersion(u"/nonexistent/file.sdf"), 0);
  TMSSQLConnection connection;
  ConnectCompact(connection, path);
  auto* connector = dynamic_cast<TOLEDBConnector*>(connection.GetConnector());
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->ProviderId(), CLSID_SQLSERVERCE_3_5);
  EXPECT_EQ(connector->ProviderFriendlyName(), u"sqlncli11");  // the file name less ".dll"
  connection.Disconnect();
  // The version is now forced instead of being taken from the file. The connection keeps its other
  // settings, so the second Connect tries the same 3.5 file.
  connection.Options().CompactVersion = TCompactVersion::cv40;
  try {
    connection.Connect(u"");
    FAIL() << "opened a 3.5 file with 4.0";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"The database file cannot be open with the current version of SQL Server Compact Edition");
  }
  std::remove(path.c_str());
}

TEST_F(OLEDBFixture, TransactionCommitAndRollbackPersistOrUndoRows) {
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prSQL);
  connection.Connect(u"");
  auto* connector = dynamic_cast<TOLEDBConnector*>(connection.GetConnector());
  ASSERT_NE(connector, nullptr);
  // The table is created before any transaction starts, so the rollback below cannot take it away.
  RunOnSession(*connector, u"CREATE TABLE t (id int PRIMARY KEY, name nvarchar(20))");
  TKdTransaction* transaction = connection.GetInternalTransaction();
  ASSERT_NE(dynamic_cast<TOLEDBTransaction*>(transaction), nullptr);

  transaction->StartTransaction();
  EXPECT_TRUE(transaction->GetInTransaction());
  RunOnSession(*connector, u"INSERT INTO t VALUES (1, N'kept')");
  transaction->Commit();
  EXPECT_FALSE(transaction->GetInTransaction());

  transaction->StartTransaction();
  RunOnSession(*connector, u"INSERT INTO t VALUES (2, N'undone')");
  EXPECT_EQ(CountRows("t"), 1);  // not visible outside the transaction
  transaction->Rollback();
  EXPECT_EQ(CountRows("t"), 1);
  // TakeLog hands over the log and empties it. The check for "Commit" below depends on that, since
  // the first transaction in this test has already committed.
  EXPECT_EQ(TStandinControl::Instance().TakeLog().back(), "Abort");

  // A commit of a transaction that never started talks to nobody.
  TOLEDBTransaction fresh;
  fresh.AddConnection(&connection);
  fresh.Commit();
  EXPECT_FALSE(TStandinControl::Instance().Logged("Commit"));
  EXPECT_FALSE(fresh.GetInTransaction());
  connection.Disconnect();
}

TEST_F(OLEDBFixture, TransactionIsolationLevels) {
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prSQL);
  connection.Connect(u"");
  auto* transaction = dynamic_cast<TOLEDBTransaction*>(connection.GetInternalTransaction());
  ASSERT_NE(transaction, nullptr);
  transaction->SetProp(propIsolationLevel, Variant(static_cast<int32_t>(TKdIsolationLevel::ilCustom)));
  try {
    transaction->StartTransaction();
    FAIL() << "started";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unsupported transaction isolation level");
  }
  // After a failed start no provider transaction may be held, and the object must not count as
  // being in one.
  EXPECT_EQ(transaction->TransactionLocal(), nullptr);
  EXPECT_FALSE(transaction->GetInTransaction());
  // A level the provider refuses comes back as the provider's failure.
  transaction->SetProp(propIsolationLevel, Variant(static_cast<int32_t>(TKdIsolationLevel::ilSnapshot)));
  EXPECT_THROW(transaction->StartTransaction(), EOLEDBError);
  EXPECT_EQ(transaction->TransactionLocal(), nullptr);
  // The same transaction object is used again after two failed starts, which shows that neither
  // left it unusable.
  transaction->SetProp(propIsolationLevel, Variant(static_cast<int32_t>(TKdIsolationLevel::ilIsolated)));
  transaction->StartTransaction();
  // 1048576 is 0x100000, the OLE DB value of the isolated level.
  EXPECT_TRUE(TStandinControl::Instance().Logged("StartTransaction 1048576"));
  transaction->Rollback();
  connection.Disconnect();
}

TEST_F(OLEDBFixture, TransactionWithoutAnActiveConnection) {
  TMSSQLConnection connection;
  connection.SetProvider(TMSProvider::prSQL);
  TKdTransaction* transaction = connection.GetInternalTransaction();
  try {
    transaction->StartTransaction();
    FAIL() << "started";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"One of the connections in the transaction is not active");
  }
  // A transaction with no connection at all cannot start either, as opposed to one whose
  // connection is merely closed.
  TOLEDBTransaction alone;
  EXPECT_THROW(alone.StartTransaction(), Exception);
}

// A version 8 on either side, server or provider, is enough to put the IF statement in front.
// Compact's 3.5 is lower still but gets the plain text, so the rule is not simply "below 9". A
// closing bracket in a name is doubled, which keeps the whole name inside one quoted identifier.
TEST_F(OLEDBFixture, SavepointTextsByServerVersionWithQuotedNames) {
  struct TCase {
    const char16_t* ServerVersion;
    const char16_t* ProviderVersion;
    const char16_t* Name;
    const char16_t* Expected;
  } cases[] = {
      {u"09.00.1399", u"09.00.1399", u"sp1", u"SAVE TRANSACTION [sp1]"},
      {u"08.00.2039", u"09.00.1399", u"sp1",
       u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; SAVE TRANSACTION [sp1]"},
      {u"11.00.2100", u"08.00.1", u"sp1",
       u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; SAVE TRANSACTION [sp1]"},
      {u"3.5.8080", u"3.5.8080", u"sp1", u"SAVE TRANSACTION [sp1]"},  // Compact
      {u"11.00.2100", u"11.00.1", u"a]; DROP TABLE t --", u"SAVE TRANSACTION [a]]; DROP TABLE t --]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Expected));
    // Both versions must be set before Connect reads them, and each case uses a new connection so
    // that no recorded text carries over.
    TStandinControl::Instance().DbmsVersion = c.ServerVersion;
    TStandinControl::Instance().ProviderVersion = c.ProviderVersion;
    TRecordingConnection connection;
    connection.SetProvider(TMSProvider::prSQL);
    connection.Connect(u"");
    connection.GetInternalTransaction()->Savepoint(c.Name);
    connection.GetInternalTransaction()->RollbackToSavepoint(c.Name);
    ASSERT_EQ(connection.Texts.size(), 2u);
    EXPECT_EQ(connection.Texts[0], c.Expected);
    // The expected text takes the quoted name from the first bracket on. The IF prefix contains no
    // bracket, so it drops out: rolling back to a savepoint never carries that prefix in these
    // cases.
    EXPECT_EQ(connection.Texts[1], u"ROLLBACK TRANSACTION " + connection.Texts[0].substr(connection.Texts[0].find(u'[')));
    connection.Disconnect();
  }
}

}  // namespace
}  // namespace tarnell

/*
 * Exercises TKdConnection through a small fake dialect that talks to no server. The first tests
 * cover default state, unsupported calls, the property table, Assign and the lazily made SQLInfo.
 * The DoError tests then drive the reconnect loop: handlers decide by reference whether to fail,
 * reconnect or re-execute, while the fake writes each Connect and Disconnect into Log, which the
 * tests compare as an ordered list. Tests that inspect Log after SetConnected(true) must clear it
 * first, since that call logs a connect of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "unit/core/PropTestSupport.h"

using namespace tarnell;
using tarnell::test::ExpectRootAssertion;

namespace {

// Adds nothing to the base; it exists as a distinct type so that a dynamic_cast can prove the
// internal transaction came from GetTransactionClass.
class TFakeTransaction : public TKdTransaction {};

// A connection over a pretend server: it keeps a login time-out (code 4) as
// a dialect does, records what the reconnect loop does to it, and fails
// connects or disconnects on request.
class TFakeConnection : public TKdConnection {
 public:
  // Disconnect throws while FailDisconnect is set, and an exception leaving a destructor ends the
  // process, so the flag is cleared first.
  ~TFakeConnection() override {
    FailDisconnect = false;
    Disconnect();
  }

  TKdTransactionClass GetTransactionClass() const override { return NewTransactionOf<TFakeTransaction>; }
  // The attempt is logged before it can fail, so refused connects are counted too. A refusal
  // leaves FConnected as it was, which is false once Disconnect has run.
  void Connect(const WideString& connectString) override {
    Log.push_back("connect");
    if (FailConnect) throw Exception("server down");
    FConnected = true;
    TKdConnection::Connect(connectString);
  }
  // Logs the time-out in force at the moment of the call, the one way a test can see a value that
  // is lowered only for a while. FConnected is cleared before the throw, so a failed disconnect
  // still leaves the connection closed.
  void Disconnect() override {
    Log.push_back("disconnect timeout=" + std::to_string(Timeout));
    FConnected = false;
    if (FailDisconnect) throw Exception("socket gone");
  }
  void Ping() override {}
  void AssignConnect(TKdConnection*) override {}
  bool CheckIsValid() override { return FConnected; }
  WideString GetServerVersion() override { return u"1.0"; }
  WideString GetServerVersionFull() override { return u"fake 1.0"; }
  WideString GetClientVersion() override { return u"1.0"; }

  // Keeps just the login time-out and passes other codes to the base. The reconnect loop knows
  // nothing of the Timeout field, so its lowering and restoring have to arrive through here.
  bool SetProp(int prop, const Variant& value) override {
    if (prop != propConnectionTimeout) return TKdConnection::SetProp(prop, value);
    Timeout = value.AsInteger();
    return true;
  }
  bool GetProp(int prop, Variant& value) override {
    if (prop != propConnectionTimeout) return TKdConnection::GetProp(prop, value);
    value = Timeout;
    return true;
  }

  // Starts at a value other than the 1 used during a reconnect, so a missing restore shows up.
  int32_t Timeout = 15;
  // Stays in force until cleared, so repeated connects fail one after another.
  bool FailConnect = false;
  bool FailDisconnect = false;
  std::vector<std::string> Log;
};

// What the error handler was given on entry, recorded before the handler changes its reference
// arguments.
struct HandlerCall {
  int32_t attempt;
  bool reconnect;
};

}  // namespace

TEST(TKdConnection, Defaults) {
  TFakeConnection c;
  EXPECT_FALSE(c.GetConnected());
  EXPECT_TRUE(c.NativeConnection());
  EXPECT_TRUE(c.IsValid());
  EXPECT_FALSE(c.AutoCommit());
  EXPECT_EQ(c.IsolationLevel(), TKdIsolationLevel::ilReadCommitted);
  EXPECT_EQ(c.DefaultSortType(), TSortType::stCaseSensitive);
  EXPECT_EQ(c.GetConnector(), nullptr);
  EXPECT_EQ(c.DataTypeMap(), nullptr);  // the conversion layer's connections have rules
  EXPECT_TRUE(c.CanChangeDatabase());

  // The internal transaction is of the connection's transaction class and spans it.
  TKdTransaction* t = c.GetInternalTransaction();
  // Fatal on failure, because t is dereferenced on the next line.
  ASSERT_NE(dynamic_cast<TFakeTransaction*>(t), nullptr);
  EXPECT_EQ(t->Connections(), (TKdConnections{&c}));
  EXPECT_EQ(c.GetInternalTransaction(), t);
}

TEST(TKdConnection, UnsupportedOperations) {
  TFakeConnection c;
  // Passes only if the call throws an Exception with exactly this text. ADD_FAILURE records a
  // failure without throwing, so the catch below does not intercept it.
  const auto expectMessage = [](auto call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectMessage([&] { c.CreateObject(30, nullptr); }, "Operation is not supported by the database");
  expectMessage([&] { c.DtcEnlist(nullptr); }, "MS DTC transactions not supported");
  expectMessage([&] { c.DtcUnEnlist(nullptr); }, "MS DTC transactions not supported");
}

TEST(TKdConnection, ConnectedFlagAndTime) {
  TFakeConnection c;
  // Starts from invalid, so that IsValid being true afterwards shows that connecting reset it.
  c.SetIsValid(false);
  c.SetConnected(true);
  EXPECT_TRUE(c.GetConnected());
  EXPECT_TRUE(c.IsValid());
  EXPECT_NE(c.ConnectionTime(), 0u);
  c.SetConnected(false);
  EXPECT_FALSE(c.GetConnected());
}

// Every code the core connection answers: what is set reads back, and the
// asymmetries of the table (set-only, get-only, accepted, fixed).
TEST(TKdConnection, PropertyCodes) {
  TFakeConnection c;
  // The values stored here stay on the connection. The end of the test relies on auto-commit true,
  // SSH port 2222 and isolation level 4 (ilSnapshot) still being in place.
  struct RoundTrip {
    int code;
    Variant value;
  } roundTrips[] = {
      {propUsername, u"sa"},          {propPassword, u"p@ss"},          {propServer, u"srv\\inst"},
      {propAutoCommit, true},         {propIsolationLevel, int32_t{4}}, {propHttpEnabled, true},
      {propHttpUrl, u"https://h/t"},  {propHttpUsername, u"hu"},        {propHttpPassword, u"hp"},
      {propHttpTrustServerCertificate, true}, {propProxyHostname, u"proxy"}, {propProxyPort, int32_t{3128}},
      {propProxyUsername, u"pu"},     {propProxyPassword, u"pp"},       {propSSLEnabled, true},
      {propSSLCA, u"ca.pem"},         {propSSLCert, u"c.pem"},          {propSSLKey, u"k.pem"},
      {propSSLCipher, u"AES"},        {propSSLIgnoreServerCertificateValidity, true},
      {propSSLIgnoreServerCertificateConstraints, true}, {propSSLTrustServerCertificate, true},
      {propSSHEnabled, true},         {propSSHHostname, u"gw"},         {propSSHPort, int32_t{2222}},
      {propSSHUsername, u"su"},       {propSSHPassword, u"sp"},         {propSSHClientKey, u"id"},
      {propSSHServerKey, u"host"},    {propSSHPath, u"/keys"},
  };
  for (const auto& rt : roundTrips) {
    EXPECT_TRUE(c.SetProp(rt.code, rt.value)) << rt.code;
    Variant v;
    EXPECT_TRUE(c.GetProp(rt.code, v)) << rt.code;
    // Compared as text, so a property may come back as another variant type as long as it reads
    // the same.
    EXPECT_EQ(v.AsString(), rt.value.AsString()) << rt.code;
  }
  // A set and a get that shared the same wrong field would still round-trip; the typed accessors
  // show that the values reached the right members.
  EXPECT_EQ(c.GetServer(), u"srv\\inst");
  EXPECT_EQ(c.IsolationLevel(), TKdIsolationLevel::ilSnapshot);
  EXPECT_EQ(c.HttpOptions().ProxyOptions.Port, 3128);
  EXPECT_EQ(c.SSHOptions().Path, u"/keys");
  EXPECT_TRUE(c.SSLOptions().TrustServerCertificate);

  // Set-only codes store, and reading them fails the root assertion.
  EXPECT_TRUE(c.SetProp(propConvertEOL, true));
  EXPECT_TRUE(c.SetProp(propDisconnectedMode, true));
  EXPECT_TRUE(c.SetProp(propEnableBCD, true));
  EXPECT_TRUE(c.SetProp(propEnableFMTBCD, true));
  EXPECT_TRUE(c.SetProp(propDefaultSortType, int32_t{2}));
  EXPECT_TRUE(c.ConvertEOL() && c.DisconnectedMode() && c.EnableBCD() && c.EnableFMTBCD());
  EXPECT_EQ(c.DefaultSortType(), TSortType::stBinary);
  // Accepted and ignored by the core connection.
  EXPECT_TRUE(c.SetProp(propDatabase, u"db"));
  EXPECT_TRUE(c.SetProp(propPort, int32_t{1500}));
  // SetProp returned true for "db", yet nothing was stored.
  EXPECT_EQ(c.Database(), u"");
  Variant v;
  for (const int code : {propConvertEOL, propDisconnectedMode, propEnableBCD, propEnableFMTBCD,
                         propDefaultSortType, propDatabase, propPort})
    ExpectRootAssertion([&] { c.GetProp(code, v); }, code);

  // Get-only codes with fixed answers.
  for (const int code : {propMaxStringSize, propReserved35}) {
    EXPECT_TRUE(c.GetProp(code, v));
    EXPECT_EQ(v.AsInteger(), 0);
    ExpectRootAssertion([&] { c.SetProp(code, int32_t{5}); }, code);
  }

  // Codes of no class, and codes the dialect's connection owns.
  for (const int code : {6, 8, 13, 36, 46, 59, 68, 78, 85, 90, propIPVersion, propFetchRows, 1002}) {
    // Refused in both directions, unlike the set-only and get-only codes above.
    ExpectRootAssertion([&] { c.SetProp(code, int32_t{1}); }, code);
    ExpectRootAssertion([&] { c.GetProp(code, v); }, code);
  }

  // A value of the wrong kind raises the variant's error and stores nothing.
  EXPECT_THROW(c.SetProp(propAutoCommit, u"maybe"), EConvertError);
  EXPECT_THROW(c.SetProp(propSSHPort, u"ssh"), EConvertError);
  EXPECT_THROW(c.SetProp(propIsolationLevel, int32_t{9}), EConvertError);
  EXPECT_THROW(c.SetProp(propDefaultSortType, int32_t{-1}), EConvertError);
  EXPECT_TRUE(c.AutoCommit());
  EXPECT_EQ(c.SSHOptions().Port, 2222);
  EXPECT_EQ(c.IsolationLevel(), TKdIsolationLevel::ilSnapshot);
}

TEST(TKdConnection, CoreLoginTimeoutReadsZero) {
  // The core connection accepts code 4 and always reads 0; only a dialect stores it.
  class TBare : public TFakeConnection {
   public:
    // Goes past the fake's override straight to the base, which would otherwise never see the
    // time-out code.
    bool SetProp(int prop, const Variant& value) override { return TKdConnection::SetProp(prop, value); }
    bool GetProp(int prop, Variant& value) override { return TKdConnection::GetProp(prop, value); }
  } c;
  EXPECT_TRUE(c.SetProp(propConnectionTimeout, int32_t{30}));
  Variant v;
  EXPECT_TRUE(c.GetProp(propConnectionTimeout, v));
  EXPECT_EQ(v.AsInteger(), 0);
}

TEST(TKdConnection, AssignCopiesLoginAndOptionsOnly) {
  TFakeConnection source;
  source.SetProp(propServer, u"srv");
  source.SetProp(propUsername, u"u");
  source.SetProp(propPassword, u"p");
  source.SetProp(propEnableBCD, true);
  source.SetProp(propSSHHostname, u"gw");
  source.SetProp(propProxyPort, int32_t{8080});
  source.SetProp(propSSLCA, u"ca");
  // Auto-commit and isolation level get values other than the defaults, so that copying them by
  // mistake would be noticed in the target.
  source.SetProp(propAutoCommit, true);
  source.SetProp(propIsolationLevel, int32_t{3});
  int calls = 0;
  source.SetOnError([&](const Exception&, bool&, bool&, bool&, int32_t, TConnLostCause&) { ++calls; });

  TFakeConnection c;
  c.Assign(source);
  EXPECT_EQ(c.GetServer(), u"srv");
  EXPECT_EQ(c.GetUsername(), u"u");
  EXPECT_EQ(c.GetPassword(), u"p");
  EXPECT_TRUE(c.EnableBCD());
  EXPECT_EQ(c.SSHOptions().Hostname, u"gw");
  EXPECT_EQ(c.HttpOptions().ProxyOptions.Port, 8080);
  EXPECT_EQ(c.SSLOptions().CA, u"ca");
  EXPECT_FALSE(c.AutoCommit());
  EXPECT_EQ(c.IsolationLevel(), TKdIsolationLevel::ilReadCommitted);
  bool fail = true;
  // The handler was set on the source alone, so a count of 1 shows that Assign carried it over.
  c.DoError(Exception("x"), fail);
  EXPECT_EQ(calls, 1);
}

TEST(TKdConnection, SQLInfoMadeOnce) {
  TFakeConnection c;
  TSQLInfo& info = c.SQLInfo();
  // Compares addresses: the second call must return the same object, not an equal one.
  EXPECT_EQ(&c.SQLInfo(), &info);
  EXPECT_NE(info.ParserClass(), nullptr);
}

// --- DoError and its reconnect loop ---

TEST(TKdConnectionDoError, WithoutHandlerReturnsAtOnce) {
  TFakeConnection c;
  c.SetConnected(true);
  c.Log.clear();
  // An in-out flag: it goes in true, and with no handler to clear it must come back true.
  bool fail = true;
  c.DoError(Exception("lost"), fail);
  EXPECT_TRUE(fail);
  EXPECT_TRUE(c.Log.empty());
  EXPECT_TRUE(c.GetConnected());
}

TEST(TKdConnectionDoError, HandlerMayClearFailWithoutReconnect) {
  TFakeConnection c;
  std::vector<HandlerCall> calls;
  c.SetOnError([&](const Exception& e, bool& fail, bool& reconnect, bool&, int32_t attempt, TConnLostCause&) {
    EXPECT_STREQ(e.what(), "lost");
    calls.push_back({attempt, reconnect});
    fail = false;
  });
  bool fail = true;
  c.DoError(Exception("lost"), fail);
  EXPECT_FALSE(fail);
  // Fatal on failure, since calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].attempt, 0);
  EXPECT_FALSE(calls[0].reconnect);
  EXPECT_TRUE(c.Log.empty());
}

TEST(TKdConnectionDoError, ReconnectAndReexecuteRaisesFailOver) {
  TFakeConnection c;
  c.SetConnected(true);
  c.Log.clear();
  int successes = 0;
  c.SetOnReconnectSuccess([&] { ++successes; });
  // The handler clears fail, yet DoError must still throw: asking for both reconnect and
  // re-execute turns a successful reconnect into EFailOver, which carries the cause set here.
  c.SetOnError([&](const Exception&, bool& fail, bool& reconnect, bool& reexecute, int32_t, TConnLostCause& cause) {
    fail = false;
    reconnect = true;
    reexecute = true;
    cause = TConnLostCause::clOpen;
  });
  bool fail = true;
  try {
    c.DoError(Exception("lost"), fail);
    ADD_FAILURE() << "no fail-over";
  } catch (const EFailOver& e) {
    EXPECT_EQ(e.ConnLostCause, TConnLostCause::clOpen);
    EXPECT_TRUE(e.Message().empty());
  }
  // One disconnect with the login time-out lowered to 1, restored after it; one connect.
  EXPECT_EQ(c.Log, (std::vector<std::string>{"disconnect timeout=1", "connect"}));
  EXPECT_EQ(c.Timeout, 15);
  EXPECT_EQ(successes, 1);
  EXPECT_TRUE(c.GetConnected());
}

TEST(TKdConnectionDoError, ReconnectWithoutReexecuteEndsQuietly) {
  TFakeConnection c;
  c.SetConnected(true);
  c.Log.clear();
  // Leaves the re-execute flag as it came in. An EFailOver would escape DoError and fail the test.
  c.SetOnError([&](const Exception&, bool& fail, bool& reconnect, bool&, int32_t, TConnLostCause&) {
    fail = false;
    reconnect = true;
  });
  bool fail = true;
  c.DoError(Exception("lost"), fail);
  EXPECT_FALSE(fail);
  EXPECT_EQ(c.Log, (std::vector<std::string>{"disconnect timeout=1", "connect"}));
}

TEST(TKdConnectionDoError, FailingReconnectsAskTheHandlerAgain) {
  TFakeConnection c;
  c.SetConnected(true);
  c.Log.clear();
  c.FailConnect = true;
  c.FailDisconnect = true;  // swallowed; the time-out is still restored
  std::vector<HandlerCall> calls;
  std::vector<bool> connectedDuringError;
  // Expected to run once despite three failed connects, and while the connection still reports
  // connected, so before the disconnect clears that flag. Its own exception must not escape
  // DoError.
  c.SetOnReconnectError([&] {
    connectedDuringError.push_back(c.GetConnected());
    throw Exception("ignored");
  });
  c.SetOnError([&](const Exception&, bool&, bool& reconnect, bool&, int32_t attempt, TConnLostCause&) {
    calls.push_back({attempt, reconnect});
    // Attempts 0, 1 and 2 ask for a reconnect and attempt 3 declines, which gives four handler
    // calls but three connects.
    reconnect = attempt < 3;  // give up after three failed reconnects
  });
  bool fail = true;
  c.DoError(Exception("lost"), fail);
  // The handler never touched fail, so the error still stands after the loop gives up.
  EXPECT_TRUE(fail);
  ASSERT_EQ(calls.size(), 4u);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].attempt, i);
    EXPECT_EQ(calls[i].reconnect, i > 0);  // Reconnect comes in True after a failed reconnect
  }
  // The disconnect only in the first pass; a connect in each of the three.
  EXPECT_EQ(c.Log, (std::vector<std::string>{"disconnect timeout=1", "connect", "connect", "connect"}));
  EXPECT_EQ(c.Timeout, 15);
  EXPECT_EQ(connectedDuringError, std::vector<bool>{true});
  EXPECT_FALSE(c.GetConnected());
}

TEST(TKdConnectionDoError, NestedCallsReturnAtOnce) {
  TFakeConnection c;
  int handlerCalls = 0;
  bool innerFail = true;
  c.SetOnError([&](const Exception& e, bool&, bool&, bool&, int32_t, TConnLostCause&) {
    ++handlerCalls;
    // Without a guard against re-entry this would recurse without end, handler into DoError into
    // handler. The inner call must return at once and leave innerFail true.
    c.DoError(e, innerFail);  // an error raised while an error is handled
  });
  bool fail = true;
  c.DoError(Exception("lost"), fail);
  EXPECT_EQ(handlerCalls, 1);
  EXPECT_TRUE(innerFail);
}

TEST(TKdConnectionDoError, HandlerErrorPropagatesAndLeavesTheHookUsable) {
  TFakeConnection c;
  // Captured by reference, so clearing it later changes what the installed handler does.
  bool raise = true;
  int handlerCalls = 0;
  c.SetOnError([&](const Exception&, bool&, bool&, bool&, int32_t, TConnLostCause&) {
    ++handlerCalls;
    if (raise) throw Exception("handler failed");
  });
  bool fail = true;
  EXPECT_THROW(c.DoError(Exception("lost"), fail), Exception);
  raise = false;
  // The re-entry guard has to be released even when the handler throws. If it stayed set, this
  // call would return at once like a nested one and the count would stop at 1.
  c.DoError(Exception("lost"), fail);
  EXPECT_EQ(handlerCalls, 2);
}

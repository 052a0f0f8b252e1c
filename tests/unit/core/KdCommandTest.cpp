/*
 * Checks the command class against a fake dialect that needs no server: a command, a connection
 * and a transaction that write what they are asked to do into one shared log. A test either sets a
 * SQL text and looks at the rewritten text, the parameters and the statement kind, or runs a batch
 * and compares the log with the expected sequence. In a batch, control goes from the tested
 * command to its inner batch command, whose Execute reads the owner's rows, and then back to the
 * transaction. The log and the abort switch are static and outlive a test, so tests that compare
 * the log clear it first.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/KdCommand.h"
#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "core/KdTransaction.h"
#include "PropTestSupport.h"

using namespace tarnell;

namespace {

// What the fake server saw, in order.
std::vector<std::string>& Log() {
  // One log for the whole test program, built at the first call. Entries of earlier tests stay in
  // it until somebody calls clear().
  static std::vector<std::string> log;
  return log;
}

// A transaction that records its requests; FailAbort makes a failing row end
// the transaction on the server's side, as XACT_ABORT does.
class TRecordingTransaction : public TKdTransaction {
 public:
  // The check comes before the log entry, so a start that it refuses with an exception leaves
  // neither an entry nor a changed FActive.
  void StartTransaction() override {
    CheckInactive();
    Log().push_back("start");
    FActive = true;
  }
  void Commit() override {
    CheckActive();
    Log().push_back("commit");
    FActive = false;
  }
  void Rollback() override {
    CheckActive();
    Log().push_back("rollback");
    FActive = false;
  }
  // Has no state check, unlike its neighbours: a savepoint requested without an open transaction
  // still reaches the log, where the exact comparisons would show it.
  void Savepoint(const WideString& name) override { Log().push_back("savepoint " + Utf16ToUtf8(name)); }
  // Leaves FActive set, because the transaction goes on after a return to a savepoint; the
  // savepoint test relies on this.
  void RollbackToSavepoint(const WideString& name) override {
    CheckActive();
    Log().push_back("rollback to " + Utf16ToUtf8(name));
  }
  // Clears the flag without a log entry, since the client has requested nothing.
  void ServerAbort() { FActive = false; }
};

// The command of the fake dialect. A batch command runs its owner's rows;
// a row whose first parameter is "fail" fails.
class TTestCommand : public TKdCommand {
 public:
  // Static because the rows run in an inner command that the test does not create itself. A test
  // that sets it must reset it, or failing rows in later tests would end their transactions too.
  static inline bool AbortOnFailure = false;

  TSQLParserClass GetParserClass() const override { return CreateParser<TSQLParser>; }
  bool GetPrepared() override { return FState == TCursorState::csPrepared; }
  TCursorState GetCursorState() override { return FState; }
  void SetCursorState(TCursorState value) override { FState = value; }
  void CreateProcCall(WideStringView, bool, bool) override {}
  // Logs the text, then, for a batch command only, walks the rows from FBatchOffset up to
  // FBatchOffset + FBatchIters - 1. With two iterations from offset 1 it logs rows 1 and 2. A
  // command without an owner stops after the text.
  void Execute() override {
    Log().push_back("execute " + Utf16ToUtf8(FSQL));
    TKdCommand* owner = BatchOwner();
    if (!owner) return;
    for (int row = FBatchOffset; row < FBatchOffset + FBatchIters; ++row) {
      // Only the first parameter is read, and without a check, so the owner of a batch needs at
      // least one.
      const Variant value = owner->Params()[0]->GetItemValue(row);
      Log().push_back("row " + std::to_string(row));
      if (value.AsString() == u"fail") {
        // The abort comes before the throw, so the code that handles the row's error already finds
        // the transaction ended. The cast holds because TTestConnection names
        // TRecordingTransaction as its transaction class.
        if (AbortOnFailure) static_cast<TRecordingTransaction*>(FConnection->GetInternalTransaction())->ServerAbort();
        throw Exception("row " + std::to_string(row) + " failed");
      }
      // Counted after the check, so a failing row is not included.
      ++FParamsProcessed;
    }
  }

 private:
  TCursorState FState = TCursorState::csInactive;
};

// Names the fake command and transaction as the classes to create and answers the other calls with
// fixed values or nothing.
class TTestConnection : public TKdConnection {
 public:
  // Disconnect is called here because a virtual call from the base destructor would no longer
  // reach this class's override.
  ~TTestConnection() override { Disconnect(); }
  TKdCommandClass GetCommandClass() const override { return NewCommandOf<TTestCommand>; }
  TKdTransactionClass GetTransactionClass() const override { return NewTransactionOf<TRecordingTransaction>; }
  void Disconnect() override { FConnected = false; }
  void Ping() override {}
  void AssignConnect(TKdConnection*) override {}
  bool CheckIsValid() override { return true; }
  WideString GetServerVersion() override { return u"1"; }
  WideString GetServerVersionFull() override { return u"1"; }
  WideString GetClientVersion() override { return u"1"; }
};

std::vector<WideString> NamesOf(TKdCommand& command) {
  std::vector<WideString> names;
  for (TParamDesc* param : command.Params()) names.push_back(param->GetName());
  return names;
}

}  // namespace

// Each case holds the text as written, the text with its markers turned into "?", the parameter
// names in order and the kind. A nameless "?" is called P plus its zero-based place among all
// markers, so in "(:x,?)" it becomes P1, not P0. Colons inside literals and comments, in "::" and
// in ":=" start no parameter.
TEST(TKdCommand, MarkerScan) {
  struct Case {
    WideString sql, native;
    std::vector<WideString> names;
    TParsedSQLType kind;
  } cases[] = {
      {u"SELECT * FROM t WHERE a = :a AND b = :b", u"SELECT * FROM t WHERE a = ? AND b = ?", {u"a", u"b"},
       TParsedSQLType::qtSelect},
      {u"INSERT INTO t VALUES (?, ?)", u"INSERT INTO t VALUES (?, ?)", {u"P0", u"P1"}, TParsedSQLType::qtInsert},
      {u"insert into t values (:x,?)", u"insert into t values (?,?)", {u"x", u"P1"}, TParsedSQLType::qtInsert},
      {u"SELECT x::int, ':a' FROM t", u"SELECT x::int, ':a' FROM t", {}, TParsedSQLType::qtSelect},
      {u"UPDATE t SET a := 1", u"UPDATE t SET a := 1", {}, TParsedSQLType::qtUpdate},
      {u"SELECT a /* :b */ FROM t -- :c ?\nWHERE d = :d", u"SELECT a /* :b */ FROM t -- :c ?\nWHERE d = ?", {u"d"},
       TParsedSQLType::qtSelect},
      {u"SELECT :\"my param\", :@x, :Select, :1abc", u"SELECT ?, ?, ?, ?", {u"my param", u"@x", u"Select", u"1abc"},
       TParsedSQLType::qtSelect},
      {u"DELETE FROM t WHERE a = ?;", u"DELETE FROM t WHERE a = ?;", {u"P0"}, TParsedSQLType::qtDelete},
      {u"SELECT ?", u"SELECT ?", {u"P0"}, TParsedSQLType::qtSelect},
      {u"  -- lead\n  UPDATE t SET a = (SELECT b FROM u WHERE c = :c)", u"  -- lead\n  UPDATE t SET a = (SELECT b FROM u WHERE c = ?)",
       {u"c"}, TParsedSQLType::qtUpdate},
      {u"with c as (select 1 x) select x from c where x = :x", u"with c as (select 1 x) select x from c where x = ?", {u"x"},
       TParsedSQLType::qtSelect},
      // Only the first word decides the kind.
      {u"IF EXISTS (SELECT 1 FROM t) DELETE FROM t WHERE a = :a", u"IF EXISTS (SELECT 1 FROM t) DELETE FROM t WHERE a = ?",
       {u"a"}, TParsedSQLType::qtUnknown},
      {u"DECLARE @n int; INSERT INTO t VALUES (:a)", u"DECLARE @n int; INSERT INTO t VALUES (?)", {u"a"},
       TParsedSQLType::qtUnknown},
      {u"EXEC proc :a", u"EXEC proc ?", {u"a"}, TParsedSQLType::qtUnknown},
      {u"SELECT 'it''s :x' + :y", u"SELECT 'it''s :x' + ?", {u"y"}, TParsedSQLType::qtSelect},
      {u"SELECT a FROM t WHERE b = ':'", u"SELECT a FROM t WHERE b = ':'", {}, TParsedSQLType::qtSelect},
  };
  for (const auto& c : cases) {
    TTestCommand command;
    command.SetSQL(c.sql);
    const std::string label = Utf16ToUtf8(c.sql);
    // The text as the caller gave it is kept beside the rewritten one.
    EXPECT_EQ(command.UserSQL(), c.sql) << label;
    EXPECT_EQ(command.SQL(), c.native) << label;
    EXPECT_EQ(NamesOf(command), c.names) << label;
    EXPECT_EQ(command.ParsedSQLType(), c.kind) << label;
    // Each marker's recorded place holds its "?".
    ASSERT_EQ(command.ParamsInfo().Count(), static_cast<int>(c.names.size())) << label;
    // Positions count from 1, so starting at 0 lets the first marker stand anywhere, while each
    // later one must lie further right.
    int last = 0;
    for (int i = 0; i < command.ParamsInfo().Count(); ++i) {
      const TRwParamInfo& info = command.ParamsInfo().Items(i);
      EXPECT_EQ(info.ParamRef, command.Params()[i]);
      EXPECT_EQ(info.ParamName, c.names[static_cast<size_t>(i)]);
      // The end is exclusive: in "SELECT ?" the marker starts at 8 and ends at 9.
      EXPECT_EQ(info.EndPosition, info.StartPosition + 1);
      EXPECT_GT(info.StartPosition, last) << label;
      last = info.StartPosition;
      // An ASSERT, because the next check uses the position as an index and must not run past the
      // text.
      ASSERT_LE(info.StartPosition, static_cast<int>(command.SQL().size())) << label;
      // Minus one turns the position into an index: 8 in "SELECT ?" is index 7.
      EXPECT_EQ(command.SQL()[static_cast<size_t>(info.StartPosition - 1)], u'?') << label;
      EXPECT_EQ(command.Params()[i]->Command(), &command);
    }
  }
}

TEST(TKdCommand, TextWithoutMarkers) {
  TTestCommand command;
  command.SetSQL(u"SELECT 1");
  EXPECT_EQ(command.SQL(), u"SELECT 1");
  EXPECT_EQ(command.Params().Count(), 0);
  // A text without markers leaves the kind open until ParseSQLType is called, whereas in
  // MarkerScan setting a text with markers is enough to know it.
  EXPECT_EQ(command.ParsedSQLType(), TParsedSQLType::qtUnparsed);
  command.ParseSQLType();
  EXPECT_EQ(command.ParsedSQLType(), TParsedSQLType::qtSelect);
  // A leading comment is skipped, but a leading SET hides the SELECT behind it. An empty text ends
  // as qtUnknown, not as qtUnparsed.
  for (const auto& [sql, kind] : std::vector<std::pair<WideString, TParsedSQLType>>{
           {u"/* x */ delete from t", TParsedSQLType::qtDelete},
           {u"INSERT INTO t SELECT * FROM u", TParsedSQLType::qtInsert},
           {u"update t set a = 1", TParsedSQLType::qtUpdate},
           {u"SET NOCOUNT ON; SELECT 1", TParsedSQLType::qtUnknown},
           {u"", TParsedSQLType::qtUnknown},
       }) {
    command.SetSQL(sql);
    command.ParseSQLType();
    EXPECT_EQ(command.ParsedSQLType(), kind) << Utf16ToUtf8(sql);
  }
  // A new text drops the parameters of the old one.
  command.SetSQL(u"SELECT :a");
  command.SetSQL(u"SELECT 2");
  EXPECT_EQ(command.Params().Count(), 0);
  command.SetSQL(u"SELECT :b, :c");
  EXPECT_EQ(NamesOf(command), (std::vector<WideString>{u"b", u"c"}));
}

// With the scan off, markers are still recorded but are bound by place to the parameters already
// there: :x gets a, :y gets b, and the third, :z, finds none. Names in the new text do not matter.
TEST(TKdCommand, ScanOffMatchesExistingParametersByPlace) {
  TTestCommand command;
  command.SetSQL(u"SELECT :a, :b");
  TParamDesc* a = command.Params()[0];
  command.SetProp(propScanParams, Variant(false));
  command.SetSQL(u"SELECT :x, :y, :z");
  EXPECT_EQ(command.Params().Count(), 2);
  EXPECT_EQ(command.Params()[0], a);  // not re-created
  EXPECT_EQ(a->GetName(), u"a");
  ASSERT_EQ(command.ParamsInfo().Count(), 3);
  EXPECT_EQ(command.ParamsInfo().Items(0).ParamRef, a);
  EXPECT_EQ(command.ParamsInfo().Items(2).ParamRef, nullptr);  // beyond the list

  // Switching the scan back on parses the text again at once.
  command.SetProp(propScanParams, Variant(true));
  EXPECT_EQ(NamesOf(command), (std::vector<WideString>{u"x", u"y", u"z"}));
  // The address is kept because equal names alone would not show whether the next call rebuilt the
  // list.
  TParamDesc* x = command.Params()[0];
  command.SetProp(propScanParams, Variant(true));  // already on: nothing happens
  EXPECT_EQ(command.Params()[0], x);

  // With the scan disabled the text is taken as it is.
  command.SetProp(propDisableParamScan, Variant(true));
  command.SetSQL(u"SELECT :q");
  EXPECT_EQ(command.SQL(), u"SELECT :q");
}

// Given a prefix, ParseSQL returns the text with each marker written as prefix plus name and
// leaves the command's own parameters and marker records empty. The quotes around "old k" are
// dropped, and the "?" becomes P2 because it is the third marker.
TEST(TKdCommand, RenameMode) {
  TTestCommand command;
  EXPECT_EQ(command.ParseSQL(u"UPDATE t SET a = :a WHERE k = :\"old k\" AND x = ?", nullptr, u"@"),
            u"UPDATE t SET a = @a WHERE k = @old k AND x = @P2");
  EXPECT_EQ(command.Params().Count(), 0);
  EXPECT_EQ(command.ParamsInfo().Count(), 0);
}

TEST(TKdCommand, PropertyCodes) {
  TTestCommand command;
  Variant value;
  EXPECT_TRUE(command.SetProp(propAutoCommit, Variant(true)));
  EXPECT_TRUE(command.AutoCommit());
  EXPECT_THROW(command.GetProp(propAutoCommit, value), EAssertionFailed);  // set only
  EXPECT_TRUE(command.SetProp(propQuoteNames, Variant(true)));
  EXPECT_TRUE(command.GetProp(propQuoteNames, value));
  EXPECT_TRUE(value.AsBoolean());
  EXPECT_TRUE(command.SetProp(propCompressBlob, Variant(int32_t{2})));
  EXPECT_EQ(command.CompressBlob(), TCompressBlobMode::cbServer);
  // A number that stands for no mode is refused with an error instead of being stored.
  EXPECT_THROW(command.SetProp(propCompressBlob, Variant(int32_t{9})), EConvertError);
  EXPECT_TRUE(command.SetProp(propCanReadParams, Variant(false)));  // accepted
  // The false set above was accepted but has no effect: reading still gives true.
  command.GetProp(propCanReadParams, value);
  EXPECT_TRUE(value.AsBoolean());
  command.GetProp(propCommandTimeout, value);
  EXPECT_EQ(value.AsInteger(), 0);
  EXPECT_TRUE(command.SetProp(propBatchIters, Variant(int32_t{5})));
  EXPECT_EQ(command.BatchIters(), 5);
  // For these codes both setting and reading must end in an assertion, so that an unhandled code
  // cannot pass unnoticed.
  for (int code : {6, 9, 11, 95}) {
    test::ExpectRootAssertion([&] { command.SetProp(code, Variant(int32_t{1})); }, code);
    test::ExpectRootAssertion([&] { command.GetProp(code, value); }, code);
  }
}

TEST(TKdCommand, SQLInfoAndFactories) {
  TTestCommand command;
  // Without a connection the command makes its own info object from its own parser class. Once
  // attached it hands out the connection's, so this reference is not used after SetConnection.
  TSQLInfo& own = command.SQLInfo();
  EXPECT_EQ(own.ParserClass(), CreateParser<TSQLParser>);
  EXPECT_EQ(&command.SQLInfo(), &own);  // made once
  TTestConnection connection;
  command.SetConnection(&connection);
  EXPECT_EQ(&command.SQLInfo(), &connection.SQLInfo());
  EXPECT_THROW(command.SetCursor(nullptr), Exception);
  EXPECT_EQ(command.GetCursor().Get(), nullptr);
  EXPECT_TRUE(command.IsAllowedArrayType(32));
  EXPECT_FALSE(command.IsAllowedArrayType(33));
}

// ExecuteBatch takes the number of rows first and the offset second: (2, 1) runs rows 1 and 2 and
// leaves out row 0. As no transaction is open, the batch starts one and ends it itself.
TEST(TKdCommand, BatchOutsideATransaction) {
  TTestConnection connection;
  TTestCommand command;
  command.SetConnection(&connection);
  command.SetSQL(u"INSERT INTO t VALUES (:a)");
  command.Params()[0]->SetValue(Variant::FromArray({Variant(u"x"), Variant(u"y"), Variant(u"z")}));
  std::vector<bool> after;
  // Called once for a batch, not once for a row: true after success, false after a failure.
  command.SetAfterExecute([&](bool ok) { after.push_back(ok); });

  Log().clear();
  command.ExecuteBatch(2, 1);
  EXPECT_EQ(Log(), (std::vector<std::string>{"start", "execute INSERT INTO t VALUES (?)", "row 1", "row 2", "commit"}));
  EXPECT_EQ(after, std::vector<bool>{true});
  ASSERT_NE(command.BatchCommand(), nullptr);
  EXPECT_EQ(command.BatchCommand()->BatchOwner(), &command);
  // The inner command runs the owner's text with its markers already rewritten and takes the
  // values from the owner, so it has nothing to scan.
  EXPECT_TRUE(command.BatchCommand()->DisableParamScan());
  EXPECT_EQ(command.BatchCommand()->ParamsProcessed(), 2);

  // A failing row rolls the whole transaction back; the row's error comes out unchanged.
  command.Params()[0]->SetItemValue(2, Variant(u"fail"));
  Log().clear();
  try {
    command.ExecuteBatch(3, 0);
    // FAIL reports and returns from the test rather than throwing, so the handler below cannot
    // mistake it for the expected error.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "row 2 failed");
  }
  EXPECT_EQ(Log(), (std::vector<std::string>{"start", "execute INSERT INTO t VALUES (?)", "row 0", "row 1", "row 2",
                                             "rollback"}));
  EXPECT_EQ(after, (std::vector<bool>{true, false}));
  EXPECT_FALSE(connection.GetInternalTransaction()->GetInTransaction());
}

// The batch must leave the caller's transaction open: success logs no commit, and a failure goes
// back only to the savepoint.
TEST(TKdCommand, BatchInsideATransactionUsesASavepoint) {
  TTestConnection connection;
  TTestCommand command;
  command.SetConnection(&connection);
  command.SetSQL(u"UPDATE t SET a = :a");
  command.Params()[0]->SetValue(Variant::FromArray({Variant(u"x"), Variant(u"fail")}));
  TKdTransaction* transaction = connection.GetInternalTransaction();
  transaction->StartTransaction();
  const std::string savepoint = Utf16ToUtf8(command.BatchSavepointName());
  EXPECT_TRUE(std::regex_match(savepoint, std::regex("SAVEPOINT_BU_[0-9A-F]{8}")));

  // Drops the "start" entry made by the test itself, so the comparison covers what the batch asks
  // for.
  Log().clear();
  command.ExecuteBatch(1, 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{"savepoint " + savepoint, "execute UPDATE t SET a = ?", "row 0"}));
  Log().clear();
  EXPECT_THROW(command.ExecuteBatch(2, 0), Exception);
  EXPECT_EQ(Log(), (std::vector<std::string>{"savepoint " + savepoint, "execute UPDATE t SET a = ?", "row 0",
                                             "row 1", "rollback to " + savepoint}));
  EXPECT_TRUE(transaction->GetInTransaction());  // only the batch's rows were undone

  // When the failure ended the transaction on the server, nothing is rolled back
  // and the row's error is what comes out.
  TTestCommand::AbortOnFailure = true;
  Log().clear();
  try {
    command.ExecuteBatch(2, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "row 1 failed");
  }
  TTestCommand::AbortOnFailure = false;
  // ServerAbort cleared the active flag during row 1; with that row as the last entry, no return
  // to the savepoint was logged after it.
  EXPECT_EQ(Log().back(), "row 1");
}

TEST(TKdCommand, SavepointNamesComeFromACounter) {
  TTestCommand a, b;
  // Declarators are evaluated left to right, so a is asked before b, in line with the + 1 below.
  const WideString na = a.BatchSavepointName(), nb = b.BatchSavepointName();
  EXPECT_NE(na, nb);
  // "SAVEPOINT_BU_" is 13 characters long, so substr(13) leaves just the hexadecimal digits.
  const auto number = [](const WideString& name) { return std::stoul(Utf16ToUtf8(name.substr(13)), nullptr, 16); };
  EXPECT_EQ(number(nb), number(na) + 1);
  EXPECT_EQ(a.BatchSavepointName(), na);  // stable for one command
}

TEST(TKdCommand, BatchRefusals) {
  TTestConnection connection;
  TTestCommand command;
  command.SetConnection(&connection);
  Log().clear();
  command.SetSQL(u"SELECT * FROM t WHERE a = :a");
  try {
    command.ExecuteBatch(1, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The SQL statement is not allowable for a bulk operation");
  }
  command.SetSQL(u"DELETE FROM t WHERE a = :a");
  // Three items without values are enough, since only the counts are judged here.
  command.Params()[0]->SetArraySize(3);
  // Offset plus row count must not pass the three items: {3, 1} would reach a row 3 that does not
  // exist, and {4, 0} asks for one row too many. Zero rows and a negative offset are refused with
  // the same message.
  for (const auto& [iters, offset] : std::vector<std::pair<int, int>>{{3, 1}, {4, 0}, {0, 0}, {1, -1}}) {
    try {
      command.ExecuteBatch(iters, offset);
      FAIL() << iters << " " << offset;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid batch parameters count");
    }
  }
  EXPECT_TRUE(Log().empty());  // nothing executed, no transaction started
  EXPECT_FALSE(connection.GetInternalTransaction()->GetInTransaction());
}

TEST(TKdCommand, BatchWithSavepointOnly) {
  // A dialect whose batches need no transaction but use a savepoint when one is open.
  class TSavepointCommand : public TTestCommand {
    // Private overrides are enough, because the base class calls them through the virtual
    // functions it declares.
    bool BatchNeedsTransaction() const override { return false; }
    bool BatchUsesSavepoint() const override { return true; }
  };
  TTestConnection connection;
  TSavepointCommand command;
  command.SetConnection(&connection);
  command.SetSQL(u"DELETE FROM t WHERE a = :a");
  command.Params()[0]->SetValue(Variant::FromArray({Variant(u"x"), Variant(u"fail")}));
  Log().clear();
  EXPECT_THROW(command.ExecuteBatch(2, 0), Exception);
  // No transaction open: none started, none rolled back.
  EXPECT_EQ(Log(), (std::vector<std::string>{"execute DELETE FROM t WHERE a = ?", "row 0", "row 1"}));

  connection.GetInternalTransaction()->StartTransaction();
  Log().clear();
  EXPECT_THROW(command.ExecuteBatch(2, 0), Exception);
  const std::string savepoint = Utf16ToUtf8(command.BatchSavepointName());
  EXPECT_EQ(Log().front(), "savepoint " + savepoint);
  EXPECT_EQ(Log().back(), "rollback to " + savepoint);
}

TEST(TKdCommand, PrepareAndUnprepare) {
  TTestConnection connection;
  TTestCommand command;
  command.SetConnection(&connection);
  command.Prepare();
  EXPECT_EQ(command.GetCursorState(), TCursorState::csPrepared);
  command.SetSQL(u"INSERT INTO t VALUES (:a)");
  // A plain value counts as a single item, which allows a batch of one row.
  command.Params()[0]->SetValue(Variant(u"x"));
  command.ExecuteBatch(1, 0);
  // Prepared by hand so that Unprepare on the owner has a state to undo in the inner command as
  // well.
  command.BatchCommand()->Prepare();
  command.Unprepare();
  EXPECT_EQ(command.GetCursorState(), TCursorState::csInactive);
  EXPECT_FALSE(command.BatchCommand()->GetPrepared());
}

TEST(TKdCommand, EveryDialectSuppliesItsLexer) {
  class TBareCommand : public TTestCommand {
    // Goes back to the base method past the fake's override, so that the base's assertion is
    // reached.
    TSQLParserClass GetParserClass() const override { return TKdCommand::GetParserClass(); }
  };
  TBareCommand command;
  try {
    command.SetSQL(u"SELECT :a");
    FAIL();
  } catch (const EAssertionFailed& e) {
    // rfind starting at 0 can match only at the very beginning, so this tests a prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Must be overrided", 0), 0u) << e.what();
  }
}

// A -1 adds nothing: -1 and 5 give 5, and two of them give 0 rather than -2. Sums stop at the
// largest int64_t, so most plus most is most instead of a signed overflow, while most - 2 plus 1
// is still exact.
TEST(TKdCommand, RowCountsAddUpToTheLargestCount) {
  constexpr int64_t most = INT64_MAX;
  const struct {
    int64_t sum, count, total;
  } cases[] = {
      {-1, 5, 5},  {5, -1, 5},         {-1, -1, 0},  {0, 0, 0},           {2, 3, 5},
      {most, 1, most}, {1, most, most}, {most - 1, 1, most}, {most - 2, 1, most - 1}, {most, most, most},
  };
  for (const auto& c : cases) EXPECT_EQ(AddRowCount(c.sum, c.count), c.total) << c.sum << " + " << c.count;
}

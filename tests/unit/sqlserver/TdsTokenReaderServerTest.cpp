// The token reader against the test server: scripted responses replayed by
// its raw mode (cut into packets at every byte), and real results of its SQL.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/KdCodePage.h"
#include "unit/sqlserver/TdsLoginFixture.h"
#include "unit/sqlserver/TdsResponseBuilder.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// The context is built on the address of login.protocol, so login has to stay declared ahead of
// it: members are constructed in order of declaration and destroyed in reverse. The constructor
// connects at once, so a test starts logged in with no request sent.
struct Session {
  Login login;
  TTDS7CommandContext context;
  explicit Session(int port) : login(port), context(&login.protocol) {
    login.Connect();
  }
  // Sends a batch and reads up to its first row.
  void Execute(const std::u16string& sql) {
    // Nothing is cleared here. A test that must not see the state of its previous response calls
    // ClearAll before Execute.
    WriteBatch(context, sql);
    context.SendPacket(TdsPacketType::SQLBatch, 0);
    context.ReadResponseUntilRows();
  }
  // Reads the current result and stops at its end, where ReadRow gives false. The next result of
  // the same response is reached through ParseResponse, after which Rows can be called again.
  std::vector<std::vector<TTDSCellValue>> Rows() {
    std::vector<std::vector<TTDSCellValue>> rows;
    // One buffer serves the whole loop. push_back copies it, so stored rows do not change when the
    // next one is read.
    std::vector<TTDSCellValue> cells;
    while (context.ReadRow(cells)) rows.push_back(cells);
    return rows;
  }
};

// Pairs a read with each reply, so replies answer requests in order, whatever SQL the requests
// carry. One reply with a payload of 1 gives the lines "login", "payload 1", "read" and "reply"
// with the hex bytes. A payload of 0 stands for the full packet size. An attention uses up a read
// too, which is why the cancel tests script the acknowledgement as a reply of its own.
std::string Script(const std::vector<Bytes>& replies, size_t payload) {
  std::string script = "login\npayload " + std::to_string(payload) + "\n";
  for (const Bytes& reply : replies) script += "read\nreply " + Hex(reply) + "\n";
  return script;
}

}  // namespace

// Every token the reader handles, in two scripted responses, with packets of
// one payload byte (a packet boundary at every byte) and of the packet size.
TEST(TdsTokenReaderServer, RawRepliesOfEveryToken) {
  const Bytes text = Utf16(u"a value of unlimited length");
  Response result;
  std::vector<Column> columns;
  std::vector<std::optional<Bytes>> values;
  // Columns 1, 5 and 9 are NULL. With the two long columns added below, a row has 14 columns, so
  // its null bitmap takes two bytes.
  for (int i = 0; i < 12; ++i) {
    columns.push_back({TypeInfo::IntN(4), u"c"});
    values.push_back(i % 4 == 1 ? std::nullopt : std::optional<Bytes>(Value::IntN(i, 4)));
  }
  columns.push_back({TypeInfo::NVarCharMax(), u"known"});
  // The first chunk of 5 bytes ends in the middle of a UTF-16 code unit, so the chunks have to be
  // joined as bytes, not as text.
  values.push_back(Value::Plp(text, {5, 7}));
  columns.push_back({TypeInfo::VarBinaryMax(), u"unknown"});
  // The false leaves the total length undeclared, so the reader learns from the chunks alone that
  // there are 3 + 2 = 5 bytes.
  values.push_back(Value::Plp(Bytes{1, 2, 3, 4, 5}, {3, 2}, false));
  result.ColMetadata(columns).NbcRow(values);
  // The database change and the message stand between two rows of one result. They must neither
  // end the result nor disturb the row after them.
  result.EnvChangeDatabase(u"other", u"main").Message(0xAB, 5701, 0, u"Changed database context to 'other'.");
  // Status 0x11 is the count bit 0x10 plus the bit 0x01 for more to come; the closing 0x10 has the
  // count alone. The second result sends no metadata and is read with the 14 columns of the first.
  result.NbcRow(values).Done(0x11, 0xC1, 2).NoMetadata().NbcRow(values).Done(0x10, 0xC1, 1);

  Response procedure;
  // Token 0xFF is DONEINPROC, the end of a statement inside the procedure; 0xFE below is DONEPROC,
  // the end of the procedure itself.
  procedure.ColMetadata({{TypeInfo::IntN(4), u"p"}}).Row({Value::IntN(5, 4)}).DoneToken(0xFF, 0x11, 0xC1, 1);
  procedure.ReturnStatus(3).ReturnValue(1, u"@out", TypeInfo::NVarChar(10), Value::NVarChar(u"back"));
  // The error follows the return status and the output value, so both must have been delivered by
  // the time it is raised. Two closing tokens still come after it.
  procedure.Message(0xAA, 50000, 16, u"raised in the procedure").DoneToken(0xFE, 0x02, 0xE0, 0).Done(0x12, 0xC3, 0);

  for (size_t payload : {1, 0}) {
    SCOPED_TRACE(payload);
    // Replies go out in order: result for the first request, procedure for the second. The texts
    // "first" and "second" are not run as SQL.
    Server server(Script({result.bytes, procedure.bytes}, payload));
    Session s(server.Port());
    std::vector<std::u16string> databases;
    // Installed before the first request, because the change arrives among that request's rows.
    s.login.protocol.OnEnvChangeDatabase = [&](const WideString& n, const WideString&) { databases.push_back(n); };

    s.Execute(u"first");
    auto rows = s.Rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 14u);
      for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(row[i].IsNull, i % 4 == 1);
        if (!row[i].IsNull) {
          EXPECT_EQ(CellInt(row[i]), i);
        }
      }
      EXPECT_EQ(row[12].Buf, text);
      EXPECT_EQ(row[13].Buf, (Bytes{1, 2, 3, 4, 5}));
    }
    // A single entry shows that the token was applied once, even when it came in pieces of one
    // byte.
    EXPECT_EQ(databases, std::vector<std::u16string>{u"other"});
    EXPECT_EQ(s.context.RowsAffected(), 2);
    // Rows has ended at the first DONE, and a further result is announced. Its row is read after
    // the ParseResponse below.
    EXPECT_TRUE(s.context.NextResultFound());
    s.context.ParseResponse();
    EXPECT_EQ(s.Rows().size(), 1u);
    EXPECT_EQ(s.context.Fields.size(), 14u);
    EXPECT_TRUE(s.context.IsLastPacket());

    std::vector<Variant> values;
    // The return status needs no name: it goes to the reference whose direction is pdResult. The
    // output value is matched by name, with the "@" dropped and case ignored, so "OUT" takes what
    // the wire calls "@out".
    TTDSParamRef status, out;
    status.ParamDirection = TParamDirection::pdResult;
    out.Name = u"OUT";
    out.ParamDirection = TParamDirection::pdOutput;
    out.ParamIndex = 1;
    // Drops what the first response left before the references and the handler of the second
    // request are put in place.
    s.context.ClearAll();
    s.context.ParamRefs = {status, out};
    s.context.OnParamSetValue = [&](int, int, const Variant& v) { values.push_back(v); };
    s.Execute(u"second");
    // The procedure's error is reported by the loop that meets it, after the
    // return status and the output value were handed over.
    std::vector<TTDSCellValue> cells;
    try {
      // Fills cells from the row the loop had stopped at, then runs the loop on. That loop passes
      // the status, the output value and the error, so the throw comes from a call that has
      // already delivered its row. This is why cells can be checked after the catch.
      s.context.ReadRow(cells);
      ADD_FAILURE();
    } catch (const ETDSError& e) {
      EXPECT_STREQ(e.what(), "raised in the procedure");
      EXPECT_EQ(e.ErrorCode, 50000);
    }
    EXPECT_EQ(CellInt(cells[0]), 5);
    EXPECT_EQ(s.context.ReturnStatus(), 3u);
    ASSERT_EQ(values.size(), 2u);
    // Values are handed over in the order of the wire, the status first.
    EXPECT_EQ(values[0], Variant(int32_t{3}));
    EXPECT_EQ(values[1], Variant(std::u16string(u"back")));
    // An error raised by the server leaves the connection usable, unlike the malformed token of
    // the next test, so the closing tokens can still be read and the stream ends empty.
    s.context.ParseResponse();
    EXPECT_TRUE(s.context.IsLastPacket());
    EXPECT_EQ(s.context.ReadStream().Unread(), 0u);
  }
}

TEST(TdsTokenReaderServer, AMalformedTokenClosesTheConnection) {
  Response bad;
  bad.ColMetadata({{TypeInfo::IntN(4), u"a"}}).Row({Value::IntN(1, 4)}).Raw({0x55, 0, 0});
  Server server(Script({bad.bytes}, 3));
  Session s(server.Port());
  s.Execute(u"select");
  std::vector<TTDSCellValue> cells;
  try {
    // The row itself is sound. ReadRow throws because, once the row is read, it goes on to the
    // next token and meets 0x55.
    s.context.ReadRow(cells);
    FAIL();
  } catch (const ETDSProtocolError& e) {
    EXPECT_STREQ(e.what(), "Unknown Token 55");
  }
  // The transport object stays and is merely disconnected. After an unknown token there is no
  // telling where the next one begins, so the connection cannot serve another request.
  ASSERT_NE(s.login.protocol.Vio(), nullptr);
  EXPECT_FALSE(s.login.protocol.Vio()->Connected());
  // The next request fails as a transport error, not a crash or a hang.
  WriteBatch(s.context, u"select 1");
  // Sending and reading share one block, because either may be the step that notices the closed
  // connection.
  EXPECT_THROW(
      {
        s.context.SendPacket(TdsPacketType::SQLBatch, 0);
        s.context.ReadResponseUntilRows();
      },
      ETDSError);
}

TEST(TdsTokenReaderServer, CancelSkipsRowsInFlight) {
  Response rows;
  rows.ColMetadata({{TypeInfo::IntN(4), u"n"}});
  // A row is 6 bytes (token, length and a 4-byte value), so the rows make 300 bytes, at least five
  // packets of 64. The response is therefore far from read when Cancel is called after the first
  // row.
  for (int i = 0; i < 50; ++i) rows.Row({Value::IntN(i, 4)});
  rows.Done(0x10, 0xC1, 50);
  Response acknowledgement;
  // Status bit 0x20 is the attention bit, which makes this DONE the acknowledgement of a cancel.
  acknowledgement.Done(0x20, 0, 0);
  Server server(Script({rows.bytes, acknowledgement.bytes}, 64));
  Session s(server.Port());
  s.Execute(u"select");
  std::vector<TTDSCellValue> cells;
  // Delivers row 0 and leaves the loop stopped at row 1, which is the row in hand when the cancel
  // is sent.
  ASSERT_TRUE(s.context.ReadRow(cells));
  s.context.Cancel();
  EXPECT_TRUE(s.context.WaitingCancelToken());
  s.context.Cancel();  // a second call sends nothing more
  // The row in hand is read; the rest up to the acknowledgement is dropped.
  EXPECT_TRUE(s.context.ReadRow(cells));
  EXPECT_EQ(CellInt(cells[0]), 1);
  EXPECT_FALSE(s.context.ReadRow(cells));
  EXPECT_FALSE(s.context.WaitingCancelToken());
  EXPECT_NE(s.context.DoneStatus() & TdsDoneStatus::Attention, 0);
}

// An attention is acknowledged once: an acknowledgement in the answer to the
// next request answers nothing that was sent.
TEST(TdsTokenReaderServer, AnAcknowledgementWithNoAttentionOutstandingIsAProtocolError) {
  Response rows;
  rows.ColMetadata({{TypeInfo::IntN(4), u"n"}});
  for (int i = 0; i < 50; ++i) rows.Row({Value::IntN(i, 4)});
  rows.Done(0x10, 0xC1, 50);
  Response acknowledgement;
  acknowledgement.Done(0x20, 0, 0);
  Response insert;
  insert.Done(0x10, 0xC3, 1);
  // The second reply is the rightful answer to Cancel. The third is a finished insert, its DONE
  // without the more bit, with a second acknowledgement behind it.
  Server server(Script({rows.bytes, acknowledgement.bytes, Cat({insert.bytes, acknowledgement.bytes})}, 64));
  Session s(server.Port());
  s.Execute(u"select");
  std::vector<TTDSCellValue> cells;
  ASSERT_TRUE(s.context.ReadRow(cells));
  s.context.Cancel();
  EXPECT_TRUE(s.context.ReadRow(cells));
  // This call reads up to the acknowledgement, so no attention is outstanding from here on.
  EXPECT_FALSE(s.context.ReadRow(cells));
  EXPECT_NE(s.context.DoneStatus() & TdsDoneStatus::Attention, 0);
  s.context.ClearAll();
  // Stays empty if nothing is thrown, and the comparison below then fails.
  std::string error;
  try {
    s.Execute(u"insert");
  } catch (const ETDSProtocolError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "The server acknowledged an attention that was not sent");
  // The bit must not be kept either, or a caller would take the insert for cancelled although it
  // ran.
  EXPECT_EQ(s.context.DoneStatus() & TdsDoneStatus::Attention, 0);
}

// A context whose attention goes the moment its token loop has stopped at a
// row, before the loop looks again whether to read on: where a cancel from
// another thread lands when the reader is descheduled there.
class CancelledAtARow : public TTDS7CommandContext {
 public:
  using TTDS7CommandContext::TTDS7CommandContext;

 protected:
  void ProcessToken(bool& stop) override {
    // The base goes first, because it sets stop and the current token, on which the condition
    // below rests.
    TTDS7CommandContext::ProcessToken(stop);
    if (FArmed && stop && CurrentIsRowDataToken()) {
      // One shot: the test sends a second request on the same context, and that one has to run
      // without a cancel.
      FArmed = false;
      Cancel();
    }
  }

 private:
  bool FArmed = true;
};

// The row the loop stopped at stays whole for ReadRow (its first value byte
// is no token), the rest of the response is dropped up to the
// acknowledgement, and the next request is read in step.
TEST(TdsTokenReaderServer, AttentionAfterTheLoopStoppedAtARow) {
  Response rows;
  rows.ColMetadata({{TypeInfo::IntN(4), u"n"}});
  for (int i = 0; i < 50; ++i) rows.Row({Value::IntN(i, 4)});
  rows.Done(0x10, 0xC1, 50);
  Response acknowledgement;
  acknowledgement.Done(0x20, 0, 0);
  Response next;
  next.ColMetadata({{TypeInfo::IntN(4), u"n"}});
  next.Row({Value::IntN(7, 4)});
  next.Done(0x10, 0xC1, 1);
  Server server(Script({rows.bytes, acknowledgement.bytes, next.bytes}, 64));
  // Login and context are made by hand, since Session holds a plain TTDS7CommandContext.
  Login login(server.Port());
  login.Connect();
  CancelledAtARow context(&login.protocol);
  WriteBatch(context, u"select");
  context.SendPacket(TdsPacketType::SQLBatch, 0);
  context.ReadResponseUntilRows();
  // The attention was sent inside ReadResponseUntilRows, and its acknowledgement is still to be
  // read.
  EXPECT_TRUE(context.WaitingCancelToken());
  std::vector<TTDSCellValue> cells;
  ASSERT_TRUE(context.ReadRow(cells));
  // Row 0 here, where CancelSkipsRowsInFlight expects row 1: there one row had been read before
  // the cancel.
  EXPECT_EQ(CellInt(cells[0]), 0);
  EXPECT_FALSE(context.ReadRow(cells));
  EXPECT_FALSE(context.WaitingCancelToken());
  EXPECT_NE(context.DoneStatus() & TdsDoneStatus::Attention, 0);
  context.ClearAll();
  WriteBatch(context, u"select");
  context.SendPacket(TdsPacketType::SQLBatch, 0);
  context.ReadResponseUntilRows();
  ASSERT_TRUE(context.ReadRow(cells));
  // Rows left over from the cancelled response would come first here, starting with 1.
  EXPECT_EQ(CellInt(cells[0]), 7);
  EXPECT_FALSE(context.ReadRow(cells));
}

// ---- the test server's own results ----

TEST(TdsTokenReaderServer, ValuesOfTheServersTypes) {
  // Without a script the server runs the SQL it is sent.
  Server server;
  Session s(server.Port());
  s.Execute(
      u"SELECT CAST(12.5 AS money) AS m, CAST(-3.25 AS smallmoney) AS sm, CAST(1.50 AS decimal(5,2)) AS d, "
      u"CAST('123456789012345.6789' AS decimal(19,4)) AS big, CAST('2024-02-29' AS date) AS dt, "
      u"CAST('12:34:56.1234567' AS time(7)) AS t7, CAST('12:34:56' AS time(0)) AS t0, "
      u"CAST('2024-02-29 12:34:56.123' AS datetime2(3)) AS d2, "
      u"CAST('2024-02-29 12:34:56 -05:30' AS datetimeoffset(0)) AS dto, "
      u"CAST('2024-02-29 12:34:56.123' AS datetime) AS dtm, CAST('2024-02-29 12:34' AS smalldatetime) AS sdt, "
      u"N'\u041F\u0440\u0438\u0432\u0435\u0442' AS nv, CAST(NULL AS int) AS n, "
      u"CAST(0x0102 AS varbinary(max)) AS vb, CAST(N'x' AS nvarchar(max)) AS nvm");
  const auto rows = s.Rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& f = s.context.Fields;
  const auto& r = rows[0];
  ASSERT_EQ(r.size(), 15u);
  auto at = [&](int i) { return std::make_pair(r[i].Buf.data(), r[i].Buf.size()); };
  // Currency comes back as an integer scaled by 10,000: 12.5 gives 125000 and -3.25 gives -32500.
  EXPECT_EQ(TTDSCommandContext::GetCurrencyAsBcdFromRow(at(0).first, at(0).second), 125000);
  EXPECT_EQ(TTDSCommandContext::GetCurrencyAsBcdFromRow(at(1).first, at(1).second), -32500);
  // Decimals are brought to the same four places whatever their own scale: 1.50 with scale 2 gives
  // 15000. The next value already has scale 4 and keeps its digits; all 19 still fit a signed
  // 64-bit integer.
  EXPECT_EQ(TTDSCommandContext::GetDBNumericAsBcdFromRow(f[2].Precision, f[2].Scale, r[2].Buf.size(), r[2].Buf.data()),
            15000);
  EXPECT_EQ(TTDSCommandContext::GetDBNumericAsBcdFromRow(f[3].Precision, f[3].Scale, r[3].Buf.size(), r[3].Buf.data()),
            1234567890123456789);
  // The same stamp is passed to several calls, so each has to set the whole of it. The time value
  // shows this: its date becomes 1899-12-30 instead of staying at 2024-02-29.
  TSQLTimeStamp stamp;
  TTDSCommandContext::GetSQLTimeStampFromRow(f[4].TdsFieldType, f[4].Scale, stamp, r[4].Buf.data(), r[4].Buf.size());
  EXPECT_EQ(stamp, (TSQLTimeStamp{2024, 2, 29, 0, 0, 0, 0}));
  EXPECT_EQ(f[5].Scale, 7);
  TTDSCommandContext::GetSQLTimeStampFromRow(f[5].TdsFieldType, f[5].Scale, stamp, r[5].Buf.data(), r[5].Buf.size());
  // The fraction is in nanoseconds, so .1234567 gives 123456700.
  EXPECT_EQ(stamp, (TSQLTimeStamp{1899, 12, 30, 12, 34, 56, 123456700}));
  TODBCTime time;
  TTDSCommandContext::GetODBCTimeFromRow(r[6].Buf.data(), r[6].Buf.size(), f[6].Scale, time);
  EXPECT_EQ(time, (TODBCTime{12, 34, 56}));
  TTDSCommandContext::GetSQLTimeStampFromRow(f[7].TdsFieldType, f[7].Scale, stamp, r[7].Buf.data(), r[7].Buf.size());
  EXPECT_EQ(stamp, (TSQLTimeStamp{2024, 2, 29, 12, 34, 56, 123000000}));
  TSQLTimeStampOffset offset;
  TTDSCommandContext::GetSQLTimeStampOffsetFromRow(f[8].Scale, r[8].Buf.size(), offset, r[8].Buf.data());
  // 12:34:56 at -05:30 is 18:04:56 in UTC. Both parts of the offset carry the sign, -5 hours and
  // -30 minutes.
  EXPECT_EQ(offset, (TSQLTimeStampOffset{2024, 2, 29, 18, 4, 56, 0, -5, -30}));  // UTC on the wire
  TTDSCommandContext::GetSQLTimeStampFromRow(f[9].TdsFieldType, 0, stamp, r[9].Buf.data(), r[9].Buf.size());
  // A datetime counts in 1/300 of a second: .123 is stored as 37 ticks, about .12333, and comes
  // back rounded to whole milliseconds.
  EXPECT_EQ(stamp, (TSQLTimeStamp{2024, 2, 29, 12, 34, 56, 123000000}));
  TTDSCommandContext::GetSQLTimeStampFromRow(f[10].TdsFieldType, 0, stamp, r[10].Buf.data(), r[10].Buf.size());
  EXPECT_EQ(stamp, (TSQLTimeStamp{2024, 2, 29, 12, 34, 0, 0}));
  EXPECT_EQ(CellText(r[11]), u"\u041F\u0440\u0438\u0432\u0435\u0442");
  EXPECT_TRUE(r[12].IsNull);
  EXPECT_EQ(r[13].Buf, (Bytes{1, 2}));
  EXPECT_TRUE(r[13].IsPLP);
  EXPECT_EQ(CellText(r[14]), u"x");
}

TEST(TdsTokenReaderServer, ResultsAndCountsOfABatch) {
  Server server;
  for (int minor : {1, 4}) {
    Login login(server.Port());
    // The version has to be set before Connect, since it is agreed at login. Session connects in
    // its constructor and so cannot be used here.
    login.protocol.SetProtocolVersion(7, minor);
    login.Connect();
    TTDS7CommandContext context(&login.protocol);
    auto run = [&](const std::u16string& sql) {
      context.ClearAll();  // as a command does before each execution
      WriteBatch(context, sql);
      if (minor < 2) {  // no ALL_HEADERS before TDS 7.2
        // Discards what WriteBatch wrote and writes the bare text again, behind the 8 bytes kept
        // free for the packet header.
        context.WriteStream().Reset();
        context.WriteStream().SkipWriteData(8);
        context.WriteStream().WriteUnicodeString(sql);
      }
      context.SendPacket(TdsPacketType::SQLBatch, 0);
      context.ReadResponseUntilRows();
    };
    // A #t table belongs to its connection. Each pass logs in anew, so the second CREATE TABLE
    // does not collide with the first.
    run(u"CREATE TABLE #t (a int, b nvarchar(20)); INSERT INTO #t VALUES (1, N'one'), (2, NULL), (3, N'three')");
    EXPECT_EQ(context.RowsAffected(), 3);
    EXPECT_FALSE(context.IsQuery());
    run(u"SELECT a, b FROM #t ORDER BY a; SELECT a FROM #t WHERE a > 5; UPDATE #t SET a = a + 1");
    std::vector<TTDSCellValue> cells;
    int rows = 0;
    while (context.ReadRow(cells)) {
      ++rows;
      // rows is raised before the check, so with ORDER BY it equals the value of a, and row 2 is
      // the one with NULL in b.
      EXPECT_EQ(CellInt(cells[0]), rows);
      EXPECT_EQ(cells[1].IsNull, rows == 2);
    }
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(context.RowsAffected(), 3);
    EXPECT_TRUE(context.HasMoreResult());
    // The empty result: its DONE is followed by another DONE, so the loop
    // goes on through the update to the end of the response.
    context.ParseResponse();
    EXPECT_FALSE(context.ReadRow(cells));
    // The one column belongs to the second SELECT: its metadata is taken over although no row
    // follows.
    EXPECT_EQ(context.Fields.size(), 1u);
    EXPECT_TRUE(context.IsLastPacket());
    EXPECT_EQ(context.ReadStream().Unread(), 0u);
    run(u"UPDATE #t SET a = a + 1 WHERE a > 2");  // 2, 3, 4 after the first update
    EXPECT_EQ(context.RowsAffected(), 2);
  }
}

TEST(TdsTokenReaderServer, CancelDuringAWait) {
  Server server;
  Session s(server.Port());
  // Sent step by step instead of through Execute, so that the canceller can be started between the
  // send and the blocking read.
  WriteBatch(s.context, WideString(LongWait) + u"; SELECT 1");
  s.context.SendPacket(TdsPacketType::SQLBatch, 0);
  std::jthread canceller([&] {  // joined on every way out (the read may throw)
    // The pause gives the server time to enter its wait before the attention arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.context.Cancel();
  });
  s.context.ReadResponseUntilRows();
  // Joined before the context is inspected, because Cancel works on the same object from the other
  // thread.
  canceller.join();
  EXPECT_FALSE(s.context.WaitingCancelToken());
  EXPECT_NE(s.context.DoneStatus() & TdsDoneStatus::Attention, 0);
  // The connection is in step for the next request.
  s.Execute(u"SELECT 7");
  const auto rows = s.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(CellInt(rows[0][0]), 7);
}

// Procedures of the test server: results inside a procedure (DONEINPROC),
// its return status, and output parameters in RETURNVALUE tokens of an RPC.
TEST(TdsTokenReaderServer, ProceduresAndTheirOutputParameters) {
  Server server;
  Session s(server.Port());
  s.Execute(u"EXEC tds_two_results");
  EXPECT_FALSE(s.Rows().empty());
  // Either flag is enough: the DONE may promise more, or the loop may have found the next result
  // already.
  ASSERT_TRUE(s.context.HasMoreResult() || s.context.NextResultFound());
  s.context.ParseResponse();
  EXPECT_FALSE(s.Rows().empty());
  while (!s.context.IsLastPacket() || s.context.ReadStream().Unread() > 0) s.context.ParseResponse();

  s.context.ClearAll();
  s.Execute(u"EXEC tds_return_value 4");
  const auto rows = s.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(CellInt(rows[0][0]), 4);
  while (!s.context.IsLastPacket() || s.context.ReadStream().Unread() > 0) s.context.ParseResponse();
  // The row shows the argument, 4, while the status is 5, so one cannot pass for the other.
  EXPECT_EQ(s.context.ReturnStatus(), 5u);

  // An RPC written by hand: tds_in_out @value = 21 OUTPUT, @text = N'a' OUTPUT.
  s.context.ClearAll();
  TTDSWriteMemoryStream& w = s.context.WriteStream();
  w.Reset();
  w.SkipWriteData(8);
  // The request opens with its headers, 22 bytes in all: 4 for that total and one header of 4 + 2
  // + 8 + 4 = 18. The procedure name and two bytes of option flags follow. In each parameter the
  // byte 1 after the name marks it as output.
  const Bytes rpc = Cat({LeBytes(22, 4), LeBytes(18, 4), LeBytes(2, 2), Bytes(8, 0), LeBytes(1, 4),
                         UsVar(u"tds_in_out"), LeBytes(0, 2),
                         BVar(u"@value"), Bytes{1}, TypeInfo::IntN(4), Value::IntN(21, 4),
                         BVar(u"@text"), Bytes{1}, TypeInfo::NVarChar(20), Value::NVarChar(u"a")});
  w.Write(rpc.data(), rpc.size());
  std::vector<std::pair<int, Variant>> values;
  s.context.OnParamSetValue = [&](int idx, int, const Variant& v) { values.emplace_back(idx, v); };
  TTDSParamRef value, text;
  // Matches "@value" despite the missing "@" and the other case. ParamIndex is what the handler
  // receives as idx.
  value.Name = u"VALUE";
  value.ParamIndex = 0;
  value.ParamDirection = TParamDirection::pdInputOutput;
  text.Name = u"text";
  text.ParamIndex = 1;
  text.ParamDirection = TParamDirection::pdInputOutput;
  s.context.ParamRefs = {value, text};
  s.context.SendPacket(TdsPacketType::RPC, 0);
  s.context.ProcessWholeResponse();
  EXPECT_EQ(s.context.ReturnStatus(), 0u);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].first, 0);
  // Both values come back changed, 21 as 42 and "a" as "a!", so an echo of the input would not
  // pass.
  EXPECT_EQ(values[0].second, Variant(int32_t{42}));
  EXPECT_EQ(values[1].first, 1);
  EXPECT_EQ(values[1].second, Variant(std::u16string(u"a!")));
}

// Server cursors of the TDS record set. Against scripted replies: the bytes
// of each cursor procedure request as the test server's raw mode logs them,
// and how the record set follows the replies (row numbers, missing rows,
// the row count, failures that must leave the session usable). Then end to
// end against the test server's cursors, the requests in its request log
// and the positioned changes in SQLite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsResponseBuilder.h"
#include "unit/RecordSetText.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// ALL_HEADERS of a request outside a transaction.
const std::string Headers = "16000000" "12000000" "0200" "0000000000000000" "01000000";

std::string LeHex(uint64_t v, size_t n) { return Hex(LeBytes(v, n)); }

// An unnamed int parameter of an RPC: input, or output (by reference) with or without value.
std::string IntIn(int32_t v) { return "0000" "2604" "04" + LeHex(uint32_t(v), 4); }
std::string IntOut(int32_t v) { return "0001" "2604" "04" + LeHex(uint32_t(v), 4); }
std::string IntOutNull() { return "0001" "2604" "00"; }
// An unnamed nvarchar(max) input, its value in one PLP chunk.
std::string NVarCharMaxIn(const std::u16string& text) {
  const size_t n = text.size() * 2;
  return "0000" "E7FFFF" "0904D00034" + LeHex(n, 8) + LeHex(n, 4) + Hex(Utf16(text)) + "00000000";
}

std::string Rpc(int procID, uint16_t flags, const std::string& params) {
  return "03 " + Headers + "FFFF" + LeHex(procID, 2) + LeHex(flags, 2) + params;
}

Bytes IntValue(int32_t v) { return Value::IntN(v, 4); }

const std::vector<Column> Columns = {{TypeInfo::IntN(4), u"id"}, {TypeInfo::NVarChar(10), u"name"}};

std::vector<Column> FetchColumns() {
  std::vector<Column> columns = Columns;
  columns.push_back({TypeInfo::Int4(), u"ROWSTAT", 0, 0x0000});
  return columns;
}

// sp_cursoropen's answer: the columns, status 0, handle, options and row count.
Bytes OpenReply(int32_t handle, int32_t scrollOpt, int32_t ccOpt, int32_t rows) {
  Response r;
  r.ColMetadata(Columns).DoneToken(0xFF, 0, 0xC1, 0).ReturnStatus(0);
  r.ReturnValue(0, u"", TypeInfo::IntN(4), IntValue(handle));
  r.ReturnValue(2, u"", TypeInfo::IntN(4), IntValue(scrollOpt));
  r.ReturnValue(3, u"", TypeInfo::IntN(4), IntValue(ccOpt));
  r.ReturnValue(4, u"", TypeInfo::IntN(4), IntValue(rows));
  return r.DoneToken(0xFE, 0).bytes;
}

Bytes StatusReply(int32_t status = 0) { return Response().ReturnStatus(status).DoneToken(0xFE, 0).bytes; }

// One fetched row with its ROWSTAT, or none.
Bytes FetchReply(int32_t id, const std::u16string& name, int32_t rowStat = 1) {
  Response r;
  r.ColMetadata(FetchColumns()).Row({IntValue(id), Value::NVarChar(name), LeBytes(uint32_t(rowStat), 4)});
  return r.DoneToken(0xFF, 0x10, 0xC1, 1).ReturnStatus(0).DoneToken(0xFE, 0).bytes;
}
Bytes EmptyFetchReply() {
  return Response().ColMetadata(FetchColumns()).DoneToken(0xFF, 0x10, 0xC1, 0).ReturnStatus(0).DoneToken(0xFE, 0).bytes;
}
Bytes InfoReply(int32_t rowNum, int32_t nRows) {
  Response r;
  r.ReturnStatus(0);
  r.ReturnValue(2, u"", TypeInfo::IntN(4), IntValue(rowNum));
  r.ReturnValue(3, u"", TypeInfo::IntN(4), IntValue(nRows));
  return r.DoneToken(0xFE, 0).bytes;
}

// A raw session: login, one DONE for the connection's set-up batch, then one reply per request.
std::string Script(const std::vector<Bytes>& replies) {
  std::string script = "login\nread\nreply " + Hex(Response().Done().bytes) + "\n";
  for (const Bytes& reply : replies) script += "read\nreply " + Hex(reply) + "\n";
  return script;
}

// The requests after the set-up batch.
std::vector<std::string> Requests(const Server& server) {
  std::vector<std::string> raw = server.Logged("raw");
  if (!raw.empty()) raw.erase(raw.begin());
  return raw;
}

std::string FetchRequest(int32_t handle, int32_t fetchType, int32_t rowNum, int32_t nRows = 1) {
  return Rpc(7, 2, IntIn(handle) + IntIn(fetchType) + IntIn(rowNum) + IntIn(nRows));
}
std::string InfoRequest(int32_t handle) { return Rpc(7, 2, IntIn(handle) + IntIn(0x80) + IntOut(0) + IntOut(0)); }
std::string CloseRequest(int32_t handle) { return Rpc(9, 0, IntIn(handle)); }
std::string OptionRequest(int32_t handle) { return Rpc(8, 0, IntIn(handle) + IntIn(3) + IntIn(0)); }

std::unique_ptr<TTDS7RecordSet> CursorSet(TMSSQLConnection& connection, const WideString& sql, TMSCursorType type) {
  auto rs = NewOn<TTDS7RecordSet>(connection, sql);
  rs->SetProp(propCursorType, int32_t(type));
  return rs;
}

// The current record as "id name", "-" without one.
std::string Current(TTDS7RecordSet& rs) { return CurrentRecordText(rs, ""); }

}  // namespace

// A keyset cursor: the open asks for a keyset with optimistic concurrency,
// takes handle, kind and row count from the reply, large values whole; each
// move is an ABSOLUTE fetch of one row by number; a row the server reports
// missing is passed over in the move's direction; the end is found by an
// INFO fetch; closing sends sp_cursorclose.
TEST(TTDS7RecordSetServerCursor, KeysetMovesByRowNumber) {
  Server server(Script({
      OpenReply(180150003, 0x1, 0x4, 4), StatusReply(),           // open, TEXTDATA
      FetchReply(1, u"one"),                                      // row 1 at open
      FetchReply(2, u"gone", 2), FetchReply(3, u"three"),         // next: 2 is missing, so 3
      FetchReply(4, u"four"), EmptyFetchReply(),                  // next, next past the end
      FetchReply(4, u"four"),                                     // prior
      FetchReply(2, u"gone", 2), FetchReply(1, u"one"),           // relative -2: 2 is missing, so 1
      InfoReply(1, 4), FetchReply(4, u"four"),                    // last
      FetchReply(3, u"three"),                                    // absolute 3
      StatusReply(),                                              // close
  }));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctKeyset);
  rs->Open();
  EXPECT_EQ(rs->RecordCount(), 4);
  EXPECT_EQ(rs->Command()->CursorType(), TMSCursorType::ctKeyset);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  EXPECT_EQ(Current(*rs), "1 one");
  EXPECT_TRUE(rs->MoveServerCursor(TCursorMove::cmNext));
  EXPECT_EQ(Current(*rs), "3 three");
  EXPECT_EQ(rs->CursorRowNum(), 3);
  rs->GetNextRecord(rec.get());
  EXPECT_EQ(Current(*rs), "4 four");
  EXPECT_FALSE(rs->MoveServerCursor(TCursorMove::cmNext));
  EXPECT_TRUE(rs->Eof());
  EXPECT_FALSE(rs->Bof());
  rs->GetPriorRecord(rec.get());
  EXPECT_EQ(Current(*rs), "4 four");
  EXPECT_TRUE(rs->MoveServerCursor(TCursorMove::cmRelative, -2));
  EXPECT_EQ(Current(*rs), "1 one");
  EXPECT_TRUE(rs->MoveServerCursor(TCursorMove::cmLast));
  EXPECT_EQ(Current(*rs), "4 four");
  EXPECT_TRUE(rs->MoveServerCursor(TCursorMove::cmAbsolute, 3));
  EXPECT_EQ(Current(*rs), "3 three");
  // Row 0 is before the first row: no request.
  EXPECT_FALSE(rs->MoveServerCursor(TCursorMove::cmAbsolute, 0));
  EXPECT_TRUE(rs->Bof());
  rs->Close();

  const int32_t h = 180150003;
  const std::vector<std::string> expected = {
      Rpc(2, 0, IntOutNull() + NVarCharMaxIn(u"SELECT id, name FROM t") + IntOut(0x18001) + IntOut(0x4C004) + IntOutNull()),
      OptionRequest(h),
      FetchRequest(h, 0x10, 1),
      FetchRequest(h, 0x10, 2), FetchRequest(h, 0x10, 3),
      FetchRequest(h, 0x10, 4), FetchRequest(h, 0x10, 5),
      FetchRequest(h, 0x10, 4),
      FetchRequest(h, 0x10, 2), FetchRequest(h, 0x10, 1),
      InfoRequest(h), FetchRequest(h, 0x10, 4),
      FetchRequest(h, 0x10, 3),
      CloseRequest(h),
  };
  EXPECT_EQ(Requests(server), expected);
}

// A parameterized open goes in the form SQL Server takes: "@name" markers in
// the text, the PARAMETERIZED_STMT scroll option, a definition of the
// parameters after the row count, then their values.
TEST(TTDS7RecordSetServerCursor, ParameterizedOpenCarriesADefinition) {
  Server server(Script({OpenReply(7, 0x8, 0x1, 1), StatusReply(), FetchReply(5, u"five"), StatusReply()}));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t WHERE id = ?", TMSCursorType::ctStatic);
  ASSERT_EQ(rs->Command()->Params().Count(), 1);  // made for the marker
  TParamDesc* param = rs->Command()->Params()[0];
  param->SetName(u"id");
  param->SetDataType(dtInt32);
  param->SetParamType(TParamDirection::pdInput);
  param->SetValue(Variant(int32_t{5}));
  rs->Open();
  EXPECT_EQ(rs->Command()->CursorType(), TMSCursorType::ctStatic);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  EXPECT_EQ(Current(*rs), "5 five");
  rs->Close();
  EXPECT_EQ(rs->Command()->Params().Count(), 1);  // the procedure's own arguments are gone again
  const std::vector<std::string> requests = Requests(server);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], Rpc(2, 0, IntOutNull() + NVarCharMaxIn(u"SELECT id, name FROM t WHERE id = @id") +
                                       IntOut(0x88008 | 0x1000) + IntOut(0x18001) + IntOutNull() +
                                       NVarCharMaxIn(u"@id INT") + IntIn(5)));
  EXPECT_EQ(requests[3], CloseRequest(7));
}

// A server that reports every row missing cannot keep the fetch going: after
// as many missing rows as the cursor holds the open fails, the cursor is
// closed and the session takes the next request.
TEST(TTDS7RecordSetServerCursor, MissingRowsAreFollowedOnlyAsFarAsTheCursorReaches) {
  Server server(Script({OpenReply(9, 0x1, 0x4, 2), StatusReply(), FetchReply(1, u"x", 2), FetchReply(2, u"x", 2),
                        FetchReply(3, u"x", 2), StatusReply(), Response().Done().bytes}));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctKeyset);
  EXPECT_EQ(ErrorText([&] { rs->Open(); }), "The server cursor reported more missing rows than it holds");
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
  const std::vector<std::string> requests = Requests(server);
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[4], FetchRequest(9, 0x10, 3));
  EXPECT_EQ(requests[5], CloseRequest(9));
}

// Replies the record set refuses with a clear error: a kind of cursor that
// was not asked for, a fetch that failed, a ROWSTAT too short.
TEST(TTDS7RecordSetServerCursor, BadRepliesGiveClearErrors) {
  struct Case {
    std::vector<Bytes> replies;
    std::string error;
  } cases[] = {
      {{OpenReply(3, 0x4, 0x1, 0), StatusReply()}, "Unknown cursor type 04"},
      {{OpenReply(3, 0x8, 0x1, 1), StatusReply(),
        Response().ColMetadata(FetchColumns()).DoneToken(0xFF, 0, 0xC1, 0).ReturnStatus(1).DoneToken(0xFE, 0).bytes,
        StatusReply()},
       "sp_cursorfetch exception Procedure failed."},
      {{OpenReply(3, 0x8, 0x1, 1), StatusReply(),
        Response()
            .ColMetadata({Columns[0], Columns[1], {TypeInfo::IntN(2), u"ROWSTAT"}})
            .Row({IntValue(1), Value::NVarChar(u"a"), Value::IntN(1, 2)})
            .DoneToken(0xFF, 0x10, 0xC1, 1)
            .ReturnStatus(0)
            .DoneToken(0xFE, 0)
            .bytes,
        StatusReply()},
       "The ROWSTAT column of a cursor row has 2 bytes"},
  };
  for (const Case& k : cases) {
    std::vector<Bytes> replies = k.replies;
    replies.push_back(Response().Done().bytes);
    Server server(Script(replies));
    auto c = NewConnection(server);
    c->Connect(u"");
    auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctStatic);
    EXPECT_EQ(ErrorText([&] { rs->Open(); }), k.error);
    EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1")) << k.error;
  }
}

// Positioned changes at the cursor's current row through sp_cursor: an
// update sends only the changed column, named after it; a delete names row
// 1 of the last fetch; an insert sends every column that has a value. The
// table goes as DEFAULT (the server takes the first of the FROM list) when
// the record set knows none.
TEST(TTDS7RecordSetServerCursor, PositionedChangesNameTheirColumns) {
  Server server(Script({OpenReply(11, 0x1, 0x4, 1), StatusReply(), FetchReply(1, u"one"), StatusReply(),
                        StatusReply(), StatusReply(), StatusReply()}));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctKeyset);
  rs->Open();
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"uno")));
  rs->NotifyUpdate(rec.get());
  rs->NotifyDelete();
  rs->PutFieldAsVariant(*rs->FieldByName(u"id"), rec.get(), Variant(int32_t{9}));
  rs->NotifyAppend(rec.get());
  EXPECT_EQ(rs->RecordCount(), 2);  // a keyset counts the row it added
  rs->Close();

  auto named = [](const std::u16string& name) { return Hex(BVar(u"@" + name)); };
  auto nvarchar = [](const std::u16string& text) { return NVarCharMaxIn(text).substr(2); };
  const std::vector<std::string> requests = Requests(server);
  ASSERT_EQ(requests.size(), 7u);
  const std::string defaultTable = "0002" "1F";  // no name, DEFAULT, NULLTYPE
  EXPECT_EQ(requests[3], Rpc(1, 2, IntIn(11) + IntIn(0x21) + IntIn(1) + defaultTable + named(u"name") + nvarchar(u"uno")));
  EXPECT_EQ(requests[4], Rpc(1, 2, IntIn(11) + IntIn(0x22) + IntIn(1)));
  EXPECT_EQ(requests[5], Rpc(1, 2, IntIn(11) + IntIn(4) + IntIn(0) + defaultTable + named(u"id") + IntIn(9).substr(2) +
                                       named(u"name") + nvarchar(u"uno")));
}

// A dynamic cursor moves relative to where it is: the first fetch is
// RELATIVE 1, then NEXT (skipping the concurrency values) and PREV
// (PREV_NOADJUST); past the end
// the position is empty and a prior step brings the last row; FIRST and LAST
// are asked for by name; an absolute position is refused.
TEST(TTDS7RecordSetServerCursor, DynamicMovesRelatively) {
  Server server(Script({OpenReply(21, 0x2, 0x4, -1), StatusReply(), FetchReply(1, u"one"), FetchReply(2, u"two"),
                        EmptyFetchReply(), FetchReply(2, u"two"), FetchReply(1, u"one"), FetchReply(2, u"two"),
                        StatusReply()}));
  // (the prior step after the end brings the last row back)
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctDynamic);
  rs->Open();
  EXPECT_EQ(rs->RecordCount(), -1);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  EXPECT_EQ(Current(*rs), "1 one");
  rs->GetNextRecord(rec.get());
  EXPECT_EQ(Current(*rs), "2 two");
  EXPECT_FALSE(rs->MoveServerCursor(TCursorMove::cmNext));
  EXPECT_TRUE(rs->Bof() && rs->Eof());
  EXPECT_TRUE(rs->MoveServerCursor(TCursorMove::cmPrior));
  EXPECT_EQ(Current(*rs), "2 two");
  EXPECT_TRUE(rs->MoveServerCursor(TCursorMove::cmFirst));
  EXPECT_EQ(Current(*rs), "1 one");
  EXPECT_TRUE(rs->MoveServerCursor(TCursorMove::cmLast));
  EXPECT_EQ(Current(*rs), "2 two");
  EXPECT_EQ(ErrorText([&] { rs->MoveServerCursor(TCursorMove::cmAbsolute, 1); }),
            "A dynamic cursor has no absolute positions");
  rs->Close();
  const std::vector<std::string> expected = {
      Rpc(2, 0, IntOutNull() + NVarCharMaxIn(u"SELECT id, name FROM t") + IntOut(0x38002) + IntOut(0x48004) + IntOutNull()),
      OptionRequest(21),
      FetchRequest(21, 0x20, 1),
      FetchRequest(21, 0x202, 0),
      FetchRequest(21, 0x202, 0),
      FetchRequest(21, 0x100, 0),
      FetchRequest(21, 0x1, 0),
      FetchRequest(21, 0x8, 0),
      CloseRequest(21),
  };
  EXPECT_EQ(Requests(server), expected);
}

// Walking a static cursor with the record set's own moves: the end puts the
// last row in the cache (INFO, then ABSOLUTE), the first prior step reads it
// from there and the next one from the server; the beginning likewise.
TEST(TTDS7RecordSetServerCursor, WalksFromEitherEnd) {
  Server server(Script({OpenReply(5, 0x8, 0x1, 3), StatusReply(), FetchReply(1, u"one"), InfoReply(1, 3),
                        FetchReply(3, u"three"), FetchReply(2, u"two"), FetchReply(1, u"one"), FetchReply(2, u"two"),
                        StatusReply()}));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctStatic);
  rs->Open();
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  std::vector<std::string> seen;
  rs->SetToEnd();
  rs->GetPriorRecord(rec.get());
  seen.push_back(Current(*rs));
  rs->GetPriorRecord(rec.get());
  seen.push_back(Current(*rs));
  rs->SetToBegin();
  rs->GetNextRecord(rec.get());
  seen.push_back(Current(*rs));
  rs->GetNextRecord(rec.get());
  seen.push_back(Current(*rs));
  rs->Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"3 three", "2 two", "1 one", "2 two"}));
  const std::vector<std::string> requests = Requests(server);
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[3], InfoRequest(5));
  EXPECT_EQ(requests[4], FetchRequest(5, 0x10, 3));
  EXPECT_EQ(requests[5], FetchRequest(5, 0x10, 2));
  EXPECT_EQ(requests[6], FetchRequest(5, 0x10, 1));
  EXPECT_EQ(requests[7], FetchRequest(5, 0x10, 2));
}

// Bookmarks of a static cursor are row numbers: going back to one fetches
// that row again by number; they compare by it, and one without a row sorts
// after any with one.
TEST(TTDS7RecordSetServerCursor, BookmarksAreRowNumbers) {
  Server server(Script({OpenReply(5, 0x8, 0x1, 3), StatusReply(), FetchReply(1, u"one"), FetchReply(2, u"two"),
                        FetchReply(3, u"three"), FetchReply(2, u"two"), StatusReply()}));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctStatic);
  rs->Open();
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  TRecBookmark first, second, third;
  rs->GetBookmark(first);
  rs->GetNextRecord(rec.get());
  rs->GetBookmark(second);
  rs->GetNextRecord(rec.get());
  rs->GetBookmark(third);
  rs->SetToBookmark(&second);
  EXPECT_EQ(Current(*rs), "2 two");
  EXPECT_EQ(rs->CompareBookmarks(&first, &third), -1);
  EXPECT_EQ(rs->CompareBookmarks(&third, &second), 1);
  EXPECT_EQ(rs->CompareBookmarks(&second, &second), 0);
  EXPECT_EQ(rs->CompareBookmarks(&first, nullptr), -1);
  EXPECT_EQ(rs->CompareBookmarks(nullptr, &first), 1);
  EXPECT_EQ(rs->CompareBookmarks(nullptr, nullptr), 0);
  rs->Close();
  const std::vector<std::string> requests = Requests(server);
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[5], FetchRequest(5, 0x10, 2));
}

// A statement without rows gets no cursor: the server runs it and answers
// handle 0. The record set then has no rows to show, and no cursor
// procedure follows.
TEST(TTDS7RecordSetServerCursor, AStatementWithoutRowsRunsWithoutACursor) {
  Response open;
  open.Message(0xAB, 16954, 10, u"Executing SQL directly; no cursor.").DoneToken(0xFF, 0x10, 0xC5, 1).ReturnStatus(0);
  for (uint16_t ordinal : {0, 2, 3, 4}) open.ReturnValue(ordinal, u"", TypeInfo::IntN(4), IntValue(ordinal == 4 ? -1 : 0));
  open.DoneToken(0xFE, 0);
  Server server(Script({open.bytes, Response().Done().bytes}));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"UPDATE t SET name = N'x'", TMSCursorType::ctKeyset);
  EXPECT_EQ(ErrorText([&] { rs->Open(); }), "SQL statement doesn't return rows");
  EXPECT_FALSE(rs->Command()->CursorIsOpen());
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
  EXPECT_EQ(Requests(server).size(), 2u);
}

// The server refusing sp_cursorclose: the error is reported, the record set
// is closed all the same and opens again.
TEST(TTDS7RecordSetServerCursor, AFailedCloseStillCloses) {
  Response refused;
  refused.Message(0xAA, 16945, 16, u"The cursor was not declared.").DoneToken(0xFE, 0x2);
  Server server(Script({OpenReply(4, 0x8, 0x1, 1), StatusReply(), FetchReply(1, u"one"), refused.bytes,
                        OpenReply(6, 0x8, 0x1, 3), StatusReply(), FetchReply(1, u"one"), StatusReply()}));
  auto c = NewConnection(server);
  c->Connect(u"");
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctStatic);
  rs->Open();
  EXPECT_EQ(ErrorText([&] { rs->Close(); }), "The cursor was not declared.");
  EXPECT_FALSE(rs->Active());
  EXPECT_FALSE(rs->Command()->CursorIsOpen());
  rs->Open();
  EXPECT_EQ(rs->Command()->CursorHandle(), 6);
  EXPECT_EQ(rs->RecordCount(), 3);
  rs->Close();
  // The second cursor starts at its own first row.
  const std::vector<std::string> requests = Requests(server);
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[6], FetchRequest(6, 0x10, 1));
}

// ---- against the test server's cursors ----

namespace {

// The rows of a query on its own connection, each as "a b ...".
std::vector<std::string> Rows(const Server& server, const WideString& sql) {
  auto c = Connected(server);
  auto rs = NewOn<TTDS7RecordSet>(*c, sql);
  rs->Open();
  std::vector<std::string> rows;
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) rows.push_back(Current(*rs));
  return rows;
}

// The logged RPCs of the cursor procedures, from the first open on.
std::vector<std::string> CursorCalls(const Server& server) {
  std::vector<std::string> calls;
  for (const std::string& rpc : server.Logged("rpc"))
    if (rpc.rfind("sp_cursor", 0) == 0) calls.push_back(rpc);
  return calls;
}

void FillFive(TMSSQLConnection& c) {
  c.ExecSQL(u"CREATE TABLE t (id int PRIMARY KEY, name nvarchar(10))");
  c.ExecSQL(u"INSERT INTO t VALUES (1, N'one'), (2, N'two'), (3, N'three'), (4, N'four'), (5, N'five')");
}

}  // namespace

// A keyset cursor on the test server: every move, a positioned update and
// delete that reach SQLite, a deleted row passed over, the close; the
// requests as the server logs them.
TEST(TTDS7RecordSetServerCursor, KeysetEndToEnd) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctKeyset);
  rs->Open();
  EXPECT_EQ(rs->Command()->CursorType(), TMSCursorType::ctKeyset);
  EXPECT_EQ(rs->RecordCount(), 5);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  std::vector<std::string> seen;
  auto move = [&](TCursorMove how, int32_t offset = 0) {
    seen.push_back(rs->MoveServerCursor(how, offset) ? Current(*rs) : "-");
  };
  rs->GetNextRecord(rec.get());
  seen.push_back(Current(*rs));
  move(TCursorMove::cmNext);
  move(TCursorMove::cmPrior);
  move(TCursorMove::cmAbsolute, 4);
  move(TCursorMove::cmRelative, -2);
  move(TCursorMove::cmLast);
  move(TCursorMove::cmAbsolute, -2);
  move(TCursorMove::cmFirst);
  move(TCursorMove::cmPrior);
  EXPECT_EQ(seen, (std::vector<std::string>{"1 one", "2 two", "1 one", "4 four", "2 two", "5 five", "4 four", "1 one", "-"}));

  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmAbsolute, 2));
  rs->GetRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"deux")));
  rs->NotifyUpdate(rec.get());
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmNext));
  rs->NotifyDelete();
  EXPECT_EQ(Rows(server, u"SELECT id, name FROM t ORDER BY id"),
            (std::vector<std::string>{"1 one", "2 deux", "4 four", "5 five"}));
  // Row 3 is gone from the keyset's table: the way forward from 2 passes it.
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmAbsolute, 2));
  EXPECT_EQ(Current(*rs), "2 deux");
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmNext));
  EXPECT_EQ(Current(*rs), "4 four");
  EXPECT_EQ(rs->CursorRowNum(), 4);
  const std::string h = std::to_string(rs->Command()->CursorHandle());
  rs->Close();

  auto fetch = [&](int row) { return "sp_cursorfetch (id 7) int = " + h + ", int = 16, int = " + std::to_string(row) + ", int = 1"; };
  const std::string info = "sp_cursorfetch (id 7) int = " + h + ", int = 128, int = 0 OUTPUT, int = 0 OUTPUT";
  const std::vector<std::string> expected = {
      "sp_cursoropen (id 2) int = NULL OUTPUT, nvarchar(max) = 'SELECT id, name FROM t', int = 98305 OUTPUT, "
      "int = 311300 OUTPUT, int = NULL OUTPUT",
      "sp_cursoroption (id 8) int = " + h + ", int = 3, int = 0",
      fetch(1), fetch(2), fetch(1), fetch(4), fetch(2), info, fetch(5), info, fetch(4), fetch(1),
      fetch(2),
      "sp_cursor (id 1) int = " + h + ", int = 33, int = 1, nvarchar(max) = 't', @name nvarchar(max) = 'deux'",
      fetch(3),
      "sp_cursor (id 1) int = " + h + ", int = 34, int = 1",
      fetch(2), fetch(3), fetch(4),
      "sp_cursorclose (id 9) int = " + h,
  };
  EXPECT_EQ(CursorCalls(server), expected);
}

// Offsets past either end of a keyset cursor, however large: no sum of a row
// number and an offset overflows; the position is just outside that end, from
// where the opposite move comes back to the last or the first row.
TEST(TTDS7RecordSetServerCursor, ExtremeOffsetsStopJustOutside) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctKeyset);
  rs->Open();
  struct Step {
    TCursorMove Move;
    int32_t Offset;
    std::string Row;  // "-": none
  } steps[] = {
      {TCursorMove::cmAbsolute, 2, "2 two"},          {TCursorMove::cmRelative, INT32_MAX, "-"},
      {TCursorMove::cmPrior, 0, "5 five"},            {TCursorMove::cmRelative, INT32_MIN, "-"},
      {TCursorMove::cmNext, 0, "1 one"},              {TCursorMove::cmAbsolute, INT32_MIN, "-"},
      {TCursorMove::cmNext, 0, "1 one"},              {TCursorMove::cmAbsolute, INT32_MAX, "-"},
      {TCursorMove::cmPrior, 0, "5 five"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(int(step.Move)) + " " + std::to_string(step.Offset));
    const bool moved = rs->MoveServerCursor(step.Move, step.Offset);
    EXPECT_EQ(moved ? Current(*rs) : "-", step.Row);
  }
}

// A static cursor over a parameterized SELECT: the open carries the
// parameter's definition and value; the rows are those of the open even
// after the table changes; positioned changes are refused by the server
// (read-only) and the cursor stays usable.
TEST(TTDS7RecordSetServerCursor, StaticParameterizedEndToEnd) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t WHERE id > ? ORDER BY id", TMSCursorType::ctStatic);
  TParamDesc* param = rs->Command()->Params()[0];
  param->SetDataType(dtInt32);
  param->SetParamType(TParamDirection::pdInput);
  param->SetValue(Variant(int32_t{2}));
  rs->Open();
  EXPECT_EQ(rs->Command()->CursorType(), TMSCursorType::ctStatic);
  EXPECT_EQ(rs->RecordCount(), 3);
  c->ExecSQL(u"DELETE FROM t WHERE id = 4");
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  std::vector<std::string> seen;
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) seen.push_back(Current(*rs));
  EXPECT_EQ(seen, (std::vector<std::string>{"3 three", "4 four", "5 five"}));
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmFirst));
  EXPECT_NE(ErrorText([&] { rs->NotifyDelete(); }).find("The cursor is READ ONLY."), std::string::npos);
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmLast));
  EXPECT_EQ(Current(*rs), "5 five");
  rs->Close();
  const std::vector<std::string> calls = CursorCalls(server);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "sp_cursoropen (id 2) int = NULL OUTPUT, nvarchar(max) = 'SELECT id, name FROM t WHERE id > @P0 ORDER BY id', "
                      "int = 561160 OUTPUT, int = 98305 OUTPUT, int = NULL OUTPUT, nvarchar(max) = '@P0 INT', int = 2");
  EXPECT_EQ(calls.back().rfind("sp_cursorclose", 0), 0u);
}

// A dynamic cursor sees rows added after the open; moves are relative; a
// positioned update through it reaches SQLite.
TEST(TTDS7RecordSetServerCursor, DynamicEndToEnd) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctDynamic);
  rs->Open();
  EXPECT_EQ(rs->Command()->CursorType(), TMSCursorType::ctDynamic);
  EXPECT_EQ(rs->RecordCount(), -1);
  c->ExecSQL(u"INSERT INTO t VALUES (6, N'six')");
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  EXPECT_EQ(Current(*rs), "1 one");
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmLast));
  EXPECT_EQ(Current(*rs), "6 six");
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmRelative, -2));
  EXPECT_EQ(Current(*rs), "4 four");
  rs->GetRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"vier")));
  rs->NotifyUpdate(rec.get());
  EXPECT_FALSE(rs->MoveServerCursor(TCursorMove::cmRelative, 5));
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmPrior));
  EXPECT_EQ(Current(*rs), "6 six");
  rs->Close();
  EXPECT_EQ(Rows(server, u"SELECT name FROM t WHERE id = 4"), (std::vector<std::string>{"vier"}));
  const std::vector<std::string> calls = CursorCalls(server);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2].substr(calls[2].find(", int = ")), ", int = 32, int = 1, int = 1");  // RELATIVE 1 at open
}

// A prepared record set with a cursor type prepares its cursor once
// (sp_cursorprepare), opens it at each execution with that execution's
// values (sp_cursorexecute) and lets it go at the unprepare.
TEST(TTDS7RecordSetServerCursor, PreparedCursorOpensFromItsHandle) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t WHERE id > ? ORDER BY id", TMSCursorType::ctKeyset);
  TParamDesc* param = rs->Command()->Params()[0];
  param->SetDataType(dtInt32);
  param->SetParamType(TParamDirection::pdInput);
  rs->Prepare();
  std::vector<std::string> seen;
  for (int32_t low : {3, 1}) {
    param->SetValue(Variant(low));
    rs->Open();
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    EXPECT_EQ(rs->Command()->CursorType(), TMSCursorType::ctKeyset);
    EXPECT_EQ(rs->RecordCount(), 5 - low);
    for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) seen.push_back(Current(*rs));
    rs->Close();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"4 four", "5 five", "2 two", "3 three", "4 four", "5 five"}));
  rs->UnPrepare();
  std::vector<std::string> procs;
  for (const std::string& call : CursorCalls(server)) procs.push_back(call.substr(0, call.find(' ')));
  EXPECT_EQ(procs, (std::vector<std::string>{"sp_cursorprepare", "sp_cursorexecute", "sp_cursoroption",
                                             "sp_cursorfetch", "sp_cursorfetch", "sp_cursorfetch", "sp_cursorclose",
                                             "sp_cursorexecute", "sp_cursoroption", "sp_cursorfetch", "sp_cursorfetch",
                                             "sp_cursorfetch", "sp_cursorfetch", "sp_cursorfetch", "sp_cursorclose",
                                             "sp_cursorunprepare"}));
  const std::vector<std::string> calls = CursorCalls(server);
  EXPECT_EQ(calls[0], "sp_cursorprepare (id 3) int = NULL OUTPUT, nvarchar(max) = '@P0 INT', "
                      "nvarchar(max) = 'SELECT id, name FROM t WHERE id > @P0 ORDER BY id', int = 1, "
                      "int = 102401 OUTPUT, int = 311300 OUTPUT");
  EXPECT_NE(calls[1].find(", int = 3"), std::string::npos) << calls[1];
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
}

// A dynamic cursor's bookmark is the row it is on: going to it reads the
// row again (another connection's change shows); once the cursor moved on
// the bookmark is refused.
TEST(TTDS7RecordSetServerCursor, DynamicBookmarkReadsItsRowAgain) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctDynamic);
  rs->Open();
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmRelative, 2));
  EXPECT_EQ(Current(*rs), "3 three");
  TRecBookmark mark;
  rs->GetBookmark(mark);
  auto other = Connected(server);
  other->ExecSQL(u"UPDATE t SET name = N'drei' WHERE id = 3");
  rs->SetToBookmark(&mark);
  EXPECT_EQ(Current(*rs), "3 drei");
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmNext));
  EXPECT_EQ(ErrorText([&] { rs->SetToBookmark(&mark); }), "A bookmark of a dynamic cursor names only the row the cursor is on");
  EXPECT_EQ(Current(*rs), "4 four");
  rs->Close();
  const std::vector<std::string> calls = CursorCalls(server);
  ASSERT_GE(calls.size(), 5u);
  EXPECT_NE(calls[4].find(", int = 64, int = 0,"), std::string::npos) << calls[4];  // REFRESH
}

// A base table written through is read through a dynamic cursor; read-only
// it is an ordinary result, without a cursor.
TEST(TTDS7RecordSetServerCursor, BaseTableIsDynamicWhenWrittenThrough) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctBaseTable);
  rs->Open();
  EXPECT_TRUE(rs->IsServerCursor());
  EXPECT_EQ(rs->Command()->CursorType(), TMSCursorType::ctDynamic);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmLast));
  EXPECT_EQ(Current(*rs), "5 five");
  rs->GetRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"fuenf")));
  rs->NotifyUpdate(rec.get());
  rs->Close();
  EXPECT_EQ(Rows(server, u"SELECT name FROM t WHERE id = 5"), (std::vector<std::string>{"fuenf"}));
  const std::vector<std::string> calls = CursorCalls(server);
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find("int = 229378 OUTPUT, int = 294916 OUTPUT"), std::string::npos) << calls[0];

  rs->SetProp(propReadOnly, true);
  rs->Open();
  EXPECT_FALSE(rs->IsServerCursor());
  rec.reset(rs->AllocRecBuf());
  int rows = 0;
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) ++rows;
  EXPECT_EQ(rows, 5);
  rs->Close();
  EXPECT_EQ(CursorCalls(server).size(), calls.size());
}

// A cursor asked for over a statement without rows: the server runs the
// statement itself (handle 0), so it has its effect and nothing is closed.
TEST(TTDS7RecordSetServerCursor, StatementWithoutRowsEndToEnd) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"UPDATE t SET name = N'x' WHERE id = 1", TMSCursorType::ctKeyset);
  EXPECT_EQ(ErrorText([&] { rs->Open(); }), "SQL statement doesn't return rows");
  EXPECT_EQ(Rows(server, u"SELECT name FROM t WHERE id = 1"), (std::vector<std::string>{"x"}));
  const std::vector<std::string> calls = CursorCalls(server);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("sp_cursoropen", 0), 0u);
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
}

// Positioned changes through the cache's editing: an edited and posted row
// is updated through the cursor, a deleted one goes and the cursor moves on,
// an inserted one is added; the table shows each.
TEST(TTDS7RecordSetServerCursor, EditingThroughTheCacheReachesTheServer) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  auto rs = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctKeyset);
  rs->Open();
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmAbsolute, 2));
  rs->GetRecord(rec.get());
  rs->EditRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"deux")));
  rs->PostRecord(rec.get());
  EXPECT_EQ(Current(*rs), "2 deux");

  ASSERT_TRUE(rs->MoveServerCursor(TCursorMove::cmAbsolute, 3));
  rs->DeleteRecord();
  EXPECT_EQ(Current(*rs), "4 four");

  rs->InitRecord(rec.get());
  rs->CreateComplexFields(rec.get(), true);
  rs->PutFieldAsVariant(*rs->FieldByName(u"id"), rec.get(), Variant(int32_t{6}));
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"six")));
  rs->InsertRecord(rec.get());
  rs->Close();
  EXPECT_EQ(Rows(server, u"SELECT id, name FROM t ORDER BY id"),
            (std::vector<std::string>{"1 one", "2 deux", "4 four", "5 five", "6 six"}));
}

// A server cursor reads one positioned row at a time on its session: smart
// fetch (keys, then rows by key) and a disconnected connection are refused
// for each kind before anything is sent; the ordinary result is open to both.
TEST(TTDS7RecordSetServerCursor, SmartFetchAndDisconnectedModeAreRefused) {
  Server server;
  auto c = Connected(server);
  FillFive(*c);
  const size_t before = CursorCalls(server).size();
  for (const TMSCursorType type : {TMSCursorType::ctStatic, TMSCursorType::ctKeyset, TMSCursorType::ctDynamic}) {
    SCOPED_TRACE(int(type));
    auto smart = CursorSet(*c, u"SELECT id, name FROM t", type);
    smart->SetSmartFetchState(TSmartFetchState::sfMetaInfo);
    EXPECT_EQ(ErrorText([&] { smart->Open(); }), "The SmartFetch mode not allowed for server cursors");
    c->SetDisconnectedMode(true);
    auto disconnected = CursorSet(*c, u"SELECT id, name FROM t", type);
    EXPECT_EQ(ErrorText([&] { disconnected->Open(); }), "DisconnectedMode not allowed for server cursors");
    EXPECT_EQ(ErrorText([&] { disconnected->Prepare(); }), "DisconnectedMode not allowed for server cursors");
    c->SetDisconnectedMode(false);
  }
  EXPECT_EQ(CursorCalls(server).size(), before);
  c->SetDisconnectedMode(true);
  auto ordinary = CursorSet(*c, u"SELECT id, name FROM t", TMSCursorType::ctDefaultResultSet);
  ordinary->Open();
  EXPECT_EQ(ordinary->RecordCount(), 5);
  ordinary->Close();
  c->SetDisconnectedMode(false);
}

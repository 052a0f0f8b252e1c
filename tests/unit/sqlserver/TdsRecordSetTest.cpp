// Result sets of the TDS record set against the test server: column
// descriptors and values of every SQL type, block-wise fetching, several
// results in one batch, draining and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/KdProps.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

const auto NewRecordSet = &NewOn<TTDS7RecordSet>;

}  // namespace

// One column of every type the test server knows, a row of values and a row
// of NULLs: the descriptor's internal type, length, scale, SQL Server type
// code and sub type, and the value read back from the record.
TEST(TTDS7RecordSet, EveryTypeToItsFieldAndValue) {
  struct Case {
    const char* column;
    const char16_t* declaration;
    const char16_t* literal;
    uint16_t dataType;
    uint16_t length;
    uint16_t scale;
    uint16_t dbType;
    uint16_t subType;
    const char* value;
  } cases[] = {
      {"c_bit", u"bit", u"1", dtODBCBit, 0, 0, 301, 0, "1"},
      {"c_tinyint", u"tinyint", u"200", dtUInt8, 0, 0, 302, 0, "200"},
      {"c_smallint", u"smallint", u"-300", dtInt16, 0, 0, 303, 0, "-300"},
      {"c_int", u"int", u"-70000", dtInt32, 0, 0, 304, 0, "-70000"},
      {"c_bigint", u"bigint", u"9000000000", dtInt64, 0, 0, 305, 0, "9000000000"},
      {"c_real", u"real", u"1.5", dtSingle, 7, 0, 310, 0, "1.5"},
      {"c_float", u"float", u"-2.25", dtFloat, 15, 0, 309, 0, "-2.25"},
      {"c_decimal", u"decimal(10,2)", u"12345678.91", dtODBCDecimal, 10, 2, 306, 0, "12345678.91"},
      {"c_numeric", u"numeric(20,5)", u"123456789012345.12345", dtODBCNumeric, 20, 5, 306, 0,
       "123456789012345.12345"},
      {"c_money", u"money", u"-922337203685477.5808", dtODBCDecimal, 19, 4, 308, stCurrency,
       "-922337203685477.5808"},
      {"c_smallmoney", u"smallmoney", u"214748.3647", dtODBCDecimal, 10, 4, 307, stCurrency, "214748.3647"},
      // Dates and times of day are time stamps whose sub type says what they hold.
      {"c_date", u"date", u"'2024-02-29'", dtSQLTimeStamp, 10, 0, 315, stDate, "2024-02-29 00:00:00"},
      {"c_time", u"time(3)", u"'13:14:15.123'", dtSQLTimeStamp, 16, 3, 315, stTime, "1899-12-30 13:14:15.123"},
      {"c_datetime2", u"datetime2(3)", u"'2024-02-29 13:14:15.123'", dtSQLTimeStamp, 27, 3, 315, 0,
       "2024-02-29 13:14:15.123"},
      // Kept as written: the time at its offset, and the offset.
      {"c_dto", u"datetimeoffset(2)", u"'2024-02-29 13:14:15.12 +05:30'", dtSQLTimeStampOffset, 34, 2, 316,
       stTimeStampOffset, "2024-02-29 13:14:15.12 +05:30"},
      {"c_datetime", u"datetime", u"'2024-02-29 13:14:15.123'", dtSQLTimeStamp, 23, 3, 315, 0,
       "2024-02-29 13:14:15.123"},
      {"c_smalldatetime", u"smalldatetime", u"'2024-02-29 13:14:00'", dtSQLTimeStamp, 16, 0, 315, 0,
       "2024-02-29 13:14:00"},
      {"c_char", u"char(5)", u"'ab'", dtAStr, 5, 0, 317, stFixed, "ab   "},
      {"c_varchar", u"varchar(10)", u"'abc'", dtAStr, 10, 0, 318, 0, "abc"},
      {"c_varchar40", u"varchar(40)", u"'in the heap'", dtExtAStr, 40, 0, 318, 0, "in the heap"},
      {"c_text", u"text", u"'long text'", dtMemo, 0, 0, 319, 0, "long text"},
      {"c_nchar", u"nchar(5)", u"N'\u00e9'", dtWStr, 5, 0, 320, 0x8000 | stFixed, "\xc3\xa9    "},
      {"c_nvarchar", u"nvarchar(10)", u"N'\u0436\u0437'", dtWStr, 10, 0, 321, 0x8000, "\xd0\xb6\xd0\xb7"},
      {"c_nvarchar40", u"nvarchar(40)", u"N'\u0436\u0437'", dtExtWStr, 40, 0, 321, 0x8000, "\xd0\xb6\xd0\xb7"},
      {"c_ntext", u"ntext", u"N'nt'", dtWideMemo, 0, 0, 322, 0x8000, "nt"},
      {"c_xml", u"xml", u"'<a>1</a>'", dtXml, 0, 0, 329, 0x8000, "<a>1</a>"},
      {"c_binary", u"binary(4)", u"0x0102", dtBytes, 4, 0, 324, 0, "0x01020000"},
      {"c_varbinary", u"varbinary(10)", u"0x0A0B0C", dtVarBytes, 10, 0, 324, 0, "0x0A0B0C"},
      {"c_varbinary40", u"varbinary(40)", u"0x0A0B0C0D", dtExtVarBytes, 40, 0, 324, 0, "0x0A0B0C0D"},
      {"c_image", u"image", u"0xFF", dtBlob, 0, 0, 325, 0, "0xFF"},
      {"c_guid", u"uniqueidentifier", u"'6F9619FF-8B86-D011-B42D-00C04FC964FF'", dtODBCGuid, 16, 0, 327, 0,
       "0xFF19966F868B11D0B42D00C04FC964FF"},
      {"c_variant", u"sql_variant", u"42", dtVariant, 8016, 0, 328, 0, "42"},
      // (max) columns are long: text and ntext to the mapping rules, so the string rules keep them large values;
      // marked as declared with their variable-length types.
      {"c_vcmax", u"varchar(max)", u"'vm'", dtMemo, 0, 0, 319, stMaxLength, "vm"},
      {"c_nvmax", u"nvarchar(max)", u"N'nvm'", dtWideMemo, 0, 0, 322, 0x8000 | stMaxLength, "nvm"},
      {"c_vbmax", u"varbinary(max)", u"0xABCD", dtBlob, 0, 0, 325, stMaxLength, "0xABCD"},
  };
  Server server;
  auto c = Connected(server);
  WideString create = u"CREATE TABLE t (id int NOT NULL", names, values;
  for (const Case& k : cases) {
    const WideString column = Utf8ToUtf16(k.column);
    create += u", " + column + u" " + k.declaration;
    names += u", " + column;
    values += WideString(u", ") + k.literal;
  }
  c->ExecSQL(create + u")");
  c->ExecSQL(u"INSERT INTO t (id" + names + u") VALUES (1" + values + u")");
  c->ExecSQL(u"INSERT INTO t (id) VALUES (2)");

  auto rs = NewRecordSet(*c, u"SELECT * FROM t ORDER BY id");
  rs->SetProp(propFlatBuffers, false);
  rs->Open();
  const auto rows = ReadRows(*rs);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rs->Fields().Count(), int(std::size(cases)) + 1);
  auto* id = static_cast<TMSFieldDesc*>(rs->Fields()[0]);
  EXPECT_TRUE(id->Required);
  EXPECT_FALSE(id->Nullable);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.column);
    auto* field = static_cast<TMSFieldDesc*>(rs->Fields()[int(i) + 1]);
    EXPECT_EQ(Utf16ToUtf8(field->Name), k.column);
    EXPECT_EQ(field->DataType(), k.dataType);
    EXPECT_EQ(field->Length, k.length);
    EXPECT_EQ(field->Scale, k.scale);
    EXPECT_EQ(field->DBType, k.dbType);
    EXPECT_EQ(field->SubDataType(), k.subType);
    EXPECT_TRUE(field->Nullable);
    EXPECT_EQ(rows[0][i + 1], k.value);
    EXPECT_EQ(rows[1][i + 1], "NULL");
  }
}

// Without UTF-16 text, national columns read as 8-bit text in the ANSI code page.
TEST(TTDS7RecordSet, WideStringsOffGivesAnsiText) {
  Server server;
  auto c = Connected(server);
  auto rs = NewRecordSet(*c, u"SELECT CAST(N'abc' AS nvarchar(10)) AS w, CAST(N'long' AS nvarchar(max)) AS m");
  rs->SetProp(propWideStrings, false);
  rs->Open();
  EXPECT_EQ(rs->Fields()[0]->DataType(), dtAStr);
  EXPECT_EQ(rs->Fields()[1]->DataType(), dtMemo);
  EXPECT_EQ(ReadRows(*rs), (std::vector<std::vector<std::string>>{{"abc", "long"}}));
}

// The connection's WideMemos option decides while connected; the record
// set's own option only without a connection.
TEST(TTDS7RecordSet, WideMemosOfTheConnection) {
  Server server;
  auto c = Connected(server);
  const WideString sql = u"SELECT CAST(N'long' AS nvarchar(max)) AS m";
  auto rs = NewRecordSet(*c, sql);
  rs->SetProp(propWideMemos, false);
  rs->Open();
  EXPECT_EQ(rs->Fields()[0]->DataType(), dtWideMemo);
  c->SetProp(propWideMemos, false);
  auto narrow = NewRecordSet(*c, sql);
  narrow->Open();
  EXPECT_EQ(narrow->Fields()[0]->DataType(), dtMemo);
  EXPECT_EQ(ReadRows(*narrow), (std::vector<std::vector<std::string>>{{"long"}}));
}

TEST(TTDS7RecordSet, FieldOffsetByExactName) {
  Server server;
  auto c = Connected(server);
  auto rs = NewRecordSet(*c, u"SELECT 1 AS a, N'x' AS b");
  rs->Open();
  EXPECT_EQ(rs->GetFieldOffsetByName(u"b"), rs->Fields()[1]->Offset);
  EXPECT_EQ(ErrorText([&] { rs->GetFieldOffsetByName(u"B"); }), "GetFieldOffsetByName: field B not found");
}

// Disconnecting unprepares and keeps the rows; the disconnected mode is the connection's.
// Only a stored procedure's columns may change with the parameters' values
// (a procedure may answer one call with other columns than the last).
TEST(TTDS7RecordSet, FieldListDependsOnParamsOfAStoredProcedure) {
  const struct {
    const char16_t* SQL;
    bool StoredProc;
    bool Expected;
  } cases[] = {
      {u"SELECT n FROM t WHERE n > ?", false, false},
      {u"EXEC p ?", false, false},
      {u"p", true, true},
      {u"", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.SQL));
    TTDS7RecordSet rs;
    rs.SetSQL(c.SQL);
    rs.GetCommand()->SetProp(propIsStoredProc, c.StoredProc);
    EXPECT_EQ(rs.FieldListDependsOnParams(), c.Expected);
  }
}

TEST(TTDS7RecordSet, DisconnectKeepsTheRows) {
  Server server;
  auto c = Connected(server);
  c->SetProp(propDisconnectedMode, true);
  auto rs = NewRecordSet(*c, u"SELECT 1 AS a UNION ALL SELECT 2");
  rs->SetProp(propFetchAll, true);
  rs->Prepare();
  rs->Open();
  rs->Disconnect();
  EXPECT_FALSE(rs->Prepared());
  EXPECT_TRUE(rs->DisconnectedMode());
  EXPECT_EQ(ReadRows(*rs), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
}

namespace {

// A table t (n int) holding 1 .. count, made by doubling.
void FillNumbers(TMSSQLConnection& c, int count) {
  c.ExecSQL(u"CREATE TABLE t (n int)");
  WideString values;
  for (int i = 1; i <= count; ++i) values += (i > 1 ? u"," : u"") + (u"(" + Utf8ToUtf16(std::to_string(i)) + u")");
  c.ExecSQL(u"INSERT INTO t VALUES " + values);
}

std::vector<std::string> ColumnOf(const std::vector<std::vector<std::string>>& rows, size_t index = 0) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[index]);
  return out;
}

std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

}  // namespace

TEST(TTDS7RecordSet, SixtyRowsArriveInBlocksOfTwentyFive) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 60);
  auto rs = NewRecordSet(*c, u"SELECT n FROM t ORDER BY n");
  rs->SetProp(propFetchAll, false);
  rs->Open();
  EXPECT_EQ(rs->LastRowsObtained(), 25);
  EXPECT_EQ(rs->RecordCount(), 25);
  EXPECT_TRUE(rs->Fetch(false));
  EXPECT_EQ(rs->LastRowsObtained(), 25);
  EXPECT_EQ(rs->RecordCount(), 50);
  EXPECT_TRUE(rs->Fetch(false));
  EXPECT_EQ(rs->LastRowsObtained(), 10);
  EXPECT_EQ(rs->RecordCount(), 60);
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), TCursorState::csFetched);
  EXPECT_FALSE(rs->Fetch(false));
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), Numbers(1, 60));

  // FetchAll (the default) reads the same rows at open.
  auto all = NewRecordSet(*c, u"SELECT n FROM t ORDER BY n");
  all->Open();
  EXPECT_EQ(all->RecordCount(), 60);
  EXPECT_EQ(all->LastRowsObtained(), 10);
}

// A unidirectional set refills its one block: the cache never holds more
// than FetchRows records, and there is no way back.
TEST(TTDS7RecordSet, UnidirectionalReusesOneBlock) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 60);
  auto rs = NewRecordSet(*c, u"SELECT n FROM t ORDER BY n");
  rs->SetProp(propUniDirectional, true);
  rs->SetProp(propFetchAll, false);
  rs->Open();
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  std::vector<std::string> seen;
  TBlockHeader* block = rs->BlockMan().FirstBlock();
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) {
    Variant value;
    rs->GetFieldAsVariant(*rs->Fields()[0], rec.get(), value);
    seen.push_back(Utf16ToUtf8(value.AsString()));
    ASSERT_EQ(rs->BlockMan().FirstBlock(), block);
    ASSERT_EQ(block->Next, nullptr);
  }
  EXPECT_EQ(seen, Numbers(1, 60));
  rs->GetPriorRecord(rec.get());
  EXPECT_TRUE(rs->Bof());
}

// SELECT; UPDATE; SELECT: the first result, then the next one with the
// update's count in between; the second result sees the update.
TEST(TTDS7RecordSet, ThreeResultsOfOneBatch) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 3);
  auto rs = NewRecordSet(*c, u"SELECT n FROM t ORDER BY n; UPDATE t SET n = n * 10 WHERE n > 1; "
                             u"SELECT n FROM t ORDER BY n");
  rs->SetProp(propOpenNext, true);
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), Numbers(1, 3));
  EXPECT_TRUE(rs->HasNextResult());
  rs->Close();
  ASSERT_TRUE(rs->CheckNextResult());
  EXPECT_EQ(rs->Command()->Context().StatementRowsAffected(), 2);
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), (std::vector<std::string>{"1", "20", "30"}));
  rs->Close();
  EXPECT_FALSE(rs->CheckNextResult());
  // The session is free again.
  c->ExecSQL(u"DELETE FROM t");
}

// A procedure's result ends at its DONEINPROC: the rows never run on into the
// next result, and the messages after a result come when the next result is
// looked for (with it, or alone after the last one).
TEST(TTDS7RecordSet, MessagesBetweenAProceduresResultsBelongToTheNext) {
  Server server;
  auto c = Connected(server);
  std::vector<std::string> messages;
  c->SetOnInfoMessage([&](const Exception& e) { messages.push_back(e.what()); });
  c->ExecSQL(u"CREATE PROCEDURE talk AS SELECT 1 AS a UNION ALL SELECT 3; PRINT 'x'; SELECT 2 AS b; PRINT 'y'");
  auto rs = NewRecordSet(*c, u"EXEC talk");
  rs->SetProp(propOpenNext, true);
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(messages.empty());
  rs->Close();
  ASSERT_TRUE(rs->CheckNextResult());
  EXPECT_EQ(messages, std::vector<std::string>{"x"});
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), std::vector<std::string>{"2"});
  rs->Close();
  EXPECT_EQ(messages, std::vector<std::string>{"x"});
  EXPECT_FALSE(rs->CheckNextResult());
  EXPECT_EQ(messages, (std::vector<std::string>{"x", "y"}));
  c->ExecSQL(u"DROP PROCEDURE talk");
}

// Closing a result after its first block: an attention stops the server,
// the rest is drained and the next request runs on the same session.
TEST(TTDS7RecordSet, ClosingAHalfReadResultDrainsIt) {
  Server server;
  auto c = Connected(server);
  FillBigTable(*c, 12);
  auto rs = NewRecordSet(*c, u"SELECT n, pad FROM big");
  rs->SetProp(propFetchAll, false);
  rs->Open();
  EXPECT_EQ(rs->RecordCount(), 25);
  rs->Close();
  EXPECT_TRUE(rs->Command()->WasCancelled());
  auto next = NewRecordSet(*c, u"SELECT COUNT(*) FROM big");
  next->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*next)), std::vector<std::string>{"4096"});
}

// A procedure's return status is read after its rows.
TEST(TTDS7RecordSet, ReturnStatusAfterTheRows) {
  Server server;
  auto c = Connected(server);
  auto rs = NewRecordSet(*c, u"EXEC tds_return_value 5");
  int reads = 0;
  rs->GetCommand()->SetReadParams([&] { ++reads; });
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), std::vector<std::string>{"5"});
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(rs->Command()->Context().ReturnStatus(), 6u);
}

// An error after a procedure's rows belongs to what follows them: the rows
// read whole, the error reaches the caller that reads on (here the close);
// the session stays usable.
TEST(TTDS7RecordSet, ServerErrorAfterTheRows) {
  Server server;
  auto c = Connected(server);
  auto rs = NewRecordSet(*c, u"EXEC tds_error_after_row");
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), std::vector<std::string>{"1"});
  EXPECT_EQ(ErrorText([&] { rs->Close(); }), "error after a row");
  auto next = NewRecordSet(*c, u"SELECT 7");
  next->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*next)), std::vector<std::string>{"7"});
}

TEST(TTDS7RecordSet, StatementWithoutRows) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 2);
  auto rs = NewRecordSet(*c, u"UPDATE t SET n = 0");
  EXPECT_EQ(ErrorText([&] { rs->Open(); }), "SQL statement doesn't return rows");
  c->ExecSQL(u"SELECT 1");
}

// Key fields are split at ";" and "," alike, trimmed and unquoted.
TEST(TTDS7RecordSet, KeyFieldsSplitAtBothSeparators) {
  Server server;
  auto c = Connected(server);
  auto rs = NewRecordSet(*c, u"SELECT 1 AS a, 2 AS b, 3 AS [c d]");
  rs->SetProp(propKeyFields, WideString(u" a ; b, [c d],"));
  rs->Open();
  const auto keys = rs->GetKeyFieldDescs();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]->Name, u"a");
  EXPECT_EQ(keys[1]->Name, u"b");
  EXPECT_EQ(keys[2]->Name, u"c d");
  rs->SetProp(propKeyFields, WideString(u"a;nosuch"));
  EXPECT_EQ(ErrorText([&] { rs->GetKeyFieldDescs(); }), "Field nosuch not found");
}

// A CLR user-defined type column: its names and bytes are kept; calling
// into the type needs the .NET runtime and says so.
TEST(TTDS7RecordSet, ClrTypeKeepsNamesAndBytes) {
  Response reply;
  reply.ColMetadata({{Cat({Bytes{0xF0}, LeBytes(892, 2), BVar(u"db"), BVar(u"dbo"), BVar(u"Point"),
                           UsVar(u"Geo.Point, Geo, Version=1.0.0.0")}),
                      u"pt"}});
  reply.Row({Value::Plp(Bytes{1, 2, 3, 4})});
  reply.Done(0x10, 0xC1, 1);
  Server server("login\nread\nreply " + Hex(reply.bytes) + "\n");
  auto c = Connected(server);
  auto rs = NewRecordSet(*c, u"SELECT pt FROM shapes");
  rs->Open();
  auto* field = static_cast<TMSFieldDesc*>(rs->Fields()[0]);
  EXPECT_EQ(field->DataType(), dtBlob);
  EXPECT_EQ(field->SubDataType(), 101);
  EXPECT_EQ(field->UDTCatalogname, u"db");
  EXPECT_EQ(field->UDTSchemaname, u"dbo");
  EXPECT_EQ(field->UDTName, u"Point");
  EXPECT_EQ(field->AssemblyTypename, u"Geo.Point, Geo, Version=1.0.0.0");
  EXPECT_EQ(ReadRows(*rs), (std::vector<std::vector<std::string>>{{"0x01020304"}}));
  ASSERT_TRUE(field->UDTDispatcher);
  try {
    field->UDTDispatcher->GetIDsOfNames(u"X");
    ADD_FAILURE() << "no error";
  } catch (const EMSUDTError& e) {
    EXPECT_EQ(e.HResult, UDTNotImplemented);
    EXPECT_NE(std::string(e.what()).find("CLR user-defined type Point"), std::string::npos);
  }
  EXPECT_THROW(field->UDTDispatcher->Invoke(1, 1, {}), EMSUDTError);
}

// A before-fetch callback that cancels ends fetching: the command counts as
// fetched and Fetch answers false; a break asked for during FetchAll stops it
// before the next block with its message.
TEST(TTDS7RecordSet, CancelAndBreakBetweenBlocks) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 3000);
  auto rs = NewRecordSet(*c, u"SELECT n FROM t ORDER BY n");
  rs->SetProp(propFetchAll, false);
  rs->Open();
  rs->OnBeforeFetch = [](bool& cancel) { cancel = true; };
  EXPECT_FALSE(rs->Fetch(false));
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), TCursorState::csFetched);
  EXPECT_EQ(rs->RecordCount(), 25);
  rs->Close();

  auto all = NewRecordSet(*c, u"SELECT n FROM t ORDER BY n");
  int blocks = 0;
  all->OnAfterFetch = [&] {
    if (++blocks == 2) all->BreakFetch();
  };
  EXPECT_EQ(ErrorText([&] { all->Open(); }), "Query opening was canceled during data fetching");
  EXPECT_EQ(blocks, 2);
  // The failed open drained the response: the session is free again.
  c->ExecSQL(u"SELECT 1");
}

// A prepared record set: sp_prepare once, sp_execute at every open (the
// parameter's new value goes each time), sp_unprepare at the end.
TEST(TTDS7RecordSet, PreparedQueryRunsByHandle) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 5);
  auto rs = NewRecordSet(*c, u"SELECT n FROM t WHERE n > :lo ORDER BY n");
  TParamDesc* lo = rs->GetCommand()->Params()[0];
  lo->SetDataType(dtInt32);
  lo->SetParamType(TParamDirection::pdInput);
  lo->SetValue(int32_t{3});
  rs->Prepare();
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), Numbers(4, 5));
  rs->Close();
  lo->SetValue(int32_t{1});
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), Numbers(2, 5));
  rs->Close();
  rs->UnPrepare();
  std::vector<std::string> kinds;
  for (const std::string& rpc : server.Logged("rpc")) kinds.push_back(rpc.substr(0, rpc.find(" (")));
  EXPECT_EQ(kinds, (std::vector<std::string>{"sp_prepare", "sp_execute", "sp_execute", "sp_unprepare"}));
}

// Fields asked for before execution: a SELECT goes once with TOP 0 (its
// description only); an UPDATE is not run for it and has no fields.
TEST(TTDS7RecordSet, FieldsBeforeExecution) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 3);
  auto rs = NewRecordSet(*c, u"SELECT n, CAST(n AS nvarchar(5)) AS s FROM t ORDER BY n");
  rs->ExplicitInitFields();
  ASSERT_EQ(rs->Fields().Count(), 2);
  EXPECT_EQ(rs->Fields()[1]->DataType(), dtWStr);
  EXPECT_EQ(server.Logged("batch").back(), "SELECT TOP 0  n, CAST(n AS nvarchar(5)) AS s FROM t ORDER BY n");
  rs->Open();
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), Numbers(1, 3));
  rs->Close();

  auto update = NewRecordSet(*c, u"UPDATE t SET n = 0");
  const size_t batches = server.Logged("batch").size();
  update->ExplicitInitFields();
  EXPECT_EQ(update->Fields().Count(), 0);
  EXPECT_EQ(server.Logged("batch").size(), batches);
}

// ---- the table rows are written back to, and through which fields ----

namespace {

std::vector<std::u16string> Names(const std::vector<TKdFieldDesc*>& fields) {
  std::vector<std::u16string> names;
  for (const TKdFieldDesc* field : fields) names.push_back(field->Name);
  return names;
}

void FillKeyed(TMSSQLConnection& c) {
  c.ExecSQL(u"CREATE TABLE k (id int IDENTITY, code nvarchar(5) NOT NULL, v int, rv rowversion)");
  c.ExecSQL(u"CREATE TABLE p (code nvarchar(5) PRIMARY KEY, label nvarchar(10))");
  c.ExecSQL(u"INSERT INTO k (code, v) VALUES (N'a', 1)");
  c.ExecSQL(u"INSERT INTO p VALUES (N'a', N'alpha')");
}

}  // namespace

// The column metadata names the identity and row-version columns and the
// key; the identity finds the row when no key list is given.
TEST(TTDS7RecordSet, IdentityRowVersionAndKeyFromMetadata) {
  Server server;
  auto c = Connected(server);
  FillKeyed(*c);
  auto rs = NewRecordSet(*c, u"SELECT id, code, v, rv FROM k");
  rs->Open();
  ASSERT_NE(rs->UpdatingTableInfo(), nullptr);
  EXPECT_EQ(rs->UpdatingTableInfo()->TableName(), u"k");
  ASSERT_NE(rs->IdentityField(), nullptr);
  EXPECT_EQ(rs->IdentityField()->Name, u"id");
  ASSERT_NE(rs->TimestampField(), nullptr);
  EXPECT_EQ(rs->TimestampField()->Name, u"rv");
  EXPECT_EQ(Names(rs->GetKeyFieldDescs()), (std::vector<std::u16string>{u"id"}));
  // The row version is read-only and no data field; the identity may be written (SQL Server allows it as key).
  EXPECT_EQ(Names(rs->GetDataFieldDescs()), (std::vector<std::u16string>{u"id", u"code", u"v"}));

  // A primary key the select list leaves out comes as a hidden key column.
  auto keyed = NewRecordSet(*c, u"SELECT label FROM p");
  keyed->Open();
  EXPECT_EQ(Names(keyed->GetKeyFieldDescs()), (std::vector<std::u16string>{u"code"}));
  EXPECT_EQ(keyed->IdentityField(), nullptr);
}

// FetchAll is never on for a unidirectional set (its one block cannot hold
// the result) and stays as it is while LockFetchAll is set; IndexFieldNames
// sorts the cache; FetchRows takes a new block size; code 41 is accepted.
TEST(TTDS7RecordSet, FetchOptionsOfTheRecordSet) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 60);
  const auto fetchAll = [](TKdRecordSet& rs) {
    Variant value;
    EXPECT_TRUE(rs.GetProp(propFetchAll, value));
    return value.AsBoolean();
  };
  auto rs = NewRecordSet(*c, u"SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(fetchAll(*rs));  // the TDS set's default
  EXPECT_TRUE(rs->SetProp(propUniDirectional, true));
  EXPECT_FALSE(fetchAll(*rs));
  EXPECT_TRUE(rs->SetProp(propFetchAll, true));
  EXPECT_FALSE(fetchAll(*rs));
  rs->Open();
  EXPECT_EQ(rs->LastRowsObtained(), 25);  // one block at open, not all 60 rows into it
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), Numbers(1, 60));
  rs->Close();

  rs->SetProp(propUniDirectional, false);
  rs->SetProp(propLockFetchAll, true);
  EXPECT_TRUE(rs->SetProp(propFetchAll, true));
  EXPECT_FALSE(fetchAll(*rs));
  rs->SetProp(propLockFetchAll, false);
  rs->SetProp(propFetchAll, true);
  EXPECT_TRUE(fetchAll(*rs));

  EXPECT_TRUE(rs->SetProp(propFetchRows, 7));
  EXPECT_EQ(rs->FetchRows(), 7);
  EXPECT_TRUE(rs->SetProp(propReserved41, Variant(u"anything")));
  rs->Open();
  EXPECT_EQ(rs->RecordCount(), 60);
  EXPECT_EQ(rs->LastRowsObtained(), 4);  // 60 = 8 x 7 + 4
  EXPECT_TRUE(rs->SetProp(propIndexFieldNames, WideString(u"n DESC")));
  std::vector<std::string> descending = Numbers(1, 60);
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(ColumnOf(ReadRows(*rs)), descending);
  EXPECT_EQ(ErrorText([&] { rs->SetProp(propIndexFieldNames, WideString(u"nosuch")); }), "Field nosuch not found");

  // The switches the set keeps read back as set.
  rs->Close();
  for (const int prop : {propExtendedFieldsInfo, propDefaultValues, propFieldsOrigin, propFullRefresh,
                         propSetFieldsReadOnly, propInsertAllSetFields}) {
    Variant value;
    ASSERT_TRUE(rs->SetProp(prop, true)) << prop;
    ASSERT_TRUE(rs->GetProp(prop, value)) << prop;
    EXPECT_TRUE(value.AsBoolean()) << prop;
  }
}

// UpdatingTable picks a table of the FROM list by name or alias; an unknown
// one is an error; a query without tables gets the named one as its only,
// artificial table.
TEST(TTDS7RecordSet, UpdatingTableByNameOrAlias) {
  Server server;
  auto c = Connected(server);
  FillKeyed(*c);
  auto rs = NewRecordSet(*c, u"SELECT k.id, k.v, x.label FROM k, p x WHERE k.code = x.code");
  rs->Open();
  TKdTablesInfo& tables = rs->TablesInfo();
  ASSERT_EQ(tables.Count(), 2);
  EXPECT_EQ(tables.Items(0)->TableName(), u"k");
  EXPECT_EQ(tables.Items(1)->TableName(), u"p");
  EXPECT_EQ(tables.Items(1)->TableAlias(), u"x");
  EXPECT_EQ(rs->UpdatingTableInfo(), tables.Items(0));
  // The fields learn their tables from their qualifiers.
  EXPECT_EQ(static_cast<TKdFieldDesc*>(rs->FieldByName(u"label"))->TableInfo, tables.Items(1));
  EXPECT_EQ(Names(rs->GetDataFieldDescs()), (std::vector<std::u16string>{u"id", u"v"}));

  rs->SetProp(propUpdatingTable, WideString(u"x"));
  EXPECT_EQ(rs->UpdatingTableInfo(), tables.Items(1));
  EXPECT_EQ(Names(rs->GetDataFieldDescs()), (std::vector<std::u16string>{u"label"}));
  // An open set resolves the name at once: an unknown one is refused there
  // and the table before it stays.
  EXPECT_EQ(ErrorText([&] { rs->SetProp(propUpdatingTable, WideString(u"nosuch")); }),
            "Wrong UpdatingTable value - table nosuch is unknown");
  EXPECT_EQ(rs->UpdatingTable(), u"x");
  EXPECT_EQ(rs->UpdatingTableInfo(), tables.Items(1));
  rs->SetProp(propUpdatingTable, WideString(u"k"));
  EXPECT_EQ(rs->UpdatingTableInfo(), tables.Items(0));
  ASSERT_NE(rs->IdentityField(), nullptr);  // detected with the table
  EXPECT_EQ(rs->IdentityField()->Name, u"id");
  // Closed, the name waits for the next use.
  rs->Close();
  rs->SetProp(propUpdatingTable, WideString(u"nosuch"));
  EXPECT_EQ(rs->UpdatingTable(), u"nosuch");

  auto values = NewRecordSet(*c, u"SELECT 1 AS a");
  values->SetProp(propUpdatingTable, WideString(u"k"));
  values->Open();
  ASSERT_NE(values->UpdatingTableInfo(), nullptr);
  EXPECT_TRUE(values->UpdTableIsArtificial());
  EXPECT_EQ(values->UpdatingTableInfo()->TableName(), u"k");
}

// A FROM name that the metadata names otherwise (a view, another spelling)
// stays one table with the FROM name as its alias.
TEST(TTDS7RecordSet, OneTableUnderAnotherNameIsAView) {
  Server server;
  auto c = NewConnection(server);
  c->SetProp(propDatabase, WideString(u"main"));  // the default catalog of table names
  c->Connect(u"");
  FillKeyed(*c);
  auto rs = NewRecordSet(*c, u"SELECT code, label FROM main.dbo.p");
  rs->Open();
  TKdTablesInfo& tables = rs->TablesInfo();
  ASSERT_EQ(tables.Count(), 1);
  EXPECT_EQ(tables.Items(0)->TableAlias(), u"dbo.p");
  EXPECT_TRUE(tables.Items(0)->IsView());

  // With SetFieldsReadOnly the fields of other tables become read-only.
  auto joined = NewRecordSet(*c, u"SELECT k.id, k.v, p.label FROM k, p");
  joined->SetProp(propSetFieldsReadOnly, true);
  joined->Open();
  joined->SetFieldsReadOnly();
  EXPECT_FALSE(joined->FieldByName(u"v")->ReadOnly);
  EXPECT_TRUE(joined->FieldByName(u"label")->ReadOnly);
  EXPECT_TRUE(joined->FieldByName(u"id")->ReadOnly);  // the identity, under SetFieldsReadOnly
}

// Queries whose FROM list names no plain table still open; a table the
// database lists keys for gives them when the dialect asks it.
TEST(TTDS7RecordSet, FromListsWithoutPlainTablesStillOpen) {
  Server server;
  auto c = Connected(server);
  FillKeyed(*c);
  for (const WideString sql : {u"SELECT * FROM (SELECT 1 AS a) x", u"WITH w AS (SELECT 1 AS a) SELECT a FROM w",
                               u"SELECT k.v, p.label FROM k JOIN p ON k.code = p.code", u"SELECT 1 AS one"}) {
    auto rs = NewRecordSet(*c, sql);
    EXPECT_NO_THROW(rs->Open()) << Utf16ToUtf8(sql);
    EXPECT_NO_THROW(rs->GetKeyFieldDescs()) << Utf16ToUtf8(sql);
  }

  class DBKeyed : public TTDS7RecordSet {
   protected:
    bool UseDBKeyFields() override { return true; }
  };
  c->ExecSQL(u"CREATE TABLE nokey (a int, b int, c int)");
  auto rs = NewOn<DBKeyed>(*c, u"SELECT a, b, c FROM nokey");
  rs->GetDBKeyList = [](const WideString& table, const WideString& index) {
    EXPECT_EQ(table, u"nokey");
    EXPECT_TRUE(index.empty());
    return WideString(u"c, a;nosuch");  // both separators; a name without field is passed over
  };
  rs->Open();
  EXPECT_EQ(Names(rs->GetKeyFieldDescs()), (std::vector<std::u16string>{u"c", u"a"}));
}

// The core's matching of the parsed select list: qualified columns take
// their table, the fields a "*" stands for take the star's table, and an
// unqualified name makes the mapping uncertain when extended field info is
// asked for (those fields keep no table).
TEST(TTDS7RecordSet, SelectListMatchesFieldsToTables) {
  class CoreMatching : public TTDS7RecordSet {
   protected:
    void MatchColumnsInfo(TKdColumnsInfo& columns, bool uncertain, int starTableIndex, int starCount) override {
      TKdRecordSet::MatchColumnsInfo(columns, uncertain, starTableIndex, starCount);
    }
  };
  Server server;
  auto c = Connected(server);
  FillKeyed(*c);
  auto rs = NewOn<CoreMatching>(*c, u"SELECT k.*, x.label AS caption FROM k, p x");
  rs->Open();
  TKdTablesInfo& tables = rs->TablesInfo();
  ASSERT_EQ(tables.Count(), 2);
  auto tableOf = [&](const char16_t* name) { return static_cast<TKdFieldDesc*>(rs->FieldByName(name))->TableInfo; };
  ASSERT_NE(rs->UpdatingTableInfo(), nullptr);
  EXPECT_EQ(tableOf(u"code"), tables.Items(0));
  EXPECT_EQ(tableOf(u"v"), tables.Items(0));
  EXPECT_EQ(tableOf(u"caption"), tables.Items(1));
  EXPECT_EQ(rs->FieldByName(u"caption")->ActualName, u"label");
  EXPECT_EQ(Names(rs->GetDataFieldDescs()), (std::vector<std::u16string>{u"id", u"code", u"v"}));

  auto uncertain = NewOn<CoreMatching>(*c, u"SELECT v, x.label FROM k, p x");
  uncertain->SetProp(propExtendedFieldsInfo, true);
  uncertain->Open();
  ASSERT_NE(uncertain->UpdatingTableInfo(), nullptr);
  EXPECT_EQ(static_cast<TKdFieldDesc*>(uncertain->FieldByName(u"v"))->TableInfo, nullptr);
  EXPECT_EQ(static_cast<TKdFieldDesc*>(uncertain->FieldByName(u"label"))->TableInfo, uncertain->TablesInfo().Items(1));
}

// Other providers' record-set settings are taken and change nothing; the
// notification's message, service and time-out go to the record set's command.
TEST(TTDS7RecordSet, OtherProvidersSettingsAndTheNotificationsOwn) {
  Server server;
  auto c = Connected(server);
  auto rs = NewRecordSet(*c, u"SELECT 1 AS n");
  for (const int prop : {propUniqueRecords, propRequestSQLObjects, propDisableMultipleResults, propBaseTableName,
                         propHideSystemUniqueFields})
    EXPECT_TRUE(rs->SetProp(prop, Variant(prop == propBaseTableName ? Variant(u"t") : Variant(true)))) << prop;
  Variant value;
  EXPECT_TRUE(rs->GetProp(propUniqueRecords, value));
  EXPECT_TRUE(value.AsBoolean());
  EXPECT_TRUE(rs->GetProp(propDisableMultipleResults, value));
  EXPECT_FALSE(value.AsBoolean());

  rs->SetProp(propNotificationMessage, Variant(u"m"));
  rs->SetProp(propNotificationService, Variant(u"s"));
  rs->SetProp(propNotificationTimeout, Variant(int32_t{30}));
  rs->Command()->SetProp(propNotification, true);
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(server.Logged("notification").back(), "id=m, options=service=s, timeout=30");
}

// AfterFetchAll tells the end of a fetch of every row, OnReopen a new open of
// the same text; the key generator field is the first of KeyFields.
TEST(TTDS7RecordSet, FetchAllAndReopenNoticesAndTheKeyGeneratorField) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE k (id int PRIMARY KEY, v int)");
  c->ExecSQL(u"INSERT INTO k VALUES (1, 10), (2, 20), (3, 30)");
  auto rs = NewRecordSet(*c, u"SELECT id, v FROM k");
  rs->SetProp(propFetchRows, 1);
  std::vector<std::string> notices;
  rs->AfterFetchAll = [&](bool success) { notices.push_back(success ? "all" : "all failed"); };
  rs->OnReopen = [&] { notices.push_back("reopen"); };
  rs->Open();
  notices.clear();
  rs->FetchAll();
  EXPECT_EQ(rs->RecordCount(), 3);
  rs->Reopen();
  EXPECT_EQ(ReadRows(*rs).size(), 3u);
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[0], "all");
  EXPECT_EQ(notices[1], "reopen");

  EXPECT_EQ(rs->KeyGeneratorField(), nullptr);
  rs->DetectKeyGeneratorField();
  EXPECT_EQ(rs->KeyGeneratorField(), nullptr);  // no KeyFields
  rs->SetProp(propKeyFields, Variant(u"v; id"));
  rs->DetectKeyGeneratorField();
  EXPECT_EQ(rs->KeyGeneratorField(), rs->FieldByName(u"v"));
  rs->ClearKeyGeneratorField();
  EXPECT_EQ(rs->KeyGeneratorField(), nullptr);
  rs->SetProp(propKeyFields, Variant(u"nope"));
  EXPECT_THROW(rs->DetectKeyGeneratorField(), Exception);
}

// The row a forward-only fetch holds is read again after its fetch: into
// the bound buffers at any of their rows, a column at a time, into a
// record; a set that holds no rows refuses.
TEST(TTDS7RecordSet, HeldRowReadAgainAfterItsFetch) {
  Server server;
  auto c = Connected(server);
  FillNumbers(*c, 2);
  auto rs = NewRecordSet(*c, u"SELECT n, CAST(n * 11 AS nvarchar(10)) AS w FROM t ORDER BY n");
  rs->SetProp(propUniDirectional, true);
  rs->SetProp(propFetchAll, false);
  rs->SetFetchToOuterBuffer(true);
  rs->Open();
  ASSERT_TRUE(rs->ReadDataAfterFetchIsSupported());
  int32_t numbers[3] = {};
  char16_t texts[3][11] = {};
  int64_t indicators[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
  int64_t lengths[3] = {};
  std::vector<TOuterColumn> columns(2);
  columns[0] = {rs->Fields()[0], TOuterWrite::owAsStored, reinterpret_cast<uint8_t*>(numbers), sizeof numbers[0],
                indicators[0], nullptr, sizeof(int64_t), 4};
  columns[1] = {rs->Fields()[1], TOuterWrite::owWideText, reinterpret_cast<uint8_t*>(texts), sizeof texts[0],
                indicators[1], lengths, sizeof(int64_t)};
  rs->SetOuterColumns(columns);
  ASSERT_EQ(rs->OuterColumns()[0].Write, TOuterWrite::owAsStored);
  ASSERT_EQ(rs->OuterColumns()[1].Write, TOuterWrite::owWideText);

  ASSERT_NE(rs->FetchHeldRow(), nullptr);
  rs->ReadDataFromRow(nullptr, 2);
  EXPECT_EQ(numbers[2], 1);
  EXPECT_EQ(WideString(texts[2]), u"11");
  EXPECT_EQ(lengths[2], 4);
  EXPECT_EQ(indicators[0][2], 0);
  EXPECT_EQ(numbers[0], 0);  // other rows untouched
  EXPECT_EQ(indicators[0][0], -1);
  EXPECT_EQ(rs->ReadDataFromField(0, 1), TOuterCellState::ocWritten);
  EXPECT_EQ(WideString(texts[0]), u"11");
  EXPECT_EQ(numbers[0], 0);
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  rs->InitRecord(rec.get());
  rs->ReadDataFromRow(rec.get(), 0);
  for (const auto& [index, text] : {std::pair{0, u"1"}, std::pair{1, u"11"}}) {
    Variant value;
    rs->GetFieldAsVariant(*rs->Fields()[index], rec.get(), value);
    EXPECT_EQ(value.AsString(), text);
  }

  ASSERT_NE(rs->FetchHeldRow(), nullptr);
  EXPECT_EQ(rs->ReadDataFromField(1, 0), TOuterCellState::ocWritten);
  EXPECT_EQ(numbers[1], 2);
  EXPECT_EQ(ErrorText([&] { rs->ReadDataFromField(1, 2); }), "Column 2 of the row has no buffer to be read into");
  EXPECT_EQ(rs->FetchHeldRow(), nullptr);

  auto cached = NewRecordSet(*c, u"SELECT n FROM t");
  cached->Open();
  EXPECT_FALSE(cached->ReadDataAfterFetchIsSupported());
  EXPECT_NE(ErrorText([&] { cached->ReadDataFromField(0, 0); }).find("Must be overrided"), std::string::npos);
}

// The request writers against the test server: the bytes of each request as
// its raw mode logs them, and round trips in its normal mode, where the
// request log shows what arrived and SQLite holds the values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <functional>
#include <string>
#include <future>
#include <thread>

#include "core/KdDateUtils.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/TdsCommandContext.h"
#include "unit/sqlserver/TdsParamSupport.h"
#include "unit/sqlserver/TdsLoginFixture.h"
#include "unit/sqlserver/TdsResponseBuilder.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// A logged-in context with parameter values and the outputs that came back.
struct Client {
  // The context keeps a pointer to this object's protocol, and members are built in declaration
  // order and destroyed in reverse, so the login has to stay declared ahead of the context.
  Login login;
  TTDS7CommandContext context;
  // OnParamGetValue hands out pointers into this vector, so it must not grow or shrink while a
  // request is being written.
  std::vector<Variant> values;
  // Holds only the indexes for which a callback fired, so a test reading with at() fails by
  // exception when an expected output never came back.
  std::map<int, Variant> outputs;

  // The version is set before Connect because the login negotiates it. The callbacks capture this,
  // so a Client must stay where it was built and not be copied or moved.
  explicit Client(int port, int minor = 4) : login(port), context(&login.protocol) {
    login.protocol.SetProtocolVersion(7, minor);
    login.Connect();
    context.OnParamGetValue = [this](int idx, int) { return &values.at(static_cast<size_t>(idx)); };
    context.OnParamSetValue = [this](int idx, int, const Variant& v) { outputs[idx] = v; };
    context.OnParamSetNull = [this](int idx, int, bool) { outputs[idx] = Variant::Null(); };
  }

  // One parameter reference per value, in order.
  void Params(std::vector<std::pair<TTDSParamRef, Variant>> params) {
    // Both lists are replaced together, since each reference finds its value by position. The
    // pairs are taken by value, so numbering them leaves the caller's list unchanged and a test
    // can pass the same list again.
    context.ParamRefs.clear();
    values.clear();
    for (auto& [ref, value] : params) {
      // The index is taken before the value is appended, so the first reference gets 0, the second
      // 1, and so on. It is the index the callbacks later receive.
      ref.ParamIndex = static_cast<int32_t>(values.size());
      context.ParamRefs.push_back(ref);
      values.push_back(value);
    }
  }

  void Run(const std::u16string& sql) {
    context.SetSQL(sql);
    context.ExecuteSQL();
    context.FlushResponse();
  }

  // The rows of a query whose columns are all nvarchar, as text.
  std::vector<std::vector<std::u16string>> Texts(const std::u16string& sql) {
    // References left by an earlier Params call would otherwise go out with this query, which has
    // no markers for them.
    context.ParamRefs.clear();
    context.SetSQL(sql);
    context.ExecuteSQL();
    std::vector<std::vector<std::u16string>> rows;
    std::vector<TTDSCellValue> cells;
    while (context.ReadRow(cells)) {
      auto& row = rows.emplace_back();
      for (const TTDSCellValue& cell : cells) {
        // Cell bytes are UTF-16 code units, two bytes each: a 6-byte buffer gives 3 units. A
        // column of another type would be misread here, which is why the queries cast their
        // columns to nvarchar.
        std::u16string s(cell.Buf.size() / 2, u'\0');
        // An empty buffer may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!s.empty()) std::memcpy(s.data(), cell.Buf.data(), s.size() * 2);
        // SQL NULL becomes the text NULL, which keeps it apart from an empty string but not from a
        // column that really holds those four letters.
        row.push_back(cell.IsNull ? u"NULL" : s);
      }
    }
    context.FlushResponse();
    return rows;
  }
};

// A final DONE token with status 0. Its row count is 8 bytes wide from TDS 7.2 and 4 before, so
// the token takes 13 bytes or 9; the wrong width would leave the client out of step with the
// stream.
Bytes DoneOf(int minor) {
  return minor >= 2 ? Bytes{0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} : Bytes{0xFD, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The login is followed by one read and reply pair per expected request. RawScript(1, 4) lets
// exactly one request through and answers it with a 13-byte DONE.
std::string RawScript(int replies, int minor) {
  std::string script = "login\n";
  for (int i = 0; i < replies; ++i) script += "read\nreply " + Hex(DoneOf(minor)) + "\n";
  return script;
}

// Gives n bytes, lowest first, as hex: Le(14, 4) is 0E000000.
std::string Le(uint64_t v, size_t n) { return Hex(LeBytes(v, n)); }

// The server's collation as the login's environment change gave it
// (SQL_Latin1_General_CP1_CI_AS: its locale and sort order 52).
const std::string ServerCollation = "0904D00034";

// An unnamed ntext parameter from TDS 7.1 on: name length 0, status 0, type 0x63, then the maximum
// length, the collation, the actual length and the text. Both lengths count bytes, so "@P1 INT"
// with its 7 characters writes 0E000000 twice.
std::string NText(const std::u16string& text) {
  return "000063" + Le(text.size() * 2, 4) + ServerCollation + Le(text.size() * 2, 4) + Hex(Utf16(text));
}

// The last argument is in nanoseconds: 999999900 is the .9999999 that time(7) can hold. The casts
// are needed because braces reject narrowing from int.
TSQLTimeStamp Stamp(int y, int mo, int d, int h, int mi, int s, uint32_t ns) {
  return TSQLTimeStamp{static_cast<int16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                       static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), ns};
}

}  // namespace

// sp_executesql as each TDS version writes it: by name under 7.0, by id from
// 7.1, behind ALL_HEADERS from 7.2; parameter values named before 7.2.
TEST(TdsRequestWriters, ExecuteSqlByVersion) {
  for (int minor : {0, 1, 2, 4}) {
    ServerOptions options;
    options.RawScript = RawScript(1, minor);
    // The server has to speak the same version as the client's minor number, otherwise the
    // expected layout and the one written would differ.
    options.TdsVersion = minor == 0 ? 0x70000000 : minor == 1 ? 0x71000001 : minor == 2 ? 0x72090002 : 0x74000004;
    Server server(options);
    Client c(server.Port(), minor);
    c.Params({{PRef(TdsType::INTNTYPE, 7), Variant(5)}});
    // The outer blanks test trimming: the statement is expected as "SELECT @P1", with the marker
    // replaced by the parameter's name.
    c.Run(u"  SELECT ?  ");
    // The total length 0x16 is 22: 4 for itself and 18 for the one header, which is 4 for its
    // length, 2 for its type, 8 for the transaction descriptor and 4 for the request count of 1.
    const std::string headers = minor >= 2 ? "16000000" "12000000" "0200" "0000000000000000" "01000000" : "";
    // A name is preceded by its length in characters, 13 being 0D00. The length FFFF says that a
    // procedure id follows instead, here 10 for sp_executesql.
    const std::string proc = minor == 0 ? "0D00" + Hex(Utf16(u"sp_executesql")) : "FFFF0A00";
    const std::string collation = minor == 0 ? "" : ServerCollation;
    // NText can't serve here because it writes a collation unconditionally, and TDS 7.0 has none
    // in its type information.
    auto ntext = [&](const std::u16string& t) {
      return "000063" + Le(t.size() * 2, 4) + collation + Le(t.size() * 2, 4) + Hex(Utf16(t));
    };
    const std::string name = minor >= 2 ? "00" : "03" + Hex(Utf16(u"@P1"));
    const std::vector<std::string> raw = server.Logged("raw");
    ASSERT_EQ(raw.size(), 1u) << minor;
    // After the procedure come two bytes of option flags, the statement, the declarations and the
    // value. The value is its name, status 0, type 0x26, maximum length 4, actual length 4 and the
    // number 5.
    EXPECT_EQ(raw[0], "03 " + headers + proc + "0000" + ntext(u"SELECT @P1") + ntext(u"@P1 INT") + name + "00" "26" "04" "04" "05000000")
        << minor;
  }
}

// The other requests' layouts: a metadata-only batch, a notification
// header, cursor procedures naming their later values, prepare, execute and
// unprepare with the statement handle.
TEST(TdsRequestWriters, RequestLayouts) {
  // The fields are ordinal 0, an empty name, status 1 for an output parameter, a 4-byte user type,
  // 2 bytes of flags, the integer type with maximum and actual length 4, and the value.
  const Bytes handle = Cat({Bytes{0xAC}, LeBytes(0, 2), BVar(u""), Bytes{1}, LeBytes(0, 4), LeBytes(0, 2),
                            Bytes{0x26, 4, 4}, LeBytes(7, 4)});  // RETURNVALUE of the handle, 7
  // The six replies are consumed in order, so they must match the calls below. The fourth answers
  // the prepare and therefore carries the handle in front of its DONE.
  std::string script = "login\n" + std::string("read\nreply ") + Hex(DoneOf(4)) + "\nread\nreply " + Hex(DoneOf(4)) +
                       "\nread\nreply " + Hex(DoneOf(4)) + "\nread\nreply " + Hex(Cat({handle, DoneOf(4)})) +
                       "\nread\nreply " + Hex(DoneOf(4)) + "\nread\nreply " + Hex(DoneOf(4)) + "\n";
  Server server(script);
  Client c(server.Port());
  const std::string none = "16000000" "12000000" "0200" "0000000000000000" "01000000";

  c.context.SetSQL(u"SELECT a FROM t");
  // The argument true asks for metadata only, seen in the log as TOP 0 inserted behind SELECT, or
  // behind DISTINCT in the next batch, where it would otherwise break the syntax.
  c.context.ExecuteSQL(true);
  c.context.FlushResponse();

  // One-character texts keep the header small: 4 bytes of length, 2 of type, and 2 + 2 for each
  // text make 14. With the 18-byte transaction header and the 4-byte total this gives 36.
  c.context.SetNotification(true, u"m", u"s", 0);
  c.context.SetSQL(u"SELECT DISTINCT a FROM t");
  c.context.ExecuteSQL(true);
  c.context.FlushResponse();
  // Without this the requests that follow would carry the notification header too and no longer
  // match the plain headers expected of them.
  c.context.SetNotification(false);

  std::vector<std::pair<TTDSParamRef, Variant>> six;
  // The names c0 to c5 let the log show where naming starts. With 5 as the last argument of
  // CursorProc, only the value at index 5 is written by name.
  for (int i = 0; i < 6; ++i) six.push_back({PRef(TdsType::INTNTYPE, 7, 0, TParamDirection::pdInput, u"c" + Utf8ToUtf16(std::to_string(i))), Variant(i)});
  c.Params(six);
  EXPECT_EQ(c.context.CursorProc(TdsProcID::Cursor, 0x0001, 5), 0);

  c.Params({{PRef(TdsType::INTNTYPE, 7), Variant(1)}});
  c.context.SetSQL(u"SELECT ?");
  // Passed by reference: the prepare sends -1 as FFFFFFFF and stores the returned 7 here. Execute
  // and unprepare send that 7, so the prepare has to come first.
  int32_t statement = -1;
  c.context.SetProcedure(TdsProcID::Prepare, statement);
  EXPECT_EQ(statement, 7);
  c.context.SetProcedure(TdsProcID::Execute, statement);
  c.context.FlushResponse();
  c.context.SetProcedure(TdsProcID::Unprepare, statement);

  const std::vector<std::string> raw = server.Logged("raw");
  ASSERT_EQ(raw.size(), 6u);
  EXPECT_EQ(raw[0], "01 " + none + Hex(Utf16(u"SELECT TOP 0  a FROM t")));
  // TotalLength 36; the notification header of 14 bytes: no time-out.
  EXPECT_EQ(raw[1], "01 24000000" "12000000" "0200" "0000000000000000" "01000000" "0E000000" "0100" "0200" "6D00" "0200" "7300" +
                        Hex(Utf16(u"SELECT DISTINCT TOP 0  a FROM t")));
  const std::string value5 = "03" + Hex(Utf16(u"@c5")) + "00" "26" "04" "04" "05000000";
  EXPECT_EQ(raw[2].substr(raw[2].size() - value5.size()), value5);
  // The value just before the named one must still be positional, which fixes the boundary at
  // exactly index 5.
  EXPECT_EQ(raw[2].find(Hex(Utf16(u"@c4"))), std::string::npos);
  // 1D is 29, the length of the name in characters, and the 01 behind the name marks the parameter
  // as passed by reference, so that the server can return the handle.
  const std::string handleParam = "1D" + Hex(Utf16(u"ReservedParamName_StatementID")) + "01" "26" "04" "04" "FFFFFFFF";
  // Procedure 11, sp_prepare, takes the declarations before the statement, the reverse of
  // sp_executesql.
  EXPECT_EQ(raw[3], "03 " + none + "FFFF0B00" "0000" + handleParam + NText(u"@P1 INT") + NText(u"SELECT @P1") +
                        "00" "00" "26" "04" "04" "01000000");
  // Procedure 12, sp_execute, gets the handle without a name and then the parameter value, with
  // neither declarations nor statement text.
  EXPECT_EQ(raw[4], "03 " + none + "FFFF0C00" "0000" "00" "01" "26" "04" "04" "07000000" "00" "00" "26" "04" "04" "01000000");
  EXPECT_EQ(raw[5], "03 " + none + "FFFF0F00" "0000" "1D" + Hex(Utf16(u"ReservedParamName_StatementID")) + "01" "26" "04" "04" "07000000");
}

// Every type through sp_executesql into a table and back as text, values at
// their limits, then NULL of each.
TEST(TdsRequestWriters, EveryTypeRoundTrip) {
  Server server;
  Client c(server.Port());
  // The INSERT below names no columns, so the column order here and the order of the row's entries
  // have to change together.
  c.Run(u"CREATE TABLE t (n int, i1 tinyint, i2 smallint, i4 int, i8 bigint, b bit, r real, f float, m money, "
        u"d decimal(38,4), dt date, tm time(7), dtt datetime, sdt smalldatetime, dt2 datetime2(3), "
        u"dto datetimeoffset(2), g uniqueidentifier, vc varchar(50), nvc nvarchar(50), vcm varchar(max), "
        u"nvcm nvarchar(max), vb varbinary(max), x xml, v sql_variant)");
  // At 200000 bytes this is far above the 8000 that a value with a 2-byte length may hold, so it
  // has to go as a (max) value.
  const WideString big(100000, u'\u00e9');
  // The first three groups of a GUID are stored lowest byte first: 33 22 11 00 reads as 00112233.
  // The last eight bytes keep their order.
  const Bytes guid{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Entry i feeds column i. The decimal uses all 38 digits, 34 before the point and 4 after. The
  // datetimeoffset is given in UTC, so 08:30 with an offset of -5:30 reads back as 03:00. The
  // currency is a count of ten-thousandths, which puts INT64_MIN at -922337203685477.5808.
  std::vector<std::pair<TTDSParamRef, Variant>> row = {
      {PRef(TdsType::INTNTYPE, 7), Variant(1)},
      {PRef(TdsType::INTNTYPE, 5), Variant(255)},
      {PRef(TdsType::INTNTYPE, 6), Variant(int16_t{-32768})},
      {PRef(TdsType::INTNTYPE, 7), Variant(int32_t{INT32_MAX})},
      {PRef(TdsType::INTNTYPE, 42), Variant(int64_t{INT64_MIN})},
      {PRef(TdsType::BITNTYPE), Variant(true)},
      {PRef(TdsType::FLTNTYPE, 23), Variant(0.5f)},
      {PRef(TdsType::FLTNTYPE), Variant(-1.25e300)},
      {PRef(TdsType::MONEYNTYPE), Variant::FromCurrency(INT64_MIN)},
      {PRef(TdsType::DECIMALNTYPE), Variant(Variant(u"-1234567890123456789012345678901234.5678").AsBcd())},
      {PRef(TdsType::DATENTYPE), Variant(Stamp(1, 1, 1, 0, 0, 0, 0))},
      {PRef(TdsType::TIMENTYPE, 0, 7), Variant(Stamp(2000, 1, 1, 23, 59, 59, 999999900))},
      {PRef(TdsType::DATETIMNTYPE), Variant::FromDate(MakeDateTime(1753, 1, 1, 0, 0, 0, 0))},
      {PRef(TdsType::DATETIMNTYPE, 22), Variant::FromDate(MakeDateTime(2079, 6, 6, 23, 59, 0, 0))},
      {PRef(TdsType::DATETIME2NTYPE, 0, 3), Variant(Stamp(9999, 12, 31, 23, 59, 59, 998000000))},
      {PRef(TdsType::DATETIMEOFFSETNTYPE, 0, 2), Variant(TSQLTimeStampOffset{2024, 2, 29, 8, 30, 0, 120000000, -5, -30})},
      {PRef(TdsType::GUIDTYPE), Variant::FromBytes(guid)},
      {PRef(TdsType::BIGVARCHRTYPE), Variant::FromAnsi("caf\xE9")},
      {PRef(TdsType::NVARCHARTYPE), Variant(u"\u65e5\u672c")},
      {PRef(TdsType::BIGVARCHRTYPE), Variant::FromAnsi(std::string(9000, 'v'))},
      {PRef(TdsType::NVARCHARTYPE), Variant(big)},
      {PRef(TdsType::BIGVARBINTYPE), Variant::FromBytes(Bytes(70000, 0xAB))},
      {PRef(TdsType::XMLTYPE), Variant(u"<a b=\"1\">x</a>")},
      {PRef(TdsType::SSVARIANTTYPE), Variant(int32_t{42})},
  };
  std::u16string markers;
  for (size_t i = 0; i < row.size(); ++i) {
    // Only the first marker goes without a comma, so the 24 entries give 24 markers.
    markers += i ? u", ?" : u"?";
    row[i].first.Name = u"P" + Utf8ToUtf16(std::to_string(i + 1));
  }
  c.Params(row);
  c.Run(u"INSERT INTO t VALUES (" + markers + u")");
  // Starts at 1 so that n survives: it becomes 2 and orders the result. The references keep their
  // types, so each NULL is sent typed.
  for (size_t i = 1; i < row.size(); ++i) row[i].second = Variant::Null();
  row[0].second = Variant(2);
  c.Params(row);
  c.Run(u"INSERT INTO t VALUES (" + markers + u")");

  const std::vector<std::string> rpc = server.Logged("rpc");
  // Only the two inserts count. The CREATE TABLE had no parameters and went as a plain batch,
  // which this log does not hold.
  ASSERT_EQ(rpc.size(), 2u);
  // The log shows the declarations (cut after 200 characters) and every value as it arrived.
  for (const char* part :
       {"ntext = '@P1 INT,@P2 TINYINT,@P3 SMALLINT,@P4 INT,@P5 BIGINT,@P6 BIT,@P7 REAL,@P8 FLOAT,@P9 MONEY,"
        "@P10 DECIMAL(38,4),@P11 DATE,@P12 TIME(7),@P13 DATETIME,@P14 SMALLDATETIME,@P15 DATETIME2(3),",
        "int = 1, tinyint = 255, smallint = -32768, int = 2147483647, bigint = -9223372036854775808, bit = 1, "
        "real = 0.5, float = -1.2500000000000001e+300, money = '-922337203685477.5808', "
        "decimal(38,4) = '-1234567890123456789012345678901234.5678', date = '0001-01-01', "
        "time(7) = '23:59:59.9999999', datetime = '1753-01-01 00:00:00.0000000', "
        "smalldatetime = '2079-06-06 23:59:00.0000000', datetime2(3) = '9999-12-31 23:59:59.9980000', "
        "datetimeoffset(2) = '2024-02-29 03:00:00.1200000 -05:30', "
        "uniqueidentifier = '00112233-4455-6677-8899-AABBCCDDEEFF', varchar(max) = 'caf\xC3\xA9', "
        "nvarchar(max) = '\xE6\x97\xA5\xE6\x9C\xAC', varchar(max) = 'vvv",
        "xml = '<a b=\"1\">x</a>', sql_variant = 42"})
    EXPECT_NE(rpc[0].find(part), std::string::npos) << part;
  EXPECT_NE(rpc[1].find("int = 2, tinyint = NULL, smallint = NULL"), std::string::npos) << rpc[1];

  // The large columns are compared by length only, to keep the result readable. LEN counts
  // characters and DATALENGTH bytes, and both give NULL for NULL, so the second row can be checked
  // as a whole.
  const auto rows = c.Texts(
      u"SELECT CAST(i1 AS nvarchar(40)), CAST(i2 AS nvarchar(40)), CAST(i4 AS nvarchar(40)), CAST(i8 AS nvarchar(40)), "
      u"CAST(b AS nvarchar(40)), CAST(r AS nvarchar(40)), CAST(f AS nvarchar(40)), CAST(m AS nvarchar(40)), "
      u"CAST(d AS nvarchar(60)), CAST(dt AS nvarchar(40)), CAST(tm AS nvarchar(40)), CAST(dtt AS nvarchar(40)), "
      u"CAST(sdt AS nvarchar(40)), CAST(dt2 AS nvarchar(40)), CAST(dto AS nvarchar(40)), CAST(g AS nvarchar(40)), "
      u"CAST(vc AS nvarchar(40)), nvc, CAST(LEN(vcm) AS nvarchar(10)), CAST(LEN(nvcm) AS nvarchar(10)), "
      u"CAST(DATALENGTH(vb) AS nvarchar(10)), CAST(x AS nvarchar(40)), CAST(v AS nvarchar(40)) FROM t ORDER BY n");
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::u16string> expected = {
      u"255", u"-32768", u"2147483647", u"-9223372036854775808", u"1", u"0.5", u"-1.25e+300",
      u"-922337203685477.5808", u"-1234567890123456789012345678901234.5678", u"0001-01-01", u"23:59:59.9999999",
      u"1753-01-01 00:00:00.000", u"2079-06-06 23:59:00", u"9999-12-31 23:59:59.998", u"2024-02-29 03:00:00.12 -05:30",
      u"00112233-4455-6677-8899-AABBCCDDEEFF", u"caf\u00e9", u"\u65e5\u672c", u"9000", u"100000", u"70000",
      u"<a b=\"1\">x</a>", u"42"};
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(rows[1], std::vector<std::u16string>(expected.size(), u"NULL"));
  // A right length could hide damaged content, for instance where the value was split into
  // packets, so the long text is also compared in full.
  const auto bigBack = c.Texts(u"SELECT nvcm FROM t WHERE n = 1");
  ASSERT_EQ(bigBack.size(), 1u);
  EXPECT_EQ(bigBack[0][0], big);
}

// A stored procedure by name with positional values: the return status goes
// to the result reference, output parameters come back by ordinal.
TEST(TdsRequestWriters, StoredProcedureByName) {
  Server server;
  Client c(server.Port());
  // The result reference takes index 0 but is not sent: the log shows 41 as the only argument. The
  // return status 42 is then delivered to index 0.
  c.Params({{PRef(TdsType::INTNTYPE, 7, 0, TParamDirection::pdResult), Variant()},
            {PRef(TdsType::INTNTYPE, 7), Variant(41)}});
  c.context.ExecStoredProcedure(u"tds_return_value");
  std::vector<TTDSCellValue> cells;
  int rows = 0;
  while (c.context.ReadRow(cells)) ++rows;
  // The return status follows the rows in the response, so the rest has to be read before the
  // outputs are checked.
  c.context.ProcessWholeResponse();
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(c.outputs.at(0).AsInteger(), 42);

  // Both calls expect 42 at index 0, so a value left over from the first would hide a missing
  // output in the second.
  c.outputs.clear();
  c.Params({{PRef(TdsType::INTNTYPE, 7, 0, TParamDirection::pdInputOutput), Variant(21)},
            {PRef(TdsType::NVARCHARTYPE, 0, 0, TParamDirection::pdInputOutput), Variant(u"a")}});
  c.context.ExecStoredProcedure(u"dbo.tds_in_out");
  c.context.ProcessWholeResponse();
  EXPECT_EQ(c.outputs.at(0).AsInteger(), 42);
  EXPECT_EQ(c.outputs.at(1).AsString(), u"a!");
  const std::vector<std::string> rpc = server.Logged("rpc");
  ASSERT_EQ(rpc.size(), 2u);
  EXPECT_EQ(rpc[0], "tds_return_value int = 41");
  EXPECT_EQ(rpc[1], "dbo.tds_in_out int = 21 OUTPUT, nvarchar(max) = 'a' OUTPUT");
}

namespace {

// A protocol that reports when the first packet of an RPC has gone out, and
// then gives a cancelling thread time to write its attention before the next
// packet (about 0.2 s at most: with the send lock the attention must wait).
class WatchedProtocol : public TTDS7Protocol {
 public:
  std::promise<void> FirstRpcPacket;
  std::atomic<bool> AttentionReturned{false};
  // The packet is sent before anyone is told, so the canceller acts when the request is truly
  // under way. The check relies on each call starting at a packet header, whose first byte is the
  // packet type.
  int WriteToVio(const uint8_t* buffer, int offset, int count) override {
    const int written = TTDS7Protocol::WriteToVio(buffer, offset, count);
    // The type is tested first, so login and attention packets don't touch the counter and only
    // the thread writing the request changes it. The comparison with 1 matters because a promise
    // may be set only once.
    if (buffer[offset] == TdsPacketType::RPC && ++FRpcPackets == 1) {
      FirstRpcPacket.set_value();
      // If the attention has to wait for the send lock, the flag can't become true while this loop
      // runs, and the limit of 200 rounds lets the request go on instead of deadlocking.
      for (int i = 0; i < 200 && !AttentionReturned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return written;
  }

 private:
  int FRpcPackets = 0;
};

}  // namespace

// An attention from another thread while a request of many packets is being
// written waits for the whole request: the server reads the request intact,
// then the attention; a second cancel before the acknowledgement sends nothing.
TEST(TdsRequestWriters, AttentionWaitsForTheRequestBeingWritten) {
  // The second byte is the low half of the status, and 0x20 is the bit that acknowledges an
  // attention.
  const Bytes acknowledged{0xFD, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The two reads come before the single reply, so the server answers only after it has received
  // both the request and the attention.
  Server server("login\nread\nread\nreply " + Hex(acknowledged) + "\n");
  WatchedProtocol protocol;
  protocol.CreateVio(u"127.0.0.1", server.Port(), nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
  protocol.SetVioTimeout(10);
  TTDSConnectionSettings settings;
  settings.Username = Utf8ToUtf16(User);
  settings.Password = Utf8ToUtf16(Password);
  settings.HostName = u"127.0.0.1";
  settings.Port = server.Port();
  protocol.Connect(settings, false, nullptr,
                   [](const std::vector<TTDSServerErrorContext>& m, void*) { throw ETDSError::FromServerMessages(m); },
                   [](int32_t, const WideString&, void*) {});
  TTDS7CommandContext context(&protocol);
  const Variant value(WideString(200000, u'x'));  // about 100 packets
  // The callback's type asks for a pointer to a non-const Variant, hence the cast. The same value
  // is returned for whatever index is asked.
  context.OnParamGetValue = [&](int, int) { return const_cast<Variant*>(&value); };
  context.ParamRefs = {PRef(TdsType::NVARCHARTYPE, 0, 0, TParamDirection::pdInput, u"P")};
  context.SetSQL(u"SELECT ?");

  std::thread canceller([&] {
    // Cancelling earlier could find no request in progress, and the test would then prove nothing
    // about waiting.
    protocol.FirstRpcPacket.get_future().wait();
    context.Cancel();
    context.Cancel();
    protocol.AttentionReturned = true;
  });
  std::string error;
  // The error is kept as text so that join is still reached: destroying a thread that has not been
  // joined would end the whole test program.
  try {
    context.ExecuteSQL();
  } catch (const Exception& e) {
    error = e.what();
  }
  canceller.join();
  EXPECT_EQ(error, "");
  EXPECT_FALSE(context.WaitingCancelToken());
  EXPECT_NE(context.DoneStatus() & TdsDoneStatus::Attention, 0);

  const std::vector<std::string> raw = server.Logged("raw");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].substr(0, 3), "03 ");
  // Each byte is two hex digits behind the 3 characters "03 ". The parts are 28 bytes of headers,
  // id and flags, 34 for "SELECT @P", 48 for "@P NVARCHAR(MAX)" and 400026 for the value with its
  // PLP lengths and terminator: 400136 bytes, or 800275 characters.
  EXPECT_EQ(raw[0].size(), 3 + 2 * (22 + 4 + 2 + (3 + 4 + 5 + 4 + 18) + (3 + 4 + 5 + 4 + 32) + (3 + 2 + 5 + 8 + 4 + 400000 + 4)));
  // An attention is a packet header without a body, so nothing follows the type. Together with the
  // count of two this shows that the second cancel sent nothing.
  EXPECT_EQ(raw[1], "06 ");
}

// A table-valued parameter through sp_executesql: the rows arrive in a table
// the statement reads, 8-bit text in the collation it was written in.
TEST(TdsRequestWriters, TableValuedParameterRoundTrip) {
  Server server;
  Client c(server.Port());
  c.Run(u"CREATE TYPE dbo.IntList AS TABLE (n int, s varchar(10), w nvarchar(max))");
  c.Run(u"CREATE TABLE t (n int, s varchar(10), w nvarchar(max))");
  std::vector<TTDSTableColumn> columns(3);
  columns[0].DataType = 9;
  columns[0].TdsFieldType = TdsType::INTNTYPE;
  columns[0].UserType = 7;
  columns[0].Size = 4;
  columns[0].Flags = 0x0004;
  columns[1].DataType = 1;
  columns[1].TdsFieldType = TdsType::BIGVARCHRTYPE;
  columns[1].Length = 10;
  columns[1].Flags = 0x8005;
  columns[2].DataType = 3;
  columns[2].TdsFieldType = TdsType::NVARCHARTYPE;
  columns[2].Flags = 0x8005;  // (max): PLP values
  // The rows mix NULL, an empty string and a text longer than a plain nvarchar can hold, so that
  // each column meets a NULL or a special length in some row.
  const std::vector<std::vector<Variant>> rows = {{Variant(1), Variant::FromAnsi("caf\xE9"), Variant(u"\u65e5")},
                                                  {Variant(2), Variant::Null(), Variant(WideString(5000, u'w'))},
                                                  {Variant(3), Variant::FromAnsi(""), Variant::Null()}};
  TTDSParamRef ref = PRef(TdsType::TABLETYPE, 0, 0, TParamDirection::pdInput, u"list");
  // The counter is local to the call, so writing the parameter again would start from the first
  // row. The row callback is asked four times for three rows: it fills the values and returns
  // true, then returns false to end the table.
  ref.OnParamSetExtValue = [&](int, TTDSWriteMemoryStream&) {
    size_t next = 0;
    c.context.WriteTableValue(u"dbo", u"IntList", columns, [&](std::vector<Variant>& values) {
      if (next == rows.size()) return false;
      values = rows[next++];
      return true;
    });
  };
  // The object carries only the type name; the rows themselves come from the callback above.
  Ref<TMSSQLTableObject> table = MakeShared<TMSSQLTableObject>();
  table->SetTableTypeName(u"dbo.IntList");
  // Set directly instead of through Params, so the reference and its single value have to be kept
  // in step by hand.
  c.context.ParamRefs = {ref};
  c.values = {Variant::FromObject(table)};
  c.Run(u"INSERT INTO t SELECT n, s, w FROM ?");

  const std::vector<std::string> rpc = server.Logged("rpc");
  ASSERT_EQ(rpc.size(), 1u);
  EXPECT_NE(rpc[0].find("@list [dbo].[IntList] READONLY"), std::string::npos) << rpc[0];
  EXPECT_NE(rpc[0].find("table dbo.IntList (3 rows)"), std::string::npos) << rpc[0];
  // ISNULL turns NULL into a visible word, so the empty string in row 3 can be told from the NULL
  // in row 2. The length and first letter stand for the long text: "5000 w".
  const auto back = c.Texts(u"SELECT CAST(n AS nvarchar(10)), CAST(ISNULL(s, 'NULL') AS nvarchar(10)), "
                            u"ISNULL(CAST(LEN(w) AS nvarchar(10)) + N' ' + LEFT(w, 1), N'NULL') FROM t ORDER BY n");
  EXPECT_EQ(back, (std::vector<std::vector<std::u16string>>{{u"1", u"caf\u00e9", u"1 \u65e5"},
                                                             {u"2", u"NULL", u"5000 w"},
                                                             {u"3", u"", u"NULL"}}));
}

// Under TDS 7.1 text and binary values go with 2-byte lengths: an empty value
// stays empty (not NULL), 8-bit text carries the client's collation, and the
// text and image types carry 4-byte lengths.
TEST(TdsRequestWriters, ShortValuesBeforeTds72) {
  ServerOptions options;
  options.TdsVersion = 0x71000001;
  Server server(options);
  Client c(server.Port(), 1);
  c.Run(u"CREATE TABLE t (n int, a varchar(20), w nvarchar(20), b varbinary(20), tx text, nt ntext, im image)");
  // The parameter names are given because values are sent by name before TDS 7.2. The entries
  // follow the column order, which the INSERT relies on.
  const auto insert = [&](int n, const Variant& a, const Variant& w, const Variant& b, const Variant& tx,
                          const Variant& nt, const Variant& im) {
    c.Params({{PRef(TdsType::INTNTYPE, 7, 0, TParamDirection::pdInput, u"n"), Variant(n)},
              {PRef(TdsType::BIGVARCHRTYPE, 0, 0, TParamDirection::pdInput, u"a"), a},
              {PRef(TdsType::NVARCHARTYPE, 0, 0, TParamDirection::pdInput, u"w"), w},
              {PRef(TdsType::BIGVARBINTYPE, 0, 0, TParamDirection::pdInput, u"b"), b},
              {PRef(TdsType::TEXTTYPE, 0, 0, TParamDirection::pdInput, u"tx"), tx},
              {PRef(TdsType::NTEXTTYPE, 0, 0, TParamDirection::pdInput, u"nt"), nt},
              {PRef(TdsType::IMAGETYPE, 0, 0, TParamDirection::pdInput, u"im"), im}});
    c.Run(u"INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)");
  };
  insert(1, Variant::FromAnsi("caf\xE9"), Variant(u"\u65e5"), Variant::FromBytes(Bytes{1, 2}), Variant::FromAnsi("t"),
         Variant(u"n"), Variant::FromBytes(Bytes{3}));
  // The first three are empty but not NULL, and the last three are NULL, so a writer that confused
  // the two would fail on one side or the other.
  insert(2, Variant::FromAnsi(""), Variant(u""), Variant::FromBytes(Bytes{}), Variant::Null(), Variant::Null(),
         Variant::Null());
  // DATALENGTH gives 0 for an empty binary value and NULL for a missing one, which keeps the two
  // cases apart once they are text.
  const auto rows = c.Texts(
      u"SELECT ISNULL(a, N'NULL'), ISNULL(w, N'NULL'), ISNULL(CAST(DATALENGTH(b) AS nvarchar(5)), N'NULL'), "
      u"ISNULL(CAST(tx AS nvarchar(5)), N'NULL'), ISNULL(CAST(nt AS nvarchar(5)), N'NULL'), "
      u"ISNULL(CAST(DATALENGTH(im) AS nvarchar(5)), N'NULL') FROM t ORDER BY n");
  EXPECT_EQ(rows, (std::vector<std::vector<std::u16string>>{{u"caf\u00e9", u"\u65e5", u"2", u"t", u"n", u"1"},
                                                             {u"", u"", u"0", u"NULL", u"NULL", u"NULL"}}));
  // The last log entry is the second insert. It shows the empty values arriving as '' and 0x, so a
  // mistake in writing them is told from one made in storing or reading them.
  EXPECT_NE(server.Logged("rpc").back().find("@a varchar(8000) = '', @w nvarchar(2000) = '', @b varbinary(8000) = 0x, "
                                             "@tx text = NULL"),
            std::string::npos);
}

// The OLE DB family's command and record set through the data-access core,
// against the stand-in provider: statements, parameters, results in blocks,
// several results, cancel, column description and field statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "OLEDBRecordSetSupport.h"
#include "core/DataTypeCodes.h"
#include "core/Encoding.h"
#include "core/KdDateUtils.h"
#include "core/KdRecordSet.h"
#include "core/MemData.h"
#include "oledb/OLEDBCommand.h"
#include "oledb/OLEDBRecordSet.h"
#include "oledb/OLEDBStream.h"
#include "sqlserver/MSParamDesc.h"
#include "unit/Eventually.h"

namespace tarnell {
namespace {

using namespace com;
using standin::TStandinControl;

// A thread that cancels `command` `after` the provider has logged `entry`
// (its log, not the command's executing flag, which is the executing thread's).
std::jthread CancelWhenStarted(TKdCommand& command, std::string entry, std::chrono::milliseconds after) {
  return std::jthread([&command, entry = std::move(entry), after] {
    EXPECT_TRUE(test::Eventually([&entry] { return TStandinControl::Instance().Logged(entry); }));
    std::this_thread::sleep_for(after);
    command.BreakExec();
  });
}

TEST_F(OLEDBCommandFixture, QueryEndToEndThroughTheFamily) {
  FConnection.ExecSQL(
      u"CREATE TABLE t (id int PRIMARY KEY, big bigint, small smallint, tiny tinyint, flag bit, "
      u"price decimal(10,2), cost money, ratio float, name varchar(20), wide nvarchar(20), note nvarchar(max), "
      u"raw varbinary(10), tag uniqueidentifier, born datetime)");
  FConnection.ExecSQL(
      u"INSERT INTO t VALUES (1, 9000000000, -3, 200, 1, 12.34, 5.5, 0.25, 'abc', N'\u00e9t\u00e9', N'long text', "
      u"0x0102FF, 'D3C1E8A2-52F1-4C7B-9F10-6A2B3C4D5E6F', '2026-12-15 02:03:04.500')");
  FConnection.ExecSQL(u"INSERT INTO t (id) VALUES (2)");
  for (int id = 3; id <= 7; ++id)
    FConnection.ExecSQL(u"INSERT INTO t (id, name) VALUES (" + Utf8ToUtf16(std::to_string(id)) + u", 'n')");
  // Blocks of two rows: seven rows come in four blocks.
  auto rs = NewRecordSet(u"SELECT * FROM t ORDER BY id", 2);
  rs->Open();
  const Rows rows = ReadAll(*rs);
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::string> first = {"1", "9000000000", "-3", "200", "True", "12.34", "5.5", "0.25", "abc",
                                          "\xc3\xa9t\xc3\xa9", "long text", "0102FF", "{D3C1E8A2-52F1-4C7B-9F10-6A2B3C4D5E6F}", ""};
  for (size_t i = 0; i + 1 < first.size(); ++i) EXPECT_EQ(rows[0][i], first[i]) << "column " << i;
  EXPECT_EQ(rows[0].back(), "12/15/2026 2:03:04 AM");
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
                                               "NULL", "NULL", "NULL", "NULL", "NULL"}));
  EXPECT_EQ(rows[6][0], "7");

  // Bytes and the date by their values.
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  rs->SetToBegin();
  rs->GetNextRecord(rec.get());
  Variant raw, born;
  rs->GetFieldAsVariant(*rs->Fields().FindField(u"raw"), rec.get(), raw);
  ASSERT_NE(raw.Array(), nullptr);
  EXPECT_EQ(raw.Array()->Data, (Bytes{0x01, 0x02, 0xFF}));
  rs->GetFieldAsVariant(*rs->Fields().FindField(u"born"), rec.get(), born);
  const TSQLTimeStamp stamp = born.AsSQLTimeStamp();
  EXPECT_EQ(stamp.Year, 2026);
  EXPECT_EQ(stamp.Day, 15);
  EXPECT_EQ(stamp.Second, 4);
  EXPECT_EQ(stamp.Fractions / 1000000, 500u);
  rs->Close();
}

// A provider may allow one storage object per accessor (SQL Server's do):
// each long column after the first is read through an accessor of its own,
// so rowsets of three and of two long columns (8-bit text, bytes and wide
// text, longer than a stream's first piece; null; short) read whole, in
// blocks of two rows.
TEST_F(OLEDBCommandFixture, SeveralLongColumnsReadWhole) {
  FConnection.ExecSQL(u"CREATE TABLE l (id int PRIMARY KEY, a varchar(max), b varbinary(max), c nvarchar(max))");
  std::string bytes;
  for (int i = 0; i < 8500; ++i) bytes += i % 2 ? "AB" : "CD";
  const std::string a(9000, 'a'), c = std::string(5000, 'c') + "\xc3\xa9";
  FConnection.ExecSQL(u"INSERT INTO l VALUES (1, '" + Utf8ToUtf16(a) + u"', 0x" + Utf8ToUtf16(bytes) + u", N'" +
                      Utf8ToUtf16(c) + u"')");
  FConnection.ExecSQL(u"INSERT INTO l (id) VALUES (2)");
  FConnection.ExecSQL(u"INSERT INTO l VALUES (3, 'x', 0x01, N'y')");
  const struct {
    const char16_t* sql;
    Rows rows;
  } cases[] = {
      {u"SELECT id, a, b, c FROM l ORDER BY id",
       {{"1", a, bytes, c}, {"2", "NULL", "NULL", "NULL"}, {"3", "x", "01", "y"}}},
      {u"SELECT c, id, a FROM l ORDER BY id", {{c, "1", a}, {"NULL", "2", "NULL"}, {"y", "3", "x"}}},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c2.sql));
    auto rs = NewRecordSet(c2.sql, 2);
    rs->Open();
    const Rows rows = ReadAll(*rs);
    ASSERT_EQ(rows.size(), c2.rows.size());
    // Long values compared whole, told apart by their size and ends when they differ.
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t f = 0; f < rows[r].size(); ++f) {
        const std::string& got = rows[r][f];
        const std::string& want = c2.rows[r][f];
        EXPECT_TRUE(got == want) << "row " << r << " field " << f << ": " << got.size() << " bytes, "
                                 << got.substr(0, 8) << "..." << got.substr(got.size() - std::min<size_t>(got.size(), 8))
                                 << " where " << want.size() << " were due";
      }
    rs->Close();
  }
}

// Dates, times and time stamps come back as the values stored, whole days
// and milliseconds alike (not read back in another unit than written).
TEST_F(OLEDBCommandFixture, DatesAndTimesKeepTheirValues) {
  FConnection.ExecSQL(u"CREATE TABLE dd (d date, t time, dt datetime2, sd smalldatetime)");
  FConnection.ExecSQL(
      u"INSERT INTO dd VALUES ('2026-12-15', '02:03:04.5', '2026-12-15 02:03:04.25', '1999-12-31 23:59:00')");
  auto rs = NewRecordSet(u"SELECT * FROM dd");
  rs->Open();
  EXPECT_EQ(ReadAll(*rs), (Rows{{"12/15/2026", "2:03:04 AM", "12/15/2026 2:03:04 AM", "12/31/1999 11:59:00 PM"}}));
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  rs->SetToBegin();
  rs->GetNextRecord(rec.get());
  auto value = [&](const char16_t* name) {
    Variant v;
    rs->GetFieldAsVariant(*rs->Fields().FindField(name), rec.get(), v);
    return v.AsDate();
  };
  TDateTime day, time, stamp;
  ASSERT_TRUE(TryMakeDateTime(2026, 12, 15, 0, 0, 0, 0, day));
  ASSERT_TRUE(TryMakeDateTime(1899, 12, 30, 2, 3, 4, 500, time));
  ASSERT_TRUE(TryMakeDateTime(2026, 12, 15, 2, 3, 4, 250, stamp));
  EXPECT_EQ(value(u"d"), day);
  EXPECT_NEAR(value(u"t"), time, 1e-9);
  EXPECT_NEAR(value(u"dt"), stamp, 1e-9);
  rs->Close();
}

TEST_F(OLEDBCommandFixture, ColumnDescription) {
  FConnection.ExecSQL(u"CREATE TABLE d (id int NOT NULL PRIMARY KEY, code char(4), note nvarchar(max), v varbinary(8))");
  auto rs = NewRecordSet(u"SELECT id, code, note, v, 1, 2 FROM d");
  rs->Open();
  struct TExpected {
    const char16_t* Name;
    uint16_t DataType;
    uint16_t Length;
    bool Required, Fixed, Wide;
  } expected[] = {
      {u"id", dtInt32, 0, true, true, false},
      {u"code", dtAStr, 4, false, true, false},
      {u"note", dtWideMemo, 0, false, false, true},
      {u"v", dtVarBytes, 8, false, false, false},
      // Unnamed expressions get names of their own; a literal keeps its type.
      {u"__COLUMN1", dtInt32, 0, false, true, false},
      {u"__COLUMN2", dtInt32, 0, false, true, false},
  };
  ASSERT_EQ(rs->Fields().Count(), 6);
  for (int i = 0; i < 6; ++i) {
    const TFieldDesc& field = *rs->Fields()[i];
    SCOPED_TRACE(Utf16ToUtf8(field.Name));
    EXPECT_EQ(field.Name, expected[i].Name);
    EXPECT_EQ(field.DataType(), expected[i].DataType);
    if (expected[i].Length) {
      EXPECT_EQ(field.Length, expected[i].Length);
    }
    EXPECT_EQ(field.Required, expected[i].Required);
    EXPECT_EQ(field.Fixed, expected[i].Fixed);
    EXPECT_EQ(rs->IsNationalField(field), expected[i].Wide);
    EXPECT_EQ(field.ActualFieldNo, i + 1);
  }
  // An empty result: its fields, no rows.
  EXPECT_TRUE(ReadAll(*rs).empty());
  rs->Close();
}

// The columns rowset names each column's base catalog, schema, table and
// column: the table infos follow from them, an expression is read-only and
// the key column is marked; without it (the columns information alone)
// nothing names a base table.
TEST_F(OLEDBCommandFixture, ColumnDescriptionFromTheColumnsRowset) {
  FConnection.ExecSQL(u"CREATE TABLE b (id int PRIMARY KEY, name varchar(10))");
  FConnection.ExecSQL(u"INSERT INTO b VALUES (1, 'one')");
  for (bool columnsRowset : {true, false}) {
    SCOPED_TRACE(columnsRowset);
    auto rs = NewRecordSet(u"SELECT id, name, id + 1 AS calc FROM b");
    rs->SetProp(propRequestSQLObjects, Variant(columnsRowset));
    rs->Open();
    auto& id = static_cast<TMSFieldDesc&>(*rs->Fields().FindField(u"id"));
    auto& name = static_cast<TMSFieldDesc&>(*rs->Fields().FindField(u"name"));
    auto& calc = static_cast<TMSFieldDesc&>(*rs->Fields().FindField(u"calc"));
    if (columnsRowset) {
      EXPECT_EQ(name.BaseCatalogName, u"standin");
      EXPECT_EQ(name.BaseSchemaName, u"dbo");
      EXPECT_EQ(name.BaseTableName, u"b");
      ASSERT_NE(name.TableInfo, nullptr);
      EXPECT_EQ(name.TableInfo->TableName(), u"dbo.b");
      EXPECT_EQ(id.TableInfo, name.TableInfo);
      EXPECT_TRUE(id.IsKey);
      EXPECT_FALSE(name.IsKey);
      EXPECT_EQ(calc.BaseTableName, u"");
      EXPECT_EQ(calc.TableInfo, nullptr);
      EXPECT_TRUE(calc.ReadOnly);
    } else {
      EXPECT_EQ(name.BaseTableName, u"");
      EXPECT_FALSE(id.IsKey);
    }
    EXPECT_EQ(ReadAll(*rs), (Rows{{"1", "one", "2"}}));
    rs->Close();
  }
}

// SQL Server Compact marks no key columns in its columns rowset: the record
// set asks the server for the updating table's, auto-increment ones marked
// too; a foreign key's columns are no key. The name goes as a literal.
TEST_F(OLEDBCommandFixture, CompactKeyColumnsFromTheServer) {
  FConnection.ExecSQL(u"CREATE TABLE parent (pid int PRIMARY KEY)");
  FConnection.ExecSQL(
      u"CREATE TABLE kc (id int IDENTITY(1,1) PRIMARY KEY, code int, pid int, CONSTRAINT fk_kc FOREIGN KEY (pid) "
      u"REFERENCES parent (pid))");
  FConnection.ExecSQL(u"INSERT INTO parent VALUES (1)");
  FConnection.ExecSQL(u"INSERT INTO kc (code, pid) VALUES (5, 1)");
  FConnection.Disconnect();
  const std::string path = CompactFile("keys.sdf", 3505053);
  ConnectCompact(FConnection, path);
  TStandinControl::Instance().CompactColumns = true;
  TStandinControl::Instance().TakeLog();
  auto rs = NewRecordSet(u"SELECT id, code, pid FROM kc");
  rs->Open();
  const std::vector<std::string> log = TStandinControl::Instance().TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "Execute " + Utf16ToUtf8(TOLEDBRecordSet::CompactKeyColumnsSQL(u"kc"))),
            log.end());
  TFieldDesc* id = rs->Fields().FindField(u"id");
  EXPECT_TRUE(id->IsKey);
  EXPECT_TRUE(id->IsAutoIncrement);
  EXPECT_TRUE(id->ReadOnly);
  for (const char16_t* name : {u"code", u"pid"}) {
    TFieldDesc* field = rs->Fields().FindField(name);
    EXPECT_FALSE(field->IsKey) << Utf16ToUtf8(name);
    EXPECT_FALSE(field->IsAutoIncrement) << Utf16ToUtf8(name);
  }
  EXPECT_EQ(ReadAll(*rs), (Rows{{"1", "5", "1"}}));
  rs->Close();
  EXPECT_EQ(TOLEDBRecordSet::CompactKeyColumnsSQL(u"o'k").substr(TOLEDBRecordSet::CompactKeyColumnsSQL(u"").size() - 2),
            u"'o''k'");
  FConnection.Disconnect();
  std::remove(path.c_str());
}

// Key columns the provider adds for unique rows are hidden (unless asked
// to show them); the rows read the same either way.
TEST_F(OLEDBCommandFixture, UniqueRowKeyColumnsAreHidden) {
  FConnection.ExecSQL(u"CREATE TABLE k (id int PRIMARY KEY, name varchar(10))");
  FConnection.ExecSQL(u"INSERT INTO k VALUES (7, 'seven')");
  TStandinControl::Instance().UniqueRowKeyColumns = 1;
  for (bool hide : {true, false}) {
    SCOPED_TRACE(hide);
    auto rs = NewRecordSet(u"SELECT name, id FROM k");
    rs->SetProp(propHideSystemUniqueFields, Variant(hide));
    rs->Open();
    EXPECT_EQ(rs->Fields().FindField(u"id")->Hidden, hide);
    EXPECT_FALSE(rs->Fields().FindField(u"name")->Hidden);
    EXPECT_EQ(ReadAll(*rs), hide ? (Rows{{"seven"}}) : (Rows{{"seven", "7"}}));
    rs->Close();
  }
  // From the columns information, where the provider leaves its key columns
  // out of the count: shown, they are described from DBPROP_HIDDENCOLUMNS.
  for (bool hide : {true, false}) {
    SCOPED_TRACE(hide);
    auto rs = NewRecordSet(u"SELECT name, id FROM k");
    rs->SetProp(propRequestSQLObjects, Variant(false));
    rs->SetProp(propHideSystemUniqueFields, Variant(hide));
    rs->Open();
    EXPECT_EQ(rs->Fields().Count(), hide ? 1 : 2);
    EXPECT_EQ(ReadAll(*rs), hide ? (Rows{{"seven"}}) : (Rows{{"seven", "7"}}));
    rs->Close();
  }
  // Without unique rows asked for, the provider adds nothing.
  auto rs = NewRecordSet(u"SELECT name, id FROM k");
  rs->SetProp(propUniqueRecords, Variant(false));
  rs->Open();
  EXPECT_FALSE(rs->Fields().FindField(u"id")->Hidden);
  rs->Close();
}

TEST_F(OLEDBCommandFixture, FieldStatusTexts) {
  FConnection.ExecSQL(u"CREATE TABLE s (a int, b int)");
  auto rs = NewRecordSet(u"SELECT a, b, 1 FROM s");
  rs->Open();
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  rs->InitRecord(rec.get());
  EXPECT_TRUE(rs->GetNull(*rs->Fields()[0], rec.get()));
  struct TCase {
    DBSTATUS Status;
    const char* Text;
  } cases[] = {
      {1, "bad accessor"}, {2, "invalid Value"}, {4, "data truncated"}, {5, "sign mismatch"}, {6, "data overflow"},
      {7, "the provider could not allocate memory in which to return data or a storage object was already open on the rowset. "},
      {9, "user did not have permission to write to the column"},
      {10, "the data value violates the integrity constraints for the column"},
      {11, "the data value violates the schema's constraint for the column"}, {12, "bad status"}, {14, "unknown status"},
  };
  for (const TCase& c : cases) {
    rs->SetStatus(*rs->Fields()[1], rec.get(), c.Status);
    char expected[256];
    std::snprintf(expected, sizeof expected, "Field[1] :b - %s (Status = %Xh).", c.Text, c.Status);
    EXPECT_EQ(Utf16ToUtf8(rs->AnalyzeFieldStatus(DB_E_ERRORSOCCURRED, rec.get())), expected);
  }
  // The statuses that tell no error, and a result that is no failure, add nothing.
  for (DBSTATUS quiet : {0u, 3u, 8u, 13u}) {
    rs->SetStatus(*rs->Fields()[1], rec.get(), quiet);
    EXPECT_TRUE(rs->AnalyzeFieldStatus(DB_E_ERRORSOCCURRED, rec.get()).empty());
  }
  rs->SetStatus(*rs->Fields()[2], rec.get(), 6);
  EXPECT_EQ(Utf16ToUtf8(rs->AnalyzeFieldStatus(DB_E_ERRORSOCCURRED, rec.get())),
            "Field[2] :__COLUMN1 - data overflow (Status = 6h).");
  EXPECT_TRUE(rs->AnalyzeFieldStatus(DB_S_ERRORSOCCURRED, rec.get()).empty());
  rs->FreeRecBuf(rec.release());
  rs->Close();
}

TEST_F(OLEDBCommandFixture, ParameterizedSelectAndOutputParameter) {
  FConnection.ExecSQL(u"CREATE TABLE p (id int PRIMARY KEY, name nvarchar(20))");
  TKdCommand& insert = FConnection.GetCommand();
  insert.SetProp(propScanParams, Variant(true));
  insert.SetSQL(u"INSERT INTO p (id, name) VALUES (?, ?); SELECT ? = COUNT(*) FROM p");
  ASSERT_EQ(insert.Params().Count(), 3);
  insert.Params()[0]->SetDataType(dtInt32);
  insert.Params()[0]->SetValue(Variant(int32_t{1}));
  insert.Params()[1]->SetDataType(dtWStr);
  insert.Params()[1]->SetValue(Variant(u"it's one"));
  insert.Params()[2]->SetDataType(dtInt32);
  insert.Params()[2]->SetParamType(TParamDirection::pdOutput);
  insert.Execute();
  EXPECT_EQ(insert.Params()[2]->GetValue().AsInteger(), 1);
  EXPECT_EQ(static_cast<TOLEDBCommand&>(insert).RowsAffected(), 1);
  insert.Params()[0]->SetValue(Variant(int32_t{2}));
  insert.Params()[1]->SetNull(true);
  insert.Execute();
  EXPECT_EQ(insert.Params()[2]->GetValue().AsInteger(), 2);
  Variant canRead;
  ASSERT_TRUE(insert.GetProp(propCanReadParams, canRead));
  EXPECT_TRUE(canRead.AsBoolean());
  insert.SetProp(propScanParams, Variant(false));

  auto rs = NewRecordSet(u"SELECT name FROM p WHERE id = ?");
  rs->GetCommand()->Params()[0]->SetDataType(dtInt32);
  rs->GetCommand()->Params()[0]->SetValue(Variant(int32_t{1}));
  rs->Open();
  EXPECT_EQ(ReadAll(*rs), (Rows{{"it's one"}}));
  rs->Close();
  rs->GetCommand()->Params()[0]->SetValue(Variant(int32_t{2}));
  rs->Open();
  // Its output values (none here) are not final while the result is open.
  ASSERT_TRUE(rs->GetCommand()->GetProp(propCanReadParams, canRead));
  EXPECT_FALSE(canRead.AsBoolean());
  EXPECT_EQ(ReadAll(*rs), (Rows{{"NULL"}}));
  rs->Close();
  ASSERT_TRUE(rs->GetCommand()->GetProp(propCanReadParams, canRead));
  EXPECT_TRUE(canRead.AsBoolean());
  EXPECT_TRUE(TStandinControl::Instance().Logged("CreateAccessor 1"));
}

// Preparing hands the text to the provider's own preparation, the
// parameters described to it first (type names, sizes, directions); the
// prepared command then runs again and again with new values.
TEST_F(OLEDBCommandFixture, PrepareDescribesTheParametersToTheProvider) {
  FConnection.ExecSQL(u"CREATE TABLE q (id int PRIMARY KEY, name nvarchar(20), born datetime, note varchar(30))");
  TKdCommand& insert = FConnection.GetCommand();
  insert.SetProp(propScanParams, Variant(true));
  insert.SetSQL(u"INSERT INTO q (id, name, born, note) VALUES (?, ?, ?, ?)");
  ASSERT_EQ(insert.Params().Count(), 4);
  const uint16_t types[] = {dtInt32, dtWStr, dtDateTime, dtAStr};
  for (int i = 0; i < 4; ++i) insert.Params()[i]->SetDataType(types[i]);
  insert.Params()[3]->SetSize(30);
  // An input parameter is told as input (65); one of unknown direction as input and output (67).
  insert.Params()[0]->SetParamType(TParamDirection::pdInput);
  TStandinControl::Instance().TakeLog();
  insert.Prepare();
  EXPECT_TRUE(insert.GetPrepared());
  const std::vector<std::string> log = TStandinControl::Instance().TakeLog();
  auto at = [&log](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  // Cleared, then told, before the provider prepares.
  EXPECT_LT(at("SetParameterInfo clear"), at("SetParameterInfo 1:int/~0/65 2:nvarchar/4000/67 3:datetime/16/67 4:varchar/30/67"));
  EXPECT_LT(at("SetParameterInfo 1:int/~0/65 2:nvarchar/4000/67 3:datetime/16/67 4:varchar/30/67"),
            at("Prepare INSERT INTO q (id, name, born, note) VALUES (?, ?, ?, ?)"));
  for (int id = 1; id <= 3; ++id) {
    insert.Params()[0]->SetValue(Variant(int32_t{id}));
    insert.Params()[1]->SetValue(Variant(u"n"));
    insert.Params()[2]->SetNull(true);
    insert.Params()[3]->SetValue(Variant::FromAnsi("a"));
    insert.Execute();
  }
  insert.Unprepare();
  // A type with no data-source name is an internal fault, named with the parameter's index.
  insert.Params()[1]->SetDataType(dtObject);
  try {
    insert.Prepare();
    FAIL() << "prepared";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message().find(u"[1] = 22"), WideString::npos) << Utf16ToUtf8(e.Message());
  }
  EXPECT_FALSE(insert.GetPrepared());
  insert.SetProp(propScanParams, Variant(false));
  EXPECT_EQ(CountRows("q"), 3);
}

// A command that describes its parameters takes the provider's description
// after preparing: untyped markers get the types of the columns they meet.
TEST_F(OLEDBCommandFixture, PrepareReadsTheProvidersParameterDescription) {
  FConnection.ExecSQL(u"CREATE TABLE r2 (id int PRIMARY KEY, name nvarchar(20), price decimal(10,2))");
  TKdCommand& command = FConnection.GetCommand();
  command.SetProp(propScanParams, Variant(true));
  command.SetProp(propUseDescribeParams, Variant(true));
  command.SetSQL(u"INSERT INTO r2 (id, name, price) VALUES (?, ?, ?)");
  ASSERT_EQ(command.Params().Count(), 3);
  command.Prepare();
  EXPECT_EQ(command.Params()[0]->GetDataType(), dtInt32);
  EXPECT_EQ(command.Params()[1]->GetDataType(), dtWStr);
  EXPECT_EQ(command.Params()[1]->GetSize(), 20);
  EXPECT_EQ(command.Params()[1]->GetSubDataType(), 0x8000);
  EXPECT_NE(command.Params()[2]->GetDataType(), dtUnknown);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(command.Params()[i]->GetParamType(), TParamDirection::pdInput) << i;
  command.Params()[0]->SetValue(Variant(int32_t{5}));
  command.Params()[1]->SetValue(Variant(u"five"));
  command.Params()[2]->SetValue(Variant(5.25));
  command.Execute();
  command.Unprepare();
  // A marker the server cannot type fails the preparation with the server's error.
  command.SetSQL(u"SELECT ? + ?");
  try {
    command.Prepare();
    FAIL() << "prepared";
  } catch (const EMSError& e) {
    EXPECT_EQ(e.MSSQLErrorCode(), 11502);
  }
  EXPECT_FALSE(command.GetPrepared());
  command.SetProp(propUseDescribeParams, Variant(false));
  command.SetProp(propScanParams, Variant(false));
  auto rs = NewRecordSet(u"SELECT id, name, price FROM r2");
  rs->Open();
  EXPECT_EQ(ReadAll(*rs), (Rows{{"5", "five", "5.25"}}));
  rs->Close();
}

// Large values that come back (output, input-output) travel as streams
// both ways, whole beyond 8000 bytes; the provider's streams are all
// released once read.
TEST_F(OLEDBCommandFixture, LargeParameterValuesThroughStreams) {
  FConnection.ExecSQL(u"CREATE TABLE big (id int, raw varbinary(max))");
  TKdCommand& command = FConnection.GetCommand();
  command.SetProp(propScanParams, Variant(true));
  Bytes raw(10000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
  command.SetSQL(u"INSERT INTO big (id, raw) VALUES (1, ?)");
  command.Params()[0]->SetDataType(dtBlob);
  command.Params()[0]->SetParamType(TParamDirection::pdInput);
  command.Params()[0]->SetValue(Variant::FromBytes(raw));
  command.Execute();

  command.SetSQL(u"SELECT ? = raw FROM big WHERE id = 1");
  command.Params()[0]->SetDataType(dtBlob);
  command.Params()[0]->SetParamType(TParamDirection::pdOutput);
  command.Execute();
  ASSERT_NE(command.Params()[0]->GetValue().Array(), nullptr);
  EXPECT_EQ(command.Params()[0]->GetValue().Array()->Data, raw);

  // An input-output value goes to the provider as a stream and comes back as one.
  const WideString text(9000, u'a');
  command.SetSQL(u"SET ? = UPPER(?)");
  command.Params()[0]->SetDataType(dtWideMemo);
  command.Params()[0]->SetParamType(TParamDirection::pdOutput);
  command.Params()[1]->SetDataType(dtWideMemo);
  command.Params()[1]->SetParamType(TParamDirection::pdInputOutput);
  command.Params()[1]->SetValue(Variant(text));
  TStandinControl::Instance().TakeLog();
  command.Execute();
  // (compared as truth values: a failure does not print 9000 characters)
  EXPECT_TRUE(command.Params()[0]->GetValue().AsString() == WideString(9000, u'A'));
  EXPECT_TRUE(command.Params()[1]->GetValue().AsString() == text);
  // The provider learnt what the streams carry before the execution.
  EXPECT_TRUE(TStandinControl::Instance().Logged("SetParameterInfo 1:nvarchar/~0/66 2:nvarchar/~0/67"));

  // A null comes back as a null, and an 8-bit memo as its text.
  command.SetSQL(u"SET ? = NULL");
  command.Params()[0]->SetDataType(dtMemo);
  command.Params()[0]->SetParamType(TParamDirection::pdOutput);
  command.Execute();
  EXPECT_TRUE(command.Params()[0]->GetNull());
  command.SetProp(propScanParams, Variant(false));
}

// A large-value parameter takes bytes, text or a large value, bound directly or
// as a stream (other plain values become text when set); an object that is no
// large value is refused before anything is sent.
TEST_F(OLEDBCommandFixture, LargeParameterValueOfAnotherKindIsRefused) {
  FConnection.ExecSQL(u"CREATE TABLE lv (b varbinary(max), t nvarchar(max))");
  TKdCommand& command = FConnection.GetCommand();
  command.SetProp(propScanParams, Variant(true));
  command.SetSQL(u"INSERT INTO lv (b, t) VALUES (?, ?)");
  command.Params()[0]->SetDataType(dtBlob);
  command.Params()[1]->SetDataType(dtWideMemo);
  for (TParamDirection direction : {TParamDirection::pdInput, TParamDirection::pdInputOutput}) {
    command.Params()[0]->SetParamType(direction);
    command.Params()[1]->SetParamType(direction);
    command.Params()[0]->SetValue(Variant::FromBytes(Bytes{1, 2, 3}));
    command.Params()[1]->SetValue(Variant(int32_t{5}));
    command.Execute();
    for (int i = 0; i < 2; ++i) {
      const Variant kept = command.Params()[i]->GetValue();
      command.Params()[i]->SetValue(Variant::FromObject(MakeShared<TVariantObject>(Variant(int32_t{5}))));
      TStandinControl::Instance().TakeLog();
      try {
        command.Execute();
        FAIL() << "an object went as a large value";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unknown BLOB field type (must be varArray + varByte, varOleStr)");
      }
      for (const std::string& call : TStandinControl::Instance().TakeLog())
        EXPECT_EQ(call.find("Execute"), std::string::npos) << call;
      command.Params()[i]->SetValue(kept);
    }
  }
  command.SetProp(propScanParams, Variant(false));
  auto rs = NewRecordSet(u"SELECT b, t FROM lv");
  rs->Open();
  EXPECT_EQ(ReadAll(*rs), (Rows{{"010203", "5"}, {"010203", "5"}}));
  rs->Close();
}

// A prepared statement stopped by its time-out is unprepared (the provider's
// preparation let go) and can be prepared again; another failure leaves it prepared.
TEST_F(OLEDBCommandFixture, ATimedOutStatementIsPreparedAfresh) {
  FConnection.ExecSQL(u"CREATE TABLE tm (n int)");
  TKdCommand& insert = FConnection.GetCommand();
  insert.SetSQL(u"INSERT INTO tm VALUES (1)");
  insert.Prepare();
  for (const com::HRESULT failure : {E_FAIL, DB_E_ABORTLIMITREACHED}) {
    standin::TFailure planned;
    planned.Result = failure;
    planned.Description = u"stopped";
    TStandinControl::Instance().FailNext("Execute", planned);
    TStandinControl::Instance().TakeLog();
    EXPECT_THROW(insert.Execute(), EOLEDBError);
    EXPECT_EQ(insert.GetPrepared(), failure == E_FAIL);
    EXPECT_EQ(TStandinControl::Instance().Logged("Unprepare"), failure == DB_E_ABORTLIMITREACHED);
  }
  TStandinControl::Instance().TakeLog();
  insert.Prepare();
  insert.Execute();
  EXPECT_TRUE(TStandinControl::Instance().Logged("Prepare INSERT INTO tm VALUES (1)"));
  insert.Unprepare();
  EXPECT_EQ(CountRows("tm"), 1);
}

// A failure tells, after the provider's own message, each parameter whose
// status says what went wrong (by name, or by index when unnamed); a session
// still reading another statement's rows says that instead.
TEST_F(OLEDBCommandFixture, FailureTextsOfParameterStatusesAndOfABusySession) {
  FConnection.ExecSQL(u"CREATE TABLE w (a varchar(3), b varchar(10))");
  TKdCommand& insert = FConnection.GetCommand();
  insert.SetProp(propScanParams, Variant(true));
  insert.SetSQL(u"INSERT INTO w VALUES (?, ?)");
  for (int i = 0; i < 2; ++i) {
    insert.Params()[i]->SetDataType(dtAStr);
    insert.Params()[i]->SetParamType(TParamDirection::pdInput);
  }
  insert.Params()[0]->SetSize(3);
  insert.Params()[1]->SetSize(10);
  insert.Params()[1]->SetValue(Variant::FromAnsi("fits"));
  insert.Prepare();
  struct TCase {
    const char16_t* Name;
    const char16_t* Line;
  } cases[] = {{u"p", u"Parameter[0] :p - data truncated (Status = 4h)."},
               {u"", u"Parameter[0] 0 - data truncated (Status = 4h)."}};
  for (const TCase& c : cases) {
    insert.Params()[0]->SetName(c.Name);
    insert.Params()[0]->SetValue(Variant::FromAnsi("abcdef"));
    try {
      insert.Execute();
      FAIL() << "a value longer than told was taken";
    } catch (const EOLEDBError& e) {
      EXPECT_EQ(e.Message(), WideString(u"String or binary data would be truncated.\n") + c.Line);
    }
  }
  insert.Unprepare();
  insert.SetProp(propScanParams, Variant(false));
  EXPECT_EQ(CountRows("w"), 0);

  standin::TFailure busy;
  busy.Result = DB_E_OBJECTOPEN;
  busy.Description = u"Object was open.";
  TStandinControl::Instance().FailNext("Execute", busy);
  try {
    FConnection.ExecSQL(u"DELETE FROM w");
    FAIL() << "ran";
  } catch (const EOLEDBError& e) {
    EXPECT_EQ(e.Message(), u"Object was open.\nCannot execute command in current transaction context until previous "
                           u"opened DataSet (CursorType is ctDefaultResultSet) is fetched to end");
  }
}

// A non-blocking command runs on after Execute returns: a worker waits for
// the provider's end and reads the output values back; a cancel reaches the
// running statement; only a SQL Native Client provider runs it so.
TEST_F(OLEDBCommandFixture, NonBlockingExecution) {
  FConnection.ExecSQL(u"CREATE TABLE nb (n int)");
  Reconnect(FConnection, TMSProvider::prNativeClient);
  TKdCommand& command = FConnection.GetCommand();
  auto& oledb = static_cast<TOLEDBCommand&>(command);
  command.SetProp(propScanParams, Variant(true));
  command.SetProp(propNonBlocking, Variant(true));
  command.SetSQL(u"INSERT INTO nb VALUES (?); SELECT ? = COUNT(*) FROM nb");
  command.Params()[0]->SetDataType(dtInt32);
  command.Params()[0]->SetValue(Variant(int32_t{7}));
  command.Params()[1]->SetDataType(dtInt32);
  command.Params()[1]->SetParamType(TParamDirection::pdOutput);
  TStandinControl::Instance().TakeLog();
  command.Execute();
  oledb.WaitForExecute();
  EXPECT_FALSE(oledb.AsyncError());
  EXPECT_EQ(command.Params()[1]->GetValue().AsInteger(), 1);
  EXPECT_EQ(CountRows("nb"), 1);
  EXPECT_TRUE(TStandinControl::Instance().Logged("Command.SetProperties {C8B522BE-5CF3-11CE-ADE5-00AA0044773D} 201=1 req"));

  // Still waiting when cancelled: the statement stops and nothing is inserted.
  command.SetSQL(u"WAITFOR DELAY '00:00:30'; INSERT INTO nb VALUES (?); SELECT ? = COUNT(*) FROM nb");
  command.Params()[0]->SetDataType(dtInt32);
  command.Params()[0]->SetValue(Variant(int32_t{8}));
  command.Params()[1]->SetDataType(dtInt32);
  command.Params()[1]->SetParamType(TParamDirection::pdOutput);
  command.Execute();
  command.BreakExec();
  oledb.WaitForExecute();
  ASSERT_TRUE(oledb.AsyncError());
  try {
    std::rethrow_exception(oledb.AsyncError());
  } catch (const EOLEDBError& e) {
    // The provider's error of the cancel, told as a cancellation.
    EXPECT_EQ(e.ErrorCode(), DB_E_CANCELED);
    EXPECT_TRUE(TOLEDBRecordSet::IsCancelError(e));
    EXPECT_EQ(e.Message(), u"Operation canceled");
  }
  EXPECT_EQ(CountRows("nb"), 1);
  command.SetProp(propScanParams, Variant(false));

  // Another provider is refused.
  Reconnect(FConnection, TMSProvider::prSQL);
  TKdCommand& other = FConnection.GetCommand();
  other.SetProp(propNonBlocking, Variant(true));
  other.SetSQL(u"INSERT INTO nb VALUES (9)");
  try {
    other.Execute();
    FAIL() << "ran";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Provider must be SQL Native Client for nonblocking execute");
  }
  other.SetProp(propNonBlocking, Variant(false));
}

// A non-blocking execution the provider fails hands its owner the
// provider's error (AsyncError) as the error it was: its class and code
// stay, and none of them is taken for a cancellation.
TEST_F(OLEDBCommandFixture, NonBlockingExecutionKeepsTheProvidersError) {
  FConnection.ExecSQL(u"CREATE TABLE nbe (n int)");
  Reconnect(FConnection, TMSProvider::prNativeClient);
  TKdCommand& command = FConnection.GetCommand();
  auto& oledb = static_cast<TOLEDBCommand&>(command);
  command.SetProp(propNonBlocking, Variant(true));
  const struct {
    const char16_t* SQL;
    HRESULT Planned;  // S_OK: the statement itself fails
    const char16_t* Description;
    HRESULT Code;
  } cases[] = {
      {u"INSERT INTO nbe VALUES (1)", E_FAIL, u"The statement could not run", E_FAIL},
      {u"INSERT INTO nbe VALUES (2)", DB_E_ABORTLIMITREACHED, u"Query timeout expired", DB_E_ABORTLIMITREACHED},
      {u"INSERT INTO nowhere VALUES (3)", S_OK, u"Invalid object name 'nowhere'.", 208},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Description));
    if (c.Planned != S_OK) {
      standin::TFailure failure;
      failure.Result = c.Planned;
      failure.Description = c.Description;
      TStandinControl::Instance().FailNext("Execute asynchronous", failure);
    }
    command.SetSQL(c.SQL);
    command.Execute();
    oledb.WaitForExecute();
    ASSERT_TRUE(oledb.AsyncError());
    try {
      std::rethrow_exception(oledb.AsyncError());
    } catch (const EOLEDBError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Code);
      EXPECT_EQ(e.Message(), c.Description);
      EXPECT_FALSE(TOLEDBRecordSet::IsCancelError(e));
    } catch (const Exception& e) {
      ADD_FAILURE() << "not the provider's error: " << e.what();
    }
  }
  EXPECT_EQ(CountRows("nbe"), 0);
  // The next statement runs and reports no error.
  command.SetSQL(u"INSERT INTO nbe VALUES (4)");
  command.Execute();
  oledb.WaitForExecute();
  EXPECT_FALSE(oledb.AsyncError());
  EXPECT_EQ(CountRows("nbe"), 1);
  command.SetProp(propNonBlocking, Variant(false));
}

// A record set of a non-blocking command reads its rows on a worker. Every
// provider failure passes the connection's error handler where the call's
// result is checked; a failed fetch then ends the worker, which hands the
// failure to the handler once more, unless the provider reported the fetch
// cancelled (DB_E_CANCELED): that ends quietly, as a break of the fetch does.
// Only the provider's error of that code is a cancellation, not its message.
TEST_F(OLEDBCommandFixture, NonBlockingFetchEndsQuietlyWhenCancelled) {
  FConnection.ExecSQL(u"CREATE TABLE nbf (n int)");
  FConnection.ExecSQL(u"INSERT INTO nbf VALUES (1), (2), (3)");
  std::vector<std::string> handled;
  FConnection.SetOnError([&handled](const Exception& e, bool&, bool&, bool&, int32_t, TConnLostCause&) {
    handled.push_back(e.what());
  });
  const struct {
    HRESULT Result;
    const char16_t* Description;
    std::vector<std::string> Handled;
  } cases[] = {
      {DB_E_CANCELED, u"Operation canceled", {"Operation canceled"}},
      {E_FAIL, u"The row could not be read", {"The row could not be read", "The row could not be read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Description));
    handled.clear();
    auto rs = NewRecordSet(u"SELECT n FROM nbf ORDER BY n", 1);
    rs->SetProp(propNonBlocking, Variant(true));
    rs->SetProp(propFetchAll, Variant(true));
    rs->SetProp(propRequestSQLObjects, Variant(false));  // its columns are read through no rowset of their own
    standin::TFailure failure;
    failure.Result = c.Result;
    failure.Description = c.Description;
    TStandinControl::Instance().FailNext("GetNextRows", failure);
    rs->Open();
    rs->WaitForFetch();
    EXPECT_EQ(handled, c.Handled);
    EXPECT_EQ(rs->RecordCount(), 0);
    rs->Close();
    // The next open reads every row.
    rs->Open();
    rs->WaitForFetch();
    EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}, {"2"}, {"3"}}));
    rs->Close();
  }
  FConnection.SetOnError(nullptr);

  TOLEDBRecordSet probe;
  EXPECT_TRUE(probe.IsCanceledError(EOLEDBError(DB_E_CANCELED, u"Operation canceled")));
  EXPECT_FALSE(probe.IsCanceledError(EOLEDBError(E_FAIL, u"Operation canceled")));
  EXPECT_FALSE(probe.IsCanceledError(Exception("Operation canceled")));
}

// While a non-blocking statement still runs, the command refuses to execute
// (or prepare) again, and says so; the running statement goes on until it is
// cancelled, and once it has ended the command runs the next one.
TEST_F(OLEDBCommandFixture, SecondExecutionWhileNonBlockingRunsIsRefused) {
  FConnection.ExecSQL(u"CREATE TABLE nb2 (n int)");
  Reconnect(FConnection, TMSProvider::prNativeClient);
  TKdCommand& command = FConnection.GetCommand();
  auto& oledb = static_cast<TOLEDBCommand&>(command);
  command.SetProp(propNonBlocking, Variant(true));
  command.SetSQL(u"WAITFOR DELAY '00:00:30'; INSERT INTO nb2 VALUES (1)");
  command.Execute();
  for (auto again : {+[](TKdCommand& c) { c.Execute(); }, +[](TKdCommand& c) { c.Prepare(); }}) {
    try {
      again(command);
      FAIL() << "ran while the last statement still runs";
    } catch (const EOLEDBError& e) {
      EXPECT_EQ(e.ErrorCode(), DB_E_OBJECTOPEN);
      EXPECT_NE(e.Message().find(u"still running"), WideString::npos);
    }
  }
  command.BreakExec();
  oledb.WaitForExecute();
  ASSERT_TRUE(oledb.AsyncError());
  EXPECT_EQ(CountRows("nb2"), 0);
  // Ended: the next statement runs.
  command.SetSQL(u"INSERT INTO nb2 VALUES (2)");
  command.Execute();
  oledb.WaitForExecute();
  EXPECT_FALSE(oledb.AsyncError());
  EXPECT_EQ(CountRows("nb2"), 1);
  command.SetProp(propNonBlocking, Variant(false));
}

// With an output stream the provider writes the statement's result into the
// caller's stream, in the encoding asked for.
TEST_F(OLEDBCommandFixture, ResultIntoAnOutputStream) {
  FConnection.ExecSQL(u"CREATE TABLE x (t nvarchar(20))");
  FConnection.ExecSQL(u"INSERT INTO x VALUES (N'<a>\u00e9</a>')");
  struct TCase {
    TMSOutputEncoding Encoding;
    const char* Name;
    std::string Expected;
  } cases[] = {
      {TMSOutputEncoding::oeUTF8, "UTF-8", "<a>\xc3\xa9</a>"},
      {TMSOutputEncoding::oeUnicode, "Unicode", std::string("<\0a\0>\0\xe9\0<\0/\0a\0>\0", 16)},
      {TMSOutputEncoding::oeANSI, "ASCII", "<a>\xe9</a>"},
  };
  TKdCommand& command = FConnection.GetCommand();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::stringstream out;
    command.SetProp(propOutputStream, Variant::FromObject(MakeShared<TOLEDBOutputStreamRef>(out)));
    command.SetProp(propOutputEncoding, Variant(static_cast<int32_t>(c.Encoding)));
    command.SetSQL(u"SELECT t FROM x");
    TStandinControl::Instance().TakeLog();
    command.Execute();
    EXPECT_EQ(out.str(), c.Expected);
    EXPECT_TRUE(TStandinControl::Instance().Logged(std::string("Command.SetProperties {C8B522FD-5CF3-11CE-ADE5-00AA0044773D} 287='") +
                                                   c.Name + "' req"));
  }
  command.SetProp(propOutputStream, Variant::Null());
  EXPECT_THROW(command.SetProp(propOutputStream, Variant(int32_t{1})), EConvertError);
  EXPECT_THROW(command.SetProp(propOutputEncoding, Variant(int32_t{3})), EConvertError);
}

// A table-valued parameter goes as the provider's rowset of its table type,
// filled with the cached records of its record set; the statement reads its
// rows. The provider is told it is a table before the execution.
TEST_F(OLEDBCommandFixture, TableValuedParameter) {
  FConnection.ExecSQL(u"CREATE TYPE pair_list AS TABLE (n int, s nvarchar(10))");
  FConnection.ExecSQL(u"CREATE TABLE pairs (n int, s nvarchar(10))");
  FConnection.ExecSQL(u"CREATE TABLE source (n int, s nvarchar(10))");
  FConnection.ExecSQL(u"INSERT INTO source VALUES (1, N'one'); INSERT INTO source VALUES (2, NULL); "
                      u"INSERT INTO source VALUES (3, N'three')");
  // Columns of a table: an expression's column is read-only and goes to no table-valued rowset.
  auto rows = NewRecordSet(u"SELECT n, s FROM source ORDER BY n");
  rows->SetProp(propFetchAll, Variant(true));
  rows->Open();
  Ref<TMSSQLTableObject> table = MakeShared<TMSSQLTableObject>();
  table->SetTableTypeName(u"pair_list");
  table->SetData(rows.get());
  TKdCommand& insert = FConnection.GetCommand();
  insert.SetProp(propScanParams, Variant(true));
  insert.SetSQL(u"INSERT INTO pairs SELECT n, s FROM ?");
  ASSERT_EQ(insert.Params().Count(), 1);
  insert.Params()[0]->SetDataType(dtTable);
  insert.Params()[0]->SetValue(Variant::FromObject(table));
  TStandinControl::Instance().TakeLog();
  insert.Execute();
  EXPECT_EQ(static_cast<TOLEDBCommand&>(insert).RowsAffected(), 3);
  EXPECT_TRUE(TStandinControl::Instance().Logged("SetParameterInfo 1:table/~0/65"));
  EXPECT_TRUE(TStandinControl::Instance().Logged("SetParameterProperties 1 40='pair_list'"));
  EXPECT_TRUE(TStandinControl::Instance().Logged("TableParam 1 3"));
  auto back = NewRecordSet(u"SELECT n, s FROM pairs ORDER BY n");
  back->Open();
  EXPECT_EQ(ReadAll(*back), (Rows{{"1", "one"}, {"2", "NULL"}, {"3", "three"}}));
  back->Close();
  // A type named with its schema: both go as the parameter's properties.
  table->SetTableTypeName(u"dbo.pair_list");
  TStandinControl::Instance().TakeLog();
  insert.Execute();
  EXPECT_TRUE(TStandinControl::Instance().Logged("SetParameterProperties 1 39='dbo' 1 40='pair_list'"));
  EXPECT_EQ(CountRows("pairs"), 6);
  // A table object without records goes as null, which the server refuses.
  table->SetData(nullptr);
  EXPECT_THROW(insert.Execute(), EMSError);
  EXPECT_EQ(CountRows("pairs"), 6);
  insert.SetProp(propScanParams, Variant(false));
  rows->Close();
}

// A record set's read-only column (here an identity column) goes to the
// provider as a column the server fills: its values are not in the rows and
// the server numbers it. Told nothing, the server refuses the rows.
TEST_F(OLEDBCommandFixture, TableValuedParameterLeavesReadOnlyColumnsToTheServer) {
  FConnection.ExecSQL(u"CREATE TYPE numbered AS TABLE (id int IDENTITY(1,1), name nvarchar(20))");
  FConnection.ExecSQL(u"CREATE TABLE src (id int IDENTITY(1,1) PRIMARY KEY, name nvarchar(20))");
  FConnection.ExecSQL(u"CREATE TABLE dest (id int, name nvarchar(20))");
  for (const char16_t* name : {u"a", u"b", u"c", u"d"})
    FConnection.ExecSQL(WideString(u"INSERT INTO src (name) VALUES (N'") + name + u"')");
  Ref<TMSSQLTableObject> table = MakeShared<TMSSQLTableObject>();
  table->SetTableTypeName(u"numbered");
  TKdCommand& insert = FConnection.GetCommand();
  insert.SetProp(propScanParams, Variant(true));
  insert.SetSQL(u"INSERT INTO dest SELECT id, name FROM ?");
  insert.Params()[0]->SetDataType(dtTable);
  insert.Params()[0]->SetValue(Variant::FromObject(table));
  for (bool describedFromTheServer : {true, false}) {
    SCOPED_TRACE(describedFromTheServer);
    // The columns rowset tells the identity column; the columns information alone does not.
    auto rows = NewRecordSet(u"SELECT id, name FROM src WHERE id > 1 ORDER BY id");
    rows->SetProp(propRequestSQLObjects, Variant(describedFromTheServer));
    rows->SetProp(propFetchAll, Variant(true));
    rows->Open();
    EXPECT_EQ(rows->FieldByName(u"id")->ReadOnly, describedFromTheServer);
    table->SetData(rows.get());
    TStandinControl::Instance().TakeLog();
    if (describedFromTheServer) {
      insert.Execute();
      EXPECT_TRUE(TStandinControl::Instance().Logged("SetParameterProperties 1 40='numbered' 1 41=[1]"));
      EXPECT_TRUE(TStandinControl::Instance().Logged("InsertRow [2] 'b'"));
    } else {
      try {
        insert.Execute();
        FAIL() << "an identity column's values were taken";
      } catch (const EMSError& e) {
        EXPECT_NE(e.Message().find(u"identity column id"), WideString::npos) << Utf16ToUtf8(e.Message());
      }
      EXPECT_TRUE(TStandinControl::Instance().Logged("SetParameterProperties 1 40='numbered'"));
    }
    table->SetData(nullptr);
    rows->Close();
  }
  EXPECT_EQ(TableRows("SELECT id, name FROM dest ORDER BY id"), (std::vector<std::string>{"1 b", "2 c", "3 d"}));
  insert.SetProp(propScanParams, Variant(false));
}

TEST_F(OLEDBCommandFixture, SeveralResultsOfOneBatchInOrder) {
  FConnection.ExecSQL(u"CREATE TABLE r (n int)");
  FConnection.ExecSQL(u"INSERT INTO r VALUES (1); INSERT INTO r VALUES (2); INSERT INTO r VALUES (3)");
  auto rs = NewRecordSet(u"SELECT n FROM r ORDER BY n; UPDATE r SET n = n * 10 WHERE n > 1; SELECT n FROM r ORDER BY n");
  rs->SetProp(propOpenNext, true);
  rs->Open();
  EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}, {"2"}, {"3"}}));
  EXPECT_TRUE(rs->HasNextResult());
  rs->Close();
  ASSERT_TRUE(rs->CheckNextResult());
  EXPECT_EQ(rs->Command()->RowsAffected(), 3);  // the second rowset's rows; the update came between
  rs->Open();
  EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}, {"20"}, {"30"}}));
  rs->Close();
  EXPECT_FALSE(rs->CheckNextResult());
  rs->SetProp(propOpenNext, false);
}

// The next result of a batch handed to a second record set: it reads that
// result at its Open without running a command of its own, with the row
// count of what came between, while the first one reads its own rows.
TEST_F(OLEDBCommandFixture, NextResultHandedToAnotherRecordSet) {
  FConnection.ExecSQL(u"CREATE TABLE h (n int)");
  FConnection.ExecSQL(u"INSERT INTO h VALUES (1); INSERT INTO h VALUES (2); INSERT INTO h VALUES (3)");
  auto rs = NewRecordSet(u"SELECT n FROM h ORDER BY n; UPDATE h SET n = n * 10 WHERE n > 1; SELECT n FROM h ORDER BY n");
  rs->Open();
  auto next = NewRecordSet(u"");
  TStandinControl::Instance().TakeLog();
  rs->AssignToNextResult(*next);
  EXPECT_EQ(next->Command()->RowsAffected(), 3);
  next->Open();
  EXPECT_EQ(ReadAll(*next), (Rows{{"1"}, {"20"}, {"30"}}));
  EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}, {"2"}, {"3"}}));
  for (const std::string& call : TStandinControl::Instance().TakeLog())
    EXPECT_EQ(call.find("Execute"), std::string::npos) << call;
  auto none = NewRecordSet(u"");
  try {
    rs->AssignToNextResult(*none);
    FAIL() << "a result was handed on where none was left";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Query does not return next result set");
  }
  next->Close();
  rs->Close();
}

// A numeric value that does not fit a BCD field (kept in ten-thousandths)
// fails when that field is read, not when its row is fetched: the row's
// other field and the rows after it read on. Through the fetch buffer of a
// default result set, and on a static cursor as the provider's overflow status.
TEST_F(OLEDBCommandFixture, BcdOverflowIsRaisedWhenTheFieldIsRead) {
  FConnection.ExecSQL(u"CREATE TABLE bo (id int, amount numeric(30,2))");
  FConnection.ExecSQL(u"INSERT INTO bo VALUES (1, 12.5); INSERT INTO bo VALUES (2, 1000000000000000.5); "
                      u"INSERT INTO bo VALUES (3, -7.25)");
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "static cursor" : "default result set");
    TStandinControl::Instance().ServerCursors = cursor;
    auto rs = NewRecordSet(u"SELECT id, amount FROM bo ORDER BY id");
    rs->Command()->SetProp(propEnableBCD, Variant(true));
    if (cursor) {
      rs->SetProp(propCursorType, Variant(static_cast<int32_t>(TMSCursorType::ctStatic)));
      rs->CursorTypeChanged = [](TMSCursorType) {};
    }
    rs->Open();
    const TFieldDesc& id = *rs->FieldByName(u"id");
    const TFieldDesc& amount = *rs->FieldByName(u"amount");
    ASSERT_EQ(amount.DataType(), dtBCD);
    std::vector<std::string> read;
    std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
    for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) {
      Variant key, value;
      rs->GetFieldAsVariant(id, rec.get(), key);
      std::string text = Utf16ToUtf8(key.AsString()) + " ";
      try {
        value = Variant(u"stale");
        rs->GetFieldAsVariant(amount, rec.get(), value);
        text += Utf16ToUtf8(value.AsString());
      } catch (const Exception& e) {
        text += e.what();
        EXPECT_TRUE(value.IsEmpty()) << "the variant is cleared first";
        int64_t slot = 0;
        bool blank = false;
        EXPECT_THROW(rs->GetField(amount, rec.get(), &slot, blank), Exception);
      }
      read.push_back(text);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"1 12.5", "2 BCD overflow", "3 -7.25"}));
    rs->FreeRecBuf(rec.release());
    rs->Close();
  }
  TStandinControl::Instance().ServerCursors = false;
}

// A statement of a batch that fails ends the batch for the reader: the
// results after it are let go and its error is raised; the connection runs
// statements again.
TEST_F(OLEDBCommandFixture, AFailedStatementOfABatchIsRaisedAfterTheRestIsDrained) {
  FConnection.ExecSQL(u"CREATE TABLE fr (n int)");
  FConnection.ExecSQL(u"INSERT INTO fr VALUES (1); INSERT INTO fr VALUES (2)");
  auto rs = NewRecordSet(u"SELECT n FROM fr; SELECT n * 2 FROM fr; SELECT n * 3 FROM fr", 1);
  rs->SetProp(propOpenNext, true);
  rs->Open();
  // The second statement fails; its result is asked for once the first one's rows end.
  standin::TFailure failure;
  failure.Description = u"Divide by zero error encountered.";
  TStandinControl::Instance().FailNext("GetResult", failure);
  try {
    ReadAll(*rs);
    FAIL() << "the failed statement was passed over";
  } catch (const EOLEDBError& e) {
    EXPECT_EQ(e.Message(), u"Divide by zero error encountered.");
  }
  EXPECT_EQ(rs->Command()->MultipleResults(), nullptr) << "the third result is let go";
  rs->Close();
  EXPECT_FALSE(rs->CheckNextResult());
  rs->SetProp(propOpenNext, false);
  FConnection.ExecSQL(u"INSERT INTO fr VALUES (3)");
  EXPECT_EQ(CountRows("fr"), 3);
}

// A fetch that failed part way leaves no end behind: the rows after it went
// with the closed rowset, so every later read raises the failure again rather
// than report the result whole. A cancelled fetch still ends the rows, and the
// next open reads them all.
TEST_F(OLEDBCommandFixture, AFailedFetchLeavesNoEndOfTheRows) {
  FConnection.ExecSQL(u"CREATE TABLE ffe (n int)");
  FConnection.ExecSQL(u"INSERT INTO ffe VALUES (1), (2), (3)");
  const struct {
    HRESULT Result;
    bool UniDirectional;
    bool Ends;
  } cases[] = {{E_FAIL, false, false}, {E_FAIL, true, false}, {DB_E_CANCELED, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Result << (c.UniDirectional ? " unidirectional" : ""));
    auto rs = NewRecordSet(u"SELECT n FROM ffe ORDER BY n", 1);
    rs->SetProp(propUniDirectional, Variant(c.UniDirectional));
    rs->Open();
    std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
    rs->GetNextRecord(rec.get());
    ASSERT_FALSE(rs->Eof());
    standin::TFailure failure;
    failure.Result = c.Result;
    failure.Description = u"The link to the server was lost";
    TStandinControl::Instance().FailNext("GetNextRows", failure);
    for (int read = 0; read < 3; ++read) {
      SCOPED_TRACE(read);
      try {
        rs->GetNextRecord(rec.get());
        if (read == 0 || !c.Ends) ADD_FAILURE() << (rs->Eof() ? "a false end" : "a row") << " after the failed fetch";
        else EXPECT_TRUE(rs->Eof());
      } catch (const EOLEDBError& e) {
        EXPECT_TRUE(read == 0 || !c.Ends) << "a cancelled fetch raised again";
        EXPECT_EQ(e.ErrorCode(), c.Result);
        EXPECT_EQ(e.Message(), failure.Description);
      }
    }
    rs->Close();
    rs->Open();
    EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}, {"2"}, {"3"}}));
    rs->Close();
  }
}

// A cancel from another thread stops the running statement (a minute's
// wait, ended well before that). One that reaches the provider while it is
// still starting the statement finds nothing to stop; it goes again while
// the statement runs.
TEST_F(OLEDBCommandFixture, CancelFromAnotherThread) {
  struct TCase {
    int StartDelayMs;                // how long the provider takes to start the statement
    std::chrono::milliseconds After;  // the cancel, after the provider has the statement
    long Cancels;                    // at least
  } cases[] = {{0, std::chrono::milliseconds(20), 1}, {300, std::chrono::milliseconds(0), 2}};
  TKdCommand& command = FConnection.GetCommand();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.StartDelayMs);
    TStandinControl::Instance().TakeLog();
    TStandinControl::Instance().ExecuteStartDelayMs = c.StartDelayMs;
    std::jthread canceller = CancelWhenStarted(command, "Execute WAITFOR DELAY '00:01:00'", c.After);
    const auto started = std::chrono::steady_clock::now();
    try {
      FConnection.ExecSQL(u"WAITFOR DELAY '00:01:00'");
      ADD_FAILURE() << "not cancelled";
    } catch (const EOLEDBError& e) {
      EXPECT_EQ(e.ErrorCode(), DB_E_CANCELED);
      EXPECT_EQ(e.Message(), u"Operation canceled");
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const std::vector<std::string> log = TStandinControl::Instance().TakeLog();
    EXPECT_GE(std::count(log.begin(), log.end(), "Cancel"), c.Cancels);
  }
  TStandinControl::Instance().ExecuteStartDelayMs = 0;
  // The connection runs statements again.
  FConnection.ExecSQL(u"CREATE TABLE after_cancel (n int)");
}

TEST_F(OLEDBCommandFixture, ProcedureCallText) {
  TKdCommand& command = FConnection.GetCommand();
  command.ClearParams();
  TParamDesc* result = command.AddParam();
  result->SetName(u"RETURN_VALUE");
  result->SetParamType(TParamDirection::pdResult);
  TParamDesc* input = command.AddParam();
  input->SetName(u"x");
  command.CreateProcCall(u"proc", false, false);
  EXPECT_EQ(command.SQL(), u"{? = CALL proc (?)}");
  EXPECT_EQ(command.UserSQL(), u"{:RETURN_VALUE = CALL proc (:x)}");
  command.ClearParams();
  command.CreateProcCall(u"my proc;2", false, false);
  EXPECT_EQ(command.SQL(), u"{CALL \"my proc\";2}");
}

// The procedure getname (@RETURN_VALUE, @id int, @name nvarchar(30) OUTPUT) as the
// server's procedure parameters describe it.
std::vector<standin::TProcedureParameter>& DescribeGetName() {
  using standin::TProcedureParameter;
  auto& list = TStandinControl::Instance().ProcedureParameters;
  list.push_back(TProcedureParameter{u"standin", u"getname", u"dbo", u"@RETURN_VALUE", 4});
  list.push_back(TProcedureParameter{u"standin", u"getname", u"dbo", u"@id", 1});
  list.push_back(TProcedureParameter{u"standin", u"getname", u"dbo", u"@name", 2, 130, u"nvarchar", 30});
  return list;
}

TEST_F(OLEDBCommandFixture, ProcedureParametersFromTheServer) {
  using standin::TProcedureParameter;
  auto& list = DescribeGetName();
  list.push_back(TProcedureParameter{u"master", u"sp_who", u"dbo", u"@loginame", 1, 130, u"sysname", 128, true, u"NULL"});
  TKdCommand& command = FConnection.GetCommand();
  command.CreateProcCall(u"getname", true, false);
  EXPECT_EQ(command.SQL(), u"{? = CALL getname (?, ?)}");
  EXPECT_EQ(command.UserSQL(), u"{:RETURN_VALUE = CALL getname (:id, :name)}");
  ASSERT_EQ(command.Params().Count(), 3);
  EXPECT_EQ(command.Params()[0]->GetParamType(), TParamDirection::pdResult);
  EXPECT_EQ(command.Params()[2]->GetParamType(), TParamDirection::pdInputOutput);
  EXPECT_EQ(command.Params()[2]->GetDataType(), dtWStr);
  EXPECT_EQ(command.Params()[2]->GetSize(), 30);
  EXPECT_TRUE(TStandinControl::Instance().Logged(
      "GetRowset {C8B522B8-5CF3-11CE-ADE5-00AA0044773D} 'standin' null 'getname'"));
  // A system procedure the current database lacks is found in master.
  command.CreateProcCall(u"sp_who", true, false);
  EXPECT_EQ(command.SQL(), u"{CALL sp_who (?)}");
  EXPECT_TRUE(TStandinControl::Instance().Logged(
      "GetRowset {C8B522B8-5CF3-11CE-ADE5-00AA0044773D} 'master' null 'sp_who'"));
}

// A procedure call goes as RPC: its parameters are described to the provider
// before it runs, prepared or not, even when the command otherwise reads the
// provider's own description; the procedure's output comes back.
TEST_F(OLEDBCommandFixture, ProcedureCallsAreDescribedBeforeExecution) {
  FConnection.ExecSQL(u"CREATE PROCEDURE getname @id int, @name nvarchar(30) OUTPUT AS SET @name = @name + N'!'");
  DescribeGetName();
  for (bool prepared : {false, true})
    for (bool describedByProvider : {false, true}) {
      SCOPED_TRACE(std::to_string(prepared) + " " + std::to_string(describedByProvider));
      TKdCommand& command = FConnection.GetCommand();
      command.SetProp(propUseDescribeParams, Variant(describedByProvider));
      command.CreateProcCall(u"getname", true, false);
      command.Params()[1]->SetValue(Variant(int32_t{7}));
      command.Params()[2]->SetValue(Variant(u"seven"));
      TStandinControl::Instance().TakeLog();
      if (prepared) command.Prepare();
      command.Execute();
      const std::vector<std::string> log = TStandinControl::Instance().TakeLog();
      const auto described = std::find(log.begin(), log.end(), "SetParameterInfo 1:int/~0/66 2:int/~0/65 3:nvarchar/30/67");
      const auto executed = std::find(log.begin(), log.end(), "Execute {? = CALL getname (?, ?)}");
      EXPECT_NE(described, log.end());
      EXPECT_LT(described, executed);
      EXPECT_EQ(command.Params()[2]->GetValue().AsString(), u"seven!");
      if (prepared) command.Unprepare();
    }
}

// A call of a procedure the server does not have fails as the server's
// error, whether or not its parameters were described.
TEST_F(OLEDBCommandFixture, CallOfAMissingProcedureRaisesTheServersError) {
  DescribeGetName();
  TKdCommand& command = FConnection.GetCommand();
  for (const char16_t* name : {u"getname", u"nosuch"}) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    command.ClearParams();
    command.CreateProcCall(name, std::u16string_view(name) == u"getname", false);
    try {
      command.Execute();
      ADD_FAILURE() << "a missing procedure ran";
    } catch (const EMSError& e) {
      EXPECT_EQ(e.MSSQLErrorCode(), 2812);
      EXPECT_EQ(e.Message(), u"Could not find stored procedure '" + WideString(name) + u"'.");
    }
  }
  // The session goes on.
  FConnection.ExecSQL(u"CREATE TABLE after_missing (n int)");
}

TEST_F(OLEDBCommandFixture, AzureProcedureNamesAreLiteralsWithQuotesDoubled) {
  EXPECT_EQ(TOLEDBCommand::AzureProcParamsText(u"o'brien", u"2", u"it's"),
            u"exec sys.sp_procedure_params_managed N'o''brien', 2, N'it''s', NULL");
  EXPECT_EQ(TOLEDBCommand::AzureProcParamsText(u"p", u"1; DROP TABLE t", u"dbo"),
            u"exec sys.sp_procedure_params_managed N'p', 1, N'dbo', NULL");
  TStandinControl::Instance().ServerEdition = u"SQL Azure";
  TStandinControl::Instance().ProcedureParameters.push_back(
      standin::TProcedureParameter{u"standin", u"o'brien", u"dbo", u"@x", 1});
  TKdCommand& command = FConnection.GetCommand();
  command.CreateProcCall(u"dbo.[o'brien]", true, false);
  EXPECT_TRUE(TStandinControl::Instance().Logged(
      "Execute exec sys.sp_procedure_params_managed N'o''brien', 1, N'dbo', NULL"));
  ASSERT_EQ(command.Params().Count(), 1);
  EXPECT_EQ(command.Params()[0]->GetName(), u"x");
}

// The rowset properties a record set asks for, in order, as the provider took them.
std::vector<std::string> RowsetProperties() {
  const std::string prefix = "Command.SetProperties {C8B522BE-5CF3-11CE-ADE5-00AA0044773D} ";
  std::vector<std::string> properties;
  for (const std::string& entry : TStandinControl::Instance().TakeLog())
    if (entry.rfind(prefix, 0) == 0 && entry.find(" 34=") == std::string::npos)
      properties.push_back(entry.substr(prefix.size()));
  return properties;
}

TEST_F(OLEDBCommandFixture, RowsetPropertiesOfEachCursorTypeAndTheDowngrade) {
  FConnection.ExecSQL(u"CREATE TABLE c (n int)");
  FConnection.ExecSQL(u"INSERT INTO c VALUES (1); INSERT INTO c VALUES (2)");
  using V = std::vector<std::string>;
  const std::string o = " opt", r = " req";
  struct TCase {
    TMSCursorType Type;
    V Expected;
  } cases[] = {
      {TMSCursorType::ctDefaultResultSet,
       {"231=2" + r, "238=true" + o, "123=true" + o, "217=true" + o, "108=false" + o, "89=false" + o, "87=false" + o,
        "88=false" + o, "90=false" + o, "127=false" + o, "134=false" + o}},
      {TMSCursorType::ctStatic,
       {"231=2" + r, "108=true" + o, "127=false" + o, "134=false" + o, "87=false" + o, "88=false" + o,
        "89=false" + o, "90=false" + o, "102=false" + o, "132=false" + o, "188=false" + o, "239=false" + o,
        "238=false" + o, "18=true" + o, "130=true" + o, "14=true" + o, "35=true" + o, "2=true" + o}},
      {TMSCursorType::ctKeyset,
       {"231=2" + r, "108=true" + o, "87=false" + o, "88=true" + o, "89=true" + o, "90=true" + o, "238=false" + o,
        "47=true" + o, "18=true" + o, "130=true" + o, "14=true" + o, "102=true" + o, "134=true" + o, "188=true" + o,
        "35=true" + o, "2=true" + o}},
      {TMSCursorType::ctDynamic,
       {"231=2" + r, "108=true" + o, "19=false" + o, "87=true" + o, "88=true" + o, "89=true" + o, "90=true" + o,
        "102=true" + o, "188=false" + o, "239=false" + o, "238=false" + o, "47=false" + o, "18=true" + o,
        "130=false" + o, "133=false" + o, "14=false" + o, "67=false" + o, "134=true" + o, "35=true" + o,
        "2=true" + o}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    auto rs = NewRecordSet(u"SELECT n FROM c ORDER BY n");
    rs->SetProp(propCursorType, Variant(static_cast<int32_t>(c.Type)));
    std::vector<TMSCursorType> changes;
    rs->CursorTypeChanged = [&changes](TMSCursorType actual) { changes.push_back(actual); };
    TStandinControl::Instance().TakeLog();
    rs->Open();
    EXPECT_EQ(RowsetProperties(), c.Expected);
    // A server without server cursors (the stand-in's default): a server type comes back as a default result set.
    if (IsServerCursorType(c.Type)) {
      EXPECT_EQ(changes, std::vector<TMSCursorType>{TMSCursorType::ctDefaultResultSet});
      EXPECT_EQ(rs->CursorType(), TMSCursorType::ctDefaultResultSet);
    } else {
      EXPECT_TRUE(changes.empty());
    }
    EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}, {"2"}}));
    rs->Close();
  }
  // A server cursor type beside a local sort is refused, and stays set.
  auto rs = NewRecordSet(u"SELECT n FROM c");
  rs->SetIndexFieldNames(u"n");
  try {
    rs->SetProp(propCursorType, Variant(static_cast<int32_t>(TMSCursorType::ctKeyset)));
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Local sorting is not compatible with server cursor types");
  }
  EXPECT_EQ(rs->CursorType(), TMSCursorType::ctKeyset);
}

// The SQL Server rowset properties a record set's command set, in order.
std::vector<std::string> NotificationProperties() {
  const std::string prefix = "Command.SetProperties {5CF4CA11-EF21-11D0-97E7-00C04FC2AD98} ";
  std::vector<std::string> properties;
  for (const std::string& entry : TStandinControl::Instance().TakeLog())
    if (entry.rfind(prefix, 0) == 0) properties.push_back(entry.substr(prefix.size()));
  return properties;
}

// A query notification goes with the statement as the provider's SQL Server
// rowset properties (message, time-out, "service=..."); on rows that may be
// written, unique rows are asked for and the subscription waits instead.
TEST_F(OLEDBCommandFixture, QueryNotificationGoesWithTheStatement) {
  FConnection.ExecSQL(u"CREATE TABLE w (n int)");
  FConnection.ExecSQL(u"INSERT INTO w VALUES (1)");
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    auto rs = NewRecordSet(u"SELECT n FROM w");
    rs->SetProp(propReadOnly, Variant(readOnly));
    rs->GetCommand()->SetProp(propNotification, Variant(true));
    rs->SetProp(propNotificationMessage, Variant(u"w changed"));
    rs->SetProp(propNotificationService, Variant(u"it's/service"));
    rs->SetProp(propNotificationTimeout, Variant(int32_t{600}));
    TStandinControl::Instance().TakeLog();
    rs->Open();
    Variant delayed;
    ASSERT_TRUE(rs->GetCommand()->GetProp(propDelayedSubscription, delayed));
    EXPECT_EQ(delayed.AsBoolean(), !readOnly);
    if (readOnly)
      EXPECT_EQ(NotificationProperties(),
                (std::vector<std::string>{"18='w changed' req", "17=600 req", "19='service=it's/service' req"}));
    else
      EXPECT_TRUE(NotificationProperties().empty());
    EXPECT_EQ(ReadAll(*rs), (Rows{{"1"}}));
    rs->Close();
  }
  // Without its service the notification cannot be asked for.
  auto rs = NewRecordSet(u"SELECT n FROM w");
  rs->SetProp(propReadOnly, Variant(true));
  rs->GetCommand()->SetProp(propNotification, Variant(true));
  rs->SetProp(propNotificationMessage, Variant(u"m"));
  try {
    rs->Open();
    FAIL() << "opened";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"A query notification needs its message and its service");
  }
}

TEST_F(OLEDBCommandFixture, ServerErrorOfAStatement) {
  try {
    FConnection.ExecSQL(u"SELECT * FROM missing_table");
    FAIL() << "no error";
  } catch (const EMSError& e) {
    EXPECT_EQ(e.MSSQLErrorCode(), 208);
    EXPECT_EQ(e.Message(), u"Invalid object name 'missing_table'.");
  }
}

}  // namespace
}  // namespace tarnell

// Server cursors of the OLE DB record set against the stand-in provider:
// static and keyset cursors read one row at a time by bookmark, forwards and
// backwards, counted before any row is read, with their bookmark column
// hidden and last; a dynamic one through the provider's position both ways;
// a cursor type the server does not open is reported. Writable keyset and
// dynamic cursors are written through their own rowset, and read on from a
// row appended through it.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "OLEDBRecordSetSupport.h"
#include "core/DataTypeCodes.h"
#include "core/KdTransaction.h"
#include "core/RwSQLGenerator.h"
#include "sqlserver/MSSQLGenerator.h"
#include "unit/RecordSetText.h"

namespace tarnell {
namespace {

using standin::TStandinControl;

const Rows kForwards = {{"1", "r1"}, {"2", "r2"}, {"3", "r3"}, {"4", "r4"}, {"5", "r5"}};
const Rows kBackwards = {{"5 r5"}, {"4 r4"}, {"3 r3"}, {"2 r2"}, {"1 r1"}};

class OLEDBServerCursorFixture : public OLEDBCommandFixture {
 protected:
  void SetUp() override {
    OLEDBCommandFixture::SetUp();
    TStandinControl::Instance().ServerCursors = true;
    FConnection.ExecSQL(u"CREATE TABLE s (n int PRIMARY KEY, name varchar(10))");
    FillRows();
  }

  // The rows 1 r1 ... 5 r5 of s.
  void FillRows() {
    FConnection.ExecSQL(u"DELETE FROM s");
    for (int n = 1; n <= 5; ++n)
      FConnection.ExecSQL(u"INSERT INTO s VALUES (" + Utf8ToUtf16(std::to_string(n)) + u", 'r" +
                          Utf8ToUtf16(std::to_string(n)) + u"')");
  }

  // A cursor of `type` over s, open, the change log cleared.
  std::unique_ptr<TOLEDBRecordSet> OpenWritable(TMSCursorType type) {
    TStandinControl::Instance().DynamicCursors = type == TMSCursorType::ctDynamic;
    auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", type);
    rs->Open();
    EXPECT_EQ(rs->CursorType(), type);
    TStandinControl::Instance().TakeLog();
    return rs;
  }

  // Appends the row n, "r<n>".
  static void Append(TOLEDBRecordSet& rs, uint8_t* rec, int32_t n) {
    rs.InitRecord(rec);
    rs.PutFieldAsVariant(*rs.FieldByName(u"n"), rec, Variant(n));
    rs.PutFieldAsVariant(*rs.FieldByName(u"name"), rec, Variant(u"r" + Utf8ToUtf16(std::to_string(n))));
    rs.AppendRecord(rec);
  }

  static void Edit(TOLEDBRecordSet& rs, uint8_t* rec, const char16_t* name) {
    rs.GetRecord(rec);
    rs.EditRecord(rec);
    if (name) rs.PutFieldAsVariant(*rs.FieldByName(u"name"), rec, Variant(WideString(name)));
    rs.PostRecord(rec);
  }

  // The table s opened as a base table through IOpenRowset, the change log cleared.
  std::unique_ptr<TOLEDBRecordSet> BaseTable(bool readOnly, bool cursorUpdate) {
    auto rs = NewRecordSet(u"");
    rs->SetProp(propCursorType, Variant(static_cast<int32_t>(TMSCursorType::ctBaseTable)));
    rs->SetProp(propBaseTableName, Variant(WideString(u"s")));
    rs->SetProp(propReadOnly, Variant(readOnly));
    rs->SetProp(propCursorUpdate, Variant(cursorUpdate));
    rs->Open();
    EXPECT_TRUE(TStandinControl::Instance().Logged("OpenRowset s"));
    TStandinControl::Instance().TakeLog();
    return rs;
  }

  std::unique_ptr<TOLEDBRecordSet> CursorSet(const WideString& sql, TMSCursorType type) {
    auto rs = NewRecordSet(sql);
    rs->SetProp(propCursorType, Variant(static_cast<int32_t>(type)));
    rs->CursorTypeChanged = [this](TMSCursorType actual) { FChanges.push_back(actual); };
    return rs;
  }

  static std::string Current(TOLEDBRecordSet& rs) { return CurrentRecordText(rs, "NULL"); }

  // One move either way: the row it reaches, or "end".
  static std::string Move(TOLEDBRecordSet& rs, uint8_t* rec, bool back) {
    back ? rs.GetPriorRecord(rec) : rs.GetNextRecord(rec);
    return rs.Bof() || rs.Eof() ? std::string("end") : Current(rs);
  }

  // Moves (n: next, p: prior), each giving the row it reaches or "end".
  static std::vector<std::string> Moves(TOLEDBRecordSet& rs, uint8_t* rec, std::string_view steps) {
    std::vector<std::string> reached;
    for (const char step : steps) reached.push_back(Move(rs, rec, step == 'p'));
    return reached;
  }

  // Read through the provider's position: no bookmark column, no count, the rows both ways.
  static void ExpectReadBothWaysUncounted(TOLEDBRecordSet& rs) {
    EXPECT_EQ(rs.BookmarkField(), nullptr);
    EXPECT_EQ(ReadAll(rs), kForwards);
    EXPECT_EQ(rs.RecordCount(), -1);
    EXPECT_EQ(ReadBackwards(rs), kBackwards);
  }

  // The rows from the end back to the first.
  static Rows ReadBackwards(TOLEDBRecordSet& rs) {
    Rows rows;
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs.AllocRecBuf(), &TData::FreeRecBuf);
    rs.SetToEnd();
    for (rs.GetPriorRecord(rec.get()); !rs.Bof(); rs.GetPriorRecord(rec.get())) rows.push_back({Current(rs)});
    return rows;
  }

  std::vector<TMSCursorType> FChanges;
};

TEST_F(OLEDBServerCursorFixture, StaticAndKeysetCursorsReadByBookmarkBothWays) {
  for (TMSCursorType type : {TMSCursorType::ctStatic, TMSCursorType::ctKeyset}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", type);
    rs->Open();
    EXPECT_TRUE(FChanges.empty());
    EXPECT_EQ(rs->CursorType(), type);
    // Counted from the last row's bookmark before any row is read.
    EXPECT_EQ(rs->RecordCount(), 5);
    // The bookmark column: hidden, last, the provider's ordinal 0.
    TFieldDesc* bookmark = rs->BookmarkField();
    ASSERT_NE(bookmark, nullptr);
    EXPECT_TRUE(bookmark->Hidden);
    EXPECT_EQ(bookmark, rs->Fields()[rs->Fields().Count() - 1]);
    EXPECT_EQ(rs->Fields().Count(), 3);
    EXPECT_EQ(ReadAll(*rs), kForwards);
    EXPECT_EQ(ReadBackwards(*rs), kBackwards);
    // Past the first row and back: the first row again.
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->GetNextRecord(rec.get());
    EXPECT_EQ(Current(*rs), "1 r1");
    rs->GetNextRecord(rec.get());
    EXPECT_EQ(Current(*rs), "2 r2");
    rs->SetToBegin();
    rs->GetNextRecord(rec.get());
    EXPECT_EQ(Current(*rs), "1 r1");
    rs->Close();
  }
}

// A bookmark is the row's number: going to one reads that row again; they
// compare by it, and one without a row sorts after any with one.
TEST_F(OLEDBServerCursorFixture, BookmarksAreRowNumbers) {
  auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", TMSCursorType::ctStatic);
  rs->Open();
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  TRecBookmark first, second, fourth;
  rs->GetNextRecord(rec.get());
  rs->GetBookmark(first);
  rs->GetNextRecord(rec.get());
  rs->GetBookmark(second);
  rs->GetNextRecord(rec.get());
  rs->GetNextRecord(rec.get());
  rs->GetBookmark(fourth);
  EXPECT_EQ(fourth.Order, 4);
  rs->SetToEnd();
  rs->SetToBookmark(&second);
  EXPECT_EQ(Current(*rs), "2 r2");
  rs->GetNextRecord(rec.get());
  EXPECT_EQ(Current(*rs), "3 r3");  // reading goes on from the bookmarked row
  EXPECT_EQ(rs->CompareBookmarks(&first, &fourth), -1);
  EXPECT_EQ(rs->CompareBookmarks(&fourth, &second), 1);
  EXPECT_EQ(rs->CompareBookmarks(&second, &second), 0);
  EXPECT_EQ(rs->CompareBookmarks(&first, nullptr), -1);
  EXPECT_EQ(rs->CompareBookmarks(nullptr, &first), 1);
  rs->Close();
}

// Every type the stand-in carries reads the same through each server
// cursor as through a default result set read in blocks.
TEST_F(OLEDBServerCursorFixture, EveryTypeReadsAsInADefaultResultSet) {
  FConnection.ExecSQL(
      u"CREATE TABLE t (id int PRIMARY KEY, big bigint, flag bit, price decimal(10,2), cost money, ratio float, "
      u"name varchar(20), wide nvarchar(20), note nvarchar(max), raw varbinary(10), tag uniqueidentifier, "
      u"born datetime, d date)");
  FConnection.ExecSQL(
      u"INSERT INTO t VALUES (1, 9000000000, 1, 12.34, 5.5, 0.25, 'abc', N'\u00e9t\u00e9', N'long text', 0x0102FF, "
      u"'D3C1E8A2-52F1-4C7B-9F10-6A2B3C4D5E6F', '2026-12-15 02:03:04.500', '2026-12-15')");
  FConnection.ExecSQL(u"INSERT INTO t (id) VALUES (2)");
  FConnection.ExecSQL(u"INSERT INTO t (id, note) VALUES (3, REPLICATE(N'x', 8000) + REPLICATE(N'y', 1000))");
  const WideString sql = u"SELECT * FROM t ORDER BY id";
  auto plain = NewRecordSet(sql, 2);
  plain->Open();
  const Rows expected = ReadAll(*plain);
  plain->Close();
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[2][8].size(), 9000u);
  for (TMSCursorType type : {TMSCursorType::ctStatic, TMSCursorType::ctKeyset}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto rs = CursorSet(sql, type);
    rs->Open();
    EXPECT_EQ(ReadAll(*rs), expected);
    rs->Close();
  }
  TStandinControl::Instance().DynamicCursors = true;
  auto dynamic = CursorSet(sql, TMSCursorType::ctDynamic);
  dynamic->Open();
  EXPECT_EQ(ReadAll(*dynamic), expected);
  dynamic->Close();
}

TEST_F(OLEDBServerCursorFixture, EmptyStaticCursor) {
  auto rs = CursorSet(u"SELECT n, name FROM s WHERE n > 100", TMSCursorType::ctStatic);
  rs->Open();
  EXPECT_EQ(rs->RecordCount(), 0);
  EXPECT_TRUE(ReadAll(*rs).empty());
  EXPECT_TRUE(ReadBackwards(*rs).empty());
  rs->SetToBegin();
  EXPECT_TRUE(ReadAll(*rs).empty());
  rs->Close();
}

// A provider answers a move by bookmark that finds no row with an error:
// DB_E_BADBOOKMARK for bookmark 1 is the first row of an empty rowset, so
// no row; for any other bookmark it is the provider's error, raised.
TEST_F(OLEDBServerCursorFixture, ABadBookmarkIsNoRowOnlyForTheFirstRow) {
  auto empty = CursorSet(u"SELECT n, name FROM s WHERE n > 100", TMSCursorType::ctStatic);
  empty->Open();
  TRecBookmark first;
  first.Order = 1;
  empty->SetToBookmark(&first);
  EXPECT_TRUE(empty->Eof());
  EXPECT_EQ(empty->RecordCount(), 0);
  EXPECT_TRUE(ReadAll(*empty).empty());
  empty->Close();

  auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", TMSCursorType::ctStatic);
  rs->Open();
  TRecBookmark past;
  past.Order = 9;
  try {
    rs->SetToBookmark(&past);
    FAIL() << "a bookmark past the rows was taken for no row";
  } catch (const EOLEDBError& e) {
    EXPECT_EQ(e.ErrorCode(), com::DB_E_BADBOOKMARK);
  }
  rs->Close();
}

// An offset that moves the start past the rows: the version 7 providers
// refuse it with DB_E_BADSTARTPOSITION where later ones obtain no row. From
// a version 7 client that is the end of the rows, read both ways; from any
// other it is the provider's error, raised.
TEST_F(OLEDBServerCursorFixture, ABadStartPositionIsTheEndOnlyForAVersion7Client) {
  TStandinControl& control = TStandinControl::Instance();
  control.BadStartPastTheRows = true;
  control.ProviderFriendlyName = u"Microsoft OLE DB Provider for SQL Server";
  for (const char16_t* version : {u"07.00.623", u"08.00.2039"}) {
    SCOPED_TRACE(Utf16ToUtf8(version));
    control.ProviderVersion = version;
    Reconnect(FConnection, TMSProvider::prSQL);
    const bool old = FConnection.ClientMajorVer() == 7;
    EXPECT_EQ(FConnection.ClientMajorVer(), old ? 7 : 8);
    auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", TMSCursorType::ctStatic);
    rs->Open();
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    if (old) {
      EXPECT_EQ(ReadAll(*rs), kForwards);
      EXPECT_EQ(Moves(*rs, rec.get(), "pn"), (std::vector<std::string>{"5 r5", "end"}));
      rs->SetToBegin();
      EXPECT_EQ(Moves(*rs, rec.get(), "npn"), (std::vector<std::string>{"1 r1", "end", "1 r1"}));
    } else {
      rs->SetToEnd();
      EXPECT_EQ(Moves(*rs, rec.get(), "p"), std::vector<std::string>{"5 r5"});
      try {
        rs->GetNextRecord(rec.get());
        FAIL() << "a start past the rows was taken for the end";
      } catch (const EOLEDBError& e) {
        EXPECT_EQ(e.ErrorCode(), com::DB_E_BADSTARTPOSITION);
      }
    }
    rs->Close();
  }
}

// Both refusals happen before anything reaches the provider's rows: a
// server cursor, or a base table written through its rowset, on a
// connection in disconnected mode (which holds no session between
// requests); a statement without rows asked to open as a result (it has run).
TEST_F(OLEDBServerCursorFixture, RefusedOpens) {
  const struct {
    const char* Name;
    TMSCursorType Type;
    const char16_t* SQL;
    bool Disconnected;
    const char16_t* Refusal;
  } cases[] = {
      {"static", TMSCursorType::ctStatic, u"SELECT n FROM s", true, u"DisconnectedMode not allowed for server cursors"},
      {"keyset", TMSCursorType::ctKeyset, u"SELECT n FROM s", true, u"DisconnectedMode not allowed for server cursors"},
      {"dynamic", TMSCursorType::ctDynamic, u"SELECT n FROM s", true,
       u"DisconnectedMode not allowed for server cursors"},
      {"base table", TMSCursorType::ctBaseTable, u"", true, u"DisconnectedMode not allowed for server cursors"},
      {"no rows", TMSCursorType::ctDefaultResultSet, u"UPDATE s SET name = 'x' WHERE n = 1", false,
       u"SQL statement doesn't return rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FConnection.SetDisconnectedMode(c.Disconnected);
    auto rs = CursorSet(c.SQL, c.Type);
    if (c.Type == TMSCursorType::ctBaseTable) {
      rs->SetProp(propBaseTableName, Variant(WideString(u"s")));
      rs->SetProp(propReadOnly, Variant(false));
      rs->SetProp(propCursorUpdate, Variant(true));
    }
    TStandinControl::Instance().TakeLog();
    try {
      rs->Open();
      FAIL() << "opened";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Refusal);
    }
    EXPECT_FALSE(rs->Active());
    if (c.Disconnected) {
      for (const std::string& call : TStandinControl::Instance().TakeLog())
        EXPECT_TRUE(call.rfind("Execute", 0) != 0 && call.rfind("OpenRowset", 0) != 0) << call;
    }
    FConnection.SetDisconnectedMode(false);
  }
  EXPECT_EQ(TableRows("SELECT name FROM s WHERE n = 1"), std::vector<std::string>{"x"});
  // A default result set reads on a connection in disconnected mode.
  FConnection.SetDisconnectedMode(true);
  auto ordinary = CursorSet(u"SELECT n, name FROM s WHERE n > 1 ORDER BY n", TMSCursorType::ctDefaultResultSet);
  ordinary->Open();
  EXPECT_EQ(ReadAll(*ordinary).size(), 4u);
  ordinary->Close();
  FConnection.SetDisconnectedMode(false);
}

// A dynamic cursor this server does not open comes back as a keyset one:
// the record set learns it through its event and reads the keyset.
TEST_F(OLEDBServerCursorFixture, DynamicDowngradedToKeysetIsReported) {
  auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", TMSCursorType::ctDynamic);
  rs->Open();
  EXPECT_EQ(FChanges, std::vector<TMSCursorType>{TMSCursorType::ctKeyset});
  EXPECT_EQ(rs->CursorType(), TMSCursorType::ctKeyset);
  EXPECT_EQ(rs->RecordCount(), 5);
  EXPECT_EQ(ReadAll(*rs), kForwards);
  rs->Close();
}

// A dynamic cursor has no bookmarks and no count: it moves through the
// provider's own position, backwards as well as forwards, turning round on
// any row and at either end.
TEST_F(OLEDBServerCursorFixture, DynamicCursorReadsBothWays) {
  TStandinControl::Instance().DynamicCursors = true;
  auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", TMSCursorType::ctDynamic);
  rs->Open();
  EXPECT_TRUE(FChanges.empty());
  EXPECT_EQ(rs->RecordCount(), -1);
  ExpectReadBothWaysUncounted(*rs);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  const auto move = [&](bool back) { return Move(*rs, rec.get(), back); };
  // From before the first row (where ReadBackwards left it), turning round on rows.
  EXPECT_EQ(move(false), "1 r1");
  EXPECT_EQ(move(false), "2 r2");
  EXPECT_EQ(move(false), "3 r3");
  EXPECT_EQ(move(true), "2 r2");
  EXPECT_EQ(move(true), "1 r1");
  EXPECT_EQ(move(true), "end");
  EXPECT_TRUE(rs->Bof());
  EXPECT_EQ(move(false), "1 r1");
  EXPECT_EQ(move(false), "2 r2");
  // At the end and back: the last row again.
  rs->SetToEnd();
  EXPECT_EQ(move(true), "5 r5");
  EXPECT_EQ(move(false), "end");
  EXPECT_TRUE(rs->Eof());
  EXPECT_EQ(move(true), "5 r5");
  EXPECT_EQ(move(true), "4 r4");
  rs->SetToBegin();
  EXPECT_EQ(move(false), "1 r1");
  rs->Close();
}

TEST_F(OLEDBServerCursorFixture, EmptyDynamicCursor) {
  TStandinControl::Instance().DynamicCursors = true;
  auto rs = CursorSet(u"SELECT n, name FROM s WHERE n > 100", TMSCursorType::ctDynamic);
  rs->Open();
  EXPECT_TRUE(ReadAll(*rs).empty());
  EXPECT_TRUE(ReadBackwards(*rs).empty());
  rs->SetToBegin();
  EXPECT_TRUE(ReadAll(*rs).empty());
  rs->Close();
}

// A server cursor's rows are reached by bookmark only: a rowset without
// IRowsetLocate cannot be read as one.
TEST_F(OLEDBServerCursorFixture, CursorWithoutBookmarksIsRefused) {
  TStandinControl::Instance().RowsetLocate = false;
  auto rs = CursorSet(u"SELECT n FROM s", TMSCursorType::ctKeyset);
  try {
    rs->Open();
    FAIL() << "opened";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Recordset does not support bookmarks, which are required for fetching data");
  }
  rs->Close();
}

// Smart fetch reads with statements of its own, a server cursor one
// positioned row at a time: each server cursor type (and a base table
// written through, read as a dynamic cursor) refuses it before any rowset
// is opened. Off again, the same record set opens.
TEST_F(OLEDBServerCursorFixture, SmartFetchIsRefusedOnServerCursors) {
  TStandinControl::Instance().DynamicCursors = true;
  for (TMSCursorType type :
       {TMSCursorType::ctStatic, TMSCursorType::ctKeyset, TMSCursorType::ctDynamic, TMSCursorType::ctBaseTable}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", type);
    if (type == TMSCursorType::ctBaseTable) {
      rs->SetSQL(u"");
      rs->SetProp(propBaseTableName, Variant(WideString(u"s")));
      rs->SetProp(propReadOnly, Variant(false));
      rs->SetProp(propCursorUpdate, Variant(true));
    }
    TCustomMSSQLGenerator generator(&NewGeneratorServiceOf<TRecordSetGeneratorService>);
    generator.SetIRecordSet(rs.get());
    rs->SQLGenerator = &generator;
    rs->SetSmartFetchState(TSmartFetchState::sfMetaInfo);
    TStandinControl::Instance().TakeLog();
    try {
      rs->Open();
      FAIL() << "opened";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"The SmartFetch mode not allowed for server cursors");
    }
    EXPECT_FALSE(rs->Active());
    for (const std::string& call : TStandinControl::Instance().TakeLog())
      EXPECT_TRUE(call.rfind("Execute", 0) != 0 && call.rfind("OpenRowset", 0) != 0) << call;
    rs->SetSmartFetchState(TSmartFetchState::sfNone);
    rs->Open();
    EXPECT_EQ(ReadAll(*rs), kForwards);
    rs->Close();
    rs->SQLGenerator = nullptr;
  }
}

// A writable keyset or dynamic cursor is written through its own rowset,
// on the handle of the row it read: only the fields changed, every field
// (but the bookmark) when none changed, each change made final by
// IRowsetUpdate; the rows read next are those after the deleted one.
TEST_F(OLEDBServerCursorFixture, WritableCursorsWriteThroughTheirRowset) {
  using V = std::vector<std::string>;
  for (TMSCursorType type : {TMSCursorType::ctKeyset, TMSCursorType::ctDynamic}) {
    SCOPED_TRACE(static_cast<int>(type));
    FillRows();
    auto rs = OpenWritable(type);
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->GetNextRecord(rec.get());
    rs->GetNextRecord(rec.get());
    ASSERT_EQ(Current(*rs), "2 r2");
    TStandinControl::Instance().TakeLog();
    Edit(*rs, rec.get(), u"two");
    EXPECT_EQ(ChangeCalls(), (V{"SetData 2 [2] 'two'", "Update 2"}));
    EXPECT_EQ(Current(*rs), "2 two");
    Edit(*rs, rec.get(), nullptr);
    EXPECT_EQ(ChangeCalls(), (V{"SetData 2 [1] 2", "SetData 2 [2] 'two'", "Update 2"}));

    rs->GetNextRecord(rec.get());
    ASSERT_EQ(Current(*rs), "3 r3");
    TStandinControl::Instance().TakeLog();
    rs->DeleteRecord();
    EXPECT_EQ(ChangeCalls(), (V{"DeleteRows 3", "Update 3"}));
    rs->GetNextRecord(rec.get());
    EXPECT_EQ(Current(*rs), "4 r4");

    TStandinControl::Instance().TakeLog();
    Append(*rs, rec.get(), 6);
    EXPECT_EQ(ChangeCalls(), (V{"InsertRow [1] 6", "SetData 6 [2] 'r6'", "Update 6"}));
    // The new row is the one held: it can be changed at once.
    Edit(*rs, rec.get(), u"six");
    EXPECT_EQ(ChangeCalls(), (V{"SetData 6 [2] 'six'", "Update 6"}));
    // Read again from the start, the cursor shows its own changes.
    rs->SetToBegin();
    EXPECT_EQ(ReadAll(*rs), (Rows{{"1", "r1"}, {"2", "two"}, {"4", "r4"}, {"5", "r5"}, {"6", "six"}}));
    rs->Close();
    EXPECT_EQ(TableRows("SELECT n, name FROM s ORDER BY n"), (V{"1 r1", "2 two", "4 r4", "5 r5", "6 six"}));
  }
}

// A change the provider refuses to make final (a duplicate key) is undone
// for the row before the error passes on: neither the table nor the cursor
// keeps it, and the cursor reads on.
TEST_F(OLEDBServerCursorFixture, ARefusedCursorWriteIsUndone) {
  using V = std::vector<std::string>;
  for (TMSCursorType type : {TMSCursorType::ctKeyset, TMSCursorType::ctDynamic}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto rs = OpenWritable(type);
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->GetNextRecord(rec.get());
    rs->GetNextRecord(rec.get());
    TStandinControl::Instance().TakeLog();
    rs->GetRecord(rec.get());
    rs->EditRecord(rec.get());
    rs->PutFieldAsVariant(*rs->FieldByName(u"n"), rec.get(), Variant(int32_t{1}));
    EXPECT_THROW(rs->PostRecord(rec.get()), Exception);
    EXPECT_EQ(ChangeCalls(), (V{"SetData 2 [1] 1", "Update 2", "Undo 2"}));
    rs->CancelRecord(rec.get());
    EXPECT_EQ(Current(*rs), "2 r2");

    rs->InitRecord(rec.get());
    rs->PutFieldAsVariant(*rs->FieldByName(u"n"), rec.get(), Variant(int32_t{3}));
    EXPECT_THROW(rs->AppendRecord(rec.get()), Exception);
    EXPECT_EQ(ChangeCalls(), (V{"InsertRow [1] 3", "Update 6", "Undo 6"}));
    rs->SetToBegin();
    EXPECT_EQ(ReadAll(*rs), kForwards);
    rs->Close();
    EXPECT_EQ(TableRows("SELECT n, name FROM s ORDER BY n"), (V{"1 r1", "2 r2", "3 r3", "4 r4", "5 r5"}));
  }
}

// A computed column of a writable cursor is read but never written, not
// even by the forced pass of a record posted without a change.
TEST_F(OLEDBServerCursorFixture, ACursorsComputedColumnIsNeverWritten) {
  for (TMSCursorType type : {TMSCursorType::ctKeyset, TMSCursorType::ctDynamic}) {
    SCOPED_TRACE(static_cast<int>(type));
    TStandinControl::Instance().DynamicCursors = type == TMSCursorType::ctDynamic;
    auto rs = CursorSet(u"SELECT n, name, n * 10 AS tenfold FROM s ORDER BY n", type);
    rs->Open();
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->GetNextRecord(rec.get());
    ASSERT_EQ(Current(*rs), "1 r1 10");
    EXPECT_TRUE(rs->FieldByName(u"tenfold")->ReadOnly);
    TStandinControl::Instance().TakeLog();
    Edit(*rs, rec.get(), nullptr);
    EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"SetData 1 [1] 1", "SetData 1 [2] 'r1'", "Update 1"}));
    rs->Close();
  }
  EXPECT_EQ(TableRows("SELECT n, name FROM s WHERE n = 1"), std::vector<std::string>{"1 r1"});
}

// A dynamic cursor the server opens as a keyset one stays writable when the
// rowset it got takes changes.
TEST_F(OLEDBServerCursorFixture, ADynamicCursorOpenedAsKeysetStaysWritable) {
  auto rs = CursorSet(u"SELECT n, name FROM s ORDER BY n", TMSCursorType::ctDynamic);
  rs->Open();
  EXPECT_EQ(FChanges, std::vector<TMSCursorType>{TMSCursorType::ctKeyset});
  EXPECT_FALSE(rs->ReadOnly());
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  TStandinControl::Instance().TakeLog();
  Edit(*rs, rec.get(), u"one");
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"SetData 1 [2] 'one'", "Update 1"}));
  rs->Close();
  EXPECT_EQ(TableRows("SELECT name FROM s WHERE n = 1"), std::vector<std::string>{"one"});
}

// After an insert the provider holds the new row: the last row, read as
// the append went to the end and still cached before the new record, is not
// written through that handle.
TEST_F(OLEDBServerCursorFixture, ACursorRecordNotHeldIsNotWritten) {
  auto rs = OpenWritable(TMSCursorType::ctKeyset);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  rs->InitRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"n"), rec.get(), Variant(int32_t{6}));
  rs->AppendRecord(rec.get());
  rs->GetPriorRecord(rec.get());
  ASSERT_EQ(Current(*rs), "5 r5");
  TStandinControl::Instance().TakeLog();
  try {
    Edit(*rs, rec.get(), u"lost");
    FAIL() << "written through another row's handle";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"The provider holds another row than the record to change; read the record again");
  }
  EXPECT_TRUE(ChangeCalls().empty());
  rs->Close();
  EXPECT_EQ(TableRows("SELECT n, name FROM s WHERE n IN (5, 6) ORDER BY n"),
            (std::vector<std::string>{"5 r5", "6 NULL"}));
}

// Writes through a cursor's rowset belong to the connection's transaction:
// kept by a commit, gone after a rollback, and lasting at once without one.
TEST_F(OLEDBServerCursorFixture, CursorWritesFollowTheTransaction) {
  TKdTransaction* transaction = FConnection.GetInternalTransaction();
  for (TMSCursorType type : {TMSCursorType::ctKeyset, TMSCursorType::ctDynamic})
    for (const char* mode : {"autocommit", "commit", "rollback"}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " " + mode);
      FillRows();
      const bool manual = std::string(mode) != "autocommit";
      if (manual) transaction->StartTransaction();
      auto rs = OpenWritable(type);
      std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
      rs->GetNextRecord(rec.get());
      Edit(*rs, rec.get(), u"one");
      rs->InitRecord(rec.get());
      rs->PutFieldAsVariant(*rs->FieldByName(u"n"), rec.get(), Variant(int32_t{7}));
      rs->AppendRecord(rec.get());
      rs->Close();
      if (std::string(mode) == "commit") transaction->Commit();
      if (std::string(mode) == "rollback") transaction->Rollback();
      const std::vector<std::string> kept{"1 one", "7 NULL"}, undone{"1 r1"};
      EXPECT_EQ(TableRows("SELECT n, name FROM s WHERE n IN (1, 7) ORDER BY n"),
                std::string(mode) == "rollback" ? undone : kept);
    }
}

// A cursor whose rowset takes no changes (the provider refused them) leaves
// them to the record set's owner, as generated SQL.
TEST_F(OLEDBServerCursorFixture, ACursorWithoutRowsetChangesLeavesThemToTheOwner) {
  TStandinControl::Instance().RefuseProperty(com::DBPROPSET_ROWSET, com::DBPROP_IRowsetUpdate);
  auto rs = OpenWritable(TMSCursorType::ctKeyset);
  int updates = 0;
  rs->OnUpdate = [&updates](void*) { ++updates; };
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  TStandinControl::Instance().TakeLog();
  Edit(*rs, rec.get(), u"one");
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(ChangeCalls().empty());
  rs->Close();
}

// A base table written through its rowset is read as a dynamic cursor: one
// row at a time through the provider's position, both ways, uncounted. A row
// read again going back is held again, so its change lands on it, and the
// changes read back through the same rowset.
TEST_F(OLEDBServerCursorFixture, AWritableBaseTableReadsAsADynamicCursor) {
  auto rs = BaseTable(false, true);
  EXPECT_EQ(rs->CursorType(), TMSCursorType::ctBaseTable);
  EXPECT_EQ(rs->EffectiveCursorType(), TMSCursorType::ctDynamic);
  EXPECT_TRUE(rs->IsServerCursor());
  EXPECT_FALSE(rs->IsStaticOrKeysetCursor());
  ExpectReadBothWaysUncounted(*rs);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  using Reached = std::vector<std::string>;
  EXPECT_EQ(Moves(*rs, rec.get(), "nnnp"), (Reached{"1 r1", "2 r2", "3 r3", "2 r2"}));
  TStandinControl::Instance().TakeLog();
  Edit(*rs, rec.get(), u"two");
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"SetData 2 [2] 'two'", "Update 2"}));
  EXPECT_EQ(Moves(*rs, rec.get(), "npnn"), (Reached{"3 r3", "2 two", "3 r3", "4 r4"}));
  rs->DeleteRecord();
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"DeleteRows 4", "Update 4"}));
  // The deleted row's neighbours, either way.
  EXPECT_EQ(Moves(*rs, rec.get(), "np"), (Reached{"5 r5", "3 r3"}));
  rs->SetToEnd();
  Append(*rs, rec.get(), 6);
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"InsertRow [1] 6", "SetData 6 [2] 'r6'", "Update 6"}));
  rs->SetToBegin();
  const Rows written = {{"1", "r1"}, {"2", "two"}, {"3", "r3"}, {"5", "r5"}, {"6", "r6"}};
  EXPECT_EQ(ReadAll(*rs), written);
  EXPECT_EQ(ReadBackwards(*rs), (Rows{{"6 r6"}, {"5 r5"}, {"3 r3"}, {"2 two"}, {"1 r1"}}));
  rs->Close();
  EXPECT_EQ(TableRows("SELECT n, name FROM s ORDER BY n"),
            (std::vector<std::string>{"1 r1", "2 two", "3 r3", "5 r5", "6 r6"}));
}

// An appended row is the current one, at the end: reading on finds the end
// and reading back the rows before it, each row once either way, after one
// append and after a second. So for a dynamic cursor (whose provider position
// lies just before the new row) and a keyset cursor (positioned from the new
// row's bookmark, which a bookmark taken of it keeps), in autocommit mode and
// in a transaction, and for a writable base table (which has a session of its
// own, outside the connection's transaction).
TEST_F(OLEDBServerCursorFixture, ReadingGoesOnFromAnAppendedRow) {
  using Reached = std::vector<std::string>;
  TKdTransaction* transaction = FConnection.GetInternalTransaction();
  const struct {
    const char* Name;
    TMSCursorType Type;
    bool Transaction;
  } cases[] = {{"dynamic cursor, autocommit", TMSCursorType::ctDynamic, false},
               {"dynamic cursor, in a transaction", TMSCursorType::ctDynamic, true},
               {"keyset cursor, autocommit", TMSCursorType::ctKeyset, false},
               {"keyset cursor, in a transaction", TMSCursorType::ctKeyset, true},
               {"base table", TMSCursorType::ctBaseTable, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool keyset = c.Type == TMSCursorType::ctKeyset;
    FillRows();
    if (c.Transaction) transaction->StartTransaction();
    auto rs = c.Type == TMSCursorType::ctBaseTable ? BaseTable(false, true) : OpenWritable(c.Type);
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    EXPECT_EQ(Moves(*rs, rec.get(), "nn"), (Reached{"1 r1", "2 r2"}));
    Append(*rs, rec.get(), 6);
    EXPECT_EQ(Current(*rs), "6 r6");
    TRecBookmark sixth;
    rs->GetBookmark(sixth);
    if (keyset) {
      EXPECT_EQ(sixth.Order, 6);
    }
    EXPECT_EQ(Moves(*rs, rec.get(), "nppnn"), (Reached{"end", "6 r6", "5 r5", "6 r6", "end"}));
    Append(*rs, rec.get(), 7);
    EXPECT_EQ(Moves(*rs, rec.get(), "pnnp"), (Reached{"6 r6", "7 r7", "end", "7 r7"}));
    EXPECT_EQ(Moves(*rs, rec.get(), "ppp"), (Reached{"6 r6", "5 r5", "4 r4"}));
    EXPECT_EQ(rs->RecordCount(), keyset ? 7 : -1);
    if (keyset) {
      rs->SetToBookmark(&sixth);
      EXPECT_EQ(Current(*rs), "6 r6");
      EXPECT_EQ(Moves(*rs, rec.get(), "np"), (Reached{"7 r7", "6 r6"}));
    }
    rs->SetToBegin();
    const Rows all = {{"1", "r1"}, {"2", "r2"}, {"3", "r3"}, {"4", "r4"}, {"5", "r5"}, {"6", "r6"}, {"7", "r7"}};
    EXPECT_EQ(ReadAll(*rs), all);
    rs->Close();
    if (c.Transaction) transaction->Commit();
    EXPECT_EQ(TableRows("SELECT n FROM s WHERE n > 5 ORDER BY n"), (Reached{"6", "7"}));
  }
}

// Appended to an empty keyset cursor, the new row is its only one: reading
// on either way finds an end, and the row comes back from there.
TEST_F(OLEDBServerCursorFixture, ReadingGoesOnFromARowAppendedToAnEmptyKeysetCursor) {
  using Reached = std::vector<std::string>;
  FConnection.ExecSQL(u"DELETE FROM s");
  auto rs = OpenWritable(TMSCursorType::ctKeyset);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  EXPECT_EQ(Moves(*rs, rec.get(), "n"), (Reached{"end"}));
  Append(*rs, rec.get(), 1);
  EXPECT_EQ(Moves(*rs, rec.get(), "npnpp"), (Reached{"end", "1 r1", "end", "1 r1", "end"}));
  rs->Close();
}

// How a base table is read is fixed when it opens: made writable or
// read-only while open, it reads on as it began, and the change takes
// effect at the next open.
TEST_F(OLEDBServerCursorFixture, ReadOnlyChangedOnAnOpenBaseTableTakesEffectAtTheNextOpen) {
  using Reached = std::vector<std::string>;
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only, made writable" : "writable, made read-only");
    const TMSCursorType writable = TMSCursorType::ctDynamic, notWritable = TMSCursorType::ctBaseTable;
    auto rs = BaseTable(readOnly, true);
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    EXPECT_EQ(Moves(*rs, rec.get(), "nn"), (Reached{"1 r1", "2 r2"}));
    rs->SetProp(propReadOnly, Variant(!readOnly));
    EXPECT_EQ(rs->EffectiveCursorType(), readOnly ? notWritable : writable);
    EXPECT_EQ(Moves(*rs, rec.get(), "nnpp"), (Reached{"3 r3", "4 r4", "3 r3", "2 r2"}));
    EXPECT_EQ(ReadBackwards(*rs), kBackwards);
    rs->Close();
    EXPECT_EQ(rs->EffectiveCursorType(), readOnly ? writable : notWritable);
    rs->Open();
    EXPECT_EQ(rs->EffectiveCursorType(), readOnly ? writable : notWritable);
    EXPECT_EQ(ReadAll(*rs), kForwards);
    EXPECT_EQ(rs->RecordCount(), readOnly ? -1 : 5);
    EXPECT_EQ(ReadBackwards(*rs), kBackwards);
    rs->Close();
  }
}

// Read-only, or with CursorUpdate off (changes then go to the owner), a base
// table keeps the block read: its rows come forwards into the cache, counted
// as they come, and are read backwards from there.
TEST_F(OLEDBServerCursorFixture, ABaseTableNotWrittenThroughItsRowsetKeepsTheBlockRead) {
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "CursorUpdate off");
    auto rs = BaseTable(readOnly, readOnly);
    EXPECT_EQ(rs->EffectiveCursorType(), TMSCursorType::ctBaseTable);
    EXPECT_FALSE(rs->IsServerCursor());
    EXPECT_EQ(ReadAll(*rs), kForwards);
    EXPECT_EQ(rs->RecordCount(), 5);
    EXPECT_EQ(ReadBackwards(*rs), kBackwards);
    rs->Close();
  }
}

// A provider that will not fetch backwards on the base table's rowset: the
// table still reads forwards, and a move back raises the provider's error
// instead of showing another row; the record set then reads no further: its
// rowset went with the failure, so a move on raises that error again rather
// than show an end.
TEST_F(OLEDBServerCursorFixture, AWritableBaseTableThatCannotMoveBackRaisesTheProvidersError) {
  TStandinControl::Instance().RefuseProperty(com::DBPROPSET_ROWSET, com::DBPROP_CANFETCHBACKWARDS);
  auto rs = BaseTable(false, true);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  EXPECT_EQ(Moves(*rs, rec.get(), "nn"), (std::vector<std::string>{"1 r1", "2 r2"}));
  const auto raised = [&rs, &rec](void (TOLEDBRecordSet::*move)(void*)) {
    try {
      (rs.get()->*move)(rec.get());
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string refusal = raised(&TOLEDBRecordSet::GetPriorRecord);
  EXPECT_NE(refusal, "no error");
  EXPECT_EQ(raised(&TOLEDBRecordSet::GetNextRecord), refusal);
  rs->Close();
}

}  // namespace
}  // namespace tarnell

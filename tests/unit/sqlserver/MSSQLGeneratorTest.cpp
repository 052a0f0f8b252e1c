// The T-SQL update-SQL generator over a record set read from the test
// server: the exact texts of every statement and where their markers stand,
// for a table with an identity column, a composite key, a row version and a
// large value; the texts that need no table (record count, empty table).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/KdProps.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLGenerator.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// Buffers and SQL the test chooses.
class TestService : public TSQLGeneratorService {
 public:
  void* GetOldRecBuf() override { return Old; }
  void* GetNewRecBuf() override { return New; }
  WideString BaseSQL() override { return SQL; }
  WideString FinalSQL() override { return SQL; }
  WideString FilterSQL() override { return {}; }
  void* Old = nullptr;
  void* New = nullptr;
  WideString SQL;
};

using RecBuf = std::unique_ptr<uint8_t[], void (*)(uint8_t*)>;

// What follows an UPDATE and a DELETE: the rows they changed, into an output.
const WideString RowCount = u";\r\nSET ? = @@ROWCOUNT";

// A record set over table g, positioned on its first row, with a generator,
// and an old and a new copy of that row.
struct Fixture {
  explicit Fixture(const Server& server, const WideString& select = u"SELECT id, k1, k2, name, rv, pic FROM g")
      : c(Connected(server)), old(nullptr, &TData::FreeRecBuf), fresh(nullptr, &TData::FreeRecBuf) {
    c->ExecSQL(
        u"CREATE TABLE g (id int IDENTITY, k1 int NOT NULL, k2 nvarchar(10) NOT NULL, name nvarchar(20), "
        u"rv rowversion, pic varbinary(max), PRIMARY KEY (k1, k2))");
    c->ExecSQL(u"INSERT INTO g (k1, k2, name, pic) VALUES (1, N'a', N'one', 0x0102)");
    c->ExecSQL(u"CREATE TABLE h (a int, b nvarchar(10), m nvarchar(max))");
    rs = NewOn<TTDS7RecordSet>(*c, select);
    rs->Open();
    old.reset(rs->AllocRecBuf());
    fresh.reset(rs->AllocRecBuf());
    rs->GetNextRecord(old.get());
    rs->GetRecord(fresh.get());
    generator = std::make_unique<TCustomMSSQLGenerator>(&NewGeneratorServiceOf<TestService>);
    generator->SetIRecordSet(rs.get());
    Service().Old = old.get();
    Service().New = fresh.get();
    Service().SQL = select;
  }
  TestService& Service() { return static_cast<TestService&>(generator->Service()); }
  void Set(const char16_t* field, const Variant& value) { rs->PutFieldAsVariant(*rs->FieldByName(field), fresh.get(), value); }
  void SetOld(const char16_t* field, const Variant& value) { rs->PutFieldAsVariant(*rs->FieldByName(field), old.get(), value); }
  void Null(const char16_t* field) { rs->SetNull(*rs->FieldByName(field), fresh.get(), true); }

  // The statement, and each marker as "name@position" (0-based in the text,
  // "old " in front of old values, "out " for an output parameter).
  WideString Generate(TStatementType type, std::vector<std::string>* markers = nullptr, int32_t index = -1) {
    TRwParamsInfo info;
    WideString sql = generator->GenerateSQL(info, type, true, index);
    if (markers) {
      markers->clear();
      for (int i = 0; i < info.Count(); ++i) {
        const TRwParamInfo& p = info.Items(i);
        const int32_t at = generator->GetParamOffset(p) + p.StartPosition - 1;
        const WideString marker = sql.substr(size_t(at), size_t(p.EndPosition - p.StartPosition));
        markers->push_back(std::string(p.Old ? "old " : "") +
                           (p.ParamType == TParamDirection::pdInputOutput ? "out " : "") +
                           (p.RowCount ? "rows " : "") + Utf16ToUtf8(p.ParamName) +
                           "@" + std::to_string(at) + "=" + Utf16ToUtf8(marker));
      }
    }
    return sql;
  }

  std::unique_ptr<TMSSQLConnection> c;
  std::unique_ptr<TTDS7RecordSet> rs;
  RecBuf old, fresh;
  std::unique_ptr<TCustomMSSQLGenerator> generator;
};

}  // namespace

// INSERT writes every assigned column, reads the identity back through an
// output parameter, and without any column becomes DEFAULT VALUES.
TEST(TCustomMSSQLGenerator, InsertTexts) {
  Server server;
  Fixture f(server);
  f.rs->SetProp(propKeyFields, WideString(u"k1;k2"));
  f.Null(u"id");
  std::vector<std::string> markers;
  EXPECT_EQ(f.Generate(TStatementType::_stInsert, &markers),
            u"INSERT INTO g\r\n  (k1, k2, name, pic)\r\nVALUES\r\n  (?, ?, ?, ?)\r\nSET ? = SCOPE_IDENTITY()");
  EXPECT_EQ(markers, (std::vector<std::string>{"k1@49=?", "k2@52=?", "name@55=?", "pic@58=?", "out id@66=?"}));
  EXPECT_TRUE(f.generator->UseParamType());
  // The server assigns the identity: a value the record holds is not written.
  f.Set(u"id", Variant(int32_t{5}));
  EXPECT_EQ(f.Generate(TStatementType::_stInsert, &markers),
            u"INSERT INTO g\r\n  (k1, k2, name, pic)\r\nVALUES\r\n  (?, ?, ?, ?)\r\nSET ? = SCOPE_IDENTITY()");

  // Named markers, and a row of a batch.
  f.generator->SubstituteParamName = false;
  EXPECT_EQ(f.Generate(TStatementType::_stInsert, &markers, 0),
            u"INSERT INTO g\r\n  (k1, k2, name, pic)\r\nVALUES\r\n  (:P_0_k1, :P_0_k2, :P_0_name, :P_0_pic)\r\n"
            u"SET :id = SCOPE_IDENTITY()");
  EXPECT_EQ(markers[2], "P_0_name@67=:P_0_name");
  EXPECT_EQ(markers[4], "out id@93=:id");
  f.generator->SubstituteParamName = true;

  f.generator->LastIdentityValueFunction = TMSLastIdentityValueFunction::vfIdentCurrent;
  for (const char16_t* field : {u"k1", u"k2", u"name", u"pic"}) f.Null(field);
  EXPECT_EQ(f.Generate(TStatementType::_stInsert, &markers),
            u"INSERT INTO g DEFAULT VALUES\r\nSET ? = IDENT_CURRENT(N'g')");
  EXPECT_EQ(markers, (std::vector<std::string>{"out id@34=?"}));

  // A keyset cursor reads no identity back.
  f.rs->SetProp(propCursorType, int32_t(TMSCursorType::ctKeyset));
  EXPECT_EQ(f.Generate(TStatementType::_stInsert), u"INSERT INTO g DEFAULT VALUES");
  EXPECT_FALSE(f.generator->UseParamType());

  // With InsertAllSetFields a field assigned null is written too.
  f.rs->Close();
  f.rs->SetProp(propInsertAllSetFields, true);
  f.rs->Open();
  f.fresh = NewRecBuf(*f.rs);  // the records are longer now: they carry the changed bits
  f.Service().New = f.fresh.get();
  f.rs->InitRecord(f.fresh.get());
  f.rs->CreateComplexFields(f.fresh.get(), true);
  f.Set(u"k1", Variant(int32_t{7}));
  f.Set(u"name", Variant::Null());
  EXPECT_EQ(f.Generate(TStatementType::_stInsert), u"INSERT INTO g\r\n  (k1, name)\r\nVALUES\r\n  (?, ?)");
  f.rs->FreeComplexFields(f.fresh.get(), true);
}

// UPDATE writes the changed columns only and finds the row by the old key
// values; a key that was null is tested with IS NULL; nothing changed gives
// no statement. UPDATE and DELETE give the rows they changed in an output.
TEST(TCustomMSSQLGenerator, UpdateDeleteAndLockTexts) {
  Server server;
  Fixture f(server);
  f.rs->SetProp(propKeyFields, WideString(u"k1, k2"));  // "," splits as ";" does
  std::vector<std::string> markers;
  EXPECT_EQ(f.Generate(TStatementType::_stUpdate, &markers), u"");
  EXPECT_TRUE(markers.empty());

  f.Set(u"name", Variant(WideString(u"uno")));
  EXPECT_EQ(f.Generate(TStatementType::_stUpdate, &markers),
            u"UPDATE g\r\nSET\r\n  name = ?\r\nWHERE\r\n  k1 = ? AND k2 = ?" + RowCount);
  EXPECT_EQ(markers, (std::vector<std::string>{"name@24=?", "old Old_k1@41=?", "old Old_k2@52=?",
                                               "rows Rows_Changed@60=?"}));

  f.rs->SetNull(*f.rs->FieldByName(u"k2"), f.old.get(), true);
  f.Null(u"k2");
  EXPECT_EQ(f.Generate(TStatementType::_stUpdate, &markers),
            u"UPDATE g\r\nSET\r\n  name = ?\r\nWHERE\r\n  k1 = ? AND k2 IS NULL" + RowCount);
  EXPECT_EQ(markers.size(), 3u);
  f.SetOld(u"k2", Variant(WideString(u"a")));
  f.Set(u"k2", Variant(WideString(u"a")));

  EXPECT_EQ(f.Generate(TStatementType::_stDelete, &markers),
            u"DELETE FROM g\r\nWHERE\r\n  k1 = ? AND k2 = ?" + RowCount);
  EXPECT_EQ(markers, (std::vector<std::string>{"old Old_k1@29=?", "old Old_k2@40=?", "rows Rows_Changed@48=?"}));
  EXPECT_EQ(f.Generate(TStatementType::_stLock, &markers),
            u"SELECT * FROM g\r\nWITH (UPDLOCK, ROWLOCK, HOLDLOCK)\r\nWHERE\r\n  k1 = ? AND k2 = ?");
  f.generator->LockObject = TMSLockObjectI::iloTable;
  f.generator->LockType = TMSLockTypeI::iltExclusive;
  EXPECT_EQ(f.Generate(TStatementType::_stLock), u"SELECT * FROM g\r\nWITH (TABLOCKX, HOLDLOCK)\r\nWHERE\r\n  1 = 0");

  // Without a key list the identity column finds the row.
  f.rs->SetProp(propKeyFields, WideString());
  EXPECT_EQ(f.Generate(TStatementType::_stDelete, &markers), u"DELETE FROM g\r\nWHERE\r\n  id = ?" + RowCount);
  EXPECT_EQ(markers, (std::vector<std::string>{"old Old_id@29=?", "rows Rows_Changed@37=?"}));
}

// Optimistic UPDATE and DELETE: the row version joins the key where the
// result holds it, else (and always under value comparison) every other
// value that is no large one (the identity too), a NULL as IS NULL; the lock
// stays by key.
TEST(TCustomMSSQLGenerator, OptimisticConditions) {
  Server server;
  struct TCase {
    const char16_t* Select;
    TRowCheck Check;
    bool NameNull;
    const char16_t* Condition;
  };
  const char16_t* withVersion = u"SELECT id, k1, k2, name, rv, pic FROM g";
  const char16_t* withoutVersion = u"SELECT id, k1, k2, name, pic FROM g";
  const TCase cases[] = {
      {withVersion, TRowCheck::rcNone, false, u"k1 = ? AND k2 = ?"},
      {withVersion, TRowCheck::rcRowVersion, false, u"k1 = ? AND k2 = ? AND rv = ?"},
      {withVersion, TRowCheck::rcValues, false, u"k1 = ? AND k2 = ? AND id = ? AND name = ?"},
      {withoutVersion, TRowCheck::rcRowVersion, false, u"k1 = ? AND k2 = ? AND id = ? AND name = ?"},
      {withoutVersion, TRowCheck::rcRowVersion, true, u"k1 = ? AND k2 = ? AND id = ? AND name IS NULL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Condition));
    Fixture f(server, c.Select);
    f.rs->SetProp(propKeyFields, WideString(u"k1, k2"));
    f.generator->RowCheck = c.Check;
    if (c.NameNull) f.rs->SetNull(*f.rs->FieldByName(u"name"), f.old.get(), true);
    f.Set(u"name", Variant(WideString(u"uno")));
    EXPECT_EQ(f.Generate(TStatementType::_stUpdate),
              u"UPDATE g\r\nSET\r\n  name = ?\r\nWHERE\r\n  " + WideString(c.Condition) + RowCount);
    EXPECT_EQ(f.Generate(TStatementType::_stDelete),
              u"DELETE FROM g\r\nWHERE\r\n  " + WideString(c.Condition) + RowCount);
    EXPECT_EQ(f.Generate(TStatementType::_stLock),
              u"SELECT * FROM g\r\nWITH (UPDLOCK, ROWLOCK, HOLDLOCK)\r\nWHERE\r\n  k1 = ? AND k2 = ?");
    f.c->ExecSQL(u"DROP TABLE g");
    f.c->ExecSQL(u"DROP TABLE h");
  }
}

// The row's re-read names its columns by field index and adds the row
// version; the quick re-read compares row versions with the highest read;
// the key re-read lists the keys in order.
TEST(TCustomMSSQLGenerator, RefreshTexts) {
  Server server;
  Fixture f(server);
  f.rs->SetProp(propKeyFields, WideString(u"k1;k2"));
  std::vector<std::string> markers;
  EXPECT_EQ(f.Generate(TStatementType::_stRefresh, &markers),
            u"SELECT id AS _0, k1 AS _1, k2 AS _2, name AS _3, pic AS _5, rv AS _4 FROM g\r\nWHERE\r\n  k1 = ? AND k2 = ?");
  EXPECT_EQ(markers, (std::vector<std::string>{"k1@91=?", "k2@102=?"}));
  EXPECT_TRUE(f.generator->IsUsedIndexNameForFields());

  // The highest row version read so far (the server's counter runs on across tests).
  const auto* table = dynamic_cast<TSqlTableInfo*>(f.rs->UpdatingTableInfo());
  ASSERT_NE(table, nullptr);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(table->MaxTimestamp));
  EXPECT_GT(table->MaxTimestamp, 2000u);
  EXPECT_EQ(f.Generate(TStatementType::_stRefreshQuick),
            u"SELECT id, k1, k2, name, rv, pic FROM g\r\nWHERE \r\n  rv > 0x" + Utf8ToUtf16(hex) + u" ");
  EXPECT_EQ(f.Generate(TStatementType::_stRefreshCheckDeleted), u"SELECT k1, k2 FROM g ORDER BY k1, k2");

  // Through the record set's own SQL, the condition's markers move with it.
  f.rs->SetProp(propFullRefresh, true);
  const WideString full = f.Generate(TStatementType::_stRefresh, &markers);
  EXPECT_EQ(full, u"SELECT id, k1, k2, name, rv, pic FROM g\r\nWHERE \r\n  k1 = ? AND k2 = ? ") << Utf16ToUtf8(full);
  EXPECT_EQ(markers, (std::vector<std::string>{"k1@56=?", "k2@67=?"}));
}

// Without key and identity every column but the large values finds the row.
TEST(TCustomMSSQLGenerator, KeylessConditionUsesEveryColumn) {
  Server server;
  Fixture f(server, u"SELECT a, b, m FROM h");
  std::vector<std::string> markers;
  TRwParamsInfo info;
  f.c->ExecSQL(u"INSERT INTO h VALUES (1, N'x', N'memo')");
  auto rs = NewOn<TTDS7RecordSet>(*f.c, u"SELECT a, b, m FROM h");
  rs->Open();
  RecBuf rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  f.generator->SetIRecordSet(rs.get());
  f.Service().Old = f.Service().New = rec.get();
  EXPECT_TRUE(rs->GetKeyFieldDescs().empty());
  EXPECT_EQ(f.generator->GenerateSQL(info, TStatementType::_stDelete, true),
            u"DELETE FROM h\r\nWHERE\r\n  a = ? AND b = ?" + RowCount);
  EXPECT_EQ(info.Count(), 3);
}

// The written row's re-read: by key where there is one; without one by the
// values the statement wrote (an UPDATE's first together with the others its
// WHERE compared), never by a value left to the server; without any, no text.
TEST(TCustomMSSQLGenerator, WrittenRowTexts) {
  Server server;
  Fixture f(server);
  f.rs->SetProp(propKeyFields, WideString(u"k1;k2"));
  TRwParamsInfo info;
  const WideString byKey = f.Generate(TStatementType::_stRefresh);
  EXPECT_EQ(f.generator->GenerateWrittenRowSQL(info, TStatementType::_stInsert, true, false), byKey);
  EXPECT_EQ(f.generator->GenerateWrittenRowSQL(info, TStatementType::_stUpdate, true, true), byKey);

  f.c->ExecSQL(u"INSERT INTO h VALUES (1, N'x', N'memo')");
  auto rs = NewOn<TTDS7RecordSet>(*f.c, u"SELECT a, b, m FROM h");
  rs->Open();
  RecBuf old(rs->AllocRecBuf(), &TData::FreeRecBuf), fresh(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(old.get());
  rs->GetRecord(fresh.get());
  f.generator->SetIRecordSet(rs.get());
  f.Service().Old = old.get();
  f.Service().New = fresh.get();
  const WideString select = u"SELECT a AS _0, b AS _1, m AS _2 FROM h\r\nWHERE\r\n  ";
  // An add that gave a and m, leaving b to the server.
  f.generator->FieldGiven = [](const TFieldDesc& field) { return field.Name != u"b"; };
  rs->SetNull(*rs->FieldByName(u"b"), fresh.get(), true);
  EXPECT_EQ(f.generator->GenerateWrittenRowSQL(info, TStatementType::_stInsert, true, false), select + u"a = ?");
  EXPECT_EQ(info.Count(), 1);
  // Only a large value given: nothing can find the row.
  f.generator->FieldGiven = [](const TFieldDesc& field) { return field.Name == u"m"; };
  rs->SetNull(*rs->FieldByName(u"a"), fresh.get(), true);
  EXPECT_EQ(f.generator->GenerateWrittenRowSQL(info, TStatementType::_stInsert, true, false), u"");
  // An update of b.
  f.generator->FieldGiven = {};
  rs->GetRecord(fresh.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"b"), fresh.get(), Variant(WideString(u"y")));
  EXPECT_EQ(f.generator->GenerateWrittenRowSQL(info, TStatementType::_stUpdate, true, true), select + u"a = ? AND b = ?");
  EXPECT_EQ(f.generator->GenerateWrittenRowSQL(info, TStatementType::_stUpdate, true, false), select + u"b = ?");
}

// Texts over a query rather than the updating table.
TEST(TCustomMSSQLGenerator, RecordCountAndTableTexts) {
  Server server;
  Fixture f(server);
  const std::vector<std::pair<WideString, WideString>> counts = {
      {u"SELECT a FROM t ORDER BY a", u"SET :PCOUNT = (SELECT COUNT(*) FROM t)"},
      {u"SELECT a FROM t;", u"SET :PCOUNT = (SELECT COUNT(*) FROM t)"},
      {u"SELECT DISTINCT a FROM t", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q"},
      {u"SELECT TOP 10 a FROM t", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  TOP 10 a FROM t) q"},
      {u"SELECT 1", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 f) q"},
      {u"SELECT a FROM t UNION SELECT b FROM u", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t UNION SELECT b FROM u) q"},
      {u"SELECT a, (SELECT MAX(b) FROM u) FROM t WHERE a > 1",
       u"SET :PCOUNT = (SELECT COUNT(*) FROM t WHERE a > 1)"},
      {u"WITH c AS (SELECT a FROM t) SELECT a FROM c", u"WITH c AS (SELECT a FROM t) SELECT COUNT(*) AS FCOUNT  FROM c"},
      {u"EXEC p", u"EXEC p"},
  };
  for (const auto& [sql, expected] : counts) {
    f.Service().SQL = sql;
    EXPECT_EQ(f.generator->GenerateRecCountSQL(true), expected) << Utf16ToUtf8(sql);
  }
  f.Service().SQL = u"SELECT a FROM t";
  f.generator->GenerateRecCountSQL(true);
  EXPECT_TRUE(f.generator->CountIsParam());
  f.Service().SQL.clear();
  EXPECT_EQ(ErrorText([&] { f.generator->GenerateRecCountSQL(true); }), "No SQL statement provided");

  // Table names are normalised and quoted where they need it, never pasted as given.
  EXPECT_EQ(f.generator->GenerateEmptyTableSQL(u"T"), u"TRUNCATE TABLE T");
  EXPECT_EQ(f.generator->GenerateEmptyTableSQL(u"dbo.my table"), u"TRUNCATE TABLE dbo.[my table]");
  EXPECT_EQ(f.generator->GenerateEmptyTableSQL(u"t; DROP TABLE g"), u"TRUNCATE TABLE [t; DROP TABLE g]");
  EXPECT_EQ(f.generator->GenerateTableSQL(u"t", u" "), u"SELECT * FROM t\r\n");
  EXPECT_EQ(f.generator->GenerateTableSQL(u"t", u"a DESC"), u"SELECT * FROM t\r\nORDER BY a DESC\r\n");
  EXPECT_EQ(f.generator->GenerateSelectValues(u"1, 2"), u"SELECT 1, 2");
  EXPECT_EQ(TRwSQLGenerator::DecodeFieldIndex(u"_12"), 12);
  EXPECT_EQ(TRwSQLGenerator::DecodeFieldIndex(u"_"), -1);
  EXPECT_EQ(TRwSQLGenerator::DecodeFieldIndex(u"_x"), -1);
  EXPECT_EQ(TRwSQLGenerator::EncodeFieldIndex(u"3"), u"_3");

  f.rs->SetProp(propKeyFields, WideString(u"k1;k2"));
  TRwParamsInfo info;
  EXPECT_EQ(f.generator->GenerateSelectFilestreamContextSQL(u"pic", info),
            u"SELECT pic.PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\r\nFROM g\r\nWHERE k1 = ? AND k2 = ?");
  EXPECT_EQ(ErrorText([&] { f.generator->GenerateSelectFilestreamContextSQL(u"", info); }), "Field name must be defined");
}

// The identity expression of a table whose name holds a quote: the name
// stays inside its literal.
TEST(TCustomMSSQLGenerator, IdentCurrentLiteralKeepsTheName) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE [O'Hara] (id int IDENTITY, a int)");
  auto rs = NewOn<TTDS7RecordSet>(*c, u"SELECT id, a FROM [O'Hara]");
  rs->Open();
  RecBuf rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->InitRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"a"), rec.get(), Variant(int32_t{1}));
  TCustomMSSQLGenerator generator(&NewGeneratorServiceOf<TestService>);
  generator.SetIRecordSet(rs.get());
  auto& service = static_cast<TestService&>(generator.Service());
  service.Old = service.New = rec.get();
  generator.LastIdentityValueFunction = TMSLastIdentityValueFunction::vfIdentCurrent;
  TRwParamsInfo info;
  EXPECT_EQ(generator.GenerateSQL(info, TStatementType::_stInsert, true),
            u"INSERT INTO [O'Hara]\r\n  (a)\r\nVALUES\r\n  (?)\r\nSET ? = IDENT_CURRENT(N'[O''Hara]')");
}

// The smart-fetch texts: the query described without rows, its keys only,
// and its rows by key, one term per record.
TEST(TCustomMSSQLGenerator, SmartFetchTexts) {
  Server server;
  Fixture f(server, u"SELECT id, k1, name FROM g");
  f.c->ExecSQL(u"INSERT INTO g (k1, k2, name) VALUES (2, N'b', N'two')");
  auto rs = NewOn<TTDS7RecordSet>(*f.c, u"SELECT id, k1, name FROM g WHERE k1 > 0 ORDER BY k1");
  rs->SetProp(propKeyFields, WideString(u"k1"));
  rs->SetProp(propFetchAll, true);
  rs->Open();
  f.generator->SetIRecordSet(rs.get());
  const WideString meta = f.generator->GenerateSmartFetchMetaInfoSQL();
  EXPECT_EQ(meta, u"SELECT id, k1, name FROM g WHERE (k1 > 0) AND 1=0  ORDER BY k1") << Utf16ToUtf8(meta);
  const WideString keys = f.generator->GenerateSmartFetchKeyOnlySQL(u"name; k1");
  EXPECT_EQ(keys, u"SELECT k1, name FROM g WHERE k1 > 0 ORDER BY k1") << Utf16ToUtf8(keys);

  TSmartFetchInfo info;
  info.KeyFieldDescs = rs->GetKeyFieldDescs();
  f.generator->PrepareSmartFetchDataByKeySQL(rs->OriginalSQL(), info);
  TRwParamsInfo params;
  const int before = rs->GetCommand()->Params().Count();
  const WideString byKey = f.generator->GenerateSmartFetchDataByKeySQL(info, params, rs->FirstItem(), 2);
  EXPECT_EQ(byKey, u"SELECT id, k1, name FROM g WHERE (k1 > 0) AND  ((k1=?) OR (k1=?))  ORDER BY k1")
      << Utf16ToUtf8(byKey);
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params.Items(0).ParamName, u"P_0_k1");
  EXPECT_EQ(params.Items(1).ParamName, u"P_1_k1");
  EXPECT_EQ(byKey.substr(size_t(params.Items(1).StartPosition - 1), 1), u"?");
  TParamDescs& added = rs->GetCommand()->Params();
  ASSERT_EQ(added.Count(), before + 2);
  EXPECT_EQ(added[before]->GetValue().AsInteger(), 1);
  EXPECT_EQ(added[before + 1]->GetValue().AsInteger(), 2);

  rs->SetProp(propKeyFields, WideString());
  auto keyless = NewOn<TTDS7RecordSet>(*f.c, u"SELECT 1 AS a");
  keyless->Open();
  f.generator->SetIRecordSet(keyless.get());
  EXPECT_THROW(f.generator->GenerateSmartFetchKeyOnlySQL(u""), ESmartFetchError);
  f.generator->SetIRecordSet(rs.get());
  TSmartFetchInfo exec;
  EXPECT_THROW(f.generator->PrepareSmartFetchDataByKeySQL(u"EXEC p", exec), ESmartFetchError);
}

// A query is read by key only in the shape whose key query (its select list
// replaced by the keys) and by-key reads (a condition added to its WHERE) give
// its own rows in its order: one SELECT of columns and expressions of its own
// row from tables, with a WHERE and an ORDER BY of columns. What the outer
// SELECT holds besides (TOP, DISTINCT, INTO, an aggregate, a window function,
// GROUP BY, HAVING, OFFSET, FOR, OPTION, a set operator, an ORDER BY by
// number, by a name the list gives or by an expression, a table that is no
// table's name) and any text of several statements falls outside. Strings,
// comments, subqueries, bracketed names and aliases do not.
TEST(TCustomMSSQLGenerator, KeyOnlySQLKeepsTheQuerysMeaning) {
  Server server;
  Fixture f(server);
  const struct {
    const char16_t* SQL;
    bool Keeps;
  } cases[] = {
      // The shape.
      {u"SELECT k1, name FROM g ORDER BY name", true},
      {u"SELECT ALL k1, name FROM g WHERE k1 > 2 ORDER BY g.name DESC, k1 ASC", true},
      {u"SELECT * FROM g", true},
      {u"SELECT x.*, UPPER(name) AS u, k1 * 2 + 1 FROM dbo.g AS x WHERE x.k1 > 0", true},
      {u"SELECT k1, name AS n FROM g ORDER BY g.n", true},
      {u"SELECT k1, (SELECT TOP 1 a AS x FROM h ORDER BY x) AS y FROM g ORDER BY k1", true},
      {u"SELECT k1, (SELECT MAX(a) FROM h WHERE h.a = g.k1) AS m FROM g ORDER BY k1", true},
      {u"SELECT k1 /* AS name */, name FROM g ORDER BY name", true},
      {u"SELECT k1, name FROM g ORDER BY name COLLATE Latin1_General_BIN DESC", true},
      {u"SELECT k1, CASE WHEN k1 > 1 THEN 'a' ELSE 'b' END FROM g ORDER BY k1", true},
      {u"SELECT k1, LEFT(name, 2) FROM g WHERE RIGHT(name, 1) = 'x'", true},
      {u"SELECT [k1], t.[name] AS [print], \"id\" FROM [dbo].[g] t WHERE [name] <> 'if' ORDER BY [id]", true},
      {u"SELECT k1, name FROM g WITH (NOLOCK) WHERE k1 > ?", true},
      {u"SELECT k1, name FROM #g", true},
      {u"SELECT g.k1, h.b FROM g JOIN h ON h.a = g.k1 LEFT OUTER JOIN h AS h2 ON LEFT(h2.b, 1) = g.name "
       u"ORDER BY g.k1",
       true},
      {u"SELECT g.k1, h.b FROM g INNER JOIN h ON (h.a = g.k1 AND h.b IN (SELECT name FROM g)), h h3 "
       u"CROSS JOIN h AS h4 WHERE g.k1 IN (SELECT TOP 2 a FROM h ORDER BY a)",
       true},
      {u"SELECT k1, name AS release, k2 savepoint, id AS throw_at FROM g", true},
      {u"SELECT k1, name FROM g;", true},
      {u"SELECT k1, name FROM g ; ; -- the end", true},
      {u"SELECT k1, name FROM g WHERE name <> 'a; PRINT ''b''; SELECT 1' ORDER BY k1", true},
      {u"SELECT k1, name FROM g /* ; DELETE FROM g */ WHERE k1 > 0 -- ; EXEC p", true},
      {u"SELECT k1, name FROM g WHERE k1 IN (SELECT a FROM h WHERE b = 'x') AND EXISTS (SELECT 1 FROM h)", true},
      // Rows the select list chooses.
      {u"SELECT TOP 3 k1, name FROM g ORDER BY name", false},
      {u"SELECT TOP (3) k1, name FROM g ORDER BY name", false},
      {u"SELECT TOP 50 PERCENT k1, name FROM g ORDER BY name", false},
      {u"SELECT TOP 2 WITH TIES k1, name FROM g ORDER BY name", false},
      {u"SELECT DISTINCT k1, name FROM g", false},
      {u"SELECT COUNT(*) FROM g", false},
      {u"SELECT k1, (MAX(k2) + 1) AS m FROM g", false},
      {u"SELECT k1, STRING_AGG(name, ',') WITHIN GROUP (ORDER BY name) FROM g", false},
      {u"SELECT k1, name FROM g GROUP BY k1, name", false},
      {u"SELECT k1 FROM g GROUP BY k1 HAVING COUNT(*) > 1", false},
      // Values of other rows.
      {u"SELECT k1, ROW_NUMBER() OVER (ORDER BY name) AS r FROM g ORDER BY k1", false},
      {u"SELECT k1, RANK() OVER (ORDER BY name) FROM g", false},
      {u"SELECT k1, LAG(name) OVER (ORDER BY k1) FROM g", false},
      {u"SELECT k1, FIRST_VALUE(name) OVER (ORDER BY k1) AS f FROM g", false},
      {u"SELECT k1, SUM(k2) OVER (PARTITION BY name) FROM g", false},
      {u"SELECT k1, NEXT VALUE FOR s AS n FROM g", false},
      // An ORDER BY the key query would read otherwise.
      {u"SELECT k1, name FROM g ORDER BY 2", false},
      {u"SELECT k1, name FROM g ORDER BY k1, 2 DESC", false},
      {u"SELECT k2 AS k1, k1 AS k2 FROM g ORDER BY k1", false},
      {u"SELECT k1, id AS m FROM g ORDER BY m", false},
      {u"SELECT k1, id m FROM g ORDER BY m", false},
      {u"SELECT k1, m = id FROM g ORDER BY m", false},
      {u"SELECT k1, [m x] = id FROM g ORDER BY [M X]", false},
      {u"SELECT id 'k1', k1 'id', name FROM g ORDER BY k1", false},
      {u"SELECT k1, 'm' = id FROM g ORDER BY m", false},
      {u"SELECT k1, UPPER(name) AS name FROM g ORDER BY name DESC", false},
      {u"SELECT k1, UPPER(name) AS [name] FROM g ORDER BY UPPER(name)", false},
      {u"SELECT k1, name FROM g ORDER BY name OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY", false},
      // Clauses and tables outside the shape.
      {u"SELECT k1, name INTO g2 FROM g", false},
      {u"SELECT @x = k1 FROM g", false},
      {u"SELECT k1, name FROM g FOR BROWSE", false},
      {u"SELECT k1, name FROM g FOR XML AUTO", false},
      {u"SELECT k1, name FROM g WITH (NOLOCK) WHERE k1 > 0 OPTION (RECOMPILE)", false},
      {u"SELECT k1, name FROM g UNION SELECT a, b FROM h", false},
      {u"SELECT k1, name FROM g UNION ALL SELECT a, b FROM h", false},
      {u"SELECT k1, name FROM g EXCEPT SELECT a, b FROM h", false},
      {u"SELECT k1, name FROM g WHERE k1 > 0 INTERSECT SELECT a, b FROM h", false},
      {u"SELECT k1, name FROM (SELECT TOP 2 k1, name FROM g) AS x", false},
      {u"SELECT k1, name FROM dbo.f(1)", false},
      {u"SELECT g.k1, x.a FROM g CROSS APPLY (SELECT TOP 1 a FROM h) AS x", false},
      {u"SELECT g.k1 FROM g OUTER APPLY dbo.f(g.k1) x", false},
      {u"SELECT * FROM g PIVOT (MAX(k2) FOR name IN ([a], [b])) AS p", false},
      {u"SELECT k1 FROM g TABLESAMPLE (10 PERCENT)", false},
      {u"SELECT k1 FROM g AS x (a)", false},
      {u"SELECT k1, name FROM g INNER HASH JOIN h ON h.a = g.k1", false},
      {u"SELECT 1", false},
      {u"WITH c AS (SELECT k1 AS a FROM g WHERE k1 > 0) SELECT g.k1, name FROM g JOIN c ON c.a = g.k1", false},
      {u"(SELECT k1, name FROM g)", false},
      {u"EXEC p", false},
      // Batches.
      {u"SELECT k1, name FROM g; SELECT a FROM h", false},
      {u"SELECT k1, name FROM g SELECT a FROM h", false},
      {u"SELECT k1, name FROM g (SELECT a FROM h)", false},
      {u"SELECT k1, name FROM g WHERE k1 = 1 (SELECT a FROM h)", false},
      {u"SELECT k1, name FROM g WHERE k1 = k2 (SELECT a FROM h)", false},
      {u"SELECT k1, name FROM g WHERE k1 IN (SELECT a FROM h) AND EXISTS (SELECT a FROM h) AND k1 = (SELECT 1)"
       u" AND k1 > ANY (SELECT a FROM h) AND (SELECT COUNT(*) FROM h) > 0",
       true},
      {u"SELECT k1, name FROM g ORDER BY k1 (SELECT a FROM h)", false},
      {u"SELECT k1, name FROM g WHERE k1 IN (SELECT a FROM h) SELECT 1", false},
      {u"SELECT k1, name FROM g; PRINT 'done'", false},
      {u"SELECT k1, name FROM g PRINT 'done'", false},
      {u"SELECT k1, name FROM g RAISERROR('e', 16, 1)", false},
      {u"SELECT k1, name FROM g; THROW 50000, 'e', 1", false},
      {u"SELECT k1, name FROM g INSERT INTO h VALUES (1, 'x', 'y')", false},
      {u"SELECT k1, name FROM g UPDATE h SET a = 1", false},
      {u"SELECT k1, name FROM g DELETE FROM h", false},
      {u"SELECT k1, name FROM g EXEC p", false},
      {u"SELECT k1, name FROM g IF @@ROWCOUNT > 0 PRINT 'x'", false},
      {u"SELECT k1, name FROM g SET NOCOUNT ON", false},
      {u"SELECT k1, name FROM g DECLARE @x int", false},
      {u"DECLARE @x int = 2 SELECT k1, name FROM g WHERE k1 = @x", false},
      {u"SELECT k1, name FROM g WHERE k1 = 1 MERGE h USING g ON h.a = g.k1 WHEN MATCHED THEN DELETE;", false},
      {u"SELECT k1, name FROM g; WITH c AS (SELECT a FROM h) SELECT a FROM c", false},
      {u"SELECT k1, name FROM g DROP TABLE h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.SQL));
    auto rs = NewOn<TTDS7RecordSet>(*f.c, c.SQL);
    f.generator->SetIRecordSet(rs.get());
    EXPECT_EQ(f.generator->KeyOnlySQLKeepsMeaning(), c.Keeps);
  }
}

// Smart fetch of a TDS record set on the test server: the keys of every row
// at open, runs of FetchRows records read by key as they are read, the live
// block given back to its keys, rows gone from the server, and the errors
// that send the owner back to an ordinary open.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/KdProps.h"
#include "core/RwSQLGenerator.h"
#include "crypto/KdEncryption.h"
#include "sqlserver/MSSQLGenerator.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// t (id int PRIMARY KEY, name nvarchar(20)) with rows 1 .. 60 named "row n".
void FillSixty(TMSSQLConnection& c) {
  c.ExecSQL(u"CREATE TABLE t (id int PRIMARY KEY, name nvarchar(20))");
  c.ExecSQL(u"INSERT INTO t VALUES (1, N'row 1')");
  for (int count = 1; count < 60; count *= 2)
    c.ExecSQL(Utf8ToUtf16("INSERT INTO t SELECT id + " + std::to_string(count) + ", N'row ' + CAST(id + " +
                          std::to_string(count) + " AS nvarchar(10)) FROM t WHERE id + " + std::to_string(count) +
                          " <= 60"));
}

// A smart-fetch record set over `sql`, FetchRows rows a block.
struct SmartSet {
  SmartSet(TMSSQLConnection& c, const WideString& sql, int32_t fetchRows, bool liveBlock)
      : Generator(&NewGeneratorServiceOf<TRecordSetGeneratorService>) {
    Set.SetConnection(&c);
    Set.SetSQL(sql);
    Set.SetProp(propFlatBuffers, false);
    Set.SetProp(propFetchRows, fetchRows);
    Set.SetProp(propLiveBlockOnSmartFetch, liveBlock);
    Generator.SetIRecordSet(&Set);
    Set.SQLGenerator = &Generator;
    Set.SetSmartFetchState(TSmartFetchState::sfMetaInfo);
  }
  // Record `n` (1-based) as "id name".
  std::string Record(int32_t n) {
    Set.SetRecordNo(n);
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(Set.AllocRecBuf(), &TData::FreeRecBuf);
    Set.GetRecord(rec.get());
    Variant id, name;
    Set.GetFieldAsVariant(*Set.Fields()[0], rec.get(), id);
    if (Set.GetNull(*Set.Fields()[1], rec.get())) return std::to_string(id.AsInteger()) + " NULL";
    Set.GetFieldAsVariant(*Set.Fields()[1], rec.get(), name);
    return std::to_string(id.AsInteger()) + " " + Utf16ToUtf8(name.AsString());
  }
  TTDS7RecordSet Set;
  TCustomMSSQLGenerator Generator;
};

// The keys each by-key read asked for, as "first-last" runs.
std::vector<std::string> ByKeyRuns(const Server& server) {
  std::vector<std::string> runs;
  const std::regex value(R"(int = (\d+))");
  for (const std::string& rpc : server.Logged("rpc")) {
    if (rpc.find("@P_0_id") == std::string::npos) continue;
    std::vector<int> keys;
    for (std::sregex_iterator it(rpc.begin(), rpc.end(), value), end; it != end; ++it)
      keys.push_back(std::stoi((*it)[1]));
    runs.push_back(std::to_string(keys.front()) + "-" + std::to_string(keys.back()));
  }
  return runs;
}

}  // namespace

// FetchRows 10 over 60 records with a live block: record 15 after records
// 1-10 reads 15-24 (1-10 go back to their keys), record 55 reads 51-60 (the
// run reaches back, only six follow), record 3 reads 3-12 again.
TEST(TKdRecordSetSmartFetch, RunsOfFetchRowsWithALiveBlock) {
  Server server;
  auto c = Connected(server);
  FillSixty(*c);
  SmartSet s(*c, u"SELECT id, name FROM t ORDER BY id", 10, true);
  s.Set.Open();
  EXPECT_EQ(s.Set.SmartFetchState(), TSmartFetchState::sfDataByKey);
  EXPECT_EQ(s.Set.RecordCount(), 60);
  const std::vector<std::string> batches = server.Logged("batch");
  ASSERT_GE(batches.size(), 2u);
  EXPECT_NE(batches[batches.size() - 2].find("WHERE 1=0"), std::string::npos);
  EXPECT_EQ(batches.back(), "SELECT id FROM t ORDER BY id");
  EXPECT_TRUE(ByKeyRuns(server).empty());

  EXPECT_EQ(s.Record(1), "1 row 1");
  EXPECT_EQ(s.Record(10), "10 row 10");
  EXPECT_EQ(s.Record(15), "15 row 15");
  EXPECT_EQ(s.Record(24), "24 row 24");
  EXPECT_EQ(s.Record(55), "55 row 55");
  EXPECT_EQ(s.Record(51), "51 row 51");
  EXPECT_EQ(s.Record(3), "3 row 3");
  EXPECT_EQ(ByKeyRuns(server), (std::vector<std::string>{"1-10", "15-24", "51-60", "3-12"}));
  s.Set.Close();
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
}

// Without a live block the rows read stay; a row deleted on the server is
// gone from the cache when its run is read (the count falls), or kept as
// deleted when the owner asks for that.
TEST(TKdRecordSetSmartFetch, RowsGoneFromTheServer) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Server server;
    auto c = Connected(server);
    FillSixty(*c);
    SmartSet s(*c, u"SELECT id, name FROM t ORDER BY id", 10, false);
    s.Set.KeepVanishedRecords = keep;
    s.Set.Open();
    EXPECT_EQ(s.Record(2), "2 row 2");  // reads 2-11
    c->ExecSQL(u"DELETE FROM t WHERE id IN (2, 12, 13)");
    EXPECT_EQ(s.Record(2), "2 row 2");  // read before the delete: kept
    EXPECT_EQ(s.Record(11), "11 row 11");
    if (keep) {
      s.Record(12);  // reads 12-21
      ASSERT_NE(s.Set.CurrentItem(), nullptr);
      EXPECT_EQ(s.Set.CurrentItem()->Status, TItemStatus::isDeleted);
      EXPECT_EQ(s.Record(14), "14 row 14");
      EXPECT_EQ(s.Set.RecordCount(), 60);
    } else {
      EXPECT_EQ(s.Record(12), "14 row 14");  // reads 12-21: 12 and 13 leave
      EXPECT_EQ(s.Set.RecordCount(), 58);
    }
    EXPECT_EQ(ByKeyRuns(server), (std::vector<std::string>{"2-11", "12-21"}));
    s.Set.Close();
  }
}

// No key to read rows by, key fields that come on several rows (a join that
// repeats a row of the key's table), or a text that is no SELECT:
// ESmartFetchError at the open, and the command has its own text back for an
// ordinary open.
TEST(TKdRecordSetSmartFetch, NoKeyFailsTheOpenAndRestoresTheText) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE h (n int, s nvarchar(10))");
  c->ExecSQL(u"INSERT INTO h VALUES (1, N'a'), (2, N'b'), (2, N'c'), (NULL, N'd'), (NULL, N'e')");
  const struct {
    const char16_t* Keys;
    bool Refused;
  } cases[] = {{u"", true}, {u"n", true}, {u"s", false}, {u"n;s", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(Utf16ToUtf8(k.Keys));
    SmartSet s(*c, u"SELECT n, s FROM h ORDER BY s", 10, true);
    s.Set.SetProp(propKeyFields, WideString(k.Keys));
    if (k.Refused) {
      EXPECT_THROW(s.Set.Open(), ESmartFetchError);
      EXPECT_EQ(s.Set.GetCommand()->SQL(), u"SELECT n, s FROM h ORDER BY s");
      s.Set.SetSmartFetchState(TSmartFetchState::sfNone);
    }
    s.Set.Open();
    EXPECT_EQ(s.Record(3), "2 c");
    s.Set.Close();
  }
}

// Encrypted fields (property 42) of rows read by key come back plain, as
// they do from an ordinary fetch.
TEST(TKdRecordSetSmartFetch, EncryptedFieldsReadByKeyArePlain) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (id int PRIMARY KEY, name nvarchar(400))");
  TKdEncryptor encryptor;
  encryptor.SetEncryptionAlgorithm(TKdEncryptionAlgorithm::eaAES256);
  encryptor.SetPassword(u"field key");
  for (int id = 1; id <= 3; ++id) {
    const WideString plain = Utf8ToUtf16("secret " + std::to_string(id));
    uint32_t length = uint32_t(plain.size() * sizeof(char16_t));
    const WideString stored = encryptor.Encrypt(plain.data(), dtWStr, length).AsString();
    c->ExecSQL(Utf8ToUtf16("INSERT INTO t VALUES (" + std::to_string(id) + ", N'") + stored + u"')");
  }
  SmartSet smart(*c, u"SELECT id, name FROM t", 2, false);
  smart.Set.SetEncryption(TKdEncryptorUtils::Encryptor(encryptor), TKdEncryptorUtils::Decryptor(encryptor));
  smart.Set.SetProp(propEncryptedFields, WideString(u"name"));
  smart.Set.Open();
  EXPECT_EQ(smart.Record(3), "3 secret 3");
  EXPECT_EQ(smart.Record(1), "1 secret 1");
  EXPECT_EQ(smart.Record(2), "2 secret 2");
  EXPECT_EQ(ByKeyRuns(server), (std::vector<std::string>{"2-3", "1-1"})) << "read by key, not by the open";
}

// Fields named by PrefetchedFields come with the keys and stay when a live
// block goes back to its keys; with NotFetchPrefetchedFields a record is read
// as it is, and its full row only for a field beyond them.
TEST(TKdRecordSetSmartFetch, PrefetchedFieldsComeWithTheKeys) {
  Server server;
  auto c = Connected(server);
  FillSixty(*c);
  SmartSet s(*c, u"SELECT id, name, id * 2 AS twice FROM t ORDER BY id", 10, true);
  EXPECT_TRUE(s.Set.SetProp(propPrefetchedFields, Variant(u"name")));
  Variant prefetched;
  s.Set.GetProp(propPrefetchedFields, prefetched);
  EXPECT_EQ(prefetched.AsString(), u"name");
  int connects = 0, disconnects = 0;
  s.Set.OnConnectRequest = [&] { ++connects; };
  s.Set.OnDisconnectRequest = [&] { ++disconnects; };
  s.Set.Open();
  EXPECT_EQ(server.Logged("batch").back(), "SELECT id, name FROM t ORDER BY id");
  EXPECT_EQ(s.Record(1), "1 row 1");  // reads 1-10
  EXPECT_EQ(s.Record(15), "15 row 15");  // reads 15-24; 1-10 back to keys and names
  s.Set.NotFetchPrefetchedFields = true;
  EXPECT_EQ(s.Record(3), "3 row 3");
  EXPECT_EQ(s.Record(40), "40 row 40");
  EXPECT_EQ(ByKeyRuns(server), (std::vector<std::string>{"1-10", "15-24"}));
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(disconnects, 2);

  // A field beyond them reads the record's run.
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(s.Set.AllocRecBuf(), &TData::FreeRecBuf);
  s.Set.GetRecord(rec.get());
  const TFieldDesc& twice = *s.Set.FieldByName(u"twice");
  s.Set.EnsureRecordData(rec.get(), s.Set.FieldByName(u"name"));
  EXPECT_EQ(ByKeyRuns(server).size(), 2u);
  s.Set.EnsureRecordData(rec.get(), &twice);
  Variant value;
  s.Set.GetFieldAsVariant(twice, rec.get(), value);
  EXPECT_EQ(value.AsInteger(), 80);
  EXPECT_EQ(ByKeyRuns(server).back(), "40-49");
  EXPECT_EQ(connects, 3);
  s.Set.Close();

  // A name that matches no field fails the open; the command has its text back.
  SmartSet wrong(*c, u"SELECT id, name FROM t", 10, true);
  wrong.Set.SetProp(propPrefetchedFields, Variant(u"name; nope"));
  try {
    wrong.Set.Open();
    FAIL() << "opened with an unknown prefetched field";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Field nope not found");
  }
  EXPECT_EQ(wrong.Set.GetCommand()->SQL(), u"SELECT id, name FROM t");
}

// The owner's key query replaces the generated one; rows gone from the
// server are told through OnDataChanged.
TEST(TKdRecordSetSmartFetch, OwnersKeyQueryAndTheDataChangedNotice) {
  Server server;
  auto c = Connected(server);
  FillSixty(*c);
  SmartSet s(*c, u"SELECT id, name FROM t ORDER BY id", 10, false);
  s.Set.GetKeyValuesSQL = [] { return WideString(u"SELECT id FROM t WHERE id <= 25 ORDER BY id"); };
  int changes = 0;
  s.Set.OnDataChanged = [&] { ++changes; };
  s.Set.Open();
  EXPECT_EQ(server.Logged("batch").back(), "SELECT id FROM t WHERE id <= 25 ORDER BY id");
  EXPECT_EQ(s.Set.RecordCount(), 25);
  EXPECT_EQ(s.Record(1), "1 row 1");
  EXPECT_EQ(changes, 0);
  c->ExecSQL(u"DELETE FROM t WHERE id = 12");
  EXPECT_EQ(s.Record(11), "11 row 11");  // reads 11-20: 12 leaves
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(s.Set.RecordCount(), 24);
  s.Set.Close();
}

// The owner's key query is matched to the fields by name: its columns may
// come in any order, and a key column the server adds (hidden, of the same
// table) is its field's; a column of another type than its field's or a
// column no field has fails the open (the owner then opens the query as an
// ordinary result). The rows read by key are matched to the fields by
// position, once per open: a table made anew on the server between the open
// and the first read by key, with a column more or fewer or of another type
// or name, fails the read; a name in other case, and a calculated field of
// the record set's own after the columns, read on.
TEST(TKdRecordSetSmartFetch, TheOwnersKeyQueryIsCheckedAgainstTheFields) {
  Server server;
  auto c = Connected(server);
  FillSixty(*c);
  const std::string differ = "Fields of received result set do not correspond to fields of source dataset";
  const struct {
    const char16_t* keyQuery;  // the owner's; none: the generated one
    const char16_t* columns;   // u made anew after the open with these columns; none: kept
    const char16_t* copied;    // and these columns of t copied into it
    bool calculated;           // the record set has a calculated field after the columns
    std::string error;
  } cases[] = {
      {u"SELECT CAST(id AS bigint) AS id FROM u ORDER BY id", nullptr, nullptr, false, differ},
      {u"SELECT name AS id FROM u ORDER BY id", nullptr, nullptr, false, differ},
      {u"SELECT id AS other FROM u ORDER BY id", nullptr, nullptr, false, "Key fields not found"},
      {nullptr, u"id int PRIMARY KEY, name nvarchar(20), extra int", u"id, name, id", false, differ},
      {nullptr, u"id int PRIMARY KEY", u"id", false, differ},
      {nullptr, u"id int PRIMARY KEY", u"id", true, differ},
      {nullptr, u"id int PRIMARY KEY, name varchar(20)", u"id, name", false, differ},
      {nullptr, u"id int PRIMARY KEY, name nvarchar(30)", u"id, name", false, differ},
      {nullptr, u"id int PRIMARY KEY, title nvarchar(20)", u"id, name", false, differ},
      {nullptr, u"id int PRIMARY KEY, NAME nvarchar(20)", u"id, name", false, ""},
      {nullptr, nullptr, nullptr, true, ""},
      {nullptr, nullptr, nullptr, false, ""},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c2.keyQuery ? c2.keyQuery : c2.columns ? c2.columns : u"unchanged") +
                 (c2.calculated ? " with a calculated field" : ""));
    c->ExecSQL(u"CREATE TABLE u (id int PRIMARY KEY, name nvarchar(20))");
    c->ExecSQL(u"INSERT INTO u SELECT id, name FROM t");
    SmartSet s(*c, u"SELECT * FROM u ORDER BY id", 10, false);
    if (c2.keyQuery) {
      const WideString keyQuery = c2.keyQuery;
      s.Set.GetKeyValuesSQL = [keyQuery] { return keyQuery; };
    }
    if (c2.calculated)
      s.Set.OnGetCachedFields = [&s] {
        std::unique_ptr<TFieldDesc> field = s.Set.CreateFieldDesc();
        field->Name = field->ActualName = u"calc";
        field->SetDataType(dtInt32);
        field->Size = 4;
        field->FieldNo = uint16_t(s.Set.Fields().Count() + 1);
        field->FieldDescKind = TFieldDescKind::fdkCalculated;
        s.Set.Fields().Add(std::move(field));
      };
    const size_t runsBefore = ByKeyRuns(server).size();
    std::string error, read;
    try {
      s.Set.Open();
      if (c2.columns) {
        c->ExecSQL(u"DROP TABLE u");
        c->ExecSQL(WideString(u"CREATE TABLE u (") + c2.columns + u")");
        c->ExecSQL(WideString(u"INSERT INTO u SELECT ") + c2.copied + u" FROM t");
      }
      read = s.Record(7);
    } catch (const ESmartFetchError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c2.error);
    if (error.empty()) {
      EXPECT_EQ(read, "7 row 7");
      EXPECT_EQ(s.Record(33), "33 row 33");
      EXPECT_EQ(ByKeyRuns(server).size() - runsBefore, 2u);
    } else if (!c2.columns) {
      // Refused at the open: the command has its text back for an ordinary open.
      EXPECT_EQ(s.Set.GetCommand()->SQL(), u"SELECT * FROM u ORDER BY id");
      s.Set.SetSmartFetchState(TSmartFetchState::sfNone);
      s.Set.Open();
      EXPECT_EQ(s.Record(7), "7 row 7");
    }
    s.Set.Close();
    c->ExecSQL(u"DROP TABLE u");
  }

  // The key after a prefetched field: each column reaches its own field.
  SmartSet s(*c, u"SELECT id, name FROM t ORDER BY id", 10, false);
  s.Set.SetProp(propPrefetchedFields, Variant(u"name"));
  s.Set.GetKeyValuesSQL = [] { return WideString(u"SELECT name, id FROM t ORDER BY id"); };
  s.Set.Open();
  EXPECT_EQ(s.Set.RecordCount(), 60);
  EXPECT_EQ(s.Record(33), "33 row 33");
  s.Set.Close();
  s.Set.GetKeyValuesSQL = [] { return WideString(u"SELECT name FROM t ORDER BY id"); };
  s.Set.Open();
  EXPECT_EQ(s.Set.RecordCount(), 60);
  EXPECT_EQ(s.Record(45), "45 row 45");
  s.Set.Close();
}

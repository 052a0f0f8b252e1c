// Changes made in a record set's cache written back to the test server's
// table by generated statements: cached updates applied and committed,
// direct edits, identity values and row versions read back, an optimistic
// write after a concurrent change, and the savepoint around writes to a
// table without a unique key. Every result is read back through a second
// connection.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/KdProps.h"
#include "core/KdTransaction.h"
#include "core/RecordWriter.h"
#include "crypto/KdEncryption.h"
#include "sqlserver/MSSQLGenerator.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

using RecBuf = std::unique_ptr<uint8_t[], void (*)(uint8_t*)>;

// A field's value as text ("NULL" for null; large values by their text).
std::string Text(TKdRecordSet& rs, const TFieldDesc& field, void* rec) {
  if (rs.GetNull(field, rec)) return "NULL";
  if (field.IsBlob()) return rs.GetBlob(field, rec)->AsAnsiString();
  Variant value;
  rs.GetFieldAsVariant(field, rec, value);
  return Utf16ToUtf8(value.AsString());
}

// The rows of a query on a connection of its own, each as "a b ...".
std::vector<std::string> Rows(const Server& server, const WideString& sql) {
  auto c = Connected(server);
  auto rs = NewOn<TTDS7RecordSet>(*c, sql);
  rs->Open();
  std::vector<std::string> rows;
  RecBuf rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) {
    std::string row;
    for (TFieldDesc* field : rs->Fields())
      if (!field->Hidden) row += (row.empty() ? "" : " ") + Text(*rs, *field, rec.get());
    rows.push_back(row);
  }
  return rows;
}

// A record set over `sql` whose changes a writer sends back.
struct Writing {
  // `setup` adjusts the record set before it opens.
  Writing(TMSSQLConnection& c, const WideString& sql, const std::function<void(TTDS7RecordSet&)>& setup = {})
      : rs(NewOn<TTDS7RecordSet>(c, sql)), generator(&NewGeneratorServiceOf<TRecordSetGeneratorService>) {
    generator.RowCheck = TRowCheck::rcRowVersion;
    writer = std::make_unique<TRecordWriter>(*rs, generator, [] { return std::make_unique<TTDS7RecordSet>(); });
    writer->Attach();
    if (setup) setup(*rs);
    rs->Open();
  }
  TFieldDesc& F(const char16_t* name) { return *rs->FieldByName(name); }
  // Puts the cursor on the row whose first field reads `key`.
  void GoTo(const std::string& key) {
    RecBuf rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->SetToBegin();
    for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get()))
      if (Text(*rs, *rs->Fields()[0], rec.get()) == key) return;
    FAIL() << "no row " << key;
  }
  // Edit, change, post, as an application does.
  void Edit(const std::string& key, const char16_t* field, const Variant& value) {
    GoTo(key);
    RecBuf rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->GetRecord(rec.get());
    rs->EditRecord(rec.get());
    try {
      if (F(field).IsBlob()) rs->GetBlob(F(field), rec.get())->SetAsAnsiString(Utf16ToUtf8(value.AsString()));
      else rs->PutFieldAsVariant(F(field), rec.get(), value);
      rs->PostRecord(rec.get());
    } catch (...) {
      rs->CancelRecord(rec.get());
      throw;
    }
  }
  // Appends a row of (field, value) pairs.
  void Insert(const std::vector<std::pair<const char16_t*, Variant>>& values) {
    RecBuf rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->InitRecord(rec.get());
    rs->CreateComplexFields(rec.get(), true);
    for (const auto& [field, value] : values) rs->PutFieldAsVariant(F(field), rec.get(), value);
    try {
      rs->AppendRecord(rec.get());
    } catch (...) {
      rs->FreeComplexFields(rec.get(), true);
      throw;
    }
  }
  // The current row of the cache as "a b ...".
  std::string Current() {
    RecBuf rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
    rs->GetRecord(rec.get());
    std::string row;
    for (TFieldDesc* field : rs->Fields())
      if (!field->Hidden && field != rs->TimestampField()) row += (row.empty() ? "" : " ") + Text(*rs, *field, rec.get());
    return row;
  }

  std::unique_ptr<TTDS7RecordSet> rs;
  TCustomMSSQLGenerator generator;
  std::unique_ptr<TRecordWriter> writer;
};

void FillStock(TMSSQLConnection& c) {
  c.ExecSQL(u"CREATE TABLE stock (id int IDENTITY, code nvarchar(10) NOT NULL, qty int, note nvarchar(max), rv rowversion)");
  c.ExecSQL(u"INSERT INTO stock (code, qty, note) VALUES (N'a', 1, N'memo a')");
  c.ExecSQL(u"INSERT INTO stock (code, qty) VALUES (N'b', 2)");
}

const WideString StockRows = u"SELECT id, code, qty, note FROM stock ORDER BY id";

}  // namespace

// Cached updates: an edit (a large value too), an insert and a delete wait
// in the cache, go to the server on apply, the new row's identity and row
// version come back, and a later edit of the same row passes the row-version
// check with the version read back.
TEST(TRecordWriter, CachedUpdatesRoundTrip) {
  Server server;
  auto c = Connected(server);
  FillStock(*c);
  Writing w(*c, u"SELECT id, code, qty, note, rv FROM stock");
  w.rs->SetCachedUpdates(true);
  w.Edit("1", u"qty", Variant(int32_t{10}));
  w.Edit("1", u"note", Variant(WideString(u"memo A")));
  w.Insert({{u"code", Variant(WideString(u"c"))}, {u"qty", Variant(int32_t{3})}});
  w.GoTo("2");
  w.rs->DeleteRecord();
  EXPECT_EQ(Rows(server, StockRows), (std::vector<std::string>{"1 a 1 memo a", "2 b 2 NULL"}));

  w.rs->ApplyUpdates(AllUpdateRecKinds);
  w.rs->CommitUpdates();
  EXPECT_TRUE(w.rs->CacheList().empty());
  EXPECT_EQ(Rows(server, StockRows), (std::vector<std::string>{"1 a 10 memo A", "3 c 3 NULL"}));
  w.GoTo("3");
  EXPECT_EQ(w.Current(), "3 c 3 NULL");  // the identity came back

  // The row versions were read back after each write: the next edits pass the check.
  w.Edit("1", u"qty", Variant(int32_t{11}));
  w.Edit("3", u"qty", Variant(int32_t{4}));
  w.rs->ApplyUpdates(AllUpdateRecKinds);
  w.rs->CommitUpdates();
  EXPECT_EQ(Rows(server, StockRows), (std::vector<std::string>{"1 a 11 memo A", "3 c 4 NULL"}));
}

// A row changed by someone else since it was read: the optimistic write
// fails with a clear error, writes nothing and keeps the edit.
TEST(TRecordWriter, ConcurrentChangeFailsAndKeepsTheEdit) {
  Server server;
  auto c = Connected(server);
  FillStock(*c);
  Writing w(*c, u"SELECT id, code, qty, note, rv FROM stock");
  w.rs->SetCachedUpdates(true);
  w.Edit("2", u"qty", Variant(int32_t{20}));
  Connected(server)->ExecSQL(u"UPDATE stock SET qty = 99 WHERE id = 2");
  try {
    w.rs->ApplyUpdates(AllUpdateRecKinds);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "The row was not found: it was changed or deleted since it was read, and nothing was written");
  }
  EXPECT_EQ(w.rs->GetUpdateStatus(), TItemStatus::isUpdated);
  EXPECT_EQ(w.rs->GetUpdateResult(), TUpdateRecAction::urFail);
  EXPECT_EQ(w.Current(), "2 b 20 NULL");
  EXPECT_EQ(Rows(server, StockRows), (std::vector<std::string>{"1 a 1 memo a", "2 b 99 NULL"}));
  // Cancelling gives the row its old values back.
  w.rs->CancelUpdates();
  EXPECT_EQ(w.Current(), "2 b 2 NULL");

  // Outside cached updates the failed post leaves the cache as it was.
  w.rs->SetCachedUpdates(false);
  Connected(server)->ExecSQL(u"UPDATE stock SET qty = 98 WHERE id = 1");
  EXPECT_THROW(w.Edit("1", u"qty", Variant(int32_t{5})), Exception);
  w.GoTo("1");
  EXPECT_EQ(w.Current(), "1 a 1 memo a");
}

// Outside cached updates each post, insert and delete is written at once.
TEST(TRecordWriter, DirectChangesRoundTrip) {
  Server server;
  auto c = Connected(server);
  FillStock(*c);
  Writing w(*c, u"SELECT id, code, qty, note, rv FROM stock");
  w.Edit("2", u"note", Variant(WideString(u"memo b")));
  w.Insert({{u"code", Variant(WideString(u"d"))}});
  EXPECT_EQ(w.Current(), "3 d NULL NULL");
  w.GoTo("1");
  w.rs->DeleteRecord();
  EXPECT_EQ(Rows(server, StockRows), (std::vector<std::string>{"2 b 2 memo b", "3 d NULL NULL"}));
  EXPECT_EQ(w.rs->RecordCount(), 2);
}

// Without a unique key the row is found by all its values: a change that
// would hit two identical rows is rolled back, in autocommit mode and inside
// a transaction (to a savepoint; the transaction goes on).
TEST(TRecordWriter, KeylessChangesTouchExactlyOneRow) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE h (a int, b nvarchar(10))");
  c->ExecSQL(u"INSERT INTO h VALUES (1, N'x'), (1, N'x'), (2, N'y')");
  const WideString all = u"SELECT a, b FROM h ORDER BY a, b";
  Writing w(*c, u"SELECT a, b FROM h");
  EXPECT_TRUE(w.rs->GetKeyFieldDescs().empty());
  const std::string twoRows = "The row has no unique key and 2 rows of the table match it: nothing was changed";
  try {
    w.Edit("1", u"b", Variant(WideString(u"z")));
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), twoRows);
  }
  EXPECT_EQ(Rows(server, all), (std::vector<std::string>{"1 x", "1 x", "2 y"}));

  TKdTransaction* transaction = c->GetInternalTransaction();
  transaction->StartTransaction();
  w.GoTo("1");
  EXPECT_THROW(w.rs->DeleteRecord(), Exception);
  w.Edit("2", u"b", Variant(WideString(u"w")));  // one row: written
  EXPECT_TRUE(transaction->GetInTransaction());
  transaction->Commit();
  EXPECT_EQ(Rows(server, all), (std::vector<std::string>{"1 x", "1 x", "2 w"}));
}

// Under the session's SET NOCOUNT ON, which sends no counts, each write still
// learns the rows it changed: one is written, none (a row changed since it
// was read) or two (identical rows without a key) are refused.
TEST(TRecordWriter, ChangesUnderNoCountAreCounted) {
  Server server;
  auto c = Connected(server);
  FillStock(*c);
  c->ExecSQL(u"CREATE TABLE h (a int, b nvarchar(10))");
  c->ExecSQL(u"INSERT INTO h VALUES (1, N'x'), (1, N'x'), (2, N'y')");
  c->ExecSQL(u"SET NOCOUNT ON");
  Writing w(*c, u"SELECT id, code, qty, note, rv FROM stock");
  w.Edit("2", u"qty", Variant(int32_t{20}));
  Connected(server)->ExecSQL(u"UPDATE stock SET qty = 99 WHERE id = 1");
  EXPECT_THROW(w.Edit("1", u"qty", Variant(int32_t{5})), Exception);
  w.GoTo("2");
  w.rs->DeleteRecord();
  EXPECT_EQ(Rows(server, StockRows), (std::vector<std::string>{"1 a 99 memo a"}));

  Writing keyless(*c, u"SELECT a, b FROM h");
  EXPECT_THROW(keyless.Edit("1", u"b", Variant(WideString(u"z"))), Exception);
  keyless.Edit("2", u"b", Variant(WideString(u"w")));
  EXPECT_EQ(Rows(server, u"SELECT a, b FROM h ORDER BY a, b"), (std::vector<std::string>{"1 x", "1 x", "2 w"}));
}

// Inside a transaction: the applied changes are undone by a rollback, made
// pending again with RestoreUpdates, and applied and committed once more.
TEST(TRecordWriter, AppliedChangesSurviveARolledBackTransaction) {
  Server server;
  auto c = Connected(server);
  FillStock(*c);
  Writing w(*c, u"SELECT id, code, qty, note, rv FROM stock");
  w.rs->SetCachedUpdates(true);
  w.Edit("1", u"qty", Variant(int32_t{5}));
  w.Insert({{u"code", Variant(WideString(u"e"))}});
  TKdTransaction* transaction = c->GetInternalTransaction();
  transaction->StartTransaction();
  w.rs->ApplyUpdates(AllUpdateRecKinds);
  EXPECT_FALSE(w.rs->UpdatesPending());
  transaction->Rollback();
  EXPECT_EQ(Rows(server, StockRows), (std::vector<std::string>{"1 a 1 memo a", "2 b 2 NULL"}));

  w.rs->RestoreUpdates();
  EXPECT_TRUE(w.rs->UpdatesPending());
  transaction->StartTransaction();
  w.rs->ApplyUpdates(AllUpdateRecKinds);
  transaction->Commit();
  w.rs->CommitUpdates();
  const std::vector<std::string> rows = Rows(server, StockRows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "1 a 5 memo a");
  EXPECT_EQ(rows[2].substr(1), " e NULL NULL");
}

// An encrypted field is written back encrypted (the statement's parameter
// takes the field's encryptor) and read plain.
TEST(TRecordWriter, EncryptedFieldsAreWrittenEncrypted) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE sec (id int IDENTITY, secret nvarchar(400))");
  TKdEncryptor encryptor;
  encryptor.SetPassword(u"k");
  auto encrypted = [&](TTDS7RecordSet& rs) {
    rs.SetEncryption(TKdEncryptorUtils::Encryptor(encryptor), TKdEncryptorUtils::Decryptor(encryptor));
    rs.SetProp(propEncryptedFields, WideString(u"secret"));
  };
  Writing w(*c, u"SELECT id, secret FROM sec", encrypted);
  w.Insert({{u"secret", Variant(WideString(u"top"))}});
  w.Edit("1", u"secret", Variant(WideString(u"new \u0436")));
  const auto raw = Rows(server, u"SELECT secret FROM sec");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].substr(0, 8), "C544E529");
  Writing again(*c, u"SELECT id, secret FROM sec", encrypted);
  again.GoTo("1");
  EXPECT_EQ(again.Current(), "1 new \xd0\xb6");
}

// The OLE DB record set's changes written into the provider's rowset,
// against the stand-in provider: a base table opened through IOpenRowset
// (only the changed fields written, the forced second pass, inserts of some
// and of no values, deletes, large values left alone when unchanged) and the
// rowset of a table-valued parameter filled from the cached records, passed
// to a statement or a procedure.
#include <gtest/gtest.h>

#include "OLEDBTestSupport.h"
#include "StandinChanges.h"
#include "core/KdExceptions.h"
#include "core/DataTypeCodes.h"
#include "core/KdRecordSet.h"
#include "oledb/OLEDBCommand.h"
#include "oledb/OLEDBRecordSet.h"
#include "sqlserver/MSParamDesc.h"

namespace tarnell {
namespace {

using namespace com;
using standin::TStandinControl;

class OLEDBRowChangesFixture : public OLEDBConnectedFixture {
 protected:
  void SetUp() override {
    OLEDBConnectedFixture::SetUp();
    FConnection.ExecSQL(u"CREATE TABLE items (id int NOT NULL, name nvarchar(20), qty int, note nvarchar(max))");
    FConnection.ExecSQL(u"INSERT INTO items VALUES (1, N'one', 10, N'first'), (2, N'two', 20, NULL)");
  }

  std::unique_ptr<TOLEDBRecordSet> NewRecordSet() {
    auto rs = std::make_unique<TOLEDBRecordSet>();
    rs->SetConnection(&FConnection);
    return rs;
  }

  std::unique_ptr<TOLEDBRecordSet> OpenBaseTable(const char16_t* table) {
    auto rs = NewRecordSet();
    rs->SetProp(propCursorType, int32_t(TMSCursorType::ctBaseTable));
    rs->SetProp(propBaseTableName, WideString(table));
    rs->Open();
    EXPECT_TRUE(TStandinControl::Instance().Logged("OpenRowset " + Utf16ToUtf8(table)));
    TStandinControl::Instance().TakeLog();
    return rs;
  }
};

using Record = std::unique_ptr<uint8_t[], void (*)(uint8_t*)>;

TEST_F(OLEDBRowChangesFixture, UpdatesWriteTheChangedFieldsOrAllOfThem) {
  auto rs = OpenBaseTable(u"items");
  Record rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  ASSERT_FALSE(rs->Eof());
  TStandinControl::Instance().TakeLog();
  rs->GetRecord(rec.get());
  rs->EditRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"uno")));
  rs->PostRecord(rec.get());
  // Only the name; the large value, unchanged, is not sent again.
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"SetData 1 [2] 'uno'", "Update 1"}));

  // Posted without a change: every block, in a second pass.
  rs->GetRecord(rec.get());
  rs->EditRecord(rec.get());
  rs->PostRecord(rec.get());
  const std::vector<std::string> all = ChangeCalls();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "SetData 1 [1] 1");
  EXPECT_EQ(all[1], "SetData 1 [2] 'uno'");
  EXPECT_EQ(all[2], "SetData 1 [3] 10");
  EXPECT_EQ(all[3].substr(0, 13), "SetData 1 [4]");
  EXPECT_EQ(all[4], "Update 1");

  rs->GetNextRecord(rec.get());
  rs->GetRecord(rec.get());
  rs->EditRecord(rec.get());
  rs->SetNull(*rs->FieldByName(u"qty"), rec.get(), true);
  rs->PostRecord(rec.get());
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"SetData 2 [3] null", "Update 2"}));
  rs->Close();
  EXPECT_EQ(TableRows("SELECT id, name, qty FROM items ORDER BY id"),
            (std::vector<std::string>{"1 uno 10", "2 two NULL"}));
}

TEST_F(OLEDBRowChangesFixture, InsertsWriteTheValuesGivenAndDeletesRemove) {
  auto rs = OpenBaseTable(u"items");
  Record rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  TStandinControl::Instance().TakeLog();
  rs->InitRecord(rec.get());
  rs->CreateComplexFields(rec.get(), true);
  rs->PutFieldAsVariant(*rs->FieldByName(u"id"), rec.get(), Variant(int32_t{3}));
  rs->PutFieldAsVariant(*rs->FieldByName(u"qty"), rec.get(), Variant(int32_t{30}));
  rs->AppendRecord(rec.get());
  // The first block inserts the row, the next sets its value on the new row's
  // handle; the large value, stream-bound, goes too (empty).
  const std::vector<std::string> insert = ChangeCalls();
  ASSERT_EQ(insert.size(), 4u);
  EXPECT_EQ(insert[0], "InsertRow [1] 3");
  EXPECT_EQ(insert[1], "SetData 3 [3] 30");
  EXPECT_EQ(insert[2], "SetData 3 [4] null");
  EXPECT_EQ(insert[3], "Update 3");

  // Deleting the row just added (the current one, its handle held).
  rs->DeleteRecord();
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"DeleteRows 3", "Update 3"}));
  rs->Close();
  EXPECT_EQ(TableRows("SELECT id, name, qty FROM items ORDER BY id"),
            (std::vector<std::string>{"1 one 10", "2 two 20"}));
}

// Going back, the record is read again from the provider, which then holds
// its row: the change lands on that row, never on the one read before.
TEST_F(OLEDBRowChangesFixture, ARecordGoneBackToIsWrittenToItsOwnRow) {
  auto rs = OpenBaseTable(u"items");
  Record rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  rs->GetNextRecord(rec.get());  // the provider now holds the second row
  rs->GetPriorRecord(rec.get());
  TStandinControl::Instance().TakeLog();
  rs->GetRecord(rec.get());
  rs->EditRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"name"), rec.get(), Variant(WideString(u"uno")));
  rs->PostRecord(rec.get());
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"SetData 1 [2] 'uno'", "Update 1"}));
  rs->Close();
  EXPECT_EQ(TableRows("SELECT id, name FROM items ORDER BY id"), (std::vector<std::string>{"1 uno", "2 two"}));
}

TEST_F(OLEDBRowChangesFixture, AnInsertOfNoValuesWritesEveryBlock) {
  FConnection.ExecSQL(u"CREATE TABLE loose (a int, b nvarchar(10))");
  auto rs = OpenBaseTable(u"loose");
  Record rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  for (int i = 0; i < 2; ++i) {
    rs->InitRecord(rec.get());
    rs->AppendRecord(rec.get());
  }
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"InsertRow [1] null", "SetData 1 [2] null", "Update 1",
                                                 "InsertRow [1] null", "SetData 2 [2] null", "Update 2"}));
  rs->Close();
  EXPECT_EQ(TableRows("SELECT a, b FROM loose"), (std::vector<std::string>{"NULL NULL", "NULL NULL"}));
}

TEST_F(OLEDBRowChangesFixture, ValuesInTheirBoundFormsGoInAsGiven) {
  FConnection.ExecSQL(u"CREATE TABLE typed (id int, price decimal(10,2), born datetime, tag uniqueidentifier, "
                      u"raw varbinary(8))");
  auto rs = OpenBaseTable(u"typed");
  Record rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->InitRecord(rec.get());
  rs->CreateComplexFields(rec.get(), true);
  TSQLTimeStamp born{};
  born.Year = 2024;
  born.Month = 2;
  born.Day = 29;
  born.Hour = 13;
  born.Minute = 45;
  born.Second = 7;
  const uint8_t raw[] = {0x00, 0xFF, 0x10};
  rs->PutFieldAsVariant(*rs->FieldByName(u"id"), rec.get(), Variant(int32_t{1}));
  rs->PutFieldAsVariant(*rs->FieldByName(u"price"), rec.get(), Variant(WideString(u"-1234.56")));
  rs->PutFieldAsVariant(*rs->FieldByName(u"born"), rec.get(), Variant(born));
  rs->PutFieldAsVariant(*rs->FieldByName(u"tag"), rec.get(),
                        Variant(WideString(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}")));
  rs->PutFieldAsVariant(*rs->FieldByName(u"raw"), rec.get(), Variant::FromBytes(raw, sizeof raw));
  rs->AppendRecord(rec.get());
  const std::vector<std::string> changes = ChangeCalls();
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[0], "InsertRow [1] 1");
  // Read as a dynamic cursor, the decimal is bound in the record's own form.
  EXPECT_EQ(changes[1], "SetData 1 [2] -1234.560000");
  EXPECT_EQ(changes[2], "SetData 1 [3] '2024-02-29 13:45:07.0000000'");
  EXPECT_EQ(changes[3], "SetData 1 [4] '6F9619FF-8B86-D011-B42D-00C04FC964FF'");
  EXPECT_EQ(changes[4], "SetData 1 [5] 3 bytes");
  EXPECT_EQ(changes[5], "Update 1");
  rs->Close();
  EXPECT_EQ(TableRows("SELECT id, price, hex(raw) FROM typed"), (std::vector<std::string>{"1 -1234.56 00FF10"}));
}

TEST_F(OLEDBRowChangesFixture, AFailedWriteIsUndone) {
  FConnection.ExecSQL(u"CREATE TABLE strict (a int NOT NULL, b nvarchar(10))");
  auto rs = OpenBaseTable(u"strict");
  Record rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->InitRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"b"), rec.get(), Variant(WideString(u"x")));
  EXPECT_THROW(rs->AppendRecord(rec.get()), Exception);  // a is NOT NULL
  EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"InsertRow [2] 'x'", "Update 1", "Undo 1"}));
  // Neither cached nor left in the rowset.
  rs->SetToBegin();
  rs->GetNextRecord(rec.get());
  EXPECT_TRUE(rs->Eof());
  rs->Close();
  EXPECT_TRUE(TableRows("SELECT a FROM strict").empty());
}

TEST_F(OLEDBRowChangesFixture, ARecordSetFillsATableValuedRowset) {
  FConnection.ExecSQL(u"CREATE TYPE item_list AS TABLE (id int, name nvarchar(20))");
  for (const char16_t* where : {u"", u" WHERE id > 5"}) {
    auto rs = NewRecordSet();
    rs->SetSQL(WideString(u"SELECT id, name FROM items") + where);
    rs->SetProp(propFetchAll, true);
    rs->Open();
    rs->SetTableTypeName(u"item_list");
    TStandinControl::Instance().TakeLog();
    ComPtr<IRowset> rowset = rs->GetTableValuedRowset();
    ASSERT_TRUE(rowset);
    EXPECT_TRUE(TStandinControl::Instance().Logged("OpenRowset TVP dbo.item_list"));
    standin::TStandinResult rows;
    ASSERT_TRUE(standin::TableTypeRows(rowset.Get(), rows));
    if (where[0] == 0) {
      // One insert per record, in the cache's order; the same rowset at the next request.
      EXPECT_EQ(ChangeCalls(), (std::vector<std::string>{"InsertRow [1, 2] 1 'one'", "InsertRow [1, 2] 2 'two'"}));
      EXPECT_EQ(rows.Rows.size(), 2u);
      EXPECT_EQ(rs->GetTableValuedRowset().Get(), rowset.Get());
    } else {
      EXPECT_TRUE(ChangeCalls().empty());
      EXPECT_TRUE(rows.Rows.empty());
    }
    rowset.Reset();
    rs->Close();
  }
}

TEST_F(OLEDBRowChangesFixture, TableTypeNamesGetTheDefaultSchemaOnlyWhenBare) {
  FConnection.ExecSQL(u"CREATE TYPE item_list AS TABLE (id int, name nvarchar(20))");
  for (const auto& [given, opened] : {std::pair{u"item_list", "OpenRowset TVP dbo.item_list"},
                                      std::pair{u"sales.item_list", "OpenRowset TVP sales.item_list"},
                                      std::pair{u"standin..item_list", "OpenRowset TVP standin..item_list"}}) {
    auto rs = NewRecordSet();
    rs->SetSQL(u"SELECT id, name FROM items");
    rs->SetProp(propFetchAll, true);
    rs->Open();
    rs->SetTableTypeName(given);
    EXPECT_TRUE(rs->GetTableValuedRowset());
    EXPECT_TRUE(TStandinControl::Instance().Logged(opened)) << opened;
    rs->Close();
  }
  // A type the provider does not know.
  auto rs = NewRecordSet();
  rs->SetSQL(u"SELECT id, name FROM items");
  rs->SetProp(propFetchAll, true);
  rs->Open();
  rs->SetTableTypeName(u"missing");
  EXPECT_THROW(rs->GetTableValuedRowset(), EOLEDBError);
  EXPECT_EQ(rs->CursorType(), TMSCursorType::ctDefaultResultSet) << "the record set stays what it was";
  rs->Close();
}

// A table-valued rowset passed to a procedure call (sent as RPC): the
// procedure's body reads its rows, beside a plain parameter, and they land
// in a table exactly; a body that fails raises the server's error.
TEST_F(OLEDBRowChangesFixture, ATableValuedRowsetPassesRowsToAProcedure) {
  FConnection.ExecSQL(u"CREATE TYPE item_list AS TABLE (id int, name nvarchar(20))");
  FConnection.ExecSQL(u"CREATE TABLE received (id int, name nvarchar(20), batch nvarchar(10))");
  FConnection.ExecSQL(u"CREATE PROCEDURE take_items @batch nvarchar(10), @items item_list READONLY AS "
                      u"INSERT INTO received SELECT id, name, @batch FROM @items");
  FConnection.ExecSQL(u"INSERT INTO items VALUES (3, NULL, 30, NULL), (4, N'\u00e9t\u00e9 \u65e5', 40, NULL)");
  auto rows = NewRecordSet();
  rows->SetSQL(u"SELECT id, name FROM items ORDER BY id");
  rows->SetProp(propFetchAll, true);
  rows->Open();
  Ref<TMSSQLTableObject> table = MakeShared<TMSSQLTableObject>();
  table->SetTableTypeName(u"item_list");
  table->SetData(rows.get());
  TKdCommand& call = FConnection.GetCommand();
  call.ClearParams();
  TParamDesc* status = call.AddParam();
  status->SetName(u"RETURN_VALUE");
  status->SetParamType(TParamDirection::pdResult);
  status->SetDataType(dtInt32);
  TParamDesc* batch = call.AddParam();
  batch->SetName(u"batch");
  batch->SetDataType(dtWStr);
  batch->SetValue(Variant(WideString(u"first")));
  TParamDesc* items = call.AddParam();
  items->SetName(u"items");
  items->SetDataType(dtTable);
  items->SetValue(Variant::FromObject(table));
  call.CreateProcCall(u"take_items", false, false);
  ASSERT_EQ(call.SQL(), u"{? = CALL take_items (?, ?)}");
  TStandinControl::Instance().TakeLog();
  call.Execute();
  EXPECT_TRUE(TStandinControl::Instance().Logged("TableParam 3 4"));
  EXPECT_EQ(call.Params()[0]->GetValue().AsInteger(), 0);
  EXPECT_EQ(TableRows("SELECT id, quote(name), batch FROM received ORDER BY id"),
            (std::vector<std::string>{"1 'one' first", "2 'two' first", "3 NULL first",
                                      "4 '\u00e9t\u00e9 \u65e5' first"}));

  FConnection.ExecSQL(u"DROP TABLE received");
  EXPECT_THROW(call.Execute(), EMSError);
  rows->Close();
}

}  // namespace
}  // namespace tarnell

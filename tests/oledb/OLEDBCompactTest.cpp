// SQL Server Compact through the OLE DB family, against the stand-in in its
// Compact mode: money travels as the provider's scaled 64-bit integer both
// ways, read into the record's double and written back from it.
#include <gtest/gtest.h>

#include <cstdio>

#include "OLEDBRecordSetSupport.h"
#include "core/KdRecordSet.h"
#include "oledb/OLEDBRecordSet.h"

namespace tarnell {
namespace {

using standin::TStandinControl;
using Record = std::unique_ptr<uint8_t[], void (*)(uint8_t*)>;

class OLEDBCompactFixture : public OLEDBCommandFixture {
 protected:
  void SetUp() override {
    OLEDBCommandFixture::SetUp();
    FConnection.ExecSQL(u"CREATE TABLE prices (id int NOT NULL, cost money)");
    FConnection.ExecSQL(u"INSERT INTO prices VALUES (1, 12.3456), (2, -0.0001), (3, NULL)");
    FConnection.Disconnect();
    FPath = CompactFile("money.sdf", 3505053);
    ConnectCompact(FConnection, FPath);
  }
  void TearDown() override {
    FConnection.Disconnect();
    std::remove(FPath.c_str());
    OLEDBCommandFixture::TearDown();
  }

  std::unique_ptr<TOLEDBRecordSet> OpenBaseTable(const char16_t* table, bool readOnly = false, int32_t fetchRows = 25) {
    auto rs = std::make_unique<TOLEDBRecordSet>();
    rs->SetConnection(&FConnection);
    rs->SetProp(propCursorType, int32_t(TMSCursorType::ctBaseTable));
    rs->SetProp(propBaseTableName, WideString(table));
    rs->SetProp(propReadOnly, readOnly);
    rs->SetProp(propFetchRows, fetchRows);
    rs->Open();
    return rs;
  }

  std::string FPath;
};

TEST_F(OLEDBCompactFixture, MoneyIsReadAsItsValue) {
  auto rs = NewRecordSet(u"SELECT id, cost FROM prices ORDER BY id");
  rs->Open();
  EXPECT_EQ(rs->FieldByName(u"cost")->DataType(), dtCurrency);
  EXPECT_EQ(ReadAll(*rs), (Rows{{"1", "12.3456"}, {"2", "-0.0001"}, {"3", "NULL"}}));
  rs->Close();
}

// Written through the base table's rowset: the value goes as the scaled
// integer, rounded to the nearest (19.99 is 199899.99... times 10000).
TEST_F(OLEDBCompactFixture, MoneyIsWrittenAsTheScaledInteger) {
  auto rs = OpenBaseTable(u"prices");
  Record rec(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->GetNextRecord(rec.get());
  Variant cost;
  rs->GetFieldAsVariant(*rs->FieldByName(u"cost"), rec.get(), cost);
  EXPECT_EQ(cost.AsString(), u"12.3456");
  rs->GetRecord(rec.get());
  rs->EditRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"cost"), rec.get(), Variant(-7.5));
  rs->PostRecord(rec.get());
  rs->InitRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"id"), rec.get(), Variant(int32_t{4}));
  rs->PutFieldAsVariant(*rs->FieldByName(u"cost"), rec.get(), Variant(19.99));
  rs->AppendRecord(rec.get());
  // Beyond money's range: refused, nothing written.
  rs->InitRecord(rec.get());
  rs->PutFieldAsVariant(*rs->FieldByName(u"id"), rec.get(), Variant(int32_t{5}));
  rs->PutFieldAsVariant(*rs->FieldByName(u"cost"), rec.get(), Variant(1e16));
  EXPECT_THROW(rs->AppendRecord(rec.get()), Exception);
  rs->Close();
  EXPECT_EQ(TableRows("SELECT id, cost FROM prices ORDER BY id"),
            (std::vector<std::string>{"1 -7.5000", "2 -0.0001", "3 NULL", "4 19.9900"}));
  auto back = NewRecordSet(u"SELECT id, cost FROM prices ORDER BY id");
  back->Open();
  EXPECT_EQ(ReadAll(*back), (Rows{{"1", "-7.5"}, {"2", "-0.0001"}, {"3", "NULL"}, {"4", "19.99"}}));
  back->Close();
}

// The base table is opened with one open row at most (DBPROP_MAXOPENROWS):
// read-only, it is read in blocks, and the provider answers each request for
// a block's rows with one row and DB_S_ROWLIMITEXCEEDED. Every row arrives,
// whatever the block size.
TEST_F(OLEDBCompactFixture, AReadOnlyBaseTableIsReadOneOpenRowAtATime) {
  for (const int32_t fetchRows : {1, 2, 25}) {
    SCOPED_TRACE(fetchRows);
    TStandinControl::Instance().TakeLog();
    auto rs = OpenBaseTable(u"prices", true, fetchRows);
    EXPECT_TRUE(TStandinControl::Instance().Logged(
        "Rowset.SetProperties {C8B522BE-5CF3-11CE-ADE5-00AA0044773D} 71=1 req"));
    EXPECT_EQ(ReadAll(*rs), (Rows{{"1", "12.3456"}, {"2", "-0.0001"}, {"3", "NULL"}}));
    EXPECT_EQ(rs->RecordCount(), 3);
    rs->Close();
  }
}

}  // namespace
}  // namespace tarnell

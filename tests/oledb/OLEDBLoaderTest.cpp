// The OLE DB family's fast loader against the stand-in provider: rows of
// mixed types loaded and read back, the load options, the pending row.
#include <gtest/gtest.h>

#include "OLEDBTestSupport.h"
#include "core/Encoding.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "oledb/OLEDBLoader.h"

namespace tarnell {
namespace {

using namespace com;
using standin::TStandinControl;

// Column numbers passed to PutColumnData and Fields() follow the order of this CREATE TABLE, from
// 0 for id to 8 for born. The tests pick their comparison by these numbers, so adding or moving a
// column means changing RowValues and the branches on col as well.
class OLEDBLoaderFixture : public OLEDBConnectedFixture {
 protected:
  void SetUp() override {
    OLEDBConnectedFixture::SetUp();
    FConnection.ExecSQL(
        u"CREATE TABLE bulk (id int PRIMARY KEY, big bigint, price decimal(12,2), ratio float, name nvarchar(40), "
        u"code varchar(20), raw varbinary(16), flag bit, born datetime)");
  }

  // The loader comes back neither prepared nor with its columns created, so a test can still
  // change the table name or options before calling Prepare.
  std::unique_ptr<TKdLoader> NewLoader() {
    std::unique_ptr<TKdLoader> loader = FConnection.GetLoaderClass()();
    loader->SetConnection(&FConnection);
    loader->SetTableName(u"bulk");
    return loader;
  }

  // Depends on nothing but the row number, so the same call gives the values to load and, later,
  // the values to expect. Row 1234 gives price 12.34, ratio 154.25, code c234 and the time
  // 2009-11-03 10:34:34.
  static std::vector<Variant> RowValues(int row) {
    TSQLTimeStamp stamp;
    stamp.Year = int16_t(2000 + row % 25);
    stamp.Month = uint16_t(1 + row % 12);
    // Stays within 1 to 28, so the day exists in whatever month the line above picked.
    stamp.Day = uint16_t(1 + row % 28);
    stamp.Hour = uint16_t(row % 24);
    stamp.Minute = uint16_t(row % 60);
    stamp.Second = uint16_t(row % 60);
    // Row 1234 is 0x04D2 and gives D2 04 FF 00. The closing zero byte makes a value cut at a zero,
    // or stripped of trailing zeros, compare unequal.
    const uint8_t bytes[] = {uint8_t(row), uint8_t(row >> 8), 0xFF, 0x00};
    // The two price decimals are written as separate digits, so row 1205 becomes 12.05 and not
    // 12.5. The ratio is in eighths, which a double holds exactly. The name is null in rows
    // divisible by 7 and otherwise has a non-ASCII letter, so nulls and character conversion are
    // both covered.
    return {Variant(int32_t(row)),
            Variant(int64_t(row) * 1000003),
            Variant(u"" + Utf8ToUtf16(std::to_string(row / 100) + "." + std::to_string(row % 100 / 10) +
                                     std::to_string(row % 10))),
            Variant(row / 8.0),
            row % 7 == 0 ? Variant::Null() : Variant(u"n\u00e4me " + Utf8ToUtf16(std::to_string(row))),
            Variant::FromAnsi("c" + std::to_string(row % 1000)),
            Variant::FromBytes(bytes, sizeof bytes),
            Variant(row % 2 == 0),
            Variant(stamp)};
  }
};

TEST_F(OLEDBLoaderFixture, TenThousandRowsOfMixedTypesReadBackExactly) {
  constexpr int kRows = 10000;
  auto loader = NewLoader();
  loader->CreateColumns();
  ASSERT_EQ(loader->Columns().Count(), 9);
  loader->Prepare();
  // Rows go in ascending order from 1, because the first value of a row inserts the row before it
  // and going back to an earlier row throws.
  for (int row = 1; row <= kRows; ++row) {
    const std::vector<Variant> values = RowValues(row);
    for (int col = 0; col < 9; ++col) loader->PutColumnData(col, row, values[size_t(col)]);
  }
  // Row 10000 has no successor to push it out, so it is still pending here. DoLoad inserts it,
  // which is why the count is checked afterwards.
  loader->DoLoad();
  EXPECT_EQ(loader->LoadedRows(), kRows);
  // Commits the load. Without this call the rows would be undone when the loader is destroyed, and
  // the count below would be 0.
  loader->Finish();
  EXPECT_TRUE(TStandinControl::Instance().Logged("FastLoad.Commit done"));
  ASSERT_EQ(CountRows("bulk"), kRows);

  std::unique_ptr<TKdRecordSet> rs = FConnection.OpenRecordSet(u"SELECT * FROM bulk ORDER BY id");
  ASSERT_NE(rs, nullptr);
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  int row = 0;
  // Eof is known only after a fetch, so the first record is read before the first test. ORDER BY
  // id keeps the counter in step with the key, which lets RowValues rebuild the expected row.
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) {
    ++row;
    const std::vector<Variant> expected = RowValues(row);
    for (int col = 0; col < 9; ++col) {
      Variant value;
      rs->GetFieldAsVariant(*rs->Fields()[col], rec.get(), value);
      const Variant& want = expected[size_t(col)];
      if (want.IsNull()) {
        ASSERT_TRUE(value.IsNull()) << "row " << row << " column " << col;
      } else if (col == 6) {
        ASSERT_EQ(value.Array()->Data, want.Array()->Data) << "row " << row;
      } else if (col == 8) {
        // Compared field by field down to the second; fractions are left out of the comparison.
        const TSQLTimeStamp got = value.AsSQLTimeStamp(), stamp = want.AsSQLTimeStamp();
        ASSERT_TRUE(got.Year == stamp.Year && got.Month == stamp.Month && got.Day == stamp.Day &&
                    got.Hour == stamp.Hour && got.Minute == stamp.Minute && got.Second == stamp.Second)
            << "row " << row;
      } else if (col == 2) {
        ASSERT_EQ(value.AsCurrency(), want.AsCurrency()) << "row " << row;  // exact: ten-thousandths
      } else if (col == 3) {
        // Plain equality is enough because row / 8.0 has no rounding error.
        ASSERT_EQ(value.AsDouble(), want.AsDouble()) << "row " << row;
      } else if (col == 7) {
        ASSERT_EQ(value.AsBoolean(), want.AsBoolean()) << "row " << row;
      } else {
        // The remaining columns, both integers and both strings, are compared as text.
        ASSERT_EQ(Utf16ToUtf8(value.AsString()), Utf16ToUtf8(want.AsString())) << "row " << row << " column " << col;
      }
    }
  }
  // A result that ended early would just leave the loop without a failed check, so the number of
  // rows read is tested too.
  EXPECT_EQ(row, kRows);
}

TEST_F(OLEDBLoaderFixture, LoadOptionsAsTheProviderTakesThem) {
  // Start of the log entry for a property set on the fast load. Number 9 carries the option text,
  // while 10 and 11 are flags sent even when no option was chosen.
  const std::string set = "FastLoad.SetProperties {5CF4CA11-EF21-11D0-97E7-00C04FC2AD98} ";
  auto loader = NewLoader();
  loader->Prepare();
  EXPECT_TRUE(TStandinControl::Instance().Logged(set + "11=false opt"));
  EXPECT_TRUE(TStandinControl::Instance().Logged(set + "10=false opt"));
  for (const std::string& entry : TStandinControl::Instance().TakeLog())
    EXPECT_EQ(entry.find(set + "9="), std::string::npos) << "no options, no option text: " << entry;
  loader->Finish();

  loader->SetProp(propRowsPerBatch, Variant(int32_t{1000}));
  loader->SetProp(propLockTable, Variant(true));
  // Has no word in the option text: it goes out as property 11, which turns from false to true.
  loader->SetProp(propKeepIdentity, Variant(true));
  EXPECT_EQ(static_cast<TOLEDBLoader&>(*loader).OptionsText(), u"ROWS_PER_BATCH = 1000, TABLOCK");
  loader->Prepare();
  EXPECT_TRUE(TStandinControl::Instance().Logged(set + "9='ROWS_PER_BATCH = 1000, TABLOCK' opt"));
  EXPECT_TRUE(TStandinControl::Instance().Logged(set + "11=true opt"));
  loader->Finish();
  // The same loader is used again and keeps the options set before. The text has a fixed order of
  // its own: KILOBYTES_PER_BATCH lands ahead of TABLOCK although the table lock was set earlier.
  loader->SetProp(propKilobytesPerBatch, Variant(int32_t{64}));
  loader->SetProp(propCheckConstraints, Variant(true));
  loader->SetProp(propFireTrigger, Variant(true));
  EXPECT_EQ(static_cast<TOLEDBLoader&>(*loader).OptionsText(),
            u"ROWS_PER_BATCH = 1000, KILOBYTES_PER_BATCH = 64, TABLOCK, CHECK_CONSTRAINTS, FIRE_TRIGGERS");
}

TEST_F(OLEDBLoaderFixture, PendingRowIsInsertedWhenTheNextStartsAndAtTheEnd) {
  auto loader = NewLoader();
  loader->Prepare();
  loader->PutColumnData(0, 1, Variant(int32_t{1}));
  loader->PutColumnData(4, 1, Variant(u"first"));
  EXPECT_EQ(loader->LoadedRows(), 0);
  // The first value of row 2 inserts row 1; every column of row 2 starts null.
  loader->PutColumnData(0, 2, Variant(int32_t{2}));
  EXPECT_EQ(loader->LoadedRows(), 1);
  // Row 1 is already inserted and cannot be reopened. The refused call leaves pending row 2 as it
  // was, so the load still ends with two rows.
  EXPECT_THROW(loader->PutColumnData(0, 1, Variant(int32_t{3})), Exception);
  loader->DoLoad();
  EXPECT_EQ(loader->LoadedRows(), 2);
  loader->Finish();
  std::unique_ptr<TKdRecordSet> rs = FConnection.OpenRecordSet(u"SELECT id, name FROM bulk ORDER BY id");
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  std::vector<std::string> names;
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) {
    Variant name;
    rs->GetFieldAsVariant(*rs->Fields()[1], rec.get(), name);
    names.push_back(name.IsNull() ? "NULL" : Utf16ToUtf8(name.AsString()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"first", "NULL"}));
}

// Large values travel as streams over their blobs, whole; a value longer
// than its column is refused, never cut.
class OLEDBLoaderLongValuesFixture : public OLEDBLoaderFixture {
 protected:
  // Columns 1 to 3 have no declared length and serve the large values; columns 4 to 6 hold at most
  // 20 characters, 10 characters and 4 bytes, the limits the refusal test steps over by one.
  void SetUp() override {
    OLEDBLoaderFixture::SetUp();
    FConnection.ExecSQL(
        u"CREATE TABLE longs (id int PRIMARY KEY, doc nvarchar(max), memo varchar(max), img varbinary(max), "
        u"code varchar(20), name nvarchar(10), raw varbinary(4))");
  }

  // NewLoader names bulk, so the table must be replaced before Prepare. The loader is returned
  // ready for its first value.
  std::unique_ptr<TKdLoader> NewLongsLoader() {
    auto loader = NewLoader();
    loader->SetTableName(u"longs");
    loader->Prepare();
    return loader;
  }

  // Column `col` of the rows of `longs` in id order, nulls as "NULL".
  std::vector<Variant> ReadColumn(int col) {
    std::unique_ptr<TKdRecordSet> rs = FConnection.OpenRecordSet(u"SELECT * FROM longs ORDER BY id");
    std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
    std::vector<Variant> values;
    for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) {
      Variant value;
      rs->GetFieldAsVariant(*rs->Fields()[col], rec.get(), value);
      values.push_back(value);
    }
    return values;
  }
};

TEST_F(OLEDBLoaderLongValuesFixture, LargeValuesAreLoadedWhole) {
  // 10000 characters, with a different one at the end so that a lost tail shows. That is beyond
  // what nvarchar(n) or varchar(n) can declare.
  const WideString doc = WideString(9999, u'\u00e9') + u"!";
  const std::string memo = std::string(10000, 'm');
  Bytes img(10000);
  // Multiplying by 7 modulo 256 runs through all byte values before repeating, zero included.
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7);
  for (const bool blank : {true, false}) {
    SCOPED_TRACE(blank ? "blank values" : "values kept from row to row");
    FConnection.ExecSQL(u"DELETE FROM longs");
    auto loader = NewLongsLoader();
    // Decides what an untouched column gets in the next row: null when true, the previous row's
    // value when false. It is set before the first value is put.
    loader->SetProp(propUseBlankValues, Variant(blank));
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(1, 1, Variant(doc));
    loader->PutColumnData(2, 1, Variant::FromAnsi(memo));
    loader->PutColumnData(3, 1, Variant::FromBytes(img.data(), img.size()));
    // Row 2 sets its key only: its large values are null, or row 1's again.
    loader->PutColumnData(0, 2, Variant(int32_t{2}));
    loader->DoLoad();
    loader->Finish();
    const std::vector<Variant> docs = ReadColumn(1), memos = ReadColumn(2), imgs = ReadColumn(3);
    ASSERT_EQ(docs.size(), 2u);
    for (size_t row = 0; row < 2; ++row) {
      if (row == 1 && blank) {
        EXPECT_TRUE(docs[row].IsNull() && memos[row].IsNull() && imgs[row].IsNull());
        continue;
      }
      EXPECT_TRUE(docs[row].AsString() == doc) << "row " << row + 1 << ": " << docs[row].AsString().size();
      EXPECT_EQ(memos[row].AsAnsiString(), memo) << "row " << row + 1;
      ASSERT_NE(imgs[row].Array(), nullptr);
      EXPECT_TRUE(imgs[row].Array()->Data == img) << "row " << row + 1 << ": " << imgs[row].Array()->Data.size();
    }
  }
}

TEST_F(OLEDBLoaderLongValuesFixture, ValueLongerThanItsColumnIsRefused) {
  const uint8_t five[] = {1, 2, 3, 4, 5};
  const struct {
    int Col;
    Variant Value, Fitting;
  } cases[] = {
      {4, Variant::FromAnsi(std::string(21, 'c')), Variant::FromAnsi(std::string(20, 'c'))},
      {5, Variant(WideString(11, u'n')), Variant(WideString(10, u'n'))},
      {6, Variant::FromBytes(five, 5), Variant::FromBytes(five, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.Col));
    FConnection.ExecSQL(u"DELETE FROM longs");
    auto loader = NewLongsLoader();
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    // A value of exactly the column's length is accepted first. The refused one then clears it:
    // the column ends up null and does not fall back to this value.
    loader->PutColumnData(c.Col, 1, c.Fitting);
    try {
      loader->PutColumnData(c.Col, 1, c.Value);
      FAIL() << "a value longer than its column was taken";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(u"would be truncated"), WideString::npos) << Utf16ToUtf8(e.Message());
    }
    // The refused value is not in the row, cut or otherwise.
    loader->DoLoad();
    // The refusal costs the column, not the row: key 1 is still loaded and committed.
    loader->Finish();
    const std::vector<Variant> values = ReadColumn(c.Col);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(values[0].IsNull());
  }
}

TEST_F(OLEDBLoaderFixture, LoadWithoutCommitLeavesNothing) {
  {
    // The inner block destroys the loader before the rows are counted. DoLoad has already inserted
    // the row, so the zero count comes from the missing commit.
    auto loader = NewLoader();
    loader->Prepare();
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->DoLoad();
    // Destroyed without Finish: the provider's load is undone.
  }
  EXPECT_EQ(CountRows("bulk"), 0);
  FConnection.Disconnect();
  FConnection.SetProvider(TMSProvider::prCompact);
  // Creating and setting up a loader is outside the try block, as the refusal is expected from
  // Prepare.
  auto loader = NewLoader();
  try {
    loader->Prepare();
    FAIL() << "prepared on Compact";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TMSLoader does not support SQL Server Compact Edition");
  }
}

}  // namespace
}  // namespace tarnell

// The core loader's row and column order rules, its name lookup and its
// property codes; the column query is tested with the SQL Server loader.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/KdLoader.h"
#include "core/KdProps.h"
#include "unit/core/PropTestSupport.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// A loader that records what reaches StoreColumnValue.
class RecordingLoader : public TKdLoader {
 public:
  explicit RecordingLoader(int columns) {
    SetTableName(u"t");
    for (int i = 0; i < columns; ++i) {
      TKdLoaderColumn* column = Columns().Emplace<TKdLoaderColumn>();
      column->Name = u"Col" + Utf8ToUtf16(std::to_string(i));
    }
  }
  std::vector<std::pair<int, int>> Stored;  // (col, row)
  bool WriteAllowed = true;
  int LastRow() const { return FLastRow; }
  void SetLoadedRows(int value) { FLoadedRows = value; }

 protected:
  void StoreColumnValue(int col, int row, const Variant&) override { Stored.emplace_back(col, row); }
  bool ColumnWriteAllowed() override { return WriteAllowed; }
};

std::string ErrorOf(RecordingLoader& loader, int col, int row) {
  try {
    loader.PutColumnData(col, row, Variant(int32_t{1}));
    return "";
  } catch (const Exception& e) {
    return e.what();
  }
}

}  // namespace

// Rows are numbered from 1: a value goes to the row being filled (any column,
// any number of times) or to the next one, never back and never past it.
TEST(TKdLoader, RowOrderRules) {
  RecordingLoader loader(2);
  loader.Prepare();
  struct Step {
    int col, row;
    const char* error;
  } steps[] = {
      {0, 2, "Invalid row number"}, {0, 0, "Invalid row number"}, {0, 1, ""},
      {1, 1, ""},                   {0, 1, ""},                   {1, 2, ""},
      {0, 1, "Invalid row number"}, {0, 4, "Invalid row number"}, {0, 3, ""},
      {2, 3, "Invalid column number"},
  };
  for (const Step& s : steps) EXPECT_EQ(ErrorOf(loader, s.col, s.row), s.error) << s.col << "," << s.row;
  const std::vector<std::pair<int, int>> stored = {{0, 1}, {1, 1}, {0, 1}, {1, 2}, {0, 3}};
  EXPECT_EQ(loader.Stored, stored);

  // Reset starts over at row 1.
  loader.Reset();
  EXPECT_EQ(ErrorOf(loader, 0, 4), "Invalid row number");
  EXPECT_EQ(ErrorOf(loader, 0, 1), "");
}

// A refused value changes nothing; a loader that does not allow writes says where values belong.
TEST(TKdLoader, RefusedValuesLeaveTheRowAlone) {
  RecordingLoader loader(1);
  loader.Prepare();
  EXPECT_EQ(ErrorOf(loader, 0, 1), "");
  loader.WriteAllowed = false;
  EXPECT_EQ(ErrorOf(loader, 0, 2), "The PutColumnData method must be called from the OnPutData event only");
  EXPECT_EQ(loader.LastRow(), 0);
  EXPECT_EQ(ErrorOf(loader, 5, 2), "Invalid column number");
  EXPECT_EQ(loader.LastRow(), 0);
  EXPECT_EQ(loader.Stored.size(), 1u);
}

// DiscardRow drops only a row that is not written yet.
TEST(TKdLoader, DiscardRowKeepsWrittenRows) {
  RecordingLoader loader(1);
  loader.Prepare();
  loader.PutColumnData(0, 1, Variant(int32_t{1}));
  loader.PutColumnData(0, 2, Variant(int32_t{2}));
  loader.SetLoadedRows(1);  // row 1 written, row 2 being filled
  loader.DiscardRow();
  EXPECT_EQ(loader.LastRow(), 0);
  loader.DiscardRow();  // row 1 is written: stays
  EXPECT_EQ(loader.LastRow(), 0);
  EXPECT_EQ(ErrorOf(loader, 0, 2), "");
}

TEST(TKdLoader, BlankTableNameIsRefused) {
  for (const char16_t* name : {u"", u"   "}) {
    RecordingLoader loader(1);
    loader.SetTableName(name);
    for (auto call : {&TKdLoader::CreateColumns, &TKdLoader::CheckColumnsInfo}) {
      try {
        (loader.*call)();
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "TableName must be defined");
      }
    }
    EXPECT_THROW(
        {
          try {
            loader.Prepare();
          } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "TableName must be defined");
            throw;
          }
        },
        Exception);
  }
}

TEST(TKdLoaderColumns, NamesInAnyLetterCase) {
  RecordingLoader loader(3);
  TKdLoaderColumns& columns = loader.Columns();
  columns[2]->Name = u"Größe";
  EXPECT_EQ(columns.GetColumnIndexByName(u"col1"), 1);
  EXPECT_EQ(columns.GetColumnIndexByName(u"COL0"), 0);
  EXPECT_EQ(columns.GetColumnIndexByName(u"GRÖSSE"), -1);
  EXPECT_EQ(columns.GetColumnIndexByName(u"grÖße"), 2);
  EXPECT_EQ(columns.FindColumnByName(u"nope"), nullptr);
  EXPECT_EQ(columns.GetColumnByName(u"gRöße"), columns[2]);
  try {
    columns.GetColumnByName(u"nope");
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid column name");
  }
}

TEST(TKdLoader, PropertyCodes) {
  RecordingLoader loader(0);
  Variant value;
  EXPECT_TRUE(loader.GetProp(propQuoteNames, value));
  EXPECT_FALSE(value.AsBoolean());
  EXPECT_TRUE(loader.GetProp(propUseBlankValues, value));
  EXPECT_TRUE(value.AsBoolean());
  EXPECT_TRUE(loader.SetProp(propQuoteNames, true));
  EXPECT_TRUE(loader.SetProp(propUseBlankValues, false));
  EXPECT_TRUE(loader.QuoteNames());
  EXPECT_FALSE(loader.UseBlankValues());
  ExpectRootAssertion([&] { loader.SetProp(propFetchAll, true); }, propFetchAll);
  ExpectRootAssertion([&] { loader.GetProp(1066, value); }, 1066);
}

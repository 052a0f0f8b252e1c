// Bound fetches of forward-only results, which go from the packet to the
// application's buffers without the record cache: every column type into
// every common C type, column-wise and row-wise, checked against the same
// rows read through a static cursor (which keeps them in the cache); NULLs,
// truncation, cells that straddle packets, rowsets of 1 and 1000 rows, and
// SQLGetData in pieces after a bound fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "odbc/OdbcTestSupport.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {

class BoundFetch : public StatementFixture {
 protected:
  void TearDown() override {
    Exec("DROP TABLE bf");
    StatementFixture::TearDown();
  }
  // Rowsets of `rows` rows, their statuses in `statuses`.
  void Rowset(SQLULEN rows, SQLUSMALLINT* statuses) {
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rows)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  }
  void Cursor(SQLULEN type) {
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(type)), 0), SQL_SUCCESS);
  }
  // Table bf with a column of each type (kEachType) and four rows: values,
  // NULLs, the smallest and the largest.
  void FillEachType() {
    Run("CREATE TABLE bf (k int, i int, b bigint, sm smallint, ti tinyint, bt bit, f float, r real, d decimal(18,4), "
        "n numeric(38,10), mo money, dt date, tm time(3), dtm datetime, dt2 datetime2(7), g uniqueidentifier, "
        "vc varchar(40), nv nvarchar(40), ch char(5), vb varbinary(20), nvm nvarchar(max), vcm varchar(max))");
    Run("INSERT INTO bf VALUES (1, -70000, 9000000000, -300, 200, 1, -2.25, 1.5, 12345.6789, "
        "-123456789012345678.0123456789, -12.3456, '2024-02-29', '13:14:15.123', '2024-02-29 13:14:15.123', "
        "'2024-02-29 13:14:15.1234567', '6F9619FF-8B86-D011-B42D-00C04FC964FF', 'plain text', N'w\u00e9de text', 'ab', "
        "0x0102FF, N'large w\u00e9de', 'large')");
    Run("INSERT INTO bf VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    Run("INSERT INTO bf VALUES (3, 0, -1, 0, 0, 0, 0, 0, -0.0001, 0, 0, '0001-01-01', '00:00:00', "
        "'1900-01-01 00:00:00', '9999-12-31 23:59:59.9999999', '00000000-0000-0000-0000-000000000000', '', N'', '', "
        "0x, N'', '')");
    Run("INSERT INTO bf VALUES (4, 2147483647, 9223372036854775807, 32767, 255, 1, 1e300, -3.5e38, 99999999999999.9999, "
        "1.5, 922337203685477.5807, '1999-12-31', '23:59:59.999', '2079-06-06 23:59:00', '2000-01-01 00:00:00', "
        "'FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF', 'text longer than thirty-two chars', "
        "N'text longer than thirty-two chars', 'abcde', 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF, "
        "N'x', 'y')");
  }
};

namespace {

constexpr SQLLEN kCell = 96;  // room for every value of the table as text, UTF-16 included
constexpr SQLULEN kRowset = 3;

// The columns of FillEachType's table (k orders its rows), and the C types they are read as.
constexpr const char* kEachType[] = {"i", "b", "sm", "ti", "bt", "f", "r", "d", "n", "mo", "dt",
                                     "tm", "dtm", "dt2", "g", "vc", "nv", "ch", "vb", "nvm", "vcm"};
constexpr SQLSMALLINT kCTypes[] = {SQL_C_CHAR,    SQL_C_WCHAR,          SQL_C_SLONG,  SQL_C_SBIGINT, SQL_C_DOUBLE,
                                   SQL_C_NUMERIC, SQL_C_TYPE_TIMESTAMP, SQL_C_BINARY, SQL_C_DEFAULT, SQL_C_BIT};

// One bound read of `column` as `cType`: every rowset's return code, row
// statuses, indicators and the bytes each indicator covers.
struct Read {
  std::vector<std::string> Lines;
};

// Row-wise binding: a cell and its indicator per row.
struct RowCell {
  uint8_t Data[kCell];
  SQLLEN Indicator;
};

// The distance between two elements of a column-wise bound array: the buffer
// length for the types of variable length, the C type's size for the others.
size_t ElementSize(SQLSMALLINT cType) {
  switch (cType) {
    case SQL_C_SLONG: return sizeof(SQLINTEGER);
    case SQL_C_SBIGINT: return sizeof(SQLBIGINT);
    case SQL_C_DOUBLE: return sizeof(SQLDOUBLE);
    case SQL_C_NUMERIC: return sizeof(SQL_NUMERIC_STRUCT);
    case SQL_C_TYPE_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
    case SQL_C_BIT: return 1;
    default: return kCell;
  }
}

std::string Bytes(const uint8_t* data, SQLLEN indicator, SQLSMALLINT cType) {
  size_t size = kCell;
  if (indicator == SQL_NULL_DATA) return "NULL";
  if (cType == SQL_C_CHAR) size = std::strlen(reinterpret_cast<const char*>(data));
  else if (cType == SQL_C_WCHAR) size = 2 * std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(data));
  else if (indicator >= 0 && indicator < kCell) size = size_t(indicator);
  std::string hex;
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < size; ++i) hex += {digits[data[i] >> 4], digits[data[i] & 15]};
  return hex;
}

}  // namespace

// Each column type read into each common C type gives, forward-only
// (column-wise and row-wise binding), exactly what a static cursor gives:
// the same codes, statuses, indicators and bytes.
TEST_F(BoundFetch, EachTypeIntoEachCTypeAsTheCacheGivesIt) {
  FillEachType();
  for (const char* column : kEachType) {
    for (const SQLSMALLINT cType : kCTypes) {
      SCOPED_TRACE(std::string(column) + " as C type " + std::to_string(cType));
      const std::string sql = std::string("SELECT ") + column + " FROM bf ORDER BY k";
      auto read = [&](SQLULEN cursor, bool rowWise) {
        Read result;
        Cursor(cursor);
        EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(kRowset), 0), SQL_SUCCESS);
        SQLULEN fetched = 0;
        SQLUSMALLINT statuses[kRowset];
        EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0), SQL_SUCCESS);
        std::vector<uint8_t> data(kCell * kRowset);
        std::vector<SQLLEN> indicators(kRowset);
        std::vector<RowCell> rows(kRowset);
        EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_TYPE, Int(rowWise ? SQLLEN(sizeof(RowCell)) : 0), 0),
                  SQL_SUCCESS);
        EXPECT_TRUE(SQL_SUCCEEDED(Exec(sql))) << FirstMessage();
        if (rowWise) EXPECT_EQ(SQLBindCol(FStmt, 1, cType, rows[0].Data, kCell, &rows[0].Indicator), SQL_SUCCESS);
        else EXPECT_EQ(SQLBindCol(FStmt, 1, cType, data.data(), kCell, indicators.data()), SQL_SUCCESS);
        for (int guard = 0; guard < 10; ++guard) {
          std::fill(data.begin(), data.end(), 0xAB);
          for (RowCell& row : rows) std::memset(&row, 0xAB, sizeof row);
          const SQLRETURN rc = SQLFetch(FStmt);
          std::string line = "rc " + std::to_string(rc);
          if (rc == SQL_ERROR) line += " " + FirstState();
          if (rc == SQL_SUCCESS_WITH_INFO) line += " " + FirstState();
          if (!SQL_SUCCEEDED(rc)) {
            result.Lines.push_back(line);
            break;
          }
          for (SQLULEN r = 0; r < fetched; ++r) {
            const uint8_t* cell = rowWise ? rows[r].Data : &data[r * ElementSize(cType)];
            const SQLLEN indicator = rowWise ? rows[r].Indicator : indicators[r];
            // A failed row's buffers hold nothing defined.
            line += " | " + std::to_string(statuses[r]);
            if (statuses[r] != SQL_ROW_ERROR)
              line += " " + std::to_string(indicator) + " " + Bytes(cell, indicator, cType);
          }
          result.Lines.push_back(line);
        }
        SQLFreeStmt(FStmt, SQL_UNBIND);
        return result;
      };
      const Read cached = read(SQL_CURSOR_STATIC, true);
      EXPECT_EQ(read(SQL_CURSOR_FORWARD_ONLY, true).Lines, cached.Lines) << "row-wise";
      // The default C type's element size is the column's: read row-wise only.
      if (cType != SQL_C_DEFAULT) {
        EXPECT_EQ(read(SQL_CURSOR_FORWARD_ONLY, false).Lines, cached.Lines) << "column-wise";
      }
    }
  }
}

// SQLGetData on a forward-only result read a row at a time, whose cells are
// kept as they came and decoded when asked for, gives what it gives on a
// static cursor, whose rows are in the cache: every column as each C type,
// the columns of a row asked for backwards, and one asked for again. With
// large values (read whole, never kept a cell at a time) and without.
TEST_F(BoundFetch, GetDataOfEachTypeAsTheCacheGivesIt) {
  FillEachType();
  for (const bool large : {false, true}) {
    std::vector<std::string> columns;
    for (const std::string column : kEachType)
      if (large || (column != "nvm" && column != "vcm")) columns.push_back(column);
    std::string select = "SELECT k";
    for (const std::string& column : columns) select += ", " + column;
    select += " FROM bf ORDER BY k";
    const auto last = SQLUSMALLINT(columns.size() + 1);
    for (const SQLSMALLINT cType : kCTypes) {
      SCOPED_TRACE(select + " as C type " + std::to_string(cType));
      auto read = [&](SQLULEN cursor) {
        std::vector<std::string> lines;
        Cursor(cursor);
        EXPECT_TRUE(SQL_SUCCEEDED(Exec(select))) << FirstMessage();
        uint8_t cell[kCell];
        SQLLEN indicator = 0;
        for (SQLRETURN rc; (rc = SQLFetch(FStmt)) != SQL_NO_DATA;) {
          if (!SQL_SUCCEEDED(rc)) {
            lines.push_back("fetch " + FirstState());
            break;
          }
          for (SQLUSMALLINT column = last; column >= 2; --column) {
            std::memset(cell, 0xAB, sizeof cell);
            indicator = 0x5A5A;
            const SQLRETURN got = SQLGetData(FStmt, column, cType, cell, kCell, &indicator);
            std::string line = columns[column - 2] + " rc " + std::to_string(got);
            if (got == SQL_ERROR || got == SQL_SUCCESS_WITH_INFO) line += " " + FirstState();
            if (SQL_SUCCEEDED(got)) line += " " + std::to_string(indicator) + " " + Bytes(cell, indicator, cType);
            lines.push_back(line);
          }
          lines.push_back("again " + std::to_string(SQLGetData(FStmt, 2, cType, cell, kCell, &indicator)));
        }
        return lines;
      };
      const std::vector<std::string> cached = read(SQL_CURSOR_STATIC);
      EXPECT_EQ(cached.size(), 4 * (columns.size() + 1));
      EXPECT_EQ(read(SQL_CURSOR_FORWARD_ONLY), cached);
    }
  }
}

// A row read a cell at a time: a cell in pieces, a NULL with and without an
// indicator, text written from where it lies, and the last row of a batch's
// first result read after that result has ended behind it.
TEST_F(BoundFetch, GetDataOfARowReadACellAtATime) {
  Run("CREATE TABLE bf (k int, s varchar(40), w nvarchar(10), d datetime2)");
  Run("INSERT INTO bf VALUES (1, 'abcdefghijkl', N'wide', NULL), (2, NULL, NULL, '2024-02-29 13:14:15')");
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT k, s, w, d FROM bf ORDER BY k; SELECT 7")));
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  std::string whole;
  char piece[5];
  SQLLEN length = 0;
  for (const SQLLEN left : {12, 8, 4}) {
    ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, piece, sizeof piece, &length), left > 4 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    EXPECT_EQ(length, left);
    whole += piece;
  }
  EXPECT_EQ(whole, "abcdefghijkl");
  SQL_TIMESTAMP_STRUCT stamp{};
  EXPECT_EQ(SQLGetData(FStmt, 4, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, nullptr), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22002");
  EXPECT_EQ(SQLGetData(FStmt, 4, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &length), SQL_SUCCESS);
  EXPECT_EQ(length, SQL_NULL_DATA);
  SQLWCHAR wide[11];
  ASSERT_EQ(SQLGetData(FStmt, 3, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"wide");
  EXPECT_EQ(length, 8);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 4, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &length), SQL_SUCCESS);
  EXPECT_EQ(length, SQLLEN(sizeof stamp));
  EXPECT_EQ(stamp.year * 10000 + stamp.month * 100 + stamp.day, 20240229);
  EXPECT_EQ(stamp.hour * 10000 + stamp.minute * 100 + stamp.second, 131415);
  EXPECT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, piece, sizeof piece, &length), SQL_SUCCESS);
  EXPECT_EQ(length, SQL_NULL_DATA);
  SQLINTEGER key = 0;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &key, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(key, 2);
  ASSERT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
  ASSERT_EQ(SQLMoreResults(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &key, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(key, 7);
}

// A loop over the rows that asks each column with the same target on every
// row (the way most applications read), forward-only and static: integers
// and floats, a NULL with and without an indicator, a decimal whose text
// fits one row's buffer and not the next (01004, then the rest), and a
// column read again after a later one.
TEST_F(BoundFetch, GetDataLoopWithTheSameTargetOnEveryRow) {
  Run("CREATE TABLE bf (k int, i int, b bigint, f float, d decimal(9,2))");
  Run("INSERT INTO bf VALUES (1, 10, 20, 0.5, 1.25), (2, NULL, -5, NULL, 1234.56), (3, -1, NULL, 2, NULL)");
  for (const SQLULEN cursor : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC}) {
    SCOPED_TRACE("cursor type " + std::to_string(cursor));
    Cursor(cursor);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT k, i, b, f, d FROM bf ORDER BY k")));
    std::vector<std::string> lines;
    for (SQLRETURN rc; (rc = SQLFetch(FStmt)) != SQL_NO_DATA;) {
      ASSERT_EQ(rc, SQL_SUCCESS);
      SQLINTEGER i = 0;
      SQLBIGINT b = 0;
      double f = 0;
      char d[6] = {};
      SQLLEN li = 0, lb = 0, ld = 0;
      auto line = [&](const std::string& name, SQLRETURN got, const std::string& value) {
        std::string text = name + " " + std::to_string(got);
        if (got == SQL_ERROR || got == SQL_SUCCESS_WITH_INFO) text += " " + FirstState();
        lines.push_back(text + " " + value);
      };
      SQLRETURN got = SQLGetData(FStmt, 2, SQL_C_SLONG, &i, 0, &li);
      line("i", got, std::to_string(li) + " " + std::to_string(i));
      got = SQLGetData(FStmt, 3, SQL_C_SBIGINT, &b, 0, &lb);
      line("b", got, std::to_string(lb) + " " + std::to_string(b));
      got = SQLGetData(FStmt, 4, SQL_C_DOUBLE, &f, 0, nullptr);
      line("f", got, std::to_string(f));
      do {
        got = SQLGetData(FStmt, 5, SQL_C_CHAR, d, sizeof d, &ld);
        line("d", got, SQL_SUCCEEDED(got) ? std::to_string(ld) + " " + d : "");
      } while (SQL_SUCCEEDED(got));
      i = 0;
      got = SQLGetData(FStmt, 2, SQL_C_SLONG, &i, 0, &li);
      line("i again", got, std::to_string(li) + " " + std::to_string(i));
    }
    const std::vector<std::string> expected = {
        "i 0 4 10", "b 0 8 20", "f 0 0.500000", "d 0 4 1.25", "d 100 ", "i again 0 4 10",
        "i 0 -1 0", "b 0 8 -5", "f -1 22002 0.000000", "d 1 01004 7 1234.", "d 0 2 56", "d 100 ",
        "i again 0 -1 0",
        "i 0 4 -1", "b 0 -1 0", "f 0 2.000000", "d 0 -1 ", "d 100 ", "i again 0 4 -1"};
    EXPECT_EQ(lines, expected);
  }
}

// A NULL into a bound column: SQL_NULL_DATA in its indicator; without an
// indicator that row fails with 22002 and the rowset's other rows are read.
TEST_F(BoundFetch, NullsWithAndWithoutIndicator) {
  Run("CREATE TABLE bf (k int, s nvarchar(40))");
  Run("INSERT INTO bf VALUES (1, N'one'), (2, NULL), (3, N'three')");
  SQLUSMALLINT statuses[3];
  Rowset(3, statuses);
  SQLWCHAR text[3][41];
  SQLLEN indicators[3];
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT s FROM bf ORDER BY k")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_WCHAR, text, sizeof text[0], indicators), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(indicators[0], 6);
  EXPECT_EQ(indicators[1], SQL_NULL_DATA);
  EXPECT_EQ(indicators[2], 10);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text[2])), u"three");

  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT s FROM bf ORDER BY k")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_WCHAR, text, sizeof text[0], nullptr), SQL_SUCCESS);
  // Some rows failed, not all: the rowset is fetched with information.
  EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "22002");
  EXPECT_EQ(statuses[0], SQL_ROW_SUCCESS);
  EXPECT_EQ(statuses[1], SQL_ROW_ERROR);
  EXPECT_EQ(statuses[2], SQL_ROW_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text[2])), u"three");

  // Every row of the rowset failed: the fetch fails.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT s FROM bf WHERE k = 2")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_WCHAR, text, sizeof text[0], nullptr), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(FStmt), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22002");
  EXPECT_EQ(statuses[0], SQL_ROW_ERROR);
}

// A value longer than its buffer: 01004, the row's status says so, the
// indicator holds the whole length, and the buffer its terminated beginning.
TEST_F(BoundFetch, TruncationKeepsTheWholeLength) {
  Run("CREATE TABLE bf (k int, s nvarchar(40), v varbinary(20))");
  Run("INSERT INTO bf VALUES (1, N'short', 0x01), (2, N'a value far longer than ten', 0x0102030405060708)");
  SQLUSMALLINT statuses[2];
  Rowset(2, statuses);
  char text[2][10];
  SQLLEN textLengths[2];
  uint8_t bytes[2][4];
  SQLLEN byteLengths[2];
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT s, v FROM bf ORDER BY k")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, text, sizeof text[0], textLengths), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_BINARY, bytes, sizeof bytes[0], byteLengths), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "01004");
  EXPECT_EQ(statuses[0], SQL_ROW_SUCCESS);
  EXPECT_EQ(statuses[1], SQL_ROW_SUCCESS_WITH_INFO);
  EXPECT_STREQ(text[0], "short");
  EXPECT_EQ(textLengths[0], 5);
  EXPECT_STREQ(text[1], "a value f");
  EXPECT_EQ(textLengths[1], 27);
  EXPECT_EQ(byteLengths[1], 8);
  EXPECT_EQ(std::vector<uint8_t>(bytes[1], bytes[1] + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// A text buffer bound with length 0 asks for the length alone, through every
// cursor type: each row's cell is 01004 with its whole length (the fetch
// SQL_SUCCESS_WITH_INFO), and the buffer is neither written nor read (one
// without a zero in it, so a read past its end shows).
TEST_F(BoundFetch, BufferOfNoLengthIsNeitherReadNorWritten) {
  Run("CREATE TABLE bf (k int PRIMARY KEY, vc varchar(20), nv nvarchar(20))");
  Run("INSERT INTO bf VALUES (1, 'row one', N'wide one'), (2, 'two', N'two')");
  struct TCase {
    const char* Column;
    SQLSMALLINT CType;
    SQLLEN Lengths[2];
  };
  const TCase cases[] = {{"vc", SQL_C_CHAR, {7, 3}}, {"nv", SQL_C_CHAR, {8, 3}}, {"vc", SQL_C_WCHAR, {14, 6}},
                         {"nv", SQL_C_WCHAR, {16, 6}}};
  SQLUSMALLINT statuses[2];
  for (const SQLULEN type : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE("cursor " + std::to_string(type) + ", " + c.Column + " as " + std::to_string(c.CType));
      Cursor(type);
      Rowset(2, statuses);
      ASSERT_TRUE(SQL_SUCCEEDED(Exec(std::string("SELECT ") + c.Column + " FROM bf ORDER BY k"))) << FirstMessage();
      const auto buffer = std::make_unique<char[]>(8);
      std::memset(buffer.get(), 'x', 8);
      SQLLEN lengths[2] = {};
      ASSERT_EQ(SQLBindCol(FStmt, 1, c.CType, buffer.get(), 0, lengths), SQL_SUCCESS);
      ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS_WITH_INFO) << FirstMessage();
      EXPECT_EQ(DiagnosticPlaces(), (std::vector<std::string>{"01004 row 1 column 1", "01004 row 2 column 1"}));
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statuses[i], SQL_ROW_SUCCESS_WITH_INFO) << "row " << i + 1;
        EXPECT_EQ(lengths[i], c.Lengths[i]) << "row " << i + 1;
      }
      EXPECT_EQ(std::string(buffer.get(), 8), "xxxxxxxx");
    }
  }
}

// 8-bit text, which a forward-only fetch decodes from the column's code page
// straight into the buffer, reads as the cache gives it: characters of the
// page beyond ASCII ("Grüße €" in code page 1252, made from its bytes), text
// cut inside a character at each buffer size (01004 and the whole length),
// empty text and NULL, a char(n) column's blanks; bound as 8-bit text and as
// UTF-16 in rowsets of two, and read by SQLGetData in parts.
TEST_F(BoundFetch, EightBitTextAsTheCacheGivesIt) {
  Run("CREATE TABLE bf (k int, v varchar(20), c char(6))");
  Run("INSERT INTO bf VALUES (1, CAST(0x4772FCDF652080 AS varchar(20)), CAST(0x636166E9 AS char(6))), "
      "(2, '', ''), (3, NULL, NULL), (4, 'plain ascii text', 'ab'), (5, CAST(0x78E9 AS varchar(20)), 'x')");
  for (const char* column : {"v", "c"}) {
    for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
      for (const SQLLEN size : {SQLLEN(64), SQLLEN(9), SQLLEN(5), SQLLEN(4), SQLLEN(2), SQLLEN(1)}) {
        SCOPED_TRACE(std::string(column) + " as C type " + std::to_string(cType) + " into " + std::to_string(size));
        const std::string sql = std::string("SELECT ") + column + " FROM bf ORDER BY k";
        auto bound = [&](SQLULEN cursor) {
          std::vector<std::string> lines;
          Cursor(cursor);
          SQLUSMALLINT statuses[2];
          SQLULEN fetched = 0;
          Rowset(2, statuses);
          EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
          EXPECT_TRUE(SQL_SUCCEEDED(Exec(sql))) << FirstMessage();
          uint8_t data[2][kCell];
          SQLLEN indicators[2];
          EXPECT_EQ(SQLBindCol(FStmt, 1, cType, data, size, indicators), SQL_SUCCESS);
          for (SQLRETURN rc;;) {
            std::memset(data, 0, sizeof data);
            if ((rc = SQLFetch(FStmt)) == SQL_NO_DATA) break;
            std::string line = "rc " + std::to_string(rc) + (rc == SQL_SUCCESS ? "" : " " + FirstState());
            if (!SQL_SUCCEEDED(rc)) {
              lines.push_back(line);
              break;
            }
            for (SQLULEN r = 0; r < fetched; ++r) {
              // The row's own bytes, aligned (a row of an odd size starts on an odd address).
              uint8_t row[kCell + 2] = {};
              std::memcpy(row, reinterpret_cast<uint8_t*>(data) + r * size, size_t(size));
              line += " | " + std::to_string(statuses[r]) + " " + std::to_string(indicators[r]) + " " +
                      Bytes(row, indicators[r], cType);
            }
            lines.push_back(line);
          }
          SQLFreeStmt(FStmt, SQL_UNBIND);
          Rowset(1, nullptr);
          EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0), SQL_SUCCESS);
          return lines;
        };
        auto parts = [&](SQLULEN cursor) {
          std::vector<std::string> lines;
          Cursor(cursor);
          EXPECT_TRUE(SQL_SUCCEEDED(Exec(sql))) << FirstMessage();
          uint8_t cell[kCell];
          SQLLEN indicator = 0;
          while (SQL_SUCCEEDED(SQLFetch(FStmt))) {
            std::string line;
            for (SQLRETURN rc;;) {
              std::memset(cell, 0, sizeof cell);
              if ((rc = SQLGetData(FStmt, 1, cType, cell, size, &indicator)) == SQL_NO_DATA) break;
              line += " rc " + std::to_string(rc) + (rc == SQL_SUCCESS ? "" : " " + FirstState());
              if (!SQL_SUCCEEDED(rc) || line.size() > 4000) break;
              line += " " + std::to_string(indicator) + " " + Bytes(cell, indicator, cType);
            }
            lines.push_back(line);
          }
          return lines;
        };
        const std::vector<std::string> cached = bound(SQL_CURSOR_STATIC);
        EXPECT_EQ(cached.size(), 3u);
        EXPECT_EQ(bound(SQL_CURSOR_FORWARD_ONLY), cached);
        const std::vector<std::string> cachedParts = parts(SQL_CURSOR_STATIC);
        EXPECT_EQ(cachedParts.size(), 5u);
        EXPECT_EQ(parts(SQL_CURSOR_FORWARD_ONLY), cachedParts);
      }
    }
  }
  // A buffer of one byte holds no UTF-16 terminator: nothing is written past it.
  for (const SQLULEN cursor : {SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_FORWARD_ONLY)}) {
    Cursor(cursor);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT v FROM bf WHERE k = 1")));
    uint8_t guarded[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_WCHAR, guarded, 1, &length), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(length, 14);
    EXPECT_EQ(guarded[1], 0xAB) << "cursor type " << cursor;
    SQLFreeStmt(FStmt, SQL_UNBIND);
  }
  // What the cache gives is the text itself: "Grüße €" in UTF-8 and UTF-16, whole.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT v FROM bf WHERE k = 1")));
  char text[32];
  char16_t wide[32];
  SQLLEN length = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, text, sizeof text, &length), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_STREQ(text, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
  EXPECT_EQ(length, 11);
  SQLFreeStmt(FStmt, SQL_UNBIND);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT v FROM bf WHERE k = 1")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"Gr\u00FC\u00DFe \u20AC");
  EXPECT_EQ(length, 14);
}

// Rows of long cells on small packets: many cells straddle two packets and
// arrive whole; rowsets of one row and of a thousand rows read them all.
TEST_F(BoundFetch, CellsAcrossPacketsInRowsetsOfOneAndAThousand) {
  ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, FStmt), SQL_SUCCESS);
  SQLDisconnect(FDbc);
  Connect(FDbc, ";Packet Size=512");
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
  Run("CREATE TABLE bf (k int, s nvarchar(300), d decimal(18,4))");
  constexpr int kRows = 1203;
  std::string values;
  for (int k = 1; k <= kRows; ++k)
    values += (k > 1 ? "," : "") + ("(" + std::to_string(k) + ", N'" + std::string(size_t(100 + k % 200), char('a' + k % 26)) +
                                     "', " + std::to_string(k) + ".5)");
  Run("INSERT INTO bf VALUES " + values);
  for (const SQLULEN size : {SQLULEN{1}, SQLULEN{1000}}) {
    SCOPED_TRACE("rowset of " + std::to_string(size));
    struct Row {
      SQLINTEGER K;
      SQLLEN KLength;
      SQLWCHAR S[301];
      SQLLEN SLength;
      char D[24];
      SQLLEN DLength;
    };
    std::vector<Row> rows(size);
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(size)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_TYPE, Int(sizeof(Row)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT k, s, d FROM bf ORDER BY k")));
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &rows[0].K, 0, &rows[0].KLength), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_WCHAR, rows[0].S, sizeof rows[0].S, &rows[0].SLength), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_CHAR, rows[0].D, sizeof rows[0].D, &rows[0].DLength), SQL_SUCCESS);
    int next = 1, fetches = 0;
    while (fetches++ <= kRows) {
      const SQLRETURN rc = SQLFetch(FStmt);
      if (rc == SQL_NO_DATA) break;
      ASSERT_EQ(rc, SQL_SUCCESS) << FirstMessage();
      for (SQLULEN r = 0; r < fetched; ++r, ++next) {
        const Row& row = rows[r];
        ASSERT_EQ(row.K, next);
        const size_t length = size_t(100 + next % 200);
        ASSERT_EQ(row.SLength, SQLLEN(2 * length));
        ASSERT_EQ(std::u16string(reinterpret_cast<const char16_t*>(row.S)),
                  std::u16string(length, char16_t('a' + next % 26)));
        ASSERT_STREQ(row.D, (std::to_string(next) + ".5000").c_str());
      }
    }
    EXPECT_EQ(next, kRows + 1);
    EXPECT_EQ(fetches, size == 1 ? kRows + 1 : 3);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  }
}

// After a bound fetch the current row's other columns come by SQLGetData, a
// long one in pieces (01004 and the length still to come each time), until
// SQL_NO_DATA; the next fetch moves on.
TEST_F(BoundFetch, GetDataInPiecesAfterABoundFetch) {
  Run("CREATE TABLE bf (k int, s varchar(40), m nvarchar(max))");
  Run("INSERT INTO bf VALUES (1, 'abcdefghijkl', N'first large'), (2, 'mnopqrstuvwx', N'second')");
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(2), 0), SQL_SUCCESS);
  SQLINTEGER keys[2];
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT k, s, m FROM bf ORDER BY k")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, keys, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(keys[0], 1);
  EXPECT_EQ(keys[1], 2);
  std::string whole;
  char piece[5];
  SQLLEN length = 0;
  const SQLLEN expected[] = {12, 8, 4};
  for (const SQLLEN left : expected) {
    ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, piece, sizeof piece, &length), left > 4 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    EXPECT_EQ(length, left);
    whole += piece;
  }
  EXPECT_EQ(whole, "abcdefghijkl");
  EXPECT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, piece, sizeof piece, &length), SQL_NO_DATA);
  SQLWCHAR large[40];
  ASSERT_EQ(SQLGetData(FStmt, 3, SQL_C_WCHAR, large, sizeof large, &length), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(large)), u"first large");
  ASSERT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
}

// SQLGetData reuses what it worked out for a column only for the same target:
// another C type, buffer length, or ARD precision and scale (SQL_ARD_TYPE) on
// the next row is honoured.
TEST_F(BoundFetch, GetDataFollowsEachCallsTarget) {
  Run("CREATE TABLE bf (k int, d decimal(18,4))");
  Run("INSERT INTO bf VALUES (1, 12.3456), (2, 98.7654), (3, 5.5), (4, 7.25)");
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT d FROM bf ORDER BY k")));
  SQLHDESC ard = SQL_NULL_HDESC;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
  auto aimAt = [&](SQLSMALLINT precision, SQLSMALLINT scale) {
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_TYPE, Int(SQL_C_NUMERIC), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_PRECISION, Int(precision), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_SCALE, Int(scale), 0), SQL_SUCCESS);
  };
  SQL_NUMERIC_STRUCT n{};
  SQLLEN length = 0;
  aimAt(18, 2);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_ARD_TYPE, &n, sizeof n, &length)));
  EXPECT_EQ(n.scale, 2);
  EXPECT_EQ(n.val[0] | (n.val[1] << 8), 1234);  // 12.34: the fraction is cut (01S07)
  aimAt(18, 0);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_ARD_TYPE, &n, sizeof n, &length)));
  EXPECT_EQ(n.scale, 0);
  EXPECT_EQ(n.val[0], 98);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  char text[3];
  EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(text, "5.");
  EXPECT_EQ(length, 6);  // 5.5000
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  char wider[16];
  EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, wider, sizeof wider, &length), SQL_SUCCESS);
  EXPECT_STREQ(wider, "7.2500");
}

// SQLGetData(SQL_C_NUMERIC) takes its precision and scale from the column's
// ARD record once it has one, also after a first read without one, and
// drops them with the record again: on a forward-only and a static cursor.
TEST_F(BoundFetch, GetDataOfANumericFollowsTheArdRecordComingAndGoing) {
  Run("CREATE TABLE bf (k int, b bigint)");
  Run("INSERT INTO bf VALUES (1, 2001), (2, 2001), (3, 2001)");
  for (const SQLULEN type : {SQLULEN(SQL_CURSOR_FORWARD_ONLY), SQLULEN(SQL_CURSOR_STATIC)}) {
    SCOPED_TRACE(type);
    Cursor(type);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT b FROM bf ORDER BY k")));
    SQLHDESC ard = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
    // Row by row: the scale and value read, "scale value".
    std::vector<std::string> read;
    const auto readRow = [&] {
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
      SQL_NUMERIC_STRUCT n{};
      SQLLEN length = 0;
      ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_NUMERIC, &n, sizeof n, &length), SQL_SUCCESS) << FirstMessage();
      read.push_back(std::to_string(n.scale) + " " + std::to_string(n.val[0] | n.val[1] << 8 | n.val[2] << 16));
    };
    readRow();
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_PRECISION, Int(10), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_SCALE, Int(2), 0), SQL_SUCCESS);
    readRow();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);  // the ARD's records go
    readRow();
    EXPECT_EQ(read, (std::vector<std::string>{"0 2001", "2 200100", "0 2001"}));
  }
}

// A column bound with its indicator apart from its length: the indicator
// says 0 for every value that is not NULL, whatever the application left in
// it, SQL_NULL_DATA for a NULL, and the length buffer holds the length. On
// every way a bound value takes (as stored, as text, converted; from the
// packet forward-only, from a static cursor's cache), one row a fetch and three.
TEST_F(BoundFetch, IndicatorApartFromTheLengthSaysNotNullByZero) {
  Run("CREATE TABLE bf (k int, i int, s varchar(10), f float)");
  Run("INSERT INTO bf VALUES (1, 7, 'seven', 1.5), (2, NULL, NULL, NULL), (3, 9, 'nine', 2.5)");
  constexpr SQLLEN kLeft = 12345, kLengthLeft = 777;
  for (const SQLULEN type : {SQLULEN(SQL_CURSOR_FORWARD_ONLY), SQLULEN(SQL_CURSOR_STATIC)}) {
    for (const SQLULEN rowset : {SQLULEN(1), SQLULEN(3)}) {
      SCOPED_TRACE(std::to_string(type) + ", rowset " + std::to_string(rowset));
      Cursor(type);
      SQLUSMALLINT statuses[3];
      Rowset(rowset, statuses);
      ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT i, s, f FROM bf ORDER BY k")));
      SQLINTEGER i[3];
      char s[3][11], f[3][24];
      SQLLEN indicators[3][3], lengths[3][3];
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, i, 0, lengths[0]), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, s, sizeof s[0], lengths[1]), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_CHAR, f, sizeof f[0], lengths[2]), SQL_SUCCESS);
      SQLHDESC ard = SQL_NULL_HDESC;
      ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
      for (SQLSMALLINT column = 1; column <= 3; ++column)
        ASSERT_EQ(SQLSetDescFieldW(ard, column, SQL_DESC_INDICATOR_PTR, indicators[column - 1], 0), SQL_SUCCESS);
      // "indicator/length" of each column, row by row.
      std::vector<std::string> read;
      for (SQLULEN row = 0; row < 3; row += rowset) {
        std::fill(&indicators[0][0], &indicators[0][0] + 9, kLeft);
        std::fill(&lengths[0][0], &lengths[0][0] + 9, kLengthLeft);
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
        for (SQLULEN r = 0; r < rowset; ++r) {
          std::string line;
          for (size_t column = 0; column < 3; ++column)
            line += std::to_string(indicators[column][r]) + "/" + std::to_string(lengths[column][r]) + " ";
          read.push_back(line);
        }
      }
      EXPECT_EQ(read, (std::vector<std::string>{"0/4 0/5 0/3 ", "-1/777 -1/777 -1/777 ", "0/4 0/4 0/3 "}));
      EXPECT_EQ(i[rowset == 3 ? 2 : 0], 9);
      EXPECT_STREQ(f[rowset == 3 ? 2 : 0], "2.5");
    }
  }
}

// One row a fetch with two columns bound and the third read by SQLGetData in
// a C type that changes every row: the bound columns keep their plan through
// the SQLGetData calls and still follow a new binding (another buffer from
// the fourth row on).
TEST_F(BoundFetch, BoundColumnsBesideGetDataFollowEachRow) {
  Run("CREATE TABLE bf (k int, f float, s varchar(10))");
  Run("INSERT INTO bf VALUES (1, 1.5, '10'), (2, 2.5, '20'), (3, 3.5, '30'), (4, 4.5, '40'), (5, 5.5, '50'), "
      "(6, 6.5, '60')");
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT k, f, s FROM bf ORDER BY k")));
  SQLINTEGER first = 0, second = 0;
  double f = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &first, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_DOUBLE, &f, 0, nullptr), SQL_SUCCESS);
  for (int row = 1; row <= 6; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    if (row == 4) {
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &second, 0, nullptr), SQL_SUCCESS);
    }
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(row < 4 ? first : second, row);
    EXPECT_EQ(f, row + 0.5);
    if (row % 2 == 1) {
      char text[8] = {};
      ASSERT_EQ(SQLGetData(FStmt, 3, SQL_C_CHAR, text, sizeof text, nullptr), SQL_SUCCESS);
      EXPECT_EQ(std::string(text), std::to_string(10 * row));
    } else {
      SQLINTEGER number = 0;
      ASSERT_EQ(SQLGetData(FStmt, 3, SQL_C_SLONG, &number, 0, nullptr), SQL_SUCCESS);
      EXPECT_EQ(number, 10 * row);
    }
  }
  EXPECT_EQ(first, 3);
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
}

}  // namespace tarnell::test

namespace tarnell::test {

// Columns written straight from the packet (integers, UTF-16 text that fits)
// beside a converted one and an unbound one, row-wise behind a bind offset:
// every row of the rowset holds its own values, SQLGetData reads the
// unbound column of the rowset's first row, and a binding changed between
// fetches (text now converted to 8 bits, then a column unbound) is honoured.
TEST_F(BoundFetch, WrittenFromThePacketBesideConvertedAndUnboundColumns) {
  Run("CREATE TABLE bf (k int, s nvarchar(40), d decimal(18,4), u nvarchar(40))");
  std::string values;
  for (int k = 1; k <= 9; ++k)
    values += (k > 1 ? "," : "") + ("(" + std::to_string(k) + ", N's" + std::to_string(k) + "', " + std::to_string(k) +
                                     ".25, N'u" + std::to_string(k) + "')");
  Run("INSERT INTO bf VALUES " + values);
  struct Row {
    SQLINTEGER K;
    SQLLEN KLength;
    SQLWCHAR S[41];
    SQLLEN SLength;
    char D[24];
    SQLLEN DLength;
  };
  constexpr SQLULEN kRows = 3;
  Row rows[kRows + 1];
  std::memset(rows, 0xAB, sizeof rows);
  SQLULEN offset = sizeof(Row);  // the rowset starts one row into the array
  SQLULEN fetched = 0;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(kRows), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_TYPE, Int(sizeof(Row)), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT k, s, d, u FROM bf ORDER BY k")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &rows[0].K, 0, &rows[0].KLength), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_WCHAR, rows[0].S, sizeof rows[0].S, &rows[0].SLength), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_CHAR, rows[0].D, sizeof rows[0].D, &rows[0].DLength), SQL_SUCCESS);

  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(fetched, kRows);
  EXPECT_EQ(rows[0].K, SQLINTEGER(0xABABABAB));  // before the offset: untouched
  for (SQLULEN r = 0; r < kRows; ++r) {
    const Row& row = rows[r + 1];
    const std::string k = std::to_string(r + 1);
    EXPECT_EQ(row.K, SQLINTEGER(r + 1));
    EXPECT_EQ(row.KLength, SQLLEN(sizeof(SQLINTEGER)));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(row.S)), u"s" + std::u16string(1, char16_t(u'1' + r)));
    EXPECT_EQ(row.SLength, 4);
    EXPECT_STREQ(row.D, (k + ".2500").c_str());
    EXPECT_EQ(row.DLength, 6);
  }
  SQLWCHAR unbound[41];
  SQLLEN length = 0;
  ASSERT_EQ(SQLGetData(FStmt, 4, SQL_C_WCHAR, unbound, sizeof unbound, &length), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(unbound)), u"u1");

  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, rows[0].S, sizeof rows[0].S, &rows[0].SLength), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  for (SQLULEN r = 0; r < kRows; ++r) {
    EXPECT_EQ(rows[r + 1].K, SQLINTEGER(r + 4));
    EXPECT_STREQ(reinterpret_cast<const char*>(rows[r + 1].S), ("s" + std::to_string(r + 4)).c_str());
    EXPECT_EQ(rows[r + 1].SLength, 2);
  }

  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_WCHAR, nullptr, 0, nullptr), SQL_SUCCESS);
  for (Row& row : rows) row.K = -1;
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  for (SQLULEN r = 0; r < kRows; ++r) EXPECT_EQ(rows[r + 1].K, SQLINTEGER(r + 7));
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_WCHAR, unbound, sizeof unbound, &length), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(unbound)), u"s7");
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
}

// Text with a NUL character in it and one-byte integers read forward-only
// give what the cache gives (the whole text, zeros included), and a one-byte
// integer takes one byte of an array bound column-wise (the byte after the
// array stays as it was).
TEST_F(BoundFetch, NulInTextAndOneByteIntegers) {
  Run("CREATE TABLE bf (k int, s nvarchar(40), t tinyint)");
  // The first NUL past the first eight characters, then within them, then none.
  const std::u16string texts[] = {std::u16string(u"abcdefghij\0klmnopq", 18), std::u16string(u"ef\0", 3), u"gh"};
  for (SQLINTEGER k = 1; k <= 3; ++k) {
    SQLINTEGER tiny = k + 6;
    SQLLEN textLength = SQLLEN(2 * texts[k - 1].size());
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 40, 0,
                               const_cast<char16_t*>(texts[k - 1].data()), textLength, &textLength),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_TINYINT, 0, 0, &tiny, 0, nullptr),
              SQL_SUCCESS);
    Run("INSERT INTO bf VALUES (?, ?, ?)");
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  auto read = [&](SQLULEN cursor) {
    Cursor(cursor);
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(3), 0), SQL_SUCCESS);
    SQLWCHAR text[3][41];
    SQLLEN lengths[3];
    uint8_t tiny[4] = {0, 0, 0, 0xEE};
    SQLLEN tinyLengths[3];
    EXPECT_TRUE(SQL_SUCCEEDED(Exec("SELECT s, t FROM bf ORDER BY k")));
    EXPECT_EQ(SQLBindCol(FStmt, 1, SQL_C_WCHAR, text, sizeof text[0], lengths), SQL_SUCCESS);
    EXPECT_EQ(SQLBindCol(FStmt, 2, SQL_C_UTINYINT, tiny, 1, tinyLengths), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    std::string line;
    for (int r = 0; r < 3; ++r)
      line += std::to_string(lengths[r]) + " " + std::to_string(text[r][0]) + " " + std::to_string(tiny[r]) + " " +
              std::to_string(tinyLengths[r]) + " | ";
    EXPECT_EQ(tiny[3], 0xEE);
    SQLFreeStmt(FStmt, SQL_UNBIND);
    return line;
  };
  const std::string cached = read(SQL_CURSOR_STATIC);
  EXPECT_EQ(read(SQL_CURSOR_FORWARD_ONLY), cached);
  EXPECT_EQ(cached, "36 97 7 1 | 6 101 8 1 | 4 103 9 1 | ");
}

// A row whose cell written from the packet is NULL without an indicator and
// whose converted cell is cut: both are reported for that row and column, the
// row fails, and the rowset's other rows are read.
TEST_F(BoundFetch, WrittenAndConvertedCellsReportedByRowAndColumn) {
  Run("CREATE TABLE bf (k int, n int, s nvarchar(40))");
  Run("INSERT INTO bf VALUES (1, 10, N'a'), (2, NULL, N'far too long'), (3, 30, N'c')");
  SQLUSMALLINT statuses[3];
  Rowset(3, statuses);
  SQLINTEGER numbers[3];
  char text[3][4];
  SQLLEN lengths[3];
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s FROM bf ORDER BY k")));
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, numbers, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, text, sizeof text[0], lengths), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(statuses[0], SQL_ROW_SUCCESS);
  EXPECT_EQ(statuses[1], SQL_ROW_ERROR);
  EXPECT_EQ(statuses[2], SQL_ROW_SUCCESS);
  EXPECT_EQ(numbers[0], 10);
  EXPECT_EQ(numbers[2], 30);
  EXPECT_STREQ(text[2], "c");
  EXPECT_EQ(lengths[1], 12);
  std::vector<std::string> reported = DiagnosticPlaces();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"01004 row 2 column 2", "22002 row 2 column 1"}));
}

}  // namespace tarnell::test

namespace tarnell::test {

// Two results of one batch read forward-only with rowsets: the second's
// columns (other types, in another order, bound anew) are written where its
// own binding says, none of the first's plan left behind.
TEST_F(BoundFetch, EachResultOfABatchWithItsOwnBinding) {
  Run("CREATE TABLE bf (k int, s nvarchar(40), b bigint)");
  Run("INSERT INTO bf VALUES (1, N'one', 100), (2, N'two', 200), (3, N'three', 300)");
  SQLUSMALLINT statuses[3];
  Rowset(3, statuses);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT k, s FROM bf ORDER BY k; SELECT b, k FROM bf ORDER BY k DESC")));
  SQLINTEGER keys[3];
  SQLWCHAR text[3][41];
  SQLLEN lengths[3];
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, keys, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_WCHAR, text, sizeof text[0], lengths), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(keys[2], 3);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text[1])), u"two");
  ASSERT_EQ(SQLMoreResults(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  SQLBIGINT bigs[3] = {};
  SQLINTEGER again[3] = {};
  std::memset(text, 0, sizeof text);
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SBIGINT, bigs, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_SLONG, again, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(bigs[0], 300);
  EXPECT_EQ(bigs[2], 100);
  EXPECT_EQ(again[0], 3);
  EXPECT_EQ(again[2], 1);
  EXPECT_EQ(text[0][0], 0);  // the first result's buffers are left alone
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
}

// A fetch of one row at a time keeps its plan of the bound columns from row
// to row: every change between two fetches reaches the second one.
TEST_F(BoundFetch, EachChangeOfTheBindingReachesTheNextRowOfOne) {
  FillNumbers(6);
  Run("INSERT INTO t VALUES (7, NULL)");
  // Room for a rowset of two rows, a bind offset of 64 bytes and rows of 64 bytes.
  struct TBuffers {
    alignas(8) uint8_t Keys[192];
    alignas(8) uint8_t Other[192];
    char Text[192];
    SQLLEN Lengths[24];
  };
  auto keyAt = [](const uint8_t* area, size_t offset) {
    SQLINTEGER key;
    std::memcpy(&key, area + offset, sizeof key);
    return key;
  };
  SQLLEN bindOffset = 0;
  SQLULEN fetched = 0;
  SQLHDESC explicitArd = SQL_NULL_HDESC;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &explicitArd), SQL_SUCCESS);
  struct TCase {
    const char* Name;
    // Between the first fetch and the second.
    std::function<void(TBuffers&)> Change;
    // The second fetch's row is n = 2, s = 'row 2' (of the statement's result).
    std::function<void(const TBuffers&)> Check;
    const char* Sql = "SELECT n, s FROM t ORDER BY n";
  };
  const std::vector<TCase> cases = {
      {"SQLBindCol into another buffer",
       [&](TBuffers& b) { ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, b.Other, 0, nullptr), SQL_SUCCESS); },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Other, 0), 2);
         EXPECT_EQ(keyAt(b.Keys, 0), 1);
       }},
      {"SQLBindCol with another C type",
       [&](TBuffers& b) { ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, b.Other, 8, nullptr), SQL_SUCCESS); },
       [&](const TBuffers& b) { EXPECT_STREQ(reinterpret_cast<const char*>(b.Other), "2"); }},
      {"SQLSetDescField of the data pointer",
       [&](TBuffers& b) {
         SQLHDESC ard = SQL_NULL_HDESC;
         ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
         ASSERT_EQ(SQLSetDescFieldW(ard, 1, SQL_DESC_DATA_PTR, b.Other, 0), SQL_SUCCESS);
       },
       [&](const TBuffers& b) { EXPECT_EQ(keyAt(b.Other, 0), 2); }},
      {"SQLSetDescField of the text's buffer length (which unbinds it)",
       [&](TBuffers&) {
         SQLHDESC ard = SQL_NULL_HDESC;
         ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
         ASSERT_EQ(SQLSetDescFieldW(ard, 2, SQL_DESC_OCTET_LENGTH, Int(4), 0), SQL_SUCCESS);
       },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Keys, 0), 2);
         EXPECT_STREQ(b.Text, "row 1");
       }},
      {"SQLSetDescField of the text's indicator pointer alone, before a NULL",
       [&](TBuffers& b) {
         SQLHDESC ard = SQL_NULL_HDESC;
         ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
         ASSERT_EQ(SQLSetDescFieldW(ard, 2, SQL_DESC_INDICATOR_PTR, &b.Lengths[12], 0), SQL_SUCCESS);
       },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Keys, 0), 7);
         EXPECT_EQ(b.Lengths[12], SQL_NULL_DATA);
         EXPECT_EQ(b.Lengths[0], 5);  // the length's cell (SQLBindCol's) keeps row 1's
         EXPECT_STREQ(b.Text, "row 1");
       },
       "SELECT n, s FROM t WHERE n IN (1, 7) ORDER BY n"},
      {"the bind offset's value",
       [&](TBuffers&) { bindOffset = 64; },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Keys, 64), 2);
         EXPECT_EQ(keyAt(b.Keys, 0), 1);
         EXPECT_STREQ(b.Text + 64, "row 2");
         EXPECT_EQ(b.Lengths[8], 5);
       }},
      {"SQLFreeStmt(SQL_UNBIND)",
       [&](TBuffers&) { ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS); },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Keys, 0), 1);
         SQLINTEGER key = 0;
         EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &key, 0, nullptr), SQL_SUCCESS);
         EXPECT_EQ(key, 2);
       }},
      {"the array size",
       [&](TBuffers&) {
         ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(2), 0), SQL_SUCCESS);
       },
       [&](const TBuffers& b) {
         EXPECT_EQ(fetched, 2u);
         EXPECT_EQ(keyAt(b.Keys, 0), 2);
         EXPECT_EQ(keyAt(b.Keys, sizeof(SQLINTEGER)), 3);
         EXPECT_STREQ(b.Text + 8, "row 3");
       }},
      {"row-wise binding of rows of 64 bytes",
       [&](TBuffers&) {
         ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(2), 0), SQL_SUCCESS);
         ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_TYPE, Int(64), 0), SQL_SUCCESS);
       },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Keys, 0), 2);
         EXPECT_EQ(keyAt(b.Keys, 64), 3);
         EXPECT_STREQ(b.Text + 64, "row 3");
       }},
      {"an ARD of the application's",
       [&](TBuffers& b) {
         ASSERT_EQ(SQLSetDescFieldW(explicitArd, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_C_SLONG), 0), SQL_SUCCESS);
         ASSERT_EQ(SQLSetDescFieldW(explicitArd, 1, SQL_DESC_DATA_PTR, b.Other, 0), SQL_SUCCESS);
         ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, explicitArd, 0), SQL_SUCCESS);
       },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Other, 0), 2);
         EXPECT_EQ(keyAt(b.Keys, 0), 1);
         EXPECT_STREQ(b.Text, "row 1");
       }},
      {"another result of other types under the same binding",
       [&](TBuffers& b) {
         ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT CAST(n AS bigint) * 10, CAST(s AS nvarchar(20)) FROM t ORDER BY n")));
         ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(keyAt(b.Keys, 0), 10);
         std::memset(b.Keys, 0xAB, sizeof b.Keys);
       },
       [&](const TBuffers& b) {
         EXPECT_EQ(keyAt(b.Keys, 0), 20);
         EXPECT_EQ(b.Keys[sizeof(SQLINTEGER)], 0xAB);  // nothing past the SQL_C_SLONG
         EXPECT_STREQ(b.Text, "row 2");
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBuffers b{};
    bindOffset = 0;
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, SQL_NULL_HDESC, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_TYPE, Int(SQL_BIND_BY_COLUMN), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, &bindOffset, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(c.Sql)));
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, b.Keys, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, b.Text, 8, b.Lengths), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(keyAt(b.Keys, 0), 1);
    ASSERT_STREQ(b.Text, "row 1");
    c.Change(b);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(FStmt))) << FirstMessage();
    c.Check(b);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  }
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, SQL_NULL_HDESC, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, nullptr, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, explicitArd), SQL_SUCCESS);
}

namespace {

// The buffers of two bound columns: two data buffers each (the data pointer
// moves between them) and four length or indicator cells. Every byte is
// 0xEE before a fetch, so what a fetch wrote, and where, is all that differs.
constexpr size_t kRoom = 128;
struct TSharedArea {
  alignas(8) uint8_t Data[2][2][kRoom];
  SQLLEN Cells[4];
  void Fill() { std::memset(this, 0xEE, sizeof *this); }
};

// One column's binding: the C type, the buffer length, which of its two
// buffers (-1: unbound).
struct TColumnBinding {
  SQLSMALLINT Type;
  SQLLEN Length;
  int Buffer;
};

// The bytes a value of `binding` may take: its C type's size, or the buffer length.
size_t DeclaredSize(const TColumnBinding& binding) {
  return binding.Type == SQL_C_SLONG ? sizeof(SQLINTEGER) : size_t(binding.Length);
}

}  // namespace

// Two statements with one ARD of the application's: each converts by the
// ARD as it stands when it fetches, whichever of them fetched first after a
// change of the binding: the C type, the buffer length, the data pointer,
// the indicator pointer, unbinding. Each fetch writes what a new statement
// with a copy of the ARD writes on the same row (the return code, the state,
// every byte of the buffers and cells), and nothing past a buffer's end.
TEST_F(BoundFetch, TwoStatementsOnOneArdConvertByItAsItStands) {
  Run("CREATE TABLE sa (n int, s varchar(40))");
  Run("INSERT INTO sa VALUES (1, '7'), (2, 'twenty characters!!!'), (3, NULL), (4, '123456789'), (5, '42'), "
      "(6, 'x')");
  constexpr int kRows = 6;
  TSharedArea area;
  SQLHDESC ard = SQL_NULL_HDESC;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &ard), SQL_SUCCESS);
  SQLHSTMT other = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &other), SQL_SUCCESS);
  const SQLHSTMT statements[2] = {FStmt, other};
  TColumnBinding bindings[2];
  auto bind = [&](SQLUSMALLINT column, TColumnBinding binding, SQLLEN* cell) {
    bindings[column - 1] = binding;
    void* data = binding.Buffer < 0 ? nullptr : area.Data[column - 1][binding.Buffer];
    ASSERT_EQ(SQLBindCol(FStmt, column, binding.Type, data, binding.Length, cell), SQL_SUCCESS);
  };
  auto fieldOfArd = [&](SQLUSMALLINT column, SQLSMALLINT field, SQLPOINTER value) {
    ASSERT_EQ(SQLSetDescFieldW(ard, SQLSMALLINT(column), field, value, 0), SQL_SUCCESS);
  };
  struct TCase {
    const char* Name;
    std::function<void()> Change;
  };
  const TCase cases[] = {
      {"the int column's C type, text to SQL_C_SLONG", [&] { bind(1, {SQL_C_SLONG, 0, 0}, &area.Cells[0]); }},
      {"the text column's C type, text to SQL_C_SLONG", [&] { bind(2, {SQL_C_SLONG, 0, 0}, &area.Cells[1]); }},
      {"the text column's buffer length, 100 to 4", [&] { bind(2, {SQL_C_CHAR, 4, 0}, &area.Cells[1]); }},
      {"the text column's data pointer",
       [&] {
         fieldOfArd(2, SQL_DESC_DATA_PTR, area.Data[1][1]);
         bindings[1].Buffer = 1;
       }},
      {"the text column's indicator pointer alone", [&] { fieldOfArd(2, SQL_DESC_INDICATOR_PTR, &area.Cells[3]); }},
      {"the text column unbound", [&] { bind(2, {SQL_C_CHAR, 0, -1}, nullptr); }},
      {"every column unbound",
       [&] {
         ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
         bindings[0].Buffer = bindings[1].Buffer = -1;
       }},
  };
  // Fetches the next row (`row`) on `statement` and on a new statement with
  // a copy of the ARD: the same outcome, nothing written past a buffer.
  auto fetchAndCompare = [&](SQLHSTMT statement, int row) {
    SCOPED_TRACE("row " + std::to_string(row) + (statement == FStmt ? " on the first" : " on the second"));
    auto outcome = [&](SQLHSTMT s) {
      area.Fill();
      const SQLRETURN rc = SQLFetch(s);
      const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, s);
      std::string seen = std::to_string(rc) + " " + (records.empty() ? "" : records[0].State);
      // Each buffer's bytes up to the last one written, each cell's value.
      for (int column = 0; column < 2; ++column)
        for (int buffer = 0; buffer < 2; ++buffer) {
          const uint8_t* data = area.Data[column][buffer];
          size_t end = kRoom;
          while (end > 0 && data[end - 1] == 0xEE) --end;
          seen += " |";
          for (size_t i = 0; i < end; ++i) seen += " " + std::to_string(data[i]);
        }
      for (const SQLLEN cell : area.Cells) seen += " | " + std::to_string(cell);
      return seen;
    };
    const std::string shared = outcome(statement);
    for (int column = 0; column < 2; ++column)
      for (int buffer = 0; buffer < 2; ++buffer) {
        const size_t end = bindings[column].Buffer == buffer ? DeclaredSize(bindings[column]) : 0;
        const uint8_t* data = area.Data[column][buffer];
        EXPECT_EQ(std::count(data + end, data + kRoom, 0xEE), SQLLEN(kRoom - end))
            << "written past buffer " << buffer << " of column " << column + 1;
      }
    SQLHSTMT fresh = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &fresh), SQL_SUCCESS);
    SQLHDESC freshArd = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttrW(fresh, SQL_ATTR_APP_ROW_DESC, &freshArd, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLCopyDesc(ard, freshArd), SQL_SUCCESS);
    ASSERT_EQ(ExecOn(fresh, "SELECT n, s FROM sa WHERE n = " + std::to_string(row)), SQL_SUCCESS);
    EXPECT_EQ(shared, outcome(fresh));
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, fresh), SQL_SUCCESS);
  };
  for (const bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit ? "autocommit" : "manual commit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    for (const TCase& c : cases) {
      for (const int first : {0, 1}) {
        SCOPED_TRACE(std::string(c.Name) + (first == 0 ? ", the first statement fetching first" : ", the second first"));
        for (SQLHSTMT statement : statements) {
          ASSERT_EQ(SQLFreeStmt(statement, SQL_CLOSE), SQL_SUCCESS);
          ASSERT_EQ(SQLSetStmtAttrW(statement, SQL_ATTR_APP_ROW_DESC, ard, 0), SQL_SUCCESS);
        }
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
        bind(1, {SQL_C_CHAR, 16, 0}, &area.Cells[0]);
        bind(2, {SQL_C_CHAR, 100, 0}, &area.Cells[1]);
        for (SQLHSTMT statement : statements)
          ASSERT_EQ(ExecOn(statement, "SELECT n, s FROM sa ORDER BY n"), SQL_SUCCESS);
        fetchAndCompare(statements[first], 1);
        fetchAndCompare(statements[1 - first], 1);
        c.Change();
        for (int row = 2; row <= kRows; ++row) {
          fetchAndCompare(statements[first], row);
          fetchAndCompare(statements[1 - first], row);
        }
      }
    }
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, other), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, SQL_NULL_HDESC, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, ard), SQL_SUCCESS);
  Run("DROP TABLE sa");
}

// A column bound as SQL_C_DEFAULT is read in the C type of the column of
// each result it is fetched from: the next result of a batch
// (SQLMoreResults), the next statement on the handle, and another statement
// that shares the ARD, each give what a new statement with the same binding
// gives (the return code, the state, the indicator and the buffer's bytes).
TEST_F(BoundFetch, DefaultCTypeIsThatOfEachResultsColumn) {
  const char* const queries[] = {"SELECT CAST(5 AS int)", "SELECT CAST(N'text' AS nvarchar(10))",
                                 "SELECT CAST(1.25 AS float)", "SELECT CAST(12.5 AS numeric(5,2))",
                                 "SELECT CAST(7 AS int)"};
  struct TTarget {
    alignas(8) uint8_t Data[64];
    SQLLEN Indicator;
  };
  // The outcome of one fetch into `target`.
  auto fetched = [](SQLHSTMT statement, TTarget& target) {
    std::memset(&target, 0xEE, sizeof target);
    const SQLRETURN rc = SQLFetch(statement);
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, statement);
    std::string seen = std::to_string(rc) + " " + (records.empty() ? "" : records[0].State) + " " +
                       std::to_string(target.Indicator) + " ";
    for (const uint8_t byte : target.Data) seen += std::to_string(byte) + ",";
    return seen;
  };
  // What a new statement with its own binding gives for `query`.
  auto fresh = [&](const char* query) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &statement), SQL_SUCCESS);
    TTarget target;
    EXPECT_EQ(SQLBindCol(statement, 1, SQL_C_DEFAULT, target.Data, sizeof target.Data, &target.Indicator), SQL_SUCCESS);
    EXPECT_EQ(ExecOn(statement, query), SQL_SUCCESS);
    const std::string seen = fetched(statement, target);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, statement), SQL_SUCCESS);
    return seen;
  };
  TTarget target;
  for (const bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit ? "autocommit" : "manual commit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    {
      SCOPED_TRACE("the results of one batch");
      std::string batch;
      for (const char* query : queries) batch += std::string(query) + "; ";
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_DEFAULT, target.Data, sizeof target.Data, &target.Indicator), SQL_SUCCESS);
      ASSERT_EQ(Exec(batch), SQL_SUCCESS) << FirstMessage();
      for (size_t i = 0; i < std::size(queries); ++i) {
        SCOPED_TRACE(queries[i]);
        if (i > 0) {
          ASSERT_EQ(SQLMoreResults(FStmt), SQL_SUCCESS) << FirstMessage();
        }
        const std::string seen = fetched(FStmt, target);
        EXPECT_EQ(seen, fresh(queries[i]));
      }
    }
    {
      SCOPED_TRACE("one statement after another");
      for (const char* query : queries) {
        SCOPED_TRACE(query);
        ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstMessage();
        const std::string seen = fetched(FStmt, target);
        EXPECT_EQ(seen, fresh(query));
      }
    }
    {
      SCOPED_TRACE("two statements sharing the ARD");
      SQLHDESC ard = SQL_NULL_HDESC;
      ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &ard), SQL_SUCCESS);
      SQLHSTMT other = SQL_NULL_HSTMT;
      ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &other), SQL_SUCCESS);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
      for (SQLHSTMT statement : {FStmt, other})
        ASSERT_EQ(SQLSetStmtAttrW(statement, SQL_ATTR_APP_ROW_DESC, ard, 0), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_DEFAULT, target.Data, sizeof target.Data, &target.Indicator), SQL_SUCCESS);
      for (size_t i = 0; i + 1 < std::size(queries); ++i) {
        SCOPED_TRACE(std::string(queries[i]) + " beside " + queries[i + 1]);
        for (SQLHSTMT statement : {FStmt, other}) ASSERT_EQ(SQLFreeStmt(statement, SQL_CLOSE), SQL_SUCCESS);
        ASSERT_EQ(ExecOn(FStmt, queries[i]), SQL_SUCCESS);
        ASSERT_EQ(ExecOn(other, queries[i + 1]), SQL_SUCCESS);
        const std::string first = fetched(FStmt, target);
        EXPECT_EQ(first, fresh(queries[i]));
        const std::string second = fetched(other, target);
        EXPECT_EQ(second, fresh(queries[i + 1]));
      }
      EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, other), SQL_SUCCESS);
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, SQL_NULL_HDESC, 0), SQL_SUCCESS);
      EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, ard), SQL_SUCCESS);
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
}

}  // namespace tarnell::test

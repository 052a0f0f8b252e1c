// One workload through the ODBC Driver Manager, for any driver: the same
// program runs against Tarnell and against FreeTDS's tdsodbc, so the two
// figures differ only by the driver. bench/run-odbc-bench.sh runs it.
//
//   odbc_bench "<connection string>" <workload> [rows]
//
// Workloads (tables made by `prepare`):
//   prepare  big (i int, b bigint, f float, s nvarchar(50), d datetime2,
//            m decimal(18,4)) with `rows` rows, wide (50 columns of those
//            six types in turn) with rows/10 rows, ins (i int, s varchar(20),
//            f float), ins10 (ten columns of mixed types), vtab (i int,
//            v varchar(20), f float) with `rows` rows and vwide (40 columns:
//            varchar(20) with an int and a float every tenth column) with
//            rows/10 rows
//   fetch    SELECT * FROM big, row-wise binding, 1000 rows per fetch
//   getdata  the same read with SQLGetData per cell, one row per fetch
//   narrow   SELECT i FROM big, bound, 1000 rows per fetch
//   wide     SELECT * FROM wide, bound, 1000 rows per fetch
//   vfetch   SELECT i, v, f FROM vtab, bound, 100 rows per fetch
//   vnarrow  SELECT i, f FROM vtab, bound, 100 rows per fetch (vfetch less
//            vnarrow: the cost of the varchar(20) cell)
//   vgetdata SELECT i, v, f FROM vtab with SQLGetData per cell, one row per fetch
//   vfetch1  SELECT i, v, f FROM vtab, bound, one row per fetch
//   vmixed1  SELECT i, f, v FROM vtab, one row per fetch: i and f bound, v
//            read by SQLGetData
//   vwide    SELECT * FROM vwide, bound, 1000 rows per fetch
//   insert   `rows` rows into ins with a parameter array of 1000
//   insert10 `rows` rows into ins10 with a parameter array of 1000
//   connect  `rows` times connect, log in, disconnect
//   pausedconnect the same, with a pause of 21 seconds after the first half
//            (past the 20 seconds unixODBC's installer keeps what it read)
//   logintime  `rows` connects timed one by one, each up to the end of
//            SQLDriverConnect (after one connect that loads the driver); the
//            figure is the median, in seconds per connect
//   firstquery the same up to the end of a first SELECT 1 on the connection
//   stream   `rows` generated one-column rows, forward only (peak RSS)
//   mars     two statements reading big in turn on one connection (the
//            connection string turns MARS on)
//   twoconn  the same two reads, the second statement on a second connection
//   queries  `rows` one-row SELECTs, one after another (a round trip each)
//   keyupdate `rows` executions of a prepared UPDATE by key with two
//            parameters (its own table upd of 1000 keys, made first)
//   newstmt  `rows` statements allocated, given a SELECT with a parameter
//            by SQLPrepare and freed, none executed
//   setpos<N><v|r><1|0>  `rows` positioned updates (SQLSetPos SQL_UPDATE)
//            through a keyset-driven cursor, one row per fetch, over a table
//            of its own (made first: 1000 rows, a key and N - 1 columns of
//            int, float, varchar(20), nvarchar(20) and decimal(18,4) in turn,
//            and a rowversion), all N columns bound; v: SQL_CONCUR_VALUES,
//            r: SQL_CONCUR_ROWVER (the rowversion selected too, unbound);
//            1: the first column after the key changed, 0: nothing changed
// Prints one line: "<workload> <units> <seconds> <units/s> <peak RSS KiB>"
// (logintime and firstquery: the median seconds of one connect, and its inverse);
// on an ODBC error prints its diagnostics and exits 2.
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct OdbcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  SQLCHAR state[6], message[1024];
  SQLINTEGER native;
  SQLSMALLINT length;
  for (SQLSMALLINT i = 1; SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length) == SQL_SUCCESS; ++i)
    text += std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message) + "\n";
  return text.empty() ? "no diagnostics\n" : text;
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA)
    throw OdbcError(std::string(what) + " failed:\n" + Diagnostics(type, handle));
}

// One environment for the process, as applications keep it: the connect
// workload then measures connections, not driver start-up.
SQLHENV Environment() {
  static SQLHENV env = [] {
    SQLHENV handle = SQL_NULL_HANDLE;
    Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle), SQL_HANDLE_ENV, handle, "SQLAllocHandle(ENV)");
    SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return handle;
  }();
  return env;
}

class Connection {
 public:
  explicit Connection(const std::string& connect) {
    Check(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &dbc_), SQL_HANDLE_ENV, Environment(), "SQLAllocHandle(DBC)");
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(connect.c_str()));
    Check(SQLDriverConnect(dbc_, nullptr, text, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_HANDLE_DBC,
          dbc_, "SQLDriverConnect");
  }
  ~Connection() {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  SQLHDBC Handle() const { return dbc_; }

 private:
  SQLHDBC dbc_ = SQL_NULL_HANDLE;
};

class Statement {
 public:
  explicit Statement(const Connection& c) {
    ::Check(SQLAllocHandle(SQL_HANDLE_STMT, c.Handle(), &stmt_), SQL_HANDLE_DBC, c.Handle(), "SQLAllocHandle(STMT)");
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
  SQLHSTMT Handle() const { return stmt_; }
  void Check(SQLRETURN rc, const char* what) const { ::Check(rc, SQL_HANDLE_STMT, stmt_, what); }
  void Exec(const std::string& sql) const {
    Check(SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS), sql.c_str());
    while (SQLMoreResults(stmt_) == SQL_SUCCESS) {
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HANDLE;
};

// A result column's C type for the SQL type the driver reports: numbers in
// their binary forms, national strings as UTF-16, 8-bit strings and decimals
// as 8-bit text (what applications do).
SQLSMALLINT CTypeOf(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_INTEGER: case SQL_SMALLINT: case SQL_TINYINT: case SQL_BIT: return SQL_C_SLONG;
    case SQL_BIGINT: return SQL_C_SBIGINT;
    case SQL_FLOAT: case SQL_DOUBLE: case SQL_REAL: return SQL_C_DOUBLE;
    case SQL_TYPE_TIMESTAMP: case SQL_TYPE_DATE: return SQL_C_TYPE_TIMESTAMP;
    case SQL_DECIMAL: case SQL_NUMERIC: case SQL_CHAR: case SQL_VARCHAR: return SQL_C_CHAR;
    default: return SQL_C_WCHAR;
  }
}

// Every cell of a row in one fixed slot: enough for nvarchar(50) as UTF-16.
struct Cell {
  alignas(8) unsigned char Data[112];
  SQLLEN Indicator;
};

std::vector<SQLSMALLINT> ColumnCTypes(const Statement& s) {
  SQLSMALLINT count = 0;
  s.Check(SQLNumResultCols(s.Handle(), &count), "SQLNumResultCols");
  std::vector<SQLSMALLINT> types;
  for (SQLUSMALLINT i = 1; i <= count; ++i) {
    SQLSMALLINT sqlType, digits, nullable, nameLength;
    SQLULEN size;
    SQLCHAR name[128];
    s.Check(SQLDescribeCol(s.Handle(), i, name, sizeof name, &nameLength, &sqlType, &size, &digits, &nullable),
            "SQLDescribeCol");
    types.push_back(CTypeOf(sqlType));
  }
  return types;
}

// A result read with row-wise binding, `arraySize` rows per fetch.
class BoundReader {
 public:
  BoundReader(const Statement& s, const std::string& sql, SQLULEN arraySize) : s_(s) {
    s.Check(SQLSetStmtAttr(s.Handle(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(arraySize), 0),
            "SQL_ATTR_ROW_ARRAY_SIZE");
    s.Check(SQLSetStmtAttr(s.Handle(), SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0), "SQL_ATTR_ROWS_FETCHED_PTR");
    s.Check(SQLExecDirect(s.Handle(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS),
            "SQLExecDirect");
    const std::vector<SQLSMALLINT> types = ColumnCTypes(s);
    const size_t rowSize = types.size() * sizeof(Cell);
    rows_.resize(types.size() * arraySize);
    s.Check(SQLSetStmtAttr(s.Handle(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(rowSize), 0),
            "SQL_ATTR_ROW_BIND_TYPE");
    for (size_t c = 0; c < types.size(); ++c)
      s.Check(SQLBindCol(s.Handle(), SQLUSMALLINT(c + 1), types[c], rows_[c].Data, sizeof rows_[c].Data,
                         &rows_[c].Indicator),
              "SQLBindCol");
  }
  ~BoundReader() {
    SQLFreeStmt(s_.Handle(), SQL_CLOSE);
    SQLFreeStmt(s_.Handle(), SQL_UNBIND);
  }
  // One fetch; false at the end of the result.
  bool Next() {
    const SQLRETURN rc = SQLFetch(s_.Handle());
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      total_ += long(fetched_);
      return true;
    }
    s_.Check(rc, "SQLFetch");
    return false;
  }
  long Total() const { return total_; }

 private:
  const Statement& s_;
  SQLULEN fetched_ = 0;
  std::vector<Cell> rows_;
  long total_ = 0;
};

long FetchBound(const Statement& s, const std::string& sql, SQLULEN arraySize) {
  BoundReader reader(s, sql, arraySize);
  while (reader.Next()) {
  }
  return reader.Total();
}

// Two statements read big at once, 1000 rows per fetch each in turn: both on
// `first`'s connection (MARS) or the second on a connection of its own.
long Interleaved(const Statement& first, const Statement& second) {
  const std::string sql = "SELECT i, b, f, s, d, m FROM big";
  BoundReader a(first, sql, 1000), b(second, sql, 1000);
  for (bool moreA = true, moreB = true; moreA || moreB;) {
    if (moreA) moreA = a.Next();
    if (moreB) moreB = b.Next();
  }
  return a.Total() + b.Total();
}

// One row per fetch: the first `bound` columns bound, SQLGetData for each of the others.
long FetchGetData(const Statement& s, const std::string& sql, size_t bound = 0) {
  s.Check(SQLExecDirect(s.Handle(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS), "SQLExecDirect");
  const std::vector<SQLSMALLINT> types = ColumnCTypes(s);
  std::vector<Cell> cells(types.size());
  for (size_t c = 0; c < bound; ++c)
    s.Check(SQLBindCol(s.Handle(), SQLUSMALLINT(c + 1), types[c], cells[c].Data, sizeof cells[c].Data,
                       &cells[c].Indicator),
            "SQLBindCol");
  long total = 0;
  SQLRETURN rc;
  while ((rc = SQLFetch(s.Handle())) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    for (size_t c = bound; c < types.size(); ++c)
      s.Check(SQLGetData(s.Handle(), SQLUSMALLINT(c + 1), types[c], cells[c].Data, sizeof cells[c].Data,
                         &cells[c].Indicator),
              "SQLGetData");
    ++total;
  }
  s.Check(rc, "SQLFetch");
  SQLFreeStmt(s.Handle(), SQL_CLOSE);
  SQLFreeStmt(s.Handle(), SQL_UNBIND);
  return total;
}

// `count` one-row queries, each its own round trip (the cost of a request, not of rows).
long SmallQueries(const Statement& s, long count) {
  for (long i = 0; i < count; ++i) FetchGetData(s, "SELECT " + std::to_string(i));
  return count;
}

// `count` executions of one prepared UPDATE by key (a table of 1000 keys of
// its own, made first), each a single set of two parameters.
long KeyUpdates(const Statement& s, long count) {
  s.Exec("DROP TABLE IF EXISTS upd");
  s.Exec("CREATE TABLE upd (i int PRIMARY KEY, f float)");
  s.Exec("INSERT INTO upd SELECT x, x * 0.5 FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
         "WHERE x < 1000) SELECT x FROM n)");
  std::string text = "UPDATE upd SET f = ? WHERE i = ?";
  s.Check(SQLPrepare(s.Handle(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS), "SQLPrepare");
  double value = 0;
  SQLINTEGER key = 0;
  s.Check(SQLBindParameter(s.Handle(), 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &value, 0, nullptr),
          "SQLBindParameter");
  s.Check(SQLBindParameter(s.Handle(), 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr),
          "SQLBindParameter");
  for (long i = 0; i < count; ++i) {
    key = SQLINTEGER(i % 1000 + 1);
    value = double(i);
    s.Check(SQLExecute(s.Handle()), "SQLExecute");
  }
  SQLFreeStmt(s.Handle(), SQL_RESET_PARAMS);
  return count;
}

// The positioned-update workload a name "setpos<N><v|r><1|0>" asks for.
struct SetPosRun {
  int Columns = 0;
  bool RowVersion = false;
  bool Change = false;
};

bool ParseSetPos(const std::string& name, SetPosRun& run) {
  const std::string prefix = "setpos";
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 3) return false;
  const std::string tail = name.substr(name.size() - 2), digits = name.substr(prefix.size(), name.size() - prefix.size() - 2);
  if (digits.find_first_not_of("0123456789") != std::string::npos || (tail[0] != 'v' && tail[0] != 'r') ||
      (tail[1] != '0' && tail[1] != '1'))
    return false;
  run = {std::atoi(digits.c_str()), tail[0] == 'r', tail[1] == '1'};
  return run.Columns >= 2 && run.Columns <= 200;
}

// Makes the workload's table, 1000 rows; returns the cursor's SELECT.
std::string MakePositionedTable(const Statement& s, const SetPosRun& run) {
  static const char* const columnTypes[] = {"int", "float", "varchar(20)", "nvarchar(20)", "decimal(18,4)"};
  static const char* const sources[] = {"x * 7", "x * 0.5", "'value ' || x", "'wide ' || x", "x || '.2500'"};
  std::string create = "CREATE TABLE posupd (k int PRIMARY KEY", list = "k", values = "x";
  for (int c = 1; c < run.Columns; ++c) {
    const std::string name = "c" + std::to_string(c);
    create += ", " + name + " " + columnTypes[(c - 1) % 5];
    list += ", " + name;
    values += std::string(", ") + sources[(c - 1) % 5];
  }
  s.Exec("DROP TABLE IF EXISTS posupd");
  s.Exec(create + ", rv rowversion)");
  s.Exec("INSERT INTO posupd (" + list + ") SELECT " + values + " FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000) SELECT x FROM n)");
  return "SELECT " + list + (run.RowVersion ? ", rv FROM posupd" : " FROM posupd");
}

// `count` positioned updates as `run` says, row after row of the table
// through a keyset-driven cursor, starting again at its first row at its end.
long PositionedUpdates(const Statement& s, const SetPosRun& run, std::string select, long count) {
  const SQLHSTMT h = s.Handle();
  s.Check(SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0),
          "SQL_ATTR_CURSOR_TYPE");
  const SQLULEN concurrency = run.RowVersion ? SQL_CONCUR_ROWVER : SQL_CONCUR_VALUES;
  s.Check(SQLSetStmtAttr(h, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(concurrency), 0), "SQL_ATTR_CONCURRENCY");
  s.Check(SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(select.data()), SQL_NTS), "SQLExecDirect");
  const std::vector<SQLSMALLINT> types = ColumnCTypes(s);
  std::vector<Cell> cells(size_t(run.Columns));
  for (size_t c = 0; c < cells.size(); ++c)
    s.Check(SQLBindCol(h, SQLUSMALLINT(c + 1), types[c], cells[c].Data, sizeof cells[c].Data, &cells[c].Indicator),
            "SQLBindCol");
  SQLSMALLINT orientation = SQL_FETCH_FIRST;
  for (long i = 0; i < count;) {
    const SQLRETURN rc = SQLFetchScroll(h, orientation, 0);
    orientation = SQL_FETCH_NEXT;
    if (rc == SQL_NO_DATA) {
      orientation = SQL_FETCH_FIRST;
      continue;
    }
    s.Check(rc, "SQLFetchScroll");
    if (run.Change) *reinterpret_cast<SQLINTEGER*>(cells[1].Data) += 1;
    s.Check(SQLSetPos(h, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), "SQLSetPos");
    ++i;
  }
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_UNBIND);
  return count;
}

// `count` statements made, prepared and freed on connection `c`.
long NewStatements(const Connection& c, long count) {
  std::string text = "SELECT i, v, f FROM vtab WHERE i = ?";
  for (long i = 0; i < count; ++i) {
    Statement s(c);
    s.Check(SQLPrepare(s.Handle(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS), "SQLPrepare");
  }
  return count;
}

// A parameter array of kArray rows bound column-wise from `columns`, run
// until `rows` rows are in: `fill(first)` writes the values of the rows from `first` on.
constexpr SQLULEN kArray = 1000;

struct ArrayColumn {
  SQLSMALLINT CType, SqlType;
  SQLULEN Size;
  SQLSMALLINT Digits;
  SQLLEN Width;  // bytes per row
  std::vector<char> Data = {};
  std::vector<SQLLEN> Lengths = {};
};

long InsertArray(const Statement& s, const char* sql, std::vector<ArrayColumn>& columns, long rows,
                 const std::function<void(long)>& fill) {
  s.Check(SQLSetStmtAttr(s.Handle(), SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kArray), 0),
          "SQL_ATTR_PARAMSET_SIZE");
  for (size_t c = 0; c < columns.size(); ++c) {
    ArrayColumn& column = columns[c];
    column.Data.assign(size_t(column.Width) * kArray, 0);
    column.Lengths.assign(kArray, column.CType == SQL_C_CHAR || column.CType == SQL_C_WCHAR ? SQL_NTS : 0);
    s.Check(SQLBindParameter(s.Handle(), SQLUSMALLINT(c + 1), SQL_PARAM_INPUT, column.CType, column.SqlType, column.Size,
                             column.Digits, column.Data.data(), column.Width, column.Lengths.data()),
            "SQLBindParameter");
  }
  s.Check(SQLPrepare(s.Handle(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS), "SQLPrepare");
  long total = 0;
  while (total < rows) {
    fill(total);
    s.Check(SQLExecute(s.Handle()), "SQLExecute");
    while (SQLMoreResults(s.Handle()) == SQL_SUCCESS) {
    }
    total += long(kArray);
  }
  SQLFreeStmt(s.Handle(), SQL_RESET_PARAMS);
  return total;
}

template <class T>
T* Cells(ArrayColumn& column) { return reinterpret_cast<T*>(column.Data.data()); }

// Row `r`'s text of at most `width` - 1 characters.
void PutText(ArrayColumn& column, size_t r, const std::string& text) {
  std::memcpy(column.Data.data() + r * size_t(column.Width), text.c_str(), text.size() + 1);
}

// `rows` rows of (int, varchar(20), float) into ins, 1000 per execution.
long InsertNarrow(const Statement& s, long rows) {
  std::vector<ArrayColumn> columns = {{SQL_C_SLONG, SQL_INTEGER, 0, 0, sizeof(SQLINTEGER)},
                                      {SQL_C_CHAR, SQL_VARCHAR, 20, 0, 21},
                                      {SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, sizeof(double)}};
  return InsertArray(s, "INSERT INTO ins (i, s, f) VALUES (?, ?, ?)", columns, rows, [&](long first) {
    for (size_t r = 0; r < kArray; ++r) {
      const long id = first + long(r);
      Cells<SQLINTEGER>(columns[0])[r] = SQLINTEGER(id);
      PutText(columns[1], r, "inserted " + std::to_string(id));
      Cells<double>(columns[2])[r] = double(id) / 4;
    }
  });
}

// `rows` rows of ten columns of mixed types into ins10, 1000 per execution.
long InsertMixed(const Statement& s, long rows) {
  std::vector<ArrayColumn> columns = {
      {SQL_C_SLONG, SQL_INTEGER, 0, 0, sizeof(SQLINTEGER)},
      {SQL_C_SBIGINT, SQL_BIGINT, 0, 0, sizeof(SQLBIGINT)},
      {SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, sizeof(double)},
      {SQL_C_CHAR, SQL_VARCHAR, 20, 0, 21},
      {SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, 21 * sizeof(SQLWCHAR)},
      {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, sizeof(SQL_TIMESTAMP_STRUCT)},
      {SQL_C_CHAR, SQL_DECIMAL, 18, 4, 24},
      {SQL_C_SSHORT, SQL_SMALLINT, 0, 0, sizeof(SQLSMALLINT)},
      {SQL_C_FLOAT, SQL_REAL, 0, 0, sizeof(float)},
      {SQL_C_BIT, SQL_BIT, 0, 0, 1},
  };
  return InsertArray(s, "INSERT INTO ins10 (i, b, f, s, w, d, m, t, r, x) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     columns, rows, [&](long first) {
                       for (size_t r = 0; r < kArray; ++r) {
                         const long id = first + long(r);
                         Cells<SQLINTEGER>(columns[0])[r] = SQLINTEGER(id);
                         Cells<SQLBIGINT>(columns[1])[r] = SQLBIGINT(id) * 1000003;
                         Cells<double>(columns[2])[r] = double(id) / 4;
                         const std::string text = "row " + std::to_string(id);
                         PutText(columns[3], r, text);
                         auto* wide = reinterpret_cast<SQLWCHAR*>(columns[4].Data.data() + r * size_t(columns[4].Width));
                         for (size_t k = 0; k <= text.size(); ++k) wide[k] = SQLWCHAR(k < text.size() ? text[k] : 0);
                         Cells<SQL_TIMESTAMP_STRUCT>(columns[5])[r] = {2024, 1, 1, 12, SQLUSMALLINT(id % 60),
                                                                       SQLUSMALLINT(id % 60), SQLUINTEGER(id % 1000) * 100};
                         PutText(columns[6], r, std::to_string(id) + "." + std::to_string(1000 + id % 9000));
                         Cells<SQLSMALLINT>(columns[7])[r] = SQLSMALLINT(id % 30000);
                         Cells<float>(columns[8])[r] = float(id) / 8;
                         columns[9].Data[r] = char(id % 2);
                       }
                     });
}

// `columns` columns cycling through `types`, filled from `sources` (columns of
// another table): the CREATE statement, ";", and the INSERT's SELECT list.
template <size_t N>
std::string WideTableSql(const char* table, int columns, const char* const (&types)[N],
                         const char* const (&sources)[N]) {
  std::string create = std::string("CREATE TABLE ") + table + " (", select = std::string("INSERT INTO ") + table + " SELECT ";
  for (int c = 0; c < columns; ++c) {
    create += (c ? ", c" : "c") + std::to_string(c) + " " + types[c % N];
    select += (c ? ", " : "") + std::string(sources[c % N]);
  }
  return create + ");" + select;
}

// Makes `table` from WideTableSql with the rows of `from` up to `rows`.
void MakeWideTable(const Statement& s, const std::string& sql, const std::string& from, long rows) {
  const size_t split = sql.find(';');
  s.Exec(sql.substr(0, split));
  s.Exec(sql.substr(split + 1) + " FROM " + from + " WHERE i <= " + std::to_string(rows));
}

void Prepare(const Statement& s, long rows) {
  s.Exec("DROP TABLE IF EXISTS big");
  s.Exec("DROP TABLE IF EXISTS wide");
  s.Exec("DROP TABLE IF EXISTS ins");
  s.Exec("DROP TABLE IF EXISTS vtab");
  s.Exec("DROP TABLE IF EXISTS vwide");
  s.Exec("DROP TABLE IF EXISTS ins10");
  s.Exec("CREATE TABLE big (i int, b bigint, f float, s nvarchar(50), d datetime2, m decimal(18,4))");
  s.Exec("INSERT INTO big SELECT x, x * 1000003, x * 0.25, 'row number ' || x, "
         "'2024-01-01 12:34:56.' || printf('%07d', x % 10000000), printf('%d.%04d', x, x % 10000) "
         "FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(rows) + ") SELECT x FROM n)");
  static const char* const bigTypes[] = {"int", "bigint", "float", "nvarchar(50)", "datetime2", "decimal(18,4)"};
  static const char* const bigSources[] = {"i", "b", "f", "s", "d", "m"};
  MakeWideTable(s, WideTableSql("wide", 50, bigTypes, bigSources), "big", rows / 10);
  s.Exec("CREATE TABLE ins (i int, s varchar(20), f float)");
  s.Exec("CREATE TABLE ins10 (i int, b bigint, f float, s varchar(20), w nvarchar(20), d datetime2, m decimal(18,4), "
         "t smallint, r real, x bit)");
  // 8-bit text of the server's default collation: names of 9 to 19 characters.
  s.Exec("CREATE TABLE vtab (i int, v varchar(20), f float)");
  s.Exec("INSERT INTO vtab SELECT i, 'customer ' || i, f FROM big");
  static const char* const vTypes[] = {"int", "varchar(20)", "varchar(20)", "varchar(20)", "varchar(20)",
                                       "float", "varchar(20)", "varchar(20)", "varchar(20)", "varchar(20)"};
  static const char* const vSources[] = {"i", "v", "v", "v", "v", "f", "v", "v", "v", "v"};
  MakeWideTable(s, WideTableSql("vwide", 40, vTypes, vSources), "vtab", rows / 10);
}

std::string GeneratedRows(long rows) {
  return "SELECT x FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(rows) + ") SELECT x FROM n)";
}

// `count` connects timed one by one, each to the end of the login (and with
// `firstQuery` of a first statement); the disconnects are not timed. The
// median, in seconds.
double MedianConnectSeconds(const std::string& connect, long count, bool firstQuery) {
  { Connection warm(connect); }  // loads the driver
  std::vector<double> times;
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Connection c(connect);
    if (firstQuery) Statement(c).Exec("SELECT 1");
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (times.empty()) throw std::runtime_error("no connects to time");
  std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
  return times[times.size() / 2];
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: odbc_bench <connection string> <workload> [rows]\n");
    return 1;
  }
  const std::string connect = argv[1], workload = argv[2];
  const long rows = argc > 3 ? std::atol(argv[3]) : 1000000;
  try {
    auto start = std::chrono::steady_clock::now();
    long units = 0;
    if (workload == "logintime" || workload == "firstquery") {
      const double median = MedianConnectSeconds(connect, rows, workload == "firstquery");
      std::printf("%s %ld %.6f %.0f %ld\n", workload.c_str(), rows, median, 1 / median, PeakRssKiB());
      return 0;
    }
    if (workload == "connect") {
      for (; units < rows; ++units) Connection c(connect);
    } else if (workload == "pausedconnect") {
      for (; units < rows / 2; ++units) Connection c(connect);
      std::this_thread::sleep_for(std::chrono::seconds(21));
      for (; units < rows; ++units) Connection c(connect);
    } else {
      Connection c(connect);
      Statement s(c);
      // The second connection's login is not part of the figure.
      std::unique_ptr<Connection> other;
      if (workload == "twoconn") other = std::make_unique<Connection>(connect);
      const std::map<std::string, std::function<long()>> runs = {
          {"prepare", [&] { Prepare(s, rows); return rows; }},
          {"fetch", [&] { return FetchBound(s, "SELECT i, b, f, s, d, m FROM big", 1000); }},
          {"getdata", [&] { return FetchGetData(s, "SELECT i, b, f, s, d, m FROM big"); }},
          {"narrow", [&] { return FetchBound(s, "SELECT i FROM big", 1000); }},
          {"wide", [&] { return FetchBound(s, "SELECT * FROM wide", 1000); }},
          {"vfetch", [&] { return FetchBound(s, "SELECT i, v, f FROM vtab", 100); }},
          {"vnarrow", [&] { return FetchBound(s, "SELECT i, f FROM vtab", 100); }},
          {"vgetdata", [&] { return FetchGetData(s, "SELECT i, v, f FROM vtab"); }},
          {"vfetch1", [&] { return FetchBound(s, "SELECT i, v, f FROM vtab", 1); }},
          {"vmixed1", [&] { return FetchGetData(s, "SELECT i, f, v FROM vtab", 2); }},
          {"vwide", [&] { return FetchBound(s, "SELECT * FROM vwide", 1000); }},
          {"insert", [&] { return InsertNarrow(s, rows); }},
          {"insert10", [&] { return InsertMixed(s, rows); }},
          {"stream", [&] { return FetchBound(s, GeneratedRows(rows), 1000); }},
          {"mars", [&] { return Interleaved(s, Statement(c)); }},
          {"twoconn", [&] { return Interleaved(s, Statement(*other)); }},
          {"queries", [&] { return SmallQueries(s, rows); }},
          {"keyupdate", [&] { return KeyUpdates(s, rows); }},
          {"newstmt", [&] { return NewStatements(c, rows); }},
      };
      SetPosRun setPos;
      const bool positioned = ParseSetPos(workload, setPos);
      const auto run = runs.find(workload);
      if (!positioned && run == runs.end()) throw std::runtime_error("unknown workload " + workload);
      const std::string positionedSelect = positioned ? MakePositionedTable(s, setPos) : std::string();
      if (workload == "insert") s.Exec("DELETE FROM ins");
      if (workload == "insert10") s.Exec("DELETE FROM ins10");
      start = std::chrono::steady_clock::now();  // the login is the connect workload's figure only
      units = positioned ? PositionedUpdates(s, setPos, positionedSelect, rows) : run->second();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %ld %.3f %.0f %ld\n", workload.c_str(), units, seconds, double(units) / seconds, PeakRssKiB());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "odbc_bench %s: %s", workload.c_str(), e.what());
    return 2;
  }
}

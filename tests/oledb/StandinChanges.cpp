/*
 * Keeps the rows of changeable rowsets in memory and writes their changes to SQLite one row at a
 * time. A row handle is the row's index plus one, and the same index finds its cells, original
 * cells, pending state and rowid, so those vectors have to stay in step. SetData, InsertRow and
 * DeleteRows mark a row, and Apply turns the mark into one SQL statement, called from Update when
 * the rowset has a table and at once when it has none. The functions after the class build such
 * rowsets from a table, a table type or a cursor's result, and record table types.
 */
#include "StandinChanges.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "Catalog.h"
#include "SqliteCells.h"
#include "SqlTranslator.h"
#include "StandinProvider.h"
#include "TdsText.h"

namespace standin {

namespace {

using tds::Cell;

std::string Narrow(const std::u16string& text) { return tds::Utf16ToUtf8(text); }

// Used for the log only, so a blob shows just its size. Reals go through std::to_string and get
// six decimals: 1.5 becomes "1.500000".
std::string CellText(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Null: return "null";
    case Cell::Integer: return std::to_string(cell.i);
    case Cell::Real: return std::to_string(cell.d);
    case Cell::Text: return "'" + Narrow(cell.text) + "'";
    case Cell::Blob: return std::to_string(cell.blob.size()) + " bytes";
  }
  return "?";
}

// The value a binding holds in `data`; a stream-bound value is read to its end (and released).
bool ReadBound(const TStandinBinding& sb, const uint8_t* data, Cell& cell) {
  const DBBINDING& b = sb.Binding;
  constexpr DBTYPE kUnknown = 13;  // DBTYPE_IUNKNOWN
  // The mask drops modifier bits such as DBTYPE_BYREF (0x4000), so only the base type decides
  // between a stream and a plain value.
  if ((b.wType & 0xFFF) != kUnknown) return ReadCell(sb, data, cell);
  DBSTATUS status = DBSTATUS_S_OK;
  if (b.dwPart & DBPART_STATUS) std::memcpy(&status, data + b.obStatus, sizeof status);
  // False makes Assign skip the column, so an ignored binding leaves the cell's earlier value in
  // place.
  if (status == DBSTATUS_S_IGNORE) return false;
  ISequentialStream* stream = nullptr;
  std::memcpy(&stream, data + b.obValue, sizeof stream);
  if (status == DBSTATUS_S_ISNULL || stream == nullptr) {
    cell = Cell::null();
    return true;
  }
  std::vector<uint8_t> bytes;
  uint8_t piece[4096];
  for (ULONG read = 0; stream->Read(piece, sizeof piece, &read) == S_OK && read > 0;)
    bytes.insert(bytes.end(), piece, piece + read);
  stream->Release();
  cell = Cell::bytes(std::move(bytes));
  return true;
}

// The change a row still waits to have written. One state per row is enough because the cells
// already hold the newest values.
enum class TPending { None, Changed, Inserted, Deleted };

// FTable decides the mode. With a table name, changes wait for Update and IRowsetUpdate is
// offered; without one, Apply runs inside each change call and merely clears the mark.
class TStandinChangeRowset : public TStandinRowset, public IRowsetUpdate {
 public:
  // `table` empty: a table-valued parameter's rowset (changes immediate, nothing written anywhere).
  // Columns without a base column (expressions) are never written to the table.
  TStandinChangeRowset(TStandinResult result, IUnknown* session, sqlite3* db, std::string table,
                       std::vector<int64_t> rowIds, TStandinCursor cursor = TStandinCursor::ForwardOnly)
      : TStandinRowset(std::move(result), cursor), FDb(db), FTable(std::move(table)), FRowIds(std::move(rowIds)) {
    session->AddRef();  // the session's database lives as long as its rowsets
    FSession = session;
    // A full copy of the rows, so that Undo can restore a row without reading the table again.
    FOriginal = FResult.Rows;
    FPending.assign(FResult.Rows.size(), TPending::None);
  }

  HRESULT QueryInterface(const IID& iid, void** object) override {
    // IRowsetUpdate is refused when changes are immediate, which tells the consumer that no Update
    // call is needed. IRowsetUpdate derives from IRowsetChange, so one pointer answers both
    // requests.
    const bool change = iid == IRowsetChange::Iid || (iid == IRowsetUpdate::Iid && Deferred());
    if (object == nullptr || !change) return TStandinRowset::QueryInterface(iid, object);
    *object = static_cast<IRowsetUpdate*>(this);
    AddRef();
    return S_OK;
  }
  // Both base classes declare AddRef and Release; forwarding them keeps a single reference count
  // whichever interface the caller holds.
  ULONG AddRef() override { return TStandinRowset::AddRef(); }
  ULONG Release() override { return TStandinRowset::Release(); }
  bool PropertyValue(DBPROPID id) const override {
    constexpr DBPROPID kRowsetChange = 127, kRowsetUpdate = 134;
    if (id == kRowsetChange) return true;
    if (id == kRowsetUpdate) return Deferred();
    return TStandinRowset::PropertyValue(id);
  }

  HRESULT SetData(HROW row, HACCESSOR accessor, void* data) override {
    if (row == 0 || row > FResult.Rows.size() || FPending[row - 1] == TPending::Deleted) return DB_E_BADROWHANDLE;
    const std::string written = Assign(FResult.Rows[row - 1], accessor, data);
    // Assign returns at least "[]" for a known accessor, even if it set no column, so an empty
    // string can only mean a bad accessor.
    if (written.empty()) return DB_E_BADACCESSORHANDLE;
    TStandinControl::Instance().Log("SetData " + std::to_string(row) + " " + written);
    // A row marked Inserted keeps that mark. As Changed it would be sent as an UPDATE for rowid 0
    // instead of an INSERT with the final values.
    if (FPending[row - 1] == TPending::None) FPending[row - 1] = TPending::Changed;
    return Deferred() ? S_OK : Apply(row);
  }
  HRESULT InsertRow(HCHAPTER, HACCESSOR accessor, void* data, HROW* row) override {
    std::vector<Cell> cells(FResult.Columns.size());
    const std::string written = Assign(cells, accessor, data);
    if (written.empty()) return DB_E_BADACCESSORHANDLE;
    TStandinControl::Instance().Log("InsertRow " + written);
    // All four vectors grow by one here, and the new row's handle is the new size: the insert into
    // a rowset of 3 rows gets handle 4.
    FResult.Rows.push_back(std::move(cells));
    FOriginal.emplace_back(FResult.Columns.size());
    FPending.push_back(TPending::Inserted);
    FRowIds.push_back(0);
    if (row) {
      *row = FResult.Rows.size();
      // The handle counts as held only when the caller asked to receive it.
      ++FHeld;
    }
    return Deferred() ? S_OK : Apply(FResult.Rows.size());
  }
  HRESULT DeleteRows(HCHAPTER, DBCOUNTITEM count, const HROW rows[], DWORD[]) override {
    for (DBCOUNTITEM i = 0; i < count; ++i) {
      if (rows[i] == 0 || rows[i] > FResult.Rows.size()) return DB_E_ERRORSOCCURRED;
      TStandinControl::Instance().Log("DeleteRows " + std::to_string(rows[i]));
      // Replaces a Changed or Inserted mark. Apply still recognises an insert that was never
      // written, because its rowid is 0.
      FPending[rows[i] - 1] = TPending::Deleted;
      if (!Deferred())
        if (HRESULT hr = Apply(rows[i]); hr != S_OK) return hr;
    }
    return S_OK;
  }
  HRESULT Update(HCHAPTER, DBCOUNTITEM count, const HROW rows[], DBCOUNTITEM* updated, HROW** updatedRows,
                 DWORD** statuses) override {
    // The outputs are cleared before any handle is checked, so they are defined on an early return
    // too. No counts or row statuses are reported beyond that.
    Clear(updated, updatedRows, statuses);
    for (DBCOUNTITEM i = 0; i < count; ++i) {
      TStandinControl::Instance().Log("Update " + std::to_string(rows[i]));
      if (rows[i] == 0 || rows[i] > FResult.Rows.size()) return DB_E_ERRORSOCCURRED;
      // Stops at the first row that fails; the rows before it in the list have already been
      // written.
      if (HRESULT hr = Apply(rows[i]); hr != S_OK) return hr;
    }
    return S_OK;
  }
  HRESULT Undo(HCHAPTER, DBCOUNTITEM count, const HROW rows[], DBCOUNTITEM* undone, HROW** undoneRows,
               DWORD** statuses) override {
    Clear(undone, undoneRows, statuses);
    for (DBCOUNTITEM i = 0; i < count; ++i) {
      TStandinControl::Instance().Log("Undo " + std::to_string(rows[i]));
      if (rows[i] == 0 || rows[i] > FResult.Rows.size()) return DB_E_ERRORSOCCURRED;
      FResult.Rows[rows[i] - 1] = FOriginal[rows[i] - 1];
      FPending[rows[i] - 1] = TPending::None;
      // An inserted row that has been through Update has a real rowid by now, so it stays and only
      // goes back to its last written values.
      if (FRowIds[rows[i] - 1] == 0) Remove(rows[i] - 1);  // an insert undone: the row never was
    }
    return S_OK;
  }

  const TStandinResult& Rows() const { return FResult; }
  bool IsTableType() const { return FTable.empty(); }
  void ScrollBothWays() { FScrolls = true; }
  bool Scrolls() const override { return FScrolls || TStandinRowset::Scrolls(); }

 private:
  // Private, because the rowset's life ends through Release and not through delete by an owner.
  ~TStandinChangeRowset() override { FSession->Release(); }
  bool Deferred() const { return !FTable.empty(); }

  static void Clear(DBCOUNTITEM* count, HROW** rows, DWORD** statuses) {
    if (count) *count = 0;
    if (rows) *rows = nullptr;
    if (statuses) *statuses = nullptr;
  }

  // The accessor's values into `cells`: "[ordinals] values", empty for a bad accessor.
  std::string Assign(std::vector<Cell>& cells, HACCESSOR accessor, void* data) {
    const TStandinAccessor* bindings = FAccessors.Find(accessor);
    if (bindings == nullptr) return {};
    std::string ordinals, values;
    for (const TStandinBinding& sb : *bindings) {
      const size_t ordinal = sb.Binding.iOrdinal;
      Cell cell;
      // Ordinal 0 is the bookmark and has no cell. It is skipped, like ordinals past the last
      // column and ignored bindings, and does not show up in the log text.
      if (ordinal == 0 || ordinal > cells.size() || !ReadBound(sb, static_cast<const uint8_t*>(data), cell)) continue;
      cells[ordinal - 1] = cell;
      // Bindings for columns 1 and 2 holding 5 and x give ordinals "1, 2" and values " 5 'x'",
      // returned together as "[1, 2] 5 'x'".
      ordinals += (ordinals.empty() ? "" : ", ") + std::to_string(ordinal);
      values += " " + CellText(cell);
    }
    return "[" + ordinals + "]" + values;
  }

  // A row's pending change written to the table.
  HRESULT Apply(size_t row) {
    // The mark is taken off before the test for a table, so a change in a rowset without one is
    // settled by this line alone.
    const TPending pending = std::exchange(FPending[row - 1], TPending::None);
    if (FTable.empty() || pending == TPending::None) return S_OK;
    const std::string table = tds::QuoteIdent(FTable);
    std::string sql;
    if (pending == TPending::Deleted) {
      if (FRowIds[row - 1] == 0) {  // never written to the table
        Remove(row - 1);
        return S_OK;
      }
      sql = "DELETE FROM " + table + " WHERE rowid = ?";
    } else if (pending == TPending::Inserted) {
      std::string columns, markers;
      for (const TStandinColumn& c : FResult.Columns) {
        // Expression columns are left out here and again when binding, so markers and values line
        // up. With columns a, an expression and b there are two markers, bound to the first and
        // third cells.
        if (c.BaseColumn.empty()) continue;
        columns += (columns.empty() ? "" : ", ") + tds::QuoteIdent(Narrow(c.BaseColumn));
        markers += markers.empty() ? "?" : ", ?";
      }
      sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + markers + ")";
    } else {
      // Sets every base column, since the pending state does not record which ones changed. The
      // first column found also contributes the UPDATE ... SET prefix.
      for (const TStandinColumn& c : FResult.Columns)
        if (!c.BaseColumn.empty())
          sql += (sql.empty() ? "UPDATE " + table + " SET " : ", ") + tds::QuoteIdent(Narrow(c.BaseColumn)) + " = ?";
      sql += " WHERE rowid = ?";
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(FDb, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      int index = 0;
      if (pending != TPending::Deleted)
        for (size_t i = 0; i < FResult.Columns.size(); ++i)
          if (!FResult.Columns[i].BaseColumn.empty()) tds::BindCell(stmt, ++index, FResult.Rows[row - 1][i]);
      // The rowid is the last marker of an UPDATE, after the column values, and the only one of a
      // DELETE.
      if (pending != TPending::Inserted) sqlite3_bind_int64(stmt, ++index, FRowIds[row - 1]);
      rc = sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    // A failed prepare arrives here as well: stmt is then null, which sqlite3_finalize accepts,
    // and rc still holds the error.
    if (rc != SQLITE_DONE) {
      TFailure failure;
      failure.Description = tds::Utf8ToUtf16(sqlite3_errmsg(FDb));
      return ReportFailure(failure, IRowsetUpdate::Iid);
    }
    // From here on the row counts as stored, so a later change becomes an UPDATE or DELETE by this
    // rowid.
    if (pending == TPending::Inserted) FRowIds[row - 1] = sqlite3_last_insert_rowid(FDb);
    if (pending == TPending::Deleted) Remove(row - 1);
    // The values just written become the ones a later Undo returns to.
    FOriginal[row - 1] = FResult.Rows[row - 1];
    return S_OK;
  }

  IUnknown* FSession;
  sqlite3* FDb;
  std::string FTable;
  std::vector<int64_t> FRowIds;  // 0: not in the table (yet)
  // Each row as it was read or last written.
  std::vector<std::vector<Cell>> FOriginal;
  std::vector<TPending> FPending;
  bool FScrolls = false;
};

HRESULT Hand(TStandinChangeRowset* created, const IID& iid, IUnknown** rowset) {
  const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(rowset));
  // QueryInterface took a reference for the caller, so the creator's is given up. If the interface
  // is not supported, this release ends the rowset, and with it the hold on the session.
  static_cast<TStandinRowset*>(created)->Release();
  return hr;
}

// The columns of a table (`table` empty: of a table type, written nowhere).
std::vector<TStandinColumn> Columns(const std::vector<tds::ColumnDef>& defs, const std::string& table) {
  std::vector<TStandinColumn> columns;
  for (const tds::ColumnDef& c : defs) {
    const std::u16string name = tds::Utf8ToUtf16(c.name);
    // Without a table the base column stays empty too, which marks the column as one never to be
    // written.
    columns.push_back({name, c.type, c.nullable, c.identity, tds::Utf8ToUtf16(table), table.empty() ? u"" : name});
  }
  return columns;
}

// The one table every column with a base column comes from; empty when there is none or more than one.
std::u16string BaseTableOf(const TStandinResult& result) {
  std::u16string table;
  for (const TStandinColumn& c : result.Columns) {
    if (c.BaseColumn.empty()) continue;
    // Columns from two tables, as in a join, leave no single table to write to, and
    // NewCursorRowset then falls back to a read-only rowset.
    if (!table.empty() && table != c.BaseTable) return {};
    table = c.BaseTable;
  }
  return table;
}

// The rowid of each row of `result` in `table`, found by the table's primary
// key (every key column must be in the result); false when a row is not found.
bool RowIdsByKey(sqlite3* db, const std::string& table, const TStandinResult& result, std::vector<int64_t>& rowIds) {
  std::vector<size_t> keyColumns;
  std::string sql = "SELECT rowid FROM " + tds::QuoteIdent(table);
  // A key of columns a and b yields a WHERE clause with two markers joined by AND, while
  // keyColumns remembers where each value sits in a result row.
  for (const std::string& key : tds::Catalog::primaryKey(db, table)) {
    const auto found = std::find_if(result.Columns.begin(), result.Columns.end(), [&](const TStandinColumn& c) {
      return Narrow(c.BaseColumn) == key;
    });
    if (found == result.Columns.end()) return false;
    sql += (keyColumns.empty() ? " WHERE " : " AND ") + tds::QuoteIdent(key) + " = ?";
    keyColumns.push_back(static_cast<size_t>(found - result.Columns.begin()));
  }
  // Without a primary key the query would have no WHERE clause and give every row the same first
  // rowid.
  if (keyColumns.empty()) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  // Starts as true so that an empty result succeeds with no rowids.
  bool found = true;
  for (const std::vector<Cell>& row : result.Rows) {
    for (size_t i = 0; i < keyColumns.size(); ++i) tds::BindCell(stmt, static_cast<int>(i + 1), row[keyColumns[i]]);
    found = sqlite3_step(stmt) == SQLITE_ROW;
    if (!found) break;
    rowIds.push_back(sqlite3_column_int64(stmt, 0));
    // The statement has to be reset before the next row's key values can be bound to it.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  return found;
}

}  // namespace

HRESULT OpenTableRowset(IUnknown* session, sqlite3* db, const std::u16string& name, bool fetchBackwards,
                        int32_t maxOpenRows, const IID& iid, IUnknown** rowset) {
  const auto table = tds::Catalog::find(db, Narrow(name));
  if (!table) return DB_E_NOTABLE;
  TStandinResult result;
  result.Columns = Columns(table->columns, table->name);
  // The rowid is result column 0, so the table's own cells are read from column 1 on. The whole
  // table is read now, and rowIds and Rows grow together.
  std::string sql = "SELECT rowid";
  for (const tds::ColumnDef& c : table->columns) sql += ", " + tds::QuoteIdent(c.name);
  sql += " FROM " + tds::QuoteIdent(table->name) + " ORDER BY rowid";
  std::vector<int64_t> rowIds;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return E_FAIL;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rowIds.push_back(sqlite3_column_int64(stmt, 0));
    std::vector<Cell> cells;
    for (int i = 1; i < sqlite3_column_count(stmt); ++i) cells.push_back(tds::CellFromColumn(stmt, i));
    result.Rows.push_back(std::move(cells));
  }
  sqlite3_finalize(stmt);
  auto* created = new TStandinChangeRowset(std::move(result), session, db, table->name, std::move(rowIds));
  // Both settings come before Hand, which may already release the rowset.
  if (fetchBackwards) created->ScrollBothWays();
  created->SetMaxOpenRows(maxOpenRows);
  return Hand(created, iid, rowset);
}

HRESULT OpenTableTypeRowset(IUnknown* session, sqlite3* db, const std::u16string& name, const IID& iid,
                            IUnknown** rowset) {
  const std::string full = Narrow(name);
  // Cuts off the schema: "dbo.Ids" becomes "Ids". With no dot, rfind gives npos, and adding 1
  // wraps to 0, so the whole name is used.
  const std::optional<std::string> columns = tds::Catalog::findTableType(db, full.substr(full.rfind('.') + 1));
  if (!columns) return DB_E_NOTABLE;
  // The type's column list read as the one of a table.
  const std::vector<tds::SqlToken> t = tds::Tokenize("CREATE TABLE tvp " + *columns);
  tds::TranslateContext ctx;
  // A column list needs no lookups, so each callback answers that nothing is known. They are set
  // all the same because calling an empty std::function throws.
  ctx.variable = [](const std::string&) { return -1; };
  ctx.variableType = [](int) { return std::optional<tds::SqlType>(); };
  ctx.tableVariable = [](const std::string&) { return std::optional<std::string>(); };
  ctx.table = [](const std::string&) { return std::optional<tds::TableDef>(); };
  ctx.identityInsert = [](const std::string&) { return false; };
  tds::SqlTranslator translator(t, ctx);
  const tds::Translation tr = translator.statement(0, t.size());
  if (!tr.createdTable) return E_FAIL;
  TStandinResult result;
  result.Columns = Columns(tr.createdTable->columns, {});
  return Hand(new TStandinChangeRowset(std::move(result), session, db, {}, {}), iid, rowset);
}

TStandinRowset* NewCursorRowset(TStandinResult result, TStandinCursor cursor, bool changeable, IUnknown* session,
                                sqlite3* db) {
  const std::string table = Narrow(BaseTableOf(result));
  std::vector<int64_t> rowIds;
  // The tests run from cheap to costly, so keys are looked up only for a changeable keyset or
  // dynamic cursor over one table. The result is moved only afterwards, as the lookup reads it.
  if (!changeable || (cursor != TStandinCursor::Keyset && cursor != TStandinCursor::Dynamic) || table.empty() ||
      !RowIdsByKey(db, table, result, rowIds))
    return new TStandinRowset(std::move(result), cursor);
  return new TStandinChangeRowset(std::move(result), session, db, table, std::move(rowIds), cursor);
}

bool TableTypeRows(IUnknown* rowset, TStandinResult& rows) {
  auto* changes = dynamic_cast<TStandinChangeRowset*>(static_cast<IRowset*>(rowset));
  if (changes == nullptr || !changes->IsTableType()) return false;
  rows = changes->Rows();
  return true;
}

bool DefineTableType(sqlite3* db, const std::string& source, const std::vector<tds::SqlToken>& t) {
  // False leaves the statement to the caller; once it is known to be a CREATE TYPE, any form other
  // than a table type throws instead.
  if (t.size() < 6 || !t[0].is("CREATE") || !t[1].is("TYPE")) return false;
  const auto as = std::find_if(t.begin() + 2, t.end(), [](const tds::SqlToken& token) { return token.is("AS"); });
  if (as == t.end() || as + 2 >= t.end() || !(as + 1)->is("TABLE"))
    throw tds::SqlError(50000, 16, "The stand-in knows table types only: CREATE TYPE name AS TABLE (columns).");
  // Cuts the column list from the source text, up to the end of the last token. In "CREATE TYPE
  // Ids AS TABLE (id INT)" it starts at offset 25 and is 8 characters long: "(id INT)".
  const size_t from = (as + 2)->offset;
  tds::Catalog::addTableType(db, (as - 1)->text, source.substr(from, t.back().offset + t.back().text.size() - from));
  return true;
}

}  // namespace standin

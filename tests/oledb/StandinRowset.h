// The stand-in provider's results: columns with their OLE DB descriptions,
// rows of server cells, and the rowset, multiple-results and stream objects
// that hand them to a consumer through accessors.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "SqlTypes.h"
#include "platform/OleDb.h"

namespace standin {

using namespace tarnell::com;

struct TStandinColumn {
  std::u16string Name;
  tds::SqlType Type;
  bool Nullable = true;
  bool Identity = false;
  // The table column the value comes from (empty for an expression) and
  // whether it is part of that table's primary key.
  std::u16string BaseTable = {}, BaseColumn = {};
  bool Key = false;
};

struct TStandinResult {
  std::vector<TStandinColumn> Columns;  // empty: a statement without rows
  std::vector<std::vector<tds::Cell>> Rows;
  int64_t RowsAffected = -1;
};

// The OLE DB description of a column of a SQL Server type.
struct TOleColumnType {
  DBTYPE Type;
  DBLENGTH Size;
  uint8_t Precision, Scale;
  DBCOLUMNFLAGS Flags;
};
TOleColumnType OleColumnType(const TStandinColumn& column);

// One binding of an accessor, as the provider keeps it (with a copy of its object).
struct TStandinBinding {
  DBBINDING Binding;
  DBOBJECT Object;
  bool HasObject = false;
};
using TStandinAccessor = std::vector<TStandinBinding>;

// The accessors of one object (rowset or command): handles are indexes + 1.
class TAccessorTable {
 public:
  HRESULT Create(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], HACCESSOR* accessor);
  HRESULT Release(HACCESSOR accessor);
  const TStandinAccessor* Find(HACCESSOR accessor) const;

 private:
  std::vector<std::unique_ptr<TStandinAccessor>> FItems;
};

// Writes `cell` (of column type `type`) through `binding` into `data`;
// false when the value cannot take the binding's form (its status says why).
bool WriteCell(const tds::Cell& cell, const tds::SqlType& type, const TStandinBinding& binding, uint8_t* data);
// Reads the value a binding holds in `data` as a server cell; false when the
// status is null or ignore.
bool ReadCell(const TStandinBinding& binding, const uint8_t* data, tds::Cell& cell);
// The SQL Server type a bound value travels as.
tds::SqlType TypeOfBinding(const DBBINDING& binding);

// What a rowset is: a forward-only result, a server cursor whose rows are
// reached by bookmark (the row numbers from 1, in a column of ordinal 0), or
// a dynamic cursor (no bookmarks; GetNextRows scrolls both ways).
enum class TStandinCursor { ForwardOnly, Static, Keyset, Dynamic };

class TStandinRowset : public TComObject<IRowsetLocate, IAccessor, IColumnsInfo, IRowsetInfo, IColumnsRowset> {
 public:
  explicit TStandinRowset(TStandinResult result, TStandinCursor cursor = TStandinCursor::ForwardOnly);

  // A forward-only rowset offers no IRowsetLocate.
  HRESULT QueryInterface(const IID& iid, void** object) override;

  HRESULT GetData(HROW row, HACCESSOR accessor, void* data) override;
  HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                      HROW** rows) override;
  HRESULT ReleaseRows(DBCOUNTITEM count, const HROW rows[], void* options, ULONG refCounts[],
                      DWORD statuses[]) override;
  HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], DBLENGTH rowSize,
                         HACCESSOR* accessor, DBBINDSTATUS statuses[]) override;
  HRESULT ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) override;
  HRESULT GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, OLECHAR** strings) override;
  HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) override;
  // Server cursors (StandinCursor.cpp): a bookmark is DBBMK_FIRST or
  // DBBMK_LAST in one byte, or a 4-byte row number.
  HRESULT GetRowsAt(HWATCHREGION region, HCHAPTER chapter, DBBKMARK bookmarkSize, const uint8_t* bookmark,
                    DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained, HROW** rows) override;

  // The columns rowset (StandinColumnsRowset.cpp): one row per column, the
  // bookmark column first on a cursor.
  HRESULT GetAvailableColumns(DBORDINAL* count, DBID** columns) override;
  HRESULT GetColumnsRowset(IUnknown* outer, DBORDINAL optionalCount, const DBID optional[], const IID& iid,
                           ULONG setCount, DBPROPSET sets[], IUnknown** rowset) override;
  // The last `count` columns are key columns the provider added for unique
  // rows (hidden from the consumer by their column GUID).
  void SetUniqueRowKeys(size_t count) { FUniqueRowKeys = count; }

  // Handles still held by the consumer.
  int HeldRows() const { return FHeld; }
  // The most row handles the consumer may hold at once (DBPROP_MAXOPENROWS;
  // 0: no limit): GetNextRows hands out no more, with DB_S_ROWLIMITEXCEEDED.
  void SetMaxOpenRows(int32_t count) { FMaxOpenRows = count; }

 protected:
  ~TStandinRowset() override;
  bool IsCursor() const { return FCursor != TStandinCursor::ForwardOnly; }
  bool HasBookmarks() const { return FCursor == TStandinCursor::Static || FCursor == TStandinCursor::Keyset; }
  // GetNextRows moves backwards too (a negative offset or count).
  virtual bool Scrolls() const { return FCursor == TStandinCursor::Dynamic; }
  // The value of rowset property `id` (IRowsetInfo).
  virtual bool PropertyValue(DBPROPID id) const;
  // Hands out up to `wanted` handles of the rows still there from index
  // `first` on (backwards when `step` is -1); the index past the last row
  // looked at, in that direction.
  int64_t HandOut(int64_t first, int step, int64_t wanted, DBCOUNTITEM* obtained, HROW** rows);
  // A row deleted for good: no fetch hands it out again (its bookmark stays valid).
  bool Removed(int64_t index) const {
    return index >= 0 && static_cast<size_t>(index) < FRemoved.size() && FRemoved[static_cast<size_t>(index)];
  }
  void Remove(size_t index) {
    if (FRemoved.size() <= index) FRemoved.resize(index + 1);
    FRemoved[index] = true;
  }
  TStandinResult FResult;
  std::vector<bool> FRemoved;
  TStandinCursor FCursor;
  size_t FUniqueRowKeys = 0;
  size_t FNext = 0;  // GetNextRows' position: the rows before it were passed
  int FHeld = 0;
  int32_t FMaxOpenRows = 0;
  TAccessorTable FAccessors;
};

// The results of one execution, handed out one by one.
class TStandinMultipleResults : public TComObject<IMultipleResults> {
 public:
  // `uniqueRowKeys`: see TStandinRowset::SetUniqueRowKeys.
  explicit TStandinMultipleResults(std::vector<TStandinResult> results, size_t uniqueRowKeys = 0);
  HRESULT GetResult(IUnknown* outer, DBROWOFFSET reserved, const IID& iid, DBROWCOUNT* rowsAffected,
                    IUnknown** rowset) override;

 private:
  ~TStandinMultipleResults() override;
  std::vector<TStandinResult> FResults;
  size_t FNext = 0;
  size_t FUniqueRowKeys;
};

// A read-only stream over bytes, for large values.
class TStandinStream : public TComObject<ISequentialStream> {
 public:
  explicit TStandinStream(std::vector<uint8_t> bytes);
  HRESULT Read(void* buffer, ULONG count, ULONG* read) override;
  HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

 private:
  ~TStandinStream() override;
  std::vector<uint8_t> FBytes;
  size_t FPos = 0;
};

// Counts the stand-in's objects, so tests can see every one released.
struct TLiveCount {
  TLiveCount();
  ~TLiveCount();
  TLiveCount(const TLiveCount&) = delete;
  TLiveCount& operator=(const TLiveCount&) = delete;
};

}  // namespace standin

// The stand-in rowset's columns rowset: one row per column with the
// DBCOLUMN_ columns a SQL Server provider gives (names, base catalog,
// schema, table and column, type, size, precision, scale, flags, identity
// and compute mode, the column GUID of a key column added for unique rows).
#include <cstdio>

#include "StandinProvider.h"
#include "StandinRowset.h"
#include "TdsText.h"

namespace standin {

namespace {

using tds::Cell;
using tds::SqlType;
using K = tds::TypeKind;

constexpr int32_t kComputeModeNotComputed = 3;

// The order is a contract with GetColumnsRowset, which fills its rows by position: a column added
// or moved here needs the same change in both row lists there.
std::vector<TStandinColumn> ColumnsRowsetColumns() {
  const SqlType name{K::NVarChar, 128}, small{K::SmallInt}, integer{K::Int}, flag{K::Bit}, guid{K::NVarChar, 38};
  std::vector<TStandinColumn> columns;
  for (const auto& [column, type] : std::vector<std::pair<const char16_t*, SqlType>>{
           {u"DBCOLUMN_NAME", name},
           {u"DBCOLUMN_GUID", guid},
           {u"DBCOLUMN_NUMBER", integer},
           {u"DBCOLUMN_TYPE", small},
           {u"DBCOLUMN_COLUMNSIZE", integer},
           {u"DBCOLUMN_PRECISION", small},
           {u"DBCOLUMN_SCALE", small},
           {u"DBCOLUMN_FLAGS", integer},
           {u"DBCOLUMN_BASECATALOGNAME", name},
           {u"DBCOLUMN_BASESCHEMANAME", name},
           {u"DBCOLUMN_BASETABLENAME", name},
           {u"DBCOLUMN_BASECOLUMNNAME", name},
           {u"DBCOLUMN_ISAUTOINCREMENT", flag},
           {u"DBCOLUMN_COMPUTEMODE", integer},
       }) {
    TStandinColumn c;
    c.Name = column;
    c.Type = type;
    columns.push_back(c);
  }
  return columns;
}

// A column without a base table or base column reports NULL there, not an empty name.
Cell TextOrNull(const std::u16string& text) { return text.empty() ? Cell::null() : Cell::str(text); }

}  // namespace

// Reports no optional columns, in line with GetColumnsRowset, which ignores the list of them
// passed to it.
HRESULT TStandinRowset::GetAvailableColumns(DBORDINAL* count, DBID** columns) {
  if (count == nullptr || columns == nullptr) return E_INVALIDARG;
  *count = 0;
  *columns = nullptr;
  return S_OK;
}

HRESULT TStandinRowset::GetColumnsRowset(IUnknown*, DBORDINAL, const DBID[], const IID& iid, ULONG, DBPROPSET[],
                                         IUnknown** rowset) {
  if (rowset == nullptr) return E_INVALIDARG;
  TStandinResult result;
  result.Columns = ColumnsRowsetColumns();
  // The bookmark comes first, as ordinal 0, described as a four-byte integer of precision 10; the
  // real columns are numbered from 1.
  if (HasBookmarks())
    result.Rows.push_back({Cell::null(), Cell::null(), Cell::integer(0), Cell::integer(3), Cell::integer(4),
                           Cell::integer(10), Cell::null(),
                           Cell::integer(DBCOLUMNFLAGS_ISBOOKMARK | DBCOLUMNFLAGS_ISFIXEDLENGTH), Cell::null(),
                           Cell::null(), Cell::null(), Cell::null(), Cell::integer(0), Cell::null()});
  const size_t count = FResult.Columns.size();
  for (size_t i = 0; i < count; ++i) {
    const TStandinColumn& c = FResult.Columns[i];
    const TOleColumnType t = OleColumnType(c);
    // Compact mode leaves out catalog, schema and the key flag but still reports the base table
    // and column names.
    const bool compact = TStandinControl::Instance().CompactColumns;
    const bool base = !c.BaseColumn.empty(), named = base && !compact;
    DBCOLUMNFLAGS flags = t.Flags;
    if (c.Key && !compact) flags |= DBCOLUMNFLAGS_KEYCOLUMN;
    // A key column added for unique rows carries a GUID of its own.
    Cell guid = Cell::null();
    // True for the last FUniqueRowKeys columns. With 5 columns of which 2 were added, i = 3 and i
    // = 4 pass, since 3 + 2 >= 5. Adding instead of subtracting avoids unsigned wraparound.
    if (i + FUniqueRowKeys >= count) {
      char text[64];
      // Builds the GUID from the ordinal, so it differs per column: i = 3 gives one starting
      // "{00000004-". The text is 38 characters long, the length declared for DBCOLUMN_GUID.
      std::snprintf(text, sizeof text, "{%08zx-0000-0000-0000-0000000000ff}", i + 1);
      guid = Cell::str(tds::Utf8ToUtf16(text));
    }
    // A precision or scale of 255 means the type has none and becomes NULL.
    result.Rows.push_back({Cell::str(c.Name), guid, Cell::integer(static_cast<int64_t>(i + 1)),
                           Cell::integer(t.Type), Cell::integer(static_cast<int64_t>(t.Size)),
                           t.Precision == 255 ? Cell::null() : Cell::integer(t.Precision),
                           t.Scale == 255 ? Cell::null() : Cell::integer(t.Scale), Cell::integer(flags),
                           named ? Cell::str(u"standin") : Cell::null(), named ? Cell::str(u"dbo") : Cell::null(),
                           TextOrNull(c.BaseTable), TextOrNull(c.BaseColumn), Cell::integer(c.Identity ? 1 : 0),
                           base ? Cell::integer(kComputeModeNotComputed) : Cell::null()});
  }
  auto* created = new TStandinRowset(std::move(result));
  // The caller's reference comes from QueryInterface; the release after it drops the creator's,
  // which also disposes of the rowset if the interface is refused.
  const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(rowset));
  created->Release();
  return hr;
}

}  // namespace standin

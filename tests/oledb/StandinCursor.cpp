// The stand-in rowset as a server cursor: static and keyset cursors over the
// result's rows (taken whole at execution: what others change later is not
// seen), reached by bookmark through IRowsetLocate; a dynamic one is read
// forwards through IRowset alone.
#include <cstring>

#include "StandinProvider.h"
#include "StandinRowset.h"

namespace standin {

namespace {

// The rowset properties a consumer reads back to learn the cursor it got.
constexpr DBPROPID kServerCursor = 108, kOtherUpdateDelete = 88, kRowsetLocate = 130, kBookmarks = 14;

}  // namespace

HRESULT TStandinRowset::QueryInterface(const IID& iid, void** object) {
  if (iid == IRowsetLocate::Iid && (!HasBookmarks() || !TStandinControl::Instance().RowsetLocate)) {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  return TComObject::QueryInterface(iid, object);
}

bool TStandinRowset::PropertyValue(DBPROPID id) const {
  switch (id) {
    case kServerCursor: return IsCursor();
    case kRowsetLocate:
    case kBookmarks: return HasBookmarks();
    case kOtherUpdateDelete: return FCursor == TStandinCursor::Keyset || FCursor == TStandinCursor::Dynamic;
    default: return false;
  }
}

HRESULT TStandinRowset::GetRowsAt(HWATCHREGION, HCHAPTER, DBBKMARK bookmarkSize, const uint8_t* bookmark,
                                  DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained, HROW** rows) {
  if (obtained == nullptr || rows == nullptr || bookmark == nullptr) return E_INVALIDARG;
  *obtained = 0;
  if (!HasBookmarks()) return E_NOINTERFACE;
  const auto size = static_cast<int64_t>(FResult.Rows.size());
  // The bookmarked row as an index (-1 before the first row, size past the
  // last); the first or last row counts only the rows still there.
  int64_t at;
  int inward = 0;
  if (bookmarkSize == 1 && (*bookmark == DBBMK_FIRST || *bookmark == DBBMK_LAST)) {
    at = *bookmark == DBBMK_FIRST ? 0 : size - 1;
    inward = *bookmark == DBBMK_FIRST ? 1 : -1;
  } else if (bookmarkSize == 4) {
    int32_t number;
    std::memcpy(&number, bookmark, sizeof number);
    if (number < 1 || number > size) return DB_E_BADBOOKMARK;
    at = number - 1;
  } else {
    return DB_E_BADBOOKMARK;
  }
  const int step = count < 0 ? -1 : 1;
  // The offset counts the rows still there; a removed row named by its
  // bookmark stands between its neighbours.
  const int way = offset > 0 ? 1 : offset < 0 ? -1 : step;
  if (Removed(at)) {
    const int toward = inward != 0 ? inward : way;
    while (Removed(at)) at += toward;
    if (inward == 0 && offset != 0) offset -= way;
  }
  const bool moved = offset != 0;
  for (; offset != 0 && at >= 0 && at < size; offset -= way)
    for (at += way; Removed(at);) at += way;
  const int64_t wanted = count < 0 ? -count : count;
  if ((at < 0 || at >= size) && moved && TStandinControl::Instance().BadStartPastTheRows)
    return DB_E_BADSTARTPOSITION;
  if (at < 0 || at >= size) return wanted == 0 ? S_OK : DB_S_ENDOFROWSET;
  HandOut(at, step, wanted, obtained, rows);
  return static_cast<int64_t>(*obtained) < wanted ? DB_S_ENDOFROWSET : S_OK;
}

}  // namespace standin

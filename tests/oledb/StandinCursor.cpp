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
  // The bookmarked row as an index (-1 before the first row, size past the last).
  int64_t at;
  if (bookmarkSize == 1 && (*bookmark == DBBMK_FIRST || *bookmark == DBBMK_LAST)) {
    at = *bookmark == DBBMK_FIRST ? 0 : size - 1;
  } else if (bookmarkSize == 4) {
    int32_t number;
    std::memcpy(&number, bookmark, sizeof number);
    if (number < 1 || number > size) return DB_E_BADBOOKMARK;
    at = number - 1;
  } else {
    return DB_E_BADBOOKMARK;
  }
  at += offset;
  const int step = count < 0 ? -1 : 1;
  const int64_t wanted = count < 0 ? -count : count;
  if (at < 0 || at >= size) return wanted == 0 ? S_OK : DB_S_ENDOFROWSET;
  const int64_t room = step > 0 ? size - at : at + 1;
  const auto n = static_cast<size_t>(std::min(wanted, room));
  HandOut(static_cast<size_t>(at), n, step, obtained, rows);
  return static_cast<int64_t>(n) < wanted ? DB_S_ENDOFROWSET : S_OK;
}

}  // namespace standin

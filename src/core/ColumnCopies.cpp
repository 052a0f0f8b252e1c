/*
 * Groups a result's columns that are the same column of the same table, so later lookups need no
 * comparisons. Find sorts the table fields so that equal columns form runs, then links each run's
 * result columns into a ring and maps its fields to one of them. NextCopy indexes that ring
 * unchecked, so Find must run first; ColumnOf only reads the map.
 */
#include "core/ColumnCopies.h"

#include <algorithm>
#include <functional>

#include "core/KdRecordSet.h"

namespace tarnell {

namespace {

// The table column a field is; none for a field of no table.
const TKdFieldDesc* TableColumn(const TFieldDesc& field) {
  const auto* kd = dynamic_cast<const TKdFieldDesc*>(&field);
  return kd && kd->TableInfo ? kd : nullptr;
}

bool ColumnBefore(const TKdFieldDesc& a, const TKdFieldDesc& b) {
  // std::less orders pointers to unrelated objects consistently, which a plain < does not promise.
  if (a.TableInfo != b.TableInfo) return std::less<const TKdTableInfo*>()(a.TableInfo, b.TableInfo);
  return CompareTextAscii(a.ActualName, b.ActualName) < 0;
}

bool SameColumn(const TKdFieldDesc& a, const TKdFieldDesc& b) {
  return a.TableInfo == b.TableInfo && SameTextAscii(a.ActualName, b.ActualName);
}

}  // namespace

void TColumnCopies::Clear() {
  FNext.clear();
  FCopied.clear();
  FColumnOfField.clear();
  FFound = false;
}

void TColumnCopies::Find(const std::vector<const TFieldDesc*>& columns, const TFieldDescs& fields) {
  Clear();
  FNext.resize(columns.size());
  std::unordered_map<const TFieldDesc*, int32_t> columnOf;
  for (size_t i = 0; i < columns.size(); ++i) {
    FNext[i] = i;
    columnOf.emplace(columns[i], int32_t(i));
  }
  // The fields of a table sorted by column: a run of one column is a group.
  struct TEntry {
    const TKdFieldDesc* Field;
    int32_t Column;  // -1: the field is no column of the result
  };
  std::vector<TEntry> entries;
  for (const TFieldDesc* field : fields) {
    const auto at = columnOf.find(field);
    const int32_t column = at == columnOf.end() ? -1 : at->second;
    // A field without a table never joins a group; it maps only to its own column.
    if (const TKdFieldDesc* tableColumn = TableColumn(*field)) entries.push_back({tableColumn, column});
    else if (column >= 0) FColumnOfField.emplace(field, column);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TEntry& a, const TEntry& b) { return ColumnBefore(*a.Field, *b.Field); });
  for (size_t first = 0, end = 0; first < entries.size(); first = end) {
    std::vector<size_t> group;
    for (end = first; end < entries.size() && SameColumn(*entries[first].Field, *entries[end].Field); ++end)
      if (entries[end].Column >= 0) group.push_back(size_t(entries[end].Column));
    std::sort(group.begin(), group.end());
    // Closes the ring: group {0, 2} gives FNext[0] = 2 and FNext[2] = 0, while a lone column
    // points to itself.
    for (size_t k = 0; k < group.size(); ++k) FNext[group[k]] = group[(k + 1) % group.size()];
    if (group.size() > 1) FCopied.insert(FCopied.end(), group.begin(), group.end());
    if (group.empty()) continue;
    // Fields outside the result are mapped too, to the lowest column of their group.
    for (size_t k = first; k < end; ++k) FColumnOfField.emplace(entries[k].Field, int32_t(group.front()));
  }
  // Groups were appended in table and name order, so column order must be restored.
  std::sort(FCopied.begin(), FCopied.end());
  FFound = true;
}

int32_t TColumnCopies::ColumnOf(const TFieldDesc& field) const {
  const auto at = FColumnOfField.find(&field);
  return at == FColumnOfField.end() ? -1 : at->second;
}

}  // namespace tarnell

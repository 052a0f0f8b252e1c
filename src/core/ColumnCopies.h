// The columns of a result that are one column of one table (`SELECT k, s, k`,
// a column again under an alias): found once for a cursor, so that a change
// of a row finds a column's copies, and a field's column, without comparing
// every column with every other on every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/FieldDescs.h"

namespace tarnell {

class TColumnCopies {
 public:
  // Groups `columns` (a result's columns, in order) by the table column they
  // are, and ties each of `fields` (every field of their record set) to the
  // group of its column.
  void Find(const std::vector<const TFieldDesc*>& columns, const TFieldDescs& fields);
  void Clear();
  bool Found() const noexcept { return FFound; }
  // The next copy of column `column` (0-based) round its group; the column
  // itself when it has no copy.
  size_t NextCopy(size_t column) const { return FNext[column]; }
  // The columns that have a copy, in order.
  const std::vector<size_t>& Copied() const noexcept { return FCopied; }
  // A column that is `field`, or a copy of its table column; -1 where the result holds none.
  int32_t ColumnOf(const TFieldDesc& field) const;

 private:
  std::vector<size_t> FNext;
  std::vector<size_t> FCopied;
  std::unordered_map<const TFieldDesc*, int32_t> FColumnOfField;
  bool FFound = false;
};

}  // namespace tarnell

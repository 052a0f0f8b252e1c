// Reads record data (a record set or an in-memory result) back as text, for
// tests that compare whole results.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/RecordSource.h"

namespace tarnell::test {

using TextRows = std::vector<std::vector<std::string>>;

// The rows of `data` from its start, the fields `columns` (1-based) as text, "NULL" for null.
inline TextRows ReadColumns(TData& data, const std::vector<int>& columns) {
  TextRows rows;
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(data.AllocRecBuf(), &TData::FreeRecBuf);
  data.SetToBegin();
  for (data.GetNextRecord(rec.get()); !data.Eof(); data.GetNextRecord(rec.get())) {
    std::vector<std::string> row;
    for (int column : columns) {
      const TFieldDesc& field = *data.Fields()[column - 1];
      Variant value;
      data.GetFieldAsVariant(field, rec.get(), value);
      row.push_back(data.GetNull(field, rec.get()) ? "NULL" : Utf16ToUtf8(value.AsString()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarnell::test

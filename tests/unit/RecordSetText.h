// The current record of a record set as text, for the tests of the record
// sets that read server cursors.
#pragma once

#include <memory>
#include <string>

#include "core/Encoding.h"
#include "core/KdRecordSet.h"

namespace tarnell {

// The visible fields of the current record as "v1 v2 ...": "-" without a
// current record, `nullText` for a null value.
inline std::string CurrentRecordText(TKdRecordSet& rs, const std::string& nullText) {
  if (rs.Bof() || rs.Eof()) return "-";
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(rs.AllocRecBuf(), &TData::FreeRecBuf);
  rs.GetRecord(rec.get());
  std::string text;
  for (TFieldDesc* field : rs.Fields()) {
    if (field->Hidden) continue;
    Variant value;
    rs.GetFieldAsVariant(*field, rec.get(), value);
    text += (text.empty() ? "" : " ") + (value.IsNull() ? nullText : Utf16ToUtf8(value.AsString()));
  }
  return text;
}

}  // namespace tarnell

// The fixture of the OLE DB record set's tests: a connection of the OLE DB
// family to the stand-in provider, record sets on it and their rows as text.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "OLEDBTestSupport.h"
#include "core/Encoding.h"
#include "core/KdRecordSet.h"
#include "oledb/OLEDBRecordSet.h"

namespace tarnell {

class OLEDBCommandFixture : public OLEDBConnectedFixture {
 protected:
  std::unique_ptr<TOLEDBRecordSet> NewRecordSet(const WideString& sql, int32_t fetchRows = 25) {
    std::unique_ptr<TKdRecordSet> created = FConnection.GetRecordSetClass()();
    auto* rs = dynamic_cast<TOLEDBRecordSet*>(created.get());
    EXPECT_NE(rs, nullptr);
    created.release();
    std::unique_ptr<TOLEDBRecordSet> result(rs);
    result->SetConnection(&FConnection);
    result->SetProp(propFetchRows, Variant(fetchRows));
    result->SetSQL(sql);
    return result;
  }

  static std::string Hex(const Bytes& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", b);
      text += pair;
    }
    return text;
  }

  // Every row of an open record set, each field as text ("NULL" for null).
  static std::vector<std::vector<std::string>> ReadAll(TKdRecordSet& rs) {
    std::vector<std::vector<std::string>> rows;
    std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
    for (rs.GetNextRecord(rec.get()); !rs.Eof(); rs.GetNextRecord(rec.get())) {
      std::vector<std::string> row;
      for (TFieldDesc* field : rs.Fields()) {
        if (field->Hidden) continue;
        Variant value;
        rs.GetFieldAsVariant(*field, rec.get(), value);
        row.push_back(value.IsNull() ? "NULL" : value.IsArray() ? Hex(value.Array()->Data) : Utf16ToUtf8(value.AsString()));
      }
      rows.push_back(row);
    }
    return rows;
  }
};

using Rows = std::vector<std::vector<std::string>>;

}  // namespace tarnell

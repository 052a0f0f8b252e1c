// The connection-string parser of SQLDriverConnect: the sorting of a text
// into driver, data source and the rest, then the keywords of both tables
// applied to a plain store, and the text written back from it read again.
#include <map>

#include "core/KdExceptions.h"
#include "fuzz/FuzzTarget.h"
#include "odbc/ODBCSQLServerConnectionString.h"

TARNELL_FUZZ_TARGET(connection_string) {
  using namespace tarnell;
  std::map<int, Variant> values;
  const auto builder = CreateBuilder<TODBCMSSQLConnectionStringBuilder>(
      [&](int code) {
        const auto it = values.find(code);
        return it == values.end() ? Variant::Null() : it->second;
      },
      [&](int code, const Variant& value) { values[code] = value; });
  auto& odbc = static_cast<TODBCConnectionStringBuilder&>(*builder);
  const WideString text(data, data + size);
  try {
    odbc.DetectConnectionStringType(text);
    builder->SetConnectionString(text);
    // What the builder writes it must read back.
    const WideString written = builder->ConnectionString();
    builder->SetConnectionString(written);
  } catch (const Exception&) {
    // A refused text is an answer too.
  }
}

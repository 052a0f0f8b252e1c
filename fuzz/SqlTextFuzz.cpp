// The SQL lexers and the rewriters of statement texts an application passes:
// the ODBC escape clauses as the connection rewrites them, the call escape as
// the command rewrites it, TOP 0 for a description, and the T-SQL lexer's walk.
//
// Input: the text, each byte one character (Latin-1); a first byte 0xFF
// makes the rest UTF-16LE, so that any code unit (lone surrogates too) occurs.
#include "core/KdExceptions.h"
#include "core/KdParser.h"
#include "fuzz/FuzzTarget.h"
#include "odbc/ODBCMacros.h"
#include "sqlserver/TdsSQLRewriting.h"

namespace tarnell::fuzz {
namespace {

WideString TextOf(const uint8_t* data, size_t size) {
  WideString text;
  if (size > 0 && data[0] == 0xFF) {
    for (size_t i = 1; i + 1 < size; i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
  } else {
    text.assign(data, data + size);
  }
  return text;
}

template <class Step>
void Try(Step&& step) {
  try {
    step();
  } catch (const Exception&) {
    // Refusing a malformed text is the parser's right.
  }
}

}  // namespace
}  // namespace tarnell::fuzz

TARNELL_FUZZ_TARGET(sql_text) {
  using namespace tarnell;
  const WideString text = fuzz::TextOf(data, size);
  TODBCMSSQLMacros macros(nullptr);
  fuzz::Try([&] { macros.ApplyEscapes(text); });
  fuzz::Try([&] { ConvertCallEscape(text, nullptr, [](size_t marker) { return marker % 2 == 0; }); });
  if (text.empty()) return;
  fuzz::Try([&] { AddTopZero(text); });
  fuzz::Try([&] {
    const auto lexer = CreateRewriteParser(nullptr, text);
    for (int code = lexer->GetNextToken(); code != lcEnd; code = lexer->GetNextToken()) {
    }
  });
}

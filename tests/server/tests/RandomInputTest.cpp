// Arbitrary text through the tokenizer, the translator and the conversions:
// a clear SqlError or a result, never a crash (the sanitizers watch).
#include <gtest/gtest.h>

#include <random>

#include "SqlTokenizer.h"
#include "SqlTranslator.h"
#include "SqlTypes.h"
#include "TdsText.h"

namespace tds {
namespace {

std::string RandomSql(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "SELECT", "TOP", "(", ")", ",", "'a''b'", "N'x'", "[q]", "\"d\"", "@v", "@@SPID", "0x1F", "1.5", "-",
      "+", "/", "%", "*", "=", "FROM", "t", ".", "..", "dbo", "CAST", "AS", "decimal(5,2)", "CONVERT",
      "INSERT", "INTO", "VALUES", "UPDATE", "SET", "WHERE", "CREATE", "TABLE", "int", "IDENTITY", "DEFAULT",
      "PRIMARY", "KEY", ";", "/*", "*/", "--", "\n", "'", "[", "ISNULL", "LEFT", "DATEADD", "day", "NULL"};
  std::string s;
  int n = static_cast<int>(rng() % 24);
  for (int i = 0; i < n; ++i) {
    s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    s += rng() % 3 ? " " : "";
  }
  return s;
}

TEST(RandomInput, TranslationGivesSqlOrAnError) {
  std::mt19937 rng(20261214);
  TranslateContext ctx;
  ctx.variable = [](const std::string& n) { return n == "@v" ? 0 : -1; };
  ctx.variableType = [](int) -> std::optional<SqlType> { return SqlType{TypeKind::Int}; };
  ctx.table = [](const std::string& name) -> std::optional<TableDef> {
    if (name != "t") return std::nullopt;
    return TableDef{"t", {{"a", {TypeKind::Int}}, {"b", {TypeKind::NVarChar, 5}}}};
  };
  for (int i = 0; i < 3000; ++i) {
    std::string sql = RandomSql(rng);
    try {
      for (const auto& st : SplitStatements(Tokenize(sql))) {
        SqlTranslator tr(st.tokens, ctx);
        tr.statement(0, st.tokens.size());
      }
    } catch (const SqlError&) {
    }
  }
}

TEST(RandomInput, ConversionsGiveAValueOrAnError) {
  std::mt19937 rng(7);
  const char* types[] = {"int", "tinyint", "bit", "bigint", "real", "float", "decimal(38,10)", "money",
                         "smallmoney", "date", "time(3)", "datetime", "smalldatetime", "datetime2(7)",
                         "datetimeoffset(7)", "char(3)", "varchar(5)", "nchar(2)", "binary(2)", "uniqueidentifier"};
  const char alphabet[] = "0123456789-+:. /TZeE{}abcdefxyz\xc3\xa9";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += alphabet[rng() % (sizeof alphabet - 1)];
    Cell in = rng() % 4 ? Cell::str(Utf8ToUtf16(text))
                        : rng() % 2 ? Cell::integer(static_cast<int64_t>(static_cast<uint64_t>(rng()) << 32 | rng()))
                                    : Cell::real(static_cast<double>(static_cast<int64_t>(rng())) * 1e10);
    for (const char* type : types) {
      try {
        ConvertValue(in, *SqlType::parse(type), ConvertMode::Store);
      } catch (const SqlError&) {
      }
    }
  }
}

}  // namespace
}  // namespace tds

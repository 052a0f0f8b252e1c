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

// Up to 23 pieces of `pieces`, some joined without a blank.
template <size_t N>
std::string RandomText(std::mt19937& rng, const char* const (&pieces)[N]) {
  // May stay empty, as the count runs from 0 to 23.
  std::string s;
  int n = static_cast<int>(rng() % 24);
  for (int i = 0; i < n; ++i) {
    s += pieces[rng() % N];
    // One piece in three gets no blank after it, so neighbours can merge into new tokens: "-" and
    // "-" become the comment start "--".
    s += rng() % 3 ? " " : "";
  }
  return s;
}

std::string RandomSql(std::mt19937& rng) {
  // Lone quotes, brackets and comment marks are included so that unterminated text comes up as
  // well.
  static const char* const kPieces[] = {
      "SELECT", "TOP", "(", ")", ",", "'a''b'", "N'x'", "[q]", "\"d\"", "@v", "@@SPID", "0x1F", "1.5", "-",
      "+", "/", "%", "*", "=", "FROM", "t", ".", "..", "dbo", "CAST", "AS", "decimal(5,2)", "CONVERT",
      "INSERT", "INTO", "VALUES", "UPDATE", "SET", "WHERE", "CREATE", "TABLE", "int", "IDENTITY", "DEFAULT",
      "PRIMARY", "KEY", ";", "/*", "*/", "--", "\n", "'", "[", "ISNULL", "LEFT", "DATEADD", "day", "NULL"};
  return RandomText(rng, kPieces);
}

// ODBC escape clauses, whole or broken, nested or not.
std::string RandomEscapes(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "{", "}", "{fn", "{d", "{ts", "{t", "{guid", "{oj", "{escape", "{call", "{?=call", "fn", "call", "?", "=",
      "'2024-01-31'", "'x'", "(", ")", ",", "CONVERT", "SQL_INTEGER", "SQL_VARCHAR(3)", "LOCATE", "MOD",
      "POSITION", "IN", "TIMESTAMPADD", "SQL_TSI_DAY", "CURDATE", "p", "SELECT", "1", "a", "LIKE", ";"};
  return RandomText(rng, kPieces);
}

TEST(RandomInput, TranslationGivesSqlOrAnError) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  TranslateContext ctx;
  // Just @v and the table t resolve, so random statements reach both the known-name and the
  // unknown-name paths.
  ctx.variable = [](const std::string& n) { return n == "@v" ? 0 : -1; };
  ctx.variableType = [](int) -> std::optional<SqlType> { return SqlType{TypeKind::Int}; };
  ctx.table = [](const std::string& name) -> std::optional<TableDef> {
    if (name != "t") return std::nullopt;
    return TableDef{"t", {{"a", {TypeKind::Int}}, {"b", {TypeKind::NVarChar, 5}}}};
  };
  for (int i = 0; i < 3000; ++i) {
    std::string sql = RandomSql(rng);
    try {
      // A SqlError from any stage ends this text and counts as a pass. Any other exception escapes
      // the catch and fails the test.
      for (const auto& st : SplitStatements(Tokenize(sql))) {
        SqlTranslator tr(st.tokens, ctx);
        tr.statement(0, st.tokens.size());
      }
    } catch (const SqlError&) {
    }
  }
}

TEST(RandomInput, EscapeClausesGiveTokensOrAnError) {
  std::mt19937 rng(24);
  TranslateContext ctx;
  ctx.variable = [](const std::string&) { return -1; };
  ctx.variableType = [](int) -> std::optional<SqlType> { return std::nullopt; };
  for (int i = 0; i < 3000; ++i) {
    std::string sql = RandomEscapes(rng);
    try {
      for (const auto& st : SplitStatements(Tokenize(sql))) {
        // Braces must be gone once Tokenize returns: an escape clause is either rewritten into
        // ordinary tokens or refused with a SqlError.
        for (const SqlToken& t : st.tokens) EXPECT_FALSE(t.isOp("{") || t.isOp("}")) << sql;
        SqlTranslator tr(st.tokens, ctx);
        tr.statement(0, st.tokens.size());
      }
    } catch (const SqlError&) {
    }
  }
}

TEST(RandomInput, ConversionsGiveAValueOrAnError) {
  std::mt19937 rng(7);
  // Every name here must be one that SqlType::parse accepts, since its result is dereferenced
  // directly below.
  const char* types[] = {"int", "tinyint", "bit", "bigint", "real", "float", "decimal(38,10)", "money",
                         "smallmoney", "date", "time(3)", "datetime", "smalldatetime", "datetime2(7)",
                         "datetimeoffset(7)", "char(3)", "varchar(5)", "nchar(2)", "binary(2)", "uniqueidentifier"};
  // The last two bytes are the UTF-8 form of one accented letter. They are drawn separately, so
  // the text often holds broken UTF-8.
  const char alphabet[] = "0123456789-+:. /TZeE{}abcdefxyz\xc3\xa9";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    // The - 1 keeps the terminating zero of the array out of the draw.
    for (int k = 0; k < n; ++k) text += alphabet[rng() % (sizeof alphabet - 1)];
    // Three inputs in four are text; the rest are split between integers and reals. Two draws fill
    // all 64 bits of an integer, so negative values occur. Reals reach about 4.3e19, beyond the
    // bigint limit of about 9.2e18, which exercises the overflow checks.
    Cell in = rng() % 4 ? Cell::str(Utf8ToUtf16(text))
                        : rng() % 2 ? Cell::integer(static_cast<int64_t>(static_cast<uint64_t>(rng()) << 32 | rng()))
                                    : Cell::real(static_cast<double>(static_cast<int64_t>(rng())) * 1e10);
    for (const char* type : types) {
      // The try sits inside the loop so that a refusal by one type still lets the same value go
      // through the others.
      try {
        ConvertValue(in, *SqlType::parse(type), ConvertMode::Store);
      } catch (const SqlError&) {
      }
    }
  }
}

}  // namespace
}  // namespace tds

// T-SQL tokenizer and the splitting of a batch into statements.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tds {

enum class TokKind {
  Word,        // keyword or plain identifier, as written
  Quoted,      // [name] or "name", text holds the name itself
  String,      // '...', text holds the value
  NString,     // N'...', text holds the value
  Number,      // 12, 1.5, 1e3, .5
  Binary,      // 0x0A1B, text holds the hex digits
  Variable,    // @name, text holds "@name"
  Global,      // @@name, text holds "@@name"
  Op,          // operators and punctuation other than the ones below
  LParen, RParen, Comma, Semicolon, Dot,
};

struct SqlToken {
  TokKind kind;
  std::string text;
  int line = 1;
  size_t offset = 0;  // where the token starts in the source text
  bool is(std::string_view keyword) const;  // a Word equal to keyword, any case
  bool isOp(std::string_view op) const { return kind == TokKind::Op && text == op; }
};

// Throws SqlError 102/105 for an unterminated string, identifier or comment.
// ODBC escape clauses come out as the T-SQL they stand for (SqlEscapes.h).
std::vector<SqlToken> Tokenize(std::string_view sql);

struct Statement {
  std::vector<SqlToken> tokens;
  int line = 1;
};

// Splits a token list into T-SQL statements: at semicolons, and where a new
// statement starts without one ("INSERT ... SELECT ..." stays one statement).
std::vector<Statement> SplitStatements(const std::vector<SqlToken>& tokens);

}  // namespace tds

/*
 * Turns T-SQL text into tokens and groups tokens into statements. Tokenize runs ReadTokens, a
 * single left-to-right pass over the bytes, and hands the list to ExpandOdbcEscapes.
 * SplitStatements works on such a list later and knows nothing of the source text: it cuts at
 * semicolons and at words that can begin a statement, judging by the first and the latest token
 * collected so far. Table hints are removed as a statement is finished, so the translator need not
 * handle them.
 */
#include "SqlTokenizer.h"

#include <cctype>

#include "SqlEscapes.h"
#include "SqlTypes.h"
#include "TdsText.h"

namespace tds {

bool SqlToken::is(std::string_view keyword) const {
  // The kind test keeps [select] and 'select' from being taken for the keyword.
  return kind == TokKind::Word && EqualsNoCase(text, keyword);
}

namespace {

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one piece without decoding it.
bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }
bool IsIdentPart(unsigned char c) { return std::isalnum(c) || c == '_' || c == '#' || c == '$' || c >= 0x80; }

[[noreturn]] void Unclosed(std::string_view what, std::string_view rest) {
  std::string near(rest.substr(0, 40));
  throw SqlError(105, 15, "Unclosed " + std::string(what) + " after the character string '" + near + "'.");
}

// The order of the branches matters: comments come before operators, N'...' before words, 0x
// before numbers, and .5 before the single dot. A branch that matches moves i forward and
// continues; what is left over becomes an operator.
std::vector<SqlToken> ReadTokens(std::string_view s) {
  std::vector<SqlToken> out;
  int line = 1;
  size_t i = 0;
  size_t start = 0;
  auto add = [&](TokKind k, std::string text) { out.push_back({k, std::move(text), line, start}); };
  while (i < s.size()) {
    start = i;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') { ++line; ++i; continue; }
    if (std::isspace(c)) { ++i; continue; }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {  // comments nest in T-SQL
      int depth = 0;
      size_t start = i;
      do {
        if (i + 1 >= s.size()) Unclosed("comment", s.substr(start));
        if (s[i] == '/' && s[i + 1] == '*') { ++depth; i += 2; }
        else if (s[i] == '*' && s[i + 1] == '/') { --depth; i += 2; }
        else { if (s[i] == '\n') ++line; ++i; }
      } while (depth > 0);
      continue;
    }
    // Tested before words, or N'x' would come out as the word N followed by a plain string.
    bool nstring = (c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'';
    if (c == '\'' || nstring) {
      size_t start = i;
      i += nstring ? 2 : 1;
      std::string v;
      // The string may span lines, so its token is pushed with the line of the opening quote and
      // not through add, which would use the current line.
      int startLine = line;
      for (;;) {
        if (i >= s.size()) Unclosed("quotation mark", s.substr(start));
        if (s[i] == '\'') {
          // A doubled quote is one quote of the value: 'it''s' gives it's.
          if (i + 1 < s.size() && s[i + 1] == '\'') { v += '\''; i += 2; continue; }
          ++i;
          break;
        }
        if (s[i] == '\n') ++line;
        v += s[i++];
      }
      out.push_back({nstring ? TokKind::NString : TokKind::String, std::move(v), startLine, start});
      continue;
    }
    if (c == '[' || c == '"') {
      char close = c == '[' ? ']' : '"';
      size_t start = i++;
      std::string v;
      for (;;) {
        if (i >= s.size()) Unclosed("quotation mark", s.substr(start));
        if (s[i] == close) {
          // The closing character is escaped by doubling it: [a]]b] names a]b.
          if (i + 1 < s.size() && s[i + 1] == close) { v += close; i += 2; continue; }
          ++i;
          break;
        }
        v += s[i++];
      }
      add(TokKind::Quoted, std::move(v));
      continue;
    }
    if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      size_t j = i + 2;
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      // The 0x prefix is dropped, and 0x alone gives a Binary token with empty text.
      add(TokKind::Binary, std::string(s.substr(i + 2, j - i - 2)));
      i = j;
      continue;
    }
    if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        // The e belongs to the number only if a digit follows, after an optional sign. 1e5 is one
        // token, while 12em is the number 12 and the word em.
        if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
          j = k;
          while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      add(TokKind::Number, std::string(s.substr(i, j - i)));
      i = j;
      continue;
    }
    if (c == '@') {
      size_t j = i + 1;
      bool global = j < s.size() && s[j] == '@';
      if (global) ++j;
      while (j < s.size() && IsIdentPart(static_cast<unsigned char>(s[j]))) ++j;
      add(global ? TokKind::Global : TokKind::Variable, std::string(s.substr(i, j - i)));
      i = j;
      continue;
    }
    if (IsIdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentPart(static_cast<unsigned char>(s[j]))) ++j;
      add(TokKind::Word, std::string(s.substr(i, j - i)));
      i = j;
      continue;
    }
    switch (c) {
      case '(': add(TokKind::LParen, "("); ++i; continue;
      case ')': add(TokKind::RParen, ")"); ++i; continue;
      case ',': add(TokKind::Comma, ","); ++i; continue;
      case ';': add(TokKind::Semicolon, ";"); ++i; continue;
      case '.': add(TokKind::Dot, "."); ++i; continue;
      default: break;
    }
    // A two-character operator replaces the single character set below, so <= is not read as < and
    // =. Characters that no branch knows also become an Op of one character.
    static const char* const kOps[] = {"<>", "!=", "<=", ">=", "!<", "!>", "+=", "-=", "*=", "/=", "||"};
    std::string op(1, static_cast<char>(c));
    for (const char* o : kOps)
      if (s.substr(i, 2) == o) op = o;
    add(TokKind::Op, op);
    i += op.size();
  }
  return out;
}

}  // namespace

std::vector<SqlToken> Tokenize(std::string_view sql) { return ExpandOdbcEscapes(ReadTokens(sql)); }

namespace {

// A match only makes a split possible; SplitStatements decides from the surrounding tokens.
bool StartsStatement(const SqlToken& t) {
  static const char* const kStarts[] = {
      "insert", "update", "delete", "create", "drop", "alter", "declare", "set", "print",
      "raiserror", "throw", "waitfor", "begin", "commit", "rollback", "save", "use", "exec",
      "execute", "truncate", "if", "while", "return", "select", "with", "merge", "end", "else"};
  for (const char* k : kStarts)
    if (t.is(k)) return true;
  return false;
}

}  // namespace

// Table hints (WITH (NOLOCK), WITH (UPDLOCK, ROWLOCK, HOLDLOCK) ...) are
// accepted and dropped: SQLite locks the whole database in a transaction.
static void DropTableHints(std::vector<SqlToken>& t) {
  static const char* const kHints[] = {"nolock", "updlock", "rowlock", "holdlock", "tablock", "tablockx", "xlock",
                                       "paglock", "readpast", "readcommitted", "readcommittedlock",
                                       "readuncommitted", "repeatableread", "serializable", "nowait"};
  auto isHint = [](const SqlToken& x) {
    for (const char* h : kHints)
      if (x.is(h)) return true;
    return false;
  };
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (!t[i].is("with") || t[i + 1].kind != TokKind::LParen) continue;
    size_t j = i + 2;
    bool hints = true;
    while (j < t.size() && t[j].kind != TokKind::RParen) {
      // One token that is neither a hint nor a comma after the first hint keeps the whole clause,
      // so WITH (INDEX(1)) stays.
      if (!(isHint(t[j]) || (t[j].kind == TokKind::Comma && j > i + 2))) hints = false;
      ++j;
    }
    if (hints && j < t.size() && j > i + 2)
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(i), t.begin() + static_cast<std::ptrdiff_t>(j + 1));
  }
}

std::vector<Statement> SplitStatements(const std::vector<SqlToken>& tokens) {
  std::vector<Statement> out;
  Statement cur;
  // Statement words and semicolons inside parentheses do not split, which keeps a subquery within
  // its statement.
  int depth = 0;
  int openCases = 0;  // CASE expressions of the current statement still waiting for their END
  // Hints go before the empty test, and an empty statement, as between two semicolons, is dropped.
  auto finish = [&] {
    DropTableHints(cur.tokens);
    if (!cur.tokens.empty()) out.push_back(std::move(cur));
    cur = Statement{};
    openCases = 0;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& t = tokens[i];
    if (t.kind == TokKind::Semicolon && depth == 0) {
      finish();
      continue;
    }
    if (openCases > 0 && (t.is("else") || t.is("end"))) {
      if (t.is("end")) --openCases;  // the ELSE and END of a CASE expression start nothing
    } else if (depth == 0 && !cur.tokens.empty() && StartsStatement(t)) {
      const SqlToken& first = cur.tokens.front();
      const SqlToken& prev = cur.tokens.back();
      bool continues = false;
      if (t.is("select")) {
        // INSERT ... SELECT, UNION SELECT, CREATE VIEW ... AS SELECT, a CTE's SELECT
        continues = prev.is("union") || prev.is("all") || prev.is("except") || prev.is("intersect") ||
                    prev.is("as") || first.is("with") || first.is("create") || first.is("alter") ||
                    (first.is("insert") && [&] {
                      // An INSERT takes one SELECT as its source. INSERT t SELECT 1 is one
                      // statement, but in INSERT t VALUES (1) SELECT 2 the SELECT starts a second
                      // one.
                      for (const auto& x : cur.tokens)
                        if (x.is("values") || x.is("select")) return false;
                      return true;
                    }());
      } else if (t.is("set")) {
        // Besides UPDATE t SET and MERGE this covers the actions ON DELETE SET NULL and ON UPDATE
        // SET NULL.
        continues = first.is("update") || first.is("merge") || (prev.is("delete") || prev.is("update"));
      } else if (t.is("update") || t.is("delete")) {
        // ON DELETE CASCADE, FOR UPDATE and the actions of a MERGE are parts of the running
        // statement.
        continues = prev.is("on") || prev.is("for") || first.is("merge");
      } else if (t.is("with")) {
        continues = true;  // table hints and options: WITH (NOLOCK)
      } else if (t.is("exec") || t.is("execute")) {
        continues = first.is("insert");
      } else if (t.is("if")) {
        continues = first.is("drop") && cur.tokens.size() == 2;  // DROP TABLE IF EXISTS
      } else if (t.is("begin") || t.is("end") || t.is("else") || t.is("while") || t.is("return")) {
        continues = false;
      } else if (t.is("create") || t.is("drop") || t.is("alter") || t.is("insert")) {
        continues = false;
      } else if (t.is("save") || t.is("commit") || t.is("rollback")) {
        continues = first.is("begin") && cur.tokens.size() == 1;
      }
      // Overrides the choices above: a lone BEGIN before another statement word opens a block and
      // becomes a statement of its own.
      if (first.is("begin") && cur.tokens.size() == 1 && !t.is("tran") && !t.is("transaction")) continues = false;
      // END and ELSE are also cut off, so ELSE PRINT 1 gives the two statements ELSE and PRINT 1.
      if (first.is("end") || first.is("else")) continues = false;
      if (!continues) finish();
    }
    if (cur.tokens.empty()) cur.line = t.line;
    if (t.kind == TokKind::LParen) ++depth;
    // An unmatched closing parenthesis is ignored, as a negative depth would stop all further
    // splitting.
    if (t.kind == TokKind::RParen && depth > 0) --depth;
    // Counted after a possible finish(), which resets the count, so the CASE belongs to the
    // statement that holds it.
    if (t.is("case")) ++openCases;
    cur.tokens.push_back(t);
  }
  finish();
  return out;
}

}  // namespace tds

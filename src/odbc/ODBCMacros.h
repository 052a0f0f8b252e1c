// The escape rewriter of a connection: turns the ODBC escape clauses of a
// statement text ({d ...}, {t ...}, {ts ...}, {fn ...}, {oj ...},
// {escape ...}, {guid ...}) into the text sent to the server. It keeps no
// state between calls, so one object serves every statement of a connection.
//
// How a statement uses it: scan the text with a lexer from CreateLexer; at
// each "{" symbol (strings and comments never deliver one) call ParseMacro
// with the lexer standing just after the brace. A non-empty result replaces
// the text from that "{" through the lexeme the lexer stands on (the
// clause's closing "}", or the end of the text). An empty result leaves the
// clause alone, or starts a call escape, whose argument list ParseParams
// splits and whose tail ParseContent copies.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/KdParser.h"
#include "core/KdStrings.h"

namespace tarnell {

class TODBCConnection;

class TODBCMacros {
 public:
  explicit TODBCMacros(TODBCConnection* owner) : FOwner(owner) {}
  virtual ~TODBCMacros() = default;
  TODBCMacros(const TODBCMacros&) = delete;
  TODBCMacros& operator=(const TODBCMacros&) = delete;

  TODBCConnection* Owner() const { return FOwner; }

  // A lexer of the connection's dialect set up as the rewriter expects it:
  // comments skipped, string literals as one lexeme with their quotes.
  std::unique_ptr<TSQLParser> CreateLexer(WideStringView text) const;

  // The whole text with every escape clause rewritten (the text itself when
  // it has none); a call escape stays as written, for the command.
  WideString ApplyEscapes(const WideString& text);

  // The replacement of the clause after a "{", or empty when its keyword is
  // none of the rewriter's (the lexer then stands just after that keyword).
  WideString ParseMacro(TSQLParser& lexer);
  // A clause body up to and without its "}" (or the end of the text): blanks
  // and strings as written, comments dropped, nested clauses rewritten. In
  // bracket mode it also ends after a ")" (which it keeps) and copies nested
  // parentheses whole.
  WideString ParseContent(TSQLParser& lexer, bool inBrackets);
  // The arguments of a parenthesised list, each as written (blanks kept); an
  // empty argument between separators is "NULL". False when no "(" came or a
  // "}" or the end of the text came before the closing ")".
  bool ParseParams(TSQLParser& lexer, std::vector<WideString>& args);

  // The arguments of a function's argument text; none when it is malformed.
  std::vector<WideString> SplitFunctionArgs(WideStringView argsText);
  // `text` split at the first word equal to `keyword`: one part (no such
  // word) or two, each trimmed, an empty one given as "NULL".
  std::vector<WideString> SplitAtKeyword(WideStringView text, WideStringView keyword) const;
  // The ODBC SQL type code named by a CONVERT target ("SQL_VARCHAR(20)"), 0
  // for other names, and the length part ("(20)", empty without one).
  static std::pair<int, WideString> ConvertTypeCode(WideStringView typeText);

 protected:
  // Whether rewritten clauses keep the escape's brace form.
  virtual bool KeepEscapeSyntax() const { return false; }
  // `args` is all the body after the function name, normally "(...)".
  virtual WideString ScalarFunction(const WideString& name, const WideString& args);
  virtual WideString ConvertFunction(const WideString& value, const WideString& typeName);
  virtual WideString OuterJoinClause(TSQLParser& lexer);
  virtual WideString LikeEscapeClause(TSQLParser& lexer);
  virtual WideString DateClause(TSQLParser& lexer);
  virtual WideString TimeClause(TSQLParser& lexer);
  virtual WideString TimestampClause(TSQLParser& lexer);
  virtual WideString GuidClause(TSQLParser& lexer);
  virtual WideString FunctionClause(TSQLParser& lexer);
  // The lexer of the connection's dialect.
  virtual TSQLParserClass LexerClass() const { return CreateParser<TSQLParser>; }

  // `body` in the brace form "{keyword body}" when escape syntax is kept,
  // else after `plainPrefix`.
  WideString WrapClause(WideStringView keyword, WideStringView plainPrefix, WideStringView body) const;

 private:
  // Runs the handler of a known clause keyword; false for any other lexeme.
  bool ParseKnownMacro(TSQLParser& lexer, WideString& result);
  // A "{" met inside a body or argument list: the rewritten clause, or an
  // unknown one as written, braces and all.
  WideString ParseNested(TSQLParser& lexer);

  TODBCConnection* FOwner;
};

// SQL Server understands most escapes itself: they keep their braces; date
// and time literals and some scalar functions become T-SQL.
class TODBCMSSQLMacros : public TODBCMacros {
 public:
  using TODBCMacros::TODBCMacros;

 protected:
  bool KeepEscapeSyntax() const override { return true; }
  WideString ScalarFunction(const WideString& name, const WideString& args) override;
  WideString ConvertFunction(const WideString& value, const WideString& typeName) override;
  WideString DateClause(TSQLParser& lexer) override;
  WideString TimeClause(TSQLParser& lexer) override;
  TSQLParserClass LexerClass() const override;
};

}  // namespace tarnell

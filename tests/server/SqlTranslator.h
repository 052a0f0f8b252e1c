// Translation of one T-SQL statement into SQLite SQL, token by token: N'..'
// literals, [bracket] and "quoted" names, @variables as bound parameters, TOP n
// as LIMIT, CAST/CONVERT to SQL Server types, string +, division by zero,
// schema-qualified names, CREATE TABLE with the declared types kept aside.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Catalog.h"
#include "SqlTokenizer.h"

namespace tds {

// What the translator needs to know of the session.
struct TranslateContext {
  // Index of a declared variable ("@name", any case) or -1.
  std::function<int(const std::string&)> variable;
  std::function<std::optional<SqlType>(int)> variableType;
  // The table holding a table variable's rows (a table-valued parameter), or nullopt.
  std::function<std::optional<std::string>(const std::string&)> tableVariable;
  std::function<std::optional<TableDef>(const std::string&)> table;
  // SET IDENTITY_INSERT <table> ON is in force for the table.
  std::function<bool(const std::string&)> identityInsert;
};

struct SelectItem {
  std::optional<SqlType> type;  // from CAST/CONVERT, a literal, a variable or a known function
  bool anonymous = false;       // an expression without alias: SQL Server names it ""
};

struct Translation {
  std::string sql;
  // Items of the outermost select list; empty when it holds a '*'.
  std::vector<SelectItem> items;
  // CREATE TABLE: the declared table, and identity seed. ALTER TABLE ... ADD:
  // the table with only the added columns, and one SQLite statement per column.
  std::optional<TableDef> createdTable;
  std::optional<TableDef> alteredTable;
  std::vector<std::string> alterStatements;
  long long identitySeed = 1;
  // CREATE TABLE: the rowversion column, which a trigger renews on every update.
  std::string rowVersionColumn;
};

class SqlTranslator {
 public:
  SqlTranslator(const std::vector<SqlToken>& tokens, const TranslateContext& ctx) : t_(tokens), ctx_(ctx) {}

  // The whole statement (tokens [begin, end)).
  Translation statement(size_t begin, size_t end);
  // One expression (for SET @v = expr, PRINT expr and the like).
  std::string expression(size_t begin, size_t end);
  // The type that an expression evidently has (CAST, literal, variable ...).
  std::optional<SqlType> typeOf(size_t begin, size_t end) const;

  // Index just after the operand starting at i (unary signs, a primary with
  // its dotted name and call arguments, or a parenthesised group).
  size_t operandEnd(size_t i, size_t end) const;
  // Index of the token matching the '(' at i.
  size_t matching(size_t i, size_t end) const;
  // A type declaration starting at i ("decimal ( 10 , 2 )"); sets next.
  std::optional<SqlType> parseType(size_t i, size_t end, size_t& next, bool forCast) const;

 private:
  void emit(size_t begin, size_t end, std::string& out);
  size_t emitOne(size_t i, size_t end, std::string& out);
  size_t emitCall(size_t i, size_t end, std::string& out);
  size_t emitName(size_t i, size_t end, std::string& out);
  void emitStored(size_t begin, size_t end, const SqlType& type, std::string& out);
  // A literal converted to the storage form of type, as SQLite text; nullopt for an expression.
  std::optional<std::string> storedLiteral(size_t begin, size_t end, const SqlType& type) const;
  Translation select(size_t begin, size_t end);
  Translation insert(size_t begin, size_t end);
  Translation update(size_t begin, size_t end);
  Translation createTable(size_t begin, size_t end);
  Translation alterTableAdd(size_t begin, size_t end);
  ColumnDef columnDefinition(size_t a, size_t b, size_t ordinal, const std::vector<std::string>& keyColumns,
                             bool hasIdentity, Translation& tr);
  ColumnDef computedColumn(size_t a, size_t b, Translation& tr);
  // Text-ness of operands, so that '+' between strings becomes '||'.
  void collectTables(size_t begin, size_t end);
  std::optional<SqlType> columnType(const std::string& name) const;
  bool isTextColumn(const std::string& name) const;
  // The type of an expression: a column's declared one, or what typeOf finds.
  std::optional<SqlType> declaredType(size_t begin, size_t end) const;
  bool isTextOperand(size_t i, size_t end) const;
  [[noreturn]] void syntaxError(size_t i) const;
  bool at(size_t i, size_t end, std::string_view word) const { return i < end && t_[i].is(word); }

  const std::vector<SqlToken>& t_;
  const TranslateContext& ctx_;
  std::vector<TableDef> tables_;            // tables the statement names
  std::vector<std::string> pendingLimit_;  // LIMIT owed at each parenthesis depth
  bool lastWasString_ = false;
};

std::string QuoteIdent(const std::string& name);
std::string QuoteString(const std::string& value);

}  // namespace tds

// The questions about a SQL dialect that the data-access core asks: which
// characters quote identifiers, how unquoted identifiers are cased, when a
// name needs quotes, how a dotted object name splits into its parts, and
// which tables and select-list columns a SELECT names. Dialects derive from
// `TSQLInfo`; the tables and columns found land in `TKdTablesInfo` and
// `TKdColumnsInfo`.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/KdModules.h"
#include "core/KdObjectList.h"
#include "core/KdParser.h"
#include "core/KdStrings.h"

namespace tarnell {

// How a dialect stores unquoted identifiers.
enum class TIdentCase : uint8_t { icUpper = 0, icLower = 1, icMixed = 2, icMixedCaseSensitive = 3 };

struct TSQLObjectInfo {
  WideString Name;
  WideString Schema;
  WideString Catalog;
  WideString DBLink;
  WideString Synonym;
  uint8_t Flag = 0;
};

class TKdTablesInfo;

// One table of a FROM list (or of a result's origin).
class TKdTableInfo {
 public:
  explicit TKdTableInfo(TKdTablesInfo* owner) : FOwner(owner) {}
  virtual ~TKdTableInfo() = default;
  TKdTableInfo(const TKdTableInfo&) = delete;
  TKdTableInfo& operator=(const TKdTableInfo&) = delete;

  const WideString& TableName() const noexcept { return FTableName; }
  // Setting the name or the alias rebuilds the owner's index of it.
  void SetTableName(WideStringView value);
  const WideString& TableAlias() const noexcept { return FTableAlias; }
  void SetTableAlias(WideStringView value);
  // The full name of a dialect's table (here the name; setting it does nothing).
  virtual WideString GetTableNameFull() const { return FTableName; }
  virtual void SetTableNameFull(WideStringView value) {}
  bool IsView() const noexcept { return FIsView; }
  void SetIsView(bool value) noexcept { FIsView = value; }
  // The place in the owner's list; -1 until added.
  int Index() const noexcept { return FIndex; }
  TKdTablesInfo* Owner() const noexcept { return FOwner; }

 private:
  friend class TKdTablesInfo;
  TKdTablesInfo* FOwner;
  int FIndex = -1;
  WideString FTableName;
  WideString FTableAlias;
  bool FIsView = false;
};

// The class of a table info, as a factory: a dialect's record set hands
// its own subclass to the list.
using TKdTableInfoClass = std::unique_ptr<TKdTableInfo> (*)(TKdTablesInfo* owner);
template <class T>
std::unique_ptr<TKdTableInfo> NewTableInfoOf(TKdTablesInfo* owner) {
  return std::make_unique<T>(owner);
}

// The tables of a query in order of addition, owned, with sorted indexes of
// their names and aliases (ASCII case-insensitive unless CaseSensitive).
// Between BeginUpdate and the last EndUpdate the indexes are not kept and
// lookups scan the tables in order.
class TKdTablesInfo {
 public:
  explicit TKdTablesInfo(TKdTableInfoClass tableInfoClass = NewTableInfoOf<TKdTableInfo>)
      : FTableInfoClass(tableInfoClass) {}
  virtual ~TKdTablesInfo() = default;
  TKdTablesInfo(const TKdTablesInfo&) = delete;
  TKdTablesInfo& operator=(const TKdTablesInfo&) = delete;

  int Count() const noexcept { return static_cast<int>(FList.size()); }
  TKdTableInfoClass TableInfoClass() const noexcept { return FTableInfoClass; }
  bool CaseSensitive() const noexcept { return FCaseSensitive; }
  void SetCaseSensitive(bool value);

  // A new table info of TableInfoClass, appended and owned.
  TKdTableInfo* Add();
  void Clear();
  // "List index out of bounds (%d)" outside 0..Count-1.
  TKdTableInfo* Items(int index) const;
  // Puts `value` at `index` and hands the table it replaces back to the
  // caller; the indexes are rebuilt so that none points at the old one.
  std::unique_ptr<TKdTableInfo> SetItems(int index, std::unique_ptr<TKdTableInfo> value);
  int IndexOf(const TKdTableInfo* tableInfo) const;
  int IndexByName(WideStringView name) const;
  int IndexByAlias(WideStringView alias) const;
  TKdTableInfo* FindByName(WideStringView name) const;
  // The first table named `name` whose alias is `alias` or empty.
  TKdTableInfo* FindByNameAndAlias(WideStringView name, WideStringView alias) const;

  virtual void BeginUpdate() { ++FUpdateCount; }
  virtual void EndUpdate();

 private:
  friend class TKdTableInfo;
  using TIndex = std::vector<std::pair<WideString, TKdTableInfo*>>;
  bool SameName(WideStringView a, WideStringView b) const;
  int Compare(WideStringView a, WideStringView b) const;
  void RebuildIndex(TIndex& index, const WideString& (TKdTableInfo::*key)() const);
  void RebuildIndexes();
  int Lookup(const TIndex& index, const WideString& (TKdTableInfo::*key)() const, WideStringView name) const;
  void CheckIndex(int index) const;

  bool FCaseSensitive = false;
  std::vector<std::unique_ptr<TKdTableInfo>> FList;
  int FUpdateCount = 0;
  TKdTableInfoClass FTableInfoClass;
  TIndex FTableNameList;
  TIndex FTableAliasList;
};

// One item of a select list: a (qualified) column or an expression.
struct TKdColumnInfo {
  WideString Name;
  WideString Table;      // the qualifier as written (a table name or alias)
  int TableIndex = -1;   // -1 until matched with a table
  WideString Expr;
  WideString Alias;
  bool Used = false;
  bool Described = false;
  bool Required = false;
  bool Nullable = false;
};
using TKdColumnsInfo = ObjectList<TKdColumnInfo>;

class TSQLInfo {
 public:
  // `parserClass` is the dialect's lexer; null for an info used without one.
  explicit TSQLInfo(TSQLParserClass parserClass = nullptr) : FParserClass(parserClass) {}
  virtual ~TSQLInfo() = default;
  TSQLParserClass ParserClass() const { return FParserClass; }

  // Hook after a select-list name is read, with the current lexeme; empty here.
  virtual void ReadExtendedColumnName(TSQLParser& parser, int& code, WideString& text) const {}
  virtual bool LeadCharNeedsQuotes(char16_t c, TIdentCase identCase) const;
  virtual bool InnerCharNeedsQuotes(char16_t c, TIdentCase identCase) const;
  // "AS" may stand before a table alias; "ONLY" before a table name.
  virtual bool AcceptsAsBeforeAlias() const { return true; }
  virtual bool AcceptsOnlyKeyword() const { return false; }
  // Hook after a table name of a FROM list, with the current lexeme and the
  // name read so far; empty here.
  virtual void ReadExtendedTableInfo(TSQLParser& parser, int& code, WideString& text, WideString& name) const {}
  // A word that joins two tables of a FROM list (FULL INNER JOIN LEFT OUTER RIGHT).
  virtual bool IsJoinWord(int code) const;
  virtual char16_t LeftQuote() const { return u'"'; }
  virtual char16_t RightQuote() const { return u'"'; }
  virtual TIdentCase IdentCase() const { return TIdentCase::icMixed; }
  virtual bool ParamQuoteAllowed() const { return true; }
  virtual char16_t ProcedureOverloadSeparator() const { return u':'; }
  // Asked while classifying statements: a lexeme that starts a statement
  // returning a cursor, and whether "RETURNING" makes INSERT or UPDATE return rows.
  virtual bool IsCursorSQLType(int code) const { return false; }
  virtual bool DetectReturningSQLType() const { return false; }

  // Quoting doubles every right quote inside the name, so a quoted name
  // always reads back as one identifier; UnQuote undoes it.
  virtual WideString Quote(WideStringView value, char16_t leftQ, char16_t rightQ) const;
  virtual WideString UnQuote(WideStringView value) const;
  // True only for balanced quoting: the quotes at both ends and every right
  // quote inside doubled.
  virtual bool IsQuoted(WideStringView value) const;
  virtual bool QuotesNeeded(WideStringView value) const;
  virtual void SplitObjectName(WideStringView name, TSQLObjectInfo& info) const;

  // Every part of a dotted name normalised: under icUpper/icLower an
  // unquoted part is cased (unless quoteNames); with unQuoteNames the quotes
  // go (and come back with quoteNames where needed); with quoteNames every
  // part is quoted. A quoted part keeps its case.
  WideString NormalizeName(WideStringView value, bool quoteNames = false, bool unQuoteNames = false) const {
    return NormalizeName(value, LeftQuote(), RightQuote(), quoteNames, unQuoteNames);
  }
  virtual WideString NormalizeName(WideStringView value, char16_t leftQ, char16_t rightQ, bool quoteNames,
                                   bool unQuoteNames) const;

  // The tables of the first SELECT's FROM list (sub-queries add none) and
  // its select-list columns. Both need a lexer class.
  virtual void ParseTablesInfo(WideStringView sql, TKdTablesInfo& tablesInfo) const;
  virtual void ParseColumnsInfo(WideStringView sql, TKdColumnsInfo& columnsInfo) const;

  // The names joined by `delimiter`, each normalised first when normalizedName.
  virtual WideString NamesFromList(const std::vector<WideString>& list, bool normalizedName = true,
                                   WideStringView delimiter = u";") const;
  // `value` split at "," and ";" outside quotes; each part trimmed and, when
  // normalizedName, normalised and unquoted; empty parts are dropped.
  virtual void NamesToList(WideStringView value, std::vector<WideString>& list, bool normalizedName = true) const;

  WideString Quote(WideStringView value) const { return Quote(value, LeftQuote(), RightQuote()); }
  WideString QuoteIfNeed(WideStringView value) const;
  // A string literal: in single quotes, each one inside doubled.
  static WideString ToStringConst(WideStringView value);

 protected:
  static bool IsQuotedBy(WideStringView value, char16_t leftQ, char16_t rightQ);

 private:
  std::unique_ptr<TSQLParser> NewParser(WideStringView sql) const;
  WideString NormalizePart(WideStringView part, char16_t leftQ, char16_t rightQ, bool quoteNames,
                           bool unQuoteNames) const;

  TSQLParserClass FParserClass;
};

// The class of a SQL information, as a factory over a lexer class.
using TSQLInfoClass = std::unique_ptr<TSQLInfo> (*)(TSQLParserClass parserClass);
template <class T>
std::unique_ptr<TSQLInfo> NewSQLInfoOf(TSQLParserClass parserClass) {
  return std::make_unique<T>(parserClass);
}

// The process-wide SQL information (no lexer class) of the SQL generators
// that have no command. Made by its module, which starts on first use.
extern const TModuleInfo kSQLInfoModule;
const TSQLInfo& GlobalSQLInfo();

}  // namespace tarnell

/*
 * Rewrites the tokens of one T-SQL statement as SQLite SQL and collects what the SQL text cannot
 * carry, such as result types and table definitions. statement() resets the state, looks up the
 * tables and picks a handler; the handlers work on index ranges [begin, end) of t_ and send parts
 * without special treatment through emit and emitOne, which pass names to emitName and calls to
 * emitCall. Two members link distant tokens: pendingLimit_ is a stack that holds a TOP until its
 * query ends, and lastWasString_ tells a following + whether it joins text. Bad input leaves as
 * SqlError with SQL Server's numbers.
 */
#include "SqlTranslator.h"

#include "TdsText.h"

namespace tds {

// Inner quotes are doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Also used for type names and date parts handed to the tds_ functions as text; it's becomes
// 'it''s'.
std::string QuoteString(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

namespace {

// Keywords are Words too, so this is also true for FROM or NULL; callers rule those out where it
// matters.
bool IsNamePart(const SqlToken& t) { return t.kind == TokKind::Word || t.kind == TokKind::Quoted; }

// End of a dotted name starting at i: a, a.b, a..b, a.b.c.
size_t NameEnd(const std::vector<SqlToken>& t, size_t i, size_t end) {
  // Returns the index after the last part; t[i] must be a name. For a..b the second dot is stepped
  // over: i goes 1, 2, then 4.
  ++i;
  while (i + 1 < end && t[i].kind == TokKind::Dot) {
    if (t[i + 1].kind == TokKind::Dot) ++i;
    if (i + 1 < end && IsNamePart(t[i + 1])) i += 2;
    else break;
  }
  return i;
}

// Compares the word alone; the caller has to make sure it stands outside parentheses.
bool EndsSelectList(const SqlToken& t) {
  static const char* const kWords[] = {"from", "where", "group", "having", "order", "union", "except",
                                       "intersect", "into", "for", "option"};
  for (const char* w : kWords)
    if (t.is(w)) return true;
  return false;
}

// A name not listed here is typed Int, so the result is never empty.
std::optional<SqlType> GlobalType(const std::string& name) {
  std::string n = ToLowerAscii(name);
  if (n == "@@version") return SqlType{TypeKind::NVarChar, 300};
  if (n == "@@servername" || n == "@@language" || n == "@@servicename") return SqlType{TypeKind::NVarChar, 128};
  if (n == "@@spid") return SqlType{TypeKind::SmallInt};
  if (n == "@@identity") return SqlType{TypeKind::Numeric, 0, 38, 0};
  if (n == "@@max_precision") return SqlType{TypeKind::TinyInt};
  return SqlType{TypeKind::Int};  // @@ROWCOUNT, @@TRANCOUNT, @@ERROR, @@TEXTSIZE ...
}

// The numbers after the kind are length, precision and scale. An empty result means that the type
// is not known, which is no error.
std::optional<SqlType> FunctionType(const std::string& name) {
  static const struct {
    const char* name;
    SqlType type;
  } kTypes[] = {
      {"getdate", {TypeKind::DateTime}},          {"getutcdate", {TypeKind::DateTime}},
      {"sysdatetime", {TypeKind::DateTime2, 0, 0, 7}}, {"sysutcdatetime", {TypeKind::DateTime2, 0, 0, 7}},
      {"sysdatetimeoffset", {TypeKind::DateTimeOffset, 0, 0, 7}}, {"newid", {TypeKind::UniqueIdentifier}},
      {"count", {TypeKind::Int}},                 {"count_big", {TypeKind::BigInt}},
      {"len", {TypeKind::Int}},                   {"datalength", {TypeKind::Int}},
      {"unicode", {TypeKind::Int}},
      {"charindex", {TypeKind::Int}},             {"datediff", {TypeKind::Int}},
      {"datepart", {TypeKind::Int}},              {"year", {TypeKind::Int}},
      {"month", {TypeKind::Int}},                 {"day", {TypeKind::Int}},
      {"scope_identity", {TypeKind::Numeric, 0, 38, 0}}, {"ident_current", {TypeKind::Numeric, 0, 38, 0}},
      {"db_name", {TypeKind::NVarChar, 128}},     {"user_name", {TypeKind::NVarChar, 128}},
      {"suser_sname", {TypeKind::NVarChar, 128}}, {"schema_name", {TypeKind::NVarChar, 128}},
      {"object_id", {TypeKind::Int}},             {"object_name", {TypeKind::NVarChar, 128}},
      {"datename", {TypeKind::NVarChar, 30}},
  };
  std::string n = ToLowerAscii(name);
  for (const auto& f : kTypes)
    if (n == f.name) return f.type;
  return std::nullopt;
}

std::optional<SqlType> LiteralType(const SqlToken& t, bool negative) {
  switch (t.kind) {
    case TokKind::Number: {
      const std::string& s = t.text;
      if (s.find_first_of("eE") != std::string::npos) return SqlType{TypeKind::Float};
      size_t dot = s.find('.');
      if (dot == std::string::npos) {
        // Ten digits compare as text because both sides have the same length. 2147483648 becomes
        // numeric(10,0), but with a minus sign it still fits int.
        if (s.size() < 10 || (s.size() == 10 && s <= (negative ? "2147483648" : "2147483647")))
          return SqlType{TypeKind::Int};
        // The digits counted include leading zeros, and precision stops at 38.
        int p = static_cast<int>(std::min<size_t>(s.size(), 38));
        return SqlType{TypeKind::Numeric, 0, p, 0};
      }
      size_t start = s.find_first_not_of('0');
      // Leading zeros do not count towards precision: 12.50 gives numeric(4,2) and 0.05 gives
      // numeric(2,2).
      int intDigits = start == std::string::npos || start >= dot ? 0 : static_cast<int>(dot - start);
      int scale = static_cast<int>(s.size() - dot - 1);
      int p = std::max(intDigits + scale, 1);
      return SqlType{TypeKind::Numeric, 0, std::min(p, 38), std::min(scale, 38)};
    }
    case TokKind::String:
      // The length is in bytes, and an empty literal gets length 1, as a length of zero is not a
      // valid type.
      return SqlType{TypeKind::VarChar, std::max<int>(1, std::min<int>(8000, static_cast<int>(t.text.size())))};
    case TokKind::NString: {
      // nvarchar counts UTF-16 units, so the UTF-8 token text is converted before it is measured.
      int n = static_cast<int>(Utf8ToUtf16(t.text).size());
      return SqlType{TypeKind::NVarChar, std::max(1, std::min(4000, n))};
    }
    case TokKind::Binary:
      // An odd digit count rounds up, to match the zero emitOne puts in front: 0xABC takes two
      // bytes.
      return SqlType{TypeKind::VarBinary, std::max<int>(1, static_cast<int>((t.text.size() + 1) / 2))};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Always throws. An index past the last token means the statement stopped too early, and the
// message then names the last token.
void SqlTranslator::syntaxError(size_t i) const {
  std::string near = i < t_.size() ? t_[i].text : (t_.empty() ? std::string() : t_.back().text);
  throw SqlError(102, 15, "Incorrect syntax near '" + near + "'.");
}

// Expects the opening parenthesis at i and returns the index of its partner. It does not return if
// the partner is not found before end, so callers use the result unchecked.
size_t SqlTranslator::matching(size_t i, size_t end) const {
  int depth = 0;
  for (size_t j = i; j < end; ++j) {
    if (t_[j].kind == TokKind::LParen) ++depth;
    if (t_[j].kind == TokKind::RParen && --depth == 0) return j;
  }
  syntaxError(end);
}

// Index after one operand: any signs, then a parenthesised group, a dotted name with an optional
// argument list, or a single token. In a / -t.b * 2 the operand after the slash ends before the
// star.
size_t SqlTranslator::operandEnd(size_t i, size_t end) const {
  while (i < end && (t_[i].isOp("-") || t_[i].isOp("+") || t_[i].isOp("~"))) ++i;
  if (i >= end) syntaxError(i);
  if (t_[i].kind == TokKind::LParen) return matching(i, end) + 1;
  if (IsNamePart(t_[i])) {
    ++i;
    while (i + 1 < end && t_[i].kind == TokKind::Dot) {
      ++i;
      if (t_[i].kind == TokKind::Dot) ++i;  // db..table
      if (i < end && IsNamePart(t_[i])) ++i;
    }
    if (i < end && t_[i].kind == TokKind::LParen) return matching(i, end) + 1;
    return i;
  }
  return i + 1;
}

// Reads a type name of one or more words with its optional arguments, and rebuilds it as text for
// SqlType::parse. next is set even if that text is no known type, so test the result first.
std::optional<SqlType> SqlTranslator::parseType(size_t i, size_t end, size_t& next, bool forCast) const {
  if (i >= end || !IsNamePart(t_[i])) return std::nullopt;
  std::string text = t_[i].text;
  ++i;
  while (i < end && t_[i].kind == TokKind::Word &&
         (t_[i].is("precision") || t_[i].is("varying") || t_[i].is("char") || t_[i].is("character"))) {
    text += " " + t_[i].text;
    ++i;
  }
  if (i < end && t_[i].kind == TokKind::LParen) {
    size_t m = matching(i, end);
    for (size_t k = i; k <= m; ++k) text += t_[k].text;
    i = m + 1;
  }
  next = i;
  return SqlType::parse(text, forCast);
}

// Works out a type from the tokens alone, without the tables; columns are handled by declaredType.
// It knows a single token, a minus with one token, and one call that fills the range. Anything
// else, such as a + b, has no known type.
std::optional<SqlType> SqlTranslator::typeOf(size_t b, size_t e) const {
  if (b >= e) return std::nullopt;
  bool negative = false;
  if (e - b == 2 && t_[b].isOp("-")) {
    negative = true;
    ++b;
  }
  if (e - b == 1) {
    const SqlToken& t = t_[b];
    if (t.kind == TokKind::Variable) {
      int idx = ctx_.variable(t.text);
      return idx >= 0 ? ctx_.variableType(idx) : std::nullopt;
    }
    if (t.kind == TokKind::Global) return GlobalType(t.text);
    // SQL Server also types a bare NULL as int in a result.
    if (t.is("null")) return SqlType{TypeKind::Int};
    if (t.is("current_timestamp")) return SqlType{TypeKind::DateTime};
    return LiteralType(t, negative);
  }
  // The parenthesis must close on the last token, otherwise LEN(a) + 1.5 would be given the type
  // of LEN.
  if (t_[b].kind == TokKind::Word && t_[b + 1].kind == TokKind::LParen && matching(b + 1, e) == e - 1) {
    std::string name = ToLowerAscii(t_[b].text);
    size_t next = 0;
    if (name == "cast" || name == "try_cast") {
      // Searched from the right, as a nested CAST has an AS of its own: in CAST(CAST(a AS int) AS
      // bigint) the last one belongs to the outer call.
      for (size_t k = e - 2; k > b + 1; --k) {
        if (t_[k].is("as")) {
          auto type = parseType(k + 1, e - 1, next, true);
          if (type && next == e - 1) return type;
        }
      }
      return std::nullopt;
    }
    if (name == "convert" || name == "try_convert") return parseType(b + 2, e - 1, next, true);
    if (name == "isnull" || name == "coalesce") {
      // The first argument gives the type; argEnd stops at its comma, or at the closing
      // parenthesis if there is no other argument.
      size_t argEnd = b + 2;
      int depth = 0;
      for (; argEnd < e - 1; ++argEnd) {
        if (t_[argEnd].kind == TokKind::LParen) ++depth;
        if (t_[argEnd].kind == TokKind::RParen) --depth;
        if (depth == 0 && t_[argEnd].kind == TokKind::Comma) break;
      }
      // A NULL literal has no type of its own: the next argument gives it.
      if (argEnd == b + 3 && t_[b + 2].is("null") && argEnd < e - 1) return typeOf(argEnd + 1, e - 1);
      return typeOf(b + 2, argEnd);
    }
    if (name == "dateadd") {
      // The type of the value moved (its third argument); a string is read as datetime.
      size_t lastComma = 0;
      // Commas inside nested calls are skipped, so lastComma ends up before the third argument
      // even if the second one is a call.
      int depth = 0;
      for (size_t k = b + 2; k < e - 1; ++k) {
        if (t_[k].kind == TokKind::LParen) ++depth;
        if (t_[k].kind == TokKind::RParen) --depth;
        if (depth == 0 && t_[k].kind == TokKind::Comma) lastComma = k;
      }
      const auto type = lastComma ? typeOf(lastComma + 1, e - 1) : std::nullopt;
      return type && type->isDateTime() ? type : SqlType{TypeKind::DateTime};
    }
    return FunctionType(name);
  }
  return std::nullopt;
}

// Writes a dotted name without database and schema and returns the index after it. A name that
// turns out to be a qualified function goes on to emitCall.
size_t SqlTranslator::emitName(size_t i, size_t end, std::string& out) {
  // The two vectors run in parallel: quoted[k] tells whether parts[k] was written in brackets or
  // quotes.
  std::vector<std::string> parts;
  std::vector<bool> quoted;
  size_t j = i;
  for (;;) {
    parts.push_back(t_[j].text);
    quoted.push_back(t_[j].kind == TokKind::Quoted);
    ++j;
    if (j + 1 < end && t_[j].kind == TokKind::Dot) {
      size_t k = j + 1;
      if (t_[k].kind == TokKind::Dot) {  // db..name: empty schema
        parts.push_back("dbo");
        quoted.push_back(false);
        ++k;
      }
      if (k < end && IsNamePart(t_[k])) {
        j = k;
        continue;
      }
      if (k < end && t_[k].isOp("*")) {  // t.*
        j = k;
        parts.push_back("*");
        quoted.push_back(false);
        ++j;
      }
    }
    break;
  }
  if (j < end && t_[j].kind == TokKind::LParen && parts.size() > 1) {
    // schema-qualified function call: dbo.fn(...)
    return emitCall(j - 1, end, out);
  }
  // Drop the database and the schema: db.dbo.t, dbo.t, db..t (t.col stays).
  size_t first = 0;
  // db..t has become db, dbo, t, so first is 2 and t remains. dbo.t.col starts at 1 and gives
  // t.col, and a.b.c keeps its last two parts, b.c.
  size_t n = parts.size();
  if (n >= 3 && EqualsNoCase(parts[1], "dbo")) first = 2;
  else if (n >= 2 && (EqualsNoCase(parts[0], "dbo") || EqualsNoCase(parts[0], "sys"))) first = 1;
  else if (n == 2 && EqualsNoCase(parts[0], "information_schema")) {
    // The compatibility views are temporary tables of one name (RefreshCatalogViews).
    parts = {"INFORMATION_SCHEMA_" + ToUpperAscii(parts[1])};
    // Replaced together with parts, since the loop below indexes both.
    quoted = {false};
  }
  else if (n >= 3) first = n - 2;
  out += ' ';
  for (size_t k = first; k < parts.size(); ++k) {
    if (k > first) out += '.';
    // SQLite does not accept # in a bare name, so the names of temporary tables are quoted.
    bool needsQuote = quoted[k] || (!parts[k].empty() && parts[k][0] == '#');
    out += parts[k] == "*" ? "*" : needsQuote ? QuoteIdent(parts[k]) : parts[k];
  }
  // Lets a + after a text column become a concatenation.
  lastWasString_ = isTextColumn(parts.back());
  return j;
}

// Expects the opening parenthesis at i + 1 and returns the index after the closing one. Only the
// name at i is read, which is how the schema in dbo.fn(...) gets dropped.
size_t SqlTranslator::emitCall(size_t i, size_t end, std::string& out) {
  std::string name = ToLowerAscii(t_[i].text);
  size_t open = i + 1, close = matching(open, end);
  size_t next = 0;
  auto castCall = [&](const char* fn, size_t exprB, size_t exprE, const SqlType& type) {
    out += std::string(" ") + fn + "(";
    // A number travels as quoted text, because SQLite would read 1.10 as a double and lose the
    // trailing zero.
    if (exprE - exprB == 1 && t_[exprB].kind == TokKind::Number) out += QuoteString(t_[exprB].text);
    else emit(exprB, exprE, out);
    out += ", " + QuoteString(type.name());
    // The value's own type, where the result depends on it (storage cannot tell).
    const auto source = declaredType(exprB, exprE);
    if (source && ConversionDependsOnSource(*source, type)) out += ", " + QuoteString(source->name());
    out += ")";
  };
  if (name == "cast" || name == "try_cast") {
    // The last AS is the one of this call. If the tokens after it are not exactly one type, the
    // search stops and error 243 follows.
    for (size_t k = close - 1; k > open; --k) {
      if (!t_[k].is("as")) continue;
      auto type = parseType(k + 1, close, next, true);
      if (!type || next != close) break;
      castCall(name == "cast" ? "tds_cast" : "tds_try_cast", open + 1, k, *type);
      lastWasString_ = type->isText();
      return close + 1;
    }
    throw SqlError(243, 16, "Type " + (close > open + 1 ? t_[close - 1].text : std::string()) + " is not a defined system type.");
  }
  if (name == "convert" || name == "try_convert") {
    auto type = parseType(open + 1, close, next, true);
    if (!type) throw SqlError(243, 16, "Type " + t_[open + 1].text + " is not a defined system type.");
    // next stands just after the type, where the comma before the value has to be.
    if (next >= close || t_[next].kind != TokKind::Comma) syntaxError(next);
    size_t exprB = next + 1, exprE = exprB;
    int depth = 0;
    for (; exprE < close; ++exprE) {
      if (t_[exprE].kind == TokKind::LParen) ++depth;
      if (t_[exprE].kind == TokKind::RParen) --depth;
      if (depth == 0 && t_[exprE].kind == TokKind::Comma) break;  // the style is not used
    }
    castCall(name == "convert" ? "tds_cast" : "tds_try_cast", exprB, exprE, *type);
    lastWasString_ = type->isText();
    return close + 1;
  }
  out += ' ';
  // Names that SQLite reads as keywords go to functions of the same meaning.
  if (name == "count_big") out += "count";
  else if (name == "isnull") out += "ifnull";
  else if (name == "left") out += "tds_left";
  else if (name == "right") out += "tds_right";
  else if (name == "current_timestamp") out += "GETDATE";
  else out += t_[i].kind == TokKind::Quoted ? QuoteIdent(t_[i].text) : t_[i].text;
  out += '(';
  size_t b = open + 1;
  // The first argument of these functions is a bare word that SQLite would take for a column, so
  // day is passed as 'day'.
  bool datePart = name == "dateadd" || name == "datediff" || name == "datepart" || name == "datename" ||
                  name == "datetrunc" || name == "datediff_big";
  if (datePart && b < close && t_[b].kind == TokKind::Word) {
    out += QuoteString(ToLowerAscii(t_[b].text));
    ++b;
  }
  // Keywords before a parenthesis (FROM (SELECT TOP ...), IN (...)) come this way too.
  pendingLimit_.emplace_back();
  emit(b, close, out);
  // The closing parenthesis lies outside the range given to emit, so emitOne does not see it and
  // this code has to write the LIMIT and pop the entry itself.
  if (!pendingLimit_.back().empty()) out += " LIMIT " + pendingLimit_.back();
  pendingLimit_.pop_back();
  out += ')';
  static const char* const kTextFunctions[] = {"upper", "lower", "ltrim", "rtrim", "trim", "substring", "replace",
                                               "left", "right", "concat", "replicate", "space", "db_name"};
  // Overwrites what the last argument left behind: in LEN('ab') + 1 the plus must stay an
  // addition.
  lastWasString_ = false;
  for (const char* f : kTextFunctions) lastWasString_ = lastWasString_ || name == f;
  return close + 1;
}

// Writes the construct that starts at i and returns the index of the next token to read, which can
// lie far ahead after a call.
size_t SqlTranslator::emitOne(size_t i, size_t end, std::string& out) {
  const SqlToken& t = t_[i];
  // The flag describes only the token just before this one, so it is saved for the + case and then
  // cleared.
  bool wasString = lastWasString_;
  lastWasString_ = false;
  switch (t.kind) {
    case TokKind::Word: {
      if (t.is("select")) {
        out += " SELECT";
        size_t j = i + 1;
        if (at(j, end, "distinct") || at(j, end, "all")) out += " " + t_[j++].text;
        if (at(j, end, "top")) {
          ++j;
          std::string limit;
          if (j < end && t_[j].kind == TokKind::LParen) {
            size_t m = matching(j, end);
            // expression() pushes and pops its own stack entry, so after it the back of
            // pendingLimit_ is this query's entry again.
            limit = "(" + expression(j + 1, m) + ")";
            j = m + 1;
          } else if (j < end) {
            // Emitted tokens begin with a space, which substr(1) removes.
            limit = expression(j, j + 1).substr(1);
            ++j;
          }
          if (at(j, end, "percent")) throw SqlError(102, 15, "Incorrect syntax near 'PERCENT'.");
          if (at(j, end, "with") && at(j + 1, end, "ties")) j += 2;
          // T-SQL puts TOP at the front, SQLite puts LIMIT at the end, so the value waits here
          // until the query closes. SELECT TOP 5 a FROM t ORDER BY a becomes SELECT a FROM t ORDER
          // BY a LIMIT 5.
          pendingLimit_.back() = limit;
        }
        return j;
      }
      if (t.is("current_timestamp")) {
        out += " GETDATE()";
        return i + 1;
      }
      if (i + 1 < end && t_[i + 1].kind == TokKind::LParen) return emitCall(i, end, out);
      return emitName(i, end, out);
    }
    case TokKind::Quoted:
      return emitName(i, end, out);
    case TokKind::String:
    case TokKind::NString:
      out += ' ' + QuoteString(t.text);
      lastWasString_ = true;
      return i + 1;
    case TokKind::Number:
      out += ' ' + t.text;
      return i + 1;
    case TokKind::Binary:
      // SQLite's blob literal needs an even number of digits, so 0xABC becomes X'0ABC'.
      out += " X'" + std::string(t.text.size() % 2 ? "0" : "") + t.text + "'";
      return i + 1;
    case TokKind::Variable: {
      // Table variables look like scalar ones, so they are tried first; otherwise a table variable
      // would raise error 137 below.
      if (auto table = ctx_.tableVariable ? ctx_.tableVariable(t.text) : std::nullopt) {
        out += ' ' + QuoteIdent(*table);
        return i + 1;
      }
      int idx = ctx_.variable(t.text);
      if (idx < 0) throw SqlError(137, 15, "Must declare the scalar variable \"" + t.text + "\".");
      // SQLite numbers parameters from 1 and the context from 0, so index 0 becomes ?1. The
      // explicit number lets repeated uses of a variable share one parameter.
      out += " ?" + std::to_string(idx + 1);
      auto type = ctx_.variableType(idx);
      lastWasString_ = type && type->isText();
      return i + 1;
    }
    case TokKind::Global:
      out += " tds_global(" + QuoteString(ToUpperAscii(t.text)) + ")";
      return i + 1;
    case TokKind::Op:
      // One text neighbour is enough to make + a concatenation; SQLite's own + would turn both
      // sides into numbers.
      if (t.text == "+" && (wasString || (i + 1 < end && isTextOperand(i + 1, end)))) {
        out += " ||";
        return i + 1;
      }
      if ((t.text == "/" || t.text == "%") && i + 1 < end) {
        // SQLite answers NULL for a division by zero; SQL Server raises 8134.
        size_t j = operandEnd(i + 1, end);
        // Only the divisor is wrapped: a / b * c becomes a / tds_nz(b) * c. Returning j keeps the
        // operand from being written a second time.
        out += ' ' + t.text + " tds_nz(";
        emit(i + 1, j, out);
        out += ")";
        return j;
      }
      out += ' ' + t.text;
      return i + 1;
    case TokKind::LParen:
      out += " (";
      // A parenthesis may hold a subquery with its own TOP, so it gets an entry, which the closing
      // parenthesis takes off.
      pendingLimit_.emplace_back();
      return i + 1;
    case TokKind::RParen:
      // The bottom entry belongs to the whole statement and is still read in statement(), so an
      // unmatched parenthesis must not pop it.
      if (pendingLimit_.size() > 1) {
        if (!pendingLimit_.back().empty()) out += " LIMIT " + pendingLimit_.back();
        pendingLimit_.pop_back();
      }
      out += ')';
      return i + 1;
    case TokKind::Comma:
      out += ',';
      return i + 1;
    default:
      out += ' ' + t.text;
      return i + 1;
  }
}

void SqlTranslator::emit(size_t begin, size_t end, std::string& out) {
  for (size_t i = begin; i < end;) i = emitOne(i, end, out);
}

// Translates a range on its own and returns the text with a leading space. The separate stack
// entry keeps a TOP inside it from reaching the surrounding query.
std::string SqlTranslator::expression(size_t begin, size_t end) {
  std::string out;
  pendingLimit_.emplace_back();
  emit(begin, end, out);
  if (!pendingLimit_.back().empty()) out += " LIMIT " + pendingLimit_.back();
  pendingLimit_.pop_back();
  return out;
}

// Wraps a value in tds_store() with the name of the target type, so the conversion happens when
// SQLite runs the statement.
void SqlTranslator::emitStored(size_t b, size_t e, const SqlType& type, std::string& out) {
  out += " tds_store(";
  bool negative = e - b == 2 && t_[b].isOp("-");
  // True for a number alone or a minus and a number: -1.10 is passed as '-1.10'.
  if (e - b == 1 + (negative ? 1u : 0u) && t_[e - 1].kind == TokKind::Number) {
    out += QuoteString((negative ? "-" : "") + t_[e - 1].text);  // exact decimal text, not a double
  } else {
    out += expression(b, e);
  }
  out += ", " + QuoteString(type.name()) + ")";
}

// Converts a single literal now instead of at run time. The result is empty for any other
// expression and for types not stored as text, and the caller then falls back to emitStored.
std::optional<std::string> SqlTranslator::storedLiteral(size_t b, size_t e, const SqlType& type) const {
  bool negative = e - b == 2 && t_[b].isOp("-");
  if (e - b != 1 + (negative ? 1u : 0u)) return std::nullopt;
  const SqlToken& t = t_[e - 1];
  bool text = t.kind == TokKind::String || t.kind == TokKind::NString;
  if (!(t.kind == TokKind::Number || (text && !negative))) return std::nullopt;
  if (type.isInteger() || type.kind == TypeKind::Real || type.kind == TypeKind::Float || type.isBinary() ||
      type.kind == TypeKind::SqlVariant)
    return std::nullopt;  // numbers and bytes have literal forms of their own
  Cell v = ConvertValue(Cell::str(Utf8ToUtf16((negative ? "-" : "") + t.text)), type, ConvertMode::Store);
  return QuoteString(Utf16ToUtf8(v.text));
}

namespace {

// Splits [b, e) at commas outside parentheses.
std::vector<std::pair<size_t, size_t>> SplitCommas(const std::vector<SqlToken>& t, size_t b, size_t e) {
  // Returns index pairs. For f(a, b), c there are two, since the first comma is inside
  // parentheses; an empty range gives none.
  std::vector<std::pair<size_t, size_t>> out;
  int depth = 0;
  size_t start = b;
  for (size_t i = b; i < e; ++i) {
    if (t[i].kind == TokKind::LParen) ++depth;
    if (t[i].kind == TokKind::RParen) --depth;
    if (depth == 0 && t[i].kind == TokKind::Comma) {
      out.emplace_back(start, i);
      start = i + 1;
    }
  }
  if (start < e) out.emplace_back(start, e);
  return out;
}

}  // namespace

Translation SqlTranslator::select(size_t begin, size_t end) {
  Translation tr;
  std::string& out = tr.sql;
  size_t j = begin;
  // "SELECT [DISTINCT] [TOP n]" through the common path, which records the LIMIT.
  size_t afterHead = emitOne(j, end, out);
  size_t itemsEnd = afterHead;
  // Depth keeps the FROM of a subquery in the select list from ending the list.
  int depth = 0;
  for (; itemsEnd < end; ++itemsEnd) {
    if (t_[itemsEnd].kind == TokKind::LParen) ++depth;
    if (t_[itemsEnd].kind == TokKind::RParen) --depth;
    if (depth == 0 && EndsSelectList(t_[itemsEnd])) break;
  }
  bool star = false;
  bool firstItem = true;
  for (auto [a, b] : SplitCommas(t_, afterHead, itemsEnd)) {
    if (!firstItem) out += ',';
    firstItem = false;
    std::string alias;
    size_t exprB = a, exprE = b;
    // An alias comes in three forms, tried in this order: total = a, a AS total, and a total.
    if (b - a >= 3 && (IsNamePart(t_[a]) || t_[a].kind == TokKind::String) && t_[a + 1].isOp("=")) {
      alias = t_[a].text;  // alias = expression
      exprB = a + 2;
    } else if (b - a >= 3 && t_[b - 2].is("as") && (IsNamePart(t_[b - 1]) || t_[b - 1].kind == TokKind::String)) {
      alias = t_[b - 1].text;
      exprE = b - 2;
    } else if (b - a >= 2 && (t_[b - 1].kind == TokKind::Quoted ||
                              (t_[b - 1].kind == TokKind::Word && !t_[b - 1].is("end") && !t_[b - 1].is("null"))) &&
               t_[b - 2].kind != TokKind::Dot && t_[b - 2].kind != TokKind::Op && t_[b - 2].kind != TokKind::Comma &&
               !t_[b - 2].is("distinct") && !(t_[b - 2].kind == TokKind::Word && t_[b - 2].is("as"))) {
      // Reached only if the token before can end an expression: in t.col, a + b or DISTINCT a the
      // last name is part of the expression and no alias.
      alias = t_[b - 1].text;
      exprE = b - 1;
    }
    if (exprE - exprB == 1 && t_[exprB].isOp("*")) star = true;
    if (exprE - exprB >= 2 && t_[exprE - 1].isOp("*") && t_[exprE - 2].kind == TokKind::Dot) star = true;
    SelectItem item;
    item.type = typeOf(exprB, exprE);
    // A lone column, with or without a qualifier, keeps its own name. Without an alias, results
    // such as COUNT(*) or a + 1 are marked anonymous.
    bool plainName = operandEnd(exprB, exprE) == exprE && IsNamePart(t_[exprB]) &&
                     (exprE - exprB == 1 || t_[exprE - 1].kind != TokKind::RParen);
    item.anonymous = alias.empty() && !plainName;
    if (item.type && exprE - exprB <= 2 && t_[exprE - 1].kind == TokKind::Number) {
      emitStored(exprB, exprE, *item.type, out);  // a numeric literal keeps its exact digits
      // emitStored does the quoting of the digits, and then the function is swapped. rfind picks
      // the call just written, as out already holds the earlier items; 11 is the length of the
      // text replaced.
      out.replace(out.rfind(" tds_store("), 11, " tds_cast(");
    } else {
      emit(exprB, exprE, out);
    }
    if (!alias.empty()) out += " AS " + QuoteIdent(alias);
    tr.items.push_back(item);
  }
  // A star stands for an unknown number of columns, so the items would no longer line up with the
  // result by position.
  if (star) tr.items.clear();
  emit(itemsEnd, end, out);
  return tr;
}

Translation SqlTranslator::insert(size_t begin, size_t end) {
  Translation tr;
  std::string& out = tr.sql;
  size_t j = begin + 1;
  if (at(j, end, "into")) ++j;
  if (j >= end || !IsNamePart(t_[j])) syntaxError(j);
  size_t nameB = j;
  // Only the last part of the name is used for the lookup, so dbo.t and t find the same table.
  j = NameEnd(t_, j, end);
  std::string table = t_[j - 1].text;
  out = "INSERT INTO";
  emit(nameB, j, out);
  auto def = ctx_.table(table);
  // Entry k is the column that the k-th value of each row goes to; null stands for a column that
  // is not known.
  std::vector<const ColumnDef*> targets;
  if (j < end && t_[j].kind == TokKind::LParen) {
    size_t m = matching(j, end);
    out += " (";
    bool first = true;
    for (auto [a, b] : SplitCommas(t_, j + 1, m)) {
      if (!first) out += ',';
      first = false;
      emit(a, b, out);
      targets.push_back(def ? def->column(t_[b - 1].text) : nullptr);
    }
    out += ")";
    j = m + 1;
  } else if (def) {
    // Without a column list the values line up with the columns that can be given a value, so
    // identity and rowversion columns are passed over.
    for (const auto& c : def->columns)
      if (!c.identity && !c.type.rowVersion) targets.push_back(&c);
  }
  // The default targets above leave these columns out, so an error here comes from a column the
  // statement lists itself.
  for (const ColumnDef* c : targets) {
    if (c && c->type.rowVersion)
      throw SqlError(273, 16, "Cannot insert an explicit value into a timestamp column. Use INSERT with a column list "
                              "to exclude the timestamp column, or insert a DEFAULT into the timestamp column.");
    if (c && c->identity && !(ctx_.identityInsert && ctx_.identityInsert(table)))
      throw SqlError(544, 16, "Cannot insert explicit value for identity column in table '" + table +
                                  "' when IDENTITY_INSERT is set to OFF.");
  }
  // Another source, such as a SELECT, goes through the common path. Only VALUES rows have single
  // values that can be paired with columns here.
  if (!at(j, end, "values")) {
    emit(j, end, out);
    return tr;
  }
  out += " VALUES";
  ++j;
  bool firstRow = true;
  while (j < end && t_[j].kind == TokKind::LParen) {
    size_t m = matching(j, end);
    out += firstRow ? " (" : ", (";
    firstRow = false;
    size_t k = 0;
    for (auto [a, b] : SplitCommas(t_, j + 1, m)) {
      if (k) out += ',';
      const ColumnDef* target = k < targets.size() ? targets[k] : nullptr;
      // A lone DEFAULT or NULL, or a value without a known column, is written as it stands, with
      // no conversion.
      if (target && !(b - a == 1 && (t_[a].is("default") || t_[a].is("null")))) emitStored(a, b, target->type, out);
      else emit(a, b, out);
      ++k;
    }
    out += ")";
    j = m + 1;
    // The separator is skipped because the next row writes its own.
    if (j < end && t_[j].kind == TokKind::Comma) ++j;
  }
  emit(j, end, out);
  return tr;
}

Translation SqlTranslator::update(size_t begin, size_t end) {
  Translation tr;
  std::string& out = tr.sql;
  size_t j = begin + 1;
  if (j >= end || !IsNamePart(t_[j])) syntaxError(j);
  size_t nameB = j;
  j = NameEnd(t_, j, end);
  std::string table = t_[j - 1].text;
  out = "UPDATE";
  emit(nameB, j, out);
  if (!at(j, end, "set")) syntaxError(j);
  ++j;
  size_t setEnd = j;
  // A FROM or WHERE inside a parenthesised subquery belongs to the assignment, so only one at
  // depth 0 ends the SET list.
  int depth = 0;
  for (; setEnd < end; ++setEnd) {
    if (t_[setEnd].kind == TokKind::LParen) ++depth;
    if (t_[setEnd].kind == TokKind::RParen) --depth;
    if (depth == 0 && (t_[setEnd].is("from") || t_[setEnd].is("where") || t_[setEnd].is("option"))) break;
  }
  auto def = ctx_.table(table);
  out += " SET";
  bool first = true;
  for (auto [a, b] : SplitCommas(t_, j, setEnd)) {
    if (!first) out += ',';
    first = false;
    // The first = separates column and value; a later one, as in a CASE condition, is part of the
    // value.
    size_t eq = a;
    while (eq < b && !t_[eq].isOp("=")) ++eq;
    if (eq >= b) syntaxError(a);
    const ColumnDef* col = def ? def->column(t_[eq - 1].text) : nullptr;
    if (col && col->type.rowVersion) throw SqlError(272, 16, "Cannot update a timestamp column.");
    if (col && col->identity) throw SqlError(8102, 16, "Cannot update identity column '" + col->name + "'.");
    // Just the last part of the name is written, as SQLite takes no table qualifier on a SET
    // column: t.a = 1 becomes "a" = 1.
    out += ' ' + QuoteIdent(t_[eq - 1].text) + " =";
    if (col && !(b - eq == 2 && (t_[eq + 1].is("null") || t_[eq + 1].is("default")))) emitStored(eq + 1, b, col->type, out);
    else emit(eq + 1, b, out);
  }
  emit(setEnd, end, out);
  return tr;
}

// One column of CREATE TABLE or ALTER TABLE ... ADD: its SQLite definition goes
// to tr.sql, its declared type to the returned definition.
ColumnDef SqlTranslator::columnDefinition(size_t a, size_t b, size_t ordinal, const std::vector<std::string>& keyColumns,
                                          bool hasIdentity, Translation& tr) {
  if (!IsNamePart(t_[a])) syntaxError(a);
  if (at(a + 1, b, "as")) return computedColumn(a, b, tr);
  ColumnDef col;
  col.name = t_[a].text;
  size_t k = a + 1;
  // k goes in as the start and comes back as the index after the type, where the constraints
  // begin.
  auto type = parseType(k, b, k, false);
  if (!type) {
    // ordinal counts from 0, the number in the message from 1.
    throw SqlError(2715, 16, "Column, parameter, or variable #" + std::to_string(ordinal + 1) +
                                 ": Cannot find data type " + (a + 1 < b ? t_[a + 1].text : std::string()) + ".");
  }
  col.type = *type;
  for (const auto& key : keyColumns)
    if (EqualsNoCase(key, col.name)) col.nullable = false;
  // Collected apart, because the type and the key have to come before them in the SQL but are
  // settled only after the loop.
  std::string constraints;
  bool primary = false;
  // Every branch moves k forward, and a word that no branch knows raises error 102.
  while (k < b) {
    if (t_[k].is("identity")) {
      col.identity = true;
      col.nullable = false;
      ++k;
      if (k < b && t_[k].kind == TokKind::LParen) {
        size_t m = matching(k, b);
        // IDENTITY(100, 1) puts 100 into identitySeed for the caller; the SQLite column definition
        // has no place for it.
        if (m > k + 1) tr.identitySeed = std::stoll(t_[k + 1].text);
        k = m + 1;
      }
    } else if (t_[k].is("not") && at(k + 1, b, "null")) {
      col.nullable = false;
      k += 2;
    } else if (t_[k].is("null")) {
      ++k;
    } else if (t_[k].is("primary") && at(k + 1, b, "key")) {
      primary = true;
      col.nullable = false;
      k += 2;
    } else if (t_[k].is("unique")) {
      constraints += " UNIQUE";
      ++k;
    } else if (t_[k].is("clustered") || t_[k].is("nonclustered") || t_[k].is("asc") || t_[k].is("desc") ||
               t_[k].is("rowguidcol") || t_[k].is("sparse")) {
      ++k;
    } else if (t_[k].is("collate")) {
      k += 2;
    } else if (t_[k].is("constraint")) {
      // Only the name is added here. The constraint itself follows in the next pass of the loop,
      // which completes the clause.
      constraints += " CONSTRAINT " + QuoteIdent(k + 1 < b ? t_[k + 1].text : "");
      k += 2;
    } else if (t_[k].is("default")) {
      // Takes one operand, so DEFAULT 0 NOT NULL ends after the 0 and NOT NULL is read as the next
      // constraint.
      size_t e = operandEnd(k + 1, b);
      size_t vb = k + 1, ve = e;
      // Strips a pair only if the first parenthesis closes on the last token. ((0)) shrinks from
      // five tokens to three and then to one.
      while (ve - vb > 2 && t_[vb].kind == TokKind::LParen && matching(vb, ve) == ve - 1) {
        ++vb;  // DEFAULT ((0)): the parentheses SQL Server itself writes
        --ve;
      }
      if (auto literal = storedLiteral(vb, ve, col.type)) {
        constraints += " DEFAULT " + *literal;  // a constant, which ALTER TABLE ... ADD requires
      } else {
        constraints += " DEFAULT (";
        emitStored(vb, ve, col.type, constraints);
        constraints += ")";
      }
      k = e;
    } else if (t_[k].is("check")) {
      size_t m = matching(k + 1, b);
      constraints += " CHECK";
      // The range includes both parentheses, which SQLite requires around the condition.
      emit(k + 1, m + 1, constraints);
      k = m + 1;
    } else if (t_[k].is("references") || t_[k].is("foreign")) {
      // Takes the rest of the definition, so constraints after the reference are copied and not
      // interpreted.
      emit(k, b, constraints);
      k = b;
    } else {
      syntaxError(k);
    }
  }
  tr.sql += ' ' + QuoteIdent(col.name);
  if (col.type.rowVersion) {
    // A new row takes the next database row version; the trigger of the table renews it.
    col.nullable = false;
    tr.rowVersionColumn = col.name;
    tr.sql += " BLOB NOT NULL DEFAULT (tds_rowversion())" + constraints;
    return col;
  }
  if (col.identity) {
    if (!col.type.isInteger() && !col.type.isExactNumeric())
      throw SqlError(2749, 16, "Identity column '" + col.name + "' must be of data type int, bigint, smallint, tinyint, or decimal or numeric with a scale of 0, and constrained to be nonnullable.");
    // SQLite allows AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY. The
    // declared type therefore lives on in col.type alone.
    tr.sql += " INTEGER PRIMARY KEY AUTOINCREMENT";
  } else {
    // Decimals and dates are stored as text and need a collation to compare by value, since plain
    // text order puts 10 before 9. sql_variant gets no type, so SQLite keeps each value as it was
    // given.
    const SqlType& t = col.type;
    if (t.isInteger()) tr.sql += " INTEGER";
    else if (t.kind == TypeKind::Real || t.kind == TypeKind::Float) tr.sql += " REAL";
    else if (t.isBinary()) tr.sql += " BLOB";
    else if (t.kind == TypeKind::SqlVariant) tr.sql += "";
    else if (t.isText()) tr.sql += " TEXT COLLATE NOCASE";  // the default collation ignores case
    else if (t.isExactNumeric()) tr.sql += " TEXT COLLATE tds_decimal";
    else if (t.isDateTime()) tr.sql += " TEXT COLLATE tds_datetime";
    else tr.sql += " TEXT";
    // SQLite allows one primary key per table and the identity column already takes it, so another
    // key becomes UNIQUE.
    if (primary) tr.sql += hasIdentity ? " UNIQUE" : " PRIMARY KEY";
    if (!col.nullable) tr.sql += " NOT NULL";
  }
  tr.sql += constraints;
  return col;
}

// `name AS expression [PERSISTED]`: SQLite's generated column, of the type the
// expression gives (a CAST, a literal, a known function). The client sees it as
// any other column.
ColumnDef SqlTranslator::computedColumn(size_t a, size_t b, Translation& tr) {
  size_t vb = a + 2, ve = b;
  // PERSISTED stands after the expression and has to go first, or the outer parentheses would not
  // be recognised as a pair.
  if (ve > vb && t_[ve - 1].is("persisted")) --ve;
  while (ve - vb > 2 && t_[vb].kind == TokKind::LParen && matching(vb, ve) == ve - 1) {
    ++vb;
    --ve;
  }
  // Done after stripping, because typeOf sees no type in a parenthesised expression: (CAST(a AS
  // int)) must arrive as the bare CAST.
  const auto type = typeOf(vb, ve);
  if (!type) throw SqlError(2715, 16, "The test server types computed column " + t_[a].text + " by a CAST.");
  ColumnDef col;
  col.name = t_[a].text;
  col.type = *type;
  tr.sql += ' ' + QuoteIdent(col.name) + " GENERATED ALWAYS AS (" + expression(vb, ve) + ") VIRTUAL";
  return col;
}

Translation SqlTranslator::createTable(size_t begin, size_t end) {
  Translation tr;
  size_t j = begin + 2;  // CREATE TABLE
  if (j >= end || !IsNamePart(t_[j])) syntaxError(j);
  size_t nameB = j;
  j = NameEnd(t_, j, end);
  std::string table = t_[j - 1].text;
  if (j >= end || t_[j].kind != TokKind::LParen) syntaxError(j);
  size_t close = matching(j, end);
  // A leading # marks a temporary table, which SQLite keeps in a separate schema of the
  // connection.
  bool temp = !table.empty() && table[0] == '#';
  tr.sql = temp ? "CREATE TEMP TABLE" : "CREATE TABLE";
  emit(nameB, j, tr.sql);
  tr.sql += " (";

  auto elements = SplitCommas(t_, j + 1, close);
  // Judges an element by its first token. A column named [primary] is a Quoted token and does not
  // match.
  auto isConstraint = [&](size_t a) {
    return t_[a].is("constraint") || t_[a].is("primary") || t_[a].is("unique") || t_[a].is("check") ||
           t_[a].is("foreign") || t_[a].is("index");
  };
  // The identity column becomes SQLite's INTEGER PRIMARY KEY, so another
  // primary key turns into a UNIQUE constraint; table-level key columns are NOT NULL.
  bool hasIdentity = false;
  std::vector<std::string> keyColumns;
  // A first pass over all elements, since an identity column or a table-level key may stand after
  // the columns whose definitions depend on it.
  for (auto [a, b] : elements) {
    for (size_t k = a; k < b; ++k) {
      if (!isConstraint(a) && t_[k].is("identity")) hasIdentity = true;
      if (isConstraint(a) && t_[k].is("primary")) {
        size_t p = k;
        while (p < b && t_[p].kind != TokKind::LParen) ++p;
        // From PRIMARY KEY (a ASC, b DESC) this collects a and b.
        for (size_t q = p; q < b && t_[q].kind != TokKind::RParen; ++q)
          if (IsNamePart(t_[q]) && !t_[q].is("asc") && !t_[q].is("desc")) keyColumns.push_back(t_[q].text);
      }
    }
  }
  TableDef def;
  def.name = table;
  bool first = true;
  for (auto [a, b] : elements) {
    if (!first) tr.sql += ',';
    first = false;
    if (isConstraint(a)) {
      for (size_t k = a; k < b; ++k) {
        if (t_[k].is("clustered") || t_[k].is("nonclustered")) continue;
        if (t_[k].is("primary") && hasIdentity) {
          tr.sql += " UNIQUE";
          // Steps onto KEY, and the loop's own increment then passes it.
          ++k;  // KEY
          continue;
        }
        // emitOne returns the next index, so one is taken off to balance the loop's increment.
        k = emitOne(k, b, tr.sql) - 1;
      }
      continue;
    }
    // The size serves as the ordinal, so table constraints between the columns are not counted.
    def.columns.push_back(columnDefinition(a, b, def.columns.size(), keyColumns, hasIdentity, tr));
  }
  tr.sql += ")";
  emit(close + 1, end, tr.sql);
  tr.createdTable = std::move(def);
  return tr;
}

// Searches the tables in the order the statement names them and takes the first match; a qualifier
// before the column plays no part.
std::optional<SqlType> SqlTranslator::columnType(const std::string& name) const {
  for (const auto& table : tables_)
    if (const ColumnDef* c = table.column(name)) return c->type;
  return std::nullopt;
}

bool SqlTranslator::isTextColumn(const std::string& name) const {
  const auto type = columnType(name);
  return type && type->isText();
}

std::optional<SqlType> SqlTranslator::declaredType(size_t begin, size_t end) const {
  // The name has to fill the whole range: t.a is looked up as a column, while t.a + 1 goes to
  // typeOf.
  if (begin < end && IsNamePart(t_[begin]) && NameEnd(t_, begin, end) == end)
    if (auto type = columnType(t_[end - 1].text)) return type;
  return typeOf(begin, end);
}

// Looks ahead at the operand after a + without writing anything, so 1 + 'a' is recognised before
// its right side is emitted.
bool SqlTranslator::isTextOperand(size_t i, size_t end) const {
  const SqlToken& t = t_[i];
  if (t.kind == TokKind::String || t.kind == TokKind::NString) return true;
  if (t.kind == TokKind::Variable) {
    int idx = ctx_.variable(t.text);
    auto type = idx >= 0 ? ctx_.variableType(idx) : std::nullopt;
    return type && type->isText();
  }
  if (!IsNamePart(t)) return false;
  size_t e = NameEnd(t_, i, end);
  if (e < end && t_[e].kind == TokKind::LParen) {
    // For a call the range runs to its closing parenthesis, which typeOf needs to recognise it;
    // CAST(a AS varchar(5)) counts as text.
    auto type = typeOf(i, matching(e, end) + 1);
    return type && type->isText();
  }
  return isTextColumn(t_[e - 1].text);
}

void SqlTranslator::collectTables(size_t begin, size_t end) {
  // The tables of the previous statement must not give types to the columns of this one.
  tables_.clear();
  if (!ctx_.table) return;
  // A flat scan that ignores parentheses, so the tables of subqueries are found as well.
  for (size_t i = begin; i + 1 < end; ++i) {
    if (!(t_[i].is("from") || t_[i].is("join") || t_[i].is("update") || t_[i].is("into")) || !IsNamePart(t_[i + 1]))
      continue;
    size_t e = NameEnd(t_, i + 1, end);
    if (auto def = ctx_.table(t_[e - 1].text)) tables_.push_back(std::move(*def));
  }
}

Translation SqlTranslator::alterTableAdd(size_t begin, size_t end) {
  // ALTER TABLE t ADD c type [...], d type [...]: SQLite adds one column per statement.
  Translation tr;
  size_t j = begin + 2;
  if (j >= end || !IsNamePart(t_[j])) syntaxError(j);
  size_t nameB = j;
  j = NameEnd(t_, j, end);
  TableDef def;
  def.name = t_[j - 1].text;
  std::string target;
  // The translated name is kept apart because each generated statement repeats it.
  emit(nameB, j, target);
  ++j;  // ADD
  if (at(j, end, "column")) ++j;
  for (auto [a, b] : SplitCommas(t_, j, end)) {
    tr.sql = "ALTER TABLE" + target + " ADD COLUMN";
    // There is no key list and no identity to pass on, as ADD handles its columns one at a time.
    def.columns.push_back(columnDefinition(a, b, def.columns.size(), {}, false, tr));
    // ADD a int, b int gives two entries. tr.sql is rebuilt for each column and ends up holding
    // just the last one.
    tr.alterStatements.push_back(tr.sql);
  }
  tr.alteredTable = std::move(def);
  return tr;
}

Translation SqlTranslator::statement(size_t begin, size_t end) {
  // One entry must exist before anything is emitted, because a TOP at the outermost level is
  // written to the back of the stack.
  pendingLimit_.assign(1, std::string());
  lastWasString_ = false;
  // Has to run before the handlers, which need the column types to tell concatenation from
  // addition and to choose casts.
  collectTables(begin, end);
  Translation tr;
  if (t_[begin].is("select")) tr = select(begin, end);
  else if (t_[begin].is("insert")) tr = insert(begin, end);
  else if (t_[begin].is("update")) tr = update(begin, end);
  else if (t_[begin].is("create") && at(begin + 1, end, "table")) tr = createTable(begin, end);
  else if (t_[begin].is("alter") && at(begin + 1, end, "table") && begin + 3 < end && t_[begin + 3].is("add") &&
           !at(begin + 4, end, "constraint"))
    tr = alterTableAdd(begin, end);
  else if (t_[begin].is("truncate") && at(begin + 1, end, "table")) {
    // SQLite has no TRUNCATE; a DELETE without a condition empties the table.
    tr.sql = "DELETE FROM";
    emit(begin + 2, end, tr.sql);
  } else {
    // Statements without a handler, such as DELETE or one that begins with WITH, are translated
    // token by token.
    emit(begin, end, tr.sql);
  }
  // Written last, as SQLite wants LIMIT after WHERE and ORDER BY.
  if (!pendingLimit_.front().empty()) tr.sql += " LIMIT " + pendingLimit_.front();
  return tr;
}

}  // namespace tds

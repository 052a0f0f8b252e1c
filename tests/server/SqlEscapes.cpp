/*
 * Rewrites ODBC escape clauses in a token list as T-SQL tokens. Expander walks the input once with
 * the shared index i_: body copies plain tokens and hands each "{" to clause, which picks a
 * handler by keyword, and the handler calls body again for its own content. Inner clauses are
 * therefore already T-SQL when the outer one looks at its arguments. Handlers build their fixed
 * text with make, whose tokens carry a marker offset until clause gives them the position of the
 * opening brace.
 */
#include "SqlEscapes.h"

#include <string>
#include <utility>

#include "SqlTypes.h"
#include "TdsText.h"

namespace tds {

namespace {

using Tokens = std::vector<SqlToken>;

[[noreturn]] void SyntaxError(const std::string& near) {
  throw SqlError(102, 15, "Incorrect syntax near '" + near + "'.");
}

[[noreturn]] void ArgumentCount(const std::string& name, size_t count) {
  throw SqlError(174, 15, "The " + name + " function requires " + std::to_string(count) + " argument(s).");
}

// The two lists must be different objects, as a vector cannot insert a range of itself.
void Append(Tokens& out, const Tokens& more) { out.insert(out.end(), more.begin(), more.end()); }

// ODBC scalar functions that are T-SQL functions of another name.
const char* TsqlFunctionName(const std::string& odbc) {
  static const struct {
    const char* odbc;
    const char* tsql;
  } kNames[] = {
      {"LENGTH", "LEN"},         {"CHAR_LENGTH", "LEN"},       {"CHARACTER_LENGTH", "LEN"},
      {"OCTET_LENGTH", "DATALENGTH"}, {"LOCATE", "CHARINDEX"}, {"UCASE", "UPPER"},
      {"LCASE", "LOWER"},        {"IFNULL", "ISNULL"},         {"DATABASE", "DB_NAME"},
      {"USER", "USER_NAME"},     {"NOW", "GETDATE"},           {"CURRENT_TIMESTAMP", "GETDATE"},
      {"REPEAT", "REPLICATE"},   {"DAYOFMONTH", "DAY"},
  };
  // The match is exact, so callers pass the name in upper case; a null result means that the name
  // has no other T-SQL spelling here.
  for (const auto& n : kNames)
    if (odbc == n.odbc) return n.tsql;
  return nullptr;
}

// The date part that an ODBC function or an SQL_TSI_ interval names.
const char* DatePart(const std::string& name) {
  // Serves both {fn HOUR(x)} and the interval argument of TIMESTAMPADD and TIMESTAMPDIFF. YEAR and
  // MONTH are absent because T-SQL has functions of those names, which function() passes through.
  static const struct {
    const char* odbc;
    const char* part;
  } kParts[] = {
      {"HOUR", "hour"},       {"MINUTE", "minute"},       {"SECOND", "second"},       {"QUARTER", "quarter"},
      {"WEEK", "week"},       {"DAYOFYEAR", "dayofyear"}, {"DAYOFWEEK", "weekday"},   {"SQL_TSI_FRAC_SECOND", "nanosecond"},
      {"SQL_TSI_SECOND", "second"}, {"SQL_TSI_MINUTE", "minute"}, {"SQL_TSI_HOUR", "hour"},
      {"SQL_TSI_DAY", "day"}, {"SQL_TSI_WEEK", "week"},   {"SQL_TSI_MONTH", "month"}, {"SQL_TSI_QUARTER", "quarter"},
      {"SQL_TSI_YEAR", "year"},
  };
  for (const auto& p : kParts)
    if (name == p.odbc) return p.part;
  return nullptr;
}

// The SQL Server type of an ODBC SQL type name in {fn CONVERT(value, type)}.
const char* TsqlTypeName(const std::string& odbc) {
  static const struct {
    const char* odbc;
    const char* tsql;
  } kTypes[] = {
      {"SQL_BIGINT", "bigint"},         {"SQL_BINARY", "binary"},
      {"SQL_BIT", "bit"},               {"SQL_CHAR", "char"},
      {"SQL_DATE", "date"},             {"SQL_TYPE_DATE", "date"},
      {"SQL_DECIMAL", "decimal"},       {"SQL_DOUBLE", "float"},
      {"SQL_FLOAT", "float"},           {"SQL_GUID", "uniqueidentifier"},
      {"SQL_INTEGER", "int"},           {"SQL_LONGVARBINARY", "varbinary(max)"},
      {"SQL_LONGVARCHAR", "varchar(max)"}, {"SQL_NUMERIC", "numeric"},
      {"SQL_REAL", "real"},             {"SQL_SMALLINT", "smallint"},
      {"SQL_TIME", "time"},             {"SQL_TYPE_TIME", "time"},
      {"SQL_TIMESTAMP", "datetime"},    {"SQL_TYPE_TIMESTAMP", "datetime"},
      {"SQL_TINYINT", "tinyint"},       {"SQL_VARBINARY", "varbinary"},
      {"SQL_VARCHAR", "varchar"},       {"SQL_WCHAR", "nchar"},
      {"SQL_WLONGVARCHAR", "nvarchar(max)"}, {"SQL_WVARCHAR", "nvarchar"},
  };
  for (const auto& t : kTypes)
    if (odbc == t.odbc) return t.tsql;
  return nullptr;
}

// Reads the clauses of a token list. Each clause becomes the tokens of its
// T-SQL form, which take the position (line and offset) of its "{".
class Expander {
 public:
  // Keeps a reference, so the token list must live until run returns.
  explicit Expander(const Tokens& in) : in_(in) {}

  Tokens run() { return body(false); }

 private:
  // Tokens up to the "}" that closes the current clause (consumed), or to
  // the end of the text outside any clause.
  Tokens body(bool inClause) {
    Tokens out;
    while (i_ < in_.size()) {
      const SqlToken& t = in_[i_];
      if (t.isOp("}")) {
        if (!inClause) SyntaxError("}");
        ++i_;
        return out;
      }
      if (t.isOp("{")) {
        // clause leaves i_ behind the closing brace, so the index is not advanced again here.
        Append(out, clause());
        continue;
      }
      out.push_back(t);
      ++i_;
    }
    // The text ended inside a clause. in_ holds at least that clause's "{", so back() is valid.
    if (inClause) SyntaxError(in_.back().text);
    return out;
  }

  Tokens clause() {
    const SqlToken brace = in_[i_++];
    // Every nesting recurses: a text cannot nest deeper than SQL Server allows.
    if (depth_ >= 128)
      throw SqlError(191, 15, "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up into smaller queries.");
    ++depth_;
    // Lowers the depth on every way out, so clauses that follow one another do not add up.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    if (i_ >= in_.size()) SyntaxError("{");
    Tokens out;
    const SqlToken& keyword = in_[i_];
    const std::string word = keyword.kind == TokKind::Word ? ToLowerAscii(keyword.text) : std::string();
    // This form is tested first because its opening token is the target, not a keyword that the
    // chain below would know.
    if (i_ + 2 < in_.size() && in_[i_ + 1].isOp("=") && in_[i_ + 2].is("call")) {
      // {? = call p}: the return value's target comes before "=".
      i_ += 3;
      out = call(&keyword);
    } else {
      ++i_;
      if (word == "d" || word == "t" || word == "ts") out = literal("datetime");
      else if (word == "guid") out = literal("uniqueidentifier");
      else if (word == "oj") out = body(true);
      else if (word == "escape") out = escapeCharacter();
      else if (word == "fn") out = function();
      else if (word == "call") out = call(nullptr);
      else SyntaxError(keyword.text);
    }
    // Tokens copied from the text keep their own position, and those made by an inner clause
    // already have that clause's brace. Only tokens still marked belong to this one.
    for (SqlToken& t : out) {
      if (t.offset != kMade) continue;
      t.line = brace.line;
      t.offset = brace.offset;
    }
    return out;
  }

  // {d '2024-01-31'}: a quoted literal of the type.
  Tokens literal(const char* type) {
    Tokens value = body(true);
    // Exactly one string may be left after inner clauses are expanded. {d '2024-01-31'} becomes
    // CONVERT(datetime,'2024-01-31').
    if (value.size() != 1 || value[0].kind != TokKind::String) SyntaxError(value.empty() ? "}" : value[0].text);
    Tokens out = make(std::string("CONVERT(") + type + ",");
    Append(out, value);
    Append(out, make(")"));
    return out;
  }

  // {escape '\'}: the ESCAPE of the LIKE before it.
  Tokens escapeCharacter() {
    Tokens out = make("ESCAPE");
    Append(out, body(true));
    return out;
  }

  // {fn name(args)}: the T-SQL function of the same meaning.
  Tokens function() {
    Tokens b = body(true);
    if (b.empty() || b[0].kind != TokKind::Word) SyntaxError(b.empty() ? "}" : b[0].text);
    const std::string name = ToUpperAscii(b[0].text);
    // A name without parentheses yields no arguments, so {fn NOW} and {fn NOW()} both end as
    // GETDATE().
    std::vector<Tokens> args = arguments(b, 1, false);
    // Must run before args is indexed: the branches below rely on the count it has checked.
    auto need = [&](size_t count) {
      if (args.size() != count) ArgumentCount(name, count);
    };
    // Appends the arguments from the given index on, separated by commas, and the closing
    // parenthesis; the opening one must already be in out.
    auto join = [&](Tokens out, size_t from) {
      for (size_t k = from; k < args.size(); ++k) {
        if (k > from) Append(out, make(","));
        Append(out, args[k]);
      }
      Append(out, make(")"));
      return out;
    };
    if (name == "CURDATE" || name == "CURRENT_DATE") return make("CONVERT(date,GETDATE())");
    if (name == "CURTIME" || name == "CURRENT_TIME") return make("CONVERT(time,GETDATE())");
    if (name == "MOD") {
      need(2);
      Tokens out = make("(");
      Append(out, args[0]);
      Append(out, make("%"));
      Append(out, args[1]);
      Append(out, make(")"));
      return out;
    }
    if (name == "CONVERT") {
      need(2);
      const Tokens& type = args[1];
      // type[0] exists because arguments() refused empty arguments.
      const char* target = type[0].kind == TokKind::Word ? TsqlTypeName(ToUpperAscii(type[0].text)) : nullptr;
      if (!target) throw SqlError(243, 16, "Type " + type[0].text + " is not a defined system type.");
      // ODBC puts the value first and T-SQL the type: {fn CONVERT(x, SQL_VARCHAR(20))} becomes
      // CONVERT(varchar(20),x).
      Tokens out = make(std::string("CONVERT(") + target);
      out.insert(out.end(), type.begin() + 1, type.end());  // a length: SQL_VARCHAR(20)
      Append(out, make(","));
      Append(out, args[0]);
      Append(out, make(")"));
      return out;
    }
    if (name == "POSITION") {
      need(1);
      const Tokens& a = args[0];
      // POSITION has one argument with IN inside it. The bounds leave at least one token on either
      // side, and POSITION('b' IN c) becomes CHARINDEX('b',c).
      for (size_t k = 1; k + 1 < a.size(); ++k) {
        if (!a[k].is("in")) continue;
        Tokens out = make("CHARINDEX(");
        out.insert(out.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k));
        Append(out, make(","));
        out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(k) + 1, a.end());
        Append(out, make(")"));
        return out;
      }
      SyntaxError(a[0].text);
    }
    if (name == "TRUNCATE") {
      need(2);
      // The extra tokens join the second argument, so join writes them in place: TRUNCATE(x, 2)
      // gives ROUND(x,2,1).
      Append(args[1], make(",1"));  // ROUND(x, n, 1) cuts instead of rounding
      return join(make("ROUND("), 0);
    }
    if (name == "DAYNAME" || name == "MONTHNAME") {
      need(1);
      return join(make(name == "DAYNAME" ? "DATENAME(weekday," : "DATENAME(month,"), 0);
    }
    if (const char* part = DatePart(name)) {
      need(1);
      return join(make(std::string("DATEPART(") + part + ","), 0);
    }
    if (name == "TIMESTAMPADD" || name == "TIMESTAMPDIFF") {
      need(3);
      const char* part = args[0].size() == 1 ? DatePart(ToUpperAscii(args[0][0].text)) : nullptr;
      if (!part) SyntaxError(args[0][0].text);
      // The interval is already part of the opening text, so joining starts at argument 1:
      // TIMESTAMPADD(SQL_TSI_DAY, 1, x) gives DATEADD(day,1,x).
      return join(make(std::string(name == "TIMESTAMPADD" ? "DATEADD(" : "DATEDIFF(") + part + ","), 1);
    }
    const char* renamed = TsqlFunctionName(name);
    // A name without a T-SQL counterpart in the table keeps its own token, and with it its own
    // position in the text.
    Tokens out{b[0]};
    if (renamed) out = make(renamed);
    Append(out, make("("));
    return join(out, 0);
  }

  // {[target =] call name[(args)]}: EXEC [target =] name args, an empty
  // argument passing the parameter's DEFAULT.
  Tokens call(const SqlToken* target) {
    Tokens b = body(true);
    Tokens out = make("EXEC");
    if (target) {
      out.push_back(*target);
      Append(out, make("="));
    }
    size_t k = 0;
    // Everything before the first parenthesis is the procedure's name, so dbo.p passes whole. {? =
    // call p(1,,3)} becomes EXEC ? = p 1,DEFAULT,3, without parentheses.
    for (; k < b.size() && b[k].kind != TokKind::LParen; ++k) out.push_back(b[k]);
    if (k == 0) SyntaxError(b.empty() ? "}" : b[0].text);
    std::vector<Tokens> args = arguments(b, k, true);
    for (size_t a = 0; a < args.size(); ++a) {
      if (a > 0) Append(out, make(","));
      Append(out, args[a].empty() ? make("DEFAULT") : args[a]);
    }
    return out;
  }

  // The comma-separated arguments of the parenthesised list that starts at
  // b[open] and must end the clause; none when the clause ends before it.
  std::vector<Tokens> arguments(const Tokens& b, size_t open, bool emptyAllowed) const {
    std::vector<Tokens> args;
    if (open >= b.size()) return args;
    // Checking the last token here lets the loop below leave out both outer parentheses.
    if (b[open].kind != TokKind::LParen || b.back().kind != TokKind::RParen) SyntaxError(b[open].text);
    if (open + 2 == b.size()) return args;  // ()
    args.emplace_back();
    int depth = 0;
    for (size_t k = open + 1; k + 1 < b.size(); ++k) {
      if (b[k].kind == TokKind::LParen) ++depth;
      // A negative depth means the list closed before the clause's end, as in (a)(b).
      if (b[k].kind == TokKind::RParen && --depth < 0) SyntaxError(")");
      // A comma inside inner parentheses belongs to its argument: (a,f(b,c)) has two arguments.
      if (depth == 0 && b[k].kind == TokKind::Comma) {
        args.emplace_back();
        continue;
      }
      args.back().push_back(b[k]);
    }
    if (depth != 0) SyntaxError(b.back().text);
    for (const Tokens& a : args)
      if (a.empty() && !emptyAllowed) SyntaxError(",");
    return args;
  }

  // Tokens of a T-SQL text of our own, marked as made here.
  static Tokens make(const std::string& text) {
    // The text may be a fragment such as "CONVERT(" or ","; balance matters only once the handler
    // has put the pieces together.
    Tokens out = Tokenize(text);
    for (SqlToken& t : out) t.offset = kMade;
    return out;
  }

  // The largest size_t, which no position in a text held in memory can reach.
  static constexpr size_t kMade = static_cast<size_t>(-1);
  const Tokens& in_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

std::vector<SqlToken> ExpandOdbcEscapes(std::vector<SqlToken> tokens) {
  // Text without braces returns as it came. Otherwise Expander reads the parameter, which lives
  // until run has returned its new list.
  for (const SqlToken& t : tokens)
    if (t.isOp("{") || t.isOp("}")) return Expander(tokens).run();
  return tokens;
}

}  // namespace tds

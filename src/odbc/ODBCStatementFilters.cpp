// The WHERE conditions and value lists of catalog queries a statement builds
// from the application's name arguments.
#include "core/MemUtils.h"
#include "odbc/ODBCStatement.h"

namespace tarnell {

void TODBCStatement::AddWhere(WideString& whereClause, WideStringView condition) {
  if (!whereClause.empty()) whereClause += u" AND ";
  whereClause += condition;
}

// With FMetadataID set, both sides are upper-cased and compared for equality even when coLike is
// asked, so % and _ lose their wildcard meaning: Orders gives UPPER(name) = 'ORDERS'.
void TODBCStatement::AddWhere(WideString& whereClause, WideStringView name, WideStringView value,
                              TCompareOperator op) {
  WideString text = Trim(value);
  if (NormalizeFilterNames()) text = SQLInfo().NormalizeName(text, false, true);
  WideString column(name);
  if (FMetadataID) {
    text = WideUpperCase(text);
    column = u"UPPER(" + column + u")";
  }
  if (op == TCompareOperator::coLike && !FMetadataID)
    AddWhere(whereClause, column + u" LIKE " + QuotedStr(text) + GetLikeEscapeClause());
  else
    AddWhere(whereClause, column + u" = " + QuotedStr(text));
}

// TABLE, 'VIEW' becomes 'TABLE','VIEW': input quotes are dropped, each comma closes one item and
// opens the next, and the outer pair is added last.
WideString TODBCStatement::ParseAndQuoteStr(WideStringView list) {
  const WideString text = Trim(list);
  WideString result;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\'') continue;
    // Looks back in the input, not the result; the single space inside SYSTEM TABLE stays.
    if (c == u' ' && i > 0 && (text[i - 1] == u' ' || text[i - 1] == u'\'' || text[i - 1] == u',')) continue;
    if (c == u',') result += u"','";
    else result += c;
  }
  // A blank or quotes-only list stays empty instead of becoming a quoted empty item.
  return result.empty() ? result : u"'" + result + u"'";
}

}  // namespace tarnell

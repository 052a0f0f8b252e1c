// Rewriting of command texts before they go to the server: an ODBC call
// escape becomes an EXEC statement, and a metadata-only query gets TOP 0
// behind each SELECT. Both walk the lexems of the command's lexer, so that
// words and markers inside string literals and comments stay as they are.
// (The "?" markers are renamed by the command context, which owns the names.)
#pragma once

#include <functional>
#include <initializer_list>

#include "core/KdParser.h"
#include "core/KdStrings.h"

namespace tarnell {

// The lexer used when a context is given none: T-SQL.
TSQLParserClass DefaultTdsParserClass();

// A lexer over `sql` as the rewriting needs it: blanks kept, comments
// dropped, strings as one lexem with their quotes, "." as decimal separator.
std::unique_ptr<TSQLParser> CreateRewriteParser(TSQLParserClass parserClass, WideStringView sql);

// The text trimmed of surrounding blanks, each procedure call escape in it
// ("{[ret =] call name[(args)]}", alone or among other statements) become
// "EXEC [ret = ] name args": the parentheses around the arguments give way to
// a blank, any inside them stay, and a marker that is a whole argument gets
// OUTPUT when `isOutputMarker` (its 0-based number among all the text's
// markers) says its parameter returns a value. A text wholly in braces that
// calls nothing loses its braces.
WideString ConvertCallEscape(WideStringView sql, TSQLParserClass parserClass = nullptr,
                             const std::function<bool(size_t)>& isOutputMarker = {});

// " TOP 0 " behind every SELECT (behind its DISTINCT or ALL when it has one),
// subqueries included. Needs a non-empty text.
WideString AddTopZero(WideStringView sql, TSQLParserClass parserClass = nullptr);

// Whether some lexem of the text has one of the codes / equals one of the
// words ignoring case. Both need a non-empty text.
bool HasKeywordCode(WideStringView sql, std::initializer_list<int> codes, TSQLParserClass parserClass = nullptr);
bool HasKeyword(WideStringView sql, std::initializer_list<WideStringView> words, TSQLParserClass parserClass = nullptr);

// A name that may stand after "@" in T-SQL text as it is: a letter or "_"
// first, then letters, digits and "_", "@", "#", "$"; at most 127 characters.
bool IsPlainParamName(WideStringView name);

}  // namespace tarnell

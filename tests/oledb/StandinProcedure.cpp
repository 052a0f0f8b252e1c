/*
 * Runs a called procedure by turning its stored body into a batch over the call's values.
 * RunProcedure takes the name from the call text, looks the definition up in the catalog, splits
 * its declarations into parameter names and swaps those names in the body for numbered variables.
 * The database then executes the batch, and server errors leave as tds::SqlError.
 */
#include "StandinProcedure.h"

#include "Catalog.h"
#include "SqlTokenizer.h"
#include "TdsText.h"

namespace standin {

namespace {

// The procedure's name in a call text: the part after "CALL " up to its
// arguments, without schema, quotes or overload number.
std::string CalledName(const std::string& call) {
  // The text must contain "CALL ". "{? = CALL dbo.[p];1 (?)}" is cut to "dbo.[p];1", then
  // "dbo.[p]", "[p]" and "p".
  const size_t from = call.find("CALL ") + 5;
  std::string name = call.substr(from, call.find_first_of(" (}", from) - from);
  name = name.substr(0, name.find(';'));
  name = name.substr(name.rfind('.') + 1);
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '[')) name = name.substr(1, name.size() - 2);
  return name;
}

// The parameter names of a declaration list ("@a int = 1, @b numeric(10, 2) OUTPUT"), in order.
std::vector<std::string> ParameterNames(const std::string& declarations) {
  std::vector<std::string> names;
  int depth = 0;
  bool itemStart = true;
  for (const tds::SqlToken& token : tds::Tokenize(declarations)) {
    if (token.kind == tds::TokKind::LParen) ++depth;
    if (token.kind == tds::TokKind::RParen) --depth;
    if (itemStart && token.kind == tds::TokKind::Variable) names.push_back(token.text);
    // A comma inside parentheses starts no item: in "@b numeric(10, 2), @c int" the first comma is
    // at depth 1 and the second at depth 0, so @c is the next name.
    itemStart = depth == 0 && token.kind == tds::TokKind::Comma;
  }
  return names;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

void RunProcedure(TStandinDatabase& db, const std::u16string& callText, std::vector<TStandinParam>& values,
                  std::vector<TStandinResult>& results) {
  const std::string call = tds::Utf16ToUtf8(callText);
  const std::string name = CalledName(call);
  const std::optional<tds::ProcedureDef> procedure = tds::Catalog::findProcedure(db.Handle(), name);
  if (!procedure) throw tds::SqlError(2812, 16, "Could not find stored procedure '" + name + "'.", 62);
  const bool returns = call.starts_with("{?");
  const size_t first = returns ? 1 : 0;
  // The return value takes the first place, which shifts the parameters by one.
  if (returns && !values.empty()) values[0].Value = tds::Cell::integer(0);
  const std::vector<std::string> names = ParameterNames(procedure->parameters);
  if (names.size() + first < values.size())
    throw tds::SqlError(8144, 16, "Procedure or function " + procedure->name + " has too many arguments specified.");
  // The body with each parameter name replaced by its marker's variable.
  std::string body;
  size_t copied = 0;
  for (const tds::SqlToken& token : tds::Tokenize(procedure->body)) {
    if (token.kind != tds::TokKind::Variable) continue;
    for (size_t i = 0; i < names.size(); ++i) {
      // A variable that is no parameter stays as it is, since `copied` does not move past it.
      if (!SameName(token.text, names[i])) continue;
      if (first + i >= values.size())
        throw tds::SqlError(201, 16, "Procedure or function '" + procedure->name + "' expects parameter '" +
                                         names[i] + "', which was not supplied.");
      // With a return value, the second parameter (i = 1) becomes @__p3; without one, @__p2.
      body += procedure->body.substr(copied, token.offset - copied) + "@__p" + std::to_string(first + i + 1);
      copied = token.offset + token.text.size();
      break;
    }
  }
  body += procedure->body.substr(copied);
  results = db.Execute(tds::Utf8ToUtf16(body), values);
}

}  // namespace standin

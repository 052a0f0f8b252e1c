// RPC requests: sp_executesql and the prepared-statement procedures, with
// parameters bound into SQLite as the statement's variables, output
// parameters sent back as RETURNVALUE tokens and each call closed by DONEPROC.
#include <algorithm>

#include "Catalog.h"
#include "CatalogProcedures.h"
#include "Session.h"
#include "TdsTestServer.h"
#include "TdsText.h"

namespace tds {

namespace {

// A NULL counts as text whatever its type, so a NULL @stmt gets past the type check in
// callProcedure instead of raising error 214.
bool IsTextParam(const RpcParam& p) { return p.value.kind == Cell::Text || p.value.isNull(); }

}  // namespace

// An argument left out and one sent as DEFAULT are treated alike, both raising error 201. The
// result refers into call.params, so it lives only as long as the call.
const RpcParam& Session::param(const RpcCall& call, size_t index, const char* name) {
  if (index >= call.params.size() || (call.params[index].status & kParamDefault))
    throw SqlError(201, 16, "Procedure or function '" + call.name + "' expects parameter '" + name + "', which was not supplied.", 4);
  return call.params[index];
}

// Runs the calls of one message in order. runCall reports a call's SqlError itself, so the calls
// after it still run, while Cancelled passes through and ends the loop.
void Session::handleRpc(const Message& m, size_t start) {
  bool cancelled = false;
  try {
    std::vector<RpcCall> calls = ParseRpcMessage(m.payload, start, version_);
    for (RpcCall& call : calls) {
      server_.logRequest(spid_, "rpc", DescribeCall(call));
      runCall(call);
    }
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const SqlError& e) {  // a request the server cannot read at all
    error(e, 1);
    done(kDoneError, 0, 0);
  }
  // runCall restores this only on return or after a SqlError. When Cancelled unwinds through it,
  // the value is still kTokDoneInProc and has to be reset here.
  statementDone_ = kTokDone;
  // An attention may have come in without any Cancelled being thrown, and the response must still
  // end as a cancelled one.
  if (ch_.attentionReceived()) cancelled = true;
  finishResponse(cancelled);
}

namespace {

// Procedures every database has, for the tests of clients.
const ProcedureDef kFixtures[] = {
    {"tds_two_results", "", "SELECT 1 AS a, N'one' AS b; SELECT CAST(2.5 AS decimal(5,2)) AS c"},
    {"tds_in_out", "@value int OUTPUT, @text nvarchar(20) = N'x' OUTPUT",
     "SET @value = @value * 2; SET @text = @text + N'!'"},
    {"tds_return_value", "@n int", "SELECT @n AS n; RETURN @n + 1"},
    {"tds_error_after_row", "", "SELECT 1 AS a; RAISERROR('error after a row', 16, 1)"},
};

// dbo.name, db.dbo.name, [name]: the last part names the procedure.
std::string ProcName(const std::string& name) { return SplitProcedureName(name).name; }

}  // namespace

// Tries the built-in names first, then cursor and catalog procedures, then stored ones. Each entry
// in outputs carries an index into call.params, which the callers use to find the parameter or
// target variable. The result is the return status; failures are thrown as SqlError.
int32_t Session::callProcedure(const RpcCall& call, std::vector<OutputValue>& outputs) {
  const std::string& n = call.name;
  auto text = [&](size_t i, const char* name) {
    const RpcParam& p = param(call, i, name);
    if (!IsTextParam(p)) throw SqlError(214, 16, "Procedure expects parameter '" + std::string(name) + "' of type 'ntext/nchar/nvarchar'.", 2);
    return Utf16ToUtf8(p.value.text);
  };
  // A NULL handle is not an Integer cell, so it ends here with error 8179 and never reaches the
  // map.
  auto handleOf = [&](size_t i) {
    const RpcParam& p = param(call, i, "@handle");
    if (p.value.kind != Cell::Integer) throw SqlError(8179, 16, "Could not find prepared statement with handle NULL.");
    return static_cast<int32_t>(p.value.i);
  };
  if (n == "sp_executesql" || n == "sys.sp_executesql") {
    std::string statement = text(0, "@statement");
    // The declarations are optional: with only a statement given, the list is empty and the
    // statement runs without parameters.
    std::string decl = call.params.size() > 1 && IsTextParam(call.params[1]) ? Utf16ToUtf8(call.params[1].value.text) : "";
    // Values start at index 2, after the statement and its declarations.
    return executeSql(call, decl, statement, 2, false, outputs);
  }
  if (n == "sp_prepare" || n == "sp_prepexec") {
    // Only the presence of the handle argument is checked. Its incoming value is ignored, since a
    // new handle is assigned below.
    param(call, 0, "@handle");
    Prepared p{text(1, "@params"), text(2, "@stmt")};
    int32_t handle = nextHandle_++;
    prepared_[handle] = p;
    // The handle goes back through parameter 0. It is added before executeSql runs, so for
    // sp_prepexec it precedes the statement's own outputs.
    outputs.push_back({0, SqlType{TypeKind::Int}, Cell::integer(handle)});
    // Index 3 skips handle, declarations and statement: with four arguments, the last one binds to
    // the first declared parameter.
    return n == "sp_prepexec" ? executeSql(call, p.declarations, p.statement, 3, false, outputs) : 0;
  }
  if (n == "sp_execute") {
    int32_t handle = handleOf(0);
    auto it = prepared_.find(handle);
    if (it == prepared_.end()) throw SqlError(8179, 16, "Could not find prepared statement with handle " + std::to_string(handle) + ".");
    // A copy, because executeSql takes these strings by reference and the statement may itself run
    // sp_unprepare on this handle, which erases the map entry.
    Prepared p = it->second;
    return executeSql(call, p.declarations, p.statement, 1, false, outputs);
  }
  if (n == "sp_unprepare") {
    // Erasing a handle that is not in the map does nothing, so unpreparing twice still returns 0.
    prepared_.erase(handleOf(0));
    return 0;
  }
  if (int32_t status; cursorProcedure(call, status, outputs)) return status;
  if (catalogProcedure(call)) return 0;
  std::string name = ProcName(n);
  // The list is a temporary that lives until the loop ends, so proc stays valid even if the body
  // drops or alters its own procedure.
  for (const ProcedureDef& proc : procedures(db()))
    if (EqualsNoCase(proc.name, name)) {
      // The copy carries the name as it was defined, which the error messages of the binding step
      // then show.
      RpcCall named = call;
      named.name = proc.name;
      return executeSql(named, proc.parameters, proc.body, 0, true, outputs);
    }
  throw SqlError(2812, 16, "Could not find stored procedure '" + call.name + "'.", 62);
}

// Stored procedures come first and a fixture is added only if no stored one has its name, so a
// database can replace a fixture.
std::vector<ProcedureDef> Session::procedures(sqlite3* db) {
  std::vector<ProcedureDef> all = Catalog::procedures(db);
  for (const ProcedureDef& f : kFixtures)
    if (std::none_of(all.begin(), all.end(), [&](const ProcedureDef& p) { return EqualsNoCase(p.name, f.name); })) all.push_back(f);
  return all;
}

// Runs one call and writes its tail: either the return status and output values, or an error, and
// then a pending DONEPROC. A SqlError does not leave this method.
void Session::runCall(RpcCall& call) {
  std::vector<OutputValue> outputs;
  int32_t returnStatus = 0;
  bool failed = false;
  uint8_t outer = statementDone_;
  statementDone_ = kTokDoneInProc;
  try {
    returnStatus = callProcedure(call, outputs);
    // An output goes back in the type the call gave its parameter, as SQL
    // Server returns it: the procedure's value converted into it (a money
    // into the call's decimal(19,4), a decimal into numeric(29,0) rounded).
    for (OutputValue& o : outputs) {
      // Conversion happens inside the try, before any tail token is written, so a value that does
      // not fit its type fails the whole call rather than leaving half a tail.
      const RpcParam& p = call.params[o.param];
      if (!p.output()) continue;
      // Without a known type in the call, the output keeps the type the procedure declared.
      if (p.typeKnown && !p.table) o.type = p.type;
      o.value = ConvertValue(o.value, o.type, ConvertMode::Cast);
    }
  } catch (const SqlError& e) {
    error(e, 1);
    failed = true;
  }
  statementDone_ = outer;
  // The statements' last DONEINPROC goes out before the procedure's tail.
  beforeToken();
  // A failed call sends neither a return status nor output values, only the DONEPROC with the
  // error bit.
  if (!failed) {
    tokens().returnStatus(returnStatus);
    for (const OutputValue& o : outputs) {
      const RpcParam& p = call.params[o.param];
      if (!p.output()) continue;
      tokens().returnValue(static_cast<uint16_t>(o.param), Utf8(p.name), o.type, o.value);
    }
  }
  uint16_t status = failed ? kDoneError : 0;
  if (tranCount_ > 0) status |= kDoneInXact;
  // The DONEPROC is held back as pending, like the statements' DONE tokens, and is not written at
  // this point.
  pending_ = {true, status, 0, 0, kTokDoneProc};
}

// The declaration list: "@a int = 1, @b nvarchar(10) OUTPUT".
std::vector<Session::Declared> Session::parseDeclarations(const std::string& declarations) {
  std::vector<Declared> declared;
  std::vector<SqlToken> t = Tokenize(declarations);
  TranslateContext ctx = translateContext();
  SqlTranslator translator(t, ctx);
  size_t i = 0;
  // A list wrapped in parentheses, as in "(@a int, @b int)", loses both of them. The test needs
  // one at each end, so the closing one of "@a decimal(5,2)" stays.
  if (!t.empty() && t[0].kind == TokKind::LParen && t.back().kind == TokKind::RParen) {
    t.pop_back();
    i = 1;
  }
  // Always throws, so code after a call to it can rely on the tested condition. Past the last
  // token the message quotes an empty string.
  auto syntax = [&](size_t at) { throw SqlError(102, 15, "Incorrect syntax near '" + (at < t.size() ? t[at].text : std::string()) + "'."); };
  while (i < t.size()) {
    if (t[i].kind != TokKind::Variable) syntax(i);
    // The lower-case name is the one used for matching; the original spelling is kept for
    // messages.
    Declared d{ToLowerAscii(t[i].text), t[i].text, {}, false, std::nullopt, {}};
    size_t next = ++i;
    if (i < t.size() && t[i].is("as")) next = ++i;
    auto type = translator.parseType(i, t.size(), next, false);
    if (!type) {  // a table type, [schema.]name
      auto isName = [&](size_t k) { return k < t.size() && (t[k].kind == TokKind::Word || t[k].kind == TokKind::Quoted); };
      // For "dbo.Rows", next starts at the dot and moves two tokens on, so t[next - 1] is "Rows".
      // The schema plays no part in the lookup.
      next = i + 1;
      while (next + 1 < t.size() && t[next].kind == TokKind::Dot && isName(next + 1)) next += 2;
      if (!isName(i) || !Catalog::findTableType(db(), t[next - 1].text))
        throw SqlError(2715, 16, "Column, parameter, or variable #" + std::to_string(declared.size() + 1) + ": Cannot find data type " + (i < t.size() ? t[i].text : "") + ".");
      d.tableType = t[next - 1].text;
    }
    if (type) d.type = *type;
    i = next;
    if (i < t.size() && t[i].isOp("=")) {
      // The default stops before OUTPUT, so "@a int = 1 OUTPUT" evaluates just the 1 and leaves
      // the option to the loop below.
      size_t end = i + 1;
      while (end < t.size() && t[end].kind != TokKind::Comma && !t[end].is("output") && !t[end].is("out")) ++end;
      d.fallback = ConvertValue(evaluate(t, i + 1, end), d.type, ConvertMode::Cast);
      i = end;
    }
    bool readOnly = false;
    while (i < t.size() && (t[i].is("output") || t[i].is("out") || t[i].is("readonly"))) {
      d.output = d.output || !t[i].is("readonly");
      readOnly = readOnly || t[i].is("readonly");
      ++i;
    }
    if (!d.tableType.empty() && !readOnly)
      throw SqlError(352, 15, "The table-valued parameter \"" + d.spelled + "\" must be declared with the READONLY option.");
    if (i < t.size()) {
      if (t[i].kind != TokKind::Comma) syntax(i);
      ++i;
    }
    declared.push_back(d);
  }
  return declared;
}

// Fills source in parallel with declared: source[d] is the index in call.params of the value for
// declared[d], or SIZE_MAX if the call gave none.
std::vector<Session::Variable> Session::bindParameters(const RpcCall& call, const std::string& declarations,
                                                      const std::string& statement, size_t firstValue, bool isProcedure,
                                                      std::vector<Declared>& declared, std::vector<size_t>& source) {
  declared = parseDeclarations(declarations);
  // Values by name, or by position for unnamed parameters.
  source.assign(declared.size(), SIZE_MAX);
  for (size_t k = firstValue; k < call.params.size(); ++k) {
    const RpcParam& p = call.params[k];
    // With firstValue 2, an unnamed params[3] belongs to declared parameter 1. A name, when
    // present, overrides this position.
    size_t at = k - firstValue;
    if (!p.name.empty()) {
      at = SIZE_MAX;
      for (size_t d = 0; d < declared.size(); ++d)
        if (declared[d].name == ToLowerAscii(p.name)) at = d;
      if (at == SIZE_MAX) throw SqlError(8145, 16, p.name + " is not a parameter for procedure " + call.name + ".");
    }
    if (at >= declared.size()) throw SqlError(8144, 16, "Procedure or function " + call.name + " has too many arguments specified.");
    source[at] = k;
  }
  std::vector<Variable> scope;
  try {
    for (size_t d = 0; d < declared.size(); ++d) scope.push_back(parameterVariable(call, declarations, statement, isProcedure, declared[d], source[d]));
  } catch (...) {
    // Table parameters bound before the failing one already have temporary tables, which nobody
    // else would drop.
    dropTableVariables(scope);
    throw;
  }
  return scope;
}

int32_t Session::executeSql(const RpcCall& call, const std::string& declarations, const std::string& statement,
                            size_t firstValue, bool isProcedure, std::vector<OutputValue>& outputs) {
  std::vector<Declared> declared;
  std::vector<size_t> source;
  // Binding happens before vars_ is touched, so an error in it leaves the caller's variables in
  // place.
  std::vector<Variable> scope = bindParameters(call, declarations, statement, firstValue, isProcedure, declared, source);
  // The statement runs in its own scope of variables.
  std::vector<Variable> outer = std::move(vars_);
  vars_ = std::move(scope);
  int32_t status = 0;
  try {
    // A RETURN at any depth arrives here as a thrown Returned, and its status becomes the call's.
    runStatements(statement);
  } catch (const Returned& r) {
    status = r.status;
  } catch (...) {
    // The tables are found through vars_, so they must be dropped before the caller's variables
    // come back.
    dropTableVariables(vars_);
    vars_ = std::move(outer);
    throw;
  }
  dropTableVariables(vars_);
  // Needs the parameters at the front of vars_, in declaration order, and must run before vars_ is
  // restored. A value goes back only if both the declaration and the call say OUTPUT.
  for (size_t d = 0; d < declared.size(); ++d)
    if (source[d] != SIZE_MAX && declared[d].output && call.params[source[d]].output())
      outputs.push_back({source[d], declared[d].type, vars_[d].value});
  vars_ = std::move(outer);
  return status;
}

// A declared parameter's variable: its value from the call, its default, or an error.
Session::Variable Session::parameterVariable(const RpcCall& call, const std::string& declarations, const std::string& statement,
                                             bool isProcedure, const Declared& declared, size_t source) {
  // A parameter sent as DEFAULT becomes a null pointer here, just like one left out, so both fall
  // back to the declared default.
  const RpcParam* param = source != SIZE_MAX && !(call.params[source].status & kParamDefault) ? &call.params[source] : nullptr;
  // Also taken when the call sends a table for a scalar parameter, so that tableFromParameter
  // raises the type clash.
  if (!declared.tableType.empty() || (param && param->table))
    return {declared.name, declared.type, Cell::null(), tableFromParameter(declared, param)};
  Cell value;
  if (param) {
    value = ConvertValue(param->value, declared.type, ConvertMode::Cast);
  } else if (declared.fallback) {
    value = *declared.fallback;
  } else if (isProcedure) {
    // A procedure parameter without value or default is an error even if declared OUTPUT. For a
    // parameterized statement, "@n int" fails but "@n int OUTPUT" may be left out.
    throw SqlError(201, 16, "Procedure or function '" + call.name + "' expects parameter '" + declared.name + "', which was not supplied.", 4);
  } else if (!declared.output) {
    throw SqlError(8178, 16, "The parameterized query '(" + declarations.substr(0, 100) + ")" + statement.substr(0, 20) +
                                 "' expects the parameter '" + declared.name + "', which was not supplied.");
  }
  return {declared.name, declared.type, value, {}};
}

// Returns false if the tokens are not CREATE or ALTER PROCEDURE. The sql must be the text that t
// was made from, because token offsets are used to cut it.
bool Session::createProcedure(const std::vector<SqlToken>& t, const std::string& sql) {
  size_t i = 0;
  if (t.size() < 2 || !(t[0].is("create") || t[0].is("alter"))) return false;
  ++i;
  if (t[0].is("create") && i + 1 < t.size() && t[i].is("or") && t[i + 1].is("alter")) i += 2;
  if (i >= t.size() || !(t[i].is("proc") || t[i].is("procedure"))) return false;
  ++i;
  std::string name;
  while (i < t.size() && (t[i].kind == TokKind::Word || t[i].kind == TokKind::Quoted)) {
    name = t[i++].text;
    if (i < t.size() && t[i].kind == TokKind::Dot) ++i; else break;
  }
  if (name.empty()) throw SqlError(102, 15, "Incorrect syntax near 'PROCEDURE'.");
  size_t paramsStart = i, as = i;
  int depth = 0;
  for (; as < t.size(); ++as) {  // AS at the top level, not "@p AS int"
    if (t[as].kind == TokKind::LParen) ++depth;
    if (t[as].kind == TokKind::RParen) --depth;
    if (depth == 0 && t[as].is("as") && !(as > 0 && t[as - 1].kind == TokKind::Variable)) break;
  }
  if (as + 1 >= t.size()) throw SqlError(102, 15, "Incorrect syntax near '" + t.back().text + "'.");
  size_t paramsEnd = as;
  // In "CREATE PROC p @a int WITH RECOMPILE AS SELECT 1", AS is token 7, so the end moves to 5,
  // the WITH, and the parameter text stops before it.
  if (paramsEnd > paramsStart && t[paramsEnd - 1].is("recompile")) paramsEnd -= 2;  // WITH RECOMPILE
  ProcedureDef proc;
  proc.name = name;
  // The parameters are stored as written and are parsed by parseDeclarations on each call, so a
  // bad type shows up only when the procedure is run.
  if (paramsEnd > paramsStart) proc.parameters = sql.substr(t[paramsStart].offset, t[paramsEnd].offset - t[paramsStart].offset);
  proc.body = sql.substr(t[as + 1].offset);
  bool exists = Catalog::findProcedure(db(), name).has_value();
  // Only a plain CREATE refuses an existing name; ALTER and CREATE OR ALTER go on to store the new
  // definition.
  if (t[0].is("create") && !(t[1].is("or")) && exists)
    throw SqlError(2714, 16, "There is already an object named '" + name + "' in the database.");
  Catalog::addProcedure(db(), proc);
  return true;
}

void Session::dropProcedure(const Statement& st) {
  const auto& t = st.tokens;
  size_t i = 2;
  bool ifExists = i + 1 < t.size() && t[i].is("if") && t[i + 1].is("exists");
  if (ifExists) i += 2;
  if (i >= t.size()) throw SqlError(102, 15, "Incorrect syntax near 'PROCEDURE'.");
  while (i + 2 < t.size() && t[i + 1].kind == TokKind::Dot) i += 2;
  // The removal is attempted either way; IF EXISTS merely silences the error when nothing was
  // removed.
  if (!Catalog::removeProcedure(db(), t[i].text) && !ifExists)
    throw SqlError(3701, 11, "Cannot drop the procedure '" + t[i].text + "', because it does not exist or you do not have permission.");
}

// Never returns normally: the throw unwinds to executeSql. A bare RETURN and RETURN NULL both give
// status 0.
void Session::returnStatement(const Statement& st) {
  const auto& t = st.tokens;
  Returned r;
  if (t.size() > 1) {
    Cell v = ConvertValue(evaluate(t, 1, t.size()), SqlType{TypeKind::Int}, ConvertMode::Cast);
    r.status = v.isNull() ? 0 : static_cast<int32_t>(v.i);
  }
  throw r;
}

// EXEC [@status =] name [[@param =] value | @variable [OUTPUT] | DEFAULT] [, ...]
void Session::execStatement(const Statement& st) {
  const auto& t = st.tokens;
  size_t i = 1;
  int statusVar = -1;
  TranslateContext ctx = translateContext();
  // Gives an index rather than a reference, since executeSql swaps vars_ for another vector while
  // the procedure runs.
  auto variable = [&](const SqlToken& v) {
    int idx = ctx.variable(v.text);
    if (idx < 0) throw SqlError(137, 15, "Must declare the scalar variable \"" + v.text + "\".");
    return idx;
  };
  if (i + 1 < t.size() && t[i].kind == TokKind::Variable && t[i + 1].isOp("=")) {
    statusVar = variable(t[i]);
    i += 2;
  }
  RpcCall call;
  // db.owner.name, db..name: parts of the name are words, quoted names or empty.
  while (i < t.size() && (t[i].kind == TokKind::Word || t[i].kind == TokKind::Quoted || t[i].kind == TokKind::Dot)) {
    if (t[i].kind == TokKind::Dot) {
      call.name += '.';
      ++i;
      continue;
    }
    // Lower case lets EXEC SP_EXECUTESQL match the exact comparisons in callProcedure.
    call.name += t[i].kind == TokKind::Quoted ? Bracketed(ToLowerAscii(t[i].text)) : ToLowerAscii(t[i].text);
    ++i;
    // Without a dot next, the name is complete; a following word is the first argument, not
    // another part.
    if (i >= t.size() || t[i].kind != TokKind::Dot) break;
  }
  if (call.name.empty()) throw SqlError(102, 15, "Incorrect syntax near '" + (i < t.size() ? t[i].text : t.back().text) + "'.");
  std::vector<int> targets;  // variable receiving each output argument, or -1
  while (i < t.size()) {
    size_t end = i;
    int depth = 0;
    // Only commas outside parentheses separate arguments, so "f(1, 2), 3" is two of them.
    for (; end < t.size(); ++end) {
      if (t[end].kind == TokKind::LParen) ++depth;
      if (t[end].kind == TokKind::RParen) --depth;
      if (depth == 0 && t[end].kind == TokKind::Comma) break;
    }
    RpcParam p;
    size_t v = i;
    if (end - i >= 2 && t[i].kind == TokKind::Variable && t[i + 1].isOp("=")) {
      p.name = t[i].text;
      v = i + 2;
    }
    size_t valueEnd = end;
    if (valueEnd > v && (t[valueEnd - 1].is("output") || t[valueEnd - 1].is("out"))) {
      p.status |= kParamByRef;
      --valueEnd;
    }
    int target = -1;
    if (valueEnd == v + 1 && t[v].is("default")) {
      p.status |= kParamDefault;
    } else {
      if (p.output()) {
        if (valueEnd != v + 1 || t[v].kind != TokKind::Variable)
          throw SqlError(179, 15, "Cannot use the OUTPUT option when passing a constant to a stored procedure.");
        target = variable(t[v]);
      }
      // An OUTPUT variable's current value is passed in too, which is what makes in-out parameters
      // work.
      p.value = evaluate(t, v, valueEnd);
      p.type = target >= 0 ? vars_[static_cast<size_t>(target)].type : InferredType(p.value);
    }
    call.params.push_back(p);
    // Must stay in step with call.params, since outputs are matched to variables by that index.
    targets.push_back(target);
    i = end < t.size() ? end + 1 : end;
  }
  // The procedure's statements end with DONEINPROC, the call with RETURNSTATUS and DONEPROC.
  std::vector<OutputValue> outputs;
  uint8_t outer = statementDone_;
  statementDone_ = kTokDoneInProc;
  int32_t status;
  try {
    status = callProcedure(call, outputs);
  } catch (...) {
    // Unlike runCall, an error is passed on to the caller here, and no return status or DONEPROC
    // follows.
    statementDone_ = outer;
    throw;
  }
  statementDone_ = outer;
  for (const OutputValue& o : outputs) {
    int target = targets[o.param];
    if (target < 0) continue;
    Variable& var = vars_[static_cast<size_t>(target)];
    var.value = ConvertValue(o.value, var.type, ConvertMode::Cast);
  }
  // Assigned after the outputs, so if one variable receives both, the return status wins.
  if (statusVar >= 0) vars_[static_cast<size_t>(statusVar)].value = Cell::integer(status);
  beforeToken();
  tokens().returnStatus(status);
  uint16_t doneStatus = tranCount_ > 0 ? kDoneInXact : 0;
  pending_ = {true, doneStatus, 0, 0, kTokDoneProc};
}

}  // namespace tds

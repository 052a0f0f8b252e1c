// RPC requests: sp_executesql and the prepared-statement procedures, with
// parameters bound into SQLite as the statement's variables, output
// parameters sent back as RETURNVALUE tokens and each call closed by DONEPROC.
#include "Session.h"
#include "TdsTestServer.h"
#include "TdsText.h"

namespace tds {

namespace {

struct Declared {
  std::string name;  // lower case, with '@'
  SqlType type;
  bool output = false;
};

bool IsTextParam(const RpcParam& p) { return p.value.kind == Cell::Text || p.value.isNull(); }

}  // namespace

const RpcParam& Session::param(const RpcCall& call, size_t index, const char* name) {
  if (index >= call.params.size() || (call.params[index].status & kParamDefault))
    throw SqlError(201, 16, "Procedure or function '" + call.name + "' expects parameter '" + name + "', which was not supplied.", 4);
  return call.params[index];
}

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
  statementDone_ = kTokDone;
  if (ch_.attentionReceived()) cancelled = true;
  finishResponse(cancelled);
}

void Session::runCall(RpcCall& call) {
  std::vector<std::pair<size_t, Cell>> outputs;  // parameter index, value
  int32_t returnStatus = 0;
  bool failed = false;
  statementDone_ = kTokDoneInProc;
  try {
    const std::string& n = call.name;
    auto text = [&](size_t i, const char* name) {
      const RpcParam& p = param(call, i, name);
      if (!IsTextParam(p)) throw SqlError(214, 16, "Procedure expects parameter '" + std::string(name) + "' of type 'ntext/nchar/nvarchar'.", 2);
      return Utf16ToUtf8(p.value.text);
    };
    auto handleOf = [&](size_t i) {
      const RpcParam& p = param(call, i, "@handle");
      if (p.value.kind != Cell::Integer) throw SqlError(8179, 16, "Could not find prepared statement with handle " + (p.value.isNull() ? std::string("NULL") : std::string("?")) + ".");
      return static_cast<int32_t>(p.value.i);
    };
    if (n == "sp_executesql" || n == "sys.sp_executesql") {
      std::string statement = text(0, "@statement");
      std::string decl = call.params.size() > 1 && IsTextParam(call.params[1]) ? Utf16ToUtf8(call.params[1].value.text) : "";
      executeSql(call, decl, statement, 2, outputs);
    } else if (n == "sp_prepare" || n == "sp_prepexec") {
      param(call, 0, "@handle");
      Prepared p{text(1, "@params"), text(2, "@stmt")};
      int32_t handle = nextHandle_++;
      prepared_[handle] = p;
      outputs.emplace_back(0, Cell::integer(handle));
      if (n == "sp_prepexec") executeSql(call, p.declarations, p.statement, 3, outputs);
    } else if (n == "sp_execute") {
      int32_t handle = handleOf(0);
      auto it = prepared_.find(handle);
      if (it == prepared_.end()) throw SqlError(8179, 16, "Could not find prepared statement with handle " + std::to_string(handle) + ".");
      Prepared p = it->second;
      executeSql(call, p.declarations, p.statement, 1, outputs);
    } else if (n == "sp_unprepare") {
      prepared_.erase(handleOf(0));
    } else {
      throw SqlError(2812, 16, "Could not find stored procedure '" + call.name + "'.", 62);
    }
  } catch (const SqlError& e) {
    error(e, 1);
    failed = true;
  }
  // The statements' last DONEINPROC goes out before the procedure's tail.
  beforeToken();
  if (!failed) {
    tokens().returnStatus(returnStatus);
    for (auto& [index, value] : outputs) {
      const RpcParam& p = call.params[index];
      if (!p.output()) continue;
      SqlType type = p.typeKnown ? p.type : SqlType{TypeKind::Int};
      tokens().returnValue(static_cast<uint16_t>(index), Utf8(p.name), type, ConvertValue(value, type, ConvertMode::Cast));
    }
  }
  uint16_t status = failed ? kDoneError : 0;
  if (tranCount_ > 0) status |= kDoneInXact;
  pending_ = {true, status, 0, 0, kTokDoneProc};
}

void Session::executeSql(const RpcCall& call, const std::string& declarations, const std::string& statement,
                         size_t firstValue, std::vector<std::pair<size_t, Cell>>& outputs) {
  // The declaration list: "@a int, @b nvarchar(10) OUTPUT".
  std::vector<Declared> declared;
  std::vector<SqlToken> t = Tokenize(declarations);
  TranslateContext ctx = translateContext();
  SqlTranslator translator(t, ctx);
  for (size_t i = 0; i < t.size();) {
    if (t[i].kind != TokKind::Variable) throw SqlError(102, 15, "Incorrect syntax near '" + t[i].text + "'.");
    Declared d{ToLowerAscii(t[i].text), {}, false};
    size_t next = ++i;
    if (i < t.size() && t[i].is("as")) next = ++i;
    auto type = translator.parseType(i, t.size(), next, false);
    if (!type) throw SqlError(2715, 16, "Column, parameter, or variable #" + std::to_string(declared.size() + 1) + ": Cannot find data type " + (i < t.size() ? t[i].text : "") + ".");
    d.type = *type;
    i = next;
    if (i < t.size() && (t[i].is("output") || t[i].is("out"))) {
      d.output = true;
      ++i;
    }
    if (i < t.size()) {
      if (t[i].kind != TokKind::Comma) throw SqlError(102, 15, "Incorrect syntax near '" + t[i].text + "'.");
      ++i;
    }
    declared.push_back(d);
  }
  // Values by name, or by position for unnamed parameters.
  std::vector<Variable> scope;
  std::vector<size_t> source(declared.size(), SIZE_MAX);
  for (size_t k = firstValue; k < call.params.size(); ++k) {
    const RpcParam& p = call.params[k];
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
  for (size_t d = 0; d < declared.size(); ++d) {
    Cell value;
    if (source[d] == SIZE_MAX || (call.params[source[d]].status & kParamDefault)) {
      if (!declared[d].output)
        throw SqlError(8178, 16, "The parameterized query '(" + declarations.substr(0, 100) + ")" + statement.substr(0, 20) +
                                     "' expects the parameter '" + declared[d].name + "', which was not supplied.");
    } else {
      value = ConvertValue(call.params[source[d]].value, declared[d].type, ConvertMode::Cast);
    }
    scope.push_back({declared[d].name, declared[d].type, value});
  }
  // The statement runs in its own scope of variables.
  std::vector<Variable> outer = std::move(vars_);
  vars_ = std::move(scope);
  try {
    runStatements(statement);
  } catch (...) {
    vars_ = std::move(outer);
    throw;
  }
  for (size_t d = 0; d < declared.size(); ++d)
    if (source[d] != SIZE_MAX && call.params[source[d]].output()) outputs.emplace_back(source[d], vars_[d].value);
  vars_ = std::move(outer);
}

}  // namespace tds

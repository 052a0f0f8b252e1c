#include "sqlserver/TdsCommand.h"

#include "core/KdConnection.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSSQLInfo.h"
#include "sqlserver/TdsConnector.h"
#include "sqlserver/TdsProtocol.h"

namespace tarnell {

// ---- TTDSCommand ----

TTDSCommand::TTDSCommand() : FCmdContext(std::make_unique<TTDS7CommandContext>(nullptr)) {}

TTDSCommand::~TTDSCommand() = default;

TTDSProtocol* TTDSCommand::GetProtocol() const {
  if (!FConnection) return nullptr;
  auto* connector = dynamic_cast<TTDSConnector*>(FConnection->GetConnector());
  return connector ? &connector->Protocol() : nullptr;
}

void TTDSCommand::SetConnection(TKdConnection* value) {
  if (value != FConnection) FCmdContext->SetProtocol(nullptr);
  TSqlCommand::SetConnection(value);
}

bool TTDSCommand::IsQuery() const {
  return !FCmdContext->Fields.empty() && (FCmdContext->IsQuery() || FCmdContext->RowDataTokenFound());
}

TTDSProtocol& TTDSCommand::CheckConnectionFree() {
  TTDSProtocol* protocol = GetProtocol();
  if (protocol == nullptr || protocol->Vio() == nullptr || !protocol->IsLastPacket())
    throw Exception("Connection is busy with results for another command");
  FCmdContext->SetProtocol(protocol);
  return *protocol;
}

void TTDSCommand::FillCommandContext() {
  FCmdContext->SetComponent(FComponent);
  FCmdContext->SetNonBlocking(false);
  FCmdContext->SetRequestResultSet(FRequestResultSet);
  if (FCommandTimeout > 0) GetProtocol()->SetVioTimeout(FCommandTimeout);
}

void TTDSCommand::Execute() {
  if (FCursorState != TCursorState::csInactive && FCursorState != TCursorState::csPrepared) return;
  CheckConnectionFree();
  // Each execution starts a new result chain: nothing of the last one may stop the reader.
  FCmdContext->ClearAll();
  FCancelled = false;
  FCanReadParams = false;
  FWaitForBreak = false;
  {
    std::lock_guard lock(FBreakExecCS);
    FExecuting = true;
  }
  FCursorState = TCursorState::csExecuting;
  try {
    if (!FPrepared) InitExecute();
    FIsSpCall = IsSpCallText(FSQL);
    FillCommandContext();
    SendRequest();
  } catch (...) {
    EndExecute(true);
    throw;
  }
  EndExecute(false);
}

void TTDSCommand::SkipResponse() {
  FCmdContext->SkipResponse();
  if (FCmdContext->DoneStatus() & TdsDoneStatus::Attention) FCancelled = true;
}

void TTDSCommand::EndExecute(bool failed) {
  FCanReadParams = true;
  const bool handOver = IsQuery() && FRequestResultSet && !failed;
  FCursorState = handOver ? TCursorState::csExecuted : (FPrepared ? TCursorState::csPrepared : TCursorState::csInactive);
  if (!handOver) {
    // The session must be free for the next request even after a failure:
    // a second error while reading on gives way to the first.
    try {
      if (GetProtocol() && GetProtocol()->Vio()) SkipResponse();
    } catch (...) {
      if (!failed) {
        TSqlCommand::EndExecute(true);
        throw;
      }
    }
  }
  {
    std::lock_guard lock(FBreakExecCS);
    TSqlCommand::EndExecute(failed);
  }
}

void TTDSCommand::BreakRequest() {
  if (FCmdContext->Protocol() != nullptr) FCmdContext->Cancel();
}

void TTDSCommand::Close() { FCmdContext->Clear(); }

// ---- TTDS7Command ----

TSQLParserClass TTDS7Command::GetParserClass() const { return CreateParser<TMSParser>; }

TSQLInfoClass TTDS7Command::GetSQLInfoClass() const { return NewSQLInfoOf<TMSSQLInfo>; }

void TTDS7Command::SendRequest() {
  if (FParams.Count() > 0)
    throw Exception("Statements with parameters are not available in this build yet");
  FCmdContext->SendSQLBatch(FSQL);
  FCmdContext->ReadResponseUntilRows();
  if (FCmdContext->DoneStatus() & TdsDoneStatus::Attention) FCancelled = true;
}

void TTDS7Command::CreateProcCall(WideStringView name, bool needDescribe, bool) {
  if (!FConnection) throw Exception("Connection is not defined");
  if (needDescribe) throw Exception("Describing procedure parameters is not available in this build yet");
  FStoredProcName = WideString(name);
  WideString procName(name), overload;
  SplitProcOverload(procName, overload);
  procName = SQLInfo().QuoteIfNeed(procName);
  if (!overload.empty()) procName += u";" + overload;
  WideString serverNames, userMarkers, returnServer, returnUser;
  int unnamed = 0;
  for (TParamDesc* param : FParams) {
    WideString paramName = param->GetName();
    if (paramName.empty()) {
      paramName = u"p" + Utf8ToUtf16(std::to_string(++unnamed));
      param->SetName(paramName);
    }
    const bool isResult = param->GetParamType() == TParamDirection::pdResult;
    WideString& servers = isResult ? returnServer : serverNames;
    WideString& users = isResult ? returnUser : userMarkers;
    if (!servers.empty()) servers += u", ";
    if (!users.empty()) users += u", ";
    servers += u"@" + paramName;
    users += u":" + paramName;
  }
  WideString sql, user;
  if (!returnServer.empty()) {
    sql = u"EXEC " + returnServer + u" = " + procName + u" " + serverNames;
    user = u"EXEC " + returnUser + u" = " + procName + u" " + userMarkers;
  } else {
    sql = u"EXEC " + procName + u" " + serverNames;
    user = u"EXEC " + procName + u" " + userMarkers;
  }
  FUserSQL = user;
  FSQL = sql;
}

bool IsSpCallText(WideStringView sql) {
  TMSParser parser(sql);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  WideString lexem;
  int code = parser.GetNext(lexem);
  if (code == lxQuestion || code == lcIdent) {
    const int second = parser.GetNext(lexem);
    return second == lxEqual || second == lxQuestion;
  }
  for (; code != lcEnd; code = parser.GetNext(lexem)) {
    switch (code) {
      case lxDECLARE: case lxDELETE: case lxINSERT: case lxSELECT: case lxUPDATE: case lxCREATE: return false;
      case lxEXEC: case lxEXECUTE: case lxCALL: return true;
      default: break;
    }
  }
  return false;
}

}  // namespace tarnell

#include "odbc/ODBCMSSQLStatement.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "core/KdProps.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCSQLState.h"
#include "sqlserver/MSSQLGenerator.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsError.h"
#include "sqlserver/TdsRecordSet.h"

namespace tarnell {

TODBCMSSQLStatement::TODBCMSSQLStatement(TODBCConnection* owner) : TODBCStatement(owner) {
  Init(std::make_unique<TTDS7RecordSet>());
  TDSRecordSet().Command()->Context().SetCountsAreResults(true);
}

std::unique_ptr<TRwSQLGenerator> TODBCMSSQLStatement::CreateSQLGenerator() {
  return std::make_unique<TCustomMSSQLGenerator>(&NewGeneratorServiceOf<TRecordSetGeneratorService>);
}

std::unique_ptr<TKdRecordSet> TODBCMSSQLStatement::CreateReaderRecordSet() { return std::make_unique<TTDS7RecordSet>(); }

void TODBCMSSQLStatement::InitRecordSetProps() {
  TODBCStatement::InitRecordSetProps();
  TKdCommand& command = *RecordSet().GetCommand();
  command.SetProp(propEnableBCD, Variant(false));
  command.SetProp(propEnableFMTBCD, Variant(true));
}

TTDS7RecordSet& TODBCMSSQLStatement::TDSRecordSet() const { return static_cast<TTDS7RecordSet&>(RecordSet()); }

bool TODBCMSSQLStatement::HasNextResult() {
  // A result built in memory is the only one.
  if (FVirtualRecordset) return TODBCStatement::HasNextResult();
  TTDS7RecordSet& rs = TDSRecordSet();
  if (rs.TakeResultAfterFailure()) return true;
  // A server error the last fetch told with its rows is not told again.
  if (RowsetEndedByFailure()) rs.DropToldFailure();
  MovingToNextResult([this] { Close(); });
  const TTDS7CommandContext& context = rs.Command()->Context();
  // Counts read behind the result just closed come before anything further.
  if (context.HasCountResult()) return true;
  try {
    if (rs.CheckNextResult() || context.HasCountResult()) return true;
  } catch (...) {
    // A failed statement of a batch with a result after it: the statement
    // stays executed, and the next call takes that result.
    if (rs.HasResultAfterFailure()) FState = TStatementState::ssExecuted;
    KeepLinkLoss();
    throw;
  }
  // Output and return values travel after the last result: the response is
  // read to its end now, so they are there.
  WriteLastOutputParams();
  return false;
}

void TODBCMSSQLStatement::MovingToNextResult(const std::function<void()>& step) {
  TTDS7RecordSet& rs = TDSRecordSet();
  rs.SetProp(propOpenNext, true);
  try {
    step();
  } catch (...) {
    rs.SetProp(propOpenNext, false);
    KeepLinkLoss();
    throw;
  }
  rs.SetProp(propOpenNext, false);
}

void TODBCMSSQLStatement::KeepLinkLoss() {
  if (!FailureLostLink()) return;
  FCursorLinkLost = true;
  FState = std::max(FState, TStatementState::ssExecuted);
}

bool TODBCMSSQLStatement::AllowToPrepare() { return FCurrAPDs->ArraySize > 1 || FIsUpdateSQL; }

bool TODBCMSSQLStatement::HoldsSession() const { return TDSRecordSet().Command()->HoldsSession(); }

TSQLState TODBCMSSQLStatement::CancelledState(bool batch) {
  TTDS7Command* owner = TDSRecordSet().Command();
  // A native batch runs on the owner's batch command.
  auto* command = batch ? dynamic_cast<TTDSCommand*>(owner->BatchCommand()) : owner;
  if (!command || !command->WasCancelled()) return TSQLState::ssSuccess;
  // What came before the attention's acknowledgement is dropped: no result of
  // a cancelled execution is handed on, and the session is free again.
  if (command->GetCursorState() == TCursorState::csExecuted) {
    command->SkipResponse();
    command->SetCursorState(command->GetPrepared() ? TCursorState::csPrepared : TCursorState::csInactive);
  }
  command->Context().DropCountResults();
  return command->TimedOut() ? TSQLState::ssHYT00 : TSQLState::ssHY008;
}

bool TODBCMSSQLStatement::RequestCutShort() const { return TDSRecordSet().Command()->FailureCutShort(); }

bool TODBCMSSQLStatement::TakeCountResult() {
  TTDS7Command& command = *TDSRecordSet().Command();
  // A result set read up to its first row comes before the counts behind it.
  int64_t rows = 0;
  if (command.GetCursorState() == TCursorState::csExecuted || !command.Context().TakeCountResult(rows)) return false;
  FRowsProcessed = SQLLEN(rows);
  return true;
}

void TODBCMSSQLStatement::DropPendingResults() {
  if (!FVirtualRecordset) TDSRecordSet().DropPendingResults();
}

void TODBCMSSQLStatement::ForgetServerParams() {
  FServerParams.clear();
  FServerParamsRead = false;
}

namespace {

// Whether the failure being handled refuses a description for the text
// itself: every error the server sent is of class 42 (syntax, an object or
// column it does not know, a type it cannot deduce), or the driver could not
// read the answer. A lock time-out, a deadlock or a resource error is none.
bool RefusedForTheText() {
  try {
    throw;
  } catch (const ETDSError& e) {
    return std::all_of(e.Messages.begin(), e.Messages.end(), [](const TTDSServerErrorContext& m) {
      const TSQLState state = ServerErrorState(int32_t(m.ErrorCode), m.SeverityClass, TSQLState::ssHY000);
      return !m.IsError() || std::string_view(SQLStateInfo(state).ODBC3State).starts_with("42");
    });
  } catch (...) {
  }
  return true;
}

}  // namespace

void TODBCMSSQLStatement::ReadServerParams() {
  TTDS7Command& command = *TDSRecordSet().Command();
  // The statement's own parameters hold the types of the last binding once
  // it ran; a command of its own with untyped markers gets the server's.
  TTDS7Command describe;
  describe.SetConnection(command.GetConnection());
  describe.SetProp(propDisableParamScan, true);
  describe.SetSQL(command.SQL());
  for (const TParamDesc* param : command.Params()) describe.AddParam()->SetName(param->GetName());
  // The description is the statement's request, under its time-out and
  // cancel. A text the server cannot describe (or a session busy with a
  // result) keeps the default description; one cut short (the time-out, a
  // cancel, a lost link) or refused for another cause (a lock time-out, a
  // deadlock) fails the call.
  try {
    command.RunForStatement([&] { describe.DescribeParams(false); }, TStatementPart::spLeading);
  } catch (...) {
    // Asked again by the next call.
    if (command.FailureCutShort() || !RefusedForTheText()) throw;
    FServerParamsRead = true;
    return;
  }
  FServerParamsRead = true;
  for (const TParamDesc* param : describe.Params())
    FServerParams.push_back({param->GetDataType(), param->GetSubDataType(), param->GetSize(), param->GetScale()});
}

void TODBCMSSQLStatement::DescribeParamByServer(int index, TIPDesc& ipd) {
  if (!FServerParamsRead) ReadServerParams();
  if (index >= int(FServerParams.size()) || FServerParams[size_t(index)].DataType == dtUnknown) return;
  const TServerParam& param = FServerParams[size_t(index)];
  SQLSMALLINT type = 0;
  try {
    type = FOrigIPDs->Mapping().ConvertInternalTypeToConciseType(param.DataType, param.SubDataType);
  } catch (...) {
    return;  // a type without an ODBC name (a table type) keeps the default
  }
  const int32_t size = param.Size, scale = param.Scale;
  ipd.SetConciseType(type);
  switch (type) {
    case SQL_NUMERIC: case SQL_DECIMAL:
      ipd.SetPrecision(SQLSMALLINT(size));
      ipd.SetScale(SQLSMALLINT(scale));
      break;
    case SQL_FLOAT: case SQL_DOUBLE: ipd.SetPrecision(53); break;
    case SQL_REAL: ipd.SetPrecision(24); break;
    case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP:
      ipd.SetLength(size);
      ipd.SetPrecision(SQLSMALLINT(scale));
      break;
    case SQL_CHAR: case SQL_VARCHAR: case SQL_WCHAR: case SQL_WVARCHAR: case SQL_BINARY: case SQL_VARBINARY:
      ipd.SetLength(size);
      break;
    default:
      // Fixed-size and large types: the catalogue's column size.
      ipd.SetLength(FOrigIPDs->MetaData().GetODBCMaxColumnSize(type));
      break;
  }
  ipd.SetDeclaredMax((param.SubDataType & stMaxLength) != 0);
}

void TODBCMSSQLStatement::OpenNext() {
  if (TakeCountResult()) {
    OpenResultWithoutColumns();
    return;
  }
  // A later result of a batch is no query read by key.
  OpenStaticInstead();
  ApplyCursorType();
  // A scrollable cursor reads the result whole here.
  MovingToNextResult([this] { RecordSet().Open(); });
  TakeRowsAffected();
  DescribeIRD();
  FState = TStatementState::ssFetching;
}

}  // namespace tarnell

// The commands the driver runs over TDS. A command owns one command context,
// which writes its request and reads the response's tokens; the command
// decides which request goes (a SQL batch for text without parameters), keeps
// the session in step (a request never starts while another response is
// unread, and what a command does not hand to a record set is read to its end)
// and cancels from another thread by an attention that the reader drains.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sqlserver/SqlClasses.h"
#include "sqlserver/TdsCommandContext.h"

namespace tarnell {

class TTDSProtocol;

class TTDSCommand : public TSqlCommand {
 public:
  TTDSCommand();
  ~TTDSCommand() override;

  // Runs in the states csInactive and csPrepared only (a result waiting for
  // its record set is not run again).
  void Execute() override;
  bool GetPrepared() override { return FPrepared; }
  void Close() override;
  void SetConnection(TKdConnection* value) override;

  // The session's protocol; none without connection or connector.
  TTDSProtocol* GetProtocol() const;
  // The response has column descriptions and saw COLMETADATA or a row.
  bool IsQuery() const;
  int64_t RowsAffected() const override { return FCmdContext->RowsAffected(); }
  void SetRowsAffected(int64_t value) override { FCmdContext->SetRowsAffected(value); }
  TTDS7CommandContext& Context() noexcept { return *FCmdContext; }
  // The last response ended at the acknowledgement of an attention.
  bool WasCancelled() const noexcept { return FCancelled; }
  // Reads and drops the rest of the response, the acknowledgement of an attention included.
  void SkipResponse();

  bool FieldUpdateOnly() const noexcept { return FFieldUpdateOnly; }
  void SetFieldUpdateOnly(bool value) noexcept { FFieldUpdateOnly = value; }
  int32_t PreparedStatementID() const noexcept { return FPreparedStatementID; }
  // The connection the command runs on for now: an additional one while the
  // primary session is busy with another command's rows.
  bool OnAdditionalConnection() const noexcept { return FConnectionSwap != nullptr; }

 protected:
  virtual void InitExecute() {}
  // Writes and sends the request; the response is read up to its first row.
  virtual void SendRequest() = 0;
  virtual void FillCommandContext();
  void EndExecute(bool failed) override;
  void BreakRequest() override;
  // The protocol bound to the context; "Connection is busy with results for
  // another command" while a previous response is unread.
  TTDSProtocol& CheckConnectionFree();
  // While the session still delivers another command's rows: a session of
  // its own for this command (see the .cpp), never inside a transaction.
  void AcquireFreeConnection();
  void ReleaseAdditionalConnection();

  TKdConnection* FConnectionSwap = nullptr;  // the primary connection while on an additional one
  std::unique_ptr<TKdConnection> FAdditionalConnection;

  std::unique_ptr<TTDS7CommandContext> FCmdContext;
  int32_t FPreparedStatementID = -1;
  bool FFieldUpdateOnly = false;
  bool FPrepared = false;
  WideString FStoredProcName;
  bool FIsSpCall = false;
  bool FSpParams = false;
  bool FCancelled = false;
};

class TTDS7Command : public TTDSCommand {
 public:
  ~TTDS7Command() override;
  TSQLParserClass GetParserClass() const override;
  TSQLInfoClass GetSQLInfoClass() const override;
  TParamDescClass GetParamDescClass() const override;
  // sp_prepare of a text that is no procedure call; a procedure call is run
  // unprepared every time.
  void Prepare() override;
  // sp_unprepare of the handle when the session is free.
  void Unprepare() override;
  // "EXEC name @p1, @p2" (with "@ret =" for a return value); the user text takes ":p" markers.
  void CreateProcCall(WideStringView name, bool needDescribe, bool isQuery) override;

 protected:
  void SendRequest() override;
  void FillCommandContext() override;
  WideString BuildBatchSQL(WideStringView sql, TParsedSQLType parsedType, int32_t iters,
                           const TRwParamsInfo& paramsInfo) override;
  bool NeedPrepareBatch() override { return true; }
  bool CanBuildBatch(WideStringView sql) override;

 private:
  // The parameters whose values the request carries: the batch owner's for a batch command.
  TParamDescs& ValueParams();
  // The value of a table-valued parameter: the rows of its table object's
  // record set, read from the record set's cache (its position kept).
  void WriteTableValuedParam(int paramIndex, int itemIndex);
  Variant FNullValue = Variant::Null();
};

// A SQL text that calls a procedure: "? =" or "name ?" first, or EXEC,
// EXECUTE or CALL before DECLARE, DELETE, INSERT, SELECT, UPDATE and CREATE.
bool IsSpCallText(WideStringView sql);
// Reads a procedure-call text: true when it is a plain call of `procName`
// with markers only ("{? = call p(?, ?)}", "p ?, ?", "EXEC @r = p ?, @x = ?");
// `markResult` is called when the first marker receives the return value.
bool ParseSpCall(WideStringView sql, WideString& procName, const std::function<void()>& markResult);

}  // namespace tarnell

// TOLEDBCommand: SQL text and procedure calls of a SQL Server connection run
// through the OLE DB provider of its connector. The command text goes to the
// provider with "?" markers; parameter values travel in one accessor buffer
// (status, length and value per parameter) and output values come back in
// it; results are a rowset, or a multiple-results object whose results the
// record set takes one by one.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBParamBuffer.h"
#include "oledb/OLEDBStream.h"
#include "platform/OleDb.h"
#include "sqlserver/SqlClasses.h"

namespace tarnell {

class TMSSQLConnection;
class TOLEDBConnector;

class TOLEDBCommand : public TSqlCommand {
 public:
  TOLEDBCommand();
  // Lets go of every provider interface it still holds.
  ~TOLEDBCommand() override;

  TSQLParserClass GetParserClass() const override;
  TSQLInfoClass GetSQLInfoClass() const override;
  TParamDescClass GetParamDescClass() const override;
  void SetConnection(TKdConnection* value) override;
  bool GetPrepared() override { return FPrepared; }
  void Prepare() override;
  void Unprepare() override;
  // Runs the text with the parameters' values; output values are read back.
  void Execute() override;
  void Close() override;
  // "{[? = ]CALL name [(?, ...)]}" with one marker per parameter; the user
  // text shows the parameters' names in the markers' places.
  void CreateProcCall(WideStringView name, bool needDescribe, bool isQuery) override;
  int64_t RowsAffected() const override { return FRowsAffected; }
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;
  bool Notification() const noexcept { return FNotification; }
  void SetDelayedSubscription(bool value) noexcept { FDelayedSubscription = value; }
  void SetRowsAffected(int64_t value) override { FRowsAffected = value; }
  // The provider is told to cancel, and told again every 50 ms while it
  // still runs the statement: a cancel that reached it before the statement
  // had started is lost. Returns once the statement has ended (or after 10 s).
  void BreakExec() override;
  void RequestBreak() override;

  // The provider interfaces, counted: obtained at the first use, released at the last.
  void QueryIntf();
  void ReleaseIntf();
  // The current result (a rowset), and the multiple-results object when the
  // record set asked for several results.
  com::ComPtr<com::IUnknown>& Result() noexcept { return FIUnknown; }
  com::IMultipleResults* MultipleResults() const noexcept { return FIMultipleResults.Get(); }
  // Moves the provider's next result with rows into Result(); false when none is left.
  bool GetNextResult();
  // Lets go of every result.
  void ReleaseResults();
  void SetRequestMultipleResults(bool value) noexcept { FRequestMultipleResults = value; }
  // The last execution succeeded with a warning (DB_S_ERRORSOCCURRED: a property was not honoured).
  bool LastExecWarning() const noexcept { return FLastExecWarning; }
  com::ICommandProperties* CommandProperties() const noexcept { return FICommandProperties.Get(); }
  TMSSQLConnection* MSConnection() const noexcept { return FMSConnection; }
  // The text that asks SQL Azure for a procedure's parameters; every name is
  // a literal with its quotes doubled.
  static WideString AzureProcParamsText(const WideString& name, const WideString& group, const WideString& schema);
  // The lines naming the parameters whose status tells an error (the extra text of a failure).
  WideString ParamStatusText(com::HRESULT hr) const;

 protected:
  void BreakRequest() override;
  void EndExecute(bool failed) override;
  // A non-blocking execution's worker: waits for the provider's end (an
  // abort once the wait is to end early), then reads the output values.
  void RunExecute() override;
  // The provider's errors keep their class (and so their code) on the
  // workers, the execution's and the record set's fetch.
  std::unique_ptr<Exception> CopyDialectError(const Exception& e) const override;

 private:
  TOLEDBConnector& Connector() const;
  void SetCommandText();
  // A non-blocking command without a result set runs on after Execute returns.
  bool RunsAsynchronously() const noexcept { return FNonBlocking && !FRequestResultSet; }
  // A second execution while a non-blocking one still runs is refused: it
  // would neither run nor say so, and the running one's state is its worker's.
  void CheckNotRunning() const;
  // The repeated cancels, outside the break lock.
  void RepeatCancel();
  // The parameters' types, sizes and directions told to the provider
  // (OLEDBParamInfo.cpp), and the provider's description read back into them.
  void SetParameterInfo();
  void SetTableTypeProperties();
  void GetParameterInfo();
  // The accessor of the parameters and the buffer filled with their input values.
  void CreateAndFillParamAccs();
  // Output values read back; the accessor and buffer freed.
  void RequestAndFreeParamAccs();
  void FreeParamBuffer();
  void WriteTableValuedParam(const TParamDesc& param, const TOLEDBParamBinding& binding);
  // The parameter accessor, the streams and the buffer let go after a failure.
  void DropParamAccessor();
  // What a failed execution leaves behind let go; unprepared after a time-out.
  void FailExecute(bool timedOut);
  // After a failed execution: the streams the provider put in the buffer are let go unread.
  void ReleaseReturnedStreams();
  void Check(com::HRESULT hr);
  // The parameters of a procedure, as the server lists them (the procedure
  // parameters schema rowset, or SQL Azure's procedure); from master when `useMaster`.
  void DescribeProcParams(const WideString& name, bool useMaster);
  void AddProcParams(TKdRecordSet& rows);

  TMSSQLConnection* FMSConnection = nullptr;
  int FQueryIntCnt = 0;
  bool FPrepared = false;
  bool FRequestMultipleResults = false;
  bool FLastExecWarning = false;
  int64_t FRowsAffected = -1;
  // Query notification: asked with the statement (unless its subscription waits).
  bool FNotification = false;
  bool FDelayedSubscription = false;
  WideString FNotificationMessage;
  WideString FNotificationService;
  uint32_t FNotificationTimeout = 0;
  // The caller's stream the provider writes the result into, and its encoding.
  Ref<TOLEDBOutputStreamRef> FOutputStream;
  TMSOutputEncoding FOutputEncoding = TMSOutputEncoding::oeUTF8;
  com::ComPtr<com::ICommandText> FICommandText;
  com::ComPtr<com::ICommandProperties> FICommandProperties;
  com::ComPtr<com::ICommandPrepare> FICommandPrepare;  // only while prepared
  com::ComPtr<com::ISSAsynchStatus> FISSAsynchStatus;  // while a non-blocking execution runs
  // From the start of a non-blocking execution's worker to the very end of
  // its EndExecute: once it reads false, the worker no longer touches the command.
  std::atomic<bool> FAsyncRunning{false};
  // The provider runs the statement: from its Execute call to its return,
  // or to the end of a non-blocking execution.
  std::atomic<bool> FInProvider{false};
  com::ComPtr<com::IMultipleResults> FIMultipleResults;
  com::ComPtr<com::IUnknown> FIUnknown;
  // The parameter accessor: its interface, handle, bindings and buffer.
  com::ComPtr<com::IAccessor> FParamsAccessor;
  com::HACCESSOR FParamsAccessorHandle = 0;
  std::vector<TOLEDBParamBinding> FParamBindings;
  std::vector<uint8_t> FParamsBuffer;
  TOLEDBParamStreams FParamStreams;
};

}  // namespace tarnell

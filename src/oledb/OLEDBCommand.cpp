/*
 * Runs SQL text and procedure calls through an OLE DB command object, from preparing and binding
 * parameters to reading results and cancelling. Execute takes the command interfaces, sends text
 * and properties unless Prepare already did, builds one parameter buffer with an accessor, calls
 * the provider and then reads output values back from that buffer. A non-blocking execution
 * returns early, and RunExecute and EndExecute finish the same work on a worker thread. QueryIntf
 * and ReleaseIntf count the holders of the interfaces, so each successful take must be matched by
 * one release. The break methods run on other threads and share FICommandText with the executing
 * thread, under FBreakExecCS.
 */
#include "oledb/OLEDBCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/DataTypeCodes.h"
#include "core/KdFunctions.h"
#include "core/KdProps.h"
#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBParamBuffer.h"
#include "core/KdStrings.h"
#include "oledb/OLEDBProps.h"
#include "oledb/OLEDBRecordSet.h"
#include "oledb/OLEDBTypes.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSSQLInfo.h"

namespace tarnell {

using namespace com;

namespace {

// Both ids belong to the rowset property set, not to the stream set below; SetCommandText sends
// them together.
constexpr DBPROPID DBPROP_COMMANDTIMEOUT = 34, DBPROP_ROWSET_ASYNCH = 201;
// The stream property set: the caller's stream the result goes to, and its encoding.
constexpr GUID DBPROPSET_STREAM = MakeGuid("{C8B522FD-5CF3-11CE-ADE5-00AA0044773D}");
constexpr DBPROPID DBPROP_OUTPUTSTREAM = 286, DBPROP_OUTPUTENCODING = 287;
// How long a non-blocking execution's worker waits for the provider at a time.
constexpr DWORD kAsynchWaitMs = 100;
// A cancel goes again this often while the statement runs, this many times at most.
constexpr auto kCancelRepeatInterval = std::chrono::milliseconds(50);
// With the 50 ms interval, 200 repeats bound the waiting of one cancelling call to about 10
// seconds.
constexpr int kCancelRepeats = 200;
// After a failed statement of a batch, at most this many more results are let go.
constexpr int kMaxDrainedResults = 10000;
// Set while this thread breaks a command under its break lock, where no
// repeated cancel may wait (the executing thread needs the lock to end).
thread_local bool tBreakingUnderLock = false;
// The SQL Server rowset properties of a query notification.
constexpr DBPROPID SSPROP_QP_NOTIFICATION_TIMEOUT = 17, SSPROP_QP_NOTIFICATION_MSGTEXT = 18,
                   SSPROP_QP_NOTIFICATION_OPTIONS = 19;

// Gives the text for a status the provider wrote into the parameter buffer. ParamStatusText
// filters out the statuses that are no error of the parameter first, so those have no case here.
const char* ParamStatusName(DBSTATUS status) {
  switch (status) {
    case 1: return "invalid ParamType";
    case 2: return "invalid Value";
    case 4: return "data truncated";
    case 5: return "sign mismatch";
    case 6: return "data overflow";
    case 7: return "could not allocate memory for return data";
    case 10: return "the data value violates the integrity constraints for the column";
    case 11: return "the data value violates the schema's constraint for the column";
    case 12: return "bad status";
    default: return "unknown status";
  }
}

}  // namespace

TOLEDBCommand::TOLEDBCommand() = default;

TOLEDBCommand::~TOLEDBCommand() {
  // A non-blocking execution's worker runs this class's code: it ends first.
  StopAsyncExecute();
  // A destructor never throws: interfaces still held are let go here.
  ReleaseResults();
  // The interfaces are reset directly, not through ReleaseIntf, because that asserts a positive
  // count and the count may already be zero here.
  FICommandText.Reset();
  FICommandProperties.Reset();
  FParamsAccessor.Reset();
}

TSQLParserClass TOLEDBCommand::GetParserClass() const { return CreateParser<TMSParser>; }

TSQLInfoClass TOLEDBCommand::GetSQLInfoClass() const { return NewSQLInfoOf<TMSSQLInfo>; }

TParamDescClass TOLEDBCommand::GetParamDescClass() const { return NewParamDescOf<TMSParamDesc>; }

// The typed pointer becomes null for a connection of another kind, and Connector() then reports it
// as not defined.
void TOLEDBCommand::SetConnection(TKdConnection* value) {
  TSqlCommand::SetConnection(value);
  FMSConnection = dynamic_cast<TMSSQLConnection*>(value);
}

// Gives the connector with an open session or throws, so callers can use Session() without a null
// test of their own.
TOLEDBConnector& TOLEDBCommand::Connector() const {
  if (FMSConnection == nullptr) throw Exception("Connection is not defined");
  auto* connector = dynamic_cast<TOLEDBConnector*>(FMSConnection->GetConnector());
  if (connector == nullptr || connector->Session() == nullptr || !FMSConnection->GetConnected())
    throw EOLEDBError(E_UNEXPECTED, u"Not connected to the server");
  return *connector;
}

// The callback reads the live parameter buffer to name the failing parameters. A failure checked
// after FreeParamBuffer therefore carries no per-parameter lines.
void TOLEDBCommand::Check(HRESULT hr) {
  OLEDBCheck(FMSConnection, hr, [this](HRESULT failed) { return ParamStatusText(failed); });
}

// Only the first holder creates the command; later calls just raise the count. A prepared command
// holds one reference, so executing it moves the count from 1 to 2 and back to 1, and the
// provider's prepared state survives.
void TOLEDBCommand::QueryIntf() {
  if (FQueryIntCnt++ > 0) return;
  try {
    auto create = QueryInterfaceOrRaise<IDBCreateCommand>(Connector().Session());
    ComPtr<IUnknown> command;
    Check(create->CreateCommand(nullptr, ICommandText::Iid, command.Put()));
    ComPtr<ICommandText> text = command.As<ICommandText>();
    if (!text) throw EOLEDBError(E_NOINTERFACE, u"QueryInterface failed");
    FICommandProperties = QueryInterfaceOrRaise<ICommandProperties>(text.Get());
    // FICommandText is published last and under the lock, since a cancelling thread tests and uses
    // this pointer. Until then it sees null and does nothing.
    std::lock_guard lock(FBreakExecCS);
    FICommandText = text;
  } catch (...) {
    // Only the first holder can get here, so zero is the count from before the call. Callers must
    // not call ReleaseIntf after a failed QueryIntf.
    FQueryIntCnt = 0;
    FICommandProperties.Reset();
    throw;
  }
}

// The interfaces go only with the last holder. A call without a matching QueryIntf trips the
// assertion.
void TOLEDBCommand::ReleaseIntf() {
  KD_ASSERT(FQueryIntCnt > 0, "TOLEDBCommand.ReleaseIntf - interfaces not obtained");
  if (--FQueryIntCnt > 0) return;
  FICommandProperties.Reset();
  // A cancel from another thread never meets a released interface.
  std::lock_guard lock(FBreakExecCS);
  FICommandText.Reset();
}

// Sends the text and then the property groups this execution needs. It requires the interfaces
// from QueryIntf and must come before the provider's Prepare or Execute, because the properties
// shape how the statement runs.
void TOLEDBCommand::SetCommandText() {
  Check(FICommandText->SetCommandText(DBGUID_DEFAULT, FSQL.c_str()));
  // The Compact provider is sent neither the time-out nor the asynchronous property.
  if (FMSConnection->Provider() != TMSProvider::prCompact) {
    TOLEDBPropertiesSet set(FMSConnection, DBPROPSET_ROWSET);
    set.AddPropInt(DBPROP_COMMANDTIMEOUT, FCommandTimeout);
    if (RunsAsynchronously()) {
      // Non-blocking execution is later followed through ISSAsynchStatus, an interface of SQL
      // Server's own client, so another provider is refused before anything runs.
      if (!IsNativeClientProvider(Connector().ProviderId()))
        throw Exception("Provider must be SQL Native Client for nonblocking execute");
      set.AddPropInt(DBPROP_ROWSET_ASYNCH, 1);
    }
    set.SetProperties(FICommandProperties.Get());
  }
  // These properties only name the target and its encoding. Execute must also ask for
  // ISequentialStream for the result to be written there.
  if (FOutputStream) {
    TOLEDBPropertiesSet set(FMSConnection, DBPROPSET_STREAM);
    set.AddPropStr(DBPROP_OUTPUTENCODING, OutputEncodingName(FOutputEncoding));
    ComPtr<ISequentialStream> stream = ComPtr<ISequentialStream>::Attach(new TOLEDBStream(&FOutputStream->Stream()));
    set.AddPropIntf(DBPROP_OUTPUTSTREAM, stream.Get());
    set.SetProperties(FICommandProperties.Get());
  }
  // A delayed subscription sends nothing here. Otherwise both strings are required, and a missing
  // one stops the command before it reaches the server.
  if (FNotification && !FDelayedSubscription) {
    if (FNotificationMessage.empty() || FNotificationService.empty())
      throw Exception("A query notification needs its message and its service");
    TOLEDBPropertiesSet set(FMSConnection, DBPROPSET_SQLSERVERROWSET);
    set.AddPropStr(SSPROP_QP_NOTIFICATION_MSGTEXT, FNotificationMessage);
    set.AddPropUInt(SSPROP_QP_NOTIFICATION_TIMEOUT, FNotificationTimeout);
    set.AddPropStr(SSPROP_QP_NOTIFICATION_OPTIONS, u"service=" + FNotificationService);
    set.SetProperties(FICommandProperties.Get());
  }
}

// Takes the properties this class adds and passes the others to the base class. New values reach
// the provider at the next SetCommandText, so a command that is already prepared keeps the ones it
// was prepared with.
bool TOLEDBCommand::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propNotification: FNotification = value.AsBoolean(); return true;
    case propOutputStream: {
      auto* stream = value.IsObject() ? dynamic_cast<TOLEDBOutputStreamRef*>(value.Object()) : nullptr;
      // A null or empty value is accepted and clears the stream; an object of another type, or a
      // plain value, raises an error and leaves the old stream in place.
      if (stream == nullptr && !value.IsNull() && !value.IsEmpty()) throw EConvertError("Invalid output stream");
      FOutputStream = Ref<TOLEDBOutputStreamRef>::Share(stream);
      return true;
    }
    case propOutputEncoding: {
      const int32_t code = value.AsInteger();
      // The range is tested before the cast, so the enum never holds a value outside its list.
      if (code < 0 || code > static_cast<int32_t>(TMSOutputEncoding::oeUnicode))
        throw EConvertError("Invalid output encoding " + std::to_string(code));
      FOutputEncoding = static_cast<TMSOutputEncoding>(code);
      return true;
    }
    case propNotificationMessage: FNotificationMessage = value.AsString(); return true;
    case propNotificationService: FNotificationService = value.AsString(); return true;
    case propNotificationTimeout: {
      // Read as 64 bits so the full unsigned range can be tested: 4294967295 is accepted, while
      // 4294967296 and -1 are refused instead of wrapping.
      const int64_t seconds = value.AsInt64();
      if (seconds < 0 || seconds > int64_t(UINT32_MAX)) throw EConvertError("Invalid notification time-out");
      FNotificationTimeout = static_cast<uint32_t>(seconds);
      return true;
    }
    default: return TSqlCommand::SetProp(prop, value);
  }
}

bool TOLEDBCommand::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propDelayedSubscription: value = FDelayedSubscription; return true;
    // Output values are final once no result of the statement is left open.
    case propCanReadParams: value = FCanReadParams && !FIUnknown && !FIMultipleResults; return true;
    default: return TSqlCommand::GetProp(prop, value);
  }
}

// The provider prepares the text; the parameters are described to it
// first, or, when the command describes its parameters, read from it after.
// A procedure call goes as RPC, whose parameters the provider is always told.
void TOLEDBCommand::Prepare() {
  CheckNotRunning();
  if (FPrepared) return;
  // This reference is kept until Unprepare, which keeps the prepared command object alive between
  // executions. The call stays outside the try because a failed QueryIntf has already undone its
  // own count.
  QueryIntf();
  try {
    FICommandPrepare = QueryInterfaceOrRaise<ICommandPrepare>(FICommandText.Get());
    SetCommandText();
    // A procedure call that also describes its parameters passes through both steps: it tells the
    // provider the known ones before Prepare and reads the provider's description after it.
    if (IsSProc() || !FUseDescribeParams) SetParameterInfo();
    Check(FICommandPrepare->Prepare(0));
    if (FUseDescribeParams) GetParameterInfo();
    TSqlCommand::Prepare();
    // Set last, so a failure in any earlier step leaves the command unprepared and the handler
    // gives back the one reference taken above.
    FPrepared = true;
  } catch (...) {
    FICommandPrepare.Reset();
    ReleaseIntf();
    throw;
  }
}

// Gives back the reference Prepare took. The flag is cleared first, so a repeated call returns at
// once and cannot release twice.
void TOLEDBCommand::Unprepare() {
  if (!FPrepared) return;
  FPrepared = false;
  if (FICommandPrepare) FICommandPrepare->Unprepare();  // the interfaces go next either way
  FICommandPrepare.Reset();
  ReleaseIntf();
  TSqlCommand::Unprepare();
}

// Builds one line for each parameter the provider rejected. With a status of 6 on a first
// parameter named Qty, the line reads "Parameter[0] :Qty - data overflow (Status = 6h)."; a
// parameter without a name shows its zero-based index instead.
WideString TOLEDBCommand::ParamStatusText(HRESULT hr) const {
  // Without several active result sets the session runs one statement at a time.
  if (hr == DB_E_OBJECTOPEN)
    return u"Cannot execute command in current transaction context until previous opened DataSet (CursorType is "
           u"ctDefaultResultSet) is fetched to end";
  if (FParamsBuffer.empty() || Succeeded(hr)) return {};
  WideString text;
  for (size_t i = 0; i < FParamBindings.size() && i < size_t(FParams.Count()); ++i) {
    DBSTATUS status;
    // Copied out bytewise because the status sits at a computed offset in a byte buffer.
    std::memcpy(&status, FParamsBuffer.data() + FParamBindings[i].Binding.obStatus, sizeof status);
    // These statuses do not mark the parameter itself as faulty, for example 0 for a good value
    // and 3 for a null, so they get no line.
    if (status == 0 || status == 3 || status == 8 || status == 13) continue;
    const WideString& name = FParams[static_cast<int>(i)]->GetName();
    const std::string shown = name.empty() ? std::to_string(i) : ":" + Utf16ToUtf8(name);
    // A very long parameter name is cut at the size of the line buffer rather than overrunning it.
    char line[256];
    std::snprintf(line, sizeof line, "Parameter[%zu] %s - %s (Status = %Xh).", i, shown.c_str(),
                  ParamStatusName(status), status);
    if (!text.empty()) text += u"\r\n";
    text += Utf8ToUtf16(line);
  }
  return text;
}

// Lays out the parameters in one buffer, writes their values and creates the accessor that tells
// the provider where each one lies. The buffer and bindings must have been freed since the last
// run, which both the success and the failure path do.
void TOLEDBCommand::CreateAndFillParamAccs() {
  KD_ASSERT(FParamBindings.empty(), "procedure CreateAndFillParamAccs already called");
  KD_ASSERT(FICommandText, "FICommandText must be setted to CreateAndFillParamAccs");
  const TMSProvider provider = FMSConnection->Provider();
  size_t offset = 0;
  for (int i = 0; i < FParams.Count(); ++i)
    FParamBindings.push_back(MakeParamBinding(*FParams[i], provider, static_cast<DBORDINAL>(i + 1), offset));
  // The buffer gets its final size before any value is written. It must not be resized until the
  // execution ends, because the provider is given a pointer to its data.
  FParamsBuffer.assign(offset, 0);
  for (int i = 0; i < FParams.Count(); ++i) {
    const TOLEDBParamBinding& binding = FParamBindings[size_t(i)];
    if (binding.Streamed) WriteStreamedParamValue(*FParams[i], binding, FParamsBuffer.data(), FParamStreams);
    else if (binding.TableValued) WriteTableValuedParam(*FParams[i], binding);
    else WriteParamValue(*FParams[i], binding, FParamsBuffer.data());
  }
  FParamsAccessor = QueryInterfaceOrRaise<IAccessor>(FICommandText.Get());
  std::vector<DBBINDING> bindings;
  for (TOLEDBParamBinding& b : FParamBindings) {
    bindings.push_back(b.Binding);
    // The pointer refers to the element inside FParamBindings, not to the local copy. It is taken
    // only after that vector is complete, since a later push_back could move the elements.
    if (b.Streamed || b.TableValued) bindings.back().pObject = &b.Object;
  }
  Check(FParamsAccessor->CreateAccessor(DBACCESSOR_PARAMETERDATA, bindings.size(), bindings.data(),
                                        FParamsBuffer.size(), &FParamsAccessorHandle, nullptr));
}

// The provider's table-valued rowset of the parameter's record set, filled
// with its cached records; a parameter without records goes as null.
void TOLEDBCommand::WriteTableValuedParam(const TParamDesc& param, const TOLEDBParamBinding& binding) {
  uint8_t* status = FParamsBuffer.data() + binding.Binding.obStatus;
  uint8_t* value = FParamsBuffer.data() + binding.Binding.obValue;
  std::memset(value, 0, sizeof(IRowset*));
  auto* table = dynamic_cast<TMSSQLTableObject*>(param.GetObject());
  auto* records = table ? dynamic_cast<TOLEDBRecordSet*>(table->RecordSet()) : nullptr;
  // A missing or null table object is sent as null, but a table that is not null and lacks a
  // suitable record set is an error, so its rows are not silently lost.
  if (table == nullptr || table->GetIsNull() || records == nullptr) {
    if (table != nullptr && !table->GetIsNull() && records == nullptr)
      throw Exception("The table-valued parameter " + Utf16ToUtf8(param.GetName()) +
                      " needs an OLE DB record set of its rows");
    const DBSTATUS isNull = DBSTATUS_S_ISNULL;
    std::memcpy(status, &isNull, sizeof isNull);
    return;
  }
  if (!table->TableTypeName().empty()) records->SetTableTypeName(table->TableTypeName());
  ComPtr<IRowset> rowset = records->GetTableValuedRowset();
  IRowset* pointer = rowset.Get();
  std::memcpy(value, &pointer, sizeof pointer);
  const DBSTATUS ok = DBSTATUS_S_OK;
  std::memcpy(status, &ok, sizeof ok);
  // The buffer holds only a raw pointer, so this list keeps the reference that holds the rowset
  // alive until FreeParamBuffer.
  FParamStreams.Rowsets.push_back(std::move(rowset));
}

// Clearing FParamStreams drops the references behind raw pointers in the buffer. Values must be
// read, and returned streams released, before this call.
void TOLEDBCommand::FreeParamBuffer() {
  FParamBindings.clear();
  FParamsBuffer.clear();
  FParamStreams = {};
}

// After a failed execution a slot may hold either the stream the command passed in or one the
// provider returned. Only the latter is released here, as the former still belongs to
// FParamStreams.
void TOLEDBCommand::ReleaseReturnedStreams() {
  for (size_t i = 0; i < FParamBindings.size(); ++i) {
    if (!FParamBindings[i].Streamed || FParamsBuffer.empty()) continue;
    uint8_t* slot = FParamsBuffer.data() + FParamBindings[i].Binding.obValue;
    ISequentialStream* stream;
    std::memcpy(&stream, slot, sizeof stream);
    if (stream && !FParamStreams.Holds(stream)) stream->Release();
    // The slot is cleared so that a second pass cannot release the same stream again.
    std::memset(slot, 0, sizeof stream);
  }
}

// Ends the parameter side of a successful execution: it releases the accessor, copies output
// values from the buffer into the parameters and frees the buffer. The accessor can go first
// because the values lie in the command's own memory.
void TOLEDBCommand::RequestAndFreeParamAccs() {
  KD_ASSERT(!FIUnknown || FRequestResultSet, "Before RequestAndFreeParamAccs interface FIUnknown must be released");
  if (FParamsAccessor && FParamsAccessorHandle != 0) FParamsAccessor->ReleaseAccessor(FParamsAccessorHandle, nullptr);
  FParamsAccessorHandle = 0;
  FParamsAccessor.Reset();
  HRESULT streamFailure = S_OK;
  for (size_t i = 0; i < FParamBindings.size() && i < size_t(FParams.Count()); ++i) {
    TParamDesc& param = *FParams[static_cast<int>(i)];
    if (!IsOutputParam(param.GetParamType()) || FParamBindings[i].TableValued) continue;
    if (!FParamBindings[i].Streamed) {
      ReadParamValue(param, FParamBindings[i], FParamsBuffer.data());
      continue;
    }
    // Every returned stream is read or released, even after a failed one.
    const HRESULT hr = ReadStreamedParamValue(param, FParamBindings[i], FParamsBuffer.data(), FParamStreams);
    // Only the first failure is kept. It is raised after the buffer is freed, and FCanReadParams
    // then stays false.
    if (Succeeded(streamFailure)) streamFailure = hr;
  }
  FreeParamBuffer();
  Check(streamFailure);
  FCanReadParams = true;
  // The handler runs after the flag is set and the parameters hold their new values, so it can
  // read them at once.
  if (ReadParams()) ReadParams()();
}

void TOLEDBCommand::CheckNotRunning() const {
  // The acquire load pairs with the release store in EndExecute, so a thread that sees false also
  // sees the state the worker left.
  if (FAsyncRunning.load(std::memory_order_acquire))
    throw EOLEDBError(DB_E_OBJECTOPEN, StillRunningMessage);
}

// Runs the statement once. Calling it while a result is still open or a blocking execution is
// under way does nothing; Close must first bring the state back to inactive or prepared.
void TOLEDBCommand::Execute() {
  CheckNotRunning();
  if (FCursorState != TCursorState::csInactive && FCursorState != TCursorState::csPrepared) return;
  FCanReadParams = false;
  FWaitForBreak = false;
  FCursorState = TCursorState::csExecuting;
  QueryIntf();
  {
    std::lock_guard lock(FBreakExecCS);
    FExecuting = true;
  }
  try {
    // A prepared command already has its text and properties at the provider.
    if (!FPrepared) SetCommandText();
    const bool async = RunsAsynchronously();
    const bool toStream = FOutputStream && !FRequestResultSet && !async;
    // The requested interface decides what comes back: a status object for non-blocking runs, the
    // caller's stream, no result at all (GUID_NULL), a chain of results, or a single rowset. A
    // non-blocking run takes precedence over the others.
    const IID& iid = async               ? IUnknown::Iid
                     : toStream          ? ISequentialStream::Iid
                     : !FRequestResultSet ? GUID_NULL
                     : FRequestMultipleResults ? IMultipleResults::Iid
                                               : IRowset::Iid;
    DBPARAMS params;
    DBPARAMS* paramsArg = nullptr;
    if (FParams.Count() > 0) {
      CreateAndFillParamAccs();
      // A stream or a rowset does not tell the provider what it carries, nor
      // does a procedure call (sent as RPC): the parameters are described first.
      const bool untold = std::any_of(FParamBindings.begin(), FParamBindings.end(),
                                      [](const TOLEDBParamBinding& b) { return b.Streamed || b.TableValued; });
      if (!FPrepared && (IsSProc() || untold)) SetParameterInfo();
      params.pData = FParamsBuffer.data();
      params.cParamSets = 1;
      params.hAccessor = FParamsAccessorHandle;
      // Without parameters this pointer stays null, and the provider is given no parameter block.
      paramsArg = &params;
    }
    // A cancel that came before the execution stops it at once.
    if (FBreakRequested) throw EOLEDBError(DB_E_CANCELED, u"Operation canceled");
    DBROWCOUNT rows = -1;
    ComPtr<IUnknown> result;
    // From here RepeatCancel may keep sending cancels. The flag falls as soon as the call returns,
    // unless the provider goes on asynchronously, in which case EndExecute clears it.
    FInProvider = true;
    const HRESULT hr =
        FICommandText->Execute(nullptr, iid, paramsArg, &rows, FRequestResultSet || async || toStream ? result.Put() : nullptr);
    FInProvider = async && hr == DB_S_ASYNCHRONOUS;
    if (async && hr == DB_S_ASYNCHRONOUS) {
      // The worker waits for the end; EndExecute (from its end) lets go of the interfaces.
      FISSAsynchStatus = QueryInterfaceOrRaise<ISSAsynchStatus>(result.Get());
      // Set before the worker starts, because a short statement could reach EndExecute and clear
      // the flag before this thread continues.
      FAsyncRunning.store(true, std::memory_order_release);
      StartAsyncExecute();
      return;
    }
    // A non-blocking request that the provider completed at once also comes through here and ends
    // like a blocking one, without a worker.
    Check(hr);
    // This code is a success code, so Check lets it pass; the flag records that some errors
    // occurred all the same.
    FLastExecWarning = hr == DB_S_ERRORSOCCURRED;
    FRowsAffected = rows;
    if (iid == IMultipleResults::Iid && result)
      FIMultipleResults = QueryInterfaceOrRaise<IMultipleResults>(result.Get());
    else if (!async && !toStream)  // the provider wrote the result into the caller's stream
      FIUnknown = result;
    RequestAndFreeParamAccs();
  } catch (const EOLEDBError& e) {
    FailExecute(e.OLEDBErrorCode() == DB_E_ABORTLIMITREACHED);
    throw;
  } catch (...) {
    FailExecute(false);
    throw;
  }
  ReleaseIntf();
  EndExecute(false);
}

// The parameter buffer can go first because the error text was built from it when the exception
// was thrown. ReleaseIntf gives back Execute's reference and Unprepare the one held by Prepare.
// EndExecute comes last, so after a time-out it finds FPrepared false and sets the inactive state.
void TOLEDBCommand::FailExecute(bool timedOut) {
  DropParamAccessor();
  ReleaseResults();
  ReleaseIntf();
  // A statement stopped by its time-out leaves the provider's preparation behind.
  if (timedOut) Unprepare();
  EndExecute(true);
}

// The counterpart of RequestAndFreeParamAccs for a failed run: no output value is read. Returned
// streams must be released before the buffer that holds their pointers is freed.
void TOLEDBCommand::DropParamAccessor() {
  if (FParamsAccessor && FParamsAccessorHandle != 0) FParamsAccessor->ReleaseAccessor(FParamsAccessorHandle, nullptr);
  FParamsAccessorHandle = 0;
  FParamsAccessor.Reset();
  ReleaseReturnedStreams();
  FreeParamBuffer();
}

// The worker's wait loop. It wakes every 100 ms to look for a break request, sends Abort at most
// once, and keeps waiting until the provider reports the end, so the buffer is not freed while the
// provider may still write to it.
void TOLEDBCommand::RunExecute() {
  HRESULT hr = FISSAsynchStatus->WaitForAsynchCompletion(kAsynchWaitMs);
  for (bool aborted = false; hr == DB_S_ASYNCHRONOUS; hr = FISSAsynchStatus->WaitForAsynchCompletion(kAsynchWaitMs)) {
    if (FWaitForBreak && !aborted) {
      FISSAsynchStatus->Abort(0, DBASYNCHOP_OPEN);  // then the end it comes to is waited for
      aborted = true;
    }
  }
  Check(hr);
  RequestAndFreeParamAccs();
}

// Keeps the OLE DB error's own type when it is copied; null means the exception is not one of this
// dialect.
std::unique_ptr<Exception> TOLEDBCommand::CopyDialectError(const Exception& e) const {
  if (const auto* error = dynamic_cast<const EOLEDBError*>(&e)) return error->Clone();
  return nullptr;
}

void TOLEDBCommand::EndExecute(bool failed) {
  // The status interface is set only when the provider went asynchronous, so it tells whether this
  // call still has to release the interfaces that Execute left held.
  const bool async = static_cast<bool>(FISSAsynchStatus);
  FInProvider = false;
  if (async) {
    // The end of a non-blocking execution, on its worker.
    if (failed) DropParamAccessor();
    FISSAsynchStatus.Reset();
    ReleaseIntf();
  }
  const bool open = !failed && (FIUnknown || FIMultipleResults);
  // A statement with a result still open is executed, even when it is also prepared. Without one,
  // or after a failure, the command falls back to prepared or inactive.
  FCursorState = open ? TCursorState::csExecuted : FPrepared ? TCursorState::csPrepared : TCursorState::csInactive;
  TSqlCommand::EndExecute(failed);
  // Cleared last: once it is false another thread may start a new execution, so no state of this
  // one may be touched afterwards.
  if (async) FAsyncRunning.store(false, std::memory_order_release);
}

// A failed statement of the batch does not end it: its error is kept (and
// later ones chained to it), the remaining results are let go, and then it
// is raised.
bool TOLEDBCommand::GetNextResult() {
  // The previous rowset is let go first, as a provider may refuse the next result while it is
  // open.
  FIUnknown.Reset();
  std::unique_ptr<EOLEDBError> failure;
  // Results are counted only once an error is held. In a batch of an insert, a failing statement
  // and a select, the insert sets FRowsAffected, the failure is kept, the select is discarded and
  // the error is raised at the end.
  for (int drained = 0; FIMultipleResults && drained < kMaxDrainedResults; drained += failure ? 1 : 0) {
    // Once an error is held a break no longer ends the loop, so the statement's own error is the
    // one reported.
    if (BreakRequested() && !failure) throw EOLEDBError(DB_E_CANCELED, u"Operation canceled");
    DBROWCOUNT rows = -1;
    ComPtr<IUnknown> result;
    const HRESULT hr = FIMultipleResults->GetResult(nullptr, 0, IRowset::Iid, &rows, result.Put());
    if (hr == DB_S_NORESULT) break;
    try {
      Check(hr);
      // Information messages of each step reach the connection's handler.
      ProcessOLEDBError(FMSConnection, S_OK);
    } catch (const EOLEDBError& e) {
      failure = ChainRecordError(failure ? *failure : e, failure ? &e : nullptr);
      continue;
    }
    if (failure) continue;
    if (result) {
      FIUnknown = result;
      FRowsAffected = rows;
      return true;
    }
    // A step without a rowset, such as an update, only leaves its count and the loop moves on; a
    // negative count means none was given and keeps the earlier value.
    if (rows >= 0) FRowsAffected = rows;
  }
  FIMultipleResults.Reset();
  if (failure) failure->Raise();
  return false;
}

void TOLEDBCommand::ReleaseResults() {
  FIUnknown.Reset();
  FIMultipleResults.Reset();
}

void TOLEDBCommand::Close() {
  ReleaseResults();
  // While a statement is executing the state is left alone, since EndExecute sets it.
  if (FCursorState != TCursorState::csExecuting)
    FCursorState = FPrepared ? TCursorState::csPrepared : TCursorState::csInactive;
}

// The first cancel comes from the base class; the repeats cover one that reached the provider too
// early to take effect.
void TOLEDBCommand::BreakExec() {
  TSqlCommand::BreakExec();
  if (!tBreakingUnderLock) RepeatCancel();
}

void TOLEDBCommand::RequestBreak() {
  tBreakingUnderLock = true;
  try {
    TSqlCommand::RequestBreak();
  } catch (...) {
    tBreakingUnderLock = false;
    throw;
  }
  tBreakingUnderLock = false;
  // Repeats only after the base call has returned and the flag is cleared, so the waits happen
  // without holding the break lock.
  RepeatCancel();
}

void TOLEDBCommand::RepeatCancel() {
  for (int i = 0; i < kCancelRepeats && FInProvider; ++i) {
    // The sleep comes before the lock is taken, which lets the executing thread get the lock and
    // finish. Both conditions are tested again afterwards because the statement may have ended
    // during the sleep.
    std::this_thread::sleep_for(kCancelRepeatInterval);
    std::lock_guard lock(FBreakExecCS);
    if (!FInProvider || !FICommandText) return;
    // Unchecked: the statement may have ended meanwhile, and the first cancel's failure was reported.
    FICommandText->Cancel();
  }
}

// Checks without the parameter text, so the cancelling thread does not read the buffer the
// executing thread is working with. A null interface means there is nothing to cancel.
void TOLEDBCommand::BreakRequest() {
  // Called under the break lock, so the interface cannot be released meanwhile.
  if (FICommandText) OLEDBCheck(FMSConnection, FICommandText->Cancel());
}

// For the name GetOrders, no group and the schema dbo, the result is: exec
// sys.sp_procedure_params_managed N'GetOrders', 1, N'dbo', NULL.
WideString TOLEDBCommand::AzureProcParamsText(const WideString& name, const WideString& group,
                                             const WideString& schema) {
  auto literal = [](const WideString& text) { return u"N" + QuotedStr(text); };
  WideString groupNumber;
  for (char16_t c : group)
    if (c >= u'0' && c <= u'9') groupNumber += c;
  return u"exec sys.sp_procedure_params_managed " + literal(name) + u", " +
         (groupNumber.empty() ? WideString(u"1") : groupNumber) + u", " + literal(schema) + u", NULL";
}

// Reads the procedure's parameters from the server and appends them to FParams, without clearing
// what is there. The catalog in the name wins, then master when asked for, then the connection's
// database.
void TOLEDBCommand::DescribeProcParams(const WideString& name, bool useMaster) {
  WideString procName = name, overload;
  SplitProcOverload(procName, overload);
  TSQLObjectInfo parts;
  SQLInfo().SplitObjectName(procName, parts);
  const TMSSQLInfo info;
  const WideString catalog = !parts.Catalog.empty() ? info.NormalizeName(parts.Catalog, false, true)
                             : useMaster            ? WideString(u"master")
                                                    : FMSConnection->Database();
  const WideString schema = info.NormalizeName(parts.Schema, false, true);
  const WideString object = info.NormalizeName(parts.Name, false, true);
  if (FMSConnection->IsSQLAzureEdition()) {
    std::unique_ptr<TKdRecordSet> rows = FMSConnection->OpenRecordSet(AzureProcParamsText(object, overload, schema));
    if (rows) AddProcParams(*rows);
    return;
  }
  TOLEDBRecordSet rows;
  rows.SetConnection(FMSConnection);
  rows.SetIRowset(Connector().OpenSchemaRowset(
      DBSCHEMA_PROCEDURE_PARAMETERS,
      {Variant(object.starts_with(u"#") ? WideString(u"tempdb") : catalog), Variant(schema), Variant(object)}));
  rows.Open();
  AddProcParams(rows);
  rows.Close();
}

void TOLEDBCommand::AddProcParams(TKdRecordSet& rows) {
  const TMSProvider provider = FMSConnection->Provider();
  const TOLEDBConnector& connector = Connector();
  std::unique_ptr<uint8_t[]> record(rows.AllocRecBuf());
  // A column the rowset does not have gives an empty value, so the two sources of rows need not
  // have the same columns.
  auto value = [&rows, &record](const char16_t* column) {
    Variant v;
    if (TFieldDesc* field = rows.Fields().FindField(column)) rows.GetFieldAsVariant(*field, record.get(), v);
    return v;
  };
  for (rows.GetNextRecord(record.get()); !rows.Eof(); rows.GetNextRecord(record.get())) {
    const int32_t oleDBType = value(u"DATA_TYPE").AsInteger();
    uint16_t dataType = dtUnknown;
    // A type with no internal counterpart ends the description with an error instead of adding a
    // parameter that could not be bound. Parameters added from earlier rows stay in the list.
    if (!OLEDBTypeToInternalType(static_cast<uint16_t>(oleDBType), false, false, provider, dataType,
                                 FMSConnection->Options().WideMemos, true, 0, 0, FSensibleBCDMapping,
                                 CalcEnableFMTBCD(), CalcEnableBCD())) {
      char text[160];
      std::snprintf(text, sizeof text, "Unknown field type \"%s\" (OLE DB code = %Xh)",
                    Utf16ToUtf8(value(u"TYPE_NAME").AsString()).c_str(), oleDBType);
      throw Exception(text);
    }
    auto* param = static_cast<TMSParamDesc*>(AddParam());
    param->SetParamType(ParamTypeToDirection(value(u"PARAMETER_TYPE").AsInteger()));
    param->SetName(RemoveAtPrefix(value(u"PARAMETER_NAME").AsString()));
    param->SetDataType(dataType);
    const Variant length = value(u"CHARACTER_MAXIMUM_LENGTH");
    if (!length.IsNullOrEmpty()) param->SetSize(length.AsInteger());
    if (value(u"PARAMETER_HASDEFAULT").AsBoolean()) param->SetValue(value(u"PARAMETER_DEFAULT"));
    // A large output value the provider cannot stream goes in only.
    if (param->GetParamType() == TParamDirection::pdInputOutput && !connector.IsOutputLOBSupported() &&
        (dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo))
      param->SetParamType(TParamDirection::pdInput);
  }
}

// Builds the ODBC-style call text from FParams. For GetTotal;2 with a result parameter Res and an
// input Id, FSQL becomes {? = CALL GetTotal;2 (?)} and FUserSQL becomes {:Res = CALL GetTotal;2
// (:Id)}. Without needDescribe the parameters already in the list are used and no connection is
// opened.
void TOLEDBCommand::CreateProcCall(WideStringView name, bool needDescribe, bool) {
  if (FConnection == nullptr) throw Exception("Connection is not defined");
  if (needDescribe) {
    if (!FConnection->GetConnected()) FConnection->SetConnected(true);
    // Cleared first because the description only appends; old parameters would otherwise add
    // markers to the call.
    FParams.Clear();
    DescribeProcParams(WideString(name), false);
    // A system procedure named without its database lives in master.
    TSQLObjectInfo parts;
    SQLInfo().SplitObjectName(name, parts);
    const WideString upper = AsciiUpperCase(parts.Name);
    // The second lookup runs only when the first found no parameters and the name gives no
    // database, so a procedure described by the first lookup takes precedence over one in master.
    if (FParams.Count() == 0 && parts.Catalog.empty() && (upper.starts_with(u"SP_") || upper.starts_with(u"XP_")))
      DescribeProcParams(WideString(name), true);
  }
  WideString procName(name), overload;
  SplitProcOverload(procName, overload);
  // Names are quoted with double quotes where they need it.
  procName = TSQLInfo().QuoteIfNeed(procName);
  if (!overload.empty()) procName += u";" + overload;
  WideString markers, userMarkers, returnMarker, returnUser;
  for (int index = 0; index < FParams.Count(); ++index) {
    const TParamDesc& param = *FParams[index];
    const WideString shown = param.GetName().empty() ? WideString(u"?") : u":" + param.GetName();
    // The result parameter stands before CALL and is left out of the argument list. The remaining
    // markers follow the order of FParams, since unnamed markers are matched by position.
    if (param.GetParamType() == TParamDirection::pdResult) {
      returnMarker = u"? = ";
      returnUser = shown + u" = ";
      continue;
    }
    markers += markers.empty() ? u"?" : u", ?";
    userMarkers += (userMarkers.empty() ? u"" : u", ") + shown;
  }
  const WideString arguments = markers.empty() ? WideString() : u" (" + markers + u")";
  const WideString userArguments = userMarkers.empty() ? WideString() : u" (" + userMarkers + u")";
  FSQL = u"{" + returnMarker + u"CALL " + procName + arguments + u"}";
  FUserSQL = u"{" + returnUser + u"CALL " + procName + userArguments + u"}";
  FIsSProc = true;
}

}  // namespace tarnell

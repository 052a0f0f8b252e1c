// The request writers of the TDS 7 command context: SQL batches, the RPCs
// (sp_executesql, the prepared-statement procedures, stored procedures by
// name, the cursor procedures, the procedure-parameter query) and the
// transaction-manager requests. Each request is written into the write
// stream behind the 8 bytes of the packet header, starting with ALL_HEADERS
// from TDS 7.2 on.
#include <string>

#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsCommandContext.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsSQLRewriting.h"

namespace tarnell {

namespace {

// Indexed by procedure id: the order must match the TdsProcID values, because WriteProcID sends
// the same id either as a number or as the name found here. Ids start at 1, so entry 0 only fills
// the place; entry 10 is sp_executesql.
constexpr WideStringView ProcNames[] = {
    u"",
    u"sp_cursor",        u"sp_cursoropen",    u"sp_cursorprepare", u"sp_cursorexecute", u"sp_cursorprepexec",
    u"sp_cursorunprepare", u"sp_cursorfetch", u"sp_cursoroption",  u"sp_cursorclose",   u"sp_executesql",
    u"sp_prepare",       u"sp_execute",       u"sp_prepexec",      u"sp_prepexecrpc",   u"sp_unprepare",
};

constexpr char16_t StatementIDParamName[] = u"ReservedParamName_StatementID";
constexpr uint32_t UserTypeInt = 7;

}  // namespace

// The assertion keeps the index inside ProcNames: id 0 would give the empty filler entry, and ids
// beyond Unprepare have no entry.
WideStringView TdsProcName(int procID) {
  KD_ASSERT(procID >= 1 && procID <= TdsProcID::Unprepare, "Invalid procedure id");
  return ProcNames[procID];
}

void TTDS7CommandContext::SetNotification(bool enabled, WideString message, WideString service, int32_t timeout) {
  FNotification = enabled;
  FNotificationMessage = std::move(message);
  FNotificationService = std::move(service);
  FNotificationTimeout = timeout;
}

// Starts every request of this file. The hook is asked before the stream is reset, so nothing of
// the new request is written yet when it runs. Its text goes behind the headers and so ahead of
// whatever the caller writes next.
void TTDS7CommandContext::BeginRequest(const WideStringView* batch) {
  const WideString prefix = FProtocol->RequestHook() ? FProtocol->RequestHook()->BeforeRequest(batch) : WideString();
  FWriteStream->Reset();
  FWriteStream->SkipWriteData(TTDSProtocol::HeaderSize);
  WriteAllHeaders();
  if (!prefix.empty()) FWriteStream->WriteUnicodeString(prefix);
}

void TTDS7CommandContext::WriteAllHeaders() {
  if (TdsVersion() < TdsVersions::TDS72) return;
  TTDSWriteMemoryStream& ws = *FWriteStream;
  uint32_t notificationLength = 0;
  if (FNotification) {
    // The 14 fixed bytes are the header length (4), its type (2), the two string lengths (2 each)
    // and the timeout (4), which is left out unless positive. A message of 5 characters and a
    // service of 3 without a timeout give 14 + 16 - 4 = 26. This must stay in step with the writes
    // at the end of the method.
    notificationLength = static_cast<uint32_t>(
        14 + 2 * (FNotificationMessage.size() + FNotificationService.size()) - (FNotificationTimeout > 0 ? 0 : 4));
  }
  const TTDS7TransactionContext* transaction = FTds7Protocol->CurrentTransactionContext();
  // Both lengths count themselves: the transaction header is 4 + 2 + 8 + 4 = 18 bytes, and the
  // total adds its own 4. With a notification header of 26 bytes the total is 48.
  ws.WriteDWord(22 + notificationLength);  // total length
  ws.WriteDWord(18);                       // transaction descriptor header
  ws.WriteWord(2);
  ws.WriteInt64(transaction ? transaction->TransactionId : FTds7Protocol->RetainedTransactionId());
  ws.WriteDWord(1);  // outstanding requests
  if (!FNotification) return;
  ws.WriteDWord(notificationLength);
  ws.WriteWord(1);
  ws.WriteUS_VARCHARW(FNotificationMessage);
  ws.WriteUS_VARCHARW(FNotificationService);
  if (FNotificationTimeout > 0) ws.WriteDWord(static_cast<uint32_t>(FNotificationTimeout));
}

void TTDS7CommandContext::WriteProcName(WideStringView name) {
  // The length is sent in 2 bytes, so a name of 65,536 characters would otherwise go out with
  // length 0.
  if (name.size() > 0xFFFF) throw ETDSError(std::string_view("The procedure name is too long"));
  FWriteStream->WriteWord(static_cast<uint16_t>(name.size()));
  FWriteStream->WriteUnicodeString(name);
}

void TTDS7CommandContext::WriteProcID(int procID) {
  // Before TDS 7.1 the procedure is called by name. Later versions put 0xFFFF where the name
  // length would stand, which tells the server that a 2-byte id follows.
  if (TdsVersion() < TdsVersions::TDS71) {
    WriteProcName(TdsProcName(procID));
    return;
  }
  KD_ASSERT(procID >= 1 && procID <= TdsProcID::Unprepare, "Invalid procedure id");
  FWriteStream->WriteWord(0xFFFF);
  FWriteStream->WriteWord(static_cast<uint16_t>(procID));
}

// Counts the text in FReturnParamBase, which callers set to 0 before they write a request, since
// it stands ahead of the command's own parameters.
void TTDS7CommandContext::WriteQueryParam(WideStringView text) {
  TTDSParamRef query;
  InitParamRef(query, TTdsParamType::ptQuery, TdsParamStatus::Input, 0, TdsType::NTEXTTYPE);
  WriteParam(query, Variant(text));
  ++FReturnParamBase;
}

// Leaves FReturnParamBase alone, unlike WriteQueryParam, so SetProcedure counts the statement
// handle itself.
void TTDS7CommandContext::WriteIntParam(int32_t value, uint8_t status, WideStringView name) {
  TTDSParamRef ref;
  InitParamRef(ref, TTdsParamType::ptValue, status, UserTypeInt, TdsType::INTNTYPE);
  WriteParam(ref, Variant(value), name);
}

void TTDS7CommandContext::SendSQLBatch(WideStringView sql) {
  BeginRequest(&sql);
  FWriteStream->WriteUnicodeString(sql);
  SendPacket(TdsPacketType::SQLBatch, 0);
}

// A command with parameters goes as sp_executesql, one without as a plain batch. Both stop reading
// at the rows, which are left for the caller to fetch.
void TTDS7CommandContext::ExecuteSQL(bool fieldUpdateOnly) {
  if (FSQL.empty()) throw ETDSError(std::string_view("Command text was not set for the command object"));
  const bool named = TdsVersion() < TdsVersions::TDS72;
  if (!ParamRefs.empty()) {
    FReturnParamBase = 0;
    // The markers are renamed before anything is written, so the text, the
    // declaration list and the values agree on the names.
    const WideString& text = RequestText();
    // Only the description is wanted: the statement must not run with its
    // parameters, which are not given yet.
    const bool topZero = fieldUpdateOnly && !HasKeyword(text, {u"TOP"}, FParserClass);
    BeginRequest();
    WriteProcID(TdsProcID::ExecuteSql);
    FWriteStream->WriteWord(0);  // option flags
    if (topZero) WriteQueryParam(AddTopZero(text, FParserClass));
    else WriteQueryParam(text);
    WriteParamsDeclaration();
    WriteParamValues(named);
    SendPacket(TdsPacketType::RPC, 0);
  } else {
    const WideString& text = RequestText();
    const bool topZero = fieldUpdateOnly && !text.empty() && !HasKeyword(text, {u"TOP"}, FParserClass);
    if (topZero) SendSQLBatch(AddTopZero(text, FParserClass));
    else SendSQLBatch(text);
  }
  ReadResponseUntilRows();
}

// The handle is the first parameter of each of these procedures. When preparing, the whole
// response is read before the new handle is stored in preparedStatementID; executing and
// unpreparing leave the caller's value as it is.
void TTDS7CommandContext::SetProcedure(int procID, int32_t& preparedStatementID) {
  KD_ASSERT(procID >= 1 && procID <= TdsProcID::Unprepare, "Invalid procedure id");
  const bool prepares = procID == TdsProcID::Prepare || procID == TdsProcID::PrepExec ||
                        procID == TdsProcID::PrepExecRpc;
  const bool named = TdsVersion() < TdsVersions::TDS72;
  try {
    FReturnParamBase = 0;
    WideString text;
    if (prepares) text = RequestText();
    BeginRequest();
    WriteProcID(procID);
    FWriteStream->WriteWord(0);  // option flags
    WriteIntParam(preparedStatementID, TdsParamStatus::ByRef,
                  procID == TdsProcID::Execute ? WideStringView() : WideStringView(StatementIDParamName));
    ++FReturnParamBase;
    switch (procID) {
      case TdsProcID::Prepare:
        // Starts from the caller's handle, so that value is what gets stored back if the response
        // brings no new one.
        FLastStatementID = preparedStatementID;
        WriteParamsDeclaration();
        WriteQueryParam(text);
        WriteIntParam(1, TdsParamStatus::Input);  // options: return metadata
        break;
      case TdsProcID::PrepExec:
      case TdsProcID::PrepExecRpc:
        // handle, declarations, statement, then the values.
        FLastStatementID = preparedStatementID;
        WriteParamsDeclaration();
        WriteQueryParam(text);
        WriteParamValues(named);
        break;
      case TdsProcID::Execute:
        WriteParamValues(named);
        break;
      case TdsProcID::Unprepare:
        FLastStatementID = -1;
        break;
      default:
        break;
    }
    // Set only while this request's response is read. Both the normal and the failing path clear
    // it, so the state does not leak into the next request.
    FWaitingForStatementID = true;
    FNonBlocking = false;
    SendPacket(TdsPacketType::RPC, 0);
    ReadResponseUntilRows();
    if (prepares) {
      // The handle comes back in a RETURNVALUE after any metadata.
      std::vector<TTDSFieldInfo> kept = std::move(Fields);
      // A moved-from vector has no guaranteed content, so it is emptied before more tokens are
      // read. The metadata already received is put back afterwards.
      Fields.clear();
      ProcessWholeResponse();
      Fields = std::move(kept);
      preparedStatementID = FLastStatementID;
    }
    FWaitingForStatementID = false;
  } catch (...) {
    FWaitingForStatementID = false;
    // After a failed prepare the caller holds -1 and not a stale handle. A failed execute or
    // unprepare does not touch it.
    if (prepares) preparedStatementID = -1;
    throw;
  }
}

// No parameter is written ahead of the command's own, so FReturnParamBase stays 0. The status is
// cleared so that one from an earlier call cannot remain.
void TTDS7CommandContext::ExecStoredProcedure(WideStringView procName) {
  FReturnParamBase = 0;
  FReturnStatus = 0;
  BeginRequest();
  WriteProcName(procName);
  FWriteStream->WriteWord(0);  // option flags
  WriteParamValues(false);
  SendPacket(TdsPacketType::RPC, 0);
  ReadResponseUntilRows();
}

// The procedure called is the command's own text; `name` is only its first argument, followed by
// the overload number and two nulls.
void TTDS7CommandContext::SpParamsSetProcedure(WideStringView name, int32_t overloadNum) {
  FReturnParamBase = 0;
  const WideString procName = RequestText();
  BeginRequest();
  WriteProcName(procName);
  FWriteStream->WriteWord(0);  // option flags
  TTDSParamRef text;
  InitParamRef(text, TTdsParamType::ptValue, TdsParamStatus::Input, 0, TdsType::NVARCHARTYPE);
  WriteParam(text, Variant(name));
  WriteIntParam(overloadNum, TdsParamStatus::Input);
  WriteParam(text, Variant::Null());
  WriteParam(text, Variant::Null());
  SendPacket(TdsPacketType::RPC, 0);
  ReadResponseUntilRows();
}

// Parameters from valuesFromIdx on are always written with names, those before it only below TDS
// 7.2. With 6 parameters and valuesFromIdx 4, indexes 0 to 3 go first and then 4 and 5; with
// valuesFromIdx 6 the second part is skipped. The result is the procedure's return status, 0 if
// none arrives.
int32_t TTDS7CommandContext::CursorProc(int procID, uint16_t optionsFlag, int valuesFromIdx) {
  const bool named = TdsVersion() < TdsVersions::TDS72;
  FReturnParamBase = 0;
  FReturnStatus = 0;
  BeginRequest();
  WriteProcID(procID);
  FWriteStream->WriteWord(optionsFlag);
  if (valuesFromIdx <= 0) {
    WriteParamValues(named);
  } else {
    WriteParamValues(named, 0, valuesFromIdx - 1);
    if (valuesFromIdx < static_cast<int>(ParamRefs.size())) WriteParamValues(true, valuesFromIdx);
  }
  SendPacket(TdsPacketType::RPC, 0);
  ReadResponse();
  return static_cast<int32_t>(FReturnStatus);
}

void TTDS7CommandContext::TransactionManagerRequest(uint16_t requestType, uint8_t isolationLevel,
                                                    const Bytes& buffer, WideStringView name) {
  // Types 2 to 4 are refused, and those from Begin on also need TDS 7.2.
  KD_ASSERT(requestType <= TdsTransactionRequest::Save && (requestType < 2 || requestType > 4),
            "Invalid transaction request type");
  KD_ASSERT(requestType < TdsTransactionRequest::Begin || FProtocol->TdsVersion() >= TdsVersions::TDS72,
            "Transaction requests need TDS 7.2");
  // Transaction and savepoint names go as a 1-byte length in bytes and the
  // UTF-16 text, as the protocol defines them (not as a B_VARCHAR character count).
  if (name.size() * 2 > 0xFF) throw ETDSError(std::string_view("The transaction or savepoint name is too long"));
  const auto writeName = [&] { FWriteStream->WriteB_VARBYTE(name.data(), static_cast<ptrdiff_t>(name.size() * 2)); };
  BeginRequest();
  FWriteStream->WriteWord(requestType);
  switch (requestType) {
    case TdsTransactionRequest::GetDTCAddress:
      FWriteStream->WriteWord(0);
      break;
    case TdsTransactionRequest::PropagateTransaction:
      // An empty buffer is sent as a bare 2-byte zero length.
      if (buffer.empty())
        FWriteStream->WriteWord(0);
      else
        FWriteStream->WriteUS_VARBYTE(buffer.data(), buffer.size());
      break;
    case TdsTransactionRequest::Begin:
      FWriteStream->WriteByte(isolationLevel);
      writeName();
      break;
    // A name passed with a commit is not sent, though its length has been checked above.
    case TdsTransactionRequest::Commit:
      FWriteStream->WriteByte(0);  // no name
      FWriteStream->WriteByte(0);  // flags
      break;
    case TdsTransactionRequest::Rollback:
      writeName();
      FWriteStream->WriteByte(0);  // flags
      break;
    case TdsTransactionRequest::Save:
      writeName();
      break;
    default:  // promote: no payload
      break;
  }
  SendPacket(TdsPacketType::TransMgrReq, 0);
  ProcessWholeResponse();
}


}  // namespace tarnell

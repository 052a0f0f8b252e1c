#include "sqlserver/TdsCommandContext.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/KdCommand.h"
#include "core/KdStrings.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsWatchdog.h"

namespace tarnell {

namespace {

constexpr uint64_t PlpNull = ~uint64_t{0};
constexpr uint64_t PlpUnknownLength = ~uint64_t{0} - 1;
constexpr uint64_t MaxValueLength = 0x7FFFFFFF;
constexpr int MaxTimeScale = 7;
constexpr int MaxDecimalPrecision = 38;
constexpr char16_t StatementIDName[] = u"ReservedParamName_StatementID";
// Room reserved ahead for a value of announced length; the rest grows with
// the bytes that actually arrive, so a false length costs no memory.
constexpr size_t MaxReserve = size_t{1} << 20;
constexpr char UnexpectedEnd[] = "Unexpected end of the server's response";

// Appends `count` bytes of the stream to `buf` as they arrive.
void AppendFromStream(TTDSReadMemoryStream& stream, Bytes& buf, size_t count) {
  while (count > 0) {
    if (stream.Unread() == 0) stream.PeakByte();  // waits for the next packet
    const size_t n = std::min(count, stream.Unread());
    const size_t at = buf.size();
    buf.resize(at + n);
    stream.Read(buf.data() + at, static_cast<ptrdiff_t>(n));
    count -= n;
  }
}

std::string TypeName(const TTDSFieldInfo& field) { return std::string((*field.TypeDetails).Name); }

// The bytes of a time of day at a scale: 3 up to scale 2, 4 up to 4, 5 up to 7.
uint32_t TimeLength(uint16_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Value sizes beside NULL that a column's type allows; anything else would
// make a decoder read past the value or misread it. UTF-16 text comes in
// whole code units: an odd length would put every later value a byte off.
bool CellLengthFits(const TTDSFieldInfo& field, uint32_t len) {
  if (field.TypeDetails->LengthSubstitutes) return len == field.Length;
  if (field.TypeDetails->IsNCharType) return len % 2 == 0;
  switch (field.TdsFieldType) {
    case TdsType::GUIDTYPE:
      return len == 16;
    case TdsType::DATENTYPE:
      return len == 3;
    case TdsType::TIMENTYPE:
      return len == TimeLength(field.Scale);
    case TdsType::DATETIME2NTYPE:
      return len == TimeLength(field.Scale) + 3;
    case TdsType::DATETIMEOFFSETNTYPE:
      return len == TimeLength(field.Scale) + 5;
    case TdsType::DECIMALNTYPE:
    case TdsType::NUMERICNTYPE:
      return len == 5 || len == 9 || len == 13 || len == 17;
    default:
      return true;
  }
}

[[noreturn]] void RaiseWrongLength(const TTDSFieldInfo& field, uint64_t length) {
  RaiseProtocolError("Wrong data length " + std::to_string(length) + " of column \"" + Utf16ToUtf8(field.Name) +
                     "\" of type " + TypeName(field));
}

[[noreturn]] void RaiseWrongIndex(int64_t index) {
  throw ETDSError("ParamIdx " + std::to_string(index) + " param is pdInput or wrong index");
}

}  // namespace

// ---- TTDSRequestOwner ----

namespace {
thread_local TTDSRequestOwner* CurrentRequestOwner = nullptr;
}  // namespace

TTDSRequestOwner* TTDSRequestOwner::Current() noexcept { return CurrentRequestOwner; }

TTDSRequestOwnerScope::TTDSRequestOwnerScope(TTDSRequestOwner* owner) noexcept {
  if (CurrentRequestOwner != nullptr) return;
  CurrentRequestOwner = owner;
  FSet = true;
}

TTDSRequestOwnerScope::~TTDSRequestOwnerScope() {
  if (FSet) CurrentRequestOwner = nullptr;
}

// ---- TTDSCommandContext ----

TTDSCommandContext::TTDSCommandContext(TTDSProtocol* protocol)
    : TTDSCommandContext(protocol, std::make_unique<TTDSWriteMemoryStream>()) {}

TTDSCommandContext::TTDSCommandContext(TTDSProtocol* protocol, std::unique_ptr<TTDSWriteMemoryStream> writeStream)
    : FReadStream(std::make_unique<TTDSReadMemoryStream>([this](TTDSReadMemoryStream&) { DoReadData(); })),
      FWriteStream(std::move(writeStream)),
      FProtocol(protocol) {}

TTDSCommandContext::~TTDSCommandContext() {
  if (FOwner != nullptr) FOwner->Release(*this);
  ReleaseSession();
}

void TTDSCommandContext::SetProtocol(TTDSProtocol* value) {
  if (value != FProtocol) ReleaseSession();
  FProtocol = value;
}

void TTDSCommandContext::ReleaseSession() noexcept {
  if (FSMPSessionInfo == nullptr) return;
  FSMPSessionInfo->InUse = false;
  FSMPSessionInfo.reset();
}

int TTDSCommandContext::SessionForRequest(uint8_t packetType) {
  const bool loginPacket = packetType >= TdsPacketType::Login7 && packetType <= TdsPacketType::PreLogin;
  if (loginPacket || !FProtocol->ConnectionSettings().MultipleActiveResultSets) return -1;
  // A session of a multiplexer that has gone with its transport is dropped.
  if (FSMPSessionInfo != nullptr && !FProtocol->OwnsSessionInfo(*FSMPSessionInfo)) ReleaseSession();
  if (FSMPSessionInfo == nullptr) FSMPSessionInfo = FProtocol->GetSMPSessionInfo(FComponent);
  return FSMPSessionInfo->SID;
}

void TTDSCommandContext::AcknowledgeCut() {
  FWaitingCancelToken = false;
  FFinalDoneRead = true;
  FDoneStatus = TdsDoneStatus::Attention;
  FCutByAttention = true;
  FAtTokenStart = false;
  FCurrentIsRowDataToken = false;
  FNextResultFound = false;
  FHasMoreResult = false;
  FReadStream->Reset();
}

void TTDSCommandContext::DropUnread() noexcept {
  FIsLastPacket = true;
  FFinalDoneRead = true;  // nothing more is read of this response
  FCurrentIsRowDataToken = false;
  FReadStream->Reset();
}

void TTDSCommandContext::DropConnection(const ETDSProtocolError& error) noexcept {
  DropUnread();
  FCutShort = true;
  FWaitingCancelToken = false;
  if (FProtocol == nullptr) return;
  CloseTransport("the connection was closed after the server's answer broke the protocol", error.Message());
}

void TTDSCommandContext::CloseTransport(std::string_view reason, const WideString& detail) noexcept {
  try {
    FProtocol->AbortTransport(std::string(reason) + ": " + Utf16ToUtf8(detail));
  } catch (...) {
    FProtocol->AbortTransport();  // the text could not be made: closed all the same
  }
}

void TTDSCommandContext::SendPacket(uint8_t packetType, uint8_t status) {
  if (TTDSRequestOwner* owner = TTDSRequestOwner::Current()) owner->Adopt(*this);
  FSentPacketType = packetType;
  FIsLastPacket = false;
  FFinalDoneRead = false;
  FAnsweredBeforeAttention = false;
  const int sessionID = SessionForRequest(packetType);
  if (FSMPSessionInfo != nullptr) FSMPSessionInfo->IsLastPacket = false;
  FProtocol->WritePackets(packetType, status, sessionID, FComponent, *FWriteStream);
  bool attentionLost = false;
  {
    std::lock_guard lock(FCancelLock);
    FResponseDue = true;
    try {
      if (FAttentionDeferred) SendAttentionLocked();
    } catch (...) {
      attentionLost = true;
    }
  }
  // The request's own thread could not write the attention behind it: the
  // link is broken, and reported as the broken link it is.
  if (attentionLost) FProtocol->TransportFailed(FComponent);
}

void TTDSCommandContext::ReadPacket(bool skipData) {
  if (FReadWatcher != nullptr) std::exchange(FReadWatcher, nullptr)->BeforeTransportRead();
  Guarded([&] {
    try {
      bool endOfMessage = false;
      FRecvPacketType = FProtocol->ReadTdsPacket(*FReadStream, SessionID(), skipData, FComponent, &endOfMessage);
      FIsLastPacket = endOfMessage;
      if (FSMPSessionInfo != nullptr) FSMPSessionInfo->IsLastPacket = endOfMessage;
      if (FIsLastPacket) {
        std::lock_guard lock(FCancelLock);
        FResponseDue = false;
      }
    } catch (...) {
      FIsLastPacket = true;
      // No outcome depends on this today: after a lost link every later call
      // fails 08S01 before it reads. It is kept so that the response reads as
      // ended with nothing left, not as a cut tail that a path reading the
      // buffer without the transport (a close skipping results) would decode.
      if (FProtocol->LinkLost()) {
        DropUnread();
        FCutShort = true;
      }
      throw;
    }
  });
}

void TTDSCommandContext::DoReadData() {
  // Past the end of the response there is nothing to wait for, except the
  // acknowledgement of an attention, which may come as a message of its own.
  if (FIsLastPacket && !FWaitingCancelToken) RaiseProtocolError(UnexpectedEnd);
  const size_t unreadBefore = FReadStream->Unread();
  ReadPacket(false);
  // Once the server sees an attention it may end its response inside a
  // token: a last packet that holds nothing but the acknowledging DONE ends
  // the token being read as well.
  if (!FWaitingCancelToken || FAtTokenStart || !FIsLastPacket) return;
  const size_t doneSize = FProtocol->TdsVersion() < TdsVersions::TDS72 ? 9 : 13;
  if (FReadStream->Unread() - unreadBefore != doneSize) return;
  const uint8_t* done = FReadStream->GetBuffer() + FReadStream->WritePosition() - doneSize;
  if (done[0] == TdsToken::DONE && (done[1] & TdsDoneStatus::Attention)) throw TAttentionCut{};
}

void TTDSCommandContext::ReadAllPackets() {
  // Nothing when the response has already arrived whole (a prepare reads up
  // to its rows first, then the rest).
  while (!FIsLastPacket) ReadPacket(false);
}

void TTDSCommandContext::ReadNextMessage() {
  do ReadPacket(false);
  while (!FIsLastPacket);
}

void TTDSCommandContext::ReadResponse() {
  if (FNonBlocking && !FRequestResultSet) return;
  FReadStream->Reset();
  ReadAllPackets();
  ParseResponse();
}

void TTDSCommandContext::ReadResponseOnWorker() {
  FReadStream->Reset();
  ReadAllPackets();
  ParseResponse();
}

void TTDSCommandContext::ReadResponseUntilRows() {
  if (FNonBlocking && !FRequestResultSet) return;
  FReadStream->Reset();
  FCurrentIsRowDataToken = false;
  // The token loop pulls further packets itself, so where it stops never
  // depends on how the server cut the response into packets.
  if (!FIsLastPacket) ReadPacket(false);
  ParseResponse();
}

void TTDSCommandContext::ParseResponse() {
  FRowDataTokenFound = false;
  FNextResultFound = false;
  FHasMoreResult = false;
  ReadTokens();
}

void TTDSCommandContext::ProcessWholeResponse() {
  ReadAllPackets();
  while (!FIsLastPacket || FReadStream->Unread() > 0) {
    ReadTokens();
    // Nobody takes rows here: they are read and dropped so the loop never
    // takes a value byte for a token.
    if (FCurrentIsRowDataToken) {
      Guarded([&] { ReadRowValues(FTmpValues, true); });
      FCurrentIsRowDataToken = false;
    }
    FNextResultFound = false;
  }
  // An empty response, or one that ends with a row, lacks its final DONE.
  Guarded([&] { CheckResponseEnd(); });
}

void TTDSCommandContext::ReadTokens() {
  ReadTokenLoop();
  ReportServerErrors();
}

void TTDSCommandContext::ReadTokensAfterRow(bool keepError) {
  ReadTokenLoop();
  // An error is kept only where it ends the rows; between two rows it is raised as it comes.
  if (!keepError || (FCurrentIsRowDataToken && !FNextResultFound)) {
    ReportServerErrors();
    return;
  }
  try {
    ReportServerErrors();
  } catch (...) {
    FErrorAfterRow = std::current_exception();
  }
}

void TTDSCommandContext::ReadTokenLoop() {
  FServerErrorContextArray.clear();
  FCutAfterErrors = nullptr;
  try {
    Guarded([&] {
      bool stop = false;
      while (ReadsOn(stop)) {
        FAtTokenStart = true;
        FCurrentToken = FReadStream->ReadByte();
        FAtTokenStart = false;
        FFinalDoneRead = false;
        ProcessToken(stop);
      }
      CheckResponseEnd();
    });
  } catch (...) {
    // The reply was cut (or the link lost) after server errors had arrived
    // whole: they are the statement's outcome, and the cut comes after them.
    if (FServerErrorContextArray.empty()) throw;
    FCutAfterErrors = std::current_exception();
  }
}

void TTDSCommandContext::ReportServerErrors() {
  const std::exception_ptr cut = std::exchange(FCutAfterErrors, nullptr);
  if (FServerErrorContextArray.empty()) return;
  GiveUpAfterFatalError();
  try {
    if (FProtocol->OnServerError()) FProtocol->OnServerError()(FServerErrorContextArray, FComponent);
  } catch (const EAbort&) {
    // The connection's error hook let the errors pass: the cut still fails the read.
    if (cut) std::rethrow_exception(cut);
    throw;
  } catch (...) {
    if (cut) AddFollowingFailure(cut);
    throw;
  }
  if (cut) std::rethrow_exception(cut);
}

void TTDSCommandContext::GiveUpAfterFatalError() {
  const auto fatal = std::find_if(FServerErrorContextArray.begin(), FServerErrorContextArray.end(),
                                  [](const TTDSServerErrorContext& m) { return m.EndsSession(); });
  if (fatal == FServerErrorContextArray.end()) return;
  // The server ends the connection after such an error: nothing more goes on
  // it, and every later request says why.
  const std::string reason = "the connection was closed after the server's error of severity " +
                             std::to_string(fatal->SeverityClass);
  CloseTransport(reason, fatal->MsgText);
}

bool TTDSCommandContext::ReadsOn(bool stop) const {
  // An attention may go from another thread at any moment, also after the
  // loop stopped at a row: the row's values come next in the stream, and are
  // ReadRow's. The rest of the response is drained once they are taken.
  if (stop) return FWaitingCancelToken && !FCurrentIsRowDataToken;
  return !FIsLastPacket || FReadStream->Unread() > 0 || FWaitingCancelToken;
}

void TTDSCommandContext::CheckResponseEnd() {
  // A response that stops without its final DONE (an empty message among
  // them) is cut short: taken as complete, it would pass for a success while
  // the rest of it waits in the socket for the next request.
  if (ResponseRead() && !FWaitingCancelToken && !FFinalDoneRead)
    RaiseProtocolError("The server's response ended without its final DONE");
}

void TTDSCommandContext::DrainToAttention() {
  // A server that neither acknowledges nor closes the connection is left
  // (the transport closed), not waited for.
  TTDSWatchdog deadline(TdsDrainDeadlineSeconds, [this] {
    if (FProtocol != nullptr) FProtocol->AbortTransport("the connection was closed after an attention went unanswered");
  });
  const size_t doneSize = FProtocol->TdsVersion() < TdsVersions::TDS72 ? 9 : 13;
  while (FWaitingCancelToken) {
    FReadStream->Reset();
    ReadPacket(false);
    const size_t unread = FReadStream->Unread();
    if (!FIsLastPacket || unread < doneSize) continue;
    FReadStream->SkipReadData(unread - doneSize);
    const uint8_t token = FReadStream->ReadByte();
    const uint16_t status = FReadStream->ReadWord();
    if (token == TdsToken::DONE && (status & TdsDoneStatus::Attention)) {
      FDoneStatus = status;
      FWaitingCancelToken = false;
      FFinalDoneRead = true;
    }
  }
  FReadStream->Reset();
  FCurrentIsRowDataToken = false;
  FNextResultFound = false;
  FHasMoreResult = false;
}

void TTDSCommandContext::SkipResponse() {
  // (Most often the response was read whole: the link is not looked at.)
  bool givenUp = (!FIsLastPacket || FReadStream->Unread() > 0 || FWaitingCancelToken) && SessionGivenUp();
  if (FWaitingCancelToken && !givenUp) {
    DrainToAttention();
    return;
  }
  std::exception_ptr serverError;
  bool read = false;
  for (bool more = true; more;) {
    if (givenUp) {
      DropUnread();
      FWaitingCancelToken = false;
      break;
    }
    try {
      if (FCurrentIsRowDataToken) {
        read = true;
        Guarded([&] { ReadRowValues(FTmpValues, true); });
        FCurrentIsRowDataToken = false;
      }
      FNextResultFound = false;
      more = !FIsLastPacket || FReadStream->Unread() > 0 || FWaitingCancelToken;
      // A response read here that ends with a row lacks its final DONE: it was cut.
      if (more) {
        read = true;
        ReadTokens();
      } else if (read) {
        Guarded([&] { CheckResponseEnd(); });
      }
    } catch (...) {
      // The server's errors are reported after the tokens that carry them:
      // the rest is read on, and the first failure is the one told. One that
      // gave the session up (a lost link, a broken protocol, a fatal error)
      // ends the reading, and follows a server error told first: a cut
      // reply is never told complete.
      givenUp = SessionGivenUp();
      if (!serverError) serverError = std::current_exception();
      else if (givenUp) AddFollowingFailure(serverError, SessionLoss(std::current_exception()));
    }
  }
  if (serverError) std::rethrow_exception(serverError);
}

std::exception_ptr TTDSCommandContext::SessionLoss(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const ETDSError& e) {
    const bool statementErrors = !e.Messages.empty() && std::none_of(e.Messages.begin(), e.Messages.end(),
                                                                     [](const auto& m) { return m.EndsSession(); });
    if (!statementErrors) return failure;
    for (const std::exception_ptr& following : e.Following())
      if (std::exception_ptr loss = SessionLoss(following)) return loss;
    return nullptr;
  } catch (const EAbort&) {
    return nullptr;
  } catch (...) {
    return failure;
  }
}

bool TTDSCommandContext::SessionGivenUp() const noexcept { return FProtocol == nullptr || FProtocol->LinkLost(); }

bool TTDSCommandContext::ResponseGivenUp() {
  if (!SessionGivenUp()) return false;
  DropUnread();
  FWaitingCancelToken = false;
  if (FCutShort && FProtocol != nullptr) FProtocol->RaiseLinkLost(FComponent);
  return true;
}

void TTDSCommandContext::FlushResponse() {
  while (!FIsLastPacket) ReadPacket(true);
}

bool TTDSCommandContext::ReadRow(std::vector<TTDSCellValue>& cells, bool skipValue) {
  return TakeRow([&] { ReadRowValues(cells, skipValue); });
}

bool TTDSCommandContext::ReadNullBitmap(size_t count) {
  if (FCurrentToken != TdsToken::NBCROW) return false;
  FNullBitmap.resize((count + 7) / 8);
  FReadStream->Read(FNullBitmap.data(), static_cast<ptrdiff_t>(FNullBitmap.size()));
  return true;
}

void TTDSCommandContext::ReadRowValues(std::vector<TTDSCellValue>& cells, bool skipValue) {
  const size_t count = Fields.size();
  cells.resize(count);
  const bool hasNullBitmap = ReadNullBitmap(count);
  for (size_t i = 0; i < count; ++i) {
    TTDSCellValue& cell = cells[i];
    if (hasNullBitmap && IsNullByBitmap(i)) {
      cell.IsNull = true;
      cell.IsPLP = false;
      cell.Buf.clear();
      continue;
    }
    ReadCellValue(Fields[i], cell, skipValue);
  }
}

int TTDSCommandContext::PeekNextToken() {
  if (ResponseRead()) return -1;
  return FReadStream->PeakByte();
}

void TTDSCommandContext::Clear() {
  FWaitingCancelToken = false;
  FNeedProcessRowDataToken = false;
  FCurrentIsRowDataToken = false;
  FIsQuery = false;
  Fields.clear();
  TableNames.clear();
  FTmpValues.clear();
  FRowsAffected = -1;  // until a DONE brings a count (DDL and SET bring none)
  if (FReadStream->Unread() == 0) FReadStream->Clear();
}

void TTDSCommandContext::ClearAll() {
  Clear();
  // A new execution: the last response's DONE (an attention's acknowledgement
  // among them) must not mark this one as cancelled.
  FDoneStatus = 0;
  FStatementRowsAffected = -1;
  FResponseRowsAffected = -1;
  FStatementsEnded = 0;
  FTextInProcedure = false;
  DropCountResults();
  FHasMoreResult = false;
  FNextResultFound = false;
  FRowDataTokenFound = false;
  FErrorAfterRow = nullptr;
  FCutShort = false;
  std::lock_guard lock(FCancelLock);
  FResponseDue = false;
  FAttentionDeferred = false;
}

bool TTDSCommandContext::TakeCountResult(int64_t& rows) {
  if (FCountResults.empty()) return false;
  rows = FCountResults.front();
  FCountResults.pop_front();
  return true;
}

void TTDSCommandContext::Cancel() {
  std::lock_guard lock(FCancelLock);
  if (FWaitingCancelToken) return;
  if (FResponseDue) SendAttentionLocked();
  else FAttentionDeferred = true;
}

bool TTDSCommandContext::DropDeferredAttention() {
  std::lock_guard lock(FCancelLock);
  return std::exchange(FAttentionDeferred, false);
}

void TTDSCommandContext::SendAttentionLocked() {
  FAttentionDeferred = false;
  FWaitingCancelToken = true;
  // Neither the write stream nor the packet state is touched: the owner may
  // be writing or reading on its own thread.
  try {
    FProtocol->SendAttention(0, SessionID(), FComponent);
  } catch (...) {
    FWaitingCancelToken = false;
    throw;
  }
}

void TTDSCommandContext::ReadServerMessage(size_t tokenEnd) {
  TTDSServerErrorContext message;
  message.ErrorCode = FReadStream->ReadDWord();
  message.ErrorState = FReadStream->ReadInt8();
  message.SeverityClass = FReadStream->ReadByte();
  message.MsgText = FReadStream->ReadUS_VARCHAR();
  message.ServerName = FReadStream->ReadB_VARCHAR();
  message.ProcName = FReadStream->ReadB_VARCHAR();
  // The line number is 2 bytes before TDS 7.2 and 4 bytes after. In answer to a
  // login the version is not settled until LOGINACK (an older server answers a
  // newer request in its own form), so the width is what the token length leaves.
  const size_t consumed = FReadStream->Consumed();
  const size_t lineWidth = tokenEnd > consumed ? tokenEnd - consumed : 0;
  if (lineWidth == 4)
    message.LineNumber = FReadStream->ReadInt32();
  else if (lineWidth == 2)
    message.LineNumber = FReadStream->ReadInt16();
  else
    RaiseProtocolError("Token " + HexText(FCurrentToken, 2) + " has a line number of " + std::to_string(lineWidth) +
                       " bytes");
  message.Statement = FStatementsEnded;
  if (message.IsError())
    FServerErrorContextArray.push_back(std::move(message));
  else if (FProtocol->OnServerInfo())
    FProtocol->OnServerInfo()(message, FComponent);
}

void TTDSCommandContext::ProcessDone(bool& stop) {
  const uint8_t token = FCurrentToken;
  const uint16_t status = FReadStream->ReadWord();
  const uint16_t curCmd = FReadStream->ReadWord();
  // The count is unsigned on the wire; one past the signed range stops at its end.
  const int64_t rowCount = FProtocol->TdsVersion() < TdsVersions::TDS72
                               ? int64_t{FReadStream->ReadDWord()}
                               : int64_t(std::min<uint64_t>(FReadStream->ReadUInt64(), INT64_MAX));
  // The attention bit ends a cancel; without one outstanding it would report
  // a statement stopped that in fact ran.
  if ((status & TdsDoneStatus::Attention) && !FWaitingCancelToken)
    RaiseProtocolError("The server acknowledged an attention that was not sent");
  const bool counted = (status & TdsDoneStatus::Count) != 0;
  FIsQuery = FIsQuery || (curCmd == TdsCurCmdSelect && counted);
  FDoneStatus = status;
  if (counted && (!FIsQuery || (FRowDataTokenFound && FNeedProcessRowDataToken))) FRowsAffected = rowCount;
  // A statement without rows between results keeps its count even where the
  // loop runs on through its DONE while a result is current.
  if (counted && curCmd != TdsCurCmdSelect) FStatementRowsAffected = rowCount;
  if (token != TdsToken::DONEPROC) {
    ++FStatementsEnded;
    if (counted && curCmd != TdsCurCmdSelect)
      FResponseRowsAffected = AddRowCount(FResponseRowsAffected, rowCount);
  }
  // A row set's own count is no result of its own; a SELECT that returns no
  // rows (one into a table) counts as any other statement. A statement that
  // failed is a result by its error alone: the columns it described before
  // it failed, no row sent, open no result (a row set of nothing would stand
  // between its error and the next statement's result).
  const bool failed = (status & TdsDoneStatus::Error) != 0;
  if (failed && token != TdsToken::DONEPROC && !FRowDataTokenFound) {
    Fields.clear();
    TableNames.clear();
    FIsQuery = false;
  }
  if (FCountsAreResults && EndsBatchStatement(token) && counted && !failed &&
      (curCmd != TdsCurCmdSelect || Fields.empty()))
    FCountResults.push_back(rowCount);
  FNeedProcessRowDataToken = false;
  FHasMoreResult = (status & TdsDoneStatus::More) != 0;
  FFinalDoneRead = !FHasMoreResult;
  // The request's answer ended before the acknowledgement of an attention
  // (a final DONE that reports neither the attention nor an error).
  if (FFinalDoneRead && token != TdsToken::DONEINPROC && FWaitingCancelToken &&
      !(status & (TdsDoneStatus::Attention | TdsDoneStatus::Error)))
    FAnsweredBeforeAttention = true;
  if (token != TdsToken::DONEINPROC && FHasMoreResult) FNextResultFound = FRowDataTokenFound;
  if (status & TdsDoneStatus::Attention) FWaitingCancelToken = false;

  const bool inResult = FIsQuery && !Fields.empty();
  if (!inResult && FHasMoreResult && StopsAfterStatement(EndsBatchStatement(token) && failed)) {
    stop = true;
    return;
  }
  if (token == TdsToken::DONEINPROC) {
    // A result inside a procedure ends here. The rows stop before what
    // belongs to the next result: its metadata, and the messages that come
    // first (read with it, or alone after the last result).
    if (inResult) {
      const int next = PeekNextToken();
      stop = next == TdsToken::COLMETADATA || next == TdsToken::INFO || next == TdsToken::ERROR;
    }
    return;
  }
  if (!inResult) return;
  stop = true;
  if (FHasMoreResult) {
    const int next = PeekNextToken();
    if (next == TdsToken::ENVCHANGE || next > 0xFC) {
      FNextResultFound = false;
      stop = false;
    }
  }
}

bool TTDSCommandContext::StopsAfterStatement(bool failed) {
  if (!FCountsAreResults) return false;
  // A failed batch statement's error is its result: what follows is the next call's.
  if (failed) return true;
  if (FCountResults.empty()) return false;
  // Counts kept come before what follows them: a row set, and the messages
  // of a later statement (the failure among them).
  const int next = PeekNextToken();
  return next == TdsToken::COLMETADATA || next == TdsToken::INFO || next == TdsToken::ERROR;
}

void TTDSCommandContext::RaiseUnknownToken() const {
  RaiseProtocolError("Unknown Token " + HexText(FCurrentToken, 2));
}

void TTDSCommandContext::RaiseNotImplementedToken() const {
  RaiseProtocolError("Token " + HexText(FCurrentToken, 2) + " Not implemented yet");
}

// ---- TTDS7CommandContext ----

TTDS7CommandContext::TTDS7CommandContext(TTDSProtocol* protocol)
    : TTDSCommandContext(protocol, std::make_unique<TTDS7WriteMemoryStream>()) {
  FTdsTypeToDetails = &Tds7TypeToDetails;
  SetProtocol(protocol);
}

void TTDS7CommandContext::SetProtocol(TTDSProtocol* value) {
  TTDSCommandContext::SetProtocol(value);
  FTds7Protocol = dynamic_cast<TTDS7Protocol*>(value);
  KD_ASSERT(value == nullptr || FTds7Protocol != nullptr, "a TDS 7 context needs a TDS 7 protocol");
}

uint32_t TTDS7CommandContext::TdsVersion() const { return FProtocol->TdsVersion(); }

void TTDS7CommandContext::ProcessToken(bool& stop) {
  const uint8_t token = FCurrentToken;
  if (token <= 0x21) RaiseProtocolError("Token " + HexText(token, 2) + " below minimal");
  const bool isRow = token == TdsToken::ROW || token == TdsToken::NBCROW;
  if (isRow && Fields.empty()) RaiseProtocolError("Row token " + HexText(token, 2) + " without column metadata");
  FCurrentIsRowDataToken = isRow;
  if (isRow) FRowDataTokenFound = FNeedProcessRowDataToken = true;
  if ((isRow || FNextResultFound) && !FWaitingCancelToken) {
    // A row's values stay for ReadRow; any other token stays unread for the
    // next result's loop.
    if (!isRow) FReadStream->SetReadPosition(FReadStream->ReadPosition() - 1);
    stop = true;
    return;
  }
  switch (TokenClass(token)) {
    case TTdsTokenClass::ZeroLength:
      if (isRow) {  // only while an attention is drained
        ReadRowValues(FTmpValues, true);
        return;
      }
      if (token == TdsToken::ALTROW) RaiseNotImplementedToken();
      RaiseUnknownToken();
    case TTdsTokenClass::VariableLength:
      ProcessLengthToken();
      return;
    case TTdsTokenClass::FixedLength:
      if (token == TdsToken::RETURNSTATUS) {
        ProcessReturnStatus();
        return;
      }
      if (token == TdsToken::DONE || token == TdsToken::DONEPROC || token == TdsToken::DONEINPROC) {
        ProcessDone(stop);
        return;
      }
      RaiseUnknownToken();
    case TTdsTokenClass::VariableCount:
      if (token == TdsToken::COLMETADATA) {
        ProcessColMetadata();
        return;
      }
      if (token == TdsToken::ALTMETADATA) RaiseNotImplementedToken();
      RaiseUnknownToken();
  }
}

void TTDS7CommandContext::ProcessLengthToken() {
  const uint16_t length = FReadStream->ReadWord();
  // RETURNVALUE has no length in any TDS 7 version: the two bytes are the
  // parameter's ordinal.
  if (FCurrentToken == TdsToken::RETURNVALUE) {
    ProcessReturnValue(length);
    return;
  }
  const size_t end = FReadStream->Consumed() + length;
  switch (FCurrentToken) {
    case TdsToken::ERROR:
    case TdsToken::INFO:
      ReadServerMessage(end);
      break;
    case TdsToken::LOGINACK:
      FTds7Protocol->ProcessLoginAck(*FReadStream);
      break;
    case TdsToken::ENVCHANGE:
      FTds7Protocol->ProcessEnvChange(*FReadStream);
      break;
    case TdsToken::TABNAME:
      ProcessTabName(end);
      break;
    case TdsToken::COLINFO:
      ProcessColInfo();
      break;
    case TdsToken::ORDER:
      ProcessOrder(length);
      break;
    case TdsToken::SSPI:
      FTds7Protocol->ProcessSSPIToken(*FReadStream, length);
      break;
    case 0x22:
    case 0xA6:
    case 0xA7:
    case 0xA8:
    case 0xE2:
      RaiseNotImplementedToken();
    default:
      RaiseUnknownToken();
  }
  const size_t consumed = FReadStream->Consumed();
  if (consumed > end)
    RaiseProtocolError("Token " + HexText(FCurrentToken, 2) + " is longer than its length " + std::to_string(length));
  FReadStream->SkipReadData(end - consumed);
}

// ---- column metadata ----

void TTDS7CommandContext::ProcessColMetadata() {
  FRowDataTokenFound = false;
  const uint16_t count = FReadStream->ReadWord();
  if (count == 0xFFFF) return;  // no metadata: the previous columns stay
  FIsQuery = FIsQuery || count > 0;
  const bool multiPartTableNames = TdsVersion() >= TdsVersions::TDS72;
  // A column takes at least its user type, flags, type and name length. A
  // count the rest of a response received whole cannot hold is refused before
  // anything is made for it; otherwise the columns are made as they arrive,
  // so a count never costs more than the bytes that carry its columns.
  const size_t userTypeBytes = TdsVersion() < TdsVersions::TDS72 ? 2 : 4;
  const size_t smallestColumn = userTypeBytes + 2 + 1 + 1;
  if (FIsLastPacket && size_t(count) * smallestColumn > FReadStream->Unread()) RaiseProtocolError(UnexpectedEnd);
  Fields.clear();
  Fields.reserve(std::min<size_t>(count, FReadStream->Unread() / smallestColumn + 1));
  for (uint16_t i = 0; i < count; ++i) {
    TTDSFieldInfo& field = Fields.emplace_back();
    ReadColumnInfo(field, i);
    if (field.TypeDetails->HasTableName) {
      const int parts = multiPartTableNames ? FReadStream->ReadByte() : 1;
      for (int p = 0; p < parts; ++p) {
        if (p > 0) field.TableName += u'.';
        field.TableName += FReadStream->ReadUS_VARCHAR();
      }
    }
    field.Name = FReadStream->ReadB_VARCHAR();
    field.IsTimestamp = field.UserType == utTimestamp;
    FrameColumn(field);
  }
}

void TTDS7CommandContext::FrameColumn(TTDSFieldInfo& field) const {
  const TTdsTypeDetails& type = *field.TypeDetails;
  field.ReadWhole = type.HasTextPointer || IsPLPColumn(field);
  static constexpr uint8_t LengthBytesOf[] = {0, 1, 2, 4};  // by LengthType
  field.LengthBytes = type.LengthType >= 0 && type.LengthType <= 3 ? LengthBytesOf[type.LengthType] : 0;
  field.ShortLengths = 0;
  for (uint32_t length = 0; length < 32; ++length)
    if (length <= field.Length && CellLengthFits(field, length)) field.ShortLengths |= 1u << length;
  // Of the longer lengths only those of a few types are checked further
  // (UTF-16 text by the bit of an odd length alone).
  field.AnyLongLength = CellLengthFits(field, 0xFFFE) && !type.LengthSubstitutes;
  field.OddLengthBit = type.IsNCharType ? 1 : 0;
}

void TTDS7CommandContext::ReadColumnInfo(TTDSFieldInfo& field, uint16_t index) {
  field.FieldNo = index;
  field.ActualFieldNo = index;
  field.UserType = TdsVersion() < TdsVersions::TDS72 ? FReadStream->ReadWord() : FReadStream->ReadDWord();
  field.Flags = FReadStream->ReadWord();
  field.FieldDescKind = TFieldDescKind::fdkData;
  field.TdsFieldType = FReadStream->ReadByte();
  field.TypeDetails = &(*FTdsTypeToDetails)[field.TdsFieldType];
  if (field.TypeDetails->Name.empty()) RaiseProtocolError("Unknown Sql type " + HexText(field.TdsFieldType));
  ReadTypeInfo(field);
}

void TTDS7CommandContext::ReadTypeInfo(TTDSFieldInfo& field) {
  const TTdsTypeDetails& type = *field.TypeDetails;
  switch (type.LengthType) {
    case 1:
      field.Length = field.TdsFieldType == TdsType::DATENTYPE ? type.MaxLength : FReadStream->ReadByte();
      if (type.LengthSubstitutes) {
        SubstituteFixedType(field);
        break;
      }
      switch (field.TdsFieldType) {
        case TdsType::GUIDTYPE:
          field.Length = 16;
          break;
        case TdsType::TIMENTYPE:
        case TdsType::DATETIME2NTYPE:
        case TdsType::DATETIMEOFFSETNTYPE:
          field.Scale = static_cast<uint16_t>(field.Length);
          if (field.Scale > MaxTimeScale)
            RaiseProtocolError("Scale " + std::to_string(field.Scale) + " of " + TypeName(field) + " exceeds 7");
          field.Length = type.MaxPrecision;
          break;
        case TdsType::DATENTYPE:
          field.Length = type.MaxPrecision;
          break;
        case TdsType::VARBINARYTYPE:
        case TdsType::VARCHARTYPE:
        case TdsType::DECIMALNTYPE:
        case TdsType::NUMERICNTYPE:
          break;
        default:
          RaiseProtocolError("Type " + std::to_string(field.TdsFieldType) + " not defined yet");
      }
      break;
    case 2:
      field.Length = FReadStream->ReadWord();
      break;
    case 3:
      field.Length = FReadStream->ReadDWord();
      break;
    default:
      field.Length = static_cast<uint32_t>(type.MaxLength);
      ReadUdtXmlInfo(field);
  }
  if (type.IsCharType) {
    ReadCollation(field);
  } else if (type.HasScaleAndPrecision) {
    field.Precision = FReadStream->ReadByte();
    field.Scale = FReadStream->ReadByte();
    if (field.Precision < 1 || field.Precision > MaxDecimalPrecision || field.Scale > field.Precision)
      RaiseProtocolError("Wrong precision " + std::to_string(field.Precision) + " and scale " +
                         std::to_string(field.Scale) + " of " + TypeName(field));
  }
}

void TTDS7CommandContext::SubstituteFixedType(TTDSFieldInfo& field) {
  const uint32_t length = field.Length;
  uint8_t fixed = 0;
  uint16_t precision = 0;
  switch (field.TdsFieldType) {
    case TdsType::INTNTYPE:
      fixed = length == 1   ? TdsType::INT1TYPE
              : length == 2 ? TdsType::INT2TYPE
              : length == 4 ? TdsType::INT4TYPE
              : length == 8 ? TdsType::INT8TYPE
                            : 0;
      break;
    case TdsType::BITNTYPE:
      fixed = length == 0 ? TdsType::NULLTYPE : length == 1 ? TdsType::BITTYPE : 0;
      break;
    case TdsType::FLTNTYPE:
      fixed = length == 4 ? TdsType::FLT4TYPE : length == 8 ? TdsType::FLT8TYPE : 0;
      precision = length == 4 ? 7 : 15;  // decimal digits of 24 and 53 mantissa bits
      break;
    case TdsType::MONEYNTYPE:
      fixed = length == 4 ? TdsType::MONEY4TYPE : length == 8 ? TdsType::MONEYTYPE : 0;
      precision = length == 4 ? 10 : 19;
      break;
    case TdsType::DATETIMNTYPE:
      fixed = length == 4 ? TdsType::DATETIM4TYPE : length == 8 ? TdsType::DATETIMETYPE : 0;
      break;
    default:
      break;
  }
  if (fixed == 0) RaiseProtocolError("Unacceptable length " + std::to_string(length));
  if (field.TdsFieldType == TdsType::FLTNTYPE || field.TdsFieldType == TdsType::MONEYNTYPE) {
    field.Precision = precision;
    field.Scale = static_cast<uint16_t>((*FTdsTypeToDetails)[fixed].MaxScale);
  }
  field.TdsFieldType = fixed;
}

void TTDS7CommandContext::ReadCollation(TTDSFieldInfo& field) {
  // Before TDS 7.1 text carries no collation: it is in the session's code
  // page, the one parameters are written in.
  if (TdsVersion() < TdsVersions::TDS71) {
    field.Collation = CodePageCollation(FProtocol->ServerEncoding().CodePage());
    return;
  }
  uint8_t bytes[TTDSCollation::WireSize];
  FReadStream->Read(bytes, TTDSCollation::WireSize);
  field.Collation = TTDSCollation::FromWire(bytes);
}

void TTDS7CommandContext::ReadUdtXmlInfo(TTDSFieldInfo& field) {
  if (field.TdsFieldType == TdsType::UDTTYPE && TdsVersion() >= TdsVersions::TDS72) {
    field.Length = FReadStream->ReadWord();
    field.UDTMetaData.DatabaseName = FReadStream->ReadB_VARCHAR();
    field.UDTMetaData.SchemaName = FReadStream->ReadB_VARCHAR();
    field.UDTMetaData.TypeName = FReadStream->ReadB_VARCHAR();
    field.UDTMetaData.AssemblyQualifiedName = FReadStream->ReadUS_VARCHAR();
  } else if (field.TdsFieldType == TdsType::XMLTYPE) {
    if (FReadStream->ReadByte() != 0) {
      field.XMLMetaData.DatabaseName = FReadStream->ReadB_VARCHAR();
      field.XMLMetaData.SchemaName = FReadStream->ReadB_VARCHAR();
      field.XMLMetaData.XMLSchemaCollection = FReadStream->ReadUS_VARCHAR();
    }
  }
}

// ---- values ----

bool TTDS7CommandContext::IsPLPColumn(const TTDSFieldInfo& field) const {
  const TTdsTypeDetails& type = *field.TypeDetails;
  return TdsVersion() >= TdsVersions::TDS72 && type.UnlimitedMaxLengthIndicator &&
         (field.Length == 0xFFFF || type.IsUDT || type.IsXML);
}

void TTDS7CommandContext::ReadCellValue(const TTDSFieldInfo& field, TTDSCellValue& cell, bool skipValue) {
  const TTdsTypeDetails& type = *field.TypeDetails;
  cell.IsNull = false;
  cell.IsPLP = false;
  cell.Buf.clear();
  if (type.HasTextPointer) {
    const uint8_t pointerLength = FReadStream->ReadByte();
    if (pointerLength == 0) {
      cell.IsNull = true;
      return;
    }
    FReadStream->ReadLarge(nullptr, size_t{pointerLength} + 8);  // the pointer and its time stamp
  }
  cell.IsPLP = IsPLPColumn(field);
  if (cell.IsPLP) {
    const uint64_t length = ReadPLPValue(cell, skipValue);
    if (!cell.IsNull && !CellLengthFits(field, static_cast<uint32_t>(length))) RaiseWrongLength(field, length);
    return;
  }
  uint32_t length;
  if (!ReadCellLength(field, length)) {
    cell.IsNull = true;
    return;
  }
  if (skipValue)
    FReadStream->ReadLarge(nullptr, length);
  else
    AppendFromStream(*FReadStream, cell.Buf, length);
}

TTDSCellView TTDS7CommandContext::ReadWholeCell(const TTDSFieldInfo& field, TTDSCellValue& whole) {
  ReadCellValue(field, whole, false);
  return ViewOf(whole);
}

bool TTDS7CommandContext::ReadCellLength(const TTDSFieldInfo& field, uint32_t& length) {
  bool isNull;
  switch (field.TypeDetails->LengthType) {
    case 1:
      length = FReadStream->ReadByte();
      isNull = length == 0 || length == 0xFF;
      break;
    case 2:
      length = FReadStream->ReadWord();
      isNull = length == 0xFFFF;
      break;
    case 3:
      length = FReadStream->ReadDWord();
      isNull = length == 0xFFFFFFFF;
      break;
    default:
      length = field.Length;
      isNull = false;
  }
  if (isNull) return false;
  CheckCellLength(field, length);
  return true;
}

void TTDS7CommandContext::CheckCellLength(const TTDSFieldInfo& field, uint32_t length) {
  if (length > field.Length)
    RaiseProtocolError("Broken packet, data length " + std::to_string(length) + " exceeds field length " +
                       std::to_string(field.Length));
  if (!CellLengthFits(field, length)) RaiseWrongLength(field, length);
}

uint64_t TTDS7CommandContext::ReadPLPValue(TTDSCellValue& cell, bool skipValue) {
  const uint64_t total = FReadStream->ReadUInt64();
  cell.Buf.clear();
  if (total == PlpNull) {
    cell.IsNull = true;
    return 0;
  }
  const bool knownLength = total != PlpUnknownLength;
  if (knownLength && total > MaxValueLength)
    RaiseProtocolError("Data length " + std::to_string(total) + " exceeds MaxInt");
  if (knownLength && !skipValue) cell.Buf.reserve(std::min<size_t>(total, MaxReserve));
  uint64_t received = 0;
  for (;;) {
    const uint32_t chunk = FReadStream->ReadDWord();
    if (chunk == 0) break;
    received += chunk;
    // Chunks of a value of unknown length are bounded the same way.
    if (received > MaxValueLength) RaiseProtocolError("Data length " + std::to_string(received) + " exceeds MaxInt");
    if (skipValue)
      FReadStream->ReadLarge(nullptr, chunk);
    else
      AppendFromStream(*FReadStream, cell.Buf, chunk);
  }
  return received;
}

// ---- return status and returned parameters ----

void TTDS7CommandContext::ProcessReturnStatus() {
  FReturnStatus = FReadStream->ReadDWord();
  if (ParamRefs.empty() || ParamRefs[0].ParamDirection != TParamDirection::pdResult) return;
  KD_ASSERT(OnParamSetValue != nullptr, "a result parameter without a value callback");
  OnParamSetValue(ParamRefs[0].ParamIndex, ParamRefs[0].ItemIndex, Variant(static_cast<int32_t>(FReturnStatus)));
  if (!FForceAddResultParam) --FReturnParamBase;
}

void TTDS7CommandContext::ProcessReturnValue(uint16_t ordinal) {
  WideString name = FReadStream->ReadB_VARCHAR();
  FReadStream->ReadByte();  // status
  TTDSFieldInfo field;
  ReadColumnInfo(field, 0);
  // The value is read before anything is decided about it, so that no
  // outcome leaves the stream inside it.
  ReadCellValue(field, field.Value, false);
  const size_t at = name.find_first_not_of(u'@');
  name.erase(0, at == WideString::npos ? name.size() : at);

  if (!name.empty()) {
    if (name == StatementIDName) {
      ReadStatementID(field);
      return;
    }
    if (ParamRefs.empty()) return;  // nobody asked for it: dropped
    for (const TTDSParamRef& ref : ParamRefs)
      if (SameTextAscii(ref.Name, name)) {
        if (ref.ParamDirection == TParamDirection::pdInput) RaiseWrongIndex(&ref - ParamRefs.data());
        SetOutParamValue(ref, field, field.Value);
        return;
      }
    // A server names a value after the procedure's own parameter even when
    // the call passed it by position: its ordinal in the call then tells.
  }
  if (ordinal == 0 && FWaitingForStatementID) {
    ReadStatementID(field);
    return;
  }
  // An unnamed value that matches no parameter reference is dropped.
  if (ParamRefs.empty()) return;
  const int64_t index = int64_t{ordinal} - FReturnParamBase;
  if (index < 0 || index >= static_cast<int64_t>(ParamRefs.size()) ||
      ParamRefs[index].ParamDirection == TParamDirection::pdInput)
    RaiseWrongIndex(index);
  SetOutParamValue(ParamRefs[index], field, field.Value);
}

void TTDS7CommandContext::ReadStatementID(const TTDSFieldInfo& field) {
  if (field.TdsFieldType != TdsType::INT4TYPE)
    RaiseProtocolError("The statement id is of type " + TypeName(field) + ", not INT4TYPE");
  FLastStatementID = field.Value.IsNull ? -1 : static_cast<int32_t>(field.Value.Buf[0] | (field.Value.Buf[1] << 8) |
                                                                    (field.Value.Buf[2] << 16) |
                                                                    (uint32_t{field.Value.Buf[3]} << 24));
}

// ---- browse-mode tokens ----

void TTDS7CommandContext::ProcessTabName(size_t end) {
  const bool multiPart = TdsVersion() >= TdsVersions::TDS71;
  while (FReadStream->Consumed() < end) {
    const int parts = multiPart ? FReadStream->ReadByte() : 1;
    WideString name;
    for (int p = 0; p < parts; ++p) {
      if (p > 0) name += u'.';
      name += FReadStream->ReadUS_VARCHAR();
    }
    TableNames.push_back(std::move(name));
  }
}

void TTDS7CommandContext::ProcessColInfo() {
  for (size_t i = 0; i < Fields.size(); ++i) {
    TTDSFieldInfo& field = Fields[i];
    const uint8_t colNum = FReadStream->ReadByte();
    if (colNum != static_cast<uint8_t>(i + 1))
      RaiseProtocolError("COLINFO names column " + std::to_string(colNum) + " in place of " + std::to_string(i + 1));
    field.TableNo = FReadStream->ReadByte();
    const uint8_t status = FReadStream->ReadByte();
    field.IsExpression = (status & 0x04) != 0;
    field.IsKey = (status & 0x08) != 0;
    field.Hidden = (status & 0x10) != 0;
    if (status & 0x20) field.ActualName = FReadStream->ReadB_VARCHAR();
  }
}

void TTDS7CommandContext::ProcessOrder(uint16_t length) {
  for (uint16_t i = 0; i < length / 2; ++i) {
    const uint16_t column = FReadStream->ReadWord();
    if (column >= 1 && column <= Fields.size()) Fields[column - 1].IsOrderBy = true;
  }
}

}  // namespace tarnell

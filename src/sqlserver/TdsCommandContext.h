// The per-command object that writes one request into its write stream and
// reads the server's response token by token from its read stream: column
// metadata into field descriptions, rows into value cells, return status and
// output parameters, the DONE family's counts and status bits, and server
// messages. The login reads its response through one of these too.
//
// Value decoding (money, decimals, dates and times, text by collation, large
// values, sql_variant, output parameters) lives in TdsCellDecoding.cpp.
//
// Every size, count and type that comes from the server is checked as data:
// a violation is an ETDSProtocolError, after which the token loop closes the
// transport (the stream is out of step with the server).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/Bcd.h"
#include "core/FieldDescs.h"
#include "core/KdDateUtils.h"
#include "core/KdNumeric.h"
#include "core/KdParser.h"
#include "core/KdParamDirection.h"
#include "core/KdTimeStamp.h"
#include "core/KdVariant.h"
#include "sqlserver/TdsError.h"
#include "sqlserver/TdsMemoryStream.h"
#include "sqlserver/TdsSMPProtocol.h"
#include "sqlserver/TdsTypes.h"

namespace tarnell {

class TBlob;
class TSharedObject;
class TStringHeap;
class TTDSProtocol;
class TTDS7Protocol;

namespace TdsToken {
inline constexpr uint8_t COLMETADATA = 0x81;
inline constexpr uint8_t ALTMETADATA = 0x88;
inline constexpr uint8_t TABNAME = 0xA4;
inline constexpr uint8_t COLINFO = 0xA5;
inline constexpr uint8_t ORDER = 0xA9;
inline constexpr uint8_t ERROR = 0xAA;
inline constexpr uint8_t INFO = 0xAB;
inline constexpr uint8_t RETURNVALUE = 0xAC;
inline constexpr uint8_t LOGINACK = 0xAD;
inline constexpr uint8_t RETURNSTATUS = 0x79;
inline constexpr uint8_t ROW = 0xD1;
inline constexpr uint8_t NBCROW = 0xD2;
inline constexpr uint8_t ALTROW = 0xD3;
inline constexpr uint8_t ENVCHANGE = 0xE3;
inline constexpr uint8_t SSPI = 0xED;
inline constexpr uint8_t DONE = 0xFD;
inline constexpr uint8_t DONEPROC = 0xFE;
inline constexpr uint8_t DONEINPROC = 0xFF;
}  // namespace TdsToken

// A token's class, bits 4 and 5 of its byte: how the data after it is measured.
enum class TTdsTokenClass : uint8_t {
  VariableCount = 0,   // a count of items follows (COLMETADATA)
  ZeroLength = 1,      // nothing follows but what the token implies (ROW, NBCROW)
  VariableLength = 2,  // a 16-bit length follows
  FixedLength = 3,     // the token byte gives the length (DONE, RETURNSTATUS)
};
constexpr TTdsTokenClass TokenClass(uint8_t token) { return TTdsTokenClass((token >> 4) & 0x03); }

namespace TdsDoneStatus {
inline constexpr uint16_t More = 0x01;
inline constexpr uint16_t Error = 0x02;
inline constexpr uint16_t Count = 0x10;
inline constexpr uint16_t Attention = 0x20;
}  // namespace TdsDoneStatus

// CurCmd of a DONE token after a SELECT.
inline constexpr uint16_t TdsCurCmdSelect = 0xC1;

// One value as received: the bytes exactly as on the wire, without length
// prefix, text pointer or PLP framing.
struct TTDSCellValue {
  bool IsNull = false;
  bool IsPLP = false;
  Bytes Buf;
};

// One value of a row without a copy of its own: the bytes as on the wire,
// in place in the packet buffer (valid until the stream reads again). Large
// values (text pointer or PLP framing) are read whole first: `Whole` is then
// the value the view shows.
struct TTDSCellView {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  bool IsNull = false;
  const TTDSCellValue* Whole = nullptr;
};

inline TTDSCellView ViewOf(const TTDSCellValue& cell) { return {cell.Buf.data(), cell.Buf.size(), cell.IsNull, &cell}; }

// A decimal parameter's TYPE_INFO precision and scale, and its value (none for NULL).
struct TDeclaredDecimal {
  uint8_t Precision;
  uint8_t Scale;
  std::optional<SqlNumericStruct> Value;
};

struct TUDTMetaData {
  WideString DatabaseName;
  WideString SchemaName;
  WideString TypeName;
  WideString AssemblyQualifiedName;
};

struct TXMLMetaData {
  WideString DatabaseName;
  WideString SchemaName;
  WideString XMLSchemaCollection;
};

// One column of a result set, or one returned parameter.
struct TTDSFieldInfo {
  WideString Name;
  WideString ActualName;  // base column name from COLINFO
  uint32_t Length = 0;
  uint16_t Precision = 0;
  uint16_t Scale = 0;
  uint16_t FieldNo = 0;
  uint8_t TableNo = 0;
  uint16_t ActualFieldNo = 0;
  WideString TableName;
  TFieldDescKind FieldDescKind = TFieldDescKind::fdkData;
  uint8_t TdsFieldType = 0;  // after the nullable type's length chose a fixed one
  uint32_t UserType = 0;
  const TTdsTypeDetails* TypeDetails = nullptr;  // row of the type as sent (the nullable one)
  uint32_t Flags = 0;                            // COLMETADATA flags
  bool Hidden = false;
  bool IsKey = false;
  bool IsExpression = false;
  bool IsTimestamp = false;
  bool IsOrderBy = false;
  TUDTMetaData UDTMetaData;
  TXMLMetaData XMLMetaData;
  TTDSCollation Collation;
  uint32_t ParamFmtStatus = 0;
  TTDSCellValue Value;
  // A row value's framing, worked out once with the result's metadata: the
  // bytes of its length in front (0: the column's length), whether it is
  // read whole first (text pointer or PLP), and which lengths below 32 bytes
  // are well formed (bit n for n bytes).
  uint8_t LengthBytes = 0;
  bool ReadWhole = false;
  bool AnyLongLength = false;  // every (even, see OddLengthBit) length from 32 bytes to the column's is well formed
  uint8_t OddLengthBit = 0;    // 1: an odd length is malformed (UTF-16 text)
  uint32_t ShortLengths = 0;
};

enum class TTdsParamType : uint8_t { ptQuery, ptDefinition, ptValue };

// One parameter value of a request, as the command describes it.
struct TTDSParamRef {
  WideString Name;  // without "@"
  int32_t ParamIndex = 0;
  int32_t ItemIndex = 0;
  TParamDirection ParamDirection = TParamDirection::pdUnknown;
  int32_t Length = 0;  // the precision for decimal and numeric parameters
  int32_t Scale = 0;
  bool IsBound = false;
  bool SkipParam = false;
  uint8_t TdsFieldType = 0;
  uint32_t UserType = 0;
  uint8_t StatusFlags = 0;
  TTdsParamType TdsParamType = TTdsParamType::ptValue;
  std::function<void(int idx, TTDSWriteMemoryStream& stream)> OnParamSetExtValue;
};

// One column of a table-valued parameter, as its writer describes it.
struct TTDSTableColumn {
  uint16_t DataType = 0;  // internal data type: chooses the TYPE_INFO form
  uint8_t TdsFieldType = 0;
  uint32_t UserType = 0;  // of the value writer (INTN sizes, smalldatetime, real)
  uint16_t Flags = 0;
  int32_t Size = 0;
  int32_t Scale = 0;
  int32_t Length = 0;  // 0: a (max) text or binary column, sent as PLP
  bool IsTimestamp = false;
};

// Fills one row's values (one per column); false after the last row.
using TTDSTableRowEvent = std::function<bool(std::vector<Variant>& values)>;

// The callbacks through which output parameters reach the command.
using TParamSetNullEvent = std::function<void(int idx, int itemIdx, bool isNull)>;
using TParamSetValueEvent = std::function<void(int idx, int itemIdx, const Variant& value)>;
using TParamGetValueEvent = std::function<Variant*(int idx, int itemIdx)>;
using TParamGetObjectEvent = std::function<TSharedObject*(int idx, int itemIdx)>;

enum class TStoreBlobType : uint8_t { sbAnsi, sbWide, sbImage };

// The layouts of the ODBC date and time structures.
struct TODBCDate {
  int16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  friend bool operator==(const TODBCDate&, const TODBCDate&) = default;
};
struct TODBCTime {
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  friend bool operator==(const TODBCTime&, const TODBCTime&) = default;
};

class TTDSCommandContext;

// A statement's hold over the requests the session runs for it on its own
// thread before or in front of its own (the deferred set-up, the begin of a
// transaction): while the statement is the thread's owner, each such
// request's context is the one the statement's time-out and cancel reach.
class TTDSRequestOwner {
 public:
  // The owner of the requests this thread writes now; none outside a statement's call.
  static TTDSRequestOwner* Current() noexcept;
  // Before a request of `context` is written; refuses when the statement was stopped already.
  virtual void Adopt(TTDSCommandContext& context) = 0;
  // `context` is going: the owner lets it go first.
  virtual void Release(TTDSCommandContext& context) noexcept = 0;

 protected:
  ~TTDSRequestOwner() = default;
};

// Makes `owner` the thread's request owner for its lifetime, unless the
// thread has one already (an outer statement keeps its requests).
class TTDSRequestOwnerScope {
 public:
  explicit TTDSRequestOwnerScope(TTDSRequestOwner* owner) noexcept;
  ~TTDSRequestOwnerScope();
  TTDSRequestOwnerScope(const TTDSRequestOwnerScope&) = delete;
  TTDSRequestOwnerScope& operator=(const TTDSRequestOwnerScope&) = delete;

 private:
  bool FSet = false;
};

// Told by a context before it reads a packet from the transport: a read
// that may wait for the server.
class TTDSReadWatcher {
 public:
  virtual void BeforeTransportRead() = 0;

 protected:
  ~TTDSReadWatcher() = default;
};

class TTDSCommandContext {
 public:
  explicit TTDSCommandContext(TTDSProtocol* protocol);
  virtual ~TTDSCommandContext();
  TTDSCommandContext(const TTDSCommandContext&) = delete;
  TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;

  TTDSReadMemoryStream& ReadStream() noexcept { return *FReadStream; }
  TTDSWriteMemoryStream& WriteStream() noexcept { return *FWriteStream; }
  TTDSProtocol* Protocol() const noexcept { return FProtocol; }
  // Another protocol (or none) lets the MARS session of the old one go.
  virtual void SetProtocol(TTDSProtocol* value);
  // The MARS session of this context's requests; -1 without one.
  int SessionID() const noexcept { return FSMPSessionInfo ? FSMPSessionInfo->SID : -1; }
  void* Component() const noexcept { return FComponent; }
  void SetComponent(void* value) noexcept { FComponent = value; }

  // Sends the message in the write stream; a response is due afterwards.
  void SendPacket(uint8_t packetType, uint8_t status);

  // ---- reading the response ----
  // Reads one packet of the response into the read stream.
  virtual void ReadPacket(bool skipData);
  // `watcher` is told once, before the next packet is read from the
  // transport; null forgets it. Only the thread that reads sets it.
  void WatchNextRead(TTDSReadWatcher* watcher) noexcept { FReadWatcher = watcher; }
  void ReadAllPackets();
  // Reads the server's next whole message, also when the last one ended with no message of
  // ours after it (a TLS handshake flight may come as several PRELOGIN messages).
  void ReadNextMessage();
  // Reads the whole response, then its tokens.
  void ReadResponse();
  // Reads up to the first row, the end of a result set followed by another,
  // or the end of the response.
  void ReadResponseUntilRows();
  // A non-blocking execution's worker: the whole response, then its tokens.
  // Stopping the worker sends an attention first, so this read always ends
  // at the response's end and leaves the session in step.
  void ReadResponseOnWorker();
  void ParseResponse();
  void ProcessWholeResponse();
  // The token loop; server errors of class > 10 are reported after it.
  void ReadTokens();
  // A server error reported behind the row ReadRowCells took last where the
  // rows end there (the row stays taken: it is whole), kept for the caller
  // instead of raised; null when there is none. Taking it leaves none.
  bool HasErrorAfterRow() const noexcept { return FErrorAfterRow != nullptr; }
  std::exception_ptr TakeErrorAfterRow() noexcept { return std::exchange(FErrorAfterRow, nullptr); }
  // Reads and drops the rest of the response.
  void FlushResponse();
  // Reads the rest of the response token by token, dropping rows: counts,
  // messages, output parameters and the acknowledgement of an attention are
  // all taken in. A server error met on the way is raised once the response
  // has been read to its end, so the session stays in step whatever it holds.
  // A failure that gives the session up on the way follows that error
  // (SessionLoss). On a session given up nothing is read.
  void SkipResponse();
  // What of `failure` tells that the session was given up (a lost link, a
  // reply cut or broken, a fatal server error), without the server errors of
  // statements it came after; null when nothing does.
  static std::exception_ptr SessionLoss(const std::exception_ptr& failure);
  // The session was given up while this response was due (the link lost,
  // the protocol broken, a server error of severity 20 or more): nothing
  // more of the response is read, not even bytes already received. What is
  // unread is dropped; a response cut short raises the loss (08S01 with the
  // first reason), one ended by the server's fatal error answers true: nothing
  // after that error counts. False while the session goes on.
  bool ResponseGivenUp();
  // The transport is gone (TTDSProtocol::LinkLost), or the context has no session.
  bool SessionGivenUp() const noexcept;
  // After an attention: drops the response packet by packet up to the
  // message that ends with the acknowledging DONE (the server may cut its
  // response anywhere, even inside a token, once it sees the attention).
  void DrainToAttention();
  // The row count of the last statement that returned no rows (a DONE not
  // of a SELECT); kept until the next ClearAll, -1 when none came.
  int64_t StatementRowsAffected() const noexcept { return FStatementRowsAffected; }
  // The counts of every statement of the response added up (DONE and
  // DONEINPROC: a procedure's closing DONEPROC ends no statement of its
  // own); -1 when none came. Kept until the next ClearAll.
  int64_t ResponseRowsAffected() const noexcept { return FResponseRowsAffected; }
  // Each statement's count as a result of its own (an application's batch):
  // the counts of the DONE tokens that end statements without rows are kept
  // in order until taken, and the loop stops at a row set that follows
  // counts still kept, so that the counts come first. A procedure's
  // statements (DONEINPROC) give no results of their own, unless the request
  // runs the application's text inside the server's procedure (below).
  void SetCountsAreResults(bool value) noexcept { FCountsAreResults = value; }
  // The request runs the application's own text inside a procedure of the
  // server (sp_executesql, sp_execute of a prepared text), whose statements
  // each end with DONEINPROC: with counts as results each is told as a
  // batch's statement is (its count, its error). So are the statements of a
  // procedure or trigger the text runs, which end alike. Until the next ClearAll.
  void SetTextInProcedure(bool value) noexcept { FTextInProcedure = value; }
  // The oldest count kept (false when none is): it is taken.
  bool TakeCountResult(int64_t& rows);
  bool HasCountResult() const noexcept { return !FCountResults.empty(); }
  void DropCountResults() noexcept { FCountResults.clear(); }
  // Counts are kept and the response goes on behind them: the loop stopped
  // at a row set that follows them.
  bool CountsBeforeRest() const noexcept { return !FCountResults.empty() && !ResponseRead(); }
  // Every byte of the response has been read.
  bool ResponseRead() const noexcept { return FIsLastPacket && FReadStream->Unread() == 0; }
  // When a row token was read last: its values into `cells` (one per field),
  // then the token loop up to its next stop. False, reading nothing, otherwise.
  bool ReadRow(std::vector<TTDSCellValue>& cells, bool skipValue = false);
  // Forget the current result (Clear) and the result chain (ClearAll).
  void Clear();
  void ClearAll();
  // Sends an attention; the token loop then reads on until the server
  // acknowledges it. May be called from another thread: it goes under the
  // protocol's send lock, so it never lands inside a request that another
  // thread is still writing. It goes only while a response is due: one asked
  // for before the request is written (or between two requests of one
  // execution) waits for the request and follows it, so the server never
  // acknowledges an attention that no reader waits for. A second call before
  // the acknowledgement sends nothing.
  void Cancel();
  // Forgets an attention that waits for the next request (one asked for
  // after the last response was read); true when one was waiting.
  bool DropDeferredAttention();

  // ---- state of the response ----
  bool IsLastPacket() const noexcept { return FIsLastPacket; }
  uint16_t DoneStatus() const noexcept { return FDoneStatus; }
  // The request's own answer ended (its final DONE, without the attention
  // or error bit) while an attention was outstanding: the request ran whole,
  // and the acknowledgement behind it stopped nothing of it.
  bool AnsweredBeforeAttention() const noexcept { return FAnsweredBeforeAttention; }
  // The count of the last counted DONE; -1 while none came.
  int64_t RowsAffected() const noexcept { return FRowsAffected; }
  void SetRowsAffected(int64_t value) noexcept { FRowsAffected = value; }
  bool HasMoreResult() const noexcept { return FHasMoreResult; }
  bool IsQuery() const noexcept { return FIsQuery; }
  bool RowDataTokenFound() const noexcept { return FRowDataTokenFound; }
  bool CurrentIsRowDataToken() const noexcept { return FCurrentIsRowDataToken; }
  bool NextResultFound() const noexcept { return FNextResultFound; }
  bool WaitingCancelToken() const noexcept { return FWaitingCancelToken; }
  uint32_t ReturnStatus() const noexcept { return FReturnStatus; }
  uint8_t RecvPacketType() const noexcept { return FRecvPacketType; }
  // Server messages of class > 10 of the last token loop.
  const std::vector<TTDSServerErrorContext>& ServerErrors() const noexcept { return FServerErrorContextArray; }

  // ---- settings ----
  bool AutoTranslate() const noexcept { return FAutoTranslate; }
  void SetAutoTranslate(bool value) noexcept { FAutoTranslate = value; }
  bool NonBlocking() const noexcept { return FNonBlocking; }
  void SetNonBlocking(bool value) noexcept { FNonBlocking = value; }
  bool RequestResultSet() const noexcept { return FRequestResultSet; }
  void SetRequestResultSet(bool value) noexcept { FRequestResultSet = value; }
  bool ForceAddResultParam() const noexcept { return FForceAddResultParam; }
  void SetForceAddResultParam(bool value) noexcept { FForceAddResultParam = value; }
  TParamSetNullEvent OnParamSetNull;
  TParamSetValueEvent OnParamSetValue;
  TParamGetValueEvent OnParamGetValue;
  TParamGetObjectEvent OnParamGetObject;

  std::vector<TTDSFieldInfo> Fields;
  std::vector<WideString> TableNames;
  std::vector<TTDSParamRef> ParamRefs;

  // ---- value decoding (TdsCellDecoding.cpp); buf/len are a cell's bytes ----
  // Money: the amount in ten-thousandths (MONEY 8 bytes, SMALLMONEY 4).
  static int64_t GetCurrencyAsBcdFromRow(const uint8_t* buf, size_t len);
  static void GetCurrencyAsDBNumericFromRow(const uint8_t* buf, size_t len, SqlNumericStruct& numeric);
  // DECIMAL/NUMERIC: sign byte and 4, 8, 12 or 16 magnitude bytes.
  static void GetDBNumericFromRow(int precision, int scale, SqlNumericStruct& numeric, size_t len,
                                  const uint8_t* buf);
  static double GetDBNumericAsDoubleFromRow(int precision, int scale, size_t len, const uint8_t* buf);
  // Ten-thousandths, rounded half away from zero in exact integer arithmetic;
  // EConvertError "Numeric overflow" when it does not fit 64 bits.
  static int64_t GetDBNumericAsBcdFromRow(int precision, int scale, size_t len, const uint8_t* buf);
  static void GetDBNumericAsFmtBcdFromRow(int precision, int scale, TBcd& bcd, size_t len, const uint8_t* buf);

  static TDateTime GetDateTimeFromRow(uint8_t tdsFieldType, int scale, size_t len, const uint8_t* srcBuf);
  static void GetSQLTimeStampFromRow(uint8_t tdsFieldType, int scale, TSQLTimeStamp& stamp, const uint8_t* srcBuf,
                                     size_t len);
  static void GetSQLTimeStampOffsetFromRow(int scale, size_t len, TSQLTimeStampOffset& stamp, const uint8_t* srcBuf);
  static void GetODBCDateFromRow(const uint8_t* srcBuf, size_t len, TODBCDate& date);
  // A TIME value of the given scale (the column's own).
  static void GetODBCTimeFromRow(const uint8_t* srcBuf, size_t len, int scale, TODBCTime& time);
  // Splits V units of 10^-scale seconds since midnight into the time fields.
  static void DecodeTimeOfDay(TSQLTimeStamp& stamp, int scale, uint64_t v);

  // Text of a column's cell of `len` bytes: 8-bit (in the ANSI code page)
  // or UTF-16, zeros inside kept.
  AnsiString GetAnsiStringFromRow(const TTDSFieldInfo& field, const uint8_t* srcBuf, size_t len) const;
  WideString GetWideStringFromRow(const TTDSFieldInfo& field, const uint8_t* srcBuf, size_t len) const;
  // A text value as a variant: UTF-16 types a wide string, 8-bit types an
  // 8-bit string in the ANSI code page (translated from `collation` when
  // AutoTranslate is on).
  Variant StringCellToVariant(uint8_t tdsFieldType, const TTDSCollation& collation, const uint8_t* buf,
                              size_t len) const;
  Variant StringCellToVariant(const TTDSFieldInfo& field, const uint8_t* buf, size_t len) const {
    return StringCellToVariant(field.TdsFieldType, field.Collation, buf, len);
  }
  // Writes a large value's bytes into `blob` from position 0.
  void StoreComplexData(const TTDSCellValue& cell, TBlob& blob, TStoreBlobType blobType,
                        const TTDSCollation& collation) const;
  // A sql_variant cell as a variant; an empty cell is NULL (and marked so).
  Variant GetVariantData(TTDSCellValue& cell) const;
  // Hands a returned parameter's value to the command's callbacks.
  void SetOutParamValue(const TTDSParamRef& paramRef, const TTDSFieldInfo& field, const TTDSCellValue& cell);

 protected:
  TTDSCommandContext(TTDSProtocol* protocol, std::unique_ptr<TTDSWriteMemoryStream> writeStream);

  virtual void ProcessToken(bool& stop) = 0;
  virtual void ReadCellValue(const TTDSFieldInfo& field, TTDSCellValue& cell, bool skipValue) = 0;
  // ERROR and INFO; the line number takes what the token's length leaves.
  void ReadServerMessage(size_t tokenEnd);
  // The DONE family; sets `stop` where a result set ends.
  void ProcessDone(bool& stop);
  // At the end of the response: a protocol error unless a final DONE came last.
  void CheckResponseEnd();
  // Whether the token loop reads another token, `stop` being its last token's word.
  bool ReadsOn(bool stop) const;
  void ReadRowValues(std::vector<TTDSCellValue>& cells, bool skipValue);
  // NBCROW's bitmap of the NULL columns into FNullBitmap; false for a plain ROW.
  bool ReadNullBitmap(size_t count);
  bool IsNullByBitmap(size_t column) const { return (FNullBitmap[column / 8] & (1u << (column % 8))) != 0; }
  // ReadRow's frame around reading the values. With `keepError` a server
  // error reported by the tokens behind the row is kept (TakeErrorAfterRow).
  template <class Step>
  bool TakeRow(Step&& readValues, bool keepError = false);
  // The token loop behind a row taken (ReadTokens), keeping the server error
  // it reports with `keepError`.
  void ReadTokensAfterRow(bool keepError);
  // The token after a row is most often the next row's: when it is here
  // (nothing to wait for, no cancel under way, no message before it) it is
  // taken as ReadTokens would take it; false leaves it to ReadTokens.
  bool TakeNextRowToken();
  // The next token byte without consuming it; -1 at the end of the response.
  int PeekNextToken();
  // With counts as results, whether the loop stops at a DONE token (not in a
  // result set, more to come), so that each statement's count or error is
  // told in its order: after a batch statement that `failed`, and after
  // counts kept when a row set or a message follows.
  bool StopsAfterStatement(bool failed);
  // Whether a DONE-family token ends a statement of the application's batch
  // (DONE; DONEINPROC too when the text runs inside a procedure).
  bool EndsBatchStatement(uint8_t token) const noexcept {
    return token == TdsToken::DONE || (token == TdsToken::DONEINPROC && FTextInProcedure);
  }
  // Closes the transport after the server broke the protocol (`error`).
  void DropConnection(const ETDSProtocolError& error) noexcept;
  // Closes the transport when a server error of the messages just read ends
  // the session (EndsSession), before they are reported.
  void GiveUpAfterFatalError();
  // Closes the transport, every later request naming `reason` and `detail`
  // ("the connection was closed after ...: <detail>").
  void CloseTransport(std::string_view reason, const WideString& detail) noexcept;
  // Gives up what the read stream holds of the response: once the link is
  // lost none of it is decoded (it may end anywhere, and would be taken for
  // tokens, rows or the response's end).
  void DropUnread() noexcept;
  [[noreturn]] void RaiseUnknownToken() const;
  [[noreturn]] void RaiseNotImplementedToken() const;

  std::unique_ptr<TTDSReadMemoryStream> FReadStream;
  std::unique_ptr<TTDSWriteMemoryStream> FWriteStream;
  TTDSProtocol* FProtocol;
  void* FComponent = nullptr;
  std::vector<TTDSServerErrorContext> FServerErrorContextArray;
  // The failure that ended the token loop after the server errors it read
  // (ReportServerErrors raises them with it following).
  std::exception_ptr FCutAfterErrors;
  std::exception_ptr FErrorAfterRow;
  std::vector<TTDSCellValue> FTmpValues;
  TTDSCellValue FWholeCell;  // a large value of the row being read by views
  Bytes FNullBitmap;
  const TTdsTypeToDetailsArray* FTdsTypeToDetails = &TdsTypeToDetails;
  bool FAutoTranslate = true;
  uint8_t FSentPacketType = 0;
  uint8_t FRecvPacketType = 0;
  uint16_t FDoneStatus = 0;
  bool FIsLastPacket = true;
  uint8_t FCurrentToken = 0;
  int64_t FRowsAffected = -1;
  int64_t FStatementRowsAffected = -1;
  int64_t FResponseRowsAffected = -1;
  // Statements of the response ended so far (DONE and DONEINPROC tokens).
  int32_t FStatementsEnded = 0;
  bool FCountsAreResults = false;
  bool FTextInProcedure = false;
  std::deque<int64_t> FCountResults;
  bool FIsQuery = false;
  bool FCurrentIsRowDataToken = false;
  bool FRowDataTokenFound = false;
  bool FNeedProcessRowDataToken = false;
  std::atomic<bool> FWaitingCancelToken{false};
  bool FAtTokenStart = false;     // the token loop is reading a token's first byte
  bool FCutByAttention = false;   // the server ended the response inside a token
  bool FCutShort = false;         // the link was lost or the protocol broken before the response's end
  bool FFinalDoneRead = false;    // the last token read was a DONE without the More bit
  bool FAnsweredBeforeAttention = false;  // see AnsweredBeforeAttention
  bool FNextResultFound = false;
  bool FHasMoreResult = false;
  uint32_t FReturnStatus = 0;
  bool FNonBlocking = false;
  bool FRequestResultSet = false;
  bool FForceAddResultParam = false;
  int32_t FReturnParamBase = 0;

 private:
  struct TAttentionCut {};
  void DoReadData();
  // ReadTokens' two halves: the token loop, and the report of the server errors it read.
  void ReadTokenLoop();
  void ReportServerErrors();
  // The response ended at the acknowledgement of an attention inside a token:
  // what was read of the token is dropped and the response is over.
  void AcknowledgeCut();
  // Runs one step of reading; a protocol error closes the transport first.
  template <class Step>
  void Guarded(Step&& step);
  // Under FCancelLock: the attention goes now.
  void SendAttentionLocked();
  // Under MARS every request but the login's goes in the context's own
  // session, opened with its first request and kept for its lifetime.
  int SessionForRequest(uint8_t packetType);
  void ReleaseSession() noexcept;

  std::shared_ptr<TSMPSessionInfo> FSMPSessionInfo;
  TTDSReadWatcher* FReadWatcher = nullptr;

  // Under FCancelLock: a request is written and its last packet not yet
  // read (an attention may go), and an attention waits for the next request.
  std::mutex FCancelLock;
  bool FResponseDue = false;
  bool FAttentionDeferred = false;
  // The statement whose request this context's current one is (Adopt); told when the context goes.
  TTDSRequestOwner* FOwner = nullptr;

  friend class TTDSCommand;  // sets and clears FOwner under its break lock
};

// Transaction-manager request types (packet type 0x0E).
namespace TdsTransactionRequest {
inline constexpr uint16_t GetDTCAddress = 0;
inline constexpr uint16_t PropagateTransaction = 1;
inline constexpr uint16_t Begin = 5;
inline constexpr uint16_t Promote = 6;
inline constexpr uint16_t Commit = 7;
inline constexpr uint16_t Rollback = 8;
inline constexpr uint16_t Save = 9;
}  // namespace TdsTransactionRequest

// Procedure identifiers of the RPC requests (sent as a number from TDS 7.1,
// by name before).
namespace TdsProcID {
inline constexpr int Cursor = 1;
inline constexpr int CursorOpen = 2;
inline constexpr int CursorPrepare = 3;
inline constexpr int CursorExecute = 4;
inline constexpr int CursorPrepExec = 5;
inline constexpr int CursorUnprepare = 6;
inline constexpr int CursorFetch = 7;
inline constexpr int CursorOption = 8;
inline constexpr int CursorClose = 9;
inline constexpr int ExecuteSql = 10;
inline constexpr int Prepare = 11;
inline constexpr int Execute = 12;
inline constexpr int PrepExec = 13;
inline constexpr int PrepExecRpc = 14;
inline constexpr int Unprepare = 15;
}  // namespace TdsProcID

// The name of a procedure identifier (1..15).
WideStringView TdsProcName(int procID);

template <class Step>
inline bool TTDSCommandContext::TakeRow(Step&& readValues, bool keepError) {
  if (!FCurrentIsRowDataToken || FNextResultFound) return false;
  FCutByAttention = false;
  Guarded(readValues);
  if (FCutByAttention) return false;  // the row was cut: none of it counts
  // The row is taken: only a further row token makes the next call read.
  FCurrentIsRowDataToken = false;
  if (!TakeNextRowToken()) ReadTokensAfterRow(keepError);
  return true;
}

inline bool TTDSCommandContext::TakeNextRowToken() {
  if (FWaitingCancelToken || Fields.empty() || FReadStream->Unread() < 2 || !FServerErrorContextArray.empty())
    return false;
  const uint8_t token = FReadStream->PeekUnreadByte();
  if (token != TdsToken::ROW && token != TdsToken::NBCROW) return false;
  FReadStream->ReadByte();
  FCurrentToken = token;
  FFinalDoneRead = false;
  FCurrentIsRowDataToken = true;
  FRowDataTokenFound = FNeedProcessRowDataToken = true;
  return true;
}

template <class Step>
inline void TTDSCommandContext::Guarded(Step&& step) {
  try {
    step();
  } catch (const TAttentionCut&) {
    AcknowledgeCut();
  } catch (const ETDSProtocolError& e) {
    DropConnection(e);
    throw;
  }
}

// RPC status byte of a parameter.
namespace TdsParamStatus {
inline constexpr uint8_t Input = 0;
inline constexpr uint8_t ByRef = 1;
inline constexpr uint8_t Default = 2;
inline constexpr uint8_t ByRefDefault = 3;
}  // namespace TdsParamStatus

class TTDS7CommandContext : public TTDSCommandContext {
 public:
  explicit TTDS7CommandContext(TTDSProtocol* protocol);
  void SetProtocol(TTDSProtocol* value) override;

  // ReadRow for a caller that takes each cell itself, in line:
  // `readCells(hasNullBitmap)` takes every column's cell in order by NextCell.
  // A server error behind the row leaves it taken (HasErrorAfterRow).
  template <class ReadCells>
  bool ReadRowCells(ReadCells&& readCells) {
    return TakeRow([&] { readCells(ReadNullBitmap(Fields.size())); }, true);
  }
  // The cell of `column` of the row ReadRowCells reads, in place.
  TTDSCellView NextCell(size_t column, bool hasNullBitmap) {
    if (hasNullBitmap && IsNullByBitmap(column)) return TTDSCellView{nullptr, 0, true, nullptr};
    return CellOf(Fields[column], FWholeCell);
  }

  // ---- what the requests are built from ----
  const WideString& SQL() const noexcept { return FSQL; }
  void SetSQL(WideString value) { FSQL = std::move(value); }
  // FSQL names its markers as ParamRefs do ("@" and the name) and has no
  // escapes: it goes as it is.
  void SetMarkersNamed(bool value) noexcept { FMarkersNamed = value; }
  TSQLParserClass ParserClass() const noexcept { return FParserClass; }
  void SetParserClass(TSQLParserClass value) noexcept { FParserClass = value; }
  // A query notification request in every request's ALL_HEADERS.
  void SetNotification(bool enabled, WideString message = {}, WideString service = {}, int32_t timeout = 0);

  // ---- request writers (TdsRequestWriters.cpp) ----
  // Runs FSQL: an RPC of sp_executesql when ParamRefs is not empty, a SQL
  // batch otherwise (with fieldUpdateOnly and no TOP: metadata only), then
  // reads up to the first row.
  void ExecuteSQL(bool fieldUpdateOnly = false);
  // sp_prepare, sp_execute, sp_prepexec, sp_prepexecrpc or sp_unprepare with
  // the statement handle; a prepare answers the server's new handle (-1 when
  // the request failed).
  void SetProcedure(int procID, int32_t& preparedStatementID);
  // A stored procedure by name with all parameters, positional.
  void ExecStoredProcedure(WideStringView procName);
  // The procedure named by FSQL with the four describing arguments (name,
  // overload number, two NULLs).
  void SpParamsSetProcedure(WideStringView name, int32_t overloadNum);
  // A cursor procedure; parameters from valuesFromIdx on are always named.
  // Reads the whole response and answers the return status.
  int32_t CursorProc(int procID, uint16_t optionsFlag, int valuesFromIdx);

  int32_t LastStatementID() const noexcept { return FLastStatementID; }
  int32_t ReturnParamBase() const noexcept { return FReturnParamBase; }
  void SetReturnParamBase(int32_t value) noexcept { FReturnParamBase = value; }
  bool WaitingForStatementID() const noexcept { return FWaitingForStatementID; }
  void SetWaitingForStatementID(bool value) noexcept { FWaitingForStatementID = value; }

  // Starts a request in the write stream: the 8 bytes of the packet header,
  // then from TDS 7.2 on the ALL_HEADERS block with the transaction
  // descriptor of the protocol's current transaction (or the retained one).
  // The protocol's request hook runs first; for an SQL batch (`batch`, its
  // text) what the hook puts in front of the text is written here.
  void BeginRequest(const WideStringView* batch = nullptr);
  // Sends `sql` as a SQL batch; the response is the caller's to read.
  void SendSQLBatch(WideStringView sql);
  // Sends a transaction-manager request (TDS 7.2 and later for types 5 to 9)
  // and reads the whole response (ProcessWholeResponse). `isolationLevel` is the TDS level byte of
  // a begin; `name` names a savepoint or a rollback to one.
  void TransactionManagerRequest(uint16_t requestType, uint8_t isolationLevel, const Bytes& buffer,
                                 WideStringView name);

  // ---- SQL text rewriting (TdsSQLRewriting.cpp) ----
  // Replaces each "?" marker by "@" and its reference's name; a name that is
  // no plain identifier, or is bracketed, becomes P and the marker's index,
  // and a repeated one gets "_" and the index. The final names are stored
  // back into ParamRefs.
  virtual WideString ParseSQLFixParams(WideStringView sql);
  // The command text with its call escapes as EXEC statements; a marker
  // argument whose parameter returns a value (output or input/output) is
  // passed OUTPUT.
  WideString ExecText() const;
  // ParseSQLFixParams(ExecText()): the text a request sends, its markers'
  // final names stored into ParamRefs. Kept from the last request while the
  // text, the parser, and the references' names and directions are the same,
  // so a statement run again is not lexed again.
  const WideString& RequestText();

  // ---- RPC parameters (TdsParamWriters.cpp) ----
  static void InitParamRef(TTDSParamRef& ref, TTdsParamType paramType, uint8_t statusFlags, uint32_t userType,
                           uint8_t tdsFieldType);
  // The references first..last (last limited to the last one), named "@" +
  // Name when withNames.
  void WriteParamValues(bool withNames, int first = 0, int last = INT32_MAX);
  // One ParamMetaData entry and its value; `name` goes as it is (with "@").
  void WriteParam(const TTDSParamRef& ref, const Variant& value, WideStringView name = {});
  // The declaration list of sp_executesql and sp_prepare as an NTEXT parameter.
  void WriteParamsDeclaration();
  // That list as text: "@a int,@b nvarchar(max)".
  WideString ParamsDeclaration();
  // The type `ref` is declared with whatever its value; empty when its value
  // (or only whether it is null) decides it.
  WideString FixedDeclaration(const TTDSParamRef& ref) const;
  WideString GetParamDeclaration(const TTDSParamRef& ref, const Variant& value) const;
  void WriteByteLenParamValue(uint8_t tdsFieldType, uint32_t userType, const Variant& value, int scale);
  // A decimal's precision, scale and value (its length, sign and 16 bytes) as they travel.
  void WriteDecimal(const TDeclaredDecimal& decimal);
  void WriteUShortLenParamValue(uint8_t tdsFieldType, bool supportPLP, const Variant& value);
  void WriteLongLenParamValue(uint8_t tdsFieldType, bool writeVariantMaxLen, const Variant& value);
  void AddVariantParam(bool withMaxLen, const Variant& value);
  // One column of a table-valued parameter's metadata.
  void AddColmetadataTVP(bool isTimestamp, uint16_t flags, int32_t size, int32_t scale, int32_t length,
                         WideStringView fieldName, const TTDSCollation& collation,
                         const TTdsTypeDetails& typeDetails, uint8_t tdsFieldType, uint16_t dataType);
  // A table-valued parameter's TYPE_INFO and rows (what follows its type
  // byte): the type's schema and name, the columns, then each row. Text
  // columns carry the collation their values are written in.
  void WriteTableValue(WideStringView schemaName, WideStringView typeName,
                       const std::vector<TTDSTableColumn>& columns, const TTDSTableRowEvent& nextRow);
  // The code page of 8-bit parameter text: the session collation's under
  // automatic translation, the ANSI code page (the bytes as given) otherwise.
  uint32_t ParamCodePage() const;
  // The collation in front of text values: the session's; for 8-bit text
  // under automatic translation one of ParamCodePage while the session has
  // named none.
  TTDSCollation ParamCollation(bool isAnsi) const;

 protected:
  void ProcessToken(bool& stop) override;
  void ReadCellValue(const TTDSFieldInfo& field, TTDSCellValue& cell, bool skipValue) override;

 private:
  // Values of the column come in PLP chunks.
  bool IsPLPColumn(const TTDSFieldInfo& field) const;
  // The length of a value of ordinary framing; false for NULL.
  bool ReadCellLength(const TTDSFieldInfo& field, uint32_t& length);
  // The length checks of ReadCellLength: a protocol error for a length the column cannot have.
  void CheckCellLength(const TTDSFieldInfo& field, uint32_t length);
  // One value of a result column in place by its framing; a large one is read whole into `whole` first.
  TTDSCellView CellOf(const TTDSFieldInfo& field, TTDSCellValue& whole) {
    if (field.ReadWhole) return ReadWholeCell(field, whole);
    uint32_t length;
    switch (field.LengthBytes) {
      case 1:
        length = FReadStream->ReadByte();
        if (length == 0 || length == 0xFF) return TTDSCellView{nullptr, 0, true, nullptr};
        break;
      case 2:
        length = FReadStream->ReadWord();
        if (length == 0xFFFF) return TTDSCellView{nullptr, 0, true, nullptr};
        break;
      case 4:
        length = FReadStream->ReadDWord();
        if (length == 0xFFFFFFFF) return TTDSCellView{nullptr, 0, true, nullptr};
        break;
      default:
        length = field.Length;
    }
    if (length < 32 ? (field.ShortLengths >> length & 1) == 0
                    : length > field.Length || !field.AnyLongLength || (length & field.OddLengthBit) != 0)
      CheckCellLength(field, length);
    // A value split across packets waits for the rest: it is at most the column's length.
    return TTDSCellView{FReadStream->ReadView(length), length, false, nullptr};
  }
  TTDSCellView ReadWholeCell(const TTDSFieldInfo& field, TTDSCellValue& whole);
  // Sets a result column's framing fields (LengthBytes, ReadWhole, ShortLengths).
  void FrameColumn(TTDSFieldInfo& field) const;
  uint32_t TdsVersion() const;
  // Tokens with a 2-byte length: the handler's unread rest is skipped, and a
  // handler that read past the length is a protocol error.
  void ProcessLengthToken();
  void ProcessColMetadata();
  void ReadColumnInfo(TTDSFieldInfo& field, uint16_t index);
  void ReadTypeInfo(TTDSFieldInfo& field);
  void SubstituteFixedType(TTDSFieldInfo& field);
  void ReadCollation(TTDSFieldInfo& field);
  void ReadUdtXmlInfo(TTDSFieldInfo& field);
  // The value's length as its chunks brought it.
  uint64_t ReadPLPValue(TTDSCellValue& cell, bool skipValue);
  void ProcessReturnStatus();
  // Reads a returned parameter's value, then hands it to its parameter
  // reference; a value nobody asked for is dropped.
  void ProcessReturnValue(uint16_t ordinal);
  void ReadStatementID(const TTDSFieldInfo& field);
  void ProcessTabName(size_t end);
  void ProcessColInfo();
  void ProcessOrder(uint16_t length);

  // ALL_HEADERS, from TDS 7.2 on.
  void WriteAllHeaders();
  // The procedure of an RPC: 0xFFFF and the id from TDS 7.1, the name before.
  void WriteProcID(int procID);
  void WriteProcName(WideStringView name);
  // The statement text as an unnamed NTEXT parameter.
  void WriteQueryParam(WideStringView text);
  // An unnamed INTN (int) parameter.
  void WriteIntParam(int32_t value, uint8_t status, WideStringView name = {});
  bool SupportsPLP() const;
  uint8_t GetVarlenSize(uint8_t tdsFieldType, uint32_t userType) const;
  int64_t GetValueLength(uint8_t tdsFieldType, const Variant& value) const;
  void WriteUSCharParamValue(const Variant& value, bool isNChar, bool supportPLP);
  void WriteLongCharParamValue(const Variant& value, bool isNChar);
  void WriteCollation(const TTDSCollation& collation);

  TTDS7Protocol* FTds7Protocol = nullptr;
  int32_t FLastStatementID = -1;
  bool FWaitingForStatementID = false;
  WideString FSQL;
  bool FMarkersNamed = false;
  TSQLParserClass FParserClass = nullptr;  // T-SQL when none is set
  // What RequestText last made, and what it made it from.
  struct TRequestText {
    bool Valid = false;
    WideString SQL;
    bool MarkersNamed = false;
    TSQLParserClass ParserClass = nullptr;
    std::vector<std::pair<WideString, TParamDirection>> Given;  // the references' names and directions
    WideString Text;
    std::vector<WideString> Names;  // the names the text gives the markers
  } FRequestText;
  bool FNotification = false;
  WideString FNotificationMessage;
  WideString FNotificationService;
  int32_t FNotificationTimeout = 0;
};

}  // namespace tarnell

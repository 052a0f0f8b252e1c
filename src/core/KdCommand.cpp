#include "core/KdCommand.h"

#include <atomic>
#include <cstdio>

#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "core/KdTransaction.h"

namespace tarnell {

namespace {

// Numbers commands for their savepoint names: a name never repeats while
// the process runs, whatever the commands' addresses.
std::atomic<uint32_t> gCommandSerial{0};

bool IsKeywordCode(int code) { return code > lxBackQuote; }

// The kind a statement has when it starts with lexeme `code`.
TParsedSQLType KindOfFirstLexeme(const TSQLInfo& info, int code) {
  switch (code) {
    case lxSELECT:
    case lxWITH: return TParsedSQLType::qtSelect;
    case lxINSERT: return TParsedSQLType::qtInsert;
    case lxUPDATE: return TParsedSQLType::qtUpdate;
    case lxDELETE: return TParsedSQLType::qtDelete;
    default: return info.IsCursorSQLType(code) ? TParsedSQLType::qtCursor : TParsedSQLType::qtUnknown;
  }
}

// RETURNING turns INSERT and UPDATE into their row-returning forms.
TParsedSQLType WithReturning(TParsedSQLType kind) {
  if (kind == TParsedSQLType::qtInsert) return TParsedSQLType::qtInsertReturning;
  if (kind == TParsedSQLType::qtUpdate) return TParsedSQLType::qtUpdateReturning;
  return kind;
}

}  // namespace

// One pass of the parameter scan over a text.
class TKdCommand::TMarkerScan {
 public:
  TMarkerScan(TKdCommand& command, WideStringView sql, TParamDescs* params, WideStringView renamePrefix)
      : C(command),
        Info(command.SQLInfo()),
        Text(sql),
        Params(params),
        RenamePrefix(renamePrefix),
        Out(static_cast<int>(sql.size() + sql.size() / 2)) {}

  WideString Run() {
    const auto parser = C.GetParserClass()(Text);
    TSQLParser& p = *parser;
    p.SetOmitBlank(false);
    p.SetOmitComment(true);
    p.SetQuotedString(true);
    p.SetDecSeparator(u'.');
    size_t copyFrom = 0;
    int index = 0, prevCode = 0;
    bool kindDecided = false;
    for (;;) {
      const int code = p.GetNextToken();
      if (code == lxColon || code == lxQuestion) {
        Out.Append(Text.substr(copyFrom, static_cast<size_t>(p.LexemPos()) - copyFrom));
        MarkerStep(p, code, index++, prevCode);
        copyFrom = static_cast<size_t>(p.CurrPos());
        kindDecided = true;
      } else if (!kindDecided && code != lcBlank && code != lcEnd) {
        // The first word of the statement decides its kind; a keyword further
        // on (a sub-query, a second statement) does not.
        C.FParsedSQLType = KindOfFirstLexeme(Info, code);
        kindDecided = true;
      } else if (code == lxRETURNING && Info.DetectReturningSQLType()) {
        C.FParsedSQLType = WithReturning(C.FParsedSQLType);
      }
      prevCode = code;
      if (code == lcEnd) break;
    }
    Out.Append(Text.substr(std::min(copyFrom, Text.size())));
    return Out.ToString();
  }

 private:
  // The lexeme just read as it stands in the text (keywords keep their case).
  WideString RawLexem(const TSQLParser& p) const {
    return WideString(Text.substr(static_cast<size_t>(p.LexemPos()), static_cast<size_t>(p.LexemLength())));
  }

  void MarkerStep(TSQLParser& p, int marker, int index, int prevCode) {
    int kind = p.GetNextToken();
    const bool at = kind == lxAt;
    if (at) kind = p.GetNextToken();
    const bool named = kind == lcIdent || kind == lcNumber || IsKeywordCode(kind);
    // A "?" stands for a parameter before anything but a name; a ":" only
    // before the lexemes that end a marker.
    const bool positional =
        !at && (kind == lxComma || kind == lxRightBracket || kind == lcBlank || kind == lcEnd ||
                (marker == lxQuestion && !named));
    if ((!named && !positional) || C.IsLiteralAfterColon(kind, prevCode)) {
      // Plain text: "::", ":=", a marker character inside an expression.
      Out.Append(marker == lxColon ? u':' : u'?');
      if (at) Out.Append(u'@');
      Out.Append(RawLexem(p));
      return;
    }
    WideString name;
    if (positional) {
      name = u"P" + W(std::to_string(index));
      p.Back();
    } else {
      name = (at ? u"@" : u"") + RawLexem(p);
      if (kind == lcNumber) {
        if (p.GetNextToken() == lcIdent) name += RawLexem(p);
        else p.Back();
      }
    }
    if (name.size() >= 2 && name.front() == Info.LeftQuote() && name.back() == Info.RightQuote())
      name = Info.IsQuoted(name) ? Info.UnQuote(name) : name.substr(1, name.size() - 2);

    if (!Params) {
      Out.Append(RenamePrefix).Append(name);
      return;
    }
    TParamDesc* param = nullptr;
    if (C.FScanParams) {
      param = Params == &C.FParams ? C.AddParam() : C.NewParamIn(*Params);
      param->SetName(name);
    } else if (C.FParamsInfo.Count() < Params->Count()) {
      param = Params->Items(C.FParamsInfo.Count());
    }
    TRwParamInfo& info = C.FParamsInfo.Add();
    info.ParamName = name;
    info.ParamRef = param;
    info.StartPosition = Out.Length() + 1;
    Out.Append(u'?');
    info.EndPosition = Out.Length() + 1;
    C.ParseParamModifiers(Out, p, param);
  }

  TKdCommand& C;
  const TSQLInfo& Info;
  WideStringView Text;
  TParamDescs* Params;
  WideStringView RenamePrefix;
  WideStringBuilder Out;
};

TKdCommand::TKdCommand() : FSerial(gCommandSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

TKdCommand::~TKdCommand() = default;

std::unique_ptr<TSQLInfo> TKdCommand::NewSQLInfo() const { return GetSQLInfoClass()(GetParserClass()); }

TSQLParserClass TKdCommand::GetParserClass() const { RaiseAssertion("Must be overrided", __FILE__, __LINE__); }

TSQLInfo& TKdCommand::SQLInfo() {
  if (FConnection) return FConnection->SQLInfo();
  if (!FSQLInfo) FSQLInfo = NewSQLInfo();
  return *FSQLInfo;
}

TParamDesc* TKdCommand::NewParamIn(TParamDescs& params) {
  std::unique_ptr<TParamDesc> param = GetParamDescClass()();
  param->SetCommand(this);
  TParamDesc* raw = param.get();
  params.Add(std::move(param));
  return raw;
}

TParamDesc* TKdCommand::AddParam() { return NewParamIn(FParams); }

void TKdCommand::SetCursor(TKdCursor* /*value*/) { RaiseNotSupported(); }

void TKdCommand::Unprepare() {
  SetCursorState(TCursorState::csInactive);
  if (FBatchCommand && FBatchCommand->GetPrepared()) FBatchCommand->Unprepare();
}

void TKdCommand::SetSQL(WideStringView value) {
  FParsedSQLType = TParsedSQLType::qtUnparsed;
  FBatchIters = 1;
  FBatchOffset = 0;
  FUserSQL = WideString(value);
  FSQL = FDisableParamScan ? FUserSQL : ParseSQL(FUserSQL, &FParams, {});
}

void TKdCommand::SetSQLAsIs(WideStringView userSQL, WideStringView nativeSQL) {
  FParsedSQLType = TParsedSQLType::qtUnparsed;
  FBatchIters = 1;
  FBatchOffset = 0;
  FUserSQL = WideString(userSQL);
  FSQL = WideString(nativeSQL);
}

WideString TKdCommand::ParseSQL(WideStringView sql, TParamDescs* params, WideStringView renamePrefix) {
  FParamsInfo.Clear();
  if (FScanParams && params) params->Clear();
  if (sql.find_first_of(u":?") == WideStringView::npos) return WideString(sql);
  FParsedSQLType = TParsedSQLType::qtUnknown;
  return TMarkerScan(*this, sql, params, renamePrefix).Run();
}

void TKdCommand::ParseSQLType() {
  FParsedSQLType = TParsedSQLType::qtUnknown;
  const TSQLInfo& info = SQLInfo();
  const auto parser = GetParserClass()(FSQL);
  TSQLParser& p = *parser;
  p.SetOmitBlank(true);
  p.SetOmitComment(true);
  FParsedSQLType = KindOfFirstLexeme(info, p.GetNextToken());
  if ((FParsedSQLType == TParsedSQLType::qtInsert || FParsedSQLType == TParsedSQLType::qtUpdate) &&
      info.DetectReturningSQLType() && p.ToLexem(lxRETURNING) == lxRETURNING)
    FParsedSQLType = WithReturning(FParsedSQLType);
}

bool TKdCommand::IsValidBatchSQL() {
  if (FParsedSQLType == TParsedSQLType::qtUnparsed) ParseSQLType();
  switch (FParsedSQLType) {
    case TParsedSQLType::qtInsert:
    case TParsedSQLType::qtUpdate:
    case TParsedSQLType::qtDelete:
    case TParsedSQLType::qtInsertReturning:
    case TParsedSQLType::qtUpdateReturning: return true;
    default: return false;
  }
}

WideString TKdCommand::BatchSavepointName() const {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", FSerial);
  return u"SAVEPOINT_BU_" + W(digits);
}

void TKdCommand::CreateBatchCommand() {
  if (FBatchCommand) return;
  KD_ASSERT(FConnection != nullptr, "A batch needs a connection");
  FBatchCommand = FConnection->GetCommandClass()();
  FBatchCommand->FBatchOwner = this;
  FBatchCommand->SetConnection(FConnection);
  FBatchCommand->SetProp(propDisableParamScan, Variant(true));
  FBatchCommand->FTrimFixedChar = FTrimFixedChar;
}

void TKdCommand::ExecuteBatchChunk(int32_t iters, int32_t offset) {
  KD_ASSERT(FBatchCommand != nullptr, "The batch command is not created");
  FBatchCommand->SetSQL(BatchSQLText(iters, offset));
  FBatchCommand->FBatchIters = iters;
  FBatchCommand->FBatchOffset = offset;
  FBatchCommand->FParamsProcessed = 0;
  FBatchCommand->Execute();
}

namespace {

// Rolls a failed batch back, as a part of its statement; answers the
// rollback's own failure, if any. A cancel that stopped the batch has done
// its work: the rollback still goes (a cancel that comes while it runs stops it).
std::exception_ptr UndoBatch(TKdCommand& command, TKdTransaction& transaction, const WideString& savepoint) noexcept {
  try {
    command.ResumeAfterBreak();
    command.RunForStatement(
        [&] {
          if (savepoint.empty()) transaction.Rollback();
          else transaction.RollbackToSavepoint(savepoint);
        },
        TStatementPart::spEnding);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

void TKdCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  if (!IsValidBatchSQL()) throw Exception("The SQL statement is not allowable for a bulk operation");
  if (iters < 1 || offset < 0 ||
      (FParams.Count() > 0 && static_cast<int64_t>(FParams[0]->GetArraySize()) < int64_t{iters} + offset))
    throw Exception("Invalid batch parameters count");
  CreateBatchCommand();

  TKdTransaction* transaction = FConnection->GetInternalTransaction();
  WideString savepoint;
  bool started = false;
  // The transaction's requests are the statement's, under its time-out and cancel.
  if (BatchNeedsTransaction() || BatchUsesSavepoint()) {
    if (transaction->GetInTransaction()) {
      savepoint = BatchSavepointName();
      RunForStatement([&] { transaction->Savepoint(savepoint); }, TStatementPart::spLeading);
    } else if (BatchNeedsTransaction()) {
      try {
        RunForStatement([&] { transaction->StartTransaction(); }, TStatementPart::spLeading);
      } catch (...) {
        // A begin stopped after the server had done it left the transaction
        // open: rolled back, or the session would go on inside it.
        if (transaction->GetInTransaction())
          if (std::exception_ptr failed = UndoBatch(*this, *transaction, {})) AddFollowingFailure(std::move(failed));
        throw;
      }
      started = true;
    }
  }
  bool committing = false;
  try {
    ExecuteBatchChunk(iters, offset);
    committing = started;
    if (started) RunForStatement([&] { transaction->Commit(); }, TStatementPart::spEnding);
  } catch (...) {
    // Undo the rows done so far, unless the server already ended the
    // transaction (a rollback then would only hide the row's error). A
    // commit that failed (an attention may have stopped it) ended the
    // transaction here, perhaps not on the server: its rollback looks there.
    if ((started || !savepoint.empty()) && (committing || transaction->GetInTransaction())) {
      // The batch's own failure stays the error; the rollback's goes with it.
      if (std::exception_ptr failed = UndoBatch(*this, *transaction, savepoint))
        AddFollowingFailure(std::move(failed));
    }
    if (FAfterExecute) FAfterExecute(false);
    throw;
  }
  if (FAfterExecute) FAfterExecute(true);
}

bool TKdCommand::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propAutoCommit: FAutoCommit = value.AsBoolean(); return true;
    case propScanParams: {
      const bool scan = value.AsBoolean();
      const bool rescan = scan && !FScanParams && !FUserSQL.empty();
      FScanParams = scan;
      if (rescan) FSQL = ParseSQL(FUserSQL, &FParams, {});
      return true;
    }
    case propCompressBlob:
      FCompressBlob = EnumFromVariant(prop, value, TCompressBlobMode::cbClientServer);
      return true;
    case propDisableParamScan: FDisableParamScan = value.AsBoolean(); return true;
    case propQuoteNames: FQuoteNames = value.AsBoolean(); return true;
    case propEnableBCD: FEnableBCD = value.AsBoolean(); return true;
    case propEnableFMTBCD: FEnableFMTBCD = value.AsBoolean(); return true;
    case propCanReadParams:
    case propIsStoredProc:
    case propParamsProcessed:
    case propCommandTimeout:
    case propNonBlocking: return true;  // accepted; a dialect's command stores them
    case propBatchIters: FBatchIters = value.AsInteger(); return true;
    case propBatchOffset: FBatchOffset = value.AsInteger(); return true;
    default: RaiseUnknownPropCode(prop);
  }
}

bool TKdCommand::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propScanParams: value = FScanParams; return true;
    case propDisableParamScan: value = FDisableParamScan; return true;
    case propQuoteNames: value = FQuoteNames; return true;
    case propCanReadParams: value = true; return true;
    case propReserved32:
    case propUseDescribeParams:
    case propNonBlocking: value = false; return true;
    case propParamsProcessed: value = FParamsProcessed; return true;
    case propCommandTimeout: value = int32_t{0}; return true;
    default: RaiseUnknownPropCode(prop);
  }
}

}  // namespace tarnell

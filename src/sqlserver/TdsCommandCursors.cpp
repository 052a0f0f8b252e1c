// Server cursors of the TDS 7 command: sp_cursoropen, the prepared forms
// (sp_cursorprepare, sp_cursorexecute, sp_cursorunprepare), sp_cursorfetch,
// sp_cursor, sp_cursoroption and sp_cursorclose, each an RPC by procedure id
// whose own arguments are put in front of the command's parameters for the
// one request and taken out again afterwards.
#include <cstdio>
#include <string>

#include "sqlserver/MSParamDesc.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsSQLRewriting.h"

namespace tarnell {

namespace {

// sp_cursoropen's scroll and concurrency options for each cursor kind: the
// kind, the check of accepted kinds and the kinds the server may fall back to.
struct TCursorOptions {
  int32_t ScrollOpt;
  int32_t CCOpt;
};

TCursorOptions CursorOptionsOf(TMSCursorType type) {
  switch (type) {
    case TMSCursorType::ctStatic: return {0x88008, 0x18001};   // read only
    case TMSCursorType::ctKeyset: return {0x18001, 0x4C004};   // optimistic, updates in place
    case TMSCursorType::ctDynamic:
    case TMSCursorType::ctBaseTable: return {0x38002, 0x48004};  // optimistic
    default: return {0, 0};
  }
}

TMSCursorType CursorTypeOfScrollOpt(int32_t scrollOpt) {
  if (scrollOpt & 0x1) return TMSCursorType::ctKeyset;
  if (scrollOpt & 0x2) return TMSCursorType::ctDynamic;
  if (scrollOpt & 0x8) return TMSCursorType::ctStatic;
  char text[16];
  std::snprintf(text, sizeof text, "%.2X", unsigned(scrollOpt));
  throw Exception(std::string("Unknown cursor type ") + text);
}

// Status 1 of a cursor procedure is its failure (0 success, 2 a backward
// fetch stopped at the first row, 16 a fast-forward cursor closed itself).
void CheckCursorStatus(int procID, int32_t status) {
  if (status == 1) throw Exception(Utf16ToUtf8(TdsProcName(procID)) + " exception Procedure failed.");
}

// sp_cursor's operations.
constexpr int32_t OpInsert = 0x04;
constexpr int32_t OpUpdateAtPosition = 0x21;
constexpr int32_t OpDeleteAtPosition = 0x22;
constexpr int32_t OpRefreshAtPosition = 0x28;

}  // namespace

int32_t TTDS7Command::RunCursorProc(int procID, uint16_t options, std::vector<TCursorArg>& args,
                                   TParamDescs* trailing, int valuesFrom) {
  // The parameter list of the call is FParams: the trailing list is swapped
  // in for the call and back afterwards.
  TParamDescs none;
  TParamDescs& list = trailing ? *trailing : none;
  struct Swap {
    TParamDescs& Params;
    TParamDescs& Other;
    bool Swapped;
    ~Swap() {
      if (Swapped) std::swap(Params, Other);
    }
  } swap{FParams, list, &list != &FParams};
  if (swap.Swapped) std::swap(FParams, list);

  auto returnValue = std::make_unique<TMSParamDesc>();
  returnValue->SetName(u"RETURN_VALUE");
  returnValue->SetDataType(dtInt32);
  returnValue->SetParamType(TParamDirection::pdResult);
  FParams.Insert(0, std::move(returnValue));
  struct Remove {
    TParamDescs& Params;
    int Count = 1;
    ~Remove() {
      for (int i = 0; i < Count; ++i) Params.Delete(0);
    }
  } remove{FParams};
  for (const TCursorArg& arg : args) {
    auto param = std::make_unique<TMSParamDesc>();
    param->SetName(arg.Name);
    param->SetDataType(arg.DataType);
    param->SetParamType(arg.Direction);
    param->SetIsBound(!arg.Default);
    if (arg.Value.IsNullOrEmpty()) param->SetNull(true);
    else param->SetValue(arg.Value);
    FParams.Insert(remove.Count++, std::move(param));
  }
  FillCommandContext();
  FCmdContext->SetForceAddResultParam(false);
  const int32_t status = FCmdContext->CursorProc(procID, options, valuesFrom);
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].Direction != TParamDirection::pdInput) {
      TParamDesc* param = FParams[static_cast<int>(i) + 1];
      args[i].Value = param->GetNull() ? Variant::Null() : param->GetValue();
    }
  return status;
}

namespace {

int32_t IntOf(const Variant& value, int32_t ifNull) { return value.IsNullOrEmpty() ? ifNull : value.AsInteger(); }

}  // namespace

WideString TTDS7Command::CursorStatement(WideString& definition) {
  WideString text = ConvertCallEscape(FSQL, GetParserClass());
  definition.clear();
  if (FParams.Count() > 0) {
    // The server takes "@name" markers and their definition, as
    // sp_executesql does, and the values after the definition.
    FillCommandContext();
    text = FCmdContext->ParseSQLFixParams(text);
    definition = FCmdContext->ParamsDeclaration();
  }
  return text;
}

void TTDS7Command::AddCursorOptions(std::vector<TCursorArg>& args) const {
  const TCursorOptions options = CursorOptionsOf(FCursorType);
  const int32_t parameterized = FParams.Count() > 0 ? TdsScrollParameterized : 0;
  args.push_back({u"scrollopt", TParamDirection::pdInputOutput, Variant(options.ScrollOpt | parameterized)});
  args.push_back({u"ccopt", TParamDirection::pdInputOutput, Variant(options.CCOpt)});
}

void TTDS7Command::TakeOpenedCursor(const Variant& handle, const Variant& scrollOpt, const Variant& rowCount) {
  FCursorHandle = IntOf(handle, 0);
  // Handle 0: the statement gave no rows to keep and the server ran it as it is.
  if (FCursorHandle == 0) {
    FCursorType = TMSCursorType::ctDefaultResultSet;
    return;
  }
  FCursorIsOpen = true;
  FCursorType = CursorTypeOfScrollOpt(IntOf(scrollOpt, 0));
  FCmdContext->SetRowsAffected(IntOf(rowCount, -1));
}

void TTDS7Command::OpenServerCursor() {
  WideString definition;
  const WideString text = CursorStatement(definition);
  std::vector<TCursorArg> args = {
      {u"CursorHandle", TParamDirection::pdOutput, Variant::Null()},
      {u"Statement", TParamDirection::pdInput, Variant(text), dtWStr},
  };
  AddCursorOptions(args);
  args.push_back({u"rowcount", TParamDirection::pdOutput, Variant::Null()});
  if (FParams.Count() > 0) args.push_back({u"paramdef", TParamDirection::pdInput, Variant(definition), dtWStr});
  if (RunCursorProc(TdsProcID::CursorOpen, 0, args, &FParams, 0) != 0) return;
  TakeOpenedCursor(args[0].Value, args[2].Value, args[4].Value);
}

void TTDS7Command::PrepareServerCursor() {
  WideString definition;
  const WideString text = CursorStatement(definition);
  std::vector<TCursorArg> args = {
      {u"PreparedHandle", TParamDirection::pdOutput, Variant::Null()},
      {u"params", TParamDirection::pdInput, definition.empty() ? Variant::Null() : Variant(definition), dtWStr},
      {u"stmt", TParamDirection::pdInput, Variant(text), dtWStr},
      {u"options", TParamDirection::pdInput, Variant(TdsCursorPrepareReturnMetadata)},
  };
  AddCursorOptions(args);
  const int32_t status = RunCursorProc(TdsProcID::CursorPrepare, 0, args, nullptr, 0);
  FCmdContext->SkipResponse();
  CheckCursorStatus(TdsProcID::CursorPrepare, status);
  FCursorPreparedHandle = IntOf(args[0].Value, 0);
  if (FCursorPreparedHandle == 0) throw ETDSError(std::string_view("sp_cursorprepare gave no handle"));
  FPreparedDeclaration = definition;
}

void TTDS7Command::ExecutePreparedCursor() {
  std::vector<TCursorArg> args = {
      {u"PreparedHandle", TParamDirection::pdInput, Variant(FCursorPreparedHandle)},
      {u"CursorHandle", TParamDirection::pdOutput, Variant::Null()},
  };
  AddCursorOptions(args);
  args.push_back({u"rowcount", TParamDirection::pdOutput, Variant::Null()});
  if (FParams.Count() > 0) FillCommandContext();
  if (RunCursorProc(TdsProcID::CursorExecute, 0, args, &FParams, 0) != 0) return;
  TakeOpenedCursor(args[1].Value, args[2].Value, args[4].Value);
}

void TTDS7Command::UnprepareServerCursor() {
  if (FCursorPreparedHandle == 0) return;
  // Let go for this command whatever the server answers: the handle is not used again.
  const int32_t handle = FCursorPreparedHandle;
  FCursorPreparedHandle = 0;
  std::vector<TCursorArg> args = {{u"PreparedHandle", TParamDirection::pdInput, Variant(handle)}};
  RunCursorProc(TdsProcID::CursorUnprepare, 0, args, nullptr, 0);
  FCmdContext->SkipResponse();
}

void TTDS7Command::CloseServerCursor() {
  if (!FCursorIsOpen) return;
  // Closed for this command whatever the server answers: the handle is not used again.
  FCursorIsOpen = false;
  std::vector<TCursorArg> args = {{u"CursorHandle", TParamDirection::pdInput, Variant(FCursorHandle)}};
  RunCursorProc(TdsProcID::CursorClose, 0, args, nullptr, 0);
}

void TTDS7Command::SetCursorOption(int32_t code, int32_t value) {
  std::vector<TCursorArg> args = {{u"CursorHandle", TParamDirection::pdInput, Variant(FCursorHandle)},
                                  {u"Code", TParamDirection::pdInput, Variant(code)},
                                  {u"Value", TParamDirection::pdInput, Variant(value)}};
  RunCursorProc(TdsProcID::CursorOption, 0, args, nullptr, 0);
}

int32_t TTDS7Command::CursorFetch(int32_t fetchType, int32_t& rowNum, int32_t& nRows) {
  const bool info = (fetchType & TdsCursorFetch::Info) != 0;
  const TParamDirection positions = info ? TParamDirection::pdInputOutput : TParamDirection::pdInput;
  std::vector<TCursorArg> args = {{u"CursorHandle", TParamDirection::pdInput, Variant(FCursorHandle)},
                                  {u"FetchType", TParamDirection::pdInput, Variant(fetchType)},
                                  {u"RowNum", positions, Variant(rowNum)},
                                  {u"NRows", positions, Variant(nRows)}};
  // With rows the status follows them: the reader of the rows checks it
  // once they are read (CheckCursorFetchStatus).
  const int32_t status = RunCursorProc(TdsProcID::CursorFetch, 2, args, nullptr, 0);
  CheckCursorStatus(TdsProcID::CursorFetch, status);
  if (info && status == 0) {
    rowNum = IntOf(args[2].Value, 0);
    nRows = IntOf(args[3].Value, 0);
  }
  return status;
}

int32_t TTDS7Command::CursorPositioned(int32_t opType, int32_t rowNum, const WideString* tableName,
                                       TParamDescs* values) {
  std::vector<TCursorArg> args = {{u"CursorHandle", TParamDirection::pdInput, Variant(FCursorHandle)},
                                  {u"optype", TParamDirection::pdInput, Variant(opType)},
                                  {u"rownum", TParamDirection::pdInput, Variant(rowNum)}};
  // A table the record set does not know goes as DEFAULT: the server then
  // takes the first table of the cursor's FROM list.
  if (tableName)
    args.push_back({u"tablename", TParamDirection::pdInput, Variant(*tableName), dtWStr, tableName->empty()});
  const int32_t status = RunCursorProc(TdsProcID::Cursor, 2, args, values, values ? int(args.size()) + 1 : 0);
  CheckCursorStatus(TdsProcID::Cursor, status);
  return status;
}

void TTDS7Command::CheckCursorFetchStatus() {
  CheckCursorStatus(TdsProcID::CursorFetch, static_cast<int32_t>(FCmdContext->ReturnStatus()));
}

void TTDS7Command::CursorDeleteRow() { CursorPositioned(OpDeleteAtPosition, 1, nullptr, nullptr); }

void TTDS7Command::CursorInsertRow(WideStringView tableName, TParamDescs& values) {
  const WideString table(tableName);
  CursorPositioned(OpInsert, 0, &table, &values);
}

void TTDS7Command::CursorUpdateRow(WideStringView tableName, TParamDescs& values) {
  const WideString table(tableName);
  CursorPositioned(OpUpdateAtPosition, 1, &table, &values);
}

void TTDS7Command::CursorRefreshRow() { CursorPositioned(OpRefreshAtPosition, 1, nullptr, nullptr); }

}  // namespace tarnell

// The command's parameters described by the server, for parameters whose
// type the application left open: the server is asked what it would make of
// each marker of the text (sp_describe_undeclared_parameters from TDS 7.4,
// else a FMTONLY select of the markers from the statement's table).
#include <string>
#include <vector>

#include "core/KdFunctions.h"
#include "core/KdParser.h"

#include "core/KdProps.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/SqlClasses.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsDataTypeMap.h"
#include "sqlserver/TdsError.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsRecordSet.h"
#include "sqlserver/TdsTypes.h"

namespace tarnell {

namespace {

constexpr int32_t kMaxLength = 0xFFFF;  // the length of a (max) type

// The fixed type a nullable TDS type stands for at `length` (an INTN of 4
// bytes is an int, not a bigint); any other type as it is.
uint8_t FixedTdsType(uint8_t tdsType, int32_t length) {
  switch (tdsType) {
    case TdsType::INTNTYPE:
      return length == 1   ? TdsType::INT1TYPE
             : length == 2 ? TdsType::INT2TYPE
             : length == 4 ? TdsType::INT4TYPE
                           : TdsType::INT8TYPE;
    case TdsType::FLTNTYPE: return length == 4 ? TdsType::FLT4TYPE : TdsType::FLT8TYPE;
    case TdsType::MONEYNTYPE: return length == 4 ? TdsType::MONEY4TYPE : TdsType::MONEYTYPE;
    case TdsType::BITNTYPE: return TdsType::BITTYPE;
    default: return tdsType;
  }
}

struct TDescribedParam {
  uint8_t TdsType = 0;
  int32_t Length = 0;     // bytes, as the server gives it
  int32_t Precision = 0;  // of decimals
  int32_t Scale = 0;
  TParamDirection Direction = TParamDirection::pdInput;
  WideString TypeName;  // the server's name of the type (a table type's own)
};

// A large value before SQL Server 2005 cannot come back as an output: such a
// parameter goes in only.
TParamDirection ServerDirection(TParamDirection direction, uint16_t dataType, bool serverVersion9OrLater) {
  const bool output = direction == TParamDirection::pdOutput || direction == TParamDirection::pdInputOutput;
  return output && IsBlobOrMemoDataType(dataType) && !serverVersion9OrLater ? TParamDirection::pdInput : direction;
}

// The direction sp_describe_undeclared_parameters suggests: in and out when
// the text assigns the marker, in when it only reads it.
TParamDirection SuggestedDirection(bool isInput, bool isOutput) {
  return isOutput  ? TParamDirection::pdInputOutput
         : isInput ? TParamDirection::pdInput
                   : TParamDirection::pdUnknown;
}

// The parameter takes the described type, and the described direction where
// `direction` (a parameter the caller gave no direction). Sizes are those a
// parameter of the type carries: characters of text, the precision of a
// decimal, the digits of a date and time; a (max) type is a large value. A
// date-time of 4 bytes is a smalldatetime, sent as one.
void TakeDescription(TParamDesc& param, const TDescribedParam& d, bool direction, bool serverVersion9OrLater) {
  const uint8_t tdsType = FixedTdsType(d.TdsType, d.Length);
  uint16_t type = TdsTypeToDataType(tdsType);
  uint16_t subType = 0;
  int32_t size = d.Length, scale = d.Scale;
  const bool unlimited = d.Length == kMaxLength;
  switch (tdsType) {
    case TdsType::BIGVARCHRTYPE: if (unlimited) type = dtMemo; break;
    case TdsType::NVARCHARTYPE: if (unlimited) type = dtWideMemo; break;
    case TdsType::BIGVARBINTYPE: if (unlimited) type = dtBlob; break;
    case TdsType::DECIMALNTYPE: case TdsType::NUMERICNTYPE: size = d.Precision; break;
    // Money is a decimal of its own digits (19, smallmoney 10) and 4
    // decimals, whatever the bytes it travels in.
    case TdsType::MONEYTYPE: case TdsType::MONEY4TYPE:
      size = int32_t(Tds7TypeToDetails[tdsType].MaxPrecision);
      scale = int32_t(Tds7TypeToDetails[tdsType].MaxScale);
      break;
    case TdsType::DATENTYPE: subType = stDate; break;
    case TdsType::TIMENTYPE: subType = stTime; break;
    case TdsType::DATETIMEOFFSETNTYPE: subType = stTimeStampOffset; break;
    default: break;
  }
  if (type == dtWStr || type == dtWideMemo) size /= 2;
  if (type == dtSQLTimeStamp || type == dtSQLTimeStampOffset) size = int32_t(Tds7TypeToDetails[tdsType].MaxPrecision);
  if (unlimited) {
    size = 0;
    // Marked as declared so: varchar(max), not text.
    if (IsBlobOrMemoDataType(type)) subType = stMaxLength;
  }
  param.SetDataType(type);
  param.SetSubDataType(subType);
  param.SetSize(size);
  param.SetScale(scale);
  if (direction) param.SetParamType(ServerDirection(d.Direction, type, serverVersion9OrLater));
  if (auto* ms = dynamic_cast<TMSParamDesc*>(&param)) {
    if (tdsType == TdsType::DATETIMNTYPE && d.Length == 4) ms->SetUserType(utSmallDateTime);
    if (type == dtTable) ms->SetTableTypeName(d.TypeName);
  }
}

int32_t IntOf(TTDS7RecordSet& rs, uint8_t* rec, WideStringView name) {
  Variant value;
  rs.GetFieldAsVariant(*rs.FieldByName(name), rec, value);
  return value.IsNull() ? 0 : int32_t(value.AsInt64());
}

// The first name after FROM or UPDATE, or after INSERT [INTO]: the table a
// FMTONLY select of the markers reads.
WideString StatementTable(TSQLParserClass parserClass, WideStringView sql) {
  const auto parser = parserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  bool next = false;
  for (int code = parser->GetNextToken(); code != lcEnd; code = parser->GetNextToken()) {
    const WideString word = AsciiUpperCase(parser->Lexem());
    if (next && word != u"INTO") return parser->Lexem();
    next = word == u"FROM" || word == u"UPDATE" || word == u"INSERT";
  }
  return {};
}

// The text with its markers named @P1, @P2... in order (markers in strings
// and comments are none).
WideString NamedMarkers(TSQLParserClass parserClass, WideStringView sql) {
  const auto parser = parserClass(sql);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(false);
  WideString result;
  int count = 0;
  for (int code = parser->GetNextToken(); code != lcEnd; code = parser->GetNextToken()) {
    if (code == lxQuestion) result += u"@P" + Utf8ToUtf16(std::to_string(++count));
    else result += parser->Lexem();
  }
  return result;
}

// The 0-based marker a described row names ("@P3" is 2); `fallback` for any other name.
int MarkerIndex(WideStringView name, int fallback) {
  if (!name.starts_with(u"@P") || name.size() < 3 || name.size() > 7) return fallback;
  int number = 0;
  for (char16_t c : name.substr(2)) {
    if (c < u'0' || c > u'9') return fallback;
    number = number * 10 + (c - u'0');
  }
  return number >= 1 ? number - 1 : fallback;
}

Variant ValueOf(TTDS7RecordSet& rs, uint8_t* rec, WideStringView name) {
  Variant value;
  rs.GetFieldAsVariant(*rs.FieldByName(name), rec, value);
  return value;
}

// The database name as a bracketed identifier.
WideString BracketedName(WideStringView name) {
  WideString result = u"[";
  for (char16_t c : name) result += c == u']' ? WideString(u"]]") : WideString(1, c);
  return result + u"]";
}

// varchar, nvarchar or varbinary: a large value of such a name was declared (max).
bool IsVariableLengthTypeName(WideStringView name) {
  const WideString upper = AsciiUpperCase(name);
  return upper == u"VARCHAR" || upper == u"NVARCHAR" || upper == u"VARBINARY";
}

bool IsTrue(TTDS7RecordSet& rs, uint8_t* rec, WideStringView name) { return IntOf(rs, rec, name) != 0; }

bool HasUntypedParam(TParamDescs& params) {
  for (TParamDesc* param : params)
    if (param->GetDataType() == dtUnknown) return true;
  return false;
}

}  // namespace

bool TTDS7Command::OnSQLAzure() const {
  auto* connection = dynamic_cast<TMSSQLConnection*>(FConnection);
  return connection && connection->IsSQLAzureEdition();
}

bool TTDS7Command::ServerVersion9OrLater() const {
  auto* connection = dynamic_cast<TMSSQLConnection*>(FConnection);
  return !connection || connection->ServerMajorVer() > 8;
}

void TTDS7Command::InitExecute() {
  if (!HasUntypedParam(FParams)) return;
  // A text the server cannot describe still runs when its values tell their
  // types; a null of open type then fails as "Unknown DataType 0". A
  // description cut short stops the statement.
  try {
    DescribeParams(false);
  } catch (const Exception&) {
    if (FailureCutShort()) throw;
  }
}

void TTDS7Command::DescribeProcParams(bool useMaster, WideString& catalog) {
  TTDSProtocol* protocol = GetProtocol();
  if (!protocol) throw Exception("Connection is not defined");
  WideString name = FStoredProcName, overload;
  SplitProcOverload(name, overload);
  TSQLObjectInfo parts;
  SQLInfo().SplitObjectName(name, parts);
  if (!parts.Catalog.empty()) catalog = parts.Catalog;
  else if (useMaster) catalog = u"master";
  else if (parts.Name.starts_with(u"#")) catalog = u"tempdb";
  else catalog = FConnection->Database();
  const bool server9 = ServerVersion9OrLater();
  TTDS7RecordSet describe;
  describe.SetConnection(FConnection);
  if (OnSQLAzure()) {
    // SQL Azure reaches no other database.
    describe.SetSQL(u"sys.sp_procedure_params_managed");
  } else {
    // Without a database name the session's own is asked.
    const bool pre72 = protocol->TdsVersion() < TdsVersions::TDS72;
    const WideString procedure = pre72 ? u"sp_procedure_params_rowset" : u"[sys].[sp_procedure_params_rowset]";
    describe.SetSQL(catalog.empty() ? procedure : BracketedName(catalog) + (pre72 ? u".." : u".") + procedure);
  }
  TTDS7Command& command = *describe.Command();
  command.FSpParams = true;
  command.FSpParamsSetProcedureName = parts.Name;
  command.FSpParamsSetOverloadNum = overload.empty() ? 1 : int32_t(std::stol(Utf16ToUtf8(overload)));
  describe.Open();
  const auto* connection = dynamic_cast<const TMSSQLConnection*>(FConnection);
  const bool wideMemos = !connection || connection->Options().WideMemos;
  ClearParams();
  std::unique_ptr<uint8_t[]> rec(describe.AllocRecBuf());
  describe.SetToBegin();
  for (describe.GetNextRecord(rec.get()); !describe.Eof(); describe.GetNextRecord(rec.get())) {
    TParamDesc* param = AddParam();
    const WideString paramName = ValueOf(describe, rec.get(), u"PARAMETER_NAME").AsString();
    param->SetName(paramName.starts_with(u"@") ? paramName.substr(1) : paramName);
    const TParamDirection direction = ParamTypeToDirection(IntOf(describe, rec.get(), u"PARAMETER_TYPE"));
    const WideString typeName = ValueOf(describe, rec.get(), u"TYPE_NAME").AsString();
    const int32_t octets = IntOf(describe, rec.get(), u"CHARACTER_OCTET_LENGTH");
    const int32_t precision = IntOf(describe, rec.get(), u"NUMERIC_PRECISION");
    const int32_t scale = IntOf(describe, rec.get(), u"NUMERIC_SCALE");
    const auto code = uint16_t(IntOf(describe, rec.get(), u"DATA_TYPE"));
    uint16_t type = dtUnknown;
    const bool isLong = octets == 0 || octets >= 7999;
    const bool fixed = code == 128 && AsciiUpperCase(typeName) != u"VARBINARY";
    if (!OLEDBTypeToInternalType(code, isLong, fixed, TMSProvider::prDirect, type, wideMemos, true, scale, precision,
                                 false, true, false))
      throw Exception("Unknown field type \"" + Utf16ToUtf8(typeName) + "\" (OLE DB code = " + HexText(code) + "h)");
    param->SetDataType(type);
    if (IsBlobOrMemoDataType(type) && IsVariableLengthTypeName(typeName)) param->SetSubDataType(stMaxLength);
    param->SetParamType(ServerDirection(direction, type, server9));
    if (type == dtTable) static_cast<TMSParamDesc*>(param)->SetTableTypeName(typeName);
    const bool decimal = type == dtFMTBCD || type == dtCurrency;
    param->SetSize(decimal ? precision : std::max(0, IntOf(describe, rec.get(), u"CHARACTER_MAXIMUM_LENGTH")));
    param->SetScale(scale);
    if (IntOf(describe, rec.get(), u"PARAMETER_HASDEFAULT") != 0)
      param->SetValue(ValueOf(describe, rec.get(), u"PARAMETER_DEFAULT"));
  }
  describe.Close();
}

void TTDS7Command::DescribeCallMarkers(const WideString& procName, bool returnMarker) {
  TTDS7Command procedure;
  procedure.SetConnection(FConnection);
  procedure.CreateProcCall(procName, true, false);
  std::vector<TParamDesc*> arguments;
  TParamDesc* result = nullptr;
  for (TParamDesc* param : procedure.Params()) {
    if (param->GetParamType() == TParamDirection::pdResult) result = param;
    else arguments.push_back(param);
  }
  for (int marker = 0; marker < FParams.Count(); ++marker) {
    const int argument = marker - (returnMarker ? 1 : 0);
    const TParamDesc* described = argument < 0 ? result
                                  : size_t(argument) < arguments.size() ? arguments[size_t(argument)]
                                                                        : nullptr;
    TParamDesc& param = *FParams[marker];
    if (!described || param.GetDataType() != dtUnknown) continue;
    param.SetDataType(described->GetDataType());
    param.SetSubDataType(described->GetSubDataType());
    param.SetSize(described->GetSize());
    param.SetScale(described->GetScale());
  }
}

void TTDS7Command::DescribeParams(bool createParams) {
  if (FParams.Count() == 0) return;
  TTDSProtocol* protocol = GetProtocol();
  if (!protocol) return;
  WideString procName;
  bool returnMarker = false;
  if (!createParams && IsSpCallText(FSQL) && ParseSpCall(FSQL, procName, [&] { returnMarker = true; }) &&
      !procName.empty()) {
    DescribeCallMarkers(procName, returnMarker);
    return;
  }
  const bool server9 = ServerVersion9OrLater();
  const bool undeclared = protocol->TdsVersion() >= TdsVersions::TDS74 || OnSQLAzure();
  TTDS7RecordSet describe;
  describe.SetConnection(FConnection);
  const WideString text = NamedMarkers(GetParserClass(), FSQL);
  std::vector<TDescribedParam> described;
  std::vector<WideString> names;
  if (undeclared) {
    TKdCommand* command = describe.GetCommand();
    TParamDesc* tsql = command->AddParam();
    tsql->SetName(u"tsql");
    tsql->SetDataType(dtWideMemo);
    tsql->SetParamType(TParamDirection::pdInput);
    tsql->SetValue(Variant(text));
    command->CreateProcCall(u"sys.sp_describe_undeclared_parameters", false, true);
    command->SetProp(propIsStoredProc, true);
    describe.Open();
    std::unique_ptr<uint8_t[]> rec(describe.AllocRecBuf());
    describe.SetToBegin();
    for (describe.GetNextRecord(rec.get()); !describe.Eof(); describe.GetNextRecord(rec.get())) {
      Variant name;
      describe.GetFieldAsVariant(*describe.FieldByName(u"name"), rec.get(), name);
      names.push_back(name.AsString());
      described.push_back(
          {uint8_t(IntOf(describe, rec.get(), u"suggested_tds_type_id")),
           IntOf(describe, rec.get(), u"suggested_tds_length"), IntOf(describe, rec.get(), u"suggested_precision"),
           IntOf(describe, rec.get(), u"suggested_scale"),
           SuggestedDirection(IsTrue(describe, rec.get(), u"suggested_is_input"),
                              IsTrue(describe, rec.get(), u"suggested_is_output")),
           ValueOf(describe, rec.get(), u"suggested_system_type_name").AsString()});
    }
  } else {
    WideString columns;
    for (int i = 1; i <= FParams.Count(); ++i) columns += (i > 1 ? u",@P" : u"@P") + Utf8ToUtf16(std::to_string(i));
    describe.SetSQL(u"SET FMTONLY ON SELECT " + columns + u" FROM " + StatementTable(GetParserClass(), FSQL) +
                    u" WHERE 1=2 SET FMTONLY OFF");
    describe.Open();
    TTDS7CommandContext& context = describe.Command()->Context();
    for (const TTDSFieldInfo& field : context.Fields) {
      names.push_back(field.Name);
      // A column says nothing of the direction.
      described.push_back({field.TdsFieldType, int32_t(field.Length), field.Precision, field.Scale,
                           createParams ? TParamDirection::pdInput : TParamDirection::pdUnknown, {}});
    }
    if (int(described.size()) < FParams.Count())
      throw Exception("Params.Count " + std::to_string(FParams.Count()) + " <> Fields.Count " +
                      std::to_string(described.size()));
  }
  describe.Close();
  if (createParams) {
    ClearParams();
    for (size_t i = 0; i < described.size(); ++i) {
      TParamDesc* param = AddParam();
      param->SetName(names[i].starts_with(u"@") ? names[i].substr(1) : names[i]);
      TakeDescription(*param, described[i], true, server9);
    }
    return;
  }
  if (int(described.size()) > FParams.Count())
    throw Exception("Params.Count " + std::to_string(FParams.Count()) + " <> Fields.Count " +
                    std::to_string(described.size()));
  for (size_t i = 0; i < described.size(); ++i) {
    // A row names its marker (@P1...): taken by name, whatever order the rows come in.
    // A direction the caller gave holds.
    const int index = MarkerIndex(names[i], int(i));
    if (index >= FParams.Count() || FParams[index]->GetDataType() != dtUnknown) continue;
    TParamDesc& param = *FParams[index];
    TakeDescription(param, described[i], param.GetParamType() == TParamDirection::pdUnknown, server9);
  }
}

}  // namespace tarnell

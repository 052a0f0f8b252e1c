// The command's parameters described to the provider before preparation
// (their data-source type names, sizes and directions), and read back from
// the provider's own description when the command asks it to describe them.
#include "core/DataTypeCodes.h"
#include "core/RecordSource.h"
#include "oledb/OLEDBCommand.h"
#include "oledb/OLEDBParamBuffer.h"
#include "oledb/OLEDBProps.h"
#include "oledb/OLEDBTypes.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

using namespace com;

namespace {

// The wide mark is a single bit, tested with a mask in ParamTypeName, while the UDT mark is
// compared as a whole value. The two do not collide: 101 has the 0x8000 bit clear.
constexpr uint16_t kSubTypeWide = 0x8000, kSubTypeUDT = 101;
constexpr DBTYPE kTypeUDT = 132, kTypeXml = 141;

// The data-source type name of the parameter at `index` of internal type `type`.
TOLEDBTypeName ParamTypeName(const TParamDesc& param, size_t index, uint16_t type) {
  using N = TOLEDBTypeName;
  // Any one of four signs makes the text national: the parameter's own flag, the wide subtype bit,
  // or a value held as either kind of wide string. Only the dtMemo case below looks at it.
  const bool wide = param.GetNational() || (param.GetSubDataType() & kSubTypeWide) != 0 ||
                    param.GetValue().Type() == varUString || param.GetValue().Type() == varOleStr;
  switch (type) {
    case dtInt8:
    case dtUInt8: return N::tnTinyInt;
    case dtInt16: return N::tnSmallInt;
    // An unsigned type goes to the next wider server integer, because its upper half would not fit
    // the signed one of its own width: a dtUInt16 of 40000 is past smallint's 32767, so it travels
    // as int. dtUInt32 becomes bigint for the same reason.
    case dtInt32:
    case dtUInt16: return N::tnInt;
    case dtInt64:
    case dtUInt32:
    case dtUInt64: return N::tnBigInt;
    case dtSingle: return N::tnReal;
    case dtFloat: return N::tnFloat;
    case dtCurrency:
    case dtBCD:
    case dtFMTBCD: return N::tnMoney;
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp: return N::tnDateTime;
    case dtBool: return N::tnBit;
    case dtBytes: return N::tnBinary;
    case dtVarBytes:
    case dtExtVarBytes: return N::tnVarBinary;
    // A blob that GetParameterInfo marked as a UDT is sent as varbinary, any other blob as image.
    case dtBlob: return param.GetSubDataType() == kSubTypeUDT ? N::tnVarBinary : N::tnImage;
    case dtMemo:
    case dtWideMemo: return type == dtWideMemo || wide ? N::tnNVarChar : N::tnVarChar;
    // The limit itself still counts as in-row: size 8000 gives varchar, 8001 gives the max type. A
    // size of 0 stays varchar, and ParamInfoSize then reports 8000 for it.
    case dtAStr:
    case dtExtAStr: return param.GetSize() > 8000 ? N::tnVarCharMax : N::tnVarChar;
    // National characters take two bytes each, so the in-row limit of 8000 bytes is reached at
    // 4000 characters.
    case dtWStr:
    case dtExtWStr: return param.GetSize() > 4000 ? N::tnNVarCharMax : N::tnNVarChar;
    case dtVariant: return N::tnSqlVariant;
    case dtTable: return N::tnTable;
    case dtGuid: return N::tnUniqueIdentifier;
    case dtXml: return N::tnXml;
    default: {
      char text[120];
      // The index in the text counts from 0, while the ordinal sent to the provider for the same
      // parameter is one higher.
      std::snprintf(text, sizeof text, "Unknown datatype for param %s[%zu] = %X", Utf16ToUtf8(param.GetName()).c_str(),
                    index, type);
      KD_ASSERT(false, text);
      return N::tnSqlVariant;
    }
  }
}

// The size told for a parameter: its own, else the largest in-row value of its kind.
DBLENGTH ParamInfoSize(const TParamDesc& param, uint16_t type, uint8_t& scale) {
  // A size of zero or below counts as not set. A dtWStr parameter of size 50 reports 50, one of
  // size 0 reports 4000.
  const auto sized = [&param](DBLENGTH otherwise) {
    return param.GetSize() > 0 ? static_cast<DBLENGTH>(param.GetSize()) : otherwise;
  };
  switch (type) {
    case dtAStr:
    case dtExtAStr:
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: return sized(8000);
    case dtWStr:
    case dtExtWStr: return sized(4000);
    case dtDate:
    // `scale` is written for the date and time types alone. For the others it keeps the zero that
    // the caller's freshly built entry starts with.
    case dtTime: scale = 3; return 8;
    case dtDateTime:
    case dtSQLTimeStamp: scale = 3; return 16;
    // All bits set is OLE DB's mark for a size that is not known. GetParameterInfo skips the same
    // value when it reads sizes back.
    default: return ~DBLENGTH(0);
  }
}

// The ordinals of a table-valued parameter's read-only columns, as its
// record set binds them into the table type's rowset.
std::vector<uint16_t> TableDefaultColumns(const TMSSQLTableObject& table) {
  // A table without a record set gives an empty list, and the caller then adds no property for it.
  // Column number 0, the bookmark, is left out, and numbers past 65535 are too, since the list
  // holds 16-bit ordinals.
  std::vector<uint16_t> ordinals;
  if (table.RecordSet() == nullptr) return ordinals;
  for (const TFieldDesc* field : table.RecordSet()->Fields())
    if (field->FieldDescKind == TFieldDescKind::fdkData && field->ReadOnly && field->ActualFieldNo > 0 &&
        field->ActualFieldNo <= UINT16_MAX)
      ordinals.push_back(static_cast<uint16_t>(field->ActualFieldNo));
  return ordinals;
}

// Any direction other than input, output and result falls to the default and is declared as both
// input and output. Each case also allows nulls.
DBPARAMFLAGS ParamInfoFlags(TParamDirection direction) {
  switch (direction) {
    case TParamDirection::pdInput: return DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISNULLABLE;
    case TParamDirection::pdOutput:
    case TParamDirection::pdResult: return DBPARAMFLAGS_ISOUTPUT | DBPARAMFLAGS_ISNULLABLE;
    default: return DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISOUTPUT | DBPARAMFLAGS_ISNULLABLE;
  }
}

}  // namespace

// Drops the earlier description first, with a call that has a zero count and null arrays. This
// happens before the test for an empty list, so a command that has lost all its parameters does
// not keep the old ones. Then one entry per parameter is built and sent in a single call, and the
// table types follow.
void TOLEDBCommand::SetParameterInfo() {
  ComPtr<ICommandWithParameters> withParams = QueryInterfaceOrRaise<ICommandWithParameters>(FICommandText.Get());
  Check(withParams->SetParameterInfo(0, nullptr, nullptr));
  const auto count = static_cast<size_t>(FParams.Count());
  if (count == 0) return;
  std::vector<DB_UPARAMS> ordinals(count);
  std::vector<DBPARAMBINDINFO> infos(count);
  for (size_t i = 0; i < count; ++i) {
    const TParamDesc& param = *FParams[static_cast<int>(i)];
    const uint16_t type = ParamDataType(param);
    DBPARAMBINDINFO& info = infos[i];
    // OLE DB counts parameters from 1, so the parameter at index 0 is described as ordinal 1.
    ordinals[i] = i + 1;
    info.pwszDataSourceType = OLEDBTypeName(ParamTypeName(param, i, type));
    info.ulParamSize = ParamInfoSize(param, type, info.bScale);
    // A table-valued parameter is declared as input whatever direction it carries.
    info.dwFlags = ParamInfoFlags(type == dtTable ? TParamDirection::pdInput : param.GetParamType());
  }
  const HRESULT hr = withParams->SetParameterInfo(count, ordinals.data(), infos.data());
  // This success code only tells that the description given here replaces type information the
  // provider had, so it is accepted without going through Check.
  if (hr != DB_S_TYPEINFOOVERRIDDEN) Check(hr);
  SetTableTypeProperties();
}

// A table-valued parameter's table type ("schema.name" or "name") goes as
// its parameter properties, with its read-only columns (computed, identity,
// row version) as the columns the server fills: their values are not sent.
void TOLEDBCommand::SetTableTypeProperties() {
  TOLEDBParamPropertiesSet set(FMSConnection, DBPROPSET_SQLSERVERPARAMETER);
  // Takes over the variant it is given: AddProp stores a copy, and the original is cleared here. A
  // caller must therefore not clear or reuse its own after the call, as with `list` below.
  const auto add = [&set](DBPROPID id, VARIANT value, DBORDINAL ordinal) {
    set.AddProp(id, value, ordinal);  // a copy
    VariantClear(&value);
  };
  const auto addText = [&add](DBPROPID id, const WideString& text, DBORDINAL ordinal) {
    add(id, VariantOfText(text), ordinal);
  };
  for (int i = 0; i < FParams.Count(); ++i) {
    const TParamDesc& param = *FParams[i];
    // A null table parameter gets no type properties, nor does one whose object is of another
    // class or has no type name.
    if (ParamDataType(param) != dtTable || param.GetNull()) continue;
    const auto* table = dynamic_cast<const TMSSQLTableObject*>(param.GetObject());
    if (table == nullptr || table->TableTypeName().empty()) continue;
    const WideString& full = table->TableTypeName();
    // The split is at the last dot: "sales.OrderRows" gives schema "sales" and type "OrderRows",
    // while plain "OrderRows" gives a type name and no schema property.
    const size_t dot = full.rfind(u'.');
    const auto ordinal = static_cast<DBORDINAL>(i + 1);
    if (dot != WideString::npos) addText(SSPROP_PARAM_TYPE_SCHEMANAME, full.substr(0, dot), ordinal);
    addText(SSPROP_PARAM_TYPE_TYPENAME, full.substr(dot == WideString::npos ? 0 : dot + 1), ordinal);
    const std::vector<uint16_t> defaults = TableDefaultColumns(*table);
    if (!defaults.empty()) {
      VARIANT list = VariantOfUInt16Array(defaults);
      // An empty variant for a list that has entries means the array could not be allocated.
      if (list.vt == VT_EMPTY) throw EOLEDBError(E_OUTOFMEMORY, u"Out of memory");
      add(SSPROP_PARAM_TABLE_DEFAULT_COLUMNS, list, ordinal);
    }
  }
  // Returning here spares commands without table types the query for ISSCommandWithParameters,
  // which raises on a provider that lacks the interface.
  if (set.Count() == 0) return;
  ComPtr<ISSCommandWithParameters> withProps = QueryInterfaceOrRaise<ISSCommandWithParameters>(FICommandText.Get());
  const HRESULT hr = set.SetParameterProperties(withProps.Get());
  if (hr != DB_S_TYPEINFOOVERRIDDEN) Check(hr);
}

void TOLEDBCommand::GetParameterInfo() {
  ComPtr<ICommandWithParameters> withParams = QueryInterfaceOrRaise<ICommandWithParameters>(FICommandText.Get());
  DB_UPARAMS count = 0;
  TTaskMemoryPair<DBPARAMINFO> described;
  Check(withParams->GetParameterInfo(&count, &described.Items, &described.Strings));
  const bool wideMemos = FMSConnection->Options().WideMemos;
  // Descriptions are matched to parameters by position, and the shorter of the two lists ends the
  // loop. Surplus parameters stay untouched and surplus descriptions are ignored.
  for (DB_UPARAMS i = 0; i < count && i < DB_UPARAMS(FParams.Count()); ++i) {
    const DBPARAMINFO& info = described.Items[i];
    TParamDesc& param = *FParams[static_cast<int>(i)];
    const bool in = (info.dwFlags & DBPARAMFLAGS_ISINPUT) != 0, out = (info.dwFlags & DBPARAMFLAGS_ISOUTPUT) != 0;
    // A result parameter described as output alone stays pdResult, because the provider's flags
    // cannot tell the two apart. With neither flag set the direction is not changed.
    if (in && out) param.SetParamType(TParamDirection::pdInputOutput);
    else if (out && param.GetParamType() != TParamDirection::pdResult) param.SetParamType(TParamDirection::pdOutput);
    else if (in) param.SetParamType(TParamDirection::pdInput);
    uint16_t type = dtUnknown;
    // When the mapping refuses the type, the direction taken over above stays in force; data type,
    // size and subtype are what the `continue` skips.
    if (!OLEDBTypeToInternalType(info.wType, (info.dwFlags & DBPARAMFLAGS_ISLONG) != 0, false,
                                 FMSConnection->Provider(), type, wideMemos, true, info.bScale, info.bPrecision,
                                 SensibleBCDMapping(), CalcEnableFMTBCD(), CalcEnableBCD()))
      continue;  // a type the mapping refuses leaves the parameter as it is
    param.SetDataType(type);
    // An unknown size, or one beyond the 32-bit signed range, leaves the parameter's own size in
    // place.
    if (info.ulParamSize != ~DBLENGTH(0) && info.ulParamSize <= DBLENGTH(INT32_MAX))
      param.SetSize(static_cast<int32_t>(info.ulParamSize));
    const bool text = type == dtAStr || type == dtWStr || type == dtExtAStr || type == dtExtWStr || type == dtMemo ||
                      type == dtWideMemo;
    // The wide mark makes ParamTypeName choose nvarchar for a dtMemo parameter when the
    // description is later sent back by SetParameterInfo.
    if (text && (info.wType == DBTYPE_WSTR || info.wType == kTypeXml)) param.SetSubDataType(kSubTypeWide);
    if (type == dtBlob && info.wType == kTypeUDT) param.SetSubDataType(kSubTypeUDT);
  }
}

}  // namespace tarnell

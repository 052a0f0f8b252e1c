/*
 * Turns conversion outcomes and data type codes into text for people. A status picks a message
 * template by its numeric value, the offending value replaces the placeholder, and the mapping
 * exception puts the field name in front. The type names are a separate lookup that the message
 * path does not use.
 */
#include "convert/DataTypes.h"

#include <memory>

namespace tarnell {

// Indexed by the numeric value of TConvertStatus, so the order must follow that enum. An entry too
// many fails to compile, but one too few silently leaves an empty text at the end.
const std::array<WideStringView, kConvertStatusCount> ConvertStatusMessages = {
    u"",
    u"Binary value is too long: %s",
    u"String value is too long: %s",
    u"Date or time value was truncated: %s",
    u"Fractional part was truncated: %s",
    u"Invalid binary value: %s",
    u"Invalid blob value: %s",
    u"Value cannot be converted: %s",
    u"%s has invalid scale",
    u"Value is too long: %s",
    u"Value is out of range: %s",
    u"%s is an invalid boolean value",
    u"%s is an invalid GUID value",
    u"%s is an invalid Interval value",
    u"%s is an invalid date or time value",
    u"%s is an invalid SQLTimeStamp value",
    u"%s is an invalid integer value",
    u"%s is an invalid numeric value",
};

// The views point at string literals, so they stay valid for the whole run. An unlisted code gives
// an empty view.
std::string_view DataTypeName(uint16_t dataType) {
  switch (dataType) {
    case dtAStr: return "AStr";
    case dtExtAStr: return "ExtAStr";
    case dtWStr: return "WStr";
    case dtExtWStr: return "ExtWStr";
    case dtFixedAStr: return "FixedAStr";
    case dtFixedWStr: return "FixedWStr";
    case dtInt8: return "Int8";
    case dtInt16: return "Int16";
    case dtInt32: return "Int32";
    case dtInt64: return "Int64";
    case dtUInt8: return "UInt8";
    case dtUInt16: return "UInt16";
    case dtUInt32: return "UInt32";
    case dtUInt64: return "UInt64";
    case dtSingle: return "Single";
    case dtFloat: return "Float";
    case dtExtended: return "Extended";
    case dtCurrency: return "Currency";
    case dtBCD: return "BCD";
    case dtFMTBCD: return "FMTBCD";
    case dtDate: return "Date";
    case dtTime: return "Time";
    case dtDateTime: return "DateTime";
    case dtSQLTimeStamp: return "SQLTimeStamp";
    case dtSQLTimeStampOffset: return "SQLTimeStampOffset";
    case dtBool: return "Bool";
    case dtBytes: return "Bytes";
    case dtVarBytes: return "VarBytes";
    case dtExtVarBytes: return "ExtVarBytes";
    case dtBlob: return "Blob";
    case dtMemo: return "Memo";
    case dtWideMemo: return "WideMemo";
    case dtVariant: return "Variant";
    case dtGuid: return "Guid";
    case dtXml: return "Xml";
    default: return {};
  }
}

WideString FormatConvertStatusMessage(TConvertStatus status, WideStringView value) {
  const size_t index = size_t(status);
  // The cast turns a negative status into a huge index, so this one comparison covers both ends.
  KD_ASSERT(index < kConvertStatusCount, "Invalid conversion status");
  const WideStringView text = ConvertStatusMessages[index];
  const size_t at = text.find(u"%s");
  // A template without a placeholder, such as the empty first one, drops the value.
  if (at == WideStringView::npos) return WideString(text);
  WideString result(text.substr(0, at));
  result += value;
  // Skips the two characters of "%s": value "1.234" in "%s has invalid scale" gives "1.234 has
  // invalid scale". A "%s" inside the value stays as it is.
  result += text.substr(at + 2);
  return result;
}

EDataMappingError::EDataMappingError(WideStringView fieldName, TConvertStatus status, WideStringView value)
    : EDataTypeMappingError(u"Field: " + WideString(fieldName) + u"; " + FormatConvertStatusMessage(status, value)) {}

}  // namespace tarnell

#include "convert/DataTypes.h"

#include <memory>

namespace tarnell {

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

WideString FormatConvertStatusMessage(TConvertStatus status, WideStringView value) {
  const size_t index = size_t(status);
  KD_ASSERT(index < kConvertStatusCount, "Invalid conversion status");
  const WideStringView text = ConvertStatusMessages[index];
  const size_t at = text.find(u"%s");
  if (at == WideStringView::npos) return WideString(text);
  WideString result(text.substr(0, at));
  result += value;
  result += text.substr(at + 2);
  return result;
}

EDataMappingError::EDataMappingError(WideStringView fieldName, TConvertStatus status, WideStringView value)
    : EDataTypeMappingError(u"Field: " + WideString(fieldName) + u"\r\n" + FormatConvertStatusMessage(status, value)) {}

}  // namespace tarnell

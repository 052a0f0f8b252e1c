/*
 * Decides whether a mapped field needs a converter and runs that converter on single values in
 * both directions. A rule is first compared with the field's database type; if the field does not
 * already meet it, the converter manager is asked for a converter, and the target type, length and
 * scale come from the rule or from the converter's own calculations. Reading and writing then
 * share one routine with source and destination exchanged, which raises EDataMappingError on a
 * failure unless the rule ignores errors.
 */
#include "convert/OnDemandMapping.h"

#include "convert/DataTypes.h"
#include "core/KdRecordSet.h"

namespace tarnell {

namespace {

// The field types a rule's type covers without conversion.
bool InTypeGroup(uint16_t ruleType, uint16_t fieldType) {
  // The cover works one way: a dtAStr rule takes in a dtExtAStr field, but a dtExtAStr rule does
  // not take in dtAStr.
  if (ruleType == dtAStr) return fieldType == dtAStr || fieldType == dtExtAStr;
  if (ruleType == dtWStr) return fieldType == dtWStr || fieldType == dtExtWStr;
  return ruleType == fieldType;
}

bool GivenOrEqual(int32_t given, int32_t value) { return given == -1 || given == value; }

// The most characters of a value an error message shows.
constexpr int32_t kValueTextRoom = 256;

}  // namespace

TOnDemandConverter* TOnDemandMapping::ConverterFor(TKdMapRule*& rule, uint16_t dataType, int32_t dbLength,
                                                   int32_t dbScale) const {
  if (!rule) return nullptr;
  // Clearing `rule` tells the caller that the field already meets it and needs no conversion; a
  // null result with the rule still set means that no converter was found. A dtWStr rule with
  // length and scale -1 is met by a dtExtWStr field of any length.
  if (InTypeGroup(rule->FDataType, dataType) && GivenOrEqual(rule->FFieldLength, dbLength) &&
      GivenOrEqual(rule->FFieldScale, dbScale)) {
    rule = nullptr;
    return nullptr;
  }
  return FRules.GetConverterManager().DetectOnDemandConverter(dataType, rule->FDataType);
}

TMapRuleTarget TOnDemandMapping::RuleTarget(const TKdMapRule& rule) const {
  return {rule.FDataType, rule.FFieldLength, rule.FFieldScale};
}

std::shared_ptr<const TKdMapRule> TOnDemandMapping::KeepRule(const TKdMapRule& rule) const {
  auto copy = std::make_shared<TKdMapRule>();
  rule.AssignTo(*copy);
  return copy;
}

TOnDemandTarget TOnDemandMapping::ConverterTarget(const TOnDemandConverter& converter, int32_t fieldLength,
                                                  int32_t fieldScale) const {
  TOnDemandTarget target;
  target.DataType = converter.FDestDataType;
  // A converter without a calculation leaves the length or scale at the target's initial value.
  if (converter.FCalcLength) target.Length = converter.FCalcLength(fieldLength);
  if (converter.FCalcScale) target.Scale = converter.FCalcScale(fieldScale);
  return target;
}

// The field's converter must be set, as it is read before Convert makes its checks. Convert's
// answer about truncation is dropped here, while PutData passes it on.
void TOnDemandMapping::GetData(const TKdFieldDesc& field, TStringHeap& heap, const void* source, void* dest) const {
  Convert(field, heap, field.OnDemandConverter->FGetDataConverter, field.DataType(), source, field.Length,
          field.Scale, dest, field.MapLength, field.MapScale);
}

bool TOnDemandMapping::PutData(const TKdFieldDesc& field, TStringHeap& heap, const void* source, void* dest) const {
  return Convert(field, heap, field.OnDemandConverter->FPutDataConverter, field.MappedDataType(), source,
                 field.MapLength, field.MapScale, dest, field.Length, field.Scale);
}

bool TOnDemandMapping::Convert(const TKdFieldDesc& field, TStringHeap& heap, TConvertProcedure converter,
                               uint16_t sourceType, const void* source, int32_t sourceLength, int32_t sourceScale,
                               void* dest, int32_t destLength, int32_t destScale) const {
  KD_ASSERT(field.MapRule && converter, "A mapped field without its rule or converter");
  const TKdMapRule& rule = *field.MapRule;
  TConvertInfo info;
  info.StringHeap = &heap;
  info.Source = source;
  info.SourceLen = sourceLength;
  info.SourceScale = sourceScale;
  info.Dest = dest;
  info.DestLen = destLength;
  info.DestScale = destScale;
  info.IgnoreConvertErrors = rule.FIgnoreErrors;
  info.Format = rule.FFormat;
  info.FormatSettingsPtr = &DefaultFormatSettings();
  const TConvertStatus status = converter(info);
  if (status != TConvertStatus::csSuccess && !rule.FIgnoreErrors)
    throw EDataMappingError(field.Name, status,
                            ValueText(sourceType, source, sourceLength, sourceScale,
                                      sourceType == dtSQLTimeStamp ? WideStringView(rule.FFormat) : WideStringView()));
  // A truncation gets this far only when the rule ignores errors, otherwise it has raised above.
  // Other ignored failures, such as csValueOutOfRange, answer false just like a success.
  return status == TConvertStatus::csStringTruncated || status == TConvertStatus::csBinaryTruncated;
}

WideString TOnDemandMapping::ValueText(uint16_t type, const void* source, int32_t length, int32_t scale,
                                       WideStringView format) const {
  const TOnDemandConverter* toText = FRules.GetConverterManager().DetectOnDemandConverter(type, dtWStr);
  if (!toText) return {};
  // Zero-filled and one element longer than DestLen, so the length taken at the end finds a
  // terminator even if the converter writes nothing.
  char16_t text[kValueTextRoom + 1] = {};
  TConvertInfo info;
  info.Source = source;
  info.SourceLen = length;
  info.SourceScale = scale;
  info.Dest = text;
  info.DestLen = kValueTextRoom;
  // The value shown has usually just failed to convert, so its text is taken as far as it goes and
  // the status is not looked at.
  info.IgnoreConvertErrors = true;
  info.PadBytes = false;
  info.Format = format;
  info.FormatSettingsPtr = &DefaultFormatSettings();
  toText->FGetDataConverter(info);
  return WideString(text, std::char_traits<char16_t>::length(text));
}

}  // namespace tarnell

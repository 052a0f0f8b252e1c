/*
 * Keeps the registry of database types and picks the mapping rule for a column. AddRule checks a
 * rule against the registry, settles its format through the list's converter manager and only then
 * appends it, so a refused rule leaves the list as it was. The two Detect methods scan the rules
 * in the order they were added and stop at the first match, which makes that order the priority.
 * The registry sits behind a global pointer that is valid only between CreateDBTypeInfos and
 * FreeDBTypeInfos.
 */
#include "convert/MapRules.h"

#include <string>

#include "convert/ConverterManager.h"

namespace tarnell {

namespace {

// Constant-initialised; made and freed by the conversion module.
TDBTypeInfos* gDBTypeInfos = nullptr;

// A value of -1 fits any range, and a bound of -1 leaves that side open; both bounds are
// inclusive. With min 5 and max -1, 4 fails while 5, 500 and -1 pass.
bool InBounds(int32_t value, int32_t min, int32_t max) {
  return value == -1 || ((min == -1 || value >= min) && (max == -1 || value <= max));
}

// Only the space character is cut, not tabs. The result points into the caller's text and must not
// outlive it.
WideStringView TrimBlanks(WideStringView text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

// Built but not thrown, so that AddRule can choose between raising the error and dropping the
// rule.
std::unique_ptr<EInvalidDBTypeMapping> InvalidMapping(WideString message) {
  return std::make_unique<EInvalidDBTypeMapping>(std::move(message));
}

}  // namespace

void CreateDBTypeInfos() { gDBTypeInfos = new TDBTypeInfos; }

void FreeDBTypeInfos() {
  delete gDBTypeInfos;
  gDBTypeInfos = nullptr;
}

TDBTypeInfos& DBTypeInfos() {
  KD_ASSERT(gDBTypeInfos != nullptr, "Conversion module not started");
  return *gDBTypeInfos;
}

TDBTypeInfo::TDBTypeInfo(uint16_t dbType, WideString name, bool length, bool scale)
    : FDBType(dbType), FName(std::move(name)), FLength(length), FScale(scale) {}

void TDBTypeInfos::Add(uint16_t dbType, WideString name, bool length, bool scale) {
  if (FindTypeInfo(dbType)) return;
  FTypeInfos.Add(std::make_unique<TDBTypeInfo>(dbType, std::move(name), length, scale));
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t dbType) const {
  for (TDBTypeInfo* info : FTypeInfos)
    if (info->DBType() == dbType) return info;
  return nullptr;
}

// Both sides are upper-cased, so " nvarchar " with provider 300 finds NVarchar. With provider 0
// the first type registered under that name wins, whatever its provider.
TDBTypeInfo* TDBTypeInfos::FindTypeInfo(WideStringView name, int32_t dbProvider) const {
  const WideString wanted = AsciiUpperCase(TrimBlanks(name));
  for (TDBTypeInfo* info : FTypeInfos)
    if ((dbProvider == 0 || info->DBProvider() == dbProvider) && AsciiUpperCase(info->Name()) == wanted) return info;
  return nullptr;
}

std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::Check(uint16_t dbType, int32_t lengthMin, int32_t lengthMax,
                                                           int32_t scaleMin, int32_t scaleMax,
                                                           bool isDBTypeRequired) const {
  // Without a type the bounds are not looked at, and DetectFieldNameMapRule likewise matches such
  // a rule by name alone.
  if (dbType == 0)
    return isDBTypeRequired ? InvalidMapping(u"Database type is not defined") : nullptr;
  const TDBTypeInfo* info = FindTypeInfo(dbType);
  if (!info) return InvalidMapping(u"Unsupported database type: " + W(std::to_string(dbType)));
  // Only -1 means not given; a bound of 0 counts as a length range.
  if (!info->Length() && (lengthMin != -1 || lengthMax != -1))
    return InvalidMapping(u"Length cannot be specified for the \"" + info->Name() + u"\" database type");
  if (!info->Scale() && (scaleMin != -1 || scaleMax != -1))
    return InvalidMapping(u"Scale cannot be specified for the \"" + info->Name() + u"\" database type");
  return nullptr;
}

void TMapRule::AssignTo(TMapRule& dest) const {
  dest.FFieldName = FFieldName;
  dest.FDBType = FDBType;
  dest.FDBLengthMin = FDBLengthMin;
  dest.FDBLengthMax = FDBLengthMax;
  dest.FDBScaleMin = FDBScaleMin;
  dest.FDBScaleMax = FDBScaleMax;
  dest.FFieldLength = FFieldLength;
  dest.FFieldScale = FFieldScale;
  dest.FFormat = FFormat;
  dest.FIgnoreErrors = FIgnoreErrors;
}

bool TMapRule::Fits(uint16_t dbType, int32_t dbLength, int32_t dbScale) const {
  return FDBType == dbType && InBounds(dbLength, FDBLengthMin, FDBLengthMax) &&
         InBounds(dbScale, FDBScaleMin, FDBScaleMax);
}

// A plain TMapRule as the target still gets the shared fields, but the data type is dropped
// without an error.
void TKdMapRule::AssignTo(TMapRule& dest) const {
  TMapRule::AssignTo(dest);
  if (auto* rule = dynamic_cast<TKdMapRule*>(&dest)) rule->FDataType = FDataType;
}

// The list owns the item; the returned pointer is good until the item is deleted or the list
// cleared.
TMapRule* TMapRules::Add() {
  std::unique_ptr<TMapRule> item = RuleItemClass();
  TMapRule* rule = item.get();
  FItems.Add(std::move(item));
  return rule;
}

std::unique_ptr<TMapRule> TMapRules::RuleItemClass() const { return std::make_unique<TMapRule>(); }

// Items and AddRule cast without a check, so a derived list that overrides this must still return
// a TKdMapRule or a class derived from it.
std::unique_ptr<TMapRule> TKdMapRules::RuleItemClass() const { return std::make_unique<TKdMapRule>(); }

TConverterManager& TKdMapRules::GetConverterManager() const {
  RaiseAssertion("Assertion failure", __FILE__, __LINE__);
}

// Other types get an empty format without touching the manager, so a list without one can still
// take rules for numbers or text.
WideString TKdMapRules::DefaultFormat(uint16_t dataType) const {
  switch (dataType) {
    case dtDate: return GetConverterManager().DefaultDateFormat();
    case dtTime: return GetConverterManager().DefaultTimeFormat();
    case dtDateTime:
    case dtSQLTimeStamp: return GetConverterManager().DefaultDateTimeFormat();
    default: return {};
  }
}

TKdMapRule* TKdMapRules::AddRule(WideStringView fieldName, uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                 int32_t dbScaleMin, int32_t dbScaleMax, uint16_t dataType, int32_t fieldLength,
                                 int32_t fieldScale, bool ignoreErrors, WideStringView format) {
  // An empty field name makes the type required: a rule must name a field, a type or both.
  if (std::unique_ptr<EInvalidDBTypeMapping> error =
          DBTypeInfos().Check(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax, fieldName.empty())) {
    if (FIgnoreInvalidRules) return nullptr;
    throw EInvalidDBTypeMapping(*error);
  }
  // The format comes first: a list without a manager adds nothing.
  WideString ruleFormat = format.empty() ? DefaultFormat(dataType) : WideString(format);
  auto* rule = static_cast<TKdMapRule*>(Add());
  rule->FFieldName = WideString(fieldName);
  rule->FDBType = dbType;
  rule->FDBLengthMin = dbLengthMin;
  rule->FDBLengthMax = dbLengthMax;
  rule->FDBScaleMin = dbScaleMin;
  rule->FDBScaleMax = dbScaleMax;
  rule->FDataType = dataType;
  rule->FFieldLength = fieldLength;
  rule->FFieldScale = fieldScale;
  rule->FIgnoreErrors = ignoreErrors;
  rule->FFormat = std::move(ruleFormat);
  return rule;
}

TKdMapRule* TKdMapRules::DetectFieldNameMapRule(WideStringView fieldName, uint16_t dbType, int32_t dbLength,
                                                int32_t dbScale) const {
  const WideString wanted = AsciiUpperCase(fieldName);
  for (int i = 0; i < Count(); ++i) {
    TKdMapRule* rule = Items(i);
    if (rule->FFieldName.empty() || AsciiUpperCase(rule->FFieldName) != wanted) continue;
    // A rule of the right name that does not fit the column is passed over, so several rules may
    // share a name and split it by type or range.
    if (rule->FDBType == 0 || rule->Fits(dbType, dbLength, dbScale)) return rule;
  }
  return nullptr;
}

TKdMapRule* TKdMapRules::DetectDBTypeMapRule(uint16_t dbType, int32_t dbLength, int32_t dbScale) const {
  for (int i = 0; i < Count(); ++i) {
    TKdMapRule* rule = Items(i);
    // The test for 0 matters when the column's own type is 0: Fits would then accept a rule that
    // was meant to match by name only.
    if (rule->FDBType != 0 && rule->Fits(dbType, dbLength, dbScale)) return rule;
  }
  return nullptr;
}

}  // namespace tarnell

// The on-demand side of data-type mapping as the record set sees it. A
// mapping rule asks a field to read as another internal type; a converter
// pair reads the stored value as that type and writes such a value back.
// Both belong to the conversion layer (convert/MapRules.h,
// convert/ConverterManager.h), which lies above the core: a field keeps its
// rule and pair as opaque pointers, and the record set reaches them only
// through TKdOnDemandMapping, which the conversion layer implements
// (convert/OnDemandMapping.h) and the dialect's record set hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tarnell {

class TKdMapRule;
class TOnDemandConverter;
class TKdFieldDesc;
class TStringHeap;

// What a rule asks a field to become; a length or scale of -1 is not given.
struct TMapRuleTarget {
  uint16_t DataType = 0;
  int32_t FieldLength = -1;
  int32_t FieldScale = -1;
};

// The type a converter pair reads a field as, and the length and scale its
// calculators give for the field's (none: the pair has no calculator).
struct TOnDemandTarget {
  uint16_t DataType = 0;
  std::optional<int32_t> Length;
  std::optional<int32_t> Scale;
};

class TKdOnDemandMapping {
 public:
  virtual ~TKdOnDemandMapping() = default;

  virtual TMapRuleTarget RuleTarget(const TKdMapRule& rule) const = 0;
  // A copy of the rule for a field to keep: the field stays sound when its
  // rule list changes or goes while the field lives.
  virtual std::shared_ptr<const TKdMapRule> KeepRule(const TKdMapRule& rule) const = 0;
  virtual TOnDemandTarget ConverterTarget(const TOnDemandConverter& converter, int32_t fieldLength,
                                          int32_t fieldScale) const = 0;
  // Through the field's pair, with its rule's format and error rule: GetData
  // reads `source`, the field's value (its length and scale), into `dest` as
  // the mapped type (MapLength, MapScale); PutData writes `source`, a value of
  // the mapped type, into `dest` in the field's type. A failed conversion
  // raises EDataMappingError ("Field: " name, "; ", what failed with the
  // value as text) unless the rule ignores errors. PutData answers whether
  // the value was cut to the field's length.
  virtual void GetData(const TKdFieldDesc& field, TStringHeap& heap, const void* source, void* dest) const = 0;
  virtual bool PutData(const TKdFieldDesc& field, TStringHeap& heap, const void* source, void* dest) const = 0;
};

}  // namespace tarnell

// The conversion layer's side of the record set's on-demand mapping
// (core/KdOnDemandMapping.h): the mapping rules of a list and the converter
// pairs of the list's manager, as the fields of a record set use them.
#pragma once

#include <cstdint>

#include "convert/ConverterManager.h"
#include "convert/MapRules.h"
#include "core/KdOnDemandMapping.h"
#include "core/KdStrings.h"

namespace tarnell {

class TOnDemandMapping final : public TKdOnDemandMapping {
 public:
  // The manager of `rules` serves the pairs; it is asked for at first use.
  explicit TOnDemandMapping(const TKdMapRules& rules) : FRules(rules) {}

  // The pair that reads a field of `dataType` (a column of this database
  // length and scale) as the rule asks; none when the rule needs no
  // conversion (`rule` then none too): its type is the field's, or of the
  // field's text group (8-bit or UTF-16, in place or on the heap), and its
  // length and scale are not given or the column's. Also none when the
  // manager has no pair for the two types (`rule` stays).
  TOnDemandConverter* ConverterFor(TKdMapRule*& rule, uint16_t dataType, int32_t dbLength,
                                   int32_t dbScale) const;

  TMapRuleTarget RuleTarget(const TKdMapRule& rule) const override;
  std::shared_ptr<const TKdMapRule> KeepRule(const TKdMapRule& rule) const override;
  TOnDemandTarget ConverterTarget(const TOnDemandConverter& converter, int32_t fieldLength,
                                  int32_t fieldScale) const override;
  void GetData(const TKdFieldDesc& field, TStringHeap& heap, const void* source, void* dest) const override;
  bool PutData(const TKdFieldDesc& field, TStringHeap& heap, const void* source, void* dest) const override;

 private:
  // One conversion of the field's value; a failure raises EDataMappingError
  // with `source` (of `sourceType`) as text. True when a value was cut.
  bool Convert(const TKdFieldDesc& field, TStringHeap& heap, TConvertProcedure converter, uint16_t sourceType,
               const void* source, int32_t sourceLength, int32_t sourceScale, void* dest, int32_t destLength,
               int32_t destScale) const;
  // A value as text for an error message: through the manager's pair to
  // UTF-16 text, a time stamp by the rule's format; empty when there is none.
  WideString ValueText(uint16_t type, const void* source, int32_t length, int32_t scale, WideStringView format) const;

  const TKdMapRules& FRules;
};

}  // namespace tarnell

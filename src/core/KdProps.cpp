/*
 * Ends an unclaimed property code in an assertion and turns a variant into a range-checked
 * ordinal, so a bad enumeration value throws before it is cast.
 */
#include "core/KdProps.h"

#include <string>

#include "core/KdExceptions.h"
#include "core/KdVariant.h"

namespace tarnell {

void RaiseUnknownPropCode(int code) { RaiseAssertion(std::to_string(code), __FILE__, __LINE__); }

int OrdinalFromVariant(int prop, const Variant& value, int maxOrdinal) {
  const int32_t ordinal = value.AsInteger();
  if (ordinal < 0 || ordinal > maxOrdinal)
    throw EConvertError("Invalid value " + std::to_string(ordinal) + " for property " + std::to_string(prop));
  return ordinal;
}

}  // namespace tarnell

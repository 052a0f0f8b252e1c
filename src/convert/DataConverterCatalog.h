// The converters by name. The converter registry names the converters of its
// pairs ("Int8ToBool", "CopyPtr"); this catalogue resolves those names to the
// functions. Each converter family lists its converters in the catalogue.
#pragma once

#include <span>
#include <string_view>

#include "convert/DataTypes.h"

namespace tarnell {

struct TNamedConverter {
  std::string_view Name;
  TConvertProcedure Procedure;
};

// Every converter, ordered by name.
std::span<const TNamedConverter> DataConverterCatalog();
// The converter of that name; null when there is none.
TConvertProcedure FindDataConverter(std::string_view name);

}  // namespace tarnell

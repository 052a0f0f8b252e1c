// The converters by name. The converter registry names the converters of its
// pairs ("Int8ToBool", "CopyPtr"); this catalogue resolves those names to the
// functions. Each converter family lists its converters in the catalogue.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "convert/DataTypes.h"

namespace tarnell {

struct TNamedConverter {
  std::string_view Name;
  TConvertProcedure Procedure;
};

// A catalogue's entries ordered by name, made while compiling.
template <size_t N>
constexpr std::array<TNamedConverter, N> SortConvertersByName(const TNamedConverter (&entries)[N]) {
  std::array<TNamedConverter, N> sorted{};
  std::copy(std::begin(entries), std::end(entries), sorted.begin());
  std::sort(sorted.begin(), sorted.end(),
            [](const TNamedConverter& a, const TNamedConverter& b) { return a.Name < b.Name; });
  return sorted;
}
// True when no name of a sorted catalogue repeats.
template <size_t N>
constexpr bool ConverterNamesAreUnique(const std::array<TNamedConverter, N>& sorted) {
  for (size_t i = 1; i < N; ++i)
    if (sorted[i - 1].Name == sorted[i].Name) return false;
  return true;
}
// The converter of that name in a sorted catalogue; null when there is none.
TConvertProcedure FindNamedConverter(std::span<const TNamedConverter> sorted, std::string_view name);

// Every converter, ordered by name.
std::span<const TNamedConverter> DataConverterCatalog();
// The converter of that name; null when there is none.
TConvertProcedure FindDataConverter(std::string_view name);

}  // namespace tarnell

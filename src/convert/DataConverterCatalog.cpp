#include "convert/DataConverterCatalog.h"

#include <algorithm>
#include <array>

#include "convert/DataConverters.h"

namespace tarnell {

namespace {

// The converters, in any order; sorted while compiling.
constexpr TNamedConverter kConverters[] = {
    {"CopyByte", &TDataConverters::CopyByte},
    {"CopyInt16", &TDataConverters::CopyInt16},
    {"CopyInt32", &TDataConverters::CopyInt32},
    {"CopyInt64", &TDataConverters::CopyInt64},
    {"CopyPtr", &TDataConverters::CopyPtr},
#define KD_CATALOG_ENTRY(S, D) {#S "To" #D, &TDataConverters::S##To##D},
    // Text, date and time, large-value, byte, variant and GUID families.
    KD_STRING_VALUE_CONVERTERS(KD_CATALOG_ENTRY)
    KD_LARGE_VALUE_CONVERTERS(KD_CATALOG_ENTRY)
    KD_BYTES_CONVERTERS(KD_CATALOG_ENTRY)
    KD_DATETIME_CONVERTERS(KD_CATALOG_ENTRY)
    KD_VARIANT_GUID_CONVERTERS(KD_CATALOG_ENTRY)
    // Number families.
    KD_INTEGER_CONVERTERS(KD_CATALOG_ENTRY)
    KD_FLOAT_CONVERTERS(KD_CATALOG_ENTRY)
    KD_BCD_CONVERTERS(KD_CATALOG_ENTRY)
    KD_STRING_NUMBER_CONVERTERS(KD_CATALOG_ENTRY)
#undef KD_CATALOG_ENTRY
};

constexpr size_t kCount = std::size(kConverters);

constexpr std::array<TNamedConverter, kCount> SortByName() {
  std::array<TNamedConverter, kCount> sorted{};
  std::copy(std::begin(kConverters), std::end(kConverters), sorted.begin());
  std::sort(sorted.begin(), sorted.end(), [](const TNamedConverter& a, const TNamedConverter& b) { return a.Name < b.Name; });
  return sorted;
}

constexpr std::array<TNamedConverter, kCount> kSorted = SortByName();

constexpr bool NamesAreUnique() {
  for (size_t i = 1; i < kCount; ++i)
    if (kSorted[i - 1].Name == kSorted[i].Name) return false;
  return true;
}
static_assert(NamesAreUnique(), "a converter is listed twice");

}  // namespace

std::span<const TNamedConverter> DataConverterCatalog() { return kSorted; }

TConvertProcedure FindDataConverter(std::string_view name) {
  const auto it = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                                   [](const TNamedConverter& entry, std::string_view key) { return entry.Name < key; });
  return it != kSorted.end() && it->Name == name ? it->Procedure : nullptr;
}

}  // namespace tarnell

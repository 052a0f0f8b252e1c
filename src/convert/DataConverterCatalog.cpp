/*
 * Resolves converter names to functions through one table built and sorted while compiling. The
 * family macros expand each type pair into a name and the member function of that same name, so
 * the two cannot drift apart, and lookups are binary searches over the sorted copy.
 */
#include "convert/DataConverterCatalog.h"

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

constexpr auto kSorted = SortConvertersByName(kConverters);
// Sorting puts equal names side by side, which this check depends on; with a repeat, a lookup
// could reach only one of the two.
static_assert(ConverterNamesAreUnique(kSorted), "a converter is listed twice");

}  // namespace

std::span<const TNamedConverter> DataConverterCatalog() { return kSorted; }

// The span must be ordered by name. The search stops at the first name not below the key, so a
// missing name lands on its successor or the end; hence the equality test.
TConvertProcedure FindNamedConverter(std::span<const TNamedConverter> sorted, std::string_view name) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                                   [](const TNamedConverter& entry, std::string_view key) { return entry.Name < key; });
  return it != sorted.end() && it->Name == name ? it->Procedure : nullptr;
}

TConvertProcedure FindDataConverter(std::string_view name) { return FindNamedConverter(kSorted, name); }

}  // namespace tarnell

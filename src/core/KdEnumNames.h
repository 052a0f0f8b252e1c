// Name tables of enumerations, for the places that write or read them as
// text (connection strings, diagnostics). A table lists each member with its
// name as declared ("ilReadCommitted"); text forms may drop a prefix ("il").
//
//   constexpr EnumNames<TKdIsolationLevel, 2> kIsolationNames{{{
//       {TKdIsolationLevel::ilReadCommitted, u"ilReadCommitted"},
//       {TKdIsolationLevel::ilSnapshot, u"ilSnapshot"}}}};
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "core/KdStrings.h"

namespace tarnell {

template <class E, size_t N>
struct EnumNames {
  std::array<std::pair<E, WideStringView>, N> Items;

  // The declared name; empty for a value the table lacks.
  constexpr WideStringView NameOf(E value) const noexcept {
    for (const auto& item : Items)
      if (item.first == value) return item.second;
    return {};
  }
  // The name without `prefix` when it starts with it ("ReadCommitted").
  constexpr WideStringView NameOf(E value, WideStringView prefix) const noexcept {
    WideStringView name = NameOf(value);
    if (!prefix.empty() && name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
    return name;
  }
  // Finds a member by its name, with or without `prefix`, ignoring ASCII case.
  constexpr bool TryParse(WideStringView text, E& value, WideStringView prefix = {}) const noexcept {
    for (const auto& item : Items) {
      WideStringView name = item.second;
      const bool hasPrefix = !prefix.empty() && SameTextAscii(name.substr(0, prefix.size()), prefix);
      if (SameTextAscii(text, name) || (hasPrefix && SameTextAscii(text, name.substr(prefix.size())))) {
        value = item.first;
        return true;
      }
    }
    return false;
  }
};

}  // namespace tarnell

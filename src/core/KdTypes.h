// Key/value string lists: TIntValueStringList (integer values) and
// TStrValueStringList (text values). Keys compare ordinally with only a-z
// folded to A-Z (a prefix sorts first). A list is unsorted (appends, allows
// duplicate keys, linear search) until Sort; from then on Add keeps the order,
// refuses a key already present, and lookups search binary. Not synchronised:
// one thread at a time, or read-only after start-up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/MemUtils.h"

namespace tarnell {

template <class V>
class TValueStringList {
 public:
  struct Item {
    WideString Key;
    V Value{};
  };

  TValueStringList() = default;
  virtual ~TValueStringList() = default;

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  bool Sorted() const noexcept { return FSorted; }
  const WideString& GetKey(int index) const { return At(index).Key; }
  const V& GetValue(int index) const { return At(index).Value; }
  void SetValue(int index, V value) { At(index).Value = std::move(value); }
  // Overwrites a text value in place (a list of connection pairs holds passwords).
  void WipeValue(int index) noexcept
    requires std::is_same_v<V, WideString>
  {
    WipeText(FItems[static_cast<size_t>(index)].Value);
  }
  void WipeValues() noexcept
    requires std::is_same_v<V, WideString>
  {
    for (Item& item : FItems) WipeText(item.Value);
  }

  // Appends (unsorted) or inserts at the key's place (sorted; a key already
  // present raises 'String "<key>" is already in the list'). Answers the index.
  int Add(WideStringView key, V value) {
    int index = Count();
    if (FSorted && LocateKey(key, index))
      throw Exception(u"String \"" + WideString(key) + u"\" is already in the list");
    Insert(index, key, std::move(value));
    return index;
  }
  void Insert(int index, WideStringView key, V value) {
    KD_ASSERT(index >= 0 && index <= Count(), "List index out of bounds");
    ValidateKey(key, value);
    FItems.insert(FItems.begin() + index, Item{WideString(key), std::move(value)});
  }
  void Delete(int index) { FItems.erase(FItems.begin() + (&At(index) - FItems.data())); }
  // Deletes every item whose index `drop` marks, in one pass (Delete in a loop
  // moves the rest of the list each time).
  void DeleteMarked(const std::vector<bool>& drop) {
    KD_ASSERT(drop.size() == FItems.size(), "List marks out of step");
    size_t kept = 0;
    for (size_t i = 0; i < FItems.size(); ++i)
      if (!drop[i]) {
        if (kept != i) FItems[kept] = std::move(FItems[i]);
        ++kept;
      }
    FItems.resize(kept);
  }
  void Clear() noexcept { FItems.clear(); }

  void Sort() {
    std::sort(FItems.begin(), FItems.end(),
              [](const Item& a, const Item& b) { return CompareTextAscii(a.Key, b.Key) < 0; });
    FSorted = true;
  }

  // Sorted: the first item with an equal key, or the insertion point.
  // Unsorted: the first equal key from the front, or -1.
  bool LocateKey(WideStringView key, int& index) const {
    if (!FSorted) {
      for (size_t i = 0; i < FItems.size(); ++i)
        if (SameTextAscii(FItems[i].Key, key)) return index = static_cast<int>(i), true;
      index = -1;
      return false;
    }
    const auto it = std::lower_bound(FItems.begin(), FItems.end(), key, [](const Item& item, WideStringView k) {
      return CompareTextAscii(item.Key, k) < 0;
    });
    index = static_cast<int>(it - FItems.begin());
    return it != FItems.end() && SameTextAscii(it->Key, key);
  }
  int IndexOf(WideStringView key) const {
    int index;
    return LocateKey(key, index) ? index : -1;
  }
  // False, with the value's zero or empty, when absent.
  bool TryGetValue(WideStringView key, V& value) const {
    int index;
    const bool found = LocateKey(key, index);
    value = found ? FItems[static_cast<size_t>(index)].Value : V{};
    return found;
  }
  // Clears, then Adds every item of `source` in order.
  void Assign(const TValueStringList& source) {
    if (&source == this) return;
    Clear();
    for (const Item& item : source.FItems) Add(item.Key, item.Value);
  }

 protected:
  // Called before every insertion; may refuse the key by raising.
  virtual void ValidateKey(WideStringView key, const V& value) {}

 private:
  Item& At(int index) {
    KD_ASSERT(index >= 0 && index < Count(), "List index out of bounds");
    return FItems[static_cast<size_t>(index)];
  }
  const Item& At(int index) const { return const_cast<TValueStringList*>(this)->At(index); }

  std::vector<Item> FItems;
  bool FSorted = false;
};

using TIntValueStringList = TValueStringList<int32_t>;
using TStrValueStringList = TValueStringList<WideString>;

}  // namespace tarnell

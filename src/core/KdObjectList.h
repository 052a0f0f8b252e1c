// ObjectList<T>: an owning list of objects. An item leaves the list freed by
// Delete, Remove, Clear, SetItem (the replaced item) and the list's
// destruction; only Extract hands an item back without freeing it.
// Indexes are 0-based ints as in the rest of the system; -1 means absent.
// Serves as TKdObjectList (the field, parameter and column lists derive from it).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "core/KdExceptions.h"

namespace tarnell {

template <class T>
class ObjectList {
 public:
  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ObjectList(ObjectList&&) noexcept = default;
  ObjectList& operator=(ObjectList&&) noexcept = default;
  virtual ~ObjectList() = default;

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  bool Empty() const noexcept { return FItems.empty(); }
  T* Items(int index) const { return FItems[Checked(index)].get(); }
  T* operator[](int index) const { return Items(index); }
  T* First() const { return Items(0); }
  T* Last() const { return Items(Count() - 1); }

  // Appends and returns the new index. The list takes ownership.
  int Add(std::unique_ptr<T> item) {
    FItems.push_back(std::move(item));
    return Count() - 1;
  }
  // Builds an item in place and returns it.
  template <class U = T, class... Args>
  U* Emplace(Args&&... args) {
    auto item = std::make_unique<U>(std::forward<Args>(args)...);
    U* raw = item.get();
    Add(std::move(item));
    return raw;
  }
  void Insert(int index, std::unique_ptr<T> item) {
    KD_ASSERT(index >= 0 && index <= Count(), "List index out of bounds");
    FItems.insert(FItems.begin() + index, std::move(item));
  }
  // Replaces the item at `index`; the old one is freed.
  void SetItem(int index, std::unique_ptr<T> item) { FItems[Checked(index)] = std::move(item); }

  int IndexOf(const T* item) const noexcept {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i].get() == item) return static_cast<int>(i);
    return -1;
  }

  // Removes and frees the item at `index`.
  void Delete(int index) { FItems.erase(FItems.begin() + Checked(index)); }
  // Removes and frees `item`; returns its former index or -1 when absent.
  int Remove(const T* item) {
    const int i = IndexOf(item);
    if (i >= 0) Delete(i);
    return i;
  }
  // Removes `item` without freeing it: ownership goes to the caller (null when absent).
  std::unique_ptr<T> Extract(const T* item) {
    const int i = IndexOf(item);
    if (i < 0) return nullptr;
    std::unique_ptr<T> owned = std::move(FItems[i]);
    FItems.erase(FItems.begin() + i);
    return owned;
  }
  // Frees every item.
  void Clear() noexcept { FItems.clear(); }

  void Move(int from, int to) {
    Checked(from), Checked(to);
    auto item = std::move(FItems[from]);
    FItems.erase(FItems.begin() + from);
    FItems.insert(FItems.begin() + to, std::move(item));
  }

  // Iteration yields T* (the list keeps ownership).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;
    explicit const_iterator(typename std::vector<std::unique_ptr<T>>::const_iterator it) : FIt(it) {}
    T* operator*() const { return FIt->get(); }
    const_iterator& operator++() {
      ++FIt;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++FIt;
      return old;
    }
    bool operator==(const const_iterator& other) const { return FIt == other.FIt; }

   private:
    typename std::vector<std::unique_ptr<T>>::const_iterator FIt;
  };
  const_iterator begin() const { return const_iterator(FItems.begin()); }
  const_iterator end() const { return const_iterator(FItems.end()); }

 private:
  size_t Checked(int index) const {
    KD_ASSERT(index >= 0 && index < Count(), "List index out of bounds");
    return static_cast<size_t>(index);
  }

  std::vector<std::unique_ptr<T>> FItems;
};

}  // namespace tarnell

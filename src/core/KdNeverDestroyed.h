// An object that lives until the process ends.
//
// The C++ runtime destroys a static object that has a destructor when the
// process exits (and the driver's library is never unloaded before that),
// while a thread of the application's or of the driver's own may still be
// inside a call that uses it: a process may call exit() with work in flight.
// So no static object the driver's calls or threads touch has a destructor:
// a table, cache or constant made on first use is held in this wrapper, made
// in place with its holder (a function-local static: on first use, once for
// all threads) and never destroyed. Its destructor is trivial, so nothing is
// registered to run at exit; what it owns stays reachable from the static,
// which a leak checker counts as in use.
#pragma once

#include <new>
#include <utility>

namespace tarnell {

template <class T>
class TKdNeverDestroyed {
 public:
  template <class... Args>
  explicit TKdNeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(FStorage)) T(std::forward<Args>(args)...);
  }
  ~TKdNeverDestroyed() = default;
  TKdNeverDestroyed(const TKdNeverDestroyed&) = delete;
  TKdNeverDestroyed& operator=(const TKdNeverDestroyed&) = delete;

  T& operator*() noexcept { return *Get(); }
  const T& operator*() const noexcept { return *Get(); }
  T* operator->() noexcept { return Get(); }
  const T* operator->() const noexcept { return Get(); }

 private:
  T* Get() noexcept { return std::launder(reinterpret_cast<T*>(FStorage)); }
  const T* Get() const noexcept { return std::launder(reinterpret_cast<const T*>(FStorage)); }

  alignas(T) unsigned char FStorage[sizeof(T)];
};

}  // namespace tarnell

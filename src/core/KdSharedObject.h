// TSharedObject: the reference-counted base of values that record buffers and
// parameters share (large values, variant objects, table values). The count
// is atomic, so references may be taken and dropped on any thread. A new
// object carries one reference; owners call Release (alias Free), never delete.
//
// Ref<T> is the C++ handle: it holds one reference and drops it when it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace tarnell {

class Variant;

class TSharedObject {
 public:
  TSharedObject() noexcept = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;

  int RefCount() const noexcept { return FRefCount.load(std::memory_order_acquire); }
  void AddRef() noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one destroys the object. Releasing an object
  // whose count is already 0 fails an assertion naming its class.
  void Release();
  void Free() { Release(); }

  // Cuts links to outside resources before the object goes; empty here.
  virtual void Disconnect() {}

  // The handle a record buffer stores for this object: the object's address.
  void* GCHandle() noexcept { return this; }

  // Makes `value` a by-reference variant (type code 0x4000) holding a
  // reference to this object.
  void ToVariant(Variant& value);
  // The object of a by-reference variant (no reference added); null for Null
  // or Empty. Any other kind fails an assertion.
  static TSharedObject* FromVariant(const Variant& value);

  // Raises "Invalid SharedObject" when the object has no reference left.
  void CheckValid() const;

 protected:
  virtual ~TSharedObject() { FRefCount.store(0, std::memory_order_relaxed); }

 private:
  template <class T>
  friend class Ref;
  // Release without the assertion, for destructors.
  void ReleaseQuietly() noexcept;

  std::atomic<int> FRefCount{1};
};

// Owning handle of a shared object. Adopt takes over a reference the caller
// already holds (a new object's own); Share adds one.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  static Ref Adopt(T* object) noexcept { return Ref(object); }
  static Ref Share(T* object) noexcept {
    if (object) object->AddRef();
    return Ref(object);
  }

  Ref(const Ref& other) noexcept : FObject(other.FObject) {
    if (FObject) FObject->AddRef();
  }
  Ref(Ref&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& other) noexcept : FObject(other.Get()) {
    if (FObject) FObject->AddRef();
  }
  template <class U>
  Ref(Ref<U>&& other) noexcept : FObject(other.Detach()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(FObject, other.FObject);
    return *this;
  }
  ~Ref() { Reset(); }

  void Reset() noexcept {
    if (T* object = std::exchange(FObject, nullptr)) object->ReleaseQuietly();
  }
  // Gives the held reference to the caller (who must release it).
  T* Detach() noexcept { return std::exchange(FObject, nullptr); }

  T* Get() const noexcept { return FObject; }
  T* operator->() const noexcept { return FObject; }
  T& operator*() const noexcept { return *FObject; }
  explicit operator bool() const noexcept { return FObject != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.FObject == b.FObject; }

 private:
  explicit Ref(T* object) noexcept : FObject(object) {}
  T* FObject = nullptr;
};

// A new shared object in a handle.
template <class T, class... Args>
Ref<T> MakeShared(Args&&... args) {
  return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace tarnell

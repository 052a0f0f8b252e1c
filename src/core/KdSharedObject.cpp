/*
 * Turns a dropped reference into destruction and moves shared objects in and out of variants; each
 * drop acts on the count that its own atomic decrement returned, so exactly one caller sees 1 and
 * deletes.
 */
#include "core/KdSharedObject.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/KdExceptions.h"
#include "core/KdVariant.h"

namespace tarnell {
namespace {

std::string ClassName(const TSharedObject& object) {
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates with malloc, hence free rather than delete; on failure the pointer is
  // null, which free ignores.
  std::free(demangled);
  return name;
}

}  // namespace

void TSharedObject::Release() {
  const int old = FRefCount.fetch_sub(1, std::memory_order_acq_rel);
  if (old <= 0) {
    // The decrement is undone before raising, so the failed call leaves the count as it found it.
    FRefCount.fetch_add(1, std::memory_order_relaxed);
    RaiseAssertion(ClassName(*this) + ".Free RefCount = " + std::to_string(old), __FILE__, __LINE__);
  }
  if (old == 1) delete this;
}

void TSharedObject::ReleaseQuietly() noexcept {
  const int old = FRefCount.fetch_sub(1, std::memory_order_acq_rel);
  if (old == 1) delete this;
}

void TSharedObject::ToVariant(Variant& value) { value = Variant::FromObject(Ref<TSharedObject>::Share(this)); }

TSharedObject* TSharedObject::FromVariant(const Variant& value) {
  if (value.IsNullOrEmpty()) return nullptr;
  KD_ASSERT(value.Type() == varByRef, "Variant does not hold a shared object");
  return value.Object();
}

void TSharedObject::CheckValid() const {
  if (RefCount() == 0) throw Exception("Invalid SharedObject");
}

}  // namespace tarnell

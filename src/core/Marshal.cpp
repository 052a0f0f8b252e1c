/*
 * Heap blocks come from the C allocator and failure throws std::bad_alloc, while string reads and
 * copies use memory the caller owns.
 */
#include "core/Marshal.h"

#include <cstdlib>
#include <new>

namespace tarnell {

void* Marshal::AllocHGlobal(size_t cb) {
  void* p = std::malloc(cb ? cb : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* Marshal::ReallocHGlobal(void* pv, size_t cb) {
  // Size zero becomes one byte, because realloc to zero may free pv and return null.
  void* p = std::realloc(pv, cb ? cb : 1);
  // A failed realloc leaves the old block allocated, so pv still belongs to the caller.
  if (!p) throw std::bad_alloc();
  return p;
}

void Marshal::FreeHGlobal(void* p) noexcept { std::free(p); }

namespace {
template <class Char>
std::basic_string<Char> PtrToString(const void* ptr, int len) {
  if (!ptr) return {};
  const Char* s = static_cast<const Char*>(ptr);
  // The bound is tested before s[n], so len 3 never reads s[3].
  size_t n = 0;
  while ((len < 0 || n < static_cast<size_t>(len)) && s[n] != 0) ++n;
  return std::basic_string<Char>(s, n);
}
}  // namespace

AnsiString Marshal::PtrToStringAnsi(const void* ptr, int len) { return PtrToString<char>(ptr, len); }
WideString Marshal::PtrToStringUni(const void* ptr, int len) { return PtrToString<char16_t>(ptr, len); }

void Marshal::Copy(const Bytes& bytes, int startIndex, void* destination, int length) {
  if (length <= 0) return;
  std::memcpy(destination, detail::At(bytes, startIndex, static_cast<size_t>(length)), static_cast<size_t>(length));
}

void Marshal::Copy(const void* source, Bytes& bytes, int startIndex, int length) {
  if (length <= 0) return;
  // Called only for its range check, before any byte is written.
  detail::At(bytes, startIndex, static_cast<size_t>(length));
  std::memcpy(bytes.data() + startIndex, source, static_cast<size_t>(length));
}

}  // namespace tarnell

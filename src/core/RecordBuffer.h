// Typed access to the bytes of record buffers. Values in a buffer have no
// alignment of their own, so every read and write goes through memcpy.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarnell {

template <class T>
inline T LoadValue(const void* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
inline void StoreValue(void* p, const T& value) noexcept {
  std::memcpy(p, &value, sizeof value);
}

// The object or heap buffer a reference slot points to (none: null).
template <class T = void>
inline T* LoadRef(const void* slot) noexcept {
  return static_cast<T*>(LoadValue<void*>(slot));
}
inline void StoreRef(void* slot, const void* target) noexcept { StoreValue(slot, const_cast<void*>(target)); }

// The byte count in front of a count-prefixed byte value.
inline uint16_t LoadCount(const void* p) noexcept { return LoadValue<uint16_t>(p); }

// A text without its trailing characters up to the blank (codes 0 to 32).
template <class Text>
Text TrimTrailingControls(Text text) {
  while (!text.empty() && unsigned(text.back()) <= 32) text.pop_back();
  return text;
}

}  // namespace tarnell

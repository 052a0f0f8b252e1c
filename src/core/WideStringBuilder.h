// A growable UTF-16 text buffer. Adding n characters when fewer than n are
// free makes the capacity n + length + capacity / 2, so appends are amortised.
// Characters past the length are never shown: lengthening fills with zeros
// and reading past the length gives the zero character.
#pragma once

#include "core/KdStrings.h"

namespace tarnell {

class WideStringBuilder {
 public:
  explicit WideStringBuilder(int capacity = 16);
  WideStringBuilder(WideStringView value, int capacity);

  int Length() const noexcept { return FActualLength; }
  // Shortens, or lengthens with zero characters.
  void SetLength(int value);
  int Capacity() const noexcept { return static_cast<int>(FString.size()); }

  WideStringBuilder& Append(WideStringView value);
  // `count` characters of `value` from the 0-based `startIndex`.
  WideStringBuilder& Append(WideStringView value, int startIndex, int count);
  WideStringBuilder& Append(char16_t ch);
  WideStringBuilder& Append(char16_t ch, int repeatCount);
  WideStringBuilder& Append(const WideStringBuilder& other);
  // Inserts `value` before the 0-based `index` (0..Length).
  WideStringBuilder& Insert(int index, WideStringView value);
  // Replaces every occurrence of `oldValue`, left to right, resuming after each
  // replacement (so a `newValue` containing `oldValue` is not searched again).
  WideStringBuilder& Replace(WideStringView oldValue, WideStringView newValue);

  // The character at `index`, or the zero character outside 0..Length-1.
  char16_t GetChar(int index) const noexcept;
  WideString ToString() const { return FString.substr(0, static_cast<size_t>(FActualLength)); }

 private:
  void Grow(int n);

  WideString FString;  // its size is the capacity
  int FActualLength = 0;
};

}  // namespace tarnell

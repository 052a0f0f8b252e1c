/*
 * Builds UTF-16 text in a string whose size serves as the capacity, while FActualLength marks
 * where the text ends. Additions first make free room through Grow, then write into it and move
 * the length, so what lies past the length may be stale.
 */
#include "core/WideStringBuilder.h"

#include "core/KdExceptions.h"

namespace tarnell {

WideStringBuilder::WideStringBuilder(int capacity) : FString(static_cast<size_t>(capacity > 0 ? capacity : 0), u'\0') {}

WideStringBuilder::WideStringBuilder(WideStringView value, int capacity) : WideStringBuilder(capacity) {
  Append(value);
}

void WideStringBuilder::Grow(int n) {
  // With capacity 16 and length 10, adding 10 resizes to 10 + 10 + 8 = 28.
  if (Capacity() - FActualLength < n) FString.resize(static_cast<size_t>(n + FActualLength + Capacity() / 2), u'\0');
}

void WideStringBuilder::SetLength(int value) {
  KD_ASSERT(value >= 0, "Negative length");
  if (Capacity() - FActualLength < value) Grow(value);
  // The gained stretch is zeroed because an earlier shortening may have left old characters there.
  if (value > FActualLength) FString.replace(FActualLength, value - FActualLength, value - FActualLength, u'\0');
  FActualLength = value;
}

WideStringBuilder& WideStringBuilder::Append(WideStringView value) {
  if (value.empty()) return *this;
  const int n = static_cast<int>(value.size());
  Grow(n);
  FString.replace(FActualLength, value.size(), value);
  FActualLength += n;
  return *this;
}

WideStringBuilder& WideStringBuilder::Append(WideStringView value, int startIndex, int count) {
  if (count <= 0) return *this;
  KD_ASSERT(startIndex >= 0 && static_cast<size_t>(startIndex) + count <= value.size(), "Index out of range");
  return Append(value.substr(static_cast<size_t>(startIndex), static_cast<size_t>(count)));
}

WideStringBuilder& WideStringBuilder::Append(char16_t ch) { return Append(WideStringView(&ch, 1)); }

WideStringBuilder& WideStringBuilder::Append(char16_t ch, int repeatCount) {
  if (repeatCount <= 0) return *this;
  Grow(repeatCount);
  FString.replace(FActualLength, repeatCount, repeatCount, ch);
  FActualLength += repeatCount;
  return *this;
}

WideStringBuilder& WideStringBuilder::Append(const WideStringBuilder& other) {
  // The temporary copy lets a builder be appended to itself, since Grow may reallocate the source.
  return Append(WideString(other.FString, 0, static_cast<size_t>(other.FActualLength)));
}

WideStringBuilder& WideStringBuilder::Insert(int index, WideStringView value) {
  KD_ASSERT(index >= 0 && index <= FActualLength, "Index out of range");
  if (value.empty()) return *this;
  const WideString copy(value);  // value may point into this builder
  Grow(static_cast<int>(copy.size()));
  FString.insert(static_cast<size_t>(index), copy);
  // Inserting 3 units at capacity 16 makes 19; the 3 cut from the end are free room that Grow has
  // ensured.
  FString.resize(FString.size() - copy.size());  // keep the capacity; only free room was used
  FActualLength += static_cast<int>(copy.size());
  return *this;
}

WideStringBuilder& WideStringBuilder::Replace(WideStringView oldValue, WideStringView newValue) {
  // An empty `oldValue` would match at the same place for ever.
  if (oldValue.empty() || FActualLength == 0) return *this;
  // Both are copied since either may view this buffer, which is overwritten below.
  const WideString from(oldValue), to(newValue);
  WideString text = ToString();
  WideString result;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != WideString::npos; pos = hit + from.size()) {
    result.append(text, pos, hit - pos);
    result += to;
  }
  result.append(text, pos);
  // The length drops to zero first, so that Grow counts the whole buffer as free.
  FActualLength = 0;
  if (static_cast<int>(result.size()) > Capacity()) Grow(static_cast<int>(result.size()));
  std::fill(FString.begin(), FString.end(), u'\0');
  return Append(result);
}

char16_t WideStringBuilder::GetChar(int index) const noexcept {
  return index >= 0 && index < FActualLength ? FString[static_cast<size_t>(index)] : u'\0';
}

}  // namespace tarnell

#include "convert/SourceText.h"

#include <string_view>

#include "convert/NumberSteps.h"
#include "core/KdCodePage.h"

namespace tarnell {

namespace {

template <class Ch>
std::basic_string_view<Ch> TextView(const Ch* text, int64_t limit) {
  if (!text) return {};
  size_t n = 0;
  while ((limit < 0 || int64_t(n) < limit) && text[n] != 0) ++n;
  return {text, n};
}

}  // namespace

WideString ReadSourceText(uint16_t sourceType, const TConvertInfo& info) {
  switch (sourceType) {
    case dtAStr: return AnsiToWide(TextView(static_cast<const char*>(info.Source), info.SourceLen));
    case dtExtAStr: return AnsiToWide(TextView(LoadSlot<const char*>(info.Source), info.SourceLen));
    case dtWStr: return WideString(TextView(static_cast<const char16_t*>(info.Source), info.SourceLen));
    case dtExtWStr: return WideString(TextView(LoadSlot<const char16_t*>(info.Source), info.SourceLen));
    default: KD_ASSERT(false, "Not a text type"); return {};
  }
}

}  // namespace tarnell

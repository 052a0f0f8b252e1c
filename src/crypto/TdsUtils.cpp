#include "crypto/TdsUtils.h"

namespace tarnell {

std::string FormatHvText(std::string_view format, std::initializer_list<HvFormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const char spec = format[i + 1];
    if (spec == '%') {
      out += '%';
      ++i;
    } else if ((spec == 's' || spec == 'd') && next != args.end()) {
      if (const auto* text = std::get_if<std::string_view>(&*next))
        out += *text;
      else
        out += std::to_string(std::get<int64_t>(*next));
      ++next;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

EHvError::EHvError(std::string_view message) : EHvError(Utf8ToUtf16(message), THvErrorCode::seInternalError) {}

EHvError::EHvError(WideString message) : EHvError(std::move(message), THvErrorCode::seInternalError) {}

EHvError::EHvError(THvErrorCode code) : EHvError(Utf8ToUtf16(HvErrorText(code)), code) {}

EHvError::EHvError(WideString message, THvErrorCode code) : Exception(std::move(message)), FErrorCode(code) {}

EHvError EHvError::CreateFmt(std::string_view message, std::initializer_list<HvFormatArg> args,
                             THvErrorCode code) {
  return EHvError(Utf8ToUtf16(FormatHvText(message, args)), code);
}

void RaiseHvError(THvErrorCode code) { throw EHvError(code); }

}  // namespace tarnell

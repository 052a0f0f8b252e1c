/*
 * Formats message text, raises errors that carry a code, guards a list of cloneable objects by
 * class, reads and writes text lines, converts hexadecimal and matches wildcards. An error code is
 * looked up as text, FormatHvText fills its placeholders where there are arguments, and the
 * exception keeps the UTF-16 message together with the code. The hexadecimal and wildcard
 * functions throw no such error for bad input or a mismatch, but report it in their result.
 */
#include "crypto/TdsUtils.h"

#include "core/Encoding.h"

namespace tarnell {

// The argument's own type decides how it is written, so %s and %d are interchangeable: "%s of %d"
// with "a" and 3 gives "a of 3". Surplus arguments are ignored.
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
      // An unknown specifier, or one with no argument left, stays in the text: the percent sign
      // goes out here and the next pass copies the letter.
      out += c;
    }
  }
  return out;
}

EHvError::EHvError(std::string_view message) : EHvError(Utf8ToUtf16(message), THvErrorCode::seInternalError) {}

EHvError::EHvError(WideString message) : EHvError(std::move(message), THvErrorCode::seInternalError) {}

// The text is used unformatted, so a code whose text has placeholders needs CreateFmt instead.
EHvError::EHvError(THvErrorCode code) : EHvError(Utf8ToUtf16(HvErrorText(code)), code) {}

EHvError::EHvError(WideString message, THvErrorCode code) : Exception(std::move(message)), FErrorCode(code) {}

EHvError EHvError::CreateFmt(std::string_view message, std::initializer_list<HvFormatArg> args,
                             THvErrorCode code) {
  return EHvError(Utf8ToUtf16(FormatHvText(message, args)), code);
}

void RaiseHvError(THvErrorCode code) { throw EHvError(code); }

// ---- value objects and their list ----

void THvPersistent::RaiseAssignError(const THvPersistent* source) const {
  const std::string_view sourceName = source != nullptr ? source->ClassName() : std::string_view("nil");
  throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seAssignError), {sourceName, ClassName()},
                            THvErrorCode::seAssignError);
}

void THvPersistentObjectList::CheckItemClass(const THvPersistent* item) const {
  // Null passes, so the list can hold empty entries. Callers check before they touch FList, so a
  // refused item leaves the list unchanged.
  if (item == nullptr || IsItemClass(*item)) return;
  throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidObjectClass), {ItemClassName(), item->ClassName()},
                            THvErrorCode::seInvalidObjectClass);
}

int THvPersistentObjectList::Add(std::unique_ptr<THvPersistent> item) {
  CheckItemClass(item.get());
  return FList.Add(std::move(item));
}

void THvPersistentObjectList::Insert(int index, std::unique_ptr<THvPersistent> item) {
  CheckItemClass(item.get());
  FList.Insert(index, std::move(item));
}

void THvPersistentObjectList::SetItem(int index, std::unique_ptr<THvPersistent> item) {
  CheckItemClass(item.get());
  FList.SetItem(index, std::move(item));
}

void THvPersistentObjectList::Assign(const THvPersistentObjectList* source) {
  if (source == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  // Without this test, Clear would empty the source before it is copied.
  if (source == this) return;
  Clear();
  for (const THvPersistent* item : source->FList) {
    // Null entries are skipped, so later items can end up at lower indexes than in the source.
    if (item != nullptr) FList.Add(item->Clone());
  }
}

void THvStreamInfo::Init(MemoryStream* stream, int64_t position, int64_t count) {
  Stream = stream;
  Position = position;
  Count = count;
}

void THvStreamInfo::Assign(const THvStreamInfo* source) {
  if (source == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  Init(source->Stream, source->Position, source->Count);
}

// ---- line I/O ----

WideString TStreamUtils::ReadLine(MemoryStream& stream) {
  Bytes line;
  line.reserve(1024);
  // The line feed is consumed but not returned, while a carriage return stays in the text. An
  // empty line and the end of the stream both give an empty result.
  for (int b = stream.ReadByte(); b >= 0 && b != '\n'; b = stream.ReadByte()) line.push_back(static_cast<uint8_t>(b));
  return Encoding::ASCII().GetWideString(line);
}

void TStreamUtils::WriteLine(MemoryStream& stream, WideStringView text) {
  Bytes bytes = Encoding::ASCII().GetBytes(text);
  bytes.push_back('\n');
  stream.Write(bytes.data(), static_cast<int>(bytes.size()));
}

// ---- hexadecimal text ----

WideString BytesToHex(const Bytes& bytes, WideStringView separator) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  WideString out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Just the first character of the separator is used.
    if (i > 0 && !separator.empty()) out += separator[0];
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

namespace {
// The value of a hex digit; other characters from '0' to 'f' count as 0; -1 outside that range.
int HexValue(char16_t c) {
  if (c < u'0' || c > u'f') return -1;
  if (c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a') return c - u'a' + 10;
  return 0;
}
}  // namespace

// Returns the 1-based position where reading stopped, which is the length plus 1 on success:
// "12zz" gives 3, "abc" gives 4 with bytes 0a bc. After a failure the array keeps its full size,
// with zeros from the bad pair on.
int HexToBytes(WideStringView text, Bytes& bytes) {
  const size_t n = text.size();
  bytes.assign((n + 1) / 2, 0);
  size_t at = 0, out = 0;
  // With an odd length the first digit stands alone as a byte, which leaves whole pairs for the
  // loop.
  if (n % 2 == 1) {
    const int v = HexValue(text[0]);
    if (v < 0) return 1;
    bytes[out++] = static_cast<uint8_t>(v);
    at = 1;
  }
  for (; at < n; at += 2, ++out) {
    const int high = HexValue(text[at]), low = HexValue(text[at + 1]);
    if (high < 0 || low < 0) break;
    bytes[out] = static_cast<uint8_t>(high * 16 + low);
  }
  return static_cast<int>(at) + 1;
}

// ---- wildcard matcher ----

namespace {

enum class MatchOutcome { Match, NoMatch, EndOfText };

bool IsWildcard(char16_t c) { return c == u'*' || c == u'%'; }

// The recursive step over positions `t` in the text and `p` in the pattern. "End of
// text" tells the callers above to stop letting their wildcards absorb more.
MatchOutcome MatchFrom(WideStringView text, size_t t, WideStringView pattern, size_t p) {
  while (p < pattern.size()) {
    if (t >= text.size() && !IsWildcard(pattern[p])) break;
    if (IsWildcard(pattern[p])) {
      if (p + 1 == pattern.size()) return MatchOutcome::Match;
      for (;;) {
        const MatchOutcome rest = MatchFrom(text, t, pattern, p + 1);
        // EndOfText ends the search too: absorbing more would only shorten a text that is already
        // too short for the rest of the pattern.
        if (rest != MatchOutcome::NoMatch) return rest;
        if (t >= text.size()) return MatchOutcome::EndOfText;
        ++t;
      }
    }
    bool escaped = false;
    // A backslash makes the next character literal, so "\*" matches an asterisk; as the last
    // character of the pattern it stands for itself.
    if (pattern[p] == u'\\' && p + 1 < pattern.size()) {
      ++p;
      escaped = true;
    }
    if (text[t] != pattern[p] && (escaped || pattern[p] != u'_')) return MatchOutcome::NoMatch;
    ++t;
    ++p;
  }
  if (t < text.size()) return MatchOutcome::NoMatch;
  return p >= pattern.size() ? MatchOutcome::Match : MatchOutcome::EndOfText;
}

}  // namespace

bool MatchesPattern(WideStringView text, WideStringView pattern) {
  return MatchFrom(text, 0, pattern, 0) == MatchOutcome::Match;
}

}  // namespace tarnell

// Text and byte types shared by every layer, and the lossless UTF conversions
// underneath the code-page encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell {

// UTF-16 text (what ODBC's SQLWCHAR and TDS carry). Never wchar_t.
using WideString = std::u16string;
using WideStringView = std::u16string_view;
// 8-bit text in some code page (UTF-8 unless a caller says otherwise).
using AnsiString = std::string;
using Bytes = std::vector<uint8_t>;

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD so the result is always valid UTF-8.
std::string Utf16ToUtf8(WideStringView text);
// UTF-8 -> UTF-16. Malformed sequences become U+FFFD.
WideString Utf8ToUtf16(std::string_view text);
// Strict form: false on malformed input, leaving `out` unspecified.
bool TryUtf8ToUtf16(std::string_view text, WideString& out);

// The length of the well-formed UTF-8 character at `p` (`left` bytes there)
// and its code point; 0 when none starts there (an overlong form, an encoded
// surrogate, a code point past U+10FFFF, a character cut short).
inline size_t Utf8Char(const uint8_t* p, size_t left, uint32_t& cp) {
  const uint8_t b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n;
  uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return n;
}

// Shorthand for literals and messages: u16 from a UTF-8 literal.
inline WideString W(std::string_view utf8) { return Utf8ToUtf16(utf8); }

// ASCII-only case folding: a-z and A-Z, nothing else. Keywords, keys and
// symbol names of the system are compared this way, never by locale.
constexpr char16_t AsciiUpperChar(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }
WideString AsciiUpperCase(WideStringView text);
// Ordinal order with a-z folded to A-Z; a prefix sorts before the longer text.
constexpr int CompareTextAscii(WideStringView a, WideStringView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = AsciiUpperChar(a[i]), y = AsciiUpperChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
constexpr bool SameTextAscii(WideStringView a, WideStringView b) { return CompareTextAscii(a, b) == 0; }

// Removes characters up to the blank (control characters and blanks) from both ends.
WideString Trim(WideStringView text);

// `text` between `open` and `close` with every `close` inside doubled: a SQL
// string literal ('...') or delimited identifier ([...]) whatever the text holds.
WideString QuotedStr(WideStringView text, char16_t open = u'\'', char16_t close = u'\'');

}  // namespace tarnell

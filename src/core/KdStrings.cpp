/*
 * Converts between UTF-8 and UTF-16 by decoding one code point at a time and re-encoding it, with
 * ASCII case folding, trimming and quoting beside it. Both UTF-8 decoders share one loop and
 * differ only in whether a malformed byte stops it or becomes U+FFFD. The UTF-16 direction walks
 * the text twice, first to measure and then to write.
 */
#include "core/KdStrings.h"

namespace tarnell {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch: 2, 0x02 and 0x2C become the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Calls `put` with each code point of UTF-16 text; an unpaired surrogate is U+FFFD.
template <class Put>
void ForEachCodePoint(WideStringView text, Put put) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    put(cp);
  }
}

void AppendUtf16(WideString& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Decodes one code point at `i`; returns false (and advances one byte) on malformed input.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
  uint32_t point = 0;
  // Utf8Char reads its first byte unchecked, so `i` must be below the size here; the loop in
  // ConvertUtf8 ensures it.
  const size_t n = Utf8Char(reinterpret_cast<const uint8_t*>(s.data()) + i, s.size() - i, point);
  if (n == 0) {
    // Skipping a single byte keeps the loop moving and lets decoding resume at the next good
    // character; a cut-short E2 82 therefore yields two U+FFFD.
    ++i;
    return false;
  }
  cp = point;
  i += n;
  return true;
}

bool ConvertUtf8(std::string_view text, WideString& out, bool strict) {
  out.clear();
  // A byte never yields more than one UTF-16 unit (four bytes make two, a malformed byte one), so
  // this reserve is enough.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    if (!DecodeUtf8(text, i, cp)) {
      if (strict) return false;
      cp = kReplacement;
    }
    AppendUtf16(out, cp);
  }
  return true;
}

}  // namespace

std::string Utf16ToUtf8(WideStringView text) {
  // Sized exactly before it is written: the text may be a secret (a password in a
  // connection text), and a buffer the conversion outgrew would be freed unwiped.
  size_t size = 0;
  // These thresholds must match the branches of AppendUtf8, or the reserved size is wrong.
  ForEachCodePoint(text, [&](char32_t cp) { size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; });
  std::string out;
  out.reserve(size);
  ForEachCodePoint(text, [&](char32_t cp) { AppendUtf8(out, cp); });
  return out;
}

WideString Utf8ToUtf16(std::string_view text) {
  WideString out;
  ConvertUtf8(text, out, false);
  return out;
}

bool TryUtf8ToUtf16(std::string_view text, WideString& out) { return ConvertUtf8(text, out, true); }

WideString AsciiUpperCase(WideStringView text) {
  WideString out(text);
  for (auto& c : out) c = AsciiUpperChar(c);
  return out;
}

WideString Trim(WideStringView text) {
  size_t first = 0, last = text.size();
  while (first < last && text[first] <= u' ') ++first;
  while (last > first && text[last - 1] <= u' ') --last;
  return WideString(text.substr(first, last - first));
}

WideString QuotedStr(WideStringView text, char16_t open, char16_t close) {
  WideString out(1, open);
  out.reserve(text.size() + 2);
  for (char16_t c : text) {
    out += c;
    // Only the closing character is doubled: a]b between [ and ] becomes [a]]b], while an inner [
    // stays single.
    if (c == close) out += c;
  }
  out += close;
  return out;
}

}  // namespace tarnell

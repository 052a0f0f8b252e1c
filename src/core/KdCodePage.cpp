#include "core/KdCodePage.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/KdExceptions.h"
#include "core/KdFork.h"
#include "core/KdModules.h"
#include "core/KdNeverDestroyed.h"
#include "core/KdStrings.h"

namespace tarnell {
namespace {

// Windows pages whose undefined bytes Windows maps into the private use area
// rather than to U+00xx (from the pages' own Windows tables); 1255 also
// defines 0xCA, which glibc leaves out.
struct ByteOverride {
  uint32_t CodePage;
  uint8_t Byte;
  char16_t Char;
};
constexpr ByteOverride kOverrides[] = {
    {874, 0xDB, 0xF8C1},  {874, 0xDC, 0xF8C2},  {874, 0xDD, 0xF8C3},  {874, 0xDE, 0xF8C4},
    {874, 0xFC, 0xF8C5},  {874, 0xFD, 0xF8C6},  {874, 0xFE, 0xF8C7},  {874, 0xFF, 0xF8C8},
    {1253, 0xAA, 0xF8F9}, {1253, 0xD2, 0xF8FA}, {1253, 0xFF, 0xF8FB}, {1255, 0xCA, 0x05BA},
    {1255, 0xD9, 0xF88D}, {1255, 0xDA, 0xF88E}, {1255, 0xDB, 0xF88F}, {1255, 0xDC, 0xF890},
    {1255, 0xDD, 0xF891}, {1255, 0xDE, 0xF892}, {1255, 0xDF, 0xF893}, {1255, 0xFB, 0xF894},
    {1255, 0xFC, 0xF895}, {1255, 0xFF, 0xF896}, {1257, 0xA1, 0xF8FC}, {1257, 0xA5, 0xF8FD},
};

constexpr uint32_t kMultiByte[] = {932, 936, 949, 950, 1361, 20932, 51949, 54936};

std::string IconvName(uint32_t cp) {
  switch (cp) {
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 10000: return "MACINTOSH";
    case 1361: return "JOHAB";
    case 20932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    default:
      if (cp >= 28591 && cp <= 28606) return "ISO-8859-" + std::to_string(cp - 28590);
      return "CP" + std::to_string(cp);
  }
}

bool IsMultiByte(uint32_t cp) {
  for (uint32_t m : kMultiByte)
    if (m == cp) return true;
  return false;
}

[[noreturn]] void Unsupported(uint32_t cp) {
  throw EOSError("Code page " + std::to_string(cp) + " is not supported", EINVAL);
}

// One iconv descriptor, closed on every path.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : FCd(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (Valid()) iconv_close(FCd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool Valid() const { return FCd != reinterpret_cast<iconv_t>(-1); }
  // Converts as much as possible; returns false (errno set) where it stops.
  bool Run(const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
    char* src = const_cast<char*>(in);
    const size_t r = iconv(FCd, &src, &inLeft, &out, &outLeft);
    in = src;
    return r != static_cast<size_t>(-1);
  }
  void Flush(char*& out, size_t& outLeft) { iconv(FCd, nullptr, nullptr, &out, &outLeft); }
  void Reset() { iconv(FCd, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t FCd;
};

struct SingleByteTable {
  char16_t ToWide[256];
  std::unordered_map<char16_t, uint8_t> FromWide;
  // FromWide for the characters below 256 (most text), -1 where none: no hashing per character.
  int16_t FromLow[256];
};

// Decodes each byte on its own (so no page composes characters) and fills
// the bytes iconv refuses as Windows does.
std::unique_ptr<SingleByteTable> BuildTable(uint32_t cp) {
  Iconv cd("UTF-16LE", IconvName(cp));
  if (!cd.Valid()) return nullptr;
  auto table = std::make_unique<SingleByteTable>();
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const char* in = &byte;
    size_t inLeft = 1;
    char16_t out[4];
    char* dst = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof out;
    cd.Reset();
    const bool ok = cd.Run(in, inLeft, dst, outLeft) && inLeft == 0;
    if (ok) cd.Flush(dst, outLeft);
    const size_t units = (sizeof out - outLeft) / 2;
    if (ok && units > 1) return nullptr;  // not a single-byte page
    char16_t ch = static_cast<char16_t>(b);
    if (ok && units == 1) ch = out[0];
    for (const auto& o : kOverrides)
      if (o.CodePage == cp && o.Byte == b) ch = o.Char;
    table->ToWide[b] = ch;
  }
  for (int b = 255; b >= 0; --b) table->FromWide[table->ToWide[b]] = static_cast<uint8_t>(b);  // lowest byte wins
  for (int ch = 0; ch < 256; ++ch) {
    const auto it = table->FromWide.find(char16_t(ch));
    table->FromLow[ch] = it == table->FromWide.end() ? int16_t(-1) : int16_t(it->second);
  }
  return table;
}

struct CodePageState {
  std::mutex Lock;
  std::map<uint32_t, std::unique_ptr<SingleByteTable>> Tables;  // null: not single-byte
};

CodePageState* gState = nullptr;
std::atomic<uint32_t> gAnsiCodePage{0};  // 0: the locale's, not asked yet

// The table of a single-byte page, built on first use; null for other pages.
const SingleByteTable* TableOf(uint32_t cp) {
  if (IsMultiByte(cp) || cp == CP_UTF8 || cp == CP_UTF16LE || cp == CP_UTF16BE) return nullptr;
  EnsureCoreStarted();
  std::lock_guard lock(gState->Lock);
  auto it = gState->Tables.find(cp);
  if (it == gState->Tables.end()) it = gState->Tables.emplace(cp, BuildTable(cp)).first;
  return it->second.get();
}

WideString IconvToWide(uint32_t cp, const uint8_t* data, size_t count) {
  Iconv cd("UTF-16LE", IconvName(cp));
  if (!cd.Valid()) Unsupported(cp);
  WideString result(count + 1, u'\0');
  const char* in = reinterpret_cast<const char*>(data);
  size_t inLeft = count;
  char* out = reinterpret_cast<char*>(result.data());
  size_t outLeft = result.size() * 2;
  while (inLeft > 0) {
    if (cd.Run(in, inLeft, out, outLeft)) break;
    // No page yields more UTF-16 units than it has bytes, so the room suffices.
    KD_ASSERT(errno != E2BIG, "Code page conversion overflow");
    // Invalid or truncated sequence: one '?' for its first byte.
    const char16_t mark = u'?';
    std::memcpy(out, &mark, 2);
    out += 2, outLeft -= 2;
    ++in, --inLeft;
    cd.Reset();
  }
  result.resize(result.size() - outLeft / 2);
  return result;
}

std::string IconvFromWide(uint32_t cp, WideStringView text) {
  Iconv cd(IconvName(cp), "UTF-16LE");
  if (!cd.Valid()) Unsupported(cp);
  std::string result(text.size() * 4 + 4, '\0');
  const char* in = reinterpret_cast<const char*>(text.data());
  size_t inLeft = text.size() * 2;
  char* out = result.data();
  size_t outLeft = result.size();
  while (inLeft > 0) {
    if (cd.Run(in, inLeft, out, outLeft)) break;
    // A character the page lacks (or a lone surrogate): '?' for its code point.
    char16_t unit;
    std::memcpy(&unit, in, 2);
    const size_t skip = (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) ? 4 : 2;
    *out++ = '?', --outLeft;
    in += skip, inLeft -= skip;
    cd.Reset();
  }
  cd.Flush(out, outLeft);
  result.resize(result.size() - outLeft);
  return result;
}

}  // namespace

void CodePageStartup() {
  gState = new CodePageState;
  KdAtForkRenewLock(TKdForkOrder::foCodePages, []() noexcept { return gState ? &gState->Lock : nullptr; });
}
void CodePageShutdown() noexcept {
  delete gState;
  gState = nullptr;
}

uint32_t AnsiCodePage() noexcept {
  const uint32_t codePage = gAnsiCodePage.load(std::memory_order_relaxed);
  if (codePage != 0) return codePage;
  uint32_t expected = 0;
  const uint32_t fromLocale = LocaleCodePage(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
  // A page set meanwhile wins over the locale's.
  return gAnsiCodePage.compare_exchange_strong(expected, fromLocale, std::memory_order_relaxed) ? fromLocale
                                                                                              : expected;
}

void SetAnsiCodePage(uint32_t codePage) {
  if (!IsValidCodePage(codePage)) Unsupported(codePage);
  gAnsiCodePage.store(codePage, std::memory_order_relaxed);
}

uint32_t CharsetCodePage(std::string_view charset) {
  std::string name;  // lower case, without separators: "iso88591"
  for (const char c : charset)
    if (c != '-' && c != '_') name += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  static constexpr struct {
    std::string_view Name;
    uint32_t CodePage;
  } kNames[] = {
      {"utf8", CP_UTF8},     {"cp1250", 1250},  {"cp1251", 1251},     {"cp1252", 1252},   {"cp1253", 1253},
      {"cp1254", 1254},      {"cp1255", 1255},  {"cp1256", 1256},     {"cp1257", 1257},   {"cp1258", 1258},
      {"koi8r", 20866},      {"koi8u", 21866},  {"eucjp", 20932},     {"sjis", 932},      {"shiftjis", 932},
      {"cp932", 932},        {"gbk", 936},      {"cp936", 936},       {"gb2312", 936},    {"gb18030", 54936},
      {"big5", 950},         {"cp950", 950},    {"euckr", 51949},     {"cp949", 949},     {"tis620", 874},
      {"cp874", 874},        {"cp437", 437},    {"cp850", 850},       {"cp866", 866},
  };
  for (const auto& entry : kNames)
    if (entry.Name == name) return entry.CodePage;
  if (name.starts_with("windows")) return CharsetCodePage("cp" + name.substr(7));
  // ISO-8859-1..16 (there is no part 12).
  if (name.starts_with("iso8859")) {
    const std::string part = name.substr(7);
    if (part.size() >= 1 && part.size() <= 2 && part.find_first_not_of("0123456789") == std::string::npos) {
      const int n = std::stoi(part);
      if (n >= 1 && n <= 16 && n != 12) return 28590 + static_cast<uint32_t>(n);
    }
  }
  return 0;
}

uint32_t LocaleCodePage(const char* lcAll, const char* lcCtype, const char* lang) {
  const char* locale = nullptr;
  for (const char* candidate : {lcAll, lcCtype, lang})
    if (candidate != nullptr && *candidate != 0) {
      locale = candidate;
      break;
    }
  if (locale == nullptr) return CP_UTF8;
  const std::string_view name(locale);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return CP_UTF8;
  const std::string_view charset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
  const uint32_t codePage = CharsetCodePage(charset);
  return codePage != 0 && IsValidCodePage(codePage) ? codePage : CP_UTF8;
}

bool IsValidCodePage(uint32_t codePage) {
  if (codePage == CP_UTF8 || codePage == CP_UTF16LE || codePage == CP_UTF16BE) return true;
  if (TableOf(codePage)) return true;
  return IsMultiByte(codePage) && Iconv("UTF-16LE", IconvName(codePage)).Valid();
}

bool IsSingleByteCodePage(uint32_t codePage) { return TableOf(codePage) != nullptr; }

int MaxBytesPerChar(uint32_t codePage) {
  switch (codePage) {
    case CP_UTF16LE:
    case CP_UTF16BE: return 2;
    case CP_UTF8:
    case 20932: return 3;
    case 54936: return 4;
    default: return IsMultiByte(codePage) ? 2 : 1;
  }
}

WideString CodePageToWide(uint32_t codePage, const uint8_t* data, size_t count) {
  if (count == 0) return {};
  if (codePage == CP_UTF8) return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), count));
  if (const SingleByteTable* table = TableOf(codePage)) {
    WideString result(count, u'\0');
    for (size_t i = 0; i < count; ++i) result[i] = table->ToWide[data[i]];
    return result;
  }
  if (!IsMultiByte(codePage)) Unsupported(codePage);
  return IconvToWide(codePage, data, count);
}

namespace {

// The start of a UTF-8 character that `text`'s end cuts short, or npos.
size_t Utf8CutStart(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<uint8_t>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    return b >= 0xC2 && b <= 0xF4 && width > back ? text.size() - back : std::string_view::npos;
  }
  return std::string_view::npos;
}

TTextCheck CheckUtf8Text(std::string_view text, size_t& wholeLength) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  uint32_t cp;
  for (size_t n; at < text.size() && (n = Utf8Char(bytes + at, text.size() - at, cp)) != 0;) at += n;
  wholeLength = at;
  if (at == text.size()) return TTextCheck::tcValid;
  return at == Utf8CutStart(text) ? TTextCheck::tcCutShort : TTextCheck::tcInvalid;
}

TTextCheck CheckIconvText(uint32_t cp, std::string_view text, size_t& wholeLength) {
  Iconv cd("UTF-16LE", IconvName(cp));
  if (!cd.Valid()) Unsupported(cp);
  const char* in = text.data();
  size_t inLeft = text.size();
  char16_t chunk[256];
  wholeLength = text.size();
  while (inLeft > 0) {
    char* out = reinterpret_cast<char*>(chunk);
    size_t outLeft = sizeof chunk;
    if (cd.Run(in, inLeft, out, outLeft) || errno == E2BIG) continue;
    wholeLength = text.size() - inLeft;
    return errno == EINVAL ? TTextCheck::tcCutShort : TTextCheck::tcInvalid;
  }
  return TTextCheck::tcValid;
}

}  // namespace

TTextCheck CheckCodePageText(uint32_t codePage, std::string_view text, size_t& wholeLength) {
  wholeLength = text.size();
  if (codePage == CP_UTF8) return CheckUtf8Text(text, wholeLength);
  if (IsMultiByte(codePage)) return CheckIconvText(codePage, text, wholeLength);
  return TTextCheck::tcValid;
}

std::string WideToCodePage(uint32_t codePage, WideStringView text) {
  if (text.empty()) return {};
  if (codePage == CP_UTF8) return Utf16ToUtf8(text);
  if (const SingleByteTable* table = TableOf(codePage)) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const char16_t ch = text[i];
      if (ch < 256 && table->FromLow[ch] >= 0) {
        result += static_cast<char>(table->FromLow[ch]);
        continue;
      }
      const auto it = table->FromWide.find(ch);
      if (it != table->FromWide.end()) {
        result += static_cast<char>(it->second);
        continue;
      }
      result += '?';
      if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
    }
    return result;
  }
  if (!IsMultiByte(codePage)) Unsupported(codePage);
  return IconvFromWide(codePage, text);
}

namespace {

// Lead bytes of the double-byte pages; 0 for pages that are not.
bool IsLeadByte(uint32_t codePage, uint8_t b) {
  switch (codePage) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936: case 949: case 950: return b >= 0x81 && b <= 0xFE;
    case 1361: return (b >= 0x84 && b <= 0xD3) || (b >= 0xD8 && b <= 0xDE) || (b >= 0xE0 && b <= 0xF9);
    default: return false;
  }
}

// The bytes of the character that starts at `at` in a multi-byte page
// other than UTF-8 (never past the text's end): EUC-JP's and GB18030's
// characters tell their width by their first bytes, the other pages' by a
// lead byte.
size_t CharWidth(uint32_t codePage, const uint8_t* bytes, size_t at, size_t length) {
  const uint8_t lead = bytes[at];
  size_t width = 1;
  switch (codePage) {
    case 20932:  // EUC-JP: SS2 and a half-width kana, SS3 and two bytes (JIS X 0212), or two of A1..FE
      width = lead == 0x8E ? 2 : lead == 0x8F ? 3 : lead >= 0xA1 && lead <= 0xFE ? 2 : 1;
      break;
    case 51949: width = lead >= 0xA1 && lead <= 0xFE ? 2 : 1; break;  // EUC-KR
    case 54936:  // GB18030: a four-byte character has a digit second
      if (lead >= 0x81 && lead <= 0xFE) width = at + 1 < length && bytes[at + 1] >= 0x30 && bytes[at + 1] <= 0x39 ? 4 : 2;
      break;
    default: width = IsLeadByte(codePage, lead) ? 2 : 1; break;
  }
  return std::min(width, length - at);
}

}  // namespace

size_t WholeCharPrefix(uint32_t codePage, const char* text, size_t length, size_t limit) {
  if (limit >= length) return length;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  size_t end = limit;
  if (codePage == CP_UTF8) {
    // Back to the byte that starts the character cut at `limit`.
    while (end > 0 && (bytes[end] & 0xC0) == 0x80) --end;
  } else if (IsMultiByte(codePage)) {
    // Forward from the start: only there is a character's first byte known.
    end = 0;
    while (end < limit) {
      const size_t width = CharWidth(codePage, bytes, end, length);
      if (end + width > limit) break;
      end += width;
    }
  }
  // Room for less than the first character takes its first bytes: a reader
  // taking the text in parts always gets on.
  return end == 0 ? limit : end;
}

size_t WholeCharsWithin(uint32_t codePage, const char* text, size_t length, size_t limit) {
  const size_t end = WholeCharPrefix(codePage, text, length, limit);
  size_t whole = end;
  if (end < length && CheckCodePageText(codePage, std::string_view(text, end), whole) == TTextCheck::tcCutShort)
    return whole;
  return end;
}

namespace {

// Whether `codePage` writes the ASCII characters of `text` as their own bytes;
// `last` keeps the page asked last and its answer (one page serves the whole process).
bool KeepsAsciiCharacters(uint32_t codePage, std::string_view text, std::atomic<uint64_t>& last) {
  const uint64_t known = last.load(std::memory_order_relaxed);
  if ((known >> 2) == codePage && (known & 2) != 0) return (known & 1) != 0;
  const bool keeps = WideToCodePage(codePage, WideString(text.begin(), text.end())) == text;
  last.store((uint64_t{codePage} << 2) | 2 | (keeps ? 1 : 0), std::memory_order_relaxed);
  return keeps;
}

}  // namespace

bool KeepsAsciiNumberText(uint32_t codePage) {
  static std::atomic<uint64_t> last{0};
  return KeepsAsciiCharacters(codePage, "0123456789+-.,E ", last);
}

bool KeepsAsciiText(uint32_t codePage) {
  // Asked of two pages in turn (the application's and the server's): a place per page.
  static std::atomic<uint64_t> answers[8] = {};
  std::atomic<uint64_t>& last = answers[codePage % 8];
  static const TKdNeverDestroyed<std::string> kAscii([] {
    std::string all(128, '\0');
    for (size_t c = 0; c < all.size(); ++c) all[c] = char(c);
    return all;
  }());
  return KeepsAsciiCharacters(codePage, *kAscii, last);
}

}  // namespace tarnell

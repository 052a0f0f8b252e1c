/*
 * Provides case mapping and comparison of UTF-16 text, hex conversion, wiping of text and stack
 * memory, and compression behind replaceable hooks. The public functions are mostly thin wrappers
 * over shared templates and helpers in the unnamed namespace. MemUtilsStartup loads the locale and
 * installs the zlib pair; while there is no locale, only ASCII letters change case. Compression
 * calls start the core, load a hook and pass the buffers to it, and zlib's implementation reports
 * the produced length through destLen.
 */
#include "core/MemUtils.h"

#include <locale.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>

#include "core/KdExceptions.h"
#include "core/KdModules.h"

namespace tarnell {
namespace {

std::atomic<TCompressorProc> gCompressor{nullptr};
std::atomic<TCompressorProc> gUncompressor{nullptr};
// Case mapping beyond ASCII comes from the C.UTF-8 locale when the system has it.
locale_t gLocale = static_cast<locale_t>(0);

void MemUtilsStartup() {
  // A null result is accepted and means ASCII-only mapping. gLocale is a plain variable, so
  // startup and shutdown must not overlap with mapping or comparison in other threads.
  gLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  SetCompressorHooks(ZlibCompressBuffer, ZlibUncompressBuffer);
}

void MemUtilsShutdown() noexcept {
  SetCompressorHooks(nullptr, nullptr);
  if (gLocale) freelocale(gLocale);
  // Reset so that later calls fall back to ASCII instead of using a freed locale.
  gLocale = static_cast<locale_t>(0);
}

char16_t LowerChar(char16_t c) noexcept {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  // Surrogates pass unchanged, so comparisons do not fold the case of characters above U+FFFF,
  // although MapCase converts them.
  if (!gLocale || (c >= 0xD800 && c <= 0xDFFF)) return c;
  const wint_t lower = towlower_l(c, gLocale);
  return lower <= 0xFFFF ? static_cast<char16_t>(lower) : c;
}

// `map` over every character of `text`; a character whose mapping would
// change its UTF-16 length stays as it is.
template <class Map>
WideString MapCase(WideStringView text, Map map) {
  WideString out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (c < 0x80) {
      out[i] = map(static_cast<wint_t>(c), true);
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
      // D801 DC00 combines to U+10400; its lower case U+10428 is split again into D801 DC28.
      const wint_t cp = 0x10000 + ((wint_t(c) - 0xD800) << 10) + (wint_t(out[i + 1]) - 0xDC00);
      const wint_t mapped = map(cp, false);
      if (mapped >= 0x10000 && mapped <= 0x10FFFF) {
        out[i] = static_cast<char16_t>(0xD800 + ((mapped - 0x10000) >> 10));
        out[i + 1] = static_cast<char16_t>(0xDC00 + ((mapped - 0x10000) & 0x3FF));
      }
      // Skips the low surrogate, which was handled with its high half.
      ++i;
    } else if (c < 0xD800 || c > 0xDFFF) {
      const wint_t mapped = map(static_cast<wint_t>(c), false);
      // A result inside the surrogate range would corrupt the text, so it is refused. An unpaired
      // surrogate in the input reaches no branch and stays.
      if (mapped <= 0xFFFF && (mapped < 0xD800 || mapped > 0xDFFF)) out[i] = static_cast<char16_t>(mapped);
    }
  }
  return out;
}

int Sign(int v) noexcept { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Case-blind comparison first; with `caseSensitive`, the first case
// difference then decides, lower case first.
int CompareWide(const char16_t* a, size_t na, const char16_t* b, size_t nb, bool caseSensitive) noexcept {
  const size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = LowerChar(a[i]), y = LowerChar(b[i]);
    // The order is by UTF-16 unit, not code point: a surrogate pair sorts before U+E000 to U+FFFF.
    if (x != y) return x < y ? -1 : 1;
  }
  // Length outranks case: "ab" comes before "ABC" in both modes, and the case pass below sees only
  // texts of equal length.
  if (na != nb) return na < nb ? -1 : 1;
  if (caseSensitive)
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] == LowerChar(a[i]) ? -1 : 1;  // the lower-case one first
  return 0;
}

template <class Char>
void TrimTrailing(Char* text, ptrdiff_t len) noexcept {
  // A negative length means the text is zero-ended. With an explicit length, nothing is written at
  // text[len], so a text without trailing blanks gets no terminator.
  if (len < 0) {
    len = 0;
    while (text[len]) ++len;
  }
  while (len > 0 && (text[len - 1] == 0x20 || text[len - 1] == 0)) text[--len] = 0;
}

template <class Char>
void ToHex(const uint8_t* data, Char* dest, size_t len) noexcept {
  // `dest` needs room for 2 * len characters, and no terminator is added: 0x3C becomes '3' and
  // 'C'.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    dest[2 * i] = static_cast<Char>(kDigits[data[i] >> 4]);
    dest[2 * i + 1] = static_cast<Char>(kDigits[data[i] & 0x0F]);
  }
}

// -1 for a character that stops the reading, else its digit value (0 for
// the characters between the digits and the letters).
int HexValue(char16_t c) noexcept {
  if (c < u'0' || c > u'f') return -1;
  if (c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a') return c - u'a' + 10;
  // Reached by ':' to '@' and by 'G' to '`'. They do not stop FromHex, so "1G" reads as 0x10.
  return 0;
}

template <class View>
size_t FromHex(View source, uint8_t* dest, size_t len) noexcept {
  size_t produced = 0;
  // Only full pairs count: "ABC" yields the single byte 0xAB, and the odd last digit is ignored.
  for (; produced < len && 2 * produced + 1 < source.size(); ++produced) {
    const int hi = HexValue(static_cast<char16_t>(static_cast<std::make_unsigned_t<typename View::value_type>>(
        source[2 * produced])));
    const int lo = HexValue(static_cast<char16_t>(static_cast<std::make_unsigned_t<typename View::value_type>>(
        source[2 * produced + 1])));
    // Bytes decoded so far stay in `dest`, and the return value says how many there are.
    if (hi < 0 || lo < 0) break;
    dest[produced] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return produced;
}

// One zlib stream, ended on every path.
template <bool Deflate>
void ZlibRun(void* dest, size_t& destLen, const void* source, size_t sourceLen) {
  using Error = std::conditional_t<Deflate, EZCompressionError, EZDecompressionError>;
  // The zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(source));
  zs.avail_in = static_cast<uInt>(sourceLen);
  zs.next_out = static_cast<Bytef*>(dest);
  zs.avail_out = static_cast<uInt>(destLen);
  // The length fields above are 32 bits wide, so a longer size would be cut; this has to hold
  // before zlib reads them.
  KD_ASSERT(sourceLen <= UINT32_MAX && destLen <= UINT32_MAX, "Block too large for one zlib call");
  int rc = Deflate ? deflateInit(&zs, Z_DEFAULT_COMPRESSION) : inflateInit(&zs);
  if (rc < 0) throw Error("Error");
  rc = Deflate ? deflate(&zs, Z_FINISH) : inflate(&zs, Z_FINISH);
  // Ended before rc is examined, so the throws below leave no zlib state allocated.
  const int ended = Deflate ? deflateEnd(&zs) : inflateEnd(&zs);
  // Tested before `ended`, because deflateEnd also reports an error for a stream stopped early.
  // Truncated compressed input ends up here too, not just a short target.
  if (rc == Z_BUF_ERROR || (rc >= 0 && rc != Z_STREAM_END))
    throw EZLibError("ZLib error: target buffer may be too small");
  if (rc < 0 || ended < 0) throw Error("Error");
  // On entry destLen is the capacity, on return the bytes produced; after a throw it is unchanged.
  destLen = zs.total_out;
}

template <class Text>
void WipeCharacters(Text& text) noexcept {
  // Within the capacity: no new buffer, and the tail of the old one is covered too.
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size() * sizeof(text[0]));  // a clear the compiler may not leave out
  text.clear();
}

}  // namespace

void WipeText(WideString& text) noexcept { WipeCharacters(text); }
void WipeText(std::string& text) noexcept { WipeCharacters(text); }

// Left out of AddressSanitizer's instrumentation: the area is the thread's own
// stack, with no red zones of the sanitizer's around it.
[[gnu::noinline, gnu::no_sanitize_address]] void WipeStackBelow(size_t bytes) noexcept {
  const size_t words = (bytes + 7) / 8;
  // The function must not be inlined: its own frame then starts just below the caller's, and this
  // area covers stack that earlier, finished calls used. A request of 20 bytes is rounded up to
  // 24.
  auto* area = static_cast<volatile uint64_t*>(__builtin_alloca(words * 8));
  // A word at a time through a volatile pointer, stores the compiler may not
  // leave out; from the top down, as the stack grows, so no store lands more
  // than a word below the last (a jump of more than a page could step over a
  // thread's guard page into other memory).
#pragma GCC unroll 8
  for (size_t i = words; i > 0; --i) area[i - 1] = 0;
}

void ReserveWiped(WideString& text, size_t extra) {
  if (text.size() + extra <= text.capacity()) return;
  WideString grown;
  // At least doubling keeps repeated appends cheap: capacity 20 with 18 units used and 5 more
  // wanted gives 40.
  grown.reserve(std::max(2 * text.capacity(), text.size() + extra));
  grown.append(text);
  // An ordinary growth would free the old buffer with the text still in it. It is wiped first,
  // then swapped into `grown` and released on return.
  WipeText(text);
  text.swap(grown);
}

// `more` must not point into `text`, since growing wipes the buffer it would be read from.
void AppendWiped(WideString& text, WideStringView more) {
  ReserveWiped(text, more.size());
  text.append(more);
}

// A const at namespace scope is private to its source file by default; this declaration gives it
// external linkage.
extern const TModuleInfo kMemUtilsModule;
const TModuleInfo kMemUtilsModule = {"MemUtils", MemUtilsStartup, MemUtilsShutdown};

size_t WideStrLength(const char16_t* text) noexcept {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// `dest` needs maxLen + 1 units: with maxLen 3, "abcd" is stored as "abc" and a zero, and 3 is
// returned.
size_t CopyWideText(char16_t* dest, const char16_t* source, size_t maxLen) noexcept {
  size_t n = 0;
  for (; n < maxLen && source[n]; ++n) dest[n] = source[n];
  dest[n] = 0;
  return n;
}

void TrimTrailingBlanks(char* text, ptrdiff_t len) noexcept { TrimTrailing(text, len); }
void TrimTrailingBlanksWide(char16_t* text, ptrdiff_t len) noexcept { TrimTrailing(text, len); }

// Reads exactly `count` units from both sides; a zero is compared like any other unit and does not
// end the text.
int CompareWideCounted(const char16_t* a, const char16_t* b, size_t count) noexcept {
  return Sign(CompareWide(a, count, b, count, true));
}
int CompareWideCountedNoCase(const char16_t* a, const char16_t* b, size_t count) noexcept {
  return Sign(CompareWide(a, count, b, count, false));
}
int CompareWideZ(const char16_t* a, const char16_t* b) noexcept {
  return CompareWide(a, WideStrLength(a), b, WideStrLength(b), true);
}
int CompareWideZNoCase(const char16_t* a, const char16_t* b) noexcept {
  return CompareWide(a, WideStrLength(a), b, WideStrLength(b), false);
}
int CompareWideText(WideStringView a, WideStringView b, bool caseSensitive) noexcept {
  return CompareWide(a.data(), a.size(), b.data(), b.size(), caseSensitive);
}

WideString WideUpperCase(WideStringView text) {
  return MapCase(text, [](wint_t c, bool ascii) -> wint_t {
    if (ascii) return c >= u'a' && c <= u'z' ? c - 32 : c;
    return gLocale ? towupper_l(c, gLocale) : c;
  });
}

WideString WideLowerCase(WideStringView text) {
  return MapCase(text, [](wint_t c, bool ascii) -> wint_t {
    if (ascii) return c >= u'A' && c <= u'Z' ? c + 32 : c;
    return gLocale ? towlower_l(c, gLocale) : c;
  });
}

void BytesToHex(const uint8_t* data, char* dest, size_t len) noexcept { ToHex(data, dest, len); }
void BytesToHexWide(const uint8_t* data, char16_t* dest, size_t len) noexcept { ToHex(data, dest, len); }
size_t HexToBytes(std::string_view source, uint8_t* dest, size_t len) noexcept { return FromHex(source, dest, len); }
size_t HexWideToBytes(WideStringView source, uint8_t* dest, size_t len) noexcept {
  return FromHex(source, dest, len);
}

TCompressorProc CompressorHook() noexcept { return gCompressor.load(); }
TCompressorProc UncompressorHook() noexcept { return gUncompressor.load(); }

// The two stores are separate, so a concurrent reader may briefly see one new hook and one old.
void SetCompressorHooks(TCompressorProc compressor, TCompressorProc uncompressor) noexcept {
  gCompressor.store(compressor);
  gUncompressor.store(uncompressor);
}

void CheckCompressorsLinked() {
  EnsureCoreStarted();
  if (!CompressorHook()) throw Exception("Compressor function is not linked");
  if (!UncompressorHook()) throw Exception("Uncompressor function is not linked");
}

void CallCompressor(void* dest, size_t& destLen, const void* source, size_t sourceLen) {
  EnsureCoreStarted();
  // Loaded once, so the pointer that was checked is the one called even if the hooks change in
  // between.
  const TCompressorProc hook = CompressorHook();
  KD_ASSERT(hook, "Compressor function is not linked");
  hook(dest, destLen, source, sourceLen);
}

void CallUncompressor(void* dest, size_t& destLen, const void* source, size_t sourceLen) {
  EnsureCoreStarted();
  const TCompressorProc hook = UncompressorHook();
  KD_ASSERT(hook, "Uncompressor function is not linked");
  hook(dest, destLen, source, sourceLen);
}

// Incompressible input comes out slightly longer than it went in, so `dest` needs some room beyond
// sourceLen.
void ZlibCompressBuffer(void* dest, size_t& destLen, const void* source, size_t sourceLen) {
  ZlibRun<true>(dest, destLen, source, sourceLen);
}

// The whole result must fit in one call, so destLen has to be at least the uncompressed size.
void ZlibUncompressBuffer(void* dest, size_t& destLen, const void* source, size_t sourceLen) {
  ZlibRun<false>(dest, destLen, source, sourceLen);
}

}  // namespace tarnell

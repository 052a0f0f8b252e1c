// Code-page conversion in place of the Windows MultiByteToWideChar and
// WideCharToMultiByte, and the process ANSI code page: the character set of
// the process's locale (UTF-8 when it names none), unless set.
//
// Single-byte pages convert through a 256-entry table per page, built once
// from glibc iconv and completed where iconv leaves a byte undefined: such
// bytes map as Windows maps them (U+0080..U+009F for the unused C1 positions
// of the Windows pages, the private-use characters of the Windows tables for
// the few others), so every byte of every single-byte page converts and
// converts back to itself. Multi-byte pages (932, 936, 949, 950, ...) go
// through iconv; an invalid byte sequence becomes '?'.
// Characters a page cannot encode become '?'.
#pragma once

#include <cstdint>

#include "core/KdStrings.h"

namespace tarnell {

constexpr uint32_t CP_UTF16LE = 1200;
constexpr uint32_t CP_UTF16BE = 1201;
constexpr uint32_t CP_UTF8 = 65001;

// The process ANSI code page (GetACP): the 8-bit text applications hand over
// and receive. One setting for the whole process; until SetAnsiCodePage, the
// code page of the locale the environment names (LocaleCodePage).
uint32_t AnsiCodePage() noexcept;
// Raises EOSError when the page is not supported.
void SetAnsiCodePage(uint32_t codePage);

// The code page of a locale's character set, as the environment names it:
// the first non-empty of LC_ALL, LC_CTYPE and LANG ("ja_JP.UTF-8",
// "de_DE.ISO-8859-15@euro", "ru_RU.KOI8-R"). UTF-8 for C and POSIX, for a
// locale that names no character set, and for a character set without a
// code page here. The environment is read as it stands: the application's
// own setlocale is neither called nor needed.
uint32_t LocaleCodePage(const char* lcAll, const char* lcCtype, const char* lang);
// The code page of a character set name ("UTF-8", "iso88591", "CP1251",
// "EUC-JP"; case, '-' and '_' ignored); 0 when none is known.
uint32_t CharsetCodePage(std::string_view charset);

bool IsValidCodePage(uint32_t codePage);
// True when every character of the page is one byte.
bool IsSingleByteCodePage(uint32_t codePage);

// True when the page writes the characters of plain number text (digits, signs,
// '.', ',', 'E', ' ') as their ASCII bytes, as every Windows ANSI page and UTF-8
// do; number text is then written as bytes without a UTF-16 round trip.
bool KeepsAsciiNumberText(uint32_t codePage);
// True when the page writes every ASCII character (0 to 127) as its own byte.
bool KeepsAsciiText(uint32_t codePage);

// The most bytes one UTF-16 unit of the page can take (1 for single-byte pages).
int MaxBytesPerChar(uint32_t codePage);

// The bytes `chars` characters (or bytes of any code page) can take as text
// in the ANSI code page: the room of an 8-bit text field of that length.
inline int64_t AnsiTextRoom(int64_t chars) { return chars * MaxBytesPerChar(AnsiCodePage()); }

// The longest start of `text` (`length` bytes in `codePage`, starting on a
// character) of at most `limit` bytes that ends on a whole character: a cut
// text never ends in half a character, unless `limit` is smaller than its
// first one. Exact for UTF-8 and the multi-byte pages (932, 936, 949, 950,
// 1361, EUC-JP, EUC-KR and GB18030); single-byte pages are cut at `limit`.
size_t WholeCharPrefix(uint32_t codePage, const char* text, size_t length, size_t limit);
// The same for a value cut once, which no later part continues (a bound
// column, an output parameter, a name): room for less than the first
// character takes nothing.
size_t WholeCharsWithin(uint32_t codePage, const char* text, size_t length, size_t limit);

// Bytes in `codePage` to UTF-16; raises EOSError for an unsupported page.
WideString CodePageToWide(uint32_t codePage, const uint8_t* data, size_t count);
inline WideString CodePageToWide(uint32_t codePage, std::string_view text) {
  return CodePageToWide(codePage, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// How well-formed 8-bit text in `codePage` is. Every byte of a single-byte
// page is a character; UTF-8 and the multi-byte pages have byte sequences
// that are none (a Latin-1 "caf\xE9" in UTF-8). `wholeLength` is the length
// of the whole characters before the first byte that starts none: all of
// `text` when it is valid; for tcCutShort, where the last character lacks
// bytes that may yet follow, the offset of that character; for tcInvalid,
// the offset of the first byte that is no character.
enum class TTextCheck { tcValid, tcCutShort, tcInvalid };
TTextCheck CheckCodePageText(uint32_t codePage, std::string_view text, size_t& wholeLength);

// UTF-16 to bytes in `codePage`; raises EOSError for an unsupported page.
std::string WideToCodePage(uint32_t codePage, WideStringView text);

// The same for the ANSI code page.
inline WideString AnsiToWide(std::string_view text) { return CodePageToWide(AnsiCodePage(), text); }
inline std::string WideToAnsi(WideStringView text) { return WideToCodePage(AnsiCodePage(), text); }

// Module hooks of the encodings module: create and free the table cache.
void CodePageStartup();
void CodePageShutdown() noexcept;

}  // namespace tarnell

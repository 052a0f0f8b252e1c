// Code-page conversion in place of the Windows MultiByteToWideChar and
// WideCharToMultiByte, and the process ANSI code page (default 1252).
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

// The process ANSI code page (GetACP). One setting for the whole process.
uint32_t AnsiCodePage() noexcept;
// Raises EOSError when the page is not supported.
void SetAnsiCodePage(uint32_t codePage);

bool IsValidCodePage(uint32_t codePage);
// True when every character of the page is one byte.
bool IsSingleByteCodePage(uint32_t codePage);

// True when the page writes the characters of plain number text (digits, signs,
// '.', ',', 'E', ' ') as their ASCII bytes, as every Windows ANSI page and UTF-8
// do; number text is then written as bytes without a UTF-16 round trip.
bool KeepsAsciiNumberText(uint32_t codePage);

// The most bytes one UTF-16 unit of the page can take (1 for single-byte pages).
int MaxBytesPerChar(uint32_t codePage);

// Bytes in `codePage` to UTF-16; raises EOSError for an unsupported page.
WideString CodePageToWide(uint32_t codePage, const uint8_t* data, size_t count);
inline WideString CodePageToWide(uint32_t codePage, std::string_view text) {
  return CodePageToWide(codePage, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// UTF-16 to bytes in `codePage`; raises EOSError for an unsupported page.
std::string WideToCodePage(uint32_t codePage, WideStringView text);

// The same for the ANSI code page.
inline WideString AnsiToWide(std::string_view text) { return CodePageToWide(AnsiCodePage(), text); }
inline std::string WideToAnsi(WideStringView text) { return WideToCodePage(AnsiCodePage(), text); }

// Module hooks of the encodings module: create and free the table cache.
void CodePageStartup();
void CodePageShutdown() noexcept;

}  // namespace tarnell

// Common functions: exact-decimal digit counting and rescaling, UTF-8 text
// and buffers, unsigned 64-bit parsing, GUID text and pointer order.
#pragma once

#include <cstdint>

#include "core/Bcd.h"
#include "core/KdStrings.h"

namespace tarnell {

// A GUID in its Windows memory layout (the first three groups little-endian).
struct TGuid {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  friend bool operator==(const TGuid&, const TGuid&) = default;
};
static_assert(sizeof(TGuid) == 16);

// Digit positions from the first to the last non-zero digit, both included (0 for zero).
int BcdSignificantDigitSpan(const TBcd& value);
// Decimal places up to and including the last non-zero one.
int BcdActualScale(const TBcd& value);
// True when every decimal digit is 0.
bool BcdIsIntegral(const TBcd& value);
// The same value laid out with `precision` digits of which `scale` follow
// the point (the point stays in place). Digits that no longer fit are dropped
// without rounding; answers false when a dropped digit was not 0. Precision
// above 64 (or below 1, or a scale outside 0..precision) answers false and
// leaves dest alone. The sign stays, the special flag is cleared.
bool RescaleBcd(const TBcd& source, TBcd& dest, int precision, int scale);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case digits.
WideString GuidToText(const TGuid& guid);
// The 38-character braced form (either case); false, never an error, otherwise.
bool TryTextToGuid(WideStringView text, TGuid& guid);
TGuid NewGuid();

// UTF-8 of `sourceChars` UTF-16 units into dest (room `maxDestBytes`), ended
// by a 0 byte; answers the bytes written including it. A character that does
// not fit is left out whole. With no dest: the bytes needed (no terminator).
int Utf8FromWideBuffer(char* dest, int maxDestBytes, const char16_t* source, int sourceChars);
// UTF-16 of `sourceBytes` UTF-8 bytes into dest (room `maxDestChars`), ended by
// a 0 unit; answers the units written including it. A surrogate pair that
// does not fit is left out whole. With no dest: the units needed.
int WideFromUtf8Buffer(char16_t* dest, int maxDestChars, const char* source, int sourceBytes);
// UTF-8 bytes of a UTF-16 text, and back (malformed input becomes U+FFFD).
std::string EncodeUtf8Text(WideStringView text);
WideString DecodeUtf8Text(std::string_view bytes);
// Through UTF-16 and the process ANSI code page.
std::string AnsiToUtf8Text(std::string_view ansi);
AnsiString Utf8ToAnsiText(std::string_view utf8);

// Leading blanks, an optional "+", decimal digits or hexadecimal after "$" or
// "0x"; "-" only before digits that are all zero. Anything else, or a value
// above 2^64-1, raises EConvertError "''<text>'' is not a valid integer value".
uint64_t TextToUInt64(WideStringView text);
bool TryTextToUInt64(WideStringView text, uint64_t& value);

// Floating-point text in the C form, independent of the process locale (an
// application may have set LC_NUMERIC to a comma locale).
// The whole text, an optional sign, finite values only ("inf", "nan" refused).
bool TryTextToDouble(std::string_view text, double& value);
// printf's "%.<digits>g" with "." as the decimal point.
std::string DoubleToText(double value, int digits);

// -1, 0 or 1 by address.
inline int ComparePointers(const void* a, const void* b) noexcept { return a < b ? -1 : (a == b ? 0 : 1); }

}  // namespace tarnell

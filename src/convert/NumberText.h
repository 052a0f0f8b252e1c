// Number text of the converters: the general 15-digit form in which reals
// reach decimals, the shortest form in which they are written as text, and
// the grammars in which text is read as an integer, a real
// or a decimal. Readers take text already trimmed of control characters and
// blanks at both ends (TrimNumberText) and never raise.
#pragma once

#include <cstdint>
#include <string>

#include "core/Bcd.h"
#include "core/KdStrings.h"

namespace tarnell {

// The general form with 15 significant digits: trailing zeros dropped,
// positional when the decimal exponent e (value = 0.ddd x 10^e) lies in
// -3..15, else scientific ("1.5E20", "1E-5"); "NAN", "INF", "-INF".
WideString FloatToGeneralText(long double value, char16_t decimalSeparator);
// The same with '.' as separator, as 8-bit text.
std::string FloatToGeneralText(long double value);

// The shortest text that reads back as the same value of its own type (a
// float's at most 9 significant digits, a double's 17), in the general
// form's layout with '.' as separator. A float is positional up to the
// decimal exponent 14 (one less than the general form), so that its text
// never passes 15 characters; a double's never passes 24. A negative zero
// is "-0".
std::string ShortestRealText(float value);
std::string ShortestRealText(double value);
// The same with `decimalSeparator`, as UTF-16.
WideString ShortestRealText(float value, char16_t decimalSeparator);
WideString ShortestRealText(double value, char16_t decimalSeparator);
// ASCII number text with its '.' made `decimalSeparator`, as UTF-16.
WideString WithDecimalSeparator(std::string_view text, char16_t decimalSeparator);

// The text without the characters U+0000..U+0020 at both ends.
WideStringView TrimNumberText(WideStringView text);

// Integer text: an optional sign, then decimal digits within the range of
// the reading. No hexadecimal prefix: text written by an application is a
// numeric literal or not a number. The unsigned reading takes "-" only
// before zero digits.
bool TryReadInt64Text(WideStringView text, int64_t& value);
bool TryReadUInt64Text(WideStringView text, uint64_t& value);

// A number read from decimal text, kept exact as "[-]digits e exponent" so
// that each precision rounds from the text's value once.
struct TDecimalNumber {
  std::string Exact = "0";
  long double Extended() const;
  double Double() const;
  float Single() const;
};

// Decimal number text with the given separator: an optional sign, digits
// with at most one separator (a separator alone is zero), an optional
// exponent ("E" alone is E0; its value must stay below 500), blanks at the
// end. A value beyond the extended range is invalid, an underflow is not.
bool TryReadDecimalText(WideStringView text, char16_t decimalSeparator, TDecimalNumber& value);

// Decimal text as a TBcd: an optional sign, digits with at most one
// separator, an optional exponent of 32 bits. Leading zeros are ignored; of
// the other digits 64 are taken, a 65th in the integer part is invalid, later
// decimals are dropped. Text without any digit reads as zero.
bool TryReadBcdText(WideStringView text, char16_t decimalSeparator, TBcd& value);

}  // namespace tarnell

// The SQL numeric structure (ODBC's SQL_NUMERIC_STRUCT, and TDS's scaled
// integer) to and from text, double and TBcd.
#pragma once

#include <cstdint>

#include "core/Bcd.h"
#include "core/KdStrings.h"

namespace tarnell {

// 19 bytes, the layout of SQL_NUMERIC_STRUCT: the value is val / 10^scale.
struct SqlNumericStruct {
  uint8_t precision = 0;  // decimal digits of the value's type
  uint8_t scale = 0;      // digits after the point (0..255 here)
  uint8_t sign = 1;       // 1 positive; any other value negative
  uint8_t val[16] = {};   // magnitude, unsigned little-endian
};
static_assert(sizeof(SqlNumericStruct) == 19, "SQL_NUMERIC_STRUCT layout");

// The one sign rule of every conversion from the structure.
inline bool NumericIsNegative(const SqlNumericStruct& n) { return n.sign != 1; }
bool NumericIsZero(const SqlNumericStruct& n);

// Decimal text with the given separator, keeping `scale` decimals ("0.000" for
// zero with scale 3); "-" before a negative non-zero value. Precision is not used.
WideString NumericToText(const SqlNumericStruct& n, char16_t decimalSeparator);
// The same with the decimal separator of the process's current format settings.
WideString NumericToText(const SqlNumericStruct& n);
// The text in ASCII, for writers that need no UTF-16.
std::string NumericToAsciiText(const SqlNumericStruct& n, char decimalSeparator);

// The most characters WriteScaledDecimalText writes: a sign, 39 digits and
// 255 zeros of a negative scale, or "0", the separator and 255 decimals.
constexpr size_t kMaxScaledDecimalText = 1 + kMaxUInt128Digits + 255;
// The ASCII text of magnitude / 10^scale into `out`, with no allocation: "-"
// before a negative non-zero value, the digits, and for a positive scale the
// separator and `scale` decimals ("0.000" for zero with scale 3); a negative
// scale (-255..255) stands for that many zeros after the digits ("0" for
// zero). Answers the text's length; `wholeLength` is what comes before the
// separator (the whole text when there is none).
size_t WriteScaledDecimalText(unsigned __int128 magnitude, bool negative, int scale, char decimalSeparator,
                              char (&out)[kMaxScaledDecimalText], size_t& wholeLength);
// WriteScaledDecimalText of the structure's value.
size_t WriteNumericText(const SqlNumericStruct& n, char decimalSeparator, char (&out)[kMaxScaledDecimalText],
                        size_t& wholeLength);
double NumericToDouble(const SqlNumericStruct& n);

// Zero gives precision 8 and two places. Otherwise precision and places are the
// structure's; false when a digit or the scale would not fit that precision
// (or a TBcd at all): no digit is ever dropped.
bool TryNumericToBcd(const SqlNumericStruct& n, TBcd& bcd);
// As TryNumericToBcd; raises EConvertError "Numeric overflow" instead of answering false.
void NumericToBcd(const SqlNumericStruct& n, TBcd& bcd);
// Raises EConvertError "Numeric overflow" when the digits need more than 16 bytes.
void BcdToNumeric(const TBcd& bcd, SqlNumericStruct& n);
// With a precision or scale given, the value rounded (half away from zero,
// from its shortest exact text) to `scale` decimals; otherwise every digit of
// its shortest text. Raises for NaN and the infinities, and "Numeric overflow"
// when the digits do not fit.
void DoubleToNumeric(int precision, int scale, SqlNumericStruct& n, double value);

}  // namespace tarnell

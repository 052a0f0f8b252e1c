// The exact decimal TBcd and the one exact decimal arithmetic of the system:
// unsigned integers of any length to and from decimal digits, and decimal
// numerals (plain or with an exponent) to and from TBcd.
//
// Big-integer code elsewhere builds on these functions (a TBcd's digits as an
// unsigned integer, its minimal little-endian bytes) instead of having its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/KdStrings.h"

namespace tarnell {

// 34 bytes: precision (1..64 digits), sign and places (bit 7 negative,
// bits 0-5 digits after the point), then the digits two per byte, high nibble
// first, most significant first; nibbles after the last digit are 0.
struct TBcd {
  static constexpr int MaxPrecision = 64;
  static constexpr int MaxPlaces = 63;
  static constexpr uint8_t kNegative = 0x80;
  static constexpr uint8_t kSpecial = 0x40;
  static constexpr uint8_t kPlacesMask = 0x3F;

  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};

  int Places() const { return SignSpecialPlaces & kPlacesMask; }
  bool IsNegative() const { return (SignSpecialPlaces & kNegative) != 0; }
  // Digit i (0 = most significant) as stored; a corrupt nibble reads as is (10..15).
  int Digit(int i) const { return (i & 1) ? (Fraction[i >> 1] & 0x0F) : (Fraction[i >> 1] >> 4); }
  void SetDigit(int i, int value);
  friend bool operator==(const TBcd&, const TBcd&) = default;
};
static_assert(sizeof(TBcd) == 34, "TBcd is exchanged as a 34-byte record");

// The zero that conversions produce: precision 8, two places, positive.
TBcd ZeroBcd();

// Decimal digits of an unsigned little-endian integer of `count` bytes, without
// leading zeros ("0" for zero).
// The decimal digits of `value` written to the end of `buffer` (no leading zeros;
// "0" for zero); answers where they start. 39 digits hold any 128-bit value.
constexpr size_t kMaxUInt128Digits = 39;
char* WriteDecimalDigits(unsigned __int128 value, char (&buffer)[kMaxUInt128Digits]);
std::string UnsignedToDecimalDigits(const uint8_t* littleEndian, size_t count);
// The unsigned integer of a string of decimal digits as minimal little-endian
// bytes (one 0 byte for zero). Every character must be '0'..'9'.
Bytes DecimalDigitsToUnsigned(std::string_view digits);

// The Precision digits of a TBcd read as one unsigned integer (sign and places
// ignored), as minimal little-endian bytes. A digit nibble of 10 or more is an
// internal consistency failure.
Bytes BcdToUnsignedBytes(const TBcd& bcd);

// A decimal number as sign, digits and the position of the point: the value is
// 0.d1d2d3... x 10^Point, e.g. digits "12345" with Point 3 is 123.45.
struct DecimalNumeral {
  bool Negative = false;
  std::string Digits;  // '0'..'9', no leading zeros; empty for zero
  int Point = 0;
  int WrittenPlaces = 0;  // digits after the point as written, trailing zeros included

  // Reads an optional sign, digits with at most one separator (at least one
  // digit), and an optional exponent "e"/"E" with optional sign. Nothing else.
  static bool TryParse(std::string_view text, char decimalSeparator, DecimalNumeral& out);
  bool IsZero() const { return Digits.empty(); }
  // Rounds half away from zero to `places` digits after the point.
  void RoundToPlaces(int places);
  // Exactly `places` digits after the point (pads with zeros, rounds when longer)
  // as a TBcd; false when the digits do not fit (more than 64, or places > 63).
  bool ToBcd(int places, TBcd& out) const;
  // Keeps every digit: as many places as written, or as the digits need.
  bool ToBcd(TBcd& out) const { return ToBcd(NaturalPlaces(), out); }
  int NaturalPlaces() const;
};

// The value of a TBcd as a numeral (places and precision dropped).
DecimalNumeral BcdToNumeral(const TBcd& bcd);
// Plain decimal text of a TBcd: no leading zeros but one "0" before the
// separator, no trailing zero decimals, "-" for a negative non-zero value.
std::string BcdToText(const TBcd& bcd, char decimalSeparator = '.');
// Text (plain or with an exponent) to the TBcd that keeps all its digits.
bool TryTextToBcd(std::string_view text, char decimalSeparator, TBcd& out);

}  // namespace tarnell

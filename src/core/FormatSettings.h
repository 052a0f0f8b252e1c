// Format settings: separators, date and time formats and the names that
// number and date text is written and read with. One process-wide record holds
// the "current" settings (read by converters on any thread; changed only at
// start-up or by tests); connections keep their own copies.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/KdStrings.h"

namespace tarnell {

struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'/';  // 0: none written
  char16_t TimeSeparator = u':';  // 0: none written
  WideString ShortDateFormat = u"M/d/yyyy";
  WideString LongDateFormat = u"dddd, MMMM d, yyyy";
  WideString ShortTimeFormat = u"h:mm AMPM";
  WideString LongTimeFormat = u"h:mm:ss AMPM";
  WideString TimeAMString = u"AM";
  WideString TimePMString = u"PM";
  std::array<WideString, 12> ShortMonthNames{u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                             u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  std::array<WideString, 12> LongMonthNames{u"January", u"February", u"March",     u"April",
                                            u"May",     u"June",     u"July",      u"August",
                                            u"September", u"October", u"November", u"December"};
  // Sunday first.
  std::array<WideString, 7> ShortDayNames{u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  std::array<WideString, 7> LongDayNames{u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                         u"Thursday", u"Friday", u"Saturday"};
  // Era of the calendar the "g" specifiers name; the Gregorian calendar has one.
  WideString EraName = u"A.D.";
  // Money: the symbol, where it stands in a positive amount (0 "$1", 1 "1$",
  // 2 "$ 1", 3 "1 $"), the form of a negative amount (0 "($1)", 1 "-$1",
  // 2 "$-1", 3 "$1-", 4 "(1$)", 5 "-1$", 6 "1-$", 7 "1$-", 8 "-1 $",
  // 9 "-$ 1", 10 "1 $-", 11 "$ 1-", 12 "$ -1", 13 "1- $", 14 "($ 1)",
  // 15 "(1 $)") and the digits after the decimal separator.
  WideString CurrencyString = u"$";
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
  uint8_t CurrencyDecimals = 2;
  // A year written with one or two digits is the one of the hundred years
  // up to this year that ends in them.
  int32_t TwoDigitYearMax = 2049;
};

// The year a one- or two-digit year text stands for under `settings`.
int32_t ExpandTwoDigitYear(int32_t year, const TFormatSettings& settings);

// The money of the environment's locale (LC_MONETARY as the process would
// read it at setlocale(LC_ALL, "")), read now; false, the settings
// unchanged, when the locale leaves it unspecified (the C locale).
bool ApplyLocaleMoney(TFormatSettings& settings);
// The parts of the system's regional settings this platform has: the money
// of the environment's locale, read once per process, and the C library's
// two-digit-year rule (POSIX strptime: 69-99 are 1969-1999, 00-68 are
// 2000-2068).
void ApplySystemRegionalSettings(TFormatSettings& settings);

// The process's current settings (English, United States, unless changed).
const TFormatSettings& DefaultFormatSettings();
// Replaces the process's current settings. Not synchronised with readers:
// call it at start-up (or in a test) only.
void SetDefaultFormatSettings(const TFormatSettings& settings);

}  // namespace tarnell

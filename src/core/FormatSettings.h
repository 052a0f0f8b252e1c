// Format settings: separators, date and time formats and the names that
// number and date text is written and read with. One process-wide record holds
// the "current" settings (read by converters on any thread; changed only at
// start-up or by tests); connections keep their own copies.
#pragma once

#include <array>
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
};

// The process's current settings (English, United States, unless changed).
const TFormatSettings& DefaultFormatSettings();
// Replaces the process's current settings. Not synchronised with readers:
// call it at start-up (or in a test) only.
void SetDefaultFormatSettings(const TFormatSettings& settings);

}  // namespace tarnell

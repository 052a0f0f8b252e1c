// Reading date and time text by format settings: the reader behind the date,
// time and time-stamp text steps of the converters.
#pragma once

#include "core/FormatSettings.h"
#include "core/KdDateUtils.h"
#include "core/KdStrings.h"

namespace tarnell {

// Reads a date, a date followed by a time, or a time alone, blanks around
// ignored. The date is three numbers joined by the settings' date separator,
// in the order the letters d, m and y first appear in the short date format
// (a year of one or two digits means 1950-2049). The date and the time are
// parted by blanks or a "T". The time is hour and minutes joined by the time
// separator, then optional seconds and, after the decimal separator, a
// fraction (read to the millisecond into `stamp`; with `subMilliseconds` the
// digits after the third come there as nanoseconds, 0-999999, and digits
// past the ninth are dropped); the AM and PM
// strings of the settings (or "AM"/"PM", any case) may follow or lead, and
// then the hour must be 1-12. A time alone gives the date 1899-12-30.
// Answers false, leaving `stamp` alone, for anything else or for a date or
// time that does not exist. Uses only the settings passed in.
bool TryTextToTimeStamp(WideStringView text, const TFormatSettings& settings, TTimeStamp& stamp,
                        int32_t* subMilliseconds = nullptr);

// The offset ending time-stamp text, "+hh:mm" or "-hh:mm" after a blank or
// none, taken off `text` into `hours` and `minutes` (both with its sign);
// false, leaving all alone, when the text ends otherwise. Minutes run to
// 59; the hours' range is the server's to judge.
bool TakeTimeZoneOffset(WideStringView& text, int16_t& hours, int16_t& minutes);
// Whether time-stamp text ends with such an offset, blanks after it aside.
bool EndsWithTimeZoneOffset(WideStringView text);

}  // namespace tarnell

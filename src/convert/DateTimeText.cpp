/*
 * Turns date and time text into a day number and milliseconds in one left-to-right pass.
 * TryTextToTimeStamp trims the text and gives it to a scanner made for that one call, whose Scan
 * tries a date first, goes back to the start for a time alone, and accepts only text it has used
 * up. The scan steps share one position and do not restore it when they fail, so a caller that
 * wants another try must reset it, as Scan does. The scanner has no step for a time zone offset,
 * so TakeTimeZoneOffset has to cut that off beforehand.
 */
#include "convert/DateTimeText.h"

#include <array>

namespace tarnell {

namespace {

enum class TDatePart { Day, Month, Year };

// The order of day, month and year by the first d, m and y of the format;
// parts the format does not name follow in month, day, year order.
std::array<TDatePart, 3> DateOrder(WideStringView format) {
  std::array<TDatePart, 3> order{};
  int count = 0;
  // A part already placed is skipped, so repeated letters count once and the array never gets a
  // fourth entry. With "dd.mm" the loop places day and month, and of the three calls after it only
  // the year's adds anything.
  auto add = [&](TDatePart part) {
    for (int i = 0; i < count; ++i)
      if (order[size_t(i)] == part) return;
    order[size_t(count++)] = part;
  };
  for (char16_t c : format) {
    switch (AsciiUpperChar(c)) {
      case u'D': add(TDatePart::Day); break;
      case u'M': add(TDatePart::Month); break;
      case u'Y': add(TDatePart::Year); break;
      default: break;
    }
  }
  add(TDatePart::Month);
  add(TDatePart::Day);
  add(TDatePart::Year);
  return order;
}

class TDateTimeScanner {
 public:
  TDateTimeScanner(WideStringView text, const TFormatSettings& settings) : FText(text), FSettings(settings) {}

  bool Scan(TTimeStamp& stamp, int32_t* subMilliseconds) {
    int32_t date = kDateDelta;
    int32_t time = 0;
    const size_t start = FPos;
    if (!ScanDate(date)) {
      FPos = start;
      if (!ScanTime(time)) return false;
    } else if (!AtEnd()) {
      const size_t beforeGap = FPos;
      if (!SkipChar(u'T')) SkipBlanks();
      // Something must part the date from the time; without this test, text run straight on after
      // the last number of the date would be read as a time.
      if (FPos == beforeGap || !ScanTime(time)) return false;
    }
    SkipBlanks();
    if (!AtEnd()) return false;
    // The results are stored only after the whole text is accepted, so a failure in any step
    // leaves the caller's values alone.
    stamp.Date = date;
    stamp.Time = time;
    if (subMilliseconds) *subMilliseconds = FSubMilliseconds;
    return true;
  }

 private:
  bool AtEnd() const { return FPos >= FText.size(); }

  bool SkipChar(char16_t c) {
    // A separator of 0 in the settings means there is none and matches nothing, even a zero
    // character in the text.
    if (c == 0 || AtEnd() || FText[FPos] != c) return false;
    ++FPos;
    return true;
  }

  void SkipBlanks() {
    while (!AtEnd() && FText[FPos] == u' ') ++FPos;
  }

  // Up to 9 digits; `digits` receives how many were read.
  bool ScanNumber(int& value, int& digits) {
    value = 0;
    digits = 0;
    while (!AtEnd() && FText[FPos] >= u'0' && FText[FPos] <= u'9') {
      // Nine digits, at most 999999999, fit an int; a tenth fails the number before it could
      // overflow.
      if (++digits > 9) return false;
      value = value * 10 + (FText[FPos++] - u'0');
    }
    return digits > 0;
  }
  bool ScanNumber(int& value) {
    int digits;
    return ScanNumber(value, digits);
  }

  bool ScanWord(WideStringView word) {
    // An empty word would match everywhere, and an empty AM string in the settings would then turn
    // every time into a morning one.
    if (word.empty() || FText.size() - FPos < word.size()) return false;
    if (!SameTextAscii(FText.substr(FPos, word.size()), word)) return false;
    FPos += word.size();
    return true;
  }

  // 0 for AM, 12 for PM, -1 for neither.
  int ScanAmPm() {
    if (ScanWord(FSettings.TimeAMString) || ScanWord(u"AM")) return 0;
    if (ScanWord(FSettings.TimePMString) || ScanWord(u"PM")) return 12;
    return -1;
  }

  bool ScanDate(int32_t& date) {
    const char16_t separator = FSettings.DateSeparator;
    int values[3], digits[3];
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && !SkipChar(separator)) return false;
      if (!ScanNumber(values[i], digits[i])) return false;
    }
    int year = 0, month = 0, day = 0, yearDigits = 0;
    const std::array<TDatePart, 3> order = DateOrder(FSettings.ShortDateFormat);
    for (int i = 0; i < 3; ++i) {
      switch (order[size_t(i)]) {
        case TDatePart::Day: day = values[i]; break;
        case TDatePart::Month: month = values[i]; break;
        case TDatePart::Year: year = values[i], yearDigits = digits[i]; break;
      }
    }
    // The digits written decide, not the value: "05" is expanded to a year of a century, while
    // "0005" stays year 5.
    if (yearDigits <= 2) year = ExpandTwoDigitYear(year, FSettings);
    TDateTime value;
    if (!TryMakeDate(year, month, day, value)) return false;
    // A TDateTime counts days from 1899-12-30 and the stamp's day number starts earlier, so
    // kDateDelta shifts it; day 0 gives kDateDelta, the same date Scan uses for a time alone.
    date = int32_t(value) + kDateDelta;
    return true;
  }

  bool ScanTime(int32_t& time) {
    int baseHour = ScanAmPm();
    if (baseHour >= 0) SkipBlanks();
    int hour, minute = 0, second = 0, msec = 0;
    if (!ScanNumber(hour)) return false;
    const bool hasMinutes = SkipChar(FSettings.TimeSeparator);
    if (hasMinutes) {
      if (!ScanNumber(minute)) return false;
      if (SkipChar(FSettings.TimeSeparator)) {
        if (!ScanNumber(second)) return false;
        if (SkipChar(FSettings.DecimalSeparator) && !ScanFraction(msec)) return false;
      }
    }
    if (baseHour < 0) {
      SkipBlanks();
      baseHour = ScanAmPm();
    }
    // A bare number is no time.
    if (!hasMinutes && baseHour < 0) return false;
    if (baseHour >= 0) {
      if (hour < 1 || hour > 12) return false;
      // Twelve counts as zero before the half day is added: 12 AM gives 0, 12 PM gives 12 and 1 PM
      // gives 13.
      hour = hour % 12 + baseHour;
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    time = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
    return true;
  }

  // Digits after the decimal separator: the first three as milliseconds,
  // the next six as nanoseconds beside them (FSubMilliseconds).
  bool ScanFraction(int& msec) {
    int digits = 0;
    int32_t nanoseconds = 0;
    while (!AtEnd() && FText[FPos] >= u'0' && FText[FPos] <= u'9') {
      // Digits past the ninth are passed over but not added, which keeps the value within 32 bits.
      // Shorter fractions are filled up with zeros below: "1234567" becomes 123456700, hence 123
      // ms and 456700 ns.
      if (digits < 9) nanoseconds = nanoseconds * 10 + (FText[FPos] - u'0');
      ++digits;
      ++FPos;
    }
    for (int i = digits; i < 9; ++i) nanoseconds *= 10;
    msec = nanoseconds / 1000000;
    FSubMilliseconds = nanoseconds % 1000000;
    return digits > 0;
  }

  WideStringView FText;
  const TFormatSettings& FSettings;
  size_t FPos = 0;
  int32_t FSubMilliseconds = 0;
};

// Unlike SkipBlanks, which passes spaces only, this also drops tabs, line ends and other control
// characters, but just at the ends of the text.
WideStringView TrimBlanks(WideStringView text) {
  while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
  return text;
}

}  // namespace

bool TryTextToTimeStamp(WideStringView text, const TFormatSettings& settings, TTimeStamp& stamp,
                        int32_t* subMilliseconds) {
  return TDateTimeScanner(TrimBlanks(text), settings).Scan(stamp, subMilliseconds);
}

bool TakeTimeZoneOffset(WideStringView& text, int16_t& hours, int16_t& minutes) {
  constexpr size_t kOffset = 6;
  if (text.size() <= kOffset) return false;
  const WideStringView tail = text.substr(text.size() - kOffset);
  const auto digit = [&](size_t i) { return tail[i] >= u'0' && tail[i] <= u'9' ? tail[i] - u'0' : -1; };
  const int h1 = digit(1), h2 = digit(2), m1 = digit(4), m2 = digit(5);
  if ((tail[0] != u'+' && tail[0] != u'-') || tail[3] != u':' || h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0 || m1 > 5)
    return false;
  // Both parts carry the sign because an hour of zero cannot: "-00:30" gives 0 and -30.
  const int sign = tail[0] == u'-' ? -1 : 1;
  hours = int16_t(sign * (h1 * 10 + h2));
  minutes = int16_t(sign * (m1 * 10 + m2));
  text.remove_suffix(kOffset);
  return true;
}

// The view is passed by value, so trimming it and taking the offset off change only this copy.
bool EndsWithTimeZoneOffset(WideStringView text) {
  while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
  int16_t hours, minutes;
  return TakeTimeZoneOffset(text, hours, minutes);
}

}  // namespace tarnell

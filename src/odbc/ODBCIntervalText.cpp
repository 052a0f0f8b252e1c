// The interval text form: "{INTERVAL [-]'value' QUALIFIER}" written by
// FormatIntervalText and read, with or without the braces, the word
// INTERVAL, the quotes or the qualifier, by ParseIntervalText.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "core/KdStrings.h"
#include "odbc/ODBCDataConverters.h"
#include "odbc/ODBCIntervalFields.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

// The slot is the SQL_IS_* code itself, 1 for YEAR up to 13 for MINUTE TO SECOND, so the order
// must follow those constants. Slot 0 stays empty because no code is 0.
constexpr std::array<WideStringView, 14> kQualifiers = {
    u"",          u"YEAR",          u"MONTH",          u"DAY",           u"HOUR",
    u"MINUTE",    u"SECOND",        u"YEAR TO MONTH",  u"DAY TO HOUR",   u"DAY TO MINUTE",
    u"DAY TO SECOND", u"HOUR TO MINUTE", u"HOUR TO SECOND", u"MINUTE TO SECOND"};

// ".ffffff" of the fraction without its trailing zeros; empty for none.
WideString FractionText(uint32_t fraction) {
  // Without this exit a zero fraction would lose its whole digit string to the trimming below and
  // leave a lone point.
  if (fraction == 0) return {};
  char digits[16];
  // Leading zeros are padded in because they carry the place value: 500 becomes "000500" and then
  // ".0005", while 120000 becomes ".12".
  std::snprintf(digits, sizeof digits, "%0*u", kIntervalFractionDigits, fraction);
  std::string text(digits);
  text.erase(text.find_last_not_of('0') + 1);
  return u"." + W(text);
}

// Numbers are written without padding, so 1 day, 2 hours, 3 minutes and 4.5 seconds give "1
// 2:3:4.5". Years share a field with days and months share one with hours; the code decides which
// is meant.
WideString ValueText(const TIntervalFields& f, int code) {
  const auto n = [](uint32_t value) { return W(std::to_string(value)); };
  const WideString seconds = n(f.Second) + FractionText(f.Fraction);
  switch (code) {
    case SQL_IS_YEAR: case SQL_IS_DAY: return n(f.YearOrDay);
    case SQL_IS_MONTH: case SQL_IS_HOUR: return n(f.MonthOrHour);
    case SQL_IS_MINUTE: return n(f.Minute);
    case SQL_IS_SECOND: return seconds;
    case SQL_IS_YEAR_TO_MONTH: return n(f.YearOrDay) + u"-" + n(f.MonthOrHour);
    case SQL_IS_DAY_TO_HOUR: return n(f.YearOrDay) + u" " + n(f.MonthOrHour);
    case SQL_IS_DAY_TO_MINUTE: return n(f.YearOrDay) + u" " + n(f.MonthOrHour) + u":" + n(f.Minute);
    case SQL_IS_DAY_TO_SECOND:
      return n(f.YearOrDay) + u" " + n(f.MonthOrHour) + u":" + n(f.Minute) + u":" + seconds;
    case SQL_IS_HOUR_TO_MINUTE: return n(f.MonthOrHour) + u":" + n(f.Minute);
    case SQL_IS_HOUR_TO_SECOND: return n(f.MonthOrHour) + u":" + n(f.Minute) + u":" + seconds;
    case SQL_IS_MINUTE_TO_SECOND: return n(f.Minute) + u":" + seconds;
    // A code outside 1 to 13 gets here; FormatIntervalText gives it an empty qualifier as well.
    default: return n(f.YearOrDay);
  }
}

// The items of interval text (already upper-cased): digit runs, letter runs,
// groups from a quote or an opening bracket to its closing character, and
// single other characters; blanks between them are skipped. A group that is
// never closed yields an empty item, which ends the text.
class TIntervalReader {
 public:
  explicit TIntervalReader(WideStringView text) : FText(text) {}

  WideStringView Next() {
    while (FPos < FText.size() && FText[FPos] == u' ') ++FPos;
    // Set before the end test, so that FromLastItem after the last item gives an empty view and
    // not the previous item again.
    FStart = FPos;
    if (FPos >= FText.size()) return {};
    const char16_t c = FText[FPos];
    // Letters means A to Z, so lower-case text would fall apart into single characters;
    // ParseIntervalText upper-cases first for this reason.
    if (IsDigit(c) || IsLetter(c)) {
      const bool digits = IsDigit(c);
      while (FPos < FText.size() && (digits ? IsDigit(FText[FPos]) : IsLetter(FText[FPos]))) ++FPos;
    } else if (const char16_t close = Closing(c)) {
      // The search starts behind the opening character, since a quote would otherwise close
      // itself. Groups don't nest: the first closing character ends the group, whatever lies
      // between.
      const size_t end = FText.find(close, FPos + 1);
      if (end == WideStringView::npos) {
        // Moving to the end makes later calls return empty items too, so nothing inside an
        // unclosed group is read as an item.
        FPos = FText.size();
        return {};
      }
      FPos = end + 1;
    } else {
      ++FPos;
    }
    return FText.substr(FStart, FPos - FStart);
  }
  // The text from the start of the item last read.
  WideStringView FromLastItem() const { return FText.substr(FStart); }

  static bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
  static bool IsLetter(char16_t c) { return c >= u'A' && c <= u'Z'; }
  // The result doubles as the condition in Next: 0 means that the character opens no group.
  static char16_t Closing(char16_t c) {
    switch (c) {
      case u'"': return u'"';
      case u'\'': return u'\'';
      case u'(': return u')';
      case u'[': return u']';
      case u'{': return u'}';
      default: return 0;
    }
  }

 private:
  // A view, not a copy: the text must outlive the reader and the items it hands out.
  WideStringView FText;
  size_t FPos = 0;
  size_t FStart = 0;
};

// Needs a group that Next returned, which has at least its two enclosing characters; for '' the
// result is empty. On a shorter view the count would wrap round.
WideStringView Inside(WideStringView group) { return group.substr(1, group.size() - 2); }

// A run of digits of at most 2147483647.
bool TryTextToUInt32(WideStringView item, uint32_t& value) {
  // Ten characters are enough for 2147483647 and cannot overflow the 64-bit sum. Leading zeros
  // count towards the ten, so an eleven-digit "00000000001" is refused.
  if (item.empty() || item.size() > 10) return false;
  uint64_t v = 0;
  for (char16_t c : item) {
    if (!TIntervalReader::IsDigit(c)) return false;
    v = v * 10 + uint64_t(c - u'0');
  }
  if (v > 2147483647) return false;
  // Written on success alone; on failure the caller's value stays as it was.
  value = uint32_t(v);
  return true;
}

// The digits after the point as millionths: leading zeros count, digits past
// the sixth are cut (csFractionTruncated when one is not 0).
S ReadFraction(WideStringView item, uint32_t& fraction) {
  if (item.empty()) return S::csInvalidIntervalValue;
  fraction = 0;
  S status = S::csSuccess;
  for (size_t i = 0; i < item.size(); ++i) {
    if (!TIntervalReader::IsDigit(item[i])) return S::csInvalidIntervalValue;
    // Digits within the precision build the number and later ones merely set the status: "1234567"
    // gives 123456 with csFractionTruncated, "1234560" gives 123456 with csSuccess.
    if (i < size_t(kIntervalFractionDigits))
      fraction = fraction * 10 + uint32_t(item[i] - u'0');
    else if (item[i] != u'0')
      status = S::csFractionTruncated;
  }
  // Scales a short fraction up to millionths: "5" is multiplied by ten five times to 500000, and
  // "05" ends as 50000.
  for (size_t i = item.size(); i < size_t(kIntervalFractionDigits); ++i) fraction *= 10;
  return status;
}

// The value's shapes: items as "n" for numbers and the separators, the
// fields the numbers fill in order (the fraction last) and the provisional code.
enum TField : uint8_t { fYearOrDay, fMonthOrHour, fMinute, fSecond, fFraction };
// Fields holds one entry for each "n" of Pattern, in the same order. Entries past those are zero,
// which equals fYearOrDay, and are not read.
struct TShape {
  std::u16string_view Pattern;
  std::array<TField, 5> Fields;
  int Code;
};
constexpr TShape kShapes[] = {
    {u"n", {fYearOrDay}, SQL_IS_YEAR},
    {u"nn", {fYearOrDay, fMonthOrHour}, SQL_IS_DAY_TO_HOUR},
    {u"n-n", {fYearOrDay, fMonthOrHour}, SQL_IS_YEAR_TO_MONTH},
    {u"n:n", {fMonthOrHour, fMinute}, SQL_IS_HOUR_TO_MINUTE},
    {u"n.n", {fSecond, fFraction}, SQL_IS_SECOND},
    {u"nn:n", {fYearOrDay, fMonthOrHour, fMinute}, SQL_IS_DAY_TO_MINUTE},
    {u"n:n:n", {fMonthOrHour, fMinute, fSecond}, SQL_IS_HOUR_TO_SECOND},
    {u"n:n.n", {fMinute, fSecond, fFraction}, SQL_IS_MINUTE_TO_SECOND},
    {u"nn:n:n", {fYearOrDay, fMonthOrHour, fMinute, fSecond}, SQL_IS_DAY_TO_SECOND},
    {u"n:n:n.n", {fMonthOrHour, fMinute, fSecond, fFraction}, SQL_IS_HOUR_TO_SECOND},
    {u"nn:n:n.n", {fYearOrDay, fMonthOrHour, fMinute, fSecond, fFraction}, SQL_IS_DAY_TO_SECOND},
};

// Returns a reference so that ReadValue can parse straight into the field that the shape names.
uint32_t& FieldOf(TIntervalFields& f, TField field) {
  switch (field) {
    case fYearOrDay: return f.YearOrDay;
    case fMonthOrHour: return f.MonthOrHour;
    case fMinute: return f.Minute;
    case fSecond: return f.Second;
    default: return f.Fraction;
  }
}

// The value text into the fields; answers the provisional code, or 0.
int ReadValue(WideStringView valueText, TIntervalFields& f, S& fractionStatus) {
  TIntervalReader reader(valueText);
  std::vector<WideStringView> items;
  WideString pattern;
  for (WideStringView item = reader.Next(); !item.empty() && items.size() < 8; item = reader.Next()) {
    items.push_back(item);
    // "1 2:30" becomes "nn:n", since blanks yield no item. Words and groups turn into "?", which
    // no shape contains. A letter N in the text cannot pass for a number, because the text is
    // upper case and the mark is not.
    pattern += TIntervalReader::IsDigit(item[0]) ? u'n' : item.size() == 1 ? item[0] : u'?';
  }
  const auto shape = std::find_if(std::begin(kShapes), std::end(kShapes),
                                  [&](const TShape& s) { return s.Pattern == pattern; });
  if (shape == std::end(kShapes)) return 0;
  size_t field = 0;
  for (WideStringView item : items) {
    if (!TIntervalReader::IsDigit(item[0])) continue;
    // The index advances for numbers alone; separators were skipped above.
    const TField target = shape->Fields[field++];
    if (target == fFraction) {
      fractionStatus = ReadFraction(item, f.Fraction);
      if (fractionStatus == S::csInvalidIntervalValue) return 0;
    } else if (!TryTextToUInt32(item, FieldOf(f, target))) {
      return 0;
    }
  }
  return shape->Code;
}

// A field name of the qualifier (with its optional parenthesised
// precisions); 0 when the item is none.
int ReadIntervalField(TIntervalReader& reader, WideStringView item, WideStringView& next) {
  static constexpr WideStringView kNames[] = {u"YEAR", u"MONTH", u"DAY", u"HOUR", u"MINUTE", u"SECOND"};
  const auto name = std::find(std::begin(kNames), std::end(kNames), item);
  // Read before the name is checked, so the caller has the following item in next whatever the
  // result.
  next = reader.Next();
  if (name == std::end(kNames)) return 0;
  // The names stand in the order of SQL_IS_YEAR to SQL_IS_SECOND, which makes position plus one
  // the code.
  const int code = int(name - std::begin(kNames)) + 1;
  if (!next.starts_with(u'(')) return code;
  // One precision, or for SECOND two; each empty or an integer.
  const WideStringView inside = Inside(next);
  next = reader.Next();
  const size_t comma = inside.find(u',');
  // "SECOND(2,6)" passes, but "DAY(2,3)" and a second comma do not.
  if (comma != WideStringView::npos && (code != SQL_IS_SECOND || inside.find(u',', comma + 1) != WideStringView::npos))
    return 0;
  // Without a comma the first part is the whole inside and the second is empty, which passes as a
  // precision left out.
  for (WideStringView part : {inside.substr(0, comma), comma == WideStringView::npos ? WideStringView() : inside.substr(comma + 1)}) {
    while (!part.empty() && part.front() == u' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == u' ') part.remove_suffix(1);
    // The precision is checked for form and then dropped; it doesn't limit the value.
    uint32_t ignored;
    if (!part.empty() && !TryTextToUInt32(part, ignored)) return 0;
  }
  return code;
}

// The code of a qualifier's two field names, 0 when they form none; a
// provisional Hour to minute is read as minutes and seconds.
int TwoFieldCode(int first, int second, int provisional, TIntervalFields& f) {
  struct Pair {
    int First, Second, Code;
  };
  static constexpr Pair kPairs[] = {
      {SQL_IS_YEAR, SQL_IS_MONTH, SQL_IS_YEAR_TO_MONTH},       {SQL_IS_DAY, SQL_IS_HOUR, SQL_IS_DAY_TO_HOUR},
      {SQL_IS_DAY, SQL_IS_MINUTE, SQL_IS_DAY_TO_MINUTE},       {SQL_IS_DAY, SQL_IS_SECOND, SQL_IS_DAY_TO_SECOND},
      {SQL_IS_HOUR, SQL_IS_MINUTE, SQL_IS_HOUR_TO_MINUTE},     {SQL_IS_HOUR, SQL_IS_SECOND, SQL_IS_HOUR_TO_SECOND},
      {SQL_IS_MINUTE, SQL_IS_SECOND, SQL_IS_MINUTE_TO_SECOND},
  };
  for (const Pair& pair : kPairs) {
    if (pair.First != first || pair.Second != second) continue;
    // "5:30" was stored as hour 5 and minute 30. With MINUTE TO SECOND it becomes minute 5 and
    // second 30; the new fields are built from the old ones before f is overwritten.
    if (pair.Code == SQL_IS_MINUTE_TO_SECOND && provisional == SQL_IS_HOUR_TO_MINUTE) {
      f = TIntervalFields{0, 0, f.MonthOrHour, f.Minute, 0};
      return SQL_IS_MINUTE_TO_SECOND;
    }
    // The qualifier must agree with the shape of the value: "1-2" with DAY TO HOUR gives 0.
    return provisional == pair.Code ? pair.Code : 0;
  }
  return 0;
}

// A lone number moved into the field of a single-field code.
void MoveSingleValue(TIntervalFields& f, int code) {
  // ReadValue leaves a lone number in YearOrDay; it is saved here because the next line clears the
  // fields.
  const uint32_t value = f.YearOrDay;
  f = TIntervalFields{};
  SetSingleField(f, code, value);
}

}  // namespace

WideString TSQLODBCDataConverters::FormatIntervalText(const SQL_INTERVAL_STRUCT& interval, int32_t code,
                                                      int64_t maxLength, TConvertStatus& status) {
  const TIntervalFields f = IntervalFieldsOf(interval);
  const WideStringView qualifier = code >= 1 && code <= 13 ? kQualifiers[size_t(code)] : WideStringView();
  WideString text = u"{INTERVAL ";
  if (interval.interval_sign == SQL_TRUE) text += u'-';
  text += u"'" + ValueText(f, code) + u"' " + WideString(qualifier) + u"}";
  status = S::csSuccess;
  if (int64_t(text.size()) > maxLength) {
    const size_t point = text.find(u'.');
    // A "." can come from the fraction alone, so if the text before it fits, just the fraction is
    // at risk. "{INTERVAL '4.5' SECOND}" has 23 characters and its point at 12: a limit of 12
    // reports csFractionTruncated, one of 11 csValueOverflow. The text is returned whole either
    // way.
    status = point != WideString::npos && int64_t(point) <= maxLength ? S::csFractionTruncated : S::csValueOverflow;
  }
  return text;
}

TConvertStatus TSQLODBCDataConverters::ParseIntervalText(WideStringView text, int32_t expectedCode,
                                                         SQL_INTERVAL_STRUCT& interval) {
  // Cleared and typed first, so that a failing return still leaves a defined interval of the
  // expected type.
  interval = SQL_INTERVAL_STRUCT{};
  interval.interval_type = SQLINTERVAL(expectedCode);
  TIntervalFields f;
  // Owns the characters that body, the reader and the items view, so it has to live until the end
  // of the method.
  const WideString upper = AsciiUpperCase(text);
  WideStringView body = upper;
  TIntervalReader reader(body);
  WideStringView item = reader.Next();
  if (item.empty()) return S::csInvalidIntervalValue;
  if (item.starts_with(u'{')) {
    body = Inside(item);
    reader = TIntervalReader(body);
    item = reader.Next();
  }
  if (item == u"INTERVAL") item = reader.Next();
  if (item == u"-" || item == u"+") {
    interval.interval_sign = item == u"-" ? SQL_TRUE : SQL_FALSE;
    item = reader.Next();
  }
  const bool quoted = item.starts_with(u'\'');
  // An unquoted value takes the rest of the text, so no qualifier can follow it: "5 DAY" reaches
  // ReadValue whole and matches no shape.
  const WideStringView valueText = quoted ? Inside(item) : reader.FromLastItem();
  S fractionStatus = S::csSuccess;
  int code = valueText.empty() ? 0 : ReadValue(valueText, f, fractionStatus);
  // Stores the fields on failure too, so the interval then shows what had been read.
  const auto finish = [&](TConvertStatus status) {
    SetIntervalFields(interval, f);
    return status;
  };
  if (code == 0) return finish(S::csInvalidIntervalValue);

  int first = 0, second = 0;
  if (quoted) {
    WideStringView next;
    item = reader.Next();
    if (!item.empty()) {
      if (item != u"TO") {
        first = ReadIntervalField(reader, item, next);
        if (first == 0) return finish(S::csInvalidIntervalValue);
        item = next;
      }
      if (!item.empty()) {
        if (item != u"TO") return finish(S::csInvalidIntervalValue);
        second = ReadIntervalField(reader, reader.Next(), next);
        if (second == 0) return finish(S::csInvalidIntervalValue);
      }
    }
  }

  if (first == 0) {
    // With no field named, the expected code decides: "5" asked for as SQL_IS_HOUR becomes 5
    // hours.
    if (code == SQL_IS_YEAR && expectedCode >= SQL_IS_YEAR && expectedCode <= SQL_IS_SECOND) {
      MoveSingleValue(f, expectedCode);
      code = expectedCode;
    } else if (code == SQL_IS_HOUR_TO_MINUTE && expectedCode == SQL_IS_MINUTE_TO_SECOND) {
      code = TwoFieldCode(SQL_IS_MINUTE, SQL_IS_SECOND, code, f);
    }
  } else if (second == 0) {
    // A single field name goes with a lone number, or with a fraction when the name is SECOND;
    // '1:2' HOUR is refused.
    if (code == SQL_IS_YEAR) {
      MoveSingleValue(f, first);
      code = first;
    } else if (!(code == SQL_IS_SECOND && first == SQL_IS_SECOND)) {
      code = 0;
    }
  } else {
    code = TwoFieldCode(first, second, code, f);
  }
  // The text must be of the expected type and is not converted: '5' DAY read as hours is invalid.
  // A truncated fraction is reported once this test has passed.
  if (code != expectedCode) return finish(S::csInvalidIntervalValue);
  return finish(fractionStatus);
}

}  // namespace tarnell

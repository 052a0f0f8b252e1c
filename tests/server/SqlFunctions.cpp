/*
 * Gives a SQLite connection the T-SQL functions and value orders that SQLite lacks or defines
 * differently. RegisterFunctions installs a table of callbacks and two collations; most callbacks
 * turn their arguments into Cells or UTF-16 text, compute, and answer through ResultCell or a
 * sqlite3_result call. The conversion and date functions catch SqlError and hand it to
 * ResultError, so that it does not unwind through SQLite's C code. Date work uses days from
 * 0001-01-01 and ticks of 100 ns within the day. Functions that need session state reach it
 * through the FunctionHost given at registration.
 */
#include "SqlFunctions.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <random>

#include "SqliteCells.h"
#include "TdsText.h"

namespace tds {

namespace {

// For functions marked needsHost in the table. Others may be registered with a null host and must
// not use this.
FunctionHost* Host(sqlite3_context* ctx) { return static_cast<FunctionHost*>(sqlite3_user_data(ctx)); }

std::optional<SqlType> TypeArg(sqlite3_value* v) {
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  // A NULL argument and a name that does not parse both come back empty, and Convert reports them
  // alike.
  return p ? SqlType::parse(p, true) : std::nullopt;
}

// (value, type) or (value, type, the value's declared type).
void Convert(sqlite3_context* ctx, int argc, sqlite3_value** argv, ConvertMode mode, bool tryOnly) {
  auto type = TypeArg(argv[1]);
  const auto from = argc > 2 ? TypeArg(argv[2]) : std::nullopt;
  // An unknown type is an error even for the TRY form; tryOnly covers just the conversion of the
  // value.
  if (!type || (argc > 2 && !from)) {
    ResultError(ctx, SqlError(243, 16, "Type is not a defined system type."));
    return;
  }
  try {
    ResultCell(ctx, ConvertValue(CellFromValue(argv[0]), *type, mode, from ? &*from : nullptr));
  } catch (const SqlError& e) {
    // The value did not fit the type: TRY_CAST answers NULL where CAST raises the error.
    if (tryOnly) sqlite3_result_null(ctx);
    else ResultError(ctx, e);
  }
}

void FnCast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Convert(ctx, argc, argv, ConvertMode::Cast, false);
}
void FnTryCast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Convert(ctx, argc, argv, ConvertMode::Cast, true);
}
void FnStore(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Convert(ctx, argc, argv, ConvertMode::Store, false);
}

// Passes its argument through unless it is zero, which raises error 8134. NULL and text that is
// not a number pass unchanged.
void FnNonZero(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Cell c = CellFromValue(argv[0]);
  bool zero = (c.kind == Cell::Integer && c.i == 0) || (c.kind == Cell::Real && c.d == 0);
  if (c.kind == Cell::Text) {
    // Decimals arrive as text, so '0.00' has to be parsed to be seen as zero.
    auto v = ParseScaled(c.text, 10);
    zero = v && *v == 0;
  }
  if (zero) {
    ResultError(ctx, SqlError(8134, 16, "Divide by zero error encountered."));
    return;
  }
  // Returns the original value rather than the Cell, so its SQLite type is kept.
  sqlite3_result_value(ctx, argv[0]);
}

void FnGlobal(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  ResultCell(ctx, Host(ctx)->globalValue(p ? p : ""));
}

void FnScopeIdentity(sqlite3_context* ctx, int, sqlite3_value**) { ResultCell(ctx, Host(ctx)->scopeIdentity()); }
void FnDbName(sqlite3_context* ctx, int, sqlite3_value**) { ResultCell(ctx, Cell::str(Host(ctx)->databaseName())); }
void FnUserName(sqlite3_context* ctx, int, sqlite3_value**) { ResultCell(ctx, Cell::str(Host(ctx)->userName())); }

// The database's row versions: one counter for the whole server, 8 bytes big-endian.
void FnRowVersion(sqlite3_context* ctx, int, sqlite3_value**) {
  // Shared by the connections of the process, hence atomic. The count restarts with the process,
  // and the first value handed out is 2001.
  static std::atomic<uint64_t> counter{2000};
  const uint64_t v = ++counter;
  uint8_t bytes[8];
  // High byte first, so that SQLite's bytewise blob comparison follows the count: 2001 ends in the
  // bytes 07 D1, and 2002 in 07 D2 sorts after it.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  sqlite3_result_blob(ctx, bytes, 8, SQLITE_TRANSIENT);
}

void FnIsNull(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_value(ctx, sqlite3_value_type(argv[0]) == SQLITE_NULL ? argv[1] : argv[0]);
}

void FnLen(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Cell c = CellFromValue(argv[0]);
  if (c.isNull()) return sqlite3_result_null(ctx);
  // Binary values count their bytes, trailing ones included; the blank rule below is for text.
  if (c.kind == Cell::Blob) return sqlite3_result_int64(ctx, static_cast<int64_t>(c.blob.size()));
  std::u16string s = c.kind == Cell::Text ? c.text : ConvertValue(c, SqlType{TypeKind::NVarChar, SqlType::kMax}, ConvertMode::Cast).text;
  size_t end = s.find_last_not_of(u' ');  // LEN ignores trailing blanks
  // The last non-blank index plus one is the length: 'ab  ' gives 2, and a text that is empty or
  // all blanks gives 0. The count is in UTF-16 units, so a surrogate pair counts as 2.
  sqlite3_result_int64(ctx, end == std::u16string::npos ? 0 : static_cast<int64_t>(end + 1));
}

// UNICODE: the code point of the first character (a surrogate pair as one).
void FnUnicode(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Cell c = CellFromValue(argv[0]);
  if (c.isNull()) return sqlite3_result_null(ctx);
  std::u16string s = c.kind == Cell::Text ? c.text : ConvertValue(c, SqlType{TypeKind::NVarChar, SqlType::kMax}, ConvertMode::Cast).text;
  if (s.empty()) return sqlite3_result_null(ctx);
  int64_t point = s[0];
  // Half a pair on its own is returned as its raw unit. For D83D DE00 the sum is 0x10000 + 0xF400
  // + 0x200, which is 0x1F600.
  if (point >= 0xD800 && point <= 0xDBFF && s.size() > 1 && s[1] >= 0xDC00 && s[1] <= 0xDFFF)
    point = 0x10000 + ((point - 0xD800) << 10) + (s[1] - 0xDC00);
  sqlite3_result_int64(ctx, point);
}

void FnDataLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL: return sqlite3_result_null(ctx);
    case SQLITE_INTEGER: return sqlite3_result_int(ctx, 4);
    case SQLITE_FLOAT: return sqlite3_result_int(ctx, 8);
    // Counts the UTF-16 form, two bytes a unit: 'abc' gives 6.
    case SQLITE_TEXT: return sqlite3_result_int(ctx, sqlite3_value_bytes16(argv[0]));
    default: return sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
  }
}

void FnNewId(sqlite3_context* ctx, int, sqlite3_value**) {
  // One generator per thread, so calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // These four bits print as the first digit of the third group, which is therefore 4.
  a = (a & ~0xF000ULL) | 0x4000ULL;  // version 4
  // Sets the top two bits to binary 10, the variant mark, so the fourth group starts with 8, 9, A
  // or B.
  b = (b & ~(3ULL << 62)) | (2ULL << 62);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  ResultCell(ctx, Cell::str(Utf8ToUtf16(buf)));
}

template <TypeKind Kind, bool Utc>
void FnNow(sqlite3_context* ctx, int, sqlite3_value**) {
  ResultCell(ctx, Cell::str(NowText(Kind, Utc)));
}

// UTF-16 is used because the string functions count positions and lengths in its units, as SQL
// Server does for nvarchar.
std::u16string TextArg(sqlite3_value* v) {
  return ConvertValue(CellFromValue(v), SqlType{TypeKind::NVarChar, SqlType::kMax}, ConvertMode::Cast).text;
}

// SERVERPROPERTY: the edition and the product version; NULL for other properties.
void FnServerProperty(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::string name = ToLowerAscii(Utf16ToUtf8(TextArg(argv[0])));
  if (name == "edition") return ResultCell(ctx, Cell::str(Host(ctx)->serverEdition()));
  if (name == "productversion") return ResultCell(ctx, Cell::str(u"16.0.1000.6"));
  sqlite3_result_null(ctx);
}

void FnCharIndex(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // Lowering both sides makes the search ignore the case of ASCII letters. It does not change the
  // text's length, so the position found holds for the original too.
  std::string needle = ToLowerAscii(Utf16ToUtf8(TextArg(argv[0])));
  std::string hay = ToLowerAscii(Utf16ToUtf8(TextArg(argv[1])));
  std::u16string hay16 = Utf8ToUtf16(hay);
  std::u16string needle16 = Utf8ToUtf16(needle);
  // The T-SQL start counts from 1 and values below that mean the beginning. CHARINDEX('b', 'abcb',
  // 3) searches from index 2, finds index 3 and answers 4; a start behind the end finds nothing
  // and gives 0.
  size_t start = argc > 2 && sqlite3_value_int64(argv[2]) > 1 ? static_cast<size_t>(sqlite3_value_int64(argv[2]) - 1) : 0;
  size_t at = hay16.find(needle16, start);
  sqlite3_result_int64(ctx, at == std::u16string::npos ? 0 : static_cast<int64_t>(at + 1));
}

void FnLeftRight(sqlite3_context* ctx, int, sqlite3_value** argv, bool left) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::u16string s = TextArg(argv[0]);
  int64_t n = sqlite3_value_int64(argv[1]);
  if (n < 0) return ResultError(ctx, SqlError(536, 16, "Invalid length parameter passed to the function."));
  // Refusing negative counts first makes the cast valid, and the minimum keeps s.size() - k from
  // wrapping: RIGHT('abcd', 9) returns the whole text.
  size_t k = std::min<size_t>(s.size(), static_cast<size_t>(n));
  ResultCell(ctx, Cell::str(left ? s.substr(0, k) : s.substr(s.size() - k)));
}
void FnLeft(sqlite3_context* ctx, int argc, sqlite3_value** argv) { FnLeftRight(ctx, argc, argv, true); }
void FnRight(sqlite3_context* ctx, int argc, sqlite3_value** argv) { FnLeftRight(ctx, argc, argv, false); }

void FnConcat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::u16string s;
  // NULL arguments add nothing, unlike with the || operator, where one NULL makes the whole result
  // NULL.
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) != SQLITE_NULL) s += TextArg(argv[i]);
  ResultCell(ctx, Cell::str(s));
}

void FnReplicate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  const std::u16string s = TextArg(argv[0]);
  const int64_t n = sqlite3_value_int64(argv[1]);
  if (n < 0) return sqlite3_result_null(ctx);
  // SQL Server cuts a result that is not of a max type at 8000 bytes; the
  // bound also keeps a huge count from exhausting the server's memory.
  std::u16string out;
  // The test for an empty text ends a loop that would otherwise run n times without growing.
  for (int64_t i = 0; i < n && !s.empty() && out.size() < 8000; ++i) out += s;
  // The loop can overshoot by part of a copy: a text of 3 units stops at 8001 and is cut here to
  // 8000.
  ResultCell(ctx, Cell::str(out.substr(0, 8000)));
}

void FnSpace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const int64_t n = sqlite3_value_int64(argv[0]);
  if (n < 0) return sqlite3_result_null(ctx);
  // Bounded before allocating, so a huge count costs no more than 8000 blanks.
  ResultCell(ctx, Cell::str(std::u16string(static_cast<size_t>(std::min<int64_t>(n, 8000)), u' ')));
}

// The parts of a date and time value that DATEPART and DATENAME read.
enum class DatePartKind { Year, Quarter, Month, DayOfYear, Day, Week, Weekday, Hour, Minute, Second, Millisecond };

std::optional<DatePartKind> DatePartOf(const std::string& name) {
  // A part with only two names repeats one of them. A slot left null would be compared with a
  // std::string below, which is undefined.
  static const struct {
    const char* names[3];
    DatePartKind kind;
  } kParts[] = {
      {{"year", "yy", "yyyy"}, DatePartKind::Year},    {{"quarter", "qq", "q"}, DatePartKind::Quarter},
      {{"month", "mm", "m"}, DatePartKind::Month},     {{"dayofyear", "dy", "y"}, DatePartKind::DayOfYear},
      {{"day", "dd", "d"}, DatePartKind::Day},         {{"week", "wk", "ww"}, DatePartKind::Week},
      {{"weekday", "dw", "w"}, DatePartKind::Weekday}, {{"hour", "hh", "hh"}, DatePartKind::Hour},
      {{"minute", "mi", "n"}, DatePartKind::Minute},   {{"second", "ss", "s"}, DatePartKind::Second},
      {{"millisecond", "ms", "ms"}, DatePartKind::Millisecond},
  };
  for (const auto& p : kParts)
    for (const char* n : p.names)
      if (name == n) return p.kind;
  return std::nullopt;
}

// A date part of a value (text, or anything that converts to datetime);
// weekdays count from Sunday (1), as under SET DATEFIRST 7.
std::optional<int64_t> DatePartValue(DatePartKind kind, sqlite3_value* value) {
  const Cell c = CellFromValue(value);
  if (c.kind == Cell::Null) return std::nullopt;
  // Values that are not text go through datetime first, so one parser serves them all.
  const std::u16string text = c.kind == Cell::Text ? c.text : ConvertValue(c, SqlType{TypeKind::DateTime}, ConvertMode::Cast).text;
  // The parts are those of the value's own clock time; its offset is not applied here, while
  // DATEDIFF does apply it.
  const auto parts = ParseDateTime(text);
  if (!parts) throw SqlError(241, 16, "Conversion failed when converting date and/or time from character string.");
  int64_t y;
  unsigned m, d;
  CivilFromDays(parts->days, y, m, d);
  const int64_t dayOfYear = parts->days - DaysFromCivil(y, 1, 1) + 1;
  // Day 0 gives (0 + 1) % 7 + 1 = 2, Monday, and day 6 gives 1, Sunday.
  auto weekday = [](int64_t days) { return (days + 1) % 7 + 1; };  // 0001-01-01 was a Monday
  const int64_t seconds = parts->ticks / 10000000;
  switch (kind) {
    case DatePartKind::Year: return y;
    // May gives (5 - 1) / 3 + 1 = 2.
    case DatePartKind::Quarter: return (m - 1) / 3 + 1;
    case DatePartKind::Month: return m;
    case DatePartKind::DayOfYear: return dayOfYear;
    case DatePartKind::Day: return d;
    // Week 1 holds January 1 and a new week starts on Sunday. 2024 began on a Monday, weekday 2:
    // Saturday the 6th gives (6 + 2 - 2) / 7 + 1 = 1, and Sunday the 7th gives 2.
    case DatePartKind::Week: return (dayOfYear + weekday(DaysFromCivil(y, 1, 1)) - 2) / 7 + 1;
    case DatePartKind::Weekday: return weekday(parts->days);
    case DatePartKind::Hour: return seconds / 3600;
    case DatePartKind::Minute: return seconds / 60 % 60;
    case DatePartKind::Second: return seconds % 60;
    // 10,000 ticks make a millisecond; finer digits are cut, not rounded.
    case DatePartKind::Millisecond: return parts->ticks / 10000 % 1000;
  }
  return std::nullopt;
}

// Throws for an unknown name, so it has to be called inside the caller's try block.
DatePartKind DatePartArg(sqlite3_value* v) {
  const std::string name = ToLowerAscii(Utf16ToUtf8(TextArg(v)));
  const auto kind = DatePartOf(name);
  if (!kind) throw SqlError(155, 15, "'" + name + "' is not a recognized datepart option.");
  return *kind;
}

// Shared by DATEPART and by YEAR, MONTH and DAY; a NULL value gives NULL, a value that cannot be
// read gives its error.
void ResultDatePart(sqlite3_context* ctx, DatePartKind kind, sqlite3_value* value) {
  try {
    const auto n = DatePartValue(kind, value);
    if (n) sqlite3_result_int64(ctx, *n);
    else sqlite3_result_null(ctx);
  } catch (const SqlError& e) {
    ResultError(ctx, e);
  }
}

void FnDatePart(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // This outer try is for DatePartArg, which runs before ResultDatePart has entered its own.
  try {
    ResultDatePart(ctx, DatePartArg(argv[0]), argv[1]);
  } catch (const SqlError& e) {
    ResultError(ctx, e);
  }
}

// The part is a template argument because SQLite takes a plain function pointer; YEAR, MONTH and
// DAY are three instances.
template <DatePartKind Kind>
void FnDatePartOf(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ResultDatePart(ctx, Kind, argv[0]);
}

// DATEDIFF: the part's boundaries crossed from start to end (weeks start on
// Sunday; values with an offset compare in UTC).
void FnDateDiff(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    const DatePartKind kind = DatePartArg(argv[0]);
    std::optional<DateTimeParts> at[2];
    for (int i = 0; i < 2; ++i) {
      const Cell c = CellFromValue(argv[i + 1]);
      if (c.kind == Cell::Null) return sqlite3_result_null(ctx);
      at[i] = ParseDateTime(c.kind == Cell::Text ? c.text : ConvertValue(c, SqlType{TypeKind::DateTime}, ConvertMode::Cast).text);
      if (!at[i]) throw SqlError(241, 16, "Conversion failed when converting date and/or time from character string.");
    }
    auto ticks = [](const DateTimeParts& p) {
      __int128 t = static_cast<__int128>(p.days) * 864000000000LL + p.ticks;
      // The offset is in minutes of 600,000,000 ticks: 10:00 +02:00 counts as 08:00.
      return p.hasOffset ? t - static_cast<__int128>(p.offset) * 600000000 : t;
    };
    // Boundaries are counted on a number that grows by one per part.
    auto index = [&](const DateTimeParts& p) -> __int128 {
      const __int128 t = ticks(p);
      const __int128 days = t / 864000000000LL;
      int64_t y;
      unsigned m, d;
      CivilFromDays(static_cast<int64_t>(days), y, m, d);
      switch (kind) {
        // Because whole units are subtracted, 2023-12-31 to 2024-01-01 is one year although a
        // single day has passed.
        case DatePartKind::Year: return y;
        case DatePartKind::Quarter: return y * 4 + (m - 1) / 3;
        // December 2023 is 24287 and January 2024 is 24288, so the number runs on across the
        // year's end.
        case DatePartKind::Month: return y * 12 + m - 1;
        // Saturday, day 5, gives 6 / 7 = 0 and Sunday, day 6, gives 7 / 7 = 1, so the step falls
        // on Sunday.
        case DatePartKind::Week: return (days + 1) / 7;  // 0001-01-07 was the first Sunday
        case DatePartKind::DayOfYear:
        case DatePartKind::Day:
        case DatePartKind::Weekday: return days;
        case DatePartKind::Hour: return t / 36000000000LL;
        case DatePartKind::Minute: return t / 600000000;
        case DatePartKind::Second: return t / 10000000;
        case DatePartKind::Millisecond: return t / 10000;
      }
      return 0;
    };
    const __int128 diff = index(*at[1]) - index(*at[0]);
    // DATEDIFF returns an int. In milliseconds that range is used up after less than 25 days.
    if (diff > INT32_MAX || diff < INT32_MIN)
      throw SqlError(535, 16, "The datediff function resulted in an overflow. The number of dateparts separating two date/time instances is too large. Try to use datediff with a less precise datepart.");
    sqlite3_result_int64(ctx, static_cast<int64_t>(diff));
  } catch (const SqlError& e) {
    ResultError(ctx, e);
  }
}

// DATEADD: the value moved by a number of parts, in the value's own form (a
// date stays a date, an offset stays, fractions keep their digits, at least
// milliseconds). Months keep their day where the new month has it, else end
// on its last day.
void FnDateAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    const DatePartKind kind = DatePartArg(argv[0]);
    const Cell c = CellFromValue(argv[2]);
    if (c.kind == Cell::Null || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const std::u16string text = c.kind == Cell::Text ? c.text : ConvertValue(c, SqlType{TypeKind::DateTime}, ConvertMode::Cast).text;
    auto parts = ParseDateTime(text);
    if (!parts) throw SqlError(241, 16, "Conversion failed when converting date and/or time from character string.");
    // A value with just a time counts from 1900-01-01, SQL Server's default date, and the result
    // shows that date.
    if (!parts->hasDate) parts->days = DaysFromCivil(1900, 1, 1);
    const int64_t n = sqlite3_value_int64(argv[1]);
    // Built ahead because three places throw it: the count's range check, addMonths and the final
    // range check.
    const SqlError overflow(517, 16, "Adding a value to a 'datetime' column caused an overflow.");
    if (n > INT32_MAX || n < INT32_MIN) throw overflow;
    int64_t y;
    unsigned m, d;
    CivilFromDays(parts->days, y, m, d);
    auto addMonths = [&](int64_t months) {
      // Counts months from year 0, so year 1 starts at 12 and year 9999 ends at 119999. January
      // 2024 plus one month is 24289: 24289 / 12 is 2024, and the remainder 1 means February.
      const int64_t total = y * 12 + (m - 1) + months;
      if (total < 12 || total >= 10000 * 12) throw overflow;
      const int64_t ny = total / 12;
      const unsigned nm = static_cast<unsigned>(total % 12 + 1);
      // A month's length is the distance between two first days; December takes January 1 of the
      // next year, since there is no month 13.
      const int64_t monthDays = (nm == 12 ? DaysFromCivil(ny + 1, 1, 1) : DaysFromCivil(ny, nm + 1, 1)) - DaysFromCivil(ny, nm, 1);
      // January 31 plus one month meets 29 days in February 2024 and becomes the 29th.
      parts->days = DaysFromCivil(ny, nm, std::min<unsigned>(d, static_cast<unsigned>(monthDays)));
    };
    // Month-based parts change parts->days directly and leave this at 0, so both kinds meet in the
    // sum below. The width matters: a 32-bit count of days times 864,000,000,000 ticks does not
    // fit in 64 bits.
    __int128 ticks = 0;  // for the time parts
    switch (kind) {
      case DatePartKind::Year: addMonths(n * 12); break;
      case DatePartKind::Quarter: addMonths(n * 3); break;
      case DatePartKind::Month: addMonths(n); break;
      case DatePartKind::DayOfYear:
      case DatePartKind::Day:
      case DatePartKind::Weekday: ticks = static_cast<__int128>(n) * 864000000000LL; break;
      case DatePartKind::Week: ticks = static_cast<__int128>(n) * 7 * 864000000000LL; break;
      case DatePartKind::Hour: ticks = static_cast<__int128>(n) * 36000000000LL; break;
      case DatePartKind::Minute: ticks = static_cast<__int128>(n) * 600000000; break;
      case DatePartKind::Second: ticks = static_cast<__int128>(n) * 10000000; break;
      case DatePartKind::Millisecond: ticks = static_cast<__int128>(n) * 10000; break;
    }
    // Adding on one scale carries over midnight by itself: 23:30 plus one hour lands on the next
    // day at 00:30.
    const __int128 at = static_cast<__int128>(parts->days) * 864000000000LL + parts->ticks + ticks;
    // The sign is tested first because division truncates toward zero and would turn a small
    // negative sum into day 0. The upper end is the last tick of 9999-12-31.
    if (at < 0 || at / 864000000000LL > DaysFromCivil(9999, 12, 31)) throw overflow;
    const int64_t days = static_cast<int64_t>(at / 864000000000LL);
    const int64_t tod = static_cast<int64_t>(at % 864000000000LL);
    CivilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(y), m, d);
    std::string out = buf;
    // Relies on the enum's order: Hour and the kinds after it are times of day. A plain date moved
    // by days stays a date, but moved by hours it gains a time.
    const bool timeMoves = kind >= DatePartKind::Hour || parts->hasTime;
    if (timeMoves) {
      // The fraction digits the value had, at least three.
      size_t digits = 0;
      const size_t colon = text.find(u':');
      // Searching from the colon skips dots that belong to the date.
      const size_t dot = colon == std::u16string::npos ? colon : text.find(u'.', colon);
      if (dot != std::u16string::npos)
        while (dot + 1 + digits < text.size() && text[dot + 1 + digits] >= u'0' && text[dot + 1 + digits] <= u'9') ++digits;
      digits = std::min<size_t>(std::max<size_t>(digits, 3), 7);
      const int64_t s = tod / 10000000;
      std::snprintf(buf, sizeof buf, " %02d:%02d:%02d.%07d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                    static_cast<int>(s % 60), static_cast<int>(tod % 10000000));
      // The blank, HH:MM:SS and the dot take 10 characters and the digits follow, so 3 digits keep
      // " 10:20:30.123". Further digits are cut.
      out += std::string(buf).substr(0, 10 + digits);
    }
    if (parts->hasOffset) {
      // The sign is written separately, since dividing a negative offset would put a minus on both
      // halves: -330 gives -05:30.
      const int o = std::abs(parts->offset);
      std::snprintf(buf, sizeof buf, " %c%02d:%02d", parts->offset < 0 ? '-' : '+', o / 60, o % 60);
      out += buf;
    }
    ResultCell(ctx, Cell::str(Utf8ToUtf16(out)));
  } catch (const SqlError& e) {
    ResultError(ctx, e);
  }
}

// DATENAME: the English names of weekdays and months, other parts as numbers.
void FnDateName(sqlite3_context* ctx, int, sqlite3_value** argv) {
  static const char16_t* const kWeekdays[] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
  static const char16_t* const kMonths[] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                            u"July",    u"August",   u"September", u"October", u"November", u"December"};
  try {
    const DatePartKind kind = DatePartArg(argv[0]);
    const auto n = DatePartValue(kind, argv[1]);
    if (!n) return sqlite3_result_null(ctx);
    // Weekdays and months count from 1 and the arrays from 0.
    if (kind == DatePartKind::Weekday) return ResultCell(ctx, Cell::str(kWeekdays[*n - 1]));
    if (kind == DatePartKind::Month) return ResultCell(ctx, Cell::str(kMonths[*n - 1]));
    ResultCell(ctx, Cell::str(Utf8ToUtf16(std::to_string(*n))));
  } catch (const SqlError& e) {
    ResultError(ctx, e);
  }
}

// OBJECT_ID('name'): the table's or view's SQLite row in its schema table, or NULL.
void FnObjectId(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!p) return sqlite3_result_null(ctx);
  std::string name = p;
  // Compared in lower case but cut from the original, so the rest of the name keeps its spelling.
  for (const char* prefix : {"dbo.", "[dbo]."})
    if (ToLowerAscii(name).rfind(prefix, 0) == 0) name = name.substr(std::strlen(prefix));
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  bool temp = name.rfind("tempdb..", 0) == 0;
  if (temp) name = name.substr(8);
  // SQLite cannot bind a schema name, so one of two fixed words goes into the text, while the
  // object's name is bound as a parameter. Names starting with # live in the temp schema.
  std::string sql = std::string("SELECT rowid FROM ") + (temp || name[0] == '#' ? "temp" : "main") +
                    ".sqlite_schema WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE";
  sqlite3_stmt* s = nullptr;
  // Runs on the calling connection, which alone sees its own temp tables.
  if (sqlite3_prepare_v2(sqlite3_context_db_handle(ctx), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return sqlite3_result_null(ctx);
  }
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // The id is the row number plus 1000: row 5 answers 1005.
  if (sqlite3_step(s) == SQLITE_ROW) sqlite3_result_int64(ctx, sqlite3_column_int64(s, 0) + 1000);
  else sqlite3_result_null(ctx);
  sqlite3_finalize(s);
}

std::u16string_view Utf16Arg(int n, const void* p) {
  // SQLite gives the length in bytes, hence the halving. The view does not own the text and holds
  // just for the duration of the callback.
  return std::u16string_view(static_cast<const char16_t*>(p), static_cast<size_t>(n) / 2);
}

template <typename T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// The order for text that does not parse, so the collations still answer when a column holds
// something unexpected.
int CompareRaw(std::u16string_view a, std::u16string_view b) { return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0; }

// Decimals are kept as text; this collation orders them by value, so that
// "d > 5", "d = 12.5" and ORDER BY d mean what they mean in SQL Server.
int FractionDigits(std::u16string_view s) {
  // '12.50' gives 2 and '7' gives 0; counting stops at the first character that is not a digit.
  size_t dot = s.find(u'.');
  if (dot == std::u16string_view::npos) return 0;
  size_t end = dot + 1;
  while (end < s.size() && s[end] >= u'0' && s[end] <= u'9') ++end;
  return static_cast<int>(std::min<size_t>(end - dot - 1, 38));
}

// ROUND(value, digits, function): with a function other than 0 the value is
// cut, not rounded ({fn TRUNCATE} comes this way). Exact on the decimal text.
void FnRound3(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  const std::u16string text = TextArg(argv[0]);
  const int scale = FractionDigits(text);
  const auto value = ParseScaled(text, scale);
  if (!value) return ResultError(ctx, SqlError(8114, 16, "Error converting data type varchar to numeric."));
  const int64_t digits = sqlite3_value_int64(argv[1]);
  const bool cut = sqlite3_value_int64(argv[2]) != 0;
  __int128 unit = 1;
  // The unit is the weight of the last digit kept, on the scaled number. '2.345' to 2 digits has
  // scale 3 and unit 10; negative digits go on to tens and hundreds. With digits at or above the
  // scale it stays 1 and the value is unchanged. The bound stops the product before it overflows
  // 128 bits.
  for (int64_t i = digits; i < scale && unit < static_cast<__int128>(1) << 120; ++i) unit *= 10;
  // Division truncates toward zero, so v is the cut result and rest has the value's sign.
  __int128 v = *value / unit * unit;
  const __int128 rest = *value - v;
  // Halves go away from zero: 2345 with unit 10 leaves 2340 and rest 5, so v becomes 2350 and
  // prints as 2.350; -2345 becomes -2350. When cutting, 2340 stands.
  if (!cut && unit > 1 && (rest < 0 ? -rest : rest) * 2 >= unit) v += rest < 0 ? -unit : unit;
  ResultCell(ctx, Cell::str(Utf8ToUtf16(FormatScaled(v, scale))));
}

int CompareDecimal(void*, int n1, const void* p1, int n2, const void* p2) {
  auto x = Utf16Arg(n1, p1), y = Utf16Arg(n2, p2);
  // Both sides are parsed at the larger scale so that the integers compare directly: 12.5 and
  // 12.50 both become 1250.
  int scale = std::max(FractionDigits(x), FractionDigits(y));
  auto a = ParseScaled(x, scale), b = ParseScaled(y, scale);
  if (!a || !b) return CompareRaw(x, y);
  return Order(*a, *b);
}

// Date and time text: by the instant it names (UTC for datetimeoffset), so that
// a column compares equal to '2024-01-01' at midnight.
int CompareDateTime(void*, int n1, const void* p1, int n2, const void* p2) {
  auto a = ParseDateTime(Utf16Arg(n1, p1)), b = ParseDateTime(Utf16Arg(n2, p2));
  if (!a || !b) return CompareRaw(Utf16Arg(n1, p1), Utf16Arg(n2, p2));
  auto key = [](const DateTimeParts& p) {
    // The same UTC scale as in DATEDIFF: 10:00 +02:00 and 08:00 +00:00 of one day are equal.
    __int128 t = static_cast<__int128>(p.days) * 864000000000LL + p.ticks;
    return p.hasOffset ? t - static_cast<__int128>(p.offset) * 600000000 : t;
  };
  return Order(key(*a), key(*b));
}

}  // namespace

std::u16string NowText(TypeKind kind, bool utc) {
  auto now = std::chrono::system_clock::now();
  // System clock time in ticks of 100 ns since 1970-01-01 UTC.
  int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;
  time_t secs = static_cast<time_t>(ticks / 10000000);
  int offset = 0;
  if (!utc) {
    std::tm local{};
    localtime_r(&secs, &local);
    // Asked for the current moment, so daylight saving is included. tm_gmtoff is in seconds and
    // the offset is kept in minutes; for UTC it remains 0.
    offset = static_cast<int>(local.tm_gmtoff / 60);
  }
  int64_t localTicks = ticks + static_cast<int64_t>(offset) * 600000000;
  // Moves the day count from 1970 to the 0001-01-01 base that CivilFromDays works with.
  int64_t days = localTicks / 864000000000LL + DaysFromCivil(1970, 1, 1);
  int64_t tod = localTicks % 864000000000LL;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  int64_t s = tod / 10000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%07d", static_cast<int>(y), m, d,
                static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                static_cast<int>(tod % 10000000));
  std::string text = buf;
  if (kind == TypeKind::DateTimeOffset) {
    char off[16];
    int o = std::abs(offset);
    std::snprintf(off, sizeof off, " %c%02d:%02d", offset < 0 ? '-' : '+', o / 60, o % 60);
    text += off;
  }
  SqlType t{kind, 0, 0, 7};
  // The text has all seven fraction digits, and the cast gives it the precision and form of the
  // requested type, as for a converted literal.
  return ConvertValue(Cell::str(Utf8ToUtf16(text)), t, ConvertMode::Cast).text;
}

// Needed once for each connection, as SQLite keeps functions and collations per connection. The
// host is stored as a bare pointer without a destructor, so it must outlive its use by db.
void RegisterFunctions(sqlite3* db, FunctionHost* host) {
  struct Fn {
    const char* name;
    int args;
    void (*f)(sqlite3_context*, int, sqlite3_value**);
    bool deterministic;
    bool needsHost = false;  // reads the session's state
  };
  // SQLite tells functions apart by name and argument count, so a name with two counts needs two
  // rows; -1 accepts any number. A function that reads the clock, a counter, random numbers, the
  // schema or the session must have false in the fourth column.
  static const Fn kFunctions[] = {
      {"tds_cast", 2, FnCast, true},
      {"tds_cast", 3, FnCast, true},
      {"tds_try_cast", 2, FnTryCast, true},
      {"tds_try_cast", 3, FnTryCast, true},
      {"tds_store", 2, FnStore, true},
      {"tds_nz", 1, FnNonZero, true},
      {"tds_global", 1, FnGlobal, false, true},
      {"SCOPE_IDENTITY", 0, FnScopeIdentity, false, true},
      {"DB_NAME", 0, FnDbName, false, true},
      {"USER_NAME", 0, FnUserName, false, true},
      {"SUSER_SNAME", 0, FnUserName, false, true},
      {"SERVERPROPERTY", 1, FnServerProperty, false, true},
      {"ISNULL", 2, FnIsNull, true},
      {"tds_rowversion", 0, FnRowVersion, false},
      {"LEN", 1, FnLen, true},
      {"UNICODE", 1, FnUnicode, true},
      {"DATALENGTH", 1, FnDataLength, true},
      {"NEWID", 0, FnNewId, false},
      {"GETDATE", 0, FnNow<TypeKind::DateTime, false>, false},
      {"GETUTCDATE", 0, FnNow<TypeKind::DateTime, true>, false},
      {"SYSDATETIME", 0, FnNow<TypeKind::DateTime2, false>, false},
      {"SYSUTCDATETIME", 0, FnNow<TypeKind::DateTime2, true>, false},
      {"SYSDATETIMEOFFSET", 0, FnNow<TypeKind::DateTimeOffset, false>, false},
      {"CHARINDEX", 2, FnCharIndex, true},
      {"CHARINDEX", 3, FnCharIndex, true},
      {"tds_left", 2, FnLeft, true},
      {"tds_right", 2, FnRight, true},
      {"OBJECT_ID", 1, FnObjectId, false},
      {"OBJECT_ID", 2, FnObjectId, false},
      {"CONCAT", -1, FnConcat, true},
      {"REPLICATE", 2, FnReplicate, true},
      {"SPACE", 1, FnSpace, true},
      {"ROUND", 3, FnRound3, true},
      {"DATEPART", 2, FnDatePart, true},
      {"DATENAME", 2, FnDateName, true},
      {"DATEDIFF", 3, FnDateDiff, true},
      {"DATEADD", 3, FnDateAdd, true},
      {"YEAR", 1, FnDatePartOf<DatePartKind::Year>, true},
      {"MONTH", 1, FnDatePartOf<DatePartKind::Month>, true},
      {"DAY", 1, FnDatePartOf<DatePartKind::Day>, true},
  };
  // SQLITE_UTF16_ALIGNED makes SQLite pass native-order text on even addresses, which the cast in
  // Utf16Arg needs.
  sqlite3_create_collation_v2(db, "tds_decimal", SQLITE_UTF16_ALIGNED, nullptr, CompareDecimal, nullptr);
  sqlite3_create_collation_v2(db, "tds_datetime", SQLITE_UTF16_ALIGNED, nullptr, CompareDateTime, nullptr);
  for (const auto& f : kFunctions) {
    // Without a host these names stay unregistered, so using one is an SQL error instead of a null
    // dereference in Host.
    if (f.needsHost && !host) continue;
    // The flag lets SQLite reuse a result for equal arguments and accept the function in places
    // such as indexes.
    int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
    sqlite3_create_function_v2(db, f.name, f.args, flags, host, f.f, nullptr, nullptr, nullptr);
  }
}

}  // namespace tds

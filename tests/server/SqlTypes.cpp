/*
 * Converts cell values between SQL Server types, and reads and prints the type declarations
 * themselves. ConvertValue is the way in: it passes null through, unwraps a tagged variant, and
 * hands the cell to one converter per type family, which throws SqlError with a SQL Server error
 * number when the value does not fit. Decimals, dates and GUIDs travel as text cells in one fixed
 * storage form, integers and floats as numbers, binary as blobs. Decimal text goes through a
 * scaled 128-bit integer, and date text through a day count plus 100-nanosecond ticks that are
 * rounded before they are printed. The only shared mutable state is the day-end flag, which
 * changes how times are both read and written.
 */
#include "SqlTypes.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>

#include "TdsText.h"

namespace tds {

namespace {

// Maps a lower-case declared name to its kind. Several names may share one kind, and kind alone
// then no longer tells which was written.
struct TypeName {
  const char* name;
  TypeKind kind;
};

// Order matters for kinds with several names: KindName returns the first match, so "int" must stay
// before "integer", "decimal" before "dec", "nvarchar" before "sysname" and "binary" before
// "rowversion". SqlType::parse compares against these after lower-casing, so entries must be lower
// case.
constexpr TypeName kNames[] = {
    {"bit", TypeKind::Bit},           {"tinyint", TypeKind::TinyInt},
    {"smallint", TypeKind::SmallInt}, {"int", TypeKind::Int},
    {"integer", TypeKind::Int},       {"bigint", TypeKind::BigInt},
    {"real", TypeKind::Real},         {"float", TypeKind::Float},
    {"decimal", TypeKind::Decimal},   {"dec", TypeKind::Decimal},
    {"numeric", TypeKind::Numeric},   {"money", TypeKind::Money},
    {"smallmoney", TypeKind::SmallMoney}, {"date", TypeKind::Date},
    {"time", TypeKind::Time},         {"datetime", TypeKind::DateTime},
    {"smalldatetime", TypeKind::SmallDateTime}, {"datetime2", TypeKind::DateTime2},
    {"datetimeoffset", TypeKind::DateTimeOffset}, {"char", TypeKind::Char},
    {"character", TypeKind::Char},    {"varchar", TypeKind::VarChar},
    {"nchar", TypeKind::NChar},       {"nvarchar", TypeKind::NVarChar},
    {"text", TypeKind::Text},         {"ntext", TypeKind::NText},
    {"binary", TypeKind::Binary},     {"varbinary", TypeKind::VarBinary},
    {"image", TypeKind::Image},       {"uniqueidentifier", TypeKind::UniqueIdentifier},
    {"xml", TypeKind::Xml},           {"sql_variant", TypeKind::SqlVariant},
    {"sysname", TypeKind::NVarChar},  {"rowversion", TypeKind::Binary},
    {"timestamp", TypeKind::Binary},
};

const char* KindName(TypeKind k) {
  for (const auto& n : kNames)
    if (n.kind == k) return n.name;
  return "?";
}

// Splits "name ( a , b )" into its parts; false when the text has another shape.
bool SplitDeclaration(std::string_view text, std::string& name, std::vector<std::string>& args) {
  // One cursor moves through the text from left to right: name, extra name words, optional
  // argument list, end. Arguments come back as lower-case text, because "max" is allowed there as
  // well as numbers.
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skipSpace();
  size_t start = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  name = ToLowerAscii(text.substr(start, i - start));
  skipSpace();
  // "double precision", "char varying", "national character varying"
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
    size_t w = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string word = ToLowerAscii(text.substr(w, i - w));
    // Each further word folds into name, so long forms build up step by step: "national character
    // varying" goes from "national" to "nchar" and then to "nvarchar". A word that fits no rule,
    // as in "int varying", rejects the whole text.
    if (word == "precision" && name == "double") name = "float";
    else if (word == "varying" && (name == "char" || name == "character")) name = "varchar";
    else if (word == "varying" && name == "nchar") name = "nvarchar";
    else if (name == "national" && (word == "char" || word == "character")) name = "nchar";
    else return false;
    skipSpace();
  }
  if (i < text.size() && text[i] == '(') {
    ++i;
    for (;;) {
      skipSpace();
      size_t a = i;
      while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
      // An argument must hold at least one letter or digit, so "decimal()" and "decimal(10,)" fail
      // here. A sign is not accepted either, which keeps negative lengths out.
      if (a == i) return false;
      args.push_back(ToLowerAscii(text.substr(a, i - a)));
      skipSpace();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == ')') {
        ++i;
        break;
      }
      return false;
    }
  }
  skipSpace();
  // Anything left over after the closing parenthesis makes the declaration invalid.
  return i == text.size() && !name.empty();
}

// Accepts only a text that is a number from first to last character; "10x" and a value too large
// for int both give false.
bool ToInt(const std::string& s, int& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Bit counts as an integer here, so ConvertValue sends it to IntegerValue, which folds the value
// to 0 or 1.
bool SqlType::isInteger() const {
  return kind == TypeKind::Bit || kind == TypeKind::TinyInt || kind == TypeKind::SmallInt ||
         kind == TypeKind::Int || kind == TypeKind::BigInt;
}
// Money types are included although they carry no declared precision; ExactValue supplies their
// scale and limits.
bool SqlType::isExactNumeric() const {
  return kind == TypeKind::Decimal || kind == TypeKind::Numeric || kind == TypeKind::Money ||
         kind == TypeKind::SmallMoney;
}
bool SqlType::isDateTime() const {
  return kind == TypeKind::Date || kind == TypeKind::Time || kind == TypeKind::DateTime ||
         kind == TypeKind::SmallDateTime || kind == TypeKind::DateTime2 ||
         kind == TypeKind::DateTimeOffset;
}
bool SqlType::isAnsiText() const {
  return kind == TypeKind::Char || kind == TypeKind::VarChar || kind == TypeKind::Text;
}
// Xml is treated as Unicode text, so code that needs real nchar-like types has to exclude it, as
// ConversionDependsOnSource does.
bool SqlType::isUnicodeText() const {
  return kind == TypeKind::NChar || kind == TypeKind::NVarChar || kind == TypeKind::NText ||
         kind == TypeKind::Xml;
}
bool SqlType::isBinary() const {
  return kind == TypeKind::Binary || kind == TypeKind::VarBinary || kind == TypeKind::Image;
}

// Builds a declaration that parse reads back to the same type, on which TypedVariant and
// VariantBase rely: decimal with precision 10 and scale 2 gives "decimal(10,2)". A rowversion is
// checked first, because its kind is Binary and it would otherwise print as "binary(8)".
std::string SqlType::name() const {
  if (rowVersion) return "rowversion";
  std::string n = KindName(kind);
  switch (kind) {
    case TypeKind::Decimal:
    case TypeKind::Numeric:
      return n + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
    case TypeKind::Time:
    case TypeKind::DateTime2:
    case TypeKind::DateTimeOffset:
      return n + "(" + std::to_string(scale) + ")";
    case TypeKind::Char:
    case TypeKind::VarChar:
    case TypeKind::NChar:
    case TypeKind::NVarChar:
    case TypeKind::Binary:
    case TypeKind::VarBinary:
      return n + "(" + (isMax() ? std::string("max") : std::to_string(length)) + ")";
    default:
      return n;
  }
}

// Returns nullopt for an unknown name, a malformed declaration or an argument outside the type's
// range. forCast changes only the length of a character or binary type declared without one.
std::optional<SqlType> SqlType::parse(std::string_view text, bool forCast) {
  std::string name;
  std::vector<std::string> args;
  if (!SplitDeclaration(text, name, args) || args.size() > 2) return std::nullopt;
  const TypeName* found = nullptr;
  for (const auto& n : kNames)
    if (name == n.name) found = &n;
  if (!found) return std::nullopt;
  SqlType t;
  t.kind = found->kind;
  int a = 0, b = 0;
  bool hasA = !args.empty(), hasB = args.size() == 2;
  bool aMax = hasA && args[0] == "max";
  // "max" leaves a at 0, so the cases below must test aMax themselves before they use a.
  if (hasA && !aMax && !ToInt(args[0], a)) return std::nullopt;
  if (hasB && !ToInt(args[1], b)) return std::nullopt;
  switch (t.kind) {
    case TypeKind::Float:
      if (hasB || aMax) return std::nullopt;
      if (hasA && (a < 1 || a > 53)) return std::nullopt;
      // Up to 24 bits of mantissa is a real, so float(24) becomes Real while float(25) and a bare
      // float stay Float.
      if (hasA && a <= 24) t.kind = TypeKind::Real;
      break;
    case TypeKind::Decimal:
    case TypeKind::Numeric:
      if (aMax) return std::nullopt;
      // A bare decimal is decimal(18,0), and decimal(10) is decimal(10,0). The bound of 38 digits
      // also keeps scaled values within __int128.
      t.precision = hasA ? a : 18;
      t.scale = hasB ? b : 0;
      if (t.precision < 1 || t.precision > 38 || t.scale < 0 || t.scale > t.precision) return std::nullopt;
      break;
    case TypeKind::Time:
    case TypeKind::DateTime2:
    case TypeKind::DateTimeOffset:
      // Without the aMax test time(max) would pass as time(0), since a is still 0.
      if (hasB || aMax) return std::nullopt;
      t.scale = hasA ? a : 7;
      if (t.scale < 0 || t.scale > 7) return std::nullopt;
      break;
    case TypeKind::Char:
    case TypeKind::VarChar:
    case TypeKind::NChar:
    case TypeKind::NVarChar:
    case TypeKind::Binary:
    case TypeKind::VarBinary: {
      if (hasB) return std::nullopt;
      bool fixed = t.kind == TypeKind::Char || t.kind == TypeKind::NChar || t.kind == TypeKind::Binary;
      bool unicode = t.kind == TypeKind::NChar || t.kind == TypeKind::NVarChar;
      if (aMax) {
        // Fixed-length types are padded to their length and so cannot be max.
        if (fixed) return std::nullopt;
        t.length = kMax;
      } else {
        // varchar without a length means 30 characters in a cast and 1 in a declaration.
        t.length = hasA ? a : (forCast ? 30 : 1);
        // The limit is 8000 bytes; Unicode types use two bytes per unit, hence 4000.
        if (t.length < 1 || t.length > (unicode ? 4000 : 8000)) return std::nullopt;
      }
      if (name == "sysname") t.length = 128;
      // These two names share the Binary kind, so the rowVersion flag is what tells them from an
      // ordinary binary(8).
      if (name == "rowversion" || name == "timestamp") {
        t.length = 8;
        t.rowVersion = true;
      }
      break;
    }
    default:
      // The remaining types take no arguments, so int(4) or date(3) is rejected.
      if (hasA) return std::nullopt;
      if (name == "sysname") t.length = 128;
      break;
  }
  if (name == "sysname") t.length = 128;
  return t;
}

// ---- exact decimals ----

std::optional<__int128> ParseScaled(std::u16string_view text, int scale) {
  // Reads plain decimal text as an integer scaled by 10^scale, rounding half away from zero.
  // "1.005" at scale 2 collects the digits 100, sees 5 as the next digit and gives 101, that is
  // 1.01; "1.5" collects 15 and is padded to 150. Empty text, a second point, other stray
  // characters and more than 38 digits give nullopt.
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  __int128 v = 0;
  // fraction stays -1 until a point is seen and then counts the digits after it, so it also
  // detects a second point.
  int digits = 0, fraction = -1;
  bool roundUp = false, any = false;
  int exponent = 0;
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < u'0' || c > u'9') break;
    any = true;
    if (fraction >= 0 && fraction >= scale) {
      // Only the first digit beyond the scale decides the rounding; later ones are checked to be
      // digits and otherwise ignored.
      if (fraction == scale) roundUp = c >= u'5';
      ++fraction;
      continue;
    }
    // Leading zeros do not count towards the 38 digits, so "000...01" of any length is accepted.
    if (v != 0 || c != u'0') ++digits;
    if (digits > 38) return std::nullopt;
    v = v * 10 + (c - u'0');
    if (fraction >= 0) ++fraction;
  }
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    // Exponent forms come from floating values; go through double text.
    std::string s = Utf16ToUtf8(text);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    (void)exponent;
    // Overflow to infinity is refused here, since it could not be written as digits.
    if (!std::isfinite(d)) return std::nullopt;
    char buf[64];
    // Printing without an exponent means the recursive call cannot come back to this branch:
    // "1.5e3" at scale 2 becomes "1500.00" and then 150000. A number too long for the buffer is
    // cut, but what remains still has more than 38 digits and is refused.
    std::snprintf(buf, sizeof buf, "%.*f", scale, d);
    return ParseScaled(Utf8ToUtf16(buf), scale);
  }
  while (i < text.size() && text[i] == u' ') ++i;
  if (!any || i != text.size()) return std::nullopt;
  // Zeros still owed so that the value has exactly scale fraction digits. The digit check must
  // come before the multiplication, or the value could leave the range of __int128.
  int pad = scale - (fraction < 0 ? 0 : std::min(fraction, scale));
  if (v != 0 && digits + pad > 38) return std::nullopt;
  for (int f = 0; f < pad; ++f) v *= 10;
  // Rounding is done on the magnitude and the sign is applied afterwards, so -1.005 at scale 2
  // becomes -1.01.
  if (roundUp) ++v;
  return negative ? -v : v;
}

// Inverse of ParseScaled; writes exactly scale fraction digits. For -5 at scale 2 the reversed
// digits "5" are padded to "500", and reading them backwards with a point gives "-0.05". The
// padding runs to scale + 1 digits so that there is a digit before the point.
std::string FormatScaled(__int128 v, int scale) {
  bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string reversed;  // least significant digit first
  do {
    reversed += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u);
  while (static_cast<int>(reversed.size()) <= scale) reversed += '0';
  std::string out = negative ? "-" : "";
  for (size_t i = reversed.size(); i-- > 0;) {
    out += reversed[i];
    if (scale > 0 && i == static_cast<size_t>(scale)) out += '.';
  }
  return out;
}

// ---- dates ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year. The leap day is then the
  // last day of the year and does not shift the month offsets.
  y -= m <= 2;
  // Adjusted so that the division rounds down for negative years too; yoe therefore stays within
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 gives the days before a month counted from March: 31 for April, 61 for
  // May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The first constant moves the origin to 1970-01-01, the second to 0001-01-01. For 0001-01-01
  // itself doe is 306, and 306 - 719468 + 719162 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 719162;  // days since 0001-01-01
}

// Inverse of DaysFromCivil, working on the same March-based years in eras of 400 years, or 146097
// days. Day 0 gives 0001-01-01.
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  int64_t z = days - 719162 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out so that dividing by 365 gives the year. The last term keeps day
  // 146096, the final day of an era, in year 399; without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

namespace {

// A tick is 100 nanoseconds, the unit of the seventh fraction digit.
constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kDays1900 = 693595;  // 1900-01-01 as days since 0001-01-01

// Cursor over the text for the date and time parsers. It does not own the characters, so the text
// must outlive it.
class Scanner {
 public:
  explicit Scanner(std::u16string_view s) : s_(s) {}
  bool end() const { return i_ >= s_.size(); }
  // Gives 0 past the end, so the digit and character tests need no bounds check of their own.
  char16_t peek() const { return end() ? 0 : s_[i_]; }
  bool eat(char16_t c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void spaces() {
    while (peek() == u' ') ++i_;
  }
  // Reads 1..max digits; the count read goes to n.
  bool number(int64_t& v, int& n, int max) {
    // v and n are set even when no digit is found, and a caller may use the 0. The max argument
    // keeps v from overflowing.
    v = 0;
    n = 0;
    while (n < max && peek() >= u'0' && peek() <= u'9') {
      v = v * 10 + (s_[i_++] - u'0');
      ++n;
    }
    return n > 0;
  }
  size_t pos() const { return i_; }
  void reset(size_t at) { i_ = at; }

 private:
  std::u16string_view s_;
  size_t i_ = 0;
};

// Must run before DaysFromCivil, which does arithmetic on whatever it is given and would turn
// February 30 into a day in March.
bool ValidDate(int64_t y, int64_t m, int64_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Applies to the whole process, not to one session. A time written as "24:00:00.0000000" while it
// is on can be read back only while it is on.
bool gTimeKeepsDayEnd = false;

// Reads h:mm with optional seconds, fraction and AM/PM. Hours may have one digit, minutes and
// seconds need two. The ticks may reach a full day, as for 23:59:59.99999995, and RoundTicks then
// carries them into the date.
bool ParseTimeOfDay(Scanner& sc, DateTimeParts& p) {
  int64_t h, mi, s = 0;
  int n;
  if (!sc.number(h, n, 2) || !sc.eat(u':') || !sc.number(mi, n, 2) || n != 2) return false;
  int64_t fraction = 0;
  int count = 0;
  if (sc.eat(u':')) {
    if (!sc.number(s, n, 2) || n != 2) return false;
    if (sc.eat(u'.')) {
      int64_t digits;
      if (!sc.number(digits, count, 7)) count = 0;
      fraction = digits;
      // Scales a short fraction to seven digits: ".5" reads as 5 and becomes 5000000 ticks. A
      // point without digits counts as a zero fraction.
      for (int k = count; k < 7; ++k) fraction *= 10;
      // Digits past the seventh round the last one and are dropped.
      if (sc.peek() >= u'5' && sc.peek() <= u'9') ++fraction;
      while (sc.peek() >= u'0' && sc.peek() <= u'9') sc.eat(sc.peek());
    }
  }
  sc.spaces();
  if (sc.eat(u'A') || sc.eat(u'a')) {
    if (!(sc.eat(u'M') || sc.eat(u'm'))) return false;
    // 12 AM is hour 0, while 12 PM stays 12 and other PM hours gain 12.
    if (h == 12) h = 0;
  } else if (sc.eat(u'P') || sc.eat(u'p')) {
    if (!(sc.eat(u'M') || sc.eat(u'm'))) return false;
    if (h < 12) h += 12;
  }
  // With SetTimeKeepsDayEnd a time rounded up to the day's end is kept as
  // "24:00:00.0000000" and read back so; no other text reads as 24:00:00.
  const bool dayEnd = gTimeKeepsDayEnd && h == 24 && mi == 0 && s == 0 && fraction == 0 && count == 7;
  if ((h > 23 && !dayEnd) || mi > 59 || s > 59) return false;
  p.ticks = ((h * 60 + mi) * 60 + s) * 10000000LL + fraction;
  p.hasTime = true;
  return true;
}

// Runs last in ParseDateTime and insists on the end of the text, so this is also where trailing
// characters are refused. No offset at all is valid and leaves hasOffset unset.
bool ParseOffset(Scanner& sc, DateTimeParts& p) {
  sc.spaces();
  if (sc.end()) return true;
  if (sc.eat(u'Z') || sc.eat(u'z')) {
    p.hasOffset = true;
    return sc.end();
  }
  int sign = sc.eat(u'+') ? 1 : (sc.eat(u'-') ? -1 : 0);
  if (!sign) return false;
  int64_t h, m;
  int n;
  if (!sc.number(h, n, 2) || !sc.eat(u':') || !sc.number(m, n, 2) || h > 14 || m > 59) return false;
  // The offset is kept in signed minutes: "+05:30" is 330 and "-08:00" is -480. The next check
  // refuses "+14:30", which passes the test on hours alone but exceeds 14 hours.
  p.offset = static_cast<int>(sign * (h * 60 + m));
  if (p.offset > 840 || p.offset < -840) return false;
  p.hasOffset = true;
  sc.spaces();
  return sc.end();
}

}  // namespace

void SetTimeKeepsDayEnd(bool keeps) { gTimeKeepsDayEnd = keeps; }

// The number of leading digits picks the date format: eight for YYYYMMDD, four for year first, one
// or two followed by a slash for month first. Anything else is tried as a bare time. The result
// says through hasDate and hasTime what was present; supplying a default date is left to the
// caller.
std::optional<DateTimeParts> ParseDateTime(std::u16string_view text) {
  Scanner sc(text);
  DateTimeParts p;
  sc.spaces();
  int64_t a, b, c;
  int na, nb, nc;
  size_t start = sc.pos();
  if (sc.number(a, na, 8)) {
    if (na == 8) {  // YYYYMMDD
      // The parts are cut out by division: 20240131 gives 2024, 1 and 31.
      if (!ValidDate(a / 10000, a / 100 % 100, a % 100)) return std::nullopt;
      p.days = DaysFromCivil(a / 10000, static_cast<unsigned>(a / 100 % 100), static_cast<unsigned>(a % 100));
      p.hasDate = true;
    } else if (na == 4 && (sc.eat(u'-') || sc.eat(u'/') || sc.eat(u'.'))) {  // YYYY-MM-DD
      if (!sc.number(b, nb, 2) || !(sc.eat(u'-') || sc.eat(u'/') || sc.eat(u'.')) || !sc.number(c, nc, 2))
        return std::nullopt;
      if (!ValidDate(a, b, c)) return std::nullopt;
      p.days = DaysFromCivil(a, static_cast<unsigned>(b), static_cast<unsigned>(c));
      p.hasDate = true;
    } else if (na <= 2 && sc.eat(u'/')) {  // MM/DD/YYYY
      if (!sc.number(b, nb, 2) || !sc.eat(u'/') || !sc.number(c, nc, 4) || nc != 4) return std::nullopt;
      if (!ValidDate(c, a, b)) return std::nullopt;
      p.days = DaysFromCivil(c, static_cast<unsigned>(a), static_cast<unsigned>(b));
      p.hasDate = true;
    } else {
      // The digits read may be the hour of a bare time such as "10:30", so go back and let
      // ParseTimeOfDay read them.
      sc.reset(start);
    }
  }
  if (p.hasDate) {
    // A 'T' demands a time after it, while after spaces a time is read only if a digit follows.
    // That lets "2024-01-31" and "2024-01-31 +02:00" pass without a time.
    bool sep = sc.eat(u'T');
    if (!sep) {
      sc.spaces();
      sep = !sc.end() && sc.peek() >= u'0' && sc.peek() <= u'9';
    }
    if (sep && !ParseTimeOfDay(sc, p)) return std::nullopt;
  } else if (!ParseTimeOfDay(sc, p)) {
    return std::nullopt;
  }
  if (!ParseOffset(sc, p)) return std::nullopt;
  return p;
}

namespace {

std::string Format2(int64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%02d", static_cast<int>(v));
  return b;
}

std::string FormatDate(int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(y), m, d);
  return b;
}

// "HH:MM:SS" plus digits fraction digits of ticks.
std::string FormatTime(int64_t ticks, int digits) {
  int64_t secs = ticks / 10000000;
  std::string s = Format2(secs / 3600) + ":" + Format2(secs / 60 % 60) + ":" + Format2(secs % 60);
  // Cuts the fraction without rounding, so callers round the ticks first. A full day of ticks
  // prints as hour 24, which the day-end form of time uses.
  if (digits > 0) {
    char b[32];
    std::snprintf(b, sizeof b, "%07lld", static_cast<long long>(ticks % 10000000));
    s += '.';
    s.append(b, static_cast<size_t>(digits));
  }
  return s;
}

int64_t Pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// Rounds the time of p to scale digits, carrying into the date.
void RoundTicks(DateTimeParts& p, int scale) {
  // The scale must be 0..7. At scale 3 the unit is 10000 ticks, so 23:59:59.9996 rounds to a full
  // day and becomes 00:00:00 on the next date.
  int64_t unit = Pow10(7 - scale);
  p.ticks = (p.ticks + unit / 2) / unit * unit;
  if (p.ticks >= kTicksPerDay) {
    p.ticks -= kTicksPerDay;
    ++p.days;
  }
}

// Text of the shape yyyy-mm-dd (or with / or .) that still is no date has a
// field out of range.
bool DateShaped(const std::string& s) {
  // Looks only at the start of the text, so a valid date followed by a bad time matches as well.
  // The lambdas advance i as they match, and && stops at the first part that fails.
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n >= min;
  };
  auto separator = [&] { return i < s.size() && (s[i] == '-' || s[i] == '/' || s[i] == '.') && ++i; };
  return digits(4, 4) && separator() && digits(1, 2) && separator() && digits(1, 2);
}

// Picks the error number and message by target type. The datetime test has to precede the general
// date test, which those two kinds would also satisfy.
[[noreturn]] void ConversionFailed(const Cell& in, const SqlType& t) {
  std::string shown = in.kind == Cell::Text ? Utf16ToUtf8(in.text) : "";
  // datetime and smalldatetime call a date they cannot hold out of range; the
  // newer date types fail the conversion.
  if ((t.kind == TypeKind::DateTime || t.kind == TypeKind::SmallDateTime) && DateShaped(shown))
    throw SqlError(242, 16, "The conversion of a varchar data type to a " + std::string(KindName(t.kind)) +
                                " data type resulted in an out-of-range value.");
  if (t.isDateTime())
    throw SqlError(241, 16, "Conversion failed when converting date and/or time from character string.");
  if (t.kind == TypeKind::UniqueIdentifier)
    throw SqlError(8169, 16, "Conversion failed when converting from a character string to uniqueidentifier.");
  if (t.isExactNumeric() || t.kind == TypeKind::Real || t.kind == TypeKind::Float)
    throw SqlError(8114, 16, "Error converting data type nvarchar to " + std::string(KindName(t.kind)) + ".");
  throw SqlError(245, 16, "Conversion failed when converting the nvarchar value '" + shown +
                              "' to data type " + KindName(t.kind) + ".");
}

// The message uses the full declaration, for example "decimal(10,2)", where ConversionFailed gives
// the bare kind name.
[[noreturn]] void Overflow(const SqlType& t) {
  throw SqlError(8115, 16, "Arithmetic overflow error converting expression to data type " + t.name() + ".");
}

// SQL Server names the value when an approximate number overflows an integer
// type (232) and when an integer overflows tinyint or smallint (220); text
// (number literals come as text) keeps the general message.
[[noreturn]] void IntegerOverflow(const Cell& in, const SqlType& t) {
  if (in.kind == Cell::Real) {
    char value[64];
    std::snprintf(value, sizeof value, "%f", in.d);
    throw SqlError(232, 16, "Arithmetic overflow error for type " + t.name() + ", value = " + value + ".");
  }
  if (in.kind == Cell::Integer && (t.kind == TypeKind::TinyInt || t.kind == TypeKind::SmallInt))
    throw SqlError(220, 16, "Arithmetic overflow error for data type " + t.name() + ", value = " + std::to_string(in.i) + ".");
  Overflow(t);
}

std::u16string NumberText(const Cell& in) {
  if (in.kind == Cell::Integer) return Utf8ToUtf16(std::to_string(in.i));
  char b[64];
  // Writes the shortest digits that read back to the same double, possibly with an exponent, which
  // ParseScaled accepts.
  auto r = std::to_chars(b, b + sizeof b, in.d);
  return Utf8ToUtf16(std::string(b, r.ptr));
}

DateTimeParts DateOf(const Cell& in, const SqlType& t) {
  if (in.kind != Cell::Text) {
    // Numbers convert to datetime as days since 1900-01-01.
    if (in.kind == Cell::Integer || in.kind == Cell::Real) {
      double v = in.kind == Cell::Integer ? static_cast<double>(in.i) : in.d;
      DateTimeParts p;
      // Rounding down keeps the time part positive for dates before 1900: -0.25 becomes day -1
      // plus 0.75, which is 1899-12-31 18:00.
      double day = std::floor(v);
      p.days = kDays1900 + static_cast<int64_t>(day);
      p.ticks = static_cast<int64_t>(std::llround((v - day) * kTicksPerDay));
      p.hasDate = p.hasTime = true;
      return p;
    }
    ConversionFailed(in, t);
  }
  auto p = ParseDateTime(in.text);
  if (!p) ConversionFailed(in, t);
  if (!p->hasDate) p->days = kDays1900;  // a bare time is on 1900-01-01
  return *p;
}

bool HasScaledTime(const SqlType& t) {
  return t.kind == TypeKind::Time || t.kind == TypeKind::DateTime2 || t.kind == TypeKind::DateTimeOffset;
}

// The storage text keeps seven fraction digits for time, datetime2 and
// datetimeoffset; `digits` shows fewer (the type's scale, as text conversion does).
Cell DateValue(const Cell& in, const SqlType& t, int digits = 7) {
  // Every case rounds to what its type can hold, carries into the date where needed, and writes
  // the storage text. An offset in the input is written only for datetimeoffset; the other types
  // keep the local date and time without adjusting them.
  DateTimeParts p = DateOf(in, t);
  switch (t.kind) {
    case TypeKind::Date:
      return Cell::str(Utf8ToUtf16(FormatDate(p.days)));
    case TypeKind::Time: {
      const int64_t days = p.days;
      RoundTicks(p, t.scale);
      // RoundTicks wraps a time that reaches midnight to 00:00:00. With the flag on, the changed
      // day shows that this happened and the time is put back to 24:00:00, which also lets a
      // stored day-end value convert to itself.
      if (gTimeKeepsDayEnd && p.days != days) p.ticks = kTicksPerDay;
      return Cell::str(Utf8ToUtf16(FormatTime(p.ticks, digits)));
    }
    case TypeKind::DateTime2:
      RoundTicks(p, t.scale);
      return Cell::str(Utf8ToUtf16(FormatDate(p.days) + " " + FormatTime(p.ticks, digits)));
    case TypeKind::DateTimeOffset: {
      RoundTicks(p, t.scale);
      // The sign is written separately, because an offset of -30 minutes divides to hour 0 and
      // would lose it.
      int o = std::abs(p.offset);
      std::string off = std::string(p.offset < 0 ? "-" : "+") + Format2(o / 60) + ":" + Format2(o % 60);
      return Cell::str(Utf8ToUtf16(FormatDate(p.days) + " " + FormatTime(p.ticks, digits) + " " + off));
    }
    case TypeKind::DateTime: {
      // 1/300 second ticks, shown as milliseconds .000, .003, .007
      int64_t ms = p.ticks / 10000;
      // Rounds milliseconds to the nearest 1/300 second: 4 ms gives (12 + 5) / 10 = 1 and 5 ms
      // gives 2. Converting back below with (t300 * 10 + 1) / 3 shows them as .003 and .007.
      int64_t t300 = (ms * 3 + 5) / 10;
      // 25920000 is the number of 1/300 seconds in a day, so 23:59:59.999 moves to midnight of the
      // next date. The range check follows because the carry can change the day.
      if (t300 >= 25920000) {
        t300 = 0;
        ++p.days;
      }
      if (p.days < DaysFromCivil(1753, 1, 1)) Overflow(t);
      p.ticks = (t300 * 10 + 1) / 3 * 10000;
      return Cell::str(Utf8ToUtf16(FormatDate(p.days) + " " + FormatTime(p.ticks, 3)));
    }
    default: {  // smalldatetime: to the minute, 1900-01-01 .. 2079-06-06
      // Adds half a minute and divides by the ticks of a minute, so 12:30:30 becomes 12:31. The
      // carry comes before the range check, and 2079-06-06 23:59:30 therefore overflows.
      int64_t minutes = (p.ticks + 300000000) / 600000000;
      if (minutes >= 1440) {
        minutes -= 1440;
        ++p.days;
      }
      if (p.days < kDays1900 || p.days > DaysFromCivil(2079, 6, 6)) Overflow(t);
      return Cell::str(Utf8ToUtf16(FormatDate(p.days) + " " + FormatTime(minutes * 600000000, 0)));
    }
  }
}

// Blob bytes are read as code page 1252 characters. Callers that want them as UTF-16 handle blobs
// before calling this.
std::u16string TextOf(const Cell& in) {
  switch (in.kind) {
    case Cell::Integer:
    case Cell::Real:
      return NumberText(in);
    case Cell::Text:
      return in.text;
    case Cell::Blob:
      return Cp1252ToUtf16(std::string(in.blob.begin(), in.blob.end()));
    default:
      return {};
  }
}

// Applies the source type's own text form, then the code page, then the length, in that order, so
// that the length is tested on the text really kept. from may be null when the source type is
// unknown.
Cell TextValue(const Cell& in, const SqlType& t, ConvertMode mode, const SqlType* from) {
  std::u16string s;
  if (from && ConversionDependsOnSource(*from, t) && in.kind == Cell::Text) {
    // Stored times carry seven fraction digits, but their text shows the declared scale: a time(3)
    // held as "10:20:30.1230000" becomes "10:20:30.123".
    s = DateValue(in, *from, from->scale).text;
  } else if (in.kind == Cell::Blob && t.isUnicodeText()) {
    // Reads the bytes as UTF-16, low byte first; an odd last byte is dropped.
    for (size_t k = 0; k + 1 < in.blob.size(); k += 2) s += static_cast<char16_t>(in.blob[k] | (in.blob[k + 1] << 8));
  } else {
    s = TextOf(in);
  }
  if (t.isAnsiText()) s = Cp1252ToUtf16(Utf16ToCp1252(s));  // keep only what the code page holds
  if (!t.isMax() && t.length > 0 && static_cast<int>(s.size()) > t.length) {
    // Surplus trailing spaces are cut silently even when storing: "abc  " fits varchar(3), while
    // "abcd" throws in Store mode and is cut to "abc" otherwise.
    bool onlySpaces = s.find_first_not_of(u' ', static_cast<size_t>(t.length)) == std::u16string::npos;
    if (mode == ConvertMode::Store && !onlySpaces)
      throw SqlError(2628, 16, "String or binary data would be truncated.");
    s.resize(static_cast<size_t>(t.length));
  }
  if ((t.kind == TypeKind::Char || t.kind == TypeKind::NChar) && static_cast<int>(s.size()) < t.length)
    s.append(static_cast<size_t>(t.length) - s.size(), u' ');
  return Cell::str(std::move(s));
}

// The bytes of a text depend on its source type: nchar-like text gives two bytes per unit, low
// byte first, and other text gives one code page byte per character. Without from, text is taken
// as the latter.
Cell BinaryValue(const Cell& in, const SqlType& t, ConvertMode mode, const SqlType* from) {
  std::vector<uint8_t> b;
  if (in.kind == Cell::Blob) {
    b = in.blob;
  } else if (from && ConversionDependsOnSource(*from, t) && in.kind == Cell::Text) {
    for (char16_t c : in.text) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  } else if (in.kind == Cell::Integer) {
    // Integers are written high byte first. A value within the int range keeps only its low four
    // bytes: 1 gives 00 00 00 01, while 5000000000 takes all eight.
    for (int k = 7; k >= 0; --k) b.push_back(static_cast<uint8_t>(in.i >> (8 * k)));
    if (in.i >= INT32_MIN && in.i <= INT32_MAX) b.erase(b.begin(), b.begin() + 4);
  } else {
    std::string s = Utf16ToCp1252(TextOf(in));
    b.assign(s.begin(), s.end());
  }
  if (!t.isMax() && t.length > 0 && static_cast<int>(b.size()) > t.length) {
    if (mode == ConvertMode::Store) throw SqlError(2628, 16, "String or binary data would be truncated.");
    b.resize(static_cast<size_t>(t.length));
  }
  if (t.kind == TypeKind::Binary && static_cast<int>(b.size()) < t.length) b.resize(static_cast<size_t>(t.length), 0);
  return Cell::bytes(std::move(b));
}

// Brings a GUID to 36 upper-case characters with dashes and no braces, whether it comes from text
// or from 16 bytes.
Cell GuidValue(const Cell& in, const SqlType& t) {
  std::u16string s = in.kind == Cell::Text ? in.text : u"";
  if (in.kind == Cell::Blob && in.blob.size() == 16) {
    // Byte positions in print order, with -1 for a dash. The first three groups are stored low
    // byte first, so leading bytes 33 22 11 00 print as 00112233; the last eight bytes print in
    // stored order.
    static const int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    std::string out;
    char b[4];
    for (int k : order) {
      if (k < 0) {
        out += '-';
        continue;
      }
      std::snprintf(b, sizeof b, "%02X", in.blob[static_cast<size_t>(k)]);
      out += b;
    }
    return Cell::str(Utf8ToUtf16(out));
  }
  if (s.size() == 38 && s.front() == u'{' && s.back() == u'}') s = s.substr(1, 36);
  // A blob of any length but 16 also fails here, since s is empty for it.
  if (s.size() != 36) ConversionFailed(in, t);
  for (size_t k = 0; k < 36; ++k) {
    char16_t& c = s[k];
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    // Fails both for a dash in the wrong place and for another character where a dash belongs.
    if (dash != (c == u'-')) ConversionFailed(in, t);
    if (dash) continue;
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - 32);
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) ConversionFailed(in, t);
  }
  return Cell::str(s);
}

// Gets a 64-bit value from any kind of cell, then checks it against the target's range. bigint
// needs no check at the end, as the value already fits.
Cell IntegerValue(const Cell& in, const SqlType& t) {
  int64_t v = 0;
  if (in.kind == Cell::Integer) {
    v = in.i;
  } else if (in.kind == Cell::Real) {
    if (!(in.d > -9.3e18 && in.d < 9.3e18)) IntegerOverflow(in, t);
    v = static_cast<int64_t>(in.d);
  } else {
    std::u16string s = TextOf(in);
    if (t.kind == TypeKind::Bit) {
      std::string u = ToLowerAscii(Utf16ToUtf8(s));
      if (u == "true") return Cell::integer(1);
      if (u == "false") return Cell::integer(0);
    }
    // This call settles whether the text is a number at all; its result is rounded and so is not
    // the answer for a fraction.
    auto scaled = ParseScaled(s, 0);
    // Text holding a fraction truncates (decimal values are kept as text).
    if (!scaled) ConversionFailed(in, t);
    // Reading six fraction digits and dividing them away truncates towards zero: "2.9" gives
    // 2900000 and then 2, where the call above gave 3. The second reading fails only for numbers
    // of more than 32 digits, and *scaled then goes on to fail the range check.
    auto exact = ParseScaled(s, 6);
    __int128 whole = exact ? *exact / 1000000 : *scaled;
    if (whole > INT64_MAX || whole < INT64_MIN) Overflow(t);
    v = static_cast<int64_t>(whole);
  }
  switch (t.kind) {
    case TypeKind::Bit: return Cell::integer(v != 0);
    case TypeKind::TinyInt: if (v < 0 || v > 255) IntegerOverflow(in, t); break;
    case TypeKind::SmallInt: if (v < INT16_MIN || v > INT16_MAX) IntegerOverflow(in, t); break;
    case TypeKind::Int: if (v < INT32_MIN || v > INT32_MAX) IntegerOverflow(in, t); break;
    default: break;
  }
  return Cell::integer(v);
}

Cell ExactValue(const Cell& in, const SqlType& t) {
  // Money types have a fixed scale of 4, whatever t.scale holds.
  int scale = t.isExactNumeric() && (t.kind == TypeKind::Money || t.kind == TypeKind::SmallMoney) ? 4 : t.scale;
  int precision = t.kind == TypeKind::Money ? 19 : t.kind == TypeKind::SmallMoney ? 10 : t.precision;
  std::optional<__int128> v;
  if (in.kind == Cell::Text) {
    v = ParseScaled(in.text, scale);
  } else if (in.kind == Cell::Integer) {
    v = ParseScaled(NumberText(in), scale);
  } else if (in.kind == Cell::Real) {
    char b[64];
    // 17 significant digits identify a double exactly. Any exponent in this text is handled by
    // ParseScaled.
    std::snprintf(b, sizeof b, "%.17g", in.d);
    v = ParseScaled(Utf8ToUtf16(b), scale);
  }
  if (!v) ConversionFailed(in, t);
  __int128 limit = 1;
  for (int k = 0; k < precision; ++k) limit *= 10;
  if (t.kind == TypeKind::Money) {
    // Money is limited by a 64-bit count of ten-thousandths, which gives a maximum of
    // 922337203685477.5807; smallmoney uses 32 bits and ends at 214748.3647.
    if (*v > INT64_MAX || *v < INT64_MIN) Overflow(t);
  } else if (t.kind == TypeKind::SmallMoney) {
    if (*v > INT32_MAX || *v < INT32_MIN) Overflow(t);
  } else if (*v >= limit || *v <= -limit) {
    throw SqlError(8115, 16, "Arithmetic overflow error converting " + std::string("numeric to data type numeric."));
  }
  return Cell::str(Utf8ToUtf16(FormatScaled(*v, scale)));
}

Cell FloatValue(const Cell& in, const SqlType& t) {
  double d;
  if (in.kind == Cell::Integer) {
    d = static_cast<double>(in.i);
  } else if (in.kind == Cell::Real) {
    d = in.d;
  } else {
    std::string s = Utf16ToUtf8(TextOf(in));
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    while (end && *end == ' ') ++end;
    // The empty text needs its own test, because strtod stops at its terminator and it would
    // otherwise pass as 0. Trailing spaces are allowed, other leftovers are not.
    if (s.empty() || !end || *end) ConversionFailed(in, t);
  }
  // Passing through float drops the digits that a real cannot hold.
  if (t.kind == TypeKind::Real) d = static_cast<float>(d);
  return Cell::real(d);
}

}  // namespace

// Tells when a cell alone is not enough and the source type must be given to ConvertValue: Unicode
// text to binary, times with a scale to text, and a known type to sql_variant. TextValue and
// BinaryValue ask the same question before they use from.
bool ConversionDependsOnSource(const SqlType& from, const SqlType& t) {
  const bool unicode = from.isUnicodeText() && from.kind != TypeKind::Xml;
  return (unicode && t.isBinary()) || (HasScaledTime(from) && t.isText()) ||
         (t.kind == TypeKind::SqlVariant && from.kind != TypeKind::SqlVariant);
}

namespace {

// The explicit length is needed because the text starts with a NUL; without it the view would be
// empty.
constexpr std::string_view kVariantMarker{"\0tds-variant\0", 13};

}  // namespace

Cell TypedVariant(const Cell& value, const SqlType& base) {
  // Types a variant cannot hold (SQL Server refuses them) keep the value as it is.
  if (value.isNull() || base.isMax() || base.kind == TypeKind::Text || base.kind == TypeKind::NText ||
      base.kind == TypeKind::Image || base.kind == TypeKind::Xml || base.rowVersion)
    return value;
  // The layout is marker, base type name, NUL, one byte for the cell kind, then the raw value.
  // VariantBase reads exactly this, so the two must change together.
  std::string tagged(kVariantMarker);
  tagged += base.name();
  tagged += '\0';
  tagged += static_cast<char>(value.kind);
  switch (value.kind) {
    case Cell::Integer: tagged.append(reinterpret_cast<const char*>(&value.i), sizeof value.i); break;
    case Cell::Real: tagged.append(reinterpret_cast<const char*>(&value.d), sizeof value.d); break;
    case Cell::Text: tagged.append(reinterpret_cast<const char*>(value.text.data()), 2 * value.text.size()); break;
    default: tagged.append(value.blob.begin(), value.blob.end()); break;
  }
  return Cell::bytes(std::vector<uint8_t>(tagged.begin(), tagged.end()));
}

// Undoes TypedVariant. A cell without the marker, or with a damaged header or a number of the
// wrong size, gives nullopt, and the caller goes on with the cell as it is.
std::optional<std::pair<SqlType, Cell>> VariantBase(const Cell& variant) {
  if (variant.kind != Cell::Blob) return std::nullopt;
  const std::string_view b(reinterpret_cast<const char*>(variant.blob.data()), variant.blob.size());
  if (!b.starts_with(kVariantMarker)) return std::nullopt;
  const size_t nameEnd = b.find('\0', kVariantMarker.size());
  // Makes sure that the kind byte exists. The data after it may be empty, as it is for an empty
  // string.
  if (nameEnd == std::string_view::npos || nameEnd + 1 >= b.size()) return std::nullopt;
  auto type = SqlType::parse(b.substr(kVariantMarker.size(), nameEnd - kVariantMarker.size()));
  if (!type) return std::nullopt;
  const std::string_view data = b.substr(nameEnd + 2);
  Cell value;
  switch (static_cast<Cell::Kind>(b[nameEnd + 1])) {
    case Cell::Integer:
      if (data.size() != sizeof value.i) return std::nullopt;
      value = Cell::integer(0);
      // Copied bytewise because the number can lie at any address in the blob.
      std::memcpy(&value.i, data.data(), sizeof value.i);
      break;
    case Cell::Real:
      if (data.size() != sizeof value.d) return std::nullopt;
      value = Cell::real(0);
      std::memcpy(&value.d, data.data(), sizeof value.d);
      break;
    case Cell::Text:
      value = Cell::str(std::u16string(data.size() / 2, u'\0'));
      std::memcpy(value.text.data(), data.data(), data.size() / 2 * 2);
      break;
    default: value = Cell::bytes(std::vector<uint8_t>(data.begin(), data.end())); break;
  }
  return std::make_pair(*type, std::move(value));
}

Cell ConvertValue(const Cell& in, const SqlType& t, ConvertMode mode, const SqlType* from) {
  // Null stays null for every target, so the converters below need not deal with it. A tagged
  // variant is converted next by calling this function again, with the type from the tag replacing
  // the one passed in from.
  if (in.isNull()) return in;
  // A variant converts as the value of its base type.
  if (t.kind != TypeKind::SqlVariant)
    if (auto typed = VariantBase(in)) return ConvertValue(typed->second, t, mode, &typed->first);
  if (t.isInteger()) return IntegerValue(in, t);
  if (t.kind == TypeKind::Real || t.kind == TypeKind::Float) return FloatValue(in, t);
  if (t.isExactNumeric()) return ExactValue(in, t);
  if (t.isDateTime()) return DateValue(in, t);
  if (t.isText()) return TextValue(in, t, mode, from);
  if (t.isBinary()) return BinaryValue(in, t, mode, from);
  if (t.kind == TypeKind::UniqueIdentifier) return GuidValue(in, t);
  // sql_variant keeps the value as it is, with the type it had where known
  return from && from->kind != TypeKind::SqlVariant ? TypedVariant(in, *from) : in;
}

}  // namespace tds

// SQL Server data types as the server declares them, and the values it keeps
// for them. SQLite stores every value in a form that keeps its exact SQL Server
// meaning (see README.md, "Storage forms").
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tds {

enum class TypeKind {
  Bit, TinyInt, SmallInt, Int, BigInt, Real, Float, Decimal, Numeric, Money, SmallMoney,
  Date, Time, DateTime, SmallDateTime, DateTime2, DateTimeOffset,
  Char, VarChar, NChar, NVarChar, Text, NText, Binary, VarBinary, Image,
  UniqueIdentifier, Xml, SqlVariant,
};

struct SqlType {
  static constexpr int kMax = -1;
  TypeKind kind = TypeKind::Int;
  int length = 0;     // characters (text) or bytes (binary); kMax for (max)
  int precision = 0;  // decimal and numeric
  int scale = 0;      // decimal and numeric; fraction digits of time, datetime2, datetimeoffset
  bool rowVersion = false;  // rowversion (timestamp): binary(8) that the server sets on every change

  // Canonical declaration, e.g. "decimal(18,4)", "nvarchar(max)".
  std::string name() const;
  // Parses a declaration such as "NVARCHAR ( 20 )" or "float(24)". In a CAST
  // (forCast) char and binary types without a length get 30, else 1.
  static std::optional<SqlType> parse(std::string_view text, bool forCast = false);

  bool isMax() const { return length == kMax; }
  bool isInteger() const;
  bool isExactNumeric() const;  // decimal, numeric, money, smallmoney
  bool isDateTime() const;
  bool isAnsiText() const;      // char, varchar, text
  bool isUnicodeText() const;   // nchar, nvarchar, ntext, xml
  bool isText() const { return isAnsiText() || isUnicodeText(); }
  bool isBinary() const;        // binary, varbinary, image
  bool operator==(const SqlType&) const = default;
};

// One value as the server holds it (a SQLite value).
struct Cell {
  enum Kind { Null, Integer, Real, Text, Blob } kind = Null;
  int64_t i = 0;
  double d = 0;
  std::u16string text;
  std::vector<uint8_t> blob;

  static Cell null() { return {}; }
  static Cell integer(int64_t v) { Cell c; c.kind = Integer; c.i = v; return c; }
  static Cell real(double v) { Cell c; c.kind = Real; c.d = v; return c; }
  static Cell str(std::u16string v) { Cell c; c.kind = Text; c.text = std::move(v); return c; }
  static Cell bytes(std::vector<uint8_t> v) { Cell c; c.kind = Blob; c.blob = std::move(v); return c; }
  bool isNull() const { return kind == Null; }
};

// A failed conversion, with the SQL Server error number and message.
class SqlError : public std::runtime_error {
 public:
  SqlError(int number, int severity, const std::string& message, int state = 1)
      : std::runtime_error(message), number(number), severity(severity), state(state) {}
  int number;
  int severity;
  int state;
};

// Converts a value to the storage form of type t. Explicit conversions (CAST)
// cut text and binary silently; stores (INSERT, UPDATE) refuse what would be cut.
// `from`, the value's declared type where known, decides what storage cannot
// tell: nvarchar becomes UTF-16LE bytes, and time, datetime2 and datetimeoffset
// show their own number of fraction digits as text.
enum class ConvertMode { Cast, Store };
Cell ConvertValue(const Cell& in, const SqlType& t, ConvertMode mode, const SqlType* from = nullptr);
// Whether a conversion to t depends on the value's declared type `from`.
bool ConversionDependsOnSource(const SqlType& from, const SqlType& t);

// A sql_variant keeps the type of the value it was made from (CAST(x AS
// sql_variant) of a typed x): SQLite holds it as a BLOB of a marker, the base
// type's declaration and the value's storage form, which the variant's wire
// form sends as that base type. A value of no known type stays as it is.
Cell TypedVariant(const Cell& value, const SqlType& base);
// The base type and value of a TypedVariant; nullopt for any other value.
std::optional<std::pair<SqlType, Cell>> VariantBase(const Cell& variant);

// The type SQL Server would give a value seen without any declaration.
SqlType InferredType(const Cell& c);

// Broken-down date and time, as parsed from and formatted to storage text.
struct DateTimeParts {
  int64_t days = 0;      // days since 0001-01-01
  int64_t ticks = 0;     // 100 ns units since midnight
  int offset = 0;        // minutes east of UTC
  bool hasDate = false, hasTime = false, hasOffset = false;
};
std::optional<DateTimeParts> ParseDateTime(std::u16string_view text);
// Process-wide (`--time-day-end`): a time that rounds up past 23:59:59.9999999
// becomes 24:00:00, as a server of another make sends it, not 00:00:00.
void SetTimeKeepsDayEnd(bool keeps);
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

// Exact decimal text "[-]digits[.digits]" as a scaled integer; nullopt when the
// text is no number or does not fit 38 digits.
std::optional<__int128> ParseScaled(std::u16string_view text, int scale);
std::string FormatScaled(__int128 v, int scale);

}  // namespace tds

/*
 * Encodes the tokens of a TDS response into a TdsWriter, laid out for the negotiated version. A
 * column's declared type first passes through wireType, which replaces types the client's version
 * lacks; typeInfo and value must both get that result and the same nullable flag, or the client
 * reads the row bytes wrongly. So colMetadata has to precede the rows and be given the same
 * columns. Tokens that carry a length are gathered in a separate body writer first, because the
 * length goes out ahead of the content.
 */
#include "TdsTokens.h"

#include <cmath>
#include <cstring>

#include "TdsText.h"

namespace tds {

// Sent with character types in column metadata and in variants alike, whatever collation the
// column itself has.
const uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

namespace {

// Many types have two bytes: a fixed one such as kInt4 for NOT NULL columns, and a nullable one
// such as kIntN that is followed by the size.
enum WireTypeByte : uint8_t {
  kImage = 0x22, kText = 0x23, kGuid = 0x24, kIntN = 0x26, kDateN = 0x28, kTimeN = 0x29,
  kDateTime2N = 0x2A, kDateTimeOffsetN = 0x2B, kInt1 = 0x30, kBit = 0x32, kInt2 = 0x34,
  kInt4 = 0x38, kDateTime4 = 0x3A, kFlt4 = 0x3B, kMoney = 0x3C, kDateTime = 0x3D, kFlt8 = 0x3E,
  kVariant = 0x62, kNText = 0x63, kBitN = 0x68, kDecimalN = 0x6A, kNumericN = 0x6C, kFltN = 0x6D,
  kMoneyN = 0x6E, kDateTimeN = 0x6F, kMoney4 = 0x7A, kInt8 = 0x7F, kBigVarBinary = 0xA5,
  kBigVarChar = 0xA7, kBigBinary = 0xAD, kBigChar = 0xAF, kNVarChar = 0xE7, kNChar = 0xEF,
  kXml = 0xF1,
};

// The default covers bigint, float, money and datetime. Kinds without a fixed size must not be
// passed, as they would get 8 too.
int FixedSize(TypeKind k) {
  switch (k) {
    case TypeKind::Bit: case TypeKind::TinyInt: return 1;
    case TypeKind::SmallInt: return 2;
    case TypeKind::Int: case TypeKind::Real: case TypeKind::SmallMoney: case TypeKind::SmallDateTime: return 4;
    default: return 8;
  }
}

// Counts the sign byte plus the magnitude. Nine digits reach 999999999, which fits in 4 bytes,
// hence 5; 19 digits fit in 8 bytes, hence 9.
uint8_t DecimalBytes(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// Enough bytes for one day in units of the scale: 8640000 hundredths of a second fit in 3 bytes,
// 864000000 units at scale 4 need 4, and scale 7 needs 5.
int TimeBytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

int TextLengthOf(const SqlType& t) {
  // The dot counts as well: datetime2(3) takes 19 + 4 = 23 characters, while scale 0 has neither
  // dot nor digits.
  int fraction = t.scale > 0 ? t.scale + 1 : 0;
  switch (t.kind) {
    case TypeKind::Date: return 10;
    case TypeKind::Time: return 8 + fraction;
    case TypeKind::DateTime2: return 19 + fraction;
    default: return 26 + fraction;  // datetimeoffset
  }
}

// Storage text of a date/time value shown with the type's own fraction digits.
std::u16string TrimFraction(const std::u16string& stored, int scale) {
  size_t dot = stored.find(u'.');
  if (dot == std::u16string::npos) return stored;
  size_t end = dot + 1;
  while (end < stored.size() && stored[end] >= u'0' && stored[end] <= u'9') ++end;
  // Expects at least scale digits to be stored. At scale 3, "12:30:00.1234567 +02:00" becomes
  // "12:30:00.123 +02:00"; at scale 0 the dot goes too. What follows the digits, such as an
  // offset, is kept.
  std::u16string out = stored.substr(0, scale > 0 ? dot + 1 + static_cast<size_t>(scale) : dot);
  return out + stored.substr(end);
}

// Writes the low n bytes, lowest first. Negative numbers cast to uint64_t keep their two's
// complement form, so -1 with n = 2 gives FF FF.
void PutLe(TdsWriter& w, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) w.u8(static_cast<uint8_t>(v >> (8 * i)));
}

void GuidBytes(TdsWriter& w, const std::u16string& s) {
  uint8_t b[16];
  std::string hex;
  for (char16_t c : s)
    if (c != u'-') hex += static_cast<char>(c);
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(std::stoi(hex.substr(static_cast<size_t>(2 * i), 2), nullptr, 16));
  // The first three groups of a GUID travel little-endian and the rest in text order:
  // 00112233-4455-6677 starts as 33 22 11 00 55 44 77 66. The text must hold 32 hex digits besides
  // the dashes.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i : order) w.u8(b[i]);
}

}  // namespace

// The steps build on each other, from the newest types to the oldest, and each looks at the result
// so far. A type the version knows comes back unchanged. Replacing the type also changes how
// value() encodes the cell, which it converts when its storage form no longer fits.
SqlType TokenWriter::wireType(const SqlType& t) const {
  SqlType w = t;
  if (version_ < kTds73A && (t.kind == TypeKind::Date || t.kind == TypeKind::Time ||
                             t.kind == TypeKind::DateTime2 || t.kind == TypeKind::DateTimeOffset)) {
    w = SqlType{TypeKind::NVarChar, TextLengthOf(t), 0, 0};
  }
  if (!v71()) {  // SQL Server 2000 shows TDS 7.0 clients these 7.1 types in older ones
    // The largest bigint, 9223372036854775807, has 19 digits, so decimal(19,0) holds the whole
    // range.
    if (w.kind == TypeKind::BigInt) w = SqlType{TypeKind::Decimal, 0, 19, 0};
    if (w.kind == TypeKind::SqlVariant) w = SqlType{TypeKind::NVarChar, 4000};
  }
  // The max types and xml need 7.2; earlier clients get the text, ntext and image types, which use
  // a text pointer instead of chunks.
  if (!v72()) {
    if (w.kind == TypeKind::VarChar && w.isMax()) w = SqlType{TypeKind::Text};
    if ((w.kind == TypeKind::NVarChar && w.isMax()) || w.kind == TypeKind::Xml) w = SqlType{TypeKind::NText};
    if (w.kind == TypeKind::VarBinary && w.isMax()) w = SqlType{TypeKind::Image};
  }
  return w;
}

// t is the wire type and decides the layout; c supplies only the nullable flag and the table name.
void TokenWriter::typeInfo(const ColumnInfo& c, const SqlType& t) {
  bool n = c.nullable;
  // Serves all types of fixed size, not just integers. A nullable smallint gives 26 02, a NOT NULL
  // one just 34, and value() writes a length byte only in the first case.
  auto intType = [&](uint8_t fixed) {
    if (n) {
      w_.u8(t.kind == TypeKind::Bit ? kBitN : (t.kind == TypeKind::Real || t.kind == TypeKind::Float) ? kFltN
                                     : (t.kind == TypeKind::Money || t.kind == TypeKind::SmallMoney) ? kMoneyN
                                     : (t.kind == TypeKind::DateTime || t.kind == TypeKind::SmallDateTime) ? kDateTimeN
                                                                                                            : kIntN);
      w_.u8(static_cast<uint8_t>(FixedSize(t.kind)));
    } else {
      w_.u8(fixed);
    }
  };
  auto collation = [&] {
    if (v71()) w_.raw(kCollation, 5);
  };
  // From 7.2 on, a count of name parts comes first; the name is sent as a single part.
  auto tableName = [&] {
    if (v72()) {
      w_.u8(1);
      w_.usVarchar(c.table);
    } else {
      w_.usVarchar(c.table);
    }
  };
  switch (t.kind) {
    case TypeKind::Bit: intType(kBit); break;
    case TypeKind::TinyInt: intType(kInt1); break;
    case TypeKind::SmallInt: intType(kInt2); break;
    case TypeKind::Int: intType(kInt4); break;
    case TypeKind::BigInt: intType(kInt8); break;
    case TypeKind::Real: intType(kFlt4); break;
    case TypeKind::Float: intType(kFlt8); break;
    case TypeKind::Money: intType(kMoney); break;
    case TypeKind::SmallMoney: intType(kMoney4); break;
    case TypeKind::DateTime: intType(kDateTime); break;
    case TypeKind::SmallDateTime: intType(kDateTime4); break;
    case TypeKind::Decimal:
    case TypeKind::Numeric:
      w_.u8(t.kind == TypeKind::Decimal ? kDecimalN : kNumericN);
      w_.u8(DecimalBytes(t.precision));
      w_.u8(static_cast<uint8_t>(t.precision));
      w_.u8(static_cast<uint8_t>(t.scale));
      break;
    case TypeKind::Date: w_.u8(kDateN); break;
    case TypeKind::Time:
    case TypeKind::DateTime2:
    case TypeKind::DateTimeOffset:
      w_.u8(t.kind == TypeKind::Time ? kTimeN : t.kind == TypeKind::DateTime2 ? kDateTime2N : kDateTimeOffsetN);
      w_.u8(static_cast<uint8_t>(t.scale));
      break;
    case TypeKind::Char:
    case TypeKind::VarChar:
      w_.u8(t.kind == TypeKind::Char ? kBigChar : kBigVarChar);
      // The length 0xFFFF marks a max type and tells the client to expect the chunked form that
      // plp() writes.
      w_.u16(t.isMax() ? 0xFFFF : static_cast<uint16_t>(t.length));
      collation();
      break;
    case TypeKind::NChar:
    case TypeKind::NVarChar:
      w_.u8(t.kind == TypeKind::NChar ? kNChar : kNVarChar);
      // The type's length counts characters but the wire counts bytes: nvarchar(50) sends 100.
      w_.u16(t.isMax() ? 0xFFFF : static_cast<uint16_t>(t.length * 2));
      collation();
      break;
    case TypeKind::Binary:
    case TypeKind::VarBinary:
      w_.u8(t.kind == TypeKind::Binary ? kBigBinary : kBigVarBinary);
      w_.u16(t.isMax() ? 0xFFFF : static_cast<uint16_t>(t.length));
      break;
    case TypeKind::Text:
    case TypeKind::NText:
    case TypeKind::Image:
      w_.u8(t.kind == TypeKind::Text ? kText : t.kind == TypeKind::NText ? kNText : kImage);
      w_.u32(t.kind == TypeKind::NText ? 0x7FFFFFFE : 0x7FFFFFFF);
      if (t.kind != TypeKind::Image) collation();
      tableName();
      break;
    case TypeKind::UniqueIdentifier:
      w_.u8(kGuid);
      w_.u8(16);
      break;
    case TypeKind::Xml:
      w_.u8(kXml);
      w_.u8(0);  // no schema collection
      break;
    case TypeKind::SqlVariant:
      w_.u8(kVariant);
      w_.u32(8016);
      break;
  }
}

void TokenWriter::colMetadata(const std::vector<ColumnInfo>& cols) {
  w_.u8(kTokColMetadata);
  w_.u16(static_cast<uint16_t>(cols.size()));
  for (const auto& c : cols) {
    // A row version is user type 80 (timestamp) and read-only.
    const uint16_t userType = c.type.rowVersion ? 80 : 0;
    // The user type widened from two bytes to four in 7.2, so a wrong choice here would shift
    // everything after it.
    if (v72()) w_.u32(userType); else w_.u16(userType);
    uint16_t flags = c.type.rowVersion ? 0x0000 : 0x0008;  // updatable: read-only, or unknown
    if (c.nullable) flags |= 0x0001;
    if (c.identity) flags |= 0x0010;
    w_.u16(flags);
    typeInfo(c, wireType(c.type));
    w_.bVarchar(c.name);
  }
}

// Writes the total length, the data as a single chunk and a zero chunk as terminator. Three bytes
// give a u64 3, a u32 3, the bytes and a u32 0. Empty data gets no chunk, because a zero length
// would already end the value. NULL is left to the callers, who send a total of all ones.
void TokenWriter::plp(const uint8_t* p, size_t n) {
  w_.u64(n);
  if (n) {
    w_.u32(static_cast<uint32_t>(n));
    w_.raw(p, n);
  }
  w_.u32(0);
}

void TokenWriter::value(const ColumnInfo& c, const SqlType& t, const Cell& in) {
  const bool isNull = in.isNull();
  // Values whose storage form does not match the type (an expression typed by
  // a CAST, a value written without the server's conversion) are converted first.
  Cell conv;
  const Cell* v = &in;
  // Differs from t when wireType replaced the type. The text branch needs it to see that an
  // nvarchar really carries a date or time.
  const SqlType& declared = c.type;
  bool wantText = t.isText() || t.isDateTime() || t.isExactNumeric() || t.kind == TypeKind::UniqueIdentifier;
  if (!isNull && t.kind != TypeKind::SqlVariant &&
      ((wantText && in.kind != Cell::Text) || (t.isBinary() && in.kind != Cell::Blob) ||
       (t.isInteger() && in.kind != Cell::Integer) ||
       ((t.kind == TypeKind::Real || t.kind == TypeKind::Float) && in.kind != Cell::Real))) {
    conv = ConvertValue(in, t, ConvertMode::Cast);
    v = &conv;
  }
  switch (t.kind) {
    case TypeKind::Bit: case TypeKind::TinyInt: case TypeKind::SmallInt: case TypeKind::Int: case TypeKind::BigInt: {
      int size = FixedSize(t.kind);
      // In a nullable column a zero length byte means NULL. A NOT NULL column has no length byte,
      // so a NULL cell there could not be expressed.
      if (c.nullable) w_.u8(isNull ? 0 : static_cast<uint8_t>(size));
      if (!isNull) PutLe(w_, static_cast<uint64_t>(v->i), size);
      return;
    }
    case TypeKind::Real: case TypeKind::Float: {
      int size = FixedSize(t.kind);
      if (c.nullable) w_.u8(isNull ? 0 : static_cast<uint8_t>(size));
      if (isNull) return;
      if (size == 4) {
        float f = static_cast<float>(v->d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        w_.u32(bits);
      } else {
        uint64_t bits;
        std::memcpy(&bits, &v->d, 8);
        w_.u64(bits);
      }
      return;
    }
    case TypeKind::Money: case TypeKind::SmallMoney: {
      int size = FixedSize(t.kind);
      if (c.nullable) w_.u8(isNull ? 0 : static_cast<uint8_t>(size));
      if (isNull) return;
      // Money is a count of ten-thousandths: 1.5 becomes 15000. Text that does not parse is sent
      // as 0.
      auto scaled = ParseScaled(v->text, 4);
      int64_t m = scaled ? static_cast<int64_t>(*scaled) : 0;
      if (size == 4) {
        w_.u32(static_cast<uint32_t>(m));
      } else {
        // The eight-byte form sends its high half first, each half little-endian, so 15000 goes
        // out as 00 00 00 00 98 3A 00 00. A plain u64 would swap the halves.
        w_.u32(static_cast<uint32_t>(static_cast<uint64_t>(m) >> 32));
        w_.u32(static_cast<uint32_t>(m));
      }
      return;
    }
    case TypeKind::Decimal: case TypeKind::Numeric: {
      if (isNull) { w_.u8(0); return; }
      auto scaled = ParseScaled(v->text, t.scale);
      __int128 x = scaled ? *scaled : 0;
      uint8_t bytes = DecimalBytes(t.precision);
      w_.u8(bytes);
      // The sign is a byte of its own, 1 for zero and above, followed by the magnitude. For
      // decimal(9,2), -12.34 is sent as 05 00 D2 04 00 00.
      w_.u8(x < 0 ? 0 : 1);
      unsigned __int128 u = x < 0 ? static_cast<unsigned __int128>(-x) : static_cast<unsigned __int128>(x);
      for (int i = 0; i < bytes - 1; ++i) w_.u8(static_cast<uint8_t>(u >> (8 * i)));
      return;
    }
    case TypeKind::DateTime: case TypeKind::SmallDateTime: {
      int size = FixedSize(t.kind);
      if (c.nullable) w_.u8(isNull ? 0 : static_cast<uint8_t>(size));
      if (isNull) return;
      auto p = ParseDateTime(v->text);
      DateTimeParts d = p ? *p : DateTimeParts{};
      // The wire counts days from 1900-01-01. Earlier dates give a negative number, which the cast
      // to uint32_t below keeps in two's complement.
      int64_t days = d.days - DaysFromCivil(1900, 1, 1);
      if (size == 4) {
        w_.u16(static_cast<uint16_t>(days));
        // Ticks are 100 ns long, so 600000000 make a minute. The division drops the seconds
        // without rounding.
        w_.u16(static_cast<uint16_t>(d.ticks / 600000000));
      } else {
        int64_t ms = d.ticks / 10000;
        w_.u32(static_cast<uint32_t>(days));
        // datetime counts 1/300 second, and the 5 rounds to the nearest unit: 7 ms gives (21 + 5)
        // / 10 = 2.
        w_.u32(static_cast<uint32_t>((ms * 3 + 5) / 10));
      }
      return;
    }
    case TypeKind::Date: case TypeKind::Time: case TypeKind::DateTime2: case TypeKind::DateTimeOffset: {
      if (isNull) { w_.u8(0); return; }
      auto p = ParseDateTime(v->text);
      DateTimeParts d = p ? *p : DateTimeParts{};
      if (t.kind == TypeKind::DateTimeOffset) {  // on the wire in UTC
        d.ticks -= static_cast<int64_t>(d.offset) * 600000000;
        // Taking off the offset can cross midnight, so the time is brought back into one day:
        // 01:00 at +02:00 becomes 23:00 of the day before.
        if (d.ticks < 0) { d.ticks += 864000000000LL; --d.days; }
        if (d.ticks >= 864000000000LL) { d.ticks -= 864000000000LL; ++d.days; }
      }
      int timeBytes = t.kind == TypeKind::Date ? 0 : TimeBytes(t.scale);
      // The date takes 3 bytes and the offset 2, so datetimeoffset(7) has 5 + 3 + 2 = 10 and
      // datetime2(3) has 4 + 3 = 7.
      int total = timeBytes + (t.kind == TypeKind::Time ? 0 : 3) + (t.kind == TypeKind::DateTimeOffset ? 2 : 0);
      w_.u8(static_cast<uint8_t>(total));
      if (timeBytes) {
        int64_t unit = 1;
        // Gives the ticks per unit of the scale: at scale 3 it is 10000, one millisecond. Finer
        // digits are cut off by the division.
        for (int k = t.scale; k < 7; ++k) unit *= 10;
        PutLe(w_, static_cast<uint64_t>(d.ticks / unit), timeBytes);
      }
      // Unlike datetime above, the day count is not shifted to 1900.
      if (t.kind != TypeKind::Time) PutLe(w_, static_cast<uint64_t>(d.days), 3);
      if (t.kind == TypeKind::DateTimeOffset) w_.u16(static_cast<uint16_t>(d.offset));
      return;
    }
    case TypeKind::Char: case TypeKind::VarChar: case TypeKind::NChar: case TypeKind::NVarChar: {
      std::string bytes;
      if (!isNull) {
        std::u16string s = v->text;
        // Happens when an older client gets a date or time as text: the stored fraction is cut to
        // the declared scale, matching the length that TextLengthOf announced.
        if (declared.isDateTime()) s = TrimFraction(s, declared.scale);
        if (t.isAnsiText()) {
          bytes = Utf16ToCp1252(s);
        } else {
          bytes.resize(s.size() * 2);
          for (size_t k = 0; k < s.size(); ++k) {
            // Splitting each unit by hand gives little-endian bytes whatever the machine's byte
            // order.
            bytes[2 * k] = static_cast<char>(s[k] & 0xFF);
            bytes[2 * k + 1] = static_cast<char>(s[k] >> 8);
          }
        }
      }
      // The NULL mark depends on the form: all ones in the 8-byte total for max types, 0xFFFF in
      // the 2-byte length otherwise. An empty string has length 0 and so stays distinct from NULL.
      if (t.isMax()) {
        if (isNull) w_.u64(~0ULL);
        else plp(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      } else if (isNull) {
        w_.u16(0xFFFF);
      } else {
        w_.u16(static_cast<uint16_t>(bytes.size()));
        w_.raw(bytes.data(), bytes.size());
      }
      return;
    }
    case TypeKind::Binary: case TypeKind::VarBinary: {
      if (t.isMax()) {
        if (isNull) w_.u64(~0ULL);
        else plp(v->blob.data(), v->blob.size());
      } else if (isNull) {
        w_.u16(0xFFFF);
      } else {
        w_.u16(static_cast<uint16_t>(v->blob.size()));
        w_.raw(v->blob);
      }
      return;
    }
    case TypeKind::Text: case TypeKind::NText: case TypeKind::Image: case TypeKind::Xml: {
      std::string bytes;
      if (!isNull) {
        if (t.kind == TypeKind::Image) {
          bytes.assign(v->blob.begin(), v->blob.end());
        } else if (t.kind == TypeKind::Text) {
          bytes = Utf16ToCp1252(v->text);
        } else {
          for (char16_t ch : v->text) {
            bytes += static_cast<char>(ch & 0xFF);
            bytes += static_cast<char>(ch >> 8);
          }
        }
      }
      if (t.kind == TypeKind::Xml) {
        if (isNull) w_.u64(~0ULL);
        else plp(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return;
      }
      // NULL is a text pointer of length zero; no pointer, time stamp or data follows it.
      if (isNull) { w_.u8(0); return; }
      w_.u8(16);
      for (int k = 0; k < 16; ++k) w_.u8(0xAB);  // text pointer
      for (int k = 0; k < 8; ++k) w_.u8(0);      // time stamp
      w_.u32(static_cast<uint32_t>(bytes.size()));
      w_.raw(bytes.data(), bytes.size());
      return;
    }
    case TypeKind::UniqueIdentifier:
      if (isNull) { w_.u8(0); return; }
      w_.u8(16);
      GuidBytes(w_, v->text);
      return;
    case TypeKind::SqlVariant: {
      // A total length of zero is the variant's NULL, so the code below deals with real values
      // only.
      if (isNull) { w_.u32(0); return; }
      TdsWriter body;
      // When the value carries its own base type, that type is sent. Otherwise the storage kind
      // picks one below: integer, float, nvarchar or varbinary.
      if (auto typed = VariantBase(*v)) {
        typedVariant(body, typed->first, typed->second);
        w_.u32(static_cast<uint32_t>(body.size()));
        w_.raw(body.bytes());
        return;
      }
      switch (v->kind) {
        case Cell::Integer:
          if (v->i >= INT32_MIN && v->i <= INT32_MAX) {
            body.u8(kInt4); body.u8(0); body.u32(static_cast<uint32_t>(v->i));
          } else {
            body.u8(kInt8); body.u8(0); body.u64(static_cast<uint64_t>(v->i));
          }
          break;
        case Cell::Real: {
          uint64_t bits;
          std::memcpy(&bits, &v->d, 8);
          body.u8(kFlt8); body.u8(0); body.u64(bits);
          break;
        }
        case Cell::Text:
          // The 7 is the size of the properties: five collation bytes and the two-byte maximum
          // length. That maximum of 8000 bytes equals 4000 UTF-16 units, which is why the text is
          // cut there.
          body.u8(kNVarChar); body.u8(7); body.raw(kCollation, 5);
          body.u16(8000);
          body.utf16(v->text.substr(0, 4000));
          break;
        default:
          body.u8(kBigVarBinary); body.u8(2); body.u16(8000);
          body.raw(v->blob.data(), std::min<size_t>(v->blob.size(), 8000));
          break;
      }
      w_.u32(static_cast<uint32_t>(body.size()));
      w_.raw(body.bytes());
      return;
    }
  }
}

// A variant's base type, its properties and the value without its length
// prefix (the variant's own length covers it).
void TokenWriter::typedVariant(TdsWriter& body, const SqlType& base, const Cell& v) {
  // Encodes the value through value() into a scratch writer. Declaring the column nullable
  // guarantees a length prefix of known size, which is stripped at the end. The base must not be a
  // max type, whose prefix is longer than the two sizes handled here.
  ColumnInfo c;
  c.type = base;
  c.nullable = true;
  TdsWriter typed;
  TokenWriter(typed, version_).value(c, base, v);
  size_t prefix = 1;  // the length byte of nullable fixed types, decimals, dates and times, GUIDs
  uint8_t baseType = 0;
  Bytes props;
  auto maxLength = [&](int n) { props.push_back(static_cast<uint8_t>(n)); props.push_back(static_cast<uint8_t>(n >> 8)); };
  switch (base.kind) {
    case TypeKind::Bit: baseType = kBit; break;
    case TypeKind::TinyInt: baseType = kInt1; break;
    case TypeKind::SmallInt: baseType = kInt2; break;
    case TypeKind::Int: baseType = kInt4; break;
    case TypeKind::BigInt: baseType = kInt8; break;
    case TypeKind::Real: baseType = kFlt4; break;
    case TypeKind::Float: baseType = kFlt8; break;
    case TypeKind::Money: baseType = kMoney; break;
    case TypeKind::SmallMoney: baseType = kMoney4; break;
    case TypeKind::DateTime: baseType = kDateTime; break;
    case TypeKind::SmallDateTime: baseType = kDateTime4; break;
    case TypeKind::UniqueIdentifier: baseType = kGuid; break;
    case TypeKind::Date: baseType = kDateN; break;
    case TypeKind::Decimal: case TypeKind::Numeric:
      baseType = base.kind == TypeKind::Decimal ? kDecimalN : kNumericN;
      props = {static_cast<uint8_t>(base.precision), static_cast<uint8_t>(base.scale)};
      break;
    case TypeKind::Time: case TypeKind::DateTime2: case TypeKind::DateTimeOffset:
      baseType = base.kind == TypeKind::Time ? kTimeN : base.kind == TypeKind::DateTime2 ? kDateTime2N : kDateTimeOffsetN;
      props = {static_cast<uint8_t>(base.scale)};
      break;
    case TypeKind::Char: case TypeKind::VarChar: case TypeKind::NChar: case TypeKind::NVarChar:
      baseType = base.kind == TypeKind::Char ? kBigChar : base.kind == TypeKind::VarChar ? kBigVarChar
               : base.kind == TypeKind::NChar ? kNChar : kNVarChar;
      props.assign(kCollation, kCollation + 5);
      maxLength(base.isUnicodeText() ? 2 * base.length : base.length);
      // These types have a two-byte length in value(), not the single byte assumed above.
      prefix = 2;
      break;
    default:  // binary and varbinary (TypedVariant keeps no other type)
      baseType = base.kind == TypeKind::Binary ? kBigBinary : kBigVarBinary;
      maxLength(base.length);
      prefix = 2;
      break;
  }
  body.u8(baseType);
  body.u8(static_cast<uint8_t>(props.size()));
  body.raw(props);
  // For the int 5 the scratch holds 04 05 00 00 00, and the body becomes 38 00 05 00 00 00: type,
  // no properties, value.
  body.raw(typed.bytes().data() + prefix, typed.size() - prefix);
}

void TokenWriter::row(const std::vector<ColumnInfo>& cols, const std::vector<Cell>& cells) {
  bool anyNull = false;
  for (const auto& c : cells) anyNull = anyNull || c.isNull();
  // From 7.3B on, a row with a NULL uses the compressed form, where a bitmap names the NULL
  // columns and their values are left out. Rows without a NULL stay plain, as the bitmap would
  // only add bytes.
  if (anyNull && version_ >= kTds73B) {
    w_.u8(kTokNbcRow);
    size_t at = w_.size();
    // One bit per column, rounded up to whole bytes and lowest bit first. With ten columns and
    // only the last one NULL, the two bytes are 00 02.
    w_.bytes().resize(at + (cols.size() + 7) / 8, 0);
    for (size_t i = 0; i < cols.size(); ++i)
      if (cells[i].isNull()) w_.bytes()[at + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    for (size_t i = 0; i < cols.size(); ++i)
      if (!cells[i].isNull()) value(cols[i], wireType(cols[i].type), cells[i]);
    return;
  }
  // Here each NULL is marked by value() in its type's own way.
  w_.u8(kTokRow);
  for (size_t i = 0; i < cols.size(); ++i) value(cols[i], wireType(cols[i].type), cells[i]);
}

// The caller chooses the token, as the DONE variants share one layout. Before 7.2 only the low 32
// bits of the row count are sent.
void TokenWriter::done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rowCount) {
  w_.u8(token);
  w_.u16(status);
  w_.u16(curCmd);
  if (v72()) w_.u64(rowCount); else w_.u32(static_cast<uint32_t>(rowCount));
}

// Errors and informational messages have the same body and differ in the token byte alone. The
// line number has four bytes from 7.2 on and two before.
void TokenWriter::message(bool error, int32_t number, uint8_t state, uint8_t severity, std::u16string_view text,
                          std::u16string_view server, std::u16string_view proc, int32_t line) {
  TdsWriter body;
  body.u32(static_cast<uint32_t>(number));
  body.u8(state);
  body.u8(severity);
  body.usVarchar(text);
  body.bVarchar(server);
  body.bVarchar(proc);
  if (v72()) body.u32(static_cast<uint32_t>(line)); else body.u16(static_cast<uint16_t>(line));
  w_.u8(error ? kTokError : kTokInfo);
  w_.u16(static_cast<uint16_t>(body.size()));
  w_.raw(body.bytes());
}

void TokenWriter::tabName(const std::vector<std::vector<std::u16string>>& tables) {
  TdsWriter body;
  for (const auto& parts : tables) {
    // From 7.1 on the parts are sent separately after their count, so a dot inside a name is not
    // ambiguous. For 7.0 the parts dbo and t are joined to "dbo.t".
    if (v71()) {
      body.u8(static_cast<uint8_t>(parts.size()));
      for (const auto& part : parts) body.usVarchar(part);
    } else {
      std::u16string joined;
      for (const auto& part : parts) joined += (joined.empty() ? u"" : u".") + part;
      body.usVarchar(joined);
    }
  }
  w_.u8(kTokTabName);
  w_.u16(static_cast<uint16_t>(body.size()));
  w_.raw(body.bytes());
}

void TokenWriter::colInfo(const std::vector<ColumnOrigin>& columns) {
  TdsWriter body;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Columns are numbered from 1, in the order of the result set.
    body.u8(static_cast<uint8_t>(i + 1));
    body.u8(columns[i].table);
    body.u8(columns[i].status);
    // The flag in the status byte tells the reader that a name follows, so the two must agree.
    if (columns[i].status & ColumnOrigin::kDifferentName) body.bVarchar(columns[i].baseName);
  }
  w_.u8(kTokColInfo);
  w_.u16(static_cast<uint16_t>(body.size()));
  w_.raw(body.bytes());
}

// The new value goes before the old one, and either may be empty. Each has a one-byte length,
// which limits it to 255 characters.
void TokenWriter::envChange(uint8_t type, std::u16string_view newValue, std::u16string_view oldValue) {
  TdsWriter body;
  body.u8(type);
  body.bVarchar(newValue);
  body.bVarchar(oldValue);
  w_.u8(kTokEnvChange);
  w_.u16(static_cast<uint16_t>(body.size()));
  w_.raw(body.bytes());
}

// The same token for values that are bytes and not text; their lengths count bytes.
void TokenWriter::envChangeBytes(uint8_t type, const Bytes& newValue, const Bytes& oldValue) {
  TdsWriter body;
  body.u8(type);
  body.bVarbyte(newValue);
  body.bVarbyte(oldValue);
  w_.u8(kTokEnvChange);
  w_.u16(static_cast<uint16_t>(body.size()));
  w_.raw(body.bytes());
}

void TokenWriter::returnStatus(int32_t value) {
  w_.u8(kTokReturnStatus);
  w_.u32(static_cast<uint32_t>(value));
}

// Describes one value and sends it at once, like a column and a row in one. It is declared
// nullable so that a NULL output parameter can be expressed, and the type description and the
// value share one wire type.
void TokenWriter::returnValue(uint16_t ordinal, std::u16string_view name, const SqlType& type, const Cell& v) {
  ColumnInfo c;
  c.type = type;
  c.nullable = true;
  w_.u8(kTokReturnValue);
  w_.u16(ordinal);
  w_.bVarchar(name);
  w_.u8(0x01);  // output parameter
  if (v72()) w_.u32(0); else w_.u16(0);  // user type
  w_.u16(0x0001);                          // nullable
  SqlType wire = wireType(type);
  typeInfo(c, wire);
  value(c, wire, v);
}

void TokenWriter::loginAck(std::u16string_view program, uint8_t major, uint8_t minor, uint16_t build) {
  TdsWriter body;
  body.u8(1);  // SQL_TSQL interface
  // The version is sent high byte first, unlike most numbers here: 0x74000004 goes out as 74 00 00
  // 04. The build number below follows the same order.
  body.u32be(version_);
  body.bVarchar(program);
  body.u8(major);
  body.u8(minor);
  body.u16be(build);
  w_.u8(kTokLoginAck);
  w_.u16(static_cast<uint16_t>(body.size()));
  w_.raw(body.bytes());
}

}  // namespace tds

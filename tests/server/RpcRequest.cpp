/*
 * Decodes the bytes of a TDS remote procedure call message into RpcCall values and can print such
 * a call as one line of text. ReadAllHeaders takes the header block at the front and reports the
 * offset where it ends; ParseRpcMessage walks the calls from a given offset. For each parameter a
 * ParamReader first reads the type description and then the value, because the type decides how
 * the value is laid out. Integers and floating-point numbers stay numeric in their cells, while
 * money, decimals, dates, times and GUIDs become text. Bytes that fail a format check end the
 * parse with a ProtocolError.
 */
#include "RpcRequest.h"

#include <cstdio>
#include <cstring>

#include "TdsText.h"
#include "TdsTokens.h"

namespace tds {

namespace {

// Stands in the length field of a PLP value that is NULL; the number one below it says that the
// total length is not known in advance.
constexpr uint64_t kPlpNull = ~0ULL;

// The codes that open a type description. Fixed types such as tInt4 imply their width, while
// nullable ones such as tIntN give a maximum width here and an actual length with each value.
enum TypeByte : uint8_t {
  tNull = 0x1F, tImage = 0x22, tText = 0x23, tGuid = 0x24, tVarBinary = 0x25, tIntN = 0x26, tVarChar = 0x27,
  tDateN = 0x28, tTimeN = 0x29, tDateTime2N = 0x2A, tDateTimeOffsetN = 0x2B, tBinary = 0x2D, tChar = 0x2F,
  tInt1 = 0x30, tBit = 0x32, tInt2 = 0x34, tInt4 = 0x38, tDateTime4 = 0x3A, tFlt4 = 0x3B, tMoney = 0x3C,
  tDateTime = 0x3D, tFlt8 = 0x3E, tDecimal = 0x37, tNumeric = 0x3F, tVariant = 0x62, tNText = 0x63,
  tBitN = 0x68, tDecimalN = 0x6A, tNumericN = 0x6C, tFltN = 0x6D, tMoneyN = 0x6E, tDateTimeN = 0x6F,
  tMoney4 = 0x7A, tInt8 = 0x7F, tBigVarBinary = 0xA5, tBigVarChar = 0xA7, tBigBinary = 0xAD, tBigChar = 0xAF,
  tNVarChar = 0xE7, tNChar = 0xEF, tXml = 0xF1, tTvp = 0xF3,
};

// The part of TYPE_INFO a value needs to be read.
struct TypeInfo {
  // Kept beside the SqlType because two wire types can share one: an int sent as tInt4 has no
  // length byte before its value, the same int sent as tIntN has one.
  uint8_t type = 0;
  uint32_t maxLength = 0;  // 0xFFFF for (max) types
  // The value comes in chunks; set for (max) types and for XML.
  bool plp = false;
  bool utf8 = false;  // 8-bit text under a UTF-8 collation
};

// The UTF-8 flag of a 5-byte collation (bit 26 of its first four bytes).
bool IsUtf8Collation(const uint8_t* collation) { return (collation[3] & 0x04) != 0; }

// 8-bit text as the collation it came with holds it: UTF-8, or code page 1252
// (the one code page this server keeps).
std::u16string EightBitText(const uint8_t* p, size_t n, bool utf8) {
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  return utf8 ? Utf8ToUtf16(text) : Cp1252ToUtf16(text);
}

// Reads n bytes, at most 8, as an unsigned little-endian number: E8 03 gives 0x03E8, which is
// 1000. Callers with signed values must cast to the signed type of the same width.
uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Copies the 16-bit units one by one without checking surrogate pairs. An odd byte count is
// refused, as the last unit would be half missing.
std::u16string FromUtf16Le(const Bytes& b) {
  if (b.size() % 2) throw ProtocolError("UTF-16 parameter value of odd length");
  std::u16string s(b.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

// Pads with zeros to at least the given width and never cuts: 7 at width 2 gives "07", 123 at
// width 2 stays "123".
std::string Digits(int64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*lld", width, static_cast<long long>(v));
  return b;
}

std::string DateText(int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return Digits(y, 4) + "-" + Digits(m, 2) + "-" + Digits(d, 2);
}

// A tick is 100 ns, so 10000000 make a second: 15000000 ticks give "00:00:01.5000000".
std::string TimeText(int64_t ticks) {
  int64_t secs = ticks / 10000000;
  return Digits(secs / 3600, 2) + ":" + Digits(secs / 60 % 60, 2) + ":" + Digits(secs % 60, 2) + "." +
         Digits(ticks % 10000000, 7);
}

Cell Text(const std::string& ascii) { return Cell::str(Utf8ToUtf16(ascii)); }

// The layout is an 8-byte total, then chunks with a 4-byte length each, ended by a chunk of length
// 0. An empty value still has that end mark, a NULL has not, so a NULL must return before the
// loop.
Bytes ReadPlp(TdsReader& r, bool& isNull) {
  uint64_t total = r.u64();
  isNull = total == kPlpNull;
  Bytes out;
  if (isNull) return out;
  for (;;) {
    uint32_t chunk = r.u32();
    if (chunk == 0) break;
    const uint8_t* p = r.take(chunk);
    out.insert(out.end(), p, p + chunk);
  }
  // A declared total has to match the bytes gathered; the mark for an unknown total accepts
  // whatever the chunks add up to.
  if (total != kPlpNull - 1 && total != out.size()) throw ProtocolError("PLP value length differs from its chunks");
  return out;
}

// Reads the parameters of one call from the shared message reader. Each read must stop exactly
// after its parameter, because the next byte is taken as the start of another parameter or as a
// batch flag. For a table, the type step leaves its columns in a member that the value step needs,
// so the two steps must stay paired.
class ParamReader {
 public:
  ParamReader(TdsReader& r, uint32_t version) : r_(r), version_(version) {}

  void read(RpcParam& p) {
    TypeInfo ti = typeInfo(p);
    readValue(p, ti);
  }

 private:
  void collation(TypeInfo& ti) {
    // Older versions send no collation; reading one anyway would swallow five bytes of what
    // follows. The utf8 flag then stays false, which means code page 1252.
    if (version_ >= kTds71) ti.utf8 = IsUtf8Collation(r_.take(5));
  }

  // Sets the SQL type and wire type on the parameter and returns what readValue needs for the
  // framing. Each case must consume all bytes of its description, since the value follows
  // directly.
  TypeInfo typeInfo(RpcParam& p) {
    TypeInfo ti;
    ti.type = p.wireType = r_.u8();
    SqlType& t = p.type;
    auto fixed = [&](TypeKind k) { t = SqlType{k}; };
    switch (ti.type) {
      // No type and no value bytes follow this code; readValue returns at once for it.
      case tNull: p.typeKnown = false; break;
      case tInt1: fixed(TypeKind::TinyInt); break;
      case tBit: fixed(TypeKind::Bit); break;
      case tInt2: fixed(TypeKind::SmallInt); break;
      case tInt4: fixed(TypeKind::Int); break;
      case tInt8: fixed(TypeKind::BigInt); break;
      case tFlt4: fixed(TypeKind::Real); break;
      case tFlt8: fixed(TypeKind::Float); break;
      case tMoney: fixed(TypeKind::Money); break;
      case tMoney4: fixed(TypeKind::SmallMoney); break;
      case tDateTime: fixed(TypeKind::DateTime); break;
      case tDateTime4: fixed(TypeKind::SmallDateTime); break;
      case tIntN: case tBitN: case tFltN: case tMoneyN: case tDateTimeN: {
        ti.maxLength = r_.u8();
        int n = static_cast<int>(ti.maxLength);
        // The maximum width chooses the SQL type: tIntN with 2 is a smallint. Other widths fall to
        // the largest type, and scalar then checks the length of the value itself.
        if (ti.type == tBitN) fixed(TypeKind::Bit);
        else if (ti.type == tIntN) fixed(n == 1 ? TypeKind::TinyInt : n == 2 ? TypeKind::SmallInt : n == 4 ? TypeKind::Int : TypeKind::BigInt);
        else if (ti.type == tFltN) fixed(n == 4 ? TypeKind::Real : TypeKind::Float);
        else if (ti.type == tMoneyN) fixed(n == 4 ? TypeKind::SmallMoney : TypeKind::Money);
        else fixed(n == 4 ? TypeKind::SmallDateTime : TypeKind::DateTime);
        break;
      }
      case tGuid: ti.maxLength = r_.u8(); fixed(TypeKind::UniqueIdentifier); break;
      case tDecimalN: case tNumericN: case tDecimal: case tNumeric: {
        ti.maxLength = r_.u8();
        t = SqlType{ti.type == tDecimalN || ti.type == tDecimal ? TypeKind::Decimal : TypeKind::Numeric};
        t.precision = r_.u8();
        t.scale = r_.u8();
        // Up to 38 digits fit the 128-bit integer that scalar builds, and the scale can't put more
        // digits after the point than the number has.
        if (t.precision < 1 || t.precision > 38 || t.scale > t.precision) throw ProtocolError("decimal parameter with bad precision or scale");
        break;
      }
      case tDateN: fixed(TypeKind::Date); break;
      case tTimeN: case tDateTime2N: case tDateTimeOffsetN:
        t = SqlType{ti.type == tTimeN ? TypeKind::Time : ti.type == tDateTime2N ? TypeKind::DateTime2 : TypeKind::DateTimeOffset};
        t.scale = r_.u8();
        // Values are scaled up to 100 ns ticks, which is seven decimal places, so a finer scale
        // has no form here.
        if (t.scale > 7) throw ProtocolError("time parameter with a scale above 7");
        break;
      case tBigVarChar: case tBigChar: case tNVarChar: case tNChar: case tBigVarBinary: case tBigBinary: {
        ti.maxLength = r_.u16();
        ti.plp = ti.maxLength == 0xFFFF;
        bool unicode = ti.type == tNVarChar || ti.type == tNChar;
        bool binary = ti.type == tBigVarBinary || ti.type == tBigBinary;
        if (!binary) collation(ti);
        TypeKind k = ti.type == tBigVarChar ? TypeKind::VarChar : ti.type == tBigChar ? TypeKind::Char
                   : ti.type == tNVarChar ? TypeKind::NVarChar : ti.type == tNChar ? TypeKind::NChar
                   : ti.type == tBigVarBinary ? TypeKind::VarBinary : TypeKind::Binary;
        // The wire counts bytes but SqlType counts characters for Unicode text: 100 bytes of
        // tNVarChar make an nvarchar of length 50. The mark 0xFFFF becomes kMax.
        int len = ti.plp ? SqlType::kMax : static_cast<int>(unicode ? ti.maxLength / 2 : ti.maxLength);
        // A declared length of 0, as may come with an empty string, becomes 1 because SQL types
        // have no zero length.
        t = SqlType{k, len == 0 ? 1 : len};
        break;
      }
      case tVarChar: case tChar: case tVarBinary: case tBinary:
        // These older codes have a one-byte length and no collation, so their text is read as code
        // page 1252.
        ti.maxLength = r_.u8();
        t = SqlType{ti.type == tVarChar ? TypeKind::VarChar : ti.type == tChar ? TypeKind::Char
                  : ti.type == tVarBinary ? TypeKind::VarBinary : TypeKind::Binary,
                    ti.maxLength == 0 ? 1 : static_cast<int>(ti.maxLength)};
        break;
      case tText: case tNText: case tImage:
        ti.maxLength = r_.u32();
        if (ti.type != tImage) collation(ti);
        fixed(ti.type == tText ? TypeKind::Text : ti.type == tNText ? TypeKind::NText : TypeKind::Image);
        break;
      case tXml:
        if (r_.u8()) {  // schema collection: database, owner, name
          // Name lengths count UTF-16 characters, hence the doubling. The first two have a
          // one-byte length, the third a two-byte one.
          r_.skip(r_.u8() * 2u);
          r_.skip(r_.u8() * 2u);
          r_.skip(r_.u16() * 2u);
        }
        ti.plp = true;
        fixed(TypeKind::Xml);
        break;
      case tVariant: ti.maxLength = r_.u32(); fixed(TypeKind::SqlVariant); break;
      case tTvp: tableTypeInfo(p); break;
      default: throw ProtocolError("unknown parameter type 0x" + Digits(ti.type, 2));
    }
    return ti;
  }

  // TVP_TYPE_INFO after the type byte: the type's name, the columns (or
  // 0xFFFF for a NULL table), optional ordering tokens, TVP_END.
  void tableTypeInfo(RpcParam& p) {
    // The flag is set only while column types are read. Refusing a table there also keeps a nested
    // one from replacing tableRowColumns_.
    if (tableColumns_) throw ProtocolError("table-valued parameter inside a table-valued parameter");
    TableValue tv;
    r_.skip(r_.u8() * 2u);  // database: always the current one
    std::string schema = Utf16ToUtf8(r_.utf16(r_.u8()));
    std::string name = Utf16ToUtf8(r_.utf16(r_.u8()));
    if (name.empty()) throw ProtocolError("table-valued parameter without a type name");
    tv.typeName = schema.empty() ? name : schema + "." + name;
    std::vector<std::pair<RpcParam, TypeInfo>> columns;
    uint16_t count = r_.u16();
    // A NULL table has no column list, but the token loops here and in tableRows still run and
    // p.table is still set, with no columns.
    if (count != 0xFFFF) {
      for (uint16_t i = 0; i < count; ++i) {
        r_.u32();  // user type
        uint16_t flags = r_.u16();
        RpcParam column;
        tableColumns_ = true;
        TypeInfo ti = typeInfo(column);
        tableColumns_ = false;
        if (ti.type == tNull || ti.type == tText || ti.type == tNText || ti.type == tImage)
          throw ProtocolError("table-valued parameter column of type 0x" + Digits(ti.type, 2));
        r_.skip(r_.u8() * 2u);  // column name: always empty
        tv.columns.push_back(column.type);
        // The flag 0x200 marks a column whose values are left out of the rows.
        tv.defaulted.push_back(flags & 0x200);
        columns.emplace_back(std::move(column), ti);
      }
    }
    // TVP_ORDER_UNIQUE (0x10) and TVP_COLUMN_ORDERING (0x11) hint at the rows' order: read past them.
    for (uint8_t token = r_.u8(); token != 0; token = r_.u8()) {
      // After the count, 0x10 has three bytes for each entry and 0x11 has two: a count of 4 skips
      // 12 or 8 bytes.
      if (token == 0x10) r_.skip(r_.u16() * 3u);
      else if (token == 0x11) r_.skip(r_.u16() * 2u);
      else throw ProtocolError("unknown table-valued parameter token 0x" + Digits(token, 2));
    }
    p.table = std::move(tv);
    // Kept for tableRows, which runs as the value step of the same parameter.
    tableRowColumns_ = std::move(columns);
  }

  // TVP_ROW tokens (0x01) with a value for each column not defaulted, then TVP_END.
  void tableRows(TableValue& tv) {
    for (uint8_t token = r_.u8(); token != 0; token = r_.u8()) {
      if (token != 0x01) throw ProtocolError("unknown table-valued parameter token 0x" + Digits(token, 2));
      std::vector<Cell> row;
      for (size_t i = 0; i < tableRowColumns_.size(); ++i) {
        // A new copy of the column for each cell, so a NULL, which leaves the value untouched,
        // can't show the value of the row before.
        RpcParam column = tableRowColumns_[i].first;
        // A defaulted column has no bytes in the row, and reading some would shift all later
        // values. Its untouched cell is still added, so that cells and tv.columns keep the same
        // index.
        if (!tv.defaulted[i]) readValue(column, tableRowColumns_[i].second);
        row.push_back(std::move(column.value));
      }
      tv.rows.push_back(std::move(row));
    }
  }

  // Reads the value that follows the type description. Returning without setting the cell is how a
  // NULL is reported.
  void readValue(RpcParam& p, const TypeInfo& ti) {
    const SqlType& t = p.type;
    Cell& v = p.value;
    if (ti.type == tNull) return;
    if (ti.type == tTvp) return tableRows(*p.table);
    if (ti.plp) {
      bool isNull = false;
      Bytes b = ReadPlp(r_, isNull);
      if (!isNull) v = bytesCell(t, b, ti.utf8);
      return;
    }
    switch (ti.type) {
      case tBigVarChar: case tBigChar: case tNVarChar: case tNChar: case tBigVarBinary: case tBigBinary: {
        uint16_t n = r_.u16();
        // All ones in the length mean NULL, while 0 is an empty value. The text, image and
        // one-byte length cases below follow the same rule at their own widths.
        if (n == 0xFFFF) return;
        const uint8_t* b = r_.take(n);
        v = bytesCell(t, Bytes(b, b + n), ti.utf8);
        return;
      }
      case tText: case tNText: case tImage: {
        uint32_t n = r_.u32();
        if (n == 0xFFFFFFFF) return;
        const uint8_t* b = r_.take(n);
        v = bytesCell(t, Bytes(b, b + n), ti.utf8);
        return;
      }
      case tVarChar: case tChar: case tVarBinary: case tBinary: {
        uint8_t n = r_.u8();
        if (n == 0xFF) return;
        const uint8_t* b = r_.take(n);
        v = bytesCell(t, Bytes(b, b + n), ti.utf8);
        return;
      }
      case tVariant: {
        uint32_t n = r_.u32();
        // This length covers the base type and property bytes too, so an empty string inside a
        // variant is not 0 and only NULL is.
        if (n == 0) return;
        const uint8_t* b = r_.take(n);
        v = variant(b, n);
        return;
      }
      default: break;
    }
    // Fixed types carry no length; the others a length byte (0 = NULL).
    bool fixedWidth = ti.type == tInt1 || ti.type == tBit || ti.type == tInt2 || ti.type == tInt4 ||
                      ti.type == tInt8 || ti.type == tFlt4 || ti.type == tFlt8 || ti.type == tMoney ||
                      ti.type == tMoney4 || ti.type == tDateTime || ti.type == tDateTime4;
    // For fixed types the width must come from the kind, as the next byte is already data: tInt4
    // takes four bytes at once, tIntN reads its length first.
    size_t n = fixedWidth ? static_cast<size_t>(FixedBytes(t.kind)) : r_.u8();
    if (n == 0) return;
    v = scalar(t, r_.take(n), n);
  }

  static int FixedBytes(TypeKind k) {
    switch (k) {
      case TypeKind::Bit: case TypeKind::TinyInt: return 1;
      case TypeKind::SmallInt: return 2;
      case TypeKind::Int: case TypeKind::Real: case TypeKind::SmallMoney: case TypeKind::SmallDateTime: return 4;
      // Of the fixed-width types this leaves bigint, float, money and datetime.
      default: return 8;
    }
  }

  static Cell bytesCell(const SqlType& t, const Bytes& b, bool utf8) {
    if (t.isBinary()) return Cell::bytes(b);
    if (t.isUnicodeText()) return Cell::str(FromUtf16Le(b));
    return Cell::str(EightBitText(b.data(), b.size(), utf8));
  }

  // A fixed-width or length-prefixed scalar value of n bytes.
  static Cell scalar(const SqlType& t, const uint8_t* p, size_t n) {
    // Must run before the bytes are used, because the reads below take a set number of bytes from
    // p whatever n is.
    auto need = [&](size_t k) {
      if (n != k) throw ProtocolError("parameter value of " + std::to_string(n) + " bytes for " + t.name());
    };
    switch (t.kind) {
      case TypeKind::Bit: need(1); return Cell::integer(p[0] ? 1 : 0);
      case TypeKind::TinyInt: need(1); return Cell::integer(p[0]);
      // The cast to the exact width brings back the sign: FF FF is read as 65535 and becomes -1.
      case TypeKind::SmallInt: need(2); return Cell::integer(static_cast<int16_t>(Le(p, 2)));
      case TypeKind::Int: need(4); return Cell::integer(static_cast<int32_t>(Le(p, 4)));
      case TypeKind::BigInt: need(8); return Cell::integer(static_cast<int64_t>(Le(p, 8)));
      case TypeKind::Real: {
        need(4);
        uint32_t bits = static_cast<uint32_t>(Le(p, 4));
        float f;
        // Copying the bits gives the IEEE value without breaking the aliasing rules.
        std::memcpy(&f, &bits, 4);
        return Cell::real(f);
      }
      case TypeKind::Float: {
        need(8);
        uint64_t bits = Le(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Cell::real(d);
      }
      case TypeKind::SmallMoney: need(4); return Text(FormatScaled(static_cast<int32_t>(Le(p, 4)), 4));
      case TypeKind::Money: {
        need(8);
        // Money sends its high four bytes first, each half being little-endian, so one 8-byte Le
        // would swap the halves. The number counts ten-thousandths: 12500 stands for 1.25.
        int64_t m = static_cast<int64_t>((Le(p, 4) << 32) | Le(p + 4, 4));
        return Text(FormatScaled(m, 4));
      }
      case TypeKind::Decimal: case TypeKind::Numeric: {
        // One sign byte and 1 to 16 bytes of magnitude.
        if (n < 2 || n > 17) throw ProtocolError("decimal parameter of " + std::to_string(n) + " bytes");
        unsigned __int128 u = 0;
        // Goes from the last byte down to p[1], as the lowest comes first: 39 30 gives 0x3039, or
        // 12345, which is 123.45 at scale 2.
        for (size_t i = n - 1; i >= 1; --i) u = (u << 8) | p[i];
        __int128 x = static_cast<__int128>(u);
        // A sign byte of 0 means negative, any other positive.
        return Text(FormatScaled(p[0] ? x : -x, t.scale));
      }
      case TypeKind::SmallDateTime: {
        need(4);
        int64_t days = DaysFromCivil(1900, 1, 1) + static_cast<uint16_t>(Le(p, 2));
        int64_t minutes = static_cast<uint16_t>(Le(p + 2, 2));
        // The time is in whole minutes of 600000000 ticks: 90 gives 01:30.
        return Text(DateText(days) + " " + TimeText(minutes * 600000000));
      }
      case TypeKind::DateTime: {
        need(8);
        // Signed, unlike the day count of smalldatetime, because datetime reaches back before
        // 1900.
        int64_t days = DaysFromCivil(1900, 1, 1) + static_cast<int32_t>(Le(p, 4));
        int64_t threeHundredths = static_cast<uint32_t>(Le(p + 4, 4));
        // Turns 1/300 seconds into the nearest millisecond: 1, 2 and 3 give 3, 7 and 10.
        int64_t ms = (threeHundredths * 10 + 1) / 3;
        return Text(DateText(days) + " " + TimeText(ms * 10000));
      }
      case TypeKind::UniqueIdentifier: {
        need(16);
        // The first three groups travel little-endian and are turned round for the text; the last
        // eight bytes keep their order.
        static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        std::string s;
        for (int i = 0; i < 16; ++i) {
          if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
          char b[3];
          std::snprintf(b, sizeof b, "%02X", p[order[i]]);
          s += b;
        }
        return Text(s);
      }
      case TypeKind::Date: case TypeKind::Time: case TypeKind::DateTime2: case TypeKind::DateTimeOffset: {
        // The width of the time part follows from the scale, and a date adds 3 bytes, an offset 2:
        // a datetimeoffset at scale 7 must have 5 + 3 + 2 = 10.
        size_t timeBytes = t.kind == TypeKind::Date ? 0 : (t.scale <= 2 ? 3 : t.scale <= 4 ? 4 : 5);
        need(timeBytes + (t.kind == TypeKind::Time ? 0 : 3) + (t.kind == TypeKind::DateTimeOffset ? 2 : 0));
        int64_t ticks = 0;
        if (timeBytes) {
          ticks = static_cast<int64_t>(Le(p, static_cast<int>(timeBytes)));
          // Brings the count to ticks: at scale 3, 1500 is multiplied by ten four times and gives
          // 15000000, or 1.5 seconds.
          for (int k = t.scale; k < 7; ++k) ticks *= 10;
        }
        if (ticks >= 864000000000LL) throw ProtocolError("time parameter beyond one day");
        if (t.kind == TypeKind::Time) return Text(TimeText(ticks));
        // Used as it comes, while datetime and smalldatetime add the day number of 1900-01-01.
        int64_t days = static_cast<int64_t>(Le(p + timeBytes, 3));
        if (t.kind == TypeKind::Date) return Text(DateText(days));
        if (t.kind == TypeKind::DateTime2) return Text(DateText(days) + " " + TimeText(ticks));
        // datetimeoffset travels in UTC: shown in its own offset.
        int offset = static_cast<int16_t>(Le(p + timeBytes + 3, 2));
        // The offset is in minutes and may carry the time over midnight, so the date moves with
        // it: 23:30 at +60 becomes 00:30 on the next day.
        ticks += static_cast<int64_t>(offset) * 600000000;
        if (ticks < 0) { ticks += 864000000000LL; --days; }
        if (ticks >= 864000000000LL) { ticks -= 864000000000LL; ++days; }
        // Hours and minutes are split from the size alone, else -90 would put a minus on both
        // parts; it prints as -01:30.
        int o = offset < 0 ? -offset : offset;
        return Text(DateText(days) + " " + TimeText(ticks) + " " + (offset < 0 ? "-" : "+") + Digits(o / 60, 2) + ":" + Digits(o % 60, 2));
      }
      default: throw ProtocolError("parameter type without a scalar value: " + t.name());
    }
  }

  // sql_variant: base type, property bytes, value.
  Cell variant(const uint8_t* b, size_t n) {
    // Both leading bytes and the announced properties must fit, or the length computed below would
    // wrap round to a huge number.
    if (n < 2 || static_cast<size_t>(b[1]) + 2 > n) throw ProtocolError("sql_variant parameter too short");
    uint8_t base = b[0], props = b[1];
    const uint8_t* prop = b + 2;
    const uint8_t* val = prop + props;
    size_t len = n - 2 - props;
    RpcParam inner;
    inner.wireType = base;
    // The value has no length of its own: all bytes after the properties belong to it, and scalar
    // checks that count. Integers are known here by their fixed codes only.
    switch (base) {
      case tNVarChar: case tNChar: return Cell::str(FromUtf16Le(Bytes(val, val + len)));
      case tBigVarChar: case tBigChar:
        // The collation fills the first five property bytes and is needed to choose between UTF-8
        // and code page 1252.
        if (props < 5) throw ProtocolError("sql_variant text without a collation");
        return Cell::str(EightBitText(val, len, IsUtf8Collation(prop)));
      case tBigVarBinary: case tBigBinary: return Cell::bytes(Bytes(val, val + len));
      case tDecimalN: case tNumericN: {
        if (props < 2) throw ProtocolError("sql_variant decimal without precision");
        // The properties are precision, then scale; only the scale affects the resulting text.
        SqlType t{TypeKind::Decimal, 0, prop[0], prop[1]};
        return scalar(t, val, len);
      }
      case tTimeN: case tDateTime2N: case tDateTimeOffsetN: {
        if (props < 1) throw ProtocolError("sql_variant time without scale");
        SqlType t{base == tTimeN ? TypeKind::Time : base == tDateTime2N ? TypeKind::DateTime2 : TypeKind::DateTimeOffset, 0, 0, prop[0]};
        return scalar(t, val, len);
      }
      case tDateN: return scalar(SqlType{TypeKind::Date}, val, len);
      case tGuid: return scalar(SqlType{TypeKind::UniqueIdentifier}, val, len);
      case tInt1: return scalar(SqlType{TypeKind::TinyInt}, val, len);
      case tBit: return scalar(SqlType{TypeKind::Bit}, val, len);
      case tInt2: return scalar(SqlType{TypeKind::SmallInt}, val, len);
      case tInt4: return scalar(SqlType{TypeKind::Int}, val, len);
      case tInt8: return scalar(SqlType{TypeKind::BigInt}, val, len);
      case tFlt4: return scalar(SqlType{TypeKind::Real}, val, len);
      case tFlt8: return scalar(SqlType{TypeKind::Float}, val, len);
      case tMoney: return scalar(SqlType{TypeKind::Money}, val, len);
      case tMoney4: return scalar(SqlType{TypeKind::SmallMoney}, val, len);
      case tDateTime: return scalar(SqlType{TypeKind::DateTime}, val, len);
      case tDateTime4: return scalar(SqlType{TypeKind::SmallDateTime}, val, len);
      default: throw ProtocolError("sql_variant parameter of base type 0x" + Digits(base, 2));
    }
  }

  TdsReader& r_;
  bool tableColumns_ = false;  // reading the columns of a table-valued parameter
  // Column types of the current table, each with an empty parameter as a pattern; replaced by the
  // next table.
  std::vector<std::pair<RpcParam, TypeInfo>> tableRowColumns_;
  uint32_t version_;
};

// Gives a readable, shortened form of a value. Text is cut to 200 UTF-16 units before its quotes
// are doubled, so the result can be longer, and the dots mark a cut.
std::string ValueText(const Cell& c) {
  switch (c.kind) {
    case Cell::Null: return "NULL";
    case Cell::Integer: return std::to_string(c.i);
    case Cell::Real: {
      char b[40];
      // 17 significant digits are enough to restore any double, at the price of forms like
      // 0.10000000000000001.
      std::snprintf(b, sizeof b, "%.17g", c.d);
      return b;
    }
    case Cell::Text: {
      std::string s = Utf16ToUtf8(c.text.size() > 200 ? c.text.substr(0, 200) : c.text);
      std::string q = "'";
      for (char ch : s) q += ch == '\'' ? std::string("''") : std::string(1, ch);
      return q + (c.text.size() > 200 ? "...'" : "'");
    }
    case Cell::Blob: {
      std::string s = "0x";
      char b[3];
      for (size_t i = 0; i < c.blob.size() && i < 100; ++i) {
        std::snprintf(b, sizeof b, "%02X", c.blob[i]);
        s += b;
      }
      return s + (c.blob.size() > 100 ? "..." : "");
    }
  }
  return "";
}

}  // namespace

const char* SpecialProcName(uint16_t id) {
  // The procedure id is the index, so the order is fixed and slot 0 stays empty. A new entry also
  // needs the upper bound below raised.
  static const char* const kNames[] = {nullptr, "sp_cursor", "sp_cursoropen", "sp_cursorprepare", "sp_cursorexecute",
                                       "sp_cursorprepexec", "sp_cursorunprepare", "sp_cursorfetch", "sp_cursoroption",
                                       "sp_cursorclose", "sp_executesql", "sp_prepare", "sp_execute", "sp_prepexec",
                                       "sp_prepexecrpc", "sp_unprepare"};
  return id >= 1 && id <= 15 ? kNames[id] : nullptr;
}

AllHeaders ReadAllHeaders(const Bytes& payload, uint32_t version) {
  AllHeaders h;
  // Messages before TDS 7.2 have no header block; reading one would eat the start of the call.
  if (version < kTds72) return h;
  TdsReader r(payload);
  uint32_t total = r.u32();
  // The total includes its own four bytes, so 4 is an empty block and 22 holds a single
  // transaction header of 18.
  if (total < 4 || total > payload.size()) throw ProtocolError("ALL_HEADERS length outside the message");
  while (r.pos() < total) {
    size_t at = r.pos();
    uint32_t length = r.u32();
    uint16_t type = r.u16();
    // An entry's length includes its 6 bytes of length and type. The minimum also makes the loop
    // move forward.
    if (length < 6 || length > total - at) throw ProtocolError("ALL_HEADERS entry of a bad length");
    if (type == 2) {  // transaction descriptor, outstanding request count
      if (length != 18) throw ProtocolError("transaction descriptor header of a bad length");
      h.hasTransaction = true;
      h.transaction = r.u64();
    } else if (type == 1) {  // query notification: NotifyId, SSBDeployment, [NotifyTimeout]
      // Each text is checked against the end of its entry before it is read, so it can't run into
      // the next header.
      auto text = [&r, end = at + length]() {
        const uint16_t bytes = r.u16();
        if (bytes % 2 || r.pos() + bytes > end) throw ProtocolError("query notification text of a bad length");
        return Utf16ToUtf8(r.utf16(bytes / 2));
      };
      h.notification = "id=" + text();
      h.notification += ", options=" + text();
      // The timeout is optional and taken only if exactly four bytes are left; any other remainder
      // is an error.
      if (r.pos() + 4 == at + length) h.notification += ", timeout=" + std::to_string(r.u32());
      else if (r.pos() != at + length) throw ProtocolError("query notification header of a bad length");
    }
    // Passes over what was not read: the request count of a transaction header and the whole body
    // of other types.
    r.seek(at + length);
  }
  h.end = total;
  return h;
}

std::vector<RpcCall> ParseRpcMessage(const Bytes& payload, size_t start, uint32_t version) {
  TdsReader r(payload);
  r.seek(start);
  std::vector<RpcCall> calls;
  while (r.remaining() > 0) {
    RpcCall call;
    uint16_t nameLength = r.u16();
    // This mark replaces the name by a procedure number.
    if (nameLength == 0xFFFF) {
      call.procId = r.u16();
      const char* name = SpecialProcName(call.procId);
      if (!name) throw ProtocolError("unknown procedure id " + std::to_string(call.procId));
      call.name = name;
    } else {
      // Lower case gives a special procedure called by name the same spelling as the table gives
      // for its id.
      call.name = ToLowerAscii(Utf16ToUtf8(r.utf16(nameLength)));
    }
    call.options = r.u16();
    ParamReader pr(r, version);
    while (r.remaining() > 0) {
      // Either the length of a parameter name, where 0 means unnamed, or a flag that ends this
      // call. With no bytes left the last call needs no flag.
      uint8_t next = r.u8();
      // Batch flag between calls: 0x80 from TDS 7.2, 0xFF before (0xFE: no exec).
      if (next == 0x80 || next == 0xFF || next == 0xFE) break;
      RpcParam p;
      p.name = Utf16ToUtf8(r.utf16(next));
      p.status = r.u8();
      pr.read(p);
      call.params.push_back(std::move(p));
    }
    calls.push_back(std::move(call));
  }
  if (calls.empty()) throw ProtocolError("RPC message without a call");
  return calls;
}

// Lists the parameters after the name, separated by commas. A table shows only its type name and
// row count, and a parameter with the default status shows DEFAULT in place of a value.
std::string DescribeCall(const RpcCall& call) {
  std::string s = call.name;
  if (call.procId) s += " (id " + std::to_string(call.procId) + ")";
  for (size_t i = 0; i < call.params.size(); ++i) {
    const RpcParam& p = call.params[i];
    s += i ? ", " : " ";
    if (!p.name.empty()) s += p.name + " ";
    if (p.table) {
      s += "table " + p.table->typeName + " (" + std::to_string(p.table->rows.size()) + " rows)";
      continue;
    }
    s += p.typeKnown ? p.type.name() : "null";
    s += (p.status & kParamDefault) ? " DEFAULT" : " = " + ValueText(p.value);
    if (p.output()) s += " OUTPUT";
  }
  return s;
}

}  // namespace tds

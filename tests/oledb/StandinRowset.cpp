/*
 * Turns the cells of an in-memory result into the binary layout OLE DB consumers bind to, and
 * bound parameter values back into cells. Consumer bindings are copied into a TAccessorTable;
 * GetNextRows then hands out row handles, and GetData looks up row and accessor by handle and
 * passes the bound cells to WriteCell. ReadCell and TypeOfBinding serve the opposite direction.
 * TStandinMultipleResults moves each result into a new rowset as the consumer reaches it.
 * Position, held-row count and accessors belong to one rowset, while the count of living objects
 * is shared by the whole process.
 */
#include "StandinRowset.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "StandinProvider.h"
#include "TdsText.h"

namespace standin {

namespace {

using tds::Cell;
using tds::SqlType;
using K = tds::TypeKind;

std::atomic<int> gLive{0};

// ReadCell and TypeOfBinding mask this flag off before they switch on the type. WriteValue does
// not, so an output binding that carries it ends in the default case as a value that cannot be
// converted.
constexpr DBTYPE kByRef = 0x4000;
constexpr DBTYPE kTypeI4 = 3, kTypeXml = 141, kTypeTimeStampOffset = 146, kTypeTime2 = 145, kTypeDbDate = 133;

// Copies bytewise because the consumer chooses the offsets, and they need not be aligned for T. T
// must be trivially copyable.
template <class T>
void Store(uint8_t* data, DBBYTEOFFSET offset, const T& value) {
  std::memcpy(data + offset, &value, sizeof(T));
}

template <class T>
T Load(const uint8_t* data, DBBYTEOFFSET offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof(T));
  return value;
}

// Blob and null cells give an empty string, so a caller that has to tell them from empty text must
// check the kind first.
std::u16string CellText(const Cell& c) {
  switch (c.kind) {
    case Cell::Text: return c.text;
    case Cell::Integer: return tds::Utf8ToUtf16(std::to_string(c.i));
    case Cell::Real: {
      char buffer[40];
      // Seventeen significant digits are enough for a double to come back unchanged when the text
      // is parsed again.
      std::snprintf(buffer, sizeof buffer, "%.17g", c.d);
      return tds::Utf8ToUtf16(buffer);
    }
    default: return {};
  }
}

// The value as an exact number with `scale` fraction digits.
std::optional<__int128> CellScaled(const Cell& c, int scale) {
  // The multiplication runs in 128 bits: 12 at scale 4 becomes 120000.
  if (c.kind == Cell::Integer) {
    __int128 v = c.i;
    for (int i = 0; i < scale; ++i) v *= 10;
    return v;
  }
  if (c.kind == Cell::Real) {
    const double scaled = std::round(c.d * std::pow(10.0, scale));
    // The comparison is negated so that NaN, which compares false with everything, is refused too.
    // The bound of 1e38 lies below the 128-bit limit of about 1.7e38, so the cast that follows is
    // defined.
    if (!(std::fabs(scaled) < 1e38)) return std::nullopt;
    return static_cast<__int128>(scaled);
  }
  if (c.kind == Cell::Text) return tds::ParseScaled(c.text, scale);
  return std::nullopt;
}

// A real drops its fraction toward zero, so 2.9 gives 2. Text is read as an exact number at scale
// 0; text that does not parse, a blob or a null gives no value.
std::optional<int64_t> CellInteger(const Cell& c) {
  if (c.kind == Cell::Integer) return c.i;
  if (c.kind == Cell::Real) return static_cast<int64_t>(c.d);
  if (auto v = CellScaled(c, 0)) return static_cast<int64_t>(*v);
  return std::nullopt;
}

std::optional<double> CellReal(const Cell& c) {
  if (c.kind == Cell::Integer) return static_cast<double>(c.i);
  if (c.kind == Cell::Real) return c.d;
  if (c.kind == Cell::Text) return std::strtod(tds::Utf16ToUtf8(c.text).c_str(), nullptr);
  return std::nullopt;
}

int HexValue(char16_t ch) {
  if (ch >= u'0' && ch <= u'9') return ch - u'0';
  if (ch >= u'A' && ch <= u'F') return ch - u'A' + 10;
  if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
  return -1;
}

// Accepts the digits with or without dashes and braces, and needs exactly 16 bytes of hex pairs.
// The first three fields are assembled from the most significant byte down, so text starting
// 01020304 gives Data1 = 0x01020304, while the last eight bytes keep their text order. On failure
// guid is left untouched, as it is assigned after the last check.
bool ParseGuid(const std::u16string& text, GUID& guid) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'-' || text[i] == u'{' || text[i] == u'}') continue;
    if (i + 1 >= text.size() || HexValue(text[i]) < 0 || HexValue(text[i + 1]) < 0) return false;
    bytes.push_back(static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
    ++i;
  }
  if (bytes.size() != 16) return false;
  guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, bytes.data() + 8, 8);
  return true;
}

// A time without a date lands on 1900-01-01. Ticks are 100 nanoseconds and fraction is in
// nanoseconds: 01:01:01.5 is 36615000000 ticks, which gives 3661 whole seconds, split into 1, 1
// and 1, and a fraction of 5000000 * 100 = 500000000.
bool ParseTimeStamp(const Cell& c, DBTIMESTAMP& ts) {
  if (c.kind != Cell::Text) return false;
  auto parts = tds::ParseDateTime(c.text);
  if (!parts) return false;
  int64_t y = 1900;
  unsigned m = 1, d = 1;
  if (parts->hasDate) tds::CivilFromDays(parts->days, y, m, d);
  ts.year = static_cast<int16_t>(y);
  ts.month = static_cast<uint16_t>(m);
  ts.day = static_cast<uint16_t>(d);
  const int64_t seconds = parts->ticks / 10000000;
  ts.hour = static_cast<uint16_t>(seconds / 3600);
  ts.minute = static_cast<uint16_t>(seconds / 60 % 60);
  ts.second = static_cast<uint16_t>(seconds % 60);
  ts.fraction = static_cast<uint32_t>(parts->ticks % 10000000 * 100);
  return true;
}

// A blob is passed through whatever the target encoding. Other kinds go through their text form,
// as UTF-16 when unicode is set and in code page 1252 otherwise.
std::vector<uint8_t> CellBytes(const Cell& c, bool unicode) {
  if (c.kind == Cell::Blob) return c.blob;
  const std::u16string text = CellText(c);
  if (unicode) {
    std::vector<uint8_t> bytes(text.size() * 2);
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
  }
  const std::string ansi = tds::Utf16ToCp1252(text);
  return std::vector<uint8_t>(ansi.begin(), ansi.end());
}

// Places `bytes` (plus `zeroBytes` zeros when there is room) within cbMaxLen.
DBSTATUS PlaceBytes(const std::vector<uint8_t>& bytes, size_t zeroBytes, const DBBINDING& b, uint8_t* data) {
  // The terminator's space is set aside first, and the comparison keeps the unsigned subtraction
  // from wrapping when the buffer is smaller than the terminator. With cbMaxLen 4, two zero bytes
  // and the 6 bytes of a three-character UTF-16 text, room is 2: one character and its terminator
  // are written and the status is truncated.
  const size_t room = b.cbMaxLen >= zeroBytes ? b.cbMaxLen - zeroBytes : 0;
  const size_t n = std::min(room, bytes.size());
  if (n > 0) std::memcpy(data + b.obValue, bytes.data(), n);
  for (size_t i = 0; i < zeroBytes && n + i < b.cbMaxLen; ++i) data[b.obValue + n + i] = 0;
  // Stores the full length, not the part that fitted, so a consumer that sees a truncation knows
  // how much room the value needs.
  if (b.dwPart & DBPART_LENGTH) Store<DBLENGTH>(data, b.obLength, bytes.size());
  return n < bytes.size() ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
}

// Converts a cell that is not null; WriteCell deals with nulls beforehand. The switch is on the
// type the consumer bound, not the column's own type, which supplies defaults such as scale and
// encoding. The result is the status that WriteCell stores.
DBSTATUS WriteValue(const Cell& c, const SqlType& type, const TStandinBinding& sb, uint8_t* data) {
  const DBBINDING& b = sb.Binding;
  auto integer = [&]() { return CellInteger(c); };
  switch (b.wType) {
    case 16: case 17: case 2: case 18: case 3: case 19: case 20: case 21: {
      auto v = integer();
      if (!v) return DBSTATUS_E_CANTCONVERTVALUE;
      switch (b.wType) {
        case 16: Store<int8_t>(data, b.obValue, static_cast<int8_t>(*v)); break;
        case 17: Store<uint8_t>(data, b.obValue, static_cast<uint8_t>(*v)); break;
        case 2: Store<int16_t>(data, b.obValue, static_cast<int16_t>(*v)); break;
        case 18: Store<uint16_t>(data, b.obValue, static_cast<uint16_t>(*v)); break;
        case 3: Store<int32_t>(data, b.obValue, static_cast<int32_t>(*v)); break;
        case 19: Store<uint32_t>(data, b.obValue, static_cast<uint32_t>(*v)); break;
        default: Store<int64_t>(data, b.obValue, *v); break;
      }
      return DBSTATUS_S_OK;
    }
    case 4: case 5: {
      auto v = CellReal(c);
      if (!v) return DBSTATUS_E_CANTCONVERTVALUE;
      if (b.wType == 4) Store<float>(data, b.obValue, static_cast<float>(*v));
      else Store<double>(data, b.obValue, *v);
      return DBSTATUS_S_OK;
    }
    case 6: {
      // Currency travels as a 64-bit integer with four implied decimals, so 12.5 is stored as
      // 125000.
      auto v = CellScaled(c, 4);
      if (!v) return DBSTATUS_E_CANTCONVERTVALUE;
      // Past the currency type's range, as a provider reports it.
      if (*v > INT64_MAX || *v < INT64_MIN) return DBSTATUS_E_DATAOVERFLOW;
      Store<int64_t>(data, b.obValue, static_cast<int64_t>(*v));
      return DBSTATUS_S_OK;
    }
    case 131: {
      // A scale of 0 in the binding counts as not given, and the column's scale is used. The
      // precision below falls back the same way, and to 38 when the column has none either.
      const int scale = b.bScale ? b.bScale : type.scale;
      auto v = CellScaled(c, scale);
      if (!v) return DBSTATUS_E_CANTCONVERTVALUE;
      DB_NUMERIC n;
      n.precision = b.bPrecision ? b.bPrecision : static_cast<uint8_t>(type.precision ? type.precision : 38);
      n.scale = static_cast<uint8_t>(scale);
      // In DB_NUMERIC a sign of 1 means positive or zero and 0 means negative; val holds the
      // magnitude alone.
      n.sign = *v < 0 ? 0 : 1;
      unsigned __int128 magnitude = *v < 0 ? static_cast<unsigned __int128>(-*v) : static_cast<unsigned __int128>(*v);
      // The lowest byte goes first: a magnitude of 300 puts 44 in val[0] and 1 in val[1]. ReadCell
      // rebuilds the number in the reverse order.
      for (int i = 0; i < 16; ++i, magnitude >>= 8) n.val[i] = static_cast<uint8_t>(magnitude);
      Store(data, b.obValue, n);
      return DBSTATUS_S_OK;
    }
    case 11: {
      auto v = integer();
      if (!v) return DBSTATUS_E_CANTCONVERTVALUE;
      Store<VARIANT_BOOL>(data, b.obValue, *v ? VARIANT_TRUE : VARIANT_FALSE);
      return DBSTATUS_S_OK;
    }
    // Narrow text reserves one byte for its terminator, wide text two, and binary data none.
    case 129: return PlaceBytes(CellBytes(c, false), 1, b, data);
    case 130: return PlaceBytes(CellBytes(c, true), 2, b, data);
    case 128: return PlaceBytes(CellBytes(c, false), 0, b, data);
    case 72: {
      GUID g;
      if (c.kind != Cell::Text || !ParseGuid(c.text, g)) return DBSTATUS_E_CANTCONVERTVALUE;
      Store(data, b.obValue, g);
      return DBSTATUS_S_OK;
    }
    case 135: {
      DBTIMESTAMP ts;
      if (!ParseTimeStamp(c, ts)) return DBSTATUS_E_CANTCONVERTVALUE;
      Store(data, b.obValue, ts);
      return DBSTATUS_S_OK;
    }
    case 13: {
      // A storage object can be delivered solely as a sequential stream; a binding that asks for
      // another interface, or brings no object description, is refused before anything is
      // allocated.
      if (!sb.HasObject || !(sb.Object.iid == ISequentialStream::Iid)) return DBSTATUS_E_CANTCONVERTVALUE;
      std::vector<uint8_t> bytes = CellBytes(c, type.isUnicodeText());
      const DBLENGTH size = bytes.size();
      auto* stream = new TStandinStream(std::move(bytes));
      // The pointer goes into the consumer's buffer and is not released here, so the consumer has
      // to release it. The stream owns its bytes and does not depend on the rowset.
      Store<IUnknown*>(data, b.obValue, static_cast<ISequentialStream*>(stream));
      if (b.dwPart & DBPART_LENGTH) Store<DBLENGTH>(data, b.obLength, size);
      return DBSTATUS_S_OK;
    }
    case 12: {
      VARIANT v;
      if (c.kind == Cell::Integer) {
        v.vt = VT_I8;
        v.llVal = c.i;
      } else if (c.kind == Cell::Real) {
        v.vt = VT_R8;
        v.dblVal = c.d;
      } else if (c.kind == Cell::Text) {
        v = VariantOfText(c.text);
      } else {
        return DBSTATUS_E_CANTCONVERTVALUE;
      }
      Store(data, b.obValue, v);
      return DBSTATUS_S_OK;
    }
    default: return DBSTATUS_E_CANTCONVERTVALUE;
  }
}

}  // namespace

// An object that derives from or contains a TLiveCount is counted from construction to
// destruction. The rowset, multiple results and stream classes below adjust the same counter
// themselves.
TLiveCount::TLiveCount() { ++gLive; }
TLiveCount::~TLiveCount() { --gLive; }
int LiveObjects() { return gLive.load(); }

// Values are in the order type, size, precision, scale, flags, and 255 marks a precision or scale
// that does not apply. Sizes of character types count characters and those of binary types count
// bytes, which is why the unlimited wide types report half the size of the narrow ones.
TOleColumnType OleColumnType(const TStandinColumn& column) {
  const SqlType& t = column.Type;
  // The server fills an identity column: it is not written.
  DBCOLUMNFLAGS flags = column.Identity ? 0 : DBCOLUMNFLAGS_WRITEUNKNOWN;
  if (column.Nullable) flags |= DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_MAYBENULL;
  const DBCOLUMNFLAGS fixed = flags | DBCOLUMNFLAGS_ISFIXEDLENGTH;
  const DBCOLUMNFLAGS isLong = flags | DBCOLUMNFLAGS_ISLONG;
  const auto length = static_cast<DBLENGTH>(t.length);
  switch (t.kind) {
    case K::Bit: return {11, 2, 255, 255, fixed};
    case K::TinyInt: return {17, 1, 3, 255, fixed};
    case K::SmallInt: return {2, 2, 5, 255, fixed};
    case K::Int: return {3, 4, 10, 255, fixed};
    case K::BigInt: return {20, 8, 19, 255, fixed};
    case K::Real: return {4, 4, 7, 255, fixed};
    case K::Float: return {5, 8, 15, 255, fixed};
    case K::Decimal:
    case K::Numeric:
      return {131, 19, static_cast<uint8_t>(t.precision), static_cast<uint8_t>(t.scale), fixed};
    case K::Money: return {6, 8, 19, 255, fixed};
    case K::SmallMoney: return {6, 8, 10, 255, fixed};
    case K::Date: return {kTypeDbDate, 6, 10, 255, fixed};
    case K::Time: return {kTypeTime2, 10, 16, static_cast<uint8_t>(t.scale), fixed};
    // For date and time types the precision is the length of the longest text form: "yyyy-mm-dd
    // hh:mm:ss.fff" has 23 characters, and seven fraction digits make it 27. It stays the same
    // when the column's scale is smaller.
    case K::DateTime: return {135, 16, 23, 3, fixed};
    case K::SmallDateTime: return {135, 16, 16, 0, fixed};
    case K::DateTime2: return {135, 16, 27, static_cast<uint8_t>(t.scale), fixed};
    case K::DateTimeOffset: return {kTypeTimeStampOffset, 20, 34, static_cast<uint8_t>(t.scale), fixed};
    case K::Char: return {129, length, 255, 255, fixed};
    case K::NChar: return {130, length, 255, 255, fixed};
    // An unlimited column is flagged long, which tells the consumer that its values may be better
    // fetched through a stream; a limited one keeps its declared length.
    case K::VarChar: return t.isMax() ? TOleColumnType{129, 0x7FFFFFFF, 255, 255, isLong} : TOleColumnType{129, length, 255, 255, flags};
    case K::NVarChar: return t.isMax() ? TOleColumnType{130, 0x3FFFFFFF, 255, 255, isLong} : TOleColumnType{130, length, 255, 255, flags};
    case K::Text: return {129, 0x7FFFFFFF, 255, 255, isLong};
    case K::NText: return {130, 0x3FFFFFFF, 255, 255, isLong};
    case K::Xml: return {kTypeXml, 0x3FFFFFFF, 255, 255, isLong};
    case K::Binary: return {128, length, 255, 255, fixed};
    case K::VarBinary: return t.isMax() ? TOleColumnType{128, 0x7FFFFFFF, 255, 255, isLong} : TOleColumnType{128, length, 255, 255, flags};
    case K::Image: return {128, 0x7FFFFFFF, 255, 255, isLong};
    case K::UniqueIdentifier: return {72, 16, 255, 255, fixed};
    case K::SqlVariant: return {12, 8016, 255, 255, flags};
  }
  return {12, 16, 255, 255, flags};
}

HRESULT TAccessorTable::Create(DBACCESSORFLAGS, DBCOUNTITEM count, const DBBINDING bindings[], HACCESSOR* accessor) {
  // An accessor with no bindings is allowed, so a null array is an error only when count is above
  // zero.
  if (accessor == nullptr || (count > 0 && bindings == nullptr)) return E_INVALIDARG;
  auto table = std::make_unique<TStandinAccessor>();
  for (DBCOUNTITEM i = 0; i < count; ++i) {
    TStandinBinding sb{bindings[i], DBOBJECT(), bindings[i].pObject != nullptr};
    // The object description is copied and the pointer cleared, because the consumer's DBOBJECT
    // need not outlive this call. Later code must use HasObject and Object, not pObject.
    if (sb.HasObject) sb.Object = *bindings[i].pObject;
    sb.Binding.pObject = nullptr;
    table->push_back(sb);
  }
  // The handle is the index plus one, so that 0 is never a valid accessor.
  FItems.push_back(std::move(table));
  *accessor = FItems.size();
  return S_OK;
}

HRESULT TAccessorTable::Release(HACCESSOR accessor) {
  if (accessor == 0 || accessor > FItems.size() || !FItems[accessor - 1]) return DB_E_BADACCESSORHANDLE;
  // The slot is emptied but not erased, since erasing it would shift the handles given out after
  // it. A second release of the same handle finds the empty slot and is refused.
  FItems[accessor - 1].reset();
  return S_OK;
}

// A released accessor gives null just as an unknown handle does, so callers need a single check.
const TStandinAccessor* TAccessorTable::Find(HACCESSOR accessor) const {
  if (accessor == 0 || accessor > FItems.size()) return nullptr;
  return FItems[accessor - 1].get();
}

// For a null cell just the status is written; the value and length parts keep what the buffer
// held. A truncated value counts as success, so GetData does not report it as an error.
bool WriteCell(const Cell& cell, const SqlType& type, const TStandinBinding& sb, uint8_t* data) {
  const DBBINDING& b = sb.Binding;
  DBSTATUS status = DBSTATUS_S_ISNULL;
  if (!cell.isNull()) status = WriteValue(cell, type, sb, data);
  if (b.dwPart & DBPART_STATUS) Store<DBSTATUS>(data, b.obStatus, status);
  return status == DBSTATUS_S_OK || status == DBSTATUS_S_ISNULL || status == DBSTATUS_S_TRUNCATED;
}

// False means that there is no value to take and cell is unchanged: the consumer marked it
// ignored, or its type is not handled. A binding without a status part is read as holding a value.
bool ReadCell(const TStandinBinding& sb, const uint8_t* data, Cell& cell) {
  const DBBINDING& b = sb.Binding;
  const DBSTATUS status = b.dwPart & DBPART_STATUS ? Load<DBSTATUS>(data, b.obStatus) : DBSTATUS_S_OK;
  if (status == DBSTATUS_S_IGNORE) return false;
  if (status == DBSTATUS_S_ISNULL) {
    cell = Cell::null();
    return true;
  }
  // Gives the size in bytes. Without a bound length it looks for a terminator of unit bytes and
  // stops at cbMaxLen: two wide characters and their terminator in an 8-byte buffer give 4, which
  // the wide text case halves to 2 characters.
  auto length = [&](size_t unit) -> size_t {
    if (b.dwPart & DBPART_LENGTH) return static_cast<size_t>(Load<DBLENGTH>(data, b.obLength));
    size_t n = 0;
    while (n + unit <= b.cbMaxLen && std::memcmp(data + b.obValue + n, "\0\0", unit) != 0) n += unit;
    return n;
  };
  switch (b.wType & ~kByRef) {
    case 16: cell = Cell::integer(Load<int8_t>(data, b.obValue)); break;
    case 17: cell = Cell::integer(Load<uint8_t>(data, b.obValue)); break;
    case 2: cell = Cell::integer(Load<int16_t>(data, b.obValue)); break;
    case 18: cell = Cell::integer(Load<uint16_t>(data, b.obValue)); break;
    case 3: cell = Cell::integer(Load<int32_t>(data, b.obValue)); break;
    case 19: cell = Cell::integer(Load<uint32_t>(data, b.obValue)); break;
    case 20:
    case 21: cell = Cell::integer(Load<int64_t>(data, b.obValue)); break;
    case 4: cell = Cell::real(Load<float>(data, b.obValue)); break;
    case 5: cell = Cell::real(Load<double>(data, b.obValue)); break;
    case 11: cell = Cell::integer(Load<VARIANT_BOOL>(data, b.obValue) ? 1 : 0); break;
    // Currency and numeric values become decimal text instead of reals, so that no digit is lost
    // to binary rounding.
    case 6: cell = Cell::str(tds::Utf8ToUtf16(tds::FormatScaled(Load<int64_t>(data, b.obValue), 4))); break;
    case 131: {
      const auto n = Load<DB_NUMERIC>(data, b.obValue);
      __int128 v = 0;
      // Starts at the highest byte: with 44 in val[0] and 1 in val[1] the result is 1 * 256 + 44 =
      // 300.
      for (int i = 15; i >= 0; --i) v = v << 8 | n.val[i];
      cell = Cell::str(tds::Utf8ToUtf16(tds::FormatScaled(n.sign ? v : -v, n.scale)));
      break;
    }
    case 129: {
      const size_t n = length(1);
      cell = Cell::str(tds::Cp1252ToUtf16(std::string(reinterpret_cast<const char*>(data + b.obValue), n)));
      break;
    }
    case 130: {
      const size_t n = length(2) / 2;
      std::u16string text(n, u'\0');
      std::memcpy(text.data(), data + b.obValue, n * 2);
      cell = Cell::str(text);
      break;
    }
    case 128: {
      const size_t n = length(1);
      cell = Cell::bytes(std::vector<uint8_t>(data + b.obValue, data + b.obValue + n));
      break;
    }
    case 72: {
      const auto g = Load<GUID>(data, b.obValue);
      // Drops the enclosing braces and keeps 36 characters, the 32 hex digits and four dashes.
      cell = Cell::str(GuidToString(g).substr(1, 36));
      break;
    }
    case 135: {
      const auto ts = Load<DBTIMESTAMP>(data, b.obValue);
      char text[64];
      // Nanoseconds divided by 100 give the seven fraction digits, the reverse of ParseTimeStamp:
      // 500000000 prints as 5000000.
      std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%07u", ts.year, ts.month, ts.day, ts.hour,
                    ts.minute, ts.second, ts.fraction / 100);
      cell = Cell::str(tds::Utf8ToUtf16(text));
      break;
    }
    default: return false;
  }
  return true;
}

// Picks a server type wide enough for the bound one. The server's tinyint is unsigned, so a signed
// byte needs smallint; likewise unsigned 16-bit values go to int and unsigned 32-bit ones to
// bigint.
SqlType TypeOfBinding(const DBBINDING& b) {
  SqlType t;
  switch (b.wType & ~kByRef) {
    case 17: t.kind = K::TinyInt; break;
    case 16:
    case 2: t.kind = K::SmallInt; break;
    case 3:
    case 18: t.kind = K::Int; break;
    case 19:
    case 20:
    case 21: t.kind = K::BigInt; break;
    case 4: t.kind = K::Real; break;
    case 5: t.kind = K::Float; break;
    case 6: t.kind = K::Money; t.precision = 19; t.scale = 4; break;
    // A precision of 0 means the consumer gave none, and the largest one, 38, is assumed.
    case 131: t.kind = K::Decimal; t.precision = b.bPrecision ? b.bPrecision : 38; t.scale = b.bScale; break;
    case 11: t.kind = K::Bit; break;
    case 129: t.kind = K::VarChar; t.length = SqlType::kMax; break;
    case 130: t.kind = K::NVarChar; t.length = SqlType::kMax; break;
    case 128: t.kind = K::VarBinary; t.length = SqlType::kMax; break;
    case 72: t.kind = K::UniqueIdentifier; break;
    // Scale 7 matches the seven fraction digits that ReadCell writes for this type.
    case 135: t.kind = K::DateTime2; t.scale = 7; break;
    default: t.kind = K::SqlVariant; break;
  }
  return t;
}

// ---- rowset ----

TStandinRowset::TStandinRowset(TStandinResult result, TStandinCursor cursor)
    : FResult(std::move(result)), FCursor(cursor) {
  ++gLive;
}

TStandinRowset::~TStandinRowset() { --gLive; }

HRESULT TStandinRowset::GetNextRows(HCHAPTER, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                                   HROW** rows) {
  if (obtained == nullptr || rows == nullptr) return E_INVALIDARG;
  *obtained = 0;
  // A planned failure is taken before the position or the held count changes, so the consumer can
  // repeat the call and get the same rows.
  if (TFailure failure; TStandinControl::Instance().TakeFailure("GetNextRows", failure))
    return ReportFailure(failure, IRowset::Iid);
  // A scrolling rowset's position moves back over rows skipped or read
  // backwards (a negative count).
  if ((count < 0 || offset < 0) && !Scrolls()) return DB_E_NOTSUPPORTED;
  const auto size = static_cast<int64_t>(FResult.Rows.size());
  // FNext is the index of the row the next forward fetch starts with. An offset that leads outside
  // the result is clamped to its start or end and is not an error here.
  const int64_t at = std::clamp(static_cast<int64_t>(FNext) + offset, int64_t{0}, size);
  const int64_t asked = count < 0 ? -count : count;
  // A limit of 0 means none. With a limit of 10, 8 rows held and 5 asked for, wanted becomes 2 and
  // the call answers DB_S_ROWLIMITEXCEEDED once those two are handed out.
  const bool limited = FMaxOpenRows > 0 && FHeld + asked > FMaxOpenRows;
  const int64_t wanted = limited ? std::max<int64_t>(FMaxOpenRows - FHeld, 0) : asked;
  // Backwards, the first row is the one before the position, and the position ends on the last row
  // handed out. From 5 with a count of -2, rows 4 and 3 are handed out, HandOut returns 2 and
  // FNext becomes 3.
  if (count < 0) FNext = static_cast<size_t>(HandOut(at - 1, -1, wanted, obtained, rows) + 1);
  else FNext = static_cast<size_t>(HandOut(at, 1, wanted, obtained, rows));
  // Running out of rows is tested first, so it takes precedence over the row limit when both
  // apply.
  if (static_cast<int64_t>(*obtained) < wanted) return DB_S_ENDOFROWSET;
  return limited ? DB_S_ROWLIMITEXCEEDED : S_OK;
}

// Walks from first in the direction of step, passing over removed rows without counting them.
// Returns the index after the last one visited, which is -1 when a backward walk runs off the
// start; GetNextRows derives the new position from it. A handle is the row index plus one, so 0 is
// never a row.
int64_t TStandinRowset::HandOut(int64_t first, int step, int64_t wanted, DBCOUNTITEM* obtained, HROW** rows) {
  const auto size = static_cast<int64_t>(FResult.Rows.size());
  std::vector<HROW> handed;
  int64_t i = first;
  for (; i >= 0 && i < size && static_cast<int64_t>(handed.size()) < wanted; i += step)
    if (!Removed(i)) handed.push_back(static_cast<HROW>(i + 1));
  // An array supplied by the consumer is used as it is. Otherwise one is allocated, for the
  // consumer to free with CoTaskMemFree, but not when there is no row to return.
  if (!handed.empty() && *rows == nullptr) *rows = static_cast<HROW*>(CoTaskMemAlloc(handed.size() * sizeof(HROW)));
  std::copy(handed.begin(), handed.end(), *rows);
  *obtained = handed.size();
  FHeld += static_cast<int>(handed.size());
  return i;
}

HRESULT TStandinRowset::ReleaseRows(DBCOUNTITEM count, const HROW[], void*, ULONG[], DWORD[]) {
  // Handles are row numbers into the stored result, so releasing them frees no row data; it just
  // makes room under the limit that GetNextRows applies.
  FHeld -= static_cast<int>(count);
  return S_OK;
}

HRESULT TStandinRowset::GetData(HROW row, HACCESSOR accessor, void* data) {
  const TStandinAccessor* bindings = FAccessors.Find(accessor);
  if (bindings == nullptr) return DB_E_BADACCESSORHANDLE;
  if (row == 0 || row > FResult.Rows.size()) return E_INVALIDARG;
  const std::vector<Cell>& cells = FResult.Rows[row - 1];
  size_t failed = 0;
  for (const TStandinBinding& sb : *bindings) {
    const size_t ordinal = sb.Binding.iOrdinal;
    if (ordinal == 0 && HasBookmarks()) {  // the bookmark: the row number
      // The bookmark equals the row handle and is converted like an integer column, so it can be
      // bound to other types as well.
      if (!WriteCell(Cell::integer(static_cast<int64_t>(row)), SqlType{K::Int}, sb, static_cast<uint8_t*>(data)))
        ++failed;
      continue;
    }
    if (ordinal == 0 || ordinal > cells.size()) {
      ++failed;
      continue;
    }
    if (!WriteCell(cells[ordinal - 1], FResult.Columns[ordinal - 1].Type, sb, static_cast<uint8_t*>(data))) ++failed;
  }
  if (failed == 0) return S_OK;
  // One binding that fails does not stop the others. If all of them fail the call fails, and if
  // some do it succeeds with a warning, leaving the consumer to read the statuses.
  return failed == bindings->size() ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

// As SQL Server's providers (no DBPROP_MULTIPLESTORAGEOBJECTS): a row
// accessor binds one storage object at most; each binding after the first
// is refused with DBBINDSTATUS_MULTIPLESTORAGE and no accessor is made.
HRESULT TStandinRowset::CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[],
                                       DBLENGTH, HACCESSOR* accessor, DBBINDSTATUS statuses[]) {
  TStandinControl::Instance().Log("Rowset.CreateAccessor " + std::to_string(count));
  if ((flags & DBACCESSOR_ROWDATA) && bindings != nullptr) {
    bool storage = false, refused = false;
    for (DBCOUNTITEM i = 0; i < count; ++i) {
      // Must be computed before storage is updated, or the first storage object would itself count
      // as a second one.
      const bool second = storage && bindings[i].pObject != nullptr;
      storage = storage || bindings[i].pObject != nullptr;
      refused = refused || second;
      if (statuses) statuses[i] = second ? DBBINDSTATUS_MULTIPLESTORAGE : DBBINDSTATUS_OK;
    }
    if (refused) {
      // Zero is the handle that Find and Release reject, so a consumer that ignores the error
      // cannot reach another accessor.
      if (accessor) *accessor = 0;
      return DB_E_ERRORSOCCURRED;
    }
  }
  return FAccessors.Create(flags, count, bindings, accessor);
}

HRESULT TStandinRowset::ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) {
  // Accessors are not reference counted here: one release ends the accessor, so the remaining
  // count is 0.
  if (refCount) *refCount = 0;
  return FAccessors.Release(accessor);
}

// Fills two blocks that the consumer frees with CoTaskMemFree. The names lie one after another in
// the strings block and the column entries point into it, so it must be kept as long as the
// entries are used.
HRESULT TStandinRowset::GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, OLECHAR** strings) {
  if (count == nullptr || info == nullptr || strings == nullptr) return E_INVALIDARG;
  // A server cursor's bookmark column comes first, unnamed, as ordinal 0.
  const size_t first = HasBookmarks() ? 1 : 0;
  const size_t n = FResult.Columns.size() + first;
  // Starts at 1 so that a result without columns still allocates something. Columns "Id" and
  // "Name" need 1 + 3 + 5 = 9 characters, terminators included.
  size_t chars = 1;
  for (const TStandinColumn& c : FResult.Columns) chars += c.Name.size() + 1;
  // The key columns added for unique rows stay in the array, after the
  // counted ones (DBPROP_HIDDENCOLUMNS tells how many).
  *count = n - FUniqueRowKeys;
  *info = static_cast<DBCOLUMNINFO*>(CoTaskMemAlloc(n * sizeof(DBCOLUMNINFO)));
  *strings = static_cast<OLECHAR*>(CoTaskMemAlloc(chars * sizeof(OLECHAR)));
  OLECHAR* at = *strings;
  if (HasBookmarks()) {
    // The block is raw memory, so each entry is constructed in place before its fields are set.
    DBCOLUMNINFO& col = *new (&(*info)[0]) DBCOLUMNINFO();
    col.dwFlags = DBCOLUMNFLAGS_ISBOOKMARK | DBCOLUMNFLAGS_ISFIXEDLENGTH;
    col.ulColumnSize = 4;
    col.wType = kTypeI4;
    col.bPrecision = 10;
  }
  for (size_t i = first; i < n; ++i) {
    const TStandinColumn& c = FResult.Columns[i - first];
    const TOleColumnType t = OleColumnType(c);
    DBCOLUMNINFO& col = *new (&(*info)[i]) DBCOLUMNINFO();
    std::memcpy(at, c.Name.c_str(), (c.Name.size() + 1) * sizeof(OLECHAR));
    col.pwszName = at;
    at += c.Name.size() + 1;
    // Data columns start at ordinal 1 either way: with a bookmark the first one has i = 1 and
    // first = 1, without it i = 0 and first = 0.
    col.iOrdinal = i + 1 - first;
    col.dwFlags = t.Flags;
    col.ulColumnSize = t.Size;
    col.wType = t.Type;
    col.bPrecision = t.Precision;
    col.bScale = t.Scale;
    col.columnid.eKind = DBKIND_NAME;
    col.columnid.uName.pwszName = col.pwszName;
  }
  return S_OK;
}

constexpr DBPROPID kHiddenColumns = 258;

// Handles exactly one property set per call and answers each requested identifier in the order
// given. The set identifier is echoed without being checked.
HRESULT TStandinRowset::GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount,
                                      DBPROPSET** sets) {
  if (setCount == nullptr || sets == nullptr || idSetCount != 1) return E_INVALIDARG;
  *setCount = 1;
  *sets = static_cast<DBPROPSET*>(CoTaskMemAlloc(sizeof(DBPROPSET)));
  DBPROPSET& set = *new (*sets) DBPROPSET();
  set.guidPropertySet = idSets[0].guidPropertySet;
  set.cProperties = idSets[0].cPropertyIDs;
  // The extra element keeps the allocation from being empty when no property is asked for.
  set.rgProperties = static_cast<DBPROP*>(CoTaskMemAlloc(sizeof(DBPROP) * (set.cProperties + 1)));
  for (ULONG i = 0; i < set.cProperties; ++i) {
    DBPROP& prop = *new (&set.rgProperties[i]) DBPROP();
    prop.dwPropertyID = idSets[0].rgPropertyIDs[i];
    prop.vValue = VariantOfBool(PropertyValue(prop.dwPropertyID));
    // This property is a count, not a yes or no, so the boolean variant set above is overwritten
    // with the number of columns that GetColumnInfo leaves out of its count.
    if (prop.dwPropertyID == kHiddenColumns) {  // the key columns added for unique rows
      prop.vValue.vt = VT_I4;
      prop.vValue.lVal = static_cast<int32_t>(FUniqueRowKeys);
    }
  }
  return S_OK;
}

// ---- multiple results ----

TStandinMultipleResults::TStandinMultipleResults(std::vector<TStandinResult> results, size_t uniqueRowKeys)
    : FResults(std::move(results)), FUniqueRowKeys(uniqueRowKeys) {
  ++gLive;
}

TStandinMultipleResults::~TStandinMultipleResults() { --gLive; }

HRESULT TStandinMultipleResults::GetResult(IUnknown*, DBROWOFFSET, const IID& iid, DBROWCOUNT* rowsAffected,
                                           IUnknown** rowset) {
  if (rowset) *rowset = nullptr;
  if (rowsAffected) *rowsAffected = -1;
  // Checked before the planned failure is taken, so a failure planned for GetResult stays pending
  // when no result is left.
  if (FNext >= FResults.size()) return DB_S_NORESULT;
  // A statement of the batch that fails: its result is gone, the next ones follow.
  if (TFailure failure; TStandinControl::Instance().TakeFailure("GetResult", failure)) {
    // Without this step the next call would return the result of the statement reported as failed.
    ++FNext;
    return ReportFailure(failure, IMultipleResults::Iid);
  }
  TStandinResult result = std::move(FResults[FNext++]);
  if (rowsAffected) *rowsAffected = result.RowsAffected;
  // The result is used up even if the consumer wanted no rowset or the statement produced none;
  // the affected row count is then all it gets.
  if (result.Columns.empty() || rowset == nullptr || iid == GUID_NULL) return S_OK;
  auto* created = new TStandinRowset(std::move(result));
  created->SetUniqueRowKeys(FUniqueRowKeys);
  const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(rowset));
  // Drops the reference held since creation, leaving the one QueryInterface added for the
  // consumer. If the interface was refused, this destroys the rowset.
  created->Release();
  return hr;
}

// ---- stream ----

TStandinStream::TStandinStream(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) { ++gLive; }

TStandinStream::~TStandinStream() { --gLive; }

// The end shows as a read count of 0, with S_OK throughout: ten bytes read eight at a time give 8,
// 2 and then 0. FPos never passes the size, so the subtraction cannot wrap.
HRESULT TStandinStream::Read(void* buffer, ULONG count, ULONG* read) {
  const size_t n = std::min(static_cast<size_t>(count), FBytes.size() - FPos);
  if (n > 0) std::memcpy(buffer, FBytes.data() + FPos, n);
  FPos += n;
  if (read) *read = static_cast<ULONG>(n);
  return S_OK;
}

}  // namespace standin

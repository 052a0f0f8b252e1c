/*
 * Converts the content octets of ASN.1 values to C++ values and back, and keeps the tree of nodes
 * that describes a structure. Each THvLexemInfo binds its reader and writer to one THvLexemData.
 * Getters take their octets from the stream range recorded there, while setters leave new octets
 * in FBuffer, so a getter does not see a value that was just set. The node's own setters also mark
 * it and its ancestors as present. Conversions depend on the data type, which can be changed only
 * while it is still dtAny.
 */
#include "crypto/TdsASN1.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/Encoding.h"

namespace tarnell {

namespace {

struct TTypeRow {
  uint8_t Tag;
  std::string_view Keyword;
};

// The rows are indexed by the numeric value of THvASN1DataType, so their order must follow that
// enum. SEQ and SET hold their tags with the constructed bit: 0x10 | 0x20 = 0x30 and 0x11 | 0x20 =
// 0x31.
constexpr TTypeRow kTypeRows[kASN1DataTypeCount] = {
    {0x00, "ANY"},     {0x00, "ARRAY"},   {0x00, "CHOICE"},  {0x01, "BOOL"},    {0x02, "INT"},
    {0x03, "BIT"},     {0x04, "OCTSTR"},  {0x05, "NULL"},    {0x06, "OID"},     {0x0C, "UTF8STR"},
    {0x13, "PRINT"},   {0x14, "TELETEX"}, {0x16, "IA5STR"},  {0x1C, "UNISTR"},  {0x1E, "BMPSTR"},
    {0x17, "UTCTIME"}, {0x18, "GENTIME"}, {0x30, "SEQ"},     {0x31, "SET"}};

using DT = THvASN1DataType;

// Neither of these returns, which lets ParseBoolean end without a value and GetAsUTCDateTime leave
// its locals unset on the refusing path.
[[noreturn]] void CannotConvert() { RaiseHvError(THvErrorCode::seCannotConvert); }
[[noreturn]] void WrongFormat() { RaiseHvError(THvErrorCode::seWrongDataFormat); }

bool IsSingleOctetText(DT t) {
  return t == DT::dtPrintableString || t == DT::dtTeletexString || t == DT::dtIA5String;
}

std::string HexUpper(const uint8_t* data, size_t count) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Text of UTF-16 code units or 32-bit characters, most significant octet first.
WideString WideFromBigEndian(const Bytes& content, size_t width) {
  WideString out;
  // Trailing octets that do not fill a whole unit are dropped.
  for (size_t i = 0; i + width <= content.size(); i += width) {
    uint32_t c = 0;
    for (size_t k = 0; k < width; ++k) c = (c << 8) | content[i + k];
    if (width == 2) {
      out += static_cast<char16_t>(c);
    } else if (c >= 0x10000 && c <= 0x10FFFF) {
      // Characters above 0xFFFF become a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper
      // bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      // What is above 0xFFFF here is also above 0x10FFFF, since the branch before took the rest.
      // Such values and lone surrogates become the replacement character.
      out += static_cast<char16_t>(c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
    }
  }
  return out;
}

// With width 2 each code unit is written as it stands, so a surrogate pair stays two units. With
// width 4 a pair is joined into one character, and an unpaired surrogate is written unchanged.
Bytes WideToBigEndian(WideStringView text, size_t width) {
  Bytes out;
  auto put = [&](uint32_t c) {
    for (size_t k = width; k-- > 0;) out.push_back(static_cast<uint8_t>(c >> (8 * k)));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (width == 4 && c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      // The reverse of WideFromBigEndian: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // low half is then skipped so that it is not written again.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    put(c);
  }
  return out;
}

constexpr double kUnixEpochDay = 25569.0;  // 1970-01-01 as a TDateTime

// A TDateTime counts days, so 25569.5 is 43200 seconds. Rounding matters because most times of day
// are not exact binary fractions, and truncation could lose a second.
int64_t DateTimeToUnix(TDateTime value) { return static_cast<int64_t>(std::llround((value - kUnixEpochDay) * 86400.0)); }
TDateTime UnixToDateTime(int64_t seconds) { return kUnixEpochDay + static_cast<double>(seconds) / 86400.0; }

// The offset from UTC of local time at the UTC instant, from the system's rules
// for that instant (not for the moment of the call).
int64_t LocalOffsetAt(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // An instant the system cannot break down is treated as having no offset.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// A value that cannot be decoded gives an empty text, not an error. ParseDateTime reads this same
// layout back.
std::string FormatDateTime(TDateTime value) {
  TDateTimeParts p;
  if (!TryDecodeDateTime(value, p)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second);
  return text;
}

TDateTime ParseDateTime(std::string_view text) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  const std::string copy(text);
  const int got = std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  TDateTime value;
  // The date is required, the time is optional: missing parts keep their 0, so a date alone means
  // midnight. The count is tested first because y, mo and d are unset when fewer than three
  // numbers were read.
  if (got < 3 || !TryMakeDateTime(y, mo, d, h, mi, s, 0, value)) CannotConvert();
  return value;
}

bool ParseBoolean(std::string_view text) {
  // Upper-casing first makes the words case-insensitive, so the "True" and "False" of GetAsString
  // are read back.
  const WideString t = AsciiUpperCase(Utf8ToUtf16(text));
  if (t == u"TRUE" || t == u"1" || t == u"-1") return true;
  if (t == u"FALSE" || t == u"0") return false;
  CannotConvert();
}

// Digits of a time content, each an ASCII digit (else seWrongDataFormat).
int Digits(const Bytes& c, size_t at, size_t count) {
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (c[i] < '0' || c[i] > '9') WrongFormat();
    v = v * 10 + (c[i] - '0');
  }
  return v;
}

}  // namespace

uint8_t ASN1TagOf(THvASN1DataType type) noexcept { return kTypeRows[static_cast<int>(type)].Tag; }
std::string_view ASN1KeywordOf(THvASN1DataType type) noexcept { return kTypeRows[static_cast<int>(type)].Keyword; }

// The first matching row wins. The three rows with tag 0x00 therefore all come back as the first,
// ANY, and an unknown tag gives kASN1DataTypeCount, which is not a valid row index.
int ASN1TypeOfTag(int tag) noexcept {
  for (int i = 0; i < kASN1DataTypeCount; ++i)
    if (kTypeRows[i].Tag == tag) return i;
  return kASN1DataTypeCount;
}

int ASN1TypeOfKeyword(std::string_view keyword) noexcept {
  for (int i = 0; i < kASN1DataTypeCount; ++i)
    if (kTypeRows[i].Keyword == keyword) return i;
  return kASN1DataTypeCount;
}

// The content begins FOffset octets after the element's start and is FSize long. A missing stream,
// an empty size or a range outside the stream gives an empty result, where EncodedData raises an
// error for a bad range.
Bytes THvLexemData::Content() const {
  if (FStream == nullptr || FSize <= 0) return {};
  const Bytes& buffer = FStream->GetBuffer();
  const int64_t from = FStartPos + FOffset;
  if (from < 0 || from + FSize > FStream->Length()) return {};
  return Bytes(buffer.begin() + from, buffer.begin() + from + FSize);
}

// ---- OIDs -------------------------------------------------------------------

std::string DecodeOID(const Bytes& content) {
  std::string out;
  uint64_t arc = 0;
  bool first = true, inArc = false;
  for (size_t i = 0; i < content.size(); ++i) {
    const uint8_t b = content[i];
    if (!inArc && b == 0x80) WrongFormat();  // a leading zero group is not DER, and aliases
    if (arc > (UINT64_MAX >> 7)) WrongFormat();  // the arc would not fit 64 bits
    arc = (arc << 7) | (b & 0x7F);
    inArc = (b & 0x80) != 0;
    if (inArc) continue;
    if (first) {
      // The first number packs two arcs as top * 40 + second. 42 gives 1.2; 1079 gives 2.999,
      // because only under 2 may the second arc reach 40 or more.
      const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out = std::to_string(top);
      out += '.';
      out += std::to_string(arc - top * 40);
      first = false;
    } else {
      out += '.';
      out += std::to_string(arc);
    }
    arc = 0;
  }
  // The last octet still had its continuation bit set, so the content stops inside an arc. Empty
  // content passes and gives an empty text.
  if (inArc) WrongFormat();
  return out;
}

Bytes EncodeOID(std::string_view oid) {
  std::vector<uint64_t> arcs;
  uint64_t arc = 0;
  bool digit = false;
  // The index runs one past the end so that the end of the text closes the last arc just as a dot
  // does. An arc without digits is refused, which covers an empty text, a doubled dot and a
  // trailing dot.
  for (size_t i = 0; i <= oid.size(); ++i) {
    if (i == oid.size() || oid[i] == '.') {
      if (!digit) CannotConvert();
      arcs.push_back(arc);
      arc = 0;
      digit = false;
    } else if (oid[i] >= '0' && oid[i] <= '9') {
      const uint64_t d = static_cast<uint64_t>(oid[i] - '0');
      // Tested before the multiplication, so arc * 10 + d cannot wrap around.
      if (arc > (UINT64_MAX - d) / 10) CannotConvert();
      arc = arc * 10 + d;
      digit = true;
    } else {
      CannotConvert();
    }
  }
  // The first two arcs share one number, so under 0 and 1 the second must stay below 40 or
  // DecodeOID would read another pair. The last test keeps 2 * 40 + arcs[1] within 64 bits.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > UINT64_MAX - 80)
    CannotConvert();
  Bytes out;
  auto put = [&out](uint64_t value) {
    // Ten groups of seven bits hold any 64-bit value. They are collected lowest first and written
    // in reverse, with the high bit on all but the last: 840 = 6 * 128 + 72 becomes 86 48. The
    // loop runs at least once, so 0 still gives one octet.
    uint8_t groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (n-- > 0) out.push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

// ---- reader -----------------------------------------------------------------

THvASN1Reader::THvASN1Reader(const Bytes& data, int64_t offset, int64_t size, THvASN1DataType type)
    : FOwned(std::make_unique<THvLexemData>()), FOwnedStream(std::make_unique<MemoryStream>()), FLexemData(FOwned.get()) {
  if (offset < 0 || size < 0 || offset + size > static_cast<int64_t>(data.size()))
    RaiseHvError(THvErrorCode::seInvalidInputArgs);
  // The slice goes into a stream the reader owns, so Content() finds it by the same route as the
  // content of a node in a tree.
  FOwnedStream->Write(data, static_cast<int>(offset), static_cast<int>(size));
  FOwned->FStream = FOwnedStream.get();
  FOwned->FSize = size;
  FOwned->FDataType = type;
}

Bytes THvASN1Reader::Content() const { return FLexemData->Content(); }

Bytes THvASN1Reader::GetAsBytes() const {
  Bytes c = Content();
  if (Type() == DT::dtBit) {
    // The first octet of a BIT content is the count of unused bits, not data. With fewer than two
    // octets there are no bits to return.
    if (c.size() < 2) return {};
    c.erase(c.begin());
  }
  return c;
}

bool THvASN1Reader::GetAsBoolean() const {
  if (Type() != DT::dtBoolean) CannotConvert();
  const Bytes c = Content();
  return !c.empty() && c[0] != 0;
}

int64_t THvASN1Reader::GetAsInteger() const {
  if (Type() != DT::dtInteger) CannotConvert();
  const Bytes c = Content();
  if (c.size() > 8) CannotConvert();
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

Bytes THvASN1Reader::GetAsBigInteger() const {
  if (Type() != DT::dtInteger) CannotConvert();
  Bytes c = Content();
  // Leading zero octets are removed but the last octet stays: 00 80 gives 80, and 00 remains 00.
  size_t skip = 0;
  while (skip + 1 < c.size() && c[skip] == 0) ++skip;
  c.erase(c.begin(), c.begin() + static_cast<ptrdiff_t>(skip));
  return c;
}

std::string THvASN1Reader::GetAsOID() const {
  if (Type() != DT::dtObjectIdentifier) CannotConvert();
  return DecodeOID(Content());
}

TDateTime THvASN1Reader::GetAsUTCDateTime() const {
  const Bytes c = Content();
  if (c.empty()) return 0;
  int year;
  size_t at;
  if (Type() == DT::dtUTCTime && c.size() == 13) {
    year = Digits(c, 0, 2);
    // Two-digit years cover 1950 to 2049: 50 becomes 1950 and 49 becomes 2049. SetAsUTCDateTime
    // accepts the same span.
    year += year > 49 ? 1900 : 2000;
    at = 2;
  } else if (Type() == DT::dtGeneralizedTime && c.size() == 15) {
    year = Digits(c, 0, 4);
    at = 4;
  } else {
    CannotConvert();
  }
  // Only times ending in Z are taken; a numeric offset from UTC is not supported.
  if (c.back() != 'Z') WrongFormat();
  TDateTime value;
  // For UTCTime at is 2, so the month is at 2 and the seconds at 10 and 11, just before the Z at
  // 12. GeneralizedTime shifts all of this by two for its longer year.
  if (!TryMakeDateTime(year, Digits(c, at, 2), Digits(c, at + 2, 2), Digits(c, at + 4, 2), Digits(c, at + 6, 2),
                       Digits(c, at + 8, 2), 0, value))
    WrongFormat();
  return value;
}

TDateTime THvASN1Reader::GetAsDateTime() const {
  const TDateTime utc = GetAsUTCDateTime();
  // 0 stands for an absent time and must not be moved by the local offset.
  if (utc == 0) return 0;
  const int64_t seconds = DateTimeToUnix(utc);
  return UnixToDateTime(seconds + LocalOffsetAt(seconds));
}

std::string THvASN1Reader::GetAsString() const {
  // The character types are handed to GetAsWideString, which hands every other type back here. The
  // two sets of types must stay complementary, or the methods would call each other without end.
  switch (Type()) {
    case DT::dtBoolean:
      return GetAsBoolean() ? "True" : "False";
    case DT::dtInteger: {
      const Bytes c = Content();
      return HexUpper(c.data(), c.size());
    }
    case DT::dtBit: {
      const Bytes c = GetAsBytes();
      return HexUpper(c.data(), c.size());
    }
    case DT::dtNull:
      return {};
    case DT::dtObjectIdentifier:
      return GetAsOID();
    case DT::dtUTF8String: {
      const Bytes c = Content();
      return Utf16ToUtf8(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(c.data()), c.size())));
    }
    case DT::dtUTCTime:
    case DT::dtGeneralizedTime:
      return FormatDateTime(GetAsDateTime());
    case DT::dtPrintableString:
    case DT::dtTeletexString:
    case DT::dtIA5String:
    case DT::dtBMPString:
    case DT::dtUniversalString:
      return Utf16ToUtf8(GetAsWideString());
    default:
      return Utf16ToUtf8(BytesToHex(Content(), u" "));
  }
}

WideString THvASN1Reader::GetAsWideString() const {
  const DT t = Type();
  if (IsSingleOctetText(t)) return Encoding::ASCII().GetString(Content());
  if (t == DT::dtBMPString) return WideFromBigEndian(Content(), 2);
  if (t == DT::dtUniversalString) return WideFromBigEndian(Content(), 4);
  return Utf8ToUtf16(GetAsString());
}

// ---- writer -----------------------------------------------------------------

THvASN1Writer::THvASN1Writer(THvASN1DataType type)
    : FOwned(std::make_unique<THvLexemData>()), FLexemData(FOwned.get()) {
  FOwned->FDataType = type;
}

void THvASN1Writer::SetAsBytes(const Bytes& value) {
  if (Type() == DT::dtBit) {
    // The leading 0 says that no bits of the last octet are unused, so only whole octets can be
    // written. GetAsBytes removes it again.
    Bytes out{0};
    out.insert(out.end(), value.begin(), value.end());
    FLexemData->FBuffer = std::move(out);
  } else {
    FLexemData->FBuffer = value;
  }
}

void THvASN1Writer::SetAsBoolean(bool value) {
  if (Type() != DT::dtBoolean) CannotConvert();
  FLexemData->FBuffer = Bytes{static_cast<uint8_t>(value ? 1 : 0)};
}

void THvASN1Writer::SetAsInteger(int64_t value) {
  if (Type() != DT::dtInteger) CannotConvert();
  Bytes out;
  uint64_t v = static_cast<uint64_t>(value);
  // Going from the lowest octet up and inserting at the front leaves all eight octets most
  // significant first.
  for (int i = 0; i < 8; ++i) out.insert(out.begin(), static_cast<uint8_t>(v >> (8 * i)));
  // The fewest octets that keep the sign: drop a leading octet that only repeats the next one's top bit.
  const uint8_t fill = value < 0 ? 0xFF : 0x00;
  // 128 stays 00 80, since 80 alone would mean -128, while -128 shrinks to 80. The last octet is
  // never dropped, so 0 is written as 00.
  size_t skip = 0;
  while (skip + 1 < out.size() && out[skip] == fill && ((out[skip + 1] & 0x80) == (fill & 0x80))) ++skip;
  out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(skip));
  FLexemData->FBuffer = std::move(out);
}

void THvASN1Writer::SetAsBigInteger(const Bytes& value) {
  if (Type() != DT::dtInteger) CannotConvert();
  Bytes out;
  // The value is an unsigned magnitude, so 80 becomes 00 80 to stay positive, and an empty value
  // becomes 00, the INTEGER zero. Leading zeros already in the value are kept.
  if (value.empty() || (value[0] & 0x80) != 0) out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  FLexemData->FBuffer = std::move(out);
}

void THvASN1Writer::SetAsOID(std::string_view value) {
  if (Type() != DT::dtObjectIdentifier) CannotConvert();
  FLexemData->FBuffer = EncodeOID(value);
}

void THvASN1Writer::SetAsUTCDateTime(TDateTime value) {
  TDateTimeParts p;
  // The type is tested before decoding, so p is filled whenever the code goes on.
  if ((Type() != DT::dtUTCTime && Type() != DT::dtGeneralizedTime) || !TryDecodeDateTime(value, p)) CannotConvert();
  p.MSec = 0;
  char text[20];
  if (Type() == DT::dtUTCTime) {
    if (p.Year < 1950 || p.Year > 2049) CannotConvert();  // the two-digit year could not say it
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", p.Year % 100, p.Month, p.Day, p.Hour, p.Minute,
                  p.Second);
  } else {
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                  p.Second);
  }
  FLexemData->FBuffer = Bytes(text, text + std::char_traits<char>::length(text));
}

void THvASN1Writer::SetAsDateTime(TDateTime value) {
  TDateTimeParts p;
  if ((Type() != DT::dtUTCTime && Type() != DT::dtGeneralizedTime) || !TryDecodeDateTime(value, p)) CannotConvert();
  struct tm local {};
  // The C library counts years from 1900 and months from 0: March 2024 is 124 and 2. Milliseconds
  // have no field here and are lost.
  local.tm_year = p.Year - 1900;
  local.tm_mon = p.Month - 1;
  local.tm_mday = p.Day;
  local.tm_hour = p.Hour;
  local.tm_min = p.Minute;
  local.tm_sec = p.Second;
  local.tm_isdst = -1;  // the system's rules for that date decide
  const time_t t = mktime(&local);
  // The UTC setter does the writing, so its year limits apply to the converted time, which may
  // fall in a different year from the local one.
  SetAsUTCDateTime(UnixToDateTime(static_cast<int64_t>(t)));
}

void THvASN1Writer::SetAsWideString(WideStringView value) {
  const DT t = Type();
  // The types handled here are exactly those SetAsString sends over; the rest go back to it. A
  // type added to one side only would be refused or recurse without end.
  if (IsSingleOctetText(t))
    FLexemData->FBuffer = Encoding::ASCII().GetBytes(value);
  else if (t == DT::dtBMPString)
    FLexemData->FBuffer = WideToBigEndian(value, 2);
  else if (t == DT::dtUniversalString)
    FLexemData->FBuffer = WideToBigEndian(value, 4);
  else
    SetAsString(Utf16ToUtf8(value));
}

void THvASN1Writer::SetAsString(std::string_view value) {
  switch (Type()) {
    case DT::dtBoolean:
      SetAsBoolean(ParseBoolean(value));
      return;
    case DT::dtNull:
      FLexemData->FBuffer.clear();
      return;
    case DT::dtObjectIdentifier:
      SetAsOID(value);
      return;
    case DT::dtUTF8String:
      FLexemData->FBuffer = Bytes(value.begin(), value.end());
      return;
    case DT::dtPrintableString:
    case DT::dtTeletexString:
    case DT::dtIA5String:
    case DT::dtBMPString:
    case DT::dtUniversalString:
      SetAsWideString(Utf8ToUtf16(value));
      return;
    case DT::dtUTCTime:
    case DT::dtGeneralizedTime:
      // The text is read as local time, matching GetAsString, which shows times in local time.
      SetAsDateTime(ParseDateTime(value));
      return;
    default: {
      // Hexadecimal pairs each followed by one separator.
      Bytes out((value.size() + 1) / 3);
      auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
      };
      // Each octet takes three characters, the last separator being optional: "0A FF" has 5, so (5
      // + 1) / 3 = 2 octets, read at 0 and 3. The character between pairs is not looked at.
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(digit(value[3 * i]) * 16 + digit(value[3 * i + 1]));
      FLexemData->FBuffer = std::move(out);
      return;
    }
  }
}

// ---- node -------------------------------------------------------------------

THvLexemInfo::THvLexemInfo() : FDataReader(&FLexemData), FDataWriter(&FLexemData) {}
THvLexemInfo::~THvLexemInfo() = default;

void THvLexemInfo::SetDataType(THvASN1DataType value) {
  // A type can be given only once: as soon as it is something other than dtAny, a further call
  // raises an error, even with the same type.
  if (FLexemData.FDataType != DT::dtAny) RaiseHvError(THvErrorCode::seDataTypeIsSet);
  FLexemData.FDataType = value;
}

THvLexemInfo& THvLexemInfo::Values(int index) const {
  if (index < 0 || index >= ValueCount()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  return *FArray[static_cast<size_t>(index)];
}

// Takes over the description only. Elements, repeated values, the chosen alternative, content and
// presence are left to the caller.
std::unique_ptr<THvLexemInfo> THvLexemInfo::CopyFlags(THvLexemInfo* parent) const {
  auto copy = std::make_unique<THvLexemInfo>();
  copy->FParentLexemInfo = parent;
  copy->FLexemData.FDataType = FLexemData.FDataType;
  copy->FIdentifier = FIdentifier;
  copy->FIsImplicit = FIsImplicit;
  copy->FIsOptional = FIsOptional;
  copy->FIsArray = FIsArray;
  copy->FName = FName;
  copy->FTemplateOId = FTemplateOId;
  return copy;
}

std::unique_ptr<THvLexemInfo> THvLexemInfo::CloneDescription(THvLexemInfo* parent) const {
  auto copy = CopyFlags(parent);
  // As compiled: NULL is present; a fixed OID makes itself and its ancestors present.
  if (FLexemData.FDataType == DT::dtNull) copy->FIsNull = false;
  // Children are cloned with the copy as their parent, so parent links stay inside the new tree.
  // Repeated values in FArray are not cloned.
  for (const auto& e : FElems) copy->FElems.push_back(e->CloneDescription(copy.get()));
  if (!FTemplateOId.empty()) {
    copy->FLexemData.FBuffer = EncodeOID(FTemplateOId);
    // The copy's parent is the given parent, so this loop marks just the copy. Ancestors inside
    // the cloned tree are marked below, as the recursion returns.
    for (THvLexemInfo* n = copy.get(); n != nullptr && n != parent; n = n->FParentLexemInfo) n->FIsNull = false;
  }
  // A present child makes its container present. NULL children do not count, so a structure whose
  // only present child is a NULL is not made present by it.
  if (copy->FElems.size() > 0)
    for (const auto& e : copy->FElems)
      if (!e->FIsNull && e->FLexemData.FDataType != DT::dtNull) copy->FIsNull = false;
  return copy;
}

void THvLexemInfo::SetValueCount(int value) {
  const DT t = FLexemData.FDataType;
  // Only these three types can hold repeated values.
  if (t != DT::dtImplicitArray && t != DT::dtSequence && t != DT::dtSet) CannotConvert();
  if (value < 0) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  while (ValueCount() > value) FArray.pop_back();
  while (ValueCount() < value) {
    // Each value starts as a fresh clone of this node's description. Shrinking removes values from
    // the end, so the values that remain keep their content.
    auto copy = CloneDescription(this);
    copy->FIsArray = false;  // a value is one repetition, not an array of its own
    copy->FIsOptional = false;
    FArray.push_back(std::move(copy));
  }
}

THvLexemInfo& THvLexemInfo::AddElem() {
  // Nodes are held by pointer, so the returned reference stays valid while more elements are
  // added.
  FElems.push_back(std::make_unique<THvLexemInfo>());
  FElems.back()->FParentLexemInfo = this;
  return *FElems.back();
}

THvLexemInfo* THvLexemInfo::FindByName(std::string_view name) const {
  const WideString wanted = Utf8ToUtf16(name);
  auto same = [&wanted](const THvLexemInfo& n) { return SameTextAscii(Utf8ToUtf16(n.FName), wanted); };
  // Once an array has values, names are looked up in those, first to last, and not in the element
  // descriptions. Repeated names thus give the first value's node.
  if (FIsArray && !FArray.empty()) {
    for (const auto& v : FArray)
      if (THvLexemInfo* found = v->FindByName(name)) return found;
    return nullptr;
  }
  // Direct children are compared before any descent, so a name at this level wins over the same
  // name deeper down.
  for (const auto& e : FElems)
    if (same(*e)) return e.get();
  for (const auto& e : FElems) {
    // With a selection made, only the chosen alternative is searched, by its own name and then
    // inside. Without one the choice is searched like other containers, so any alternative can be
    // found.
    if (e->FLexemData.FDataType == DT::dtChoice && e->FChoiceNo >= 0) {
      THvLexemInfo& chosen = *e->FElems[static_cast<size_t>(e->FChoiceNo)];
      if (same(chosen)) return &chosen;
      if (THvLexemInfo* found = chosen.FindByName(name)) return found;
    } else if (!e->FElems.empty() || !e->FArray.empty()) {
      if (THvLexemInfo* found = e->FindByName(name)) return found;
    }
  }
  return nullptr;
}

THvLexemInfo& THvLexemInfo::LexemByName(std::string_view name) const {
  THvLexemInfo* found = FindByName(name);
  if (found == nullptr)
    throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seLexemNotFound), {name}, THvErrorCode::seLexemNotFound);
  return *found;
}

THvLexemInfo& THvLexemInfo::ValueByName(std::string_view name) const { return LexemByName(name).GetChoiceLexem(); }

THvLexemInfo& THvLexemInfo::GetChoiceLexem() {
  // Only one level is resolved: if the chosen alternative is itself a choice, that choice is
  // returned. A choice without a selection returns itself.
  if (FLexemData.FDataType == DT::dtChoice && FChoiceNo >= 0) return *FElems[static_cast<size_t>(FChoiceNo)];
  return *this;
}

void THvLexemInfo::SetChoiceLexem(std::string_view name) {
  if (FLexemData.FDataType != DT::dtChoice) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  const WideString wanted = Utf8ToUtf16(name);
  for (size_t i = 0; i < FElems.size(); ++i) {
    if (SameTextAscii(Utf8ToUtf16(FElems[i]->FName), wanted)) {
      // Only the index is stored; presence does not change here. An unknown name raises an error
      // and leaves the earlier selection in place.
      FChoiceNo = static_cast<int>(i);
      return;
    }
  }
  RaiseHvError(THvErrorCode::seInvalidInputArgs);
}

Bytes THvLexemInfo::EncodedData() const {
  const THvLexemData& d = FLexemData;
  // Header and content together: with FStartPos 10, FOffset 2 and FSize 3 the result is octets 10
  // to 14, while Content() gives 12 to 14.
  const int64_t total = d.FOffset + d.FSize;
  // A node without a stream yields zeros of the same total length.
  if (d.FStream == nullptr) return Bytes(static_cast<size_t>(std::max<int64_t>(total, 0)), 0);
  if (d.FStartPos < 0 || d.FStartPos + total > d.FStream->Length()) RaiseHvError(THvErrorCode::seInternalError);
  const Bytes& buffer = d.FStream->GetBuffer();
  return Bytes(buffer.begin() + d.FStartPos, buffer.begin() + d.FStartPos + total);
}

// A value deep in the tree needs all its containers, so presence is passed up to the root.
void THvLexemInfo::MarkPresent() {
  for (THvLexemInfo* n = this; n != nullptr; n = n->FParentLexemInfo) n->FIsNull = false;
}

void THvLexemInfo::SetEncodedData(const Bytes& value) {
  FLexemData.FBuffer = value;
  // The flag tells FBuffer's two uses apart: here it holds a supplied encoding, not content made
  // by a typed setter.
  FIsEncodedData = true;
  MarkPresent();
}

void THvLexemInfo::SetPreDefinedSize(int64_t value) {
  if (value < 1) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FLexemData.FPreDefinedSize = value;
  // Announcing a size makes the node present although no content has been set.
  MarkPresent();
}

// In these setters the writer runs first: if it refuses the type or value, the exception leaves
// presence as it was.
void THvLexemInfo::SetAsBytes(const Bytes& v) { FDataWriter.SetAsBytes(v), MarkPresent(); }
void THvLexemInfo::SetAsString(std::string_view v) { FDataWriter.SetAsString(v), MarkPresent(); }
void THvLexemInfo::SetAsWideString(WideStringView v) { FDataWriter.SetAsWideString(v), MarkPresent(); }
void THvLexemInfo::SetAsBoolean(bool v) { FDataWriter.SetAsBoolean(v), MarkPresent(); }
void THvLexemInfo::SetAsInteger(int64_t v) { FDataWriter.SetAsInteger(v), MarkPresent(); }
void THvLexemInfo::SetAsBigInteger(const Bytes& v) { FDataWriter.SetAsBigInteger(v), MarkPresent(); }
void THvLexemInfo::SetAsOID(std::string_view v) { FDataWriter.SetAsOID(v), MarkPresent(); }
void THvLexemInfo::SetAsDateTime(TDateTime v) { FDataWriter.SetAsDateTime(v), MarkPresent(); }
void THvLexemInfo::SetAsUTCDateTime(TDateTime v) { FDataWriter.SetAsUTCDateTime(v), MarkPresent(); }

THvStreamInfo& THvLexemInfo::AsStreamInfo() {
  // Created on first use and kept, so later calls return the same object, with the range recorded
  // at that first call.
  if (!FStreamInfo) {
    if (FLexemData.FStream == nullptr) RaiseHvError(THvErrorCode::seInternalError);
    FStreamInfo = std::make_unique<THvStreamInfo>(FLexemData.FStream, FLexemData.FStartPos + FLexemData.FOffset,
                                                  FLexemData.FSize);
  }
  return *FStreamInfo;
}

}  // namespace tarnell

// The RPC parameter writers, byte by byte: each entry is written into the
// write stream of a context whose protocol speaks a given TDS version but is
// not connected, so what the writers produce is compared before anything is
// sent. Round trips through the test server are in TdsRequestWritersTest.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/Blob.h"
#include "core/KdCodePage.h"
#include "core/KdDateUtils.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsCommandContext.h"
#include "unit/sqlserver/TdsParamSupport.h"
#include "sqlserver/TdsTypes.h"
#include "unit/sqlserver/TdsLoginFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// Holds everything a writer needs without a connection: a protocol set to TDS 7.`minor`, a context
// on it, and the values that parameter references look up by index. The tests call Param to get
// one entry as hex, or fill values and ParamRefs themselves and read the result with Written. The
// protocol is declared before the context because the context is given its address.
struct Offline {
  TTDS7Protocol protocol;
  TTDS7CommandContext context{&protocol};
  std::vector<Variant> values;

  explicit Offline(int minor = 4) {
    protocol.SetProtocolVersion(7, minor);
    // Hands out a pointer into `values`, so the vector must not change while an entry is being
    // written. An index with no value throws std::out_of_range from at() instead of reading past
    // the end.
    context.OnParamGetValue = [this](int idx, int) { return &values.at(static_cast<size_t>(idx)); };
    context.WriteStream().Reset();
  }
  std::string Written() {
    // Only the bytes up to the write position count; whatever the buffer holds beyond it is not
    // part of the result.
    TTDSWriteMemoryStream& w = context.WriteStream();
    return Hex(Bytes(w.GetBuffer(), w.GetBuffer() + w.WritePosition()));
  }
  // One entry, as WriteParamValues writes it.
  std::string Param(TTDSParamRef ref, const Variant& value, bool withNames = false) {
    // Replaces all values, so the one passed in sits at index 0 and the copied reference is
    // pointed there whatever index it came with. A test that filled `values` itself loses them by
    // calling this.
    values = {value};
    ref.ParamIndex = 0;
    // One reference and a reset stream make the result exactly one entry, with nothing left from
    // the call before, so one Offline can serve many cases.
    context.ParamRefs = {ref};
    context.WriteStream().Reset();
    context.WriteParamValues(withNames);
    return Written();
  }
};

// Hex of the low `n` bytes of `v`, lowest byte first, as TDS sends integers: Le(64, 4) is
// "40000000". A negative number has to be cast to its own width first, as -330 is to uint16_t,
// which gives "B6FE".
std::string Le(uint64_t v, size_t n) { return Hex(LeBytes(v, n)); }

// The last argument is the fraction of a second in nanoseconds. Nothing is checked here, so a date
// such as 30 February can be built on purpose for the range tests.
TSQLTimeStamp Stamp(int y, int mo, int d, int h, int mi, int s, uint32_t ns) {
  return TSQLTimeStamp{static_cast<int16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                       static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), ns};
}

// Read as a little-endian number the first four bytes are 0x00D00409: the low part 0x0409 is the
// locale 1033, and the D above it holds the ignore flags. The fifth byte is the sort id, zero
// here.
const std::string ClientCollationHex = "0904D00000";  // 1033, ignore case/width/kana

// The session's collation as the login's environment change gives it.
void ChangeCollation(TTDS7Protocol& protocol, const Bytes& collation) {
  // The whole change is appended before it is processed, so a request for more data means the
  // protocol read past the end of it.
  TTDSReadMemoryStream stream([](TTDSReadMemoryStream&) { FAIL() << "environment change cut short"; });
  // The data starts at the change type, 7 for a collation, followed by the length of the new value
  // and its bytes; the token byte and total length that precede these on the wire are not
  // included.
  Bytes change{7, static_cast<uint8_t>(collation.size())};
  change.insert(change.end(), collation.begin(), collation.end());
  change.push_back(0);  // no old value
  stream.Append(change.data(), change.size());
  protocol.ProcessEnvChange(stream);
}

// Sets the process's ANSI code page for one scope.
class AnsiCodePageScope {
 public:
  // The initializer list saves the current page before the body replaces it. The setting belongs
  // to the whole process, so without the destructor's restore later tests would run under this
  // page.
  explicit AnsiCodePageScope(uint32_t codePage) : FSaved(AnsiCodePage()) { SetAnsiCodePage(codePage); }
  ~AnsiCodePageScope() { SetAnsiCodePage(FSaved); }

 private:
  uint32_t FSaved;
};

}  // namespace

// 8-bit parameter text goes in the code page of the session's collation and
// carries that collation as it came, whatever the application's character
// set: "é€日" from UTF-8 becomes 1252 bytes (日 as '?') under
// SQL_Latin1_General_CP1_CI_AS, stays UTF-8 under a _UTF8 collation, and
// before any collation is known goes in 1252 under a collation of 1252.
// Without automatic translation the bytes go as the application gave them.
TEST(TdsParamWriters, EightBitTextInTheSessionsCodePage) {
  const AnsiCodePageScope utf8(65001);
  // Eight bytes of UTF-8: two for é, three for € and three for 日.
  const Variant text = Variant::FromAnsi("\xC3\xA9\xE2\x82\xAC\xE6\x97\xA5");
  auto varchar = [&](Offline& o) { return o.Param(PRef(TdsType::BIGVARCHRTYPE), text); };
  // The full entry for a non-empty value: empty name, status, type, the FFFF that marks a MAX
  // type, collation, total length, one chunk with its own length, and the zero chunk that ends it.
  // Lengths are halved because `bytes` is hex: "E9803F" counts as 3.
  auto entry = [](const std::string& collation, const std::string& bytes) {
    return "00" "00" "A7" "FFFF" + collation + Le(bytes.size() / 2, 8) + Le(bytes.size() / 2, 4) + bytes + "00000000";
  };
  {
    Offline o;
    EXPECT_EQ(varchar(o), entry(ClientCollationHex, "E9803F"));
    // Only the sort id differs from the collation used before, so the text bytes stay the same and
    // the entry shows that the session's collation has replaced the default one.
    ChangeCollation(o.protocol, Bytes{0x09, 0x04, 0xD0, 0x00, 0x34});
    EXPECT_EQ(varchar(o), entry("0904D00034", "E9803F"));
    ChangeCollation(o.protocol, Bytes{0x09, 0x04, 0xD0, 0x24, 0x00});  // Latin1_General_100_CI_AS_SC_UTF8
    EXPECT_EQ(varchar(o), entry("0904D02400", "C3D6E2D49DF6E599"));
    ChangeCollation(o.protocol, Bytes{0x19, 0x04, 0xD0, 0x00, 0x00});  // Cyrillic_General_CI_AS: 1251
    // Code page 1251 has no é and no 日, so both become 3F, while € exists there as 88. Under 1252
    // the same € was 80, which shows that the page follows the collation.
    EXPECT_EQ(varchar(o), entry("1904D00000", "3F883F"));
    // Translation off leaves all eight bytes as they were, yet the entry still names the Cyrillic
    // collation: the switch affects the text and not the collation sent with it.
    o.context.SetAutoTranslate(false);
    EXPECT_EQ(varchar(o), entry("1904D00000", "C3D6E2D49DF6E599"));
  }
}

// The entries the writers' contract spells out byte by byte.
TEST(TdsParamWriters, EntriesByTdsVersion) {
  {
    Offline o;
    TTDSParamRef unbound = PRef(TdsType::INTNTYPE, 7);
    unbound.IsBound = false;
    // An unbound parameter asks for the server's default: status 02 and the null type 1F, with no
    // length or data. The value 5 passed along must not show up.
    EXPECT_EQ(o.Param(unbound, Variant(5)), "00" "02" "1F");
    // With names on, the writer puts "@" before the stored name P1, so the length counts 3
    // characters. Status 01 marks the output direction; then come type, maximum size 4, actual
    // size 4 and the value.
    EXPECT_EQ(o.Param(PRef(TdsType::INTNTYPE, 7, 0, TParamDirection::pdOutput), Variant(5), true),
              "03" + Hex(Utf16(u"@P1")) + "01" "26" "04" "0405000000");
    EXPECT_EQ(o.Param(PRef(TdsType::NVARCHARTYPE), Variant(u"ab")),
              "00" "00" "E7" "FFFF" "0000000000" "0400000000000000" "04000000" "61006200" "00000000");
    // The type info is written even for NULL: maximum size 17 (a sign byte and 16 bytes of
    // magnitude), precision 29, scale 0. The last 00 is the value's length, which is what says
    // NULL.
    EXPECT_EQ(o.Param(PRef(TdsType::DECIMALNTYPE), Variant::Null()), "00" "00" "6A" "11" "1D" "00" "00");
    // A zero-length value under PLP is empty, not NULL; NULL is the PLP NULL.
    EXPECT_EQ(o.Param(PRef(TdsType::BIGVARBINTYPE), Variant::FromBytes(Bytes{})), "00" "00" "A5" "FFFF" + Le(0, 8) + "00000000");
    // All eight length bytes set mean NULL, and nothing follows, not even the closing zero chunk
    // that the empty value above has.
    EXPECT_EQ(o.Param(PRef(TdsType::BIGVARBINTYPE), Variant::Null()), "00" "00" "A5" "FFFF" + Le(~uint64_t{0}, 8));
    // 8-bit text carries the client's collation under automatic translation.
    EXPECT_EQ(o.Param(PRef(TdsType::BIGVARCHRTYPE), Variant::FromAnsi("ab")),
              "00" "00" "A7" "FFFF" + ClientCollationHex + Le(2, 8) + "02000000" "6162" "00000000");
  }
  {
    // TDS 7.1 has no MAX types, so there are no chunks: a 2-byte length comes right before the
    // data, 0400 for the four bytes of "ab".
    Offline o(1);
    EXPECT_EQ(o.Param(PRef(TdsType::NVARCHARTYPE), Variant(u"ab")), "00" "00" "E7" "A00F" "0000000000" "0400" "61006200");
    EXPECT_EQ(o.Param(PRef(TdsType::NVARCHARTYPE), Variant(u"")), "00" "00" "E7" "A00F" "0000000000" "0000");
    // NULL is the length FFFF, which keeps it apart from the empty string's 0000 in the line
    // before.
    EXPECT_EQ(o.Param(PRef(TdsType::NVARCHARTYPE), Variant::Null()), "00" "00" "E7" "A00F" "0000000000" "FFFF");
    EXPECT_EQ(o.Param(PRef(TdsType::DECIMALNTYPE), Variant::Null()), "00" "00" "6A" "11" "1D" "00" "00");
  }
  {
    Offline o(0);  // no collations, precision 28 for a NULL decimal
    EXPECT_EQ(o.Param(PRef(TdsType::NVARCHARTYPE), Variant(u"a")), "00" "00" "E7" "A00F" "0200" "6100");
    EXPECT_EQ(o.Param(PRef(TdsType::DECIMALNTYPE), Variant::Null()), "00" "00" "6A" "11" "1C" "00" "00");
  }
}

// Every fixed-size type in its nullable form, values at their limits.
TEST(TdsParamWriters, ScalarValues) {
  Offline o;
  struct Case {
    TTDSParamRef ref;
    Variant value;
    std::string bytes;  // after name and status
  };
  // Parsed from text so that the trailing zeros count: the unscaled number is 123400 with scale 4,
  // hence precision 6 and not 4. The sign goes in a byte of its own, 00 for negative, so the 16
  // magnitude bytes stay positive.
  TBcd decimal = Variant(u"-12.3400").AsBcd();
  // Dates count days from 0001-01-01, so 9999-12-31 is 3652058. For scaled times the rounding may
  // carry: at scale 3, 12:00:00.0005 becomes 43200001 milliseconds, and 23:59:59.9999 becomes time
  // 0 on day 737425, the next one. The older datetime counts days from 1900 (1753-01-01 is -53690)
  // and 1/300 seconds; there a fraction just below a whole day stays at the last tick, 25919999,
  // and does not carry. An unsigned 16-bit 65535 takes four bytes because a smallint cannot hold
  // it.
  const Case cases[] = {
      {PRef(TdsType::INTNTYPE, 5), Variant(255), "26" "01" "01" "FF"},
      {PRef(TdsType::INTNTYPE, 6), Variant(int16_t{-32768}), "26" "02" "02" "0080"},
      {PRef(TdsType::INTNTYPE, 7), Variant(int32_t{INT32_MIN}), "26" "04" "04" "00000080"},
      {PRef(TdsType::INTNTYPE, 42), Variant(int64_t{INT64_MAX}), "26" "08" "08" "FFFFFFFFFFFFFF7F"},
      {PRef(TdsType::INTNTYPE, 44), Variant(uint16_t{65535}), "26" "04" "04" "FFFF0000"},
      {PRef(TdsType::INTNTYPE, 7), Variant::Null(), "26" "04" "00"},
      {PRef(TdsType::BITNTYPE), Variant(true), "68" "01" "01" "01"},
      {PRef(TdsType::FLTNTYPE, 23), Variant(1.5f), "6D" "04" "04" "0000C03F"},
      {PRef(TdsType::FLTNTYPE), Variant(-2.5), "6D" "08" "08" "00000000000004C0"},
      {PRef(TdsType::FLTNTYPE, 26), Variant::FromCurrency(15000), "6D" "08" "08" "000000000000F83F"},
      // money: high 32 bits, then low 32 bits of the ten-thousandths
      {PRef(TdsType::MONEYNTYPE), Variant::FromCurrency(-1), "6E" "08" "08" "FFFFFFFF" "FFFFFFFF"},
      {PRef(TdsType::MONEYNTYPE), Variant::FromCurrency(0x123456789), "6E" "08" "08" "01000000" "89674523"},
      {PRef(TdsType::DECIMALNTYPE), Variant(decimal),
       "6A" "11" "06" "04" "11" "00" + Le(123400, 8) + Le(0, 8)},
      {PRef(TdsType::GUIDTYPE), Variant::FromBytes(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       "24" "10" "10" "000102030405060708090A0B0C0D0E0F"},
      {PRef(TdsType::DATENTYPE), Variant(Stamp(1, 1, 1, 0, 0, 0, 0)), "28" "03" "000000"},
      {PRef(TdsType::DATENTYPE), Variant(Stamp(9999, 12, 31, 0, 0, 0, 0)), "28" "03" + Le(3652058, 3)},
      {PRef(TdsType::DATENTYPE), Variant::FromDate(MakeDateTime(1900, 1, 1, 0, 0, 0, 0)), "28" "03" + Le(693595, 3)},
      {PRef(TdsType::TIMENTYPE, 0, 7), Variant(Stamp(2000, 1, 1, 23, 59, 59, 999999900)), "29" "07" "05" + Le(863999999999, 5)},
      {PRef(TdsType::TIMENTYPE, 0, 0), Variant(Stamp(2000, 1, 1, 1, 0, 0, 0)), "29" "00" "03" + Le(3600, 3)},
      {PRef(TdsType::DATETIME2NTYPE, 0, 3), Variant(Stamp(2020, 1, 1, 12, 0, 0, 500000)),
       "2A" "03" "07" + Le(43200001, 4) + Le(737424, 3)},
      {PRef(TdsType::DATETIME2NTYPE, 0, 3), Variant(Stamp(2020, 1, 1, 23, 59, 59, 999900000)),
       "2A" "03" "07" + Le(0, 4) + Le(737425, 3)},
      {PRef(TdsType::DATETIMEOFFSETNTYPE, 0, 0),
       Variant(TSQLTimeStampOffset{2020, 1, 1, 8, 0, 0, 0, -5, -30}), "2B" "00" "08" + Le(28800, 3) + Le(737424, 3) + Le(static_cast<uint16_t>(-330), 2)},
      {PRef(TdsType::DATETIMNTYPE), Variant::FromDate(MakeDateTime(1900, 1, 1, 0, 0, 0, 0) + 0.99999999),
       "6F" "08" "08" "00000000" + Le(25919999, 4)},
      {PRef(TdsType::DATETIMNTYPE), Variant::FromDate(MakeDateTime(1753, 1, 1, 0, 0, 0, 0)),
       "6F" "08" "08" + Le(static_cast<uint32_t>(-53690), 4) + "00000000"},
      {PRef(TdsType::DATETIMNTYPE, 22), Variant::FromDate(MakeDateTime(2079, 6, 6, 23, 59, 0, 0)),
       "6F" "04" "04" + Le(65535, 2) + Le(1439, 2)},
  };
  // The leading 0000 is the empty name and the input status, which the table leaves out. The
  // expected bytes are printed on failure because all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(o.Param(c.ref, c.value), "0000" + c.bytes) << c.bytes;
}

// Values their types cannot hold are refused before a byte is written.
TEST(TdsParamWriters, RangeChecksInsteadOfMasking) {
  Offline o;
  // `dateTime` is the IsDateTime flag the exception must carry, which tells a bad date or time
  // from other range errors.
  struct Case {
    TTDSParamRef ref;
    Variant value;
    bool dateTime;
  };
  TBcd wide = Variant(u"1234567890123456789012345678901234567.5").AsBcd();  // 38 digits
  // Without its point this is about 1.2e38, below 2^128 (about 3.4e38), so it would still fit 16
  // bytes. Only the precision limit of 38 refuses it; the next value, about 1.2e39, breaks the
  // size limit too.
  TBcd tooWide = Variant(u"12345678901234567890123456789012345678.9").AsBcd();  // 39 digits
  TBcd tooLarge = Variant(u"123456789012345678901234567890123456789.5").AsBcd();  // past 16 bytes
  // Mostly values just outside what the type holds: smalldatetime ends on 2079-06-06, datetime
  // begins in 1753, a variant takes 8000 bytes and so 4000 UTF-16 characters. At scale 3,
  // 9999-12-31 23:59:59.9999 is refused because rounding would carry it into the year 10000. Scale
  // 8 is flagged false although the type is a date: the scale is at fault there and not the value.
  const Case cases[] = {
      {PRef(TdsType::INTNTYPE, 5), Variant(300), false},
      {PRef(TdsType::INTNTYPE, 5), Variant(-1), false},
      {PRef(TdsType::INTNTYPE, 6), Variant(40000), false},
      {PRef(TdsType::INTNTYPE, 7), Variant(int64_t{1} << 31), false},
      {PRef(TdsType::INTNTYPE, 42), Variant(uint64_t{1} << 63), false},
      {PRef(TdsType::FLTNTYPE, 23), Variant(1e300), false},
      {PRef(TdsType::DECIMALNTYPE), Variant(tooWide), false},
      {PRef(TdsType::DECIMALNTYPE), Variant(tooLarge), false},
      {PRef(TdsType::DATETIMNTYPE, 22), Variant::FromDate(MakeDateTime(2079, 6, 7, 0, 0, 0, 0)), true},
      {PRef(TdsType::DATETIMNTYPE, 22), Variant::FromDate(MakeDateTime(1899, 12, 31, 0, 0, 0, 0)), true},
      {PRef(TdsType::DATETIMNTYPE), Variant::FromDate(MakeDateTime(1752, 12, 31, 23, 59, 0, 0)), true},
      {PRef(TdsType::DATETIME2NTYPE, 0, 7), Variant(Stamp(2020, 2, 30, 0, 0, 0, 0)), true},
      {PRef(TdsType::DATETIME2NTYPE, 0, 3), Variant(Stamp(9999, 12, 31, 23, 59, 59, 999900000)), true},
      {PRef(TdsType::DATETIME2NTYPE, 0, 8), Variant(Stamp(2020, 1, 1, 0, 0, 0, 0)), false},
      {PRef(TdsType::SSVARIANTTYPE), Variant::FromAnsi(std::string(8001, 'x')), false},
      {PRef(TdsType::SSVARIANTTYPE), Variant(WideString(4001, u'x')), false},
      {PRef(TdsType::SSVARIANTTYPE), Variant::FromBytes(Bytes(8001, 1)), false},
      {PRef(TdsType::SSVARIANTTYPE), Variant::FromDate(MakeDateTime(1700, 1, 1, 0, 0, 0, 0)), true},
  };
  for (const Case& c : cases) {
    // Needed because a call that raises nothing would otherwise pass unnoticed. Only the range
    // error is caught, so an exception of another type escapes the loop and fails the test.
    bool raised = false;
    try {
      o.Param(c.ref, c.value);
    } catch (const ETDSValueRangeError& e) {
      raised = true;
      EXPECT_EQ(e.IsDateTime, c.dateTime) << e.what();
    }
    EXPECT_TRUE(raised) << int(c.ref.TdsFieldType) << " " << c.ref.UserType;
  }
  // 38 digits still fit, declared with precision 38.
  EXPECT_EQ(o.Param(PRef(TdsType::DECIMALNTYPE), Variant(wide)).substr(0, 12), "00006A112601");
  // The declaration is worked out from the value separately from the entry, so both must arrive at
  // the same precision and refuse the same values; the next check covers the refusal.
  EXPECT_EQ(o.context.GetParamDeclaration(PRef(TdsType::DECIMALNTYPE), Variant(wide)), u"DECIMAL(38,1)");
  EXPECT_EQ(ErrorText([&] { o.context.GetParamDeclaration(PRef(TdsType::DECIMALNTYPE), Variant(tooWide)); }),
            "Precision 39 is out of range 1..38");
}

TEST(TdsParamWriters, SqlVariantValues) {
  Offline o;
  const TTDSParamRef ref = PRef(TdsType::SSVARIANTTYPE);
  // Six hex digits are the three bytes that are the same in each entry here, so the expected text
  // starts at the variant's own lengths.
  auto variant = [&](const Variant& v) { return o.Param(ref, v).substr(6); };  // after name, status, type
  // max length, length, base type, property count, properties, value
  EXPECT_EQ(variant(Variant(int32_t{7})), Le(6, 4) + Le(6, 4) + "38" "00" "07000000");
  // Both lengths count the type byte, the property count, the properties and the value. For a
  // smallint that is 1 + 1 + 0 + 2 = 4.
  EXPECT_EQ(variant(Variant(int8_t{-5})), Le(4, 4) + Le(4, 4) + "34" "00" "FBFF");  // no tinyint for -5
  EXPECT_EQ(variant(Variant(uint8_t{200})), Le(3, 4) + Le(3, 4) + "30" "00" "C8");
  // 0x80000000 is one more than the largest int, so it goes as bigint: 2 + 8 = 10 bytes.
  EXPECT_EQ(variant(Variant(uint32_t{0x80000000})), Le(10, 4) + Le(10, 4) + "7F" "00" "0000008000000000");
  // Text has 7 property bytes, five of collation and two of maximum length, so "ab" in UTF-16
  // comes to 2 + 7 + 4 = 13. Binary data below has only the two length bytes.
  EXPECT_EQ(variant(Variant(u"ab")), Le(13, 4) + Le(13, 4) + "E7" "07" "0000000000" "0400" "61006200");
  EXPECT_EQ(variant(Variant::FromAnsi("ab")), Le(11, 4) + Le(11, 4) + "A7" "07" + ClientCollationHex + "0200" "6162");
  EXPECT_EQ(variant(Variant::FromBytes(Bytes{1, 2})), Le(6, 4) + Le(6, 4) + "A5" "02" "0200" "0102");
  // NULL is two zero lengths with no base type after them.
  EXPECT_EQ(variant(Variant::Null()), Le(0, 4) + Le(0, 4));
  // One day after 1900-01-01, and noon as 12 * 3600 * 300 = 12960000 ticks of 1/300 second.
  EXPECT_EQ(variant(Variant::FromDate(MakeDateTime(1900, 1, 2, 12, 0, 0, 0))),
            Le(10, 4) + Le(10, 4) + "3D" "00" "01000000" + Le(12960000, 4));
  // A decimal has no base type in the writer's mapping and is refused by its variant type number
  // rather than sent as something else.
  EXPECT_EQ(ErrorText([&] { o.Param(ref, Variant(Variant(u"1.5").AsBcd())); }),
            "Variant type 272 out of VariantTypeToTdsParamType size");
}

TEST(TdsParamWriters, Declarations) {
  Offline o;
  // The cases pick from these by index: 0 an integer, 1 and 3 NULL, 2 a decimal with 5 digits, 3
  // of them after the point.
  o.values = {Variant(5), Variant::Null(), Variant(Variant(u"12.345").AsBcd()), Variant::Null()};
  auto ref = [](uint8_t type, uint32_t userType, TParamDirection direction, int index, WideString name) {
    TTDSParamRef r = PRef(type, userType, 0, direction, std::move(name));
    r.ParamIndex = index;
    return r;
  };
  o.context.ParamRefs = {ref(TdsType::INTNTYPE, 7, TParamDirection::pdInput, 0, u"P1"),
                         ref(TdsType::NVARCHARTYPE, 0, TParamDirection::pdOutput, 1, u"P2")};
  o.context.WriteParamsDeclaration();
  // The declaration is itself sent as an ntext parameter: 32 characters make 64 bytes, given once
  // as the maximum and again, after the collation, as the actual length.
  EXPECT_EQ(o.Written(), "00" "00" "63" + Le(64, 4) + "0000000000" + Le(64, 4) +
                             Hex(Utf16(u"@P1 INT,@P2 NVARCHAR(MAX) OUTPUT")));
  EXPECT_EQ(o.context.ReturnParamBase(), 1);

  // `minor` is part of a case because the same reference is declared differently by version: MAX
  // from the newer one, a counted length under 7.1.
  struct Case {
    TTDSParamRef ref;
    int minor;
    std::u16string decl;
  };
  // Points at a NULL, so precision 10 and scale 4 can come only from the reference. An undeclared
  // decimal with a NULL value becomes DECIMAL(8,2) below.
  TTDSParamRef declaredDecimal = ref(TdsType::DECIMALNTYPE, 0, TParamDirection::pdInput, 3, u"d");
  declaredDecimal.Length = 10;
  declaredDecimal.Scale = 4;
  // A declared precision holds whatever the value (12.345 here): a prepared
  // statement's declaration stays the same from value to value.
  TTDSParamRef declaredWithValue = ref(TdsType::DECIMALNTYPE, 0, TParamDirection::pdInput, 2, u"d");
  // Differs on purpose from what the value 12.345 alone gives, DECIMAL(5,3), so the check shows
  // that the declared numbers win.
  declaredWithValue.Length = 9;
  declaredWithValue.Scale = 1;
  const Case cases[] = {
      {ref(TdsType::NVARCHARTYPE, 0, TParamDirection::pdInput, 1, u"a"), 1, u"NVARCHAR(1)"},
      {ref(TdsType::NVARCHARTYPE, 0, TParamDirection::pdInput, 1, u"a"), 4, u"NVARCHAR(MAX)"},
      // a NULL that comes back as output is not declared one character long
      {ref(TdsType::NVARCHARTYPE, 0, TParamDirection::pdInputOutput, 1, u"a"), 1, u"NVARCHAR(4000) OUTPUT"},
      {ref(TdsType::BIGVARCHRTYPE, 0, TParamDirection::pdInput, 0, u"a"), 1, u"VARCHAR(8000)"},
      {ref(TdsType::BIGVARBINTYPE, 0, TParamDirection::pdInput, 0, u"a"), 4, u"VARBINARY(MAX)"},
      {ref(TdsType::DECIMALNTYPE, 0, TParamDirection::pdInput, 2, u"a"), 4, u"DECIMAL(5,3)"},
      {declaredDecimal, 4, u"DECIMAL(10,4)"},
      {declaredWithValue, 4, u"DECIMAL(9,1)"},
      {ref(TdsType::DECIMALNTYPE, 0, TParamDirection::pdInput, 1, u"a"), 4, u"DECIMAL(8,2)"},
      {ref(TdsType::INTNTYPE, 5, TParamDirection::pdInput, 0, u"a"), 4, u"TINYINT"},
      {ref(TdsType::INTNTYPE, 42, TParamDirection::pdOutput, 0, u"a"), 4, u"BIGINT OUTPUT"},
      {ref(TdsType::FLTNTYPE, 23, TParamDirection::pdInput, 0, u"a"), 4, u"REAL"},
      {ref(TdsType::FLTNTYPE, 0, TParamDirection::pdInput, 0, u"a"), 4, u"FLOAT"},
      {ref(TdsType::DATETIMNTYPE, 22, TParamDirection::pdInput, 0, u"a"), 4, u"SMALLDATETIME"},
      {ref(TdsType::DATETIME2NTYPE, 0, TParamDirection::pdInput, 0, u"a"), 4, u"DATETIME2(0)"},
      {ref(TdsType::SSVARIANTTYPE, 0, TParamDirection::pdInput, 0, u"a"), 4, u"SQL_VARIANT"},
      {ref(TdsType::GUIDTYPE, 0, TParamDirection::pdInput, 0, u"a"), 4, u"UNIQUEIDENTIFIER"},
  };
  for (const Case& c : cases) {
    // The version is set when Offline is built, so each case gets a fresh one with a copy of the
    // shared values for its index to refer to.
    Offline v(c.minor);
    v.values = o.values;
    EXPECT_EQ(v.context.GetParamDeclaration(c.ref, v.values[static_cast<size_t>(c.ref.ParamIndex)]), c.decl)
        << Utf16ToUtf8(c.decl);
  }

  // Names go into the declaration text only as plain identifiers.
  o.context.ParamRefs = {ref(TdsType::INTNTYPE, 7, TParamDirection::pdInput, 0, u"a int; DROP TABLE t --")};
  EXPECT_EQ(ErrorText([&] { o.context.WriteParamsDeclaration(); }),
            "Parameter name \"a int; DROP TABLE t --\" is not a valid identifier");
}

// Large text values travel whole as one PLP chunk, from a string or a blob,
// converted between UTF-16 and the ANSI code page as the type asks.
TEST(TdsParamWriters, LargeValues) {
  Offline o;
  // The flag says whether the blob holds UTF-16: `ansi` has one byte per character and `wide` two,
  // which is why "xy" is written as 4 bytes.
  Ref<TBlob> ansi = MakeShared<TBlob>(false);
  ansi->Write(0, 3, "abc");
  Ref<TBlob> wide = MakeShared<TBlob>(true);
  wide->Write(0, 4, u"xy");
  const std::string abcWide = "610062006300";
  // Three characters widen to 6 bytes, so the lengths must be those of the converted text and not
  // of the blob.
  EXPECT_EQ(o.Param(PRef(TdsType::NVARCHARTYPE), Variant::FromObject(ansi)),
            "0000E7FFFF0000000000" + Le(6, 8) + Le(6, 4) + abcWide + "00000000");
  EXPECT_EQ(o.Param(PRef(TdsType::BIGVARCHRTYPE), Variant::FromObject(wide)),
            "0000A7FFFF" + ClientCollationHex + Le(2, 8) + Le(2, 4) + "7879" + "00000000");
  // A binary type takes the blob's bytes as they are, so the UTF-16 zeros stay in.
  EXPECT_EQ(o.Param(PRef(TdsType::BIGVARBINTYPE), Variant::FromObject(wide)),
            "0000A5FFFF" + Le(4, 8) + Le(4, 4) + "78007900" + "00000000");
  // Under TDS 7.1 text and image values carry a 4-byte length.
  Offline old(1);
  // The first 4 after the type is the maximum size and the second, past the collation, the actual
  // one. The data follows with no chunk lengths and no terminator. An image has no collation, and
  // a NULL has the length FFFFFFFF.
  EXPECT_EQ(old.Param(PRef(TdsType::NTEXTTYPE), Variant(u"ab")), "000063" + Le(4, 4) + "0000000000" + Le(4, 4) + "61006200");
  EXPECT_EQ(old.Param(PRef(TdsType::IMAGETYPE), Variant::FromBytes(Bytes{9})), "000022" + Le(1, 4) + Le(1, 4) + "09");
  EXPECT_EQ(old.Param(PRef(TdsType::TEXTTYPE), Variant::Null()), "000023" + Le(0, 4) + ClientCollationHex + "FFFFFFFF");
  EXPECT_EQ(ErrorText([&] { old.Param(PRef(TdsType::NVARCHARTYPE), Variant(WideString(4001, u'a'))); }).empty(), false);
}

// A table-valued parameter: type name, column metadata (8-bit text in the
// client's collation, the one its bytes are in), rows, end; declared by its
// bracket-quoted type name.
TEST(TdsParamWriters, TableValuedParameter) {
  Offline o;
  std::vector<TTDSTableColumn> columns(2);
  columns[0].DataType = 9;  // int
  columns[0].TdsFieldType = TdsType::INTNTYPE;
  columns[0].UserType = 7;
  columns[0].Size = 4;
  columns[0].Flags = 0x0004;
  columns[1].DataType = 1;  // 8-bit text
  columns[1].TdsFieldType = TdsType::BIGVARCHRTYPE;
  columns[1].Length = 10;
  columns[1].Flags = 0x8005;
  // The second row is all NULL, which each column type shows in its own way: length 00 for the
  // int, FFFF for the text.
  std::vector<std::vector<Variant>> rows = {{Variant(1), Variant::FromAnsi("a")}, {Variant::Null(), Variant::Null()}};
  size_t next = 0;
  TTDSParamRef ref = PRef(TdsType::TABLETYPE);
  // WriteParamValues reaches this callback for the table's body. It captures the locals by
  // reference, which holds because Param runs it before they go out of scope.
  ref.OnParamSetExtValue = [&](int, TTDSWriteMemoryStream&) {
    o.context.WriteTableValue(u"dbo", u"T", columns, [&](std::vector<Variant>& values) {
      // Returning false ends the rows. `next` is not rewound, so writing the same reference a
      // second time would give a table without rows.
      if (next == rows.size()) return false;
      values = rows[next++];
      return true;
    });
  };
  // After the type come an empty database name, the schema, the type name and the column count.
  // Each column is four zero bytes, flags, type info and an empty name; a 00 closes the metadata.
  // Each row starts with 01, and the last 00 ends the table.
  EXPECT_EQ(o.Param(ref, Variant()), "0000F3" "00" "03" + Hex(Utf16(u"dbo")) + "01" + Hex(Utf16(u"T")) + "0200" +
                                         "00000000" "0400" "26" "04" "00" +
                                         "00000000" "0580" "A7" "0A00" + ClientCollationHex + "00" +
                                         "00" +
                                         "01" "04" "01000000" "0100" "61" +
                                         "01" "00" "FFFF" +
                                         "00");

  Ref<TMSSQLTableObject> table = MakeShared<TMSSQLTableObject>();
  // A dot inside brackets belongs to the name, so this is two parts and not three. In the
  // declaration the "]" within the second part is doubled, or it would end the quoted name early.
  table->SetTableTypeName(u"[my.schema].My]Type");
  EXPECT_EQ(o.context.GetParamDeclaration(PRef(TdsType::TABLETYPE), Variant::FromObject(table)),
            u"[my.schema].[My]]Type] READONLY");
  // The declaration has no other source for the type name than the table object, so a value
  // without one has to raise.
  EXPECT_EQ(ErrorText([&] { o.context.GetParamDeclaration(PRef(TdsType::TABLETYPE), Variant()); }),
            "A table-valued parameter needs its table type name");
}

/*
 * Checks the ASN.1 code at two levels. THvASN1Writer and THvASN1Reader convert single values to
 * and from content octets, without tag or length. THvASN1Compiler takes a textual description of a
 * structure: given data as well, Parse matches the data and returns false if it does not fit;
 * given the description alone, it prepares a tree whose values are set by name and then encoded by
 * Build. Malformed encodings and faulty descriptions raise an error whose code the tests read
 * through CodeOf, which yields seSuccess when nothing was thrown.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "crypto/TdsASN1.h"
#include "crypto/TdsASN1Compiler.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::FromHex;
using test::ToHex;
using DT = THvASN1DataType;

using test::CodeOf;

// Runs one setter on a new writer of the given type and returns the content octets, so that a test
// line can state type, value and result together.
Bytes Write(DT type, const std::function<void(THvASN1Writer&)>& f) {
  THvASN1Writer w(type);
  f(w);
  return w.GetAsBytes();
}

// Covers the whole array with one reader. The content must come without tag and length, since the
// type is passed separately.
THvASN1Reader Reader(const Bytes& content, DT type) { return THvASN1Reader(content, 0, static_cast<int64_t>(content.size()), type); }

TEST(ASN1Values, Integers) {
  EXPECT_EQ(ToHex(Write(DT::dtInteger, [](auto& w) { w.SetAsInteger(127); })), "7f");
  // 128 is 80 in hex, whose top bit would mean a negative number, hence the zero octet in front.
  EXPECT_EQ(ToHex(Write(DT::dtInteger, [](auto& w) { w.SetAsInteger(128); })), "0080");
  EXPECT_EQ(ToHex(Write(DT::dtInteger, [](auto& w) { w.SetAsInteger(0); })), "00");
  // One octet reaches down to -128, so -129 needs two.
  EXPECT_EQ(ToHex(Write(DT::dtInteger, [](auto& w) { w.SetAsInteger(-129); })), "ff7f");
  // The bytes given are taken as an unsigned number, so a set top bit gets a zero octet here too.
  EXPECT_EQ(ToHex(Write(DT::dtInteger, [](auto& w) { w.SetAsBigInteger(FromHex("80ff")); })), "0080ff");
  EXPECT_EQ(Reader(FromHex("00ff"), DT::dtInteger).GetAsInteger(), 255);
  EXPECT_EQ(ToHex(Reader(FromHex("00ff"), DT::dtInteger).GetAsBigInteger()), "ff");
  // The text form shows the octets as stored, sign zero included, while GetAsBigInteger above
  // drops it.
  EXPECT_EQ(Reader(FromHex("00ff"), DT::dtInteger).GetAsString(), "00FF");
  const Bytes nine = FromHex("010203040506070809");
  // Nine octets exceed 64 bits. The conversion must fail rather than cut the number, which stays
  // readable through GetAsBigInteger.
  EXPECT_EQ(CodeOf([&] { Reader(nine, DT::dtInteger).GetAsInteger(); }), THvErrorCode::seCannotConvert);
  EXPECT_EQ(ToHex(Reader(nine, DT::dtInteger).GetAsBigInteger()), "010203040506070809");
  EXPECT_EQ(CodeOf([&] { Reader(nine, DT::dtOctetString).GetAsInteger(); }), THvErrorCode::seCannotConvert);
}

TEST(ASN1Values, ObjectIdentifiers) {
  // The first two arcs share one octet: 40 * 1 + 2 = 42, or 2a. Later arcs are split into groups
  // of 7 bits with the top bit set on all but the last: 840 = 6 * 128 + 72 gives 86 48.
  EXPECT_EQ(ToHex(EncodeOID("1.2.840.113549")), "2a864886f70d");
  struct Case {
    const char* oid;
    const char* tail;
  } cases[] = {{"1.2.128", "8100"}, {"1.2.16384", "818000"}, {"1.2.2097152", "81808000"}, {"2.999.3", "883703"}};
  for (const auto& c : cases) {
    const Bytes enc = EncodeOID(c.oid);
    // For the OIDs under 1.2 the leading 2a is cut off and the rest compared. 2.999.3 is compared
    // whole, since its first two arcs need two octets: 2 * 40 + 999 = 1079 = 8 * 128 + 55, or 88
    // 37.
    EXPECT_EQ(ToHex(enc).substr(c.oid[0] == '2' ? 0 : 2), c.tail) << c.oid;
    EXPECT_EQ(DecodeOID(enc), c.oid);
  }
  // 2^64 - 1 is the largest arc accepted. The encoded arc refused next is 2 * 2^63 = 2^64, which
  // would wrap to 0.
  EXPECT_EQ(DecodeOID(EncodeOID("1.3.6.1.4.1.18446744073709551615")), "1.3.6.1.4.1.18446744073709551615");
  // An arc past 64 bits is refused, never wrapped onto a smaller (perhaps known) OID.
  EXPECT_EQ(CodeOf([] { DecodeOID(FromHex("2a 82 80 80 80 80 80 80 80 80 00")); }), THvErrorCode::seWrongDataFormat);
  // The last octet has its top bit set, so the arc is cut off before its end.
  EXPECT_EQ(CodeOf([] { DecodeOID(FromHex("2a 86 48 86")); }), THvErrorCode::seWrongDataFormat);
  // An arc that starts with 80 has a needless zero group. Accepting it would give one OID several
  // encodings.
  EXPECT_EQ(CodeOf([] { DecodeOID(FromHex("2a 80 01")); }), THvErrorCode::seWrongDataFormat);
  EXPECT_EQ(CodeOf([] { EncodeOID("1.2.x"); }), THvErrorCode::seCannotConvert);
  EXPECT_EQ(CodeOf([] { EncodeOID("1.2.18446744073709551616"); }), THvErrorCode::seCannotConvert);
  // Under 1 the second arc stops at 39: 40 * 1 + 40 = 80 is already the encoding of 2.0.
  EXPECT_EQ(CodeOf([] { EncodeOID("1.40"); }), THvErrorCode::seCannotConvert);
  EXPECT_EQ(CodeOf([] { EncodeOID("1..2"); }), THvErrorCode::seCannotConvert);
}

TEST(ASN1Values, Times) {
  // The length comes from strlen, so the terminating zero does not become part of the content.
  auto utc = [](const char* text, DT type) {
    const Bytes b(text, text + strlen(text));
    return Reader(b, type).GetAsUTCDateTime();
  };
  TDateTime expected;
  ASSERT_TRUE(TryMakeDateTime(2049, 12, 31, 23, 59, 59, 0, expected));
  // UTCTime has a two-digit year: 49 is read as 2049 and 50 as 1950. GeneralizedTime carries all
  // four digits and needs no such rule.
  EXPECT_DOUBLE_EQ(utc("491231235959Z", DT::dtUTCTime), expected);
  ASSERT_TRUE(TryMakeDateTime(1950, 1, 1, 0, 0, 0, 0, expected));
  EXPECT_DOUBLE_EQ(utc("500101000000Z", DT::dtUTCTime), expected);
  EXPECT_DOUBLE_EQ(utc("19500101000000Z", DT::dtGeneralizedTime), expected);
  // A fraction and a zone offset are refused as not convertible, while a missing Z or a letter
  // among the digits counts as wrong format.
  EXPECT_EQ(CodeOf([&] { utc("500101000000.5Z", DT::dtUTCTime); }), THvErrorCode::seCannotConvert);
  EXPECT_EQ(CodeOf([&] { utc("5001010000+0100", DT::dtUTCTime); }), THvErrorCode::seCannotConvert);
  EXPECT_EQ(CodeOf([&] { utc("5001010000001", DT::dtUTCTime); }), THvErrorCode::seWrongDataFormat);
  EXPECT_EQ(CodeOf([&] { utc("50010100000xZ", DT::dtUTCTime); }), THvErrorCode::seWrongDataFormat);
  // expected still holds the start of 1950 from above, which must come back with the year as 50.
  EXPECT_EQ(ToHex(Write(DT::dtUTCTime, [&](auto& w) { w.SetAsUTCDateTime(expected); })), ToHex(test::Ascii("500101000000Z")));
}

// Local time follows the zone's rules for the instant itself: a summer date read
// in winter still gets the summer offset, and writing it back gives the same UTC.
TEST(ASN1Values, LocalTimeAcrossDaylightSaving) {
  const char* old = getenv("TZ");
  // The value is copied because the setenv call below may overwrite the text that getenv points
  // to.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // The C library takes over the changed TZ only through this call; the same holds after the
  // variable is restored at the end.
  tzset();
  const Bytes summer = test::Ascii("260701120000Z"), winter = test::Ascii("261215120000Z");
  TDateTimeParts p;
  ASSERT_TRUE(TryDecodeDateTime(Reader(summer, DT::dtUTCTime).GetAsDateTime(), p));
  EXPECT_EQ(p.Hour, 14);
  ASSERT_TRUE(TryDecodeDateTime(Reader(winter, DT::dtUTCTime).GetAsDateTime(), p));
  EXPECT_EQ(p.Hour, 13);
  // The last hour before the switch to summer time, 2026-03-29 00:59:59 UTC = 01:59:59 CET.
  const Bytes before = test::Ascii("260329005959Z");
  ASSERT_TRUE(TryDecodeDateTime(Reader(before, DT::dtUTCTime).GetAsDateTime(), p));
  EXPECT_EQ(p.Hour, 1);
  const Bytes after = test::Ascii("260329010000Z");
  ASSERT_TRUE(TryDecodeDateTime(Reader(after, DT::dtUTCTime).GetAsDateTime(), p));
  // One second later the local clock jumps from 01:59:59 to 03:00:00, so hour 2 does not occur.
  EXPECT_EQ(p.Hour, 3);
  const TDateTime local = Reader(summer, DT::dtUTCTime).GetAsDateTime();
  EXPECT_EQ(Write(DT::dtUTCTime, [&](auto& w) { w.SetAsDateTime(local); }), summer);
  // A TZ that was not set before is removed again rather than left behind with an empty value.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(ASN1Values, Texts) {
  // The first octet of a bit string counts the unused bits at its end, so a single 00 is an empty
  // string. The writer adds this octet itself, as the a0 case at the end shows.
  EXPECT_EQ(Reader(FromHex("00"), DT::dtBit).GetAsBytes(), Bytes{});
  EXPECT_EQ(Reader(FromHex("00"), DT::dtBit).GetAsString(), "");
  EXPECT_EQ(Reader(FromHex("0041"), DT::dtBMPString).GetAsString(), "A");
  // One four-octet unit, U+1F600, becomes four bytes of UTF-8.
  EXPECT_EQ(Reader(FromHex("0001F600"), DT::dtUniversalString).GetAsString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Reader(FromHex("c3a9"), DT::dtUTF8String).GetAsString(), "\xC3\xA9");
  // Octet strings become spaced lower-case hex, and SetAsString further down reads the same form
  // back.
  EXPECT_EQ(Reader(FromHex("0a0bff"), DT::dtOctetString).GetAsString(), "0a 0b ff");
  EXPECT_EQ(Reader(FromHex("ff"), DT::dtBoolean).GetAsString(), "True");
  EXPECT_EQ(ToHex(Write(DT::dtBoolean, [](auto& w) { w.SetAsBoolean(true); })), "01");
  EXPECT_EQ(ToHex(Write(DT::dtBMPString, [](auto& w) { w.SetAsString("\xC3\xA9"); })), "00e9");
  EXPECT_EQ(ToHex(Write(DT::dtOctetString, [](auto& w) { w.SetAsString("0a 0b ff"); })), "0a0bff");
  EXPECT_EQ(ToHex(Write(DT::dtBit, [](auto& w) { w.SetAsBytes(FromHex("a0")); })), "00a0");
}

// B and C are both integers, so the [0] tag is what tells the parser whether B is there: A0 means
// B, 02 means that it was left out.
const char* kABC = R"(SEQ {"A" INT, "B" OPTIONAL [0] INT, "C" INT})";

TEST(ASN1Compiler, OptionalExplicitTag) {
  THvASN1Compiler c;
  ASSERT_TRUE(c.Parse(kABC, FromHex("30 06 02 01 05 02 01 07")));
  EXPECT_TRUE(c.ValueByName("B").IsNull());
  // Names are matched without regard to case.
  EXPECT_EQ(c.ValueByName("a").AsInteger(), 5);
  EXPECT_EQ(c.ValueByName("C").AsInteger(), 7);
  ASSERT_TRUE(c.Parse(kABC, FromHex("30 0B 02 01 05 A0 03 02 01 02 02 01 07")));
  EXPECT_EQ(c.ValueByName("B").AsInteger(), 2);
  // The encoded form of B includes the outer A0 tag and its length, not just the integer inside.
  EXPECT_EQ(ToHex(c.ValueByName("B").EncodedData()), "a003020102");
  EXPECT_EQ(ToHex(c.Root().EncodedData()), "300b020105a003020102020107");
  // One octet short of the outer length: no match; a cut length field: an error.
  EXPECT_FALSE(c.Parse(kABC, FromHex("30 0B 02 01 05 A0 03 02 01 02 02 01")));
  // 84 announces four length octets, but two follow.
  EXPECT_EQ(CodeOf([&] { c.Parse(kABC, FromHex("30 84 00 00")); }), THvErrorCode::seWrongDataFormat);
  EXPECT_EQ(CodeOf([&] { c.LexemByName("D"); }), THvErrorCode::seLexemNotFound);
}

TEST(ASN1Compiler, ChoiceAndArrays) {
  THvASN1Compiler c;
  // The literal is split because a hex escape takes in every hex digit after it: \x0f would
  // swallow the start of the year. 18 is the tag of GeneralizedTime and 0f its length, 15.
  ASSERT_TRUE(c.Parse(R"("T" CHOICE{UTCTIME, GENTIME})", test::Ascii("\x18\x0f" "20260101000000Z")));
  // Alternatives are numbered from 0, so GENTIME is 1.
  EXPECT_EQ(c.Root().ChoiceNo(), 1);
  EXPECT_EQ(c.ValueByName("T").DataType(), DT::dtGeneralizedTime);
  const char* name = R"("Name" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}})";
  // CN=a / O=b, OU=c
  const Bytes dn = FromHex(
      "30 26 31 0a 30 08 06 03 55 04 03 0c 01 61"
      " 31 18 30 08 06 03 55 04 0a 13 01 62 30 0c 06 03 55 04 0b 0c 05 63 63 63 63 63");
  ASSERT_TRUE(c.Parse(name, dn));
  ASSERT_EQ(c.Root().ValueCount(), 2);
  // Names repeat in every array element, so the search starts from the chosen element rather than
  // from the root.
  THvLexemInfo& second = c.Root().Values(1).LexemByName("Attrs");
  ASSERT_EQ(second.ValueCount(), 2);
  EXPECT_EQ(second.Values(1).ValueByName("AttrValue").AsString(), "ccccc");
  // ANY takes its type from the tag in the data, here 13.
  EXPECT_EQ(second.Values(0).ValueByName("AttrValue").DataType(), DT::dtPrintableString);
  EXPECT_EQ(CodeOf([&] { c.Root().Values(2); }), THvErrorCode::seInvalidInputArgs);
  c.Root().SetValueCount(1);
  EXPECT_EQ(c.Root().ValueCount(), 1);
}

TEST(ASN1Compiler, Build) {
  THvASN1Compiler c;
  c.Parse(R"(SEQ {"V" INT, NULL})");
  c.ValueByName("V").SetAsInteger(5);
  // The unnamed NULL has no value to set and is written as 05 00.
  EXPECT_EQ(ToHex(c.Build()), "3005020105" "0500");

  c.Parse(R"(SEQ {"A" SEQ {"B" SEQ {"C" INT}}, "D" OPTIONAL INT})");
  c.ValueByName("C").SetAsInteger(1);
  // Setting C is enough to make A and the root count as present. D is optional and was not set, so
  // Build leaves it out.
  EXPECT_FALSE(c.Root().IsNull());
  EXPECT_FALSE(c.LexemByName("A").IsNull());
  EXPECT_TRUE(c.LexemByName("D").IsNull());
  EXPECT_EQ(ToHex(c.Build()), "3007300530030201" "01");

  c.Parse(R"(SEQ {"X" OPTIONAL [0] CHOICE {"I" INT, "O" OCTSTR}})");
  // Being optional does not excuse X here: while no alternative is chosen, Build fails.
  EXPECT_EQ(CodeOf([&] { c.Build(); }), THvErrorCode::seChoiceLexemNotDefined);
  c.LexemByName("X").SetChoiceLexem("o");
  // Once an alternative is chosen, the value is set through the name of the choice itself.
  c.ValueByName("X").SetAsBytes(FromHex("aa"));
  EXPECT_EQ(ToHex(c.Build()), "3005a0030401aa");
  EXPECT_EQ(CodeOf([&] { c.LexemByName("X").SetChoiceLexem("Z"); }), THvErrorCode::seInvalidInputArgs);

  c.Parse(R"(SEQ {"K" [1] IMPLICIT OCTSTR, "L" SEQ[] {"E" INT}, "P" OID(1.2.840.113549.1.1.1)})");
  c.ValueByName("K").SetAsBytes(FromHex("0102"));
  // The array needs its size before its elements can be reached by index.
  c.LexemByName("L").SetValueCount(2);
  c.LexemByName("L").Values(0).ValueByName("E").SetAsInteger(1);
  c.LexemByName("L").Values(1).ValueByName("E").SetAsInteger(300);
  const Bytes built = c.Build();
  // The implicit tag 81 replaces the octet string's own 04. The OID was never set and comes from
  // the description. The parts take 4 + 9 + 11 = 24 octets, hence the length 18 in hex.
  EXPECT_EQ(ToHex(built), "3018" "81020102" "30070201010202012c" "06092a864886f70d010101");
  THvASN1Compiler back;
  ASSERT_TRUE(back.Parse(R"(SEQ {"K" [1] IMPLICIT OCTSTR, "L" SEQ[] {"E" INT}, "P" OID(1.2.840.113549.1.1.1)})", built));
  EXPECT_EQ(back.LexemByName("L").Values(1).ValueByName("E").AsInteger(), 300);
  // The fixed OID must be there as written.
  EXPECT_FALSE(back.Parse(R"(SEQ {"P" OID(1.2.840.113549.1.1.5)})", FromHex("300b06092a864886f70d010101")));
}

TEST(ASN1Compiler, LongLengthsAreDefiniteAndMinimal) {
  THvASN1Compiler c;
  c.Parse(R"(SEQ {"O" OCTSTR})");
  c.ValueByName("O").SetAsBytes(Bytes(300, 7));
  const Bytes built = c.Build();
  // 300 is above 127, so the length takes the long form: 82 for two octets, then 012c. The outer
  // length is 4 + 300 = 304, or 0130, and with its own 4 header octets the total is 308.
  EXPECT_EQ(ToHex(Bytes(built.begin(), built.begin() + 8)), "308201300482012c");
  EXPECT_EQ(built.size(), 308u);
}

TEST(ASN1Compiler, DescriptionErrors) {
  THvASN1Compiler c;
  // Among these are IMPLICIT on ANY, which has no fixed tag to replace, IMPLICIT without a tag
  // number, a SEQ without a body, an unknown type word, a tag that is no number, and a quote,
  // brace, bracket or parenthesis left open.
  for (const char* bad : {"INT", R"("A" IMPLICIT ANY)", R"([0] IMPLICIT ANY)", R"(IMPLICIT INT)", R"(SEQ)",
                          R"(SEQ {INT)", R"("A INT)", R"(FOO)", R"(SEQ[ {INT})", R"(OID(1.2)", R"([x] INT)"}) {
    EXPECT_EQ(CodeOf([&] { c.Parse(bad); }), THvErrorCode::seWrongDataFormat) << bad;
  }
}

// Hostile data: every case ends in no match or seWrongDataFormat, quickly and
// without allocating what the lengths claim.
TEST(ASN1Compiler, MalformedData) {
  // ANY accepts elements of whatever type, so the outcome depends on the lengths and tags in the
  // data and not on a type mismatch.
  const char* anySeq = R"(SEQ {"A" ANY, "B" OPTIONAL ANY})";
  Bytes deep;
  // 30 80 opens a sequence of indefinite length, so each pair goes one level deeper. A parser that
  // followed them by recursion without a limit could run out of stack.
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {0x30, 0x80});
  Bytes big = FromHex("30 84 06 40 00 00 02 01 01");  // 100 MiB claimed, 3 octets there
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"truncated length", FromHex("30 82 01")},
      {"length past the end", FromHex("30 05 02 01 01")},
      {"indefinite length", FromHex("30 80 02 01 01 00 00")},
      {"nesting 10000 deep", deep},
      {"100 MB length", big},
      {"nine length octets", FromHex("30 89 00 00 00 00 00 00 00 00 03")},
      {"inner past outer", FromHex("30 03 02 05 01")},
      {"tag zero", FromHex("30 02 00 00")},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    THvASN1Compiler compiler;
    bool matched = false;
    // No match and an error are told apart here: CodeOf gives the code of a thrown error, and
    // matched keeps its false unless Parse returns true.
    const THvErrorCode code = CodeOf([&] { matched = compiler.Parse(anySeq, c.data); });
    EXPECT_TRUE(code == THvErrorCode::seWrongDataFormat || (code == THvErrorCode::seSuccess && !matched))
        << c.name << " " << HvErrorName(code);
  }
  // Arrays stop on stray octets instead of looping.
  THvASN1Compiler compiler;
  // The outer length of 4 covers one integer of three octets and a lone ff, which is no complete
  // element.
  EXPECT_FALSE(compiler.Parse(R"(SEQ[] {"E" INT})", FromHex("30 04 02 01 01 ff")));
}

}  // namespace
}  // namespace tarnell

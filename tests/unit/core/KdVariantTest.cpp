/*
 * Pins down how the variant type tags its values and converts between kinds. Most tests run tables
 * of a source value, an expected outcome and a result, with Attempt turning the two conversion
 * exceptions into an enum that can be compared. A cast failure means the value has no meaning in
 * the target type, while an overflow means it is numeric but does not fit. Later tests cover
 * narrowing, error text, shared byte arrays and equality.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/KdDateUtils.h"
#include "core/KdVariant.h"

using namespace tarnell;

namespace {

// The decimal separator is fixed to a point. A failed parse is recorded as a test failure but does
// not stop the caller, which still receives a value.
TBcd StrToBcd(const char* text) {
  TBcd value;
  EXPECT_TRUE(TryTextToBcd(text, '.', value)) << text;
  return value;
}

enum class Outcome { Ok, Cast, Overflow };

// Only the two variant errors become outcomes. Another exception type passes through and fails the
// running test, so an unexpected error is not mistaken for a cast or an overflow.
template <class F>
Outcome Attempt(F&& f) {
  try {
    f();
    return Outcome::Ok;
  } catch (const EVariantTypeCastError&) {
    return Outcome::Cast;
  } catch (const EVariantOverflowError&) {
    return Outcome::Overflow;
  }
}

}  // namespace

// Each constructor or factory must give its own type code. The width of the C++ argument picks the
// integer kind, which is why the literals are typed, and array kinds combine varArray with the
// element type.
TEST(Variant, KindsOfConstructors) {
  struct Case {
    Variant v;
    VarType type;
  } cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(true), varBoolean},
      {Variant(int8_t{1}), varShortInt},
      {Variant(uint8_t{1}), varByte},
      {Variant(int16_t{1}), varSmallint},
      {Variant(uint16_t{1}), varWord},
      {Variant(int32_t{1}), varInteger},
      {Variant(uint32_t{1}), varLongWord},
      {Variant(int64_t{1}), varInt64},
      {Variant(uint64_t{1}), varUInt64},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant::FromCurrency(15000), varCurrency},
      {Variant::FromDate(1.0), varDate},
      {Variant(u"x"), varUString},
      {Variant::FromOleStr(u"x"), varOleStr},
      {Variant::FromAnsi("x"), varString},
      {Variant(StrToBcd("1.5")), varFMTBcd},
      {Variant(TSQLTimeStamp{2024, 5, 1}), varSQLTimeStamp},
      {Variant::FromBytes(Bytes{1, 2}), varArray | varByte},
      {Variant::FromArray({Variant(1), Variant(u"a")}), varArray | varVariant},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Type(), c.type) << VarTypeName(c.type);
}

// Fractions round half to even, so 2.5 gives 2 and 3.5 gives 4. Currency holds the amount times
// 10000: 25000 is 2.5 and becomes 2, while -15001 is -1.5001, just past the half, and becomes -2.
// True converts to -1. Empty gives 0 but Null is a cast error. Text may carry spaces, a $ or 0x
// prefix, a fraction or an exponent.
TEST(Variant, ToInteger) {
  struct Case {
    Variant v;
    Outcome outcome;
    int32_t value;
  } cases[] = {
      {Variant(), Outcome::Ok, 0},
      {Variant::Null(), Outcome::Cast, 0},
      {Variant(true), Outcome::Ok, -1},
      {Variant(false), Outcome::Ok, 0},
      {Variant(uint8_t{200}), Outcome::Ok, 200},
      {Variant(int64_t{5000000000}), Outcome::Overflow, 0},
      {Variant(uint32_t{4294967295u}), Outcome::Overflow, 0},
      {Variant(2.5), Outcome::Ok, 2},  // half to even
      {Variant(3.5), Outcome::Ok, 4},
      {Variant(-2.5), Outcome::Ok, -2},
      {Variant(1e10), Outcome::Overflow, 0},
      {Variant(std::numeric_limits<double>::quiet_NaN()), Outcome::Overflow, 0},
      {Variant::FromCurrency(25000), Outcome::Ok, 2},
      {Variant::FromCurrency(35000), Outcome::Ok, 4},
      {Variant::FromCurrency(-15001), Outcome::Ok, -2},
      {Variant(u" 42 "), Outcome::Ok, 42},
      {Variant(u"-7"), Outcome::Ok, -7},
      {Variant(u"$FF"), Outcome::Ok, 255},
      {Variant(u"0x10"), Outcome::Ok, 16},
      {Variant(u"1.5"), Outcome::Ok, 2},
      {Variant(u"1e3"), Outcome::Ok, 1000},
      {Variant::FromAnsi("12"), Outcome::Ok, 12},
      {Variant(u"12a"), Outcome::Cast, 0},
      {Variant(u""), Outcome::Cast, 0},
      {Variant(u"99999999999"), Outcome::Overflow, 0},
      {Variant::FromBytes(Bytes{1}), Outcome::Cast, 0},
      {Variant(StrToBcd("-12.5")), Outcome::Ok, -12},
  };
  for (const auto& c : cases) {
    int32_t got = 0;
    EXPECT_EQ(Attempt([&] { got = c.v.AsInteger(); }), c.outcome) << VarTypeName(c.v.Type());
    // The value is compared only after a success. In rows that expect an error it is just a
    // filler.
    if (c.outcome == Outcome::Ok) {
      EXPECT_EQ(got, c.value) << VarTypeName(c.v.Type());
    }
  }
}

TEST(Variant, To64BitIntegers) {
  EXPECT_EQ(Variant(u"-9223372036854775808").AsInt64(), std::numeric_limits<int64_t>::min());
  // This is one more than the largest signed 64-bit value, so it must overflow and not wrap to the
  // minimum.
  EXPECT_EQ(Attempt([] { (void)Variant(u"9223372036854775808").AsInt64(); }), Outcome::Overflow);
  EXPECT_EQ(Variant(u"18446744073709551615").AsUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Variant(std::numeric_limits<uint64_t>::max()).AsUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Attempt([] { (void)Variant(std::numeric_limits<uint64_t>::max()).AsInt64(); }), Outcome::Overflow);
  // Negative input is refused for the unsigned type, both as an integer and as text. A plain C++
  // cast would wrap -1 to the maximum.
  EXPECT_EQ(Attempt([] { (void)Variant(int32_t{-1}).AsUInt64(); }), Outcome::Overflow);
  EXPECT_EQ(Attempt([] { (void)Variant(u"-1").AsUInt64(); }), Outcome::Overflow);
  EXPECT_EQ(Attempt([] { (void)Variant::Null().AsUInt64(); }), Outcome::Cast);
  EXPECT_EQ(Variant(5e9).AsUInt64(), 5000000000u);
}

TEST(Variant, ToRealCurrencyAndBoolean) {
  EXPECT_DOUBLE_EQ(Variant(u"2.345").AsDouble(), 2.345);
  EXPECT_DOUBLE_EQ(Variant::FromCurrency(12345).AsDouble(), 1.2345);
  EXPECT_DOUBLE_EQ(Variant(true).AsDouble(), -1);
  EXPECT_EQ(Attempt([] { (void)Variant(u"abc").AsDouble(); }), Outcome::Cast);
  // The C library's strtod accepts "inf", so the conversion must not simply take whatever that
  // kind of parser allows.
  EXPECT_EQ(Attempt([] { (void)Variant(u"inf").AsDouble(); }), Outcome::Cast);
  // Scaling by 10000 gives 12345.6, which rounds to 12346.
  EXPECT_EQ(Variant(1.23456).AsCurrency(), 12346);
  EXPECT_EQ(Variant(int32_t{3}).AsCurrency(), 30000);
  EXPECT_EQ(Attempt([] { (void)Variant(1e300).AsCurrency(); }), Outcome::Overflow);

  // Any nonzero number counts as true. Text must be a boolean word in any case or a number, so
  // "yes" is a cast error.
  struct Case {
    Variant v;
    Outcome outcome;
    bool value;
  } cases[] = {
      {Variant(), Outcome::Ok, false},      {Variant(int32_t{2}), Outcome::Ok, true},
      {Variant(0.0), Outcome::Ok, false},   {Variant(u"TRUE"), Outcome::Ok, true},
      {Variant(u"false"), Outcome::Ok, false}, {Variant(u"0"), Outcome::Ok, false},
      {Variant(u"yes"), Outcome::Cast, false}, {Variant::Null(), Outcome::Cast, false},
  };
  for (const auto& c : cases) {
    bool got = false;
    EXPECT_EQ(Attempt([&] { got = c.v.AsBoolean(); }), c.outcome);
    if (c.outcome == Outcome::Ok) {
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(Variant, ToText) {
  struct Case {
    Variant v;
    const char16_t* text;
  } cases[] = {
      {Variant(), u""},
      {Variant::Null(), u""},
      {Variant(true), u"True"},
      {Variant(int64_t{-42}), u"-42"},
      {Variant(std::numeric_limits<uint64_t>::max()), u"18446744073709551615"},
      {Variant(1.5), u"1.5"},
      {Variant(1e20), u"1E20"},
      {Variant(1e-5), u"1E-5"},
      {Variant(0.1f), u"0.1"},
      {Variant::FromCurrency(-15000), u"-1.5"},
      {Variant::FromCurrency(12345), u"1.2345"},
      {Variant::FromDate(MakeDateTime(2024, 5, 1, 12, 0, 0, 0)), u"5/1/2024 12:00:00 PM"},
      {Variant::FromDate(MakeDateTime(2024, 5, 1, 0, 0, 0, 0)), u"5/1/2024"},
      {Variant::FromDate(0.75), u"6:00:00 PM"},
      {Variant(StrToBcd("-0012.50")), u"-12.5"},
      {Variant(TSQLTimeStamp{2024, 5, 1, 13, 4, 5, 120000000}), u"2024-05-01 13:04:05.12"},
      {Variant::FromAnsi("caf\xE9"), u"caf\u00E9"},  // ANSI 1252
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.AsString(), c.text) << VarTypeName(c.v.Type());
  EXPECT_EQ(Variant(u"caf\u00E9").AsAnsiString(), "caf\xE9");
  EXPECT_EQ(Attempt([] { (void)Variant::FromBytes(Bytes{1}).AsString(); }), Outcome::Cast);
}

TEST(Variant, ToDate) {
  EXPECT_DOUBLE_EQ(Variant(u"2024-05-01 12:00").AsDate(), MakeDateTime(2024, 5, 1, 12, 0, 0, 0));
  EXPECT_DOUBLE_EQ(Variant(u"5/1/2024 6:30:15 PM").AsDate(), MakeDateTime(2024, 5, 1, 18, 30, 15, 0));
  // Day zero is 1899-12-30, so this date is -1. For negative dates the time is subtracted, not
  // added: six hours and half a second take the value a little below -1.25.
  EXPECT_DOUBLE_EQ(Variant(u"1899-12-29T06:00:00.5").AsDate(), -1.0 - (6 * 3600000 + 500) / 86400000.0);
  EXPECT_DOUBLE_EQ(Variant(u"12:00 AM").AsDate(), 0.0);
  // One day after day zero plus twelve hours gives 1.5.
  EXPECT_DOUBLE_EQ(Variant(TSQLTimeStamp{1899, 12, 31, 12}).AsDate(), 1.5);
  // In order: a day that February lacks, a month 13 because slashed dates are read month first, an
  // hour past 23, a plain word, and a valid date with text left over.
  for (const char16_t* bad : {u"2024-02-30", u"13/1/2024", u"25:00", u"tomorrow", u"2024-05-01 x"})
    EXPECT_EQ(Attempt([&] { (void)Variant(bad).AsDate(); }), Outcome::Cast) << Utf16ToUtf8(bad);
  const TSQLTimeStamp ts = Variant::FromDate(MakeDateTime(2024, 5, 1, 13, 4, 5, 120)).AsSQLTimeStamp();
  // The 120 milliseconds become 120000000 because the timestamp counts its fraction in
  // nanoseconds.
  EXPECT_EQ(ts, (TSQLTimeStamp{2024, 5, 1, 13, 4, 5, 120000000}));
}

TEST(Variant, ChangeTypeNarrowsWithRangeChecks) {
  EXPECT_EQ(Variant(int32_t{200}).ChangeType(varByte), Variant(uint8_t{200}));
  // A byte ends at 255, so 300 must raise an overflow and not be cut down to 44.
  EXPECT_EQ(Attempt([] { (void)Variant(int32_t{300}).ChangeType(varByte); }), Outcome::Overflow);
  EXPECT_EQ(Attempt([] { (void)Variant(int32_t{-1}).ChangeType(varWord); }), Outcome::Overflow);
  EXPECT_EQ(Variant(u"-128").ChangeType(varShortInt), Variant(int8_t{-128}));
  EXPECT_EQ(Variant(int32_t{7}).ChangeType(varOleStr), Variant::FromOleStr(u"7"));
  EXPECT_EQ(Variant(u"1.25").ChangeType(varFMTBcd).AsString(), u"1.25");
  // 1e40 is finite as a double but beyond the largest single, about 3.4e38. It must not turn into
  // infinity.
  EXPECT_EQ(Attempt([] { (void)Variant(1e40).ChangeType(varSingle); }), Outcome::Overflow);
  // varByRef is no conversion target, so the request fails as a cast whatever the source holds.
  EXPECT_EQ(Attempt([] { (void)Variant(u"x").ChangeType(varByRef); }), Outcome::Cast);
}

TEST(Variant, ErrorsAreConvertErrorsWithReadableText) {
  try {
    (void)Variant::Null().AsInteger();
    // The variant error is caught here through EConvertError, so callers that handle the general
    // conversion error also see variant failures.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Could not convert variant of type (Null) into type (Integer)");
  }
}

// FromBytes must copy the caller's memory, since the buffer is released before the variant is
// used. Copying a variant shares the array instead: the 9 written through v appears in copy, and
// the array must survive the end of v's scope.
TEST(Variant, ByteArrayOutlivesItsSourceAndIsSharedByCopies) {
  Variant copy;
  {
    auto buffer = std::make_unique<uint8_t[]>(3);
    buffer[0] = 1, buffer[1] = 2, buffer[2] = 3;
    Variant v = Variant::FromBytes(buffer.get(), 3);
    buffer.reset();  // the caller's buffer is gone
    copy = v;
    v.Array()->Data[0] = 9;  // copies share one array
  }
  ASSERT_NE(copy.Array(), nullptr);
  EXPECT_EQ(copy.Array()->Data, (Bytes{9, 2, 3}));
  EXPECT_EQ(copy.Array()->Count(), 3);
  EXPECT_EQ(Variant::FromBytes(nullptr, 0).Array()->Count(), 0);
}

TEST(Variant, EqualityIsKindAndValue) {
  EXPECT_EQ(Variant(int32_t{1}), Variant(int32_t{1}));
  // Equality does not convert: the same number in two integer widths, or the same text in two
  // string kinds, compares unequal.
  EXPECT_NE(Variant(int32_t{1}), Variant(int64_t{1}));
  EXPECT_NE(Variant(u"a"), Variant::FromOleStr(u"a"));
  EXPECT_EQ(Variant::Null(), Variant::Null());
}

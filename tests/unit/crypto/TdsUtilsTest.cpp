#include "crypto/TdsUtils.h"

#include <gtest/gtest.h>

#include <functional>

#include "CryptoTestUtil.h"

namespace tarnell {
namespace {

// Two small value classes to exercise the copy contract.
class TName : public THvPersistent {
 public:
  explicit TName(std::string value = {}) : Value(std::move(value)) {}
  std::unique_ptr<THvPersistent> Clone() const override { return std::make_unique<TName>(Value); }
  void Assign(const THvPersistent* source) override { Value = CheckAssignSource<TName>(source).Value; }
  std::string_view ClassName() const override { return "TName"; }
  std::string Value;
};

class TNumber : public THvPersistent {
 public:
  std::unique_ptr<THvPersistent> Clone() const override { return std::make_unique<TNumber>(); }
  void Assign(const THvPersistent* source) override { CheckAssignSource<TNumber>(source); }
  std::string_view ClassName() const override { return "TNumber"; }
};

class TNameList : public THvPersistentObjectList {
 protected:
  bool IsItemClass(const THvPersistent& item) const override { return dynamic_cast<const TName*>(&item) != nullptr; }
  std::string_view ItemClassName() const override { return "TName"; }
};

std::pair<THvErrorCode, std::string> ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EHvError& e) {
    return {e.ErrorCode(), e.what()};
  }
  return {THvErrorCode::seSuccess, ""};
}

TEST(HvPersistent, AssignChecksTheSourceClass) {
  TName a("alpha"), b;
  b.Assign(&a);
  EXPECT_EQ(b.Value, "alpha");
  TNumber n;
  EXPECT_EQ(ErrorOf([&] { b.Assign(&n); }),
            std::make_pair(THvErrorCode::seAssignError, std::string("Cannot assign a TNumber to a TName")));
  EXPECT_EQ(ErrorOf([&] { b.Assign(nullptr); }),
            std::make_pair(THvErrorCode::seAssignError, std::string("Cannot assign a nil to a TName")));
  EXPECT_EQ(b.Value, "alpha");
}

TEST(HvPersistentObjectList, TypedListRefusesOtherClasses) {
  TNameList list;
  EXPECT_EQ(list.Add(std::make_unique<TName>("x")), 0);
  EXPECT_EQ(ErrorOf([&] { list.Add(std::make_unique<TNumber>()); }),
            std::make_pair(THvErrorCode::seInvalidObjectClass,
                           std::string("Invalid object class: TName expected instead of TNumber")));
  EXPECT_EQ(ErrorOf([&] { list.SetItem(0, std::make_unique<TNumber>()); }).first, THvErrorCode::seInvalidObjectClass);
  EXPECT_EQ(list.Count(), 1);
  list.Insert(0, std::make_unique<TName>("w"));
  EXPECT_EQ(static_cast<TName*>(list.Items(0))->Value, "w");
  EXPECT_EQ(list.Remove(list.Items(1)), 1);
  EXPECT_EQ(list.Count(), 1);
}

TEST(HvPersistentObjectList, AssignClonesAndSkipsEmptySlots) {
  TNameList source;
  source.Add(std::make_unique<TName>("a"));
  source.Add(nullptr);
  source.Add(std::make_unique<TName>("b"));
  TNameList copy;
  copy.Add(std::make_unique<TName>("old"));
  copy.Assign(&source);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(static_cast<TName*>(copy.Items(0))->Value, "a");
  EXPECT_NE(copy.Items(0), source.Items(0));
  EXPECT_EQ(static_cast<TName*>(copy.Items(1))->Value, "b");

  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), 2);
  EXPECT_EQ(ErrorOf([&] { copy.Assign(nullptr); }).first, THvErrorCode::seInvalidInputArgs);
}

TEST(HvStreamInfo, InitAndAssign) {
  MemoryStream stream;
  THvStreamInfo a(&stream, 10, 20), b(nullptr, 0, 0);
  b.Assign(&a);
  EXPECT_EQ(b.Stream, &stream);
  EXPECT_EQ(b.Position, 10);
  EXPECT_EQ(b.Count, 20);
  EXPECT_EQ(ErrorOf([&] { b.Assign(nullptr); }).first, THvErrorCode::seInvalidInputArgs);
}

TEST(StreamUtils, LinesRoundTrip) {
  MemoryStream stream;
  TStreamUtils::WriteLine(stream, u"first line");
  TStreamUtils::WriteLine(stream, u"");
  const Bytes tail = test::Ascii("with return\r\nno line feed at the end");
  stream.Write(tail.data(), static_cast<int>(tail.size()));
  stream.SetPosition(0);
  EXPECT_EQ(TStreamUtils::ReadLine(stream), u"first line");
  EXPECT_EQ(TStreamUtils::ReadLine(stream), u"");
  EXPECT_EQ(TStreamUtils::ReadLine(stream), u"with return\r");
  EXPECT_EQ(TStreamUtils::ReadLine(stream), u"no line feed at the end");
  EXPECT_EQ(TStreamUtils::ReadLine(stream), u"");

  MemoryStream longLine;
  const WideString text(3000, u'x');
  TStreamUtils::WriteLine(longLine, text);
  longLine.SetPosition(0);
  EXPECT_EQ(TStreamUtils::ReadLine(longLine), text);
}

TEST(Hex, BytesToHex) {
  EXPECT_EQ(BytesToHex(Bytes()), u"");
  EXPECT_EQ(BytesToHex(test::FromHex("01ab"), u":"), u"01:ab");
  EXPECT_EQ(BytesToHex(test::FromHex("01ab"), u" -"), u"01 ab");
  EXPECT_EQ(BytesToHex(test::FromHex("00ff10")), u"00ff10");
}

TEST(Hex, HexToBytes) {
  struct Case {
    const char16_t* text;
    const char* bytes;
    int position;
  } cases[] = {
      {u"ABC", "0abc", 4},       {u"0G12", "0012", 5},  {u"", "", 1},
      {u"12zz34", "120000", 3},  {u"abCD", "abcd", 5},  {u"z12", "0000", 1},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(HexToBytes(c.text, out), c.position) << test::ToHex(out);
    EXPECT_EQ(test::ToHex(out), c.bytes);
  }
}

TEST(MatchesPattern, Wildcards) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    bool match;
  } cases[] = {
      {u"abc.def", u"*.def", true},   {u"def", u"*.def", false},     {u"a_b", u"a\\_b", true},
      {u"axb", u"a\\_b", false},      {u"axb", u"a_b", true},        {u"", u"*", true},
      {u"abc", u"ABC", false},        {u"abc", u"a%", true},         {u"a*c", u"a\\*c", true},
      {u"abc", u"a\\*c", false},      {u"abc", u"abcd", false},      {u"abcd", u"abc", false},
      {u"", u"", true},               {u"x", u"", false},            {u"abc", u"*b*", true},
      {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*a*c", false},
      // Not the host-name rules: the wildcard here spans dots.
      {u"a.b.example.com", u"*.example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesPattern(c.text, c.pattern), c.match)
        << Utf16ToUtf8(c.text) << " ~ " << Utf16ToUtf8(c.pattern);
  }
}

}  // namespace
}  // namespace tarnell

// The filter language: parsing into trees, the pattern matcher, evaluation
// against the records of a record cache (NULL rules, case rules, BETWEEN,
// IN), field constraints with aliases, and a filtered cache's rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KdFilter.h"
#include "core/RecordCache.h"
#include "unit/core/RecordSourceFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

struct Row {
  Variant id, name, price, firstName, flag, when;
};

// ID, NAME, PRICE, COST, "First Name", FLAG, WHEN; open, with rows.
class Shop : public TestData {
 public:
  Shop()
      : TestData({{u"ID", dtInt32},
                  {u"NAME", dtWStr, 20},
                  {u"PRICE", dtFloat},
                  {u"COST", dtFloat},
                  {u"First Name", dtWStr, 20},
                  {u"FLAG", dtBool},
                  {u"WHEN", dtDateTime}}) {
    Open();
  }
  void Add(const Row& row) {
    AppendRow([&](uint8_t* rec) {
      const Variant* values[] = {&row.id, &row.name, &row.price, &row.price, &row.firstName, &row.flag, &row.when};
      for (int i = 0; i < 7; ++i) PutFieldAsVariant(Field(i), rec, *values[i]);
    });
  }
  // The IDs of the visible records, in order.
  std::vector<int> Visible() {
    std::vector<int> ids;
    RecordView rec(*this);
    SetToBegin();
    for (GetNextRecord(rec); !Eof(); GetNextRecord(rec)) {
      Variant v;
      GetFieldAsVariant(Field(0), rec, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  }
  // The IDs that `filter` keeps.
  std::vector<int> Where(const WideString& filter) {
    SetFilterText(filter);
    FilterUpdated();
    return Visible();
  }
};

Shop& Fill(Shop& shop) {
  const Variant null = Variant::Null();
  shop.Add({1, WideString(u"Smith"), 1.5, WideString(u"Ann"), true, Variant(WideString(u"2024-01-05")).ChangeType(varDate)});
  shop.Add({2, WideString(u"smythe"), 5.0, WideString(u"Bob"), false, null});
  shop.Add({3, WideString(u"O'Neil"), 7.25, null, null, null});
  shop.Add({4, null, null, WideString(u"Ann"), true, null});
  shop.Add({5, WideString(u"a_b"), 3.0, WideString(u"Cy"), false, null});
  shop.Add({6, WideString(u"axb"), 9.0, WideString(u"Di"), false, null});
  return shop;
}

std::string ParseError(TData& data, const WideString& text) {
  TFilter filter(&data, text);
  try {
    filter.CreateExpression();
    return "";
  } catch (const Exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(MatchFilterPattern, Table) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    bool noPartial;
    bool match;
  } cases[] = {
      {u"Smith", u"Sm%", false, true},     {u"Sm", u"Sm%", false, true},       {u"xSm", u"Sm%", false, false},
      {u"Smith", u"S%h", false, true},     {u"Smith", u"%i%", false, true},    {u"Smith", u"S*", false, true},
      {u"a_b", u"a\\_b", false, true},     {u"axb", u"a\\_b", false, false},   {u"axb", u"a_b", false, true},
      {u"a\\b", u"a\\b", false, true},     {u"", u"", false, true},            {u"a", u"", false, false},
      {u"", u"%", false, true},            {u"ab*", u"ab*", true, true},       {u"abc", u"ab*", true, false},
      {u"abc", u"ab*c", true, true},      {u"ab*c", u"a%*c", true, true},     {u"ab", u"a__", false, false},
      {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
       u"%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%c", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchFilterPattern(c.text, c.pattern, c.noPartial), c.match)
        << Utf16ToUtf8(c.text) << " ~ " << Utf16ToUtf8(c.pattern);
}

// Texts that parse and texts that do not, with the message each gives.
TEST(TFilter, Syntax) {
  Shop shop;
  struct Case {
    const char16_t* text;
    const char* error;
  } cases[] = {
      {u"ID = 1", ""},
      {u"id between -5 and 5", ""},
      {u"ID BETWEEN 1 AND -1", "Illegal filter expression"},
      {u"ID NOT BETWEEN -1 AND 5", "Illegal filter expression"},
      {u"ID NOT BETWEEN 1 AND 5", ""},
      {u"ID IN (1, 2 3)", ""},
      {u"ID IN ()", "Illegal filter expression"},
      {u"ID IN (1, 2", "Illegal filter expression"},
      {u"NAME IN ('O''Neil')", ""},
      {u"ID = 1 NAME", "Illegal filter expression"},
      {u"ID = 1 /* c */", "Illegal filter expression"},
      {u"ID = 1 // c", "Illegal filter expression"},
      {u"NULL = ID", "Illegal filter expression"},
      {u"ID IS 5", "Illegal filter expression"},
      {u"ID IS NOT NULL AND NOT (NAME LIKE 'a%' OR TRUE)", ""},
      {u"NOPE = 1", "Field NOPE not found"},
      {u"a.b.c = 1", "Field a.b.c not found"},
      {u"[First Name] = 'Ann'", ""},
      {u"[No Such] = 'Ann'", "Field No Such not found"},
      {u"UPPER(NAME) = 'X' AND LOWER('Y') = NAME", ""},
      {u"UPPER(3) = NAME", "Illegal filter expression"},
      {u"ID = (", "Illegal filter expression"},
      {u"ID = 1 ORR", "Illegal filter expression"},
      {u"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(shop, c.text), c.error) << Utf16ToUtf8(c.text);
}

// BETWEEN becomes two comparisons sharing their left operand; an IN list is an array of values.
TEST(TFilter, TreesOfBetweenAndIn) {
  Shop shop;
  TFilter between(&shop, u"ID NOT BETWEEN 1 AND 5");
  between.CreateExpression();
  const TExpressionNode* root = between.Expression();
  ASSERT_EQ(root->NodeType, TExpressionType::ntOr);
  EXPECT_EQ(root->LeftOperand->NodeType, TExpressionType::ntLess);
  EXPECT_EQ(root->RightOperand->NodeType, TExpressionType::ntMore);
  EXPECT_EQ(root->LeftOperand->LeftOperand, root->RightOperand->LeftOperand);

  TFilter in(&shop, u"NAME IN (1, -2.5 'O''Neil' +'x')");
  in.CreateExpression();
  const VariantArray* list = in.Expression()->RightOperand->Value.Array();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Items.size(), 4u);
  EXPECT_EQ(list->Items[0].Type(), varInt64);
  EXPECT_EQ(list->Items[1].AsDouble(), -2.5);
  EXPECT_EQ(list->Items[2].AsString(), u"O'Neil");
  EXPECT_EQ(list->Items[3].AsString(), u"+x");

  TFilter blank(&shop, u" ");
  blank.CreateExpression();
  EXPECT_EQ(blank.Expression(), nullptr);
}

// Each filter against the six rows: NULL rules, patterns, case rules, lists, dates.
TEST(TFilter, RowsEachFilterKeeps) {
  Shop shop;
  Fill(shop);
  struct Case {
    const char16_t* filter;
    std::vector<int> ids;
  } cases[] = {
      {u"", {1, 2, 3, 4, 5, 6}},
      {u"PRICE BETWEEN 1.5 AND 7.25", {1, 2, 3, 5}},
      {u"PRICE NOT BETWEEN 1.5 AND 7.25", {6}},
      {u"ID IN (2, 4, 9)", {2, 4}},
      {u"ID NOT IN (2, 4)", {1, 3, 5, 6}},
      {u"NAME IS NULL", {4}},
      {u"NAME IS NOT NULL", {1, 2, 3, 5, 6}},
      {u"PRICE > 5", {3, 6}},
      {u"PRICE <= 5", {1, 2, 5}},
      {u"NAME <> 'Smith'", {2, 3, 4, 5, 6}},  // NULL <> 'Smith' is a pattern test on the empty text
      {u"NAME = 'Sm%'", {1}},
      {u"NAME = 'sm%'", {2}},
      {u"UPPER(NAME) = 'SM%'", {1, 2}},
      {u"NAME LIKE 'a\\_b'", {5}},
      {u"NAME LIKE 'a_b'", {5, 6}},
      {u"NAME IN ('O''Neil', 'a%')", {3, 5, 6}},
      {u"[First Name] = 'Ann'", {1, 4}},
      {u"\"First Name\" = 'Ann'", {}},  // two strings, not a field
      {u"FLAG = TRUE", {1, 4}},
      {u"FLAG = 1", {1, 4}},
      {u"WHEN = '2024-01-05'", {1}},
      {u"WHEN > '2023-12-31' OR ID = 2", {1, 2}},
      {u"NOT (ID > 2) AND TRUE", {1, 2}},
      {u"FALSE OR ID = 6", {6}},
      {u"PRICE = COST AND ID < 3", {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(shop.Where(c.filter), c.ids) << Utf16ToUtf8(c.filter);
  EXPECT_EQ(shop.RecordCount(), 2);  // after the last filter
  EXPECT_EQ(shop.FilterText(), u"PRICE = COST AND ID < 3");
}

TEST(TFilter, CaseAndPartialSettings) {
  Shop shop;
  Fill(shop);
  shop.FilterCaseInsensitive = true;
  EXPECT_EQ(shop.Where(u"NAME = 'SMITH'"), (std::vector<int>{1}));
  EXPECT_EQ(shop.Where(u"NAME IN ('smith', 'AXB')"), (std::vector<int>{1, 6}));
  shop.FilterCaseInsensitive = false;
  shop.FilterNoPartialCompare = true;
  EXPECT_EQ(shop.Where(u"NAME = 'Sm%'"), (std::vector<int>{}));
  EXPECT_EQ(shop.Where(u"NAME LIKE 'Sm%'"), (std::vector<int>{1}));
  EXPECT_EQ(shop.Where(u"NAME = 'Smith'"), (std::vector<int>{1}));
}

// The filter is parsed at Open and freed at Close; a bad text reaches the
// caller while active and stays stored.
TEST(TFilter, LifecycleOnTheRecordSource) {
  Shop shop;
  shop.AutoInitFields = false;  // the fields stay while closed
  shop.Close();
  shop.SetFilterText(u"NOPE = 1");  // not active: stored only
  EXPECT_EQ(shop.FilterExpression(), nullptr);
  EXPECT_THROW(shop.Open(), Exception);
  shop.SetFilterText(u"ID = 1");
  shop.Open();
  EXPECT_NE(shop.FilterExpression(), nullptr);
  try {
    shop.SetFilterText(u"ID = ");
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Illegal filter expression");
  }
  EXPECT_EQ(shop.FilterText(), u"ID = ");
  EXPECT_EQ(shop.FilterExpression(), nullptr);
  shop.SetFilterText(u"ID = 1");
  shop.Close();
  EXPECT_EQ(shop.FilterExpression(), nullptr);
  EXPECT_EQ(shop.FilterText(), u"ID = 1");
}

// A field constraint reads an unknown name as its own field (the alias);
// another field makes it complex, and PutField then leaves the check to the record.
TEST(TFieldConstraint, AliasesAndComplexConstraints) {
  Shop shop;
  TFieldDesc& price = shop.Field(2);
  auto& positive = *shop.FieldConstraints().Emplace<TFieldConstraint>(&shop, u"VALUE > 0", u"Price must be positive",
                                                                       &price, true);
  EXPECT_FALSE(positive.ComplexConstraint());
  price.CustomConstraint = &positive;
  Record rec(shop);
  shop.PutFieldAsVariant(price, rec, 2.5);
  try {
    shop.PutFieldAsVariant(price, rec, -1.0);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Price must be positive");
  }
  const double negative = -3;
  EXPECT_THROW(shop.PutField(price, rec, &negative), Exception);
  Variant kept;
  shop.GetFieldAsVariant(price, rec, kept);
  EXPECT_EQ(kept.AsDouble(), 2.5);  // a refused value is not stored

  // A second unknown name is no alias.
  EXPECT_THROW(TFieldConstraint(&shop, u"VALUE > 0 AND OTHER < 5", u"m", &price, true), Exception);

  // PRICE > COST reads another field: complex, skipped by PutField, checked on the record.
  positive.UpdateConstraint(u"PRICE > COST", u"Price below cost", &price);
  EXPECT_TRUE(positive.ComplexConstraint());
  shop.PutFieldAsVariant(shop.Field(3), rec, 10.0);
  shop.PutFieldAsVariant(price, rec, 1.0);
  try {
    shop.CheckConstraint(nullptr, rec, nullptr, positive);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Price below cost");
  }
  shop.Constraints().Emplace<TConstraint>(&shop, u"ID IS NOT NULL", u"An ID is needed", true);
  EXPECT_THROW(shop.CheckConstraints(rec, shop.Constraints()), Exception);
  shop.PutFieldAsVariant(shop.Field(0), rec, 7);
  EXPECT_NO_THROW(shop.CheckConstraints(rec, shop.Constraints()));

  positive.EmptyConstraint();
  EXPECT_EQ(positive.Field(), nullptr);
  EXPECT_EQ(positive.Expression(), nullptr);
  EXPECT_TRUE(positive.ErrorMessage().empty());
  try {
    TConstraint bad(&shop, u"ID >", u"m", true);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Illegal constraint expression");
  }
}

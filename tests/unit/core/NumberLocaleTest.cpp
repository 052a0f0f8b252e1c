// Numbers read and written by the core keep "." as the decimal point whatever
// LC_NUMERIC the host application has chosen.
#include "core/Bcd.h"
#include "core/KdFunctions.h"
#include "core/KdVariant.h"
#include "unit/core/CommaLocale.h"

using namespace tarnell;

using NumberLocale = tarnell::test::CommaLocale;

TEST_F(NumberLocale, DoubleTextIgnoresTheCommaLocale) {
  double value = 0;
  EXPECT_TRUE(TryTextToDouble("1.5", value));
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(DoubleToText(2.25, 15), "2.25");
}

TEST_F(NumberLocale, VariantsKeepTheDecimalPoint) {
  TBcd bcd;
  ASSERT_TRUE(TryTextToBcd("12.75", '.', bcd));
  EXPECT_EQ(Variant(bcd).AsDouble(), 12.75);
  EXPECT_EQ(Variant(2.5).AsString(), u"2.5");
  EXPECT_EQ(Variant(u"3.25").AsDouble(), 3.25);
}

// The regional parts of the format settings: two-digit years and the money
// of the environment's locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/FormatSettings.h"
#include "unit/core/CommaLocale.h"

using namespace tarnell;

TEST(TFormatSettings, TwoDigitYears) {
  TFormatSettings settings;  // up to 2049
  struct {
    int32_t max, year, expected;
  } cases[] = {{2049, 0, 2000}, {2049, 49, 2049}, {2049, 50, 1950}, {2049, 99, 1999}, {2049, 7, 2007},
               {2068, 68, 2068}, {2068, 69, 1969}, {2030, 31, 1931}, {2030, 30, 2030}};
  for (const auto& c : cases) {
    settings.TwoDigitYearMax = c.max;
    EXPECT_EQ(ExpandTwoDigitYear(c.year, settings), c.expected) << c.max << " " << c.year;
  }
}

namespace {

// LC_ALL of the environment set for one test, the previous value restored.
class EnvironmentLocale {
 public:
  explicit EnvironmentLocale(const char* name) {
    if (const char* old = std::getenv("LC_ALL")) FOld = old;
    setenv("LC_ALL", name, 1);
  }
  ~EnvironmentLocale() {
    if (FOld) setenv("LC_ALL", FOld->c_str(), 1);
    else unsetenv("LC_ALL");
  }

 private:
  std::optional<std::string> FOld;
};

// The locale's money over the defaults while LC_ALL names `locale`.
TFormatSettings MoneyUnder(const char* locale, bool known) {
  EnvironmentLocale environment(locale);
  TFormatSettings settings;
  EXPECT_EQ(ApplyLocaleMoney(settings), known) << locale;
  return settings;
}

}  // namespace

// The C locale names no money: the given values stay; the two-digit years
// follow the C library's rule.
TEST(TFormatSettings, SystemSettingsOfTheCLocale) {
  TFormatSettings settings = MoneyUnder("C", false);
  EXPECT_TRUE(settings.CurrencyString == u"$");
  EXPECT_EQ(settings.CurrencyDecimals, 2);
  EXPECT_EQ(settings.CurrencyFormat, 0);
  EXPECT_EQ(settings.NegCurrFormat, 0);
  ApplySystemRegionalSettings(settings);
  EXPECT_EQ(settings.TwoDigitYearMax, 2068);
}

// A German locale, built for the test.
class GermanLocale : public tarnell::test::CommaLocale {};

// German money: the euro after the amount with a blank, the minus sign in front.
// (glibc's newlocale keeps the LOCPATH search list the test needs; see
// CoreTestEnvironment.cpp.)
TEST_F(GermanLocale, SystemMoneyOfTheEnvironmentsLocale) {
  const TFormatSettings settings = MoneyUnder("de_DE.UTF-8", true);
  EXPECT_TRUE(settings.CurrencyString == u"\u20AC");
  EXPECT_EQ(settings.CurrencyDecimals, 2);
  EXPECT_EQ(settings.CurrencyFormat, 3);  // "1 €"
  EXPECT_EQ(settings.NegCurrFormat, 8);   // "-1 €"
}

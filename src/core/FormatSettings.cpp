#include "core/FormatSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "core/KdCodePage.h"
#include "core/KdNeverDestroyed.h"

namespace tarnell {

namespace {
TFormatSettings& Current() {
  static TKdNeverDestroyed<TFormatSettings> settings;
  return *settings;
}
}  // namespace

const TFormatSettings& DefaultFormatSettings() { return Current(); }

void SetDefaultFormatSettings(const TFormatSettings& settings) { Current() = settings; }

int32_t ExpandTwoDigitYear(int32_t year, const TFormatSettings& settings) {
  const int32_t first = settings.TwoDigitYearMax - 99;
  return first + ((year - first) % 100 + 100) % 100;
}

namespace {

// POSIX strptime's %y reads 69-99 as 1969-1999 and 00-68 as 2000-2068.
constexpr int32_t kPosixTwoDigitYearMax = 2068;

// The negative form (NegCurrFormat) of a locale's negative amount: symbol
// before or after, a blank between, and where the sign goes (0 parentheses,
// 1 before all, 2 after all, 3 just before the symbol, 4 just after it).
uint8_t NegativeCurrencyForm(bool symbolFirst, bool blank, int signPosition) {
  static constexpr uint8_t kForms[2][2][5] = {
      {{4, 5, 7, 6, 7}, {15, 8, 10, 13, 10}},  // symbol after the amount
      {{0, 1, 3, 1, 2}, {14, 9, 11, 9, 12}},   // symbol before it
  };
  if (signPosition < 0 || signPosition > 4) signPosition = 1;
  return kForms[symbolFirst][blank][signPosition];
}

int LocaleNumber(nl_item item, locale_t locale) { return static_cast<unsigned char>(*nl_langinfo_l(item, locale)); }

}  // namespace

bool ApplyLocaleMoney(TFormatSettings& settings) {
  // A locale of its own: the process's global locale is the application's.
  locale_t locale = newlocale(LC_MONETARY_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;  // an environment naming no installed locale
  // CRNCYSTR starts with '-' (symbol first), '+' (after) or '.' (in place of the radix character).
  const char* currency = nl_langinfo_l(CRNCYSTR, locale);
  const std::string symbol = *currency != 0 ? currency + 1 : "";
  const bool utf8 = std::string_view(nl_langinfo_l(CODESET, locale)) == "UTF-8";
  const bool ascii = std::all_of(symbol.begin(), symbol.end(), [](char c) { return (c & 0x80) == 0; });
  const int decimals = LocaleNumber(FRAC_DIGITS, locale);
  const bool known = !symbol.empty() && (utf8 || ascii) && decimals != CHAR_MAX;
  if (known) {
    const int positiveFirst = LocaleNumber(P_CS_PRECEDES, locale);
    const int positiveBlank = LocaleNumber(P_SEP_BY_SPACE, locale);
    const int negativeFirst = LocaleNumber(N_CS_PRECEDES, locale);
    const int negativeBlank = LocaleNumber(N_SEP_BY_SPACE, locale);
    settings.CurrencyString = CodePageToWide(CP_UTF8, symbol);
    settings.CurrencyDecimals = static_cast<uint8_t>(decimals);
    settings.CurrencyFormat = static_cast<uint8_t>((positiveFirst == 1 ? 0 : 1) + (positiveBlank != 0 ? 2 : 0));
    settings.NegCurrFormat =
        NegativeCurrencyForm(negativeFirst == 1, negativeBlank != 0, LocaleNumber(N_SIGN_POSN, locale));
  }
  freelocale(locale);
  return known;
}

void ApplySystemRegionalSettings(TFormatSettings& settings) {
  // Read once: the environment's locale does not change under a running
  // process (and glibc's newlocale keeps its LOCPATH search list for good).
  static const TKdNeverDestroyed<std::optional<TFormatSettings>> money([] {
    TFormatSettings read;
    return ApplyLocaleMoney(read) ? std::optional<TFormatSettings>(read) : std::nullopt;
  }());
  if (const std::optional<TFormatSettings>& read = *money) {
    settings.CurrencyString = read->CurrencyString;
    settings.CurrencyFormat = read->CurrencyFormat;
    settings.NegCurrFormat = read->NegCurrFormat;
    settings.CurrencyDecimals = read->CurrencyDecimals;
  }
  settings.TwoDigitYearMax = kPosixTwoDigitYearMax;
}

}  // namespace tarnell

// Local value texts, the currency table and locale detection.

#include <QLocale>

#include <gtest/gtest.h>

#include "wallet/mox_currency.h"

namespace mox::sdk {

// The currency of a named locale, where autoDetect() reads the platform's.
struct MoxCurrencyTestAccess {
  // Takes the locale as an argument, so many names can be tried without touching the process-wide
  // default locale.
  static QString localeToCode(const QString& name) { return MoxCurrency::_localeToCode(name); }
};

namespace {

TEST(MoxCurrencyTest, LocalValueTexts) {
  struct Case {
    const char* code;
    double coins;
    double usdPerCoin;
    const char* expected;
  };
  // The number format follows the converted amount, not the dollar amount. 1,000 dollars in GBP is
  // 790.00 with two decimals, while 10 dollars in JPY is already 1,550 and loses its decimals. The
  // first row is 2 * 0.5 = 1 dollar, or 0.93 euro, which is below 1 and so gets four.
  const Case cases[] = {
      {"EUR", 2, 0.5, "\u2248 \u20AC 0.9300"},                  // below 1: four decimals
      {"NGN", 1'000'000, 1.25, "\u2248 \u20A6 1,937,500,000"},  // grouped whole number
      {"USD", 3, 1.5, "\u2248 $ 4.50"},                         // 1 to 1000: two decimals
      {"GBP", 1000, 1.0, "\u2248 \u00A3 790.00"},
      {"JPY", 10, 1.0, "\u2248 \u00A5 1,550"},
      {"eur", 2, 0.5, "\u2248 $ 1.00"},  // codes match exactly: lower case is unknown
      {"XXX", 2, 0.5, "\u2248 $ 1.00"},
      {"AED", 1, 1.0, "\u2248 \u062F.\u0625 3.67"},
      {"EUR", 5, 0.0, ""},  // no price, no text
      {"EUR", 5, -1.0, ""},
  };
  for (const auto& c : cases) {
    // The expected texts hold currency signs outside Latin-1 and are read as UTF-8; the codes are
    // plain ASCII.
    EXPECT_EQ(MoxCurrency::localValue(QString::fromLatin1(c.code), c.coins, c.usdPerCoin),
              QString::fromUtf8(c.expected))
        << c.code << " " << c.coins << " at " << c.usdPerCoin;
  }
}

TEST(MoxCurrencyTest, TableOrderNamesAndFallbacks) {
  const auto all = MoxCurrency::allCurrencies();
  // An assertion that ends the test, because the checks below index into the list.
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front()["code"], "USD");
  EXPECT_EQ(all[1]["symbol"], "\u20AC");
  EXPECT_EQ(all.back()["code"], "TRY");
  EXPECT_EQ(all.back()["symbol"], "\u20BA");
  EXPECT_EQ(MoxCurrency::nameFor(QStringLiteral("XOF")), QStringLiteral("West African CFA"));
  EXPECT_EQ(MoxCurrency::nameFor(QStringLiteral("ABC")), QStringLiteral("US Dollar"));
}

TEST(MoxCurrencyTest, LocaleToCurrency) {
  // Underscore and hyphen both work as separators, and a name with no region or an unknown one
  // ends at USD.
  const std::pair<const char*, const char*> cases[] = {
      {"en_GB", "GBP"}, {"fr_CI", "XOF"}, {"de_AT", "EUR"}, {"zh_Hant_TW", "CNY"},
      {"en_us", "USD"}, {"en-GB", "GBP"}, {"en", "USD"},    {"C", "USD"},
      {"", "USD"},      {"sw_KE", "KES"}, {"xx_ZZ", "USD"},
  };
  for (const auto& [locale, code] : cases) {
    EXPECT_EQ(MoxCurrencyTestAccess::localeToCode(QString::fromLatin1(locale)),
              QString::fromLatin1(code))
        << locale;
  }
}

TEST(MoxCurrencyTest, AutoDetectReadsTheAppLocale) {
  // setDefault() changes the whole process, so the old locale is kept and put back at the end. The
  // checks in between are EXPECT, which lets a failing run still reach that last step.
  const QLocale previous;
  QLocale::setDefault(QLocale(QStringLiteral("fr_CI")));
  EXPECT_EQ(MoxCurrency::autoDetect(), QStringLiteral("XOF"));
  QLocale::setDefault(QLocale(QStringLiteral("en_GB")));
  EXPECT_EQ(MoxCurrency::autoDetect(), QStringLiteral("GBP"));
  QLocale::setDefault(previous);
}

}  // namespace
}  // namespace mox::sdk

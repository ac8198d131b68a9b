#pragma once
// What a coin amount is worth in the citizen's own currency: a fixed table of 30 national
// currencies with their symbols and rates against the US dollar, a default currency picked from
// the platform's locale, and the "≈ € 0.9300" text the home tab shows under the balance.

#include <QString>

#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace mox::sdk {

class MoxCurrency {
 public:
  // In table order: maps with "code", "name" and "symbol".
  static std::vector<mox::json::Json> allCurrencies();
  // The currency's display name; "US Dollar" for a code not in the table.
  static QString nameFor(const QString& code);
  // "≈ " + symbol + " " + value of `coins` at `usdPerCoin`; empty when the rate is 0 or less.
  // Codes match exactly (upper case); an unknown code is shown in US dollars.
  static QString localValue(const QString& code, double coins, double usdPerCoin);
  // The currency of the platform's locale (QLocale()); "USD" when it has none we know.
  static QString autoDetect();

 private:
  friend struct MoxCurrencyTestAccess;
  // The currency of a locale name such as "fr_CI" (or "fr-CI"); "USD" without a known country.
  static QString _localeToCode(const QString& localeName);

  struct CurrencyInfo {
    std::string_view code;
    std::string_view name;
    std::string_view symbol;
    double perUsd;  // units of this currency per US dollar
  };
  static const CurrencyInfo& _info(const QString& code);
  static QString _formatLocal(const CurrencyInfo& info, double value);
  static const std::vector<CurrencyInfo>& _table();
};

}  // namespace mox::sdk

/*
 * Turns a coin amount into a short text in a national currency and picks a default currency from a
 * locale name. A country code leads to a currency code, and _info() turns that code into the table
 * row that supplies name, symbol and rate. localValue() multiplies coins by both rates and leaves
 * the layout to _formatLocal(). Both tables are constant and built on first use, so the functions
 * can be called in any order.
 */
#include "wallet/mox_currency.h"

#include <QLocale>

#include <cmath>
#include <unordered_map>

namespace mox::sdk {
namespace {

// Country of a locale → currency. Every country not listed (and a locale without a country)
// shows US dollars.
const std::unordered_map<std::string_view, std::string_view>& countryToCurrency() {
  // Built once on first call and never freed, so the reference stays valid even during program
  // shutdown. The views point at string literals, which live just as long.
  static const auto* table = [] {
    auto* map = new std::unordered_map<std::string_view, std::string_view>{
        {"US", "USD"}, {"GB", "GBP"}, {"JP", "JPY"}, {"IN", "INR"}, {"NG", "NGN"}, {"ZA", "ZAR"},
        {"KE", "KES"}, {"GH", "GHS"}, {"ET", "ETB"}, {"TZ", "TZS"}, {"UG", "UGX"}, {"MA", "MAD"},
        {"EG", "EGP"}, {"BR", "BRL"}, {"MX", "MXN"}, {"AR", "ARS"}, {"CO", "COP"}, {"CA", "CAD"},
        {"AU", "AUD"}, {"SG", "SGD"}, {"SA", "SAR"}, {"AE", "AED"}, {"PK", "PKR"}, {"BD", "BDT"},
        {"PH", "PHP"}, {"ID", "IDR"}, {"TR", "TRY"}};
    for (std::string_view country : {"DE", "FR", "IT", "ES", "PT", "NL", "BE", "AT", "IE", "FI",
                                     "GR", "SK", "SI", "LT", "LV", "EE"}) {
      map->emplace(country, "EUR");
    }
    for (std::string_view country : {"CN", "TW", "HK"}) map->emplace(country, "CNY");
    for (std::string_view country : {"SN", "CI", "ML", "BF", "BJ", "TG", "GW", "NE"}) {
      map->emplace(country, "XOF");
    }
    return map;
  }();
  return *table;
}

// The length is passed along because a view need not end in a null byte.
QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// 2500000 → "2,500,000".
QString groupThousands(const QString& digits) {
  QString out;
  const qsizetype start = digits.startsWith(QLatin1Char('-')) ? 1 : 0;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in "2500000" that is at index 1 (6 left) and index 4 (3 left). Comparing with `start`
    // prevents a comma right after a minus sign, as in "-250000".
    if (i > start && (digits.size() - i) % 3 == 0) out += QLatin1Char(',');
    out += digits[i];
  }
  return out;
}

}  // namespace

// US dollars must stay the first row, because _info() falls back to the front of this table.
const std::vector<MoxCurrency::CurrencyInfo>& MoxCurrency::_table() {
  // Rates are units per US dollar at roughly mid-2024 market levels, frozen on purpose: the
  // local value is a hint for the citizen, not a quote, and nothing in the app updates them.
  // Symbols are UTF-8 (this file is UTF-8): ₹ U+20B9, ₦ U+20A6, GH₵ U+20B5, ﷼ U+FDFC,
  // د.إ U+062F U+002E U+0625, ₨ U+20A8, ৳ U+09F3, ₱ U+20B1, ₺ U+20BA; JPY and CNY share ¥.
  static const std::vector<CurrencyInfo> table = {
      {"USD", "US Dollar", "$", 1.0},
      {"EUR", "Euro", "\u20AC", 0.93},
      {"GBP", "British Pound", "\u00A3", 0.79},
      {"JPY", "Japanese Yen", "\u00A5", 155.0},
      {"CNY", "Chinese Yuan", "\u00A5", 7.24},
      {"INR", "Indian Rupee", "\u20B9", 83.5},
      {"NGN", "Nigerian Naira", "\u20A6", 1550.0},
      {"ZAR", "South African Rand", "R", 18.5},
      {"KES", "Kenyan Shilling", "KSh", 130.0},
      {"GHS", "Ghanaian Cedi", "GH\u20B5", 15.8},
      {"ETB", "Ethiopian Birr", "Br", 57.0},
      {"TZS", "Tanzanian Shilling", "TSh", 2680.0},
      {"UGX", "Ugandan Shilling", "USh", 3820.0},
      {"XOF", "West African CFA", "CFA", 610.0},
      {"MAD", "Moroccan Dirham", "DH", 10.1},
      {"EGP", "Egyptian Pound", "E\u00A3", 31.0},
      {"BRL", "Brazilian Real", "R$", 5.05},
      {"MXN", "Mexican Peso", "Mex$", 17.2},
      {"ARS", "Argentine Peso", "AR$", 930.0},
      {"COP", "Colombian Peso", "COL$", 4100.0},
      {"CAD", "Canadian Dollar", "CA$", 1.37},
      {"AUD", "Australian Dollar", "AU$", 1.55},
      {"SGD", "Singapore Dollar", "S$", 1.35},
      {"SAR", "Saudi Riyal", "\uFDFC", 3.75},
      {"AED", "UAE Dirham", "\u062F.\u0625", 3.67},
      {"PKR", "Pakistani Rupee", "\u20A8", 278.0},
      {"BDT", "Bangladeshi Taka", "\u09F3", 110.0},
      {"PHP", "Philippine Peso", "\u20B1", 57.0},
      {"IDR", "Indonesian Rupiah", "Rp", 15600.0},
      {"TRY", "Turkish Lira", "\u20BA", 32.5},
  };
  return table;
}

std::vector<mox::json::Json> MoxCurrency::allCurrencies() {
  std::vector<mox::json::Json> out;
  out.reserve(_table().size());
  for (const auto& row : _table()) {
    out.push_back({{"code", row.code}, {"name", row.name}, {"symbol", row.symbol}});
  }
  return out;
}

// The reference points into the static table, so callers may keep it. The match is exact: "eur"
// finds no row and gives US dollars.
const MoxCurrency::CurrencyInfo& MoxCurrency::_info(const QString& code) {
  const std::string key = code.toStdString();
  for (const auto& row : _table()) {
    if (row.code == key) return row;
  }
  return _table().front();
}

QString MoxCurrency::nameFor(const QString& code) {
  return fromView(_info(code).name);
}

// Precision shrinks as the value grows: 0.93 gives "0.9300", 155 gives "155.00" and 7750 gives
// "7,750".
QString MoxCurrency::_formatLocal(const CurrencyInfo& info, double value) {
  QString number;
  if (value >= 1000) {
    number = groupThousands(QString::number(std::round(value), 'f', 0));
  } else if (value >= 1) {
    number = QString::number(value, 'f', 2);
  } else {
    number = QString::number(value, 'f', 4);
  }
  return fromView(info.symbol) + QLatin1Char(' ') + number;
}

QString MoxCurrency::localValue(const QString& code, double coins, double usdPerCoin) {
  // Written as a negated comparison so that NaN is refused too; `usdPerCoin <= 0` would let it
  // through.
  if (!(usdPerCoin > 0)) return {};
  const auto& info = _info(code);
  // 10 coins at 0.5 dollars in NGN are 10 × 0.5 × 1550 = 7750, shown as "≈ ₦ 7,750".
  return QStringLiteral("\u2248 ") + _formatLocal(info, coins * usdPerCoin * info.perUsd);
}

QString MoxCurrency::_localeToCode(const QString& localeName) {
  // Some platforms write "en-GB"; read the hyphen like the underscore.
  QString name = localeName;
  name.replace(QLatin1Char('-'), QLatin1Char('_'));
  // Taking the last underscore skips a script part: "zh_Hant_TW" gives "TW", hence CNY. A bare
  // language such as "en" has no underscore and gives USD.
  const qsizetype cut = name.lastIndexOf(QLatin1Char('_'));
  if (cut < 0) return QStringLiteral("USD");
  const std::string country = name.mid(cut + 1).toUpper().toStdString();
  const auto& table = countryToCurrency();
  const auto found = table.find(country);
  return found == table.end() ? QStringLiteral("USD") : fromView(found->second);
}

// The "C" locale's name has no underscore, so it ends up as USD.
QString MoxCurrency::autoDetect() {
  return _localeToCode(QLocale().name());
}

}  // namespace mox::sdk

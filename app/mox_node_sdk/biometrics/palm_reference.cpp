/*
 * Turns a palm template into JSON text and back, and keeps that text in both the secure store and
 * the preferences. Loading uses the setting purely as a presence check and decodes the secure
 * copy.
 */
#include "biometrics/palm_reference.h"

#include "common/json/json.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

namespace mox::sdk {

using platform::Preferences;

QString PalmReference::encode(const std::vector<double>& palmTemplate) {
  json::Json array = json::Json::array();
  for (double v : palmTemplate) array.push_back(v);
  return QString::fromStdString(json::compact(array));
}

std::optional<std::vector<double>> PalmReference::decode(const QString& text) {
  const auto parsed = json::parse(text.toStdString());
  // An empty array counts as no template, so a decoded result holds at least one number.
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  std::vector<double> values;
  for (const auto& v : *parsed) {
    // One element of another type rejects the whole text; skipping it would shift the later
    // values.
    if (!v.is_number()) return std::nullopt;
    values.push_back(v.get<double>());
  }
  return values;
}

QCoro::Task<void> PalmReference::save(std::vector<double> palmTemplate) {
  const QString text = encode(palmTemplate);
  const auto store = platform::secureStore();
  // The secure copy goes first: if this throws, the setting is not written.
  co_await store->write(QString::fromLatin1(kSecureKey), text);
  Preferences::setString(QString::fromLatin1(kSetting), text);
}

QCoro::Task<std::optional<std::vector<double>>> PalmReference::load() {
  if (Preferences::getString(QString::fromLatin1(kSetting)).isEmpty()) co_return std::nullopt;
  const auto store = platform::secureStore();
  const auto text = co_await store->read(QString::fromLatin1(kSecureKey));
  if (!text) co_return std::nullopt;
  co_return decode(*text);
}

QCoro::Task<void> PalmReference::clear() {
  const auto store = platform::secureStore();
  co_await store->remove(QString::fromLatin1(kSecureKey));
  Preferences::remove(QString::fromLatin1(kSetting));
}

}  // namespace mox::sdk

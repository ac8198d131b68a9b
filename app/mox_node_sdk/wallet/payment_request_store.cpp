/*
 * Keeps payment requests as one JSON array under a single preference key, and translates requests
 * to and from moxreq links. Each change loads the whole list, edits it in memory and writes it
 * back, so an expiry that load() only applied to its copy becomes stored with the next change.
 * Links are separate from the store: toLink() writes one from a request, while parseLink() returns
 * the raw texts without looking anything up.
 */
#include "wallet/payment_request_store.h"

#include <QUrl>

#include <stdexcept>

#include "platform/clock.h"
#include "platform/preferences.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::platform::Clock;
using mox::platform::Preferences;

// The characters a URI component keeps as they are, beyond letters and digits.
const QByteArray kComponentSafe = QByteArrayLiteral("-_.!~*'()");

QString key() {
  return QString::fromLatin1(PaymentRequestStore::kPreferenceKey);
}

QString readText(const Json& map, const char* name, const QString& fallback = {}) {
  const auto it = map.find(name);
  if (it == map.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(std::string(name) + " is not text");
  return QString::fromStdString(it->get<std::string>());
}

qint64 readNumber(const Json& map, const char* name) {
  const auto it = map.find(name);
  if (it == map.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<qint64>();
  // A number stored with a fraction is accepted and cut towards zero: 1500000.7 reads as 1500000.
  if (it->is_number()) return static_cast<qint64>(it->get<double>());
  throw std::invalid_argument(std::string(name) + " is not a number");
}

// The stored list as written, without the expiry view of load().
std::vector<PaymentRequest> readStored() {
  const QString text = Preferences::getString(key());
  if (text.isEmpty()) return {};
  const auto parsed = mox::json::parse(text.toStdString());
  if (!parsed || !parsed->is_array()) return {};
  std::vector<PaymentRequest> list;
  // The list is read as a whole or not at all: one element that is no object, or has a field of
  // the wrong type, gives an empty list instead of a partial one.
  try {
    for (const auto& element : *parsed) {
      if (!element.is_object()) return {};
      list.push_back(PaymentRequest::fromMap(element));
    }
  } catch (const std::invalid_argument&) {
    return {};
  }
  return list;
}

// Replaces the entire stored value, so callers must pass the complete list, not just the changed
// request.
void writeList(const std::vector<PaymentRequest>& list) {
  Json array = Json::array();
  for (const auto& request : list) array.push_back(request.toMap());
  Preferences::setString(key(), QString::fromStdString(mox::json::compact(array)));
}

// Plus signs become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc" gives
// "a b+c". In the reverse order it would turn into a space as well.
QString decodeComponent(QString text) {
  text.replace(QLatin1Char('+'), QLatin1Char(' '));
  return QUrl::fromPercentEncoding(text.toUtf8());
}

}  // namespace

// The clock test applies whatever the status is, so a paid request past its expiry also answers
// true. A request is not yet expired in the exact millisecond of expiresAt.
bool PaymentRequest::isExpired() const {
  return status == QLatin1String("expired") || expiresAt < Clock::nowMs();
}

QString PaymentRequest::toLink() const {
  QStringList parameters;
  if (amountSeeds > 0) parameters << QStringLiteral("amount=%1").arg(amountSeeds);
  // The memo is free text and must be encoded, or a "&" or "=" in it would break the parameter
  // list: "a&b" travels as "memo=a%26b".
  if (!memo.isEmpty()) {
    parameters << QStringLiteral("memo=") +
                      QString::fromLatin1(QUrl::toPercentEncoding(memo, kComponentSafe));
  }
  parameters << QStringLiteral("req=") + requestId;
  parameters << QStringLiteral("expires=%1").arg(expiresAt);
  return QStringLiteral("moxreq://") + requesterId + QLatin1Char('?') +
         parameters.join(QLatin1Char('&'));
}

PaymentRequest PaymentRequest::fromMap(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("payment request is not an object");
  PaymentRequest request;
  request.requestId = readText(map, "request_id");
  request.requesterId = readText(map, "requester_id");
  request.amountSeeds = readNumber(map, "amount_seeds");
  request.memo = readText(map, "memo");
  // A record without a status counts as pending, so load() can still let it expire.
  request.status = readText(map, "status", QStringLiteral("pending"));
  request.createdAt = readNumber(map, "created_at");
  request.expiresAt = readNumber(map, "expires_at");
  request.paidAt = readNumber(map, "paid_at");
  request.payerId = readText(map, "payer_id");
  return request;
}

Json PaymentRequest::toMap() const {
  Json map = Json::object();
  map["request_id"] = requestId.toStdString();
  map["requester_id"] = requesterId.toStdString();
  map["amount_seeds"] = amountSeeds;
  map["memo"] = memo.toStdString();
  map["status"] = status.toStdString();
  map["created_at"] = createdAt;
  map["expires_at"] = expiresAt;
  map["paid_at"] = paidAt;
  map["payer_id"] = payerId.toStdString();
  return map;
}

QCoro::Task<std::vector<PaymentRequest>> PaymentRequestStore::load() {
  auto list = readStored();
  const qint64 now = Clock::nowMs();
  for (auto& request : list) {
    // Only pending requests change here; a paid one stays paid however old it is.
    if (request.isPending() && request.expiresAt < now) request.status = QStringLiteral("expired");
  }
  co_return list;
}

QString PaymentRequestStore::_idAt(qint64 ms) {
  // The remainder of a negative number is negative in C++, so 65535 is added and the remainder
  // taken again. The result is 0 to 65534 and fits four hex digits: 1000 ms gives 1337000 mod
  // 65535 = 26300, hence "REQ-1000-66bc".
  const qint64 suffix = ((ms * 1337) % 65535 + 65535) % 65535;
  return QStringLiteral("REQ-%1-%2").arg(ms).arg(suffix, 4, 16, QLatin1Char('0'));
}

QString PaymentRequestStore::generateId() {
  return _idAt(Clock::nowMs());
}

QCoro::Task<PaymentRequest> PaymentRequestStore::create(qint64 amountSeeds, QString memo,
                                                        QString requesterId) {
  PaymentRequest request;
  request.createdAt = Clock::nowMs();
  // generateId() reads the clock again, so the milliseconds in the id can differ slightly from
  // createdAt.
  request.requestId = generateId();
  request.requesterId = std::move(requesterId);
  request.amountSeeds = amountSeeds;
  request.memo = std::move(memo);
  request.expiresAt = request.createdAt + PaymentRequest::kLifetimeMs;

  auto list = co_await load();
  // New requests go to the front, so cutting the tail at kMaxRequests drops the oldest ones,
  // whatever their status.
  list.insert(list.begin(), request);
  if (list.size() > static_cast<size_t>(kMaxRequests)) list.resize(kMaxRequests);
  writeList(list);
  co_return request;
}

// Any status can become paid, including expired. An unknown id changes no request, but the list is
// still written.
QCoro::Task<void> PaymentRequestStore::markPaid(QString requestId, QString payerId) {
  auto list = co_await load();
  for (auto& request : list) {
    if (request.requestId == requestId) {
      request.status = QStringLiteral("paid");
      request.paidAt = Clock::nowMs();
      request.payerId = payerId;
      break;
    }
  }
  writeList(list);
}

QCoro::Task<void> PaymentRequestStore::deleteRequest(QString requestId) {
  auto list = co_await load();
  std::erase_if(list,
                [&](const PaymentRequest& request) { return request.requestId == requestId; });
  writeList(list);
}

Json PaymentRequestStore::parseLink(const QString& link) {
  const QUrl url(link.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().compare(QLatin1String("moxreq"), Qt::CaseInsensitive) != 0) {
    return Json::object();
  }
  Json out = Json::object();
  // QUrl turns the host into lower case, so the id is raised to upper case again.
  out["quendal_id"] = url.host().toUpper().toStdString();
  // The null entries make every key present in the result and also serve as the list of accepted
  // parameter names below.
  for (const char* name : {"amount", "memo", "req", "expires"}) out[name] = nullptr;

  // The query must stay encoded until it is split, otherwise a "%26" inside a memo would act as a
  // separator.
  const QString query = url.query(QUrl::FullyEncoded);
  for (const QString& pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const qsizetype equals = pair.indexOf(QLatin1Char('='));
    const QString name = decodeComponent(equals < 0 ? pair : pair.left(equals));
    const QString value = equals < 0 ? QString() : decodeComponent(pair.mid(equals + 1));
    const std::string field = name.toStdString();
    // Unknown names are ignored, a "quendal_id" parameter cannot replace the host, and the first
    // of repeated names wins: "amount=5&amount=9" gives "5". A name without "=" yields an empty
    // text, not null.
    if (out.contains(field) && field != "quendal_id" && out[field].is_null()) {
      out[field] = value.toStdString();
    }
  }
  return out;
}

}  // namespace mox::sdk

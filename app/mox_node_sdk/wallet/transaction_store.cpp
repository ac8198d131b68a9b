/*
 * Keeps the wallet's transaction history as one JSON array in the preferences, newest first and
 * limited in length. save() puts a single record at the front, while mergeAll() brings node
 * records into the stored form through _normalise(), drops known ones and sorts the combined list.
 * Both read the whole list, change it and write it back without suspending in between, so another
 * coroutine on the same thread cannot slip in a change. Standard exceptions are logged here and
 * not passed to the caller.
 */
#include "wallet/transaction_store.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>

#include "common/crypto/crypto.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::platform::diag;

const QString kTag = QStringLiteral("TX_STORE");

QString key() {
  return QString::fromLatin1(TransactionStore::kPreferenceKey);
}

std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

// A member that is present and not null, else nullptr.
const Json* present(const Json& record, const char* name) {
  // The returned pointer refers into `record` and is valid only while that member stays in place.
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

// Text member: absent or null gives nullopt; any other non-text value is an error.
std::optional<std::string> textField(const Json& record, const char* name) {
  const Json* value = present(record, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw std::invalid_argument(std::string(name) + " is not text");
  return value->get<std::string>();
}

std::optional<double> numberField(const Json& record, const char* name) {
  const Json* value = present(record, name);
  if (!value) return std::nullopt;
  if (!value->is_number()) throw std::invalid_argument(std::string(name) + " is not a number");
  return value->get<double>();
}

// The lenient counterpart of textField(), used on records in the stored form: a value of the wrong
// type counts as missing instead of throwing.
std::string textOf(const Json& record, const char* name) {
  const auto it = record.find(name);
  return (it != record.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A record without a numeric timestamp counts as 0 and therefore sorts behind all records with a
// positive time.
qint64 timestampOf(const Json& record) {
  const auto it = record.find("timestamp");
  if (it == record.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<qint64>() : static_cast<qint64>(it->get<double>());
}

// The cut removes the tail, so callers must pass the list with the newest records first.
void writeList(std::vector<Json> list) {
  if (list.size() > static_cast<size_t>(TransactionStore::kMaxRecords)) {
    list.resize(TransactionStore::kMaxRecords);
  }
  Json array = Json::array();
  for (auto& record : list) array.push_back(std::move(record));
  mox::platform::Preferences::setString(key(), QString::fromStdString(mox::json::compact(array)));
}

// The seconds-or-milliseconds rule of node timestamps; 0 and below mean "unknown".
qint64 normaliseTime(double raw) {
  auto value = static_cast<qint64>(std::trunc(raw));
  // Values below 10^12 are taken as seconds: 1700000000 becomes 1700000000000, while 1700000000000
  // stays as it is.
  if (value > 0 && value < 1'000'000'000'000) value *= 1000;
  return value;
}

}  // namespace

// Text that does not parse, is no array or holds an element that is no object gives an empty list,
// never a partial one.
std::vector<Json> TransactionStore::readList() {
  const QString text = mox::platform::Preferences::getString(key(), QStringLiteral("[]"));
  const auto parsed = mox::json::parse(text.toStdString());
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Json> list;
  for (const auto& element : *parsed) {
    if (!element.is_object()) return {};
    list.push_back(element);
  }
  return list;
}

QCoro::Task<std::vector<Json>> TransactionStore::load() {
  try {
    co_return readList();
  } catch (const std::exception& error) {
    diag(kTag, QStringLiteral("load error: ") + QString::fromUtf8(error.what()));
  }
  co_return std::vector<Json>{};
}

QCoro::Task<void> TransactionStore::save(Json record) {
  try {
    auto list = readList();
    // Only tx_hash decides whether a record is a duplicate, with surrounding spaces ignored on
    // both sides. A record without a hash is stored each time.
    const std::string hash = record.is_object() ? trimmed(textOf(record, "tx_hash")) : "";
    if (!hash.empty()) {
      for (const auto& stored : list) {
        if (trimmed(textOf(stored, "tx_hash")) == hash) {
          diag(kTag, QStringLiteral("save: duplicate tx_hash %1 skipped")
                         .arg(QString::fromStdString(hash)));
          co_return;
        }
      }
    }
    list.insert(list.begin(), std::move(record));
    writeList(std::move(list));
  } catch (const std::exception& error) {
    diag(kTag, QStringLiteral("save error: ") + QString::fromUtf8(error.what()));
  }
}

// Returns nullopt for a record that is not worth importing (no object, or no positive amount) and
// throws std::invalid_argument for a field of the wrong type; mergeAll() skips the record in both
// cases.
std::optional<Json> TransactionStore::_normalise(const Json& record, const std::string& ownId,
                                                 qint64 nowMs) {
  if (!record.is_object()) return std::nullopt;

  std::string id = textField(record, "tx_hash").value_or("");
  // tx_id is read only when tx_hash is absent or null. An empty tx_hash text stays empty and leads
  // to the derived id below.
  if (!present(record, "tx_hash")) id = textField(record, "tx_id").value_or("");

  qint64 seeds = 0;
  // The mere presence of amount_seeds decides: if it is null the amount is 0 and the record is
  // dropped, even when "amount" is set. "amount" is in coins, so 2.5 becomes 2500000 seeds; it is
  // rounded because the product can land just below the whole number.
  if (record.contains("amount_seeds")) {
    seeds = static_cast<qint64>(std::trunc(numberField(record, "amount_seeds").value_or(0)));
  } else {
    seeds = std::llround(numberField(record, "amount").value_or(0) * 1'000'000.0);
  }
  if (seeds <= 0) return std::nullopt;

  std::optional<double> rawTime = numberField(record, "confirmed_at");
  if (!rawTime) rawTime = numberField(record, "timestamp");
  const qint64 knownTime = normaliseTime(rawTime.value_or(0));

  std::optional<std::string> from = textField(record, "from_quendal_id");
  if (!from) from = textField(record, "from_id");
  std::optional<std::string> to = textField(record, "to_quendal_id");
  if (!to) to = textField(record, "to_id");
  const std::string sender = from.value_or("");
  const std::string receiver = to.value_or("");

  std::string type;
  if (const Json* given = present(record, "type"); given && given->is_string()) {
    type = given->get<std::string>();
  }
  // A missing or unknown type is worked out from the sender. A transfer from this citizen to
  // themselves therefore counts as "sent".
  if (type != "sent" && type != "received" && type != "enrollment_reward") {
    type = sender == ownId ? "sent" : "received";
  }
  const std::string memo = trimmed(textField(record, "memo").value_or(""));
  const std::string status = textField(record, "status").value_or("confirmed");
  const std::string relayId = textField(record, "relay_id").value_or("");

  // A record the node gave no id gets one from what it says, so the next sync of the same
  // history recognises it instead of importing it again.
  std::string txId = id;
  if (id.empty()) {
    // The basis holds knownTime, not nowMs, because the current time would give a different id at
    // each sync. Changing the order or form of these four values would make records already
    // imported look new.
    const Json basis = Json::array({sender, receiver, seeds, knownTime});
    txId = "relay-" + mox::crypto::sha256Hex(mox::json::compact(basis));
  }

  Json out = Json::object();
  out["tx_id"] = txId;
  out["type"] = type;
  out["amount_seeds"] = seeds;
  // Everything but "sent", including an enrollment reward, names the sender as the other side.
  out["counterparty_id"] = type == "sent" ? receiver : sender;
  // Stays empty when the id was derived, so such a record is recognised by its tx_id alone.
  out["tx_hash"] = id;
  // A record with no known time is dated to the moment of import.
  out["timestamp"] = knownTime < 1 ? nowMs : knownTime;
  out["status"] = status;
  out["relay_id"] = relayId;
  out["answered_by"] = "";
  if (!memo.empty()) out["memo"] = memo;
  return out;
}

QCoro::Task<void> TransactionStore::mergeAll(std::vector<Json> nodeRecords, QString ownId) {
  if (nodeRecords.empty() || ownId.isEmpty()) co_return;
  try {
    auto stored = readList();
    // Holds hashes and ids together, so a node record is recognised whichever of the two fields a
    // stored record carries it in.
    std::set<std::string> known;
    for (const auto& record : stored) {
      if (auto hash = textOf(record, "tx_hash"); !hash.empty()) known.insert(hash);
    }
    for (const auto& record : stored) {
      if (auto id = textOf(record, "tx_id"); !id.empty()) known.insert(id);
    }

    const std::string own = ownId.toStdString();
    const qint64 now = mox::platform::Clock::nowMs();
    std::vector<Json> imported;
    for (const auto& record : nodeRecords) {
      std::optional<Json> normalised;
      // The inner try confines a malformed record to itself; the rest of the batch is still
      // imported.
      try {
        normalised = _normalise(record, own, now);
      } catch (const std::invalid_argument& error) {
        diag(kTag, QStringLiteral("mergeAll: record skipped: ") + QString::fromUtf8(error.what()));
        continue;
      }
      if (!normalised) continue;
      const std::string id = (*normalised)["tx_id"].get<std::string>();
      // insert() checks and remembers in one step, so a second copy within the same batch is
      // dropped too.
      if (!known.insert(id).second) continue;
      imported.push_back(std::move(*normalised));
    }
    if (imported.empty()) co_return;

    // Counted before the stored records are appended, so the log reports new ones only.
    const auto count = imported.size();
    imported.insert(imported.end(), std::make_move_iterator(stored.begin()),
                    std::make_move_iterator(stored.end()));
    // Sorting must come before writeList(), which cuts the end of the list. The stable sort keeps
    // imported records ahead of stored ones with the same time, since they were placed first.
    std::stable_sort(imported.begin(), imported.end(),
                     [](const Json& a, const Json& b) { return timestampOf(a) > timestampOf(b); });
    writeList(std::move(imported));
    diag(kTag, QStringLiteral("mergeAll: +%1 relay txs imported").arg(count));
  } catch (const std::exception& error) {
    diag(kTag, QStringLiteral("mergeAll error: ") + QString::fromUtf8(error.what()));
  }
}

}  // namespace mox::sdk

#pragma once
// The citizen's recent transactions kept on the device: one JSON list in the preferences,
// newest first, at most kMaxRecords. Screens save single records as they see transfers happen;
// the node's own history is merged in batches (ledger sync, history sync, recovery).
//
// Nothing is cached in memory: every call reads the list afresh and writes the whole list back.
// The operations never suspend between that read and write, so on the app's one event loop two
// writers cannot lose each other's records.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

class TransactionStore {
 public:
  static constexpr int kMaxRecords = 200;
  static constexpr const char* kPreferenceKey = "recent_transactions";

  // The stored records, newest first. Never fails: an unreadable list reads as empty.
  static QCoro::Task<std::vector<mox::json::Json>> load();
  // Decodes the stored text; anything malformed gives an empty list.
  static std::vector<mox::json::Json> readList();
  // Puts `record` in front unless its trimmed `tx_hash` is already stored. Errors are logged.
  static QCoro::Task<void> save(mox::json::Json record);
  // Imports the node's records that are not known yet, normalised to the stored shape, and
  // re-sorts the list by time. A record with a badly typed field is skipped and logged; the
  // rest of the batch still lands. Errors are logged, never thrown.
  static QCoro::Task<void> mergeAll(std::vector<mox::json::Json> nodeRecords, QString ownId);

 private:
  // The stored shape of one node record, or nullopt when it is skipped for a reason that is not
  // an error (not an object, amount of 0 or less). Throws std::invalid_argument for a field of
  // the wrong type. `nowMs` stands in for a missing time.
  static std::optional<mox::json::Json> _normalise(const mox::json::Json& record,
                                                   const std::string& ownId, qint64 nowMs);
};

}  // namespace mox::sdk

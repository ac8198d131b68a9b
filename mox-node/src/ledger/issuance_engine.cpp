/*
 * Pays newly issued coins to citizens, one fixed rate per time epoch, out of the issuance pool.
 * After a handshake the engine works out which recent epochs a citizen has not claimed and
 * announces them; a claim frame runs the same calculation again, so ids sent by the client only
 * select from that list. The pool withdrawal, claim rows, wallet credit, history row and ledger
 * event share one transaction, and notices go out after the commit. A separate function stores the
 * claim rows that arrive inside another node's event, without moving coins.
 */
#include "ledger/issuance_engine.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "gateway/engine_kit.h"
#include "ledger/ledger_events.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"

namespace mox::node {
namespace {

using json::Json;

constexpr std::string_view kNetworkSender = "MOX-NETWORK";
// The governed backlog can reach 365 epochs, but one claim frame has at most 64 ids read, so a
// longer backlog takes several claims.
constexpr std::size_t kMaxEpochIdsRead = 64;

// Accepts an integer or a string of digits, because _announce sends the ids as strings. The limit
// of 18 digits keeps std::stoll in range: the largest value, 999999999999999999, fits in 64 bits.
// Signs, spaces and empty text give nullopt.
std::optional<std::int64_t> epochIdOf(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

}  // namespace

// A false return can come after some rows were already inserted, so the caller has to run this in
// a transaction and abandon it on false.
bool storeIssuanceClaims(sqlite::Database& db, const Json& record) {
  const auto citizenId = json::getString(record, "quendal_id");
  const auto* claims = json::find(record, "claims");
  if (citizenId.empty() || !claims || !claims->is_array()) return false;
  for (const auto& claim : *claims) {
    const auto epoch = json::optInt(claim, "epoch_id");
    const auto seeds = json::optInt(claim, "credited_seeds");
    if (!epoch || !seeds || *seeds <= 0) return false;
    // An epoch claimed here already was claimed twice through two nodes: not taken again.
    if (db.execute("INSERT OR IGNORE INTO issuance_claims (quendal_id, epoch_id, credited_seeds, "
                   "claimed_at) VALUES (?1, ?2, ?3, ?4)",
                   citizenId, *epoch, *seeds, json::getInt(record, "claimed_at")) != 1) {
      return false;
    }
  }
  return true;
}

IssuanceEngine::IssuanceEngine(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(std::move(db)) {}

// The handlers capture this, so the engine has to outlive the gateway's use of them.
void IssuanceEngine::registerHandlers() {
  _gateway.registerHandler("ISSUANCE_CLAIM", [this](const GatewayCall& call) { _claim(call); });
  _gateway.addHelloListener([this](const SessionPtr& session) { _announce(session); });
}

IssuanceEngine::Settings IssuanceEngine::_settings() {
  auto& db = _db();
  // The write counter is taken before the parameters are read. A write that lands in between
  // leaves an older count in the cache, and the next call reads again. The database address is
  // compared too, so values from another database are not reused.
  const auto writes = storage::GovernanceParams::writes();
  if (_kept && _keptAtWrites == writes && _keptFrom == &db) return *_kept;
  storage::GovernanceParams governance(db);
  Settings s;
  // A negative or absent rate becomes 0, which the other methods treat as issuance being off.
  s.rateSeeds = std::max<std::int64_t>(0, governance.getInt("mox_issuance_rate", 0));
  // At least one hour, so the divisions by epochMs never divide by zero. With 24 hours this is 24
  // * 3600 * 1000 = 86400000 ms.
  s.epochMs = std::max<std::int64_t>(
                  1, governance.getInt("issuance_epoch_hours", kDefaultIssuanceEpochHours)) *
              3600 * 1000;
  s.backlog = std::clamp<std::int64_t>(
      governance.getInt("issuance_max_backlog_epochs", kDefaultIssuanceBacklog), 1, 365);
  _kept = s;
  _keptAtWrites = writes;
  _keptFrom = &db;
  return s;
}

// An empty result has several causes: issuance is off, the citizen has no wallet, or all epochs in
// the window are claimed. _claim tells these apart with its own checks.
std::vector<std::int64_t> IssuanceEngine::unclaimedEpochs(std::string_view citizenId,
                                                          std::int64_t nowMs) {
  const auto s = _settings();
  if (s.rateSeeds == 0) return {};
  auto& db = _db();
  // Only citizens with a wallet, and only epochs since they enrolled.
  auto row = db.queryOne(
      "SELECT c.palm_registered_at AS since FROM citizens c JOIN balances b "
      "ON b.quendal_id = c.quendal_id WHERE c.quendal_id = ?1",
      citizenId);
  if (!row) return {};
  // An epoch id is the time divided by the epoch length, and the current epoch counts as claimable
  // from its first millisecond. With 24-hour epochs, a time of 1728000000000 is epoch 20000; a
  // backlog of 7 starts the window at 19994, giving seven epochs. A citizen registered during
  // epoch 19998 starts there instead and gets three.
  const auto current = nowMs / s.epochMs;
  const auto first = std::max(current - s.backlog + 1, json::getInt(*row, "since") / s.epochMs);
  std::set<std::int64_t> claimed;
  auto st =
      db.prepare("SELECT epoch_id FROM issuance_claims WHERE quendal_id = ?1 AND epoch_id >= ?2");
  st.bindAll(citizenId, first);
  while (st.step()) claimed.insert(st.columnInt64(0));
  std::vector<std::int64_t> out;
  for (auto epoch = first; epoch <= current; ++epoch) {
    if (!claimed.contains(epoch)) out.push_back(epoch);
  }
  return out;
}

void IssuanceEngine::_announce(const SessionPtr& session) {
  // Runs as a hello listener, so a failed lookup is logged here and does not travel on into the
  // handshake.
  try {
    const auto epochs = unclaimedEpochs(session->citizenId(), _gateway.nowMs());
    if (epochs.empty()) return;
    Json ids = Json::array();
    for (auto epoch : epochs) ids.push_back(std::to_string(epoch));
    _gateway.send(
        *session, "ISSUANCE_AVAILABLE",
        Json{{"epoch_ids", std::move(ids)},
             {"amount_seeds", static_cast<std::int64_t>(epochs.size()) * _settings().rateSeeds},
             {"ts", _gateway.nowMs()}});
  } catch (const std::exception& e) {
    spdlog::warn("[ISSUANCE] availability for {} failed: {}", session->citizenId(), e.what());
  }
}

void IssuanceEngine::_claim(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto now = _gateway.nowMs();
  // Returns void, so a check can refuse and leave the handler in one statement.
  auto refuse = [&](std::string_view error) {
    _gateway.send(session, "ISSUANCE_CLAIM_RESULT", merged(refusal(error), {{"ts", now}}));
  };
  const auto* list = json::find(call.frame, "epoch_ids");
  if (!list || !list->is_array() || list->empty()) return refuse("MISSING_EPOCH_IDS");
  const auto s = _settings();
  if (s.rateSeeds == 0) return refuse("ISSUANCE_NOT_ACTIVE");

  auto open = unclaimedEpochs(citizenId, now);
  // Without a wallet the list above is empty as well; this check turns that case into NOT_ENROLLED
  // where the reply would otherwise be a success with nothing credited.
  if (!ledger::readWallet(_db(), citizenId)) return refuse("NOT_ENROLLED");
  // At most the backlog's worth of ids is looked at.
  std::set<std::int64_t> wanted;
  std::size_t looked = 0;
  for (const auto& value : *list) {
    if (looked++ >= std::min<std::size_t>(static_cast<std::size_t>(s.backlog), kMaxEpochIdsRead)) {
      break;
    }
    // Ids that can't be read or aren't open are skipped without an error, though they still count
    // towards the limit.
    if (auto epoch = epochIdOf(value);
        epoch && std::find(open.begin(), open.end(), *epoch) != open.end()) {
      wanted.insert(*epoch);
    }
  }

  auto& db = _db();
  std::int64_t credited = 0;
  std::int64_t epochsCredited = 0;
  std::string txId;
  try {
    // Every node redoes the claim: the coins out of the issuance pool and the epochs claimed.
    std::optional<ledger::EventCapture> event;
    Json claims = Json::array();
    // With nothing to claim no capture is opened. Further down, event is dereferenced only when
    // credited is above 0, which needs at least one wanted epoch.
    if (!wanted.empty()) {
      txId =
          "ISSUE-" + citizenId + "-" + std::to_string(*wanted.begin()) + "-" + std::to_string(now);
      // The capture has to be open before the first takeFromPool, or that move would be missing
      // from the event.
      event.emplace(txId, "issuance");
    }
    sqlite::Transaction tx(db);
    for (auto epoch : wanted) {
      // The last epoch may be paid in part: with a rate of 100 and 250 left in the pool, three
      // epochs get 100, 100 and 50. The claim row stores the amount really taken, and the partly
      // paid epoch counts as claimed.
      const auto taken = ledger::takeFromPool(db, ledger::kIssuancePool, s.rateSeeds, now);
      if (taken <= 0) break;  // the pool is spent
      db.execute(
          "INSERT INTO issuance_claims (quendal_id, epoch_id, credited_seeds, claimed_at) "
          "VALUES (?1, ?2, ?3, ?4)",
          citizenId, epoch, taken, now);
      claims.push_back(Json{{"epoch_id", epoch}, {"credited_seeds", taken}});
      credited += taken;
      ++epochsCredited;
    }
    if (credited > 0) {
      // One credit for the whole sum, so the event has a single credit move and the history a
      // single row however many epochs were claimed.
      if (!ledger::creditWallet(db, citizenId, credited, now)) {
        // Throwing skips the commit, so the pool is not charged for coins that reached no wallet,
        // and the citizen hears CLAIM_FAILED.
        throw std::runtime_error("the wallet could not be credited");
      }
      ledger::recordTransaction(
          db,
          {txId,
           ledger::transactionHash(txId, kNetworkSender, citizenId, credited, 0, std::nullopt, now),
           "issuance", std::string(kNetworkSender), citizenId, credited, 0,
           "MOX issuance — " + std::to_string(epochsCredited) + " epoch(s)", "", std::nullopt, "",
           now, _gateway.nodeId()});
      event->addRecord(
          kIssuanceRecords,
          Json{{"quendal_id", citizenId}, {"claims", std::move(claims)}, {"claimed_at", now}});
      // Saved before the commit so that the event and its effect are stored together.
      event->save(db, now, _gateway.nodeId());
    }
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[ISSUANCE] claim of {} failed: {}", citizenId, e.what());
    return refuse("CLAIM_FAILED");
  }
  if (credited > 0) {
    // The claim is already committed here, so a failed supply check is only logged and undoes
    // nothing.
    const auto invariant = storage::SupplyPools(db).check();
    if (!invariant.ok) storage::logSupplyInvariant(invariant);
    const auto memo = "MOX issuance — " + std::to_string(epochsCredited) + " epoch(s)";
    auto hash = db.queryOne("SELECT tx_hash FROM transactions WHERE tx_id = ?1", txId);
    _gateway.deliverOrQueue(
        citizenId,
        _gateway.makeFrame("MOX_TRANSFER_RECEIVED",
                           Json{{"tx_id", txId},
                                {"tx_hash", hash ? json::getString(*hash, "tx_hash") : txId},
                                {"from_id", std::string(kNetworkSender)},
                                {"amount", ledger::seedsToCoins(credited)},
                                {"amount_seeds", credited},
                                {"memo", memo},
                                {"source", "issuance"},
                                {"timestamp", now},
                                {"ts", now}}));
  }
  // Also sent when nothing was credited, so a client has to read credited_seeds and not success
  // alone.
  _gateway.send(session, "ISSUANCE_CLAIM_RESULT",
                Json{{"success", true},
                     {"credited_seeds", credited},
                     {"credited_epochs", epochsCredited},
                     {"ts", now}});
}

}  // namespace mox::node

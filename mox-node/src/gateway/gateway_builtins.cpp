/*
 * Registers the handlers for requests the gateway answers from its own store, the node pool and
 * the facts about this node. A handler takes the citizen from the connection's session, reads or
 * changes the store, and sends any answer back on that same session. The handlers hold references
 * to the gateway, its store and the pool, so those must outlive the registration, while NodeFacts
 * is copied into the handlers that need it. Sources in NodeFacts may be unset, so they are tested
 * before they are called.
 */
#include "gateway/gateway_builtins.h"

#include <algorithm>
#include <unordered_set>

#include "common/crypto/crypto.h"
#include "storage/supply_pools.h"

namespace mox::node {
namespace {

using json::Json;

constexpr std::string_view kDefaultRelayLabel = "MOX Node";

// A fractional figure for the `balance` fields; the exact integer goes out beside it as
// `balance_seeds`.
double coins(std::int64_t seeds) {
  return static_cast<double>(seeds) / static_cast<double>(storage::kSeedsPerCoin);
}

// The default stands in both when no source is set and when the source returns an empty label.
std::string label(const NodeFacts& facts) {
  auto text = facts.relayLabel ? facts.relayLabel() : std::string();
  return text.empty() ? std::string(kDefaultRelayLabel) : text;
}

std::size_t peers(const NodeFacts& facts) {
  return facts.peerCount ? facts.peerCount() : 0;
}

// The citizen a request acts for: the connection's.
const std::string& actor(const GatewayCall& call) {
  return call.session->citizenId();
}

// Keeps the store's order, newest confirmation first.
Json historyRows(GatewayStore& store, const std::string& citizenId, std::int64_t afterTs,
                 std::int64_t limit) {
  Json rows = Json::array();
  for (auto& row : store.confirmedHistory(citizenId, afterTs, limit)) rows.push_back(row);
  return rows;
}

// A citizen without a wallet counts as zero here, whereas BALANCE_QUERY reports the missing wallet
// as an error.
std::int64_t balanceOf(GatewayStore& store, const std::string& citizenId) {
  auto wallet = store.wallet(citizenId);
  return wallet ? wallet->totalSeeds() : 0;
}

}  // namespace

// Lists this node first, then pool hosts, then the nodes it fronts. An empty own host still yields
// the first entry, with an empty `ip`.
Json buildRelayList(const std::string& nodeId, const NodeFacts& facts, NodePool& pool,
                    std::int64_t nowMs) {
  const auto ownHost = facts.publicHost ? facts.publicHost() : std::string();
  const auto via = "node_" + nodeId.substr(0, 12);
  Json relays = Json::array();
  relays.push_back(Json{{"relay_id", via},
                        {"ip", ownHost},
                        {"port", kCitizenPublicPort},
                        {"name", label(facts)},
                        {"nickname", label(facts)},
                        {"added_at", nowMs}});
  // Hosts already in the list. Starting it with our own host keeps this node from appearing a
  // second time as a pool entry.
  std::unordered_set<std::string> listed;
  if (!ownHost.empty()) listed.insert(ownHost);
  int number = 0;
  // Asks for one host more than the cap because our own may be among them: of 51 returned, one is
  // skipped and 50 remain. When ours is not among them, the check on `number` stops the loop at
  // 50.
  for (const auto& host : pool.aliveHosts(nowMs, kRelayListPoolHosts + 1)) {
    if (number >= static_cast<int>(kRelayListPoolHosts)) break;
    // insert() reports false for a host already listed, so repeats are dropped before they use up
    // a number.
    if (!listed.insert(host).second) continue;
    const auto name = "MOX Node " + std::to_string(++number);
    // The pool gives only a host, so the ID is derived from its hash: the same host gets the same
    // ID in every list, wherever it stands.
    relays.push_back(Json{{"relay_id", "node_" + crypto::sha256Hex(host).substr(0, 12)},
                          {"ip", host},
                          {"port", kCitizenPublicPort},
                          {"name", name},
                          {"nickname", name},
                          {"added_at", nowMs}});
  }
  // Fronted nodes are reached through this one, so their entries carry our host and port. `via`
  // repeats the `relay_id` of the first entry, and `target_node_id` holds the full ID of the node
  // meant, since `relay_id` has only its first 12 characters.
  if (facts.frontedNodes) {
    for (const auto& fronted : facts.frontedNodes()) {
      relays.push_back(Json{{"relay_id", "node_" + fronted.substr(0, 12)},
                            {"ip", ownHost},
                            {"port", kCitizenPublicPort},
                            {"via", via},
                            {"target_node_id", fronted},
                            {"relayed", true},
                            {"name", "Relayed node " + fronted.substr(0, 8)},
                            {"added_at", nowMs}});
    }
  }
  return relays;
}

void registerGatewayBuiltins(CitizenGateway& gateway, NodePool& pool, NodeFacts facts) {
  auto& store = gateway.store();

  gateway.registerHandler("BALANCE_QUERY", [&gateway, &store](const GatewayCall& call) {
    auto citizenId = actor(call);
    // The ID in the frame counts only while the connection has no citizen of its own; otherwise it
    // is ignored.
    if (citizenId.empty()) citizenId = json::getString(call.frame, "quendal_id");
    Json reply{{"quendal_id", citizenId}};
    if (auto wallet = store.wallet(citizenId)) {
      reply["success"] = true;
      // `seeds` and `balance_seeds` carry the same total.
      reply["seeds"] = wallet->totalSeeds();
      reply["balance_seeds"] = wallet->totalSeeds();
      reply["spendable_seeds"] = wallet->spendableSeeds;
      reply["locked_seeds"] = wallet->lockedSeeds;
    } else {
      reply["success"] = false;
      reply["error"] = "NOT_ENROLLED";
    }
    gateway.send(*call.session, "MOX_BALANCE_RESULT", reply, "BALANCE_RESULT");
  });

  gateway.registerHandler("TX_HISTORY_REQUEST", [&gateway, &store](const GatewayCall& call) {
    const auto& citizenId = actor(call);
    const auto afterTs = std::max<std::int64_t>(0, json::getInt(call.frame, "after_ts", 0));
    auto limit = json::getInt(call.frame, "limit", kHistoryDefaultLimit);
    // Below 1 means the default, and anything above the maximum is cut: 0 becomes 50, 120 stays,
    // 500 becomes 200.
    if (limit < 1) limit = kHistoryDefaultLimit;
    limit = std::min(limit, kHistoryMaxLimit);
    const auto balance = balanceOf(store, citizenId);
    gateway.send(*call.session, "TX_HISTORY_RESULT",
                 Json{{"success", true},
                      {"quendal_id", citizenId},
                      {"transactions", historyRows(store, citizenId, afterTs, limit)},
                      {"balance", coins(balance)},
                      {"balance_seeds", balance}});
  });

  // Removes the citizen's queued offline notices for the transactions named. The transactions
  // themselves stay, so they still show up in the history.
  gateway.registerHandler("TX_HISTORY_CONFIRMED", [&gateway, &store](const GatewayCall& call) {
    std::vector<std::string> ids;
    if (const auto* list = json::find(call.frame, "confirmed_tx_ids"); list && list->is_array()) {
      for (const auto& id : *list) {
        // Entries that are empty or not strings are passed over, and the rest of the list still
        // counts.
        if (id.is_string() && !id.get<std::string>().empty()) ids.push_back(id.get<std::string>());
      }
    }
    // `deleted` counts the notices removed, which can differ from the number of IDs sent.
    const auto deleted = store.removeConfirmed(actor(call), ids);
    gateway.send(*call.session, "TX_HISTORY_DELETE_RESULT",
                 Json{{"success", true}, {"deleted", deleted}});
  });

  gateway.registerHandler("LEDGER_SYNC_REQUEST", [&gateway, &store](const GatewayCall& call) {
    const auto& citizenId = actor(call);
    if (citizenId.empty()) return;  // only a greeted connection gets an answer
    const auto balance = balanceOf(store, citizenId);
    // Without an enrollment the answer still goes out, with an empty `palm_name`.
    auto enrolled = store.enrollment(citizenId);
    gateway.send(*call.session, "LEDGER_SYNC_RESPONSE",
                 Json{{"quendal_id", citizenId},
                      {"balance", coins(balance)},
                      {"balance_seeds", balance},
                      {"transactions", historyRows(store, citizenId, 0, kLedgerSyncRows)},
                      {"palm_name", enrolled ? enrolled->palmName : std::string()}});
  });

  gateway.registerHandler("NODE_STATS", [&gateway, &store, facts](const GatewayCall& call) {
    const auto now = gateway.nowMs();
    // Measured on the steady clock, so setting the system time does not distort the uptime.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - facts.startedAt)
                            .count();
    // The peers plus this node itself: 4 peers give 5. The same number goes out as
    // `active_relays`, `live_nodes`, `registered_nodes` and `network_nodes`.
    const auto live = static_cast<std::int64_t>(peers(facts)) + 1;
    // A sliding window of 86,400,000 ms ending now, not a calendar day.
    const auto [transfers, volume] = store.transfersSince(now - 24LL * 3600 * 1000);
    const auto operatorId = facts.operatorId ? facts.operatorId() : std::string();
    Json stats{{"node_id", gateway.nodeId()},
                      {"relay_id", label(facts)},
                      {"enrolled_citizens", store.enrolledCount()},
                      {"connected_citizens", gateway.connectedCitizens()},
                      {"active_relays", live},
                      {"peer_count", peers(facts)},
                      {"uptime_sec", uptime},
                      {"version", facts.version},
                      {"total_mox_seeds", facts.walletsTotalSeeds ? facts.walletsTotalSeeds() : 0},
                      {"transfers_24h", transfers},
                      {"volume_seeds_24h", volume},
                      {"operator_id", operatorId}};
    // These fields are left out when their source is unset, unlike `total_mox_seeds` and
    // `operator_id`, which fall back to 0 and an empty string.
    if (facts.isRegistered) stats["is_registered"] = facts.isRegistered();
    if (facts.proofScore) stats["proof_score"] = facts.proofScore();
    stats["live_nodes"] = live;
    stats["registered_nodes"] = live;
    stats["network_nodes"] = live;
    if (facts.operatorsRegistered) stats["operators_registered"] = facts.operatorsRegistered();
    gateway.send(*call.session, "NODE_STATS_RESULT", std::move(stats));
  });

  gateway.registerHandler("LIVENESS_CHECK", [&gateway, &store](const GatewayCall& call) {
    if (!call.session->signedHello()) {
      gateway.send(*call.session, "LIVENESS_RESULT",
                   Json{{"success", false}, {"error", "AUTH_REQUIRED"}});
      return;
    }
    const auto seconds = gateway.nowMs() / 1000;
    // Stored in seconds, and 0 when the store had no row for this citizen to update.
    const auto recorded = store.recordLiveness(actor(call), seconds) ? seconds : 0;
    // The deadline goes out in milliseconds: 1,700,000,000 s plus 2,592,000 s (30 days) is sent as
    // 1,702,592,000,000.
    gateway.send(*call.session, "LIVENESS_RESULT",
                 Json{{"success", true},
                      {"liveness_ts", recorded},
                      {"next_required_by", (recorded + kLivenessPeriodSeconds) * 1000}});
  });

  // One handler serves both request types below, so their answers cannot drift apart.
  auto relayList = [&gateway, &pool, facts](const GatewayCall& call) {
    if (!call.session->isOpen()) return;
    gateway.send(*call.session, "RELAY_LIST_RESPONSE",
                 Json{{"relays", buildRelayList(gateway.nodeId(), facts, pool, gateway.nowMs())}},
                 "RELAY_LIST_RESULT");
  };
  gateway.registerHandler("RELAY_LIST_REQUEST", relayList);
  gateway.registerHandler("HOP_BRIDGE_DISCOVER", relayList);

  gateway.registerHandler("WATCH_ADD", [&gateway, &store](const GatewayCall& call) {
    // The watcher is always the connection's citizen, whatever the request names.
    const auto watched = json::getString(call.frame, "watching_quendal_id");
    if (watched.empty()) return;
    store.addWatch(actor(call), watched, gateway.nowMs());
    // Someone already online is reported at once; otherwise the watcher would hear nothing of the
    // present state. Repeating the request leaves the stored watch alone but reports again.
    if (gateway.isOnline(watched)) {
      gateway.send(*call.session, "CITIZEN_ONLINE",
                   Json{{"quendal_id", watched}, {"ts", gateway.nowMs()}});
    }
  });
  gateway.registerHandler("WATCH_REMOVE", [&store](const GatewayCall& call) {
    const auto watched = json::getString(call.frame, "watching_quendal_id");
    if (!watched.empty()) store.removeWatch(actor(call), watched);
  });

  // Accepted and left without an answer.
  for (const char* silent : {"MESSAGE_DELIVERY_RECEIPT", "LEDGER_SYNC_ACK", "DTN_PACKET"}) {
    gateway.registerHandler(silent, [](const GatewayCall&) {});
  }
}

}  // namespace mox::node

#pragma once
// One answer across nodes for the things two citizens can race for. An exchange order and an
// inheritance vault each have a home: the node that made it (where its XLIST- or VLOCK- ledger
// event comes from). A request that changes one — a fill, a cancel, an edit or the settling
// confirmation of an order, a claim of a vault, a guardian's approval of a recovery (whose home
// is the node where the citizen enrolled), a juror's answer or vote and a call for a larger
// panel on a justice case (whose home is the node where it was opened), a claim that convenes a
// vault's council and a council member's vote (at the node that convened it) — is decided there
// only:
//  - on the home, or for an object whose home is not known here, it is handled as usual;
//  - elsewhere the request goes to the home over the mesh (HOME_REQUEST), with the citizen's
//    signed frame; the home checks the signature, handles it as its own citizen's and answers
//    with what its handler answered (HOME_DECISION, signed by the home as every peer message
//    is), which goes to the citizen unchanged. The ledger event the home made reaches every
//    node as any other, so every node applies the home's decision;
//  - when the home is not a verified peer, or does not answer within kHomeWait, the request is
//    refused with HOME_NODE_UNAVAILABLE and nothing changes.
// Hand-over: a home away for longer than the governed `home_handover_hours` (24 by default)
// gives its objects to the lowest node id among this node and its verified peers; every node
// that counts the same peers computes the same heir, and the heir then decides as the home.
//
// Of two versions of one of these events (two nodes decided apart, before this rule or across a
// split), the home's is the one kept (replication's conflict rule asks homeOfEntry()).
//
// Peer message bodies:
//   HOME_REQUEST   {quendal_id, frame}: the citizen's request as their app signed it; answered
//                  by HOME_DECISION {frames}: the texts the home's handler answered, in order.
//                  {error} instead when the home would not run it (not signed by the citizen,
//                  signed over kForwardAgeMs ago or run before, unknown citizen).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "mesh/peer_network.h"
#include "startup/lifeline.h"
#include "storage/database_source.h"

namespace mox::node::replication {

inline constexpr std::string_view kHomeRequest = "HOME_REQUEST";
inline constexpr std::string_view kHomeDecision = "HOME_DECISION";
inline constexpr std::string_view kHomeUnavailable = "HOME_NODE_UNAVAILABLE";

class HomeRequests {
 public:
  static constexpr std::chrono::milliseconds kHomeWait{5'000};
  static constexpr std::int64_t kDefaultHandoverHours = 24;
  // A forwarded request signed longer ago than this (either way) is not run; one run already
  // within it neither.
  static constexpr std::int64_t kForwardAgeMs = 120'000;

  HomeRequests(CitizenGateway& gateway, mesh::PeerNetwork& network, DatabaseSource db);
  ~HomeRequests();
  HomeRequests(const HomeRequests&) = delete;
  HomeRequests& operator=(const HomeRequests&) = delete;

  void setClock(std::function<std::int64_t()> nowMs) { _nowMs = std::move(nowMs); }
  // Runs once a forwarded request is decided, before the decision leaves: the ledger events it
  // made go first, on the same link, so the asking node holds them when its citizen hears.
  void setDecided(std::function<void()> decided) { _decided = std::move(decided); }

  // The node that decides for the object a request of `operation` acts on; empty when the
  // request contests nothing, or its object is not known here.
  std::string homeOfRequest(const std::string& operation, const json::Json& frame);
  // The same for a ledger entry: the home of the order, vault or case an event settles, or
  // of a transfer's sender (the node where they enrolled).
  std::string homeOfEntry(const json::Json& entry);

  // Forwarding stops (a node that is stopping answers nobody's request).
  void stop() { _lifeline.end(); }

 private:
  // The node that made `eventId`, handed over when it has been away too long.
  std::string _homeOfEvent(const std::string& eventId);
  std::string _deciding(const std::string& maker);
  bool _forward(const SessionPtr& session, const std::string& operation, const json::Json& frame);
  asio::awaitable<void> _ask(SessionPtr session, std::string home, std::string resultType,
                             json::Json frame, json::Json echo);
  asio::awaitable<void> _onRequest(mesh::PeerMessage message);
  void _refuse(Session& session, const std::string& resultType, const json::Json& echo,
               std::string_view reason);

  CitizenGateway& _gateway;
  mesh::PeerNetwork& _network;
  DatabaseSource _db;
  std::function<std::int64_t()> _nowMs;
  std::function<void()> _decided;
  std::int64_t _startedAt = 0;
  std::map<std::string, std::int64_t> _awaySince;  // peers lost, by node id
  std::map<std::string, std::int64_t> _forwardedSeen;  // signatures run, with when
  Lifeline _lifeline;
};

}  // namespace mox::node::replication

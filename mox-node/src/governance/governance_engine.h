#pragma once
// Citizen governance: the community vote on the coin's value, the governance parameters, polls
// on the protocols and settings of the constitution, and petitions to switch a protocol off.
//
//  - Value: each citizen proposes a USD value per one-minute epoch; the epoch's median is the
//    rate.
//  - Polls: a citizen puts one protocol or setting of the shared table to a poll (one open poll
//    per tag, none again until the cool-down after the last has passed); its length is held
//    within the minimum and maximum durations. Citizens vote once, by option text, and every
//    connected app hears the new counts. At its close a poll with its quorum and one top option
//    writes what it decided: "Activate" turns a switch on, "Deactivate" off, a setting takes
//    the option.
//  - Petitions: a citizen asks for an active switch to be turned off, and signs it by asking.
//    At the threshold share of enrolled citizens a "Deactivate"/"Keep active" poll opens; at
//    the supermajority share the switch goes off at once and that poll closes without effect;
//    with neither after 30 days the petition expires.
//
// Changes need a signed connection of an enrolled citizen and act for that citizen only.
// Deadlines are kept in the database and one timer sweeps them, so a close that fell while the
// node was stopped happens when it starts.
//
// Across the mesh, records travel in the peer messages below, each applied once by its id. The
// node where a poll or petition was made (its origin) decides its close or its end and tells
// the others what it decided, so every node applies the same result once; a node whose origin
// stays silent for kOriginSilenceGrace past the deadline decides by itself.
//
// Peer messages (bodies):
// A citizen's vote, petition signature or value proposal travels with the citizen's signed
// request ({quendal_id, frame}, gateway/signed_requests.h), and a close is taken only when the
// signed votes give it (governance_peer_checks.h); anything else is refused, logged once and
// counted against the peer that sent it.
//
//   GOV_VALUE_PROPOSAL {quendal_id, epoch, proposed_usd, ts, request}
//   GOV_POLL           {poll record}: a new poll, from its origin
//   GOV_POLL_VOTE      {poll_id, quendal_id, option_index, option, ts, node_id, request}
//   GOV_POLL_CLOSE     {poll_id, closed_at, quorum_needed, final_tally, result, applied,
//                      votes: [vote]}: from the origin, with the votes it counted
//   GOV_PETITION       {petition record, request}: a new petition, signed by its creator, from
//                      its origin
//   GOV_PETITION_SIGN  {petition_id, quendal_id, ts, request}
//   GOV_PETITION_END   {petition_id, status, ended_at}: from the origin
//   GOV_SYNC           {polls: [record + votes], petitions: [record + signatures]}: what a node
//                      holds (open, or ended within the poll retention), sent to a peer just met
//                      in as many messages as it takes to keep each within kMaxSyncBytes; a
//                      record whose votes or signatures span several messages is sent open in
//                      all but the last, so its close is applied once all of them are in

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "gateway/engine_kit.h"
#include "governance/governance_rules.h"
#include "governance/governance_store.h"
#include "mesh/peer_refusals.h"
#include "messaging/messaging_common.h"
#include "startup/component.h"

namespace mox::node {

namespace governance {

inline constexpr std::string_view kPeerValueProposal = "GOV_VALUE_PROPOSAL";
inline constexpr std::string_view kPeerPoll = "GOV_POLL";
inline constexpr std::string_view kPeerPollVote = "GOV_POLL_VOTE";
inline constexpr std::string_view kPeerPollClose = "GOV_POLL_CLOSE";
inline constexpr std::string_view kPeerPetition = "GOV_PETITION";
inline constexpr std::string_view kPeerPetitionSign = "GOV_PETITION_SIGN";
inline constexpr std::string_view kPeerPetitionEnd = "GOV_PETITION_END";
inline constexpr std::string_view kPeerSync = "GOV_SYNC";
inline constexpr std::string_view kPeerTypes[] = {
    kPeerValueProposal, kPeerPoll,         kPeerPollVote,    kPeerPollClose,
    kPeerPetition,      kPeerPetitionSign, kPeerPetitionEnd, kPeerSync};

inline constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
inline constexpr std::int64_t kPetitionLifetimeMs = 30 * kDayMs;
// What a poll asks to run when the request names no length (the app's proposals ask 30 days).
inline constexpr double kDefaultPollMinutes = 43'200;
inline constexpr std::chrono::milliseconds kOriginSilenceGrace{3'600'000};
// The longest the sweep timer sleeps: a wall clock that jumps is noticed within this.
inline constexpr std::chrono::minutes kLongestSweepWait{10};
inline constexpr std::size_t kMaxTitleCharacters = 200;
inline constexpr std::size_t kMaxDescriptionCharacters = 2000;
// Well under the mesh's limit on one peer message, whose envelope and signature come on top.
inline constexpr std::size_t kMaxSyncBytes = 1024 * 1024;

}  // namespace governance

class GovernanceEngine final : public Component {
 public:
  using Broadcast = std::function<void(std::string_view type, const json::Json& body)>;

  GovernanceEngine(CitizenGateway& gateway, DatabaseSource db);
  ~GovernanceEngine() override;

  std::string_view name() const override { return "governance engine"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // Closes the polls and ends the petitions whose time has come, and arms the timer for the
  // next deadline. Runs on the timer; returns how many records it closed or ended.
  int sweep();

  // ---- the mesh (wired before start)
  void setBroadcast(Broadcast broadcast) { _broadcast = std::move(broadcast); }
  // Applies a peer message from node `fromNode`; false when it was refused or held nothing new.
  bool receive(std::string_view type, const json::Json& body, const std::string& fromNode);
  // GOV_SYNC's bodies, in the order to send them: what a peer just met should hold, each body
  // at most `maxBytes` of compact JSON.
  std::vector<json::Json> syncBodies(std::size_t maxBytes = governance::kMaxSyncBytes);
  // Records refused from a peer so far: each one it sent that did not verify here.
  std::size_t refusedFrom(const std::string& nodeId) const { return _refusals.from(nodeId); }

 private:
  using Json = json::Json;

  // ---- citizen requests
  void _valueStatus(const GatewayCall& call);
  void _valueSubmit(const GatewayCall& call);
  void _paramsAll(const GatewayCall& call);
  void _pollCreate(const GatewayCall& call);
  void _pollVote(const GatewayCall& call);
  void _pollList(const GatewayCall& call);
  void _petitionCreate(const GatewayCall& call);
  void _petitionSign(const GatewayCall& call);
  void _petitionList(const GatewayCall& call);

  // Why the connection's citizen may not change anything (unsigned, naming another citizen,
  // not enrolled), or nothing.
  std::optional<std::string> _refusal(const GatewayCall& call, bool change);

  // ---- polls
  Json _pollView(governance::GovernanceStore& store, const governance::Poll& poll,
                 const std::string& citizenId, std::int64_t enrolled);
  // Decides an open poll from this node's votes, records and applies the decision, and tells
  // the peers when this node is its origin.
  bool _decide(const governance::Poll& poll, std::int64_t nowMs);
  // Records `closed` (a decided poll) and writes what it decided; nothing when the poll had
  // closed already. `announce`: this node decided it, so the peers hear of it.
  bool _close(const governance::Poll& closed, bool announce);
  // A peer's vote, taken only with the citizen's signed request; `announce`: every connected
  // app hears the new counts.
  bool _receiveVote(const Json& body, bool announce, const std::string& fromNode);
  // A peer's close of an open poll, taken only when the signed votes held here give it (those
  // it carries are taken first).
  bool _receiveClose(governance::Poll claimed, const Json& votes, const std::string& fromNode);
  // A refusal of a peer's record: logged once, counted against the peer.
  bool _refuse(const std::string& fromNode, std::string_view recordId, const std::string& why);
  // A poll of the shared table, with its options, running at least the shortest length.
  bool _validShape(const governance::Poll& poll);

  // ---- petitions
  // At the origin: opens the petition's poll or turns its switch off once enough citizens
  // signed.
  void _weigh(const std::string& petitionId);
  bool _end(const governance::Petition& petition, std::string_view status, std::int64_t nowMs,
            bool announce);
  bool _receiveSignature(const Json& body, const std::string& fromNode);
  // A peer's end of a petition, taken only when this node's records give it.
  bool _receiveEnd(const governance::Petition& petition, std::string_view status,
                   std::int64_t endedAt, const std::string& fromNode);

  // ---- shared
  // Writes the change and tells every connected app; `source` names the poll or petition.
  void _announceChange(const governance::ParamChange& change, const Json& source);
  void _send(std::string_view type, const Json& body);
  bool _isSelf(const std::string& nodeId) const;
  bool _ownOrOverdue(const std::string& origin, std::int64_t deadline, std::int64_t nowMs) const;
  void _arm();

  CitizenGateway& _gateway;
  Replies _replies{_gateway, true};
  DatabaseSource _db;
  Broadcast _broadcast;
  mesh::PeerRefusals _refusals{"[GOVERNANCE]"};
  std::unique_ptr<asio::steady_timer> _timer;
};

}  // namespace mox::node

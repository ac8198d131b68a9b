#pragma once
// The operator engine: this node's place in the operator registry (operator_registry.h), kept
// up to date with every peer.
//
// At start a node that names an operator and is not registered yet asks up to kVetPanel random
// verified peers to vet it, keeps their signed verdicts in its record and sends the record to
// every peer; a pending outcome is asked again every kVetRetry. A node that has no peer
// kAloneWait after its start and was given none to join registers itself; the other nodes take
// no record made alone, so it asks the peers that come to vet it too, and keeps the outcome
// once they register it. The node serves citizens unless its record says revoked.
//
// Proof of service and payouts (service_proofs.h, operator_payouts.h): every challenge
// interval the node challenges each verified peer, reports its counts to its peers, and after
// each service period pays the operators of the peers it found serving throughout.
//
// Peer message bodies:
//   OPERATOR_VET_REQUEST  {operator_id}: "vet me for this operator" (the sender is the
//                         candidate); answered by
//   OPERATOR_VERDICT      {verdict}: the receiver's signed verdict (operator_registry.h).
//   OPERATOR_RECORD       {record}: a node's registry record. The receiver checks it, keeps it
//                         when it is newer than the one it holds and passes it on to its other
//                         peers; a peer just met is sent every record held.
//   OPERATOR_CHALLENGE    {nonce}: 32 random hex; answered by
//   OPERATOR_PROOF        {nonce, sig}: Ed25519 by the receiver's node key over
//                         challengeText(challenger, nonce).
//   OPERATOR_PROOF_REPORT {measures}: the sender's counts of the current period, one per node
//                         it challenged (ServiceMeasure::toJson); kept as the sender's word.
// Vet requests, records and challenges are open to peers not yet authorised (peer_authority.h):
// a node must be vetted before its other messages count.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>

#include "common/json/json.h"
#include "mesh/peer_network.h"
#include "mesh/peer_refusals.h"
#include "operators/operator_payouts.h"
#include "operators/operator_registry.h"
#include "operators/service_proofs.h"
#include "startup/component.h"
#include "storage/database_source.h"

namespace mox::node::operators {

inline constexpr std::string_view kVetRequest = "OPERATOR_VET_REQUEST";
inline constexpr std::string_view kVerdict = "OPERATOR_VERDICT";
inline constexpr std::string_view kRecord = "OPERATOR_RECORD";
inline constexpr std::string_view kChallenge = "OPERATOR_CHALLENGE";
inline constexpr std::string_view kProof = "OPERATOR_PROOF";
inline constexpr std::string_view kProofReport = "OPERATOR_PROOF_REPORT";

struct OperatorIdentity {
  std::function<std::string()> nodeId;
  std::function<std::string()> publicKeyHex;
  Signer sign;
};

struct OperatorSettings {
  std::string operatorId;     // "" when the node runs for no operator
  bool hasBootstrap = false;  // it was given peers to join
  // Whether this run made the node's identity (read once the identity is loaded).
  std::function<bool()> firstRun;
};

class OperatorEngine final : public Component {
 public:
  static constexpr std::chrono::milliseconds kAloneWait{3'000};
  static constexpr std::chrono::milliseconds kVerdictWait{3'000};
  static constexpr std::chrono::milliseconds kVetRetry{30'000};
  static constexpr std::chrono::milliseconds kVetRetrySoon{2'000};

  OperatorEngine(asio::io_context& io, mesh::PeerNetwork& network, DatabaseSource db,
                 OperatorIdentity identity, OperatorSettings settings);
  ~OperatorEngine() override;
  OperatorEngine(const OperatorEngine&) = delete;
  OperatorEngine& operator=(const OperatorEngine&) = delete;

  // Told of each payout this node made: the operator and the MOX_TRANSFER_RECEIVED fields.
  using PayoutListener =
      std::function<void(const std::string& operatorId, const json::Json& fields)>;

  void setClock(std::function<std::int64_t()> nowMs) { _nowMs = std::move(nowMs); }
  void setTimings(const ServiceTimings& timings) { _timings = timings; }
  const ServiceTimings& timings() const { return _timings; }
  void onPayout(PayoutListener listener) { _onPayout = std::move(listener); }

  std::string_view name() const override { return "operator registry"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // This node's standing: "registered", "revoked", "pending", or "" before any decision.
  const std::string& status() const { return _status; }
  bool isRegistered() const { return _status == kRegistered; }
  // Whether citizens may be served: only a revoked node turns them away.
  bool authorised() const { return _status != kRevoked; }
  std::int64_t operatorsRegistered();
  // Registry records refused from a peer so far.
  std::size_t refusedFrom(const std::string& nodeId) const { return _refusals.from(nodeId); }
  // answered ÷ sent, as this node's peers measured it.
  double proofScore();
  // Whether what `nodeId` replicates counts here (peer_authority.h); readable before start.
  bool peerAuthorised(const std::string& nodeId);

 private:
  void _onVetRequest(const mesh::PeerMessage& message);
  void _onRecord(const mesh::PeerMessage& message);
  void _peerJoined(const mesh::PeerInfo& peer);
  // Starts a vetting round unless one runs or this node's standing is settled.
  void _maybeVet();
  asio::awaitable<void> _vet();
  void _adopt(const json::Json& record);
  // A peer met at an address of MOX_PEERS in the first run is one of the network's first nodes.
  void _maybeFounder(const mesh::PeerInfo& peer);
  void _arm(std::chrono::milliseconds after);

  void _armRounds();
  // One challenge interval: challenges, the report, and the periods that ended.
  void _round();
  asio::awaitable<void> _challenge(mesh::PeerInfo peer);
  void _onChallenge(const mesh::PeerMessage& message);
  void _onReport(const mesh::PeerMessage& message);
  void _closePeriod(std::int64_t periodId);
  void _issue(const json::Json& record);

  asio::io_context& _io;
  mesh::PeerNetwork& _network;
  DatabaseSource _db;
  OperatorIdentity _identity;
  OperatorSettings _settings;
  std::function<std::int64_t()> _nowMs;
  ServiceTimings _timings;
  PayoutListener _onPayout;
  std::int64_t _closedThrough = 0;  // the last period whose payouts were made
  std::unique_ptr<asio::steady_timer> _rounds;

  bool _running = false;
  bool _vetting = false;
  // The authorised nodes, read again after each change of the registry.
  std::optional<std::unordered_set<std::string>> _authorised;
  std::string _status;
  // Registered alone as the first node of its network: vetted by the peers that come, whose
  // nodes take no record made alone.
  bool _alone = false;
  mesh::PeerRefusals _refusals{"[OPERATOR]"};
  std::unique_ptr<asio::steady_timer> _timer;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace mox::node::operators

#pragma once
// Citizen justice: a citizen brings a dispute against another citizen, or against the other
// party of one of their own transactions, or of an exchange trade, and a jury of fellow
// citizens drawn at random decides it.
//
//  - Opening takes the plaintiff's bond into the bonds_held pool and invites
//    justice_min_jury_size jurors among the other enrolled citizens (as many as exist; none:
//    refused, nothing taken). A claim is only shown to the jury, never taken from anyone.
//  - An invitation reaches a connected juror at once and is sent again after each HELLO until
//    answered; a decline, or silence past the response window, seats a replacement.
//  - An accepted juror votes once. More than half of the panel on one side decides at once. At
//    the case's end the larger side wins, a tie dismisses, and no vote at all returns the bond
//    without a verdict.
//  - Upheld: the bond comes back. Dismissed: it goes to the treasury. An exchange case settles
//    the trade's escrow too: the plaintiff's way when upheld, the other party's when dismissed,
//    back to the seller without a verdict.
//
// Changes need a signed connection of an enrolled citizen and act for that citizen only.
// Deadlines live in the tables and one timer sweeps them, so those that fell while the node was
// stopped are met at start.
//
// Across the mesh, records travel in the peer messages below, each applied once by its id. The
// node where a case was opened (its origin) draws replacements and decides the verdict, and
// tells the others; a node whose origin stays silent past a case's end by kOriginSilenceGrace
// decides by itself from the same records. The node that decides settles the bond (and a
// disputed trade's escrow) as one ledger event (VERDICT-<case id>) that every node redoes; a
// node told the verdict only closes its record. A juror's answer, vote or call for a larger
// panel made through another node is decided at the origin too (replication/home_requests.h).
//
// A case travels with the plaintiff's signed request, a juror's answer and vote with the juror's
// own, and a verdict is taken only when the signed votes held reach it (justice_peer_checks.h);
// anything else is refused, logged once and counted against the peer that sent it.
//
// Peer messages (bodies):
//   JUSTICE_CASE     {case record, jurors: [seat]}: a new case, from its origin
//   JUSTICE_JUROR    {seat}: a new seat (from the origin), or an answer to an invitation
//   JUSTICE_VOTE     {case_id, juror_id, vote, ts, ballot}
//   JUSTICE_VERDICT  {case_id, verdict, closed_at, jurors: [seat]}: from the origin, with the
//                    seats and votes it counted
//   JUSTICE_SYNC     {cases: [case record + jurors: [seat + its vote]]}: what a node holds (open,
//                    or closed recently enough that a node holding the case open has not yet
//                    decided it alone), sent to a peer just met in as many messages as it takes
//                    to keep each within kMaxSyncBytes (a case is never split). A node applies
//                    the seats and votes it lacks, and a verdict to a case it holds open; a case
//                    it never held is taken only while open.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "gateway/engine_kit.h"
#include "justice/justice_store.h"
#include "mesh/peer_refusals.h"
#include "messaging/messaging_common.h"
#include "startup/component.h"
#include "startup/deadline_timer.h"

namespace mox::node {

namespace justice {

inline constexpr std::string_view kHoldEngine = "justice";
// The ledger event of a verdict: the bond (and a disputed trade's escrow) settled by the node
// that decided, with the case, its seats and their signed votes as its record.
inline constexpr std::string_view kVerdictEventPrefix = "VERDICT-";

inline constexpr std::string_view kPeerCase = "JUSTICE_CASE";
inline constexpr std::string_view kPeerJuror = "JUSTICE_JUROR";
inline constexpr std::string_view kPeerVote = "JUSTICE_VOTE";
inline constexpr std::string_view kPeerVerdict = "JUSTICE_VERDICT";
inline constexpr std::string_view kPeerSync = "JUSTICE_SYNC";
inline constexpr std::string_view kPeerTypes[] = {kPeerCase, kPeerJuror, kPeerVote, kPeerVerdict,
                                                  kPeerSync};

inline constexpr std::int64_t kHourMs = 3'600'000;
// How long a case runs: the promise the dispute form makes to the plaintiff.
inline constexpr std::int64_t kCaseLengthMs = 72 * kHourMs;
inline constexpr std::chrono::milliseconds kOriginSilenceGrace{3'600'000};
inline constexpr std::chrono::minutes kLongestSweepWait{10};
// Well under the mesh's limit on one peer message, whose envelope and signature come on top; a
// case with its three largest images still fits.
inline constexpr std::size_t kMaxSyncBytes = 1024 * 1024;
inline constexpr std::size_t kMaxEvidenceImages = 3;
inline constexpr std::size_t kMaxEvidenceImageBytes = 240'000;
inline constexpr std::size_t kMaxMemoCharacters = 2000;
inline constexpr std::size_t kMaxCaseIdLength = 64;
inline constexpr std::int64_t kListDefaultLimit = 20;
inline constexpr std::int64_t kListMaxLimit = 100;

}  // namespace justice

class JusticeEngine final : public Component {
 public:
  using Broadcast = std::function<void(std::string_view type, const json::Json& body)>;
  // Settles a disputed exchange order's escrow in favour of `winnerId` (the buyer is paid, the
  // seller refunded; anyone else, or nobody, refunds the seller), inside the caller's
  // transaction. False when this node holds no such disputed order.
  using EscrowSettler =
      std::function<bool(const std::string& orderId, const std::string& winnerId)>;

  // A dispute on an exchange trade, as the exchange hands it over.
  struct TradeDispute {
    std::string orderId;
    std::string plaintiffId;
    std::string defendantId;
    std::int64_t escrowSeeds = 0;
  };
  // The case id, or the reason it was refused.
  using Opened = std::variant<std::string, std::string_view>;

  JusticeEngine(CitizenGateway& gateway, DatabaseSource db);
  ~JusticeEngine() override;

  std::string_view name() const override { return "justice engine"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // Replaces silent jurors and ends the cases whose time has come, then arms the timer for
  // the next deadline. Returns how many seats and cases it dealt with.
  int sweep();

  // ---- the exchange (wired before start)
  void setEscrowSettler(EscrowSettler settler) { _settleEscrow = std::move(settler); }
  // Opens the case of a disputed trade inside the exchange's transaction: records it, takes the
  // bond and seats the jury; nothing is written on a refusal.
  Opened openTradeCase(sqlite::Database& db, const TradeDispute& dispute);
  // Once the exchange's transaction is in: the invitations and the peers.
  void announceOpened(const std::string& caseId);

  // ---- the mesh (wired before start)
  void setBroadcast(Broadcast broadcast) { _broadcast = std::move(broadcast); }
  // Applies a peer message from node `fromNode`; false when it was refused or held nothing new.
  bool receive(std::string_view type, const json::Json& body, const std::string& fromNode);
  // JUSTICE_SYNC's bodies: what a peer just met should hold, each body at most `maxBytes` of
  // compact JSON unless one case alone is larger.
  std::vector<json::Json> syncBodies(std::size_t maxBytes = justice::kMaxSyncBytes);
  // Takes again the cases that waited for their plaintiff's key (the ledger brings citizens a
  // little after a peer may bring their case); call when citizens arrive.
  void retryWaiting();
  // The record of a verdict's ledger event, once its moves are applied here: the bond settled
  // as the verdict says, the verdict one the signed votes it carries reach. Closes the case
  // here (taking it first when it closed before this node heard of it); coins move only by
  // the event.
  mesh::RecordCheck takeVerdict(sqlite::Database& db, const json::Json& record);
  // Records refused from a peer so far: each one it sent that did not verify here.
  std::size_t refusedFrom(const std::string& nodeId) const { return _refusals.from(nodeId); }

 private:
  using Json = json::Json;

  void _open(const GatewayCall& call);
  void _list(const GatewayCall& call);
  void _respond(const GatewayCall& call);
  void _vote(const GatewayCall& call);
  void _expand(const GatewayCall& call);

  std::optional<std::string_view> _refusal(const GatewayCall& call, std::string_view actorKey);

  // Records the case, takes the bond and seats the first jurors, in the caller's transaction.
  Opened _record(sqlite::Database& db, justice::Case c);
  // Seats up to `count` new jurors drawn at random; returns them.
  std::vector<justice::Juror> _seat(sqlite::Database& db, const justice::Case& c, int count,
                                    std::int64_t nowMs);
  void _invite(const justice::Case& c, const justice::Juror& juror);
  // Closes an open case with `verdict`, once. `settle`: this node decided, and settles the bond
  // and the escrow as a ledger event; `announce`: it tells the peers (the case's origin).
  bool _close(const justice::Case& c, std::string_view verdict, bool announce, bool settle);
  // The parties and the jurors hear the verdict.
  void _closed(const justice::Case& c, std::string_view verdict, std::int64_t closedAt);
  // JUSTICE_CASE_UPDATE to the parties and the accepted jurors.
  void _update(const justice::Case& c, std::string_view event, Json extra = Json::object());
  Json _row(justice::JusticeStore& store, const justice::Case& c, const std::string& citizenId);
  void _sendPeers(std::string_view type, const Json& body);
  // Takes in a peer's record of a case with its seats (and their votes): a case this node lacks
  // is kept open, seats and votes it lacks are added, and a verdict closes it here once. The
  // origin decides when the votes now suffice. True when anything changed.
  bool _receiveCase(justice::Case c, const Json& seats, const std::string& fromNode);
  // A peer's seat: invited or replaced only by the case's origin (`relayed`: handed over by
  // another node, skipped without blame), answered and voted only with the juror's signed
  // request. True when anything changed.
  bool _takeSeat(const justice::Case& c, const justice::Juror& seat, const std::string& fromNode,
                 bool relayed);
  // A refusal of a peer's record: logged once, counted against the peer.
  bool _refuse(const std::string& fromNode, std::string_view recordId, const std::string& why);
  bool _isSelf(const std::string& nodeId) const { return nodeId == _gateway.nodeId(); }
  void _resendInvitations(const std::string& citizenId);
  void _arm();

  CitizenGateway& _gateway;
  Replies _replies{_gateway, true};
  DatabaseSource _db;
  Broadcast _broadcast;
  EscrowSettler _settleEscrow;
  mesh::PeerRefusals _refusals{"[JUSTICE]"};
  // Cases that could not be checked yet, with their seats and the peer that sent them: bounded,
  // the oldest dropped first (the peer hands them over again when next met).
  struct Waiting {
    json::Json record;
    std::string fromNode;
  };
  static constexpr std::size_t kMaxWaiting = 500;
  std::deque<Waiting> _waiting;
  std::optional<DeadlineTimer> _timer;
};

}  // namespace mox::node

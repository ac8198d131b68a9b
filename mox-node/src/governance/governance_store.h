#pragma once
// What the governance engine keeps in the node database: the coin value proposals of each
// one-minute epoch with the medians recorded from them, the polls with their votes, and the
// petitions with their signatures. Records made on other nodes are kept beside this node's own,
// each under the id it was made with, so a record that arrives twice is kept once.
//
// Every function runs inside whatever transaction its caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::governance {

using json::Json;

inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kClosed = "closed";
// How a petition ends: its switch turned off by signatures alone, its poll decided, or its time
// ran out without enough signatures for a poll.
inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kDecided = "decided";
inline constexpr std::string_view kExpired = "expired";

struct Poll {
  std::string pollId;
  std::string tag;       // the constitution tag citizens see
  std::string paramKey;  // the key a decision writes; empty when none can
  std::string question;
  std::string description;
  std::vector<std::string> options;
  std::string direction;
  std::string createdBy;
  std::int64_t createdAt = 0;
  std::int64_t closesAt = 0;  // ms
  std::string status{kOpen};
  std::string originNode;  // the node that decides its close
  std::string petitionId;  // the petition that forced it, or empty
  // The creator's signed POLL_CREATE ({quendal_id, frame}, compact), which peers check it by;
  // empty for a petition's poll.
  std::string request;
  // Set at the close:
  std::int64_t closedAt = 0;
  std::int64_t quorumNeeded = 0;
  std::vector<std::int64_t> finalTally;
  std::string result;  // the one top option, or empty (a tie, or no votes)
  bool applied = false;

  bool open() const { return status == kOpen; }
  std::int64_t closeEpoch() const;  // whole minutes, rounded up
};

struct Vote {
  std::string pollId;
  std::string citizenId;
  int optionIndex = 0;
  std::int64_t ts = 0;
  std::string nodeId;  // where it was cast
  // The citizen's signed POLL_VOTE ({quendal_id, frame}, compact), which peers check it by.
  std::string request;
};

struct Petition {
  std::string petitionId;
  std::string paramKey;
  std::string direction;
  std::string title;
  std::string description;
  std::string createdBy;
  std::int64_t createdAt = 0;
  std::int64_t expiresAt = 0;
  std::string status{kOpen};
  std::string originNode;
  std::string pollId;  // the poll its signatures forced, or empty
  std::int64_t endedAt = 0;

  bool open() const { return status == kOpen; }
};

struct Signature {
  std::string petitionId;
  std::string citizenId;
  std::int64_t ts = 0;
  // The citizen's signed PETITION_CREATE or PETITION_SIGN, as for a vote.
  std::string request;
};

// The wire and list forms of the records (peers read back what these write).
Json pollJson(const Poll& poll);
std::optional<Poll> pollFromJson(const Json& record);
Json petitionJson(const Petition& petition);
std::optional<Petition> petitionFromJson(const Json& record);

class GovernanceStore {
 public:
  explicit GovernanceStore(sqlite::Database& db) : _db(db) {}
  static void ensureSchema(sqlite::Database& db);

  // ---- coin value
  // Keeps the citizen's proposal of the epoch, replacing one made earlier (by `ts`).
  void storeProposal(std::int64_t epoch, std::string_view citizenId, double usd, std::int64_t ts);
  std::vector<double> proposals(std::int64_t epoch);
  std::optional<double> proposalOf(std::int64_t epoch, std::string_view citizenId);
  void recordRate(std::int64_t epoch, double median, std::int64_t voteCount, std::int64_t ts);
  // The median of the latest epoch that has one.
  std::optional<double> latestRate();

  // ---- polls
  bool insertPoll(const Poll& poll);  // false when the id is taken
  std::optional<Poll> poll(std::string_view pollId);
  std::optional<Poll> openPollOn(std::string_view tag);
  // When the last poll on the tag closed.
  std::optional<std::int64_t> lastCloseOn(std::string_view tag);
  std::vector<Poll> openPolls();                        // newest first
  std::vector<Poll> closedSince(std::int64_t sinceMs);  // latest close first
  // False when the citizen has voted in the poll already.
  bool addVote(const Vote& vote);
  std::optional<int> voteOf(std::string_view pollId, std::string_view citizenId);
  std::vector<Vote> votes(std::string_view pollId);
  // Votes per option; votes naming no option of the poll count for none.
  std::vector<std::int64_t> tally(std::string_view pollId, std::size_t optionCount);
  // Records the close of an open poll; false when it was closed already.
  bool closePoll(const Poll& closed);

  // ---- petitions
  bool insertPetition(const Petition& petition);
  std::optional<Petition> petition(std::string_view petitionId);
  std::optional<Petition> openPetitionOn(std::string_view paramKey);
  std::vector<Petition> openPetitions();  // newest first
  std::vector<Petition> endedSince(std::int64_t sinceMs);
  bool addSignature(const Signature& signature);  // false when signed already
  std::int64_t signatureCount(std::string_view petitionId);
  std::vector<Signature> signatures(std::string_view petitionId);
  bool linkPoll(std::string_view petitionId, std::string_view pollId);
  // Ends an open petition; false when it had ended already.
  bool endPetition(std::string_view petitionId, std::string_view status, std::int64_t nowMs);

 private:
  sqlite::Database& _db;
};

}  // namespace mox::node::governance

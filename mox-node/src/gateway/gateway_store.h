#pragma once
// What the citizen gateway keeps in the node database: the offline queue, presence watches,
// where citizens were last seen, and the few enrollment and wallet facts the handshake and
// the built-in operations read. Tables are created when missing, so the gateway runs on a
// database that an older node made.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "storage/database_source.h"

namespace mox::node {

using json::Json;

// Queued notices live this long when nobody fetches them.
inline constexpr std::int64_t kOfflineQueueLifetimeMs = 30LL * 24 * 3600 * 1000;

struct QueuedNotice {
  std::int64_t id = 0;
  Json frame;        // the frame as it will be sent
  std::string txId;  // the transfer it tells of, or empty
};

struct Enrollment {
  std::string publicKey;  // lower-case hex
  std::string palmName;
  std::string messagingKey;  // as the citizen's last HELLO gave it
};

struct RemotePresence {
  std::string nodeId;
  std::string address;
  bool online = true;
  std::string publicKey;  // the key its greeting there was checked with (hex; "" if unknown)
};

struct Wallet {
  std::int64_t spendableSeeds = 0;
  std::int64_t lockedSeeds = 0;
  std::int64_t totalSeeds() const { return spendableSeeds + lockedSeeds; }
};

// Citizens whose enrolment completed here (palm template registered); an ID that only sent
// its key is not counted. 0 before the enrolment tables exist.
std::int64_t enrolledCitizenCount(sqlite::Database& db);

class GatewayStore {
 public:
  explicit GatewayStore(DatabaseSource source) : _source(std::move(source)) {}
  explicit GatewayStore(sqlite::Database& db)
      : _source([&db]() -> sqlite::Database& { return db; }) {}

  // Creates the gateway's tables and indexes when missing.
  void ensureSchema();
  // The connection the store works on (for a transaction around several of its calls).
  sqlite::Database& database() { return _db(); }

  // ---- offline queue
  void enqueue(std::string_view recipientId, const Json& frame, std::string_view txId,
               std::int64_t nowMs);
  // The recipient's notices still valid at `nowMs`, oldest first.
  std::vector<QueuedNotice> queuedFor(std::string_view recipientId, std::int64_t nowMs);
  void removeQueued(std::int64_t id);
  // Removes the recipient's notices whose transfer id (or hash) is listed; returns the count.
  std::int64_t removeConfirmed(std::string_view recipientId, const std::vector<std::string>& ids);
  std::int64_t purgeExpired(std::int64_t nowMs);

  // ---- signed HELLOs taken, kept across restarts while their timestamp could still pass
  // Noted in memory and written with the presence notes, so that a greeting never waits for
  // another writer.
  void rememberHello(std::string_view citizenId, std::string_view signatureHex,
                     std::int64_t timestampMs);
  bool helloSeen(std::string_view citizenId, std::string_view signatureHex);
  void forgetHellosBefore(std::int64_t timestampMs);

  // ---- watches: who wants to hear when a citizen comes online
  void addWatch(std::string_view watcherId, std::string_view watchedId, std::int64_t nowMs);
  void removeWatch(std::string_view watcherId, std::string_view watchedId);
  std::vector<std::string> watchersOf(std::string_view watchedId);

  // ---- presence
  // The writes below reach the table at once, after whatever was noted and not yet flushed.
  void markPresentHere(std::string_view citizenId, std::string_view nodeId,
                       std::string_view publicKey, std::string_view messagingKey,
                       std::int64_t nowMs);
  // The citizen left the gateway of `nodeId` (this node's, or a peer's that reported it); the
  // record still names that node.
  void markAbsentHere(std::string_view citizenId, std::string_view nodeId, std::int64_t nowMs);
  // A peer reported the citizen online on another node, with the greeting signed by `publicKey`.
  void markPresentElsewhere(std::string_view citizenId, std::string_view nodeId,
                            std::string_view address, std::int64_t nowMs,
                            std::string_view publicKey = {});
  // Every citizen recorded online at that node is now recorded offline there.
  void markAllAbsentAt(std::string_view nodeId, std::int64_t nowMs);
  // Where the citizen is present when that is another node than `selfNodeId`.
  std::optional<RemotePresence> presentElsewhere(std::string_view citizenId,
                                                 std::string_view selfNodeId);
  // The other node where the citizen was last seen, online there or not.
  std::optional<RemotePresence> lastSeenElsewhere(std::string_view citizenId,
                                                  std::string_view selfNodeId);
  // The gateway's own comings and goings, noted in memory and written by flushPresence() in one
  // transaction: a town's apps greeting (or leaving) at once would otherwise make one commit
  // each. Presence starts afresh with every start of the node, so what a crash loses here is
  // nothing. Every presence read and write of this store that concerns a citizen with notes
  // flushes first; so should anyone who reads the table directly. Returns true when the note is
  // the first since the last flush (the caller then arranges one).
  bool notePresentHere(std::string_view citizenId, std::string_view nodeId,
                       std::string_view publicKey, std::string_view messagingKey,
                       std::int64_t nowMs);
  bool noteAbsentHere(std::string_view citizenId, std::string_view nodeId, std::int64_t nowMs);
  void flushPresence();
  // Flushes only when a note concerns the citizen.
  void flushPresenceFor(std::string_view citizenId);
  bool presencePending() const { return !_pendingPresence.empty() || !_pendingHellos.empty(); }

  // ---- enrollment facts
  std::optional<Enrollment> enrollment(std::string_view citizenId);
  // Stores what a HELLO brought that `stored` (the citizen's row, as enrollment() read it in
  // the same transaction) lacks: a new messaging key, a first palm name. Nothing else is
  // written: an UPDATE takes the database's write lock even when it changes nothing, and
  // nearly every greeting repeats what the row holds.
  void storeHelloKeys(const Enrollment& stored, std::string_view citizenId,
                      std::string_view messagingKey, std::string_view palmName);
  // Records proof of life (seconds); false when the citizen is not enrolled here.
  bool recordLiveness(std::string_view citizenId, std::int64_t seconds);
  // Citizens whose enrolment has completed here (see countEnrolledCitizens).
  std::int64_t enrolledCount();

  // ---- wallets and history
  std::optional<Wallet> wallet(std::string_view citizenId);
  // Confirmed transactions with the citizen as sender or recipient, newest confirmation first.
  std::vector<Json> confirmedHistory(std::string_view citizenId, std::int64_t afterTs,
                                     std::int64_t limit);
  // Transfers confirmed since `sinceMs`: count and volume.
  std::pair<std::int64_t, std::int64_t> transfersSince(std::int64_t sinceMs);

 private:
  struct PresenceNote {
    std::string citizenId;
    std::string nodeId;
    bool present = false;
    std::string publicKey;
    std::string messagingKey;
    std::int64_t nowMs = 0;
  };
  void _writePresentHere(std::string_view citizenId, std::string_view nodeId,
                         std::string_view publicKey, std::string_view messagingKey,
                         std::int64_t nowMs);
  void _writeAbsentHere(std::string_view citizenId, std::string_view nodeId, std::int64_t nowMs);
  bool _note(PresenceNote note);
  // Looks up a citizen's notes by view, without making a string for each lookup.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite::Database& _db() { return _source(); }
  DatabaseSource _source;
  std::vector<PresenceNote> _pendingPresence;  // in the order noted
  struct HelloNote {
    std::string citizenId;
    std::string signatureHex;
    std::int64_t timestampMs = 0;
  };
  std::vector<HelloNote> _pendingHellos;
  // Whom those notes concern.
  std::unordered_set<std::string, TextHash, std::equal_to<>> _pendingCitizens;
};

// Citizens who completed enrolment on this node: the palm template registered and the wallet
// opened. An ID that only registered its key is not a citizen yet. 0 before the tables exist.
std::int64_t countEnrolledCitizens(sqlite::Database& db);

}  // namespace mox::node

#pragma once
// Ledger entries as they travel between nodes, and how a node takes one in. An entry is one
// confirmed row of `transactions` (a transfer, or the reward that opened a wallet) with what a
// replica needs to redo its effect: the citizen's signed transfer frame, or the enrolled
// citizen's record. Applying an entry moves the coins exactly as the node that made it did
// (wallets, the fee into the operator pool, the reward out of the enrollment pool), so every
// node's balances follow from the same log and the supply adds up on each of them.
//
// The other money movements (exchange escrow, issuance, vault locks and claims, bonds, fees,
// enrollments without a reward) travel as ledger events (ledger/ledger_events.h): the ledger's
// writes one request made, redone here in the same order, with the engine records that go with
// them. Before anything is written, the event must follow the rules of its kind
// (replication/entry_rules.h: the writes that kind makes, balanced, and the citizen's signed
// request for coins taken from a wallet), and every write must fit this ledger (the hold it
// settles is held, the wallet covers the debit, the pool holds what it gives), or the event
// waits or is refused whole. Transfers and rewards are checked by the same rules.
//
// Entries can arrive out of order (a payment made on one node may reach a third node before the
// credit that funded it, made on another). An entry that cannot apply yet — a wallet not known
// here, a sender's nonce ahead of the last one applied, a balance that does not cover it — is
// parked, kept in the database, and applied as soon as what it waits for has arrived. Nothing is
// ever applied twice: the transaction id is the key.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "ledger/ledger_store.h"

namespace mox::node::replication {

// The kinds of transaction that travel: those every node redoes alike.
bool isReplicatedKind(std::string_view kind);

// Creates the parked-entries table when missing (the ledger's own tables come first).
void ensureReplicationSchema(sqlite::Database& db);

// The entry of a ledger event, or of a confirmed transaction of a replicated kind; nothing for
// other rows.
std::optional<json::Json> readEntry(sqlite::Database& db, std::string_view txId);
// The entry of a transfer as recorded (ledger::recordTransaction), the same readEntry reads
// back, without reading it back.
json::Json entryOfRecorded(const ledger::LedgerEntry& recorded, std::string_view signedFrame);

enum class ApplyResult {
  Applied,  // its effect is now in this ledger
  Known,    // applied before (or made here)
  Parked,   // kept until what it depends on arrives
  Refused,  // malformed, a forged signature, or contradicting what this node holds
};
std::string_view applyResultText(ApplyResult result);

// Stores an engine's record that came with an event (an order, an allocation, claims), inside
// the event's transaction. Parked when it needs something not here yet; Refused when it
// contradicts what this node holds.
using RecordApplier = std::function<ApplyResult(sqlite::Database&, const json::Json& record)>;
using RecordAppliers = std::map<std::string, RecordApplier, std::less<>>;

// Applies one entry in a transaction of its own (a savepoint when the caller holds one).
// `why`, when given, is told why an entry was refused. `signatureGoodFor`: the key that the
// citizen's signature on a transfer was already found good against (SignatureCheck); it is not
// checked again unless the sender holds another key here by now.
ApplyResult applyEntry(sqlite::Database& db, const json::Json& entry,
                       const RecordAppliers& records = {}, std::string* why = nullptr,
                       crypto::ByteView signatureGoodFor = {});

// The citizen's signature on a transfer entry, to be checked away from the loop before the
// entry applies: the frame it signed and the key its sender holds here now.
struct SignatureCheck {
  std::string signedFrame;
  std::string fromId;
  crypto::Bytes publicKey;
  // Whether the signature is good, as applying the entry would find it. Any thread.
  bool valid() const;
};
// What to check of a transfer entry whose sender's key this ledger holds; nothing for any other
// entry (its signature, if it has one, is checked as it applies).
std::optional<SignatureCheck> signatureToCheck(sqlite::Database& db, const json::Json& entry);
// Applies the parked entries that can apply now, repeatedly, until none can; returns them.
std::vector<json::Json> applyParked(sqlite::Database& db, const RecordAppliers& records = {});
std::int64_t parkedCount(sqlite::Database& db);
// Marks an entry just parked as brought by `peer`. A peer keeps at most `maxPerPeer` entries
// waiting here: beyond that the entry is dropped (false); anti-entropy brings it again once
// what it waits for is here.
bool keepParkedFrom(sqlite::Database& db, std::string_view txId, std::string_view peer,
                    std::int64_t nowMs, std::int64_t maxPerPeer);
// Drops entries peers brought that have waited since before `keptBeforeMs`; returns how many.
std::int64_t dropParkedBefore(sqlite::Database& db, std::int64_t keptBeforeMs);

// What distinguishes two versions of one entry: a transaction's hash, an event's content hash
// (ledger/ledger_events.h). Of an entry as it travels, and of the one this ledger holds under
// an id (empty when none).
std::string entryVersion(const json::Json& entry);
std::string versionHeld(sqlite::Database& db, std::string_view txId);

// Replaces the entry this ledger holds under the id of `theirs` with `theirs`, two nodes having
// decided the same thing apart. An event's writes are undone, last first, then `theirs`
// applies; a transfer's coins go back from its recipient and the fee's pool to its sender, and
// `theirs` (the same sender and nonce, signed by the sender) moves them again. Nothing changes
// unless all of it succeeds. Applied, or Refused when `theirs` is no valid entry, or Known when
// ours cannot be undone (the coins it gave were spent since, or the sender cannot cover
// theirs); `why` is told what stood in the way.
ApplyResult replaceEntry(sqlite::Database& db, const json::Json& theirs,
                         const RecordAppliers& records, std::string* why);

// Another transfer this ledger holds under the sender and nonce of `entry` (a transfer), when
// there is one: the citizen's coins were spent twice through nodes cut off from each other.
std::optional<std::string> nonceTakenBy(sqlite::Database& db, const json::Json& entry);
// Settles such a pair by the caller's rule: when `theirs` prevails, ours is undone and voided
// and theirs applied under the nonce (Applied); else theirs is voided (Known). A voided transfer
// is never applied again. Refused when `theirs` is no valid transfer of that sender and nonce;
// Known, nothing changed, when ours cannot be undone (`why` says why).
ApplyResult settleNonce(sqlite::Database& db, const json::Json& theirs, bool theirsPrevails,
                        std::string* why);

// Each replicated entry this ledger holds as (id, version), sorted by id, and a fingerprint of
// that set: two ledgers with equal fingerprints hold the same entries, with the same content.
using EntryVersions = std::vector<std::pair<std::string, std::string>>;
EntryVersions entryVersions(sqlite::Database& db);
// Those with ids in (after, through]; an empty `through` reaches the end.
EntryVersions entryVersionsBetween(sqlite::Database& db, std::string_view after,
                                   std::string_view through);
std::string fingerprint(const EntryVersions& sorted);
// Only the ids, sorted.
std::vector<std::string> entryIds(sqlite::Database& db);

}  // namespace mox::node::replication

/*
 * Enrols citizens in two steps and refuses biometrics that match those of another citizen.
 * ENROLLMENT_REGISTER binds a citizen ID to a public key; PALM_EMBEDDING_REGISTER then requires a
 * signature by that key, compares the palm and an optional face with the enrolled templates, and
 * stores them together with a slot, a wallet and a reward. PALM_DUPLICATE_CHECK runs the palm
 * comparison alone and stores nothing. Comparisons read _enrolled, an in-memory copy that start()
 * loads from the database and each completed enrollment extends, so start() has to run before
 * requests are handled.
 */
#include "enrollment/enrollment_engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "gateway/engine_kit.h"
#include "ledger/ledger_events.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"

namespace mox::node {
namespace {

using json::Json;

// Upper limit on the numbers in one template, checked before they are copied; it also bounds the
// work of each comparison.
constexpr std::size_t kMaxTemplateLength = 2048;
constexpr std::size_t kMaxIdLength = 64;
constexpr std::size_t kMaxPalmName = 64;
constexpr std::string_view kNetworkSender = "MOX-NETWORK";

bool isHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// ASCII letters, digits, hyphen and underscore, 1 to 64 characters. The ID becomes part of the
// reward's transaction id, so its form is settled at registration.
bool isCitizenId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdLength && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads a template column back. Empty text is how a missing face is stored, so it gives nothing,
// just as unreadable text does.
std::optional<std::vector<double>> templateFromText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return parseTemplate(*parsed);
}

}  // namespace

// Accepts an array of numbers, or a string holding one as JSON, and scales it to length 1: [3, 4]
// has length 5 and becomes [0.6, 0.8]. Later comparisons rely on that length. Empty, overlong,
// non-numeric and non-finite input gives nothing.
std::optional<std::vector<double>> parseTemplate(const Json& value) {
  if (value.is_string()) {
    auto parsed = json::parse(value.get<std::string>());
    // A string inside the string is refused, so the call below recurses once at most, however the
    // input is nested.
    if (!parsed || parsed->is_string()) return std::nullopt;
    return parseTemplate(*parsed);
  }
  if (!value.is_array() || value.empty() || value.size() > kMaxTemplateLength) return std::nullopt;
  std::vector<double> out;
  out.reserve(value.size());
  double norm = 0;
  for (const auto& element : value) {
    if (!element.is_number()) return std::nullopt;
    const double x = element.get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    out.push_back(x);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  // An all-zero template has no direction to compare and would divide by zero. Large finite
  // elements can still overflow the sum of squares to infinity, so the length is tested as well.
  if (!(norm > 0) || !std::isfinite(norm)) return std::nullopt;
  for (auto& x : out) x /= norm;
  return out;
}

// The plain dot product equals the cosine just because parseTemplate has scaled both sides to
// length 1; other vectors must be scaled first. [0.6, 0.8] with itself gives 0.36 + 0.64 = 1.
// Different sizes or empty templates give 0, so a citizen stored without a face does not match on
// one while the threshold is above 0.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;
}

EnrollmentEngine::EnrollmentEngine(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(std::move(db)) {
  _gateway.registerHandler("ENROLLMENT_REGISTER",
                           [this](const GatewayCall& call) { _register(call); });
  _gateway.registerHandler("PALM_EMBEDDING_REGISTER",
                           [this](const GatewayCall& call) { _registerPalm(call); });
  _gateway.registerHandler("PALM_DUPLICATE_CHECK",
                           [this](const GatewayCall& call) { _duplicateCheck(call); });
}

asio::awaitable<void> EnrollmentEngine::start() {
  // The ledger tables must exist before the first enrollment, which creates a wallet and may
  // record a reward.
  ledger::ensureLedgerSchema(_db());
  // Cleared first so that a second start does not list citizens twice.
  _enrolled.clear();
  // A citizen who has registered a key but no palm yet has palm_registered_at at 0 and is left
  // out; _registerPalm adds them when they finish.
  auto st = _db().prepare(
      "SELECT quendal_id, palm_embedding, face_embedding FROM citizens "
      "WHERE palm_registered_at > 0");
  while (st.step()) {
    Enrolled entry{st.columnText(0), {}, {}};
    if (auto palm = templateFromText(st.columnText(1))) entry.palm = std::move(*palm);
    if (auto face = templateFromText(st.columnText(2))) entry.face = std::move(*face);
    _enrolled.push_back(std::move(entry));
  }
  co_return;
}

// Goes through all enrolled citizens and keeps the closest one at or above the threshold, not the
// first. With a threshold of 0.8 and similarities of 0.82, 0.91 and 0.79, the second is returned;
// on a tie the earlier entry stays. exceptId is skipped so that citizens do not match themselves.
std::optional<DuplicateMatch> EnrollmentEngine::findDuplicate(const std::vector<double>& probe,
                                                              bool face, double threshold,
                                                              std::string_view exceptId) const {
  std::optional<DuplicateMatch> best;
  for (const auto& entry : _enrolled) {
    if (entry.citizenId == exceptId) continue;
    const double similarity =
        face ? cosineSimilarity(probe, entry.face) : biometrics::palmSimilarity(probe, entry.palm);
    if (similarity >= threshold && (!best || similarity > best->similarity)) {
      best = DuplicateMatch{entry.citizenId, similarity};
    }
  }
  return best;
}

// A governance value counts just when it lies above 0 and at most at 1; 0, 1.5 or NaN gives the
// fallback. The lower bound matters because cosineSimilarity answers 0 for templates it cannot
// compare, and a threshold of 0 would turn those into matches.
double EnrollmentEngine::_threshold(std::string_view key, double fallback) {
  const double value = storage::GovernanceParams(_db()).getDouble(key, fallback);
  return value > 0 && value <= 1 ? value : fallback;
}

// Returns an empty text when the frame may act for citizenId, otherwise the error code for the
// reply. _register passes the key from the frame itself, which proves that the sender holds it;
// _registerPalm passes the key stored for the citizen.
std::string EnrollmentEngine::_checkActor(const GatewayCall& call, std::string_view citizenId,
                                          std::string_view publicKeyHex) const {
  const auto& session = *call.session;
  // A session that has not authenticated passes this test, since a new citizen has nothing to
  // authenticate with yet; the signature below then decides.
  if (session.authenticated() && session.citizenId() != citizenId) return "SENDER_MISMATCH";
  const auto signer = json::getString(call.frame, "node_id");
  // A device that has no citizen ID of its own yet signs as nobody (empty text).
  if (!signer.empty() && signer != citizenId) return "SENDER_MISMATCH";
  const auto key = crypto::fromHex(publicKeyHex);
  if (!key || !protocol::verifyFrameSignature(call.frame, signer, *key)) {
    return "INVALID_SIGNATURE";
  }
  return {};
}

void EnrollmentEngine::_register(const GatewayCall& call) {
  const auto citizenId = json::getString(call.frame, "quendal_id");
  // Lower case on both sides, here and for the stored key, lets a retry that writes the same hex
  // in capitals count as the same key.
  const auto keyHex = lower(json::getString(call.frame, "public_key"));
  auto reply = [&](bool success, std::string_view error = {}) {
    Json fields{{"success", success}, {"quendal_id", citizenId}};
    if (!error.empty()) fields["error"] = std::string(error);
    _gateway.send(*call.session, "ENROLLMENT_ACK", fields);
    spdlog::info("[ENROLL] ENROLLMENT_REGISTER {}: {}", citizenId,
                 success ? "ok" : std::string(error));
  };
  if (citizenId.empty() || keyHex.empty()) return reply(false, "MISSING_FIELDS");
  if (!isCitizenId(citizenId)) return reply(false, "INVALID_QUENDAL_ID");
  if (!isHex64(keyHex)) return reply(false, "INVALID_PUBLIC_KEY");
  // The form checks come first, so the signature is tried just with a well-formed ID and a key of
  // 64 hex digits, which is 32 bytes.
  if (auto problem = _checkActor(call, citizenId, keyHex); !problem.empty()) {
    return reply(false, problem);
  }
  auto& db = _db();
  auto row = db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1", citizenId);
  if (row) {
    const auto enrolledKey = lower(json::getString(*row, "public_key"));
    // The app retries: the same ID with the same key is a success again.
    if (enrolledKey == keyHex) return reply(true);
    if (!enrolledKey.empty()) return reply(false, "ALREADY_ENROLLED");
    db.execute("UPDATE citizens SET public_key = ?2 WHERE quendal_id = ?1", citizenId, keyHex);
    return reply(true);
  }
  db.execute("INSERT INTO citizens (quendal_id, public_key, enrolled_at) VALUES (?1, ?2, ?3)",
             citizenId, keyHex, _gateway.nowMs());
  reply(true);
}

void EnrollmentEngine::_registerPalm(const GatewayCall& call) {
  const auto citizenId = json::getString(call.frame, "quendal_id");
  auto refuse = [&](std::string_view error) {
    _gateway.send(*call.session, "PALM_EMBEDDING_RESULT",
                  merged(refusal(error), {{"quendal_id", citizenId}}));
    spdlog::info("[ENROLL] PALM_EMBEDDING_REGISTER {}: {}", citizenId, error);
  };
  const auto* embeddingField = json::find(call.frame, "embedding");
  if (citizenId.empty() || !embeddingField || embeddingField->is_null()) {
    return refuse("MISSING_FIELDS");
  }
  auto& db = _db();
  auto row = db.queryOne(
      "SELECT public_key, palm_name, slot_id, palm_registered_at, enrollment_reward_seeds "
      "FROM citizens WHERE quendal_id = ?1",
      citizenId);
  // The key has to be registered first: without it there is nothing to check this frame's
  // signature against.
  if (!row || json::getString(*row, "public_key").empty()) return refuse("NOT_ENROLLED");
  if (auto problem = _checkActor(call, citizenId, json::getString(*row, "public_key"));
      !problem.empty()) {
    return refuse(problem);
  }
  auto reply = [&](std::int64_t slot, std::int64_t rewardSeeds, std::string_view palmName,
                   std::string_view message) {
    // Read at the time of the reply, so a new enrollment shows the balance with its reward, and a
    // retry shows today's balance beside the reward recorded back then.
    const auto wallet = ledger::readWallet(db, citizenId);
    _gateway.send(*call.session, "PALM_EMBEDDING_RESULT",
                  Json{{"success", true},
                       {"quendal_id", citizenId},
                       {"slot_id", slot},
                       {"enrollment_mox", ledger::seedsToCoins(rewardSeeds)},
                       {"palm_name", std::string(palmName)},
                       {"balance_seeds", wallet ? wallet->balanceSeeds : 0},
                       {"message", std::string(message)}});
  };
  // Registered before (the app retries, or finishes an interrupted enrollment): the same
  // answer again, and no second reward.
  if (json::getInt(*row, "palm_registered_at") > 0) {
    return reply(json::getInt(*row, "slot_id"), json::getInt(*row, "enrollment_reward_seeds"),
                 json::getString(*row, "palm_name"), "Already enrolled");
  }

  auto palm = parseTemplate(*embeddingField);
  if (!palm) return refuse("INVALID_EMBEDDING");
  // The face is optional, but one that is sent and cannot be parsed refuses the request instead of
  // being dropped.
  std::optional<std::vector<double>> face;
  if (const auto* faceField = json::find(call.frame, "face_embedding");
      faceField && !faceField->is_null()) {
    face = parseTemplate(*faceField);
    if (!face) return refuse("INVALID_EMBEDDING");
  }
  // Both comparisons come before any write, so a refusal leaves no slot, wallet or reward behind.
  // The face goes first; if both match, the answer is FACE_ALREADY_ENROLLED.
  if (face) {
    if (auto match = findDuplicate(
            *face, true, _threshold("face_duplicate_threshold", kDefaultFaceDuplicateThreshold),
            citizenId)) {
      spdlog::warn("[ENROLL] {} refused: face matches an enrolled citizen ({:.3f})", citizenId,
                   match->similarity);
      return refuse("FACE_ALREADY_ENROLLED");
    }
  }
  if (auto match = findDuplicate(
          *palm, false, _threshold("palm_duplicate_threshold", kDefaultPalmDuplicateThreshold),
          citizenId)) {
    spdlog::warn("[ENROLL] {} refused: palm matches an enrolled citizen ({:.3f})", citizenId,
                 match->similarity);
    return refuse("PALM_ALREADY_ENROLLED");
  }

  // Key hash and helper data of the request are deliberately never read.
  auto palmName = json::getString(*row, "palm_name");
  // A name already stored for the citizen wins over the one in the request, which is cut to
  // kMaxPalmName.
  if (palmName.empty()) palmName = json::getString(call.frame, "palm_name").substr(0, kMaxPalmName);
  auto handType = json::getString(call.frame, "hand_type").substr(0, 16);
  const auto now = _gateway.nowMs();
  const double rewardCoins =
      storage::GovernanceParams(db).getDouble("enrollment_mox", kDefaultEnrollmentRewardCoins);
  // One coin is a million seeds, so a parameter of 2.5 asks for 2,500,000. A negative parameter
  // counts as no reward.
  const auto wantedSeeds =
      std::max<std::int64_t>(0, std::llround(std::max(0.0, rewardCoins) * 1'000'000.0));
  std::int64_t slot = 0;
  std::int64_t rewardSeeds = 0;
  // Built from the citizen ID alone, so a citizen's enrollment has one id, shared by the reward
  // transaction and the event saved when there is no reward.
  const auto txId = "ENROLL-" + citizenId;
  try {
    // Slot, wallet, pool withdrawal, credit, ledger entry and citizen row belong together: an
    // exception skips the commit and the citizen gets ENROLLMENT_FAILED, with palm_registered_at
    // unset so that a retry goes through the whole path again.
    sqlite::Transaction tx(db);
    auto maxSlot = db.queryOne("SELECT COALESCE(MAX(slot_id), 0) AS s FROM citizens");
    // One above the highest slot in use: 1 for the first citizen, 6 after slots 1, 2 and 5, so
    // gaps are not filled. Reading it inside the transaction keeps the number and its use
    // together.
    slot = json::getInt(*maxSlot, "s") + 1;
    ledger::createWallet(db, citizenId, now);
    // What the pool actually gave, not wantedSeeds, is credited, recorded and reported from here
    // on. At 0 the enrollment still goes through, without a reward transaction.
    rewardSeeds = ledger::takeFromPool(db, ledger::kEnrollmentPool, wantedSeeds, now);
    if (rewardSeeds > 0) {
      // Thrown rather than ignored, because going on would commit a withdrawal from the pool that
      // reached no wallet.
      if (!ledger::creditWallet(db, citizenId, rewardSeeds, now)) {
        throw std::runtime_error("the reward could not be credited");
      }
      ledger::recordTransaction(
          db, {txId,
               ledger::transactionHash(txId, kNetworkSender, citizenId, rewardSeeds, 0,
                                       std::nullopt, now),
               "enrollment_reward", std::string(kNetworkSender), citizenId, rewardSeeds, 0,
               "Enrollment reward", "", std::nullopt, "", now, _gateway.nodeId()},
          // Other nodes pay the reward only on the citizen's own signed enrolment.
          json::compact(call.frame));
    }
    // Setting palm_registered_at completes the enrollment: start() loads the citizen from then on,
    // and a repeated request gets the slot and reward stored here.
    db.execute(
        "UPDATE citizens SET palm_embedding = ?2, face_embedding = ?3, hand_type = ?4, "
        "palm_name = ?5, slot_id = ?6, palm_registered_at = ?7, enrollment_reward_seeds = ?8 "
        "WHERE quendal_id = ?1",
        citizenId, json::compact(Json(*palm)), face ? json::compact(Json(*face)) : std::string(),
        handType, palmName, slot, now, rewardSeeds);
    if (rewardSeeds == 0) {
      // No reward carries the citizen to the other nodes: the enrollment travels on its own
      // (its record is read in full when it is sent).
      ledger::EventCapture event(txId, "enrollment");
      event.addRecord("citizen", Json{{"quendal_id", citizenId}});
      event.save(db, now, _gateway.nodeId());
    }
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[ENROLL] {}: storing the enrollment failed: {}", citizenId, e.what());
    return refuse("ENROLLMENT_FAILED");
  }
  // Added after the commit, so a failed enrollment leaves no template in memory. The templates are
  // moved out here and must not be read below this point.
  _enrolled.push_back(
      {citizenId, std::move(*palm), face ? std::move(*face) : std::vector<double>{}});
  // Runs once the enrollment is committed, so a mismatch is logged and does not undo it.
  const auto invariant = storage::SupplyPools(db).check();
  if (!invariant.ok) storage::logSupplyInvariant(invariant);
  spdlog::info("[ENROLL] {} enrolled in slot {}, reward {} seeds", citizenId, slot, rewardSeeds);
  // Called after the commit, so whoever is told of the transaction id can find it in the ledger,
  // and not at all when no reward was paid.
  if (rewardSeeds > 0 && _onRewarded) _onRewarded(txId);
  reply(slot, rewardSeeds, palmName, "Welcome to the MOX network");
}

// Uses the same threshold key as the registration, so both judge a palm alike. Faces are not
// compared here, and a registration can still be refused for one.
void EnrollmentEngine::_duplicateCheck(const GatewayCall& call) {
  const auto* embeddingField = json::find(call.frame, "embedding");
  auto probe = embeddingField ? parseTemplate(*embeddingField) : std::nullopt;
  if (!probe) {
    _gateway.send(*call.session, "PALM_DUPLICATE_RESULT",
                  Json{{"duplicate", false}, {"error", "INVALID_EMBEDDING"}});
    return;
  }
  // The asker's own entry is left out, so a citizen who is already enrolled is not reported as
  // their own duplicate.
  auto self = call.session->citizenId();
  if (self.empty()) self = json::getString(call.frame, "node_id");
  const auto match = findDuplicate(
      *probe, false, _threshold("palm_duplicate_threshold", kDefaultPalmDuplicateThreshold), self);
  // Who matched is not told: the asker may not even be a citizen yet.
  Json fields{{"duplicate", match.has_value()},
              {"templates_checked", static_cast<std::int64_t>(_enrolled.size())}};
  if (match) fields["similarity"] = match->similarity;
  _gateway.send(*call.session, "PALM_DUPLICATE_RESULT", fields);
}

}  // namespace mox::node

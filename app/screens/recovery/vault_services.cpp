/*
 * Binds the vault pages' calls to the relay, the draft stores, the claim-key crypto and the clock,
 * and adds the few steps that are more than a forward. Calls go through std::function fields,
 * which real() fills with lambdas that capture nothing, so a copy of the struct works like the
 * first. The connect and draft helpers go through those same fields and need the ones they use to
 * be filled. Sealing does work of its own here: it runs on a worker thread and reports failure as
 * an exception.
 */
#include "recovery/vault_services.h"

#include <QtConcurrent/QtConcurrentRun>

#include <optional>
#include <stdexcept>

#include <qcoro/qcorofuture.h>

#include "keys/inheritance_crypto.h"
#include "messaging/draft_manager.h"
#include "platform/clock.h"
#include "relay/relay_connector.h"
#include "requests/allocation_requests.h"

namespace mox::screens {

using sdk::AllocationRequests;

namespace {

// The texts come by value because the coroutine suspends: a reference could outlive the caller's
// string.
QCoro::Task<SealedTexts> sealAway(QString name, QString note, QString claimKey) {
  // Argon2id twice: a worker thread keeps the window responsive meanwhile.
  auto sealing = QtConcurrent::run([name, note, claimKey]() -> std::optional<SealedTexts> {
    try {
      SealedTexts sealed;
      sealed.name = sdk::InheritanceCrypto::encryptBeneficiaryName(name, claimKey);
      // An empty note is not sealed, so its field stays empty instead of holding a ciphertext of
      // nothing.
      if (!note.isEmpty()) sealed.note = sdk::InheritanceCrypto::sealWithKey(note, claimKey);
      return sealed;
    } catch (const std::exception&) {
      // A failure leaves the worker as an empty result; the awaiting side below turns it into one
      // fixed message, without the cause.
      return std::nullopt;
    }
  });
  std::optional<SealedTexts> sealed = co_await std::move(sealing);
  if (!sealed) throw std::runtime_error("The vault's texts could not be sealed. Try again.");
  co_return *sealed;
}

}  // namespace

QCoro::Task<void> VaultServices::connectFirst() const {
  // An unset isConnected means there is nothing to do, so a partly filled struct passes through.
  // Once it is set and answers false, connect must be set too, since calling an empty
  // std::function throws.
  if (!isConnected || isConnected()) co_return;
  auto connecting = connect();
  co_await std::move(connecting);
}

QCoro::Task<QString> VaultServices::loadDraftOf(QString key, bool secret) const {
  if (!secret) co_return loadDraft(key);
  auto reading = loadSecretDraft(key);
  co_return co_await std::move(reading);
}

// A key must be saved and loaded with the same `secret` flag, because the two stores do not fall
// back on each other.
void VaultServices::saveDraftOf(const QString& key, const QString& text, bool secret) const {
  if (secret) {
    saveSecretDraft(key, text);
  } else {
    saveDraft(key, text);
  }
}

VaultServices VaultServices::real() {
  VaultServices s;
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  s.connect = [] { return sdk::RelayConnector::connect(); };
  s.allocationList = [](QString id) { return AllocationRequests::fetchAllocationList(id); };
  s.createAllocation = [](Json fields) {
    return AllocationRequests::submitAllocationCreate(std::move(fields));
  };
  s.cancelAllocation = [](QString id, QString vault) {
    return AllocationRequests::cancelAllocation(id, vault);
  };
  s.claimStage1 = [](QString id, QString hash) {
    return AllocationRequests::claimStage1(id, hash);
  };
  s.claimStage2 = [](QString id, QString vault, QStringList hashes, QString statement) {
    return AllocationRequests::claimStage2(id, vault, hashes, statement);
  };
  s.searchUnclaimed = [](QString hash) { return AllocationRequests::searchUnclaimed(hash); };
  s.myCouncils = [](QString id) { return AllocationRequests::fetchMyCouncils(id); };
  s.castVote = [](QString id, qint64 council, QString vote) {
    return AllocationRequests::castCouncilVote(id, council, vote);
  };
  s.loadDraft = [](QString key) { return sdk::DraftManager::load(key); };
  s.saveDraft = [](QString key, QString text) { sdk::DraftManager::save(key, text); };
  s.clearDrafts = [](QStringList keys) { sdk::DraftManager::clearAll(keys); };
  s.loadSecretDraft = [](QString key) { return sdk::DraftManager::loadSecret(key); };
  s.saveSecretDraft = [](QString key, QString text) { sdk::DraftManager::saveSecret(key, text); };
  s.clearSecretDrafts = [](QStringList keys) { return sdk::DraftManager::clearSecrets(keys); };
  s.newClaimKey = [] { return sdk::InheritanceCrypto::generateClaimKey(); };
  s.seal = [](QString name, QString note, QString key) { return sealAway(name, note, key); };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

}  // namespace mox::screens

#pragma once
// What the vault pages call: the node's allocation requests, the drafts of their forms (secret
// phrases in the secure store only), the claim key's making and the sealing of the texts that
// go out under it, and the clock that ages cancelled vaults. `real()` joins the app's services;
// tests fill what they need.

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::screens {

using json::Json;

// The beneficiary's name and the personal note sealed under a claim key ("v2:" texts); the
// note is empty when there was none.
struct SealedTexts {
  QString name;
  QString note;
};

struct VaultServices {
  std::function<bool()> isConnected;
  // One attempt to connect; its outcome is not looked at.
  std::function<QCoro::Task<bool>()> connect;

  // The node's replies; without one, what the request wrappers give (an empty list and a total
  // of 0, an empty list, or {"success": false, "error": "No response from relay"}).
  std::function<QCoro::Task<Json>(QString citizenId)> allocationList;
  std::function<QCoro::Task<Json>(Json fields)> createAllocation;
  std::function<QCoro::Task<Json>(QString citizenId, QString vaultId)> cancelAllocation;
  std::function<QCoro::Task<Json>(QString claimantId, QString claimKeyHash)> claimStage1;
  std::function<QCoro::Task<Json>(QString claimantId, QString vaultId, QStringList familyHashes,
                                  QString statement)>
      claimStage2;
  std::function<QCoro::Task<std::vector<Json>>(QString nameHash)> searchUnclaimed;
  std::function<QCoro::Task<std::vector<Json>>(QString citizenId)> myCouncils;
  std::function<QCoro::Task<Json>(QString citizenId, qint64 councilId, QString vote)> castVote;

  // Drafts of plain fields (the settings store, written half a second after the last change;
  // "" removes one).
  std::function<QString(QString key)> loadDraft;
  std::function<void(QString key, QString text)> saveDraft;
  std::function<void(QStringList keys)> clearDrafts;
  // Drafts of secret phrases, the same way in the secure store.
  std::function<QCoro::Task<QString>(QString key)> loadSecretDraft;
  std::function<void(QString key, QString text)> saveSecretDraft;
  std::function<QCoro::Task<void>(QStringList keys)> clearSecretDrafts;

  // A fresh claim key.
  std::function<QString()> newClaimKey;
  // The name and the note sealed under the key, away from the UI thread (it takes a while).
  std::function<QCoro::Task<SealedTexts>(QString name, QString note, QString claimKey)> seal;
  // Now, in milliseconds since the epoch.
  std::function<qint64()> nowMs;

  static VaultServices real();

  // Connects first when no connection is open (its outcome is not looked at).
  QCoro::Task<void> connectFirst() const;
  // A field's draft, from the secure store when `secret`, else from the settings.
  QCoro::Task<QString> loadDraftOf(QString key, bool secret) const;
  void saveDraftOf(const QString& key, const QString& text, bool secret) const;
};

}  // namespace mox::screens

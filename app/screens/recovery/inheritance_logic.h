#pragma once
// The Vault tab's state: the citizen's own vaults with the total they lock, the claim of a vault
// left to the citizen (by its key, or by family phrases before a council), and the councils
// that concern the citizen. Its three pages draw it; each request makes sure of the connection
// first and goes out whatever that gave.
//
// Loads may overlap (a refresh while a page switch reloads): each sets the state from its own
// reply, the last to arrive wins. A claim of either stage runs alone: both share one busy flag
// and write their outcome to the same two banners. Nothing that resumes after the logic has gone
// touches it.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"

#include "recovery/vault_services.h"

namespace mox::screens {

class InheritanceLogic : public QObject {
  Q_OBJECT
 public:
  enum Page { myVaultsPage = 0, claimPage = 1, councilPage = 2 };

  InheritanceLogic(QString citizenId, qint64 balanceSeeds,
                   VaultServices services = VaultServices::real(), QObject* parent = nullptr);

  // The confirmation of a cancel (the screen's dialog): true to go ahead.
  void setConfirmCancel(std::function<QCoro::Task<bool>()> confirm) {
    _confirmCancel = std::move(confirm);
  }
  // The first load of the vault list (councils wait until their page is first shown).
  void start();

  const QString& citizenId() const { return _citizenId; }
  qint64 balanceSeeds() const { return _balanceSeeds; }
  int page() const { return _page; }
  const VaultServices& services() const { return _services; }

  const std::vector<Json>& vaults() const { return _vaults; }
  qint64 lockedSeeds() const { return _lockedSeeds; }
  bool vaultsLoading() const { return _vaultsLoading; }
  // The summary's "Available": balance less what is locked, never below 0.
  qint64 availableSeeds() const;
  // What a new vault may lock: the same difference, below 0 when the balance is short.
  qint64 availableForNewVault() const { return _balanceSeeds - _lockedSeeds; }
  // The vault list without the cancelled vaults that have aged out.
  std::vector<Json> shownVaults() const;
  // Whether a connection is open now (the proof-of-life line).
  bool connected() const;

  bool claimBusy() const { return _claimBusy; }
  const QString& claimError() const { return _claimError; }
  const QString& claimResult() const { return _claimResult; }
  // Which way the last claim went: 1 by the claim key, 2 by the family phrases (0: none yet).
  // Its error belongs beside that way's form.
  int claimStage() const { return _claimStage; }

  const std::vector<Json>& councils() const { return _councils; }
  bool councilsLoading() const { return _councilsLoading; }

  // "" when the typed key may be sent, else why not.
  static QString claimKeyCheck(const QString& text);
  // The hashes of the phrases that are not blank, in their order.
  static QStringList familyHashes(const QStringList& phrases);

  static inline const QString kNoResponse = QStringLiteral("No response from relay");

 public Q_SLOTS:
  // The shell's newer values.
  void setCitizenId(const QString& citizenId);
  void setBalance(qint64 seeds);
  // A page settled: My Vaults reloads the vaults, Justice Council the councils.
  void onTabChange(int index);

 public:
  QCoro::Task<void> loadAllocations();
  QCoro::Task<void> cancelAllocation(QString vaultId);
  QCoro::Task<void> claimStage1(QString key);
  // True when the node convened a council (the form then drops its drafts).
  QCoro::Task<bool> claimStage2(QString vaultId, QStringList phrases, QString statement);
  QCoro::Task<void> loadCouncils();
  QCoro::Task<void> castVote(qint64 councilId, QString vote);

 Q_SIGNALS:
  void changed();
  // A short message over the screen, red when `error`.
  void notice(const QString& text, bool error);
  // The screen moves to `page` (after a council was convened).
  void pageRequested(int page);

 private:
  QString _citizenId;
  qint64 _balanceSeeds;
  VaultServices _services;
  std::function<QCoro::Task<bool>()> _confirmCancel;
  int _page = myVaultsPage;

  std::vector<Json> _vaults;
  qint64 _lockedSeeds = 0;
  bool _vaultsLoading = true;
  bool _claimBusy = false;
  QString _claimError;
  QString _claimResult;
  int _claimStage = 0;
  std::vector<Json> _councils;
  bool _councilsLoading = true;
  // Last, so that it ends first: work that resumes afterwards touches nothing.
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

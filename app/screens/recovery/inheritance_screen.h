#pragma once
// The main shell's "Vault" tab: the title bar ("MOX Vault", a refresh and the "+" that opens the
// new-vault sheet), the strip of its three pages ("My Vaults", "Claim a Vault", "Justice
// Council") turned by their titles or by dragging sideways, and the short messages and the
// cancel confirmation over them. It lives as long as the shell, which hands it newer IDs and
// balances.

#include <QWidget>

#include <chrono>

#include "recovery/inheritance_logic.h"

namespace mox::ui {
class Sheet;
class SwipePages;
class TabStrip;
}  // namespace mox::ui

namespace mox::screens {

class VaultClaimPage;
class VaultCouncilPage;
class VaultListPage;

class InheritanceScreen : public QWidget {
  Q_OBJECT
 public:
  InheritanceScreen(QString citizenId, qint64 balanceSeeds,
                    VaultServices services = VaultServices::real(), QWidget* parent = nullptr);

  InheritanceLogic* logic() const { return _logic; }
  ui::TabStrip* tabs() const { return _tabs; }
  ui::SwipePages* pages() const { return _pages; }
  VaultListPage* vaultsPage() const { return _vaults; }
  VaultClaimPage* claimPage() const { return _claim; }
  VaultCouncilPage* councilPage() const { return _councils; }

  // The new-vault sheet, with what the citizen may still lock.
  ui::Sheet* showAddAllocationSheet();

  static constexpr std::chrono::seconds kNoticeTime{3};

 private:
  QCoro::Task<bool> _confirmCancel();
  void _showSnack(const QString& text, bool error);

  InheritanceLogic* _logic;
  ui::TabStrip* _tabs = nullptr;
  ui::SwipePages* _pages = nullptr;
  VaultListPage* _vaults = nullptr;
  VaultClaimPage* _claim = nullptr;
  VaultCouncilPage* _councils = nullptr;
};

}  // namespace mox::screens

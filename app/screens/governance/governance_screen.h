#pragma once
// The Governance tab of the main shell, headed "Network Governance": a strip of four tabs —
// Justice, Constitution, Votes, Petitions — over their pages. The shell builds it once, so its
// loads and the node's events start with the shell and its data stays while other tabs show.
//
// The pages turn by their tab or by a sideways drag; only a tap on a tab counts as choosing it
// (the Votes tab then reloads the polls). Pulling a page down, F5 or the refresh button reloads
// the page shown.

#include <QString>
#include <QWidget>

#include <array>

#include "governance/governance_logic.h"

#include <qcoro/qcorotask.h>

class QTabBar;

namespace mox::ui {
class Sheet;
class SwipePages;
}

namespace mox::screens {

class ConstitutionPage;
class GovPage;
class PetitionsPage;
class VotesPage;

class GovernanceScreen : public QWidget {
  Q_OBJECT
 public:
  static inline const char* kTabLabels[] = {"Justice", "Constitution", "Votes", "Petitions"};

  GovernanceScreen(const QString& ownId, GovernanceServices services, QWidget* parent = nullptr);

  GovernanceLogic* logic() const { return _logic; }
  QTabBar* tabBar() const { return _tabBar; }
  GovPage* page(GovTab tab) const { return _pages[static_cast<std::size_t>(tab)]; }
  int shownPage() const;

  // Opens the sheet that starts a petition to switch `key` (the protocol `title`) off.
  ui::Sheet* openPetitionSheet(const QString& key, const QString& title);
  // Reloads the page shown, as pulling it down does.
  void refreshShown();

  // Narrower than this the screen keeps only thin side margins.
  static constexpr int kNarrowWidth = 640;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Reloads page `index` while its pull-to-refresh turns.
  QCoro::Task<void> _refresh(int index);
  // Every tab's label while all fit beside each other; else the chosen tab's alone, the others
  // shown by their icon.
  void _fitTabs();

  GovernanceLogic* _logic = nullptr;
  QTabBar* _tabBar = nullptr;
  ui::SwipePages* _stack = nullptr;
  std::array<GovPage*, GovernanceLogic::kTabCount> _pages{};
};

}  // namespace mox::screens

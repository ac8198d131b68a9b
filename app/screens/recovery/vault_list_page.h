#pragma once
// The "My Vaults" page: what the citizen holds (available, in vaults, total), why vaults keep
// coins safe, and a card per vault with its status, amount, release day and statement; a locked
// one can be cancelled. A wide window puts the summary beside the vaults and the vaults in
// several columns. Refreshed by a pull, the wheel past the top or F5.

#include <QWidget>

#include "common/json/json.h"

class QBoxLayout;
class QLabel;
class QStackedWidget;
class QPushButton;

namespace mox::ui {
class PullToRefresh;
}  // namespace mox::ui

namespace mox::screens {

class InheritanceLogic;

namespace vault {
class CardGrid;
}  // namespace vault

class VaultListPage : public QWidget {
  Q_OBJECT
 public:
  explicit VaultListPage(InheritanceLogic* logic, QWidget* parent = nullptr);

  ui::PullToRefresh* pull() const { return _pull; }
  vault::CardGrid* grid() const { return _grid; }
  // Whether the summary stands beside the vaults.
  bool sideBySide() const;

  // Widths from which the summary stands beside the vaults, and the least width of a card.
  static constexpr int kSideBySide = 880;
  static constexpr int kSideColumn = 420;
  static constexpr int kMinCardWidth = 280;
  static constexpr int kMaxWidth = 1280;

 Q_SIGNALS:
  void newVaultRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _layOut();
  QWidget* _card(const json::Json& vault);

  InheritanceLogic* _logic;
  QStackedWidget* _states = nullptr;
  ui::PullToRefresh* _pull = nullptr;
  QWidget* _content = nullptr;
  QBoxLayout* _columns = nullptr;
  QWidget* _side = nullptr;
  QLabel* _available = nullptr;
  QLabel* _inVault = nullptr;
  QLabel* _total = nullptr;
  QLabel* _proofIcon = nullptr;
  QLabel* _proofText = nullptr;
  QWidget* _empty = nullptr;
  vault::CardGrid* _grid = nullptr;
  std::vector<json::Json> _drawn;
  bool _drewOnce = false;
};

}  // namespace mox::screens

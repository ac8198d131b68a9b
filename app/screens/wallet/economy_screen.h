#pragma once
// The economy snapshot page: the supply card (within the cap or broken), one card per reserve
// pool with its paid-out share, the fees routed to operators, and a closing note.

#include <QWidget>

#include "wallet/economy_logic.h"

class QVBoxLayout;

namespace mox::ui {
class StateStack;
}

namespace mox::screens {

class EconomySnapshotScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic` (null: the node's snapshot) and starts it.
  explicit EconomySnapshotScreen(EconomyLogic* logic = nullptr, QWidget* parent = nullptr);

  EconomyLogic* logic() const { return _logic; }
  // True while the reserve pools stand in a column of their own beside the supply.
  bool twoColumns() const { return _twoColumns; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 Q_SIGNALS:
  void backRequested();

 private:
  void _refresh();
  QWidget* _supplyCard(const EconomyView& v);
  QWidget* _poolCard(const EconomyView::Pool& pool, int index);
  QWidget* _feesCard(const EconomyView::Fees& fees);

  EconomyLogic* _logic;
  ui::StateStack* _state = nullptr;
  QWidget* _body = nullptr;
  QVBoxLayout* _rows = nullptr;  // the one column, or the supply and fees on a wide page
  QVBoxLayout* _side = nullptr;  // the reserve pools on a wide page
  bool _twoColumns = false;
};

}  // namespace mox::screens

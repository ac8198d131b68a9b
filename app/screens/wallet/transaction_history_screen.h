#pragma once
// The citizen's transactions, one card each, newest first, from the local store only; a card
// opens a sheet with every detail, the IDs and hashes copyable. A wide page shows the details of
// the chosen card beside the list instead (the newest at first).

#include <QWidget>

#include "wallet/transaction_history_logic.h"

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace mox::ui {
class Sheet;
class StateStack;
}  // namespace mox::ui

namespace mox::screens {

class TransactionHistoryScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic`; null: the real store.
  explicit TransactionHistoryScreen(TransactionHistoryLogic* logic = nullptr,
                                    QWidget* parent = nullptr);

  TransactionHistoryLogic* logic() const { return _logic; }
  ui::Sheet* showDetail(const TxView& tx);
  // The card whose details stand beside the list on a wide page; -1 when none does.
  int chosen() const { return _twoPanes ? _chosen : -1; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 Q_SIGNALS:
  void backRequested();

 private:
  void _refresh();
  QWidget* _card(const TxView& tx, int index);
  // Every detail of `tx`, as the sheet and the side pane show it.
  QWidget* _detail(const TxView& tx);
  void _choose(int index);
  bool _wantsTwoPanes() const;

  TransactionHistoryLogic* _logic;
  ui::StateStack* _state = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _rows = nullptr;
  QHBoxLayout* _panes = nullptr;
  QScrollArea* _pane = nullptr;
  bool _twoPanes = false;
  bool _narrow = false;
  int _chosen = 0;
};

}  // namespace mox::screens

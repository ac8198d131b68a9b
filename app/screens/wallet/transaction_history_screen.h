#pragma once
// The citizen's transactions, one card each, newest first, from the local store only; a card
// opens a sheet with every detail, the IDs and hashes copyable.

#include <QWidget>

#include "wallet/transaction_history_logic.h"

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

 Q_SIGNALS:
  void backRequested();

 private:
  void _refresh();
  QWidget* _card(const TxView& tx, int index);

  TransactionHistoryLogic* _logic;
  ui::StateStack* _state = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _rows = nullptr;
};

}  // namespace mox::screens

#pragma once
// The home tab as the citizen sees it: a header with the connection and a refresh, the balance
// card, the three money actions, the network and economy links, the liveness reminder and the
// latest transactions. On a wide window the transactions stand in a column beside the wallet;
// on a narrow one below it. It draws its HomeLogic and forwards input; F5 refreshes.

#include <QWidget>

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace mox::ui {
class BusyIndicator;
class Card;
class Chip;
}  // namespace mox::ui

namespace mox::screens {

class HomeLogic;

class HomeTab : public QWidget {
  Q_OBJECT
 public:
  // Content wider than this gets a second column for the transactions.
  static constexpr int kTwoColumnWidth = 860;
  static constexpr int kMaxContentWidth = 1040;
  // Narrower than this, rows of buttons and pills stack.
  static constexpr int kNarrowWidth = 560;

  explicit HomeTab(HomeLogic* logic, QWidget* parent = nullptr);

  HomeLogic* logic() const { return _logic; }
  // The connection as the shell follows it.
  void setConnected(bool connected);
  bool twoColumns() const { return _twoColumns; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _redraw();
  void _redrawRecent();
  void _copyId();

  HomeLogic* _logic;
  bool _twoColumns = false;
  bool _narrow = false;
  QBoxLayout* _columns = nullptr;
  QBoxLayout* _actions = nullptr;
  QBoxLayout* _sendReceive = nullptr;
  QBoxLayout* _links = nullptr;
  QBoxLayout* _pills = nullptr;
  QBoxLayout* _centre = nullptr;
  ui::Card* _card = nullptr;
  ui::Chip* _connection = nullptr;
  ui::BusyIndicator* _spinner = nullptr;
  QPushButton* _refresh = nullptr;
  QLabel* _title = nullptr;
  QPushButton* _eye = nullptr;
  QLabel* _citizenId = nullptr;
  QLabel* _balance = nullptr;
  QLabel* _unit = nullptr;
  QLabel* _seeds = nullptr;
  QLabel* _local = nullptr;
  ui::Chip* _vault = nullptr;
  ui::Chip* _escrow = nullptr;
  QWidget* _certRow = nullptr;
  QPushButton* _exchange = nullptr;
  QLabel* _exchangeBadge = nullptr;
  QPushButton* _liveness = nullptr;
  QVBoxLayout* _recentRows = nullptr;
  QLabel* _recentEmpty = nullptr;
};

}  // namespace mox::screens

#pragma once
// My Orders: the two buttons that open the listing sheet, the citizen's own listings (each with
// what its status allows: edit and cancel while open, the buyers' inbox, the confirmation of
// the payment and a dispute once filled) and the orders the citizen filled as buyer (message
// the seller, a refund once the delivery window has passed, a dispute). A list stays on screen
// while it is fetched again; a spinner shows only before the first one, a failure says so.
//
// On a wide window the listings and the fills stand side by side.

#include <QWidget>

#include <optional>
#include <vector>

#include "common/json/json.h"

class QGridLayout;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace mox::screens {

class ExchangeLogic;

namespace exchange {

class MyOrdersTab : public QWidget {
  Q_OBJECT
 public:
  explicit MyOrdersTab(ExchangeLogic* logic, QWidget* parent = nullptr);

  QScrollArea* list() const { return _scroll; }
  bool wide() const { return _wide; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the sections were last built from, to rebuild only when it changed.
  struct Shown {
    std::vector<json::Json> listings;
    std::vector<json::Json> fills;
    bool hasListings = false;
    bool hasFills = false;
    bool loadingListings = false;
    bool loadingFills = false;
    QString listingsError;
    QString fillsError;
    std::vector<QString> busy;
    bool operator==(const Shown&) const = default;
  };
  Shown _snapshot() const;
  void _refresh();
  void _build();
  // One of the two lists as the tab shows it: its title, a spinner, a failure or the cards.
  struct Section {
    QString title;
    QString name;  // the object names' stem
    QString empty;
    const std::vector<json::Json>& orders;
    bool has, loading;
    const QString& error;
    void (ExchangeLogic::*reload)();
    QWidget* (MyOrdersTab::*card)(const json::Json&, QWidget*);
  };
  void _fillSection(QVBoxLayout* section, const Section& what);
  QWidget* _myOrderCard(const json::Json& order, QWidget* parent);
  QWidget* _filledOrderCard(const json::Json& order, QWidget* parent);
  void _place();
  // Rebuilds the cards when the next filled order's expiry passes, so that its refund is
  // offered then rather than at the next reload.
  void _armExpiry();

  ExchangeLogic* _logic;
  QScrollArea* _scroll = nullptr;
  QWidget* _content = nullptr;
  QGridLayout* _grid = nullptr;
  QWidget* _buttons = nullptr;
  QWidget* _listingsSection = nullptr;
  QWidget* _fillsSection = nullptr;
  QTimer* _expiry = nullptr;
  // When the cards on screen were drawn: every card of one build, and the timer that follows
  // it, judge the expiries against this one moment.
  qint64 _drawnAtMs = 0;
  std::optional<Shown> _shown;
  bool _wide = false;
  std::optional<bool> _placedWide;
};

}  // namespace exchange
}  // namespace mox::screens

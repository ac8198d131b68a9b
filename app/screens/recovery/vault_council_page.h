#pragma once
// The "Justice Council" page: the councils the citizen sits on (with the vote buttons until the
// citizen has voted) and those convened on the citizen's own claims, which can only be watched.
// Each card shows the claimant, the end of the vote, the claimant's statement and the tally.
// Refreshed by a pull, the wheel past the top or F5.

#include <QWidget>

#include <array>
#include <vector>

#include "common/json/json.h"

class QStackedWidget;

namespace mox::ui {
class PullToRefresh;
}  // namespace mox::ui

namespace mox::screens {

class InheritanceLogic;

namespace vault {
class CardGrid;

// The three counts as one rounded bar: approvals green, rejections red, abstentions faint, each
// as wide as its share; faint and empty while nobody has voted.
class TallyBar : public QWidget {
  Q_OBJECT
 public:
  explicit TallyBar(QWidget* parent = nullptr);
  void setCounts(qint64 approve, qint64 reject, qint64 abstain);
  // The widths of the three segments in a bar `width` wide (they add up to it, or to 0).
  static std::array<int, 3> segments(qint64 approve, qint64 reject, qint64 abstain, int width);

  static constexpr int kHeight = 6;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qint64 _approve = 0;
  qint64 _reject = 0;
  qint64 _abstain = 0;
};
}  // namespace vault

class VaultCouncilPage : public QWidget {
  Q_OBJECT
 public:
  explicit VaultCouncilPage(InheritanceLogic* logic, QWidget* parent = nullptr);

  ui::PullToRefresh* pull() const { return _pull; }
  vault::CardGrid* grid() const { return _grid; }

  static constexpr int kMaxWidth = 1280;
  static constexpr int kMinCardWidth = 340;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  QWidget* _card(const json::Json& council);

  InheritanceLogic* _logic;
  QStackedWidget* _states = nullptr;
  ui::PullToRefresh* _pull = nullptr;
  QWidget* _empty = nullptr;
  vault::CardGrid* _grid = nullptr;
  std::vector<json::Json> _drawn;
  bool _drewOnce = false;
};

}  // namespace mox::screens

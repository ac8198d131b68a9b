#pragma once
// Pull-to-refresh around a scrolling area: dragging the content down from its top, turning the
// mouse wheel up past the top, or pressing F5 asks for a refresh. While pulled, a round
// indicator comes down from the top edge and fills its ring as the pull nears the point of
// release; while the owner reports that a refresh runs it turns at the top. A pull let go short
// of that point asks for nothing.

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <vector>

class QAbstractScrollArea;

namespace mox::ui {

class DragGesture;

class PullToRefresh : public QWidget {
  Q_OBJECT
 public:
  // Takes `content` into itself; pulls and F5 act while it is visible.
  explicit PullToRefresh(QWidget* content, QWidget* parent = nullptr);

  // A scrolling area inside the content: a pull over it starts only while it shows its top,
  // and the wheel over it pulls once it is there. Content outside every watched area counts as
  // at its top.
  void watch(QAbstractScrollArea* area);
  // Whether a refresh is running: the indicator turns while it does.
  void setRefreshing(bool refreshing);
  bool refreshing() const { return _refreshing; }
  // How far the pull has come, 0 to 1 (1 asks for a refresh when let go).
  double pullProgress() const;

  // Travel of the indicator that asks for a refresh; a drag moves it half its own travel, each
  // notch of the wheel a third of this.
  static constexpr int kTrigger = 64;
  static constexpr double kDragResistance = 0.5;
  static constexpr int kWheelNotch = 120;
  // The wheel's pull goes back when the wheel rests this long.
  static constexpr int kWheelRestMs = 400;

 Q_SIGNALS:
  void refreshRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Indicator;
  bool _atTop(QWidget* pressed) const;
  void _setPull(double travel);
  void _trigger();
  void _place();

  QWidget* _content;
  std::vector<QAbstractScrollArea*> _areas;
  DragGesture* _drag = nullptr;
  Indicator* _indicator = nullptr;
  QTimer _wheelRest;
  double _travel = 0;
  bool _refreshing = false;
};

}  // namespace mox::ui

#pragma once
// The certification page: the chooser of the three tracks, a track's study guide, the
// assessment one question at a time, and the result with its badge. Everything it shows comes
// from PioneerLogic; the page draws it and forwards input. Keys: Escape goes back, F5 reads the
// status again on the chooser; during the assessment A to D choose an option and Enter moves
// on.

#include <QPointer>
#include <QWidget>

#include "academy/pioneer_logic.h"

class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QVBoxLayout;

namespace mox::ui {
class AppBar;
class PullToRefresh;
}  // namespace mox::ui

namespace mox::screens {

class PioneerScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes `logic` as its child and reads the status at once.
  explicit PioneerScreen(PioneerLogic* logic, QWidget* parent = nullptr);

  PioneerLogic* logic() const { return _logic; }

 Q_SIGNALS:
  // The page asks to be closed (back from the chooser, "Back to Home").
  void backRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _redraw();
  QWidget* _buildChoosing();
  QWidget* _buildSpecCard(const PioneerTrack& track);
  QWidget* _buildPioneerStats();
  QWidget* _buildGuide();
  QWidget* _buildAssessment();
  QWidget* _buildResults();
  QWidget* _buildShareCard();
  QWidget* _errorBox(QWidget* parent);
  QWidget* _idRow(const QString& objectName, const QString& noticeText, QWidget* parent);
  QWidget* _host();
  int _columns() const;

  PioneerLogic* _logic;
  ui::AppBar* _bar = nullptr;
  ui::PullToRefresh* _pull = nullptr;
  QScrollArea* _scroll = nullptr;
  QHBoxLayout* _centre = nullptr;
  QVBoxLayout* _content = nullptr;
  PioneerView _drawnView = PioneerView::loading;
  int _drawnColumns = 0;
  QPointer<QWidget> _badge;
  QPropertyAnimation* _badgeAnim = nullptr;
};

}  // namespace mox::screens

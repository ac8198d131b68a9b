#pragma once
// The full-node card of the node status page: the switch that runs the node service on this
// computer, how citizens reach it and start-on-login while it is off, and while it runs a live
// block (state, route, name, uptime) that refreshes every second. It follows the node
// controller, so a node started or stopped elsewhere (the tray, the main shell) shows at once.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "ui_kit/surfaces.h"

class QVBoxLayout;

namespace mox::ui {
class Switch;
}

namespace mox::screens {

class NodeStatusLogic;

class FullNodeCard : public ui::Card {
  Q_OBJECT
 public:
  explicit FullNodeCard(NodeStatusLogic* logic, QWidget* parent = nullptr);

  ui::Switch* nodeSwitch() const { return _switch; }
  QComboBox* reachModes() const { return _modes; }
  QLineEdit* hostField() const { return _host; }
  QCheckBox* autostartBox() const { return _autostart; }
  // The state line's text while the node runs ("" otherwise).
  QString stateLineText() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _rebuild();
  void _buildStopped(QVBoxLayout* column);
  void _buildRunning(QVBoxLayout* column);
  void _tick();

  NodeStatusLogic* _logic;
  ui::Switch* _switch = nullptr;
  QLabel* _description = nullptr;
  QWidget* _details = nullptr;
  QPointer<QComboBox> _modes;
  QPointer<QLineEdit> _host;
  QPointer<QCheckBox> _autostart;
  QPointer<QLabel> _autostartText;
  QPointer<QLabel> _stateIcon;
  QPointer<QLabel> _stateText;
  QPointer<QLabel> _stateNote;
  QTimer _ticker;
};

}  // namespace mox::screens

#pragma once
// The node pool page ("Relay Pool"), opened from the profile: the nodes the connection knows,
// the one that carries the session, each node's pinned certificate, and "Connect to my node",
// which names the citizen's own node for every later connection.

#include <QWidget>

#include "node/relay_pool_logic.h"

class QLineEdit;
class QVBoxLayout;

namespace mox::ui {
class StateStack;
}

namespace mox::screens {

class RelayPoolScreen : public QWidget {
  Q_OBJECT
 public:
  explicit RelayPoolScreen(RelayPoolServices services = RelayPoolServices::real(),
                           QWidget* parent = nullptr);

  RelayPoolLogic* logic() const { return _logic; }
  ui::StateStack* states() const { return _states; }
  // Opens the "Connect to my node" sheet; its field, for tests.
  QLineEdit* showCustomNodeDialog();
  // The number of columns the node cards stand in: two on a wide page.
  int cardColumns() const { return _columns; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 Q_SIGNALS:
  void backRequested();

 private:
  void _redraw();
  QWidget* _card(const sdk::RelayEntry& entry, QWidget* parent);

  RelayPoolLogic* _logic;
  ui::StateStack* _states = nullptr;
  QWidget* _list = nullptr;
  int _columns = 1;
};

}  // namespace mox::screens

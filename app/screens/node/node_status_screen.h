#pragma once
// The node status page ("Node Status"), opened from the home tab's network chip: the session's
// node, the network's statistics, the operator card of a registered operator node, the nodes
// discovery knows, and the full-node card that runs a node on this computer.

#include <QWidget>

#include "node/node_status_logic.h"

#include <vector>

class QGridLayout;
class QLabel;
class QVBoxLayout;

namespace mox::ui {
class StateStack;
}

namespace mox::screens {

class FullNodeCard;
class UpdateCard;

class NodeStatusScreen : public QWidget {
  Q_OBJECT
 public:
  explicit NodeStatusScreen(NodeStatusServices services, QWidget* parent = nullptr);

  NodeStatusLogic* logic() const { return _logic; }
  ui::StateStack* states() const { return _states; }
  FullNodeCard* fullNode() const { return _fullNode; }
  UpdateCard* updateCard() const { return _updateCard; }
  // True while the node's cards stand in a second column beside the connection and statistics.
  bool twoColumns() const { return _twoColumns; }

 Q_SIGNALS:
  void backRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _redraw();
  void _fillConnection();
  void _fillStats();
  void _fillKnownNodes();
  void _placeGrid();
  void _arrange();

  NodeStatusLogic* _logic;
  ui::StateStack* _states = nullptr;
  QWidget* _connection = nullptr;
  QWidget* _statsSection = nullptr;
  QGridLayout* _grid = nullptr;
  QWidget* _operator = nullptr;
  QWidget* _known = nullptr;
  FullNodeCard* _fullNode = nullptr;
  UpdateCard* _updateCard = nullptr;
  QLabel* _updated = nullptr;
  std::vector<QWidget*> _statCards;
  int _gridColumns = 0;
  QWidget* _content = nullptr;
  QVBoxLayout* _left = nullptr;
  QVBoxLayout* _right = nullptr;
  bool _twoColumns = false;
  bool _arranged = false;
};

}  // namespace mox::screens

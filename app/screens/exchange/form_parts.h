#pragma once
// What the exchange's sheets and cards are built of: spaced upper-case section titles, the four
// day tiles of a listing's lifetime, outlined action buttons in
// an action's own colour, and the desktop's Enter on multi-line inputs (Enter acts, Shift+Enter
// breaks the line).

#include <QColor>
#include <QObject>
#include <QString>
#include <QWidget>

#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace mox::screens::exchange {

// The teal of the actions that release coins (confirming a payment received, a fill agreed in
// the chat), darker than the theme's serving teal so that light text reads on it.
inline const QColor kActionTeal{0x00, 0x6B, 0x5E};

QLabel* sectionTitle(const QString& text, QWidget* parent);
// A button outlined (or, `filled`, painted) in `color`, with an icon before its label.
QPushButton* actionButton(const QString& text, const QString& icon, const QColor& color,
                          const QString& objectName, QWidget* parent, bool filled = false);
// A multi-line input of `lines` lines' height that scrolls beyond them.
void fitLines(QPlainTextEdit* input, int lines);

// Four equal tiles, each a number of days over "day" or "days"; the chosen one in gold.
class DayTiles : public QWidget {
  Q_OBJECT
 public:
  DayTiles(const std::vector<int>& choices, const QString& objectName, QWidget* parent = nullptr);
  void setChosen(int days);
  int chosen() const { return _chosen; }

 Q_SIGNALS:
  void chosenChanged(int days);

 private:
  void _paint();

  std::vector<int> _choices;
  std::vector<QPushButton*> _tiles;
  int _chosen = 0;
};

}  // namespace mox::screens::exchange

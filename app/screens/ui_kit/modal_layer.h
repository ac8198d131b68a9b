#pragma once
// Modal layers drawn inside the window, over the screen that opened them: a bottom sheet and a
// centred dialog. Both dim what is below, take the keyboard (Escape dismisses), and report
// once, through `finished`, how they were left. They stay inside the app's column on wide
// windows instead of floating as separate windows.
//
// The layer covers the nearest ancestor marked as the modal host (the root sets one), else the
// top-level window.

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace mox::ui {

// Marks `widget` as the area that sheets and dialogs opened below it cover.
void setModalHost(QWidget* widget);
QWidget* modalHostFor(QWidget* any);

class ModalLayer : public QWidget {
  Q_OBJECT
 public:
  // Closes with `result`; the layer deletes itself afterwards. Repeated calls do nothing.
  void finish(int result);
  bool dismissible() const { return _dismissible; }
  // A layer that cannot be dismissed (while it works) hides its close button too.
  void setDismissible(bool value);
  // Waits until the layer is finished; its result.
  QCoro::Task<int> result();

  static constexpr int kDismissed = 0;

 Q_SIGNALS:
  void finished(int result);

 protected:
  explicit ModalLayer(QWidget* anyInside);
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Where the panel sits inside the layer.
  virtual void placePanel() = 0;
  void open();

  QFrame* _panel = nullptr;
  QPushButton* _close = nullptr;  // a sheet's close button; dialogs have their own buttons

 private:
  QPointer<QWidget> _previousFocus;
  bool _dismissible = true;
  bool _finished = false;
  int _result = kDismissed;
};

// A panel from the bottom edge with a drag handle and rounded top corners.
class Sheet : public ModalLayer {
  Q_OBJECT
 public:
  // Opens a sheet holding `content` over the screen that holds `anyInside`.
  static Sheet* open(QWidget* anyInside, QWidget* content);
  QWidget* content() const { return _content; }
  // On a wide window the sheet keeps to the app's column; a form that reads better wider asks
  // for more (never more than the window).
  void setMaxWidth(int width);
  // A sheet whose content draws on a colour of its own (a conversation on the darkest navy).
  void setBackground(const QColor& color);

 protected:
  void placePanel() override;

 private:
  explicit Sheet(QWidget* anyInside);
  QWidget* _content = nullptr;
  int _maxWidth;
};

// A centred card: title, text and up to two buttons. Finished with kConfirmed or kDismissed.
class Dialog : public ModalLayer {
  Q_OBJECT
 public:
  static constexpr int kConfirmed = 1;
  struct Options {
    QString title;
    QString text;
    QString confirmLabel = QStringLiteral("OK");
    // Empty: a dialog with one button.
    QString cancelLabel;
    bool destructive = false;
    // A quoted line in italics under the text, and a line after it (both optional).
    QString quote = {};
    QString textAfter = {};
    // The confirm button's colour when the action's own colour matters (teal for a release,
    // dark red for a dispute); unset: the role's.
    QColor confirmColor = {};
  };
  static Dialog* open(QWidget* anyInside, const Options& options);
  // Opens a dialog and waits: true when confirmed.
  static QCoro::Task<bool> ask(QWidget* anyInside, Options options);

  QPushButton* confirmButton() const { return _confirm; }
  QPushButton* cancelButton() const { return _cancel; }

 protected:
  void placePanel() override;

 private:
  explicit Dialog(QWidget* anyInside);
  QPushButton* _confirm = nullptr;
  QPushButton* _cancel = nullptr;
};

}  // namespace mox::ui

#pragma once
// A short floating message over the bottom of a screen ("Quendal ID copied"), gone after its
// time. It never covers the input that has the focus nor the screen's main buttons, and a
// field's error line only when no other place is left: where the bottom would, it moves to the
// top or beside them. A new notice on the same host replaces the
// one showing. Text is shown as plain text.

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <vector>

class QLabel;

namespace mox::ui {

class Notice : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { info, success, error };

  // Shows `text` over `host` for `duration`; returns the notice (owned by the host).
  static Notice* show(QWidget* host, const QString& text,
                      std::chrono::milliseconds duration = std::chrono::seconds(2),
                      Kind kind = Kind::info);
  // The notice showing over `host`, or nullptr.
  static Notice* current(QWidget* host);
  // Puts `text` on the clipboard and says so (`said`) over the screen that holds `from`.
  static void copied(QWidget* from, const QString& text, const QString& said);

  QString text() const;
  Kind kind() const { return _kind; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Notice(QWidget* host, const QString& text, Kind kind);
  void _place();
  std::vector<QRect> _keepClear() const;
  std::vector<QRect> _fieldErrors();

  QLabel* _text = nullptr;
  Kind _kind;
  QTimer _timer;
};

}  // namespace mox::ui

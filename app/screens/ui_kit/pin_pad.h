#pragma once
// The six-dot PIN entry used wherever a PIN is typed (setup, lock, confirmations): a row of six
// dots that fill as digits arrive, and a number pad (1-2-3, 4-5-6, 7-8-9, back-0-submit). The pad
// holds no digits itself: the screen's logic owns the entry and tells the pad how many to show.
// Keys are named pin_0 … pin_9, pin_back and pin_submit; the keyboard's digits, Backspace,
// Delete and Enter act like the keys while the pad has the focus.

#include <QWidget>

#include <array>

class QPushButton;

namespace mox::ui {

class PinDots : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLength = 6;
  explicit PinDots(QWidget* parent = nullptr);

  void setFilled(int count);
  int filled() const { return _filled; }
  // Red outline after a wrong PIN, until the next digit.
  void setError(bool error);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _filled = 0;
  bool _error = false;
};

class PinPad : public QWidget {
  Q_OBJECT
 public:
  enum class Submit { next, confirm };
  explicit PinPad(QWidget* parent = nullptr);

  // Dims every key and ignores input (while saving, checking or locked out).
  void setKeysEnabled(bool enabled);
  bool keysEnabled() const { return _keysEnabled; }
  // The submit key shows an arrow (next) or a check mark (confirm); it works only when
  // `ready` (six digits typed).
  void setSubmit(Submit look, bool ready);

  QPushButton* key(int digit) const { return _digits.at(static_cast<size_t>(digit)); }
  QPushButton* backKey() const { return _back; }
  QPushButton* submitKey() const { return _submit; }
  // Keys are 68 pixels across where there is room; on a short window they shrink together,
  // staying round, down to 48.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void digit(int value);
  void backspace();
  void submit();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refreshSubmit();
  void _placeKeys();

  std::array<QPushButton*, 10> _digits{};
  QPushButton* _back = nullptr;
  QPushButton* _submit = nullptr;
  int _side = 0;
  bool _keysEnabled = true;
  bool _ready = false;
  Submit _look = Submit::next;
};

}  // namespace mox::ui

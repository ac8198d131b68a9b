#pragma once
// An on/off switch for settings rows: a rounded track with a round knob, gold when on. It takes
// the keyboard like a button (Space toggles) and shows the focus ring while the keyboard is in
// use.

#include <QAbstractButton>

namespace mox::ui {

class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace mox::ui

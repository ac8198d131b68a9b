#pragma once
// The frame the screens are drawn in. Screens are laid out for a narrow column: on a window no
// wider than the column they fill it; on a wider window they sit in a centred column of that
// width, as tall as the window, with thin side borders and a soft shadow on a darker backdrop.
// A screen laid out for the whole window (the main shell, with its navigation at the side)
// marks itself with setWideScreen(); while such a screen is on top the frame gives the column
// the whole window.

#include <QWidget>

namespace mox::ui {

class DesktopFrame : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopFrame(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return _content; }
  // The column's rectangle inside the frame.
  QRect columnRect() const;
  void setWide(bool wide);
  bool wide() const { return _wide; }

  // Marks `screen` as laid out for the whole window.
  static void setWideScreen(QWidget* screen);
  static bool isWideScreen(const QWidget* screen);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* _content;
  bool _wide = false;
};

}  // namespace mox::ui

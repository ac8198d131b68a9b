#pragma once
// A QR code of a text: dark square modules on a white square with a quiet margin, the version
// chosen to fit and the lowest error correction (a link read from a screen needs no more).

#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

namespace mox::ui {

struct QrMatrix {
  int size = 0;             // modules per side
  std::vector<bool> dark;   // row by row

  bool at(int x, int y) const { return dark[static_cast<size_t>(y * size + x)]; }
  // Nothing when the text does not fit in a QR code.
  static std::optional<QrMatrix> encode(const QString& text);
};

class QrCodeView : public QWidget {
  Q_OBJECT
 public:
  explicit QrCodeView(QWidget* parent = nullptr, int side = 220, int margin = 10);

  void setText(const QString& text);
  QString text() const { return _text; }
  // The code drawn at `side` pixels (what the widget paints), for tests and sharing.
  QImage image() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _paint(QPainter& painter, const QRect& area) const;

  QString _text;
  std::optional<QrMatrix> _matrix;
  int _side;
  int _margin;
};

}  // namespace mox::ui

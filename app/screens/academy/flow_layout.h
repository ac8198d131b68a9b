#pragma once

#include <QLayout>
#include <QList>

namespace mox::screens {

// Lays its widgets left to right and starts a new line where the next one would not fit, each
// line's widgets centred on the line's height. Its minimum width is its widest widget, so a
// narrow window wraps a row of blocks instead of cutting it.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int hSpacing = 0, int vSpacing = 0);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int _arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> _items;
  int _hSpacing;
  int _vSpacing;
};

}  // namespace mox::screens

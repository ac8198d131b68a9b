#pragma once
// The main shell's navigation, always at the left of the window: on a wide window a sidebar with
// the brand, the six tabs (icon and name) and at its foot the connection and the citizen's ID; on
// a narrow one a slim rail with the brand mark and the six tabs, icon over name. The selected tab is gold; the Messages tab carries
// the unread count. Each tab is a button (Tab moves between them, Space or Enter selects).

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <vector>

class QLabel;

namespace mox::ui {
class Chip;
}

namespace mox::screens {

class NavItem : public QAbstractButton {
  Q_OBJECT
 public:
  NavItem(const QString& label, const QString& icon, QWidget* parent);
  void setCompact(bool compact);
  void setSelected(bool selected);
  bool selected() const { return _selected; }
  void setBadge(int count);
  int badge() const { return _badge; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString _icon;
  bool _compact = false;
  bool _selected = false;
  bool _hovered = false;
  int _badge = 0;
};

class NavRail : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSideWidth = 232;
  static constexpr int kRailWidth = 76;

  explicit NavRail(QWidget* parent = nullptr);

  // Compact: the slim rail.
  void setCompact(bool compact);
  bool compact() const { return _compact; }
  void setCurrent(int index);
  int current() const { return _current; }
  void setBadge(int index, int count);
  void setConnected(bool connected);
  void setOwnId(const QString& id);
  NavItem* item(int index) const { return _items.at(static_cast<size_t>(index)); }

 Q_SIGNALS:
  void selected(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _place();

  bool _compact = false;
  int _current = 0;
  std::vector<NavItem*> _items;
  QWidget* _brand = nullptr;
  QLabel* _brandName = nullptr;
  QWidget* _footer = nullptr;
  ui::Chip* _connection = nullptr;
  QLabel* _citizenId = nullptr;
};

}  // namespace mox::screens
